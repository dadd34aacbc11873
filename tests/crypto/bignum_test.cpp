// Big numbers against Python's integers: random operands of 64 to 4096 bits,
// many built from limbs of 0, 1, 0x7FFFFFFF, 0x80000000 and 0xFFFFFFFF that
// drive the carries and the division's corrections, generated and computed by
// /usr/bin/python3 from a fixed seed; destinations are sized exactly, so a
// spurious OVER fails too. Then the published edge cases and the failure paths.
#include "crypto/bignum.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crypto/codepaths.h"
#include "tests/crypto/test_allocator.h"
#include "tests/crypto/vectors.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"

namespace {

// Checks the big-number library against precomputed answers. A Python script runs once for the
// whole suite and prints one operation per line. SetUpTestSuite splits each line into words and
// stores them in the static cases_, and each TEST_F picks its operation with Cases, so the suite
// setup must finish before any test reads cases_. Small helpers wrap BigNum in a unique_ptr, build
// numbers from hex, allocate destinations by bit capacity and print results back to hex, so each
// check is a string comparison. Plain TESTs then cover import and export, word steps, division,
// exponentiation, gcd, modular division, allocation failures and the byte-order helpers.
struct Deleter {
    void operator()(BigNum* n) const { BigNumFree(nullptr, n); }
};
// Every Num is released through BigNumFree with a null allocator, matching the null allocator the
// helpers pass when they create numbers.
typedef std::unique_ptr<BigNum, Deleter> Num;

// Pads odd-length hex with a leading zero so that FromHex sees whole bytes. For example,
// "100000000" (nine digits) becomes "0100000000", which is five bytes with the value 2^32. Python
// prints without leading zeros, so odd lengths are common.
Num FromHexNumber(std::string hex) {
    if (hex.size() % 2)
        hex = "0" + hex;
    const std::vector<uint8_t> bytes = cryptotest::FromHex(hex);
    return Num(BigNumFromBytes(nullptr, bytes.data(), bytes.size()));
}

// The capacity is given in bits, and the tests size destinations with it from the expected result,
// so a result that fits but still reports OVER makes the test fail.
Num WithBits(uint32_t bits) {
    return Num(BigNumAlloc(nullptr, bits));
}

// Makes a one-limb number. Word(0) ends up with used == 0, as WordsBitsAndComparison checks.
Num Word(uint32_t w) {
    Num n = WithBits(32);
    BigNumSetWord(n.get(), w);
    return n;
}

// Lower-case hex without leading zeros, "0" for zero, as Python prints it.
std::string Hex(const BigNum* n) {
    // Takes the byte count from the bit length rounded up: 33 bits need 5 bytes, and zero bits
    // need 0 bytes.
    const size_t length = (BigNumBitLength(n) + 7) / 8;
    // Zero would otherwise export nothing and produce an empty string, so it is mapped to Python's
    // "0".
    if (length == 0)
        return "0";
    std::vector<uint8_t> bytes(length);
    EXPECT_EQ(BigNumToBytes(n, bytes.data(), length), CryptoResult::OK);
    std::string hex = cryptotest::ToHex(bytes);
    // The byte count is minimal, so the first byte is nonzero and at most one '0' nibble gets
    // stripped: 0x0102 exports as "0102" and comes back as "102".
    return hex.substr(hex.find_first_not_of('0'));
}

// Gives the exact bit length of an expected result, used to size destinations tightly.
uint32_t BitsOf(const std::string& hex) {
    Num n = FromHexNumber(hex);
    return BigNumBitLength(n.get());
}

// Every operand and result is printed in hex; one operation per line.
const char kGenerator[] = R"PY(
import math, random
rnd = random.Random(0x5EED2024)
def num(bits, special):
    if special:
        v = 0
        for _ in range((bits + 31) // 32):
            v = (v << 32) | rnd.choice([0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, rnd.getrandbits(32)])
        v &= (1 << bits) - 1
    else:
        v = rnd.getrandbits(bits)
    return v | (1 << (bits - 1))
def bits():
    return rnd.choice([64, 65, 95, 96, 97, 128, 160, 255, 256, 512, 1024, 1023, 2048, 3000, 4096,
                       rnd.randint(64, 4096)])
h = lambda v: format(v, 'x')
out = []
for i in range(120):
    s = i % 2 == 1
    a, b = num(bits(), s), num(bits(), s)
    out.append('mul %s %s %s' % (h(a), h(b), h(a * b)))
    out.append('sqr %s %s' % (h(a), h(a * a)))
    out.append('add %s %s %s' % (h(a), h(b), h(a + b)))
    hi, lo = max(a, b), min(a, b)
    out.append('sub %s %s %s' % (h(hi), h(lo), h(hi - lo)))
    n = rnd.randint(0, 200)
    out.append('shl %s %x %s' % (h(a), n, h(a << n)))
    out.append('shr %s %x %s' % (h(a), n, h(a >> n)))
    d = num(rnd.randint(1, max(1, a.bit_length())), s)
    out.append('divmod %s %s %s %s' % (h(a), h(d), h(a // d), h(a % d)))
# Divisors whose top limb is all ones, and one-limb divisors.
for i in range(40):
    dl = rnd.randint(1, 40)
    d = (0xFFFFFFFF << (32 * (dl - 1))) | rnd.getrandbits(32 * (dl - 1))
    if i % 4 == 0:
        d = 0xFFFFFFFF if i % 8 == 0 else rnd.randint(1, 0xFFFFFFFF)
    a = num(rnd.randint(d.bit_length(), 4096), i % 2 == 1)
    out.append('divmod %s %s %s %s' % (h(a), h(d), h(a // d), h(a % d)))
for i in range(30):
    g = num(rnd.randint(1, 600), False)
    a, b = g * num(bits() // 2, False), g * num(bits() // 2, False)
    out.append('gcd %s %s %s' % (h(a), h(b), h(math.gcd(a, b))))
for i in range(40):
    m = num(bits(), i % 2 == 1)
    if i % 5 == 0:
        m |= 1
    a, b = rnd.randrange(0, m), rnd.randrange(1, m)
    if i % 7 == 3:
        a = 1
    if math.gcd(b, m) != 1:
        out.append('moddiv %s %s %s NODIV' % (h(a), h(b), h(m)))
    else:
        r = a * pow(b, -1, m) % m
        out.append('moddiv %s %s %s %s %s' % (h(a), h(b), h(m), h(r), h(b * r // m)))
for mbits in [64, 65, 96, 128, 256, 512, 1024, 2048, 3000, 4096, 4096]:
    for ebits in [1, 2, 17, 64, 65, 66, 67, 130, mbits]:
        if mbits >= 3000 and ebits != mbits:
            continue
        m = num(mbits, mbits % 3 == 0)
        b = rnd.randrange(0, m)
        e = 65537 if ebits == 17 else num(ebits, ebits % 2 == 0)
        out.append('modexp %s %s %s %s' % (h(b), h(e), h(m), h(pow(b, e, m))))
# Odd moduli of every limb count around the kernels' sizes, with bases at the
# ends of the range and exponents both public (short) and secret (long).
for mbits in [3, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 511, 512, 513, 768, 1024, 1025,
              1536, 2048, 2049, 3072, 4096]:
    m = num(mbits, mbits % 2 == 0) | 1 | (1 << (mbits - 1))
    for ebits in [2, 17, 66, 300, mbits]:
        for b in [0, 1, m - 1, rnd.randrange(0, m)]:
            e = 65537 if ebits == 17 else num(ebits, ebits % 3 == 0) | (1 << (ebits - 1))
            out.append('oddexp %s %s %s %s' % (h(b), h(e), h(m), h(pow(b, e, m))))
print('\n'.join(out))
)PY";

class BigNumAgainstPython : public ::testing::Test {
protected:
    // Runs the script once for all tests in the fixture. A nonzero exit returns early through
    // ASSERT_EQ and leaves cases_ empty, so the count checks in the tests fail.
    static void SetUpTestSuite() {
        const vyntest::ProcessResult python =
            vyntest::RunProgram({vyntest::kPython, "-c", kGenerator});
        ASSERT_EQ(python.exitCode, 0);
        std::istringstream in(python.output);
        // Words are split on whitespace: word 0 is the operation name, and the rest are hex
        // operands followed by the expected results, in the order the script printed them.
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string w; fields >> w;)
                words.push_back(w);
            cases_.push_back(words);
        }
    }
    // Does a linear scan that returns copies of the matching lines in generator order.
    static std::vector<std::vector<std::string>> Cases(const std::string& op) {
        std::vector<std::vector<std::string>> selected;
        for (const auto& c : cases_)
            if (c[0] == op)
                selected.push_back(c);
        return selected;
    }
    static std::vector<std::vector<std::string>> cases_;
};
std::vector<std::vector<std::string>> BigNumAgainstPython::cases_;

TEST_F(BigNumAgainstPython, MultiplyAndSquare) {
    // The script's first loop runs 120 times and emits exactly one mul per iteration.
    ASSERT_EQ(Cases("mul").size(), 120u);
    for (const auto& c : Cases("mul")) {
        Num a = FromHexNumber(c[1]), b = FromHexNumber(c[2]);
        Num product = WithBits(BitsOf(c[3]));
        ASSERT_EQ(BigNumMul(a.get(), b.get(), product.get()), CryptoResult::OK) << c[1];
        ASSERT_EQ(Hex(product.get()), c[3]);
    }
    for (const auto& c : Cases("sqr")) {
        Num a = FromHexNumber(c[1]);
        // n is at least 1 because every generated operand has its top bit forced on.
        const uint32_t n = a->used;
        // An n-limb square fits in 2n limbs, and when the top limb is below 2^16 its square is
        // below 2^32, so 2n-1 limbs are enough. For example, 2^32 has n=2 and top limb 1, and its
        // square 2^64 fits in 3 limbs. This sizing works by limbs, so it only catches an OVER that
        // demands an extra limb.
        Num square = WithBits(32 * (a->limbs[n - 1] < 0x10000 ? 2 * n - 1 : 2 * n));
        ASSERT_EQ(BigNumSqr(a.get(), square.get()), CryptoResult::OK) << c[1];
        ASSERT_EQ(Hex(square.get()), c[2]);
    }
}

TEST_F(BigNumAgainstPython, AddSubtractAndShift) {
    for (const auto& c : Cases("add")) {
        Num a = FromHexNumber(c[1]), b = FromHexNumber(c[2]);
        Num sum = WithBits(BitsOf(c[3]));
        ASSERT_EQ(BigNumAdd(a.get(), b.get(), sum.get()), CryptoResult::OK);
        ASSERT_EQ(Hex(sum.get()), c[3]);
        // In place, into the operand with room to spare.
        Num wide = WithBits(4200);
        BigNumCopy(wide.get(), a.get());
        ASSERT_EQ(BigNumAdd(wide.get(), b.get(), wide.get()), CryptoResult::OK);
        ASSERT_EQ(Hex(wide.get()), c[3]);
    }
    for (const auto& c : Cases("sub")) {
        Num a = FromHexNumber(c[1]), b = FromHexNumber(c[2]);
        // Subtracts in place, a -= b. The script prints the larger operand first, so the
        // difference is never negative.
        ASSERT_EQ(BigNumSub(a.get(), b.get()), CryptoResult::OK);
        ASSERT_EQ(Hex(a.get()), c[3]);
    }
    for (const auto& c : Cases("shl")) {
        Num a = FromHexNumber(c[1]);
        // The script prints the shift count with %x, so it is parsed in base 16. It ranges from 0
        // to 200.
        const uint32_t n = uint32_t(std::stoul(c[2], nullptr, 16));
        Num shifted = WithBits(BitsOf(c[3]));
        ASSERT_EQ(BigNumShiftLeft(a.get(), n, shifted.get()), CryptoResult::OK);
        ASSERT_EQ(Hex(shifted.get()), c[3]);
        // The destination is sized to the result, which is at least as wide as a, so the copy fits
        // before the shift runs in place.
        Num inPlace = WithBits(BitsOf(c[3]));
        BigNumCopy(inPlace.get(), a.get());
        ASSERT_EQ(BigNumShiftLeft(inPlace.get(), n, inPlace.get()), CryptoResult::OK);
        ASSERT_EQ(Hex(inPlace.get()), c[3]);
    }
    for (const auto& c : Cases("shr")) {
        Num a = FromHexNumber(c[1]);
        // Shifts right in place: the result is never wider than a, so a's own capacity always
        // suffices.
        ASSERT_EQ(BigNumShiftRight(a.get(), uint32_t(std::stoul(c[2], nullptr, 16)), a.get()),
                  CryptoResult::OK);
        ASSERT_EQ(Hex(a.get()), c[3]);
    }
}

TEST_F(BigNumAgainstPython, Division) {
    // 120 divisions come from the main loop and 40 from the loop over all-ones and one-limb
    // divisors.
    ASSERT_EQ(Cases("divmod").size(), 160u);
    for (const auto& c : Cases("divmod")) {
        Num a = FromHexNumber(c[1]), d = FromHexNumber(c[2]);
        // A zero quotient (divisor larger than the dividend) or a zero remainder has BitsOf 0, so
        // the call must succeed into a zero-bit destination.
        Num q = WithBits(BitsOf(c[3])), r = WithBits(BitsOf(c[4]));
        ASSERT_EQ(BigNumDivMod(nullptr, a.get(), d.get(), q.get(), r.get()), CryptoResult::OK)
            << c[1] << " / " << c[2];
        ASSERT_EQ(Hex(q.get()), c[3]) << c[1] << " / " << c[2];
        ASSERT_EQ(Hex(r.get()), c[4]) << c[1] << " % " << c[2];
        // The remainder may replace the dividend.
        ASSERT_EQ(BigNumMod(nullptr, a.get(), d.get(), a.get()), CryptoResult::OK);
        ASSERT_EQ(Hex(a.get()), c[4]);
    }
}

TEST_F(BigNumAgainstPython, GcdAndModularDivision) {
    for (const auto& c : Cases("gcd")) {
        Num a = FromHexNumber(c[1]), b = FromHexNumber(c[2]);
        Num g = WithBits(BitsOf(c[3]));
        ASSERT_EQ(BigNumGcd(nullptr, a.get(), b.get(), g.get()), CryptoResult::OK);
        ASSERT_EQ(Hex(g.get()), c[3]);
    }
    // Both counters are checked at the end so that neither the inverse branch nor the refusal
    // branch can go untested.
    int inverses = 0, refusals = 0;
    for (const auto& c : Cases("moddiv")) {
        Num a = FromHexNumber(c[1]), b = FromHexNumber(c[2]), m = FromHexNumber(c[3]);
        // The quotient r lies below m, so m's bit length holds it. The second output is b*r//m,
        // and since r < m this is below b, so b's bit length holds it.
        Num out = WithBits(BigNumBitLength(m.get())), second = WithBits(BigNumBitLength(b.get()));
        const CryptoResult r =
            BigNumModDiv(nullptr, a.get(), b.get(), m.get(), out.get(), second.get());
        // The script marks NODIV exactly when gcd(b, m) is not 1.
        if (c[4] == "NODIV") {
            ASSERT_EQ(r, CryptoResult::NODIV) << c[2] << " mod " << c[3];
            ++refusals;
            continue;
        }
        ASSERT_EQ(r, CryptoResult::OK) << c[2] << " mod " << c[3];
        ASSERT_EQ(Hex(out.get()), c[4]);
        ASSERT_EQ(Hex(second.get()), c[5]);
        ++inverses;
    }
    EXPECT_GT(inverses, 20);
    EXPECT_GT(refusals, 3);
}

TEST_F(BigNumAgainstPython, ModularExponentiation) {
    // Counts moduli of 3000 bits or more. The script emits exactly three (3000, 4096 and 4096,
    // each only with a full-size exponent).
    int large = 0;
    for (const auto& c : Cases("modexp")) {
        Num base = FromHexNumber(c[1]), exponent = FromHexNumber(c[2]), m = FromHexNumber(c[3]);
#if defined(VYN_TEST_ASAN)
        // One full-size 3000- and 4096-bit case is enough in the slow build.
        if (BigNumBitLength(m.get()) >= 3000 && large++ == 2)
            continue;
#else
        // In the ASAN build, the post-increment skips only the third large case and still brings
        // the count to 3, so both builds reach large == 3 for the check below.
        large += BigNumBitLength(m.get()) >= 3000;
#endif
        // BigNumModExp allocates the result, and it is taken into a Num right after the call.
        BigNum* result = nullptr;
        ASSERT_EQ(BigNumModExp(nullptr, base.get(), exponent.get(), m.get(), &result),
                  CryptoResult::OK);
        Num owned(result);
        ASSERT_EQ(Hex(result), c[4]) << "exponent of " << BitsOf(c[2]) << " bits";

        // The same with the caller's temporaries, allocated once.
        const uint32_t bits = BigNumBitLength(m.get());
        // product holds a double-width value for the modulus and again receives the reduced
        // result. The scratch comes from BigNumAllocModScratch for this modulus and is freed with
        // the same modulus.
        Num product = WithBits(2 * bits), again = WithBits(bits);
        uint32_t* scratch = BigNumAllocModScratch(nullptr, m.get());
        ASSERT_EQ(BigNumModExpWith(nullptr, base.get(), exponent.get(), m.get(), product.get(),
                                   scratch, again.get()),
                  CryptoResult::OK);
        BigNumFreeModScratch(nullptr, scratch, m.get());
        ASSERT_EQ(Hex(again.get()), c[4]);
    }
    EXPECT_GE(large, 3);
}

// Odd moduli take Montgomery products: the AVX-512 IFMA exponentiation, the
// MULX/ADX kernels and the portable ones must all give Python's answers.
TEST_F(BigNumAgainstPython, OddModuliThroughEveryCodePath) {
    // Runs three times: kCodePaths[0], a path that masks only AVX-512 IFMA, and kCodePaths[1].
    const cryptotest::CodePath paths[] = {
        cryptotest::kCodePaths[0],
        {"WithoutIfma", kCpuFeatureAvx512Ifma},
        cryptotest::kCodePaths[1],
    };
    int checked = 0;
    for (const cryptotest::CodePath& path : paths) {
        // The mask holds only for one pass of the loop and is lifted when mask goes out of scope.
        const cryptotest::ScopedCpuFeatureMask mask(path.disabledFeatures);
        for (const auto& c : Cases("oddexp")) {
            Num base = FromHexNumber(c[1]), exponent = FromHexNumber(c[2]), m = FromHexNumber(c[3]);
#if defined(VYN_TEST_ASAN)
            // The slow build skips moduli above 1100 bits when the exponent is longer than 300
            // bits.
            if (BigNumBitLength(m.get()) > 1100 && BigNumBitLength(exponent.get()) > 300)
                continue;
#endif
            BigNum* result = nullptr;
            ASSERT_EQ(BigNumModExp(nullptr, base.get(), exponent.get(), m.get(), &result),
                      CryptoResult::OK);
            Num owned(result);
            ASSERT_EQ(Hex(result), c[4]) << path.name << ": " << BigNumBitLength(m.get())
                                         << "-bit modulus, " << BitsOf(c[2]) << "-bit exponent";
            ++checked;
        }
    }
    // The script emits 22 moduli × 5 exponent sizes × 4 bases = 440 cases per path, so the ASAN
    // skips still leave well over 600 across the three paths.
    EXPECT_GT(checked, 600);
}

// ---- Edge cases ----

TEST(BigNum, ImportAndExport) {
    // Leading zero bytes are dropped, so three bytes holding 1 give a single used limb.
    const uint8_t one[] = {0, 0, 1};
    Num n(BigNumFromBytes(nullptr, one, 3));
    EXPECT_EQ(n->used, 1u);
    EXPECT_EQ(BigNumCompareWord(n.get(), 1), 0);
    const uint8_t zeros[] = {0, 0};
    // An empty input and an all-zero input both give a number with no used limbs.
    for (size_t length : {0u, 2u}) {
        Num z(BigNumFromBytes(nullptr, zeros, length));
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(z->used, 0u);
        EXPECT_TRUE(BigNumIsZero(z.get()));
    }
    Num v = Word(0x0102);
    uint8_t four[4], small[1] = {0x77};
    // Exports big-endian, left-padded with zeros to the requested length.
    ASSERT_EQ(BigNumToBytes(v.get(), four, 4), CryptoResult::OK);
    EXPECT_EQ(cryptotest::ToHex(four, 4), "00000102");
    // 0x0102 needs two bytes, so a one-byte buffer is refused with OVER.
    EXPECT_EQ(BigNumToBytes(v.get(), small, 1), CryptoResult::OVER);

    // SetBytes and Copy leave a too-small destination as it was.
    Num tiny = WithBits(32);
    BigNumSetWord(tiny.get(), 5);
    const uint8_t big[] = {1, 2, 3, 4, 5};
    // Five bytes need 40 bits, but tiny has 32. The checks that follow show that the old value 5
    // survives.
    EXPECT_EQ(BigNumSetBytes(tiny.get(), big, 5), CryptoResult::OVER);
    EXPECT_EQ(BigNumCompareWord(tiny.get(), 5), 0);
    Num five = FromHexNumber("0102030405");
    EXPECT_EQ(BigNumCopy(tiny.get(), five.get()), CryptoResult::OVER);
    EXPECT_EQ(BigNumCompareWord(tiny.get(), 5), 0);
    // Dropping the first byte leaves 0x02030405, which fits in 32 bits. Hex then strips the single
    // leading zero nibble.
    ASSERT_EQ(BigNumSetBytes(tiny.get(), big + 1, 4), CryptoResult::OK);
    EXPECT_EQ(Hex(tiny.get()), "2030405");
}

TEST(BigNum, WordsBitsAndComparison) {
    Num top = Word(0x80000000);
    // The bit length counts up to the highest set bit, so 0x80000000 gives 32.
    EXPECT_EQ(BigNumBitLength(top.get()), 32u);
    Num zero = Word(0);
    EXPECT_EQ(BigNumBitLength(zero.get()), 0u);
    EXPECT_EQ(zero->used, 0u);
    Num empty = WithBits(0);
    // A zero-capacity number cannot hold the value 1.
    EXPECT_EQ(BigNumSetWord(empty.get(), 1), CryptoResult::OVER);
    // w starts at 1 so the check shows that GetWord really writes 0.
    uint32_t w = 1;
    ASSERT_EQ(BigNumGetWord(zero.get(), &w), CryptoResult::OK);
    EXPECT_EQ(w, 0u);
    Num wide = FromHexNumber("100000000");
    // 2^32 does not fit in one word.
    EXPECT_EQ(BigNumGetWord(wide.get(), &w), CryptoResult::OVER);
    // Compare returns the sign of the difference, 1 or -1.
    EXPECT_EQ(BigNumCompare(wide.get(), top.get()), 1);
    EXPECT_EQ(BigNumCompare(top.get(), wide.get()), -1);
    EXPECT_EQ(BigNumCompareWord(wide.get(), 0xFFFFFFFF), 1);
    EXPECT_EQ(BigNumTestBit(wide.get(), 32), 1);
    EXPECT_EQ(BigNumTestBit(wide.get(), 31), 0);
    // A bit far beyond the capacity reads as 0 instead of failing.
    EXPECT_EQ(BigNumTestBit(wide.get(), 1000), 0);
    // Five input bytes round up to two limbs, so both capacity and used bits are 64.
    EXPECT_EQ(BigNumCapacityBits(wide.get()), 64u);
    EXPECT_EQ(BigNumUsedBits(wide.get()), 64u);
    BigNumClear(wide.get());
    EXPECT_TRUE(BigNumIsZero(wide.get()));
    // The cleared top limb held 1 before the clear, which shows that Clear zeroes the stored limbs
    // and does not only reset used.
    EXPECT_EQ(wide->limbs[1], 0u);
}

TEST(BigNum, SmallSteps) {
    // 2^32 - 1 borrows through the low limb and drops the top one.
    Num n = FromHexNumber("100000000");
    ASSERT_EQ(BigNumSubWord(n.get(), 1), CryptoResult::OK);
    EXPECT_EQ(n->used, 1u);
    EXPECT_EQ(Hex(n.get()), "ffffffff");
    // A word operand of 0x10000 is refused with ARG, here and in AddWord below, while 0xFFFF is
    // accepted.
    EXPECT_EQ(BigNumSubWord(n.get(), 0x10000), CryptoResult::ARG);
    Num three = Word(3);
    // 3 - 4 would be negative and is refused with OVER.
    EXPECT_EQ(BigNumSubWord(three.get(), 4), CryptoResult::OVER);
    // The carry needs a limb the number does not have.
    Num allOnes = Word(0xFFFFFFFF);
    // The sum is 2^32, which needs a second limb that a 32-bit number lacks.
    EXPECT_EQ(BigNumAddWord(allOnes.get(), 1), CryptoResult::OVER);
    Num roomy = WithBits(64);
    BigNumSetWord(roomy.get(), 0xFFFFFFFF);
    ASSERT_EQ(BigNumAddWord(roomy.get(), 0xFFFF), CryptoResult::OK);
    // 0xFFFFFFFF + 0xFFFF = 0x10000FFFE.
    EXPECT_EQ(Hex(roomy.get()), "10000fffe");
    EXPECT_EQ(BigNumAddWord(roomy.get(), 0x10000), CryptoResult::ARG);
    // Shifts left by one bit and puts the given bit at bit 0: 0x10000FFFE × 2 + 1 = 0x20001FFFD.
    ASSERT_EQ(BigNumShiftLeft1(roomy.get(), 1), CryptoResult::OK);
    EXPECT_EQ(Hex(roomy.get()), "20001fffd");
    Num zero = WithBits(32);
    BigNumSetEmpty(zero.get());
    // An empty number shifted with the incoming bit 1 becomes 1.
    ASSERT_EQ(BigNumShiftLeft1(zero.get(), 1), CryptoResult::OK);
    EXPECT_EQ(Hex(zero.get()), "1");
    Num full = Word(0x80000000);
    // The top bit would move out of the only limb, so OVER is returned even when the incoming bit
    // is 0.
    EXPECT_EQ(BigNumShiftLeft1(full.get(), 0), CryptoResult::OVER);
    // Subtracting a larger number fails.
    Num small = Word(2), large = Word(3);
    EXPECT_EQ(BigNumSub(small.get(), large.get()), CryptoResult::OVER);
    // A product whose final carry has no limb.
    Num a = Word(0xFFFFFFFF), b = Word(0x10000), product = WithBits(32);
    // 0xFFFFFFFF × 0x10000 = 0xFFFFFFFF0000 needs 48 bits, but product has 32.
    EXPECT_EQ(BigNumMul(a.get(), b.get(), product.get()), CryptoResult::OVER);
    Num fits = Word(0xFFFF);
    // 0xFFFF × 0x10000 = 0xFFFF0000, which fills exactly 32 bits.
    ASSERT_EQ(BigNumMul(fits.get(), b.get(), product.get()), CryptoResult::OK);
    EXPECT_EQ(Hex(product.get()), "ffff0000");
}

TEST(BigNum, DivisionEdges) {
    Num q = WithBits(4096), r = WithBits(4096);
    // A divisor whose top limb is all ones, and the one-limb 0xFFFFFFFF.
    Num a = FromHexNumber("ffffffffffffffffffffffffffffffffffffffff");
    Num d = FromHexNumber("ffffffff00000001");
    ASSERT_EQ(BigNumDivMod(nullptr, a.get(), d.get(), q.get(), r.get()), CryptoResult::OK);
    EXPECT_EQ(Hex(q.get()), "100000000fffffffffffffffe");
    EXPECT_EQ(Hex(r.get()), "fffffffe00000001");
    Num one = Word(0xFFFFFFFF);
    // (2^160 - 1)/(2^32 - 1) is the sum of 2^(32k) for k = 0 to 4, so the quotient is five limbs
    // of 1 and the remainder is zero.
    ASSERT_EQ(BigNumDivMod(nullptr, a.get(), one.get(), q.get(), r.get()), CryptoResult::OK);
    EXPECT_EQ(Hex(q.get()), "100000001000000010000000100000001");
    EXPECT_EQ(Hex(r.get()), "0");
    // Smaller by larger.
    Num seven = Word(7);
    // When the dividend is smaller than the divisor, the quotient is zero and the remainder is the
    // dividend.
    ASSERT_EQ(BigNumDivMod(nullptr, seven.get(), d.get(), q.get(), r.get()), CryptoResult::OK);
    EXPECT_TRUE(BigNumIsZero(q.get()));
    EXPECT_EQ(Hex(r.get()), "7");
    Num zero = Word(0);
    EXPECT_EQ(BigNumDivMod(nullptr, a.get(), zero.get(), q.get(), r.get()), CryptoResult::DIV0);
    // Outputs too small for the quotient or the remainder.
    Num shortQuotient = WithBits(64);
    // The quotient above has 97 bits and cannot fit in 64. A null remainder shows that either
    // output may be omitted.
    EXPECT_EQ(BigNumDivMod(nullptr, a.get(), d.get(), shortQuotient.get(), nullptr),
              CryptoResult::OVER);
    Num shortRemainder = WithBits(32);
    // The remainder 0xfffffffe00000001 has 64 bits, so 32 are too few.
    EXPECT_EQ(BigNumDivMod(nullptr, a.get(), d.get(), nullptr, shortRemainder.get()),
              CryptoResult::OVER);
}

TEST(BigNum, ExponentiationEdges) {
    Num base = FromHexNumber("123456789abcdef"), m = FromHexNumber("fedcba9876543211");
    BigNum* result = nullptr;
    Num one = Word(1), zero = Word(0);
    // With exponent 1 the result equals the base, which is already below m.
    ASSERT_EQ(BigNumModExp(nullptr, base.get(), one.get(), m.get(), &result), CryptoResult::OK);
    EXPECT_EQ(Hex(result), "123456789abcdef");
    BigNumFree(nullptr, result);
    // A zero exponent is refused with ARG, and so is a base not below the modulus on the next
    // line.
    EXPECT_EQ(BigNumModExp(nullptr, base.get(), zero.get(), m.get(), &result), CryptoResult::ARG);
    EXPECT_EQ(BigNumModExp(nullptr, m.get(), one.get(), m.get(), &result), CryptoResult::ARG);
    // A zero base stays zero through both methods.
    for (const char* e : {"3", "3ffffffffffffffffff"}) {
        // Each call allocates a fresh result, so it is freed on every pass.
        Num exponent = FromHexNumber(e);
        ASSERT_EQ(BigNumModExp(nullptr, zero.get(), exponent.get(), m.get(), &result),
                  CryptoResult::OK);
        EXPECT_TRUE(BigNumIsZero(result));
        BigNumFree(nullptr, result);
    }
}

TEST(BigNum, GcdAndModDivEdges) {
    Num a = Word(12), b = Word(18), zero = Word(0), five = Word(5), g = WithBits(32);
    // gcd(12, 18) = 6.
    ASSERT_EQ(BigNumGcd(nullptr, a.get(), b.get(), g.get()), CryptoResult::OK);
    EXPECT_EQ(Hex(g.get()), "6");
    // A zero operand is refused with ARG, not treated as gcd(0, 5) = 5.
    EXPECT_EQ(BigNumGcd(nullptr, zero.get(), five.get(), g.get()), CryptoResult::ARG);

    Num three = Word(3), seven = Word(7), two = Word(2), four = Word(4);
    Num out = WithBits(32), second = WithBits(32);
    // 1/3 mod 7 is 5.
    ASSERT_EQ(BigNumModDiv(nullptr, BigNumOne(), three.get(), seven.get(), out.get(), second.get()),
              CryptoResult::OK);
    EXPECT_EQ(Hex(out.get()), "5");
    EXPECT_EQ(Hex(second.get()), "2"); // 3 x 5 = 15 = 2 x 7 + 1
    // gcd(2, 4) = 2, so there is no inverse. The second output may be null.
    EXPECT_EQ(BigNumModDiv(nullptr, BigNumOne(), two.get(), four.get(), out.get(), nullptr),
              CryptoResult::NODIV);
    // A zero numerator gives zero for both outputs.
    ASSERT_EQ(BigNumModDiv(nullptr, zero.get(), three.get(), seven.get(), out.get(), second.get()),
              CryptoResult::OK);
    EXPECT_TRUE(BigNumIsZero(out.get()));
    EXPECT_TRUE(BigNumIsZero(second.get()));
    EXPECT_EQ(BigNumModDiv(nullptr, BigNumOne(), zero.get(), seven.get(), out.get(), nullptr),
              CryptoResult::DIV0);
    // A numerator not below the modulus is refused with ARG.
    EXPECT_EQ(BigNumModDiv(nullptr, seven.get(), three.get(), seven.get(), out.get(), nullptr),
              CryptoResult::ARG);
    // The output may be an operand.
    ASSERT_EQ(BigNumModDiv(nullptr, BigNumOne(), three.get(), seven.get(), three.get(), nullptr),
              CryptoResult::OK);
    // three was overwritten by the quotient 5.
    EXPECT_EQ(Hex(three.get()), "5");
}

TEST(BigNum, AllocationFailuresLeaveNothingBehind) {
    // m is 66 hex digits, a 264-bit odd number.
    Num m = FromHexNumber(std::string(64, 'f') + "61"), base = FromHexNumber("abcdef0123456789");
    // Uses a 160-bit exponent and the 17-bit 65537.
    Num longExponent = FromHexNumber(std::string(40, '9')), shortExponent = Word(65537);
    const CryptoAllocator* allocator = &cryptotest::kCountingAllocator;
    for (const BigNum* exponent : {longExponent.get(), shortExponent.get()}) {
        std::string problem;
        EXPECT_GT(cryptotest::CheckEveryAllocationFailure(
                      [&] {
                          BigNum* result = nullptr;
                          const CryptoResult r =
                              BigNumModExp(allocator, base.get(), exponent, m.get(), &result);
                          // The result is freed through the same counting allocator that created
                          // it.
                          BigNumFree(allocator, result);
                          return r;
                      },
                      CryptoResult::MEM, &problem),
                  0)
            << problem;
    }
    // 320 bits cover any value below the 264-bit modulus.
    Num out = WithBits(320);
    // problem is reused by the three checks that follow, and each check prints it if it fails.
    std::string problem;
    EXPECT_GT(cryptotest::CheckEveryAllocationFailure(
                  [&] {
                      return BigNumModDiv(allocator, BigNumOne(), base.get(), m.get(), out.get(),
                                          nullptr);
                  },
                  CryptoResult::MEM, &problem),
              0)
        << problem;
    EXPECT_GT(cryptotest::CheckEveryAllocationFailure(
                  [&] { return BigNumGcd(allocator, base.get(), m.get(), out.get()); },
                  CryptoResult::MEM, &problem),
              0)
        << problem;
    BigNum* copy = nullptr;
    // Duplicate is held to a helper count of exactly 1, while the other calls above need only a
    // positive count.
    EXPECT_EQ(cryptotest::CheckEveryAllocationFailure(
                  [&] {
                      const CryptoResult r = BigNumDuplicate(allocator, m.get(), &copy);
                      if (r == CryptoResult::OK) {
                          EXPECT_EQ(BigNumCompare(copy, m.get()), 0);
                          // The copy is released with BigNumFreeSecret through the counting
                          // allocator it came from.
                          BigNumFreeSecret(allocator, copy);
                      }
                      return r;
                  },
                  CryptoResult::MEM, &problem),
              1)
        << problem;
}

TEST(BigNum, ByteOrderHelpers) {
    const uint32_t words32[] = {0x01020304, 0xA0B0C0D0};
    const uint64_t words64[] = {0x0102030405060708ull};
    uint8_t bytes[8];
    // Stores the words in order, each most significant byte first, so words32[0] fills the first
    // four bytes.
    StoreBigEndian32(words32, 8, bytes);
    EXPECT_EQ(cryptotest::ToHex(bytes, 8), "01020304a0b0c0d0");
    uint32_t back32[2];
    // Loading the bytes back gives the words again, in order.
    LoadBigEndian32(bytes, 8, back32);
    EXPECT_EQ(back32[1], 0xA0B0C0D0u);
    StoreBigEndian64(words64, 8, bytes);
    EXPECT_EQ(cryptotest::ToHex(bytes, 8), "0102030405060708");
    uint64_t back64;
    // Round-trips one 64-bit word through its eight big-endian bytes.
    LoadBigEndian64(bytes, 8, &back64);
    EXPECT_EQ(back64, words64[0]);
}

} // namespace
