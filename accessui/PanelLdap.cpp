#include "accessui/PanelLdap.h"

CThreadedLDAPRequest::CThreadedLDAPRequest(QObject* parent) : QThread(parent) {}
CThreadedLDAPRequest::~CThreadedLDAPRequest() = default;
HRESULT CThreadedLDAPRequest::Setup(iVQLDAPServer*, const WCHAR*) {
    return E_NOTIMPL;
}
HRESULT CThreadedLDAPRequest::Start() {
    return E_NOTIMPL;
}
void CThreadedLDAPRequest::Stop() {}
void CThreadedLDAPRequest::Abandon() {}
LdapResultEntry* CThreadedLDAPRequest::GetNextResult() {
    return nullptr;
}
void CThreadedLDAPRequest::Reset() {}
void CThreadedLDAPRequest::run() {}

CPanelLDAP::CPanelLDAP(QWidget* parent) : QWidget(parent) {}
CPanelLDAP::~CPanelLDAP() = default;
HRESULT CPanelLDAP::Init(AddAccessOptions*) {
    return E_NOTIMPL;
}
BOOL CPanelLDAP::HasNoCheckedRow() {
    return TRUE;
}
HRESULT CPanelLDAP::AddAccesses(LdapPanelAddCertificate, void*, uint32_t* added) {
    if (added)
        *added = 0;
    return E_NOTIMPL;
}
QStringList CPanelLDAP::SplitNames(const QString&) {
    return {};
}
void CPanelLDAP::setFocus() {}
void CPanelLDAP::_on_NameLE_textChanged(const QString&) {}
void CPanelLDAP::_on_SearchPB_clicked() {}
void CPanelLDAP::_on_StopPB_clicked() {}
void CPanelLDAP::_on_qtimerSearch_timeout() {}
void CPanelLDAP::_on_ldapNewResult() {}
void CPanelLDAP::_on_ldapRequestEnded(int) {}
