#include "accessui/CertPropertiesDlg.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "accessui/CertPages.h"
#include "pki/certapi.h"
#include "runtime/status.h"
#include "widgets/MandatoryWrnDlg.h"
#include "widgets/QtUIHelpers.h"

namespace {

enum : uint32_t { kMsgCertPropertiesTitle = 0x40001 };

// Makes a page of class Page, asks it to build itself into the tabs and, when
// it cannot, destroys it again (a page that built itself belongs to the tab
// widget from then on, through its Qt parent).
template <class Page> void AddPage(QWidget* dialog, QTabWidget* tabs, iCertApi* certificate) {
    iPropertyPage* page = nullptr;
    if (FAILED(CVQInternalComRootTpl<Page>::CreateInstance(IID_iPropertyPage,
                                                           reinterpret_cast<void**>(&page))))
        return;
    auto* widget = dynamic_cast<QWidget*>(page);
    // Under the dialog until the tab widget takes it, so that nothing leaks
    // if the dialog goes first.
    widget->setParent(dialog);
    widget->hide();
    if (FAILED(page->InitPage(tabs, certificate)))
        delete widget;
}

} // namespace

CCertPropertiesDlg::CCertPropertiesDlg(QWidget* parent) : QDialog(parent) {}

CCertPropertiesDlg::~CCertPropertiesDlg() = default;

HRESULT CCertPropertiesDlg::SetCertificate(CountedString* certificate) {
    if (certificate == nullptr)
        return E_INVALIDARG;
    ComRef<iCertApi> cert;
    HRESULT hr = CreateCertApi(cert.out());
    if (SUCCEEDED(hr))
        hr = cert->SetEncodedRef(certificate);
    if (SUCCEEDED(hr))
        hr = cert->Decode();
    if (FAILED(hr))
        return hr;

    hr = LoadUiById(kResFormCertPropertiesDlg, this);
    if (FAILED(hr))
        return hr;
    SetWindowTitleById(kMsgCertPropertiesTitle, this);

    auto* tabs = new QTabWidget(this);
    AddPage<CCertGeneralPage>(this, tabs, cert.get());
    AddPage<CCertDetailsPage>(this, tabs, cert.get());

    auto* layout = findChild<QVBoxLayout*>(QStringLiteral("verticalLayout"));
    if (layout == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    layout->addWidget(tabs);

    if (auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox")))
        connect(buttons, &QDialogButtonBox::clicked, this, &QDialog::accept);
    return S_OK;
}

HRESULT CCertPropertiesDlg::DoModal() {
    exec();
    // Whatever was posted to the application while the dialog ran belongs to
    // it and goes with it.
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), 0);
    return S_OK;
}

HRESULT ShowCertificateProperties(CountedString* certificate) {
    iPropertyDialog* dialog = nullptr;
    HRESULT hr = CVQInternalComRootTpl<CCertPropertiesDlg>::CreateInstance(
        IID_iPropertyDialog, reinterpret_cast<void**>(&dialog));
    if (FAILED(hr))
        return hr;
    ComRef<iPropertyDialog> holder(dialog);
    hr = dialog->SetCertificate(certificate);
    if (FAILED(hr))
        return hr;
    hr = dialog->DoModal();
    return hr > 0 ? S_OK : hr;
}

HRESULT ShowCertificatePropertiesOver(QWidget*, CountedString certificate) {
    return ShowCertificateProperties(&certificate);
}

void RegisterCertificatePropertiesHook() {
    RegisterCertificatePropertiesDialog(ShowCertificatePropertiesOver);
}
