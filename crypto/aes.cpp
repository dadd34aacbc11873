// AES with 32-bit round tables and scrambled round-key slots.
#include "crypto/aes.h"

#include <cstring>

#include "crypto/internal/aesni.h"
#include "crypto/internal/cipherwords.h"
#include "crypto/internal/cpufeatures.h"

using cipherwords::AesSBox;
using cipherwords::Byte;
using cipherwords::GfMul;
using cipherwords::LoadBe32;
using cipherwords::RotL32;
using cipherwords::RotR32;
using cipherwords::StoreBe32;

// Any fixed tables whose first 11, 13 and 15 entries permute 0..10, 0..12 and
// 0..14: the first eleven entries stay below 11 and entries 11..14 swap in
// pairs.
const uint8_t kAesEncryptSlots[15] = {7, 2, 9, 0, 5, 10, 3, 8, 1, 6, 4, 12, 11, 14, 13};
// Decryption round r is read from slot kAesDecryptSlots[r] of the decryption schedule. ExpandKey
// and TableBlock must index both schedules only through these two tables, or the round keys come
// out in the wrong order.
const uint8_t kAesDecryptSlots[15] = {4, 8, 1, 10, 6, 0, 9, 3, 7, 2, 5, 12, 11, 14, 13};

namespace {

// The AES field polynomial x^8 + x^4 + x^3 + x + 1, given to GfMul for every field product here.
constexpr unsigned kAesPolynomial = 0x11B;

// Lookup tables built once at compile time; the encryption and decryption table paths and the
// software key expansion read only from these.
struct AesTables {
    uint8_t sbox[256];
    // The S-box's inverse, filled by inverting sbox: inverse[sbox[x]] = x.
    uint8_t inverse[256];
    uint32_t te[4][256]; // SubBytes then MixColumns, one table per row
    uint32_t td[4][256]; // InvSubBytes then InvMixColumns
};

constexpr AesTables BuildAesTables() {
    AesTables t{};
    for (unsigned x = 0; x < 256; ++x) {
        const uint8_t s = AesSBox(uint8_t(x));
        t.sbox[x] = s;
        t.inverse[s] = uint8_t(x);
    }
    for (unsigned x = 0; x < 256; ++x) {
        const uint8_t s = t.sbox[x];
        // The encryption word has the bytes (2s, s, s, 3s) from top to bottom, which is the
        // MixColumns column for a byte in row 0. RotR32 by 8 per row moves the same products to
        // the other rows, e.g. row 1 gives (3s, 2s, s, s).
        const uint32_t e = (uint32_t(GfMul(s, 2, kAesPolynomial)) << 24) | (uint32_t(s) << 16) |
                           (uint32_t(s) << 8) | GfMul(s, 3, kAesPolynomial);
        const uint8_t v = t.inverse[x];
        // The decryption word has the bytes (14v, 9v, 13v, 11v), where v is the inverse S-box of
        // x: the InvMixColumns coefficients after InvSubBytes.
        const uint32_t d = (uint32_t(GfMul(v, 14, kAesPolynomial)) << 24) |
                           (uint32_t(GfMul(v, 9, kAesPolynomial)) << 16) |
                           (uint32_t(GfMul(v, 13, kAesPolynomial)) << 8) |
                           GfMul(v, 11, kAesPolynomial);
        for (unsigned row = 0; row < 4; ++row) {
            t.te[row][x] = RotR32(e, 8 * row);
            t.td[row][x] = RotR32(d, 8 * row);
        }
    }
    return t;
}

// Evaluated as a constant, so the tables exist before any key is made and need no startup code.
constexpr AesTables kTables = BuildAesTables();

// Applies the S-box to each byte of a key-expansion word. It goes through the AES-NI helper when
// the key chose the accelerated path, and through the tables otherwise.
uint32_t SubWord(bool accelerated, uint32_t w) {
    if (accelerated)
        return AesNiSubWord(w);
    return (uint32_t(kTables.sbox[Byte(w, 0)]) << 24) | (uint32_t(kTables.sbox[Byte(w, 1)]) << 16) |
           (uint32_t(kTables.sbox[Byte(w, 2)]) << 8) | kTables.sbox[Byte(w, 3)];
}

// InvMixColumns of one word, through the decryption tables (which apply
// InvSubBytes first, undone here by SubBytes).
uint32_t InvMixColumn(uint32_t w) {
    // ExpandKey needs this for the middle decryption round keys on the table path:
    // td[row][sbox[x]] holds the InvMixColumns products of x itself.
    return kTables.td[0][kTables.sbox[Byte(w, 0)]] ^ kTables.td[1][kTables.sbox[Byte(w, 1)]] ^
           kTables.td[2][kTables.sbox[Byte(w, 2)]] ^ kTables.td[3][kTables.sbox[Byte(w, 3)]];
}

// Round r's four words begin at 4 * slots[r] words into the schedule, so the slot table picks
// where each round key is stored.
const uint32_t* RoundKey(const uint32_t* schedule, const uint8_t* slots, unsigned round) {
    return schedule + 4 * slots[round];
}

// Standard key expansion into a local array. w[60] holds the 4 * 15 words of a 14-round key; a
// 16-byte key (nk 4, 10 rounds) fills 44 words. The words are then scattered into the two
// schedules through the slot tables.
void ExpandKey(AesKey* key, const uint8_t* bytes) {
    const unsigned nk = key->keyLength / 4;
    const unsigned rounds = key->rounds;
    const unsigned total = 4 * (rounds + 1);
    uint32_t w[60];
    for (unsigned i = 0; i < nk; ++i)
        w[i] = LoadBe32(bytes + 4 * i);
    uint32_t rcon = 1;
    for (unsigned i = nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        // Every nk-th word is rotated, substituted and mixed with the round constant; 32-byte keys
        // (nk 8) also substitute word 4 of each group of eight.
        if (i % nk == 0) {
            temp = SubWord(key->accelerated, RotL32(temp, 8)) ^ (rcon << 24);
            // The round constant doubles in the field: 1, 2, 4 and so on up to 0x80, then 0x1B
            // after reduction by the polynomial.
            rcon = GfMul(uint8_t(rcon), 2, kAesPolynomial);
        } else if (nk > 6 && i % nk == 4) {
            temp = SubWord(key->accelerated, temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    for (unsigned r = 0; r <= rounds; ++r) {
        memcpy(key->encryptSchedule + 4 * kAesEncryptSlots[r], w + 4 * r, 16);
        // Equivalent inverse cipher: reversed order, InvMixColumns inside.
        uint32_t* d = key->decryptSchedule + 4 * kAesDecryptSlots[r];
        // Decryption round r uses encryption round rounds - r. With 10 rounds, decryption round 1
        // takes encryption round 9's key, passed through InvMixColumns.
        const uint32_t* e = w + 4 * (rounds - r);
        // The first and last round keys have no MixColumns around them in the inverse cipher, so
        // they are copied unchanged.
        if (r == 0 || r == rounds)
            memcpy(d, e, 16);
        else if (key->accelerated)
            AesNiInvMixColumns(e, d);
        else
            for (unsigned c = 0; c < 4; ++c)
                d[c] = InvMixColumn(e[c]);
    }
    // The local array held the whole expanded key.
    WipeBuffer(w, sizeof w);
}

} // namespace

// One allocation holds the AesKey record, up to 15 bytes of padding and both schedules. For a
// 16-byte key: 10 rounds, 176 bytes per schedule, so sizeof(AesKey) + 15 + 352 bytes. The
// parameter is ignored.
CryptoResult AesCreateKey(const CryptoAllocator* allocator, const void* /*parameter*/,
                          const uint8_t* key, uint32_t keyLength, void** keyObject) {
    if (!keyObject || !key)
        return CryptoResult::ARG;
    if (AesCheckKeyLength(keyLength) != CryptoResult::OK)
        return CryptoResult::KEYLEN;
    // 16, 24 and 32 bytes give 10, 12 and 14 rounds.
    const unsigned rounds = keyLength / 4 + 6;
    const size_t scheduleBytes = size_t(rounds + 1) * 16;
    const size_t size = sizeof(AesKey) + 15 + 2 * scheduleBytes;
    auto* record = static_cast<uint8_t*>(CryptoAlloc(allocator, size));
    if (!record)
        return CryptoResult::MEM;
    // Zeroed so the padding and the record fields not set here start at zero.
    memset(record, 0, size);
    auto* aes = reinterpret_cast<AesKey*>(record);
    const uintptr_t after = reinterpret_cast<uintptr_t>(record + sizeof(AesKey));
    aes->keyLength = uint8_t(keyLength);
    aes->rounds = uint8_t(rounds);
    // The code path is chosen once, here: the key keeps it for its life.
    const CpuFeatures& cpu = GetCpuFeatures();
    // 0 selects the table path, 1 AES-NI with SSE4.1, and 2 when VAES and AVX2 are also present.
    // In this file any nonzero value means the AesNi routines.
    aes->accelerated = uint8_t(cpu.aesni && cpu.sse41 ? (cpu.vaes && cpu.avx2 ? 2 : 1) : 0);
    // Rounds the address after the record up to 16 bytes; the 15 spare bytes make room for the
    // largest shift.
    aes->encryptSchedule = reinterpret_cast<uint32_t*>((after + 15) & ~uintptr_t(15));
    // The decryption schedule follows directly. It stays 16-byte aligned because each schedule is
    // a whole number of 16-byte round keys.
    aes->decryptSchedule = aes->encryptSchedule + 4 * (rounds + 1);
    // Must come after accelerated is set, since ExpandKey picks its SubWord and InvMixColumns path
    // from it.
    ExpandKey(aes, key);
    *keyObject = aes;
    return CryptoResult::OK;
}

// A null key object is ignored. The memory goes back through the same allocator that created it.
void AesFreeKey(const CryptoAllocator* allocator, void* keyObject) {
    auto* aes = static_cast<AesKey*>(keyObject);
    if (!aes)
        return;
    // The two schedules are contiguous, so (rounds + 1) * 32 bytes covers both.
    WipeBuffer(aes->encryptSchedule, size_t(aes->rounds + 1) * 32);
    CryptoFree(allocator, aes);
}

// Returns the key length in bytes, or 0 for a null key object.
uint32_t AesKeyLength(const void* keyObject) {
    return keyObject ? static_cast<const AesKey*>(keyObject)->keyLength : 0;
}

CryptoResult AesCheckKeyLength(uint32_t length) {
    return length == 16 || length == 24 || length == 32 ? CryptoResult::OK : CryptoResult::KEYLEN;
}

uint32_t AesBlockSize() {
    return 16;
}

namespace {

// One round column: the top byte of a through the first table, the next bytes
// of b and c, the low byte of d.
inline uint32_t Column(const uint32_t (&t)[4][256], uint32_t a, uint32_t b, uint32_t c,
                       uint32_t d) {
    // Table t[row] is indexed by the byte of that row, so the XOR of four lookups is SubBytes plus
    // MixColumns for one output column.
    return t[0][a >> 24] ^ t[1][(b >> 16) & 0xFF] ^ t[2][(c >> 8) & 0xFF] ^ t[3][d & 0xFF];
}

// The last round: the bytes through the S-box alone.
inline uint32_t LastColumn(const uint8_t* box, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    // The final round has no MixColumns, so each byte goes through the S-box (or its inverse) and
    // keeps its row.
    return (uint32_t(box[a >> 24]) << 24) | (uint32_t(box[(b >> 16) & 0xFF]) << 16) |
           (uint32_t(box[(c >> 8) & 0xFF]) << 8) | box[d & 0xFF];
}

// The cipher and the equivalent inverse cipher differ only in their tables,
// their schedule and the direction of the row shift: column i takes its lower
// bytes from the words after word i, or in the inverse from those before it.
template <bool kInverse>
inline void TableBlock(const AesKey* aes, const uint8_t* input, uint8_t* output) {
    // The template parameter fixes tables, schedule and slots at compile time, so the round loop
    // has no per-block branches.
    const auto& t = kInverse ? kTables.td : kTables.te;
    const uint32_t* schedule = kInverse ? aes->decryptSchedule : aes->encryptSchedule;
    const uint8_t* slots = kInverse ? kAesDecryptSlots : kAesEncryptSlots;
    const uint32_t* rk = RoundKey(schedule, slots, 0);
    // The initial AddRoundKey with round key 0. The whole input is loaded before any output is
    // stored, so input and output may be the same buffer.
    uint32_t s0 = LoadBe32(input) ^ rk[0];
    uint32_t s1 = LoadBe32(input + 4) ^ rk[1];
    uint32_t s2 = LoadBe32(input + 8) ^ rk[2];
    uint32_t s3 = LoadBe32(input + 12) ^ rk[3];
    const unsigned rounds = aes->rounds;
    // rounds - 1 full rounds; the last one is done separately without MixColumns.
    for (unsigned r = 1; r < rounds; ++r) {
        rk = RoundKey(schedule, slots, r);
        // ShiftRows: when encrypting, column 0 takes rows 1..3 from s1, s2 and s3; the inverse
        // takes them from s3, s2 and s1.
        const uint32_t t0 = Column(t, s0, kInverse ? s3 : s1, s2, kInverse ? s1 : s3);
        const uint32_t t1 = Column(t, s1, kInverse ? s0 : s2, s3, kInverse ? s2 : s0);
        const uint32_t t2 = Column(t, s2, kInverse ? s1 : s3, s0, kInverse ? s3 : s1);
        const uint32_t t3 = Column(t, s3, kInverse ? s2 : s0, s1, kInverse ? s0 : s2);
        s0 = t0 ^ rk[0];
        s1 = t1 ^ rk[1];
        s2 = t2 ^ rk[2];
        s3 = t3 ^ rk[3];
    }
    rk = RoundKey(schedule, slots, rounds);
    const uint8_t* box = kInverse ? kTables.inverse : kTables.sbox;
    StoreBe32(output, LastColumn(box, s0, kInverse ? s3 : s1, s2, kInverse ? s1 : s3) ^ rk[0]);
    StoreBe32(output + 4, LastColumn(box, s1, kInverse ? s0 : s2, s3, kInverse ? s2 : s0) ^ rk[1]);
    StoreBe32(output + 8, LastColumn(box, s2, kInverse ? s1 : s3, s0, kInverse ? s3 : s1) ^ rk[2]);
    StoreBe32(output + 12, LastColumn(box, s3, kInverse ? s2 : s0, s1, kInverse ? s0 : s2) ^ rk[3]);
}

// Returns ARG for any null pointer. The accelerated path reuses the bulk routine with a count of
// one block.
template <bool kInverse>
CryptoResult CryptBlock(void* keyObject, const uint8_t* input, uint8_t* output) {
    if (!keyObject || !input || !output)
        return CryptoResult::ARG;
    const auto* aes = static_cast<const AesKey*>(keyObject);
    if (aes->accelerated)
        (kInverse ? AesNiDecryptBlocks : AesNiEncryptBlocks)(aes, input, output, 1);
    else
        TableBlock<kInverse>(aes, input, output);
    return CryptoResult::OK;
}

} // namespace

// The length is ignored: exactly one 16-byte block is processed.
CryptoResult AesEncryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                             size_t /*length*/) {
    return CryptBlock<false>(keyObject, input, output);
}

CryptoResult AesDecryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                             size_t /*length*/) {
    return CryptBlock<true>(keyObject, input, output);
}

// ---- Many blocks per call ----
//
// Each run chooses its path once, from the key, and then loops without an
// indirect call or a library copy per block. Stack blocks that held plaintext
// or keystream are wiped once per call.

namespace {

// memcpy allows unaligned buffers. Both inputs are read before the output is written, so out may
// alias a or b.
inline void Xor16(uint8_t* out, const uint8_t* a, const uint8_t* b) {
    uint64_t a0, a1, b0, b1;
    memcpy(&a0, a, 8);
    memcpy(&a1, a + 8, 8);
    memcpy(&b0, b, 8);
    memcpy(&b1, b + 8, 8);
    a0 ^= b0;
    a1 ^= b1;
    memcpy(out, &a0, 8);
    memcpy(out + 8, &a1, 8);
}

// Processes count consecutive 16-byte blocks; a count of 0 writes nothing.
template <bool kInverse>
CryptoResult RunBlocks(void* keyObject, const uint8_t* input, uint8_t* output, size_t count) {
    if (!keyObject)
        return CryptoResult::ARG;
    const auto* aes = static_cast<const AesKey*>(keyObject);
    if (aes->accelerated) {
        (kInverse ? AesNiDecryptBlocks : AesNiEncryptBlocks)(aes, input, output, count);
        return CryptoResult::OK;
    }
    for (size_t i = 0; i < count; ++i)
        TableBlock<kInverse>(aes, input + 16 * i, output + 16 * i);
    return CryptoResult::OK;
}

// chain enters as the IV or the previous ciphertext and leaves as the last ciphertext block, so a
// later call continues the same CBC chain.
void TableCbcEncrypt(const AesKey* aes, const uint8_t* input, uint8_t* output, size_t count,
                     uint8_t* chain) {
    uint8_t block[16];
    for (size_t i = 0; i < count; ++i, input += 16, output += 16) {
        Xor16(block, input, chain);
        TableBlock<false>(aes, block, output);
        memcpy(chain, output, 16);
    }
    WipeBuffer(block, sizeof block);
}

CryptoResult RunCbcEncrypt(void* keyObject, const uint8_t* input, uint8_t* output, size_t count,
                           uint8_t* chain) {
    if (!keyObject)
        return CryptoResult::ARG;
    const auto* aes = static_cast<const AesKey*>(keyObject);
    if (aes->accelerated)
        AesNiCbcEncrypt(aes, input, output, count, chain);
    else
        TableCbcEncrypt(aes, input, output, count, chain);
    return CryptoResult::OK;
}

CryptoResult RunCbcDecrypt(void* keyObject, const uint8_t* input, uint8_t* output, size_t count,
                           uint8_t* chain) {
    if (!keyObject)
        return CryptoResult::ARG;
    const auto* aes = static_cast<const AesKey*>(keyObject);
    if (aes->accelerated) {
        AesNiCbcDecrypt(aes, input, output, count, chain);
        return CryptoResult::OK;
    }
    // current keeps the ciphertext, because output may be input and the next block needs it as its
    // chain value.
    uint8_t current[16], plain[16];
    for (size_t i = 0; i < count; ++i, input += 16, output += 16) {
        memcpy(current, input, 16); // the output may overwrite the input
        TableBlock<true>(aes, current, plain);
        Xor16(output, plain, chain);
        memcpy(chain, current, 16);
    }
    WipeBuffer(plain, sizeof plain);
    return CryptoResult::OK;
}

// streams independent CBC chains laid out back to back. Stream s starts at byte 16 * count * s and
// takes its IV from ivs + 16 * s. The ivs are not updated.
CryptoResult RunCbcEncryptStreams(void* keyObject, const uint8_t* input, uint8_t* output,
                                  size_t count, size_t streams, const uint8_t* ivs) {
    if (!keyObject)
        return CryptoResult::ARG;
    const auto* aes = static_cast<const AesKey*>(keyObject);
    if (aes->accelerated) {
        AesNiCbcEncryptStreams(aes, input, output, count, streams, ivs);
        return CryptoResult::OK;
    }
    uint8_t chain[16];
    for (size_t s = 0; s < streams; ++s) {
        memcpy(chain, ivs + 16 * s, 16);
        TableCbcEncrypt(aes, input + 16 * count * s, output + 16 * count * s, count, chain);
    }
    return CryptoResult::OK;
}

// Tweak encryption is the caller's job; this receives the running tweak, advances it once per
// block and writes it back, so a later call continues the same data unit.
template <bool kEncrypt>
CryptoResult RunXts(void* keyObject, const uint8_t* input, uint8_t* output, size_t count,
                    uint8_t* tweak) {
    if (!keyObject)
        return CryptoResult::ARG;
    const auto* aes = static_cast<const AesKey*>(keyObject);
    if (aes->accelerated) {
        AesNiXts(aes, kEncrypt, input, output, count, tweak);
        return CryptoResult::OK;
    }
    uint8_t t[16], block[16];
    memcpy(t, tweak, 16);
    for (size_t i = 0; i < count; ++i, input += 16, output += 16) {
        Xor16(block, input, t);
        // Encryption uses the forward cipher and decryption the inverse, hence the negated
        // template argument.
        TableBlock<!kEncrypt>(aes, block, block);
        Xor16(output, block, t);
        // t times x: a left shift of the little-endian number, the carry
        // folded back as x^7 + x^2 + x + 1.
        const uint8_t carry = uint8_t(0 - (t[15] >> 7));
        for (int b = 15; b > 0; --b)
            t[b] = uint8_t(t[b] << 1 | t[b - 1] >> 7);
        t[0] = uint8_t(t[0] << 1) ^ (carry & 0x87);
    }
    memcpy(tweak, t, 16);
    WipeBuffer(block, sizeof block);
    WipeBuffer(t, sizeof t);
    return CryptoResult::OK;
}

// Encrypts the counter block to get keystream and XORs it in. Only the last four bytes count,
// big-endian, and wrap mod 2^32 without a carry into byte 11, e.g. FFFFFFFF becomes 00000000. The
// counter is updated in place for the next call.
CryptoResult RunCtr32(void* keyObject, const uint8_t* input, uint8_t* output, size_t count,
                      uint8_t* counter) {
    if (!keyObject)
        return CryptoResult::ARG;
    const auto* aes = static_cast<const AesKey*>(keyObject);
    if (aes->accelerated) {
        AesNiCtr32(aes, input, output, count, counter);
        return CryptoResult::OK;
    }
    uint8_t keystream[16];
    for (size_t i = 0; i < count; ++i, input += 16, output += 16) {
        TableBlock<false>(aes, counter, keystream);
        Xor16(output, input, keystream);
        StoreBe32(counter + 12, LoadBe32(counter + 12) + 1);
    }
    WipeBuffer(keystream, sizeof keystream);
    return CryptoResult::OK;
}

// Block size 16, then the bulk routines in the order the CipherRuns fields expect.
const CipherRuns kAesRuns = {16,
                             RunBlocks<false>,
                             RunBlocks<true>,
                             RunCbcEncrypt,
                             RunCbcDecrypt,
                             RunCbcEncryptStreams,
                             RunXts<true>,
                             RunXts<false>,
                             RunCtr32};

} // namespace

namespace {
const uint8_t kKey128[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                             0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const uint8_t kKey192[24] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                             0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
                             0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
const uint8_t kKey256[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                             0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                             0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const uint8_t kPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const uint8_t kCipher128[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
const uint8_t kCipher192[16] = {0xdd, 0xa9, 0x7c, 0xa4, 0x86, 0x4c, 0xdf, 0xe0,
                                0x6e, 0xaf, 0x70, 0xa0, 0xec, 0x0d, 0x71, 0x91};
const uint8_t kCipher256[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                                0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
// The example vectors of the standard's appendix, one per key size.
const KnownAnswerVector kAesKnownAnswers[] = {
    {16, kKey128, kPlain, kCipher128, nullptr},
    {24, kKey192, kPlain, kCipher192, nullptr},
    {32, kKey256, kPlain, kCipher256, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr},
};
} // namespace

const SymKeyClass kAesKeyClass = {CRYPTO_KIND_SYM_KEY_CLASS, AesCreateKey, AesFreeKey, AesKeyLength,
                                  AesCheckKeyLength};

// Ties the key class, the single-block calls, the known-answer vectors and the bulk runs into one
// cipher description.
const CipherDescriptor kAesDescriptor = {
    CRYPTO_KIND_BLOCK_CIPHER, &kAesKeyClass,    AesBlockSize, AesEncryptBlock,
    AesDecryptBlock,          kAesKnownAnswers, &kAesRuns};
