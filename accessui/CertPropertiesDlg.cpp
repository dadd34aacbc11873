#include "accessui/CertPropertiesDlg.h"

#include "widgets/MandatoryWrnDlg.h"

CCertPropertiesDlg::CCertPropertiesDlg(QWidget* parent) : QDialog(parent) {}

CCertPropertiesDlg::~CCertPropertiesDlg() = default;

HRESULT CCertPropertiesDlg::SetCertificate(CountedString*) {
    return E_NOTIMPL;
}

HRESULT CCertPropertiesDlg::DoModal() {
    return E_NOTIMPL;
}

HRESULT ShowCertificateProperties(CountedString*) {
    return E_NOTIMPL;
}

HRESULT ShowCertificatePropertiesOver(QWidget*, CountedString certificate) {
    return ShowCertificateProperties(&certificate);
}

void RegisterCertificatePropertiesHook() {
    RegisterCertificatePropertiesDialog(ShowCertificatePropertiesOver);
}
