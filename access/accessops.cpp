// The access operations over a wrappings collection and its key object.
#include "access/accessops.h"
#include "runtime/comroot.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/accesschecks.h"
#include "access/accesstree.h"
#include "access/afutils.h"
#include "config/settings.h"
#include "crypto/algcatalogue.h"
#include "cryptoservice/cryptoservice.h"
#include "pki/certapi.h"
#include "pki/certfiles.h"
#include "pki/rsakeyapi.h"
#include "runtime/interfaces.h"
#include "runtime/strings.h"
#include "runtime/system.h"

namespace {

// Kinds that the service reports in the kind field of a key description.
// ReplacePasswordForKeyHandle and ReplaceAccessKey branch on them, and KeyCertificate accepts only
// these two.
constexpr uint32_t kKindPasswordKey = 1;
constexpr uint32_t kKindCertificateKey = 2;

// Owns one counted string and passes it to CountedStringFree when the scope ends. out() hands its
// address to a call that fills it, so an early return still frees whatever was filled.
struct Counted {
    CountedString p = nullptr;
    ~Counted() { CountedStringFree(p); }
    CountedString* out() { return &p; }
};

// A key handle of the service, released at the end of the scope unless kept.
struct ServiceKey {
    IVQCA* service;
    // Zero means that no handle is held. Both the destructor and keep() rely on this.
    KEY_HANDLE handle = 0;
    explicit ServiceKey(IVQCA* s) : service(s) {}
    ~ServiceKey() {
        if (handle != 0)
            service->ReleaseKey(handle);
    }
    // Gives the handle to the caller and zeroes the field, so the destructor no longer releases
    // it.
    KEY_HANDLE keep() {
        KEY_HANDLE h = handle;
        handle = 0;
        return h;
    }
};

// The record is zeroed before any fill, so ClearAccessInfo in the destructor always runs on a
// zeroed or filled record, even when GetAccessInfo was never called or failed.
struct AccessInfo {
    VQCA_AccessInfo info;
    AccessInfo() { memset(&info, 0, sizeof info); }
    ~AccessInfo() { ClearAccessInfo(&info); }
};

// The same zero-then-clear holder, here for the service's key description that GetKeyInfo and the
// key search fill.
struct KeyInfo {
    KeyInfoRecord info;
    KeyInfo() { memset(&info, 0, sizeof info); }
    ~KeyInfo() { ClearKeyInfo(&info); }
};

// One holder serves the password, certificate and indirect descriptions. Clear is the matching
// clear function, so buffers that GetInfo or the builders below put into info are cleared with the
// holder.
template <class Info, void (*Clear)(Info*)> struct Description {
    Info info;
    Description() { memset(&info, 0, sizeof info); }
    ~Description() { Clear(&info); }
};
using PwdDescription = Description<PwdWrappingInfo, ClearPwdWrappingInfo>;
using RsaDescription = Description<RsaWrappingInfo, ClearRsaWrappingInfo>;
using IndDescription = Description<IndWrappingInfo, ClearIndWrappingInfo>;

// These failures say something about the presented access: a check vector that does not match, a
// refused access kind, a cancel, a lockout or plain E_FAIL. When no path opens the key,
// UnwrapThroughAccessFiles reports the last such failure instead of E_NOTFOUND.
bool IsRemembered(HRESULT hr) {
    return hr == E_VQ_CHECK_VECTOR_FAILED || hr == E_VQ_VQKI_RECOVERY_ACCESS_DENIED ||
           hr == E_VQ_VQKI_SOSONLY_ACCESS_DENIED || hr == E_VQ_VQKI_ADMINONLY_ACCESS_DENIED ||
           hr == E_FAIL || hr == E_CANCEL || hr == E_VQ_PASSWORD_LOCKOUT;
}

// Turns every success code into S_OK, so callers never see S_FALSE or another positive code from
// an inner call.
HRESULT Positive(HRESULT hr) {
    return FAILED(hr) ? hr : S_OK;
}

template <class I> HRESULT As(IUnknown* object, const IID& iid, I** out) {
    return object->QueryInterface(iid, reinterpret_cast<void**>(out));
}

// A wide text of a counted string (possibly null).
std::wstring Text(CountedString value) {
    if (value == nullptr)
        return std::wstring();
    return std::wstring(value, CountedStringLen(value));
}

// The attached access file of an indirect wrapping (slot 1), or null.
iAccessFile* AttachedFile(iCtlWrapping* wrapping) {
    // The item slots live on the wrapping's iCtlObject interface. A wrapping without that
    // interface has no attached file.
    ComRef<iCtlObject> object;
    if (FAILED(As(wrapping, IID_iCtlObject, object.out())))
        return nullptr;
    // The item is released after the query, so the caller owns only the reference that a
    // successful QueryInterface added. After a failed query, file stays null.
    IUnknown* item = object->GetItem(1);
    if (item == nullptr)
        return nullptr;
    iAccessFile* file = nullptr;
    item->QueryInterface(IID_iAccessFile, reinterpret_cast<void**>(&file));
    item->Release();
    return file;
}

// Whether the access opened by flags counts as an administrator access.
BOOL OpensAsAdministrator(uint32_t kind, uint64_t flags, void* context) {
    // An indirect access counts as an administrator access unless it carries the not-admin flag;
    // its administrator and recovery bits are not read. Other kinds count with the administrator
    // flag, or with the recovery flag when the context allows recovery access.
    if (kind == kWrappingKindIndirect)
        return (flags & kAccessFlagIndirectNotAdmin) == 0;
    if ((flags & kAccessFlagAdministrator) != 0)
        return TRUE;
    return (flags & kAccessFlagRecovery) != 0 && IsRestrictAllowRecoveryAccessSet(context);
}

HRESULT RsaScheme(uint32_t* scheme) {
    // The RSAES policy maps 0 to scheme 1, 2 to scheme 3 and 3 to scheme 4. Any other value, 1
    // included, is refused before any key is wrapped.
    switch (GetPolicyDword(kSettingRSAES)) {
    case 0:
        *scheme = 1;
        return S_OK;
    case 2:
        *scheme = 3;
        return S_OK;
    case 3:
        *scheme = 4;
        return S_OK;
    default:
        return E_VQ_VQKI_RSAES_UNSUPPORTED;
    }
}

HRESULT Now(uint64_t* time) {
    return FileTimeNow(time);
}

// Makes a byte-exact copy. Null stays null, so callers tell a failed copy apart from an absent
// source by also testing the source.
CountedString CopyCounted(CountedString value) {
    if (value == nullptr)
        return nullptr;
    return CountedStringAllocBytes(value, CountedStringByteLen(value));
}

// Adds a new wrapping of the kind holding info; the id goes out when asked.
template <class Interface, class Info>
HRESULT AddWrapping(iCtlWrappings* wrappings, uint32_t kind, const IID& iid, const Info* info,
                    GUID* newId) {
    // The collection creates a wrapping of the kind. The typed interface then takes info, and only
    // after that is the wrapping added, so a refused description never enters the collection. The
    // id comes from info, so the builder must have set info->id before this call.
    ComRef<iCtlWrapping> wrapping;
    HRESULT hr = wrappings->CreateWrapping(kind, wrapping.out());
    if (FAILED(hr))
        return hr;
    ComRef<Interface> typed;
    hr = As(wrapping.p, iid, typed.out());
    if (SUCCEEDED(hr))
        hr = typed->SetInfo(info);
    if (SUCCEEDED(hr))
        hr = wrappings->Add(wrapping.p);
    if (SUCCEEDED(hr) && newId != nullptr)
        *newId = info->id;
    return hr;
}

// Modulus, exponent and display name of a DER certificate that may wrap keys.
HRESULT ReadCertificate(CountedString certificate, CountedString* modulus, CountedString* exponent,
                        CountedString* displayName) {
    // An absent or empty certificate is refused before the certificate API is created.
    if (certificate == nullptr || CountedStringByteLen(certificate) == 0)
        return E_INVALIDARG;
    ComRef<iCertApi> cert;
    HRESULT hr = CreateCertApi(cert.out());
    // The local copy is handed to SetEncodedCopy by address and freed right after the call,
    // whether or not the call succeeded.
    CountedString copy = CopyCounted(certificate);
    if (SUCCEEDED(hr) && copy == nullptr)
        hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr))
        hr = cert->SetEncodedCopy(&copy);
    CountedStringFree(copy);
    if (SUCCEEDED(hr))
        hr = cert->Decode();
    // CheckCertForEncryption sets usable. A certificate that decodes but is not fit for encryption
    // fails with E_VQ_KEY_CANNOT_WRAP before its public key is read.
    int usable = 0;
    if (SUCCEEDED(hr))
        hr = CheckCertForEncryption(cert.p, 0, &usable);
    if (SUCCEEDED(hr) && !usable)
        hr = E_VQ_KEY_CANNOT_WRAP;
    if (SUCCEEDED(hr))
        hr = cert->GetRsaPublicKey(modulus, exponent);
    // The display name is read only when the caller asks for it. AddCertificateFor uses it as a
    // fallback label.
    if (SUCCEEDED(hr) && displayName != nullptr)
        hr = cert->GetSubjectDisplayName(displayName);
    return hr;
}

// Splits an encoded RSA public key, as an access file holds it, into modulus and exponent. The
// indirect additions derive the access id and the wrapped key from these two parts.
HRESULT PublicKeyParts(CountedString publicKey, CountedString* modulus, CountedString* exponent) {
    ComRef<iP1RsaKeyApi> rsa;
    HRESULT hr = CreateRsaKeyApi(rsa.out());
    if (SUCCEEDED(hr))
        hr = rsa->DecodePublicKey(publicKey);
    if (SUCCEEDED(hr))
        hr = rsa->GetPublicKey(modulus, exponent);
    return hr;
}

} // namespace

// Access changes need an administrator opening when the key records one;
// the opening access itself (allowed when `own` names it) may be changed.
HRESULT CheckAccessChangeAllowed(iEncryptionKey* key, const GUID* own) {
    if (key == nullptr)
        return E_INVALIDARG;
    GUID opening;
    BOOL administrator = FALSE;
    // If GetOpeningAccess answers E_NOTFOUND (no opening recorded), or reports an administrator
    // opening, any change is allowed. After a non-administrator opening, only a change to the very
    // access that opened the key passes, compared byte for byte with own.
    if (key->GetOpeningAccess(&opening, &administrator) == E_NOTFOUND || administrator)
        return S_OK;
    if (own != nullptr && memcmp(own, &opening, sizeof opening) == 0)
        return S_OK;
    return E_DENIED;
}

// ===================================================================
// Opening a key
// ===================================================================

HRESULT UnwrapWrapping(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                       const GUID* wrappingId, KEY_HANDLE keyHandle, uint32_t option,
                       uint32_t flags, void* context) {
    // All four pointers are required. keyHandle is the caller's already opened access key (a
    // password key or an RSA private key) and is passed to the service unchecked.
    if (service == nullptr || wrappings == nullptr || key == nullptr || wrappingId == nullptr)
        return E_INVALIDARG;
    // The key's algorithm family tells the service what the unwrapped bytes become. An unknown
    // algorithm stops the call before any wrapping is looked up.
    uint32_t family = 0;
    HRESULT hr = GetAlgorithmFamily(key->GetAlgorithm(), &family);
    if (FAILED(hr))
        return hr;
    ComRef<iCtlWrapping> wrapping;
    // Find fails for an id that is not in the collection. UnwrapThroughAccessFiles treats that
    // like any other failure and goes on with the attached access files.
    hr = wrappings->Find(wrappingId, wrapping.out(), nullptr);
    if (FAILED(hr))
        return hr;
    AccessInfo access;
    hr = wrapping->GetAccessInfo(&access.info);
    if (FAILED(hr))
        return hr;
    const uint32_t kind = wrapping->GetType();
    // The access flags travel in the wrapping value of the access description.
    const uint64_t accessFlags = access.info.wrappingValue;
    // Indirect wrappings skip these three checks here. UnwrapThroughAccessFiles applies its own
    // administrator and rescue filters, through the not-admin and rescue-only flags of the
    // wrapping that holds the access file.
    if (kind != kWrappingKindIndirect) {
        // An access flagged as recovery opens only when the context's restrict list allows
        // recovery access. Otherwise it is refused even when the presented key is right.
        if ((accessFlags & kAccessFlagRecovery) != 0 &&
            !IsRestrictListSet(context, kSettingRestrictAllowRecoveryAccess))
            return E_VQ_VQKI_RECOVERY_ACCESS_DENIED;
        if ((accessFlags & kAccessFlagRescueModeOnly) != 0 && (flags & kUnwrapRescueMode) == 0)
            return E_VQ_VQKI_SOSONLY_ACCESS_DENIED;
        // For an administrator-only open, an access passes only when it has the recovery flag or
        // the administrator flag.
        if ((flags & kUnwrapAdministratorOnly) != 0 &&
            (accessFlags & (kAccessFlagRecovery | kAccessFlagAdministrator)) == 0)
            return E_VQ_VQKI_ADMINONLY_ACCESS_DENIED;
    }
    // This receives the new service handle from a successful unwrap. It stays zero until then.
    uint64_t opened = 0;
    const uint32_t keySize = key->GetKeySize();
    switch (kind) {
    // Certificate and indirect wrappings both unwrap with the caller's RSA private-key handle and
    // the stored scheme. They differ only in the description type they read.
    case kWrappingKindCertificate: {
        ComRef<iCtlWrappingRSA> rsa;
        RsaDescription d;
        hr = As(wrapping.p, IID_iCtlWrappingRSA, rsa.out());
        if (SUCCEEDED(hr))
            hr = rsa->GetInfo(&d.info);
        if (SUCCEEDED(hr))
            hr = service->UnwrapWithRsaKey(keyHandle, d.info.scheme, d.info.wrappedKey, family,
                                           keySize, option, &opened);
        break;
    }
    case kWrappingKindIndirect: {
        ComRef<iCtlWrappingInd> ind;
        IndDescription d;
        hr = As(wrapping.p, IID_iCtlWrappingInd, ind.out());
        if (SUCCEEDED(hr))
            hr = ind->GetInfo(&d.info);
        if (SUCCEEDED(hr))
            hr = service->UnwrapWithRsaKey(keyHandle, d.info.scheme, d.info.wrappedKey, family,
                                           keySize, option, &opened);
        break;
    }
    // A password access first checks the password key against the stored verifier. A wrong
    // password therefore fails at VerifyPassword, before any unwrap is tried.
    case kWrappingKindPassword: {
        ComRef<iCtlWrappingPwd> pwd;
        PwdDescription d;
        hr = As(wrapping.p, IID_iCtlWrappingPwd, pwd.out());
        if (SUCCEEDED(hr))
            hr = pwd->GetInfo(&d.info);
        if (SUCCEEDED(hr))
            hr = service->VerifyPassword(keyHandle, d.info.pbaAlgorithm, d.info.pbaSalt,
                                         d.info.pbaIterations, d.info.verifier);
        if (SUCCEEDED(hr))
            hr = service->UnwrapWithPasswordKey(keyHandle, d.info.pbeAlgorithm, d.info.pbeSalt,
                                                d.info.pbeIterations, d.info.wrapAlgorithm,
                                                d.info.wrappedKey, family, keySize, &opened);
        break;
    }
    // An unknown wrapping kind is an internal error. It is returned before any handle is made.
    default:
        return E_INTERNAL;
    }
    if (FAILED(hr))
        return hr;
    // A test only proves that the access opens. The fresh handle is released, and the key keeps
    // its current handle and opening access.
    if ((flags & kUnwrapTestOnly) != 0) {
        service->ReleaseKey(opened);
        return S_OK;
    }
    ComRef<IVQCA4> fourth;
    // A service offering IVQCA4 tags the new handle with the key's id. Without it the tag is
    // skipped and the open still succeeds.
    if (SUCCEEDED(As(service, IID_IVQCA4, fourth.out())))
        fourth->SetObjectGuid(opened, reinterpret_cast<const uint8_t*>(key->GetIdPtr()));
    // The key's previous handle goes back to the service before the new one takes its place.
    key->ReleaseKeyHandle(service);
    key->SetKeyHandle(opened);
    // The recorded opening is what CheckAccessChangeAllowed later uses to decide which access
    // changes are allowed.
    key->SetOpeningAccess(wrappingId, OpensAsAdministrator(kind, accessFlags, context));
    return S_OK;
}

namespace {

// First tries the wrapping id directly with the caller's handle. Then, for each indirect wrapping
// with an attached access file, it opens the file's own key recursively with the same id and
// handle, imports the file's RSA private key under that key, and tries the container wrapping
// named by the private key's GUID. visited holds the access-file ids already entered, so files
// that refer to each other cannot recurse forever.
HRESULT UnwrapThroughAccessFiles(VisitedNode** visited, IVQCA* service, iCtlWrappings* wrappings,
                                 iEncryptionKey* key, const GUID* wrappingId, KEY_HANDLE keyHandle,
                                 uint32_t option, uint32_t flags, void* context) {
    HRESULT hr =
        UnwrapWrapping(service, wrappings, key, wrappingId, keyHandle, option, flags, context);
    if (SUCCEEDED(hr))
        return S_OK;
    // The result defaults to E_NOTFOUND. A meaningful failure from the direct try or from any file
    // takes its place, and the last such failure wins.
    HRESULT remembered = IsRemembered(hr) ? hr : E_NOTFOUND;
    const uint32_t count = wrappings->GetCount();
    // Wrappings are addressed by position from 1 to GetCount.
    for (uint32_t i = 1; i <= count; ++i) {
        ComRef<iCtlWrapping> w;
        hr = wrappings->GetAt(i, w.out());
        if (FAILED(hr))
            return hr;
        if (w->GetType() != kWrappingKindIndirect)
            continue;
        ComRef<iAccessFile> file;
        // The ComRef takes over the reference that AttachedFile returned. An indirect wrapping
        // without an attached file is skipped.
        file.p = AttachedFile(w.p);
        if (file.p == nullptr)
            continue;
        // For an administrator-only open, a file behind a not-admin wrapping is skipped. Outside
        // rescue mode, a file behind a rescue-only wrapping is skipped.
        const uint32_t wFlags = w->GetFlags();
        if (((flags & kUnwrapAdministratorOnly) != 0 &&
             (wFlags & kAccessFlagIndirectNotAdmin) != 0) ||
            ((flags & kUnwrapRescueMode) == 0 && (wFlags & kAccessFlagRescueModeOnly) != 0))
            continue;
        GUID fileId;
        hr = file->GetId(&fileId);
        if (FAILED(hr))
            return hr;
        // Each access file is entered at most once per open, so a file reached again on another
        // path, or one referring back to a file being opened, is skipped.
        if (IsVisited(*visited, &fileId))
            continue;
        hr = PushVisited(visited, &fileId);
        if (FAILED(hr))
            return hr;

        // The file's key material, wrappings and key object are taken before the recursion. The
        // imported private-key handle in privateHandle is released when this iteration ends.
        Counted keyBytes, privateKey;
        ComRef<iCtlWrappings> fileWrappings;
        ComRef<iEncryptionKey> fileKey;
        ServiceKey privateHandle(service);
        hr = file->GetKeyMaterial(keyBytes.out(), privateKey.out());
        if (SUCCEEDED(hr))
            hr = file->GetWrappings(fileWrappings.out());
        if (SUCCEEDED(hr))
            hr = file->GetKey(fileKey.out());
        // The file's key is opened for real even for a test: its private key
        // is needed to try the container's access (the handle goes below).
        if (SUCCEEDED(hr))
            hr = UnwrapThroughAccessFiles(visited, service, fileWrappings.p, fileKey.p, wrappingId,
                                          keyHandle, option, flags & ~kUnwrapTestOnly, context);
        // The enciphered private key is opened with the file's now-open symmetric key handle and
        // imported as an RSA key of the file key's algorithm.
        if (SUCCEEDED(hr))
            hr = service->ImportRsaKey(fileKey->GetAlgorithm(), keyBytes.p, fileKey->GetKeyHandle(),
                                       privateKey.p, &privateHandle.handle);
        if (SUCCEEDED(hr)) {
            GUID privateId;
            // The imported key's GUID is used as the id of the container wrapping that this file
            // may open.
            hr = service->GetKeyGuid(privateHandle.handle, reinterpret_cast<uint8_t*>(&privateId));
            // On this early return the file key's handle is released, just as the end of the
            // iteration would release it.
            if (FAILED(hr)) {
                fileKey->ReleaseKeyHandle(service);
                return hr;
            }
            // Here flags still carries the test-only bit. In a test the container key keeps its
            // handle, while the file key was opened for real above.
            hr = UnwrapWrapping(service, wrappings, key, &privateId, privateHandle.handle, option,
                                flags, context);
            if (SUCCEEDED(hr) && (flags & kUnwrapTestOnly) == 0) {
                // The opening access is the presented one inside the access
                // file; it is an administrator access only when both steps are.
                BOOL viaFile = FALSE, inFile = FALSE;
                // A null id asks GetOpeningAccess only for the administrator flag of each step.
                key->GetOpeningAccess(nullptr, &viaFile);
                fileKey->GetOpeningAccess(nullptr, &inFile);
                key->SetOpeningAccess(wrappingId, viaFile && inFile);
            }
        }
        // The file key's handle is given back whether or not the container opened, so the access
        // file's key does not stay open after the attempt.
        if (fileKey.p != nullptr)
            fileKey->ReleaseKeyHandle(service);
        if (SUCCEEDED(hr))
            return S_OK;
        if (IsRemembered(hr))
            remembered = hr;
    }
    // A handle the key held before this call proves nothing about the key
    // presented now: only an unwrap made here is a success.
    return remembered;
}

} // namespace

// Opens with a handle the caller already made. A fresh visited list is built for each call and
// freed afterwards. Any success becomes S_OK; a failure is the remembered failure or E_NOTFOUND.
HRESULT UnwrapContainerKey(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                           const GUID* wrappingId, KEY_HANDLE keyHandle, uint32_t option,
                           uint32_t flags, void* context) {
    if (service == nullptr || wrappings == nullptr || key == nullptr || wrappingId == nullptr)
        return E_INVALIDARG;
    VisitedNode* visited = nullptr;
    HRESULT hr = UnwrapThroughAccessFiles(&visited, service, wrappings, key, wrappingId, keyHandle,
                                          option, flags, context);
    FreeVisitedList(&visited);
    return Positive(hr);
}

HRESULT UnwrapContainerKeyWithPassword(IVQCA* service, iCtlWrappings* wrappings,
                                       iEncryptionKey* key, const WCHAR* login,
                                       const WCHAR* password, const void* credential,
                                       uint32_t flags, KEY_HANDLE* passwordKey) {
    if (service == nullptr || wrappings == nullptr || key == nullptr || login == nullptr ||
        login[0] == 0)
        return E_INVALIDARG;
    // With the container or search flag, the Vyn setting decides whether password access is
    // disabled; otherwise the general password setting decides.
    const uint32_t policy = (flags & (kUnwrapForContainer | kUnwrapSearchFlag)) != 0
                                ? kSettingDisablePasswordAccessForVyn
                                : kSettingDisablePasswordAccess;
    if (GetPolicyBool(policy))
        return E_VQ_VQKI_PWD_ACCESS_DENIED;
    GUID id;
    // The access id is derived from the login alone, exactly as AddPasswordAccessAllowed derives
    // it. A login therefore names at most one password access.
    HRESULT hr = service->MakeNameGuid(login, reinterpret_cast<uint8_t*>(&id));
    if (FAILED(hr))
        return hr;
    ServiceKey made(service);
    // A null password means the key is made from the credential instead.
    if (password != nullptr)
        hr = service->OpenPasswordKey(login, password, 1, 0, nullptr, nullptr, 0,
                                      reinterpret_cast<const uint8_t*>(&id), &made.handle);
    else
        hr = service->OpenPasswordKeyFromCredential(login, credential, 1, 0, nullptr, nullptr, 0,
                                                    reinterpret_cast<const uint8_t*>(&id),
                                                    &made.handle);
    if (SUCCEEDED(hr))
        hr = UnwrapContainerKey(service, wrappings, key, &id, made.handle, 0, flags, nullptr);
    // When no path opened the key, the result is reported as a wrong password.
    if (hr == E_NOTFOUND)
        hr = E_VQ_VQKI_WRONG_PWD_ACCESS;
    // A failed open also drops the key object's handle, so the key is left without a handle.
    if (FAILED(hr)) {
        key->ReleaseKeyHandle(service);
        return hr;
    }
    // The password key goes to the caller only when asked; otherwise made releases it at the end
    // of the scope.
    if (passwordKey != nullptr)
        *passwordKey = made.keep();
    return S_OK;
}

namespace {

// Tries each handle in order; the one that opens is handed out (or
// released), every other one released.
HRESULT UnwrapWithHandles(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                          KEY_HANDLE* handles, uint32_t count, uint32_t flags, HRESULT noneOpened,
                          KEY_HANDLE* keyHandle) {
    // Each handle's GUID names the wrapping to try, and handles whose GUID cannot be read are
    // skipped. The loop stops at the first handle that opens the key.
    KEY_HANDLE winner = 0;
    for (uint32_t i = 0; i < count && winner == 0; ++i) {
        GUID id;
        if (FAILED(service->GetKeyGuid(handles[i], reinterpret_cast<uint8_t*>(&id))))
            continue;
        if (SUCCEEDED(
                UnwrapContainerKey(service, wrappings, key, &id, handles[i], 0, flags, nullptr)))
            winner = handles[i];
    }
    // Example: with three handles where the second opens, the first and third are released. The
    // second is handed out, or released too when keyHandle is null.
    for (uint32_t i = 0; i < count; ++i)
        if (handles[i] != winner || keyHandle == nullptr)
            service->ReleaseKey(handles[i]);
    // The handles array is freed here, so callers must not use it after this call.
    free(handles);
    // When no handle opened the key, the key's handle is released and the caller's wrong-access
    // code is returned.
    if (winner == 0) {
        key->ReleaseKeyHandle(service);
        return noneOpened;
    }
    if (keyHandle != nullptr)
        *keyHandle = winner;
    return S_OK;
}

} // namespace

HRESULT UnwrapContainerKeyWithKeyFile(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                      const WCHAR* keyFile, const WCHAR* password,
                                      const void* credential, uint32_t flags,
                                      KEY_HANDLE* keyHandle) {
    if (service == nullptr || wrappings == nullptr || key == nullptr || keyFile == nullptr)
        return E_INVALIDARG;
    if (GetPolicyBool(kSettingDisableKeyFileAccess))
        return E_VQ_VQKI_KEYFILE_ACCESS_DENIED;
    // Key files are opened with a password; a credential cannot open one here.
    if (password == nullptr)
        return credential != nullptr ? E_NOTIMPL : E_INVALIDARG;
    KEY_HANDLE* handles = nullptr;
    uint32_t count = 0;
    // The service loads every key of the key file into an array of handles, which
    // UnwrapWithHandles then owns and frees.
    HRESULT hr = service->LoadKeyFile(keyFile, password, &handles, &count);
    // A failed load drops the key's handle, as the password and token opens do.
    if (FAILED(hr)) {
        key->ReleaseKeyHandle(service);
        return hr;
    }
    return UnwrapWithHandles(service, wrappings, key, handles, count, flags,
                             E_VQ_VQKI_WRONG_KEYFILE_ACCESS, keyHandle);
}

HRESULT UnwrapContainerKeyWithToken(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                    uint64_t token, const WCHAR* pin, uint32_t flags,
                                    KEY_HANDLE* keyHandle) {
    if (service == nullptr || wrappings == nullptr || key == nullptr)
        return E_INVALIDARG;
    if (GetPolicyBool(kSettingDisableTokenAccess))
        return E_VQ_VQKI_TOKEN_ACCESS_DENIED;
    TokenListRecord state;
    memset(&state, 0, sizeof state);
    // The token description is read only to see whether the token answers; the record is cleared
    // at once.
    HRESULT hr = service->GetTokenInfo(token, &state);
    ClearTokenInfo(&state);
    // A token already logged in answers the login with CKR_USER_ALREADY_LOGGED_IN.
    constexpr HRESULT kAlreadyLoggedIn = static_cast<HRESULT>(0x80790100);
    // Without a pin, the keys are loaded in the token's current login state.
    if (SUCCEEDED(hr) && pin != nullptr) {
        hr = service->LoginToken(token, pin);
        if (hr == kAlreadyLoggedIn)
            hr = S_OK;
    }
    KEY_HANDLE* handles = nullptr;
    uint32_t count = 0;
    if (SUCCEEDED(hr))
        hr = service->LoadTokenKeys(token, &handles, &count);
    // A failed token query, login or key load drops the key's handle.
    if (FAILED(hr)) {
        key->ReleaseKeyHandle(service);
        return hr;
    }
    return UnwrapWithHandles(service, wrappings, key, handles, count, flags,
                             E_VQ_VQKI_WRONG_TOKEN_ACCESS, keyHandle);
}

HRESULT UnwrapContainerKeyWithFoundKey(IVQCA* service, iCtlWrappings* wrappings,
                                       iEncryptionKey* key, uint32_t flags, GUID* keyId,
                                       KEY_HANDLE* keyHandle) {
    // The service searches for a key that matches one of the password or certificate accesses. A
    // key that fails to open the container is added to tried, so the next search offers another
    // one. The loop ends when a key opens the container or the service fails, and that failure
    // becomes the result.
    if (service == nullptr || wrappings == nullptr || key == nullptr)
        return E_INVALIDARG;
    VQCA_AccessInfo* entries = nullptr;
    uint32_t count = 0;
    HRESULT hr = CollectAccessEntries(wrappings, kWrappingKindPassword | kWrappingKindCertificate,
                                      TRUE, &entries, &count);
    if (FAILED(hr))
        return hr;
    // With no password or certificate access there is nothing to search for.
    if (count == 0) {
        FreeAccessInfoArray(entries, count);
        return E_VQ_ACCESSKEY_NOTFOUND;
    }
    // The search mode is 9 for a container open and 1 otherwise. A search adds 0x10 and rescue
    // mode adds 2, so a container open in rescue mode gives 11.
    uint32_t mode = (flags & kUnwrapForContainer) != 0 ? 9 : 1;
    if ((flags & kUnwrapSearchFlag) != 0)
        mode += 0x10;
    if ((flags & kUnwrapRescueMode) != 0)
        mode += 2;
    ComRef<IVQCA2> second;
    // The result of this query is not checked: second stays null without IVQCA2, and the search
    // falls back to OpenAccessKeyEx, which takes no mode.
    As(service, IID_IVQCA2, second.out());
    std::vector<KEY_HANDLE> tried;
    for (;;) {
        KeyInfo found;
        if (second.p != nullptr)
            hr = second->OpenAccessKeyFlags(entries, count, tried.data(),
                                            static_cast<uint32_t>(tried.size()), mode, 0,
                                            &found.info);
        else
            hr = service->OpenAccessKeyEx(entries, count, tried.data(),
                                          static_cast<uint32_t>(tried.size()), &found.info);
        if (FAILED(hr))
            break;
        GUID id;
        memcpy(&id, found.info.keyId, sizeof id);
        // A found key's id and handle go to the caller only after the key has opened the
        // container.
        if (SUCCEEDED(UnwrapContainerKey(service, wrappings, key, &id, found.info.keyHandle, 0,
                                         flags, nullptr))) {
            if (keyId != nullptr)
                *keyId = id;
            if (keyHandle != nullptr)
                *keyHandle = found.info.keyHandle;
            hr = S_OK;
            break;
        }
        // push_back may throw; the throw is turned into E_OUTOFMEMORY because this interface
        // reports errors as HRESULT.
        try {
            tried.push_back(found.info.keyHandle);
        } catch (...) {
            hr = E_OUTOFMEMORY;
            break;
        }
    }
    FreeAccessInfoArray(entries, count);
    return hr;
}

// ===================================================================
// Adding accesses
// ===================================================================

void GetPasswordAccessParameters(uint32_t* pbaAlgorithm, uint32_t* pbeAlgorithm,
                                 uint32_t* saltLength, uint32_t* pbeIterations,
                                 uint32_t* verifierLength) {
    // Hash policy 3 picks the PBA algorithm 22 and any other value picks 23. The PBE algorithm is
    // 10 lower, so 12 or 13.
    const uint32_t pba = GetPolicyDword(kSettingHashAlgorithm) == 3 ? 22 : 23;
    uint32_t salt = GetPolicyDword(kSettingPBxSaltLen);
    // A salt length outside 1..256 bytes falls back to 8.
    if (salt < 1 || salt > 256)
        salt = 8;
    uint32_t iterations = GetPolicyDword(kSettingPBxIterationCount);
    // Fewer than 1000 iterations fall back to 100000, so a policy of 500 gives 100000.
    if (iterations < 1000)
        iterations = 100000;
    uint32_t verifier = GetPolicyDword(kSettingPBxVectorLen);
    // A verifier length outside 3..32 bytes falls back to 4.
    if (verifier < 3 || verifier > 32)
        verifier = 4;
    if (pbaAlgorithm != nullptr)
        *pbaAlgorithm = pba;
    if (pbeAlgorithm != nullptr)
        *pbeAlgorithm = pba - 10;
    if (saltLength != nullptr)
        *saltLength = salt;
    if (pbeIterations != nullptr)
        *pbeIterations = iterations;
    if (verifierLength != nullptr)
        *verifierLength = verifier;
}

namespace {

// AddPasswordAccess once the change is allowed.
HRESULT AddPasswordAccessAllowed(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                 const WCHAR* login, KEY_HANDLE passwordKey, const WCHAR* password,
                                 const void* credential, uint32_t accessFlags, GUID* newId) {
    // Builds a complete password description and then adds it. Creation and modification times
    // start out equal.
    PwdDescription d;
    HRESULT hr = Now(&d.info.creationTime);
    if (FAILED(hr))
        return hr;
    d.info.modificationTime = d.info.creationTime;
    uint32_t saltLength = 0, verifierLength = 0;
    GetPasswordAccessParameters(&d.info.pbaAlgorithm, &d.info.pbeAlgorithm, &saltLength,
                                &d.info.pbeIterations, &verifierLength);
    // The label is the login as given, and the id is derived from it, matching the id that
    // UnwrapContainerKeyWithPassword computes.
    d.info.label = CountedStringDup(login);
    if (d.info.label == nullptr)
        return E_OUTOFMEMORY;
    hr = service->MakeNameGuid(login, reinterpret_cast<uint8_t*>(&d.info.id));
    if (SUCCEEDED(hr))
        hr = CheckAccessAbsent(wrappings, &d.info.id);
    if (SUCCEEDED(hr))
        hr = service->GenerateRandom(saltLength, &d.info.pbaSalt);
    if (SUCCEEDED(hr))
        hr = service->GenerateRandom(saltLength, &d.info.pbeSalt);
    ServiceKey made(service);
    // A caller's password key is used as it is and stays the caller's. Only a key made here is
    // released at the end.
    KEY_HANDLE usedKey = passwordKey;
    if (SUCCEEDED(hr) && usedKey == 0) {
        const uint8_t* id = reinterpret_cast<const uint8_t*>(&d.info.id);
        if (password != nullptr)
            hr = service->OpenPasswordKey(login, password, 1, 0, nullptr, nullptr, 0, id,
                                          &made.handle);
        else
            hr = service->OpenPasswordKeyFromCredential(login, credential, 1, 0, nullptr, nullptr,
                                                        0, id, &made.handle);
        usedKey = made.handle;
    }
    // The verifier uses twice the wrapping iterations, so 100000 wrapping iterations give 200000
    // for the check.
    d.info.pbaIterations = 2 * d.info.pbeIterations;
    if (SUCCEEDED(hr))
        hr = service->ComputePasswordCheck(usedKey, d.info.pbaAlgorithm, d.info.pbaSalt,
                                           d.info.pbaIterations, verifierLength, &d.info.verifier);
    if (SUCCEEDED(hr))
        hr = GetFamilyDefaultAlgorithm(key->GetAlgorithm(), &d.info.wrapAlgorithm);
    if (SUCCEEDED(hr))
        hr = service->WrapWithPasswordKey(key->GetKeyHandle(), usedKey, d.info.pbeAlgorithm,
                                          d.info.pbeSalt, d.info.pbeIterations,
                                          d.info.wrapAlgorithm, &d.info.wrappedKey);
    d.info.flags = accessFlags;
    if (SUCCEEDED(hr))
        hr = AddWrapping<iCtlWrappingPwd>(wrappings, kWrappingKindPassword, IID_iCtlWrappingPwd,
                                          &d.info, newId);
    // Success codes from the inner calls become S_OK.
    return Positive(hr);
}

} // namespace

HRESULT AddPasswordAccess(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                          const WCHAR* login, KEY_HANDLE passwordKey, const WCHAR* password,
                          const void* credential, uint32_t accessFlags, GUID* newId) {
    // The key must be open and the login must not be empty.
    if (service == nullptr || wrappings == nullptr || key == nullptr || login == nullptr ||
        login[0] == 0 || !key->HasKeyHandle())
        return E_INVALIDARG;
    // Called without an own access, so accesses can be added only to a key with no recorded
    // opening or with an administrator opening.
    HRESULT hr = CheckAccessChangeAllowed(key);
    if (FAILED(hr))
        return hr;
    return AddPasswordAccessAllowed(service, wrappings, key, login, passwordKey, password,
                                    credential, accessFlags, newId);
}

namespace {

// Steps shared by the certificate additions: id, duplicate test, wrapped key
// and key check; d holds label, flags, certificate and times.
HRESULT FinishRsaAccess(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                        CountedString modulus, CountedString exponent, RsaDescription* d,
                        GUID* newId) {
    // The id comes from the public key's modulus and exponent, so a certificate key yields at most
    // one access; a second one fails at CheckAccessAbsent.
    d->info.keyCheckMethod = kKeyCheckMethod160;
    HRESULT hr = RsaScheme(&d->info.scheme);
    if (SUCCEEDED(hr))
        hr = service->MakePublicKeyGuid(modulus, exponent, reinterpret_cast<uint8_t*>(&d->info.id));
    if (SUCCEEDED(hr))
        hr = CheckAccessAbsent(wrappings, &d->info.id);
    if (SUCCEEDED(hr))
        hr = service->WrapKeyWithRsa(key->GetKeyHandle(), d->info.scheme, modulus, exponent,
                                     &d->info.wrappedKey);
    // The key-check block and value are made from the container key and this public key with
    // kKeyCheckMethod160. The ...FromInfo and ...FromDescription additions verify a stored pair
    // with the same method.
    if (SUCCEEDED(hr))
        hr = service->MakeKeyCheckVector(key->GetKeyHandle(), modulus, exponent, kKeyCheckMethod160,
                                         &d->info.keyCheckBlock, &d->info.keyCheckValue);
    if (SUCCEEDED(hr))
        hr = AddWrapping<iCtlWrappingRSA>(wrappings, kWrappingKindCertificate, IID_iCtlWrappingRSA,
                                          &d->info, newId);
    return Positive(hr);
}

} // namespace

HRESULT AddRsaAccess(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                     CountedString modulus, CountedString exponent, CountedString certificate,
                     const WCHAR* label, uint32_t accessFlags, GUID* newId) {
    // The caller supplies modulus and exponent; certificate is only stored with the access and is
    // not read here.
    if (service == nullptr || wrappings == nullptr || key == nullptr || !key->HasKeyHandle())
        return E_INVALIDARG;
    HRESULT hr = CheckAccessChangeAllowed(key);
    if (FAILED(hr))
        return hr;
    RsaDescription d;
    // A null label becomes an empty text.
    d.info.label = CountedStringDup(label != nullptr ? label : L"");
    d.info.certificate = CopyCounted(certificate);
    // A null certificate is allowed and stored as null; only a failed copy of a present
    // certificate is an out-of-memory error.
    if (d.info.label == nullptr || (certificate != nullptr && d.info.certificate == nullptr))
        return E_OUTOFMEMORY;
    d.info.flags = accessFlags;
    hr = Now(&d.info.creationTime);
    if (FAILED(hr))
        return hr;
    d.info.modificationTime = d.info.creationTime;
    return FinishRsaAccess(service, wrappings, key, modulus, exponent, &d, newId);
}

// Copies a certificate access described elsewhere onto this key. Label, flags and both times come
// from info, modulus and exponent are read again from the certificate, and the wrapped key and
// check vector are made afresh for this key.
HRESULT AddRsaAccessFromInfo(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                             const VQCA_AccessInfo* info, iEncryptionKey* checkingKey) {
    if (service == nullptr || wrappings == nullptr || key == nullptr || info == nullptr ||
        !key->HasKeyHandle())
        return E_INVALIDARG;
    if (info->kind != kAccessKindCertificate || CountedStringByteLen(info->certificate) == 0)
        return E_INVALIDARG;
    HRESULT hr = CheckAccessChangeAllowed(key);
    if (FAILED(hr))
        return hr;
    Counted modulus, exponent;
    hr = ReadCertificate(info->certificate, modulus.out(), exponent.out(), nullptr);
    if (FAILED(hr))
        return hr;
    // When checkingKey is open, the stored check vector must match it. kKeyCheckMethod160 is
    // verified, with secondBytes as the block and firstBytes as the value; method 0 skips the
    // check, and any other method is refused.
    if (checkingKey != nullptr && checkingKey->HasKeyHandle()) {
        if (info->values[1] == kKeyCheckMethod160)
            hr = service->VerifyKeyCheckVector(checkingKey->GetKeyHandle(), modulus.p, exponent.p,
                                               kKeyCheckMethod160, info->secondBytes,
                                               info->firstBytes);
        else if (info->values[1] != 0)
            hr = E_VQ_CRYPTO_MECH_INVALID;
        if (FAILED(hr))
            return hr;
    }
    RsaDescription d;
    d.info.label = CopyCounted(info->name);
    d.info.certificate = CopyCounted(info->certificate);
    // Unlike AddRsaAccess, the certificate is required here, while the label may be null.
    if ((info->name != nullptr && d.info.label == nullptr) || d.info.certificate == nullptr)
        return E_OUTOFMEMORY;
    // The flags are cut from the 64-bit wrapping value down to 32 bits.
    d.info.flags = static_cast<uint32_t>(info->wrappingValue);
    d.info.creationTime = info->lastValues[0];
    d.info.modificationTime = info->lastValues[1];
    return FinishRsaAccess(service, wrappings, key, modulus.p, exponent.p, &d, nullptr);
}

namespace {

// Steps 1 to 6 of an indirect access over a filled description (label, flags,
// public key, access-file name, times).
HRESULT FinishIndirectAccess(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                             IndDescription* d, CountedString modulus, CountedString exponent,
                             GUID* newId) {
    // Runs the same steps as FinishRsaAccess: the id from the public key, the duplicate check, the
    // scheme, the wrapped key, the check vector, and finally the addition.
    HRESULT hr =
        service->MakePublicKeyGuid(modulus, exponent, reinterpret_cast<uint8_t*>(&d->info.id));
    if (SUCCEEDED(hr))
        hr = CheckAccessAbsent(wrappings, &d->info.id);
    if (SUCCEEDED(hr))
        hr = RsaScheme(&d->info.scheme);
    d->info.keyCheckMethod = kKeyCheckMethod160;
    if (SUCCEEDED(hr))
        hr = service->WrapKeyWithRsa(key->GetKeyHandle(), d->info.scheme, modulus, exponent,
                                     &d->info.wrappedKey);
    if (SUCCEEDED(hr))
        hr = service->MakeKeyCheckVector(key->GetKeyHandle(), modulus, exponent, kKeyCheckMethod160,
                                         &d->info.keyCheckBlock, &d->info.keyCheckValue);
    if (SUCCEEDED(hr))
        hr = AddWrapping<iCtlWrappingInd>(wrappings, kWrappingKindIndirect, IID_iCtlWrappingInd,
                                          &d->info, newId);
    return Positive(hr);
}

} // namespace

// Wraps the container key to an access file's public key, given as encoded bytes. The description
// keeps the encoded key and the access-file name, and the id comes from the key's modulus and
// exponent.
HRESULT AddIndirectAccess(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                          CountedString publicKey, const WCHAR* name, const WCHAR* accessFileName,
                          uint32_t accessFlags, GUID* newId) {
    if (service == nullptr || wrappings == nullptr || key == nullptr || publicKey == nullptr ||
        accessFileName == nullptr || !key->HasKeyHandle())
        return E_INVALIDARG;
    HRESULT hr = CheckAccessChangeAllowed(key);
    if (FAILED(hr))
        return hr;
    Counted modulus, exponent;
    // The public key is decoded first, so a malformed key fails before anything is allocated or
    // added.
    hr = PublicKeyParts(publicKey, modulus.out(), exponent.out());
    if (FAILED(hr))
        return hr;
    IndDescription d;
    // A null name becomes an empty label; the access-file name is required by the check above.
    d.info.label = CountedStringDup(name != nullptr ? name : L"");
    d.info.publicKey = CopyCounted(publicKey);
    d.info.accessFileName = CountedStringDup(accessFileName);
    if (d.info.label == nullptr || d.info.publicKey == nullptr || d.info.accessFileName == nullptr)
        return E_OUTOFMEMORY;
    d.info.flags = accessFlags;
    hr = Now(&d.info.creationTime);
    if (FAILED(hr))
        return hr;
    d.info.modificationTime = d.info.creationTime;
    return FinishIndirectAccess(service, wrappings, key, &d, modulus.p, exponent.p, newId);
}

HRESULT AddAccessFileAccess(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                            iAccessFile* file, const WCHAR* accessFileName, uint32_t accessFlags,
                            GUID* newId, iAccessFile* other) {
    if (file == nullptr)
        return E_INVALIDARG;
    // When other is given, the two files must differ. CompareAccessFiles answers S_OK for the same
    // file, which is refused; any other success code goes on.
    if (other != nullptr) {
        HRESULT hr = CompareAccessFiles(file, other);
        if (FAILED(hr))
            return hr;
        if (hr == S_OK)
            return E_VQ_VQKI_SAME_ACCESS_FILE;
    }
    Counted name, publicKey;
    HRESULT hr = file->GetName(name.out());
    if (SUCCEEDED(hr))
        hr = file->GetPublicKey(publicKey.out());
    if (FAILED(hr))
        return hr;
    // The label is the file's name; a file without a name gives an empty label.
    const std::wstring label = Text(name.p);
    // AddIndirectAccess checks the service, wrappings and key pointers and whether the key is
    // open.
    return AddIndirectAccess(service, wrappings, key, publicKey.p, label.c_str(), accessFileName,
                             accessFlags, newId);
}

// Copies an indirect access described elsewhere. fourthBytes is the encoded public key and
// thirdText the access-file name, and both are required. Flags and times come from info, and the
// wrapped key is made for this key.
HRESULT AddIndirectAccessFromDescription(IVQCA* service, iCtlWrappings* wrappings,
                                         iEncryptionKey* key, const VQCA_AccessInfo* info,
                                         iEncryptionKey* previousKey) {
    if (service == nullptr || wrappings == nullptr || key == nullptr || info == nullptr ||
        !key->HasKeyHandle())
        return E_INVALIDARG;
    if (info->kind != kAccessKindIndirect || info->fourthBytes == nullptr ||
        info->thirdText == nullptr)
        return E_INVALIDARG;
    HRESULT hr = CheckAccessChangeAllowed(key);
    if (FAILED(hr))
        return hr;
    Counted modulus, exponent;
    hr = PublicKeyParts(info->fourthBytes, modulus.out(), exponent.out());
    if (FAILED(hr))
        return hr;
    // When previousKey is open, the stored check vector is tested as in AddRsaAccessFromInfo
    // before anything is added.
    if (previousKey != nullptr && previousKey->HasKeyHandle()) {
        if (info->values[1] == kKeyCheckMethod160)
            hr = service->VerifyKeyCheckVector(previousKey->GetKeyHandle(), modulus.p, exponent.p,
                                               kKeyCheckMethod160, info->secondBytes,
                                               info->firstBytes);
        else if (info->values[1] != 0)
            hr = E_VQ_CRYPTO_MECH_INVALID;
        if (FAILED(hr))
            return hr;
    }
    IndDescription d;
    d.info.label = CopyCounted(info->name);
    d.info.publicKey = CopyCounted(info->fourthBytes);
    d.info.accessFileName = CopyCounted(info->thirdText);
    if ((info->name != nullptr && d.info.label == nullptr) || d.info.publicKey == nullptr ||
        d.info.accessFileName == nullptr)
        return E_OUTOFMEMORY;
    d.info.flags = static_cast<uint32_t>(info->wrappingValue);
    d.info.creationTime = info->lastValues[0];
    d.info.modificationTime = info->lastValues[1];
    return FinishIndirectAccess(service, wrappings, key, &d, modulus.p, exponent.p, nullptr);
}

// ===================================================================
// Replacing accesses
// ===================================================================

namespace {

// The password access with the id, its description, and its position.
HRESULT FindPasswordAccess(iCtlWrappings* wrappings, const GUID* id, HRESULT wrongKind,
                           ComRef<iCtlWrapping>* wrapping, ComRef<iCtlWrappingPwd>* pwd) {
    // Find fails for a missing id; a wrapping of another kind returns the caller's wrongKind code.
    HRESULT hr = wrappings->Find(id, wrapping->out(), nullptr);
    if (FAILED(hr))
        return hr;
    if ((*wrapping)->GetType() != kWrappingKindPassword)
        return wrongKind;
    return As(wrapping->p, IID_iCtlWrappingPwd, pwd->out());
}

// Gives the password access (found by id) a new password key; the access
// keeps its place. newKey is the caller's; when zero, a key is made from
// password or credential and handed out through madeKey (or released).
HRESULT ReplacePasswordInPlace(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                               const GUID* id, const WCHAR* login, KEY_HANDLE newKey,
                               const WCHAR* password, const void* credential, KEY_HANDLE* madeKey,
                               uint32_t replaceFlags) {
    // Gives a password access new salts, verifier and wrapped key for a new password key. Its
    // algorithms and iteration counts are kept.
    ComRef<iCtlWrapping> wrapping;
    ComRef<iCtlWrappingPwd> pwd;
    HRESULT hr = FindPasswordAccess(wrappings, id, E_INVALIDARG, &wrapping, &pwd);
    if (FAILED(hr))
        return hr;
    // The change is also allowed when this very access opened the key.
    hr = CheckAccessChangeAllowed(key, id);
    if (FAILED(hr))
        return hr;
    PwdDescription d;
    hr = pwd->GetInfo(&d.info);
    if (FAILED(hr))
        return hr;
    // This is the id before any change. The superseded copy is guarded by the old id even after
    // d.info.id may have been replaced.
    const GUID oldId = d.info.id;
    ServiceKey made(service);
    KEY_HANDLE usedKey = newKey;
    // A caller's key brings its own login. Its name becomes the label and the source of the new
    // id, and an empty name is refused.
    if (newKey != 0) {
        Counted keyLogin;
        hr = service->GetKeyName(newKey, keyLogin.out());
        const std::wstring text = Text(keyLogin.p);
        if (SUCCEEDED(hr) && text.empty())
            hr = E_INVALIDARG;
        if (SUCCEEDED(hr)) {
            CountedStringFree(d.info.label);
            d.info.label = CountedStringDup(text.c_str());
            if (d.info.label == nullptr)
                hr = E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr))
            hr = service->MakeNameGuid(text.c_str(), reinterpret_cast<uint8_t*>(&d.info.id));
    } else {
        // Without a caller's key, one is made from login, or from the stored label when login is
        // null, under the access's current id.
        const std::wstring name = login != nullptr ? std::wstring(login) : Text(d.info.label);
        const uint8_t* keyId = reinterpret_cast<const uint8_t*>(&d.info.id);
        if (password != nullptr)
            hr = service->OpenPasswordKey(name.c_str(), password, 1, 0, nullptr, nullptr, 0, keyId,
                                          &made.handle);
        else
            hr = service->OpenPasswordKeyFromCredential(name.c_str(), credential, 1, 0, nullptr,
                                                        nullptr, 0, keyId, &made.handle);
        usedKey = made.handle;
    }
    if (FAILED(hr))
        return hr;
    // With kReplaceKeepSuperseded, a clone of the old wrapping is marked as superseded by the new
    // id and added beside it, unless a superseded access for the old id already exists.
    if ((replaceFlags & kReplaceKeepSuperseded) != 0 &&
        !HasSupersededAccessFor(wrappings, &oldId)) {
        ComRef<iCtlObject> object;
        ComRef<IUnknown> clone;
        ComRef<iCtlWrapping> copy;
        hr = As(wrapping.p, IID_iCtlObject, object.out());
        if (SUCCEEDED(hr))
            hr = object->Clone(clone.out());
        if (SUCCEEDED(hr))
            hr = As(clone.p, IID_iCtlWrapping, copy.out());
        if (SUCCEEDED(hr))
            hr = SupersedeAccess(copy.p, &d.info.id);
        GUID cloneId;
        if (SUCCEEDED(hr))
            hr = copy->GetId(&cloneId);
        // A superseded copy already present under that name is not doubled.
        if (SUCCEEDED(hr) && SUCCEEDED(CheckAccessAbsent(wrappings, &cloneId)))
            hr = wrappings->Add(copy.p);
        if (FAILED(hr))
            return hr;
    }
    // The new salts and the verifier keep the old lengths.
    const uint32_t saltLength = CountedStringByteLen(d.info.pbaSalt);
    const uint32_t verifierLength = CountedStringByteLen(d.info.verifier);
    Counted pbaSalt, pbeSalt, verifier, wrapped;
    hr = service->GenerateRandom(saltLength, pbaSalt.out());
    if (SUCCEEDED(hr))
        hr = service->GenerateRandom(saltLength, pbeSalt.out());
    if (SUCCEEDED(hr))
        hr = service->ComputePasswordCheck(usedKey, d.info.pbaAlgorithm, pbaSalt.p,
                                           d.info.pbaIterations, verifierLength, verifier.out());
    if (SUCCEEDED(hr))
        hr = service->WrapWithPasswordKey(key->GetKeyHandle(), usedKey, d.info.pbeAlgorithm,
                                          pbeSalt.p, d.info.pbeIterations, d.info.wrapAlgorithm,
                                          wrapped.out());
    if (SUCCEEDED(hr))
        hr = Now(&d.info.modificationTime);
    // Nothing is written back until every new value exists, so a failure leaves the access as it
    // was.
    if (FAILED(hr))
        return hr;
    // The swaps move the new buffers into the description and the old ones into the Counted
    // holders, which free them.
    std::swap(d.info.pbaSalt, pbaSalt.p);
    std::swap(d.info.pbeSalt, pbeSalt.p);
    std::swap(d.info.verifier, verifier.p);
    std::swap(d.info.wrappedKey, wrapped.p);
    d.info.flags &= ~kAccessFlagListed5;
    // SetInfo writes into the same wrapping, so the access keeps its position. Its id changes only
    // when a caller's key brought another login.
    hr = pwd->SetInfo(&d.info);
    if (FAILED(hr))
        return hr;
    // A key made here is handed out only when asked; otherwise made releases it.
    if (madeKey != nullptr && made.handle != 0)
        *madeKey = made.keep();
    return S_OK;
}

// The certificate a certificate key carries (from its description).
HRESULT KeyCertificate(IVQCA* service, KEY_HANDLE handle, KeyInfo* info) {
    // Password and certificate keys succeed. Any other kind gives E_UNEXPECTED, which
    // ReplaceAccessKey treats as a key it cannot use.
    HRESULT hr = service->GetKeyInfo(handle, &info->info);
    if (FAILED(hr))
        return hr;
    return info->info.kind == kKindCertificateKey || info->info.kind == kKindPasswordKey
               ? S_OK
               : E_UNEXPECTED;
}

// Supersedes (when asked and allowed) or removes the old access.
HRESULT RetireAccess(iCtlWrappings* wrappings, iCtlWrapping* old, const GUID* oldId,
                     const GUID* newId, uint32_t replaceFlags, bool idsMustDiffer) {
    // With kReplaceKeepSuperseded, the old access is kept and marked as superseded by newId when
    // no superseded access for oldId exists yet. With idsMustDiffer, equal ids skip this step.
    // Otherwise the old access is found by id and removed by position.
    const bool differ = memcmp(oldId, newId, sizeof *oldId) != 0;
    if ((replaceFlags & kReplaceKeepSuperseded) != 0 && (!idsMustDiffer || differ) &&
        !HasSupersededAccessFor(wrappings, oldId))
        return SupersedeAccess(old, newId);
    uint32_t position = 0;
    HRESULT hr = wrappings->Find(oldId, nullptr, &position);
    if (SUCCEEDED(hr))
        hr = wrappings->RemoveAt(position);
    return hr;
}

// The certificate access that replaces an old access: label = the key's name
// or the certificate's display name; the old access's flags.
HRESULT AddCertificateFor(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                          CountedString certificate, CountedString label, uint32_t flags) {
    // The certificate is read again for its key parts. The given label wins, and a null label
    // takes the certificate's display name.
    Counted modulus, exponent, displayName;
    HRESULT hr = ReadCertificate(certificate, modulus.out(), exponent.out(), displayName.out());
    if (FAILED(hr))
        return hr;
    const std::wstring text = label != nullptr ? Text(label) : Text(displayName.p);
    RsaDescription d;
    d.info.label = CountedStringDup(text.c_str());
    d.info.certificate = CopyCounted(certificate);
    if (d.info.label == nullptr || d.info.certificate == nullptr)
        return E_OUTOFMEMORY;
    d.info.flags = flags;
    hr = Now(&d.info.creationTime);
    if (FAILED(hr))
        return hr;
    d.info.modificationTime = d.info.creationTime;
    return FinishRsaAccess(service, wrappings, key, modulus.p, exponent.p, &d, nullptr);
}

// Identity of a certificate: its public-key id.
HRESULT CertificateId(IVQCA* service, CountedString certificate, GUID* id) {
    // Two certificates with the same RSA public key give the same id.
    Counted modulus, exponent;
    HRESULT hr = ReadCertificate(certificate, modulus.out(), exponent.out(), nullptr);
    if (SUCCEEDED(hr))
        hr = service->MakePublicKeyGuid(modulus.p, exponent.p, reinterpret_cast<uint8_t*>(id));
    return hr;
}

// The pattern for an access replaced by a certificate access. The new
// access's absence is checked before the old one is retired whenever the two
// ids differ, so that a refused replacement loses nothing; with equal ids the
// old access is retired first and the check then passes.
HRESULT ReplaceByCertificate(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                             iCtlWrapping* old, const GUID* oldId, CountedString certificate,
                             CountedString label, uint32_t replaceFlags, bool checkFirst,
                             bool idsMustDiffer) {
    // checkFirst is forced whenever the two ids differ. Only for equal ids with checkFirst false
    // is the check made after the old access is retired.
    GUID newId;
    HRESULT hr = CertificateId(service, certificate, &newId);
    if (memcmp(oldId, &newId, sizeof newId) != 0)
        checkFirst = true;
    if (SUCCEEDED(hr) && checkFirst)
        hr = CheckAccessAbsent(wrappings, &newId);
    // The flags are read before the old access may be removed, and they pass to the new
    // certificate access.
    const uint32_t flags = old->GetFlags();
    if (SUCCEEDED(hr))
        hr = RetireAccess(wrappings, old, oldId, &newId, replaceFlags, idsMustDiffer);
    if (SUCCEEDED(hr) && !checkFirst)
        hr = CheckAccessAbsent(wrappings, &newId);
    if (SUCCEEDED(hr))
        hr = AddCertificateFor(service, wrappings, key, certificate, label, flags);
    return hr;
}

// ReplaceAccessForKeyHandle and ReplaceAccessByIdForKeyHandle after the old
// password access was found.
HRESULT ReplacePasswordForKeyHandle(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                    const GUID* oldId, KEY_HANDLE keyHandle,
                                    uint32_t replaceFlags) {
    // The old access must be a password access. A password key replaces it in place, a certificate
    // key carrying its certificate replaces it with a certificate access, and any other key is
    // refused.
    ComRef<iCtlWrapping> old;
    HRESULT hr = wrappings->Find(oldId, old.out(), nullptr);
    if (FAILED(hr))
        return hr;
    if (old->GetType() != kWrappingKindPassword)
        return E_UNEXPECTED;
    hr = CheckAccessChangeAllowed(key, oldId);
    if (FAILED(hr))
        return hr;
    KeyInfo info;
    hr = service->GetKeyInfo(keyHandle, &info.info);
    if (FAILED(hr))
        return hr;
    if (info.info.kind == kKindPasswordKey)
        return ReplacePasswordInPlace(service, wrappings, key, oldId, nullptr, keyHandle, nullptr,
                                      nullptr, nullptr, replaceFlags);
    if (info.info.kind != kKindCertificateKey || info.info.keyBlob == nullptr)
        return E_UNEXPECTED;
    // checkFirst is true, so the new id is checked before the old access goes, even when both ids
    // are equal. The key's first text becomes the label.
    return ReplaceByCertificate(service, wrappings, key, old.p, oldId, info.info.keyBlob,
                                info.info.firstText, replaceFlags, true, false);
}

} // namespace

HRESULT ReplacePasswordAccess(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                              const WCHAR* login, KEY_HANDLE newPasswordKey,
                              const WCHAR* newPassword, const void* newCredential,
                              KEY_HANDLE* passwordKey, uint32_t replaceFlags) {
    if (service == nullptr || wrappings == nullptr || key == nullptr || login == nullptr ||
        login[0] == 0 || !key->HasKeyHandle())
        return E_INVALIDARG;
    GUID id;
    // The access to replace is found by the id derived from the login, as when it was added.
    HRESULT hr = service->MakeNameGuid(login, reinterpret_cast<uint8_t*>(&id));
    if (FAILED(hr))
        return hr;
    KEY_HANDLE made = 0;
    hr = ReplacePasswordInPlace(service, wrappings, key, &id, login, newPasswordKey, newPassword,
                                newCredential, &made, replaceFlags);
    // A key made from the new password goes to passwordKey; otherwise the caller's new key is
    // echoed there. A made key is released on failure or when it is not asked for.
    if (SUCCEEDED(hr) && passwordKey != nullptr)
        *passwordKey = made != 0 ? made : newPasswordKey;
    else if (made != 0)
        service->ReleaseKey(made);
    return hr;
}

HRESULT ReplacePasswordAccessById(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                  const GUID* wrappingId, KEY_HANDLE newPasswordKey,
                                  uint32_t replaceFlags) {
    // Unlike ReplacePasswordAccess, a caller's non-zero password key is required, and its name
    // gives the label and id.
    if (service == nullptr || wrappings == nullptr || key == nullptr || wrappingId == nullptr ||
        newPasswordKey == 0 || !key->HasKeyHandle())
        return E_INVALIDARG;
    return ReplacePasswordInPlace(service, wrappings, key, wrappingId, nullptr, newPasswordKey,
                                  nullptr, nullptr, nullptr, replaceFlags);
}

HRESULT ReplaceAccessForKeyHandle(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                  const WCHAR* login, KEY_HANDLE keyHandle, uint32_t replaceFlags) {
    if (service == nullptr || wrappings == nullptr || key == nullptr || login == nullptr ||
        login[0] == 0 || !key->HasKeyHandle())
        return E_INVALIDARG;
    GUID id;
    // The old password access is named by the id derived from the login.
    HRESULT hr = service->MakeNameGuid(login, reinterpret_cast<uint8_t*>(&id));
    if (FAILED(hr))
        return hr;
    return ReplacePasswordForKeyHandle(service, wrappings, key, &id, keyHandle, replaceFlags);
}

HRESULT ReplaceAccessByIdForKeyHandle(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                      const GUID* wrappingId, KEY_HANDLE keyHandle,
                                      uint32_t replaceFlags) {
    if (service == nullptr || wrappings == nullptr || key == nullptr || wrappingId == nullptr ||
        !key->HasKeyHandle())
        return E_INVALIDARG;
    // The old access is named directly by its wrapping id.
    return ReplacePasswordForKeyHandle(service, wrappings, key, wrappingId, keyHandle,
                                       replaceFlags);
}

// Replaces a certificate access with an access for keyHandle. A certificate key gives a new
// certificate access; a password key gives a new password access under its name.
HRESULT ReplaceAccessKey(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                         const GUID* wrappingId, KEY_HANDLE keyHandle, uint32_t replaceFlags) {
    if (service == nullptr || wrappings == nullptr || key == nullptr || wrappingId == nullptr ||
        !key->HasKeyHandle())
        return E_INVALIDARG;
    KeyInfo info;
    HRESULT hr = KeyCertificate(service, keyHandle, &info);
    if (FAILED(hr) && hr != E_UNEXPECTED)
        return hr;
    const bool usable = SUCCEEDED(hr);
    ComRef<iCtlWrapping> old;
    hr = wrappings->Find(wrappingId, old.out(), nullptr);
    if (FAILED(hr))
        return hr;
    if (old->GetType() != kWrappingKindCertificate)
        return E_INVALIDARG;
    hr = CheckAccessChangeAllowed(key, wrappingId);
    if (FAILED(hr))
        return hr;
    GUID newId;
    const uint32_t flags = old->GetFlags();
    // For a certificate key, the replacement goes through ReplaceByCertificate with idsMustDiffer
    // set, so the same certificate is removed and re-added rather than superseding itself.
    if (usable && info.info.kind == kKindCertificateKey) {
        if (info.info.keyBlob == nullptr)
            return E_UNEXPECTED;
        return ReplaceByCertificate(service, wrappings, key, old.p, wrappingId, info.info.keyBlob,
                                    info.info.firstText, replaceFlags, false, true);
    }
    // A password key's name gives the new id, which is checked for absence before the old access
    // is retired.
    if (usable)
        hr = service->MakeNameGuid(Text(info.info.firstText).c_str(),
                                   reinterpret_cast<uint8_t*>(&newId));
    else
        memset(&newId, 0, sizeof newId);
    // The new access's absence is checked before the old one is retired, so
    // that a refused replacement loses nothing.
    if (SUCCEEDED(hr) && usable)
        hr = CheckAccessAbsent(wrappings, &newId);
    if (SUCCEEDED(hr))
        hr = RetireAccess(wrappings, old.p, wrappingId, &newId, replaceFlags, true);
    if (SUCCEEDED(hr) && !usable)
        hr = E_UNEXPECTED;
    // The password access is built with keyHandle as the password key, so no password is needed.
    // The old certificate access's flags carry over.
    if (SUCCEEDED(hr))
        hr = AddPasswordAccessAllowed(service, wrappings, key, Text(info.info.firstText).c_str(),
                                      keyHandle, nullptr, nullptr, flags, nullptr);
    return hr;
}

HRESULT ReplaceRsaAccessKey(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                            const GUID* wrappingId, CountedString certificate,
                            uint32_t replaceFlags) {
    if (service == nullptr || wrappings == nullptr || key == nullptr || wrappingId == nullptr ||
        !key->HasKeyHandle())
        return E_INVALIDARG;
    // The certificate is read before the old access is looked up, so a bad certificate fails
    // without touching the collection.
    GUID newId;
    HRESULT hr = CertificateId(service, certificate, &newId);
    if (FAILED(hr))
        return hr;
    ComRef<iCtlWrapping> old;
    hr = wrappings->Find(wrappingId, old.out(), nullptr);
    if (FAILED(hr))
        return hr;
    if (old->GetType() != kWrappingKindCertificate)
        return E_INVALIDARG;
    hr = CheckAccessChangeAllowed(key, wrappingId);
    if (FAILED(hr))
        return hr;
    // With idsMustDiffer, re-adding the same certificate removes the old access instead of marking
    // it superseded by itself.
    return ReplaceByCertificate(service, wrappings, key, old.p, wrappingId, certificate, nullptr,
                                replaceFlags, false, true);
}

HRESULT ReplacePasswordAccessKey(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                 const GUID* wrappingId, CountedString certificate,
                                 uint32_t replaceFlags) {
    if (service == nullptr || wrappings == nullptr || key == nullptr || wrappingId == nullptr ||
        !key->HasKeyHandle())
        return E_INVALIDARG;
    // As in ReplaceRsaAccessKey, the certificate is read first, but here the old access must be a
    // password access.
    GUID newId;
    HRESULT hr = CertificateId(service, certificate, &newId);
    if (FAILED(hr))
        return hr;
    ComRef<iCtlWrapping> old;
    hr = wrappings->Find(wrappingId, old.out(), nullptr);
    if (FAILED(hr))
        return hr;
    if (old->GetType() != kWrappingKindPassword)
        return E_UNEXPECTED;
    hr = CheckAccessChangeAllowed(key, wrappingId);
    if (FAILED(hr))
        return hr;
    // With idsMustDiffer false, the superseding rule does not look at whether the two ids match.
    return ReplaceByCertificate(service, wrappings, key, old.p, wrappingId, certificate, nullptr,
                                replaceFlags, false, false);
}
