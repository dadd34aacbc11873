// A stand-in crypto extension library for the tests, built as a loadable
// module in three variants chosen at compile time:
//   TEST_EXTENSION_CIPHER_SIZE  size field of the cipher list (0: no cipher entry point)
//   TEST_EXTENSION_RANDOM       1 exports the random entry point
// Its cipher is a toy 16-byte block transform keyed by 16 or 32 bytes, its
// generator a counter run through a mixing function; both only have to be
// deterministic and reversible enough for the adapter's tests.
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

#if TEST_EXTENSION_CIPHER_SIZE
struct Key {
    uint32_t length;
    uint8_t bytes[32];
};

int32_t CheckKeyLength(uint32_t length) {
    return length == 16 || length == 32 ? 0 : 3;
}
uint32_t BlockSize() {
    return 16;
}
int32_t CreateKey(uint32_t length, void** handle) {
    if (CheckKeyLength(length) != 0)
        return 3;
    auto* key = static_cast<Key*>(calloc(1, sizeof(Key)));
    if (!key)
        return 1;
    key->length = length;
    *handle = key;
    return 0;
}
void FreeKey(void* handle) {
    free(handle);
}
int32_t SetKey(void* handle, const uint8_t* bytes, uint32_t length) {
    auto* key = static_cast<Key*>(handle);
    if (!key || !bytes || length != key->length)
        return 5;
    memcpy(key->bytes, bytes, length);
    return 0;
}
// out[i] = in[(i + 1) % 16] ^ k[i] ^ k[i + 16]: a rotation and a pad.
int32_t EncryptBlock(void* handle, const uint8_t* input, uint8_t* output) {
    const auto* key = static_cast<const Key*>(handle);
    uint8_t block[16];
    for (int i = 0; i < 16; ++i)
        block[i] =
            input[(i + 1) % 16] ^ key->bytes[i] ^ (key->length == 32 ? key->bytes[i + 16] : 0);
    memcpy(output, block, 16);
    return 0;
}
int32_t DecryptBlock(void* handle, const uint8_t* input, uint8_t* output) {
    const auto* key = static_cast<const Key*>(handle);
    uint8_t block[16];
    for (int i = 0; i < 16; ++i)
        block[(i + 1) % 16] =
            input[i] ^ key->bytes[i] ^ (key->length == 32 ? key->bytes[i + 16] : 0);
    memcpy(output, block, 16);
    return 0;
}

#endif

struct Generator {
    uint64_t seed;
    uint64_t counter;
};

uint64_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}
uint64_t Absorb(uint64_t seed, const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; data && i < length; ++i)
        seed = Mix(seed ^ data[i]);
    return seed;
}

void* Instantiate(const uint8_t* entropy, uint32_t entropyLength, const uint8_t* personalisation,
                  uint32_t personalisationLength) {
    auto* g = static_cast<Generator*>(calloc(1, sizeof(Generator)));
    if (!g)
        return nullptr;
    g->seed = Absorb(Absorb(1, entropy, entropyLength), personalisation, personalisationLength);
    return g;
}
void Uninstantiate(void* handle) {
    free(handle);
}
int32_t Reseed(void* handle, const uint8_t* entropy, uint32_t entropyLength,
               const uint8_t* additional, uint32_t additionalLength) {
    auto* g = static_cast<Generator*>(handle);
    g->seed = Absorb(Absorb(g->seed, entropy, entropyLength), additional, additionalLength);
    return 0;
}
int32_t Generate(void* handle, const uint8_t* additional, uint32_t additionalLength, uint32_t count,
                 uint8_t* output) {
    auto* g = static_cast<Generator*>(handle);
    if (count && !output)
        return 5;
    g->seed = Absorb(g->seed, additional, additionalLength);
    for (uint32_t i = 0; i < count; ++i)
        output[i] = static_cast<uint8_t>(Mix(g->seed + ++g->counter));
    return 0;
}

struct CipherList {
    uint64_t size;
    int32_t (*checkKeyLength)(uint32_t);
    uint32_t (*blockSize)();
    int32_t (*createKey)(uint32_t, void**);
    void (*freeKey)(void*);
    int32_t (*setKey)(void*, const uint8_t*, uint32_t);
    int32_t (*encryptBlock)(void*, const uint8_t*, uint8_t*);
    int32_t (*decryptBlock)(void*, const uint8_t*, uint8_t*);
};
struct RandomList {
    uint64_t size;
    void* (*instantiate)(const uint8_t*, uint32_t, const uint8_t*, uint32_t);
    void (*uninstantiate)(void*);
    int32_t (*reseed)(void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t);
    int32_t (*generate)(void*, const uint8_t*, uint32_t, uint32_t, uint8_t*);
};

#if TEST_EXTENSION_CIPHER_SIZE
const CipherList kCipherList = {TEST_EXTENSION_CIPHER_SIZE,
                                CheckKeyLength,
                                BlockSize,
                                CreateKey,
                                FreeKey,
                                SetKey,
                                EncryptBlock,
                                DecryptBlock};
#endif
#if TEST_EXTENSION_RANDOM
const RandomList kRandomList = {sizeof(RandomList), Instantiate, Uninstantiate, Reseed, Generate};
#endif

} // namespace

#if TEST_EXTENSION_CIPHER_SIZE
extern "C" __attribute__((visibility("default"))) const void* CryExt_GetFunctionList(uint32_t) {
    return &kCipherList;
}
#endif
#if TEST_EXTENSION_RANDOM
extern "C" __attribute__((visibility("default"))) const void* CryExt_GetFunctionList_RND(uint32_t) {
    return &kRandomList;
}
#endif
