// Qt's file dialogs on the GUI thread, and the per-caller memory of folder and
// filter in the registry-style store.
#include "widgets/FileDialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include "config/registry.h"
#include "runtime/checks.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

// Value names under each caller's key: the last chosen folder and the position of the last chosen
// filter.
const WCHAR kLastDirectory[] = L"LastDirectory";
const WCHAR kLastFileIndex[] = L"LastFileIndex";

// The key handle, closed on every path.
class Key {
public:
    // The handle is initialised in the constructor, so the destructor always closes an initialised
    // handle, even when no open ran or the open failed.
    Key() { RegKeyInit(&handle_); }
    ~Key() { RegKeyClose(&handle_); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    RegKeyHandle* get() { return &handle_; }

private:
    RegKeyHandle handle_;
};

// Returns false when the value is missing, the read fails or the text is null; *folder is then
// left untouched. The buffer is freed once copied.
bool ReadLastDirectory(Key* key, QString* folder) {
    WCHAR* text = nullptr;
    if (FAILED(RegValueGetString(key->get(), kLastDirectory, &text, nullptr)) || text == nullptr)
        return false;
    *folder = QString::fromWCharArray(text);
    free(text);
    return true;
}

// The filter to preselect: the remembered position when it lies within the
// list, else the first entry (a negative position was stored when the chosen
// filter was not found, and must not index the list).
QString PreselectedFilter(const QStringList& filters, int index) {
    // With three filters, a stored 1 picks the second entry; a stored 5 or -1 picks the first; an
    // empty list gives a null QString.
    if (index >= 0 && index < filters.size())
        return filters.at(index);
    return filters.isEmpty() ? QString() : filters.first();
}

// What the open and save dialogs share before and after the dialog itself.
template <class Run>
HRESULT RunFileDialog(const QString* caption, const QStringList* filters,
                      const QString* defaultFolder, const WCHAR* keyPath, Run run) {
    // keyPath is not checked here; it goes straight to the memory functions.
    if (caption == nullptr || filters == nullptr)
        return E_INVALIDARG;
    QString startFolder;
    int index = 0;
    // The status is ignored; the function always answers S_OK and fills in defaults.
    LoadFileDialogMemory(keyPath, defaultFolder, &startFolder, &index);
    // Qt wants the entries joined by ";;". For example, "Text (*.txt)" and "All (*)" become "Text
    // (*.txt);;All (*)".
    const QString filter = filters->join(QStringLiteral(";;"));
    QString selectedFilter = PreselectedFilter(*filters, index);
    QString chosenFolder;
    // run gets the start folder, the joined filter and the preselected filter, which the dialog
    // updates. It sets chosenFolder only when something was chosen.
    HRESULT hr = run(startFolder, filter, &selectedFilter, &chosenFolder);
    // Events the dialog left posted to the application object belong to it.
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), 0);
    if (FAILED(hr))
        return hr;
    // A null folder means nothing was chosen: the call answers E_CANCEL and the memory is left as
    // it was.
    if (chosenFolder.isNull())
        return E_CANCEL;
    // indexOf gives -1 when the selected filter is not an exact entry. That -1 is stored, and
    // PreselectedFilter later falls back to the first entry for it.
    return SaveFileDialogMemory(keyPath, &chosenFolder,
                                static_cast<int>(filters->indexOf(selectedFilter)));
}

} // namespace

// ---- The slots, on the GUI thread ----

void CFileDialog::on_iGetOpenFileName_Asked(QWidget* pqwParent, const QString& qstrTitle,
                                            const QString& qstrInitDir, const QString& filter,
                                            QString* pqstrSelectedFilter, QString* pqstrFilePath) {
    VQ_RUNTIME_CHECK(pqstrFilePath != nullptr);
    // The slot returns without opening a dialog when the out-pointer is null; the same holds for
    // the three slots below.
    if (pqstrFilePath == nullptr)
        return;
    *pqstrFilePath = QFileDialog::getOpenFileName(pqwParent, qstrTitle, qstrInitDir, filter,
                                                  pqstrSelectedFilter, QFileDialog::Options());
}

void CFileDialog::on_iGetOpenFileNames_Asked(QWidget* pqwParent, const QString& qstrTitle,
                                             const QString& qstrInitDir, const QString& filter,
                                             QString* pqstrSelectedFilter,
                                             QStringList* pqstrListFilePath) {
    VQ_RUNTIME_CHECK(pqstrListFilePath != nullptr);
    if (pqstrListFilePath == nullptr)
        return;
    *pqstrListFilePath = QFileDialog::getOpenFileNames(pqwParent, qstrTitle, qstrInitDir, filter,
                                                       pqstrSelectedFilter, QFileDialog::Options());
}

void CFileDialog::on_iGetSaveFileName_Asked(QWidget* pqwParent, const QString& qstrTitle,
                                            const QString& qstrInitDir, const QString& filter,
                                            QString* pqstrSelectedFilter, QString* pqstrFilePath) {
    VQ_RUNTIME_CHECK(pqstrFilePath != nullptr);
    if (pqstrFilePath == nullptr)
        return;
    *pqstrFilePath = QFileDialog::getSaveFileName(pqwParent, qstrTitle, qstrInitDir, filter,
                                                  pqstrSelectedFilter, QFileDialog::Options());
}

void CFileDialog::on_iGetExistingDirectory(QWidget* pqwParent, const QString& qstrTitle,
                                           const QString& qstrInitDir, QString* pqstrFilePath) {
    VQ_RUNTIME_CHECK(pqstrFilePath != nullptr);
    if (pqstrFilePath == nullptr)
        return;
    *pqstrFilePath = QFileDialog::getExistingDirectory(pqwParent, qstrTitle, qstrInitDir,
                                                       QFileDialog::ShowDirsOnly |
                                                           QFileDialog::DontResolveSymlinks);
}

// ---- The requests ----

HRESULT CFileDialogGuiThreadSafe::GetOpenFileName(QWidget* parent, const QString& title,
                                                  const QString& initDir, const QString& filter,
                                                  QString* selectedFilter, QString* path) {
    return Request([&](CFileDialog* dialog) {
        // The slot is found by name at run time, so the string must match the slot's name and the
        // Q_ARG types must match its parameters exactly. DirectConnection runs the slot in the
        // thread that calls this lambda. The same holds for the three requests below.
        QMetaObject::invokeMethod(dialog, "on_iGetOpenFileName_Asked", Qt::DirectConnection,
                                  Q_ARG(QWidget*, parent), Q_ARG(const QString&, title),
                                  Q_ARG(const QString&, initDir), Q_ARG(const QString&, filter),
                                  Q_ARG(QString*, selectedFilter), Q_ARG(QString*, path));
    });
}

HRESULT CFileDialogGuiThreadSafe::GetOpenFileNames(QWidget* parent, const QString& title,
                                                   const QString& initDir, const QString& filter,
                                                   QString* selectedFilter, QStringList* paths) {
    return Request([&](CFileDialog* dialog) {
        QMetaObject::invokeMethod(dialog, "on_iGetOpenFileNames_Asked", Qt::DirectConnection,
                                  Q_ARG(QWidget*, parent), Q_ARG(const QString&, title),
                                  Q_ARG(const QString&, initDir), Q_ARG(const QString&, filter),
                                  Q_ARG(QString*, selectedFilter), Q_ARG(QStringList*, paths));
    });
}

HRESULT CFileDialogGuiThreadSafe::GetSaveFileName(QWidget* parent, const QString& title,
                                                  const QString& initDir, const QString& filter,
                                                  QString* selectedFilter, QString* path) {
    return Request([&](CFileDialog* dialog) {
        QMetaObject::invokeMethod(dialog, "on_iGetSaveFileName_Asked", Qt::DirectConnection,
                                  Q_ARG(QWidget*, parent), Q_ARG(const QString&, title),
                                  Q_ARG(const QString&, initDir), Q_ARG(const QString&, filter),
                                  Q_ARG(QString*, selectedFilter), Q_ARG(QString*, path));
    });
}

HRESULT CFileDialogGuiThreadSafe::GetExistingDirectory(QWidget* parent, const QString& title,
                                                       const QString& initDir, QString* folder) {
    return Request([&](CFileDialog* dialog) {
        QMetaObject::invokeMethod(dialog, "on_iGetExistingDirectory", Qt::DirectConnection,
                                  Q_ARG(QWidget*, parent), Q_ARG(const QString&, title),
                                  Q_ARG(const QString&, initDir), Q_ARG(QString*, folder));
    });
}

// ---- Memory ----

HRESULT LoadFileDialogMemory(const WCHAR* keyPath, const QString* defaultFolder,
                             QString* startFolder, int* index) {
    Key key;
    QString folder;
    DWORD stored = 0;
    bool haveFolder = false, haveIndex = false;
    // The key is opened for reading only. If it cannot be opened, both values count as missing.
    if (SUCCEEDED(RegKeyOpen(key.get(), kRegRootUserProduct, keyPath, kRegRead))) {
        haveFolder = ReadLastDirectory(&key, &folder);
        haveIndex = SUCCEEDED(RegValueGetDword(key.get(), kLastFileIndex, &stored));
    }
    if (startFolder != nullptr)
        *startFolder = haveFolder ? folder : defaultFolder != nullptr ? *defaultFolder : QString();
    if (index != nullptr)
        *index = haveIndex ? static_cast<int>(stored) : 0;
    return S_OK;
}

HRESULT SaveFileDialogMemory(const WCHAR* keyPath, const QString* folder, int index) {
    Key key;
    // The key is opened for writing, else created. If both fail, nothing is saved but S_OK is
    // returned, so the caller's choice still stands.
    if (FAILED(RegKeyOpen(key.get(), kRegRootUserProduct, keyPath, kRegWrite)) &&
        FAILED(RegKeyCreate(key.get(), kRegRootUserProduct, keyPath, kRegWrite)))
        return S_OK;
    WCHAR* wide = nullptr;
    // A null folder is stored as an empty string.
    HRESULT hr = QStringToWide(folder != nullptr ? *folder : QString(), &wide);
    if (FAILED(hr))
        return hr;
    // HeapText takes ownership of the converted buffer. The results of both value writes are
    // ignored.
    HeapText owned(wide);
    RegValueSetString(key.get(), kLastDirectory, owned.get());
    // An index of -1 is stored as 0xFFFFFFFF.
    RegValueSetDword(key.get(), kLastFileIndex, static_cast<DWORD>(index));
    return S_OK;
}

// ---- The public functions ----

HRESULT GetOpenFileNameGuiThreadSafe(QWidget* parent, const QString* caption,
                                     const QStringList* filters, const QString* defaultFolder,
                                     const WCHAR* keyPath, QString* path) {
    // chosen lives outside the lambda so the path survives RunFileDialog. It is copied to *path
    // only on success, so on cancel the caller's path is untouched.
    QString chosen;
    HRESULT hr = RunFileDialog(
        caption, filters, defaultFolder, keyPath,
        [&](const QString& start, const QString& filter, QString* selected, QString* folder) {
            CFileDialogGuiThreadSafe dialog;
            HRESULT status =
                dialog.GetOpenFileName(parent, *caption, start, filter, selected, &chosen);
            // The folder is set only when a file was chosen. A cancelled dialog leaves it null,
            // which RunFileDialog turns into E_CANCEL.
            if (SUCCEEDED(status) && !chosen.isEmpty())
                *folder = QFileInfo(chosen).absolutePath();
            return status;
        });
    if (SUCCEEDED(hr) && path != nullptr)
        *path = chosen;
    return hr;
}

HRESULT GetOpenFileNamesGuiThreadSafe(QWidget* parent, const QString* caption,
                                      const QStringList* filters, const QString* defaultFolder,
                                      const WCHAR* keyPath, QStringList* paths) {
    QStringList chosen;
    HRESULT hr = RunFileDialog(
        caption, filters, defaultFolder, keyPath,
        [&](const QString& start, const QString& filter, QString* selected, QString* folder) {
            CFileDialogGuiThreadSafe dialog;
            HRESULT status =
                dialog.GetOpenFileNames(parent, *caption, start, filter, selected, &chosen);
            // The remembered folder is the directory of the first selected file.
            if (SUCCEEDED(status) && !chosen.isEmpty())
                *folder = QFileInfo(chosen.first()).absolutePath();
            return status;
        });
    if (SUCCEEDED(hr) && paths != nullptr)
        *paths = chosen;
    return hr;
}

HRESULT GetSaveFileNameGuiThreadSafe(QWidget* parent, const QString* caption,
                                     const QString* proposedName, const QStringList* filters,
                                     const QString* defaultFolder, const WCHAR* keyPath,
                                     QString* path) {
    // Saving also needs the proposed name and the default folder, beyond what RunFileDialog
    // checks.
    VQ_RUNTIME_CHECK(proposedName != nullptr && defaultFolder != nullptr);
    if (proposedName == nullptr || defaultFolder == nullptr)
        return E_INVALIDARG;
    QString chosen;
    HRESULT hr = RunFileDialog(
        caption, filters, defaultFolder, keyPath,
        [&](const QString&, const QString& filter, QString* selected, QString* folder) {
            // The save dialog always proposes the default folder and name.
            const QString initial = QStringLiteral("%1/%2").arg(*defaultFolder, *proposedName);
            CFileDialogGuiThreadSafe dialog;
            HRESULT status =
                dialog.GetSaveFileName(parent, *caption, initial, filter, selected, &chosen);
            // Separators are converted before the folder is taken. The returned path keeps the
            // native separators, and an empty answer stays empty.
            chosen = QDir::toNativeSeparators(chosen);
            if (SUCCEEDED(status) && !chosen.isEmpty())
                *folder = QFileInfo(chosen).absolutePath();
            return status;
        });
    if (SUCCEEDED(hr) && path != nullptr)
        *path = chosen;
    return hr;
}

HRESULT GetExistingDirectoryGuiThreadSafe(QWidget* parent, const QString* caption,
                                          const QString* defaultFolder, const WCHAR* keyPath,
                                          QString* folder) {
    // A directory needs only the caption; with a null keyPath the memory is neither read nor
    // written, and no filter index is kept.
    if (caption == nullptr)
        return E_INVALIDARG;
    QString start = defaultFolder != nullptr ? *defaultFolder : QString();
    if (keyPath != nullptr) {
        Key key;
        QString remembered;
        if (SUCCEEDED(RegKeyOpen(key.get(), kRegRootUserProduct, keyPath, kRegRead)) &&
            ReadLastDirectory(&key, &remembered))
            start = remembered;
    }
    QString chosen;
    {
        // The dialog object is destroyed at the end of this block, before the posted events are
        // cleared.
        CFileDialogGuiThreadSafe dialog;
        HRESULT hr = dialog.GetExistingDirectory(parent, *caption, start, &chosen);
        if (FAILED(hr))
            return hr;
    }
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), 0);
    // An empty answer is a cancel, and nothing is stored.
    if (chosen.isEmpty())
        return E_CANCEL;
    if (keyPath != nullptr) {
        Key key;
        // If both the open and the create fail, the save is skipped silently. Only LastDirectory
        // is written; LastFileIndex keeps its old value.
        if (SUCCEEDED(RegKeyOpen(key.get(), kRegRootUserProduct, keyPath, kRegWrite)) ||
            SUCCEEDED(RegKeyCreate(key.get(), kRegRootUserProduct, keyPath, kRegWrite))) {
            WCHAR* wide = nullptr;
            HRESULT hr = QStringToWide(chosen, &wide);
            if (FAILED(hr))
                return hr;
            HeapText owned(wide);
            RegValueSetString(key.get(), kLastDirectory, owned.get());
        }
    }
    // *folder is written only on success.
    if (folder != nullptr)
        *folder = chosen;
    return S_OK;
}
