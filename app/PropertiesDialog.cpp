#include "app/PropertiesDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "browser/FileManager.h"
#include "container/manager/ContainerInstance.h"
#include "container/manager/VynManager.h"
#include "runtime/catalogue.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "widgets/QtUIHelpers.h"

namespace {

constexpr uint32_t kTextTitle = 0x11015E;
constexpr uint32_t kTextHeading = 0x11015F;
constexpr uint32_t kTextSize = 0x110160;
constexpr uint32_t kTextCreationDate = 0x110161;
constexpr uint32_t kTextCreatedBy = 0x110162;
constexpr uint32_t kTextAlgorithm = 0x110163;
constexpr int kResIconContainer = 0x0E;

const char kPathStyle[] = "color: #29235C;";
const char kWeakStyle[] = "color: red; font-weight: bold;";

// The file of an open-container instance registered under id, or null. The
// instances belong to the windows' container tabs.
const WCHAR* InstanceFile(const GUID& id) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        for (CContainerInstance* instance : window->findChildren<CContainerInstance*>()) {
            GUID own = {};
            const WCHAR* path = nullptr;
            if (SUCCEEDED(instance->GetContainerId(&own)) && memcmp(&own, &id, sizeof id) == 0 &&
                SUCCEEDED(instance->GetPath(&path)))
                return path;
        }
    }
    return nullptr;
}

// The current container's manager and its file. The manager of a container
// opened in a tab works on the hidden working copy beside the container
// (".<name>.tmp"), which is not the user's file: the tab's open-container
// instance knows the container file. A manager without an instance works on
// the file itself.
HRESULT CurrentContainer(CVynManager** manager, const WCHAR** path) {
    *manager = nullptr;
    *path = nullptr;
    CVynManagerHandler* handler = CVynManagerHandler::Instance();
    CVynManager* current = nullptr;
    HRESULT hr = handler->GetCurrentManager(&current);
    if (FAILED(hr))
        return hr;
    if (current == nullptr)
        return E_NOTFOUND;
    *manager = current;
    GUID id = {};
    if (SUCCEEDED(handler->GetCurrentId(&id)))
        *path = InstanceFile(id);
    WCHAR* own = nullptr;
    if (*path == nullptr && SUCCEEDED(current->GetDisplayPath(&own, FALSE)))
        *path = own;
    return S_OK;
}

// The dialog opens wide enough for the whole path, up to this share of the
// screen's width; a longer path is elided in the middle.
constexpr double kWidestShareOfScreen = 0.8;

QLabel* PathLabel(const QObject* page) {
    return page->findChild<QLabel*>(QStringLiteral("PathValueLbl"));
}

// The path elided in the middle to the label's width. The shared label
// setter drops "&" before a character as a mnemonic, which would show a
// file named "R&D.vyn" as "RD.vyn": a path keeps every character. Its tool
// tip is escaped and marked as rich text, so that Qt never takes markup in
// the name for its own. A screen reader reads the whole path, as the tool
// tip shows it.
HRESULT SetPathLabel(QObject* page, const WCHAR* path) {
    QLabel* label = PathLabel(page);
    if (label == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    const QString whole = path != nullptr ? QString::fromWCharArray(path) : QString();
    const QFontMetrics metrics(label->font());
    label->setText(metrics.elidedText(whole, Qt::ElideMiddle, label->contentsRect().width()));
    label->setToolTip(QStringLiteral("<p style='white-space:pre'>") + whole.toHtmlEscaped() +
                      QStringLiteral("</p>"));
    label->setAccessibleName(whole);
    // Read as the tip shows it, without its markup.
    label->setAccessibleDescription(whole);
    label->setStyleSheet(QLatin1String(kPathStyle));
    return S_OK;
}

// The size of the file at path on the local disk, as a text.
HRESULT FileSizeText(const WCHAR* path, HeapText* text) {
    CAbstractFile* made = nullptr;
    HRESULT hr = CFileManager::Instance()->CreateFileObject(path, eFileObjectDisk, &made);
    if (FAILED(hr))
        return hr;
    std::unique_ptr<CAbstractFile> file(made);
    hr = file->Refresh();
    uint64_t size = 0;
    if (SUCCEEDED(hr))
        hr = file->GetSize(&size);
    if (FAILED(hr))
        return hr;
    text->reset(FormatByteSize(static_cast<int64_t>(size)));
    return *text ? S_OK : E_OUTOFMEMORY;
}

} // namespace

// ---- The page ----

CPropertiesPage::CPropertiesPage(QWidget* parent) : QWidget(parent) {}

HRESULT CPropertiesPage::Init() {
    HRESULT hr = LoadUiById(kResFormPropertiesPage, this);
    if (FAILED(hr))
        return hr;
    setStyleSheet(QStringLiteral("background: #FFF;"));
    QLabel* icon = findChild<QLabel*>(QStringLiteral("IconLbl"));
    if (icon == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    hr = SetLabelIconById(kResIconContainer, icon, static_cast<int>(ScaleForScreen(96)));
    if (FAILED(hr))
        return hr;

    CVynManager* manager = nullptr;
    const WCHAR* path = nullptr;
    hr = CurrentContainer(&manager, &path);
    if (FAILED(hr))
        return hr;
    WCHAR *encryption = nullptr, *product = nullptr, *creation = nullptr;
    BOOL weak = FALSE;
    manager->GetEncryptionInfo(&encryption, &weak, &product, &creation, nullptr);
    const HeapText encryptionHeld(encryption), productHeld(product), creationHeld(creation);

    const QString none;
    hr = SetChildLabelTextById(kTextHeading, this, "TitleLbl", nullptr, Qt::ElideNone);
    if (SUCCEEDED(hr))
        hr = SetPathLabel(this, path);
    if (SUCCEEDED(hr))
        hr = SetChildLabelTextById(kTextSize, this, "SizeTextLbl", nullptr, Qt::ElideNone);
    HeapText size;
    if (SUCCEEDED(hr))
        hr = FileSizeText(path, &size);
    if (SUCCEEDED(hr))
        hr = SetChildLabelText(size.get(), this, "SizeValueLbl", nullptr, Qt::ElideNone);
    if (SUCCEEDED(hr))
        hr = SetChildLabelTextById(kTextCreationDate, this, "CreationDateTextLbl", nullptr,
                                   Qt::ElideNone);
    if (SUCCEEDED(hr))
        hr = SetChildLabelText(creation, this, "CreationDateValueLbl", nullptr, Qt::ElideNone);
    if (SUCCEEDED(hr))
        hr = SetChildLabelTextById(kTextCreatedBy, this, "CreatedByFormatTxtLbl", nullptr,
                                   Qt::ElideNone);
    if (SUCCEEDED(hr))
        hr = SetChildLabelText(product, this, "CreatedByFormatValueLbl", nullptr, Qt::ElideNone);
    if (SUCCEEDED(hr))
        hr = SetChildLabelTextById(kTextAlgorithm, this, "AlgoTextLbl", nullptr, Qt::ElideNone);
    if (SUCCEEDED(hr)) {
        const QString style = weak ? QLatin1String(kWeakStyle) : none;
        hr = SetChildLabelText(encryption, this, "AlgoValueLbl", &style, Qt::ElideNone);
    }
    return hr;
}

int CPropertiesPage::PathShortfall() const {
    const QLabel* label = PathLabel(this);
    if (label == nullptr)
        return 0;
    const QFontMetrics metrics(label->font());
    // One pixel more than the advance: elidedText elides a text that only
    // just fits.
    return std::max(0, metrics.horizontalAdvance(label->accessibleName()) + 1 -
                           label->contentsRect().width());
}

void CPropertiesPage::resizeEvent(QResizeEvent* event) {
    CVynManager* manager = nullptr;
    const WCHAR* path = nullptr;
    if (SUCCEEDED(CurrentContainer(&manager, &path)) && path != nullptr)
        SetPathLabel(this, path);
    QWidget::resizeEvent(event);
}

// ---- The dialog ----

CPropertiesDialog::CPropertiesDialog() : QDialog(nullptr) {}

HRESULT CPropertiesDialog::Init(QWidget* parent) {
    HRESULT hr = LoadUiById(kResFormPropertiesDialog, this);
    if (FAILED(hr))
        return hr;
    setParent(parent, windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // A child of the dialog from the start, so that nothing is left behind
    // over the parent when the form lacks its layout.
    m_page = new (std::nothrow) CPropertiesPage(this);
    if (m_page == nullptr)
        return E_OUTOFMEMORY;
    m_page->Init();
    QLayout* central = findChild<QLayout*>(QStringLiteral("CentralLayout"));
    if (central == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    central->addWidget(m_page);
    SetWindowTitleById(kTextTitle, this);
    QDialogButtonBox* buttons = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    if (buttons == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    connect(buttons, &QDialogButtonBox::clicked, this, &CPropertiesDialog::_on_buttonbox_clicked);
    buttons->setFocus(Qt::OtherFocusReason);
    return S_OK;
}

// Every value at its own width, and the path whole when the screen has room
// for it: the layout gives the path label what the dialog has beyond the
// widest value.
void CPropertiesDialog::showEvent(QShowEvent* event) {
    adjustSize();
    if (layout() != nullptr)
        layout()->activate();
    const QScreen* screen = parentWidget() != nullptr ? parentWidget()->screen() : this->screen();
    const int widest =
        screen != nullptr
            ? static_cast<int>(screen->availableGeometry().width() * kWidestShareOfScreen)
            : width();
    const int wanted = width() + (m_page != nullptr ? m_page->PathShortfall() : 0);
    resize(std::max(width(), std::min(wanted, widest)), height());
    setFixedHeight(height());
    QDialog::showEvent(event);
}

void CPropertiesDialog::_on_buttonbox_clicked(QAbstractButton*) {
    accept();
}

HRESULT ShowPropertiesDialog(QWidget* parent) {
    std::unique_ptr<CPropertiesDialog> dialog(new (std::nothrow) CPropertiesDialog());
    if (!dialog)
        return E_OUTOFMEMORY;
    const HRESULT hr = dialog->Init(parent);
    if (FAILED(hr))
        return hr;
    return dialog->exec() == QDialog::Accepted ? S_OK : E_CANCEL;
}
