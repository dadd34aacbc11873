// Descriptor lookups by id and the process-wide settings of the core.
#include "crypto/descriptors.h"

#include <atomic>

#include "crypto/aes.h"
#include "crypto/hmac.h"
#include "crypto/internal/aria.h"
#include "crypto/internal/des.h"
#include "crypto/internal/dh.h"
#include "crypto/internal/md5.h"
#include "crypto/internal/mkv128.h"
#include "crypto/internal/rc2.h"
#include "crypto/internal/rc4.h"
#include "crypto/internal/secretkey.h"
#include "crypto/internal/seed.h"
#include "crypto/kdf.h"
#include "crypto/rsakeygen.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "runtime/status.h"

namespace {

// Plain values written by the module's initialisation and the extension
// module's registration, read by the lookups on any thread.
std::atomic<bool> g_strict{false};
std::atomic<const CipherDescriptor*> g_externalCipher{nullptr};
std::atomic<const RandomDescriptor*> g_externalRandom{nullptr};

// The built-in ciphers by algorithm id.
const CipherDescriptor* BuiltinCipher(uint32_t algorithm) {
    switch (algorithm) {
    case CRYPTO_ALG_AES:
        return &kAesDescriptor;
    case CRYPTO_ALG_DES:
        return &kDesDescriptor;
    case CRYPTO_ALG_RC2:
        return &kRc2Descriptor;
    case CRYPTO_ALG_RC4:
        return &kRc4Descriptor;
    case CRYPTO_ALG_SEED:
        return &kSeedDescriptor;
    case CRYPTO_ALG_ARIA:
        return &kAriaDescriptor;
    case CRYPTO_ALG_MKV128:
        return &kMkv128Descriptor;
    default:
        return nullptr;
    }
}

} // namespace

HRESULT GetCipherDescriptor(uint32_t algorithm, const CipherDescriptor** descriptor) {
    if (algorithm == CRYPTO_ALG_AES && g_strict.load())
        return E_VQ_CRYPTO_NO_AESNI_INSTRUCTIONS_SET;
    if (algorithm == CRYPTO_ALG_SYMEXT) {
        if (descriptor)
            *descriptor = g_externalCipher.load();
        return S_OK;
    }
    const CipherDescriptor* builtin = BuiltinCipher(algorithm);
    if (!builtin)
        return E_VQ_CRYPTO_MECH_INVALID;
    if (descriptor)
        *descriptor = builtin;
    return S_OK;
}

HRESULT GetSymKeyClass(uint32_t algorithm, const SymKeyClass** keyClass) {
    if (algorithm == CRYPTO_ALG_AES && g_strict.load())
        return E_VQ_CRYPTO_NO_AESNI_INSTRUCTIONS_SET;
    const SymKeyClass* found = nullptr;
    if (algorithm == CRYPTO_ALG_SECRET) {
        found = &kSecretKeyClass;
    } else if (algorithm == CRYPTO_ALG_SYMEXT) {
        // Without a registered cipher there is no class to hand out.
        const CipherDescriptor* external = g_externalCipher.load();
        found = external ? external->keyClass : nullptr;
    } else if (const CipherDescriptor* builtin = BuiltinCipher(algorithm)) {
        found = builtin->keyClass;
    }
    if (!found)
        return E_VQ_CRYPTO_MECH_INVALID;
    if (keyClass)
        *keyClass = found;
    return S_OK;
}

const HashDescriptor* GetHashDescriptor(uint32_t algorithm) {
    switch (algorithm) {
    case CRYPTO_ALG_MD5:
        return &kMd5Descriptor;
    case CRYPTO_ALG_SHA1:
        return &kSha1Descriptor;
    case CRYPTO_ALG_SHA256:
        return &kSha256Descriptor;
    case CRYPTO_ALG_SHA512:
        return &kSha512Descriptor;
    default:
        return nullptr;
    }
}

const MacDescriptor* GetMacDescriptor(uint32_t id) {
    return id == CRYPTO_DESC_HMAC ? &kHmacDescriptor : nullptr;
}

const KdfDescriptor* GetKdfDescriptor(uint32_t id) {
    switch (id) {
    case CRYPTO_DESC_PBKDF2:
        return &kPbkdf2Descriptor;
    case CRYPTO_DESC_PBE:
        return &kPbeKdfDescriptor;
    case CRYPTO_DESC_HKDF:
        return &kHkdfDescriptor;
    case CRYPTO_DESC_COPY:
        return &kCopyKdfDescriptor;
    default:
        return nullptr;
    }
}

void SetStrictMode() {
    g_strict.store(true);
}

int IsMode1Available() {
    return 0;
}

uint32_t SetMode1(uint32_t enable, uint32_t* state) {
    if (enable)
        return 3;
    if (state)
        *state = 0;
    return 0;
}

CryptoResult SetExternalCipherDescriptor(uint32_t algorithm, const CipherDescriptor* descriptor) {
    if (algorithm != CRYPTO_ALG_SYMEXT)
        return CryptoResult::ARG;
    g_externalCipher.store(descriptor);
    return CryptoResult::OK;
}

CryptoResult SetExternalRandomDescriptor(const RandomDescriptor* descriptor) {
    g_externalRandom.store(descriptor);
    return CryptoResult::OK;
}

const RandomDescriptor* GetExternalRandomDescriptor() {
    return g_externalRandom.load();
}

const AsymKeyClass* GetAsymKeyClass(uint32_t algorithm) {
    switch (algorithm) {
    case CRYPTO_ALG_RSA:
        return GetRsaGeneratingKeyClass();
    case CRYPTO_ALG_DH:
        return GetDhKeyClass(algorithm);
    default:
        return nullptr;
    }
}
