// The routines both personal-access objects share: the personal access
// file's name, the personal folder, the key-file copy and the prompts.
#include "personal/UserAccess.h"

#include <sys/stat.h>

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "config/registry.h"
#include "config/settings.h"
#include "crypto/memory.h"
#include "personal/internal/holders.h"
#include "personal/internal/prompts.h"
#include "pki/certapi.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "runtime/textformats.h"

using personal::Counted;
using personal::Heap;
using personal::RegKey;

namespace {

constexpr uint32_t kTextPersonalTitle = 0x7000A;
constexpr uint32_t kTextPersonalFirstLine = 0x7000B;
constexpr uint32_t kTextPersonalOtherLines = 0x7000C;
// Ten minutes, passed to the prompt window's Run as its timeout.
constexpr uint32_t kPromptTimeoutMs = 600000;

// Subkey of the user product key holding the LastPersonalKafName, LastPersonalKafRule and
// PersonalPfxName values.
const WCHAR kMisc[] = L"Misc";
// Subkey of the user product key with one child per key id, each naming its copied key file in a
// KeyFile value.
const WCHAR kLastKas[] = L"LastKas";

// Owns the array PropListParse returns and frees it with its count when the scope ends, on every
// return path of BuildPersonalAccessFileName.
struct PropItems {
    PropListItem** items = nullptr;
    uint32_t count = 0;
    ~PropItems() { PropListFreeItems(items, count); }
};

// The text of the rule: "AD", else "OTHER", else the first entry without a
// value, else the first value.
const WCHAR* PickRuleText(PropListItem* const* items, uint32_t count) {
    const WCHAR* ad = PropListFindValue(L"AD", items, count);
    if (ad != nullptr)
        return ad;
    const WCHAR* other = PropListFindValue(L"OTHER", items, count);
    if (other != nullptr)
        return other;
    // An entry with a name but no value counts as a bare text; the first such entry wins over
    // later ones.
    for (uint32_t i = 0; i < count; ++i)
        if (items[i]->value == nullptr && items[i]->name != nullptr)
            return items[i]->name;
    // Reached when no bare entry exists: the first entry's value, or null when the list is empty
    // or that value is absent.
    return count != 0 ? items[0]->value : nullptr;
}

// Case-insensitive test of the text from the last dot, so "a.KAF" matches while "a.kaf.bak" does
// not.
bool EndsWithKaf(const WCHAR* name) {
    const WCHAR* dot = wcsrchr(name, L'.');
    return dot != nullptr && wcscasecmp(dot, L".kaf") == 0;
}

// Fails with E_INTERNAL only when the policy lookup gives no string; an empty string still
// succeeds.
HRESULT PolicyText(uint32_t setting, uint32_t expand, Heap* text) {
    *text->out() = GetPolicyString(setting, expand, 0);
    return text->p != nullptr ? S_OK : E_INTERNAL;
}

// The folder of PersonalAccessFileLocation, expanded; E_VQ_VQUA_NO_PERSONAL_LOCATION
// when it is empty.
HRESULT PersonalLocation(Heap* folder) {
    *folder->out() = GetPolicyString(kSettingPersonalAccessFileLocation, 1, 0);
    if (folder->p == nullptr || folder->p[0] == 0)
        return E_VQ_VQUA_NO_PERSONAL_LOCATION;
    return S_OK;
}

// A null copy is reported as out of memory.
HRESULT ToCounted(const WCHAR* text, CountedString* out) {
    *out = CountedStringDup(text);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// A regular file's whole content written with mode 0600 (a key file).
HRESULT CopyPrivateFile(const WCHAR* source, const WCHAR* destination) {
    struct stat info;
    HRESULT hr = StatPath(source, &info);
    if (FAILED(hr))
        return hr;
    // Anything other than a regular file, such as a directory, is refused before any reading.
    if (!S_ISREG(info.st_mode))
        return E_DENIED;
    Counted data(true);
    hr = ReadWholeFileCountedString(source, data.out());
    if (SUCCEEDED(hr))
        hr = WriteWholeFileWithMode(destination, data.p, data.size(), 0600);
    return hr;
}

// Builds a prompt through the user-interaction table: a missing entry gives E_NOTIMPL, and a
// success that yields no object gives E_UNEXPECTED, so a caller can rely on a non-null prompt on
// success.
HRESULT OpenPrompt(iKfsOpenPrompt** prompt) {
    *prompt = nullptr;
    const KfsUserInteraction* user = GetKfsUserInteraction();
    if (user->CreateOpenWnd == nullptr)
        return E_NOTIMPL;
    HRESULT hr = user->CreateOpenWnd(prompt);
    if (SUCCEEDED(hr) && *prompt == nullptr)
        hr = E_UNEXPECTED;
    return hr;
}

// Asks the table for the window flags with 0, or uses 0 when the table has no such entry.
uint32_t OpenWndFlags() {
    const KfsUserInteraction* user = GetKfsUserInteraction();
    return user->GetOpenWndFlags != nullptr ? user->GetOpenWndFlags(0) : 0;
}

// Runs the prompt for one access; the handle is the caller's.
HRESULT RunPrompt(const VQCA_AccessInfo* access, uint32_t windowFlags, iKfsOpenPrompt* openWindow,
                  const VQUI_Settings* context, KEY_HANDLE* keyHandle) {
    if (openWindow == nullptr || keyHandle == nullptr)
        return E_INVALIDARG;
    *keyHandle = 0;
    // Settings flagged kVqSettingsNoPrompt refuse before any window appears; a null context allows
    // the prompt.
    if (context != nullptr && (context->flags & kVqSettingsNoPrompt) != 0)
        return E_VQ_VQUA_PROMPT_FORBIDDEN;
    GUID opened{};
    KEY_HANDLE handle = 0;
    // One access and the ten-minute timeout; the id of the opened access is discarded and only the
    // key handle is kept.
    HRESULT hr = openWindow->Run(windowFlags, access, 1, kPromptTimeoutMs, &opened, &handle);
    if (FAILED(hr))
        return hr;
    // A successful run without a handle is treated as an error, so *keyHandle is non-zero exactly
    // when S_OK is returned.
    if (handle == 0)
        return E_UNEXPECTED;
    *keyHandle = handle;
    return S_OK;
}

} // namespace

// The private folder: its missing ancestors like their parent, the folder
// itself 0700 (it holds the user's key files).
HRESULT EnsurePrivateFolder(const WCHAR* path) {
    if (path == nullptr || path[0] == 0)
        return E_INVALIDARG;
    // An existing folder is accepted as it is; its mode is not changed to 0700.
    if (IsExistingDir(path))
        return S_OK;
    Heap parent;
    HRESULT hr = PathGetParent(path, parent.out());
    // The parent chain is created only when it is missing, and E_EXISTS from that step is
    // tolerated, so a chain that appears between the check and the creation does not fail the
    // call.
    if (SUCCEEDED(hr) && !IsExistingDir(parent.p))
        hr = CreateDirTreeLikeParent(parent.p);
    if (FAILED(hr) && hr != E_EXISTS)
        return hr;
    hr = MakeDirAsParentOwner(path, 0700);
    if (FAILED(hr) && IsExistingDir(path))
        return S_OK; // made meanwhile
    return hr;
}

// ---- Names ----

HRESULT BuildPersonalAccessFileName(const WCHAR* ruleText, CountedString* name) {
    if (name == nullptr)
        return E_INVALIDARG;
    *name = nullptr;
    PropItems list;
    // A null rule is parsed as the empty string rather than rejected.
    HRESULT hr = PropListParse(ruleText != nullptr ? ruleText : L"", &list.items, &list.count,
                               PROPLIST_LITERAL_BACKSLASH, 0, 0);
    if (FAILED(hr))
        return hr;
    if (list.count == 0)
        return E_VQ_VQUA_CANNOT_COMPUTE_PAL_FILE_NAME;
    const WCHAR* text = PickRuleText(list.items, list.count);
    if (text == nullptr)
        return E_VQ_VQUA_CANNOT_COMPUTE_PAL_FILE_NAME;
    Heap expanded;
    // The name fails if expansion fails or if any '%' is left afterwards, so an unexpanded
    // variable never ends up in the file name.
    if (FAILED(ExpandEnvVars(text, 0, expanded.out())) || expanded.p == nullptr ||
        wcschr(expanded.p, L'%') != nullptr)
        return E_VQ_VQUA_CANNOT_COMPUTE_PAL_FILE_NAME;
    std::wstring result(expanded.p);
    // Example: an expanded "user" becomes "user.kaf", while "user.KAF" is kept as it stands.
    if (!EndsWithKaf(result.c_str()))
        result += L".kaf";
    // Characters that are not allowed in file names become spaces, e.g. "a/b:c.kaf" gives "a b
    // c.kaf".
    for (WCHAR& c : result)
        if (c != 0 && wcschr(L"\"*/:<>?\\|", c) != nullptr)
            c = L' ';
    return ToCounted(result.c_str(), name);
}

HRESULT GetPersonalAccessFileName(BOOL useStored, CountedString* name) {
    if (name == nullptr)
        return E_INVALIDARG;
    *name = nullptr;
    RegKey product;
    // Failing to open the product key does not end the call: the name is still built from policy
    // but is neither read from nor stored in the registry.
    HRESULT hr = RegKeyCreate(&product.h, kRegRootUserProduct, nullptr, kRegAllAccess);
    Heap stored;
    if (SUCCEEDED(hr)) {
        RegKey misc;
        DWORD type = 0;
        if (SUCCEEDED(RegKeyOpenIn(&misc.h, &product.h, kMisc, kRegRead)))
            RegValueGetString(&misc.h, L"LastPersonalKafName", stored.out(), &type);
    }
    // With useStored, the last built name wins over the policy rule, so a changed rule takes
    // effect only after a call with useStored FALSE stores the new name.
    if (useStored && stored.p != nullptr && stored.p[0] != 0)
        return ToCounted(stored.p, name);

    Heap rule;
    if (FAILED(PolicyText(kSettingPersonalAccessFileName, 0, &rule)))
        return E_INTERNAL;
    Counted built;
    hr = BuildPersonalAccessFileName(rule.p, built.out());
    // When the rule cannot be built, the stored name serves as a fallback even if useStored was
    // FALSE.
    if (FAILED(hr)) {
        if (stored.p != nullptr && stored.p[0] != 0)
            return ToCounted(stored.p, name);
        return E_VQ_VQUA_CANNOT_COMPUTE_PAL_FILE_NAME;
    }
    // The rule is written only after the name write succeeded; failures here do not fail the call.
    if (product.h != 0) {
        RegKey misc;
        if (SUCCEEDED(RegKeyCreateIn(&misc.h, &product.h, kMisc, kRegReadWrite)) &&
            SUCCEEDED(RegValueSetString(&misc.h, L"LastPersonalKafName", built.p)))
            RegValueSetString(&misc.h, L"LastPersonalKafRule", rule.p);
    }
    *name = built.detach();
    return S_OK;
}

// Compares only the part after the last '/', ignoring case; a path ending in '/' is compared
// whole.
BOOL IsPersonalAccessFileName(const WCHAR* path) {
    if (path == nullptr)
        return FALSE;
    Counted name;
    // Uses the stored name first, so the test follows the file name last recorded rather than the
    // current rule.
    if (FAILED(GetPersonalAccessFileName(TRUE, name.out())) || name.p == nullptr)
        return FALSE;
    const WCHAR* slash = wcsrchr(path, L'/');
    const WCHAR* part = slash != nullptr && slash[1] != 0 ? slash + 1 : path;
    return wcscasecmp(part, name.p) == 0 ? TRUE : FALSE;
}

// Without a name the label is the effective user name; otherwise it is the name without its last
// extension, e.g. "team.access.kaf" gives "team.access".
HRESULT GetPersonalAccessLabel(const WCHAR* name, CountedString* label) {
    if (label == nullptr)
        return E_INVALIDARG;
    *label = nullptr;
    if (name == nullptr || name[0] == 0)
        return GetEffectiveUserName(label);
    const WCHAR* dot = wcsrchr(name, L'.');
    const size_t length = dot != nullptr ? static_cast<size_t>(dot - name) : wcslen(name);
    *label = CountedStringAllocLen(name, length);
    return *label != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---- The personal folder and the key-file copy ----

HRESULT EnsurePersonalFolder(uint32_t, CountedString* path) {
    if (path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    Heap folder;
    // The first argument is ignored: the folder comes from policy, is created when missing, and
    // its expanded path is returned.
    HRESULT hr = PersonalLocation(&folder);
    if (SUCCEEDED(hr))
        hr = EnsurePrivateFolder(folder.p);
    if (FAILED(hr))
        return hr;
    return ToCounted(folder.p, path);
}

// Always builds the name from the rule (useStored FALSE), which also refreshes the stored name,
// and creates the personal folder as a side effect.
HRESULT GetDefaultPersonalAccessFilePath(CountedString* path, CountedString* name) {
    if (path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    if (name != nullptr)
        *name = nullptr;
    Counted fileName, folder;
    HRESULT hr = GetPersonalAccessFileName(FALSE, fileName.out());
    if (SUCCEEDED(hr))
        hr = EnsurePersonalFolder(0, folder.out());
    Heap joined;
    if (SUCCEEDED(hr))
        hr = PathJoin(folder.p, fileName.p, joined.out());
    if (SUCCEEDED(hr))
        hr = ToCounted(joined.p, path);
    // The name is handed out only when the whole path succeeded; on failure both outputs stay
    // null.
    if (SUCCEEDED(hr) && name != nullptr)
        *name = fileName.detach();
    return hr;
}

HRESULT CopyKeyFileToPersonalFolder(const WCHAR* keyFilePath, const GUID* keyId,
                                    CountedString* copyPath) {
    if (keyFilePath == nullptr || keyId == nullptr || copyPath == nullptr)
        return E_INVALIDARG;
    *copyPath = nullptr;
    // A reserved setting can turn the copy off; S_FALSE then leaves *copyPath null, which
    // StoreKeyFileCopy treats as nothing to record.
    if (GetReservedBool(kReservedDisableKeyFileCopy))
        return S_FALSE;
    Heap folder;
    HRESULT hr = PersonalLocation(&folder);
    if (FAILED(hr))
        return hr;
    const WCHAR* fileName = PathFileNamePart(keyFilePath);
    // Rejects an empty name and the two directory entries, so the join cannot point at the folder
    // itself or its parent.
    if (fileName == nullptr || fileName[0] == 0 || wcscmp(fileName, L".") == 0 ||
        wcscmp(fileName, L"..") == 0)
        return E_INVALID_NAME;
    Heap destination;
    hr = PathJoin(folder.p, fileName, destination.out());
    // A key file that already sits at the destination is not copied onto itself, but it is still
    // recorded below.
    if (SUCCEEDED(hr) && wcscmp(keyFilePath, destination.p) != 0) {
        hr = CopyPrivateFile(keyFilePath, destination.p);
        // An E_EXISTS result counts as success, keeping whatever file is already at the
        // destination.
        if (hr == E_EXISTS)
            hr = S_OK;
    }
    if (FAILED(hr))
        return hr;

    RegKey lastKas, entry;
    hr = RegKeyCreate(&lastKas.h, kRegRootUserProduct, kLastKas, kRegAllAccess);
    Heap idText;
    if (SUCCEEDED(hr)) {
        idText.p = FormatGuidAlloc(*keyId);
        hr = idText.p != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
        // Any earlier entry for this key id is removed first, and a failed removal is ignored, so
        // the subkey is rebuilt with only the new KeyFile value.
        RegKeyDeleteTree(&lastKas.h, idText.p);
        hr = RegKeyCreateIn(&entry.h, &lastKas.h, idText.p, kRegAllAccess);
    }
    if (SUCCEEDED(hr))
        hr = RegValueSetString(&entry.h, L"KeyFile", destination.p);
    if (FAILED(hr))
        return hr;
    return ToCounted(destination.p, copyPath);
}

HRESULT StoreKeyFileCopy(const WCHAR* keyFilePath, const GUID* keyId, CountedString* fileName) {
    if (fileName == nullptr)
        return E_INVALIDARG;
    *fileName = nullptr;
    RegKey product;
    HRESULT hr = RegKeyCreate(&product.h, kRegRootUserProduct, nullptr, kRegAllAccess);
    Counted folder, copy;
    if (SUCCEEDED(hr))
        hr = EnsurePersonalFolder(0, folder.out());
    if (SUCCEEDED(hr))
        hr = CopyKeyFileToPersonalFolder(keyFilePath, keyId, copy.out());
    if (FAILED(hr))
        return hr;
    // A disabled copy arrives as success with no path and is returned as S_OK with *fileName null
    // and no PersonalPfxName written.
    if (copy.p == nullptr)
        return S_OK;
    Counted name;
    hr = ToCounted(PathFileNamePart(copy.p), name.out());
    RegKey misc;
    if (SUCCEEDED(hr))
        hr = RegKeyCreateIn(&misc.h, &product.h, kMisc, kRegReadWrite);
    if (SUCCEEDED(hr))
        hr = RegValueSetString(&misc.h, L"PersonalPfxName", name.p);
    if (SUCCEEDED(hr))
        *fileName = name.detach();
    return hr;
}

HRESULT StoreKeyFileOfKey(IVQCA* service, KEY_HANDLE keyHandle, CountedString* fileName) {
    if (service == nullptr || fileName == nullptr)
        return E_INVALIDARG;
    *fileName = nullptr;
    personal::KeyInfo info;
    HRESULT hr = service->GetKeyInfo(keyHandle, &info.r);
    if (FAILED(hr))
        return hr;
    // recordValues[1]: how the key was presented (2: a key file, secondText its path).
    if (info.r.recordValues[1] != 2 || info.r.secondText == nullptr)
        return S_FALSE;
    // Only keys presented from a key file get their file copied; the raw key id is read as a GUID
    // for the LastKas entry.
    return StoreKeyFileCopy(info.r.secondText, reinterpret_cast<const GUID*>(info.r.keyId),
                            fileName);
}

// ---- Prompts ----

HRESULT CreatePersonalOpenWnd(IVQCA* service, const WCHAR* title, const WCHAR* text,
                              iKfsOpenPrompt** openWindow, uint32_t* windowFlags) {
    if (service == nullptr || openWindow == nullptr)
        return E_INVALIDARG;
    *openWindow = nullptr;
    ComRef<iKfsOpenPrompt> made;
    HRESULT hr = OpenPrompt(&made.p);
    if (SUCCEEDED(hr))
        hr = made.p->Initialize(service, nullptr);
    Heap madeTitle, first, other;
    // A default title is built only when none is given: the catalogue title after a product-name
    // marker, which is then expanded.
    if (SUCCEEDED(hr) && title == nullptr) {
        Heap part;
        part.p = LoadCatalogString(kTextPersonalTitle);
        hr = part.p != nullptr ? FormatAlloc(madeTitle.out(), L"#vq##PRODUCTNAME# - %ls", part.p)
                               : E_OUTOFMEMORY;
        if (SUCCEEDED(hr)) {
            // A null result from the expansion is treated as out of memory.
            madeTitle.p =
                ExpandProductNameMarker(madeTitle.p, static_cast<uint32_t>(wcslen(madeTitle.p)));
            hr = madeTitle.p != nullptr ? S_OK : E_OUTOFMEMORY;
        }
    }
    if (SUCCEEDED(hr) && text == nullptr) {
        first.p = LoadCatalogString(kTextPersonalFirstLine);
        hr = first.p != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
        // The other-lines text is loaded even when the caller gives a text, and it fills both the
        // third and the fourth slot.
        other.p = LoadCatalogString(kTextPersonalOtherLines);
        hr = other.p != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr))
        hr = made.p->SetTexts(title != nullptr ? title : madeTitle.p,
                              text != nullptr ? text : first.p, other.p, other.p,
                              GetPolicyBool(kSettingConstantOpenTitle));
    if (FAILED(hr))
        return hr;
    // The flags come from the interaction table, not from the prompt just made.
    if (windowFlags != nullptr)
        *windowFlags = OpenWndFlags();
    *openWindow = made.detach();
    return S_OK;
}

namespace personal {

// Like CreatePersonalOpenWnd, except that the name fills the second text slot (empty when null),
// the catalogue text the third and null the fourth, and the title is the plain catalogue title
// without the product prefix.
HRESULT PrepareNamedPrompt(IVQCA* service, const WCHAR* name, uint32_t textId,
                           iKfsOpenPrompt** openWindow, uint32_t* windowFlags) {
    if (service == nullptr || openWindow == nullptr)
        return E_INVALIDARG;
    *openWindow = nullptr;
    ComRef<iKfsOpenPrompt> made;
    HRESULT hr = OpenPrompt(&made.p);
    if (SUCCEEDED(hr))
        hr = made.p->Initialize(service, nullptr);
    Heap text, title;
    if (SUCCEEDED(hr)) {
        text.p = LoadCatalogString(textId);
        hr = text.p != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
        title.p = LoadCatalogString(kTextPersonalTitle);
        hr = title.p != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr))
        hr = made.p->SetTexts(title.p, name != nullptr ? name : L"", text.p, nullptr,
                              GetPolicyBool(kSettingConstantOpenTitle));
    if (FAILED(hr))
        return hr;
    if (windowFlags != nullptr)
        *windowFlags = OpenWndFlags();
    *openWindow = made.detach();
    return S_OK;
}

HRESULT AskKeyForCertificate(IVQCA* service, CountedString certificate, iCertApi* certificateObject,
                             uint32_t windowFlags, iKfsOpenPrompt* openWindow,
                             const VQUI_Settings* context, KEY_HANDLE* keyHandle) {
    if (service == nullptr || certificate == nullptr)
        return E_INVALIDARG;
    ComRef<iCertApi> owned;
    iCertApi* cert = certificateObject;
    HRESULT hr = S_OK;
    // Without a certificate object, one is made and decoded from the encoded bytes, and it is
    // given a copy of the handle variable rather than the caller's argument.
    if (cert == nullptr) {
        hr = CreateCertApi(&owned.p);
        CountedString copy = certificate;
        if (SUCCEEDED(hr))
            hr = owned.p->SetEncodedCopy(&copy);
        if (SUCCEEDED(hr))
            hr = owned.p->Decode();
        if (FAILED(hr))
            return hr;
        cert = owned.p;
    }
    personal::AccessInfo access;
    access.r.kind = kAccessKindCertificate;
    Counted modulus, exponent;
    hr = cert->GetRsaPublicKey(modulus.out(), exponent.out());
    if (SUCCEEDED(hr))
        hr = ComputePublicKeyGuidFromBlobs(modulus.p, exponent.p, access.r.accessId);
    if (SUCCEEDED(hr))
        hr = cert->GetSubjectDisplayName(&access.r.name);
    if (SUCCEEDED(hr)) {
        // The certificate bytes are duplicated, so the access record has its own copy rather than
        // the caller's string.
        access.r.certificate =
            CountedStringAllocBytes(certificate, CountedStringByteLen(certificate));
        hr = access.r.certificate != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    if (FAILED(hr))
        return hr;
    hr = RunPrompt(&access.r, windowFlags, openWindow, context, keyHandle);
    if (FAILED(hr))
        return hr;
    // The key must be the certificate's own: its public-key id is the access id.
    uint8_t keyId[16];
    hr = service->GetKeyGuid(*keyHandle, keyId);
    if (SUCCEEDED(hr) && memcmp(keyId, access.r.accessId, sizeof keyId) != 0)
        hr = E_VQ_ACCESSKEY_NOTFOUND;
    // On a failed check, the key the prompt opened is released and the handle cleared, so the
    // caller never holds a key that does not match.
    if (FAILED(hr)) {
        service->ReleaseKey(*keyHandle);
        *keyHandle = 0;
    }
    return hr;
}

HRESULT AskKeyForPasswordAccess(IVQCA* service, iCtlWrapping* wrapping, uint32_t windowFlags,
                                iKfsOpenPrompt* openWindow, const VQUI_Settings* context,
                                KEY_HANDLE* keyHandle) {
    if (service == nullptr || wrapping == nullptr)
        return E_INVALIDARG;
    personal::AccessInfo access;
    // The prompt is described by the wrapping's own access info.
    HRESULT hr = wrapping->GetAccessInfo(&access.r);
    if (FAILED(hr))
        return hr;
    hr = RunPrompt(&access.r, windowFlags, openWindow, context, keyHandle);
    if (FAILED(hr))
        return hr;
    // The key must pass the wrapping's password check: a new container's
    // access is made for it.
    ComRef<iCtlWrappingPwd> pwd;
    Counted verifier, salt;
    uint32_t algorithm = 0, iterations = 0;
    // A wrapping that does not offer iCtlWrappingPwd fails the check, and the opened key is
    // released.
    hr = wrapping->QueryInterface(IID_iCtlWrappingPwd, reinterpret_cast<void**>(&pwd.p));
    if (SUCCEEDED(hr))
        hr = pwd.p->GetPasswordCheck(verifier.out(), &algorithm, salt.out(), &iterations);
    if (SUCCEEDED(hr))
        hr = service->VerifyPassword(*keyHandle, algorithm, salt.p, iterations, verifier.p);
    if (FAILED(hr)) {
        service->ReleaseKey(*keyHandle);
        *keyHandle = 0;
    }
    return hr;
}

} // namespace personal
