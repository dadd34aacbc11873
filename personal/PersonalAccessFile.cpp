// The personal access file object: loading the file and finding the user's
// own wrapping in it, its interface, unlocking it through the open prompt,
// giving new containers their indirect access, replacing the personal key,
// keeping the rescue and mandatory accesses current, and saving.
#include "personal/PersonalAccessFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "access/accesschecks.h"
#include "access/accessops.h"
#include "access/accesstree.h"
#include "access/afloader.h"
#include "access/afutils.h"
#include "access/ctlobject.h"
#include "access/rescueaccess.h"
#include "config/registry.h"
#include "config/settings.h"
#include "personal/MandatoryAccesses.h"
#include "personal/MandatoryWarning.h"
#include "personal/PersonalDescriptor.h"
#include "personal/RewrapFlag.h"
#include "personal/internal/holders.h"
#include "personal/internal/keysteps.h"
#include "personal/internal/paf.h"
#include "personal/internal/prompts.h"
#include "pki/certfiles.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "runtime/textformats.h"

using personal::AccessInfo;
using personal::Counted;
using personal::DecodeCertificate;
using personal::Heap;
using personal::NoOpenCheck;
using personal::RegKey;

namespace {

// The load mode that Init hands to Load for the file at the default location; Reload later reuses
// whatever mode was stored in loadMode.
constexpr uint32_t kLoadModeDefault = 3;
// Timeout passed to each Run of the open prompt in Unlock: 600000 ms is ten minutes.
constexpr uint32_t kPromptTimeoutMs = 600000;
// Option bit that SetupAccess passes to Unlock when its caller asks for a quiet unlock.
constexpr uint32_t kUnlockQuiet = 0x10;
// Option bit for Unlock that skips the GetPasswordState call after each unwrap attempt; OpenOwnKey
// always passes it.
constexpr uint32_t kUnlockNoPasswordState = 0x100;
// Window flag that SetupAccess ORs into the caller's window flags before it unlocks an existing
// file.
constexpr uint32_t kUnlockWindowFlag = 0x200000;
// When this bit is set in the caller's settings flags, Unlock adds kWindowRelockFlag to the flags
// of a prompt window it creates itself.
constexpr uint32_t kContextRelockFlag = 0x10000000;
// Also tested in Unlock's unwrapFlags: when set, the file's key handle is released after the
// prompt, so the file ends up locked again even though the unlock succeeded.
constexpr uint32_t kWindowRelockFlag = 0x2000000;
// Bit in a password wrapping's value that makes GetPasswordState report state 2 at once, before
// any age check.
constexpr uint32_t kPasswordFlagMustChange = 0x20;
// 86400 seconds times 10^7 hundred-nanosecond ticks per second gives 864000000000 ticks per day,
// the unit FileTimeNow and the stored wrapping times use.
constexpr uint64_t kFileTimeUnitsPerDay = 864000000000ull;
// Load flags that AdoptRenamedFile passes when it loads the file recorded under its last known
// name.
constexpr uint32_t kAdoptLoadFlags = 0x50000;

// Subkey under the user's product root that holds the bookkeeping values this file writes: file
// name, naming rule, creation mark, GUID, checksum and key file name.
const WCHAR kMisc[] = L"Misc";

// Clears the out pointer before the query, so a caller holding it in a ComRef never releases a
// stale pointer when the query fails.
template <class T> HRESULT As(IUnknown* object, const IID& iid, T** out) {
    *out = nullptr;
    return object->QueryInterface(iid, reinterpret_cast<void**>(out));
}

// Copies a wide text into a new counted string and reports E_OUTOFMEMORY when the copy comes back
// null.
HRESULT ToCounted(const WCHAR* text, CountedString* out) {
    *out = CountedStringDup(text);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The part after the last '/' (the whole text without one); empty when the
// text ends with '/'.
const WCHAR* NamePart(const WCHAR* path) {
    // Only '/' is a separator here. For "/home/u/key.kaf" the result is "key.kaf"; for "key.kaf"
    // it is the whole text; for "/home/u/" it is the empty text that callers test with name[0] ==
    // 0.
    const WCHAR* slash = wcsrchr(path, L'/');
    return slash != nullptr ? slash + 1 : path;
}

} // namespace

namespace personal {

// Looks for the user's own wrapping from the narrowest kind set to the widest: certificate only,
// when directory certificate lookup is on; then password or certificate; then also indirect. Any
// failure of one search, not only E_NOTFOUND, moves on to the next. The last failure is returned
// unchanged, and on success the wrapping's type goes to kind.
HRESULT FindUserWrapping(iAccessFile* file, iCtlWrapping** wrapping, uint32_t* kind) {
    if (file == nullptr || wrapping == nullptr)
        return E_INVALIDARG;
    *wrapping = nullptr;
    ComRef<iCtlWrappings> wrappings;
    HRESULT hr = file->GetWrappings(&wrappings.p);
    if (FAILED(hr))
        return hr;
    // The mode is forced to 0 while directory lookup is disabled, so the certificate-only search
    // is then skipped.
    const uint32_t mode =
        IsDirectoryLookupDisabled() ? 0 : GetPolicyDword(kSettingADCertificatesMode);
    ComRef<iCtlWrapping> found;
    // Starting at E_NOTFOUND lets the password-or-certificate search run when the certificate-only
    // search was skipped.
    hr = E_NOTFOUND;
    if (mode != 0)
        hr = FindLatestWrapping(wrappings.p, kAccessKindCertificate, TRUE, &found.p);
    if (FAILED(hr))
        hr = FindLatestWrapping(wrappings.p, kAccessKindPassword | kAccessKindCertificate, TRUE,
                                &found.p);
    if (FAILED(hr))
        hr = FindLatestWrapping(wrappings.p,
                                kAccessKindPassword | kAccessKindCertificate | kAccessKindIndirect,
                                TRUE, &found.p);
    if (FAILED(hr))
        return hr == E_NOTFOUND ? E_NOTFOUND : hr;
    if (kind != nullptr)
        *kind = found.p->GetType();
    *wrapping = found.detach();
    return S_OK;
}

// The query with kNullIid yields the CPAF object behind the interface. Its extra reference is
// dropped at once, so the pointer returned is borrowed and stays valid only while the caller holds
// object. Returns null for a null object or a failed query.
CPAF* AsPaf(iVQUserAccess* object) {
    if (object == nullptr)
        return nullptr;
    CPAF* paf = nullptr;
    if (FAILED(object->QueryInterface(kNullIid, reinterpret_cast<void**>(&paf))) || paf == nullptr)
        return nullptr;
    paf->Release(); // the caller's reference keeps it
    return paf;
}

// Records under Misc that a personal file was created, and stores its id as GUID text. Steps stop
// at the first failure, which is returned, and earlier values stay written.
HRESULT MarkPersonalFileCreated(const GUID& id) {
    RegKey misc;
    HRESULT hr = RegKeyCreate(&misc.h, kRegRootUserProduct, kMisc, kRegReadWrite);
    Heap text;
    if (SUCCEEDED(hr))
        hr = RegValueSetDword(&misc.h, L"PersonalKafCreated", 1);
    if (SUCCEEDED(hr)) {
        text.p = FormatGuidAlloc(id);
        hr = text.p != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr))
        hr = RegValueSetString(&misc.h, L"LastExistingPersonalKafGuid", text.p);
    return hr;
}

} // namespace personal

// ---- Creation ----

HRESULT CreatePAF(iVQUserAccess** userAccess, iVQUserAccessFile** userAccessFile) {
    // At least one out pointer is required; each one given is cleared first, so a failed creation
    // leaves nulls.
    if (userAccess == nullptr && userAccessFile == nullptr)
        return E_INVALIDARG;
    if (userAccess != nullptr)
        *userAccess = nullptr;
    if (userAccessFile != nullptr)
        *userAccessFile = nullptr;
    return personal::MakeUserAccessObject<CPAF>(IID_iVQUserAccessFile, userAccess, userAccessFile);
}

HRESULT CreateUserAccess(iVQUserAccess** userAccess) {
    if (userAccess == nullptr)
        return E_INVALIDARG;
    *userAccess = nullptr;
    HRESULT hr;
    // With the personal access file disabled by policy, the personal-key object is made instead,
    // but only when key mode is allowed. Success codes are folded into S_OK.
    if (GetPolicyBool(kSettingDisablePersonalAccessFile)) {
        if (!GetPolicyBool(kSettingAllowPersonalKeyMode))
            return E_VQ_VQUA_PERSONAL_KEY_MODE_DISABLED;
        hr = CreatePAK(userAccess, nullptr);
    } else {
        hr = CreatePAF(userAccess, nullptr);
    }
    return FAILED(hr) ? hr : S_OK;
}

namespace {
HRESULT MakePaf(iVQUserAccess** userAccess) {
    return CreatePAF(userAccess, nullptr);
}
} // namespace

// Makes MakePaf the factory through which other code obtains personal access file objects.
void RegisterPersonalAccessFileObjects() {
    RegisterPersonalAccessFileFactory(MakePaf);
}

// ---- Life cycle and loading ----

CPAF::~CPAF() {
    // Clear runs first because it needs cryptoService to release the loaded file's key handle;
    // releasing the service first would leave that handle open.
    Clear();
    if (cryptoService != nullptr)
        cryptoService->Release();
}

// Resets everything Load sets. loaded, enabled, defaultLocation and cryptoService are left as they
// are, so a later Load keeps the object's place and its service.
void CPAF::Clear() {
    exists = FALSE;
    free(path);
    path = nullptr;
    loadMode = 0;
    if (accessFile != nullptr) {
        iEncryptionKey* key = accessFile->GetKeyPtr();
        // The key handle is released only through a service set by SetCryptoService, and only when
        // the key has one.
        if (cryptoService != nullptr && key != nullptr && key->HasKeyHandle())
            key->ReleaseKeyHandle(cryptoService);
        accessFile->Release();
        accessFile = nullptr;
    }
    if (userWrapping != nullptr)
        userWrapping->Release();
    userWrapping = nullptr;
    keyKind = 0;
    wrappingId = GUID{};
    keyTime = kPersonalTimeNotSet;
    CountedStringFree(certificateBytes);
    certificateBytes = nullptr;
    if (certificate != nullptr)
        certificate->Release();
    certificate = nullptr;
    free(keyFileName);
    keyFileName = nullptr;
}

// Clear runs first, so a failed load never keeps an older file. path, loadMode and exists are set
// before the file is read. A missing file is a success with exists FALSE and no file, wrapping or
// key time. The member fields are assigned only after every read step has succeeded.
HRESULT CPAF::Load(const WCHAR* filePath, uint32_t mode) {
    if (filePath == nullptr)
        return E_INVALIDARG;
    Clear();
    HRESULT hr = WideStrDup(filePath, &path);
    if (FAILED(hr))
        return hr;
    loadMode = mode;
    // Callers use exists to choose between creating and unlocking, so it reflects the disk at load
    // time.
    exists = IsExistingFile(path) ? TRUE : FALSE;
    if (!exists)
        return S_OK;

    ComRef<iAccessFile> file;
    ComRef<iCtlWrapping> wrapping;
    uint32_t kind = 0;
    hr = CreateAccessFile(&file.p);
    if (SUCCEEDED(hr))
        hr = file.p->LoadFromPath(path, mode);
    if (SUCCEEDED(hr))
        hr = personal::FindUserWrapping(file.p, &wrapping.p, &kind);
    GUID id{};
    uint64_t time = kPersonalTimeNotSet;
    if (SUCCEEDED(hr))
        hr = wrapping.p->GetId(&id);
    if (SUCCEEDED(hr)) {
        // The key time is the wrapping's creation time. When that fails or is not set, it is reset
        // and the modification time is tried; that call's result is not checked.
        if (FAILED(wrapping.p->GetCreationTime(&time)) || time == kPersonalTimeNotSet) {
            time = kPersonalTimeNotSet;
            wrapping.p->GetModificationTime(&time);
        }
    }
    // On failure the ComRef holders release the partly read file and wrapping, and the object
    // stays cleared apart from path, mode and exists.
    if (FAILED(hr))
        return hr;
    accessFile = file.detach();
    userWrapping = wrapping.detach();
    keyKind = kind;
    wrappingId = id;
    keyTime = time;

    // The file name and the naming rule setting are recorded under Misc; AdoptRenamedFile later
    // reads the name to find a renamed file. All failures here are ignored, and the rule is
    // written only after the name was stored.
    const WCHAR* name = NamePart(path);
    if (name[0] != 0) {
        RegKey misc;
        if (SUCCEEDED(RegKeyCreate(&misc.h, kRegRootUserProduct, kMisc, kRegReadWrite)) &&
            SUCCEEDED(RegValueSetString(&misc.h, L"LastExistingPersonalKafName", name))) {
            Heap rule;
            *rule.out() = GetPolicyString(kSettingPersonalAccessFileName, 0, 0);
            if (rule.p != nullptr)
                RegValueSetString(&misc.h, L"LastExistingPersonalKafRule", rule.p);
        }
    }
    // Certificate files get the remembered key file name from PersonalPfxName. When the value is
    // missing, keyFileName stays null and GetKeyFilePath answers S_FALSE.
    if (keyKind == kAccessKindCertificate) {
        RegKey misc;
        DWORD type = 0;
        if (SUCCEEDED(RegKeyOpen(&misc.h, kRegRootUserProduct, kMisc, kRegRead)))
            RegValueGetString(&misc.h, L"PersonalPfxName", &keyFileName, &type);
    }
    return S_OK;
}

// The default path and usability come from the stored state. enabled is set even when Load fails,
// while defaultLocation and loaded are set only on success; the present flag is not used.
HRESULT CPAF::Init() {
    BOOL usable = FALSE, present = FALSE;
    Counted defaultPath;
    HRESULT hr = GetPersonalAccessFileState(&usable, &present, defaultPath.out());
    if (FAILED(hr))
        return hr;
    hr = Load(defaultPath.p, kLoadModeDefault);
    enabled = usable;
    if (FAILED(hr))
        return hr;
    defaultLocation = TRUE;
    loaded = TRUE;
    return S_OK;
}

// A default-location object runs Init again, so a changed default path is picked up. Any other
// object reloads its own path with the mode it was loaded with.
HRESULT CPAF::Reload() {
    if (defaultLocation) {
        const HRESULT hr = Init();
        return FAILED(hr) ? hr : S_OK;
    }
    if (path == nullptr)
        return E_NOT_INITIALIZED;
    // Load starts with Clear, which frees path. Passing path itself would hand Load freed memory,
    // so a copy is passed and freed when same goes out of scope.
    Heap same;
    const HRESULT hr = WideStrDup(path, same.out());
    if (FAILED(hr))
        return hr;
    return CPAF::LoadFromPath(same.p, loadMode);
}

// Existing files are copied to the policy folders after each load through this method, whose
// result is ignored. defaultLocation is cleared so that Reload reloads this same path.
HRESULT CPAF::LoadFromPath(const WCHAR* filePath, uint32_t mode) {
    HRESULT hr = Load(filePath, mode);
    if (FAILED(hr))
        return hr;
    if (exists)
        CopyAccessFileToPolicyFolders(path);
    defaultLocation = FALSE;
    loaded = TRUE;
    return S_OK;
}

// Builds an independent CPAF: state fields are copied, while the path, access file, wrapping,
// certificate bytes and key file name are duplicated. The certificate is decoded again rather than
// shared. cryptoService is not copied. On any failure the ComRef releases the partial copy and
// copy stays null.
HRESULT CPAF::Clone(iVQUserAccess** copy) {
    if (copy == nullptr)
        return E_INVALIDARG;
    *copy = nullptr;
    ComRef<iVQUserAccessFile> made;
    HRESULT hr = CreatePAF(nullptr, &made.p);
    if (FAILED(hr))
        return hr;
    // Borrowed pointer: made holds the only reference until the final QueryInterface.
    CPAF* other = personal::AsPaf(made.p);
    if (other == nullptr)
        return E_UNEXPECTED;
    other->loaded = loaded;
    other->enabled = enabled;
    other->exists = exists;
    other->defaultLocation = defaultLocation;
    other->loadMode = loadMode;
    other->keyKind = keyKind;
    other->wrappingId = wrappingId;
    other->keyTime = keyTime;
    if (path != nullptr)
        hr = WideStrDup(path, &other->path);
    if (SUCCEEDED(hr) && accessFile != nullptr)
        hr = CloneAccessFile(accessFile, &other->accessFile);
    if (SUCCEEDED(hr) && userWrapping != nullptr) {
        ComRef<iCtlObject> object;
        ComRef<IUnknown> cloned;
        hr = As(userWrapping, IID_iCtlObject, &object.p);
        if (SUCCEEDED(hr))
            hr = object.p->Clone(&cloned.p);
        if (SUCCEEDED(hr))
            hr = As(cloned.p, IID_iCtlWrapping, &other->userWrapping);
    }
    if (SUCCEEDED(hr) && certificateBytes != nullptr) {
        other->certificateBytes =
            CountedStringAllocBytes(certificateBytes, CountedStringByteLen(certificateBytes));
        hr = other->certificateBytes != nullptr ? S_OK : E_OUTOFMEMORY;
        if (SUCCEEDED(hr))
            hr = DecodeCertificate(other->certificateBytes, &other->certificate);
    }
    if (SUCCEEDED(hr) && keyFileName != nullptr)
        hr = WideStrDup(keyFileName, &other->keyFileName);
    if (FAILED(hr))
        return hr;
    return made.p->QueryInterface(IID_iVQUserAccess, reinterpret_cast<void**>(copy));
}

// ---- Simple answers ----

HRESULT CPAF::GetCreationState(HRESULT* code) {
    if (code == nullptr)
        return E_INVALIDARG;
    return CheckPersonalAccessCreation(code);
}

HRESULT CPAF::GetPath(CountedString* text) {
    if (text == nullptr)
        return E_INVALIDARG;
    *text = nullptr;
    // Needs a loaded object with a path; the caller receives a new counted copy.
    if (!loaded || path == nullptr)
        return E_NOT_INITIALIZED;
    return ToCounted(path, text);
}

// The name comes live from the wrapping, while the id is the one cached at load time. Either out
// pointer may be null; id is left untouched on failure.
HRESULT CPAF::GetKeyIdentity(CountedString* name, GUID* id) {
    if (name != nullptr)
        *name = nullptr;
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (userWrapping == nullptr)
        return E_NOTFOUND;
    if (name != nullptr) {
        const HRESULT hr = userWrapping->GetName(name);
        if (FAILED(hr))
            return hr;
    }
    if (id != nullptr)
        *id = wrappingId;
    return S_OK;
}

// A file that does not exist counts as writable. For an existing one the answer comes from opening
// it for appending; without O_CREAT or O_TRUNC its contents and size are unchanged, and the
// descriptor is closed at once. A failed text conversion counts as not writable.
BOOL CPAF::IsWritable() {
    if (!exists || path == nullptr)
        return TRUE;
    char* utf8 = nullptr;
    if (FAILED(WideToUtf8(path, &utf8, nullptr)))
        return FALSE;
    const int fd = open(utf8, O_WRONLY | O_APPEND | O_CLOEXEC);
    free(utf8);
    if (fd < 0)
        return FALSE;
    close(fd);
    return TRUE;
}

// Reports the file system's creation time of the loaded file, not the wrapping's key time. A
// missing file or a failed stat gives E_NOTFOUND.
HRESULT CPAF::GetFileTime(uint64_t* fileTime) {
    if (fileTime == nullptr)
        return E_INVALIDARG;
    if (!loaded)
        return E_NOT_INITIALIZED;
    PathFindData data{};
    if (!exists || path == nullptr || FAILED(StatPathFindData(path, &data)))
        return E_NOTFOUND;
    *fileTime = data.creationTime;
    return S_OK;
}

// Only certificate files. The DER bytes are taken from the wrapping's access info the first time
// and decoded once; both are cached in the object until Clear. Each call then gives a fresh byte
// copy and an added reference.
HRESULT CPAF::GetCertificate(CountedString* der, iCertApi** cert) {
    if (der != nullptr)
        *der = nullptr;
    if (cert != nullptr)
        *cert = nullptr;
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (keyKind != kAccessKindCertificate || userWrapping == nullptr)
        return E_UNEXPECTED;
    HRESULT hr = S_OK;
    if (certificateBytes == nullptr) {
        AccessInfo info;
        hr = userWrapping->GetAccessInfo(&info.r);
        if (SUCCEEDED(hr) && info.r.certificate == nullptr)
            hr = E_UNEXPECTED;
        if (SUCCEEDED(hr)) {
            // Ownership moves to the object: nulling the field keeps the AccessInfo holder from
            // freeing the bytes when it goes out of scope.
            certificateBytes = info.r.certificate;
            info.r.certificate = nullptr;
        }
    }
    if (SUCCEEDED(hr) && certificate == nullptr)
        hr = DecodeCertificate(certificateBytes, &certificate);
    if (FAILED(hr))
        return hr;
    if (der != nullptr) {
        *der = CountedStringAllocBytes(certificateBytes, CountedStringByteLen(certificateBytes));
        if (*der == nullptr)
            return E_OUTOFMEMORY;
    }
    if (cert != nullptr) {
        certificate->AddRef();
        *cert = certificate;
    }
    return S_OK;
}

// Directory certificate search is reported only for a file at the default location while lookup is
// allowed; on is TRUE exactly when the policy mode is nonzero.
HRESULT CPAF::GetCertSearchMode(BOOL* on, uint32_t* mode) {
    if (on == nullptr || mode == nullptr)
        return E_INVALIDARG;
    *on = FALSE;
    *mode = 0;
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (defaultLocation && !IsDirectoryLookupDisabled()) {
        *mode = GetPolicyDword(kSettingADCertificatesMode);
        *on = *mode != 0;
    }
    return S_OK;
}

// The text argument is ignored. For an existing certificate file the own certificate is cached
// first, and that result is ignored; the search then runs through the installed creation hooks and
// fails with E_NOTIMPL when they provide none.
HRESULT CPAF::SearchUserCertificates(uint32_t kind, const WCHAR*, BOOL* found, CountedString* der,
                                     iCertApi** cert) {
    if (!loaded)
        return E_NOT_INITIALIZED;
    const PersonalKeyCreationHooks& hooks = personal::KeyCreationHooks();
    if (hooks.FindUserCertificates == nullptr)
        return E_NOTIMPL;
    if (exists && keyKind == kAccessKindCertificate)
        GetCertificate(nullptr, nullptr);
    return personal::SearchUserCertificatesWith(hooks, kind, found, der, cert);
}

// Finds, in a container's wrappings, the entry carrying this access file's id. It must be of the
// indirect kind, and the file name it refers to must equal the personal access file name, ignoring
// case. Any mismatch or failed step gives E_NOTFOUND.
HRESULT CPAF::FindIndirectWrapping(iCtlWrappings* wrappings, iCtlWrapping** wrapping) {
    if (wrapping != nullptr)
        *wrapping = nullptr;
    if (wrappings == nullptr)
        return E_INVALIDARG;
    if (!loaded)
        return E_NOT_INITIALIZED;
    GUID id{};
    if (accessFile == nullptr || FAILED(accessFile->GetId(&id)))
        return E_NOTFOUND;
    ComRef<iCtlWrapping> item;
    if (FAILED(wrappings->Find(&id, &item.p, nullptr)) || item.p == nullptr ||
        item.p->GetType() != kAccessKindIndirect)
        return E_NOTFOUND;
    ComRef<iCtlWrappingInd> indirect;
    Counted referenced, name;
    if (FAILED(As(item.p, IID_iCtlWrappingInd, &indirect.p)) ||
        FAILED(indirect.p->GetAccessFileName(referenced.out())) || referenced.p == nullptr ||
        FAILED(GetPersonalAccessFileName(FALSE, name.out())) ||
        wcscasecmp(referenced.p, name.p) != 0)
        return E_NOTFOUND;
    if (wrapping != nullptr)
        *wrapping = item.detach();
    return S_OK;
}

HRESULT CPAF::GetAccessHistory(GUID** ids, uint32_t* count) {
    return ReadAccessHistory(ids, count);
}

// The first argument is ignored: the folder is always the one EnsurePersonalFolder(0, ...) gives,
// copied into a new wide string.
HRESULT CPAF::GetPersonalFolder(uint32_t, WCHAR** folderPath) {
    if (folderPath == nullptr)
        return E_INVALIDARG;
    *folderPath = nullptr;
    Counted folder;
    const HRESULT hr = EnsurePersonalFolder(0, folder.out());
    if (FAILED(hr))
        return hr;
    return WideStrDup(folder.p, folderPath);
}

HRESULT CPAF::GetPersonalFolderPath(WCHAR** folderPath) {
    return GetPersonalFolder(1, folderPath);
}

// Copies the key file into the personal folder and then remembers its stored name. A failed
// adoption is reported as E_OUTOFMEMORY; otherwise the store's own result, success code included,
// is returned.
HRESULT CPAF::SetKeyFile(const WCHAR* keyFilePath, const GUID* id) {
    Counted name;
    const HRESULT hr = StoreKeyFileCopy(keyFilePath, id, name.out());
    if (FAILED(hr))
        return hr;
    if (FAILED(personal::AdoptKeyFileName(name.p, &keyFileName)))
        return E_OUTOFMEMORY;
    return hr;
}

// The name is adopted only on exact S_OK. S_FALSE and other success codes are returned without
// touching keyFileName.
HRESULT CPAF::SetKeyFileFromKey(IVQCA* service, KEY_HANDLE keyHandle) {
    Counted name;
    const HRESULT hr = StoreKeyFileOfKey(service, keyHandle, name.out());
    if (hr != S_OK)
        return hr;
    if (FAILED(personal::AdoptKeyFileName(name.p, &keyFileName)))
        return E_OUTOFMEMORY;
    return S_OK;
}

// S_FALSE covers every way of not having a usable key file: no remembered name, no folder, a
// failed join, or a joined path not on disk. Only S_OK hands a path out.
HRESULT CPAF::GetKeyFilePath(WCHAR** keyFilePath) {
    if (keyFilePath == nullptr)
        return E_INVALIDARG;
    *keyFilePath = nullptr;
    if (keyFileName == nullptr)
        return S_FALSE;
    Heap folder, joined;
    HRESULT hr = GetPersonalFolderPath(folder.out());
    if (SUCCEEDED(hr))
        hr = PathJoin(folder.p, keyFileName, joined.out());
    if (FAILED(hr) || !IsExistingFile(joined.p))
        return S_FALSE;
    *keyFilePath = joined.detach();
    return S_OK;
}

// State 0 is fine, 2 must change, 3 older than the policy duration. Non-password wrappings and
// those without a path in thirdText give S_FALSE with state 0. Recovery and mandatory accesses,
// and a duration of 0 days, skip the age check.
HRESULT CPAF::GetPasswordState(uint32_t* state) {
    if (state == nullptr)
        return E_INVALIDARG;
    *state = 0;
    if (userWrapping == nullptr)
        return E_NOT_INITIALIZED;
    AccessInfo info;
    HRESULT hr = userWrapping->GetAccessInfo(&info.r);
    if (FAILED(hr))
        return hr;
    // The age check is for the password accesses made for a path (thirdText).
    if (info.r.kind != kAccessKindPassword || info.r.thirdText == nullptr)
        return S_FALSE;
    const uint64_t flags = info.r.wrappingValue;
    if ((flags & kPasswordFlagMustChange) != 0) {
        *state = 2;
        return S_OK;
    }
    const uint32_t days = GetPolicyDword(kSettingPasswordDuration);
    if ((flags & (kAccessFlagRecovery | kAccessFlagMandatory)) == 0 && days != 0) {
        uint64_t time = kPersonalTimeNotSet;
        userWrapping->GetCreationTime(&time);
        // Without a creation time the file's write time stands in; when that stat fails too, the
        // answer is S_OK with state 0.
        if (time == kPersonalTimeNotSet) {
            PathFindData data{};
            if (FAILED(StatPathFindData(info.r.thirdText, &data)))
                return S_OK;
            time = data.writeTime;
        }
        uint64_t now = 0;
        FileTimeNow(&now);
        // With 90 days the limit is the stored time plus 90 × 864000000000 = 77760000000000 ticks;
        // only a later current time gives state 3.
        if (now > time + static_cast<uint64_t>(days) * kFileTimeUnitsPerDay)
            *state = 3;
    }
    return S_OK;
}

// Returns the file's bytes as they are on disk now; it needs a loaded access file and a file still
// present at the path.
HRESULT CPAF::ReadFileData(CountedString* blob) {
    if (blob == nullptr)
        return E_INVALIDARG;
    *blob = nullptr;
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (accessFile == nullptr || path == nullptr || !IsExistingFile(path))
        return E_NOTFOUND;
    return ReadWholeFileCountedString(path, blob);
}

// Acts only when fileTime is strictly later than the loaded key time; equal or older times give
// S_FALSE. The rebuilt file is saved with logging, and SaveAccessFile reloads the object from it.
HRESULT CPAF::UpdateIfNewer(uint32_t kindCode, uint64_t fileTime, CountedString data,
                            IVQCA* service, IUnknown* mandatoryManager) {
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (fileTime <= keyTime)
        return S_FALSE;
    ComRef<iAccessFile> made;
    HRESULT hr =
        RecreatePersonalAccessFile(this, kindCode, data, service, mandatoryManager, &made.p);
    if (SUCCEEDED(hr))
        hr = SaveAccessFile(made.p, TRUE, nullptr);
    return FAILED(hr) ? hr : S_OK;
}

// Maps the loaded key kind onto the three file kind codes; the indirect kind and no file at all
// both give the "other" code.
uint32_t CPAF::GetAccessKindCode() {
    if (keyKind == kAccessKindPassword)
        return kKindCodeFilePassword;
    if (keyKind == kAccessKindCertificate)
        return kKindCodeFileCertificate;
    return kKindCodeFileOther;
}

// The descriptor carries an access file and its name. The name must be a plain, non-empty file
// name with no '/' and not "..", so the save stays inside folder. The file is written to
// folder/name and its user wrapping is found before any member changes.
HRESULT CPAF::LoadFromDescriptor(const WCHAR* folder, TaggedRecord* descriptor) {
    if (folder == nullptr)
        return E_INVALIDARG;
    if (descriptor == nullptr)
        return E_INVALIDARG;
    ComRef<iAccessFile> file;
    Counted name;
    HRESULT hr = ReadAccessFileReference(descriptor, &file.p, name.out(), nullptr, nullptr);
    if (SUCCEEDED(hr) && (name.p == nullptr || name.p[0] == 0 || wcschr(name.p, L'/') != nullptr ||
                          wcscmp(name.p, L"..") == 0))
        hr = E_INVALID_NAME;
    Heap joined;
    if (SUCCEEDED(hr))
        hr = PathJoin(folder, name.p, joined.out());
    if (SUCCEEDED(hr))
        hr = file.p->SaveToPath(joined.p);
    ComRef<iCtlWrapping> wrapping;
    uint32_t kind = 0;
    if (SUCCEEDED(hr))
        hr = personal::FindUserWrapping(file.p, &wrapping.p, &kind);
    GUID id{};
    if (SUCCEEDED(hr))
        hr = wrapping.p->GetId(&id);
    if (FAILED(hr))
        return hr;
    // Clearing only after every step has succeeded leaves the old state intact when the descriptor
    // is unusable. Clear also resets loadMode to 0.
    Clear();
    uint64_t time = kPersonalTimeNotSet;
    if (FAILED(wrapping.p->GetCreationTime(&time)) || time == kPersonalTimeNotSet) {
        time = kPersonalTimeNotSet;
        wrapping.p->GetModificationTime(&time);
    }
    path = joined.detach();
    accessFile = file.detach();
    userWrapping = wrapping.detach();
    keyKind = kind;
    wrappingId = id;
    keyTime = time;
    loaded = TRUE;
    // exists is read again from disk after the save instead of being assumed.
    exists = IsExistingFile(path) ? TRUE : FALSE;
    return S_OK;
}

// Combines a reference record of the access file, under its plain name, with a key file record
// when GetKeyFilePath finds one. A failure to build the key file record fails the whole call. Both
// temporary buffers are freed on every path.
HRESULT CPAF::GetKeyDescriptor(BYTE** buffer, uint32_t* size) {
    if (buffer == nullptr || size == nullptr)
        return E_INVALIDARG;
    *buffer = nullptr;
    *size = 0;
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (accessFile == nullptr || path == nullptr)
        return E_NOTFOUND;
    BYTE* reference = nullptr;
    uint32_t referenceSize = 0;
    HRESULT hr = BuildAccessFileReference(accessFile, NamePart(path), &reference, &referenceSize);
    if (FAILED(hr))
        return hr;
    BYTE* keyFile = nullptr;
    uint32_t keyFileSize = 0;
    Heap keyPath;
    if (GetKeyFilePath(keyPath.out()) == S_OK)
        hr = BuildKeyFileRecord(keyPath.p, &keyFile, &keyFileSize);
    if (SUCCEEDED(hr))
        hr = BuildPersonalAccessDescriptor(reference, referenceSize, nullptr, 0, keyFile,
                                           keyFileSize, buffer, size);
    free(reference);
    free(keyFile);
    return hr;
}

// Always reports 0 options.
HRESULT CPAF::GetOptions(uint32_t* value) {
    if (value == nullptr)
        return E_INVALIDARG;
    *value = 0;
    return S_OK;
}

// ---- Unlocking ----

HRESULT CPAF::Unlock(IVQCA* service, uint32_t options, uint32_t unwrapFlags, uint32_t windowFlags,
                     iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                     KEY_HANDLE* keyHandle) {
    // Needs a loaded existing file and a service. A caller's no-prompt setting forbids the call
    // outright, because unlocking always goes through a prompt window.
    if (keyHandle != nullptr)
        *keyHandle = 0;
    if (service == nullptr)
        return E_INVALIDARG;
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (!exists || accessFile == nullptr)
        return E_UNEXPECTED;
    if (context != nullptr && (context->flags & kVqSettingsNoPrompt) != 0)
        return E_VQ_VQUA_PROMPT_FORBIDDEN;
    ComRef<iKfsOpenPrompt> window;
    HRESULT hr = S_OK;
    if (openWindow != nullptr) {
        // A caller's window is AddRef'ed so that the ComRef's release at the end is balanced.
        openWindow->AddRef();
        window.p = openWindow;
    } else {
        Counted label;
        Heap title;
        if (userWrapping != nullptr)
            userWrapping->GetName(label.out());
        // The title is the product-name marker, " - " and the key's name, with the marker then
        // expanded; a missing name leaves the text after the dash empty.
        hr = FormatAlloc(title.out(), L"#vq##PRODUCTNAME# - %ls",
                         label.p != nullptr ? label.p : L"");
        if (SUCCEEDED(hr)) {
            title.p = ExpandProductNameMarker(title.p, static_cast<uint32_t>(wcslen(title.p)));
            hr = title.p != nullptr ? S_OK : E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr))
            hr = CreatePersonalOpenWnd(service, title.p, nullptr, &window.p, &windowFlags);
        if (SUCCEEDED(hr) && context != nullptr && (context->flags & kContextRelockFlag) != 0)
            windowFlags |= kWindowRelockFlag;
        if (FAILED(hr))
            return hr;
    }
    ComRef<iCtlWrappings> wrappings;
    hr = accessFile->GetWrappings(&wrappings.p);
    Heap folder;
    // Walking the wrappings with the file's parent folder runs only when both are available, and
    // its result is ignored.
    if (SUCCEEDED(hr) && SUCCEEDED(PathGetParent(path, folder.out())))
        WalkAccessTree(wrappings.p, nullptr, 0, folder.p, kAfSourceFolder);
    VQCA_AccessInfo* entries = nullptr;
    uint32_t count = 0;
    if (SUCCEEDED(hr))
        hr = CollectAccessEntries(wrappings.p, kAccessKindPassword | kAccessKindCertificate, TRUE,
                                  &entries, &count);
    // Only password and certificate entries are offered; an empty list gives
    // E_VQ_NO_ACCESS_MODE_AVAILABLE before any prompt shows.
    if (SUCCEEDED(hr) && count == 0)
        hr = E_VQ_NO_ACCESS_MODE_AVAILABLE;
    if (FAILED(hr)) {
        FreeAccessInfoArray(entries, count);
        return hr;
    }

    iEncryptionKey* key = accessFile->GetKeyPtr();
    std::vector<KEY_HANDLE> tried;
    KEY_HANDLE opened = 0;
    // Each round shows the prompt and tries the key it returns. Example: the user gives key A,
    // which fails to unwrap; A is noted and the prompt shows again. If it then returns A again,
    // the loop ends with E_VQ_CHECK_VECTOR_FAILED; if it returns B and B unwraps, B is the result.
    for (;;) {
        GUID chosen{};
        KEY_HANDLE handle = 0;
        hr = window.p->Run(windowFlags, entries, count, kPromptTimeoutMs, &chosen, &handle);
        if (FAILED(hr))
            break;
        if (handle == 0) {
            hr = E_UNEXPECTED;
            break;
        }
        // A prompt that hands back a key it was already given has nothing
        // new to offer: the last failure stands.
        bool again = false;
        for (KEY_HANDLE t : tried)
            again = again || t == handle;
        if (again) {
            hr = E_VQ_CHECK_VECTOR_FAILED;
            break;
        }
        const HRESULT opening =
            UnwrapContainerKey(service, wrappings.p, key, &chosen, handle, 0, unwrapFlags, nullptr);
        if ((options & kUnlockNoPasswordState) == 0) {
            uint32_t state = 0;
            const HRESULT stateHr = GetPasswordState(&state);
            // A failed state check ends the loop with its own error, even when the unwrap
            // succeeded; the handle is then released with the tried ones.
            if (FAILED(stateHr)) {
                tried.push_back(handle);
                hr = stateHr;
                break;
            }
            // A password that needs renewing would be handed to the prompt's
            // renewal step, which changes nothing here.
        }
        if (SUCCEEDED(opening)) {
            opened = handle;
            hr = S_OK;
            break;
        }
        tried.push_back(handle);
        hr = opening;
    }
    FreeAccessInfoArray(entries, count);
    // Every rejected key handle is released here; the successful one is handled below.
    for (KEY_HANDLE t : tried)
        service->ReleaseKey(t);
    // The file's key handle is released on failure, and also on success when the relock bit is in
    // unwrapFlags.
    if (FAILED(hr) || (unwrapFlags & kWindowRelockFlag) != 0) {
        if (key != nullptr && key->HasKeyHandle())
            key->ReleaseKeyHandle(service);
    }
    if (FAILED(hr)) {
        if (opened != 0)
            service->ReleaseKey(opened);
        return hr;
    }
    // Without an out pointer the opened handle is released, so the only effect is an unlocked file
    // key.
    if (keyHandle != nullptr)
        *keyHandle = opened;
    else
        service->ReleaseKey(opened);
    return S_OK;
}

// ---- New containers ----

HRESULT CPAF::SetupAccess(IVQCA* service, iEncryptionKey* containerKey,
                          iCtlWrappings* containerWrappings, uint32_t windowFlags,
                          iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                          BOOL unlockFirst, BOOL quiet, MandatoryAccessFilter filter,
                          void* filterContext, uint32_t listSetting, CountedString* keyBytes) {
    // Makes sure the file's key is open or that a new file exists, then generates the container
    // key, applies the mandatory accesses and adds an administrator indirect access to this file
    // under its name. keyBytes is filled only on success.
    if (keyBytes != nullptr)
        *keyBytes = nullptr;
    if (service == nullptr || containerKey == nullptr || containerWrappings == nullptr)
        return E_INVALIDARG;
    if (!loaded)
        return E_NOT_INITIALIZED;
    const bool noPrompt = context != nullptr && (context->flags & kVqSettingsNoPrompt) != 0;
    HRESULT hr = S_OK;
    // With unlockFirst a no-prompt context is an invalid argument. An existing file is unlocked
    // and a missing one created. Without unlockFirst only a missing file is created, and the
    // existing file is used in whatever lock state it is in.
    if (unlockFirst) {
        if (noPrompt)
            return E_INVALIDARG;
        if (exists)
            hr = Unlock(service, quiet ? kUnlockQuiet : 0, 0, windowFlags | kUnlockWindowFlag,
                        openWindow, context, nullptr);
        else
            hr = Create(service, windowFlags, openWindow, context);
    } else if (!exists) {
        if (noPrompt)
            return E_VQ_VQUA_PROMPT_FORBIDDEN;
        hr = Create(service, windowFlags, openWindow, context);
    }
    if (FAILED(hr))
        return hr;
    if (accessFile == nullptr)
        return E_UNEXPECTED;

    Counted bytes(true);
    hr = containerKey->Generate(service, TRUE);
    if (SUCCEEDED(hr))
        hr = containerKey->GetKeyBlob(bytes.out());
    if (SUCCEEDED(hr))
        hr = ApplyMandatoryAccesses(service, containerWrappings, containerKey, listSetting, filter,
                                    filterContext);
    if (SUCCEEDED(hr)) {
        // Unlike NamePart, this splits at both '/' and '\\': "keys\\my.kaf" gives "my.kaf".
        const WCHAR* name = path;
        for (const WCHAR* p = path; *p != 0; ++p)
            if (*p == L'/' || *p == L'\\')
                name = p + 1;
        hr = AddAccessFileAccess(service, containerWrappings, containerKey, accessFile, name,
                                 kAccessFlagAdministrator, nullptr, nullptr);
    }
    if (FAILED(hr))
        return hr;
    if (keyBytes != nullptr)
        *keyBytes = bytes.detach();
    return S_OK;
}

HRESULT CPAF::SetupContainerAccess(IVQCA* service, iEncryptionKey* containerKey,
                                   iCtlWrappings* containerWrappings, uint32_t windowFlags,
                                   iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                   BOOL unlockFirst, MandatoryAccessFilter filter,
                                   void* filterContext, uint32_t listSetting) {
    // Not quiet, and the container key blob is not handed out.
    return SetupAccess(service, containerKey, containerWrappings, windowFlags, openWindow, context,
                       unlockFirst, FALSE, filter, filterContext, listSetting, nullptr);
}

HRESULT CPAF::SetupContainerAccessGetKey(IVQCA* service, iEncryptionKey* containerKey,
                                         iCtlWrappings* containerWrappings, uint32_t windowFlags,
                                         iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                         BOOL unlockFirst, MandatoryAccessFilter filter,
                                         void* filterContext, uint32_t listSetting,
                                         CountedString* keyBytes) {
    // Not quiet; the caller receives the container key blob.
    return SetupAccess(service, containerKey, containerWrappings, windowFlags, openWindow, context,
                       unlockFirst, FALSE, filter, filterContext, listSetting, keyBytes);
}

HRESULT CPAF::SetupContainerAccessEx(IVQCA* service, iEncryptionKey* containerKey,
                                     iCtlWrappings* containerWrappings, uint32_t windowFlags,
                                     iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                     BOOL unlockFirst, BOOL quiet, MandatoryAccessFilter filter,
                                     void* filterContext, uint32_t listSetting,
                                     CountedString* keyBytes) {
    // The full form; the other two setup methods fill in its defaults.
    return SetupAccess(service, containerKey, containerWrappings, windowFlags, openWindow, context,
                       unlockFirst, quiet, filter, filterContext, listSetting, keyBytes);
}

// ---- Replacing the key ----

HRESULT CPAF::ReplaceKey(IVQCA* service, KEY_HANDLE keyHandle, const GUID* accessId, uint32_t flags,
                         BOOL) {
    // The trailing BOOL is ignored; the certificate case replaces by key handle with no DER bytes.
    return ReplaceWith(service, true, nullptr, keyHandle, accessId, flags, nullptr);
}

HRESULT CPAF::ReplaceKeyEx(IVQCA* service, CountedString der, KEY_HANDLE keyHandle,
                           const GUID* accessId, uint32_t flags, BOOL, const WCHAR* keyFilePath) {
    // The trailing BOOL is ignored; the replacement uses DER bytes, and the key file path is
    // stored after a successful save.
    return ReplaceWith(service, false, der, keyHandle, accessId, flags, keyFilePath);
}

// The change is made on the loaded access file; the file on disk changes only
// once the new key opened it and it is saved. A failure reloads the object,
// so that it mirrors the file on disk again.
HRESULT CPAF::ReplaceWith(IVQCA* service, bool byHandle, CountedString der, KEY_HANDLE keyHandle,
                          const GUID* accessId, uint32_t flags, const WCHAR* keyFilePath) {
    // Needs an existing file whose key is already open, because the new wrappings are made with
    // that key.
    if (service == nullptr)
        return E_INVALIDARG;
    if (!exists || accessFile == nullptr)
        return E_UNEXPECTED;
    iEncryptionKey* key = accessFile->GetKeyPtr();
    if (key == nullptr || !key->HasKeyHandle())
        return E_UNEXPECTED;
    ComRef<iCtlWrappings> wrappings;
    HRESULT hr = accessFile->GetWrappings(&wrappings.p);
    Counted label;
    if (SUCCEEDED(hr))
        hr = GetKeyIdentity(label.out(), nullptr);
    if (FAILED(hr))
        return hr;
    // With the process-wide re-wrap flag set the replaced access stays,
    // superseded by the new one.
    const uint32_t replaceFlags = GetRewrapFlag() != 0 ? kReplaceKeepSuperseded : 0;
    // Four replacement paths, one for each pairing of key kind with handle or DER input. Password
    // replacement by handle finds the access by its name rather than by wrappingId; any other kind
    // gives E_UNEXPECTED.
    if (keyKind == kAccessKindCertificate)
        hr = byHandle
                 ? ReplaceAccessKey(service, wrappings.p, key, &wrappingId, keyHandle, replaceFlags)
                 : ReplaceRsaAccessKey(service, wrappings.p, key, &wrappingId, der, replaceFlags);
    else if (keyKind == kAccessKindPassword)
        hr = byHandle ? ReplaceAccessForKeyHandle(service, wrappings.p, key, label.p, keyHandle,
                                                  replaceFlags)
                      : ReplacePasswordAccessKey(service, wrappings.p, key, &wrappingId, der,
                                                 replaceFlags);
    else
        return E_UNEXPECTED;
    // Unless the flags skip it, a clone of the changed file must open with the new key in
    // test-only mode. The access id given is tried first; when that fails, the id of the newest
    // password or certificate wrapping is tried.
    if (SUCCEEDED(hr) && !NoOpenCheck(flags)) {
        // A copy of the changed file, opened with the new key alone.
        ComRef<iAccessFile> probe;
        hr = CloneAccessFile(accessFile, &probe.p);
        ComRef<iCtlWrappings> probeWrappings;
        if (SUCCEEDED(hr))
            hr = probe.p->GetWrappings(&probeWrappings.p);
        if (SUCCEEDED(hr)) {
            const GUID* id = accessId != nullptr ? accessId : &wrappingId;
            hr = UnwrapContainerKey(service, probeWrappings.p, probe.p->GetKeyPtr(), id, keyHandle,
                                    0, kUnwrapTestOnly, nullptr);
            if (FAILED(hr) && id != &wrappingId) {
                ComRef<iCtlWrapping> replaced;
                if (SUCCEEDED(FindLatestWrapping(probeWrappings.p,
                                                 kAccessKindPassword | kAccessKindCertificate, TRUE,
                                                 &replaced.p))) {
                    GUID newId{};
                    replaced.p->GetId(&newId);
                    hr = UnwrapContainerKey(service, probeWrappings.p, probe.p->GetKeyPtr(), &newId,
                                            keyHandle, 0, kUnwrapTestOnly, nullptr);
                }
            }
        }
    }
    // The file on disk is overwritten only after the open check has passed.
    if (SUCCEEDED(hr))
        hr = accessFile->SaveToPath(path);
    // Reloading drops the in-memory change so the object matches the file on disk again.
    if (FAILED(hr)) {
        Reload();
        return hr;
    }
    // The remembered key file name is updated only after a successful save, and its result is
    // ignored.
    if (byHandle && keyKind == kAccessKindCertificate)
        SetKeyFileFromKey(service, keyHandle);
    if (!byHandle && keyFilePath != nullptr && accessId != nullptr)
        SetKeyFile(keyFilePath, accessId);
    Heap saved;
    if (SUCCEEDED(WideStrDup(path, saved.out())))
        AfterAccessFileSaved(accessFile, saved.p, 0);
    // Reloading picks up the new wrapping's id and time, and the reload's result becomes the
    // call's result.
    return Reload();
}

// ---- Saving ----

HRESULT CPAF::SaveAccessFile(iAccessFile* file, BOOL logFlag, void*) {
    // Saves any access file, not only the held one, to this object's path. With logFlag the file's
    // name, the held file, the saved file and the save result are passed to the command log, even
    // when the save failed.
    if (file == nullptr)
        return E_INVALIDARG;
    if (!loaded || path == nullptr)
        return E_NOT_INITIALIZED;
    HRESULT hr = file->SaveToPath(path);
    if (logFlag) {
        Counted name;
        file->GetName(name.out());
        LogAccessFileCommand(name.p, accessFile, file, hr);
    }
    if (FAILED(hr))
        return hr;
    Heap saved;
    hr = WideStrDup(path, saved.out());
    if (SUCCEEDED(hr))
        AfterAccessFileSaved(file, saved.p, 0);
    // Reload replaces the held file with what was just written, so a file passed in as accessFile
    // is released here and must not be used by the caller afterwards.
    const HRESULT reloaded = Reload();
    // A failed path copy is reported over the reload's result; the file is saved either way.
    return FAILED(hr) ? hr : reloaded;
}

// Runs the follow-up steps for any saved access file and always returns S_OK. Personal access
// files get their SHA-256 digest stored as PersonalKeyChecksum. Unless kAfterSaveNoBackup is set,
// the file is backed up, checked for sync and copied to the policy folders, with every result
// ignored.
HRESULT AfterAccessFileSaved(iAccessFile* file, const WCHAR* path, uint32_t flags) {
    if (path == nullptr)
        return S_OK;
    SyncNewPersonalAccessFile();
    if (file != nullptr && IsPersonalAccessFileName(path)) {
        Counted digest;
        RegKey misc;
        if (SUCCEEDED(file->GetDigest(kAfDigestSha256, digest.out())) &&
            SUCCEEDED(RegKeyCreate(&misc.h, kRegRootUserProduct, kMisc, kRegReadWrite)))
            RegValueSetBinary(&misc.h, L"PersonalKeyChecksum", digest.p, digest.size());
    }
    if ((flags & kAfterSaveNoBackup) == 0) {
        BackupPersonalAccessFile(path);
        Heap destination;
        uint32_t action = 0;
        CheckPersonalAccessSync(NamePart(path), TRUE, destination.out(), &action);
        CopyAccessFileToPolicyFolders(path);
    }
    return S_OK;
}

// Both outputs are optional. The file handed out is a clone, so changes to it reach the object
// only through SaveAccessFile. When the clone fails, a path copy already made stays with the
// caller.
HRESULT CPAF::GetAccessFile(CountedString* filePath, iAccessFile** file) {
    if (filePath != nullptr)
        *filePath = nullptr;
    if (file != nullptr)
        *file = nullptr;
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (filePath != nullptr && path != nullptr) {
        const HRESULT hr = ToCounted(path, filePath);
        if (FAILED(hr))
            return hr;
    }
    if (file != nullptr) {
        if (accessFile == nullptr)
            return E_NOTFOUND;
        return CloneAccessFile(accessFile, file);
    }
    return S_OK;
}

HRESULT CPAF::GetFileName(CountedString* name) {
    if (name == nullptr)
        return E_INVALIDARG;
    *name = nullptr;
    if (!loaded || path == nullptr)
        return E_NOT_INITIALIZED;
    // A path ending in '/' has no name part and gives E_UNEXPECTED.
    const WCHAR* part = NamePart(path);
    if (part[0] == 0)
        return E_UNEXPECTED;
    return ToCounted(part, name);
}

// Clears both outputs and checks the object's state, then always answers E_NOTIMPL for a loaded
// existing file.
HRESULT CPAF::GetHostValues(uint32_t, uint32_t* first, uint32_t* second) {
    if (first != nullptr)
        *first = 0;
    if (second != nullptr)
        *second = 0;
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (!exists)
        return E_UNEXPECTED;
    return E_NOTIMPL;
}

// Same checks as GetHostValues, then E_NOTIMPL.
HRESULT CPAF::HostCheck(uint32_t) {
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (!exists)
        return E_UNEXPECTED;
    return E_NOTIMPL;
}

HRESULT CPAF::Backup() {
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (!exists || path == nullptr)
        return E_NOTFOUND;
    const HRESULT hr = BackupPersonalAccessFile(path);
    return FAILED(hr) ? hr : S_OK;
}

// Runs only when the expected file is missing and automatic renaming is enabled. The last recorded
// file name, when it differs from the current name ignoring case and is a plain name, is loaded;
// the file is then saved into the personal folder under the current name and reloaded.
HRESULT CPAF::AdoptRenamedFile(BOOL* adopted) {
    if (adopted == nullptr)
        return E_INVALIDARG;
    *adopted = FALSE;
    if (!loaded || path == nullptr)
        return E_NOT_INITIALIZED;
    if (exists)
        return E_EXISTS;
    if (!GetReservedBool(kReservedEnableAutomaticKafRename))
        return S_OK;
    Heap last;
    {
        RegKey misc;
        DWORD type = 0;
        if (SUCCEEDED(RegKeyOpen(&misc.h, kRegRootUserProduct, kMisc, kRegRead)))
            RegValueGetString(&misc.h, L"LastExistingPersonalKafName", last.out(), &type);
    }
    const WCHAR* current = NamePart(path);
    if (current[0] == 0)
        return E_INTERNAL;
    if (last.p == nullptr || last.p[0] == 0 || wcscasecmp(last.p, current) == 0)
        return S_OK;
    // The old name comes from the store: only a plain file name is looked up.
    if (wcschr(last.p, L'/') != nullptr || wcscmp(last.p, L"..") == 0)
        return S_OK;
    ComRef<iAccessFile> file;
    HRESULT hr = LoadAccessFileFromLocation(last.p, nullptr, kAdoptLoadFlags, nullptr, nullptr,
                                            &file.p, nullptr, kAfSourceNone);
    // A file that is also missing under its old name is not an error: nothing is adopted.
    if (hr == E_FILE_NOT_FOUND)
        return S_OK;
    if (FAILED(hr))
        return hr;
    Counted display, oldLabel, newLabel;
    // The display name is changed only when it is still the label derived from the old file name.
    // Example: a file last recorded as "old.kaf" and labelled from that name takes the label
    // derived from "new.kaf".
    if (SUCCEEDED(file.p->GetName(display.out())) && display.p != nullptr &&
        SUCCEEDED(GetPersonalAccessLabel(last.p, oldLabel.out())) &&
        wcscasecmp(display.p, oldLabel.p) == 0 &&
        SUCCEEDED(GetPersonalAccessLabel(current, newLabel.out())))
        file.p->SetName(newLabel.p);
    Counted folder;
    if (FAILED(EnsurePersonalFolder(0, folder.out())))
        return E_UNEXPECTED;
    Heap target;
    hr = PathJoin(folder.p, current, target.out());
    if (SUCCEEDED(hr))
        hr = file.p->SaveToPath(target.p);
    if (FAILED(hr))
        return hr;
    // The adopted file gets the same after-save steps as any save, including the backup and the
    // policy-folder copies.
    AfterAccessFileSaved(file.p, target.p, 0);
    hr = Reload();
    if (FAILED(hr))
        return hr;
    *adopted = TRUE;
    return S_OK;
}

// ---- Opening containers through the file ----

// The file's private key, deciphered with its opened key, opens the
// container's indirect access for this file (whose id is the key's).
HRESULT CPAF::OpenContainerKey(IVQCA* service, iCtlWrappings* containerWrappings,
                               iEncryptionKey* containerKey, uint32_t options, uint32_t flags) {
    // accessFile is not checked here; callers ensure it is non-null. The imported private key's
    // GUID is the id of the container's indirect access for this file, so that GUID selects the
    // wrapping to unwrap.
    iEncryptionKey* key = accessFile->GetKeyPtr();
    if (key == nullptr || !key->HasKeyHandle())
        return E_UNEXPECTED;
    Counted keyBytes, privateKey;
    personal::ServiceKey privateHandle(service);
    HRESULT hr = accessFile->GetKeyMaterial(keyBytes.out(), privateKey.out());
    if (SUCCEEDED(hr))
        hr = service->ImportRsaKey(key->GetAlgorithm(), keyBytes.p, key->GetKeyHandle(),
                                   privateKey.p, &privateHandle.handle);
    GUID id{};
    if (SUCCEEDED(hr))
        hr = service->GetKeyGuid(privateHandle.handle, reinterpret_cast<uint8_t*>(&id));
    if (SUCCEEDED(hr))
        hr = UnwrapWrapping(service, containerWrappings, containerKey, &id, privateHandle.handle,
                            options, flags, nullptr);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CPAF::UnwrapWithPasswordAccess(IVQCA* service, iCtlWrappings* containerWrappings,
                                       iEncryptionKey* containerKey, uint32_t options,
                                       uint32_t flags) {
    if (service == nullptr || containerWrappings == nullptr || containerKey == nullptr)
        return E_INVALIDARG;
    if (!loaded)
        return E_NOT_INITIALIZED;
    // Only password files are accepted; the open goes through the file's private key rather than
    // the password itself.
    if (keyKind != kAccessKindPassword || accessFile == nullptr)
        return E_UNEXPECTED;
    return OpenContainerKey(service, containerWrappings, containerKey, options, flags);
}

HRESULT CPAF::UnwrapWithRescueEntries(IVQCA* service, iCtlWrappings* containerWrappings,
                                      iEncryptionKey* containerKey, uint32_t flags) {
    if (service == nullptr || containerWrappings == nullptr || containerKey == nullptr)
        return E_INVALIDARG;
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (accessFile == nullptr)
        return E_UNEXPECTED;
    ComRef<iCtlSos> sos;
    ComRef<iCtlWrappings> own;
    if (FAILED(accessFile->GetSos(&sos.p)) || sos.p == nullptr ||
        FAILED(accessFile->GetWrappings(&own.p)))
        return E_VQ_CHECK_VECTOR_FAILED;
    // Rescue entries are indexed from 1 up to GetCount, which is read again each round. Entries
    // whose id is not among the file's own wrappings are skipped, and the first successful open
    // returns S_OK. When none succeeds, the result is E_VQ_CHECK_VECTOR_FAILED.
    for (uint32_t i = 1; i <= sos.p->GetCount(); ++i) {
        GUID entryId{};
        if (FAILED(sos.p->GetAt(i, &entryId, nullptr, nullptr)) ||
            FAILED(own.p->Find(&entryId, nullptr, nullptr)))
            continue;
        if (SUCCEEDED(OpenContainerKey(service, containerWrappings, containerKey, 0, flags)))
            return S_OK;
    }
    return E_VQ_CHECK_VECTOR_FAILED;
}

// The new password replaces the access on a clone, and SaveAccessFile then writes it and reloads.
// The held file is never changed, so a failure needs no reload. keyHandle receives whatever
// ReplacePasswordAccess hands out.
HRESULT CPAF::ChangePassword(IVQCA* service, KEY_HANDLE newPasswordKey, const WCHAR* newPassword,
                             KEY_HANDLE* keyHandle) {
    if (keyHandle != nullptr)
        *keyHandle = 0;
    if (service == nullptr)
        return E_INVALIDARG;
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (!exists || accessFile == nullptr || keyKind != kAccessKindPassword)
        return E_UNEXPECTED;
    ComRef<iAccessFile> copy;
    HRESULT hr = CloneAccessFile(accessFile, &copy.p);
    ComRef<iCtlWrappings> wrappings;
    if (SUCCEEDED(hr))
        hr = copy.p->GetWrappings(&wrappings.p);
    Counted label;
    if (SUCCEEDED(hr))
        hr = GetKeyIdentity(label.out(), nullptr);
    if (SUCCEEDED(hr))
        hr = ReplacePasswordAccess(service, wrappings.p, copy.p->GetKeyPtr(), label.p,
                                   newPasswordKey, newPassword, nullptr, keyHandle, 0);
    if (SUCCEEDED(hr))
        hr = SaveAccessFile(copy.p, FALSE, nullptr);
    return hr;
}

// ---- Rescue and mandatory accesses ----

// The file's key, opened when it is locked (the prompt may show, never a
// password-state check).
HRESULT CPAF::OpenOwnKey(const VQUI_Settings* context, IVQCA* service) {
    // accessFile must be non-null; callers check it. An open key is left as it is.
    iEncryptionKey* key = accessFile->GetKeyPtr();
    if (key == nullptr)
        return E_UNEXPECTED;
    if (key->HasKeyHandle())
        return S_OK;
    // The caller's settings are copied with the no-prompt bit cleared, or zeroed settings are used
    // when there are none, so Unlock's no-prompt refusal cannot stop this call.
    VQUI_Settings asking = context != nullptr ? *context : VQUI_Settings{nullptr, nullptr, 0};
    asking.flags &= ~kVqSettingsNoPrompt;
    return Unlock(service, kUnlockNoPasswordState, 0, 0, nullptr, &asking, nullptr);
}

// Returns S_FALSE when the rescue access is current. With checkOnly it returns S_OK to report that
// an update is due. Otherwise the key is opened when needed, the rescue wrapping is refreshed, and
// the file is saved.
HRESULT CPAF::UpdateRescueAccess(const VQUI_Settings* context, IVQCA* service, BOOL checkOnly) {
    if (service == nullptr)
        return E_INVALIDARG;
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (!exists || accessFile == nullptr)
        return E_UNEXPECTED;
    BOOL mustUpdate = FALSE, needsKey = FALSE, stale = FALSE;
    HRESULT hr = CheckRescueAccessState(service, accessFile, &mustUpdate, &needsKey, &stale);
    if (FAILED(hr))
        return hr;
    if (!mustUpdate && !stale)
        return S_FALSE;
    if (checkOnly)
        return S_OK;
    if (needsKey || stale) {
        hr = OpenOwnKey(context, service);
        if (FAILED(hr))
            return hr;
    }
    hr = RefreshRescueWrapping(service, accessFile, nullptr);
    // A failed refresh may have half changed the held file; reloading restores it from disk.
    if (FAILED(hr)) {
        Reload();
        return hr;
    }
    // S_FALSE from the refresh means nothing changed, so no save is made.
    if (hr == S_FALSE)
        return S_OK;
    return SaveAccessFile(accessFile, TRUE, nullptr);
}

HRESULT CPAF::UpdateMandatoryAccesses(const VQUI_Settings* context, IVQCA* service,
                                      IUnknown* mandatoryManager, BOOL checkOnly) {
    if (service == nullptr)
        return E_INVALIDARG;
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (!exists || accessFile == nullptr)
        return E_UNEXPECTED;
    ComRef<iVQKI_MAND_Manager> manager;
    HRESULT hr = S_OK;
    // A caller's manager is used as it is; one created here reads its members from the
    // mandatory-members setting.
    if (mandatoryManager != nullptr) {
        hr = As(mandatoryManager, IID_iVQKI_MAND_Manager, &manager.p);
    } else {
        hr = CreateMandatoryManager(IID_iVQKI_MAND_Manager, reinterpret_cast<void**>(&manager.p));
        if (SUCCEEDED(hr))
            hr = manager.p->SetPolicyIndex(kSettingMandatoryMembers);
    }
    if (FAILED(hr))
        return hr;
    ComRef<iCtlWrappings> wrappings;
    hr = accessFile->GetWrappings(&wrappings.p);
    if (SUCCEEDED(hr))
        hr = manager.p->CheckAccesses(wrappings.p, nullptr);
    // S_OK from the check means the accesses already match, reported as S_FALSE. Only the "differ"
    // error goes on; any other result is returned as it is.
    if (hr == S_OK)
        return S_FALSE;
    if (hr != E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER)
        return hr;
    if (checkOnly)
        return S_OK;
    hr = OpenOwnKey(context, service);
    if (FAILED(hr))
        return hr;
    iEncryptionKey* key = accessFile->GetKeyPtr();
    // When prompts are allowed, the accesses are applied first to a cloned wrapping set, and the
    // warning shows the current set beside the resulting one. A failure there, in the warning
    // included, returns before the held file is touched.
    if (context == nullptr || (context->flags & kVqSettingsNoPrompt) == 0) {
        // The user sees the accesses before and after, computed on a copy.
        ComRef<iCtlObject> object;
        ComRef<IUnknown> cloned;
        ComRef<iCtlWrappings> after;
        hr = As(wrappings.p, IID_iCtlObject, &object.p);
        if (SUCCEEDED(hr))
            hr = object.p->Clone(&cloned.p);
        if (SUCCEEDED(hr))
            hr = As(cloned.p, IID_iCtlWrappings, &after.p);
        if (SUCCEEDED(hr))
            hr = manager.p->ApplyAccesses(service, after.p, key);
        if (SUCCEEDED(hr)) {
            WalkAccessTree(after.p, nullptr, 0, nullptr, kAfSourceNone);
            hr = ShowMandatoryWarning(wrappings.p, after.p);
        }
        if (FAILED(hr))
            return hr;
    }
    // Saved only when every access was applied: a failure half way must not
    // cost the file the recovery and administrator accesses it had.
    hr = manager.p->ApplyAccesses(service, wrappings.p, key);
    // A failure on the held wrappings reloads the file from disk, so the object never keeps a
    // half-applied set.
    if (FAILED(hr)) {
        Reload();
        return hr;
    }
    return SaveAccessFile(accessFile, TRUE, nullptr);
}

// The first argument is ignored. A locked file is unlocked when a service is given, and an unlock
// failure is returned; after that the answer is always E_NOTIMPL.
HRESULT CPAF::CheckCertificateTrust(const void*, IVQCA* service) {
    if (!loaded)
        return E_NOT_INITIALIZED;
    if (!exists || accessFile == nullptr)
        return E_UNEXPECTED;
    iEncryptionKey* key = accessFile->GetKeyPtr();
    if (key != nullptr && !key->HasKeyHandle() && service != nullptr) {
        const HRESULT hr = Unlock(service, 0, 0, 0, nullptr, nullptr, nullptr);
        if (FAILED(hr))
            return hr;
    }
    return E_NOTIMPL;
}

// The new service is AddRef'ed before the old one is released, so passing the current service
// again is harmless. A null service clears it, and Clear then can no longer release the file's key
// handle.
HRESULT CPAF::SetCryptoService(IVQCA* service) {
    if (service != nullptr)
        service->AddRef();
    if (cryptoService != nullptr)
        cryptoService->Release();
    cryptoService = service;
    return S_OK;
}
