// The personal key object: loading it from the store, its interface, asking
// the user for the key, giving a new container its first accesses, and
// creating or replacing the key.
#include "personal/PersonalKey.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "access/accessops.h"
#include "access/ctlobject.h"
#include "config/settings.h"
#include "personal/MandatoryAccesses.h"
#include "personal/internal/holders.h"
#include "personal/internal/keysteps.h"
#include "personal/internal/pak.h"
#include "personal/internal/prompts.h"
#include "pki/certfiles.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/system.h"

using personal::AccessInfo;
using personal::Counted;
using personal::DecodeCertificate;
using personal::Heap;
using personal::KeyInfo;
using personal::NoOpenCheck;
using personal::RegKey;
using personal::ServiceKey;

namespace {

// Catalogue text ids that ShowBox loads for Create's warning when the certificate search finds
// nothing, and that PrepareNamedPrompt uses for the found-certificate and update prompts.
constexpr uint32_t kTextNoCertificateCaption = 0x70006;
constexpr uint32_t kTextNoCertificate = 0x70007;
constexpr uint32_t kTextPromptFoundCertificate = 0x70008;
constexpr uint32_t kTextPromptUpdate = 0x7000D;
// ORed into windowFlags when ApplyPersonalKey unlocks the key before building the container's
// accesses.
constexpr uint32_t kUnlockWindowFlag = 0x200000;
// ORed into the prompt flags in UpdateIfNewer after PrepareNamedPrompt has filled them.
constexpr uint32_t kUpdateWindowFlags = 0x2200000;
// Flags of the settings record that UpdateIfNewer builds for its prompts, since it has no caller
// context.
constexpr uint32_t kUpdateContextFlags = 0x10000000;
// Bit of the access info's wrappingValue that makes GetPasswordState report state 2 before any age
// check.
constexpr uint32_t kPasswordFlagMustChange = 0x20;
// 86400 seconds times 10,000,000 gives 864,000,000,000 file-time units per day, so a 30-day
// duration spans 25,920,000,000,000 units.
constexpr uint64_t kFileTimeUnitsPerDay = 864000000000ull;

// Shared by every CPAK in the process and starts all null; a null FindUserCertificates turns off
// the certificate search, and a null ShowWizAutoKey makes Create fail with E_NOTIMPL when it
// reaches the wizard.
PersonalKeyCreationHooks g_hooks = {};

// Clears out before querying, so a failed QueryInterface leaves null for the caller's holder;
// object must not be null.
template <class T> HRESULT As(IUnknown* object, const IID& iid, T** out) {
    *out = nullptr;
    return object->QueryInterface(iid, reinterpret_cast<void**>(out));
}

// The key id comes from the certificate's RSA modulus and exponent, so it follows the public key
// rather than the certificate bytes.
HRESULT CertificateKeyId(iCertApi* cert, GUID* id) {
    Counted modulus, exponent;
    HRESULT hr = cert->GetRsaPublicKey(modulus.out(), exponent.out());
    if (SUCCEEDED(hr))
        hr = ComputePublicKeyGuidFromBlobs(modulus.p, exponent.p, reinterpret_cast<uint8_t*>(id));
    return hr;
}

// Both outputs are interfaces of one new wrapping object and are written only on success; a Decode
// failure becomes E_VQ_VQUA_INVALID_PERSONAL_KEY, while a failed interface query passes its own
// code through.
HRESULT DecodePasswordWrapping(CountedString blob, iCtlWrappingPwd** pwd, iCtlWrapping** common) {
    *pwd = nullptr;
    *common = nullptr;
    ComRef<iCtlWrappingPwd> made;
    HRESULT hr = CreateWrappingPwd(&made.p);
    if (FAILED(hr))
        return hr;
    ComRef<iCtlEncoderDecoder> codec;
    ComRef<iCtlWrapping> general;
    hr = As(made.p, IID_iCtlEncoderDecoder, &codec.p);
    if (SUCCEEDED(hr) &&
        FAILED(codec.p->Decode(reinterpret_cast<const BYTE*>(blob), CountedStringByteLen(blob))))
        return E_VQ_VQUA_INVALID_PERSONAL_KEY;
    if (SUCCEEDED(hr))
        hr = As(made.p, IID_iCtlWrapping, &general.p);
    if (FAILED(hr))
        return hr;
    *pwd = made.detach();
    *common = general.detach();
    return S_OK;
}

// A null blob gives a null copy with S_OK; only a failed copy of a non-null blob is E_OUTOFMEMORY.
HRESULT CopyBlob(CountedString blob, CountedString* out) {
    *out = CountedStringAllocBytes(blob, CountedStringByteLen(blob));
    return *out != nullptr || blob == nullptr ? S_OK : E_OUTOFMEMORY;
}

// Returns 0 without showing anything when the interaction layer has no thread-safe message box; a
// missing catalogue string is shown as empty text, and the Heap holders free both strings.
int ShowBox(HWND parent, uint32_t textId, uint32_t captionId, unsigned type) {
    const KfsUserInteraction* user = GetKfsUserInteraction();
    if (user->MessageBoxThreadSafe == nullptr)
        return 0;
    Heap text, caption;
    text.p = LoadCatalogString(textId);
    caption.p = LoadCatalogString(captionId);
    return user->MessageBoxThreadSafe(parent, text.p != nullptr ? text.p : L"",
                                      caption.p != nullptr ? caption.p : L"", type);
}

// The reloaded object must hold a key after a change.
HRESULT ReloadAfterChange(CPAK* object) {
    // S_FALSE means no PersonalKey value was found after the change and becomes E_INTERNAL; a
    // stored key of unknown type still loads as S_OK with hasKey false.
    const HRESULT hr = object->LoadPersonalKey();
    if (FAILED(hr))
        return hr;
    return hr == S_FALSE ? E_INTERNAL : S_OK;
}

} // namespace

// A null argument resets both hooks; otherwise only non-null members replace the current ones, so
// registering just FindUserCertificates keeps an earlier ShowWizAutoKey.
void RegisterPersonalKeyCreationHooks(const PersonalKeyCreationHooks* hooks) {
    if (hooks == nullptr) {
        g_hooks = {};
        return;
    }
    if (hooks->FindUserCertificates != nullptr)
        g_hooks.FindUserCertificates = hooks->FindUserCertificates;
    if (hooks->ShowWizAutoKey != nullptr)
        g_hooks.ShowWizAutoKey = hooks->ShowWizAutoKey;
}

// Returns a copy, so later registrations do not show through it.
PersonalKeyCreationHooks CurrentPersonalKeyCreationHooks() {
    return g_hooks;
}

// Returns the live global, so later registrations show through this reference.
const PersonalKeyCreationHooks& personal::KeyCreationHooks() {
    return g_hooks;
}

// Either output may be null; with both null nothing is made and S_OK is returned.
HRESULT CreatePAK(iVQUserAccess** userAccess, iVQUserAccessKey** userAccessKey) {
    if (userAccess != nullptr)
        *userAccess = nullptr;
    if (userAccessKey != nullptr)
        *userAccessKey = nullptr;
    if (userAccess == nullptr && userAccessKey == nullptr)
        return S_OK;
    return personal::MakeUserAccessObject<CPAK>(IID_iVQUserAccessKey, userAccess, userAccessKey);
}

// ---- Life cycle and loading ----

CPAK::~CPAK() {
    Clear();
}

// Releases and frees every part of the key and resets hasKey and keyType, but leaves keyId,
// savedTime and isLoaded as they were.
void CPAK::Clear() {
    if (certificateObject != nullptr)
        certificateObject->Release();
    certificateObject = nullptr;
    if (passwordWrapping != nullptr)
        passwordWrapping->Release();
    passwordWrapping = nullptr;
    if (commonWrapping != nullptr)
        commonWrapping->Release();
    commonWrapping = nullptr;
    CountedStringFree(certificateData);
    certificateData = nullptr;
    CountedStringFree(passwordWrappingData);
    passwordWrappingData = nullptr;
    free(keyFileName);
    keyFileName = nullptr;
    personal::FreeBlobArray(keyHistory, keyHistoryCount);
    keyHistory = nullptr;
    keyHistoryCount = 0;
    hasKey = FALSE;
    keyType = 0;
}

// Decodes the blob for its type and stores a copy plus the decoded objects; every step that can
// fail runs before any member is written, so a failure leaves the object unchanged. Its callers
// run it only on a cleared or new object.
HRESULT CPAK::TakeKeyBlob(uint32_t type, CountedString blob) {
    HRESULT hr = S_OK;
    if (type == kPersonalKeyCertificate) {
        ComRef<iCertApi> cert;
        // Any certificate decode failure is reported as an invalid personal key, whatever its
        // cause.
        if (FAILED(DecodeCertificate(blob, &cert.p)))
            return E_VQ_VQUA_INVALID_PERSONAL_KEY;
        GUID id{};
        hr = CertificateKeyId(cert.p, &id);
        Counted copy;
        if (SUCCEEDED(hr))
            hr = CopyBlob(blob, copy.out());
        if (FAILED(hr))
            return hr;
        certificateData = copy.detach();
        certificateObject = cert.detach();
        keyId = id;
    } else {
        // Any type other than kPersonalKeyCertificate is taken as an encoded password wrapping.
        ComRef<iCtlWrappingPwd> pwd;
        ComRef<iCtlWrapping> common;
        hr = DecodePasswordWrapping(blob, &pwd.p, &common.p);
        GUID id{};
        if (SUCCEEDED(hr))
            hr = common.p->GetId(&id);
        Counted copy;
        if (SUCCEEDED(hr))
            hr = CopyBlob(blob, copy.out());
        if (FAILED(hr))
            return hr;
        passwordWrappingData = copy.detach();
        passwordWrapping = pwd.detach();
        commonWrapping = common.detach();
        keyId = id;
    }
    // Held only once every member of the key is in place, so that no method
    // meets a key without its objects.
    keyType = type;
    hasKey = TRUE;
    isLoaded = TRUE;
    return S_OK;
}

// Reads the key from the Misc subkey of the user's product key: S_FALSE with isLoaded set when
// Misc or a non-empty PersonalKey value is missing, S_OK with no key for an unknown type,
// otherwise TakeKeyBlob's result.
HRESULT CPAK::LoadPersonalKey() {
    RegKey product;
    HRESULT hr = personal::OpenUserProductKey(&product.h);
    if (FAILED(hr))
        return hr;
    // Clear runs only after the product key opened, so a store that cannot be opened leaves the
    // current key in place.
    Clear();
    RegKey misc;
    if (FAILED(RegKeyOpenIn(&misc.h, &product.h, L"Misc", kRegRead))) {
        isLoaded = TRUE;
        return S_FALSE;
    }
    Counted key;
    {
        void* data = nullptr;
        DWORD type = 0, size = 0;
        // A PersonalKey value of size 0 counts as no key.
        if (SUCCEEDED(RegValueGetBinary(&misc.h, L"PersonalKey", &type, &data, &size)) &&
            size != 0) {
            key.p = CountedStringAllocBytes(data, size);
            if (key.p == nullptr) {
                free(data);
                return E_OUTOFMEMORY;
            }
        }
        free(data);
    }
    DWORD storedType = 0;
    // A key stored without PersonalKeyType is taken as a certificate key.
    if (SUCCEEDED(RegValueGetDword(&misc.h, L"PersonalKeyType", &storedType)))
        keyType = storedType;
    else if (key.p != nullptr)
        keyType = kPersonalKeyCertificate;
    {
        void* data = nullptr;
        DWORD type = 0, size = 0;
        // savedTime is replaced only by a value of exactly its size; otherwise the earlier value
        // stays, since Clear does not reset it.
        if (SUCCEEDED(RegValueGetBinary(&misc.h, L"PersonalKeySaved", &type, &data, &size)) &&
            size == sizeof savedTime)
            memcpy(&savedTime, data, sizeof savedTime);
        free(data);
    }
    DWORD textType = 0;
    // The result is not checked; keyFileName was set to null by Clear beforehand.
    RegValueGetString(&misc.h, L"PersonalPfxName", &keyFileName, &textType);
    if (key.p == nullptr) {
        isLoaded = TRUE;
        return S_FALSE;
    }
    // For an unknown stored type the object counts as loaded, hasKey stays false and keyType keeps
    // the stored number, so GetAccessKindCode reports no key.
    if (keyType != kPersonalKeyCertificate && keyType != kPersonalKeyPassword) {
        isLoaded = TRUE;
        return S_OK;
    }
    const uint32_t type = keyType;
    // keyType stays zero while TakeKeyBlob builds the objects and gets the stored type back on
    // failure, so a failed load still shows which type was stored, with hasKey false.
    keyType = 0;
    hr = TakeKeyBlob(type, key.p);
    if (FAILED(hr))
        keyType = type;
    return hr;
}

HRESULT CPAK::LoadKeyFromBlob(CountedString blob) {
    Clear();
    ComRef<iCertApi> probe;
    // A blob that decodes as a certificate is a certificate key; anything else is tried as a
    // password wrapping and fails there if it is neither.
    const uint32_t type = SUCCEEDED(DecodeCertificate(blob, &probe.p)) ? kPersonalKeyCertificate
                                                                       : kPersonalKeyPassword;
    return TakeKeyBlob(type, blob);
}

HRESULT CPAK::Init() {
    return LoadPersonalKey();
}

HRESULT CPAK::Refresh() {
    return LoadPersonalKey();
}

// The copy re-decodes this object's stored data, so it holds its own certificate or wrapping
// objects; keyFileName and the key history are not carried over.
HRESULT CPAK::Clone(iVQUserAccess** copy) {
    if (copy == nullptr)
        return E_INVALIDARG;
    *copy = nullptr;
    ComRef<iVQUserAccessKey> made;
    HRESULT hr = CreatePAK(nullptr, &made.p);
    if (FAILED(hr))
        return hr;
    CPAK* other = nullptr;
    // The code relies on kNullIid handing back the CPAK itself with an added reference, which is
    // dropped at once while made keeps the object alive.
    hr = made.p->QueryInterface(kNullIid, reinterpret_cast<void**>(&other));
    if (FAILED(hr))
        return hr;
    other->Release(); // the holder keeps it
    if (hasKey && (keyType == kPersonalKeyCertificate || keyType == kPersonalKeyPassword)) {
        hr = other->TakeKeyBlob(keyType, keyType == kPersonalKeyCertificate ? certificateData
                                                                            : passwordWrappingData);
        if (FAILED(hr))
            return hr;
    }
    // The flags are copied after TakeKeyBlob, so a clone of an unloaded or keyless object matches
    // it too.
    other->isLoaded = isLoaded;
    other->hasKey = hasKey;
    other->keyId = keyId;
    other->keyType = keyType;
    other->savedTime = savedTime;
    return made.p->QueryInterface(IID_iVQUserAccess, reinterpret_cast<void**>(copy));
}

BOOL CPAK::IsEnabled() {
    return GetPolicyBool(kSettingAllowPersonalKeyMode);
}

// Always returns S_FALSE and puts the outcome in code: the exists error only when the product key
// opens and IsPresent holds, S_OK otherwise.
HRESULT CPAK::GetCreationState(HRESULT* code) {
    if (code == nullptr)
        return E_INVALIDARG;
    RegKey product;
    if (FAILED(personal::OpenUserProductKey(&product.h)))
        *code = S_OK;
    else
        *code = IsPresent() ? E_VQ_VQUA_PERSONAL_ACCESS_EXISTS : S_OK;
    return S_FALSE;
}

// The text is the certificate subject's display name or the password wrapping's name, not a file
// path.
HRESULT CPAK::GetPath(CountedString* text) {
    if (text == nullptr)
        return E_INVALIDARG;
    *text = nullptr;
    if (!isLoaded)
        return E_NOT_INITIALIZED;
    if (!hasKey)
        return E_UNEXPECTED;
    if (keyType == kPersonalKeyCertificate)
        return certificateObject->GetSubjectDisplayName(text);
    if (keyType == kPersonalKeyPassword)
        return commonWrapping->GetName(text);
    return E_UNEXPECTED;
}

// With name null only isLoaded is checked, so keyId is handed out even when hasKey is false.
HRESULT CPAK::GetKeyIdentity(CountedString* name, GUID* id) {
    if (name != nullptr) {
        HRESULT hr = GetPath(name);
        if (FAILED(hr))
            return hr;
    } else if (!isLoaded) {
        return E_NOT_INITIALIZED;
    }
    if (id != nullptr)
        *id = keyId;
    return S_OK;
}

uint32_t CPAK::GetAccessKindCode() {
    if (keyType == kPersonalKeyPassword)
        return kKindCodeKeyPassword;
    if (keyType == kPersonalKeyCertificate)
        return kKindCodeKeyCertificate;
    return kKindCodeKeyNone;
}

HRESULT CPAK::GetOptions(uint32_t* value) {
    if (value == nullptr)
        return E_INVALIDARG;
    *value = 0;
    return S_OK;
}

// commonWrapping is set only for password keys, so a certificate key gives E_NOTFOUND here.
HRESULT CPAK::GetFileTime(uint64_t* fileTime) {
    if (fileTime == nullptr)
        return E_INVALIDARG;
    if (!isLoaded)
        return E_NOT_INITIALIZED;
    if (!hasKey || commonWrapping == nullptr)
        return E_NOTFOUND;
    return commonWrapping->GetCreationTime(fileTime);
}

// Outputs are cleared first; when the DER copy fails, no certificate reference is handed out
// either.
HRESULT CPAK::GetCertificate(CountedString* der, iCertApi** certificate) {
    if (der != nullptr)
        *der = nullptr;
    if (certificate != nullptr)
        *certificate = nullptr;
    if (!isLoaded)
        return E_NOT_INITIALIZED;
    if (!hasKey || keyType != kPersonalKeyCertificate)
        return E_UNEXPECTED;
    if (der != nullptr && FAILED(CopyBlob(certificateData, der)))
        return E_OUTOFMEMORY;
    if (certificate != nullptr) {
        certificateObject->AddRef();
        *certificate = certificateObject;
    }
    return S_OK;
}

// Reports mode 0 when directory lookup is off or no search hook is registered, the same rule
// Create uses to decide whether to search.
HRESULT CPAK::GetCertSearchMode(BOOL* enabled, uint32_t* mode) {
    if (enabled == nullptr || mode == nullptr)
        return E_INVALIDARG;
    if (!isLoaded)
        return E_NOT_INITIALIZED;
    *enabled = FALSE;
    *mode = 0;
    if (IsDirectoryLookupDisabled() || g_hooks.FindUserCertificates == nullptr)
        return S_OK;
    *mode = GetPolicyDword(kSettingADCertificatesMode);
    *enabled = *mode != 0;
    return S_OK;
}

// The text argument is not used; the search goes entirely through the registered hook.
HRESULT CPAK::SearchUserCertificates(uint32_t kind, const WCHAR*, BOOL* found, CountedString* der,
                                     iCertApi** certificate) {
    if (!isLoaded)
        return E_NOT_INITIALIZED;
    if (g_hooks.FindUserCertificates == nullptr)
        return E_NOTIMPL;
    return personal::SearchUserCertificatesWith(g_hooks, kind, found, der, certificate);
}

// Finds the container's wrapping whose id is keyId; for a certificate key the wrapping's
// certificate bytes must also equal certificateData, so a wrapping with the same id but other
// certificate bytes is refused as E_NOTFOUND.
HRESULT CPAK::FindIndirectWrapping(iCtlWrappings* wrappings, iCtlWrapping** wrapping) {
    if (wrapping != nullptr)
        *wrapping = nullptr;
    if (wrappings == nullptr)
        return E_INVALIDARG;
    if (!isLoaded)
        return E_NOT_INITIALIZED;
    if (keyType != kPersonalKeyPassword && keyType != kPersonalKeyCertificate)
        return E_UNEXPECTED;
    ComRef<iCtlWrapping> item;
    if (FAILED(wrappings->Find(&keyId, &item.p, nullptr)) || item.p == nullptr)
        return E_NOTFOUND;
    if (keyType == kPersonalKeyCertificate) {
        ComRef<iCtlWrappingRSA> rsa;
        HRESULT hr = As(item.p, IID_iCtlWrappingRSA, &rsa.p);
        if (FAILED(hr))
            return hr;
        Counted der;
        hr = rsa.p->GetCertificate(der.out());
        if (FAILED(hr))
            return hr;
        if (CompareBlobs(der.p, certificateData) != 0)
            return E_NOTFOUND;
    }
    if (wrapping != nullptr)
        *wrapping = item.detach();
    return S_OK;
}

// ---- The personal folder and the key file ----

HRESULT CPAK::GetPersonalFolder(uint32_t, WCHAR** path) {
    // The number argument is not used; the path is a WideStrDup copy of the personal folder that
    // the caller frees.
    if (path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    Counted folder;
    HRESULT hr = EnsurePersonalFolder(0, folder.out());
    if (FAILED(hr))
        return hr;
    return WideStrDup(folder.p, path);
}

HRESULT CPAK::GetPersonalFolderPath(WCHAR** path) {
    return GetPersonalFolder(1, path);
}

// The stored file's name replaces keyFileName; a failure to adopt it is reported as E_OUTOFMEMORY
// whatever its cause, and an S_FALSE from StoreKeyFileCopy is passed through.
HRESULT CPAK::SetKeyFile(const WCHAR* path, const GUID* id) {
    Counted name;
    HRESULT hr = StoreKeyFileCopy(path, id, name.out());
    if (FAILED(hr))
        return hr;
    if (FAILED(personal::AdoptKeyFileName(name.p, &keyFileName)))
        return E_OUTOFMEMORY;
    return hr;
}

HRESULT CPAK::SetKeyFileFromKey(IVQCA* service, KEY_HANDLE keyHandle) {
    Counted name;
    HRESULT hr = StoreKeyFileOfKey(service, keyHandle, name.out());
    // S_FALSE, no key file stored, is returned without touching keyFileName.
    if (FAILED(hr) || hr == S_FALSE)
        return hr;
    if (FAILED(personal::AdoptKeyFileName(name.p, &keyFileName)))
        return E_OUTOFMEMORY;
    return hr;
}

// Joins the personal folder with keyFileName; S_FALSE both when no name is recorded and when the
// joined path is not an existing file, and only then is path left null with success.
HRESULT CPAK::GetKeyFilePath(WCHAR** path) {
    if (path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    if (keyFileName == nullptr)
        return S_FALSE;
    Heap folder, joined;
    HRESULT hr = GetPersonalFolder(1, folder.out());
    if (SUCCEEDED(hr))
        hr = PathJoin(folder.p, keyFileName, joined.out());
    if (FAILED(hr))
        return hr;
    if (!IsExistingFile(joined.p))
        return S_FALSE;
    *path = joined.detach();
    return S_OK;
}

// ---- The password ----

HRESULT CPAK::GetPasswordState(uint32_t* state) {
    if (state == nullptr)
        return E_INVALIDARG;
    if (!hasKey)
        return E_NOT_INITIALIZED;
    if (commonWrapping == nullptr)
        return S_FALSE;
    AccessInfo info;
    HRESULT hr = commonWrapping->GetAccessInfo(&info.r);
    if (FAILED(hr))
        return hr;
    const uint32_t days = GetPolicyDword(kSettingPasswordDuration);
    const uint64_t flags = info.r.wrappingValue;
    if ((flags & kPasswordFlagMustChange) != 0) {
        *state = 2;
        return S_OK;
    }
    // A duration of 0 days, or a recovery or mandatory access, never expires.
    if (days == 0 || (flags & (kAccessFlagRecovery | kAccessFlagMandatory)) != 0) {
        *state = 0;
        return S_FALSE;
    }
    uint64_t time = 0;
    hr = commonWrapping->GetCreationTime(&time);
    if (FAILED(hr))
        return hr;
    // Without a stored creation time, the write time of the file named by the access info's third
    // text is taken as the start.
    if (time == kPersonalTimeNotSet) {
        PathFindData data{};
        hr = StatPathFindData(info.r.thirdText != nullptr ? info.r.thirdText : L"", &data);
        if (FAILED(hr))
            return hr;
        time = data.writeTime;
    }
    uint64_t now = 0;
    FileTimeNow(&now);
    // With days 30 and a start T, the password counts as expired once now passes T plus
    // 25,920,000,000,000 units; days is widened to 64 bits before the multiply.
    if (now > time + days * kFileTimeUnitsPerDay) {
        *state = 3;
        return S_OK;
    }
    *state = 0;
    return S_FALSE;
}

// number1 receives the algorithm, bytes2 the salt, number2 the iteration count and bytes1 the
// verifier; null outputs are skipped and their holders free what was not handed out.
HRESULT CPAK::GetPasswordParameters(uint32_t* number1, CountedString* bytes2, uint32_t* number2,
                                    CountedString* bytes1) {
    if (!isLoaded)
        return E_NOT_INITIALIZED;
    if (!hasKey || keyType != kPersonalKeyPassword)
        return E_UNEXPECTED;
    Counted verifier, salt;
    uint32_t algorithm = 0, iterations = 0;
    HRESULT hr =
        passwordWrapping->GetPasswordCheck(verifier.out(), &algorithm, salt.out(), &iterations);
    if (FAILED(hr))
        return hr;
    if (number1 != nullptr)
        *number1 = algorithm;
    if (number2 != nullptr)
        *number2 = iterations;
    if (bytes1 != nullptr)
        *bytes1 = verifier.detach();
    if (bytes2 != nullptr)
        *bytes2 = salt.detach();
    return S_OK;
}

HRESULT CPAK::OpenWithPassword(IVQCA* service, const WCHAR* password, const void* passwordOtherForm,
                               uint32_t, KEY_HANDLE* keyHandle) {
    if (keyHandle != nullptr)
        *keyHandle = 0;
    if (service == nullptr)
        return E_INVALIDARG;
    if (GetKeyKind() != kPersonalKeyPassword)
        return E_UNEXPECTED;
    // The service needs the key's name together with the password check values to open the
    // password key.
    Counted name, verifier, salt;
    uint32_t algorithm = 0, iterations = 0;
    HRESULT hr = GetKeyIdentity(name.out(), nullptr);
    if (SUCCEEDED(hr))
        hr = GetPasswordParameters(&algorithm, salt.out(), &iterations, verifier.out());
    if (FAILED(hr))
        return hr;
    ServiceKey made(service);
    // A null password makes the service open the key from the other credential form instead.
    if (password != nullptr)
        hr = service->OpenPasswordKey(name.p, password, 1, algorithm, verifier.p, salt.p,
                                      iterations, nullptr, &made.handle);
    else
        hr = service->OpenPasswordKeyFromCredential(name.p, passwordOtherForm, 1, algorithm,
                                                    verifier.p, salt.p, iterations, nullptr,
                                                    &made.handle);
    if (FAILED(hr))
        return hr;
    // The handle leaves made only on success and only when the caller asked for it.
    if (keyHandle != nullptr)
        *keyHandle = made.detach();
    return S_OK;
}

HRESULT CPAK::GetPasswordWrapping(iCtlWrappingPwd** wrapping) {
    if (wrapping == nullptr)
        return E_INVALIDARG;
    *wrapping = nullptr;
    if (!isLoaded)
        return E_NOT_INITIALIZED;
    if (!hasKey || keyType != kPersonalKeyPassword)
        return E_UNEXPECTED;
    passwordWrapping->AddRef();
    *wrapping = passwordWrapping;
    return S_OK;
}

// ---- Asking for the key and putting it into a new container ----

HRESULT CPAK::Unlock(IVQCA* service, uint32_t, uint32_t, uint32_t windowFlags,
                     iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                     KEY_HANDLE* keyHandle) {
    // keyHandle is cleared before the state checks, so every failure leaves it 0.
    if (service == nullptr || keyHandle == nullptr)
        return E_INVALIDARG;
    *keyHandle = 0;
    ComRef<iKfsOpenPrompt> window;
    if (openWindow != nullptr) {
        // The given window gets its own reference, so the holder can release both a given and a
        // newly made window the same way.
        openWindow->AddRef();
        window.p = openWindow;
    }
    if (!isLoaded)
        return E_NOT_INITIALIZED;
    if (!hasKey)
        return E_UNEXPECTED;
    HRESULT hr = S_OK;
    // Without a window the default personal open window is made, which may also change
    // windowFlags.
    if (window.p == nullptr)
        hr = CreatePersonalOpenWnd(service, nullptr, nullptr, &window.p, &windowFlags);
    if (FAILED(hr))
        return hr;
    if (keyType == kPersonalKeyCertificate)
        hr = personal::AskKeyForCertificate(service, certificateData, certificateObject,
                                            windowFlags, window.p, context, keyHandle);
    else if (keyType == kPersonalKeyPassword)
        hr = personal::AskKeyForPasswordAccess(service, commonWrapping, windowFlags, window.p,
                                               context, keyHandle);
    else
        hr = E_UNEXPECTED;
    // Any success code from the prompt is returned as S_OK.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CPAK::SetupContainerAccess(IVQCA* service, iEncryptionKey* containerKey,
                                   iCtlWrappings* containerWrappings, uint32_t windowFlags,
                                   iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                   BOOL unlockFirst, MandatoryAccessFilter filter,
                                   void* filterContext, uint32_t listSetting) {
    return ApplyPersonalKey(service, containerKey, containerWrappings, windowFlags, openWindow,
                            context, unlockFirst, FALSE, TRUE, filter, filterContext, listSetting,
                            nullptr);
}

HRESULT CPAK::SetupContainerAccessGetKey(IVQCA* service, iEncryptionKey* containerKey,
                                         iCtlWrappings* containerWrappings, uint32_t windowFlags,
                                         iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                         BOOL unlockFirst, MandatoryAccessFilter filter,
                                         void* filterContext, uint32_t listSetting,
                                         CountedString* keyBytes) {
    return ApplyPersonalKey(service, containerKey, containerWrappings, windowFlags, openWindow,
                            context, unlockFirst, FALSE, TRUE, filter, filterContext, listSetting,
                            keyBytes);
}

HRESULT CPAK::SetupContainerAccessEx(IVQCA* service, iEncryptionKey* containerKey,
                                     iCtlWrappings* containerWrappings, uint32_t windowFlags,
                                     iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                     BOOL unlockFirst, BOOL quiet, MandatoryAccessFilter filter,
                                     void* filterContext, uint32_t listSetting,
                                     CountedString* keyBytes) {
    return ApplyPersonalKey(service, containerKey, containerWrappings, windowFlags, openWindow,
                            context, unlockFirst, quiet, TRUE, filter, filterContext, listSetting,
                            keyBytes);
}

// Makes the personal key first if there is none, gets a handle proving the user holds it,
// generates the container key, optionally adds the mandatory accesses, then wraps the container
// key for the personal key as an administrator access.
HRESULT CPAK::ApplyPersonalKey(IVQCA* service, iEncryptionKey* containerKey,
                               iCtlWrappings* containerWrappings, uint32_t windowFlags,
                               iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                               BOOL unlockFirst, BOOL quiet, BOOL withMandatory,
                               MandatoryAccessFilter filter, void* filterContext,
                               uint32_t listSetting, CountedString* keyBytes) {
    if (keyBytes != nullptr)
        *keyBytes = nullptr;
    if (service == nullptr || containerKey == nullptr || containerWrappings == nullptr ||
        context == nullptr)
        return E_INVALIDARG;
    ComRef<iKfsOpenPrompt> window;
    if (openWindow != nullptr) {
        openWindow->AddRef();
        window.p = openWindow;
    }
    if (!isLoaded)
        return E_NOT_INITIALIZED;
    const bool noPrompt = (context->flags & kVqSettingsNoPrompt) != 0;
    // Unlocking always may prompt, so it is refused together with the no-prompt flag.
    if (unlockFirst && noPrompt)
        return E_INVALIDARG;
    if (!hasKey && noPrompt)
        return E_VQ_VQUA_PROMPT_FORBIDDEN;
    // The window is made when the user is asked, so that a certificate key,
    // which needs no prompt, works where no prompt can be shown.
    auto ensureWindow = [&]() -> HRESULT {
        if (window.p != nullptr)
            return S_OK;
        return CreatePersonalOpenWnd(service, nullptr, nullptr, &window.p, &windowFlags);
    };
    HRESULT hr = S_OK;
    if (!hasKey) {
        // Create stores a new key and reloads this object, so hasKey and keyType are set
        // afterwards.
        hr = ensureWindow();
        if (SUCCEEDED(hr))
            hr = Create(service, windowFlags, window.p, context);
        if (FAILED(hr))
            return hr;
    }

    // The key handle that proves the user holds the personal key; it stays
    // with the service.
    KEY_HANDLE keyHandle = 0;
    if (unlockFirst) {
        hr = ensureWindow();
        if (SUCCEEDED(hr))
            hr = Unlock(service, quiet ? 16 : 0, 0, windowFlags | kUnlockWindowFlag, window.p,
                        context, &keyHandle);
    } else if (keyType == kPersonalKeyPassword) {
        // A password key already open in the service is used first; E_VQ_ACCESSKEY_NOTFOUND only
        // means it is not open and leads to asking the user.
        KeyInfo found;
        if (commonWrapping != nullptr) {
            AccessInfo access;
            hr = commonWrapping->GetAccessInfo(&access.r);
            if (SUCCEEDED(hr))
                hr = service->OpenAccessKeyEx(&access.r, 1, nullptr, 0, &found.r);
            if (SUCCEEDED(hr))
                keyHandle = found.r.keyHandle;
            else if (hr == E_VQ_ACCESSKEY_NOTFOUND)
                hr = S_OK;
        }
        // Only a password key still without a handle reaches the prompt; a certificate key needs
        // no handle here because its access is made from the public key.
        if (SUCCEEDED(hr) && keyHandle == 0) {
            if (noPrompt)
                return E_VQ_VQUA_PROMPT_FORBIDDEN;
            hr = ensureWindow();
            if (SUCCEEDED(hr))
                hr = personal::AskKeyForPasswordAccess(service, commonWrapping, windowFlags,
                                                       window.p, context, &keyHandle);
        }
    }
    if (FAILED(hr))
        return hr;

    Counted bytes(true);
    // The container key must exist before any access can wrap it.
    hr = containerKey->Generate(service, TRUE);
    if (SUCCEEDED(hr) && keyBytes != nullptr)
        hr = containerKey->GetKeyBlob(bytes.out());
    if (SUCCEEDED(hr) && withMandatory)
        hr = ApplyMandatoryAccesses(service, containerWrappings, containerKey, listSetting, filter,
                                    filterContext);
    if (SUCCEEDED(hr)) {
        if (keyType == kPersonalKeyCertificate) {
            int usable = 0;
            // A certificate not allowed for encryption is refused as E_VQ_KEY_CANNOT_WRAP before
            // any access is added.
            hr = CheckCertForEncryption(certificateObject, 0, &usable);
            if (SUCCEEDED(hr) && !usable)
                hr = E_VQ_KEY_CANNOT_WRAP;
            Counted modulus, exponent, name;
            if (SUCCEEDED(hr))
                hr = certificateObject->GetRsaPublicKey(modulus.out(), exponent.out());
            if (SUCCEEDED(hr))
                hr = certificateObject->GetSubjectDisplayName(name.out());
            if (SUCCEEDED(hr))
                hr = AddRsaAccess(service, containerWrappings, containerKey, modulus.p, exponent.p,
                                  certificateData, name.p, kAccessFlagAdministrator, nullptr);
        } else if (keyType == kPersonalKeyPassword) {
            Counted name;
            // The password access is wrapped with the proof handle, under the name the service
            // holds for that key.
            hr = service->GetKeyName(keyHandle, name.out());
            if (SUCCEEDED(hr))
                hr = AddPasswordAccess(service, containerWrappings, containerKey, name.p, keyHandle,
                                       nullptr, nullptr, kAccessFlagAdministrator, nullptr);
        } else {
            hr = E_INTERNAL;
        }
    }
    if (FAILED(hr))
        return hr;
    // The key bytes reach the caller only when every access was added.
    if (keyBytes != nullptr)
        *keyBytes = bytes.detach();
    return S_OK;
}

// ---- Creating and replacing ----

HRESULT TestCertificateKey(IVQCA* service, KEY_HANDLE keyHandle, const GUID* keyId) {
    // Proves the handle's private key belongs to keyId: a throw-away key is wrapped for the
    // certificate's public key, the new access id must equal keyId, and a test-only unwrap with
    // the handle must succeed.
    if (service == nullptr || keyId == nullptr)
        return E_INVALIDARG;
    KeyInfo info;
    HRESULT hr = service->GetKeyInfo(keyHandle, &info.r);
    if (FAILED(hr))
        return hr;
    if (info.r.kind != kAccessKindCertificate || info.r.keyBlob == nullptr)
        return E_INVALIDARG;
    ComRef<iCertApi> cert;
    Counted modulus, exponent, name;
    hr = DecodeCertificate(info.r.keyBlob, &cert.p);
    if (SUCCEEDED(hr))
        hr = cert.p->GetRsaPublicKey(modulus.out(), exponent.out());
    if (SUCCEEDED(hr))
        cert.p->GetSubjectDisplayName(name.out());
    ComRef<iEncryptionKey> key;
    ComRef<iCtlWrappings> collection;
    if (SUCCEEDED(hr))
        hr = CreateEncKey(&key.p);
    if (SUCCEEDED(hr))
        hr = key.p->Generate(service, FALSE);
    if (SUCCEEDED(hr))
        hr = CreateWrappings(&collection.p);
    GUID accessId{};
    if (SUCCEEDED(hr))
        hr = AddRsaAccess(service, collection.p, key.p, modulus.p, exponent.p, info.r.keyBlob,
                          name.p != nullptr ? name.p : L"", kAccessFlagAdministrator, &accessId);
    // The access is made for the certificate's public key; the private key
    // behind the handle must open it.
    if (SUCCEEDED(hr) && memcmp(&accessId, keyId, sizeof accessId) != 0)
        hr = E_VQ_ACCESSKEY_NOTFOUND;
    if (SUCCEEDED(hr))
        hr = UnwrapWrapping(service, collection.p, key.p, keyId, keyHandle, 0, kUnwrapTestOnly,
                            nullptr);
    // The throw-away key's handle is released on every path once the key exists.
    if (key.p != nullptr)
        key.p->ReleaseKeyHandle(service);
    return FAILED(hr) ? hr : S_OK;
}

namespace personal {

HRESULT SetPersonalKeyFromKeyHandle(CPAK* object, IVQCA* service, uint32_t flags,
                                    KEY_HANDLE keyHandle, const uint64_t* savedTime,
                                    CountedString* blob) {
    if (blob != nullptr)
        *blob = nullptr;
    if (object == nullptr || service == nullptr)
        return E_INVALIDARG;
    KeyInfo info;
    HRESULT hr = service->GetKeyInfo(keyHandle, &info.r);
    if (FAILED(hr))
        return hr;
    // A certificate key is tested unless the flags skip the open check, then saved with its
    // certificate blob and key file.
    if (info.r.kind == kAccessKindCertificate) {
        if (info.r.keyBlob == nullptr)
            return E_FAIL;
        const GUID* id = reinterpret_cast<const GUID*>(info.r.keyId);
        if (!NoOpenCheck(flags)) {
            hr = TestCertificateKey(service, keyHandle, id);
            if (FAILED(hr))
                return hr;
        }
        hr = SavePersonalKey(object, kPersonalKeyCertificate, info.r.keyBlob, savedTime);
        if (SUCCEEDED(hr)) {
            hr = object->SetKeyFileFromKey(service, keyHandle);
            // S_FALSE from SetKeyFileFromKey only means no key file was stored.
            if (hr == S_FALSE)
                hr = S_OK;
        }
        if (SUCCEEDED(hr) && blob != nullptr) {
            *blob = info.r.keyBlob;
            info.r.keyBlob = nullptr;
        }
        return hr;
    }
    // A key of any other kind is accepted without storing anything.
    if (info.r.kind != kAccessKindPassword)
        return S_OK;
    // A throw-away key wrapped for the password key: only its wrapping is
    // kept, for the name and the derivation values it carries.
    ComRef<iCtlWrappings> collection;
    ComRef<iEncryptionKey> key;
    hr = CreateWrappings(&collection.p);
    if (SUCCEEDED(hr))
        hr = CreateEncKey(&key.p);
    if (SUCCEEDED(hr))
        hr = key.p->Generate(service, FALSE);
    // The access is named by the key's first text, or its second when the first is null.
    const WCHAR* name = info.r.firstText != nullptr ? info.r.firstText : info.r.secondText;
    GUID madeId{};
    if (SUCCEEDED(hr))
        hr = AddPasswordAccess(service, collection.p, key.p, name, keyHandle, nullptr, nullptr,
                               kAccessFlagAdministrator, &madeId);
    ComRef<iCtlWrapping> wrapping;
    // The wrapping is looked up by the key's own id, and by the id AddPasswordAccess reported when
    // that fails.
    if (SUCCEEDED(hr) && FAILED(collection.p->Find(reinterpret_cast<const GUID*>(info.r.keyId),
                                                   &wrapping.p, nullptr)))
        hr = collection.p->Find(&madeId, &wrapping.p, nullptr);
    ComRef<iCtlEncoderDecoder> codec;
    if (SUCCEEDED(hr))
        hr = As(wrapping.p, IID_iCtlEncoderDecoder, &codec.p);
    BYTE* encoded = nullptr;
    uint32_t size = 0;
    if (SUCCEEDED(hr))
        hr = codec.p->Encode(&encoded, &size);
    Counted data;
    if (SUCCEEDED(hr)) {
        data.p = CountedStringAllocBytes(encoded, size);
        hr = data.p != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // The encoded buffer is freed on every path once its bytes are copied.
    free(encoded);
    if (SUCCEEDED(hr))
        hr = SavePersonalKey(object, kPersonalKeyPassword, data.p, savedTime);
    if (SUCCEEDED(hr) && blob != nullptr)
        *blob = data.detach();
    if (key.p != nullptr)
        key.p->ReleaseKeyHandle(service);
    return hr;
}

} // namespace personal

HRESULT CPAK::Create(IVQCA* service, uint32_t windowFlags, iKfsOpenPrompt* openWindow,
                     const VQUI_Settings* context) {
    // LoadPersonalKey must have run, so the stored state is known before a new key is made.
    if (!isLoaded)
        return E_UNEXPECTED;
    if (service == nullptr)
        return E_INVALIDARG;
    ComRef<iKfsOpenPrompt> window;
    if (openWindow != nullptr) {
        openWindow->AddRef();
        window.p = openWindow;
    }
    if (!IsEnabled())
        return E_VQ_VQUA_PERSONAL_KEY_MODE_DISABLED;
    // An object that already holds a key is never overwritten here; ReplaceKey and UpdateIfNewer
    // replace keys.
    if (hasKey)
        return E_EXISTS;
    HRESULT state = S_OK;
    HRESULT hr = GetCreationState(&state);
    if (hr == S_OK)
        return state;
    const VQUI_Settings none = {};
    const VQUI_Settings* settings = context != nullptr ? context : &none;

    // Without a search for the user's certificate, the mode counts as 0.
    const uint32_t mode = g_hooks.FindUserCertificates != nullptr && !IsDirectoryLookupDisabled()
                              ? GetPolicyDword(kSettingADCertificatesMode)
                              : 0;
    bool stored = false;
    // With mode 2 a found certificate is required; any other non-zero mode warns when none is
    // found and falls back to the wizard.
    if (mode != 0) {
        Counted der;
        ComRef<iCertApi> cert;
        BOOL found = FALSE;
        hr = g_hooks.FindUserCertificates(mode, settings->parent,
                                          kSettingRestrictCertExtendedKeyUsage, der.out(), &cert.p,
                                          &found);
        // A cancelled search ends creation at once, without the wizard.
        if (hr == E_CANCEL)
            return hr;
        if (SUCCEEDED(hr) && found && der.p != nullptr) {
            // Without a given window the prompt is named after the found certificate's subject.
            if (window.p == nullptr) {
                Counted name;
                if (cert.p != nullptr)
                    cert.p->GetSubjectDisplayName(name.out());
                hr = personal::PrepareNamedPrompt(service, name.p, kTextPromptFoundCertificate,
                                                  &window.p, &windowFlags);
            }
            ServiceKey key(service);
            if (SUCCEEDED(hr))
                hr = personal::AskKeyForCertificate(service, der.p, nullptr, windowFlags, window.p,
                                                    settings, &key.handle);
            if (SUCCEEDED(hr))
                hr = personal::SetPersonalKeyFromKeyHandle(this, service, 0, key.handle, nullptr,
                                                           nullptr);
            if (FAILED(hr))
                return hr;
            stored = true;
        } else if (mode == 2) {
            // Mode 2 without a certificate stores nothing and returns S_OK unless the search
            // failed.
            return FAILED(hr) ? hr : S_OK;
        } else {
            ShowBox(settings->parent, kTextNoCertificate, kTextNoCertificateCaption,
                    kKfsBoxOkWarning);
        }
    }
    if (!stored) {
        if (g_hooks.ShowWizAutoKey == nullptr)
            return E_NOTIMPL;
        ServiceKey key(service);
        hr = g_hooks.ShowWizAutoKey(settings, service, &key.handle, nullptr);
        // Detaching keeps ServiceKey from giving up the handle.
        key.detach(); // the wizard's key stays with the service
        if (FAILED(hr))
            return hr;
    }
    // The key saved to the store is loaded back, so this object holds it afterwards.
    return ReloadAfterChange(this);
}

// The GUID, number and flag arguments are not used; the key is taken wholly from the handle.
HRESULT CPAK::ReplaceKey(IVQCA* service, KEY_HANDLE keyHandle, const GUID*, uint32_t, BOOL) {
    HRESULT hr =
        personal::SetPersonalKeyFromKeyHandle(this, service, 0, keyHandle, nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    KeyInfo info;
    // A second GetKeyInfo on the handle must succeed before reloading; its data is not used.
    hr = service->GetKeyInfo(keyHandle, &info.r);
    if (FAILED(hr))
        return hr;
    return ReloadAfterChange(this);
}

// Stores der as a certificate key rather than the handle's blob; the handle is only used for the
// open check, and the key file is copied only when a path is given.
HRESULT CPAK::ReplaceKeyEx(IVQCA* service, CountedString der, KEY_HANDLE keyHandle, const GUID* id,
                           uint32_t flags, BOOL, const WCHAR* keyFilePath) {
    if (der == nullptr)
        return E_INVALIDARG;
    HRESULT hr = S_OK;
    if (!NoOpenCheck(flags)) {
        hr = TestCertificateKey(service, keyHandle, id);
        if (FAILED(hr))
            return hr;
    }
    hr = personal::SavePersonalKey(this, kPersonalKeyCertificate, der, nullptr);
    if (SUCCEEDED(hr) && keyFilePath != nullptr)
        hr = SetKeyFile(keyFilePath, id);
    if (FAILED(hr))
        return hr;
    return ReloadAfterChange(this);
}

HRESULT CPAK::UpdateIfNewer(uint32_t kindCode, uint64_t fileTime, CountedString data,
                            IVQCA* service, IUnknown*) {
    // Every failure of an update is reported as E_VQ_VQUA_UPDATE_FAILED.
    if (kindCode != kKindCodeKeyCertificate && kindCode != kKindCodeKeyPassword)
        return E_VQ_VQUA_UPDATE_FAILED; // cause: E_VQ_VQUA_BAD_KIND_CODE
    if (!IsEnabled())
        return E_VQ_VQUA_UPDATE_FAILED; // cause: the key mode is off
    // Only newer data replaces the key: with savedTime 100, a fileTime of 100 gives S_FALSE and
    // 101 goes on; an unset savedTime lets any time through.
    if (savedTime != kPersonalTimeNotSet && fileTime <= savedTime)
        return S_FALSE;
    if (service == nullptr || data == nullptr)
        return E_VQ_VQUA_UPDATE_FAILED;
    Counted name;
    ComRef<iCtlWrappingPwd> pwd;
    ComRef<iCtlWrapping> common;
    ComRef<iCertApi> cert;
    HRESULT hr = S_OK;
    if (kindCode == kKindCodeKeyPassword) {
        hr = DecodePasswordWrapping(data, &pwd.p, &common.p);
        if (SUCCEEDED(hr) && GetPolicyBool(kSettingDisablePasswordAccess))
            hr = E_VQ_VQUA_PASSWORD_ACCESS_DISABLED;
        if (SUCCEEDED(hr))
            hr = common.p->GetName(name.out());
    } else {
        hr = DecodeCertificate(data, &cert.p);
        if (FAILED(hr))
            hr = E_VQ_VQUA_INVALID_PERSONAL_KEY;
        // A certificate key is refused only when key-file, token and CSP access are all disabled.
        if (SUCCEEDED(hr) && GetPolicyBool(kSettingDisableKeyFileAccess) &&
            GetPolicyBool(kSettingDisableTokenAccess) && GetPolicyBool(kSettingDisableCspAccess))
            hr = E_VQ_VQUA_KEY_ACCESS_DISABLED;
        if (SUCCEEDED(hr))
            hr = cert.p->GetSubjectDisplayName(name.out());
    }
    const VQUI_Settings context = {nullptr, nullptr, kUpdateContextFlags};
    ComRef<iKfsOpenPrompt> window;
    uint32_t windowFlags = 0;
    if (SUCCEEDED(hr))
        hr = personal::PrepareNamedPrompt(service, name.p, kTextPromptUpdate, &window.p,
                                          &windowFlags);
    windowFlags |= kUpdateWindowFlags;
    ServiceKey key(service);
    if (SUCCEEDED(hr)) {
        if (kindCode == kKindCodeKeyPassword)
            hr = personal::AskKeyForPasswordAccess(service, common.p, windowFlags, window.p,
                                                   &context, &key.handle);
        else
            hr = personal::AskKeyForCertificate(service, data, cert.p, windowFlags, window.p,
                                                &context, &key.handle);
    }
    if (SUCCEEDED(hr))
        hr =
            personal::SetPersonalKeyFromKeyHandle(this, service, 0, key.handle, &fileTime, nullptr);
    if (SUCCEEDED(hr))
        hr = ReloadAfterChange(this);
    // All failures, including a cancelled prompt, become E_VQ_VQUA_UPDATE_FAILED.
    return FAILED(hr) ? E_VQ_VQUA_UPDATE_FAILED : S_OK;
}
