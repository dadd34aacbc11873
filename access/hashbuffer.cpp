// Digests of byte buffers through the core's hash descriptors.
#include "access/hashbuffer.h"

#include <cstdlib>

#include "config/appsettings.h"
#include "config/settings.h"
#include "crypto/descriptors.h"
#include "runtime/checks.h"
#include "runtime/status.h"

namespace {

// The core's algorithm id of a hash type, 0 for none.
uint32_t AlgorithmOf(uint32_t type) {
    // Only the four hash types of the header map to a core algorithm; any other value, 0 included,
    // gives 0 and callers answer E_VQ_CRYPTO_MECH_INVALID.
    switch (type) {
    case kHashTypeMd5:
        return CRYPTO_ALG_MD5;
    case kHashTypeSha1:
        return CRYPTO_ALG_SHA1;
    case kHashTypeSha256:
        return CRYPTO_ALG_SHA256;
    case kHashTypeSha512:
        return CRYPTO_ALG_SHA512;
    default:
        return 0;
    }
}

} // namespace

HRESULT HashBufferByType(uint32_t type, const BYTE* data, uint32_t length, BYTE** digest,
                         uint32_t* digestSize) {
    // Both checks only report misuse and execution goes on, so null data with length 0 reaches the
    // hash below and yields the digest of no bytes.
    VQ_RUNTIME_CHECK(data != nullptr && length != 0);
    VQ_RUNTIME_CHECK(digest != nullptr && digestSize != nullptr);
    if ((data == nullptr && length != 0) || digest == nullptr || digestSize == nullptr)
        return E_INVALIDARG;
    uint32_t algorithm = AlgorithmOf(type);
    if (algorithm == 0)
        return E_VQ_CRYPTO_MECH_INVALID;
    const HashDescriptor* hash = GetHashDescriptor(algorithm);
    if (hash == nullptr)
        return E_UNEXPECTED;
    uint32_t size = hash->digestSize();
    BYTE* out = static_cast<BYTE*>(malloc(size));
    if (out == nullptr)
        return E_OUTOFMEMORY;
    void* context = nullptr;
    bool ok = hash->create(nullptr, &context) == CryptoResult::OK;
    if (ok && length != 0)
        ok = hash->update(context, data, length) == CryptoResult::OK;
    // final runs whenever a context exists, even after a failed update, so the context is always
    // closed; on failure it gets no output buffer, and the trailing && ok keeps a successful final
    // from hiding an earlier failure.
    if (context != nullptr)
        ok = hash->final(nullptr, context, ok ? out : nullptr) == CryptoResult::OK && ok;
    if (!ok) {
        free(out);
        return E_FAIL;
    }
    *digest = out;
    *digestSize = size;
    return S_OK;
}

HRESULT HashBufferByPolicy(const BYTE* data, uint32_t length, BYTE** digest, uint32_t* digestSize,
                           uint32_t* type) {
    // The policy value is used as the hash type without a check: an unmapped value comes back as
    // E_VQ_CRYPTO_MECH_INVALID, and *type is written only when hashing succeeded.
    const uint32_t policy = GetPolicyDword(kSettingHashAlgorithm);
    HRESULT hr = HashBufferByType(policy, data, length, digest, digestSize);
    if (SUCCEEDED(hr) && type != nullptr)
        *type = policy;
    return hr;
}

HRESULT GetHashTypeDigestSize(uint32_t type, uint32_t* size) {
    if (size == nullptr)
        return E_INVALIDARG;
    uint32_t algorithm = AlgorithmOf(type);
    if (algorithm == 0)
        return E_VQ_CRYPTO_MECH_INVALID;
    const HashDescriptor* hash = GetHashDescriptor(algorithm);
    if (hash == nullptr)
        return E_FAIL;
    *size = hash->digestSize();
    return S_OK;
}

void RegisterWatermarkHash() {
    SetAppSettingsHashFunction(HashBufferByType);
}
