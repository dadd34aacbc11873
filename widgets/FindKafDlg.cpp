/*
 * Runs a file dialog that accepts only the access file with the expected name and id, then hands
 * the caller its path and the loaded file. ExecFindKafDlg builds a CFindKafDlg, fills its name
 * filters from a resource string and runs it. Each OK press goes through accept(), which checks
 * the choice, loads it and keeps the loaded file in file_ only when every check passes. Afterwards
 * ExecFindKafDlg reads SelectedPath and takes the file with TakeAccessFile, so the dialog's
 * destructor releases only a file nobody took.
 */
#include "widgets/FindKafDlg.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

#include <cstring>

#include "access/afloader.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "widgets/MessageBox.h"

namespace {

constexpr uint32_t kTextFilters = 0x60048;
constexpr uint32_t kTextCaption = 0x60049;
constexpr uint32_t kTextFallback = 0x6004A;
constexpr uint32_t kTextWrongFile = 0x6004B;
constexpr uint32_t kLoadModeFind = 6;

} // namespace

CFindKafDlg::CFindKafDlg(QWidget* parent, const QString& expectedName, const GUID& expectedId)
    : QFileDialog(parent), expectedName_(expectedName), expectedId_(expectedId) {}

CFindKafDlg::~CFindKafDlg() {
    if (file_ != nullptr)
        file_->Release();
}

// Clearing file_ hands the reference over, so the destructor will not release it; a second call
// returns null.
iAccessFile* CFindKafDlg::TakeAccessFile() {
    iAccessFile* file = file_;
    file_ = nullptr;
    return file;
}

HRESULT CFindKafDlg::ExecDialog() {
    const int result = exec();
    // exec() runs a nested event loop; events still posted to the application object after it are
    // discarded rather than delivered.
    QCoreApplication::removePostedEvents(QCoreApplication::instance());
    return result == QDialog::Accepted ? S_OK : E_CANCEL;
}

void CFindKafDlg::accept() {
    const QStringList files = selectedFiles();
    if (files.size() != 1) {
        ErrorBoxFormatted(this, E_VQ_VQKI_ACCFILE_INVALID, kTextCaption, kTextFallback);
        return;
    }
    const QString chosen = files.first();
    const QFileInfo info(chosen);
    // The file read is the link's target: its own name must be the expected
    // one too, and it must be a plain file.
    const QFileInfo target(info.isSymLink() ? info.symLinkTarget() : chosen);
    // QString != compares case-sensitively: a link "a.kaf" whose target is "/tmp/b.kaf" fails here
    // when "a.kaf" is expected.
    if (info.fileName() != expectedName_ || target.fileName() != expectedName_) {
        ErrorBoxById(this, kTextWrongFile, kTextCaption);
        return;
    }
    iAccessFile* file = nullptr;
    // A target that is not a regular file, such as a folder or a dangling link, skips loading and
    // counts as an invalid file.
    HRESULT hr = target.isFile() ? CreateAccessFile(&file) : E_VQ_VQKI_ACCFILE_INVALID;
    if (SUCCEEDED(hr)) {
        const std::wstring wide = chosen.toStdWString();
        hr = file->LoadFromPath(wide.c_str(), kLoadModeFind);
    }
    if (FAILED(hr)) {
        if (file != nullptr)
            file->Release();
        ErrorBoxFormatted(this, E_VQ_VQKI_ACCFILE_INVALID, kTextCaption, kTextFallback);
        return;
    }
    GUID id = {};
    // An id that cannot be read is treated the same as a different id.
    if (FAILED(file->GetId(&id)) || memcmp(&id, &expectedId_, sizeof id) != 0) {
        file->Release();
        ErrorBoxById(this, kTextWrongFile, kTextCaption);
        return;
    }
    if (file_ != nullptr)
        file_->Release();
    file_ = file;
    path_ = chosen;
    QFileDialog::accept();
}

HRESULT ExecFindKafDlg(QWidget* parent, const WCHAR* title, const WCHAR* expectedName,
                       const GUID* expectedId, BOOL copy, WCHAR** path, iAccessFile** file) {
    if (expectedName == nullptr || expectedId == nullptr)
        return E_INVALIDARG;
    CFindKafDlg dialog(parent, QString::fromWCharArray(expectedName), *expectedId);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Paths stay as the user browsed them: a link is not swapped for its
    // target's path, which may lie anywhere (accept checks the target).
    dialog.setOption(QFileDialog::DontResolveSymlinks);
    dialog.setWindowTitle(title != nullptr ? QString::fromWCharArray(title) : QString());
    QString filters;
    LoadResQString(kTextFilters, &filters);
    // KeepEmptyParts keeps an empty filter wherever two separators meet.
    dialog.setNameFilters(filters.split(QLatin1Char('|'), Qt::KeepEmptyParts));
    HRESULT hr = dialog.ExecDialog();
    if (FAILED(hr))
        return hr;
    const std::wstring chosen = dialog.SelectedPath().toStdWString();
    if (copy)
        (void)CopyAccessFileToPolicyFolders(chosen.c_str());
    // The path is copied before the file is taken, so on E_OUTOFMEMORY the dialog's destructor
    // still releases the loaded file.
    WCHAR* pathCopy = nullptr;
    if (path != nullptr) {
        hr = WideStrDup(chosen.c_str(), &pathCopy);
        if (FAILED(hr))
            return E_OUTOFMEMORY;
    }
    iAccessFile* loaded = dialog.TakeAccessFile();
    if (path != nullptr)
        *path = pathCopy;
    if (file != nullptr)
        *file = loaded;
    else if (loaded != nullptr)
        loaded->Release();
    return S_OK;
}
