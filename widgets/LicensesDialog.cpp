/*
 * Builds a dialog listing software notices and finds the notices the application ships. Init loads
 * the form, hides the form's own title and calls AddEntry once per NoticeEntry. Each entry becomes
 * a raised _CClickableFrame holding a name label over a word-wrapped description, with the notice
 * file's full path stored in the frame. A left click on a frame emits that path to
 * _on_itemClicked, which asks the desktop to open it. GetShippedNotices reads "notices.list" next
 * to the dialog's form folder and produces entries whose paths are absolute, ready for Init.
 */
#include "widgets/LicensesDialog.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariant>

#include <cstdlib>
#include <new>

#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/runtimeinit.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/internal/UiHelpersInternal.h"

namespace {

// Catalogue ids for the caption and text of the error box shown when a notice file cannot be
// opened.
constexpr uint32_t kTextOpenCaption = 0xC000F;
constexpr uint32_t kTextOpenFallback = 0xC0010;

// Holds a wide string allocated by a runtime call and releases it with free() when it goes out of
// scope, so every early return in the functions below releases the buffer. Copying is deleted so
// one buffer is never freed twice.
struct HeapWide {
    WCHAR* p = nullptr;
    HeapWide() = default;
    HeapWide(const HeapWide&) = delete;
    HeapWide& operator=(const HeapWide&) = delete;
    ~HeapWide() { free(p); }
};

} // namespace

// ---- The clickable frame ----

_CClickableFrame::_CClickableFrame(const QString& filePath, QWidget* parent)
    : QFrame(parent), path_(filePath) {}

// Only the left button is taken over. Other buttons go to QFrame's default handling.
void _CClickableFrame::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QFrame::mousePressEvent(event);
        return;
    }
    emit MousePressed(path_);
    // Accepting the press keeps it from propagating to the parent widgets.
    event->accept();
}

// ---- The dialog ----

CLicensesDialog::CLicensesDialog() : QDialog(nullptr) {}

CLicensesDialog::~CLicensesDialog() = default;

// Any step that fails returns its HRESULT at once, leaving the entries added so far in place.
HRESULT CLicensesDialog::Init(QWidget* parent, const QList<NoticeEntry>& entries,
                              uint32_t titleId) {
    // The Qt::Dialog flag keeps the dialog a separate window owned by parent rather than a child
    // embedded in it.
    setParent(parent, Qt::Dialog);
    HRESULT hr = LoadUiById(kResFormLicensesDialog, this);
    if (FAILED(hr))
        return hr;
    SetWindowTitleById(titleId, this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    QLabel* title = vynui::FindChildOf<QLabel>(this, "mainTitle");
    QWidget* central = vynui::FindChildOf<QWidget>(this, "centralWidget");
    QDialogButtonBox* buttons = vynui::FindChildOf<QDialogButtonBox>(this, "buttonBox");
    if (title == nullptr || central == nullptr || buttons == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    title->hide();
    // Constructing the layout with central installs it on that widget, so the entry frames stack
    // vertically in file order.
    QVBoxLayout* layout = new (std::nothrow) QVBoxLayout(central);
    if (layout == nullptr)
        return E_OUTOFMEMORY;
    for (const NoticeEntry& entry : entries) {
        hr = AddEntry(layout, entry);
        if (FAILED(hr))
            return hr;
    }
    // Every button in the box accepts the dialog (see _on_buttonbox_clicked), so Exec gives
    // E_CANCEL only when the dialog is closed some other way.
    connect(buttons, &QDialogButtonBox::clicked, this, &CLicensesDialog::_on_buttonbox_clicked);
    buttons->setFocus();
    return S_OK;
}

// Builds one entry and adds it to central. Until the frame takes the layout, the new objects have
// no owner, so each failure path deletes them through dropAll.
HRESULT CLicensesDialog::AddEntry(QVBoxLayout* central, const NoticeEntry& entry) {
    QVBoxLayout* layout = new (std::nothrow) QVBoxLayout();
    QLabel* name = new (std::nothrow) QLabel();
    QLabel* description = new (std::nothrow) QLabel();
    auto dropAll = [&] {
        delete name;
        delete description;
        delete layout;
    };
    if (layout == nullptr || name == nullptr || description == nullptr) {
        dropAll();
        return E_OUTOFMEMORY;
    }
    // Names and descriptions are texts, never markup.
    name->setTextFormat(Qt::PlainText);
    name->setText(entry.name);
    // The "class" property values let the style sheet loaded by SetStyleSheet target the name,
    // description and frame separately.
    name->setProperty("class", QStringLiteral("_VQLicenseName"));
    QString text;
    LoadResQString(entry.descriptionId, &text);
    description->setTextFormat(Qt::PlainText);
    description->setWordWrap(true);
    description->setText(text);
    description->setProperty("class", QStringLiteral("_VQLicenseDesc"));
    layout->addWidget(name);
    layout->addWidget(description);

    // A non-empty relativeFile is joined to the documentation folder. Otherwise absoluteFile is
    // used as given, even if it is empty.
    QString path;
    if (!entry.relativeFile.isEmpty()) {
        HeapWide docDir, joined;
        HRESULT hr = GetDocDir(&docDir.p);
        if (SUCCEEDED(hr))
            hr = PathJoin(docDir.p, entry.relativeFile.toStdWString().c_str(), &joined.p);
        if (FAILED(hr)) {
            dropAll();
            return hr;
        }
        path = QString::fromWCharArray(joined.p);
    } else {
        path = entry.absoluteFile;
    }

    _CClickableFrame* frame = new (std::nothrow) _CClickableFrame(path, nullptr);
    if (frame == nullptr) {
        dropAll();
        return E_OUTOFMEMORY;
    }
    frame->setProperty("class", QStringLiteral("_VQLicenseFrame"));
    // The frame takes ownership of the layout and, through it, of both labels. From here on,
    // nothing is deleted by hand.
    frame->setLayout(layout);
    frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    frame->setFrameShape(QFrame::Panel);
    frame->setFrameShadow(QFrame::Raised);
    connect(frame, &_CClickableFrame::MousePressed, this, &CLicensesDialog::_on_itemClicked);
    central->addWidget(frame);
    return S_OK;
}

HRESULT CLicensesDialog::Exec() {
    return exec() == QDialog::Accepted ? S_OK : E_CANCEL;
}

void CLicensesDialog::showEvent(QShowEvent* event) {
    // Always open at the smallest size that shows the contents.
    resize(1, 1);
    adjustSize();
    QDialog::showEvent(event);
}

// QString::fromUtf8 copies the bytes, so the resource buffer can be freed right after the style
// sheet is set.
HRESULT CLicensesDialog::SetStyleSheet(int resourceId) {
    BYTE* data = nullptr;
    uint32_t size = 0;
    HRESULT hr = LoadResourceData(resourceId, &data, &size);
    if (FAILED(hr))
        return hr;
    setStyleSheet(QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    free(data);
    return S_OK;
}

// Any failure to open the file is reported as E_FILE_NOT_FOUND, whatever the actual cause.
void CLicensesDialog::_on_itemClicked(QString qstrFilePath) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(qstrFilePath)))
        ErrorBoxFormatted(this, E_FILE_NOT_FOUND, kTextOpenCaption, kTextOpenFallback);
}

void CLicensesDialog::_on_buttonbox_clicked(QAbstractButton*) {
    accept();
}

// The instance is created through the COM root template, which also answers for
// IID_iVQQtLicensesDialog.
HRESULT CreateLicensesDialog(iVQQtLicensesDialog** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CLicensesDialog>::CreateInstance(IID_iVQQtLicensesDialog,
                                                                  reinterpret_cast<void**>(out));
}

// ---- The shipped notices ----

HRESULT GetShippedNotices(QList<NoticeEntry>* entries) {
    if (entries == nullptr)
        return E_INVALIDARG;
    // The resource folder is where the dialog's own form lies ("ui/...").
    HeapWide formPath;
    // The resource path comes back as an allocated wide string, and formPath frees it on every
    // return.
    HRESULT hr = GetResourcePath(kResFormLicensesDialog, &formPath.p);
    if (FAILED(hr))
        return hr;
    const QString form = QString::fromWCharArray(formPath.p);
    // Drops the last two path parts. For "/res/ui/licenses.ui", the last '/' is at 7 and the
    // search from 6 finds '/' at 4, so root is "/res".
    const QString root = form.left(form.lastIndexOf(QLatin1Char('/'), form.lastIndexOf('/') - 1));
    const QString folder = root + QStringLiteral("/notices/");
    const std::wstring listPath = (folder + QStringLiteral("notices.list")).toStdWString();
    void* bytes = nullptr;
    uint32_t length = 0;
    hr = ReadWholeFile(listPath.c_str(), &bytes, &length);
    if (FAILED(hr))
        return hr;
    const QString list =
        QString::fromUtf8(static_cast<const char*>(bytes), static_cast<int>(length));
    free(bytes);
    QList<NoticeEntry> found;
    // trimmed() also removes a trailing '\r', so lines ending in CRLF parse the same way.
    for (const QString& raw : list.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList parts = line.split(QLatin1Char('|'));
        // A line must have exactly three '|' fields. For "foo.txt|1A|Foo Lib", id is 0x1A (26),
        // file is "foo.txt" and name is "Foo Lib". A wrong field count, a bad hex id or an unsafe
        // file name rejects the whole list.
        bool ok = parts.size() == 3;
        const uint32_t id = ok ? parts[1].trimmed().toUInt(&ok, 16) : 0;
        const QString file = ok ? parts[0].trimmed() : QString();
        // File names must be plain names inside the notices folder. Separators, "." and ".." are
        // refused, so no entry can point outside that folder.
        if (!ok || file.isEmpty() || file.contains(QLatin1Char('/')) ||
            file.contains(QLatin1Char('\\')) || file == QLatin1String("..") ||
            file == QLatin1String("."))
            return E_INVALID_DATA;
        NoticeEntry entry;
        entry.name = parts[2].trimmed();
        entry.descriptionId = id;
        // Only absoluteFile is set, so AddEntry uses this path unchanged.
        entry.absoluteFile = folder + file;
        found.append(entry);
    }
    *entries = found;
    return S_OK;
}
