// Montgomery products on 64-bit limbs and the exponentiations built on them.
#include "crypto/internal/montgomery.h"

#include <cstring>
#include <initializer_list>

#include <immintrin.h>
#include <x86intrin.h>

#include "crypto/internal/cpufeatures.h"

namespace {

typedef unsigned __int128 uint128;

typedef void (*MulFunction)(uint64_t* out, const uint64_t* a, const uint64_t* b,
                            const MontModulus* mm, uint64_t* work);
typedef void (*SqrFunction)(uint64_t* out, const uint64_t* a, const MontModulus* mm,
                            uint64_t* work);

} // namespace

// One heap block: this header, then m, R^2 mod m and R mod m, `limbs` each.
struct MontModulus {
    uint32_t limbs; // N; R = 2^(64 N)
    uint32_t bits;  // bit length of m
    uint64_t n0;    // -m^-1 mod 2^64
    uint64_t* m;
    uint64_t* rr;
    uint64_t* one; // R mod m: 1 in Montgomery form
    MulFunction mul;
    SqrFunction sqr;
};

namespace {

// Limb counts known at compile time get loops the compiler unrolls; any
// other count runs the same code with a run-time bound.
template <uint32_t N> struct FixedSize {
    constexpr uint32_t operator()(const MontModulus*) const { return N; }
};
struct RuntimeSize {
    uint32_t operator()(const MontModulus* mm) const { return mm->limbs; }
};

// out = v - m when v (n limbs and a top word of 0 or 1) is at least m, else
// v; decided by a mask, not a branch. out and v must not overlap.
inline void FinalSubtract(uint64_t* out, const uint64_t* v, uint64_t top, const uint64_t* m,
                          uint32_t n) {
    uint64_t borrow = 0;
    for (uint32_t j = 0; j < n; ++j) {
        const uint128 d = uint128(v[j]) - m[j] - borrow;
        out[j] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    // v < m exactly when the subtraction borrowed past the top word.
    const uint64_t keep = 0 - static_cast<uint64_t>(top < borrow);
    for (uint32_t j = 0; j < n; ++j)
        out[j] = (v[j] & keep) | (out[j] & ~keep);
}

// The three-word column accumulator of the product-scanning forms below:
// (c2 c1 c0) += x y.
inline void MulAdd(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t x, uint64_t y) {
    const uint128 p = uint128(x) * y;
    unsigned long long lo, hi;
    unsigned char carry = _addcarry_u64(0, c0, static_cast<uint64_t>(p), &lo);
    carry = _addcarry_u64(carry, c1, static_cast<uint64_t>(p >> 64), &hi);
    c0 = lo;
    c1 = hi;
    c2 += carry;
}

/*
 * Product scanning with the reduction folded in (Koc's FIPS form): column k
 * of a x b + u x m is summed in a three-word accumulator, where u_k is chosen
 * when column k < n is reached so that the column's low word becomes zero.
 * Columns n .. 2n-1 are the result, below 2m. Each column's products are
 * independent of one another, which keeps the multiplier busy; the fixed
 * sizes unroll completely. `work` holds 2n limbs.
 */
template <class Size>
void MulScan(uint64_t* out, const uint64_t* a, const uint64_t* b, const MontModulus* mm,
             uint64_t* work) {
    const uint32_t n = Size()(mm);
    const uint64_t* m = mm->m;
    const uint64_t n0 = mm->n0;
    uint64_t* u = work;
    uint64_t* r = work + n;
    uint64_t c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 16
    for (uint32_t i = 0; i < n; ++i) {
#pragma GCC unroll 16
        for (uint32_t j = 0; j < i; ++j) {
            MulAdd(c0, c1, c2, a[j], b[i - j]);
            MulAdd(c0, c1, c2, u[j], m[i - j]);
        }
        MulAdd(c0, c1, c2, a[i], b[0]);
        u[i] = c0 * n0;
        MulAdd(c0, c1, c2, u[i], m[0]);
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
#pragma GCC unroll 16
    for (uint32_t i = n; i < 2 * n; ++i) {
#pragma GCC unroll 16
        for (uint32_t j = i - n + 1; j < n; ++j) {
            MulAdd(c0, c1, c2, a[j], b[i - j]);
            MulAdd(c0, c1, c2, u[j], m[i - j]);
        }
        r[i - n] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    FinalSubtract(out, r, c0, m, n);
}

// The same for a x a: each cross product once into its own accumulator,
// doubled, then the diagonal square and the reduction products added.
template <class Size>
void SqrScan(uint64_t* out, const uint64_t* a, const MontModulus* mm, uint64_t* work) {
    const uint32_t n = Size()(mm);
    const uint64_t* m = mm->m;
    const uint64_t n0 = mm->n0;
    uint64_t* u = work;
    uint64_t* r = work + n;
    uint64_t c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 32
    for (uint32_t i = 0; i < 2 * n - 1; ++i) {
        const uint32_t low = i < n ? 0 : i - n + 1;
        uint64_t d0 = 0, d1 = 0, d2 = 0;
#pragma GCC unroll 16
        for (uint32_t j = low; 2 * j < i; ++j)
            MulAdd(d0, d1, d2, a[j], a[i - j]);
        d2 = (d2 << 1) | (d1 >> 63);
        d1 = (d1 << 1) | (d0 >> 63);
        d0 <<= 1;
        unsigned long long s0, s1;
        unsigned char carry = _addcarry_u64(0, c0, d0, &s0);
        carry = _addcarry_u64(carry, c1, d1, &s1);
        c0 = s0;
        c1 = s1;
        c2 += d2 + carry;
        if (i % 2 == 0)
            MulAdd(c0, c1, c2, a[i / 2], a[i / 2]);
        const uint32_t high = i < n ? i : n;
#pragma GCC unroll 16
        for (uint32_t j = low; j < high; ++j)
            MulAdd(c0, c1, c2, u[j], m[i - j]);
        if (i < n) {
            u[i] = c0 * n0;
            MulAdd(c0, c1, c2, u[i], m[0]);
        } else {
            r[i - n] = c0;
        }
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    r[n - 1] = c0;
    FinalSubtract(out, r, c1, m, n);
}

#if defined(__x86_64__)
/*
 * Kernels for processors with MULX and ADX: one row w[0 .. len) += x y[0 ..
 * len), four limbs a turn, with two carry chains (CF for the low words, OF
 * for the high words of the previous limb) that ADCX and ADOX advance
 * independently. The loop counter moves with LEA and JRCXZ, which leave both
 * flags alone. len is a multiple of 4; returns the carry word for w[len].
 */
__attribute__((target("bmi2,adx"))) inline uint64_t RowAdx(uint64_t* w, const uint64_t* y,
                                                           uint64_t x, uint64_t len) {
    uint64_t turns = len / 4;
    uint64_t high;
    __asm__ volatile("xorl %k[high], %k[high]\n\t"
                     "1:\n\t"
                     "mulxq 0(%[y]), %%rax, %%r8\n\t"
                     "adcxq 0(%[w]), %%rax\n\t"
                     "adoxq %[high], %%rax\n\t"
                     "movq %%rax, 0(%[w])\n\t"
                     "mulxq 8(%[y]), %%rax, %[high]\n\t"
                     "adcxq 8(%[w]), %%rax\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "movq %%rax, 8(%[w])\n\t"
                     "mulxq 16(%[y]), %%rax, %%r8\n\t"
                     "adcxq 16(%[w]), %%rax\n\t"
                     "adoxq %[high], %%rax\n\t"
                     "movq %%rax, 16(%[w])\n\t"
                     "mulxq 24(%[y]), %%rax, %[high]\n\t"
                     "adcxq 24(%[w]), %%rax\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "movq %%rax, 24(%[w])\n\t"
                     "leaq 32(%[y]), %[y]\n\t"
                     "leaq 32(%[w]), %[w]\n\t"
                     "leaq -1(%%rcx), %%rcx\n\t"
                     "jrcxz 2f\n\t"
                     "jmp 1b\n\t"
                     "2:\n\t"
                     "movl $0, %%eax\n\t"
                     "adcxq %%rax, %[high]\n\t"
                     "adoxq %%rax, %[high]\n\t"
                     : [high] "=&r"(high), [y] "+r"(y), [w] "+r"(w), "+c"(turns)
                     : "d"(x)
                     : "rax", "r8", "cc", "memory");
    return high;
}

// The same eight limbs a turn; len is a multiple of 8.
__attribute__((target("bmi2,adx"))) inline uint64_t RowAdx8(uint64_t* w, const uint64_t* y,
                                                            uint64_t x, uint64_t len) {
    uint64_t turns = len / 8;
    uint64_t high;
    __asm__ volatile("xorl %k[high], %k[high]\n\t"
                     "1:\n\t"
                     "mulxq 0(%[y]), %%rax, %%r8\n\t"
                     "adcxq 0(%[w]), %%rax\n\t"
                     "adoxq %[high], %%rax\n\t"
                     "movq %%rax, 0(%[w])\n\t"
                     "mulxq 8(%[y]), %%rax, %[high]\n\t"
                     "adcxq 8(%[w]), %%rax\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "movq %%rax, 8(%[w])\n\t"
                     "mulxq 16(%[y]), %%rax, %%r8\n\t"
                     "adcxq 16(%[w]), %%rax\n\t"
                     "adoxq %[high], %%rax\n\t"
                     "movq %%rax, 16(%[w])\n\t"
                     "mulxq 24(%[y]), %%rax, %[high]\n\t"
                     "adcxq 24(%[w]), %%rax\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "movq %%rax, 24(%[w])\n\t"
                     "mulxq 32(%[y]), %%rax, %%r8\n\t"
                     "adcxq 32(%[w]), %%rax\n\t"
                     "adoxq %[high], %%rax\n\t"
                     "movq %%rax, 32(%[w])\n\t"
                     "mulxq 40(%[y]), %%rax, %[high]\n\t"
                     "adcxq 40(%[w]), %%rax\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "movq %%rax, 40(%[w])\n\t"
                     "mulxq 48(%[y]), %%rax, %%r8\n\t"
                     "adcxq 48(%[w]), %%rax\n\t"
                     "adoxq %[high], %%rax\n\t"
                     "movq %%rax, 48(%[w])\n\t"
                     "mulxq 56(%[y]), %%rax, %[high]\n\t"
                     "adcxq 56(%[w]), %%rax\n\t"
                     "adoxq %%r8, %%rax\n\t"
                     "movq %%rax, 56(%[w])\n\t"
                     "leaq 64(%[y]), %[y]\n\t"
                     "leaq 64(%[w]), %[w]\n\t"
                     "leaq -1(%%rcx), %%rcx\n\t"
                     "jrcxz 2f\n\t"
                     "jmp 1b\n\t"
                     "2:\n\t"
                     "movl $0, %%eax\n\t"
                     "adcxq %%rax, %[high]\n\t"
                     "adoxq %%rax, %[high]\n\t"
                     : [high] "=&r"(high), [y] "+r"(y), [w] "+r"(w), "+c"(turns)
                     : "d"(x)
                     : "rax", "r8", "cc", "memory");
    return high;
}

// Full rows of a modulus' length: eight limbs a turn where the length allows.
__attribute__((target("bmi2,adx"))) inline uint64_t FullRowAdx(uint64_t* w, const uint64_t* y,
                                                               uint64_t x, uint32_t n) {
    return n % 8 == 0 ? RowAdx8(w, y, x, n) : RowAdx(w, y, x, n);
}

// CIOS by rows over a window that slides up one limb per step, so the
// division by 2^64 needs no copying: step i works on t[i .. i+n+1], and the
// result ends in t[n .. 2n]. `work` holds 2n + 2 limbs.
__attribute__((target("bmi2,adx"))) void MulAdx(uint64_t* out, const uint64_t* a, const uint64_t* b,
                                                const MontModulus* mm, uint64_t* t) {
    const uint32_t n = mm->limbs;
    const uint64_t* m = mm->m;
    for (uint32_t j = 0; j < 2 * n + 2; ++j)
        t[j] = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t* w = t + i;
        uint128 s = uint128(w[n]) + FullRowAdx(w, b, a[i], n);
        w[n] = static_cast<uint64_t>(s);
        w[n + 1] += static_cast<uint64_t>(s >> 64);
        const uint64_t u = w[0] * mm->n0;
        s = uint128(w[n]) + FullRowAdx(w, m, u, n);
        w[n] = static_cast<uint64_t>(s);
        w[n + 1] += static_cast<uint64_t>(s >> 64);
    }
    FinalSubtract(out, t + n, t[2 * n], m, n);
}

/*
 * Squaring: the cross products by rows a_i x a[i+1 ..], each rounded up to a
 * multiple of four limbs over a copy of a padded with zeros (the extra
 * products are zero). Row i's carry lands at or above limb n + i + 1, where
 * the sum so far holds at most one bit, so it is added without rippling.
 * Then the doubling, the diagonal, and n reduction rows whose carries ride
 * in `top` to the next row. `work` holds 3n + 12 limbs.
 */
__attribute__((target("bmi2,adx"))) void SqrAdx(uint64_t* out, const uint64_t* a,
                                                const MontModulus* mm, uint64_t* t) {
    const uint32_t n = mm->limbs;
    const uint64_t* m = mm->m;
    uint64_t* x = t + 2 * n + 8; // a, then four zero limbs
    for (uint32_t j = 0; j < n; ++j)
        x[j] = a[j];
    for (uint32_t j = 0; j < 4; ++j)
        x[n + j] = 0;
    for (uint32_t j = 0; j < 2 * n + 8; ++j)
        t[j] = 0;
    for (uint32_t i = 0; i + 1 < n; ++i) {
        const uint32_t length = (n - i - 1 + 3) & ~3u;
        t[2 * i + 1 + length] += RowAdx(t + 2 * i + 1, x + i + 1, x[i], length);
    }
    for (uint32_t k = 2 * n - 1; k > 0; --k)
        t[k] = (t[k] << 1) | (t[k - 1] >> 63);
    t[0] <<= 1;
    uint64_t carry = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint128 square = uint128(x[i]) * x[i];
        uint128 s = uint128(t[2 * i]) + static_cast<uint64_t>(square) + carry;
        t[2 * i] = static_cast<uint64_t>(s);
        s = uint128(t[2 * i + 1]) + static_cast<uint64_t>(square >> 64) + (s >> 64);
        t[2 * i + 1] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
    }
    uint64_t top = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t u = t[i] * mm->n0;
        const uint128 s = uint128(t[i + n]) + FullRowAdx(t + i, m, u, n) + top;
        t[i + n] = static_cast<uint64_t>(s);
        top = static_cast<uint64_t>(s >> 64);
    }
    FinalSubtract(out, t + n, top, m, n);
}
#endif

template <class Size> void ChooseFunctions(MontModulus* mm) {
    mm->mul = MulScan<Size>;
    mm->sqr = SqrScan<Size>;
}

void ChooseFunctionsFor(MontModulus* mm) {
#if defined(__x86_64__)
    const CpuFeatures& cpu = GetCpuFeatures();
    if (cpu.bmi2 && cpu.adx && mm->limbs % 4 == 0) {
        mm->mul = MulAdx;
        mm->sqr = SqrAdx;
        return;
    }
#endif
    switch (mm->limbs) {
    case 4:
        return ChooseFunctions<FixedSize<4>>(mm);
    case 8:
        return ChooseFunctions<FixedSize<8>>(mm);
    case 16:
        return ChooseFunctions<FixedSize<16>>(mm);
    case 24:
        return ChooseFunctions<FixedSize<24>>(mm);
    case 32:
        return ChooseFunctions<FixedSize<32>>(mm);
    case 48:
        return ChooseFunctions<FixedSize<48>>(mm);
    case 64:
        return ChooseFunctions<FixedSize<64>>(mm);
    default:
        return ChooseFunctions<RuntimeSize>(mm);
    }
}

// The number's value in n 64-bit limbs (it must fit).
void ToLimbs64(const BigNum* x, uint64_t* out, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t lo = 2 * i < x->used ? x->limbs[2 * i] : 0;
        const uint64_t hi = 2 * i + 1 < x->used ? x->limbs[2 * i + 1] : 0;
        out[i] = lo | (hi << 32);
    }
}

CryptoResult FromLimbs64(const uint64_t* in, uint32_t n, BigNum* out) {
    uint32_t used = 2 * n;
    while (used && static_cast<uint32_t>(in[(used - 1) / 2] >> (32 * ((used - 1) % 2))) == 0)
        --used;
    if (out->capacity < used)
        return CryptoResult::OVER;
    for (uint32_t i = 0; i < used; ++i)
        out->limbs[i] = static_cast<uint32_t>(in[i / 2] >> (32 * (i % 2)));
    out->used = used;
    return CryptoResult::OK;
}

// Bits [pos, pos + width) of the exponent (zero above its used limbs). The
// position runs over a fixed range, so the limbs read do not depend on the
// exponent's value.
uint32_t ExponentBits(const BigNum* e, uint32_t pos, uint32_t width) {
    const uint32_t index = pos / 32, shift = pos % 32;
    const uint64_t lo = index < e->used ? e->limbs[index] : 0;
    const uint64_t hi = index + 1 < e->used ? e->limbs[index + 1] : 0;
    return static_cast<uint32_t>(((hi << 32 | lo) >> shift) & ((1u << width) - 1));
}

// out = table[index], reading every entry and keeping the one asked for with
// a mask, so that the memory touched does not depend on the index.
void SelectEntry(uint64_t* out, const uint64_t* table, uint32_t entries, uint32_t n,
                 uint32_t index) {
    for (uint32_t j = 0; j < n; ++j)
        out[j] = 0;
    for (uint32_t k = 0; k < entries; ++k) {
        const uint64_t d = k ^ index;
        const uint64_t mask = ((d | (0 - d)) >> 63) - 1; // all ones when k == index
        const uint64_t* entry = table + size_t(k) * n;
        for (uint32_t j = 0; j < n; ++j)
            out[j] |= entry[j] & mask;
    }
}

// A heap area of limbs, wiped before release (it holds powers of secrets).
struct Workspace {
    const CryptoAllocator* allocator;
    uint64_t* limbs;
    size_t count;
    Workspace(const CryptoAllocator* a, size_t n)
        : allocator(a), limbs(n ? static_cast<uint64_t*>(CryptoAlloc(a, n * 8)) : nullptr),
          count(n) {}
    ~Workspace() {
        if (limbs) {
            WipeBuffer(limbs, count * 8);
            CryptoFree(allocator, limbs);
        }
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
};

// The scratch that every product and square function may use.
size_t ScratchLimbs(uint32_t n) {
    return 3 * size_t(n) + 12;
}

// Wider windows save products but lengthen every table scan.
uint32_t WindowFor(uint32_t bits) {
    return bits > 1536 ? 6 : bits > 512 ? 5 : bits > 128 ? 4 : 3;
}

bool BelowModulus(const uint64_t* x, const MontModulus* mm) {
    for (uint32_t i = mm->limbs; i-- > 0;)
        if (x[i] != mm->m[i])
            return x[i] < mm->m[i];
    return false;
}

} // namespace

CryptoResult MontCreate(const CryptoAllocator* allocator, const BigNum* modulus,
                        MontModulus** out) {
    if (!modulus || !out || BigNumCompareWord(modulus, 1) <= 0 || !BigNumTestBit(modulus, 0))
        return CryptoResult::ARG;
    const uint32_t n = (modulus->used + 1) / 2;
    auto* mm =
        static_cast<MontModulus*>(CryptoAlloc(allocator, sizeof(MontModulus) + size_t(3) * n * 8));
    if (!mm)
        return CryptoResult::MEM;
    mm->limbs = n;
    mm->bits = BigNumBitLength(modulus);
    mm->m = reinterpret_cast<uint64_t*>(mm + 1);
    mm->rr = mm->m + n;
    mm->one = mm->rr + n;
    ToLimbs64(modulus, mm->m, n);
    // Newton's iteration doubles the correct low bits of m^-1 each step,
    // from the 3 that m itself gives (m x m = 1 mod 8 for odd m).
    uint64_t inverse = mm->m[0];
    for (int k = 0; k < 5; ++k)
        inverse *= 2 - mm->m[0] * inverse;
    mm->n0 = 0 - inverse;
    ChooseFunctionsFor(mm);

    // R^2 mod m by one long division of 2^(128 n).
    BigNum* power = BigNumAlloc(allocator, 128 * n + 32);
    CryptoResult r = power ? CryptoResult::OK : CryptoResult::MEM;
    if (r == CryptoResult::OK) {
        BigNumClear(power);
        power->limbs[4 * n] = 1;
        power->used = 4 * n + 1;
        r = BigNumMod(allocator, power, modulus, power);
    }
    if (r == CryptoResult::OK) {
        ToLimbs64(power, mm->rr, n);
        Workspace work(allocator, ScratchLimbs(n) + n);
        if (!work.limbs) {
            r = CryptoResult::MEM;
        } else {
            uint64_t* unit = work.limbs + ScratchLimbs(n);
            for (uint32_t i = 0; i < n; ++i)
                unit[i] = i == 0;
            mm->mul(mm->one, mm->rr, unit, mm, work.limbs);
        }
    }
    BigNumFree(allocator, power);
    if (r != CryptoResult::OK) {
        CryptoFree(allocator, mm);
        return r;
    }
    *out = mm;
    return CryptoResult::OK;
}

void MontFree(const CryptoAllocator* allocator, MontModulus* modulus) {
    if (!modulus)
        return;
    ZeroBuffer(modulus, sizeof(MontModulus) + size_t(3) * modulus->limbs * 8);
    CryptoFree(allocator, modulus);
}

namespace {

/*
 * Secret exponents: a table of base^0 .. base^(2^w - 1) in Montgomery form,
 * then, from the top, one window of w bits at a time: w squarings and one
 * product with the window's table entry, also when the window is zero (the
 * entry is then 1). The exponent is read over a fixed number of bits rounded
 * up to whole windows, so the sequence of operations is the same for every
 * exponent of that length.
 *
 * Public exponents: square and multiply over the exponent's own bits.
 */
class Exponentiation {
public:
    // An unused one (for the missing second of a pair) allocates nothing.
    Exponentiation(const CryptoAllocator* allocator, const MontModulus* mm, uint32_t window,
                   bool used = true)
        : mm_(mm), n_(mm->limbs), window_(window), entries_(window ? 1u << window : 0),
          work_(allocator, used ? ScratchLimbs(n_) + 3 * size_t(n_) + size_t(entries_) * n_ : 0) {
        // Without a workspace (unused, or out of memory) the pointers stay
        // null: arithmetic on a null pointer is undefined.
        if (!work_.limbs)
            return;
        scratch_ = work_.limbs;
        acc_ = scratch_ + ScratchLimbs(n_);
        entry_ = acc_ + n_;
        base_ = entry_ + n_;
        table_ = base_ + n_;
    }

    // The base in Montgomery form, and the table when there is a window.
    CryptoResult Start(const BigNum* base) {
        if (!work_.limbs)
            return CryptoResult::MEM;
        if (BigNumBitLength(base) > mm_->bits)
            return CryptoResult::ARG;
        ToLimbs64(base, base_, n_);
        if (!BelowModulus(base_, mm_))
            return CryptoResult::ARG;
        mm_->mul(base_, base_, mm_->rr, mm_, scratch_);
        if (!window_)
            return CryptoResult::OK;
        memcpy(table_, mm_->one, size_t(n_) * 8);
        memcpy(table_ + n_, base_, size_t(n_) * 8);
        for (uint32_t k = 2; k < entries_; ++k) {
            uint64_t* t = table_ + size_t(k) * n_;
            if (k % 2 == 0)
                mm_->sqr(t, table_ + size_t(k / 2) * n_, mm_, scratch_);
            else
                mm_->mul(t, table_ + size_t(k - 1) * n_, base_, mm_, scratch_);
        }
        return CryptoResult::OK;
    }

    void FirstWindow(const BigNum* e, uint32_t pos) {
        SelectEntry(acc_, table_, entries_, n_, ExponentBits(e, pos, window_));
    }
    void Square() { mm_->sqr(acc_, acc_, mm_, scratch_); }
    void MultiplyWindow(const BigNum* e, uint32_t pos) {
        SelectEntry(entry_, table_, entries_, n_, ExponentBits(e, pos, window_));
        mm_->mul(acc_, acc_, entry_, mm_, scratch_);
    }

    void Public(const BigNum* e) {
        memcpy(acc_, base_, size_t(n_) * 8);
        for (uint32_t i = BigNumBitLength(e) - 1; i-- > 0;) {
            Square();
            if (BigNumTestBit(e, i))
                mm_->mul(acc_, acc_, base_, mm_, scratch_);
        }
    }

    // Out of Montgomery form (one product with 1) into the result.
    CryptoResult Finish(BigNum* result) {
        for (uint32_t i = 0; i < n_; ++i)
            entry_[i] = i == 0;
        mm_->mul(acc_, acc_, entry_, mm_, scratch_);
        return FromLimbs64(acc_, n_, result);
    }

private:
    const MontModulus* mm_;
    uint32_t n_, window_, entries_;
    Workspace work_;
    uint64_t *scratch_ = nullptr, *acc_ = nullptr, *entry_ = nullptr, *base_ = nullptr,
             *table_ = nullptr;
};

} // namespace

#if defined(__x86_64__)
namespace {

/*
 * The same exponentiation on processors with AVX-512 IFMA, in radix 2^52:
 * a number is D digits of 52 bits, one per 64-bit lane, V = ceil(D / 8)
 * vectors, with R = 2^(52 D) > 4m. The products are "almost Montgomery":
 * for a, b < 2m the result a b / R mod m is below 2m, and is only brought
 * below m once, at the end. Each step of a product adds the low halves of
 * a x b_i and of m x y (y chosen to clear digit 0) into the accumulator,
 * moves it down one digit with digit 0's carry, and adds the high halves,
 * which belong one digit up. Lanes grow past 52 bits inside a product and
 * are carried once at its end.
 */
constexpr uint64_t kDigitMask = (uint64_t(1) << 52) - 1;

typedef void (*AmmFunction)(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                            uint64_t k0, uint32_t digits);

// Two independent products in one loop (the two halves of an RSA private
// operation): each step's chain of dependent multiply-adds is long, and the
// other product's step fills the wait. Both moduli have the same digit count.
typedef void (*AmmPairFunction)(uint64_t* out1, const uint64_t* a1, const uint64_t* b1,
                                const uint64_t* m1, uint64_t k1, uint64_t* out2, const uint64_t* a2,
                                const uint64_t* b2, const uint64_t* m2, uint64_t k2,
                                uint32_t digits);

template <int V> struct AmmState {
    __m512i a[V], m[V], acc[V];
    uint64_t a0, m0, k0;
};

template <int V>
__attribute__((target("avx512f,avx512ifma"), always_inline)) inline void
AmmLoad(AmmState<V>& st, const uint64_t* a, const uint64_t* m, uint64_t k0) {
    for (int v = 0; v < V; ++v) {
        st.a[v] = _mm512_loadu_si512(a + 8 * v);
        st.m[v] = _mm512_loadu_si512(m + 8 * v);
        st.acc[v] = _mm512_setzero_si512();
    }
    st.a0 = a[0];
    st.m0 = m[0];
    st.k0 = k0;
}

// One step, arranged so that the chain from one step to the next is short:
// y comes from a scalar copy of digit 0, and the high halves are summed
// apart and added once after the shift.
template <int V>
__attribute__((target("avx512f,avx512ifma"), always_inline)) inline void AmmStep(AmmState<V>& st,
                                                                                 uint64_t bDigit) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i bi = _mm512_set1_epi64(static_cast<long long>(bDigit));
    __m512i high[V];
    for (int v = 0; v < V; ++v)
        high[v] = _mm512_madd52hi_epu64(zero, st.a[v], bi);
    const uint64_t digit0 = static_cast<uint64_t>(
        _mm_cvtsi128_si64(_mm512_maskz_extracti32x4_epi32(0xF, st.acc[0], 0)));
    const uint64_t r0 = digit0 + ((st.a0 * bDigit) & kDigitMask);
    const uint64_t y = (r0 * st.k0) & kDigitMask;
    const __m512i vy = _mm512_set1_epi64(static_cast<long long>(y));
    for (int v = 0; v < V; ++v)
        st.acc[v] = _mm512_madd52lo_epu64(st.acc[v], st.a[v], bi);
    for (int v = 0; v < V; ++v)
        st.acc[v] = _mm512_madd52lo_epu64(st.acc[v], st.m[v], vy);
    for (int v = 0; v < V; ++v)
        high[v] = _mm512_madd52hi_epu64(high[v], st.m[v], vy);
    const uint64_t carry = (r0 + ((st.m0 * y) & kDigitMask)) >> 52;
    for (int v = 0; v + 1 < V; ++v)
        st.acc[v] = _mm512_maskz_alignr_epi64(0xFF, st.acc[v + 1], st.acc[v], 1);
    st.acc[V - 1] = _mm512_maskz_alignr_epi64(0xFF, zero, st.acc[V - 1], 1);
    st.acc[0] = _mm512_mask_add_epi64(st.acc[0], 1, st.acc[0],
                                      _mm512_set1_epi64(static_cast<long long>(carry)));
    for (int v = 0; v < V; ++v)
        st.acc[v] = _mm512_add_epi64(st.acc[v], high[v]);
}

template <int V>
__attribute__((target("avx512f,avx512ifma"), always_inline)) inline void
AmmStore(const AmmState<V>& st, uint64_t* out) {
    uint64_t lanes[8 * V];
    for (int v = 0; v < V; ++v)
        _mm512_storeu_si512(lanes + 8 * v, st.acc[v]);
    uint64_t carry = 0;
    for (int j = 0; j < 8 * V; ++j) {
        const uint64_t t = lanes[j] + carry;
        out[j] = t & kDigitMask;
        carry = t >> 52;
    }
}

template <int V>
__attribute__((target("avx512f,avx512ifma"))) void
Amm52Pair(uint64_t* out1, const uint64_t* a1, const uint64_t* b1, const uint64_t* m1, uint64_t k1,
          uint64_t* out2, const uint64_t* a2, const uint64_t* b2, const uint64_t* m2, uint64_t k2,
          uint32_t digits) {
    AmmState<V> x, y;
    AmmLoad(x, a1, m1, k1);
    AmmLoad(y, a2, m2, k2);
    for (uint32_t i = 0; i < digits; ++i) {
        AmmStep(x, b1[i]);
        AmmStep(y, b2[i]);
    }
    AmmStore(x, out1);
    AmmStore(y, out2);
}

AmmPairFunction AmmPairFor(uint32_t vectors) {
    switch (vectors) {
    case 2:
        return Amm52Pair<2>;
    case 3:
        return Amm52Pair<3>;
    case 4:
        return Amm52Pair<4>;
    case 5:
        return Amm52Pair<5>;
    case 6:
        return Amm52Pair<6>;
    default:
        return nullptr;
    }
}

// SelectEntry for tables of whole vectors: the same scan of every entry,
// kept or dropped by a lane mask.
__attribute__((target("avx512f"))) void SelectEntryVectors(uint64_t* out, const uint64_t* table,
                                                           uint32_t entries, uint32_t width,
                                                           uint32_t index) {
    const __m512i wanted = _mm512_set1_epi64(index);
    for (uint32_t v = 0; v < width; v += 8) {
        __m512i r = _mm512_setzero_si512();
        for (uint32_t k = 0; k < entries; ++k) {
            const __mmask8 keep = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(k), wanted);
            // A full load of every entry: a masked load would skip memory.
            r = _mm512_mask_mov_epi64(r, keep, _mm512_loadu_si512(table + size_t(k) * width + v));
        }
        _mm512_storeu_si512(out + v, r);
    }
}

template <int V>
__attribute__((target("avx512f,avx512ifma"))) void Amm52(uint64_t* out, const uint64_t* a,
                                                         const uint64_t* b, const uint64_t* m,
                                                         uint64_t k0, uint32_t digits) {
    AmmState<V> x;
    AmmLoad(x, a, m, k0);
    for (uint32_t i = 0; i < digits; ++i)
        AmmStep(x, b[i]);
    AmmStore(x, out);
}

AmmFunction AmmFor(uint32_t vectors) {
    switch (vectors) {
    case 1:
        return Amm52<1>;
    case 2:
        return Amm52<2>;
    case 3:
        return Amm52<3>;
    case 4:
        return Amm52<4>;
    case 5:
        return Amm52<5>;
    case 6:
        return Amm52<6>;
    case 7:
        return Amm52<7>;
    case 8:
        return Amm52<8>;
    case 9:
        return Amm52<9>;
    case 10:
        return Amm52<10>;
    default:
        return nullptr;
    }
}

// 64-bit limbs to 52-bit digits (count digits, zero above the value).
void ToDigits(const uint64_t* limbs, uint32_t n, uint64_t* digits, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t bit = 52 * i, index = bit / 64, shift = bit % 64;
        uint64_t v = index < n ? limbs[index] >> shift : 0;
        if (shift > 12 && index + 1 < n)
            v |= limbs[index + 1] << (64 - shift);
        digits[i] = v & kDigitMask;
    }
}

void FromDigits(const uint64_t* digits, uint32_t count, uint64_t* limbs, uint32_t n) {
    for (uint32_t j = 0; j < n; ++j)
        limbs[j] = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t bit = 52 * i, index = bit / 64, shift = bit % 64;
        if (index < n)
            limbs[index] |= digits[i] << shift;
        if (shift > 12 && index + 1 < n)
            limbs[index + 1] |= digits[i] >> (64 - shift);
    }
}

class Exponentiation52 {
public:
    Exponentiation52(const CryptoAllocator* allocator, const MontModulus* mm, uint32_t window,
                     bool used)
        : mm_(mm), n_(mm->limbs), digits_((mm->bits + 2 + 51) / 52), vectors_((digits_ + 7) / 8),
          width_(8 * vectors_), window_(window), entries_(1u << window), amm_(AmmFor(vectors_)),
          work_(allocator, used ? size_t(width_) * (entries_ + 6) + 2 * size_t(n_) + 64 : 0) {
        // As in Exponentiation: no arithmetic on a null workspace.
        if (!work_.limbs)
            return;
        m_ = work_.limbs;
        rr_ = m_ + width_;
        acc_ = rr_ + width_;
        entry_ = acc_ + width_;
        base_ = entry_ + width_;
        unit_ = base_ + width_;
        table_ = unit_ + width_;
        limbs_ = table_ + size_t(entries_) * width_;
    }

    static bool Serves(const MontModulus* mm) { return AmmFor(((mm->bits + 2 + 51) / 52 + 7) / 8); }

    CryptoResult Start(const CryptoAllocator* allocator, const BigNum* base) {
        if (!work_.limbs)
            return CryptoResult::MEM;
        if (BigNumBitLength(base) > mm_->bits)
            return CryptoResult::ARG;
        ToLimbs64(base, limbs_, n_);
        if (!BelowModulus(limbs_, mm_))
            return CryptoResult::ARG;
        for (uint32_t j = 0; j < width_; ++j)
            unit_[j] = j == 0;
        ToDigits(mm_->m, n_, m_, width_);
        ToDigits(limbs_, n_, base_, width_);
        // -m^-1 mod 2^52 from the 64-bit one.
        k0_ = mm_->n0 & kDigitMask;
        // R^2 mod m for this radix, by one long division of 2^(104 D).
        BigNum* modulus = BigNumAlloc(allocator, 64 * n_);
        BigNum* power = BigNumAlloc(allocator, 104 * digits_ + 32);
        CryptoResult r = modulus && power ? CryptoResult::OK : CryptoResult::MEM;
        if (r == CryptoResult::OK)
            r = FromLimbs64(mm_->m, n_, modulus);
        if (r == CryptoResult::OK) {
            BigNumClear(power);
            power->limbs[104 * digits_ / 32] = 1u << (104 * digits_ % 32);
            power->used = 104 * digits_ / 32 + 1;
            r = BigNumMod(allocator, power, modulus, power);
        }
        if (r == CryptoResult::OK) {
            ToLimbs64(power, limbs_, n_);
            ToDigits(limbs_, n_, rr_, width_);
        }
        BigNumFree(allocator, modulus);
        BigNumFree(allocator, power);
        if (r != CryptoResult::OK)
            return r;
        amm_(base_, base_, rr_, m_, k0_, digits_);
        amm_(table_, rr_, unit_, m_, k0_, digits_); // R mod m: 1 in this form
        memcpy(table_ + width_, base_, size_t(width_) * 8);
        for (uint32_t k = 2; k < entries_; ++k) {
            uint64_t* t = table_ + size_t(k) * width_;
            if (k % 2 == 0)
                amm_(t, table_ + size_t(k / 2) * width_, table_ + size_t(k / 2) * width_, m_, k0_,
                     digits_);
            else
                amm_(t, table_ + size_t(k - 1) * width_, base_, m_, k0_, digits_);
        }
        return CryptoResult::OK;
    }

    void FirstWindow(const BigNum* e, uint32_t pos) {
        SelectEntryVectors(acc_, table_, entries_, width_, ExponentBits(e, pos, window_));
    }
    void Square() { amm_(acc_, acc_, acc_, m_, k0_, digits_); }
    void MultiplyWindow(const BigNum* e, uint32_t pos) {
        Select(e, pos);
        amm_(acc_, acc_, entry_, m_, k0_, digits_);
    }
    void Select(const BigNum* e, uint32_t pos) {
        SelectEntryVectors(entry_, table_, entries_, width_, ExponentBits(e, pos, window_));
    }

    // The pair's products in one loop where both have the same digit count.
    static bool CanPair(const Exponentiation52& x, const Exponentiation52& y) {
        return x.digits_ == y.digits_ && AmmPairFor(x.vectors_);
    }
    static void SquarePair(Exponentiation52& x, Exponentiation52& y) {
        AmmPairFor(x.vectors_)(x.acc_, x.acc_, x.acc_, x.m_, x.k0_, y.acc_, y.acc_, y.acc_, y.m_,
                               y.k0_, x.digits_);
    }
    static void MultiplyPair(Exponentiation52& x, Exponentiation52& y) {
        AmmPairFor(x.vectors_)(x.acc_, x.acc_, x.entry_, x.m_, x.k0_, y.acc_, y.acc_, y.entry_,
                               y.m_, y.k0_, x.digits_);
    }

    // acc / R is at most m; one masked subtraction brings it below m.
    CryptoResult Finish(BigNum* result) {
        amm_(acc_, acc_, unit_, m_, k0_, digits_);
        FromDigits(acc_, width_, limbs_, n_ + 1);
        FinalSubtract(entry_, limbs_, limbs_[n_], mm_->m, n_); // entry_ has room for n limbs
        return FromLimbs64(entry_, n_, result);
    }

private:
    const MontModulus* mm_;
    uint32_t n_, digits_, vectors_, width_, window_, entries_;
    AmmFunction amm_;
    Workspace work_;
    uint64_t k0_ = 0;
    uint64_t *m_ = nullptr, *rr_ = nullptr, *acc_ = nullptr, *entry_ = nullptr, *base_ = nullptr,
             *unit_ = nullptr, *table_ = nullptr, *limbs_ = nullptr;
};

} // namespace
#endif

CryptoResult MontModExp(const CryptoAllocator* allocator, const MontModulus* mm, const BigNum* base,
                        const BigNum* exponent, bool secret, uint32_t exponentBits,
                        BigNum* result) {
    if (!mm || !base || !exponent || !result || BigNumIsZero(exponent))
        return CryptoResult::ARG;
    if (secret)
        return MontModExpPair(allocator, mm, base, exponent, nullptr, nullptr, nullptr,
                              exponentBits, result, nullptr);
    Exponentiation x(allocator, mm, 0);
    CryptoResult r = x.Start(base);
    if (r != CryptoResult::OK)
        return r;
    x.Public(exponent);
    return x.Finish(result);
}

namespace {

// Both exponentiations window by window in turn: the two chains of
// dependent products are independent of each other, and the processor
// overlaps them.
template <class E> void SquareBoth(E& x, E& y, bool two) {
    x.Square();
    if (two)
        y.Square();
}
template <class E>
void MultiplyBoth(E& x, E& y, bool two, const BigNum* e1, const BigNum* e2, uint32_t pos) {
    x.MultiplyWindow(e1, pos);
    if (two)
        y.MultiplyWindow(e2, pos);
}
#if defined(__x86_64__)
void SquareBoth(Exponentiation52& x, Exponentiation52& y, bool two) {
    if (two && Exponentiation52::CanPair(x, y)) {
        Exponentiation52::SquarePair(x, y);
    } else {
        x.Square();
        if (two)
            y.Square();
    }
}
void MultiplyBoth(Exponentiation52& x, Exponentiation52& y, bool two, const BigNum* e1,
                  const BigNum* e2, uint32_t pos) {
    if (two && Exponentiation52::CanPair(x, y)) {
        x.Select(e1, pos);
        y.Select(e2, pos);
        Exponentiation52::MultiplyPair(x, y);
    } else {
        x.MultiplyWindow(e1, pos);
        if (two)
            y.MultiplyWindow(e2, pos);
    }
}
#endif

template <class E>
CryptoResult RunPair(E& x, E& y, bool two, const BigNum* exponent1, const BigNum* exponent2,
                     uint32_t bits, uint32_t window, BigNum* result1, BigNum* result2) {
    const uint32_t windows = (bits + window - 1) / window;
    uint32_t pos = (windows - 1) * window;
    x.FirstWindow(exponent1, pos);
    if (two)
        y.FirstWindow(exponent2, pos);
    while (pos > 0) {
        pos -= window;
        for (uint32_t k = 0; k < window; ++k)
            SquareBoth(x, y, two);
        MultiplyBoth(x, y, two, exponent1, exponent2, pos);
    }
    CryptoResult r = x.Finish(result1);
    if (r == CryptoResult::OK && two)
        r = y.Finish(result2);
    return r;
}

} // namespace

CryptoResult MontModExpPair(const CryptoAllocator* allocator, const MontModulus* m1,
                            const BigNum* base1, const BigNum* exponent1, const MontModulus* m2,
                            const BigNum* base2, const BigNum* exponent2, uint32_t exponentBits,
                            BigNum* result1, BigNum* result2) {
    const bool two = m2 != nullptr;
    if (!m1 || !base1 || !exponent1 || !result1 || BigNumIsZero(exponent1) ||
        (two && (!base2 || !exponent2 || !result2 || BigNumIsZero(exponent2))))
        return CryptoResult::ARG;
    uint32_t bits = exponentBits;
    for (const BigNum* e : {exponent1, two ? exponent2 : exponent1})
        if (BigNumBitLength(e) > bits)
            bits = BigNumBitLength(e);
    const uint32_t window = WindowFor(bits);
#if defined(__x86_64__)
    if (GetCpuFeatures().avx512ifma && Exponentiation52::Serves(m1) &&
        (!two || Exponentiation52::Serves(m2))) {
        Exponentiation52 x(allocator, m1, window, true);
        Exponentiation52 y(allocator, two ? m2 : m1, window, two);
        CryptoResult r = x.Start(allocator, base1);
        if (r == CryptoResult::OK && two)
            r = y.Start(allocator, base2);
        if (r != CryptoResult::OK)
            return r;
        return RunPair(x, y, two, exponent1, exponent2, bits, window, result1, result2);
    }
#endif
    Exponentiation x(allocator, m1, window);
    Exponentiation y(allocator, two ? m2 : m1, window, two);
    CryptoResult r = x.Start(base1);
    if (r == CryptoResult::OK && two)
        r = y.Start(base2);
    if (r != CryptoResult::OK)
        return r;
    return RunPair(x, y, two, exponent1, exponent2, bits, window, result1, result2);
}

CryptoResult MontModMul(const CryptoAllocator* allocator, const MontModulus* mm, const BigNum* a,
                        const BigNum* b, BigNum* result) {
    if (!mm || !a || !b || !result || BigNumBitLength(a) > mm->bits ||
        BigNumBitLength(b) > mm->bits)
        return CryptoResult::ARG;
    const uint32_t n = mm->limbs;
    Workspace work(allocator, ScratchLimbs(n) + 2 * size_t(n));
    if (!work.limbs)
        return CryptoResult::MEM;
    uint64_t* scratch = work.limbs;
    uint64_t* x = scratch + ScratchLimbs(n);
    uint64_t* y = x + n;
    ToLimbs64(a, x, n);
    ToLimbs64(b, y, n);
    if (!BelowModulus(x, mm) || !BelowModulus(y, mm))
        return CryptoResult::ARG;
    // a R^2 / R = a R (a in Montgomery form), then a R x b / R = a b.
    mm->mul(x, x, mm->rr, mm, scratch);
    mm->mul(x, x, y, mm, scratch);
    return FromLimbs64(x, n, result);
}
