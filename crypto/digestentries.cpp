// The digest, signature and HMAC entries of the function table. Digests,
// signatures and verifications run as operations a client feeds in pieces:
// each lives in the module's operation list under a counted handle from its
// init entry until its final entry or a cancel. Operations keep the key's
// handle, not the key, and look it up again in their final step.
#include <cstring>

#include "crypto/cryptofunctions.h"
#include "crypto/hmac.h"
#include "crypto/internal/entrysupport.h"
#include "crypto/internal/rsaschemes.h"
#include "crypto/rsa.h"
#include "crypto/internal/symentries.h"
#include "runtime/status.h"

using cryptoentry::KeyObjectRef;
using cryptoentry::SaveSeedOnExit;
using cryptoentry::WipedBuffer;
using symentry::PrimitiveStatus;

namespace {

// One record per open digest, sign or verify operation. The list holds one reference from
// StartOperation until EndOperation unlinks it, and each FindOperationContext caller holds one
// more. Whichever ReleaseOperationContext call brings the count to zero tears the record down.
struct OperationContext {
    OperationListEntry link; // first, so that list entries are contexts
    // Increases across module restarts. It is assigned under the list lock in StartOperation and
    // is the only key FindOperationContext matches on.
    uint64_t handle;
    // kOperationDigest, kOperationSign or kOperationVerify. Every update and final entry rejects a
    // context of another kind with E_INVALIDARG.
    uint32_t kind;
    uint32_t mechanism; // for a digest, the hash id given to CryptDigestInit
    const HashDescriptor* hash;
    const RsaDescriptor* rsa; // sign and verify
    uint32_t hashId;          // sign and verify
    uint64_t keyHandle;       // sign and verify
    void* hashState;          // null once finished
    uint32_t saltLength;      // sign: the PSS salt length
    uint8_t* signature;       // verify: owned copy
    uint32_t signatureLength; // verify
    uint32_t references;      // changed only atomically
};

// Operation handles keep counting across restarts of the module, so that a
// handle a client kept from before a stop never names a later operation.
// Guarded by the operation-list mutex.
uint64_t g_lastOperationHandle = 0;

bool ModuleRunning() {
    // The registry answers a zero handle without taking its lock; it says
    // "not started" exactly while the core (and its operation list) is down.
    KeyObject* unused = nullptr;
    return LookupKeyObject(0, &unused) != E_NOT_INITIALIZED;
}

// Holds the operation-list mutex for its scope, so every early return inside a locked block still
// unlocks.
class ListLock {
public:
    ListLock() : list_(CryptoOperationList()) { pthread_mutex_lock(&list_->mutex); }
    ~ListLock() { pthread_mutex_unlock(&list_->mutex); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
    OperationList* list() const { return list_; }

private:
    OperationList* list_;
};

// Drops one reference, and only the caller that reaches zero frees the record. A remaining hash
// state is passed to final with a null output so the descriptor can release it. The verify copy of
// the signature is freed, and the record is wiped before it is freed. A null context is ignored,
// which lets OperationRef release it unconditionally.
void ReleaseOperationContext(OperationContext* context) {
    if (!context)
        return;
    if (__atomic_sub_fetch(&context->references, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    if (context->hashState && context->hash)
        context->hash->final(nullptr, context->hashState, nullptr);
    if (context->signature)
        CryptoFree(nullptr, context->signature);
    WipeBuffer(context, sizeof *context);
    CryptoFree(nullptr, context);
}

// Called at the module's last stop for each operation still open.
void AbandonOperation(OperationListEntry* entry) {
    ReleaseOperationContext(reinterpret_cast<OperationContext*>(entry));
}

// Takes the reference before the lock drops, so an EndOperation on another thread cannot free the
// context while this caller still uses it. Every S_OK must be matched by a
// ReleaseOperationContext. An unknown or already ended handle gives
// E_VQ_CRYPTO_OPERATION_ID_INVALID.
HRESULT FindOperationContext(uint64_t handle, OperationContext** found) {
    if (!ModuleRunning())
        return E_NOT_INITIALIZED;
    ListLock lock;
    OperationListEntry* head = &lock.list()->head;
    for (OperationListEntry* e = head->next; e != head; e = e->next) {
        auto* context = reinterpret_cast<OperationContext*>(e);
        if (context->handle == handle) {
            __atomic_add_fetch(&context->references, 1, __ATOMIC_ACQ_REL);
            *found = context;
            return S_OK;
        }
    }
    return E_VQ_CRYPTO_OPERATION_ID_INVALID;
}

// Unlinks the context once; only the caller that unlinked it drops the
// list's reference, so two threads ending one handle cannot both drop it.
void EndOperation(OperationContext* context) {
    bool unlinked = false;
    {
        ListLock lock;
        OperationListEntry* e = &context->link;
        // A self-linked entry is already off the list. StartOperation creates entries self-linked,
        // and this block restores that form after unlinking.
        if (e->next != e) {
            e->previous->next = e->next;
            e->next->previous = e->previous;
            e->next = e;
            e->previous = e;
            unlinked = true;
        }
    }
    if (unlinked)
        ReleaseOperationContext(context);
}

// The caller's reference to a found context; with end set, the operation
// also ends when the entry returns, whatever its path.
class OperationRef {
public:
    explicit OperationRef(bool end) : end_(end) {}
    // Ends first, then drops the caller's reference. The list's reference goes inside
    // EndOperation, so the later of the two drops frees the context.
    ~OperationRef() {
        if (context_ && end_)
            EndOperation(context_);
        ReleaseOperationContext(context_);
    }
    OperationRef(const OperationRef&) = delete;
    OperationRef& operator=(const OperationRef&) = delete;
    HRESULT Find(uint64_t handle) { return FindOperationContext(handle, &context_); }
    OperationContext* operator->() const { return context_; }
    OperationContext* get() const { return context_; }

private:
    OperationContext* context_ = nullptr;
    bool end_;
};

// Takes the filled record (reference count 1, the list's), creates its hash
// state and links it under a new handle. The record is freed on failure.
HRESULT StartOperation(OperationContext* context, uint64_t* handle) {
    // The record stays self-linked, the form EndOperation treats as off the list, until the block
    // below links it.
    context->link.next = &context->link;
    context->link.previous = &context->link;
    context->references = 1;
    // On failure hashState is forced null, so the release below does not hand it to final.
    const CryptoResult created = context->hash->create(nullptr, &context->hashState);
    if (created != CryptoResult::OK) {
        context->hashState = nullptr;
        ReleaseOperationContext(context);
        return PrimitiveStatus(created);
    }
    // Registers AbandonOperation before any context can become visible in the list.
    SetOperationAbandonFunction(AbandonOperation);
    // Checked once the hash state exists. If the core is down, the context is released together
    // with its state and nothing is linked.
    if (!ModuleRunning()) {
        ReleaseOperationContext(context);
        return E_NOT_INITIALIZED;
    }
    {
        ListLock lock;
        OperationList* list = lock.list();
        // After a restart the list's counter may lag the global one, and raising it keeps handles
        // increasing. Example: if the last handle before a stop was 7 and the new list's counter
        // is 1, this operation gets 8.
        if (list->nextHandle <= g_lastOperationHandle)
            list->nextHandle = g_lastOperationHandle + 1;
        context->handle = list->nextHandle++;
        g_lastOperationHandle = context->handle;
        // Inserted right after the head, the place FindOperationContext starts scanning from.
        context->link.next = list->head.next;
        context->link.previous = &list->head;
        list->head.next->previous = &context->link;
        list->head.next = &context->link;
    }
    *handle = context->handle;
    return S_OK;
}

OperationContext* NewContext() {
    // Zeroed so that unset pointers are null, which ReleaseOperationContext relies on when it
    // tests hashState and signature.
    auto* context = static_cast<OperationContext*>(CryptoAlloc(nullptr, sizeof(OperationContext)));
    if (context)
        ZeroBuffer(context, sizeof *context);
    return context;
}

bool SignatureMode(uint32_t mode) {
    return mode == CRYPTO_MODE_RSA_PKCS1V15 || mode == CRYPTO_MODE_RSA_PSS ||
           mode == CRYPTO_MODE_RSA_PSS_NOSALT;
}

// The DER DigestInfo of a PKCS#1 v1.5 signature, digest field left for the
// caller: SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING digest }.
HRESULT BuildDigestInfo(uint32_t hashId, uint32_t d, uint8_t* out, uint32_t capacity,
                        uint32_t* length) {
    static const uint8_t kMd5[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};
    static const uint8_t kSha1[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
    static const uint8_t kSha256[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x01};
    static const uint8_t kSha512[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x03};
    const uint8_t* oid;
    uint32_t k;
    switch (hashId) {
    case CRYPTO_ALG_MD5:
        oid = kMd5, k = sizeof kMd5;
        break;
    case CRYPTO_ALG_SHA1:
        oid = kSha1, k = sizeof kSha1;
        break;
    case CRYPTO_ALG_SHA256:
        oid = kSha256, k = sizeof kSha256;
        break;
    case CRYPTO_ALG_SHA512:
        oid = kSha512, k = sizeof kSha512;
        break;
    default:
        return E_VQ_CRYPTO_MECH_INVALID;
    }
    // Four two-byte headers: outer sequence, inner sequence, the NULL and the octet string, 8
    // bytes in all. Example for d = 32 and k = 11: total 51, out[1] = 49, out[3] = 13. Each length
    // is a single byte, and the largest case, 64 + 11 + 6 = 81, stays below 128.
    const uint32_t total = d + k + 8;
    if (capacity < total)
        return E_TOO_SMALL;
    out[0] = 0x30;
    out[1] = static_cast<uint8_t>(d + k + 6);
    out[2] = 0x30;
    out[3] = static_cast<uint8_t>(k + 2);
    memcpy(out + 4, oid, k);
    out[4 + k] = 0x05;
    out[5 + k] = 0x00;
    out[6 + k] = 0x04;
    out[7 + k] = static_cast<uint8_t>(d);
    *length = total;
    return S_OK;
}

// Largest DigestInfo: SHA-512's.
constexpr uint32_t kMaxDigestInfo = 64 + 11 + 8;

// Finishes the operation's hash into out (digest-size bytes).
HRESULT FinishHash(OperationContext* context, uint8_t* out) {
    // hashState is cleared before final runs, so a later release never finalizes the same state
    // again, even when final fails.
    void* state = context->hashState;
    context->hashState = nullptr;
    return PrimitiveStatus(context->hash->final(nullptr, state, out));
}

// The digest copy is optional: a null out skips it. Otherwise the length must equal the digest
// size exactly; a larger buffer also gets E_TOO_SMALL.
HRESULT CopyDigest(const uint8_t* digest, uint32_t d, uint8_t* out, uint32_t outLength) {
    if (!out)
        return S_OK;
    if (outLength != d)
        return E_TOO_SMALL;
    memcpy(out, digest, d);
    return S_OK;
}

HRESULT InitSignOrVerify(uint32_t kind, uint32_t mechanism, uint32_t hashId, uint64_t key,
                         const uint8_t* signature, uint32_t signatureLength, uint64_t* operation) {
    // Only the low 16 bits of hashId select the hash, and that masked id is what BuildDigestInfo
    // later receives.
    const uint32_t mode = CryptoMechanismMode(mechanism);
    const uint32_t algorithm = MechanismAlgorithm(mechanism);
    const RsaDescriptor* rsa = GetRsaDescriptor(algorithm);
    const HashDescriptor* hash = GetHashDescriptor(hashId & 0xFFFFu);
    if (!SignatureMode(mode) || !rsa || !hash)
        return E_VQ_CRYPTO_MECH_INVALID;
    {
        // The key is checked here, and its reference is dropped when the block ends. Only the
        // handle is stored, so the final entries check the object again through RsaKeyOf.
        KeyObjectRef object;
        const HRESULT hr = object.Lookup(key);
        if (FAILED(hr))
            return hr;
        // Signing needs the private flag and verifying the public flag. The low 16 bits of keyType
        // must also equal the mechanism's algorithm.
        const uint32_t want =
            kind == kOperationSign ? CRYPTO_KEYFLAG_PRIVATE : CRYPTO_KEYFLAG_PUBLIC;
        if ((object->keyType & 0xFFFFu) != algorithm || (object->keyType & want) == 0 ||
            !IsAsymKeyType(object->keyType))
            return E_VQ_CRYPTO_KEYTYPE_INVALID;
    }
    OperationContext* context = NewContext();
    if (!context)
        return E_OUTOFMEMORY;
    context->kind = kind;
    context->mechanism = mechanism;
    context->hash = hash;
    context->rsa = rsa;
    context->hashId = hashId & 0xFFFFu;
    context->keyHandle = key;
    if (kind == kOperationSign) {
        // PSS signs with a salt as long as the digest, and PSS_NOSALT with none.
        context->saltLength = mode == CRYPTO_MODE_RSA_PSS ? hash->digestSize() : 0;
    } else {
        // The caller's signature is copied so the operation no longer depends on that buffer after
        // init returns. CryptVerifyInit has already refused a null or empty one.
        context->signature = static_cast<uint8_t*>(CryptoAlloc(nullptr, signatureLength));
        if (!context->signature) {
            CryptoFree(nullptr, context);
            return E_OUTOFMEMORY;
        }
        memcpy(context->signature, signature, signatureLength);
        context->signatureLength = signatureLength;
    }
    return StartOperation(context, operation);
}

HRESULT UpdateOperation(uint32_t kind, uint64_t operation, const void* data, uint32_t length) {
    // Empty input is refused rather than treated as a no-op.
    if (!data || length == 0)
        return E_INVALIDARG;
    OperationRef context(false);
    const HRESULT hr = context.Find(operation);
    if (FAILED(hr))
        return hr;
    // A null hashState means a final already consumed the state while this caller held its
    // reference.
    if (context->kind != kind || !context->hashState)
        return E_INVALIDARG;
    return PrimitiveStatus(context->hash->update(context->hashState, data, length));
}

// The RSA key of a looked-up object, when it still fits the mechanism.
const RsaKey* RsaKeyOf(const KeyObjectRef& key, uint32_t mechanism) {
    // Rechecked at final because only the key handle was kept. Null when that handle now names a
    // key of another type or algorithm.
    if (!IsAsymKeyType(key->keyType) || (key->keyType & 0xFFFFu) != MechanismAlgorithm(mechanism))
        return nullptr;
    return static_cast<const RsaKey*>(key->asymKey);
}

// Constant-time equality of two byte strings of one length.
bool SameBytes(const uint8_t* a, const uint8_t* b, uint32_t length) {
    // Every byte is visited and differences are only ORed together, so the running time does not
    // depend on where the first mismatch lies.
    uint8_t diff = 0;
    for (uint32_t i = 0; i < length; ++i)
        diff |= a[i] ^ b[i];
    return diff == 0;
}

} // namespace

// ---- Digests ----

HRESULT CryptDigestInit(uint32_t hashId, uint64_t* operation) {
    // Arguments and the hash are validated before allocating. The handle is written only when
    // StartOperation succeeds.
    if (!operation)
        return E_INVALIDARG;
    const HashDescriptor* hash = GetHashDescriptor(hashId & 0xFFFFu);
    if (!hash)
        return E_VQ_CRYPTO_MECH_INVALID;
    if (!ModuleRunning())
        return E_NOT_INITIALIZED;
    OperationContext* context = NewContext();
    if (!context)
        return E_OUTOFMEMORY;
    context->kind = kOperationDigest;
    // The unmasked hashId is stored, while the descriptor came from its low 16 bits.
    context->mechanism = hashId;
    context->hash = hash;
    return StartOperation(context, operation);
}

HRESULT CryptDigestUpdate(uint64_t operation, const void* data, uint32_t length) {
    return UpdateOperation(kOperationDigest, operation, data, length);
}

HRESULT CryptDigestFinal(uint64_t operation, uint8_t* digest, uint32_t digestLength) {
    // Ending is set, so every return below, including argument errors, also ends the operation.
    OperationRef context(true);
    const HRESULT hr = context.Find(operation);
    if (FAILED(hr))
        return hr;
    if (context->kind != kOperationDigest || !context->hashState)
        return E_INVALIDARG;
    // The length is checked before the null test and must equal the digest size exactly.
    if (digestLength != context->hash->digestSize())
        return E_TOO_SMALL;
    if (!digest)
        return E_INVALIDARG;
    return FinishHash(context.get(), digest);
}

// ---- Signatures ----

HRESULT CryptSignInit(uint32_t mechanism, uint32_t hashId, uint64_t privateKey,
                      uint64_t* operation) {
    if (!operation)
        return E_INVALIDARG;
    return InitSignOrVerify(kOperationSign, mechanism, hashId, privateKey, nullptr, 0, operation);
}

HRESULT CryptSignUpdate(uint64_t operation, const void* data, uint32_t length) {
    return UpdateOperation(kOperationSign, operation, data, length);
}

HRESULT CryptSignFinal(uint64_t operation, uint8_t* signature, uint32_t capacity, uint8_t* digest,
                       uint32_t digestLength) {
    OperationRef context(true);
    HRESULT hr = context.Find(operation);
    if (FAILED(hr))
        return hr;
    // A signature buffer is required; the digest output stays optional.
    if (context->kind != kOperationSign || !context->hashState || !signature)
        return E_INVALIDARG;
    KeyObjectRef key;
    hr = key.Lookup(context->keyHandle);
    if (FAILED(hr))
        return hr;
    const auto* rsaKey = RsaKeyOf(key, context->mechanism);
    if (!rsaKey)
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    const uint32_t k = RsaGetModulusLength(rsaKey);
    // The signature is always k bytes, the modulus length; extra capacity is allowed.
    if (capacity < k)
        return E_TOO_SMALL;
    const uint32_t d = context->hash->digestSize();
    WipedBuffer hashed(d);
    // block first holds either the DigestInfo, up to kMaxDigestInfo bytes, or the k-byte PSS
    // encoding, so it takes the larger size.
    WipedBuffer block(k > kMaxDigestInfo ? k : kMaxDigestInfo);
    if (!hashed.ok() || !block.ok())
        return E_OUTOFMEMORY;
    const uint32_t mode = CryptoMechanismMode(context->mechanism);
    if (mode == CRYPTO_MODE_RSA_PKCS1V15) {
        uint32_t length = 0;
        // The header is built before the hash is finished, so an unsupported hashId fails without
        // consuming the hash state.
        hr = BuildDigestInfo(context->hashId, d, block.get(), block.size(), &length);
        if (FAILED(hr))
            return hr;
        hr = FinishHash(context.get(), hashed.get());
        if (FAILED(hr))
            return hr;
        // The digest fills the last d bytes, the field BuildDigestInfo left open.
        memcpy(block.get() + length - d, hashed.get(), d);
        const CryptoResult result = RsaPkcs1v15Encrypt(nullptr, kRsaBlockTypeSignature, rsaKey,
                                                       block.get(), length, signature, capacity);
        if (result != CryptoResult::OK)
            return PrimitiveStatus(result);
    } else {
        hr = FinishHash(context.get(), hashed.get());
        if (FAILED(hr))
            return hr;
        // Uses the salt length fixed at init: d for PSS, 0 for PSS_NOSALT.
        CryptoResult result = PssEncode(nullptr, hashed.get(), d, context->hash, nullptr,
                                        context->saltLength, block.get(), k);
        if (result == CryptoResult::OK)
            result = context->rsa->privateOperation(rsaKey, block.get(), signature);
        if (result != CryptoResult::OK)
            return PrimitiveStatus(result);
    }
    // The digest is copied out only after the signature has been written.
    return CopyDigest(hashed.get(), d, digest, digestLength);
}

HRESULT CryptVerifyInit(uint32_t mechanism, uint32_t hashId, uint64_t publicKey,
                        const uint8_t* signature, uint32_t signatureLength, uint64_t* operation) {
    // Refusing a null or empty signature here lets InitSignOrVerify copy signatureLength bytes
    // without further checks.
    if (!signature || signatureLength == 0 || !operation)
        return E_INVALIDARG;
    return InitSignOrVerify(kOperationVerify, mechanism, hashId, publicKey, signature,
                            signatureLength, operation);
}

HRESULT CryptVerifyUpdate(uint64_t operation, const void* data, uint32_t length) {
    return UpdateOperation(kOperationVerify, operation, data, length);
}

HRESULT CryptVerifyFinal(uint64_t operation, uint8_t* digest, uint32_t digestLength) {
    OperationRef context(true);
    HRESULT hr = context.Find(operation);
    if (FAILED(hr))
        return hr;
    if (context->kind != kOperationVerify || !context->hashState)
        return E_INVALIDARG;
    KeyObjectRef key;
    hr = key.Lookup(context->keyHandle);
    if (FAILED(hr))
        return hr;
    const auto* rsaKey = RsaKeyOf(key, context->mechanism);
    if (!rsaKey)
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    const uint32_t k = RsaGetModulusLength(rsaKey);
    // Any length other than the modulus length counts as a failed verification, not an argument
    // error, and is caught before hashing.
    if (context->signatureLength != k)
        return E_VQ_CRYPTO_VERIFY_SIGN_FAILED;
    const uint32_t d = context->hash->digestSize();
    WipedBuffer hashed(d);
    WipedBuffer encoded(k);
    WipedBuffer expected(k);
    if (!hashed.ok() || !encoded.ok() || !expected.ok())
        return E_OUTOFMEMORY;
    hr = FinishHash(context.get(), hashed.get());
    if (FAILED(hr))
        return hr;
    // The digest is handed back before the RSA check, so the caller receives it whatever the
    // verification outcome.
    hr = CopyDigest(hashed.get(), d, digest, digestLength);
    if (FAILED(hr))
        return hr;
    const CryptoResult opened =
        context->rsa->publicOperation(rsaKey, context->signature, encoded.get());
    if (opened != CryptoResult::OK)
        return PrimitiveStatus(opened);

    const uint32_t mode = CryptoMechanismMode(context->mechanism);
    if (mode == CRYPTO_MODE_RSA_PKCS1V15) {
        // Encode the expected block and compare it whole: no parsing of the
        // signer's block, so no lax parse can be abused to forge one.
        uint8_t info[kMaxDigestInfo];
        uint32_t length = 0;
        hr = BuildDigestInfo(context->hashId, d, info, sizeof info, &length);
        if (FAILED(hr))
            return hr;
        memcpy(info + length - d, hashed.get(), d);
        // The block needs 11 bytes beyond DigestInfo: two leading bytes, at least eight 0xFF bytes
        // and the zero separator. Example with k = 256 and length 51: 0xFF fills em[2..203], the
        // zero sits at em[204] and DigestInfo fills em[205..255].
        if (k < length + 11)
            return E_VQ_CRYPTO_VERIFY_SIGN_FAILED;
        uint8_t* em = expected.get();
        em[0] = 0x00;
        em[1] = 0x01;
        memset(em + 2, 0xFF, k - length - 3);
        em[k - length - 1] = 0x00;
        memcpy(em + k - length, info, length);
        return SameBytes(em, encoded.get(), k) ? S_OK : E_VQ_CRYPTO_VERIFY_SIGN_FAILED;
    }
    // emBits = 8k - 1: the top bit of the block must be clear.
    uint32_t saltLength = 0;
    if ((encoded.get()[0] & 0x80) != 0 ||
        PssVerify(nullptr, encoded.get(), k, hashed.get(), d, context->hash, nullptr,
                  &saltLength) != CryptoResult::OK)
        return E_VQ_CRYPTO_VERIFY_SIGN_FAILED;
    // For CRYPTO_MODE_RSA_PSS the recovered salt must be exactly digest-size bytes, the length the
    // sign side uses.
    if (mode == CRYPTO_MODE_RSA_PSS && saltLength != d)
        return E_VQ_CRYPTO_VERIFY_SIGN_FAILED;
    return S_OK;
}

HRESULT CryptCancelOperation(uint64_t operation) {
    // Returns Find's result: an unknown handle gives E_VQ_CRYPTO_OPERATION_ID_INVALID, and a found
    // operation ends when the reference leaves scope.
    OperationRef context(true);
    return context.Find(operation);
}

// ---- HMAC ----

HRESULT CryptHmac(uint64_t key, uint32_t mechanism, const void* data, uint32_t length,
                  uint8_t* output) {
    if (!data || length == 0 || !output)
        return E_INVALIDARG;
    SaveSeedOnExit saveSeed;
    const uint32_t hashId = MechanismAlgorithm(mechanism);
    // The mechanism needs the HMAC mode bit, and its algorithm part names the hash. Only SHA-1,
    // SHA-256 and SHA-512 pass.
    if ((CryptoMechanismMode(mechanism) & CRYPTO_MODE_HMAC) == 0 ||
        (hashId != CRYPTO_ALG_SHA1 && hashId != CRYPTO_ALG_SHA256 && hashId != CRYPTO_ALG_SHA512))
        return E_VQ_CRYPTO_MECH_INVALID;
    KeyObjectRef object;
    const HRESULT hr = object.Lookup(key);
    if (FAILED(hr))
        return hr;
    // The key object must carry the HMAC-capable bit and hold key bytes. A key with no bytes gives
    // E_FAIL rather than a key-type error.
    if ((object->keyType & kKeyTypeHmacCapable) == 0)
        return E_VQ_CRYPTO_KEYTYPE_INVALID;
    if (!object->keyBytes || object->keyLength == 0)
        return E_FAIL;
    return PrimitiveStatus(ComputeHmacById(nullptr, hashId, object->keyBytes, object->keyLength,
                                           static_cast<const uint8_t*>(data), length, output));
}
