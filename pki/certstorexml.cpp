// The XML index of a certificate store.
#include "pki/certstorexml.h"

#include "runtime/status.h"
#include "runtime/sysconf.h"

std::string CertStoreXmlFolder() {
    return DataRootPath("/VQ/XML_CertStore");
}
std::string CertStoreDtdPath() {
    return DataRootPath("/usr/share/tolva/certstore/index.dtd");
}

HRESULT CreateCertStoreXML(iCertStoreXML** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    return E_NOTIMPL;
}
