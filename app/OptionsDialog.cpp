/*
 * Creates the reference-counted options dialog, adds one page to its form's vertical layout and
 * runs it modally. ShowOptionsDialog calls Init, one Add...Page, Exec, then Release, in that
 * order. The button box saves the advanced page on OK or Apply, and its rejected signal closes the
 * dialog without saving.
 */
#include "app/OptionsDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QVBoxLayout>

#include <new>

#include "app/internal/OptionsPages.h"
#include "runtime/status.h"
#include "widgets/QtUIHelpers.h"

namespace {

constexpr uint32_t kTextPersonalAccessTitle = 0x11013A;
constexpr uint32_t kTextAdvancedTitle = 0x110140;

} // namespace

COptionsDialog::COptionsDialog() : QDialog(nullptr) {}

COptionsDialog::~COptionsDialog() = default;

HRESULT COptionsDialog::Init(QWidget* parent) {
    // The current flags are passed along because setParent with only a parent resets the window
    // flags and would lose the dialog's window type.
    setParent(parent, windowFlags());
    setWindowIcon(QApplication::windowIcon());
    setModal(true);
    const HRESULT hr = LoadUiById(kResFormOptionsDialog, this);
    if (FAILED(hr))
        return hr;
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("DialogButtonBox"));
    if (buttons == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    connect(buttons, &QDialogButtonBox::clicked, this, &COptionsDialog::_on_buttonbox_clicked);
    // Cancel and the window's close button leave every setting as it was.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    return S_OK;
}

// Takes ownership of page: it is deleted when the form's layout is missing; otherwise the layout
// makes it a child of the dialog. The window title becomes the page's title.
HRESULT COptionsDialog::AddPage(uint32_t titleId, QWidget* page) {
    SetWindowTitleById(titleId, this);
    auto* layout = findChild<QVBoxLayout*>(QStringLiteral("VerticalLayout"));
    if (layout == nullptr) {
        delete page;
        return E_QT_OBJECT_NOT_FOUND;
    }
    page->adjustSize();
    layout->addWidget(page);
    return S_OK;
}

HRESULT COptionsDialog::AddPersonalAccessPage() {
    auto* page = new (std::nothrow) CPersonalAccessPage();
    if (page == nullptr)
        return E_OUTOFMEMORY;
    // A page that could not be filled shows what it managed.
    (void)page->Init();
    const HRESULT hr = AddPage(kTextPersonalAccessTitle, page);
    if (SUCCEEDED(hr))
        m_personalAccessPage = page;
    return hr;
}

HRESULT COptionsDialog::AddAdvancedPage() {
    auto* page = new (std::nothrow) CAdvancedPage();
    if (page == nullptr)
        return E_OUTOFMEMORY;
    (void)page->Init();
    const HRESULT hr = AddPage(kTextAdvancedTitle, page);
    if (SUCCEEDED(hr))
        m_advancedPage = page;
    return hr;
}

HRESULT COptionsDialog::Exec() {
    exec();
    // What the pages' wizards and boxes left posted must not reach a window
    // that is gone.
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), 0);
    return S_OK;
}

// The personal access page has nothing to save here, since its changes happen in its own wizards.
// Apply saves without closing. A failed save is ignored, and OK still closes.
void COptionsDialog::_on_buttonbox_clicked(QAbstractButton* button) {
    auto* box = qobject_cast<QDialogButtonBox*>(sender());
    if (box == nullptr)
        return;
    const QDialogButtonBox::StandardButton which = box->standardButton(button);
    if (which != QDialogButtonBox::Ok && which != QDialogButtonBox::Apply)
        return;
    if (m_advancedPage != nullptr)
        (void)m_advancedPage->Save();
    if (which == QDialogButtonBox::Ok)
        accept();
}

// Returns the creation's result; on success *out holds the dialog with one reference.
HRESULT CreateOptionsDialog(iOptionsDialog** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<COptionsDialog>::CreateInstance(IID_iOptionsDialog,
                                                                 reinterpret_cast<void**>(out));
}

// Release runs on every path after creation, so a failed Init or page leaves no dialog behind.
HRESULT ShowOptionsDialog(QWidget* parent, uint32_t page) {
    if (page != kOptionsPagePersonalAccess && page != kOptionsPageAdvanced)
        return E_INVALIDARG;
    iOptionsDialog* dialog = nullptr;
    HRESULT hr = CreateOptionsDialog(&dialog);
    if (FAILED(hr))
        return hr;
    hr = dialog->Init(parent);
    if (SUCCEEDED(hr))
        hr = page == kOptionsPagePersonalAccess ? dialog->AddPersonalAccessPage()
                                                : dialog->AddAdvancedPage();
    if (SUCCEEDED(hr))
        hr = dialog->Exec();
    dialog->Release();
    return hr;
}
