/*
 * Implements the test crypto service's key operations by calling straight into the crypto module's
 * function table, which is filled once and shared by every instance. Most public operations first
 * go through Enter, which logs the operation's name and can return a one-shot failure set by the
 * test before any module call is made. Two symmetric entry points share GenerateSymmetric. Key
 * generation uses queued key bytes once, if a test set them, and otherwise lets the module
 * generate the key. After creation each object is tagged with the caller's 16-byte id. RSA pairs
 * come from the crypto core, are DER-encoded, and the private DER is enciphered under a module
 * key.
 */
#include "tests/access/module_service.h"

#include <cstring>

#include "crypto/algcatalogue.h"
#include "crypto/cryptofunctions.h"
#include "crypto/ids.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "crypto/rsakeygen.h"
#include "tests/support/crypto_service.h"

namespace accesstest {

namespace {

// The function-local static is built on the first call, and C++ guarantees that this happens only
// once. Every caller then shares the same filled table.
const CryptoFunctionList& Table() {
    static CryptoFunctionList table = [] {
        CryptoFunctionList filled{};
        FillCryptoFunctionList(&filled);
        return filled;
    }();
    return table;
}

// The vector length of the cipher families the tests use.
constexpr uint32_t kBlock = 16;

// Sizes the HMAC output from the mechanism's algorithm: SHA-1 gives 20 bytes, SHA-256 gives 32,
// and any other algorithm gives 64.
uint32_t DigestLength(uint32_t mechanism) {
    switch (CryptoMechanismAlgorithm(mechanism)) {
    case CRYPTO_ALG_SHA1:
        return 20;
    case CRYPTO_ALG_SHA256:
        return 32;
    default:
        return 64;
    }
}

} // namespace

ModuleService* ModuleService::Create() {
    // The program-wide set-up has started the module (and made this call link it in).
    (void)vyntest::CryptoWorkDir();
    return CreateOverStartedModule();
}

ModuleService* ModuleService::CreateOverStartedModule() {
    IVQCA* out = nullptr;
    // CreateInstance hands back an IVQCA pointer holding one reference.
    if (FAILED(CVQInternalComRootTpl<ModuleService>::CreateInstance(
            IID_IVQCA, reinterpret_cast<void**>(&out))))
        return nullptr;
    // The cast is a dynamic_cast because ModuleService inherits IVQCA virtually, and a static_cast
    // cannot go down from a virtual base.
    return dynamic_cast<ModuleService*>(out);
}

uint32_t ModuleService::ModuleObjectCount() {
    uint32_t count = 0;
    // The call's status is ignored, so a failed query reports 0.
    Table().CryptGetObjectCount(&count);
    return count;
}

// The name is logged even when a failure fires. The failure entry is erased, so it fires once and
// the next call with that name returns S_OK.
HRESULT ModuleService::Enter(const char* operation) {
    calls_.push_back(operation);
    auto it = failures_.find(operation);
    if (it == failures_.end())
        return S_OK;
    HRESULT status = it->second;
    failures_.erase(it);
    return status;
}

// Does not pass through Enter, so it is neither logged nor failable. It returns 0 when the import
// fails.
KEY_HANDLE ModuleService::ImportMacKey(const std::vector<uint8_t>& bytes) {
    uint64_t handle = 0;
    if (FAILED(Table().CryptImportKey(CRYPTO_KEYTYPE_HMAC, bytes.data(),
                                      static_cast<uint32_t>(bytes.size()), &handle)))
        return 0;
    return handle;
}

HRESULT ModuleService::ReleaseKey(KEY_HANDLE handle) {
    HRESULT hr = Enter("ReleaseKey");
    if (FAILED(hr))
        return hr;
    return Table().CryptDestroyObject(handle);
}

HRESULT ModuleService::DuplicateObject(uint64_t object, uint64_t* copy) {
    HRESULT hr = Enter("DuplicateObject");
    if (FAILED(hr))
        return hr;
    // This check comes after Enter, so an injected failure wins over a null output pointer.
    if (copy == nullptr)
        return E_INVALIDARG;
    return Table().CryptCopyObject(object, copy);
}

// Not routed through Enter. The module checks bits / 8 bytes, and usableBits is rounded down to
// whole bytes. For example, 129 bits checks 16 bytes and reports 128. Double-flag key types report
// block size 0; all others report 16.
HRESULT ModuleService::GetSecretKeyLength(uint32_t family, uint32_t bits, uint32_t* usableBits,
                                          uint64_t* blockSize) {
    uint32_t keyType = 0;
    HRESULT hr = GetFamilyKeyType(family, &keyType);
    if (SUCCEEDED(hr))
        hr = Table().CryptCheckKeyLength(keyType, bits / 8);
    if (FAILED(hr))
        return hr;
    *usableBits = bits & ~7u;
    *blockSize = (keyType & CRYPTO_KEYFLAG_DOUBLE) ? 0 : kBlock;
    return S_OK;
}

HRESULT ModuleService::GenerateSecretKeyWithIv(uint32_t family, uint32_t keyLength,
                                               const uint8_t id[16], uint64_t* keyObject,
                                               CountedString* iv) {
    HRESULT hr = Enter("GenerateSecretKeyWithIv");
    if (FAILED(hr))
        return hr;
    CountedString keyBytes = nullptr;
    hr = GenerateSymmetric(family, keyLength, id, keyObject, iv, &keyBytes);
    // This entry point has no key-bytes output, so the copy made by GenerateSymmetric is dropped
    // here.
    CountedStringFree(keyBytes);
    return hr;
}

HRESULT ModuleService::GenerateSecretKeyEx(uint32_t family, uint32_t keyLength,
                                           const uint8_t id[16], uint64_t* keyObject,
                                           CountedString* iv, CountedString* keyBytes) {
    HRESULT hr = Enter("GenerateSecretKeyEx");
    if (FAILED(hr))
        return hr;
    return GenerateSymmetric(family, keyLength, id, keyObject, iv, keyBytes);
}

HRESULT ModuleService::GenerateSymmetric(uint32_t family, uint32_t keyLength, const uint8_t* id,
                                         uint64_t* keyObject, CountedString* iv,
                                         CountedString* keyBytes) {
    // The id is recorded before the family lookup, so generatedIds_ also lists requests that fail.
    generatedIds_.emplace_back(id, id + 16);
    uint32_t keyType = 0;
    HRESULT hr = GetFamilyKeyType(family, &keyType);
    if (FAILED(hr))
        return hr;
    // Double-flag key types get no vector. Any other type gets a 16-byte vector that is returned
    // through iv.
    const uint32_t ivLength = (keyType & CRYPTO_KEYFLAG_DOUBLE) ? 0 : kBlock;
    std::vector<uint8_t> vector(ivLength), copy(keyLength);
    uint64_t handle = 0;
    // Queued bytes are used once. The swap leaves keyLength zero bytes in nextSecretKey_, and
    // clear empties it so later calls go back to the module. A length mismatch still consumes the
    // queue: for example, 16 queued bytes for a 32-byte request gives E_INVALIDARG with the queue
    // left empty.
    if (!nextSecretKey_.empty()) {
        copy.swap(nextSecretKey_);
        nextSecretKey_.clear();
        hr = copy.size() == keyLength
                 ? Table().CryptImportKey(keyType, copy.data(), keyLength, &handle)
                 : E_INVALIDARG;
        if (SUCCEEDED(hr) && ivLength != 0)
            hr = Table().CryptGenerateRandom(vector.data(), ivLength);
    } else {
        // One module call makes the key, fills the vector and copies the raw key bytes into copy.
        hr = Table().CryptGenerateKeyAndCopy(keyType, keyLength, &handle, vector.data(), ivLength,
                                             copy.data());
    }
    if (SUCCEEDED(hr))
        hr = Table().CryptSetObjectId(handle, id);
    // Destroying a created handle here keeps the module's object count unchanged after a failed
    // generation.
    if (FAILED(hr)) {
        if (handle != 0)
            Table().CryptDestroyObject(handle);
        return hr;
    }
    *keyObject = handle;
    *iv = ivLength ? CountedStringAllocBytes(vector.data(), ivLength) : nullptr;
    *keyBytes = CountedStringAllocBytes(copy.data(), keyLength);
    return S_OK;
}

HRESULT ModuleService::ImportSecretKey(uint32_t family, const uint8_t id[16],
                                       CountedString keyBytes, uint64_t* keyObject) {
    HRESULT hr = Enter("ImportSecretKey");
    if (FAILED(hr))
        return hr;
    uint32_t keyType = 0;
    hr = GetFamilyKeyType(family, &keyType);
    uint64_t handle = 0;
    if (SUCCEEDED(hr))
        hr = Table().CryptImportKey(keyType, reinterpret_cast<const uint8_t*>(keyBytes),
                                    CountedStringByteLen(keyBytes), &handle);
    if (SUCCEEDED(hr))
        hr = Table().CryptSetObjectId(handle, id);
    if (FAILED(hr))
        return hr;
    *keyObject = handle;
    return S_OK;
}

HRESULT ModuleService::GenerateMacKey(uint32_t zero, uint32_t keyLength, const uint8_t id[16],
                                      uint64_t* keyObject) {
    HRESULT hr = Enter("GenerateMacKey");
    if (FAILED(hr))
        return hr;
    // The first argument must be 0, and keyObject must be given.
    if (zero != 0 || keyObject == nullptr)
        return E_INVALIDARG;
    generatedIds_.emplace_back(id, id + 16);
    uint64_t handle = 0;
    // Queued MAC bytes are taken by the swap, which leaves nextMacKey_ empty. A length mismatch
    // returns E_INVALIDARG after the queue is already consumed.
    if (!nextMacKey_.empty()) {
        std::vector<uint8_t> bytes;
        bytes.swap(nextMacKey_);
        if (bytes.size() != keyLength)
            return E_INVALIDARG;
        hr = Table().CryptImportKey(CRYPTO_KEYTYPE_HMAC, bytes.data(), keyLength, &handle);
    } else {
        hr = Table().CryptGenerateKey(CRYPTO_KEYTYPE_HMAC, keyLength, &handle);
    }
    if (SUCCEEDED(hr))
        hr = Table().CryptSetObjectId(handle, id);
    if (FAILED(hr))
        return hr;
    *keyObject = handle;
    return S_OK;
}

HRESULT ModuleService::WrapKeyObject(uint64_t wrappingKey, uint64_t keyObject, uint32_t wrapId,
                                     CountedString* wrapped, CountedString* iv) {
    HRESULT hr = Enter("WrapKeyObject");
    if (FAILED(hr))
        return hr;
    if (wrapped == nullptr || iv == nullptr)
        return E_INVALIDARG;
    uint32_t mechanism = 0;
    hr = GetKeyWrapMechanism(wrapId, &mechanism);
    if (FAILED(hr))
        return hr;
    // A vector is passed only when the wrap mechanism's mode takes one. In that case iv is
    // returned with 16 bytes; otherwise it has length 0.
    const uint32_t ivLength = CryptoModeTakesIv(CryptoMechanismMode(mechanism)) ? kBlock : 0;
    uint8_t vector[kBlock] = {};
    std::vector<uint8_t> output(1024);
    // length goes in as the buffer capacity (1024 bytes) and comes back as the number of bytes
    // written.
    uint32_t length = static_cast<uint32_t>(output.size());
    hr = Table().CryptWrapKey(mechanism, wrappingKey, keyObject, 1, ivLength ? vector : nullptr,
                              ivLength, output.data(), &length);
    if (FAILED(hr))
        return hr;
    *wrapped = CountedStringAllocBytes(output.data(), length);
    *iv = CountedStringAllocBytes(vector, ivLength);
    return S_OK;
}

HRESULT ModuleService::UnwrapMacKey(uint64_t unwrappingKey, uint32_t wrapId, CountedString wrapped,
                                    CountedString iv, uint32_t keyLength, const uint8_t id[16],
                                    uint64_t* keyObject) {
    HRESULT hr = Enter("UnwrapMacKey");
    if (FAILED(hr))
        return hr;
    // iv is not checked here because it may be null for modes without a vector.
    if (wrapped == nullptr || keyLength == 0 || keyObject == nullptr)
        return E_INVALIDARG;
    uint32_t mechanism = 0;
    hr = GetKeyWrapMechanism(wrapId, &mechanism);
    if (FAILED(hr))
        return hr;
    uint64_t handle = 0;
    // The unwrapped result becomes an HMAC key of keyLength bytes.
    hr = Table().CryptUnwrapKey(mechanism, unwrappingKey, reinterpret_cast<const uint8_t*>(wrapped),
                                CountedStringByteLen(wrapped), reinterpret_cast<const uint8_t*>(iv),
                                CountedStringByteLen(iv), CRYPTO_KEYTYPE_HMAC, keyLength, &handle);
    if (SUCCEEDED(hr))
        hr = Table().CryptSetObjectId(handle, id);
    if (FAILED(hr)) {
        if (handle != 0)
            Table().CryptDestroyObject(handle);
        return hr;
    }
    *keyObject = handle;
    return S_OK;
}

HRESULT ModuleService::ComputeMac(uint64_t keyObject, uint32_t macId, CountedString data,
                                  CountedString* mac) {
    HRESULT hr = Enter("ComputeMac");
    if (FAILED(hr))
        return hr;
    // The id is logged before the refusal check, so refused ids still appear in macIds_.
    macIds_.push_back(macId);
    if (refusedMacIds_.count(macId) != 0)
        return E_VQ_CRYPTO_MECH_INVALID;
    uint32_t mechanism = 0;
    hr = GetHmacMechanism(macId, &mechanism);
    if (FAILED(hr))
        return hr;
    std::vector<uint8_t> output(DigestLength(mechanism));
    hr = Table().CryptHmac(keyObject, mechanism, data, CountedStringByteLen(data), output.data());
    if (FAILED(hr))
        return hr;
    *mac = CountedStringAllocBytes(output.data(), output.size());
    return S_OK;
}

HRESULT ModuleService::NewRsaKeyPair(uint32_t modulusBits, CountedString exponent, uint32_t wrapId,
                                     CountedString iv, uint64_t wrappingKey,
                                     CountedString* publicKey, CountedString* encipheredPrivateKey,
                                     uint8_t* guid) {
    // Recorded before Enter, so the size is logged even when an injected failure stops the call.
    rsaBits_.push_back(modulusBits);
    HRESULT hr = Enter("NewRsaKeyPair");
    if (FAILED(hr))
        return hr;
    // iv must hold at least 16 bytes. modulusBits must be a multiple of 16 so that n and half are
    // whole bytes: 2048 bits gives n = 256 and half = 128.
    if (publicKey == nullptr || encipheredPrivateKey == nullptr || guid == nullptr ||
        CountedStringByteLen(iv) < kBlock || modulusBits % 16 != 0)
        return E_INVALIDARG;
    const uint32_t n = modulusBits / 8, half = n / 2;
    std::vector<uint8_t> entropy(64), modulus(n), d(n), p(half), q(half), dP(half), dQ(half),
        qInv(half);
    // 64 bytes of entropy seed the core's key-pair generation.
    hr = GenerateRandomBytes(nullptr, nullptr, 0, 64, entropy.data());
    if (FAILED(hr))
        return hr;
    const uint8_t* e = reinterpret_cast<const uint8_t*>(exponent);
    const uint32_t eLength = CountedStringByteLen(exponent);
    if (GenerateRsaKeyPair(nullptr, entropy.data(), 64, modulusBits, e, eLength, modulus.data(), n,
                           d.data(), n, p.data(), half, q.data(), half, dP.data(), half, dQ.data(),
                           half, qInv.data(), half) != CryptoResult::OK)
        return E_FAIL;
    // One buffer serves both encodings. For 2048 bits it holds 256 * 6 + 64 = 1600 bytes. The
    // public DER is copied out at once because the private encoding overwrites the buffer.
    std::vector<uint8_t> der(n * 6 + 64);
    uint32_t written = 0;
    if (DerWriteRsaPublicKey({modulus.data(), n}, {e, eLength}, der.data(),
                             static_cast<uint32_t>(der.size()), &written) != CryptoResult::OK)
        return E_FAIL;
    CountedString publicDer = CountedStringAllocBytes(der.data(), written);
    if (DerWriteRsaPrivateKey({modulus.data(), n}, {d.data(), n}, {e, eLength}, {p.data(), half},
                              {q.data(), half}, {dP.data(), half}, {dQ.data(), half},
                              {qInv.data(), half}, der.data(), static_cast<uint32_t>(der.size()),
                              &written) != CryptoResult::OK) {
        CountedStringFree(publicDer);
        return E_FAIL;
    }
    uint32_t mechanism = 0;
    // A failed mechanism lookup is kept in hr and stops the encryption at the next check.
    hr = GetDataMechanism(wrapId, &mechanism);
    // Only the first 16 bytes of iv are used as the vector.
    std::vector<uint8_t> vector(reinterpret_cast<const uint8_t*>(iv),
                                reinterpret_cast<const uint8_t*>(iv) + kBlock);
    // Leaves 32 bytes of room beyond the private DER for the cipher's growth. length goes in as
    // capacity and comes back as the enciphered size.
    std::vector<uint8_t> output(written + 2 * kBlock);
    uint32_t length = static_cast<uint32_t>(output.size());
    if (SUCCEEDED(hr))
        hr = Table().CryptEncrypt(mechanism, wrappingKey, 0, vector.data(), kBlock, der.data(),
                                  written, output.data(), &length);
    if (SUCCEEDED(hr))
        hr = ComputePublicKeyGuid(modulus.data(), n, modulusBits, e, eLength, guid);
    // The public DER allocated earlier is freed on any later failure, so nothing is handed out
    // unless the whole call succeeds.
    if (FAILED(hr)) {
        CountedStringFree(publicDer);
        return hr;
    }
    *publicKey = publicDer;
    *encipheredPrivateKey = CountedStringAllocBytes(output.data(), length);
    return S_OK;
}

} // namespace accesstest
