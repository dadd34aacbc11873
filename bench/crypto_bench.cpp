// Throughput of the core's SHA-1, SHA-256, HMAC-SHA-256, PBKDF2-HMAC-SHA-256,
// AES-128/256 block encryption and decryption, and AES-256 in CBC and XTS over
// 512-byte sectors (the container's data path) against OpenSSL's libcrypto,
// measured in the same run; prints the time ratio ours/OpenSSL for each pair
// at the end.
//
// OpenSSL picks its code path from the CPU. To compare with its path without
// the SHA extensions, mask that bit: OPENSSL_ia32cap=":~0x20000000"; without
// AES-NI (bit 57 of the capability vector): OPENSSL_ia32cap="~0x200000000000000".
//
// Ours picks its path from the same feature bits. VYN_BENCH_PORTABLE=1 masks
// every extension off for ours (the table AES and GHASH, the portable
// hashes); compare it with OpenSSL without AES-NI and PCLMULQDQ (bits 57 and
// 33) and the SHA extensions:
//   VYN_BENCH_PORTABLE=1 OPENSSL_ia32cap="~0x200000200000000:~0x20000000" crypto_bench
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "bench/ratio_reporter.h"
#include "crypto/aes.h"
#include "crypto/cryptofunctions.h"
#include "crypto/hmac.h"
#include "crypto/internal/cpufeatures.h"
#include "crypto/internal/gcm.h"
#include "crypto/internal/keyregistry.h"
#include "crypto/internal/modulestart.h"
#include "crypto/internal/xts.h"
#include "crypto/kdf.h"
#include "crypto/modes.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "crypto/rsakeygen.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "runtime/status.h"

namespace {

// Every hashed, MACed and GCM message is this 16 KiB. The AES and sector benchmarks cut it to
// their own buffer sizes, and the table runs keep all of it.
constexpr size_t kMessageSize = 16384;
// Both PBKDF2 benchmarks use this count, so their per-derivation times compare directly.
constexpr uint32_t kIterations = 100000;
// Only the first 16 bytes are listed, so the other 16 are zero. AES-128 takes the first 16 bytes,
// while AES-256, the CBC sectors and HMAC take all 32.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Three listed bytes are followed by 13 zero bytes, and both PBKDF2 sides pass all 16.
const uint8_t kSalt[16] = {0x5a, 0x17, 0x33};
// Callers pass sizeof kPassword - 1, which drops the terminating NUL and leaves 28 bytes of
// password.
const char kPassword[] = "correct horse battery staple";

// Fills the buffer deterministically with byte i = (i * 131 + 7) mod 256, giving 7, 138 and 13 for
// i = 0, 1 and 2. Both sides of every pair therefore start from identical data, and each call
// builds a fresh vector.
std::vector<uint8_t> Message() {
    std::vector<uint8_t> message(kMessageSize);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i * 131 + 7);
    return message;
}

// Hashes the full 16 KiB each iteration. The byte count recorded after the loop lets the report
// show throughput as well as time per call.
void Ours_Sha256(benchmark::State& state) {
    const std::vector<uint8_t> message = Message();
    uint8_t digest[32];
    for (auto _ : state) {
        Sha256Digest(message.data(), static_cast<uint32_t>(message.size()), digest);
        // Keeps the digest observable so the compiler cannot drop the hashing call as dead code.
        benchmark::DoNotOptimize(digest);
    }
    // Throughput comes from the completed iteration count. For example, 10000 iterations record
    // 163840000 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}

void OpenSsl_Sha256(benchmark::State& state) {
    const std::vector<uint8_t> message = Message();
    uint8_t digest[32];
    // Receives the digest length that OpenSSL writes. The value is not read.
    unsigned int length = 0;
    for (auto _ : state) {
        // One-shot EVP digest with the default implementation (nullptr engine), so each timed call
        // also sets up and tears down its own digest context.
        EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}

void Ours_Sha1(benchmark::State& state) {
    const std::vector<uint8_t> message = Message();
    uint8_t digest[20];
    for (auto _ : state) {
        // Takes the same 16 KiB input as SHA-256, so the throughputs of the two hashes compare
        // directly.
        Sha1Digest(message.data(), static_cast<uint32_t>(message.size()), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}

void OpenSsl_Sha1(benchmark::State& state) {
    const std::vector<uint8_t> message = Message();
    uint8_t digest[20];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}

// The portable code of the same hashes (the SHA extensions masked off), for
// the machines without them.
template <CryptoResult (*Digest)(const void*, uint32_t, uint8_t*)>
void PortableDigest(benchmark::State& state) {
    const std::vector<uint8_t> message = Message();
    // 32 bytes holds either digest: SHA-256's 32 bytes or SHA-1's 20.
    uint8_t digest[32];
    // Hides the SHA extension bit from ours before the timed loop. Only the digest calls on the
    // portable path are measured, and the mask change itself is not timed.
    SetCpuFeatureMaskForTesting(kCpuFeatureSha);
    for (auto _ : state) {
        Digest(message.data(), static_cast<uint32_t>(message.size()), digest);
        benchmark::DoNotOptimize(digest);
    }
    SetCpuFeatureMaskForTesting(0);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}
// These thin wrappers give each template instantiation a plain name for BENCHMARK, and the report
// shows that name.
void Portable_Sha256(benchmark::State& state) {
    PortableDigest<Sha256Digest>(state);
}
void Portable_Sha1(benchmark::State& state) {
    PortableDigest<Sha1Digest>(state);
}

void Ours_HmacSha256(benchmark::State& state) {
    const std::vector<uint8_t> message = Message();
    uint8_t mac[32];
    for (auto _ : state) {
        // A 32-byte key and a 32-byte MAC are each passed with their sizes. The descriptor selects
        // SHA-256 as the hash.
        HmacCompute(&kSha256Descriptor, kKey, sizeof kKey, message.data(),
                    static_cast<uint32_t>(message.size()), mac, sizeof mac);
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}

void OpenSsl_HmacSha256(benchmark::State& state) {
    const std::vector<uint8_t> message = Message();
    uint8_t mac[32];
    unsigned int length = 0;
    for (auto _ : state) {
        // OpenSSL's one-shot HMAC, with the same key, message and hash as ours.
        HMAC(EVP_sha256(), kKey, sizeof kKey, message.data(), message.size(), mac, &length);
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}

// No byte count is recorded, so PBKDF2 is reported as time per 32-byte derivation, in milliseconds
// as set at registration.
void Ours_Pbkdf2Sha256(benchmark::State& state) {
    uint8_t key[32];
    for (auto _ : state) {
        // Uses a 16-byte salt, 100000 iterations, a 28-byte password and a 32-byte output. The
        // result code is not checked.
        Pbkdf2DeriveRaw(nullptr, &kSha256Descriptor, kSalt, sizeof kSalt, kIterations,
                        reinterpret_cast<const uint8_t*>(kPassword), sizeof kPassword - 1,
                        sizeof key, key);
        benchmark::DoNotOptimize(key);
    }
}

void OpenSsl_Pbkdf2Sha256(benchmark::State& state) {
    uint8_t key[32];
    for (auto _ : state) {
        // Same parameters as ours, in OpenSSL's argument order: password, salt, iteration count,
        // digest, then output.
        PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, kSalt, sizeof kSalt, kIterations,
                          EVP_sha256(), sizeof key, key);
        benchmark::DoNotOptimize(key);
    }
}

// AES over a buffer of blocks: both in ECB over the whole buffer (ours through
// the ECB mode, which takes the descriptor's many-block run).
constexpr size_t kAesBufferSize = 4096;

// Runs the ECB mode in place over the 4096-byte buffer. Each iteration transforms the previous
// iteration's output, which leaves the cost per byte unchanged.
void OursAes(benchmark::State& state, uint32_t keyLength, bool encrypt) {
    std::vector<uint8_t> buffer = Message();
    // Keeps the first 4096 bytes of the pattern, which is 256 AES blocks.
    buffer.resize(kAesBufferSize);
    void* key = nullptr;
    // keyLength picks AES-128 (16) or AES-256 (32) from the leading bytes of kKey. On failure the
    // function returns without entering the state loop, which Google Benchmark accepts after
    // SkipWithError.
    if (AesCreateKey(nullptr, nullptr, kKey, keyLength, &key) != CryptoResult::OK) {
        state.SkipWithError("AesCreateKey failed");
        return;
    }
    // The direction is chosen once, outside the timed loop. Both functions share one signature,
    // which the conditional expression requires.
    auto op = encrypt ? EcbEncrypt : EcbDecrypt;
    const uint32_t length = uint32_t(buffer.size());
    for (auto _ : state) {
        // Input and output are the same buffer, and length is passed both as the input size and as
        // the output capacity.
        op(&kAesDescriptor, key, buffer.data(), length, buffer.data(), length);
        // Makes the buffer writes count as observable, so the loop body cannot be optimised away.
        benchmark::ClobberMemory();
    }
    // The key is freed only after the loop. The skip path above returns before any key exists.
    AesFreeKey(nullptr, key);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

void OpenSslAes(benchmark::State& state, uint32_t keyLength, bool encrypt) {
    std::vector<uint8_t> buffer = Message();
    buffer.resize(kAesBufferSize);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Any key length other than 16 selects AES-256.
    const EVP_CIPHER* cipher = keyLength == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    // ECB takes no IV, hence nullptr. The last argument sets the direction: 1 encrypts and 0
    // decrypts.
    if (!ctx || !EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, nullptr, encrypt ? 1 : 0)) {
        state.SkipWithError("EVP_CipherInit_ex failed");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    // With padding off, every Update emits all 4096 bytes at once. With padding on, decryption
    // would hold back the last block until a Final call, and this loop never makes one.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int written = 0;
    for (auto _ : state) {
        // No Final is called. ECB blocks are independent, so leaving the context mid-stream has no
        // effect from one iteration to the next.
        EVP_CipherUpdate(ctx, buffer.data(), &written, buffer.data(), int(buffer.size()));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

// Each pair of wrappers binds a key length and direction, so the Ours_ and OpenSsl_ versions of a
// case run identical parameters.
void Ours_Aes128Encrypt(benchmark::State& state) {
    OursAes(state, 16, true);
}
void OpenSsl_Aes128Encrypt(benchmark::State& state) {
    OpenSslAes(state, 16, true);
}
void Ours_Aes128Decrypt(benchmark::State& state) {
    OursAes(state, 16, false);
}
void OpenSsl_Aes128Decrypt(benchmark::State& state) {
    OpenSslAes(state, 16, false);
}
void Ours_Aes256Encrypt(benchmark::State& state) {
    OursAes(state, 32, true);
}
void OpenSsl_Aes256Encrypt(benchmark::State& state) {
    OpenSslAes(state, 32, true);
}
void Ours_Aes256Decrypt(benchmark::State& state) {
    OursAes(state, 32, false);
}
void OpenSsl_Aes256Decrypt(benchmark::State& state) {
    OpenSslAes(state, 32, false);
}

// AES-256 over 512-byte sectors, one mode call per sector with its own IV or
// data unit number, as the container engine enciphers file data. XTS uses a
// 64-byte double key.
constexpr size_t kSectorSize = 512;
// The first 32 bytes are the data key and the last 32 the tweak key, as OursSectors splits them.
// OpenSSL takes all 64 bytes as one XTS key.
const uint8_t kXtsKey[64] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                             33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
                             49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64};

// Writes the sector number little-endian into the first eight bytes and zeroes the other eight.
// For example, sector 258 gives iv[0] = 2, iv[1] = 1 and the rest 0.
void SectorIv(size_t sector, uint8_t* iv) {
    memset(iv, 0, 16);
    for (int i = 0; i < 8; ++i)
        iv[i] = uint8_t(uint64_t(sector) >> (8 * i));
}

// Enciphers the 4096-byte buffer as eight 512-byte sectors per iteration, with one mode call each,
// so the per-call overhead is part of what is measured.
void OursSectors(benchmark::State& state, bool xts, bool encrypt) {
    std::vector<uint8_t> buffer = Message();
    buffer.resize(kAesBufferSize);
    void* key = nullptr;
    void* tweakKey = nullptr;
    // XTS takes the first half of kXtsKey as its data key, while CBC uses all 32 bytes of kKey.
    const uint8_t* keyBytes = xts ? kXtsKey : kKey;
    // The && keeps the tweak key from being created for CBC, so tweakKey stays nullptr in that
    // case.
    if (AesCreateKey(nullptr, nullptr, keyBytes, 32, &key) != CryptoResult::OK ||
        (xts && AesCreateKey(nullptr, nullptr, kXtsKey + 32, 32, &tweakKey) != CryptoResult::OK)) {
        state.SkipWithError("AesCreateKey failed");
        // Releases the data key, which exists when only the creation of the tweak key failed.
        AesFreeKey(nullptr, key);
        return;
    }
    uint8_t iv[16];
    for (auto _ : state) {
        // at runs 0, 512, ..., 3584, so sector numbers 0 to 7 repeat in every iteration.
        for (size_t at = 0; at < buffer.size(); at += kSectorSize) {
            uint8_t* sector = buffer.data() + at;
            const uint32_t length = uint32_t(kSectorSize);
            if (xts) {
                (encrypt ? XtsEncrypt : XtsDecrypt)(&kAesDescriptor, key, tweakKey,
                                                    at / kSectorSize, sector, sector, length);
            } else {
                // CBC gets a fresh IV built from the sector number before each call, so each
                // sector starts its own chain.
                SectorIv(at / kSectorSize, iv);
                (encrypt ? CbcEncrypt : CbcDecrypt)(&kAesDescriptor, key, sector, length, iv, 16,
                                                    sector, length);
            }
        }
        benchmark::ClobberMemory();
    }
    AesFreeKey(nullptr, key);
    AesFreeKey(nullptr, tweakKey);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

// Uses the same sector layout through one OpenSSL context, keyed once and given a new IV for each
// sector.
void OpenSslSectors(benchmark::State& state, bool xts, bool encrypt) {
    std::vector<uint8_t> buffer = Message();
    buffer.resize(kAesBufferSize);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // XTS takes the 64-byte kXtsKey as a single key, and CBC takes the 32-byte kKey.
    const EVP_CIPHER* cipher = xts ? EVP_aes_256_xts() : EVP_aes_256_cbc();
    if (!ctx ||
        !EVP_CipherInit_ex(ctx, cipher, nullptr, xts ? kXtsKey : kKey, nullptr, encrypt ? 1 : 0)) {
        state.SkipWithError("EVP_CipherInit_ex failed");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    // With padding off, each 512-byte Update writes all 512 bytes and no Final is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    uint8_t iv[16];
    int written = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < buffer.size(); at += kSectorSize) {
            // For XTS this 16-byte value is the tweak: the same little-endian sector number that
            // ours receives as its data unit.
            SectorIv(at / kSectorSize, iv);
            // A null cipher and key keep the existing key schedule, so only the IV changes. The -1
            // keeps the direction set at initialisation.
            EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
            EVP_CipherUpdate(ctx, buffer.data() + at, &written, buffer.data() + at,
                             int(kSectorSize));
        }
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

void Ours_Aes256CbcSectorEncrypt(benchmark::State& state) {
    OursSectors(state, false, true);
}
void OpenSsl_Aes256CbcSectorEncrypt(benchmark::State& state) {
    OpenSslSectors(state, false, true);
}
void Ours_Aes256CbcSectorDecrypt(benchmark::State& state) {
    OursSectors(state, false, false);
}
void OpenSsl_Aes256CbcSectorDecrypt(benchmark::State& state) {
    OpenSslSectors(state, false, false);
}
void Ours_Aes256XtsEncrypt(benchmark::State& state) {
    OursSectors(state, true, true);
}
void OpenSsl_Aes256XtsEncrypt(benchmark::State& state) {
    OpenSslSectors(state, true, true);
}
void Ours_Aes256XtsDecrypt(benchmark::State& state) {
    OursSectors(state, true, false);
}
void OpenSsl_Aes256XtsDecrypt(benchmark::State& state) {
    OpenSslSectors(state, true, false);
}

// Each Ours_ benchmark is registered next to its OpenSsl_ twin with the same suffix. main gives
// the reporter the prefix OpenSsl_.
BENCHMARK(Ours_Sha256);
BENCHMARK(OpenSsl_Sha256);
BENCHMARK(Ours_Sha1);
BENCHMARK(OpenSsl_Sha1);
// The portable variants have no OpenSsl_ twin. OpenSSL's side is narrowed through OPENSSL_ia32cap
// instead.
BENCHMARK(Portable_Sha256);
BENCHMARK(Portable_Sha1);
BENCHMARK(Ours_HmacSha256);
BENCHMARK(OpenSsl_HmacSha256);
// Reported in milliseconds, since each call runs 100000 HMAC iterations.
BENCHMARK(Ours_Pbkdf2Sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSsl_Pbkdf2Sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_Aes128Encrypt);
BENCHMARK(OpenSsl_Aes128Encrypt);
BENCHMARK(Ours_Aes128Decrypt);
BENCHMARK(OpenSsl_Aes128Decrypt);
BENCHMARK(Ours_Aes256Encrypt);
BENCHMARK(OpenSsl_Aes256Encrypt);
BENCHMARK(Ours_Aes256Decrypt);
BENCHMARK(OpenSsl_Aes256Decrypt);
BENCHMARK(Ours_Aes256CbcSectorEncrypt);
BENCHMARK(OpenSsl_Aes256CbcSectorEncrypt);
BENCHMARK(Ours_Aes256CbcSectorDecrypt);
BENCHMARK(OpenSsl_Aes256CbcSectorDecrypt);
BENCHMARK(Ours_Aes256XtsEncrypt);
BENCHMARK(OpenSsl_Aes256XtsEncrypt);
BENCHMARK(Ours_Aes256XtsDecrypt);
BENCHMARK(OpenSsl_Aes256XtsDecrypt);

// ---- Sector entries through the function table ----
// The container's data path as its file streams call it: one table call per
// 16 KiB run of 512-byte sectors, against the same rule composed from
// OpenSSL (each CBC sector's IV is the ECB encryption of the IV base with the
// sector number in its first eight bytes; XTS takes the sector number as its
// tweak). The table's entries run on the module core alone (no random
// service is needed for them).
constexpr size_t kRunSize = 16384;
// Serves as the IV base of every CBC and CTS sector run, on both sides.
const uint8_t kIvBase[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                             0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

// Starts the module core and fills the function table. Each iteration then encrypts or decrypts
// the 16 KiB run, 32 sectors of 512 bytes, with a single table call.
void OursTableSectors(benchmark::State& state, uint32_t mode, bool encrypt) {
    const bool xts = mode == CRYPTO_MODE_XTS;
    // Start fails while the core is running. Every table benchmark therefore stops the core before
    // returning, or the next one would be skipped.
    if (CryptoCoreStart(0) != S_OK) {
        state.SkipWithError("the module core is already running");
        return;
    }
    CryptoFunctionList table;
    FillCryptoFunctionList(&table);
    uint64_t key = 0;
    // XTS imports the 64-byte kXtsKey as a double key, while CBC and CTS import the 32-byte kKey.
    // The handle lands in key, and the result code is not checked.
    table.CryptImportKey(xts ? CRYPTO_KEYTYPE_AES_DOUBLE : CRYPTO_KEYTYPE_AES, xts ? kXtsKey : kKey,
                         xts ? 64 : 32, &key);
    std::vector<uint8_t> buffer = Message();
    buffer.resize(kRunSize);
    // The mechanism combines the mode with AES. Like the direction's entry below, it is chosen
    // once, outside the timed loop.
    const uint32_t mechanism = CryptoMechanism(mode, CRYPTO_ALG_AES);
    auto entry = encrypt ? table.CryptEncryptSectors : table.CryptDecryptSectors;
    // Holds the first sector number of each run. It grows by 32 per iteration, so successive runs
    // cover new sectors, as the counter on the OpenSSL side does.
    uint64_t first = 0;
    for (auto _ : state) {
        // XTS takes no IV base (nullptr and length 0), while the CBC modes take the 16-byte
        // kIvBase. The sector size is 512, and the run is enciphered in place.
        if (entry(mechanism, key, first, 512, xts ? nullptr : kIvBase, xts ? 0 : 16, buffer.data(),
                  kRunSize, buffer.data(), kRunSize) != S_OK)
            state.SkipWithError("sector entry failed");
        first += kRunSize / 512;
        benchmark::ClobberMemory();
    }
    // The key object is destroyed before the core stops.
    table.CryptDestroyObject(key);
    CryptoCoreStop();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunSize));
}

void OpenSslTableSectors(benchmark::State& state, uint32_t mode, bool encrypt) {
    const bool xts = mode == CRYPTO_MODE_XTS;
    // Maps the mode to OpenSSL's cipher name. Any mode other than XTS and CBC_CTS falls through to
    // plain CBC.
    const char* name = xts                           ? "AES-256-XTS"
                       : mode == CRYPTO_MODE_CBC_CTS ? "AES-256-CBC-CTS"
                                                     : "AES-256-CBC";
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // A second context, AES-256-ECB under kKey, is used only to derive the CBC and CTS sector IVs.
    EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
    // The array is writable because the parameter constructor takes char*. Length 0 lets OpenSSL
    // compute the size from the string.
    char cs3[] = "CS3";
    // Both entries start as the end marker, so the parameter list is empty for CBC and XTS.
    OSSL_PARAM params[2] = {OSSL_PARAM_END, OSSL_PARAM_END};
    if (mode == CRYPTO_MODE_CBC_CTS)
        params[0] = OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, cs3, 0);
    // A single check covers every allocation and both initialisations. The frees at the end run on
    // either branch.
    if (!cipher || !ctx || !ecb ||
        !EVP_CipherInit_ex2(ctx, cipher, xts ? kXtsKey : kKey, nullptr, encrypt ? 1 : 0, params) ||
        !EVP_EncryptInit_ex(ecb, EVP_aes_256_ecb(), nullptr, kKey, nullptr)) {
        state.SkipWithError("OpenSSL cipher set-up failed");
    } else {
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        // Padding is off on both contexts, so each Update writes its whole input and no Final is
        // needed.
        EVP_CIPHER_CTX_set_padding(ecb, 0);
        std::vector<uint8_t> buffer = Message();
        buffer.resize(kRunSize);
        uint8_t iv[16];
        int written = 0;
        // Persists across iterations like ours' first counter, so iteration k covers sectors 32k
        // to 32k+31.
        uint64_t sector = 0;
        for (auto _ : state) {
            for (size_t at = 0; at < kRunSize; at += 512, ++sector) {
                if (xts) {
                    SectorIv(sector, iv);
                } else {
                    // The IV is kIvBase with the little-endian sector number XORed into its first
                    // eight bytes, then ECB-encrypted. For example, sector 1 turns byte 0 from
                    // 0x0f into 0x0e, and sector 256 turns byte 1 from 0x1e into 0x1f.
                    memcpy(iv, kIvBase, 16);
                    for (int i = 0; i < 8; ++i)
                        iv[i] ^= uint8_t(sector >> (8 * i));
                    // Encrypts the 16-byte IV in place with the ECB context.
                    EVP_EncryptUpdate(ecb, iv, &written, iv, 16);
                }
                // Only the IV is reset. The null cipher and key keep the key schedule, and -1
                // keeps the direction.
                EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr);
                EVP_CipherUpdate(ctx, buffer.data() + at, &written, buffer.data() + at, 512);
            }
            benchmark::ClobberMemory();
        }
        // The byte count is recorded only when set-up succeeded.
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunSize));
    }
    // This cleanup runs on both branches.
    EVP_CIPHER_CTX_free(ecb);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

// Each wrapper fixes a mode and direction, so both sides of a pair use the same IV rule and key.
void Ours_TableCbcSectors16KEncrypt(benchmark::State& state) {
    OursTableSectors(state, CRYPTO_MODE_CBC, true);
}
void OpenSsl_TableCbcSectors16KEncrypt(benchmark::State& state) {
    OpenSslTableSectors(state, CRYPTO_MODE_CBC, true);
}
void Ours_TableCbcSectors16KDecrypt(benchmark::State& state) {
    OursTableSectors(state, CRYPTO_MODE_CBC, false);
}
void OpenSsl_TableCbcSectors16KDecrypt(benchmark::State& state) {
    OpenSslTableSectors(state, CRYPTO_MODE_CBC, false);
}
void Ours_TableCtsSectors16KEncrypt(benchmark::State& state) {
    OursTableSectors(state, CRYPTO_MODE_CBC_CTS, true);
}
void OpenSsl_TableCtsSectors16KEncrypt(benchmark::State& state) {
    OpenSslTableSectors(state, CRYPTO_MODE_CBC_CTS, true);
}
void Ours_TableCtsSectors16KDecrypt(benchmark::State& state) {
    OursTableSectors(state, CRYPTO_MODE_CBC_CTS, false);
}
void OpenSsl_TableCtsSectors16KDecrypt(benchmark::State& state) {
    OpenSslTableSectors(state, CRYPTO_MODE_CBC_CTS, false);
}
void Ours_TableXtsSectors16KEncrypt(benchmark::State& state) {
    OursTableSectors(state, CRYPTO_MODE_XTS, true);
}
void OpenSsl_TableXtsSectors16KEncrypt(benchmark::State& state) {
    OpenSslTableSectors(state, CRYPTO_MODE_XTS, true);
}
void Ours_TableXtsSectors16KDecrypt(benchmark::State& state) {
    OursTableSectors(state, CRYPTO_MODE_XTS, false);
}
void OpenSsl_TableXtsSectors16KDecrypt(benchmark::State& state) {
    OpenSslTableSectors(state, CRYPTO_MODE_XTS, false);
}

BENCHMARK(Ours_TableCbcSectors16KEncrypt);
BENCHMARK(OpenSsl_TableCbcSectors16KEncrypt);
BENCHMARK(Ours_TableCbcSectors16KDecrypt);
BENCHMARK(OpenSsl_TableCbcSectors16KDecrypt);
BENCHMARK(Ours_TableCtsSectors16KEncrypt);
BENCHMARK(OpenSsl_TableCtsSectors16KEncrypt);
BENCHMARK(Ours_TableCtsSectors16KDecrypt);
BENCHMARK(OpenSsl_TableCtsSectors16KDecrypt);
BENCHMARK(Ours_TableXtsSectors16KEncrypt);
BENCHMARK(OpenSsl_TableXtsSectors16KEncrypt);
BENCHMARK(Ours_TableXtsSectors16KDecrypt);
BENCHMARK(OpenSsl_TableXtsSectors16KDecrypt);

// ---- The container's default data mode, and GCM ----
// AES-128 with ciphertext stealing over 512-byte sectors in 16 KiB runs
// through the table's sector entries (each sector's IV the encryption of the
// IV base with the sector number), against the same rule composed from
// OpenSSL's AES-128-CBC-CTS (CS3, which always swaps the last two blocks).
// The second pair holds our sector encryption against OpenSSL's CBC
// encryption of the same 16 KiB as one serial stream: sectors are
// independent, so ours may run several side by side.

void OursDefaultSectors(benchmark::State& state, bool encrypt) {
    // Follows the same start and stop order of the core as OursTableSectors.
    if (CryptoCoreStart(0) != S_OK) {
        state.SkipWithError("the module core is already running");
        return;
    }
    CryptoFunctionList table;
    FillCryptoFunctionList(&table);
    uint64_t key = 0;
    // Imports AES-128 from the first 16 bytes of kKey. A failed import skips the benchmark,
    // stopping the core first so later benchmarks can start it.
    if (table.CryptImportKey(CRYPTO_KEYTYPE_AES, kKey, 16, &key) != S_OK) {
        state.SkipWithError("key import failed");
        CryptoCoreStop();
        return;
    }
    std::vector<uint8_t> buffer = Message();
    buffer.resize(kRunSize);
    const uint32_t mechanism = CryptoMechanism(CRYPTO_MODE_CBC_CTS, CRYPTO_ALG_AES);
    auto entry = encrypt ? table.CryptEncryptSectors : table.CryptDecryptSectors;
    uint64_t first = 0;
    for (auto _ : state) {
        // kIvBase is the 16-byte IV base. The 16 KiB run is enciphered in place as 32 sectors of
        // 512 bytes, and first advances by 32 per pass.
        if (entry(mechanism, key, first, 512, kIvBase, 16, buffer.data(), kRunSize, buffer.data(),
                  kRunSize) != S_OK)
            state.SkipWithError("sector entry failed");
        first += kRunSize / 512;
        benchmark::ClobberMemory();
    }
    table.CryptDestroyObject(key);
    CryptoCoreStop();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunSize));
}

void OpenSslDefaultSectors(benchmark::State& state, bool encrypt) {
    // CS3 ciphertext stealing over AES-128. An AES-128-ECB context under the same 16 bytes of kKey
    // derives the sector IVs.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC-CTS", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
    char cs3[] = "CS3";
    // The CTS parameter is set in the initialiser, since this function serves only the CTS mode.
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, cs3, 0),
                            OSSL_PARAM_END};
    if (!cipher || !ctx || !ecb ||
        !EVP_CipherInit_ex2(ctx, cipher, kKey, nullptr, encrypt, params) ||
        !EVP_EncryptInit_ex(ecb, EVP_aes_128_ecb(), nullptr, kKey, nullptr)) {
        state.SkipWithError("OpenSSL cipher set-up failed");
    } else {
        EVP_CIPHER_CTX_set_padding(ecb, 0);
        std::vector<uint8_t> buffer = Message();
        buffer.resize(kRunSize);
        uint8_t iv[16];
        int written = 0;
        uint64_t sector = 0;
        for (auto _ : state) {
            for (size_t at = 0; at < kRunSize; at += 512, ++sector) {
                // Applies the same IV rule as OpenSslTableSectors: kIvBase with the little-endian
                // sector number XORed into its first eight bytes, then ECB-encrypted.
                memcpy(iv, kIvBase, 16);
                for (int i = 0; i < 8; ++i)
                    iv[i] ^= uint8_t(sector >> (8 * i));
                EVP_EncryptUpdate(ecb, iv, &written, iv, 16);
                EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr);
                EVP_CipherUpdate(ctx, buffer.data() + at, &written, buffer.data() + at, 512);
            }
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunSize));
    }
    EVP_CIPHER_CTX_free(ecb);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

// OpenSSL's AES-128-CBC encryption of 16 KiB as one chain.
void OpenSslOneStreamCbc128(benchmark::State& state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The IV is kIvBase itself, not a derived per-sector value. Padding is turned off below, so
    // Update writes all 16384 bytes.
    if (!ctx || !EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIvBase)) {
        state.SkipWithError("OpenSSL cipher set-up failed");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> buffer = Message();
    buffer.resize(kRunSize);
    int written = 0;
    for (auto _ : state) {
        // Resets the chain to kIvBase each iteration while keeping the key schedule, so every pass
        // is a single 1024-block chain.
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, kIvBase);
        EVP_EncryptUpdate(ctx, buffer.data(), &written, buffer.data(), int(kRunSize));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunSize));
}

void Ours_DefaultCts128Sectors16KEncrypt(benchmark::State& state) {
    OursDefaultSectors(state, true);
}
void OpenSsl_DefaultCts128Sectors16KEncrypt(benchmark::State& state) {
    OpenSslDefaultSectors(state, true);
}
void Ours_DefaultCts128Sectors16KDecrypt(benchmark::State& state) {
    OursDefaultSectors(state, false);
}
void OpenSsl_DefaultCts128Sectors16KDecrypt(benchmark::State& state) {
    OpenSslDefaultSectors(state, false);
}
// Runs the same code as Ours_DefaultCts128Sectors16KEncrypt. Only its OpenSSL twin differs, timing
// one serial CBC chain over the same 16 KiB.
void Ours_SectorRunVsOneStreamCbc128Encrypt(benchmark::State& state) {
    OursDefaultSectors(state, true);
}
void OpenSsl_SectorRunVsOneStreamCbc128Encrypt(benchmark::State& state) {
    OpenSslOneStreamCbc128(state);
}

BENCHMARK(Ours_DefaultCts128Sectors16KEncrypt);
BENCHMARK(OpenSsl_DefaultCts128Sectors16KEncrypt);
BENCHMARK(Ours_DefaultCts128Sectors16KDecrypt);
BENCHMARK(OpenSsl_DefaultCts128Sectors16KDecrypt);
BENCHMARK(Ours_SectorRunVsOneStreamCbc128Encrypt);
BENCHMARK(OpenSsl_SectorRunVsOneStreamCbc128Encrypt);

// GCM over 16 KiB with 16 bytes of AAD, a 12-byte IV and a 16-byte tag.
const uint8_t kGcmIv[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
// Two listed bytes are followed by 14 zeros, making 16 bytes of AAD. The 12-byte IV above likewise
// has nine listed bytes and three zeros.
const uint8_t kGcmAad[16] = {0xAA, 0xBB};

// Seals the message once before the loop so decryption has a matching ciphertext and tag. The loop
// then encrypts plain into out or opens cipher into out, and the inputs stay unchanged.
void OursGcm(benchmark::State& state, uint32_t keyLength, bool encrypt) {
    void* key = nullptr;
    if (AesCreateKey(nullptr, nullptr, kKey, keyLength, &key) != CryptoResult::OK) {
        state.SkipWithError("AesCreateKey failed");
        return;
    }
    std::vector<uint8_t> plain = Message(), cipher(kMessageSize), out(kMessageSize);
    uint8_t tag[16];
    // The ciphertext goes to cipher and the 16-byte tag to tag, using the 12-byte IV and the 16
    // bytes of AAD.
    GcmEncrypt(&kAesDescriptor, key, plain.data(), kMessageSize, kGcmAad, sizeof kGcmAad, kGcmIv,
               12, cipher.data(), tag, 16);
    for (auto _ : state) {
        // Every pass uses the same key, IV, AAD and plaintext, so encryption rewrites tag with
        // identical bytes.
        const CryptoResult result =
            encrypt ? GcmEncrypt(&kAesDescriptor, key, plain.data(), kMessageSize, kGcmAad,
                                 sizeof kGcmAad, kGcmIv, 12, out.data(), tag, 16)
                    : GcmDecrypt(&kAesDescriptor, key, cipher.data(), kMessageSize, tag, 16,
                                 kGcmAad, sizeof kGcmAad, kGcmIv, 12, out.data());
        if (result != CryptoResult::OK)
            state.SkipWithError("GCM failed");
        benchmark::ClobberMemory();
    }
    AesFreeKey(nullptr, key);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessageSize));
}

// Builds sealed and tag once with OpenSSL. It then times either encryption into out or decryption
// of sealed into out, all on one context.
void OpenSslGcm(benchmark::State& state, uint32_t keyLength, bool encrypt) {
    const EVP_CIPHER* cipher = keyLength == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> plain = Message(), sealed(kMessageSize), out(kMessageSize);
    uint8_t tag[16];
    int written = 0;
    // The ciphertext and tag to open, made once.
    if (!ctx || !EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, kGcmIv) ||
        !EVP_EncryptUpdate(ctx, nullptr, &written, kGcmAad, sizeof kGcmAad) ||
        !EVP_EncryptUpdate(ctx, sealed.data(), &written, plain.data(), int(kMessageSize)) ||
        !EVP_EncryptFinal_ex(ctx, out.data(), &written) ||
        !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag)) {
        // Any failure in the one-time seal skips the benchmark before timing starts.
        state.SkipWithError("OpenSSL GCM set-up failed");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    for (auto _ : state) {
        bool ok;
        if (encrypt) {
            // A null cipher and key keep the schedule, so only the IV is reset. The AAD goes in
            // through Update with a null output.
            ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, kGcmIv) &&
                 EVP_EncryptUpdate(ctx, nullptr, &written, kGcmAad, sizeof kGcmAad) &&
                 EVP_EncryptUpdate(ctx, out.data(), &written, plain.data(), int(kMessageSize)) &&
                 EVP_EncryptFinal_ex(ctx, out.data(), &written) &&
                 EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        } else {
            // Decryption passes the cipher and key on every pass, which switches the context over
            // to decryption and puts key set-up inside the timed loop. The expected tag is set
            // before Final, and Final returns a positive value only when the tag matches.
            ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, kKey, kGcmIv) &&
                 EVP_DecryptUpdate(ctx, nullptr, &written, kGcmAad, sizeof kGcmAad) &&
                 EVP_DecryptUpdate(ctx, out.data(), &written, sealed.data(), int(kMessageSize)) &&
                 EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) &&
                 EVP_DecryptFinal_ex(ctx, out.data(), &written) > 0;
        }
        if (!ok)
            state.SkipWithError("OpenSSL GCM failed");
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessageSize));
}

void Ours_Aes128Gcm16KEncrypt(benchmark::State& state) {
    OursGcm(state, 16, true);
}
void OpenSsl_Aes128Gcm16KEncrypt(benchmark::State& state) {
    OpenSslGcm(state, 16, true);
}
void Ours_Aes128Gcm16KDecrypt(benchmark::State& state) {
    OursGcm(state, 16, false);
}
void OpenSsl_Aes128Gcm16KDecrypt(benchmark::State& state) {
    OpenSslGcm(state, 16, false);
}
// AES-256 is measured for encryption only. Only AES-128 also has a decrypt pair.
void Ours_Aes256Gcm16KEncrypt(benchmark::State& state) {
    OursGcm(state, 32, true);
}
void OpenSsl_Aes256Gcm16KEncrypt(benchmark::State& state) {
    OpenSslGcm(state, 32, true);
}

BENCHMARK(Ours_Aes128Gcm16KEncrypt);
BENCHMARK(OpenSsl_Aes128Gcm16KEncrypt);
BENCHMARK(Ours_Aes128Gcm16KDecrypt);
BENCHMARK(OpenSsl_Aes128Gcm16KDecrypt);
BENCHMARK(Ours_Aes256Gcm16KEncrypt);
BENCHMARK(OpenSsl_Aes256Gcm16KEncrypt);

// RSA private operations on one key made by OpenSSL and imported into ours.
// Both use the CRT with base blinding.
struct RsaBenchKey {
    // OpenSSL's copy of the key, generated once per size.
    EVP_PKEY* pkey = nullptr;
    // Ours, imported from the same key's DER encoding.
    RsaKey* ours = nullptr;
    // The block fed to both private operations, bits/8 bytes long.
    std::vector<uint8_t> input;
};

// Returns the cached key for a size, generating it on first use. The static map keeps one entry
// per size for the whole run, so ours and OpenSSL share a key and generation is never inside a
// timed loop.
RsaBenchKey* GetRsaBenchKey(unsigned bits) {
    static std::map<unsigned, RsaBenchKey> keys;
    // operator[] default-constructs an entry on first use, and a null pkey marks it as not yet
    // generated.
    RsaBenchKey& key = keys[bits];
    if (key.pkey != nullptr)
        return &key;
    key.pkey = EVP_RSA_gen(bits);
    unsigned char* der = nullptr;
    // With der null, i2d_PrivateKey allocates the buffer, which OPENSSL_free releases below.
    const int length = i2d_PrivateKey(key.pkey, &der); // PKCS#1 RSAPrivateKey
    uint32_t type = RSA_IMPORT_PRIVATE_DER;
    // A failed encoding or import aborts the whole run.
    if (length <= 0 || RsaImportKey(nullptr, &type, der, static_cast<uint32_t>(length),
                                    &key.ours) != CryptoResult::OK)
        abort();
    OPENSSL_free(der);
    // For 2048 bits this is 256 bytes of 0x5A with the first byte set to 0x01. Read big-endian,
    // its top byte 0x01 is below the modulus's top byte, which is at least 0x80 because the
    // modulus has exactly bits bits.
    key.input.assign(bits / 8, 0x5A);
    key.input[0] = 0x01; // below n
    return &key;
}

// Times one raw private operation per iteration on the shared key. With no byte count, the report
// shows time per operation.
void OursRsaPrivate(benchmark::State& state, unsigned bits) {
    RsaBenchKey* key = GetRsaBenchKey(bits);
    std::vector<uint8_t> out(key->input.size());
    for (auto _ : state) {
        // The output has the modulus size, which matches the size of out.
        if (RsaPrivateOperation(key->ours, key->input.data(), out.data()) != CryptoResult::OK)
            state.SkipWithError("private operation failed");
        benchmark::DoNotOptimize(out.data());
    }
}

void OpenSslRsaPrivate(benchmark::State& state, unsigned bits) {
    RsaBenchKey* key = GetRsaBenchKey(bits);
    std::vector<uint8_t> out(key->input.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->pkey, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    // RSA_NO_PADDING makes decrypt a raw private exponentiation on the full-length block, the same
    // operation ours times.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    for (auto _ : state) {
        // outLength is in/out: the capacity going in and the written length coming out. It is
        // therefore reset on each pass.
        size_t outLength = out.size();
        if (EVP_PKEY_decrypt(ctx, out.data(), &outLength, key->input.data(), key->input.size()) !=
            1)
            state.SkipWithError("private operation failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(ctx);
}

void Ours_Rsa2048Private(benchmark::State& state) {
    OursRsaPrivate(state, 2048);
}
void OpenSsl_Rsa2048Private(benchmark::State& state) {
    OpenSslRsaPrivate(state, 2048);
}
void Ours_Rsa4096Private(benchmark::State& state) {
    OursRsaPrivate(state, 4096);
}
void OpenSsl_Rsa4096Private(benchmark::State& state) {
    OpenSslRsaPrivate(state, 4096);
}

// Reported in milliseconds per private operation.
BENCHMARK(Ours_Rsa2048Private)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSsl_Rsa2048Private)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_Rsa4096Private)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSsl_Rsa4096Private)->Unit(benchmark::kMillisecond);

// ---- RSA key generation (times vary a lot from key to key: medians) ----

CryptoResult BenchRandom(void*, uint8_t* out, uint32_t count) {
    // Adapts the random service to the callback shape that RsaGenerateComponents takes, ignoring
    // the context pointer. Any nonzero status becomes CryptoResult::MEM.
    return GenerateRandomBytes(nullptr, nullptr, 0, count, out) == 0 ? CryptoResult::OK
                                                                     : CryptoResult::MEM;
}

void OursRsaKeyGen(benchmark::State& state, uint32_t bits) {
    // e = 65537, as the big-endian bytes 01 00 01.
    const uint8_t e[] = {0x01, 0x00, 0x01};
    // The modulus and private exponent take bits/8 bytes, and each prime and CRT value takes
    // bits/16. For 2048 bits that is 256 and 128.
    std::vector<uint8_t> n(bits / 8), d(bits / 8), p(bits / 16), q(bits / 16), dP(bits / 16),
        dQ(bits / 16), qInv(bits / 16);
    for (auto _ : state) {
        // Each iteration generates a whole new key, overwriting the same buffers.
        if (RsaGenerateComponents(nullptr, BenchRandom, nullptr, bits, e, sizeof(e), n.data(),
                                  n.size(), d.data(), d.size(), p.data(), p.size(), q.data(),
                                  q.size(), dP.data(), dP.size(), dQ.data(), dQ.size(), qInv.data(),
                                  qInv.size()) != CryptoResult::OK)
            state.SkipWithError("key generation failed");
        benchmark::DoNotOptimize(n.data());
    }
}

void OpenSslRsaKeyGen(benchmark::State& state, unsigned bits) {
    // Creates and frees the keygen context inside the timed loop, generating one key per
    // iteration. The public exponent is OpenSSL's default.
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        EVP_PKEY* pkey = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 ||
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) != 1 ||
            EVP_PKEY_keygen(ctx, &pkey) != 1)
            state.SkipWithError("key generation failed");
        EVP_PKEY_free(pkey);
        EVP_PKEY_CTX_free(ctx);
    }
}

void Ours_Rsa2048KeyGen(benchmark::State& state) {
    OursRsaKeyGen(state, 2048);
}
void OpenSsl_Rsa2048KeyGen(benchmark::State& state) {
    OpenSslRsaKeyGen(state, 2048);
}
void Ours_Rsa4096KeyGen(benchmark::State& state) {
    OursRsaKeyGen(state, 4096);
}
void OpenSsl_Rsa4096KeyGen(benchmark::State& state) {
    OpenSslRsaKeyGen(state, 4096);
}

// The median of 20 keys each (one key per repetition).
BENCHMARK(Ours_Rsa2048KeyGen)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);
// Uses the same settings as ours, so the two medians compare.
BENCHMARK(OpenSsl_Rsa2048KeyGen)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);
// For 4096-bit keys, six keys per repetition are averaged over five repetitions. Each repetition
// is reported alongside the aggregates.
BENCHMARK(Ours_Rsa4096KeyGen)->Unit(benchmark::kMillisecond)->Iterations(6)->Repetitions(5);
BENCHMARK(OpenSsl_Rsa4096KeyGen)->Unit(benchmark::kMillisecond)->Iterations(6)->Repetitions(5);

// ---- Key-handle lookup of the function table ----
// Every table entry that takes a key handle first finds its object in the key
// registry (a list searched under one mutex) and drops the reference at the
// end. Measured for the oldest key of a registry holding n objects, the
// farthest from the list's head; compare with a whole 16 KiB sector run
// through the table.

void Table_KeyHandleLookup(benchmark::State& state) {
    // range(0) is the registry size n, taken from the Arg list at registration.
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    if (CryptoCoreStart(0) != S_OK) {
        state.SkipWithError("the module core is already running");
        return;
    }
    CryptoFunctionList table;
    FillCryptoFunctionList(&table);
    std::vector<uint64_t> handles(count);
    uint8_t key[32] = {1, 2, 3};
    // Imports n copies of the same key, each under its own handle, so handles[0] is the oldest.
    // The results are not checked.
    for (uint32_t i = 0; i < count; ++i)
        table.CryptImportKey(CRYPTO_KEYTYPE_AES, key, sizeof key, &handles[i]);
    for (auto _ : state) {
        KeyObject* object = nullptr;
        // Each lookup takes a reference that the release below drops, so the registry is unchanged
        // between iterations.
        LookupKeyObject(handles[0], &object);
        benchmark::DoNotOptimize(object);
        ReleaseKeyObject(object);
    }
    // Every handle is destroyed before the core stops.
    for (uint64_t handle : handles)
        table.CryptDestroyObject(handle);
    CryptoCoreStop();
}
// Registries of 1, 16, 256 and 4096 objects.
BENCHMARK(Table_KeyHandleLookup)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

} // namespace

int main(int argc, char** argv) {
    // Initialize consumes the flags Google Benchmark knows and leaves the rest in argv for the
    // check below.
    benchmark::Initialize(&argc, argv);
    const char* portable = getenv("VYN_BENCH_PORTABLE");
    // Only the exact value "1" enables this mode. The mask hides every extension from ours before
    // any benchmark runs.
    if (portable && strcmp(portable, "1") == 0) {
        SetCpuFeatureMaskForTesting(kCpuFeatureAll);
        printf("VYN_BENCH_PORTABLE=1: ours on the portable code paths\n");
    }
    // Exits with status 1 if any argument remains unrecognised.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    vynbench::RatioReporter reporter;
    // The reporter receives each result as it runs, and the ratios are printed once all benchmarks
    // are done.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Echoes the OpenSSL capability mask, so the output records which OpenSSL path was compared.
    printf("\nOPENSSL_ia32cap=%s\n",
           getenv("OPENSSL_ia32cap") ? getenv("OPENSSL_ia32cap") : "(unset)");
    // Prints the ours/OpenSSL ratios, telling the reporter that OpenSSL's results carry the
    // OpenSsl_ prefix.
    reporter.PrintRatios("OpenSsl_", "OpenSSL", 26);
    benchmark::Shutdown();
    return 0;
}
