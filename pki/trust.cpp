// The trust engine and its results.
//
// An evaluation runs in three steps:
//   1. the chain is built from the end certificate upwards (top first, end
//      certificate last): a certificate in "trusted" or "trusted_pol" ends the
//      climb; otherwise its issuer is looked for in the main stores, then among
//      the caller's additional certificates, then in the "cache" store;
//   2. stage 1 checks each certificate alone (validity, critical extensions the
//      engine does not process, the required extended key usages of the end
//      certificate) and always warns that revocation is not checked;
//   3. stage 2 looks for a trust anchor and distrusted certificates, then
//      checks each issuer link (keyCertSign, CA, nested validity, signature).
// The relax option moves chosen errors of each stage to the warnings.
//
// The climb keeps the certificates it has passed; an issuer already passed is
// treated as no issuer, and the climb stops after kTrustMaxChainDepth
// certificates, so cross-signed authorities cannot make it recurse forever.
#include "pki/trust.h"
#include "runtime/comroot.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "config/settings.h"
#include "pki/asnobject.h"
#include "pki/certapi.h"
#include "pki/certstoreresources.h"
#include "pki/certstoresetup.h"
#include "pki/internal/pkiutil.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/system.h"

namespace {

// ---- Small holders ----

struct Counted {
    // Owns one CountedString and frees it on destruction; copying is deleted so it is freed
    // exactly once. bytes() copies CountedStringByteLen bytes, and a null value yields an empty
    // string, so a missing value and an empty one compare equal.
    CountedString value = nullptr;
    Counted() = default;
    ~Counted() { CountedStringFree(value); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    std::string bytes() const {
        if (value == nullptr)
            return std::string();
        return std::string(reinterpret_cast<const char*>(value), CountedStringByteLen(value));
    }
};

// The folders of a store's answer, freed whole.
struct FolderList {
    // Filled by GetFoldersOfCertificate; the destructor frees each name and then the array, so a
    // list must not be copied.
    CountedString* names = nullptr;
    uint32_t count = 0;
    ~FolderList() {
        for (uint32_t i = 0; i < count; ++i)
            CountedStringFree(names[i]);
        free(names);
    }
    // Null entries are skipped and the whole name must match, so "trusted" does not match
    // "trusted_pol".
    bool Has(const WCHAR* name) const {
        for (uint32_t i = 0; i < count; ++i)
            if (names[i] != nullptr && wcscmp(names[i], name) == 0)
                return true;
        return false;
    }
};

// The objects of a FindIssuers answer, owned.
struct ObjectList {
    // Holds the reference FindIssuers gives for each object; anything kept beyond the list's life
    // needs an AddRef of its own, as SingleIssuer does.
    iAsnObject** items = nullptr;
    uint32_t count = 0;
    ~ObjectList() {
        for (uint32_t i = 0; i < count; ++i)
            if (items[i] != nullptr)
                items[i]->Release();
        free(items);
    }
};

// Names compared with what the stores report; InFolder and CheckChainAnchors treat the plain and
// _pol folder of each kind alike.
constexpr WCHAR kFolderTrusted[] = L"trusted";
constexpr WCHAR kFolderUntrusted[] = L"untrusted";
constexpr WCHAR kFolderTrustedPol[] = L"trusted_pol";
constexpr WCHAR kFolderUntrustedPol[] = L"untrusted_pol";
constexpr WCHAR kStoreCache[] = L"cache";

// Process-wide: evaluations number their requests across all engines.
std::atomic<uint32_t> g_requestCounter{0};
// Atomic so SetTrustServiceFactory may store it while engines read it; an engine reads it only
// while it has no verifier, so a later change reaches only engines that have not yet built one.
std::atomic<TrustServiceFactory> g_serviceFactory{nullptr};

// Start-up flags of the verifying service: the internal module, signatures only.
constexpr uint32_t kVerifierInitFlags = 14;

// ===================================================================
// The result
// ===================================================================

class CVQTrustResult : public virtual CVQInternalComRootTpl<CVQTrustResult>,
                       public virtual iVQTrustResult,
                       public virtual iVQTrustResultInternal {
public:
    VQ_COM_ROOT_IUNKNOWN(CVQTrustResult)
    VQ_INTERFACE_MAP_BEGIN(iVQTrustResult)
    VQ_INTERFACE_ENTRY(iVQTrustResult)
    VQ_INTERFACE_ENTRY(iVQTrustResultInternal)
    VQ_INTERFACE_MAP_END()

    HRESULT GetHResult() override { return status_; }
    // A failed status overrides the stored level: the caller gets kTrustLevelNotTrusted together
    // with that status.
    HRESULT GetTrustLevel(uint32_t* level) override {
        if (level == nullptr)
            return E_INVALIDARG;
        if (FAILED(status_)) {
            *level = kTrustLevelNotTrusted;
            return status_;
        }
        *level = level_;
        return S_OK;
    }
    // Returns S_FALSE with *text null when the result has no bits. Errors take precedence: with
    // any error bit set, the warnings are not described.
    HRESULT GetText(WCHAR** text, BOOL longForm) override {
        if (text == nullptr)
            return E_INVALIDARG;
        *text = nullptr;
        if (FAILED(status_))
            return status_;
        if (errors_ == 0 && warnings_ == 0)
            return S_FALSE;
        const uint32_t bits = errors_ != 0 ? errors_ : warnings_;
        static const struct {
            uint32_t bit, shortId, longId;
        } kTexts[] = {
            {kTrustBitRevoked, 0x8007A, 0x80085},      {kTrustBitValidity, 0x8007B, 0x80086},
            {kTrustBitSignature, 0x8007C, 0x80087},    {kTrustBitDistrusted, 0x8007E, 0x80089},
            {kTrustBitUsage, 0x80080, 0x8008B},        {kTrustBitNoAnchor, 0x8007D, 0x80088},
            {kTrustBitNoRevocation, 0x8007F, 0x8008A},
        };
        WCHAR* found = nullptr;
        // Rows are tried in order and the first set bit wins; for example errors holding both
        // kTrustBitUsage and kTrustBitValidity give the validity text.
        for (const auto& row : kTexts) {
            if (bits & row.bit) {
                found = LoadCatalogString(longForm ? row.longId : row.shortId);
                break;
            }
        }
        // Reached when no row matches, such as bits holding only kTrustBitCritical, kTrustBitNotCa
        // or kTrustBitNesting: the long form formats the raw bits into a message, the short form
        // uses one fixed text.
        if (found == nullptr)
            found = longForm ? FormatCatalogString(0x80084, bits) : LoadCatalogString(0x80079);
        if (found == nullptr)
            return E_OUTOFMEMORY;
        *text = found;
        return S_OK;
    }
    // Each getter goes through Read, so while the status is a failure it returns that status and
    // leaves the output untouched.
    HRESULT GetErrors(uint32_t* bits) override { return Read(errors_, bits); }
    HRESULT GetWarnings(uint32_t* bits) override { return Read(warnings_, bits); }
    HRESULT GetReserved(uint32_t* value) override { return Read(reserved_, value); }

    // Clears the three bit sets only; the status and trust level keep their values.
    HRESULT Reset() override {
        errors_ = warnings_ = reserved_ = 0;
        return S_OK;
    }
    // The Add and Clear methods work with OR and AND-NOT, so adding a bit twice or clearing one
    // that is not set changes nothing.
    HRESULT AddErrors(uint32_t bits) override {
        errors_ |= bits;
        return S_OK;
    }
    HRESULT ClearErrors(uint32_t bits) override {
        errors_ &= ~bits;
        return S_OK;
    }
    HRESULT AddWarnings(uint32_t bits) override {
        warnings_ |= bits;
        return S_OK;
    }
    HRESULT ClearWarnings(uint32_t bits) override {
        warnings_ &= ~bits;
        return S_OK;
    }
    HRESULT SetHResult(HRESULT status) override {
        status_ = status;
        return S_OK;
    }
    HRESULT SetTrustLevel(uint32_t level) override {
        level_ = level;
        return S_OK;
    }

private:
    HRESULT Read(uint32_t value, uint32_t* out) const {
        if (out == nullptr)
            return E_INVALIDARG;
        if (FAILED(status_))
            return status_;
        *out = value;
        return S_OK;
    }

    // E_INTERNAL until SetHResult is called, so a result nobody finished makes every getter fail
    // instead of reporting empty bits.
    HRESULT status_ = E_INTERNAL;
    uint32_t level_ = kTrustLevelNotTrusted;
    uint32_t errors_ = 0;
    uint32_t warnings_ = 0;
    uint32_t reserved_ = 0;
};

// Creates the result through its internal interface, which the caller's ComRef then owns, and
// starts it with cleared bits; its status stays E_INTERNAL until the evaluation sets one.
HRESULT NewResult(ComRef<iVQTrustResultInternal>* result) {
    void* out = nullptr;
    HRESULT hr =
        CVQInternalComRootTpl<CVQTrustResult>::CreateInstance(IID_iVQTrustResultInternal, &out);
    if (FAILED(hr))
        return hr;
    result->reset(static_cast<iVQTrustResultInternal*>(out));
    (*result)->Reset();
    return S_OK;
}

// The result's public face with a reference of its own.
iVQTrustResult* PublicFace(iVQTrustResultInternal* result) {
    // A successful QueryInterface hands back a new reference, so the caller releases the public
    // face and the internal reference separately; null means the query failed.
    void* out = nullptr;
    if (FAILED(result->QueryInterface(IID_iVQTrustResult, &out)))
        return nullptr;
    return static_cast<iVQTrustResult*>(out);
}

// ===================================================================
// The engine
// ===================================================================

struct PinnedDigest {
    // kind is one of the pin kinds AddPinnedRoot accepts, and digest holds its raw 20, 32 or 64
    // bytes.
    uint32_t kind;
    std::string digest;
};

// What one stage found.
struct StageBits {
    // Each stage gathers its bits here first so the relax option can move them before they reach
    // the result.
    uint32_t errors = 0;
    uint32_t warnings = 0;
};

// Remembered signature checks of one engine; the memory starts afresh when full.
constexpr size_t kMostVerifiedLinks = 256;

// Keeps its configuration (settings, pins, required usages, additional certificates) across
// evaluations, together with the two store resources, a verifying service built on first use and
// the memory of signature checks.
class CVQTrust : public virtual CVQInternalComRootTpl<CVQTrust>, public virtual iVQTrust {
public:
    VQ_COM_ROOT_IUNKNOWN(CVQTrust)
    VQ_INTERFACE_MAP_BEGIN(iVQTrust)
    VQ_INTERFACE_ENTRY(iVQTrust)
    VQ_INTERFACE_MAP_END()

    ~CVQTrust() override {
        // The engine owns one reference to each additional certificate, both store resources, the
        // service and its second interface; the service is shut down before its reference is
        // dropped.
        CloseResources(&main_);
        CloseResources(&cache_);
        for (iAsnObject* object : additional_)
            object->Release();
        if (service_ != nullptr) {
            service_->Shutdown();
            service_->Release();
        }
        if (verifier_ != nullptr)
            verifier_->Release();
    }

    // Until Init runs, localDisabled_ keeps its initial TRUE and each evaluation uses a memory
    // store whatever the caller asks.
    HRESULT Init() override {
        // Without an installed settings table, the shipped default (disabled).
        localDisabled_ = GetSettingRecord(kSettingDisableLocalCertStore) == nullptr ||
                         GetPolicyBool(kSettingDisableLocalCertStore);
        return S_OK;
    }
    void Unused6() override {}
    // A null pointer restores value-initialised settings; given settings are copied whole.
    HRESULT SetSettings(const TrustSettings* settings) override {
        if (settings == nullptr)
            settings_ = TrustSettings{};
        else
            settings_ = *settings;
        return S_OK;
    }
    HRESULT GetSettings(TrustSettings* settings) override {
        if (settings == nullptr)
            return E_INVALIDARG;
        *settings = settings_;
        return S_OK;
    }
    // pinsPresent_ is set before the arguments are checked, so even a rejected call turns on pin
    // handling for later evaluations. Only the three known kinds with their exact digest lengths
    // are stored, which keeps pin.kind a valid index in IsPinnedRoot; each new pin goes to the
    // front.
    HRESULT AddPinnedRoot(uint32_t kind, const uint8_t* digest, uint32_t length) override try {
        pinsPresent_ = true;
        const uint32_t expected = kind == kTrustPinSha1     ? 20
                                  : kind == kTrustPinSha256 ? 32
                                  : kind == kTrustPinSha512 ? 64
                                                            : 0;
        if (expected == 0 || length != expected || digest == nullptr)
            return E_INVALIDARG;
        pins_.insert(
            pins_.begin(),
            PinnedDigest{kind, std::string(reinterpret_cast<const char*>(digest), length)});
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Required usages accumulate and cannot be removed; the end certificate passes if it carries
    // any one of them.
    HRESULT AddRequiredEku(const WCHAR* oid) override try {
        if (oid == nullptr)
            return E_INVALIDARG;
        ekus_.emplace_back(oid);
        ekuRestricted_ = true;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The ComRef releases the object if loading or storing fails; once push_back succeeds the
    // reference passes to additional_. Duplicates are kept, and FindAdditionalIssuer takes the
    // first match in the order added.
    HRESULT AddAdditionalCertificate(CountedString der) override {
        ComRef<iAsnObject> object;
        HRESULT hr = CreateAsnObject(object.out());
        if (SUCCEEDED(hr))
            hr = object->Load(der, kAsnObjectCertificate, 1);
        if (FAILED(hr))
            return hr;
        try {
            additional_.push_back(object.get());
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        object.detach();
        return S_OK;
    }

    // Runs synchronously: the callback is called before this returns and receives the result's
    // reference, which it then owns. The request is numbered only after the stores are ready, so a
    // store failure returns without writing *requestId; with no callback the result is released
    // here.
    HRESULT EvaluateWithCallback(CountedString der, const TrustSettings* settings,
                                 TrustCallback callback, uint64_t userValue1, uint64_t userValue2,
                                 uint32_t* requestId, BOOL useLocalStores) override {
        bool local = false;
        HRESULT hr = PrepareStores(useLocalStores, &local);
        if (SUCCEEDED(hr))
            hr = OpenWorkingStore(local);
        if (FAILED(hr))
            return hr;
        const uint32_t request = ++g_requestCounter;
        if (requestId != nullptr)
            *requestId = request;
        ComRef<iVQTrustResult> result;
        hr = EvaluateTrust(der, settings, result.out());
        if (FAILED(hr))
            return hr;
        if (callback != nullptr)
            callback(userValue1, userValue2, request, result.detach());
        return S_OK;
    }

    // The request is numbered before anything can fail, so *requestId is written on every path. A
    // failure to prepare the stores is returned, while a failure to open the working store reaches
    // the response as a result carrying that status.
    HRESULT EvaluateWithResponse(CountedString der, const TrustSettings* settings,
                                 iVQTrustResponse* response, uint64_t context, uint32_t* requestId,
                                 BOOL useLocalStores) override {
        const uint32_t request = ++g_requestCounter;
        if (requestId != nullptr)
            *requestId = request;
        bool local = false;
        HRESULT hr = PrepareStores(useLocalStores, &local);
        if (FAILED(hr))
            return hr;
        hr = OpenWorkingStore(local);
        ComRef<iVQTrustResult> result;
        if (FAILED(hr)) {
            ComRef<iVQTrustResultInternal> failed;
            HRESULT made = NewResult(&failed);
            if (FAILED(made))
                return made;
            failed->SetHResult(hr);
            result.reset(PublicFace(failed.get()));
        } else {
            hr = EvaluateTrust(der, settings, result.out());
            if (FAILED(hr))
                return hr;
        }
        // Respond does not take over the reference: the result is released when this method
        // returns.
        if (response != nullptr && result.get() != nullptr)
            response->Respond(context, request, result.get());
        return S_OK;
    }

    HRESULT Unused14() override { return S_OK; }
    HRESULT Unused15() override { return S_OK; }
    void Unused16() override {}

    // *result is cleared first, so it is null on each failure before the evaluation itself.
    HRESULT Evaluate(CountedString der, const TrustSettings* settings, iVQTrustResult** result,
                     BOOL useLocalStores) override {
        if (result == nullptr)
            return E_INVALIDARG;
        *result = nullptr;
        bool local = false;
        HRESULT hr = PrepareStores(useLocalStores, &local);
        if (SUCCEEDED(hr))
            hr = OpenWorkingStore(local);
        if (FAILED(hr))
            return hr;
        return EvaluateTrust(der, settings, result);
    }

private:
    using Chain = std::deque<ComRef<iAsnObject>>;

    // ---- Stores ----

    static void CloseResources(iCertStoreResources** resources) {
        if (*resources != nullptr) {
            (*resources)->CloseStore();
            (*resources)->Release();
            *resources = nullptr;
        }
    }

    // The main store is kept only between consecutive local evaluations; any other call builds a
    // fresh one and replaces the old only after the new one is initialised. For local, local,
    // memory, memory: the first call creates a container store, the second reuses it, the third
    // and fourth each create a new memory store.
    HRESULT PrepareStores(BOOL useLocalStores, bool* local) {
        *local = useLocalStores && !localDisabled_;
        if (!(*local && localMode_ && main_ != nullptr)) {
            ComRef<iCertStoreResources> fresh;
            HRESULT hr = CreateCertStoreResources(fresh.out());
            if (SUCCEEDED(hr))
                hr = fresh->Init(*local ? kCertStoreKindContainer : kCertStoreKindMemory);
            if (FAILED(hr))
                return hr;
            CloseResources(&main_);
            main_ = fresh.detach();
            localMode_ = *local;
        }
        // The cache is a directory store opened once and kept for the engine's lifetime; a failure
        // leaves cache_ null so the next call tries again.
        if (cache_ == nullptr) {
            ComRef<iCertStoreResources> cache;
            HRESULT hr = CreateCertStoreResources(cache.out());
            if (SUCCEEDED(hr))
                hr = cache->Init(kCertStoreKindDirectory);
            if (SUCCEEDED(hr))
                hr = cache->OpenStore(kStoreCache);
            if (FAILED(hr))
                return hr;
            cache_ = cache.detach();
        }
        return S_OK;
    }

    // Local evaluations open the existing working safe store in main_, memory ones create it.
    HRESULT OpenWorkingStore(bool local) {
        return local ? OpenWorkingSafeStore(main_) : CreateWorkingSafeStore(main_);
    }

    // ---- Evaluation ----

    HRESULT EvaluateTrust(CountedString der, const TrustSettings* given, iVQTrustResult** out) {
        // Given settings replace the engine's settings whole rather than merging with them; an
        // evaluation time of zero means the current time.
        TrustSettings settings = given != nullptr ? *given : settings_;
        if (settings.evaluationTime == 0) {
            HRESULT hr = FileTimeNow(&settings.evaluationTime);
            if (FAILED(hr))
                return hr;
        }
        ComRef<iAsnObject> end;
        HRESULT hr = CreateAsnObject(end.out());
        if (SUCCEEDED(hr))
            hr = end->Load(der, kAsnObjectCertificate, 1);
        if (FAILED(hr))
            return hr;
        ComRef<iVQTrustResultInternal> result;
        hr = NewResult(&result);
        if (FAILED(hr))
            return hr;

        // Allocation failures while building or checking the chain become E_OUTOFMEMORY instead of
        // reaching the caller as exceptions.
        try {
            Chain chain;
            hr = BuildTrustChain(end.get(), settings, &chain);
            StageBits first;
            if (SUCCEEDED(hr))
                hr = CheckChainElements(chain, settings, &first);
            // A failure from building the chain or from stage 1 is reported inside the result with
            // S_OK returned, and stage 2 does not run.
            if (FAILED(hr)) {
                result->SetHResult(hr);
                *out = PublicFace(result.get());
                return *out != nullptr ? S_OK : E_UNEXPECTED;
            }
            // Relax moves only kTrustBitCritical and kTrustBitUsage here; validity stays an error.
            // For example errors validity|usage become errors validity and warnings usage.
            if (settings.options & kTrustOptionRelax) {
                const uint32_t moved = first.errors & (kTrustBitCritical | kTrustBitUsage);
                first.errors &= ~moved;
                first.warnings |= moved;
            }
            result->AddErrors(first.errors);
            result->AddWarnings(first.warnings);

            StageBits second;
            // CheckChainAnchors cannot fail, and CheckChainLinks fails only with E_OUTOFMEMORY,
            // which is returned without a result.
            CheckChainAnchors(chain, settings, &second);
            hr = CheckChainLinks(chain, &second);
            if (FAILED(hr))
                return hr;
            // Relax in stage 2 keeps only validity, signature and distrust as errors and moves the
            // rest. A distrusted certificate sets both kTrustBitDistrusted and kTrustBitNoAnchor,
            // so after relaxing the first stays an error and the second becomes a warning.
            if (settings.options & kTrustOptionRelax) {
                const uint32_t moved =
                    second.errors & ~(kTrustBitValidity | kTrustBitSignature | kTrustBitDistrusted);
                second.errors &= ~moved;
                second.warnings |= moved;
            }
            result->AddErrors(second.errors);
            result->AddWarnings(second.warnings);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }

        // The level comes from the combined bits read back through the public interface. Since
        // stage 1 adds kTrustBitNoRevocation for each certificate and a built chain holds at least
        // the end certificate, an evaluation without errors ends at kTrustLevelWarnings.
        result->SetHResult(S_OK);
        ComRef<iVQTrustResult> face(PublicFace(result.get()));
        if (face.get() == nullptr)
            return E_UNEXPECTED;
        uint32_t errors = 0, warnings = 0;
        face->GetErrors(&errors);
        face->GetWarnings(&warnings);
        result->SetTrustLevel(errors != 0     ? kTrustLevelNotTrusted
                              : warnings != 0 ? kTrustLevelWarnings
                                              : kTrustLevelTrusted);
        *out = face.detach();
        return S_OK;
    }

    // ---- Building the chain ----

    static std::string DerOf(iAsnObject* object) {
        // Serves as a certificate's identity in the climb's set of passed certificates: two
        // objects with the same encoding count as one.
        Counted der;
        if (FAILED(object->GetEncoded(&der.value)))
            return std::string();
        return der.bytes();
    }

    // A store error counts as being in neither folder.
    bool InFolder(iAsnObject* object, const WCHAR* first, const WCHAR* second) {
        FolderList folders;
        if (FAILED(main_->GetFoldersOfCertificate(object, &folders.names, &folders.count)))
            return false;
        return folders.Has(first) || folders.Has(second);
    }

    // Each hash kind is computed at most once per call and compared with every pin of that kind,
    // newest first; a hash that cannot be computed stays empty and matches no pin. With no pins
    // added it returns false without encoding the certificate.
    bool IsPinnedRoot(iAsnObject* candidate) {
        if (!pinsPresent_)
            return false;
        Counted der;
        if (FAILED(candidate->GetEncoded(&der.value)))
            return false;
        std::string digests[4];
        bool computed[4] = {};
        for (const PinnedDigest& pin : pins_) {
            if (!computed[pin.kind]) {
                Counted digest;
                // Pin kinds 1..3 are hash indexes 2..4 (SHA-1, SHA-256, SHA-512).
                if (SUCCEEDED(PkiDigestByHashIndex(pin.kind + 1, der.value, &digest.value)))
                    digests[pin.kind] = digest.bytes();
                computed[pin.kind] = true;
            }
            if (!digests[pin.kind].empty() && digests[pin.kind] == pin.digest)
                return true;
        }
        return false;
    }

    // Pins limit which trusted certificates count as anchors unless the settings say pins are not
    // anchors.
    bool PinsRestrictAnchors(const TrustSettings& settings) const {
        return pinsPresent_ && !(settings.options & kTrustOptionPinsNotAnchors);
    }

    // The one issuer candidate of a store (null when none), or the ambiguity.
    static HRESULT SingleIssuer(iCertStoreResources* store, iAsnObject* current,
                                ComRef<iAsnObject>* issuer) {
        // More than one candidate fails with E_VQTRUST_AMBIGUOUS_ISSUER rather than picking one;
        // none leaves *issuer untouched.
        ObjectList found;
        HRESULT hr = store->FindIssuers(current, nullptr, 0, &found.items, &found.count);
        if (FAILED(hr))
            return hr;
        if (found.count > 1)
            return E_VQTRUST_AMBIGUOUS_ISSUER;
        if (found.count == 1) {
            // ObjectList releases its own reference on return, so the kept issuer needs one of its
            // own.
            found.items[0]->AddRef();
            issuer->reset(found.items[0]);
        }
        return S_OK;
    }

    // The first additional certificate whose subject is the current
    // certificate's issuer (and whose key identifier matches its authority key
    // identifier, when it has one).
    iAsnObject* FindAdditionalIssuer(iAsnObject* current) {
        // The returned pointer is borrowed from additional_ with no reference added; the caller
        // adds one before keeping it. Names are compared as encoded bytes, and a failed or empty
        // authority key identifier query leaves only the name test.
        iCertApi* cert = nullptr;
        if (FAILED(current->GetCertificate(&cert)) || cert == nullptr)
            return nullptr;
        Counted issuerName, authorityKeyId;
        if (FAILED(cert->GetIssuerDer(&issuerName.value)) || issuerName.value == nullptr)
            return nullptr;
        cert->GetAuthorityKeyId(&authorityKeyId.value);
        for (iAsnObject* candidate : additional_) {
            iCertApi* other = nullptr;
            if (FAILED(candidate->GetCertificate(&other)) || other == nullptr)
                continue;
            Counted subject;
            if (FAILED(other->GetSubjectEncoding(&subject.value)) ||
                subject.bytes() != issuerName.bytes())
                continue;
            if (authorityKeyId.value != nullptr) {
                Counted keyId;
                other->GetSubjectKeyId(&keyId.value);
                if (keyId.value == nullptr || keyId.bytes() != authorityKeyId.bytes())
                    continue;
            }
            return candidate;
        }
        return nullptr;
    }

    HRESULT BuildTrustChain(iAsnObject* end, const TrustSettings& settings, Chain* chain) {
        // The passed set lives for one evaluation only, so nothing carries over between chains.
        std::set<std::string> passed;
        return Climb(end, settings, 1, &passed, chain);
    }

    // A candidate that is the current certificate or one already passed on
    // this climb is no issuer: it would only lead round in a circle.
    static bool Usable(const ComRef<iAsnObject>& candidate, const std::set<std::string>& passed) {
        return candidate.get() != nullptr && passed.count(DerOf(candidate.get())) == 0;
    }

    HRESULT Climb(iAsnObject* current, const TrustSettings& settings, uint32_t depth,
                  std::set<std::string>* passed, Chain* chain) {
        // self takes a reference of its own so the chain can keep the certificate after the caller
        // drops it.
        current->AddRef();
        ComRef<iAsnObject> self(current);
        // The trusted test comes before the depth limit, so a certificate in a trusted folder ends
        // the chain at any depth, the end certificate included.
        if (InFolder(current, kFolderTrusted, kFolderTrustedPol)) {
            chain->push_front(std::move(self));
            return S_OK;
        }
        passed->insert(DerOf(current));
        // The end certificate is depth 1; at kTrustMaxChainDepth the current certificate becomes
        // the top without an issuer search. With the one extra issuer the stores' branch below can
        // add at a smaller depth, a chain never holds more than kTrustMaxChainDepth certificates.
        if (depth >= kTrustMaxChainDepth) {
            chain->push_front(std::move(self));
            return S_OK;
        }

        ComRef<iAsnObject> issuer;
        HRESULT hr = SingleIssuer(main_, current, &issuer);
        if (FAILED(hr))
            return hr;
        // The stores' issuer is taken without checking it against passed certificates; when pins
        // restrict anchors it is taken here only if it is itself pinned.
        if (issuer.get() != nullptr &&
            (!pinsPresent_ || (settings.options & kTrustOptionPinsNotAnchors) ||
             IsPinnedRoot(issuer.get()))) {
            // The stores' own issuer tops the chain without further climbing.
            chain->push_front(std::move(self));
            chain->push_front(std::move(issuer));
            return S_OK;
        }
        if (Usable(issuer, *passed)) {
            Climb(issuer.get(), settings, depth + 1, passed, chain);
            chain->push_back(std::move(self));
            return S_OK;
        }

        // Next come the caller's additional certificates, then the cache store; a candidate is
        // used only if not yet passed.
        iAsnObject* additional = FindAdditionalIssuer(current);
        if (additional != nullptr) {
            additional->AddRef();
            ComRef<iAsnObject> candidate(additional);
            if (Usable(candidate, *passed)) {
                Climb(additional, settings, depth + 1, passed, chain);
                chain->push_back(std::move(self));
                return S_OK;
            }
        }

        ComRef<iAsnObject> cached;
        hr = SingleIssuer(cache_, current, &cached);
        if (FAILED(hr))
            return hr;
        if (Usable(cached, *passed)) {
            Climb(cached.get(), settings, depth + 1, passed, chain);
            chain->push_back(std::move(self));
        } else {
            // With no usable issuer anywhere the current certificate becomes the top of the chain.
            chain->push_front(std::move(self));
        }
        return S_OK;
    }

    // ---- Stage 1 ----

    static iCertApi* CertOf(iAsnObject* object) {
        // Null when no certificate can be read from the object; callers turn that into
        // E_VQASN_INVALID_FILE.
        iCertApi* cert = nullptr;
        if (FAILED(object->GetCertificate(&cert)))
            return nullptr;
        return cert;
    }

    // The chain is ordered top first, so the last element is the end certificate; the first
    // certificate that cannot be read stops stage 1 with its status.
    HRESULT CheckChainElements(const Chain& chain, const TrustSettings& settings, StageBits* bits) {
        for (size_t i = 0; i < chain.size(); ++i) {
            HRESULT hr = CheckChainElement(chain[i].get(), i + 1 == chain.size(), settings, bits);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }

    HRESULT CheckChainElement(iAsnObject* object, bool isEnd, const TrustSettings& settings,
                              StageBits* bits) {
        iCertApi* cert = CertOf(object);
        if (cert == nullptr)
            return E_VQASN_INVALID_FILE;
        uint64_t notBefore = 0, notAfter = 0;
        HRESULT hr = cert->GetValidity(&notBefore, &notAfter);
        if (FAILED(hr))
            return hr;
        const uint64_t t = settings.evaluationTime;
        // An inverted or empty validity window is invalid too. Grace turns the error into a
        // warning only for an end certificate past notAfter by less than graceDays, never for one
        // not yet valid. With graceDays 3, a certificate expired one day earlier gives a warning;
        // one expired exactly three days earlier gives an error.
        if (t < notBefore || t > notAfter || notBefore >= notAfter) {
            const uint64_t grace = static_cast<uint64_t>(settings.graceDays) * kFileTimeDay;
            if (notBefore < notAfter && settings.graceDays != 0 && isEnd && t - notAfter < grace &&
                t >= notBefore && t > notAfter) {
                bits->warnings |= kTrustBitValidity;
            } else {
                bits->errors |= kTrustBitValidity;
            }
        }

        using CriticalQuery = HRESULT (iCertApi::*)(int*);
        // The first critical extension found sets kTrustBitCritical and ends the search; a query
        // that fails counts as not critical.
        const CriticalQuery critical[] = {
            &iCertApi::IsUnknownExtensionCritical, &iCertApi::IsNameConstraintsCritical,
            &iCertApi::IsCertPoliciesCritical,     &iCertApi::IsPolicyConstraintsCritical,
            &iCertApi::IsPolicyMappingsCritical,   &iCertApi::IsInhibitAnyPolicyCritical,
        };
        for (auto query : critical) {
            int set = 0;
            if (SUCCEEDED((cert->*query)(&set)) && set) {
                bits->errors |= kTrustBitCritical;
                break;
            }
        }

        // Added for each certificate, since no revocation check is made here.
        bits->warnings |= kTrustBitNoRevocation;

        // The usage check covers the end certificate only, and only once a required usage has been
        // added, unless the settings switch it off.
        if (isEnd && ekuRestricted_ && !(settings.options & kTrustOptionNoEkuCheck) &&
            !HasRequiredEku(cert))
            bits->errors |= kTrustBitUsage;
        return S_OK;
    }

    // Any status other than S_OK, success codes included, counts as lacking the usage. Every
    // returned string is freed, which is why the loop does not stop at a match.
    bool HasRequiredEku(iCertApi* cert) const {
        WCHAR** purposes = nullptr;
        uint32_t count = 0;
        if (cert->GetExtendedKeyUsages(&purposes, &count) != S_OK)
            return false;
        bool found = false;
        for (uint32_t i = 0; i < count; ++i) {
            for (const std::wstring& required : ekus_)
                if (purposes[i] != nullptr && required == purposes[i])
                    found = true;
            free(purposes[i]);
        }
        free(purposes);
        return found;
    }

    // ---- Stage 2 ----

    void CheckChainAnchors(const Chain& chain, const TrustSettings& settings, StageBits* bits) {
        // An untrusted certificate anywhere in the chain sets kTrustBitDistrusted and
        // kTrustBitNoAnchor even when another certificate is anchored. A trusted certificate at
        // any position counts as an anchor, but must also be pinned when pins restrict anchors. A
        // failed folder lookup makes a certificate neither.
        bool anchored = false;
        for (const auto& element : chain) {
            FolderList folders;
            if (FAILED(
                    main_->GetFoldersOfCertificate(element.get(), &folders.names, &folders.count)))
                continue;
            if (folders.Has(kFolderUntrusted) || folders.Has(kFolderUntrustedPol))
                bits->errors |= kTrustBitDistrusted | kTrustBitNoAnchor;
            if ((folders.Has(kFolderTrusted) || folders.Has(kFolderTrustedPol)) &&
                (!PinsRestrictAnchors(settings) || IsPinnedRoot(element.get())))
                anchored = true;
        }
        if (!anchored)
            bits->errors |= kTrustBitNoAnchor;
    }

    // Each certificate is checked against the one before it, its issuer in top-first order; a
    // chain of one certificate has no link to check. Only E_OUTOFMEMORY stops the loop.
    HRESULT CheckChainLinks(const Chain& chain, StageBits* bits) {
        for (size_t i = 1; i < chain.size(); ++i) {
            HRESULT hr = CheckChainLink(chain[i].get(), chain[i - 1].get(), bits);
            if (hr == E_OUTOFMEMORY)
                return hr;
        }
        return S_OK;
    }

    // A link that cannot be read adds no bits; the next links are still checked.
    HRESULT CheckChainLink(iAsnObject* object, iAsnObject* issuerObject, StageBits* bits) {
        iCertApi* cert = CertOf(object);
        iCertApi* issuer = CertOf(issuerObject);
        if (cert == nullptr || issuer == nullptr)
            return E_VQASN_INVALID_FILE;
        StageBits link;
        uint32_t usage = 0;
        // A key usage extension that is present must allow keyCertSign; an issuer without one
        // passes. The bit is kTrustBitUsage, the same one stage 1 uses for the end certificate's
        // extended usages.
        if (issuer->GetKeyUsage(&usage) == S_OK && !(usage & kKeyUsageKeyCertSign))
            link.errors |= kTrustBitUsage;

        int cA = 0, pathLength = 0;
        // With basic constraints present the issuer must be a CA; without them only GetVersion
        // values 1 and 2 pass, and any other value or a failed query sets kTrustBitNotCa.
        if (issuer->GetBasicConstraints(&cA, &pathLength) == S_OK) {
            if (!cA)
                link.errors |= kTrustBitNotCa;
        } else {
            int version = 0;
            if (FAILED(issuer->GetVersion(&version)) || (version != 1 && version != 2))
                link.errors |= kTrustBitNotCa;
        }

        uint64_t notBefore = 0, notAfter = 0, issuerBefore = 0, issuerAfter = 0;
        HRESULT hr = cert->GetValidity(&notBefore, &notAfter);
        if (SUCCEEDED(hr))
            hr = issuer->GetValidity(&issuerBefore, &issuerAfter);
        if (FAILED(hr))
            return hr;
        // The child's whole validity period must lie within the issuer's, bounds included; falling
        // outside is only a warning.
        auto within = [&](uint64_t t) { return t >= issuerBefore && t <= issuerAfter; };
        if (!within(notBefore) || !within(notAfter))
            link.warnings |= kTrustBitNesting;

        hr = VerifyCertificateSignature(cert, issuer);
        if (hr == E_OUTOFMEMORY)
            return hr;
        // Whatever keeps the signature from verifying, the link is not sound:
        // a bad signature and one that cannot be checked are alike.
        if (hr != S_OK)
            link.errors |= kTrustBitSignature;
        // The link's bits are merged only here, so a return for out of memory or unreadable
        // validity adds none of them.
        bits->errors |= link.errors;
        bits->warnings |= link.warnings;
        return S_OK;
    }

    // The service is built on first use and kept until the engine is destroyed; *verifier is
    // borrowed. With no factory set no signature can be checked, so each link gets
    // kTrustBitSignature. After a failure the partial objects are released and the next call tries
    // again.
    HRESULT Verifier(IVQCA2** verifier) {
        if (verifier_ == nullptr) {
            TrustServiceFactory factory = g_serviceFactory.load();
            if (factory == nullptr)
                return E_NOTIMPL;
            IVQCA* service = nullptr;
            HRESULT hr = factory(&service);
            if (FAILED(hr))
                return hr;
            void* second = nullptr;
            hr = service->QueryInterface(IID_IVQCA2, &second);
            if (SUCCEEDED(hr))
                hr = static_cast<IVQCA2*>(second)->InitializeWithFlags(kVerifierInitFlags);
            if (FAILED(hr)) {
                if (second != nullptr)
                    static_cast<IVQCA2*>(second)->Release();
                service->Shutdown();
                service->Release();
                return hr;
            }
            service_ = service;
            verifier_ = static_cast<IVQCA2*>(second);
        }
        *verifier = verifier_;
        return S_OK;
    }

    // S_OK for a good signature; E_VQ_CRYPTO_VERIFY_SIGN_FAILED for a bad one;
    // any other status when it cannot be checked. The hash is the one the
    // signature algorithm names.
    HRESULT VerifyCertificateSignature(iCertApi* cert, iCertApi* issuer) {
        // Only an RSA public key is read from the issuer; when it cannot be read that failure is
        // returned, and the link counts it as a bad signature.
        int keyKind = 0, hashKind = 0;
        HRESULT hr = cert->GetSignatureScheme(&keyKind, &hashKind);
        if (FAILED(hr))
            return hr;
        Counted signature, signedPart, modulus, exponent;
        hr = cert->GetSignatureValue(&signature.value);
        if (SUCCEEDED(hr))
            hr = cert->GetSignedPart(&signedPart.value);
        if (SUCCEEDED(hr))
            hr = issuer->GetRsaPublicKey(&modulus.value, &exponent.value);
        if (FAILED(hr))
            return hr;
        // A signature is checked once per engine: the same signed bytes,
        // signature, scheme and issuer key give the same answer every time,
        // so a later evaluation of the same link takes the remembered one.
        std::string link;
        try {
            link = LinkKey(keyKind, hashKind, {&signature, &signedPart, &modulus, &exponent});
            auto known = verified_.find(link);
            if (known != verified_.end())
                return known->second;
        } catch (const std::bad_alloc&) {
            link.clear(); // checked without the memory of it
        }
        hr = VerifyThroughService(keyKind, hashKind, signature, signedPart, modulus, exponent);
        // Only definite answers are remembered, so a check that failed for another reason is tried
        // again next time. At kMostVerifiedLinks entries the memory is emptied whole before the
        // new one goes in.
        if (!link.empty() && (hr == S_OK || hr == E_VQ_CRYPTO_VERIFY_SIGN_FAILED)) {
            try {
                if (verified_.size() >= kMostVerifiedLinks)
                    verified_.clear();
                verified_.emplace(std::move(link), hr);
            } catch (const std::bad_alloc&) {
                // Not remembered; the answer stands.
            }
        }
        return hr;
    }

    // The bytes a signature check depends on, each behind its length.
    static std::string LinkKey(int keyKind, int hashKind,
                               std::initializer_list<const Counted*> parts) {
        // The two kinds go first in native byte order, then each part behind an 8-byte length, so
        // parts cannot shift into one another: "ab" then "c" and "a" then "bc" give different
        // keys. A null part is stored like an empty one.
        std::string key;
        const int kinds[2] = {keyKind, hashKind};
        key.append(reinterpret_cast<const char*>(kinds), sizeof kinds);
        for (const Counted* part : parts) {
            const std::string bytes = part->bytes();
            const uint64_t length = bytes.size();
            key.append(reinterpret_cast<const char*>(&length), sizeof length);
            key += bytes;
        }
        return key;
    }

    HRESULT VerifyThroughService(int keyKind, int hashKind, const Counted& signature,
                                 const Counted& signedPart, const Counted& modulus,
                                 const Counted& exponent) {
        // The signed bytes go to the service in one update and FinishVerify's status is returned
        // as it stands. The operation is closed here only when the update fails.
        IVQCA2* verifier = nullptr;
        HRESULT hr = Verifier(&verifier);
        if (FAILED(hr))
            return hr;
        VQCA_OP_HANDLE operation = 0;
        hr = verifier->BeginVerify(static_cast<uint32_t>(keyKind), static_cast<uint32_t>(hashKind),
                                   modulus.value, exponent.value, signature.value, &operation);
        if (FAILED(hr))
            return hr;
        hr = verifier->UpdateVerify(operation, signedPart.value);
        if (FAILED(hr)) {
            verifier->CloseOperation(operation);
            return hr;
        }
        return verifier->FinishVerify(operation);
    }

    TrustSettings settings_{};
    std::vector<PinnedDigest> pins_; // newest first
    // Set by the first AddPinnedRoot call, valid or not, and never cleared.
    bool pinsPresent_ = false;
    std::vector<std::wstring> ekus_;
    // True once a required usage has been added.
    bool ekuRestricted_ = false;
    std::vector<iAsnObject*> additional_;
    // Both owned and closed through CloseResources; PrepareStores replaces main_, while cache_ is
    // kept once opened.
    iCertStoreResources* main_ = nullptr;
    iCertStoreResources* cache_ = nullptr;
    // Whether main_ is the container store used for local evaluations.
    bool localMode_ = false;
    // Set together with verifier_ by Verifier; each holds a reference.
    IVQCA* service_ = nullptr;
    IVQCA2* verifier_ = nullptr;
    // TRUE until Init reads the setting.
    BOOL localDisabled_ = TRUE;
    // Signature checks already made: their key bytes and the answer (good or bad).
    std::map<std::string, HRESULT> verified_;
};

} // namespace

// The engine is returned without Init having run; until the caller calls it, local stores stay
// disabled.
HRESULT CreateTrustEngine(iVQTrust** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    void* object = nullptr;
    HRESULT hr = CVQInternalComRootTpl<CVQTrust>::CreateInstance(IID_iVQTrust, &object);
    *out = SUCCEEDED(hr) ? static_cast<iVQTrust*>(object) : nullptr;
    return hr;
}

// Unlike NewResult this does not call Reset, and the status stays E_INTERNAL, so the getters fail
// until SetHResult is called through the internal interface.
HRESULT CreateTrustResult(iVQTrustResult** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    void* object = nullptr;
    HRESULT hr = CVQInternalComRootTpl<CVQTrustResult>::CreateInstance(IID_iVQTrustResult, &object);
    *out = SUCCEEDED(hr) ? static_cast<iVQTrustResult*>(object) : nullptr;
    return hr;
}

// Levels from kTrustLevelTrusted to kTrustLevelNotTrusted pass unchanged; anything else becomes 0.
uint32_t NormalizeTrustLevel(uint32_t level) {
    return level >= kTrustLevelTrusted && level <= kTrustLevelNotTrusted ? level : 0;
}

// Accepts any argument and always returns E_NOTIMPL.
HRESULT PersonalAccessTrustHook(IUnknown*) {
    return E_NOTIMPL;
}

// Read by an engine while it has no verifier; engines already holding one keep using it.
void SetTrustServiceFactory(TrustServiceFactory factory) {
    g_serviceFactory.store(factory);
}

TrustServiceFactory GetTrustServiceFactory() {
    return g_serviceFactory.load();
}
