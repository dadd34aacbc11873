// Big-number arithmetic: schoolbook multiplication, long division, Euclid's
// algorithms and windowed modular exponentiation.
#include "crypto/bignum.h"

#include "crypto/internal/montgomery.h"

#include <cstring>
#include <new>

namespace {

typedef unsigned __int128 uint128;

uint32_t LimbsFor(uint64_t bits) {
    return static_cast<uint32_t>((bits + 31) / 32);
}

// Sets used to `length` less the zero limbs at the top.
void Normalize(BigNum* n, uint32_t length) {
    // Keeps the form every other routine relies on: the top used limb is nonzero, so zero has used
    // 0 and comparing limb counts orders values.
    while (length && n->limbs[length - 1] == 0)
        --length;
    n->used = length;
}

// Compares two equal-length limb arrays from the most significant limb down; the first differing
// limb decides, and length 0 compares equal.
int CompareLimbs(const uint32_t* a, const uint32_t* b, uint32_t length) {
    for (uint32_t i = length; i-- > 0;)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

// window[0..n] -= divisor[0..n-1] (the window is n + 1 limbs and not smaller).
void SubtractFromWindow(uint32_t* window, const uint32_t* divisor, uint32_t n) {
    uint64_t borrow = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t t = uint64_t(window[i]) - divisor[i] - borrow;
        window[i] = static_cast<uint32_t>(t);
        // The difference wraps modulo 2^64 when negative; since the subtrahend is at most 2^32,
        // bit 63 is set exactly then and serves as the next borrow.
        borrow = t >> 63;
    }
    // The top window limb only absorbs the final borrow; the caller subtracts only while the
    // window is at least the divisor, so the result stays nonnegative.
    window[n] = static_cast<uint32_t>(window[n] - borrow);
}

// window[0..n] -= q x divisor[0..n-1]; q never exceeds the true quotient limb.
void MultiplySubtract(uint32_t* window, const uint32_t* divisor, uint32_t n, uint32_t q) {
    uint64_t carry = 0, borrow = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // q x limb + carry is at most (2^32-1)^2 + 2^32-1 = 2^64 - 2^32, so it fits 64 bits; the
        // high half carries into the next limb.
        const uint64_t product = uint64_t(q) * divisor[i] + carry;
        carry = product >> 32;
        const uint64_t t = uint64_t(window[i]) - static_cast<uint32_t>(product) - borrow;
        window[i] = static_cast<uint32_t>(t);
        borrow = t >> 63;
    }
    // The last carry of q x divisor and the running borrow both come off the window's top limb.
    window[n] = static_cast<uint32_t>(window[n] - carry - borrow);
}

uint32_t LeadingZeros(uint32_t x) {
    // __builtin_clz is undefined for zero, so zero is given 32 directly.
    return x ? static_cast<uint32_t>(__builtin_clz(x)) : 32;
}

// Limb i of x shifted left by s (0..31) bits, taking bits from limb i - 1;
// limbs below index 0 read as zero.
uint32_t ShiftedLimb(const uint32_t* x, int64_t i, uint32_t s) {
    const uint32_t hi = i >= 0 ? x[i] : 0;
    // With s = 0 the 32 - s below would shift by the full width, which C++ leaves undefined, so
    // the limb is returned as is.
    if (s == 0)
        return hi;
    const uint32_t lo = i >= 1 ? x[i - 1] : 0;
    // Example: s = 4, x[i] = 0x12345678, x[i-1] = 0x9ABCDEF0 give 0x23456789.
    return (hi << s) | (lo >> (32 - s));
}

// Multiplies into `product`, then reduces into dst; scratch must hold used(product) + 1 limbs for
// the division.
CryptoResult MulMod(const BigNum* x, const BigNum* y, const BigNum* m, BigNum* product,
                    uint32_t* scratch, BigNum* dst) {
    CryptoResult r = BigNumMul(x, y, product);
    return r == CryptoResult::OK ? BigNumModScratch(product, m, scratch, dst) : r;
}

// Squaring counterpart of MulMod with the same buffer rules.
CryptoResult SqrMod(const BigNum* x, const BigNum* m, BigNum* product, uint32_t* scratch,
                    BigNum* dst) {
    CryptoResult r = BigNumSqr(x, product);
    return r == CryptoResult::OK ? BigNumModScratch(product, m, scratch, dst) : r;
}

// For a window value w of the exponentiation: B = trailing zero bits, A = bit
// length - B, so that x^(2^len) * base^w = (x^(2^A) * base^(w >> B))^(2^B).
const uint8_t kWindowTrailingZeros[16] = {0, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};
// Indexed by a window value 0..15; entry 0 is never read, since every window starts on a 1 bit.
const uint8_t kWindowHeadBits[16] = {0, 1, 1, 2, 1, 3, 2, 3, 1, 4, 3, 4, 2, 4, 3, 4};

// Left-to-right square-and-multiply: result starts at base for the exponent's top bit, and each
// lower bit squares and, if set, multiplies by base. Example: exponent 5 (binary 101) gives base,
// base^2, then base^4 x base = base^5.
CryptoResult ModExpBinary(const BigNum* base, const BigNum* exponent, const BigNum* m,
                          BigNum* product, uint32_t* scratch, BigNum* result) {
    const uint32_t n = BigNumBitLength(exponent);
    if (n == 0)
        return CryptoResult::ARG;
    CryptoResult r = BigNumCopy(result, base);
    // Counts i from n - 2 down to 0; the post-decrement test stops before i would wrap, and n = 1
    // runs no iterations.
    for (uint32_t i = n - 1; i-- > 0 && r == CryptoResult::OK;) {
        r = SqrMod(result, m, product, scratch, result);
        if (r == CryptoResult::OK && BigNumTestBit(exponent, i))
            r = MulMod(result, base, m, product, scratch, result);
    }
    return r;
}

// Precomputes base^2 and the odd powers base^3..base^15, consumes a fixed 4-bit head of the
// exponent, then scans downward: each zero bit costs one squaring, and each 1 bit opens a window
// of up to four bits costing its head squarings, one multiplication by the window's odd power and
// its trailing-zero squarings. It needs an exponent of at least four bits; the only caller passes
// more than 65.
CryptoResult ModExpWindow4(const CryptoAllocator* allocator, const BigNum* base,
                           const BigNum* exponent, const BigNum* m, BigNum* product,
                           uint32_t* scratch, BigNum* result) {
    const uint32_t bits = BigNumBitLength(m);
    // Every precomputed power is a residue below m, so m's bit length is enough capacity.
    BigNum* square = BigNumAlloc(allocator, bits);
    BigNum* odd[7] = {}; // base^3, base^5, ..., base^15
    CryptoResult r = square ? CryptoResult::OK : CryptoResult::MEM;
    for (int k = 0; k < 7 && r == CryptoResult::OK; ++k)
        if (!(odd[k] = BigNumAlloc(allocator, bits)))
            r = CryptoResult::MEM;
    if (r == CryptoResult::OK)
        r = SqrMod(base, m, product, scratch, square);
    for (int k = 0; k < 7 && r == CryptoResult::OK; ++k)
        r = MulMod(k ? odd[k - 1] : base, square, m, product, scratch, odd[k]);

    // table[w] = base raised to the odd part of w.
    const BigNum* table[16] = {};
    for (uint32_t w = 1; w < 16; ++w) {
        // Example: w = 12 has two trailing zeros and odd part 3, so table[12] is odd[0] = base^3;
        // w = 1 maps to base itself.
        const uint32_t oddPart = w >> kWindowTrailingZeros[w];
        table[w] = oddPart == 1 ? base : odd[(oddPart - 3) / 2];
    }

    // Index of the exponent's top bit, which is set; pos goes below zero at the end, hence the
    // signed type.
    int64_t pos = int64_t(BigNumBitLength(exponent)) - 1;
    if (r == CryptoResult::OK) {
        uint32_t w = 0;
        // Reads the top four bits into w; the first is 1, so w is 8..15.
        for (int k = 0; k < 4; ++k, --pos)
            w = (w << 1) |
                static_cast<uint32_t>(BigNumTestBit(exponent, static_cast<uint32_t>(pos)));
        // Odd w is a table entry; 10 and 14 are squares of base^5 and base^7; the remaining even
        // values 8 and 12 are table[w-1] x base, e.g. base^11 x base = base^12.
        if (w & 1)
            r = BigNumCopy(result, table[w]);
        else if (w == 10 || w == 14)
            r = SqrMod(table[w / 2], m, product, scratch, result);
        else
            r = MulMod(table[w - 1], base, m, product, scratch, result);
    }
    // On each pass, result is base raised to the exponent bits above pos, reduced mod m.
    while (pos >= 0 && r == CryptoResult::OK) {
        // A zero bit doubles the exponent read so far: one squaring.
        if (!BigNumTestBit(exponent, static_cast<uint32_t>(pos))) {
            r = SqrMod(result, m, product, scratch, result);
            --pos;
            continue;
        }
        uint32_t w = 1;
        --pos;
        // Grows the window from its leading 1 until it has four bits or the exponent ends; w keeps
        // exactly the bits read, e.g. bits 1,0,1,0 give w = 10.
        while (pos >= 0 && w <= 7) {
            w = (w << 1) |
                static_cast<uint32_t>(BigNumTestBit(exponent, static_cast<uint32_t>(pos)));
            --pos;
        }
        // For w = 10 (1010): three squarings, a multiply by table[10] = base^5, then one squaring
        // give result^16 x base^10.
        for (int k = 0; k < kWindowHeadBits[w] && r == CryptoResult::OK; ++k)
            r = SqrMod(result, m, product, scratch, result);
        if (r == CryptoResult::OK)
            r = MulMod(result, table[w], m, product, scratch, result);
        for (int k = 0; k < kWindowTrailingZeros[w] && r == CryptoResult::OK; ++k)
            r = SqrMod(result, m, product, scratch, result);
    }
    // BigNumFree returns at once on null, so slots left null by a failed allocation are passed
    // too.
    for (BigNum* power : odd)
        BigNumFree(allocator, power);
    BigNumFree(allocator, square);
    return r;
}

// The constant 1 handed out by BigNumOne: a one-limb number whose limb is 1, in static storage.
uint32_t kOneLimb = 1;
const BigNum kOne = {1, 1, &kOneLimb};

} // namespace

// ---- Life cycle ----

BigNum* BigNumAlloc(const CryptoAllocator* allocator, uint32_t bits) {
    // One allocation holds the BigNum header followed by its limb array, so a single CryptoFree
    // releases both; e.g. 2048 bits give 64 limbs and 33 bits give 2.
    const uint32_t capacity = LimbsFor(bits);
    void* block = CryptoAlloc(allocator, sizeof(BigNum) + uint64_t(capacity) * 4);
    if (!block)
        return nullptr;
    auto* n = new (block) BigNum;
    // The value starts as zero; the limb contents are left as allocated.
    n->used = 0;
    n->capacity = capacity;
    // limbs points just past the header inside the same block.
    n->limbs = reinterpret_cast<uint32_t*>(n + 1);
    return n;
}

void BigNumFree(const CryptoAllocator* allocator, BigNum* number) {
    if (!number)
        return;
    // The limb array is cleared over its full capacity, not only the used part, before the block
    // is released.
    ZeroBuffer(number->limbs, size_t(number->capacity) * 4);
    CryptoFree(allocator, number);
}

void BigNumFreeSecret(const CryptoAllocator* allocator, BigNum* number) {
    if (!number)
        return;
    // Same as BigNumFree except that the limbs are cleared with WipeBuffer.
    WipeBuffer(number->limbs, size_t(number->capacity) * 4);
    CryptoFree(allocator, number);
}

uint32_t* BigNumAllocModScratch(const CryptoAllocator* allocator, const BigNum* modulus) {
    // 2 x used(modulus) + 1 limbs: enough to divide a product of two residues (up to 2 x used
    // limbs) plus the zero limb the division appends.
    return static_cast<uint32_t*>(CryptoAlloc(allocator, (2 * uint64_t(modulus->used) + 1) * 4));
}

void BigNumFreeModScratch(const CryptoAllocator* allocator, uint32_t* scratch,
                          const BigNum* modulus) {
    if (!scratch)
        return;
    // The size is recomputed from the modulus, so it must be the same modulus that was passed to
    // the allocation.
    ZeroBuffer(scratch, (2 * size_t(modulus->used) + 1) * 4);
    CryptoFree(allocator, scratch);
}

uint32_t* BigNumAllocBitScratch(const CryptoAllocator* allocator, uint32_t bits) {
    // LimbsFor(bits) + 1 limbs: a division scratch for dividends of up to `bits` bits.
    return static_cast<uint32_t*>(CryptoAlloc(allocator, (uint64_t(LimbsFor(bits)) + 1) * 4));
}

void BigNumFreeBitScratch(const CryptoAllocator* allocator, uint32_t* scratch, uint32_t bits) {
    if (!scratch)
        return;
    ZeroBuffer(scratch, (size_t(LimbsFor(bits)) + 1) * 4);
    CryptoFree(allocator, scratch);
}

CryptoResult BigNumDuplicate(const CryptoAllocator* allocator, const BigNum* src, BigNum** out) {
    if (!src || !out)
        return CryptoResult::ARG;
    // The copy gets src's full capacity, not just its used limbs, so it can later hold anything
    // src could.
    BigNum* n = BigNumAlloc(allocator, src->capacity * 32);
    if (!n)
        return CryptoResult::MEM;
    memcpy(n->limbs, src->limbs, size_t(src->used) * 4);
    n->used = src->used;
    *out = n;
    return CryptoResult::OK;
}

BigNum* BigNumFromBytes(const CryptoAllocator* allocator, const uint8_t* bytes, size_t length) {
    // Leading zero bytes are dropped so the capacity fits the value; an empty or all-zero input
    // gives a zero-capacity number holding 0.
    while (length && *bytes == 0) {
        ++bytes;
        --length;
    }
    // Caps length so that length x 8 bits fits the uint32_t bit count.
    if (length > UINT32_MAX / 8)
        return nullptr;
    BigNum* n = BigNumAlloc(allocator, static_cast<uint32_t>(length * 8));
    // BigNumSetBytes cannot fail here: the capacity was sized from the same stripped length,
    // (length + 3) / 4 limbs.
    if (n)
        BigNumSetBytes(n, bytes, length);
    return n;
}

const BigNum* BigNumOne() {
    // Every call returns the same static object.
    return &kOne;
}

// ---- Values ----

CryptoResult BigNumSetWord(BigNum* number, uint32_t word) {
    // A zero-capacity number cannot hold even one limb.
    if (number->capacity == 0)
        return CryptoResult::OVER;
    number->limbs[0] = word;
    // Zero is stored as used 0 to keep the top limb nonzero.
    number->used = word ? 1 : 0;
    return CryptoResult::OK;
}

CryptoResult BigNumGetWord(const BigNum* number, uint32_t* word) {
    // A value of two or more limbs is at least 2^32 and cannot fit a word.
    if (number->used > 1)
        return CryptoResult::OVER;
    *word = number->used ? number->limbs[0] : 0;
    return CryptoResult::OK;
}

void BigNumSetEmpty(BigNum* number) {
    // Only marks the value as zero; old limb contents stay in memory, unlike BigNumClear.
    number->used = 0;
}

void BigNumClear(BigNum* number) {
    ZeroBuffer(number->limbs, size_t(number->capacity) * 4);
    number->used = 0;
}

CryptoResult BigNumCopy(BigNum* dst, const BigNum* src) {
    if (dst == src)
        return CryptoResult::OK;
    // Only the used limbs must fit; dst's limbs above them are left untouched.
    if (dst->capacity < src->used)
        return CryptoResult::OVER;
    // memmove rather than memcpy, so overlapping limb arrays are handled.
    memmove(dst->limbs, src->limbs, size_t(src->used) * 4);
    dst->used = src->used;
    return CryptoResult::OK;
}

uint32_t BigNumCapacityBits(const BigNum* number) {
    return number->capacity * 32;
}
uint32_t BigNumUsedBits(const BigNum* number) {
    // Counts whole used limbs, so it can exceed BigNumBitLength by up to 31.
    return number->used * 32;
}

uint32_t BigNumBitLength(const BigNum* number) {
    if (number->used == 0)
        return 0;
    // Example: used 2 with top limb 0x00010000 (15 leading zeros) gives 64 - 15 = 49 bits.
    return 32 * number->used - LeadingZeros(number->limbs[number->used - 1]);
}

CryptoResult BigNumSetBytes(BigNum* number, const uint8_t* bytes, size_t length) {
    while (length && *bytes == 0) {
        ++bytes;
        --length;
    }
    // Four bytes per limb, rounded up; stripping leading zeros first makes the top limb nonzero,
    // so the result is already normalized.
    const size_t limbs = (length + 3) / 4;
    if (limbs > number->capacity)
        return CryptoResult::OVER;
    for (size_t i = 0; i < limbs; ++i) {
        uint32_t limb = 0;
        // Limb i holds the bytes length-4i-4 .. length-4i-1; the top one may be short.
        const size_t end = length - 4 * i;
        // Example: bytes 01 02 03 04 05 give limb 0 from bytes 1..4 = 0x02030405 and limb 1 from
        // byte 0 = 0x01.
        const size_t start = end >= 4 ? end - 4 : 0;
        for (size_t k = start; k < end; ++k)
            limb = (limb << 8) | bytes[k];
        number->limbs[i] = limb;
    }
    number->used = static_cast<uint32_t>(limbs);
    return CryptoResult::OK;
}

CryptoResult BigNumToBytes(const BigNum* number, uint8_t* buffer, size_t length) {
    // Minimal big-endian byte count; zero needs none, so its buffer ends up all zeros.
    const size_t needed = (size_t(BigNumBitLength(number)) + 7) / 8;
    if (needed > length)
        return CryptoResult::OVER;
    // Left-pads with zeros so the value sits right-aligned in exactly `length` bytes.
    memset(buffer, 0, length - needed);
    for (size_t k = 0; k < needed; ++k) {
        // k counts bytes from the least significant: byte k is byte k % 4 of limb k / 4, written
        // from the buffer's end backwards.
        const uint32_t limb = number->limbs[k / 4];
        buffer[length - 1 - k] = static_cast<uint8_t>(limb >> (8 * (k % 4)));
    }
    return CryptoResult::OK;
}

int BigNumCompareWord(const BigNum* number, uint32_t word) {
    // Relies on normalization: more than one limb means at least 2^32, above any word.
    if (number->used > 1)
        return 1;
    const uint32_t value = number->used ? number->limbs[0] : 0;
    return value < word ? -1 : value > word ? 1 : 0;
}

int BigNumCompare(const BigNum* a, const BigNum* b) {
    // A normalized value with more limbs is larger, so only equal lengths need a limb-by-limb
    // comparison.
    if (a->used != b->used)
        return a->used < b->used ? -1 : 1;
    return CompareLimbs(a->limbs, b->limbs, a->used);
}

bool BigNumIsZero(const BigNum* number) {
    return number->used == 0;
}

int BigNumTestBit(const BigNum* number, uint32_t bit) {
    // Bits at or above the used limbs read as 0, so callers may test positions past the top.
    if (bit / 32 >= number->used)
        return 0;
    return (number->limbs[bit / 32] >> (bit % 32)) & 1;
}

// ---- Arithmetic ----

CryptoResult BigNumShiftLeft1(BigNum* number, uint32_t carryIn) {
    // Only the low bit of carryIn is shifted in, so this doubles the value and adds 0 or 1; zero
    // with carry 1 becomes 1.
    uint32_t carry = carryIn & 1;
    for (uint32_t i = 0; i < number->used; ++i) {
        const uint32_t limb = number->limbs[i];
        number->limbs[i] = (limb << 1) | carry;
        carry = limb >> 31;
    }
    if (carry) {
        if (number->used == number->capacity)
            return CryptoResult::OVER;
        // The bit pushed out of the top limb becomes a new limb of value 1.
        number->limbs[number->used++] = 1;
    }
    return CryptoResult::OK;
}

CryptoResult BigNumShiftLeft(const BigNum* src, uint32_t n, BigNum* dst) {
    const uint32_t used = src->used;
    if (used == 0) {
        dst->used = 0;
        return CryptoResult::OK;
    }
    const uint32_t words = n / 32, bits = n % 32;
    // Bits pushed out of the top limb; if nonzero they form one extra limb.
    const uint32_t spill = bits ? src->limbs[used - 1] >> (32 - bits) : 0;
    // Computed in 64 bits so that used + words cannot wrap.
    const uint64_t newUsed = uint64_t(used) + words + (spill ? 1 : 0);
    if (newUsed > dst->capacity)
        return CryptoResult::OVER;
    // From the top down, so that dst may be src.
    if (spill)
        dst->limbs[used + words] = spill;
    // Example: src 0x80000001 shifted by 33 gives words 1, bits 1, spill 1, and dst limbs [0, 2,
    // 1].
    for (uint32_t i = used; i-- > 0;)
        dst->limbs[i + words] = ShiftedLimb(src->limbs, i, bits);
    // The limbs below `words` are zeroed last because, in place, they still held source limbs
    // being read.
    memset(dst->limbs, 0, size_t(words) * 4);
    dst->used = static_cast<uint32_t>(newUsed);
    return CryptoResult::OK;
}

CryptoResult BigNumShiftRight(const BigNum* src, uint32_t n, BigNum* dst) {
    const uint32_t words = n / 32, bits = n % 32;
    // Shifting out every used limb leaves zero.
    if (words >= src->used) {
        dst->used = 0;
        return CryptoResult::OK;
    }
    const uint32_t used = src->used;
    uint32_t newUsed = used - words;
    // The top limb drops out when all of its remaining bits are shifted below it.
    if ((src->limbs[used - 1] >> bits) == 0)
        --newUsed;
    if (newUsed > dst->capacity)
        return CryptoResult::OVER;
    // From the bottom up, so that dst may be src.
    for (uint32_t i = 0; i < newUsed; ++i) {
        const uint32_t lo = src->limbs[i + words] >> bits;
        // The bits guard avoids a shift by 32. Example: limbs [1, 2] shifted by 2: 2 >> 2 is 0, so
        // one limb remains, 1 >> 2 | 2 << 30 = 0x80000000.
        const uint32_t hi =
            bits && i + words + 1 < used ? src->limbs[i + words + 1] << (32 - bits) : 0;
        dst->limbs[i] = lo | hi;
    }
    dst->used = newUsed;
    return CryptoResult::OK;
}

CryptoResult BigNumAddWord(BigNum* number, uint32_t word) {
    // Words are limited to 16 bits; larger ones are rejected with ARG.
    if (word > 0xFFFF)
        return CryptoResult::ARG;
    uint64_t carry = word;
    // Propagation stops as soon as the carry is spent, so usually only the low limbs change.
    for (uint32_t i = 0; i < number->used && carry; ++i) {
        const uint64_t sum = uint64_t(number->limbs[i]) + carry;
        number->limbs[i] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
    }
    if (carry) {
        if (number->used == number->capacity)
            return CryptoResult::OVER;
        number->limbs[number->used++] = static_cast<uint32_t>(carry);
    }
    return CryptoResult::OK;
}

CryptoResult BigNumSubWord(BigNum* number, uint32_t word) {
    if (word > 0xFFFF)
        return CryptoResult::ARG;
    // A word larger than the value would give a negative result; it is rejected with OVER before
    // any limb changes.
    if (BigNumCompareWord(number, word) < 0)
        return CryptoResult::OVER;
    uint32_t borrow = word;
    for (uint32_t i = 0; i < number->used && borrow; ++i) {
        const uint32_t limb = number->limbs[i];
        number->limbs[i] = limb - borrow;
        // After the first limb the borrow is 0 or 1; a limb that was 0 wraps to 0xFFFFFFFF and
        // passes it on.
        borrow = limb < borrow ? 1 : 0;
    }
    // The top limb can become zero, e.g. 2^32 - 1 turns limbs [0, 1] into [0xFFFFFFFF, 0],
    // normalized to one limb.
    Normalize(number, number->used);
    return CryptoResult::OK;
}

CryptoResult BigNumAdd(const BigNum* a, const BigNum* b, BigNum* dst) {
    // Orders the operands so a has at least as many limbs; the shorter one reads as zero above its
    // top.
    if (a->used < b->used) {
        const BigNum* t = a;
        a = b;
        b = t;
    }
    const uint32_t la = a->used, lb = b->used;
    if (dst->capacity < la)
        return CryptoResult::OVER;
    uint64_t carry = 0;
    // Limb i of both operands is read before dst limb i is written, so dst may be a or b.
    for (uint32_t i = 0; i < la; ++i) {
        const uint64_t sum = uint64_t(a->limbs[i]) + (i < lb ? b->limbs[i] : 0) + carry;
        dst->limbs[i] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
    }
    dst->used = la;
    if (carry) {
        // The final carry needs one limb above the longer operand.
        if (dst->capacity <= la)
            return CryptoResult::OVER;
        dst->limbs[la] = 1;
        dst->used = la + 1;
    }
    return CryptoResult::OK;
}

CryptoResult BigNumSub(BigNum* a, const BigNum* b) {
    // In-place a -= b; a value below b is rejected before any limb changes.
    if (BigNumCompare(a, b) < 0)
        return CryptoResult::OVER;
    uint64_t borrow = 0;
    uint32_t i = 0;
    for (; i < b->used; ++i) {
        const uint64_t t = uint64_t(a->limbs[i]) - b->limbs[i] - borrow;
        a->limbs[i] = static_cast<uint32_t>(t);
        borrow = t >> 63;
    }
    // Only the borrow moves into a's higher limbs; it stops at the first nonzero limb, which a >=
    // b guarantees.
    for (; borrow && i < a->used; ++i) {
        borrow = a->limbs[i] == 0 ? 1 : 0;
        a->limbs[i] -= 1;
    }
    Normalize(a, a->used);
    return CryptoResult::OK;
}

// Schoolbook product. dst is zeroed before a and b are read, so it must be a BigNum distinct from
// both.
CryptoResult BigNumMul(const BigNum* a, const BigNum* b, BigNum* dst) {
    const uint32_t ua = a->used, ub = b->used;
    if (ua == 0 || ub == 0) {
        dst->used = 0;
        return CryptoResult::OK;
    }
    // The product has ua + ub - 1 or ua + ub limbs; the top one is held in `top`, so a destination
    // of the shorter length suffices when the final carry is zero.
    const uint32_t length = ua + ub - 1;
    if (dst->capacity < length)
        return CryptoResult::OVER;
    uint32_t* r = dst->limbs;
    const uint32_t* bl = b->limbs;
    memset(r, 0, size_t(length) * 4);
    uint32_t top = 0;
    for (uint32_t i = 0; i < ua; ++i) {
        const uint64_t ai = a->limbs[i];
        uint64_t carry = 0;
        uint32_t* row = r + i;
        for (uint32_t j = 0; j < ub; ++j) {
            const uint64_t t = ai * bl[j] + row[j] + carry;
            row[j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        // Row i's carry lands in limb i + ub, which no earlier row reached, so it is stored, not
        // added.
        if (i + ub < length)
            r[i + ub] = static_cast<uint32_t>(carry);
        else
            top = static_cast<uint32_t>(carry);
    }
    if (top) {
        if (dst->capacity <= length)
            return CryptoResult::OVER;
        r[length] = top;
        dst->used = length + 1;
    } else {
        Normalize(dst, length);
    }
    return CryptoResult::OK;
}

// Computes each cross product once: the sum of x_i x_j for i < j, doubled, plus the diagonal
// squares x_i^2.
CryptoResult BigNumSqr(const BigNum* a, BigNum* dst) {
    const uint32_t n = a->used;
    if (n == 0) {
        dst->used = 0;
        return CryptoResult::OK;
    }
    // A top limb below 2^16 keeps the square below 2^(64n - 32), so 2n - 1 limbs are enough;
    // otherwise 2n are required.
    const uint32_t required = a->limbs[n - 1] < 0x10000 ? 2 * n - 1 : 2 * n;
    if (dst->capacity < required)
        return CryptoResult::OVER;
    // Limbs 0 .. 2n-2 live in dst; limb 2n-1 is kept in `top` until it is
    // known to be nonzero, since a short destination has no room for it.
    const uint32_t last = 2 * n - 1;
    const uint32_t* x = a->limbs;
    uint32_t* r = dst->limbs;
    // dst is zeroed before a is read, so it must not be a.
    memset(r, 0, size_t(last) * 4);
    // Each cross product x_i x_j (i < j) once ...
    for (uint32_t i = 0; i + 1 < n; ++i) {
        const uint64_t xi = x[i];
        uint64_t carry = 0;
        for (uint32_t j = i + 1; j < n; ++j) {
            const uint64_t t = xi * x[j] + r[i + j] + carry;
            r[i + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        // As in BigNumMul, limb i + n is untouched by earlier rows, so the carry is stored there.
        r[i + n] = static_cast<uint32_t>(carry);
    }
    // ... doubled ...
    uint64_t top = r[last - 1] >> 31;
    // Doubling shifts every limb left by one, each taking the top bit of the limb below; the top
    // bit of the highest stored limb went into `top`.
    for (uint32_t k = last - 1; k > 0; --k)
        r[k] = (r[k] << 1) | (r[k - 1] >> 31);
    r[0] <<= 1;
    // ... plus the squares on the diagonal.
    uint64_t carry = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t square = uint64_t(x[i]) * x[i];
        // Adds the low half of x_i^2 and the running carry to limb 2i; the high half then joins
        // limb 2i + 1.
        uint64_t t = uint64_t(r[2 * i]) + static_cast<uint32_t>(square) + carry;
        r[2 * i] = static_cast<uint32_t>(t);
        t = (t >> 32) + (square >> 32);
        if (2 * i + 1 < last) {
            t += r[2 * i + 1];
            r[2 * i + 1] = static_cast<uint32_t>(t);
            carry = t >> 32;
        } else {
            // Limb 2i + 1 = 2n - 1 is past the stored limbs, so its share of the sum goes into
            // `top`.
            top += t;
            carry = 0;
        }
    }
    if (top) {
        if (dst->capacity <= last)
            return CryptoResult::OVER; // cannot happen: a short top limb leaves top at 0
        r[last] = static_cast<uint32_t>(top);
        dst->used = last + 1;
    } else {
        Normalize(dst, last);
    }
    return CryptoResult::OK;
}

/*
 * Long division, one quotient limb per step from the top. The scratch holds
 * the running remainder: the dividend with one zero limb appended. Step j
 * works on the window of n + 1 limbs at scratch + j (n = used(divisor)),
 * which is always below divisor x 2^32, so its quotient limb fits 32 bits.
 * The estimate divides the window's top 96 bits by the divisor's top 64 bits
 * plus one, both taken after shifting the divisor's top bit to bit 31 of its
 * top limb; it never exceeds the true limb and falls short by at most two,
 * which the correction loop adds back. A one-limb divisor divides exactly.
 */
CryptoResult BigNumDivModScratch(const BigNum* dividend, const BigNum* divisor, uint32_t* scratch,
                                 BigNum* quotient, BigNum* remainder) {
    const uint32_t n = divisor->used;
    // A divisor with no used limbs is zero.
    if (n == 0)
        return CryptoResult::DIV0;
    // A dividend below the divisor is its own remainder with quotient 0; the remainder's capacity
    // is checked first, so the copy's result need not be.
    if (BigNumCompare(dividend, divisor) < 0) {
        if (remainder && remainder != dividend) {
            if (remainder->capacity < dividend->used)
                return CryptoResult::OVER;
            BigNumCopy(remainder, dividend);
        }
        if (quotient)
            quotient->used = 0;
        return CryptoResult::OK;
    }
    const uint32_t m = dividend->used;
    // scratch must hold used(dividend) + 1 limbs.
    memcpy(scratch, dividend->limbs, size_t(m) * 4);
    scratch[m] = 0;
    const uint32_t* d = divisor->limbs;
    // Shift that moves the divisor's top bit to bit 31; ShiftedLimb applies it on the fly instead
    // of rewriting stored limbs.
    const uint32_t shift = LeadingZeros(d[n - 1]);
    uint128 estimator = 0;
    if (n > 1) {
        const uint64_t top =
            (uint64_t(ShiftedLimb(d, n - 1, shift)) << 32) | ShiftedLimb(d, int64_t(n) - 2, shift);
        // Adding 1 makes the estimator at least the scaled divisor's true top, so q never exceeds
        // the true quotient limb.
        estimator = uint128(top) + 1;
    }

    uint32_t quotientUsed = 0;
    // Example: a 5-limb dividend and a 2-limb divisor take four steps, j = 3, 2, 1, 0.
    for (uint32_t j = m - n + 1; j-- > 0;) {
        uint32_t* w = scratch + j;
        uint32_t q;
        if (n == 1) {
            // The window's top limb is the previous remainder, below d[0] (or the appended zero on
            // the first step), so x / d[0] fits 32 bits.
            const uint64_t x = (uint64_t(w[1]) << 32) | w[0];
            q = static_cast<uint32_t>(x / d[0]);
            w[0] = static_cast<uint32_t>(x % d[0]);
            // The remainder stays in w[0], where it becomes the top limb of the next window.
            w[1] = 0;
        } else {
            // The window shifted like the divisor still fits in n + 1 limbs.
            const uint128 x = (uint128(ShiftedLimb(w, n, shift)) << 64) |
                              (uint128(ShiftedLimb(w, n - 1, shift)) << 32) |
                              ShiftedLimb(w, int64_t(n) - 2, shift);
            q = static_cast<uint32_t>(x / estimator);
            if (q)
                MultiplySubtract(w, d, n, q);
            // Each pass subtracts one more divisor and counts it; the loop ends once the window is
            // below the divisor, leaving the partial remainder.
            while (w[n] != 0 || CompareLimbs(w, d, n) >= 0) {
                SubtractFromWindow(w, d, n);
                ++q;
            }
        }
        if (quotient) {
            // The first nonzero quotient limb from the top fixes the quotient's length at j + 1,
            // so the result is normalized, capacity is checked only then and leading zero limbs
            // are never written.
            if (!quotientUsed && q) {
                quotientUsed = j + 1;
                if (quotientUsed > quotient->capacity)
                    return CryptoResult::OVER;
            }
            if (quotientUsed)
                quotient->limbs[j] = q;
        }
    }
    if (quotient)
        quotient->used = quotientUsed;
    if (remainder) {
        // The remainder is below the divisor, so it lies in the low n limbs of scratch; every
        // higher limb is zero by now.
        uint32_t length = n;
        while (length && scratch[length - 1] == 0)
            --length;
        if (remainder->capacity < length)
            return CryptoResult::OVER;
        memcpy(remainder->limbs, scratch, size_t(length) * 4);
        remainder->used = length;
    }
    return CryptoResult::OK;
}

CryptoResult BigNumDivMod(const CryptoAllocator* allocator, const BigNum* dividend,
                          const BigNum* divisor, BigNum* quotient, BigNum* remainder) {
    // The division needs the dividend's limbs plus one appended zero limb.
    const size_t limbs = size_t(dividend->used) + 1;
    auto* scratch = static_cast<uint32_t*>(CryptoAlloc(allocator, limbs * 4));
    if (!scratch)
        return CryptoResult::MEM;
    const CryptoResult r = BigNumDivModScratch(dividend, divisor, scratch, quotient, remainder);
    // The scratch held the dividend and partial remainders and is cleared before it is freed.
    ZeroBuffer(scratch, limbs * 4);
    CryptoFree(allocator, scratch);
    return r;
}

CryptoResult BigNumModScratch(const BigNum* dividend, const BigNum* divisor, uint32_t* scratch,
                              BigNum* remainder) {
    // With no quotient, no quotient limbs are written; only the remainder is produced.
    return BigNumDivModScratch(dividend, divisor, scratch, nullptr, remainder);
}

CryptoResult BigNumMod(const CryptoAllocator* allocator, const BigNum* dividend,
                       const BigNum* divisor, BigNum* remainder) {
    return BigNumDivMod(allocator, dividend, divisor, nullptr, remainder);
}

CryptoResult BigNumGcd(const CryptoAllocator* allocator, const BigNum* a, const BigNum* b,
                       BigNum* dst) {
    // Orders the operands so division starts from the larger one; a zero smaller operand gives
    // ARG.
    const BigNum* small = BigNumCompare(a, b) <= 0 ? a : b;
    const BigNum* large = small == a ? b : a;
    if (BigNumIsZero(small))
        return CryptoResult::ARG;
    // Every remainder is at most the larger operand, so its limb count sizes all four buffers and
    // the division scratch.
    const uint32_t bits = large->used * 32;
    BigNum* h = BigNumAlloc(allocator, bits);
    BigNum* s = BigNumAlloc(allocator, bits);
    BigNum* t = BigNumAlloc(allocator, bits);
    BigNum* u = BigNumAlloc(allocator, bits);
    uint32_t* scratch = BigNumAllocBitScratch(allocator, bits);
    CryptoResult r = CryptoResult::MEM;
    if (h && s && t && u && scratch) {
        BigNumCopy(h, large);
        BigNumCopy(s, small);
        const BigNum* found = nullptr;
        r = CryptoResult::OK;
        // Each pass does two Euclid steps, h mod s into t and s mod t into u. Example: gcd(48,
        // 18): t = 12, u = 6; then h = 12, s = 6 give t = 0, so 6 is found.
        while (!found) {
            if ((r = BigNumModScratch(h, s, scratch, t)) != CryptoResult::OK)
                break;
            if (BigNumIsZero(t)) {
                found = s;
            } else if (BigNumCompareWord(t, 1) == 0) {
                found = BigNumOne();
            } else {
                if ((r = BigNumModScratch(s, t, scratch, u)) != CryptoResult::OK)
                    break;
                if (BigNumIsZero(u)) {
                    found = t;
                } else if (BigNumCompareWord(u, 1) == 0) {
                    found = BigNumOne();
                } else {
                    // h = t, s = u; the old h and s become the next temporaries.
                    BigNum* oldH = h;
                    BigNum* oldS = s;
                    h = t;
                    s = u;
                    t = oldH;
                    u = oldS;
                }
            }
        }
        // found may point into s or t, so dst is written before those buffers are freed.
        if (r == CryptoResult::OK)
            r = BigNumCopy(dst, found);
    }
    BigNumFree(allocator, h);
    BigNumFree(allocator, s);
    BigNumFree(allocator, t);
    BigNumFree(allocator, u);
    BigNumFreeBitScratch(allocator, scratch, bits);
    return r;
}

CryptoResult BigNumModDiv(const CryptoAllocator* allocator, const BigNum* a, const BigNum* b,
                          const BigNum* m, BigNum* out, BigNum* second) {
    // Both operands must already be reduced below m.
    if (BigNumCompare(a, m) >= 0 || BigNumCompare(b, m) >= 0)
        return CryptoResult::ARG;
    if (BigNumIsZero(b))
        return CryptoResult::DIV0;
    // 0 / b is 0, with a multiple of 0 in `second`.
    if (BigNumIsZero(a)) {
        BigNumSetEmpty(out);
        if (second)
            BigNumSetEmpty(second);
        return CryptoResult::OK;
    }
    const uint32_t bits = BigNumBitLength(m);
    // Remainders r0 > r1 and their coefficients t0, t1, with t_i x b = a x r_i
    // (mod m); the coefficient of the remainder 1 is a / b.
    BigNum* r0 = BigNumAlloc(allocator, bits);
    BigNum* r1 = BigNumAlloc(allocator, bits);
    BigNum* rest = BigNumAlloc(allocator, bits);
    // The coefficients get one extra bit because t0 + m, formed before the subtraction, can exceed
    // m's bit length.
    BigNum* t0 = BigNumAlloc(allocator, bits + 1);
    BigNum* t1 = BigNumAlloc(allocator, bits + 1);
    BigNum* q = BigNumAlloc(allocator, bits + 1);
    BigNum* w = BigNumAlloc(allocator, bits + 1);
    // Holds q x t1 and b x t0, each a product of two values below m.
    BigNum* product = BigNumAlloc(allocator, 2 * bits);
    uint32_t* scratch = BigNumAllocModScratch(allocator, m);
    CryptoResult r = CryptoResult::MEM;
    if (r0 && r1 && rest && t0 && t1 && q && w && product && scratch) {
        BigNumCopy(r0, m);
        BigNumCopy(r1, b);
        BigNumSetEmpty(t0);
        BigNumCopy(t1, a);
        r = CryptoResult::OK;
        // Each step divides r0 by r1 and forms the new coefficient t0 - q x t1 mod m, adding m
        // first when t0 is smaller so the subtraction stays nonnegative. Example: m = 7, a = 3, b
        // = 2: step one gives rest 1, coefficient 5; step two gives rest 0, leaving r0 = 1 and t0
        // = 5, and 5 x 2 = 10 = 3 (mod 7).
        for (;;) {
            r = BigNumDivModScratch(r0, r1, scratch, q, rest);
            if (r == CryptoResult::OK)
                r = MulMod(q, t1, m, product, scratch, w);
            if (r == CryptoResult::OK && BigNumCompare(t0, w) < 0)
                r = BigNumAdd(t0, m, t0);
            if (r == CryptoResult::OK)
                r = BigNumSub(t0, w);
            if (r != CryptoResult::OK)
                break;
            // Rotates r0 <- r1 <- rest and swaps t0 and t1, so the newest remainder and its
            // coefficient become r1 and t1.
            BigNum* spare = r0;
            r0 = r1;
            r1 = rest;
            rest = spare;
            BigNum* t = t0;
            t0 = t1;
            t1 = t;
            // Once the next remainder is zero, r0 is gcd(m, b); b is invertible modulo m only if
            // that is 1, otherwise NODIV.
            if (BigNumIsZero(r1)) {
                if (BigNumCompareWord(r0, 1) != 0)
                    r = CryptoResult::NODIV;
                break;
            }
        }
        // t0 now holds the answer; `second` is worked out before `out` is
        // written, so that out may be one of the operands.
        if (r == CryptoResult::OK && second) {
            // Since b x t0 = a (mod m) and a < m, b x t0 = a + second x m; the division keeps only
            // that quotient, e.g. 2 x 5 = 3 + 1 x 7 gives 1.
            r = BigNumMul(b, t0, product);
            if (r == CryptoResult::OK)
                r = BigNumDivModScratch(product, m, scratch, second, nullptr);
        }
        if (r == CryptoResult::OK)
            r = BigNumCopy(out, t0);
    }
    BigNumFree(allocator, r0);
    BigNumFree(allocator, r1);
    BigNumFree(allocator, rest);
    BigNumFree(allocator, t0);
    BigNumFree(allocator, t1);
    BigNumFree(allocator, q);
    BigNumFree(allocator, w);
    BigNumFree(allocator, product);
    BigNumFreeModScratch(allocator, scratch, m);
    return r;
}

CryptoResult BigNumModExpWith(const CryptoAllocator* allocator, const BigNum* base,
                              const BigNum* exponent, const BigNum* modulus, BigNum* product,
                              uint32_t* scratch, BigNum* result) {
    // The base must be reduced below the modulus and the exponent nonzero.
    if (BigNumCompare(base, modulus) >= 0 || BigNumIsZero(exponent))
        return CryptoResult::ARG;
    // Odd moduli (every RSA and Diffie-Hellman modulus and prime candidate)
    // take Montgomery products; exponents longer than 65 bits may be secret
    // and take the fixed window. Even moduli keep the long division.
    if (BigNumTestBit(modulus, 0) && BigNumCompareWord(modulus, 1) > 0) {
        // product and scratch are used only on the even-modulus path below; MontFree is reached on
        // every outcome, including a failed MontCreate.
        MontModulus* mm = nullptr;
        CryptoResult r = MontCreate(allocator, modulus, &mm);
        if (r == CryptoResult::OK) {
            const uint32_t bits = BigNumBitLength(exponent);
            r = MontModExp(allocator, mm, base, exponent, bits > 65, bits, result);
        }
        MontFree(allocator, mm);
        return r;
    }
    if (BigNumBitLength(exponent) > 65)
        return ModExpWindow4(allocator, base, exponent, modulus, product, scratch, result);
    return ModExpBinary(base, exponent, modulus, product, scratch, result);
}

// Allocates the result sized for the modulus plus temporary product and scratch buffers, frees the
// temporaries, and hands the result over only on success; on any failure *result is left
// unchanged.
CryptoResult BigNumModExp(const CryptoAllocator* allocator, const BigNum* base,
                          const BigNum* exponent, const BigNum* modulus, BigNum** result) {
    if (!result || BigNumCompare(base, modulus) >= 0 || BigNumIsZero(exponent))
        return CryptoResult::ARG;
    const uint32_t bits = BigNumBitLength(modulus);
    BigNum* out = BigNumAlloc(allocator, bits);
    // Room for the product of two residues before reduction.
    BigNum* product = BigNumAlloc(allocator, 2 * bits);
    uint32_t* scratch = BigNumAllocModScratch(allocator, modulus);
    CryptoResult r = CryptoResult::MEM;
    if (out && product && scratch)
        r = BigNumModExpWith(allocator, base, exponent, modulus, product, scratch, out);
    BigNumFree(allocator, product);
    BigNumFreeModScratch(allocator, scratch, modulus);
    if (r != CryptoResult::OK) {
        BigNumFree(allocator, out);
        return r;
    }
    *result = out;
    return CryptoResult::OK;
}

// ---- Byte order ----

void StoreBigEndian32(const uint32_t* words, size_t byteCount, uint8_t* out) {
    // Writes byteCount / 4 whole words, most significant byte first; if byteCount is not a
    // multiple of 4, its last 1 to 3 bytes are not written.
    for (size_t i = 0; i < byteCount / 4; ++i)
        for (int k = 0; k < 4; ++k)
            out[4 * i + k] = static_cast<uint8_t>(words[i] >> (24 - 8 * k));
}

// Same as StoreBigEndian32 for 64-bit words, eight bytes each.
void StoreBigEndian64(const uint64_t* words, size_t byteCount, uint8_t* out) {
    for (size_t i = 0; i < byteCount / 8; ++i)
        for (int k = 0; k < 8; ++k)
            out[8 * i + k] = static_cast<uint8_t>(words[i] >> (56 - 8 * k));
}

// Inverse of StoreBigEndian32: each group of four bytes becomes one word, first byte in the top
// bits; trailing bytes short of a word are ignored.
void LoadBigEndian32(const uint8_t* bytes, size_t byteCount, uint32_t* words) {
    for (size_t i = 0; i < byteCount / 4; ++i) {
        uint32_t w = 0;
        for (int k = 0; k < 4; ++k)
            w = (w << 8) | bytes[4 * i + k];
        words[i] = w;
    }
}

// Same as LoadBigEndian32 for 64-bit words, eight bytes each.
void LoadBigEndian64(const uint8_t* bytes, size_t byteCount, uint64_t* words) {
    for (size_t i = 0; i < byteCount / 8; ++i) {
        uint64_t w = 0;
        for (int k = 0; k < 8; ++k)
            w = (w << 8) | bytes[8 * i + k];
        words[i] = w;
    }
}
