// The thread-safe face of the container-open prompt (widgets/OpenWnd.h).
// Code on any thread creates a reference-counted prompt object, hands it the
// crypto service, a text table and the window texts, and asks it for a key;
// the object builds the dialog on the GUI thread and runs every call there,
// blocking the caller until the call has run (while the dialog is shown, up
// to the request's time-out).
//
// Calling order: CreateOpenWnd, Init, SetWndTexts, then one or more
// StartWndSync. SetWndTexts and StartWndSync before a successful Init answer
// E_UNEXPECTED. One object's calls from several threads run one after the
// other.
//
// The same object is the container engine's prompt (iKfsOpenPrompt of
// container/kfsuser.h), a thin forward onto Init, SetWndTexts and
// StartWndSync; the engine's prompt shows header image 68 unless its
// presentation says otherwise.
//
// Around the object: the option bits from the settings, a prompt prepared
// with the default texts, and two loops that ask the prompt until the key
// it returns proves itself (the user's password access kept in an access
// file, and the user's certificate).
#pragma once

#include <cstdint>

#include "access/wrapping.h"
#include "container/kfsuser.h"
#include "crypto/servicerecords.h"
#include "pki/certapi.h"
#include "runtime/comroot.h"
#include "runtime/types.h"

struct iOpenWnd : public virtual IUnknown {
    // count must be 46; headerImage 0 shows image 175.
    virtual HRESULT Init(IVQCA* service, const unsigned* textIds, unsigned count,
                         unsigned headerImage) = 0;
    // name is required; a tooltip text needs its title.
    virtual HRESULT SetWndTexts(const WCHAR* title, const WCHAR* name, const WCHAR* tipText,
                                const WCHAR* tipTitle, BOOL constantTitle) = 0;
    // S_OK: the user gave a key; S_VQ_VQUI_KA_EXISTS: a key the service holds
    // opens an access; S_FALSE: a key on a logged-in token does. On every
    // success *accessId and *key (the caller's to release) are set. Failures:
    // E_INVALIDARG, E_OUTOFMEMORY, E_VQ_NO_ACCESS_MODE_AVAILABLE, E_CANCEL,
    // E_VQ_PASSWORD_LIMIT, E_VQ_VQUI_USER_TIMEOUT, or the service's failure.
    virtual HRESULT StartWndSync(unsigned flags, VQCA_AccessInfo* accesses, unsigned count,
                                 KEY_HANDLE* presetKeys, unsigned presetCount, unsigned timeoutMs,
                                 GUID* accessId, KEY_HANDLE* key) = 0;
};

// The engine's presentation (OpenPromptPresentation) and the default text
// table (OpenPromptDefaultTexts) are those of container/kfsuser.h; a null
// presentation gives the default texts under header image 68.

// A new prompt object with one reference; the dialog is built by Init.
HRESULT CreateOpenWnd(iOpenWnd** out);
// The same object as the container engine's prompt.
HRESULT CreateKfsOpenPrompt(iKfsOpenPrompt** out);

// The option bits from the settings: kind 1 (opening a container) and 2 read
// DisablePasswordAccessForVyn, any other kind DisablePasswordAccess.
uint32_t GetOpenWndFlags(uint32_t kind);

// A prompt with the default texts, header 175 and the given title and name;
// *flags (when given) receives GetOpenWndFlags(0) with 0x2000 added.
HRESULT PrepareOpenWnd(IVQCA* service, const WCHAR* name, const WCHAR* title, iOpenWnd** out,
                       unsigned* flags);

// Asks the prompt for the key of the user's password access. key may be
// null (a key found is then released).
HRESULT PromptKeyForAccessFile(IVQCA* service, iCtlWrapping* passwordAccess, int ignored,
                               unsigned flags, iOpenWnd* prompt, void* ignoredContext,
                               KEY_HANDLE* key);
// Asks the prompt until a key unwraps a temporary access made for the
// certificate (DER bytes; certificateObject, when given, is that certificate
// decoded). Keys that did not unwrap are released at the end.
HRESULT PromptKeyForCertificate(IVQCA* service, CountedString certificate,
                                iCertApi* certificateObject, unsigned flags, iOpenWnd* prompt,
                                void* ignoredContext, KEY_HANDLE* key);
typedef HRESULT (*OpenWndFactory)(IVQCA* service, iOpenWnd** prompt, unsigned* flags);
HRESULT PromptKeyForCertificateVia(IVQCA* service, CountedString certificate,
                                   iCertApi* certificateObject, OpenWndFactory factory,
                                   void* ignoredContext, KEY_HANDLE* key);

// Not implemented on this platform: E_NOTIMPL, nothing else happens.
HRESULT OpenWndReportAccess(void*, void*, void*, void*, void*, void*, void*, void*, void*, void*,
                            void*);
