// AES through AESENC/AESDEC. The library is built for the baseline x86-64
// processor, so every function that uses the instructions carries its own
// target attribute; AES calls them only after it has seen the feature bits.
#include "crypto/internal/aesni.h"

#include <cstring>

#include "crypto/aes.h"
#include "crypto/internal/ghashclmul.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>
#include <wmmintrin.h>

#include "crypto/internal/clmul.h"

// Turns on AES, carry-less multiply and SSE4.1 for one function at a time. SSE4.1 brings the SSSE3
// byte shuffle used by WordsToBytes and the 32-bit lane insert used to build counter blocks.
#define VYN_AESNI __attribute__((target("aes,pclmul,sse4.1")))

namespace {

// Eight blocks in flight cover the instructions' latency. The lane loops are
// unrolled by force, so that the blocks live in registers.
constexpr int kLanes = 8;

// Round keys are kept in round order, not storage-slot order, and already in instruction byte
// order. Fifteen entries cover AES-256's 14 rounds plus the initial key, and only entries
// 0..rounds are filled.
struct Schedule {
    __m128i k[15];
    unsigned rounds;
};

// The schedule holds each round key as four big-endian words in native
// order; the instructions want the round key's bytes in order.
VYN_AESNI inline __m128i WordsToBytes(__m128i words) {
    // Reverses the bytes within each 32-bit lane. For example, the word 0x00010203, held in memory
    // as 03 02 01 00, becomes 00 01 02 03, which is the byte order AESENC reads.
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    return _mm_shuffle_epi8(words, swap);
}

// The slot tables undo the scattered layout, so that s->k[r] is round r's key. Decryption reads
// the equivalent inverse cipher's schedule, whose keys AESDEC takes as they stand. The loop reads
// rounds + 1 keys: 11 for a 16-byte key.
VYN_AESNI inline void LoadSchedule(const AesKey* aes, bool decrypt, Schedule* s) {
    const uint32_t* words = decrypt ? aes->decryptSchedule : aes->encryptSchedule;
    const uint8_t* slots = decrypt ? kAesDecryptSlots : kAesEncryptSlots;
    s->rounds = aes->rounds;
    for (unsigned r = 0; r <= s->rounds; ++r)
        s->k[r] =
            WordsToBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4 * slots[r])));
}

// Registers that held round keys are cleared by the callers' returns only
// by chance; the schedule copy on the stack is wiped explicitly.
VYN_AESNI inline void WipeSchedule(Schedule* s) {
    for (__m128i& k : s->k)
        k = _mm_setzero_si128();
    // The empty asm takes s as input and clobbers memory. The compiler must then treat the zeroed
    // array as read, and cannot drop the stores as dead before s goes out of scope.
    __asm__ __volatile__("" : : "r"(s) : "memory");
}

// Unaligned load and store, so callers' buffers need no particular alignment.
VYN_AESNI inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

VYN_AESNI inline void Store(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Round keys form the outer loop and lanes the inner one, so each round's N AESENC instructions
// are independent and overlap in the pipeline. With 10 rounds this is one XOR with k[0], nine
// AESENC with k[1..9] and one AESENCLAST with k[10].
template <int N> VYN_AESNI inline void EncryptLanes(const Schedule& s, __m128i* b) {
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
        b[i] = _mm_xor_si128(b[i], s.k[0]);
    for (unsigned r = 1; r < s.rounds; ++r) {
        const __m128i k = s.k[r];
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i)
            b[i] = _mm_aesenc_si128(b[i], k);
    }
    const __m128i last = s.k[s.rounds];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
        b[i] = _mm_aesenclast_si128(b[i], last);
}

// Same shape with AESDEC. It gives the inverse only with the decryption schedule, which
// LoadSchedule supplies when decrypt is true.
template <int N> VYN_AESNI inline void DecryptLanes(const Schedule& s, __m128i* b) {
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
        b[i] = _mm_xor_si128(b[i], s.k[0]);
    for (unsigned r = 1; r < s.rounds; ++r) {
        const __m128i k = s.k[r];
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i)
            b[i] = _mm_aesdec_si128(b[i], k);
    }
    const __m128i last = s.k[s.rounds];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
        b[i] = _mm_aesdeclast_si128(b[i], last);
}

// Runs STEP<N>(..., at) over count blocks: eight lanes at a time, then four,
// two and one, so that short runs and remainders stay pipelined too.
#define VYN_LANES(STEP, ...)                                                                       \
    do {                                                                                           \
        size_t at = 0;                                                                             \
        for (; count - at >= 8; at += 8)                                                           \
            STEP<8>(__VA_ARGS__, at);                                                              \
        if (count - at >= 4) {                                                                     \
            STEP<4>(__VA_ARGS__, at);                                                              \
            at += 4;                                                                               \
        }                                                                                          \
        if (count - at >= 2) {                                                                     \
            STEP<2>(__VA_ARGS__, at);                                                              \
            at += 2;                                                                               \
        }                                                                                          \
        if (count - at >= 1)                                                                       \
            STEP<1>(__VA_ARGS__, at);                                                              \
    } while (0)

template <int N>
VYN_AESNI inline void EcbStep(const Schedule& s, bool decrypt, const uint8_t* input,
                              uint8_t* output, size_t at) {
    input += 16 * at;
    output += 16 * at;
    __m128i b[N];
#pragma GCC unroll 8
    // All N blocks are loaded before any is stored, so input and output may be the same buffer.
    for (int i = 0; i < N; ++i)
        b[i] = Load(input + 16 * i);
    decrypt ? DecryptLanes<N>(s, b) : EncryptLanes<N>(s, b);
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
        Store(output + 16 * i, b[i]);
}

VYN_AESNI void Blocks(const AesKey* aes, bool decrypt, const uint8_t* input, uint8_t* output,
                      size_t count) {
    Schedule s;
    LoadSchedule(aes, decrypt, &s);
    // For example, count 13 runs steps of 8, 4 and 1, and count 0 runs none. at never passes
    // count, so count - at cannot wrap.
    VYN_LANES(EcbStep, s, decrypt, input, output);
    WipeSchedule(&s);
}

// Every ciphertext block of a step is loaded before its output is stored,
// so decryption in place reads intact input.
template <int N>
VYN_AESNI inline void CbcDecryptStep(const Schedule& s, __m128i* previous, const uint8_t* input,
                                     uint8_t* output, size_t at) {
    input += 16 * at;
    output += 16 * at;
    __m128i c[N], b[N];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
        b[i] = c[i] = Load(input + 16 * i);
    DecryptLanes<N>(s, b);
    // The first plaintext takes the chain value carried in from the previous step or the caller.
    // Each later block takes the ciphertext before it, read from the register copies in c[], not
    // from the output that may already be overwritten. The step's last ciphertext becomes the
    // chain value for the next step.
    Store(output, _mm_xor_si128(b[0], *previous));
#pragma GCC unroll 8
    for (int i = 1; i < N; ++i)
        Store(output + 16 * i, _mm_xor_si128(b[i], c[i - 1]));
    *previous = c[N - 1];
}

// The tweak times x in GF(2^128), the tweak a little-endian 128-bit number.
VYN_AESNI inline __m128i DoubleTweak(__m128i t) {
    // Each 32-bit lane's top bit moves into the next lane; the top lane's
    // carry folds back as x^7 + x^2 + x + 1.
    __m128i carry = _mm_srai_epi32(t, 31);
    // The arithmetic shift has made each lane all ones where its top bit was set. Shuffle 0x93
    // moves lane i's mask to lane i + 1, and lane 3's to lane 0.
    carry = _mm_shuffle_epi32(carry, 0x93);
    // Lane 0 receives 0x87 for the bit carried out of the top, and the other lanes receive the
    // single carried bit. For example, a tweak with only bit 127 set doubles to 0x87, and bit 31
    // becomes bit 32.
    carry = _mm_and_si128(carry, _mm_set_epi32(1, 1, 1, 0x87));
    return _mm_xor_si128(_mm_slli_epi32(t, 1), carry);
}

template <int N>
VYN_AESNI inline void XtsStep(const Schedule& s, bool encrypt, __m128i* t, const uint8_t* input,
                              uint8_t* output, size_t at) {
    input += 16 * at;
    output += 16 * at;
    __m128i tw[N], b[N];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        // Block i of the step uses the current tweak, then the tweak is doubled, so consecutive
        // blocks take t, t·x, t·x², and so on. On return *t is the tweak for the block after the
        // step.
        tw[i] = *t;
        *t = DoubleTweak(*t);
        b[i] = _mm_xor_si128(Load(input + 16 * i), tw[i]);
    }
    encrypt ? EncryptLanes<N>(s, b) : DecryptLanes<N>(s, b);
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
        Store(output + 16 * i, _mm_xor_si128(b[i], tw[i]));
}

template <int N>
VYN_AESNI inline void CtrStep(const Schedule& s, __m128i base, uint32_t* c, const uint8_t* input,
                              uint8_t* output, size_t at) {
    input += 16 * at;
    output += 16 * at;
    __m128i b[N];
#pragma GCC unroll 8
    // The first 12 bytes come from base, and bytes 12 to 15 hold c + i big-endian. Only those 32
    // bits count, so with c = 0xFFFFFFFF and N = 2 the second block carries 0 and bytes 0 to 11
    // stay the same.
    for (int i = 0; i < N; ++i)
        b[i] = _mm_insert_epi32(base, int(__builtin_bswap32(*c + uint32_t(i))), 3);
    *c += N;
    EncryptLanes<N>(s, b);
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
        Store(output + 16 * i, _mm_xor_si128(b[i], Load(input + 16 * i)));
}

// One group of N sectors side by side: block j of every stream, then j + 1.
template <int N>
VYN_AESNI void CbcStreamGroup(const Schedule& s, const uint8_t* input, uint8_t* output,
                              size_t count, const uint8_t* ivs) {
    // Stream g occupies bytes g·stride up to (g + 1)·stride of input and output. Its blocks are
    // chained one after another, while the N streams fill the lanes side by side. The final chain
    // values are not written back: ivs is only read.
    const size_t stride = 16 * count;
    __m128i chain[N];
#pragma GCC unroll 8
    for (int g = 0; g < N; ++g)
        chain[g] = Load(ivs + 16 * g);
    for (size_t at = 0; at < stride; at += 16) {
#pragma GCC unroll 8
        for (int g = 0; g < N; ++g)
            chain[g] = _mm_xor_si128(chain[g], Load(input + g * stride + at));
        EncryptLanes<N>(s, chain);
#pragma GCC unroll 8
        for (int g = 0; g < N; ++g)
            Store(output + g * stride + at, chain[g]);
    }
}

} // namespace

VYN_AESNI uint32_t AesNiSubWord(uint32_t word) {
    // AESKEYGENASSIST puts SubWord of its second lane into its first lane;
    // SubWord works bytewise, so the word's byte order does not matter.
    const __m128i x = _mm_set_epi32(0, 0, int(word), 0);
    // AESKEYGENASSIST with round constant 0 puts SubWord of lane 1 into lane 0 and XORs nothing
    // in. Placing word in lane 1 therefore returns SubWord(word) in the low 32 bits.
    return uint32_t(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(x, 0)));
}

VYN_AESNI void AesNiInvMixColumns(const uint32_t* in, uint32_t* out) {
    // The words are swapped into instruction byte order, put through AESIMC, and swapped back, so
    // in and out are both four schedule-order words.
    const __m128i bytes = WordsToBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    // The byte swap is its own inverse.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), WordsToBytes(_mm_aesimc_si128(bytes)));
}

// These wrappers carry no target attribute, because Blocks has it. A caller must have seen the AES
// feature bit before calling.
void AesNiEncryptBlocks(const AesKey* key, const uint8_t* input, uint8_t* output, size_t count) {
    Blocks(key, false, input, output, count);
}

void AesNiDecryptBlocks(const AesKey* key, const uint8_t* input, uint8_t* output, size_t count) {
    Blocks(key, true, input, output, count);
}

VYN_AESNI void AesNiCbcEncrypt(const AesKey* key, const uint8_t* input, uint8_t* output,
                               size_t count, uint8_t* chain) {
    Schedule s;
    LoadSchedule(key, false, &s);
    __m128i c = Load(chain);
    // Each block needs the ciphertext before it, so encryption runs one lane at a time. With count
    // 0 the chain is stored back unchanged; otherwise chain ends as the last ciphertext block.
    for (; count > 0; --count, input += 16, output += 16) {
        c = _mm_xor_si128(c, Load(input));
        EncryptLanes<1>(s, &c);
        Store(output, c);
    }
    Store(chain, c);
    WipeSchedule(&s);
}

VYN_AESNI void AesNiCbcDecrypt(const AesKey* key, const uint8_t* input, uint8_t* output,
                               size_t count, uint8_t* chain) {
    Schedule s;
    LoadSchedule(key, true, &s);
    __m128i previous = Load(chain);
    // previous carries the chain across steps, and chain is written back as the last ciphertext
    // block read.
    VYN_LANES(CbcDecryptStep, s, &previous, input, output);
    Store(chain, previous);
    WipeSchedule(&s);
}

VYN_AESNI void AesNiCbcEncryptStreams(const AesKey* key, const uint8_t* input, uint8_t* output,
                                      size_t count, size_t streams, const uint8_t* ivs) {
    Schedule s;
    LoadSchedule(key, false, &s);
    const size_t stride = 16 * count;
    while (streams > 0) {
        // Groups hold at most eight streams. For example, 11 streams run as a group of 8, then a
        // group of 3. The switch turns the group size, known only at run time, into the template
        // argument.
        const size_t n = streams < size_t(kLanes) ? streams : size_t(kLanes);
        switch (n) {
        case 8:
            CbcStreamGroup<8>(s, input, output, count, ivs);
            break;
        case 7:
            CbcStreamGroup<7>(s, input, output, count, ivs);
            break;
        case 6:
            CbcStreamGroup<6>(s, input, output, count, ivs);
            break;
        case 5:
            CbcStreamGroup<5>(s, input, output, count, ivs);
            break;
        case 4:
            CbcStreamGroup<4>(s, input, output, count, ivs);
            break;
        case 3:
            CbcStreamGroup<3>(s, input, output, count, ivs);
            break;
        case 2:
            CbcStreamGroup<2>(s, input, output, count, ivs);
            break;
        default:
            CbcStreamGroup<1>(s, input, output, count, ivs);
            break;
        }
        input += n * stride;
        output += n * stride;
        ivs += 16 * n;
        streams -= n;
    }
    WipeSchedule(&s);
}

VYN_AESNI void AesNiXts(const AesKey* key, bool encrypt, const uint8_t* input, uint8_t* output,
                        size_t count, uint8_t* tweak) {
    Schedule s;
    // The schedule follows the direction. The tweak is taken as given, with no encryption here,
    // and written back after count doublings, so a following call continues the sequence.
    LoadSchedule(key, !encrypt, &s);
    __m128i t = Load(tweak);
    VYN_LANES(XtsStep, s, encrypt, &t, input, output);
    Store(tweak, t);
    WipeSchedule(&s);
}

VYN_AESNI void AesNiCtr32(const AesKey* key, const uint8_t* input, uint8_t* output, size_t count,
                          uint8_t* counter) {
    Schedule s;
    LoadSchedule(key, false, &s);
    const __m128i base = Load(counter);
    // The low 32 bits of the counter are read big-endian and written back advanced by count,
    // modulo 2^32. Bytes 0 to 11 are left as they were.
    uint32_t c = uint32_t(counter[12]) << 24 | uint32_t(counter[13]) << 16 |
                 uint32_t(counter[14]) << 8 | counter[15];
    VYN_LANES(CtrStep, s, base, &c, input, output);
    counter[12] = uint8_t(c >> 24);
    counter[13] = uint8_t(c >> 16);
    counter[14] = uint8_t(c >> 8);
    counter[15] = uint8_t(c);
    WipeSchedule(&s);
}

VYN_AESNI void AesNiGcmEncrypt(const AesKey* key, const GhashClmulKey* hashKey,
                               const uint8_t* input, uint8_t* output, size_t count,
                               uint8_t* counter, uint8_t* y) {
    Schedule s;
    LoadSchedule(key, false, &s);
    __m128i h[8];
    // This is an aligned load, so each entry of hashKey->powers must sit on a 16-byte boundary.
    for (int i = 0; i < 8; ++i)
        h[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(hashKey->powers[i]));
    // Reverse puts y into the bit order the clmul helpers work in, and the state is reversed back
    // when it is stored.
    __m128i acc = clmul::Reverse(Load(y));
    const __m128i base = Load(counter);
    uint32_t c = uint32_t(counter[12]) << 24 | uint32_t(counter[13]) << 16 |
                 uint32_t(counter[14]) << 8 | counter[15];
    // Eight blocks are enciphered while the eight before them are hashed: the
    // two chains are independent, so the AES and the multiplier units work
    // side by side.
    size_t at = 0;
    const uint8_t* pending = nullptr;
    // pending points to the group just enciphered, which is hashed in the next pass while that
    // pass's counter blocks go through AES. For example, with count 19 the first group is hashed
    // in the second pass, the second group after the loop, and 3 blocks remain.
    for (; count - at >= 8; at += 8) {
        CtrStep<8>(s, base, &c, input, output, at);
        if (pending)
            acc = clmul::HashEight(acc, pending, h);
        pending = output + 16 * at;
    }
    if (pending)
        acc = clmul::HashEight(acc, pending, h);
    const size_t rest = count - at;
    input += 16 * at;
    output += 16 * at;
    // VYN_LANES reads count, so count has to become the remainder and the pointers have to move
    // past the blocks already done.
    count = rest;
    VYN_LANES(CtrStep, s, base, &c, input, output);
    // The fewer than eight remaining ciphertext blocks are hashed one at a time, each as acc =
    // (acc XOR block) · h[0].
    for (size_t i = 0; i < rest; ++i)
        acc =
            clmul::MultiplyReduce(_mm_xor_si128(acc, clmul::Reverse(Load(output + 16 * i))), h[0]);
    Store(y, clmul::Reverse(acc));
    counter[12] = uint8_t(c >> 24);
    counter[13] = uint8_t(c >> 16);
    counter[14] = uint8_t(c >> 8);
    counter[15] = uint8_t(c);
    // The copies of the hash powers are cleared from the stack as the schedule copy is.
    for (__m128i& p : h)
        p = _mm_setzero_si128();
    WipeSchedule(&s);
}

// The same pass with the counter blocks enciphered two to a 256-bit register
// (VAES), which halves the AES instructions that compete with the
// multiplications for the same execution units.
#define VYN_VAES __attribute__((target("aes,pclmul,sse4.1,avx2,vaes")))

namespace {

// Counters c + 2i and c + 2i + 1 go to the low and high halves of register i, so each 32-byte
// store writes two blocks in the same order CtrStep<8> would. Four registers make eight blocks,
// 128 bytes.
VYN_VAES inline void VaesCtrEight(const __m256i* k, unsigned rounds, __m128i base, uint32_t* c,
                                  const uint8_t* input, uint8_t* output) {
    __m256i b[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const __m128i lo = _mm_insert_epi32(base, int(__builtin_bswap32(*c + uint32_t(2 * i))), 3);
        const __m128i hi =
            _mm_insert_epi32(base, int(__builtin_bswap32(*c + uint32_t(2 * i + 1))), 3);
        b[i] = _mm256_xor_si256(_mm256_set_m128i(hi, lo), k[0]);
    }
    *c += 8;
    for (unsigned r = 1; r < rounds; ++r) {
        const __m256i key = k[r];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            b[i] = _mm256_aesenc_epi128(b[i], key);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        b[i] = _mm256_aesenclast_epi128(b[i], k[rounds]);
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(output + 32 * i),
            _mm256_xor_si256(b[i],
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + 32 * i))));
    }
}

} // namespace

VYN_VAES void AesVaesGcmEncrypt(const AesKey* key, const GhashClmulKey* hashKey,
                                const uint8_t* input, uint8_t* output, size_t count,
                                uint8_t* counter, uint8_t* y) {
    Schedule s;
    LoadSchedule(key, false, &s);
    __m256i k[15];
    for (unsigned r = 0; r <= s.rounds; ++r)
        k[r] = _mm256_broadcastsi128_si256(s.k[r]);
    __m128i h[8];
    for (int i = 0; i < 8; ++i)
        h[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(hashKey->powers[i]));
    __m128i acc = clmul::Reverse(Load(y));
    const __m128i base = Load(counter);
    uint32_t c = uint32_t(counter[12]) << 24 | uint32_t(counter[13]) << 16 |
                 uint32_t(counter[14]) << 8 | counter[15];
    size_t at = 0;
    const uint8_t* pending = nullptr;
    // The same interleaving as AesNiGcmEncrypt: each group of eight is enciphered with VAES while
    // the group before it is hashed. The tail uses the 128-bit CtrStep.
    for (; count - at >= 8; at += 8) {
        VaesCtrEight(k, s.rounds, base, &c, input + 16 * at, output + 16 * at);
        if (pending)
            acc = clmul::HashEight(acc, pending, h);
        pending = output + 16 * at;
    }
    if (pending)
        acc = clmul::HashEight(acc, pending, h);
    const size_t rest = count - at;
    input += 16 * at;
    output += 16 * at;
    count = rest;
    VYN_LANES(CtrStep, s, base, &c, input, output);
    for (size_t i = 0; i < rest; ++i)
        acc =
            clmul::MultiplyReduce(_mm_xor_si128(acc, clmul::Reverse(Load(output + 16 * i))), h[0]);
    Store(y, clmul::Reverse(acc));
    counter[12] = uint8_t(c >> 24);
    counter[13] = uint8_t(c >> 16);
    counter[14] = uint8_t(c >> 8);
    counter[15] = uint8_t(c);
    // The 256-bit key copies are cleared as well as the 128-bit schedule.
    for (__m256i& p : k)
        p = _mm256_setzero_si256();
    for (__m128i& p : h)
        p = _mm_setzero_si128();
    WipeSchedule(&s);
}

#else // not x86: never called, since the feature bits are all clear

// These bodies return zero or do nothing.
uint32_t AesNiSubWord(uint32_t) {
    return 0;
}
void AesNiInvMixColumns(const uint32_t*, uint32_t*) {}
void AesNiEncryptBlocks(const AesKey*, const uint8_t*, uint8_t*, size_t) {}
void AesNiDecryptBlocks(const AesKey*, const uint8_t*, uint8_t*, size_t) {}
void AesNiCbcEncrypt(const AesKey*, const uint8_t*, uint8_t*, size_t, uint8_t*) {}
void AesNiCbcDecrypt(const AesKey*, const uint8_t*, uint8_t*, size_t, uint8_t*) {}
void AesNiCbcEncryptStreams(const AesKey*, const uint8_t*, uint8_t*, size_t, size_t,
                            const uint8_t*) {}
void AesNiXts(const AesKey*, bool, const uint8_t*, uint8_t*, size_t, uint8_t*) {}
void AesNiCtr32(const AesKey*, const uint8_t*, uint8_t*, size_t, uint8_t*) {}
void AesNiGcmEncrypt(const AesKey*, const GhashClmulKey*, const uint8_t*, uint8_t*, size_t,
                     uint8_t*, uint8_t*) {}
void AesVaesGcmEncrypt(const AesKey*, const GhashClmulKey*, const uint8_t*, uint8_t*, size_t,
                       uint8_t*, uint8_t*) {}

#endif
