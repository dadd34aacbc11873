// MKV128: its constants have the properties the cipher rests on (S a
// bijection without fixed points, an irreducible field polynomial, an MDS
// matrix and its inverse); the frozen known answers; the generator in tools/
// reproduces the constants and the answers, and its own implementation,
// written from the cipher's definition, agrees on random keys; the round-key
// lists, the relation between 24- and 16-byte keys, and the parameter
// functions. Key lengths, null arguments, failed allocations and the wipe on
// free are checked with the other ciphers.
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "crypto/descriptors.h"
#include "crypto/internal/mkv128.h"
#include "crypto/internal/mkv128_constants.h"
#include "runtime/status.h"
#include "tests/crypto/vectors.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"

namespace {
using vyntest::ReadFile;

using cryptotest::FromHex;
using cryptotest::ToHex;
using Bytes = std::vector<uint8_t>;

// ---- field arithmetic, independent of the cipher's own ----

uint8_t Mul(uint8_t a, uint8_t b) {
    // Shift-and-add multiplication: each set bit of b adds the current multiple of a, and every
    // doubling that reaches bit 8 is reduced by the polynomial. For example, Mul(0x80, 2) doubles
    // 0x80 to 0x100 and reduces it to the polynomial without its x^8 term.
    unsigned r = 0, x = a;
    for (; b; b >>= 1) {
        if (b & 1)
            r ^= x;
        x <<= 1;
        if (x & 0x100)
            x ^= kMkv128Polynomial;
    }
    return uint8_t(r);
}

// A brute-force search; it returns 0 only when no element times a gives 1, which for an
// irreducible polynomial happens only for a = 0.
uint8_t Inverse(uint8_t a) {
    for (unsigned b = 1; b < 256; ++b)
        if (Mul(a, uint8_t(b)) == 1)
            return uint8_t(b);
    return 0;
}

// Determinant of a square matrix over the field, by elimination.
uint8_t Determinant(std::vector<std::vector<uint8_t>> m) {
    const size_t n = m.size();
    uint8_t det = 1;
    for (size_t col = 0; col < n; ++col) {
        size_t pivot = col;
        while (pivot < n && m[pivot][col] == 0)
            ++pivot;
        // A column without a nonzero entry at or below the diagonal makes the matrix singular.
        if (pivot == n)
            return 0;
        std::swap(m[col], m[pivot]); // a sign change is nothing in characteristic 2
        det = Mul(det, m[col][col]);
        const uint8_t inv = Inverse(m[col][col]);
        for (size_t r = col + 1; r < n; ++r) {
            // XOR is subtraction in this field, so subtracting f times the pivot row clears the
            // entry under the pivot.
            const uint8_t f = Mul(m[r][col], inv);
            for (size_t k = col; k < n; ++k)
                m[r][k] ^= Mul(f, m[col][k]);
        }
    }
    return det;
}

uint32_t TimesMatrix(const uint8_t (&m)[4][4], uint32_t w) {
    // The word's bytes, from the most significant down, form the column vector; row r of the
    // product becomes byte r from the top, so the identity matrix returns w unchanged.
    const uint8_t b[4] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
    uint32_t out = 0;
    for (unsigned r = 0; r < 4; ++r) {
        uint8_t v = 0;
        for (unsigned k = 0; k < 4; ++k)
            v ^= Mul(m[r][k], b[k]);
        out |= uint32_t(v) << (24 - 8 * r);
    }
    return out;
}

// A key object, freed at the end of its scope.
class Key {
public:
    // The result is kept rather than asserted, so each test decides whether a failed key is fatal
    // through ok().
    explicit Key(const Bytes& key) {
        result_ = Mkv128CreateKey(nullptr, nullptr, key.data(), uint32_t(key.size()), &object_);
    }
    ~Key() { Mkv128FreeKey(nullptr, object_); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    bool ok() const { return result_ == CryptoResult::OK; }
    const Mkv128Key* record() const { return static_cast<const Mkv128Key*>(object_); }
    Bytes Encrypt(const Bytes& in) const {
        Bytes out(16);
        EXPECT_EQ(Mkv128EncryptBlock(object_, in.data(), out.data(), 0), CryptoResult::OK);
        return out;
    }
    Bytes Decrypt(const Bytes& in) const {
        Bytes out(16);
        EXPECT_EQ(Mkv128DecryptBlock(object_, in.data(), out.data(), 0), CryptoResult::OK);
        return out;
    }

private:
    void* object_ = nullptr;
    // Stays at ARG unless the constructor stores the real result.
    CryptoResult result_ = CryptoResult::ARG;
};

// Only the low byte of each generator output is used; the fixed seeds in the tests make every key
// and block reproducible.
Bytes Random(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& v : b)
        v = uint8_t(rng());
    return b;
}

// ---------------------------------------------------------------------------
// The constants
// ---------------------------------------------------------------------------

TEST(Mkv128Constants, SBoxIsABijectionWithoutFixedPoints) {
    std::vector<bool> seen(256);
    for (unsigned x = 0; x < 256; ++x) {
        const uint8_t s = kMkv128SBox[x];
        EXPECT_FALSE(seen[s]) << "S takes the value " << unsigned(s) << " twice";
        seen[s] = true;
        EXPECT_NE(s, x) << "fixed point";
        // No byte may map to its own complement either.
        EXPECT_NE(s, x ^ 0xFF) << "opposite fixed point";
    }
}

TEST(Mkv128Constants, PolynomialIsIrreducibleOfDegreeEight) {
    const unsigned p = kMkv128Polynomial;
    // Bit 8 must be the top set bit, so the polynomial has degree exactly 8.
    ASSERT_EQ(p >> 8, 1u);
    // Reducible means a factor of degree 1 to 4.
    for (unsigned q = 2; q < 32; ++q) {
        unsigned r = p;
        const int dq = 31 - __builtin_clz(q);
        // Long division over GF(2): q, shifted to match the leading term, is subtracted until the
        // remainder's degree drops below q's. With q = 2 (that is, x) the remainder is the
        // constant term, so it must be 1.
        for (int d = 31 - __builtin_clz(r); d >= dq; d = r ? 31 - __builtin_clz(r) : -1)
            r ^= q << (d - dq);
        EXPECT_NE(r, 0u) << "divisible by " << q;
    }
    // So every nonzero element has an inverse.
    for (unsigned a = 1; a < 256; ++a)
        ASSERT_NE(Inverse(uint8_t(a)), 0) << a;
}

TEST(Mkv128Constants, EverySquareSubmatrixOfMIsInvertible) {
    int checked = 0;
    for (const auto* matrix : {&kMkv128Matrix, &kMkv128InverseMatrix})
        for (unsigned rows = 1; rows < 16; ++rows)
            for (unsigned cols = 1; cols < 16; ++cols) {
                // rows and cols are bitmasks from 1 to 15 choosing nonempty sets of rows and
                // columns; only sets of equal size give a square submatrix.
                if (__builtin_popcount(rows) != __builtin_popcount(cols))
                    continue;
                std::vector<std::vector<uint8_t>> sub;
                for (unsigned r = 0; r < 4; ++r) {
                    if (!(rows & (1u << r)))
                        continue;
                    sub.emplace_back();
                    for (unsigned c = 0; c < 4; ++c)
                        if (cols & (1u << c))
                            sub.back().push_back((*matrix)[r][c]);
                }
                EXPECT_NE(Determinant(sub), 0) << "rows " << rows << " columns " << cols;
                ++checked;
            }
    // Each matrix has C(4,k)^2 square submatrices of size k: 16 + 36 + 16 + 1 = 69.
    EXPECT_EQ(checked, 2 * 69);
    // M times the inverse must be the identity, entry by entry.
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = 0; c < 4; ++c) {
            uint8_t v = 0;
            for (unsigned k = 0; k < 4; ++k)
                v ^= Mul(kMkv128Matrix[r][k], kMkv128InverseMatrix[k][c]);
            EXPECT_EQ(v, r == c ? 1 : 0) << "M times its inverse at " << r << "," << c;
        }
}

// ---------------------------------------------------------------------------
// Known answers and the generator
// ---------------------------------------------------------------------------

TEST(Mkv128, FrozenKnownAnswers) {
    std::vector<cryptotest::VectorRecord> records;
    ASSERT_TRUE(cryptotest::ReadVectorFile(
        std::string(VYN_SOURCE_DIR) + "/tests/data/mkv128_kat.txt", &records));
    ASSERT_EQ(records.size(), 3u);
    const KnownAnswerVector* listed = kMkv128Descriptor.knownAnswers;
    for (size_t i = 0; i < records.size(); ++i) {
        const Bytes keyBytes = FromHex(records[i]["KEY"]);
        const Bytes pt = FromHex(records[i]["PLAINTEXT"]), ct = FromHex(records[i]["CIPHERTEXT"]);
        // The three records use 16-, 24- and 32-byte keys, in that order.
        EXPECT_EQ(keyBytes.size(), 16 + 8 * i);
        Key key(keyBytes);
        ASSERT_TRUE(key.ok());
        EXPECT_EQ(ToHex(key.Encrypt(pt)), ToHex(ct));
        EXPECT_EQ(ToHex(key.Decrypt(ct)), ToHex(pt));
        // The self-test list carries the same three vectors.
        ASSERT_EQ(listed[i].keyLength, keyBytes.size());
        EXPECT_EQ(Bytes(listed[i].key, listed[i].key + listed[i].keyLength), keyBytes);
        EXPECT_EQ(Bytes(listed[i].plaintext, listed[i].plaintext + 16), pt);
        EXPECT_EQ(Bytes(listed[i].ciphertext, listed[i].ciphertext + 16), ct);
        EXPECT_EQ(listed[i].parameter, nullptr);
    }
    // A zero key length ends the self-test list after the three vectors.
    EXPECT_EQ(listed[3].keyLength, 0u);
}

class Mkv128Generator : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(vyntest::kPython, X_OK) != 0)
            GTEST_SKIP() << vyntest::kPython << " is missing";
    }
    vyntest::ProcessResult Run(std::vector<std::string> arguments) {
        // The interpreter and the script path go in front of the caller's arguments.
        arguments.insert(arguments.begin(),
                         {vyntest::kPython, std::string(VYN_SOURCE_DIR) + "/tools/gen_mkv128.py"});
        return vyntest::RunProgram(arguments);
    }
};

TEST_F(Mkv128Generator, ReproducesTheConstantsAndTheKnownAnswers) {
    // Without arguments, the generator prints the constants header, which must match the
    // checked-in file byte for byte.
    const vyntest::ProcessResult header = Run({});
    ASSERT_EQ(header.exitCode, 0);
    EXPECT_EQ(header.output,
              ReadFile(std::string(VYN_SOURCE_DIR) + "/crypto/internal/mkv128_constants.h"))
        << "the constants no longer follow from the generator's method";
    const vyntest::ProcessResult kat = Run({"--kat"});
    ASSERT_EQ(kat.exitCode, 0);
    EXPECT_EQ(kat.output, ReadFile(std::string(VYN_SOURCE_DIR) + "/tests/data/mkv128_kat.txt"));
}

// The generator's cipher is a second implementation, word by word from the
// definition, without the tables.
TEST_F(Mkv128Generator, AgreesWithTheDefinitionOnRandomKeys) {
    std::mt19937 rng(128);
    // The arguments are --encrypt followed by key and block pairs in hex; the generator must print
    // one ciphertext line per pair, in the same order, for 12 pairs in all.
    std::vector<std::string> arguments = {"--encrypt"};
    std::vector<std::string> expected;
    for (size_t length : {16u, 24u, 32u})
        for (int trial = 0; trial < 4; ++trial) {
            const Bytes keyBytes = Random(rng, length), block = Random(rng, 16);
            Key key(keyBytes);
            ASSERT_TRUE(key.ok());
            const Bytes ct = key.Encrypt(block);
            EXPECT_EQ(key.Decrypt(ct), block);
            arguments.push_back(ToHex(keyBytes));
            arguments.push_back(ToHex(block));
            expected.push_back(ToHex(ct));
        }
    const vyntest::ProcessResult result = Run(arguments);
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream lines(result.output);
    for (const std::string& ct : expected) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, ct);
    }
}

// ---------------------------------------------------------------------------
// Round keys
// ---------------------------------------------------------------------------

TEST(Mkv128, RoundKeyListsHave52To68Words) {
    const struct {
        uint32_t keyLength, pairs, words;
    } cases[] = {{16, 6, 52}, {24, 7, 60}, {32, 8, 68}};
    std::mt19937 rng(3);
    for (const auto& c : cases) {
        Key key(Random(rng, c.keyLength));
        ASSERT_TRUE(key.ok());
        const Mkv128Key* k = key.record();
        EXPECT_EQ(k->pairs, c.pairs);
        EXPECT_EQ(k->keyLength, c.keyLength);
        EXPECT_EQ(8 * k->pairs + 4, c.words);
        EXPECT_EQ(Mkv128PairsForKeyBits(8 * c.keyLength), c.pairs);
        EXPECT_EQ(Mkv128KeyBytesForPairs(c.pairs), c.keyLength);
        // The last word pair of the list is in use; nothing after it is.
        EXPECT_NE(k->encryptKeys[c.words - 1] | k->encryptKeys[c.words - 2], 0u);
        // The arrays are sized for 68 words; a shorter key must leave every word after its own
        // list at zero in both directions.
        for (uint32_t i = c.words; i < 68; ++i) {
            EXPECT_EQ(k->encryptKeys[i], 0u) << i;
            EXPECT_EQ(k->decryptKeys[i], 0u) << i;
        }
    }
}

// With bytes 16-23 the complement of bytes 0-7, a 24-byte key starts its
// second key half as a 16-byte key does, so its list begins with the 16-byte
// key's 52 words and goes on for 8 more.
TEST(Mkv128, TwentyFourByteKeyExtendsTheSixteenByteSchedule) {
    std::mt19937 rng(24);
    for (int trial = 0; trial < 4; ++trial) {
        const Bytes short16 = Random(rng, 16);
        Bytes long24 = short16;
        for (int i = 0; i < 8; ++i)
            long24.push_back(uint8_t(~short16[i]));
        Key a(short16), b(long24);
        ASSERT_TRUE(a.ok() && b.ok());
        for (int i = 0; i < 52; ++i) {
            EXPECT_EQ(a.record()->encryptKeys[i], b.record()->encryptKeys[i]) << i;
            EXPECT_EQ(a.record()->decryptKeys[i], b.record()->decryptKeys[i]) << i;
        }
        const uint32_t* extra = b.record()->encryptKeys + 52;
        EXPECT_FALSE(std::all_of(extra, extra + 8, [](uint32_t w) { return w == 0; }));
        // Same first rounds, one more round pair: different ciphertexts.
        const Bytes block = Random(rng, 16);
        EXPECT_NE(a.Encrypt(block), b.Encrypt(block));
    }
    // Any other tail breaks the relation at once.
    Bytes other(24, 0x33);
    Bytes first16(other.begin(), other.begin() + 16);
    Key a(first16), b(other);
    EXPECT_NE(a.record()->encryptKeys[4], b.record()->encryptKeys[4]);
}

TEST(Mkv128, DecryptionKeysOfColumnRoundsAreMultipliedByTheInverse) {
    std::mt19937 rng(9);
    for (size_t length : {16u, 24u, 32u}) {
        Key key(Random(rng, length));
        const Mkv128Key* k = key.record();
        for (uint32_t i = 0; i < 8 * k->pairs + 4; ++i) {
            // Words 0-3 are not column keys; from word 4 on, the first four of every eight are:
            // 4-7, 12-15 and so on, while 8-11 are the same in both directions.
            const bool columnKey = i >= 4 && (i - 4) % 8 < 4;
            if (columnKey)
                EXPECT_EQ(TimesMatrix(kMkv128Matrix, k->decryptKeys[i]), k->encryptKeys[i]) << i;
            else
                EXPECT_EQ(k->decryptKeys[i], k->encryptKeys[i]) << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Blocks and the parameter functions
// ---------------------------------------------------------------------------

TEST(Mkv128, DecryptionInvertsEncryptionInPlaceAndOut) {
    std::mt19937 rng(16);
    for (size_t length : {16u, 24u, 32u})
        for (int trial = 0; trial < 50; ++trial) {
            Key key(Random(rng, length));
            const Bytes block = Random(rng, 16);
            const Bytes ct = key.Encrypt(block);
            EXPECT_NE(ct, block);
            EXPECT_EQ(key.Decrypt(ct), block);
            Bytes buffer = block;
            // The same buffer serves as input and output, showing that a block can be encrypted
            // and decrypted in place.
            void* object = const_cast<Mkv128Key*>(key.record());
            ASSERT_EQ(Mkv128EncryptBlock(object, buffer.data(), buffer.data(), 16),
                      CryptoResult::OK);
            EXPECT_EQ(buffer, ct);
            ASSERT_EQ(Mkv128DecryptBlock(object, buffer.data(), buffer.data(), 16),
                      CryptoResult::OK);
            EXPECT_EQ(buffer, block);
        }
}

TEST(Mkv128, KeyLengthsAndDescriptor) {
    const Bytes material(40, 7);
    // The value 1 marks the out-parameter, to show that a refused length leaves it unchanged.
    void* key = reinterpret_cast<void*>(1);
    EXPECT_EQ(Mkv128CreateKey(nullptr, nullptr, material.data(), 20, &key), CryptoResult::KEYLEN);
    EXPECT_EQ(key, reinterpret_cast<void*>(1));
    for (uint32_t length : {0u, 8u, 15u, 17u, 20u, 31u, 33u, 40u})
        EXPECT_EQ(Mkv128CheckKeyLength(length), CryptoResult::KEYLEN) << length;
    const CipherDescriptor* d = nullptr;
    ASSERT_EQ(GetCipherDescriptor(CRYPTO_ALG_MKV128, &d), S_OK);
    EXPECT_EQ(d, &kMkv128Descriptor);
    EXPECT_EQ(d->kind, CRYPTO_KIND_BLOCK_CIPHER);
    EXPECT_EQ(d->blockSize(), 16u);
    const SymKeyClass* keyClass = nullptr;
    ASSERT_EQ(GetSymKeyClass(CRYPTO_ALG_MKV128, &keyClass), S_OK);
    EXPECT_EQ(keyClass, &kMkv128KeyClass);
}

TEST(Mkv128, ParameterFunctionsAndCrypt) {
    // Only 128, 192 and 256 bits have a pair count; every other value gives 0.
    for (uint32_t bits : {0u, 64u, 127u, 129u, 160u, 255u, 257u, 512u})
        EXPECT_EQ(Mkv128PairsForKeyBits(bits), 0u) << bits;
    // Only 6, 7 and 8 pairs map to a key length; the others give 0.
    for (uint32_t pairs : {0u, 1u, 5u, 9u, 16u})
        EXPECT_EQ(Mkv128KeyBytesForPairs(pairs), 0u) << pairs;
    EXPECT_EQ(Mkv128MaxKeyBytes(), 32u);
    EXPECT_EQ(Mkv128BlockBytes(), 16u);

    std::mt19937 rng(1);
    Key key(Random(rng, 32));
    const Bytes block = Random(rng, 16);
    const Bytes ct = key.Encrypt(block);
    Bytes out(16);
    ASSERT_EQ(Mkv128Crypt(block.data(), out.data(), key.record(), 1), CryptoResult::OK);
    EXPECT_EQ(out, ct);
    // Direction 1 encrypts and every other value decrypts, so 0, 2 and -1 all return the
    // plaintext.
    for (int direction : {0, 2, -1}) { // anything but 1 decrypts
        ASSERT_EQ(Mkv128Crypt(ct.data(), out.data(), key.record(), direction), CryptoResult::OK);
        EXPECT_EQ(out, block) << direction;
    }
    // A null input, output or key is refused with ARG.
    EXPECT_EQ(Mkv128Crypt(nullptr, out.data(), key.record(), 1), CryptoResult::ARG);
    EXPECT_EQ(Mkv128Crypt(block.data(), nullptr, key.record(), 1), CryptoResult::ARG);
    EXPECT_EQ(Mkv128Crypt(block.data(), out.data(), nullptr, 1), CryptoResult::ARG);
}

} // namespace
