// The access-control part: changing accesses, the secure-mail mark, the
// opening access and the integrity decision.
#include <cstdlib>
#include <cstring>

#include "access/accesschecks.h"
#include "access/accessops.h"
#include "access/accesstree.h"
#include "access/afloader.h"
#include "access/wrapping.h"
#include "config/settings.h"
#include "container/internal/kfsctlobject.h"
#include "container/internal/kfsobject.h"
#include "container/kfsstatus.h"
#include "container/kfsuser.h"
#include "container/securitycontrol.h"
#include "crypto/memory.h"
#include "pki/certapi.h"
#include "pki/certfiles.h"
#include "runtime/catalogue.h"
#include "runtime/comroot.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/trace.h"

// The content kind that SetMailInfo writes and GetMailInfo compares byte by byte to recognise a
// secure mail.
const GUID kMailContentKind = {
    0x00000F80, 0x8804, 0x4CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};

namespace {

// Catalogue texts of the integrity decision.
constexpr uint32_t kTextIntegrityCaption = 0x110067;
constexpr uint32_t kTextIntegrityQuestion = 0x110068;
constexpr uint32_t kTextIntegrityWarning = 0x11007C;
constexpr uint32_t kTextIntegrityReadOnly = 0x11007D;
constexpr uint32_t kTextIntegrityRefused = 0x11007E;
// The question for a container whose compound file has damaged tables.
constexpr uint32_t kTextDamagedQuestion = 0x110069;

// Owns a malloc'd string and frees it at scope end. Copying is deleted so two holders never free
// the same pointer.
struct Text {
    WCHAR* p = nullptr;
    Text() = default;
    Text(const Text&) = delete;
    ~Text() { free(p); }
};

// Asks the user about an integrity failure and applies the answer. Only the
// answers that the question offers as acceptance accept: Yes (read-only), and
// OK of a warning or read-only notice. A box that was closed otherwise or
// could not be shown, or no message-box service at all, refuses.
HRESULT AskIntegrityFailure(KfsWindowHolder holder, iKFS* container, bool readOnly, bool deny,
                            uint32_t textId, unsigned type) {
    // A null holder fails with E_INVALIDARG before any text is loaded, so the caller's decision
    // fails rather than being accepted.
    if (holder == nullptr || container == nullptr)
        return E_INVALIDARG;
    Text caption, message;
    caption.p = LoadCatalogString(kTextIntegrityCaption);
    message.p = LoadCatalogString(textId);
    // A catalogue text that cannot be loaded is reported as E_OUTOFMEMORY and no box is shown.
    if (caption.p == nullptr || message.p == nullptr)
        return E_OUTOFMEMORY;
    const KfsUserInteraction* user = GetKfsUserInteraction();
    // answer stays 0 when there is no message-box service, and 0 falls to the default branch,
    // which refuses.
    int answer = 0;
    if (user->MessageBoxThreadSafe != nullptr)
        answer = user->MessageBoxThreadSafe(*holder, message.p, caption.p, type);
    else if (TraceIsOpen())
        TraceWrite(TraceGetGlobal(), kTracePlain,
                   L"[KFS] No message box for the integrity decision: refused");
    // For a Yes/No question (readOnly true, deny false), Yes makes the container read-only and
    // gives S_FALSE, while No refuses. For a deny notice (deny true), even OK gives
    // E_VQ_KFS_INTEGRITY. S_FALSE marks an accepted failure, as opposed to a refusal.
    switch (answer) {
    case kKfsAnswerYes:
        container->SetReadOnly(TRUE);
        return S_FALSE;
    case kKfsAnswerOk:
        if (readOnly)
            container->SetReadOnly(TRUE);
        return deny ? E_VQ_KFS_INTEGRITY : S_FALSE;
    default: // No, a closed box, a failed box
        return E_VQ_KFS_INTEGRITY;
    }
}

} // namespace

// Every change method calls this before it checks its arguments, so a locked or read-only
// container gives E_DENIED even for null arguments. Having no container counts as denied too.
HRESULT CKfsCtl::WritableTest() {
    if (container_ == nullptr || !container_->IsUnlocked() || container_->IsReadOnly())
        return E_DENIED;
    return S_OK;
}

HRESULT CKfsCtl::Properties(iEncryptedFileProperties** properties) {
    if (file_ == nullptr)
        return E_NOT_INITIALIZED;
    // Like Wrappings, a success that yields null properties becomes E_UNEXPECTED, so callers may
    // use the result directly.
    HRESULT hr = file_->GetProperties(properties);
    if (SUCCEEDED(hr) && *properties == nullptr)
        hr = E_UNEXPECTED;
    return hr;
}

namespace {

// The rule the access operations apply to adding and replacing accesses: once
// an access that is not an administrator access has opened the container, its
// accesses stay as they are, except that own (when given) may change.
HRESULT AccessChangeAllowed(CKfs* container, const GUID* own) {
    ComRef<iEncryptionKey> key;
    // The container's key carries the record of the opening access that the check reads.
    HRESULT hr = container->GetKey(&key.p);
    if (FAILED(hr))
        return hr;
    return CheckAccessChangeAllowed(key.p, own);
}

} // namespace

HRESULT CKfsCtl::RemoveAccess(const GUID* id) {
    HRESULT hr = WritableTest();
    if (FAILED(hr))
        return hr;
    if (id == nullptr)
        return E_INVALIDARG;
    // Not even its own access: removing the accesses is the administrators'.
    hr = AccessChangeAllowed(container_, nullptr);
    if (FAILED(hr))
        return hr;
    ComRef<iCtlWrappings> wrappings;
    hr = Wrappings(&wrappings.p);
    if (FAILED(hr))
        return hr;
    ComRef<iCtlWrapping> wrapping;
    uint32_t position = 0;
    // Find also gives the access's position in the collection, and the removal is made by that
    // position.
    hr = wrappings.p->Find(id, &wrapping.p, &position);
    if (FAILED(hr))
        return hr;
    return wrappings.p->RemoveAt(position);
}

HRESULT CKfsCtl::RenameAccess(const GUID* id, const WCHAR* label, GUID* newId) {
    HRESULT hr = WritableTest();
    if (FAILED(hr))
        return hr;
    if (id == nullptr || label == nullptr)
        return E_INVALIDARG;
    // The opening access may relabel itself, as it may replace its password.
    hr = AccessChangeAllowed(container_, id);
    if (FAILED(hr))
        return hr;
    ComRef<iCtlWrappings> wrappings;
    hr = Wrappings(&wrappings.p);
    if (FAILED(hr))
        return hr;
    ComRef<iCtlWrapping> wrapping;
    hr = wrappings.p->Find(id, &wrapping.p, nullptr);
    if (FAILED(hr))
        return hr;
    // result starts as the old id. A certificate rename, or a password label whose name id is
    // unchanged, therefore reports the same id and skips the opening-access update below.
    GUID result = *id;
    switch (wrapping.p->GetType()) {
    case kAccessKindPassword: {
        ComRef<iCtlWrappingPwd> pwd;
        hr = wrapping.p->QueryInterface(IID_iCtlWrappingPwd, reinterpret_cast<void**>(&pwd.p));
        if (FAILED(hr))
            return hr;
        PwdWrappingInfo info = {};
        hr = pwd.p->GetInfo(&info);
        if (SUCCEEDED(hr)) {
            // The label from GetInfo is freed before the copy of the new one replaces it. A failed
            // copy leaves info.label null, which ClearPwdWrappingInfo then has nothing to free.
            CountedStringFree(info.label);
            info.label = CountedStringDup(label);
            hr = info.label != nullptr ? S_OK : E_OUTOFMEMORY;
        }
        // The id of a password access is derived from its label, so relabelling changes the id as
        // well.
        if (SUCCEEDED(hr))
            hr = ComputeNameGuid(label, reinterpret_cast<uint8_t*>(&info.id));
        // One access per id: the new label must not be the login of another
        // password access.
        if (SUCCEEDED(hr) && memcmp(&info.id, id, sizeof info.id) != 0)
            hr = CheckAccessAbsent(wrappings.p, &info.id);
        if (SUCCEEDED(hr)) {
            result = info.id;
            hr = pwd.p->SetInfo(&info);
        }
        // Frees the fields GetInfo returned, including the new label, whichever step failed.
        ClearPwdWrappingInfo(&info);
        break;
    }
    case kAccessKindCertificate: {
        ComRef<iCtlWrappingRSA> rsa;
        hr = wrapping.p->QueryInterface(IID_iCtlWrappingRSA, reinterpret_cast<void**>(&rsa.p));
        if (FAILED(hr))
            return hr;
        RsaWrappingInfo info = {};
        hr = rsa.p->GetInfo(&info);
        if (SUCCEEDED(hr)) {
            CountedStringFree(info.label);
            info.label = CountedStringDup(label);
            hr = info.label != nullptr ? S_OK : E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr))
            hr = rsa.p->SetInfo(&info);
        ClearRsaWrappingInfo(&info);
        break;
    }
    // Accesses through access files, and any other kind, cannot be relabelled.
    default:
        return E_DENIED;
    }
    // The whole changed collection is written back into the control file. A failure here returns
    // before any opening-access record is touched.
    if (SUCCEEDED(hr))
        hr = file_->SetWrappings(wrappings.p);
    if (FAILED(hr))
        return hr;
    // A relabelled password access has a new id: the records of the opening
    // access follow it, so that it still counts as the opening access.
    if (memcmp(&result, id, sizeof result) != 0) {
        ComRef<iEncryptionKey> key;
        GUID opening;
        BOOL administrator = FALSE;
        // The key's record moves only when it names the old id. A failure to read it leaves it as
        // is without failing the rename. This object's own record is checked separately.
        if (SUCCEEDED(container_->GetKey(&key.p)) &&
            key.p->GetOpeningAccess(&opening, &administrator) == S_OK &&
            memcmp(&opening, id, sizeof opening) == 0)
            key.p->SetOpeningAccess(&result, administrator);
        if (memcmp(&openingAccess_, id, sizeof openingAccess_) == 0)
            openingAccess_ = result;
    }
    if (newId != nullptr)
        *newId = result;
    return S_OK;
}

// The item id, the kind and the text are written in that order, stopping at the first failure.
// Earlier properties may stay written, but GetMailInfo reports a mail only when all three are
// present.
HRESULT CKfsCtl::SetMailInfo(const WCHAR* itemText, const GUID* itemId) {
    HRESULT hr = WritableTest();
    if (FAILED(hr))
        return hr;
    ComRef<iEncryptedFileProperties> properties;
    hr = Properties(&properties.p);
    if (SUCCEEDED(hr))
        hr = properties.p->SetContentItemId(itemId);
    if (SUCCEEDED(hr))
        hr = properties.p->SetContentKind(&kMailContentKind);
    if (SUCCEEDED(hr))
        hr = properties.p->SetContentItemText(itemText);
    return hr;
}

HRESULT CKfsCtl::GetMailInfo(uint32_t* isMail, CountedString* text, GUID* itemId) {
    // isMail and text are reset first so they read as "no mail" on every early return. itemId is
    // written only for a mail.
    if (isMail != nullptr)
        *isMail = 0;
    if (text != nullptr)
        *text = nullptr;
    ComRef<iEncryptedFileProperties> properties;
    HRESULT hr = Properties(&properties.p);
    if (FAILED(hr))
        return hr;
    GUID* kind = nullptr;
    hr = properties.p->GetContentKind(&kind);
    if (FAILED(hr))
        return hr;
    const bool mailKind = kind != nullptr && memcmp(kind, &kMailContentKind, sizeof(GUID)) == 0;
    free(kind);
    if (!mailKind)
        return S_OK;
    CountedString item = nullptr;
    hr = properties.p->GetContentItemText(&item);
    if (FAILED(hr))
        return hr;
    GUID* id = nullptr;
    // The item id is read only when there is item text, because without text it cannot be a mail.
    if (item != nullptr) {
        hr = properties.p->GetContentItemId(&id);
        if (FAILED(hr)) {
            CountedStringFree(item);
            return hr;
        }
    }
    if (item != nullptr && id != nullptr) {
        if (isMail != nullptr)
            *isMail = 1;
        if (itemId != nullptr)
            *itemId = *id;
        if (text != nullptr) {
            *text = item;
            item = nullptr;
        }
    }
    CountedStringFree(item);
    free(id);
    return S_OK;
}

HRESULT CKfsCtl::ListAccessEntries(VQCA_AccessInfo** entries, uint32_t* count) {
    if (entries == nullptr || count == nullptr)
        return E_INVALIDARG;
    *entries = nullptr;
    *count = 0;
    ComRef<iCtlWrappings> wrappings;
    HRESULT hr = Wrappings(&wrappings.p);
    if (FAILED(hr))
        return hr;
    // The folder of the container file, when known, and then the container's storage are the
    // places where access files are looked for. Entries left unset stay zeroed.
    AccessFileSource sources[3] = {};
    uint32_t n = 0;
    if (folder_ != nullptr)
        sources[n++] = AccessFileSource{kAfSourceFolder, folder_, 0, nullptr, nullptr};
    IStorage* storage = container_ != nullptr ? container_->GetStorage() : nullptr;
    if (storage != nullptr)
        sources[n++] =
            AccessFileSource{kAfSourceCache, storage, kAfSourceNoCacheCopy, nullptr, nullptr};
    hr = WalkAccessTree(wrappings.p, nullptr, 0, sources, kAfSourceArray);
    if (FAILED(hr))
        return hr;
    // After the walk has resolved the access-file accesses, only password and certificate entries
    // are collected.
    return CollectAccessEntries(wrappings.p, kAccessKindPassword | kAccessKindCertificate, TRUE,
                                entries, count);
}

HRESULT CKfsCtl::SetOpeningAccess(const GUID* id) {
    if (id == nullptr)
        return E_INVALIDARG;
    VQCA_AccessInfo* entries = nullptr;
    uint32_t count = 0;
    HRESULT hr = ListAccessEntries(&entries, &count);
    if (FAILED(hr))
        return hr;
    const bool recoveryAllowed = IsRestrictAllowRecoveryAccessSet(nullptr) != FALSE;
    uint32_t administrator = 0;
    // Every entry with that id is checked, not just the first. For example, an entry flagged only
    // as recovery counts as administrator only while the recovery-access restriction allows it. A
    // failed listing returns before the previous record is replaced.
    for (uint32_t i = 0; i < count; ++i) {
        if (memcmp(entries[i].accessId, id, 16) != 0)
            continue;
        const uint64_t flags = entries[i].wrappingValue;
        if ((flags & kAccessFlagAdministrator) != 0 ||
            ((flags & kAccessFlagRecovery) != 0 && recoveryAllowed))
            administrator = 1;
    }
    FreeAccessInfoArray(entries, count);
    openingAccess_ = *id;
    openingIsAdministrator_ = administrator;
    return S_OK;
}

HRESULT CKfsCtl::DecideIntegrityFailure(KfsWindowHolder holder) {
    // Damaged compound-file tables get their own question text; the rest of the decision is the
    // same.
    const uint32_t question =
        container_->IsStorageDamaged() ? kTextDamagedQuestion : kTextIntegrityQuestion;
    // A fixed security-control setting skips the policy and always asks the Yes/No question, whose
    // Yes opens read-only.
    if (IsSettingFixed(kSettingSecurityControl))
        return AskIntegrityFailure(holder, container_, true, false, question, kKfsBoxYesNoWarning);
    SecurityControls* set = nullptr;
    HRESULT hr = LoadSecurityControls(&set);
    if (FAILED(hr))
        return hr;
    uint32_t action = kSecActionUnknown;
    hr = ResolveFeatureAction(set, nullptr, kSecFeatureVynIntegrityFailure, &action, nullptr,
                              nullptr);
    if (SUCCEEDED(hr)) {
        switch (action) {
        // An unknown policy asks the same question. Its S_FALSE is passed on, unlike that of the
        // notices below.
        case kSecActionUnknown:
            hr =
                AskIntegrityFailure(holder, container_, true, false, question, kKfsBoxYesNoWarning);
            break;
        case kSecActionAllow:
            hr = S_OK;
            break;
        case kSecActionAllowAndWarn:
            hr = AskIntegrityFailure(holder, container_, false, false, kTextIntegrityWarning,
                                     kKfsBoxOkWarning);
            break;
        case kSecActionAllowReadOnly:
            hr = AskIntegrityFailure(holder, container_, true, false, kTextIntegrityReadOnly,
                                     kKfsBoxOkWarning);
            break;
        case kSecActionDeny:
            hr = AskIntegrityFailure(holder, container_, false, true, kTextIntegrityRefused,
                                     kKfsBoxOkError);
            break;
        default:
            hr = E_VQ_KFS_INTEGRITY;
            break;
        }
        // For the notice actions, from kSecActionAllowAndWarn to kSecActionDeny in value, an
        // accepted OK counts as plain success. A policy action not listed here refuses.
        if (action >= kSecActionAllowAndWarn && action <= kSecActionDeny && hr == S_FALSE)
            hr = S_OK;
    }
    // The controls are freed whatever the policy resolution returned.
    FreeSecurityControls(set);
    return hr;
}

// Shown only when both texts and the message-box service are available; nothing is returned either
// way.
void CKfsCtl::TellAcceptedContainerUnreadable(HWND parent) {
    Text caption, message;
    caption.p = LoadCatalogString(kTextIntegrityCaption);
    message.p = LoadCatalogString(kTextIntegrityRefused);
    const KfsUserInteraction* user = GetKfsUserInteraction();
    if (caption.p != nullptr && message.p != nullptr && user->MessageBoxThreadSafe != nullptr)
        user->MessageBoxThreadSafe(parent, message.p, caption.p, kKfsBoxOkError);
}

HRESULT CKfsCtl::CheckIntegrity(KfsWindowHolder holder, uint32_t flags) {
    if (container_ == nullptr)
        return E_NOT_INITIALIZED;
    // S_FALSE means no check applies, either because the stream seals are off or because the
    // container is still locked.
    if (!container_->AreStreamSealsOn() || !container_->IsUnlocked())
        return S_FALSE;
    if (!container_->IsTampered()) {
        // A storage seal covers the whole file, but it is written again by
        // every seal: a blob changed and sealed over would pass it, and a
        // damaged catalogue would then silently drop items. The blob seals
        // under the seal key are kept with every write, so they are compared
        // for every format.
        // (A storage seal that has nothing to compare yet, S_FALSE for a new
        // container, leaves the blob seals alone too.)
        HRESULT hr = container_->IsStorageSealFormat() ? container_->VerifyStorageSeal() : S_OK;
        if (hr == S_OK)
            hr = container_->VerifySeals();
        if (SUCCEEDED(hr))
            return S_OK;
        // Only an integrity failure leads to a decision; any other error is returned as it is.
        if (hr != E_VQ_KFS_INTEGRITY)
            return hr;
    }
    // A decision already made holds for the rest of this object's life, so later checks neither
    // ask again nor refuse.
    if (integrityDecided_)
        return S_OK;
    // A refusal settles nothing: were it recorded, a later check of the same
    // opening would let the tampered container open without a decision.
    if ((flags & kIntegrityRefuseAtOnce) != 0)
        return E_VQ_KFS_INTEGRITY;
    HRESULT hr = DecideIntegrityFailure(holder);
    if (FAILED(hr))
        return hr;
    // Only a success is recorded. S_FALSE from the Yes/No question is returned as it is, so the
    // caller can tell an accepted failure apart.
    integrityDecided_ = 1;
    return hr;
}

namespace {

// The CountedString counterpart of Text: it frees the string at scope end and cannot be copied.
struct Counted {
    CountedString p = nullptr;
    Counted() = default;
    Counted(const Counted&) = delete;
    ~Counted() { CountedStringFree(p); }
};

} // namespace

HRESULT CKfsCtl::AddPasswordAccess(const WCHAR* label, const WCHAR* password, GUID* id) {
    HRESULT hr = WritableTest();
    if (FAILED(hr))
        return hr;
    if (label == nullptr || password == nullptr)
        return E_INVALIDARG;
    Counted labelCopy, passwordCopy;
    labelCopy.p = CountedStringDup(label);
    passwordCopy.p = CountedStringDup(password);
    // The wipe guard below does not exist yet, so the password copy is zeroed here by hand before
    // Counted frees it.
    if (labelCopy.p == nullptr || passwordCopy.p == nullptr) {
        if (passwordCopy.p != nullptr)
            ZeroBuffer(passwordCopy.p, CountedStringByteLen(passwordCopy.p));
        return E_OUTOFMEMORY;
    }
    // wipe is declared after passwordCopy, so it is destroyed first. The password bytes are
    // therefore zeroed on every return from here on, before Counted frees them.
    struct Wipe {
        CountedString p;
        ~Wipe() { ZeroBuffer(p, CountedStringByteLen(p)); }
    } wipe{passwordCopy.p};
    const KfsPersonalServices* services = GetKfsPersonalServices();
    // Both the policy reader and the rater are needed; without either one, no password access can
    // be added.
    if (services->ReadPasswordPolicy == nullptr || services->RatePasswordStrength == nullptr)
        return E_NOTIMPL;
    KfsPasswordPolicy* policy = services->ReadPasswordPolicy(kSettingVynPwdMinimalQuality, 0);
    if (policy == nullptr)
        return E_OUTOFMEMORY;
    uint32_t level = 0;
    hr = services->RatePasswordStrength(passwordCopy.p, CountedStringLen(passwordCopy.p), policy,
                                        &level);
    // The policy is freed before the rating result is checked, so a failed rating does not leak
    // it.
    if (services->FreePasswordPolicy != nullptr)
        services->FreePasswordPolicy(policy);
    if (FAILED(hr))
        return hr;
    // Only the exact strong level passes; any lower rating is reported as E_VQ_WEAK_PASSWORD.
    if (level != kPasswordStrong)
        return E_VQ_WEAK_PASSWORD;
    ComRef<iCtlWrappings> wrappings;
    ComRef<iEncryptionKey> key;
    hr = Wrappings(&wrappings.p);
    if (SUCCEEDED(hr))
        hr = container_->GetKey(&key.p);
    if (FAILED(hr))
        return hr;
    return ::AddPasswordAccess(service_, wrappings.p, key.p, labelCopy.p, 0, passwordCopy.p,
                               nullptr, 0, id);
}

HRESULT CKfsCtl::AddCertificateAccess(CountedString certificate, GUID* id) {
    HRESULT hr = WritableTest();
    if (FAILED(hr))
        return hr;
    ComRef<iCtlWrappings> wrappings;
    ComRef<iEncryptionKey> key;
    hr = Wrappings(&wrappings.p);
    if (SUCCEEDED(hr))
        hr = container_->GetKey(&key.p);
    if (FAILED(hr))
        return hr;
    // An empty or missing certificate is rejected as an unknown format, but only after the
    // writability and collection checks.
    if (certificate == nullptr || CountedStringByteLen(certificate) == 0)
        return E_VQ_UNKNOWN_ASN_FILE_FORMAT;
    uint32_t type = kPkiBlobUnknown;
    Counted decoded;
    hr = DetectPkiBlobType(certificate, &type, &decoded.p);
    if (FAILED(hr) || (type != kPkiBlobCertificate && type != kPkiBlobCertificateText))
        return E_VQ_UNKNOWN_ASN_FILE_FORMAT;
    // Text (PEM) input is parsed through its decoded DER copy. The bytes stored with the access
    // below are still the certificate as given.
    CountedString der =
        type == kPkiBlobCertificateText && decoded.p != nullptr ? decoded.p : certificate;
    ComRef<iCertApi> cert;
    hr = CreateCertApi(&cert.p);
    if (SUCCEEDED(hr))
        hr = cert.p->SetEncodedCopy(&der);
    if (SUCCEEDED(hr))
        hr = cert.p->Decode();
    Counted modulus, exponent;
    if (SUCCEEDED(hr))
        hr = cert.p->GetRsaPublicKey(&modulus.p, &exponent.p);
    if (FAILED(hr))
        return hr;
    int usable = 0;
    hr = CheckCertForEncryption(cert.p, 0, &usable);
    if (FAILED(hr))
        return hr;
    // A certificate whose key cannot be used for encryption is refused, since its key could not
    // wrap the container key.
    if (!usable)
        return E_VQ_KEY_CANNOT_WRAP;
    Counted name;
    hr = cert.p->GetSubjectDisplayName(&name.p);
    if (FAILED(hr))
        return hr;
    hr = AddRsaAccess(service_, wrappings.p, key.p, modulus.p, exponent.p, certificate, name.p, 0,
                      nullptr);
    if (FAILED(hr))
        return hr;
    // The id is derived by the service from the modulus and exponent after the access was added. A
    // failure here returns an error although the access is already in the collection.
    if (id != nullptr) {
        hr = service_->MakePublicKeyGuid(modulus.p, exponent.p, reinterpret_cast<uint8_t*>(id));
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CKfsCtl::AddAccessFileAccess(const WCHAR* location, GUID* id) {
    HRESULT hr = WritableTest();
    if (FAILED(hr))
        return hr;
    if (location == nullptr || location[0] == 0)
        return E_INVALIDARG;
    ComRef<iCtlWrappings> wrappings;
    ComRef<iEncryptionKey> key;
    hr = Wrappings(&wrappings.p);
    if (SUCCEEDED(hr))
        hr = container_->GetKey(&key.p);
    if (FAILED(hr))
        return hr;
    ComRef<iAccessFile> file;
    Counted found;
    // The access file is searched in the container's folder when that folder is known, and the
    // path where it was found comes back in found.
    hr = LoadAccessFileFromLocation(location, nullptr, 0, nullptr, folder_, &file.p, &found.p,
                                    folder_ != nullptr ? kAfSourceFolder : kAfSourceNone);
    if (SUCCEEDED(hr) && file.p == nullptr)
        hr = E_UNEXPECTED;
    if (FAILED(hr))
        return hr;
    GUID fileId = {};
    hr = file.p->GetId(&fileId);
    if (FAILED(hr))
        return hr;
    Counted name;
    // The access is named after the file name of the found path, falling back to the location as
    // given.
    name.p = CountedStringDup(PathFileNamePtr(found.p != nullptr ? found.p : location));
    if (name.p == nullptr)
        return E_OUTOFMEMORY;
    hr = ::AddAccessFileAccess(service_, wrappings.p, key.p, file.p, name.p, 0, nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    // The reported id is the access file's own id, which was read before the access was added.
    if (id != nullptr)
        *id = fileId;
    return S_OK;
}
