// A request object of the HTTP client's interface that does nothing: every
// call answers E_NOTIMPL. A test derives from it and overrides the calls it
// watches (the headers set, the time-out kept).
#pragma once

#include "net/httprequest.h"
#include "runtime/comroot.h"

namespace vyntest {

// Derived is the test's own class; it is given to the COM root template and to
// VQ_COM_ROOT_IUNKNOWN, so the reference counting and interface lookup are built for the final
// type. Both bases are virtual, so a Derived that reaches either of them through another path
// shares one copy.
template <class Derived>
class CHttpRequestStub : public virtual CVQInternalComRootTpl<Derived>,
                         public virtual iVQHttpRequest {
public:
    VQ_COM_ROOT_IUNKNOWN(Derived)
    VQ_INTERFACE_MAP_BEGIN(iVQHttpRequest)
    VQ_INTERFACE_ENTRY(iVQHttpRequest)
    VQ_INTERFACE_MAP_END()

    HRESULT Open(iVQWebAuth*, uint32_t, uint32_t, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT AttachAuthenticator(iVQWebAuth*) override { return E_NOTIMPL; }
    // Every method returns E_NOTIMPL without writing any of its out parameters, so a caller that
    // reads an output after the failure finds whatever it put there itself.
    HRESULT Initialize() override { return E_NOTIMPL; }
    HRESULT Post(const WCHAR*, const BYTE*, uint32_t, uint32_t, const char*) override {
        return E_NOTIMPL;
    }
    HRESULT Connect() override { return E_NOTIMPL; }
    HRESULT PrepareRequest(IUnknown*, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT Put(const WCHAR*, const BYTE*, uint32_t, uint32_t, uint32_t) override {
        return E_NOTIMPL;
    }
    HRESULT SetProgressSink(IUnknown*) override { return E_NOTIMPL; }
    // The body buffer and its length stay unassigned here; an override that answers S_OK has to
    // fill both.
    HRESULT Get(const WCHAR*, BYTE**, uint32_t*) override { return E_NOTIMPL; }
    HRESULT Download(const WCHAR*, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT Probe(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT Delete(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT Patch(const WCHAR*, const BYTE*, uint32_t) override { return E_NOTIMPL; }
    HRESULT SetTimeout(uint32_t) override { return E_NOTIMPL; }
    HRESULT GetStatus(uint32_t*, uint32_t*) override { return E_NOTIMPL; }
    // Neither the header array nor its count is written; an override that succeeds has to set
    // both.
    HRESULT GetResponseHeaders(HttpHeaderRecord***, uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetResponseBody(BYTE**, uint32_t*) override { return E_NOTIMPL; }
    HRESULT SetHeader(const WCHAR*, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT SetTransferWindow(uint32_t, uint32_t) override { return E_NOTIMPL; }
    HRESULT SetMode(uint32_t) override { return E_NOTIMPL; }
    HRESULT SetOption(uint32_t) override { return E_NOTIMPL; }
};

} // namespace vyntest
