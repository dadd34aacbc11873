// The common floor of the cryptographic core: the descriptor family through
// which every algorithm is reached by its id, the lookups by id, and the
// process-wide settings of the core (strict mode, the registered external
// cipher and random source). The modes, the module and the self tests never
// name a cipher or a hash; they hold its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/ids.h"
#include "crypto/memory.h"
#include "runtime/types.h"

// Every descriptor but the random one begins with its kind word.
constexpr uint64_t CRYPTO_KIND_HASH = 1;
constexpr uint64_t CRYPTO_KIND_BLOCK_CIPHER = 2;
constexpr uint64_t CRYPTO_KIND_STREAM_CIPHER = 3;
constexpr uint64_t CRYPTO_KIND_RSA = 4;
constexpr uint64_t CRYPTO_KIND_ASYM_KEY_CLASS = 5;
constexpr uint64_t CRYPTO_KIND_SYM_KEY_CLASS = 6;
constexpr uint64_t CRYPTO_KIND_DH = 7;
constexpr uint64_t CRYPTO_KIND_MAC = 9;
constexpr uint64_t CRYPTO_KIND_KDF = 10;

// A message digest. Contexts are opaque heap records of the hash, made by
// create, fed by update and released by final (which writes the digest when
// given an output); a context is never used after final.
struct HashDescriptor {
    uint64_t kind; // CRYPTO_KIND_HASH
    uint32_t (*blockSize)();
    uint32_t (*digestSize)();
    CryptoResult (*create)(const CryptoAllocator* allocator, void** context);
    CryptoResult (*update)(void* context, const void* data, uint32_t length);
    CryptoResult (*final)(const CryptoAllocator* allocator, void* context, uint8_t* output);
    CryptoResult (*digest)(const void* data, uint32_t length, uint8_t* output);
};

// How key objects of one symmetric algorithm are made. Key objects are opaque
// to all but their class and cipher; one object serves both directions.
struct SymKeyClass {
    uint64_t kind; // CRYPTO_KIND_SYM_KEY_CLASS
    // The parameter is read only by RC2 (its effective key-bit count, 32-bit).
    CryptoResult (*create)(const CryptoAllocator* allocator, const void* parameter,
                           const uint8_t* key, uint32_t keyLength, void** keyObject);
    // Wipes the key material and releases the object; null does nothing.
    void (*free)(const CryptoAllocator* allocator, void* keyObject);
    uint32_t (*keyLength)(const void* keyObject); // 0 for null
    CryptoResult (*checkKeyLength)(uint32_t length);
};

// One known-answer test of a block cipher; a key length of 0 ends a list.
struct KnownAnswerVector {
    uint64_t keyLength;
    const uint8_t* key;
    const uint8_t* plaintext;  // one block
    const uint8_t* ciphertext; // one block
    const void* parameter;     // the key class's create parameter (RC2 only)
};

// Many blocks per call, offered by a block cipher whose inner loops should not
// pay one indirect call and one copy per block (AES). The modes use these
// when present and go block by block through encrypt and decrypt otherwise;
// every member gives the same bytes as the block-by-block form. Counts are in
// blocks of blockSize bytes; input and output may be the same buffer (but
// not partly overlap). Each member answers ARG for a null key object.
struct CipherRuns {
    uint32_t blockSize; // the runs serve only a descriptor of this block size
    // count independent blocks (ECB).
    CryptoResult (*encryptBlocks)(void* keyObject, const uint8_t* input, uint8_t* output,
                                  size_t count);
    CryptoResult (*decryptBlocks)(void* keyObject, const uint8_t* input, uint8_t* output,
                                  size_t count);
    // CBC over count blocks; chain holds the IV on entry and the last
    // ciphertext block on return.
    CryptoResult (*cbcEncrypt)(void* keyObject, const uint8_t* input, uint8_t* output, size_t count,
                               uint8_t* chain);
    CryptoResult (*cbcDecrypt)(void* keyObject, const uint8_t* input, uint8_t* output, size_t count,
                               uint8_t* chain);
    // streams independent CBC encryptions of count blocks each, laid end to
    // end (stream s at byte s * count * blockSize), stream s starting from the
    // IV at ivs + s * blockSize. The streams run side by side, so that the
    // serial chain of one does not leave the cipher's pipeline idle.
    CryptoResult (*cbcEncryptStreams)(void* keyObject, const uint8_t* input, uint8_t* output,
                                      size_t count, size_t streams, const uint8_t* ivs);
    // XTS over count whole blocks (16-byte ciphers only): tweak is the
    // 16-byte little-endian tweak of the first block on entry and the one
    // after the last block on return.
    CryptoResult (*xtsEncrypt)(void* keyObject, const uint8_t* input, uint8_t* output, size_t count,
                               uint8_t* tweak);
    CryptoResult (*xtsDecrypt)(void* keyObject, const uint8_t* input, uint8_t* output, size_t count,
                               uint8_t* tweak);
    // Counter mode with a 32-bit big-endian counter in the last four bytes
    // (which wraps alone, as GCM wants): XORs the encryptions of counter,
    // counter + 1, ... into count blocks; counter holds the next value on
    // return.
    CryptoResult (*ctr32)(void* keyObject, const uint8_t* input, uint8_t* output, size_t count,
                          uint8_t* counter);
};

// A block cipher (kind 2) or the stream cipher (kind 3). Descriptors are
// compared by identity where a mode needs one particular cipher.
struct CipherDescriptor {
    uint64_t kind;
    const SymKeyClass* keyClass;
    uint32_t (*blockSize)(); // 0 for the stream cipher
    // A block cipher processes one block and ignores the length; the stream
    // cipher processes length bytes. Input and output may be the same buffer.
    CryptoResult (*encrypt)(void* keyObject, const uint8_t* input, uint8_t* output, size_t length);
    CryptoResult (*decrypt)(void* keyObject, const uint8_t* input, uint8_t* output, size_t length);
    const KnownAnswerVector* knownAnswers; // or null
    // After the fields above, which every descriptor has in this order: the
    // optional many-block calls (null for most ciphers and for a registered
    // external cipher).
    const CipherRuns* runs = nullptr;
};

// The runs of a descriptor, when they serve its block size; else null.
inline const CipherRuns* RunsOf(const CipherDescriptor* cipher, uint32_t blockSize) {
    const CipherRuns* runs = cipher->runs;
    return runs && runs->blockSize == blockSize ? runs : nullptr;
}

struct HmacContext;

// The keyed hash (HMAC is the only one).
struct MacDescriptor {
    uint64_t kind; // CRYPTO_KIND_MAC
    CryptoResult (*outputLength)(const HashDescriptor* hash, uint32_t* length);
    CryptoResult (*compute)(const HashDescriptor* hash, const uint8_t* key, uint32_t keyLength,
                            const uint8_t* data, uint32_t dataLength, uint8_t* output,
                            uint32_t outputLength);
    CryptoResult (*create)(const CryptoAllocator* allocator, const HashDescriptor* hash,
                           const uint8_t* key, uint32_t keyLength, HmacContext** context);
    CryptoResult (*update)(HmacContext* context, const void* data, uint32_t length);
    CryptoResult (*final)(HmacContext* context, uint8_t* output, uint32_t outputLength);
};

// A key derivation; the parameter block is filled beforehand by the
// derivation's setter and must outlive the call.
struct KdfDescriptor {
    uint64_t kind; // CRYPTO_KIND_KDF
    CryptoResult (*derive)(const CryptoAllocator* allocator, const void* parameters,
                           const uint8_t* secret, uint32_t secretLength, uint8_t* output,
                           uint32_t outputLength);
};

// Defined by the random generators: a descriptor that begins with its name.
struct RandomDescriptor;

// ---- Lookups by id ----

// 0 and the descriptor for the built-in ciphers and for algorithm 8 (the
// registered external cipher; a null descriptor when none is registered);
// E_VQ_CRYPTO_NO_AESNI_INSTRUCTIONS_SET for AES in strict mode;
// E_VQ_CRYPTO_MECH_INVALID otherwise. The out value is written only on 0.
HRESULT GetCipherDescriptor(uint32_t algorithm, const CipherDescriptor** descriptor);
// The same for key classes, which also exist for the generic secret (10). For
// algorithm 8 the class named by the registered external cipher; without one,
// E_VQ_CRYPTO_MECH_INVALID.
HRESULT GetSymKeyClass(uint32_t algorithm, const SymKeyClass** keyClass);
// MD5 (1), SHA-1 (2), SHA-256 (9), SHA-512 (11); null for any other id.
const HashDescriptor* GetHashDescriptor(uint32_t algorithm);
// HMAC for CRYPTO_DESC_HMAC; null otherwise.
const MacDescriptor* GetMacDescriptor(uint32_t id);
// PBKDF2, the PKCS#12 derivation, HKDF and the copy derivation for
// CRYPTO_DESC_PBKDF2 .. CRYPTO_DESC_COPY; null otherwise.
const KdfDescriptor* GetKdfDescriptor(uint32_t id);
// The asymmetric key classes: RSA (7, with key generation) and Diffie-Hellman
// (19); null for any other id. The class type is declared in crypto/rsa.h.
struct AsymKeyClass;
const AsymKeyClass* GetAsymKeyClass(uint32_t algorithm);

// ---- Process-wide settings (all clear when the process starts) ----

// Refuses the built-in AES from both cipher lookups from now on; nothing
// clears it. Code that holds the AES descriptor itself keeps using it.
void SetStrictMode();
// The optional hardware mode does not exist in this system: always 0.
int IsMode1Available();
// enable nonzero: returns 3 and changes nothing; enable 0: writes 0 to the
// state when given and returns 0.
uint32_t SetMode1(uint32_t enable, uint32_t* state);
// ARG unless algorithm is CRYPTO_ALG_SYMEXT; else registers the descriptor
// (null removes it). The descriptor must stay valid while registered.
CryptoResult SetExternalCipherDescriptor(uint32_t algorithm, const CipherDescriptor* descriptor);
CryptoResult SetExternalRandomDescriptor(const RandomDescriptor* descriptor);
const RandomDescriptor* GetExternalRandomDescriptor();
