// Diffie-Hellman against outside references: the built-in primes against
// OpenSSL's own MODP groups, our shared secrets against Python's pow, and
// keys and secrets made by `openssl genpkey` / `openssl pkeyutl -derive`
// (MODP and the RFC 5114 1024-bit group, the latter through explicit
// parameters). Then the refusals: degenerate secrets, mixed groups, encodings.
#include "crypto/internal/dh.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/random.h"
#include "tests/crypto/test_allocator.h"
#include "tests/crypto/vectors.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using cryptotest::FromHex;
using cryptotest::ToHex;

// This adapts GenerateRandomBytes to the random callback shape. It ignores the context argument
// and maps any nonzero return to MEM.
CryptoResult SystemRandom(void*, uint8_t* out, uint32_t count) {
    return GenerateRandomBytes(nullptr, nullptr, 0, count, out) == 0 ? CryptoResult::OK
                                                                     : CryptoResult::MEM;
}

// Key frees its DhKey through DhFreeKey when it goes out of scope, so a failing ASSERT in a test
// does not leak.
struct KeyDeleter {
    void operator()(DhKey* k) const { DhFreeKey(k); }
};
typedef std::unique_ptr<DhKey, KeyDeleter> Key;

std::string NumberHex(const BigNum* n) {
    // The byte count is the bit length rounded up, so a 1023-bit number gives 128 bytes with no
    // leading zero byte.
    std::vector<uint8_t> bytes((BigNumBitLength(n) + 7) / 8);
    BigNumToBytes(n, bytes.data(), bytes.size());
    return ToHex(bytes);
}

// Leading "00" pairs are dropped while more than one byte remains. For example, "0000ab" becomes
// "ab", while "00" is kept as is. This lets hex from sources that pad differently be compared.
std::string StripZeros(std::string hex) {
    while (hex.size() > 2 && hex.compare(0, 2, "00") == 0)
        hex.erase(0, 2);
    return hex;
}

void Generate(uint32_t index, Key* pub, Key* priv) {
    DhKey *a = nullptr, *b = nullptr;
    // The first output becomes the public key and the second the private key. If the ASSERT fails,
    // the helper returns before either holder is set.
    ASSERT_EQ(CryptoResult::OK,
              DhGenerateKeyObjects(nullptr, SystemRandom, nullptr, &index, &a, &b));
    pub->reset(a);
    priv->reset(b);
}

Key ImportExplicit(const std::vector<uint8_t>& p, const std::vector<uint8_t>& g,
                   const std::vector<uint8_t>& q, const std::vector<uint8_t>& x,
                   const std::vector<uint8_t>& y, CryptoResult expected = CryptoResult::OK) {
    // An empty q or x is passed as a null pointer with length 0, marking it absent. p, g and y
    // always pass their data, so an empty y arrives with length 0 and a pointer of unspecified
    // value. The result is checked with EXPECT, so the caller still gets a holder, possibly empty,
    // and carries on.
    const DhExplicitKeyRecord rec{p.data(),
                                  uint32_t(p.size()),
                                  g.data(),
                                  uint32_t(g.size()),
                                  q.empty() ? nullptr : q.data(),
                                  uint32_t(q.size()),
                                  x.empty() ? nullptr : x.data(),
                                  uint32_t(x.size()),
                                  y.data(),
                                  uint32_t(y.size())};
    const uint32_t type = DH_IMPORT_EXPLICIT;
    DhKey* key = nullptr;
    EXPECT_EQ(expected, DhImportKey(nullptr, &type, &rec, sizeof(rec), &key));
    return Key(key);
}

Key ImportValue(uint32_t index, const std::vector<uint8_t>& y,
                CryptoResult expected = CryptoResult::OK) {
    // This builds a public value in one of the built-in groups, picked by index.
    const DhPublicValueRecord rec{index, y.data(), uint32_t(y.size())};
    const uint32_t type = DH_IMPORT_PUBLIC_VALUE;
    DhKey* key = nullptr;
    EXPECT_EQ(expected, DhImportKey(nullptr, &type, &rec, sizeof(rec), &key));
    return Key(key);
}

std::vector<uint8_t> GroupPrime(uint32_t index) {
    uint32_t length = 0;
    // The prime is copied out of the pointer and length that DhGroupPrime returns.
    const uint8_t* p = DhGroupPrime(index, &length);
    return std::vector<uint8_t>(p, p + length);
}

// ---- OpenSSL helpers ----

std::string Openssl(const std::vector<std::string>& args) {
    // args must not be empty, because args[0] labels a nonzero exit. The output is returned even
    // when the run fails.
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const vyntest::ProcessResult r = vyntest::RunProgram(argv);
    EXPECT_EQ(0, r.exitCode) << args[0];
    return r.output;
}

// The INTEGERs of a DER/PEM file in order, as hex.
std::vector<std::string> Integers(const std::string& pemFile) {
    // The text after the last colon of each asn1parse INTEGER line is lowercased so it can be
    // compared with ToHex output. A line without a colon would be taken whole, since rfind then
    // returns npos and npos + 1 is 0.
    std::istringstream lines(Openssl({"asn1parse", "-in", pemFile}));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);)
        if (line.find("INTEGER") != std::string::npos) {
            std::string hex = line.substr(line.rfind(':') + 1);
            for (char& c : hex)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            out.push_back(hex);
        }
    return out;
}

// The "private-key:" or "public-key:" block of `openssl pkey -text`.
std::string KeyField(const std::string& text, const std::string& label) {
    // Hex digits are gathered from the four-space-indented lines after the exact label line, up to
    // the first line without that indent. Colon separators are skipped by isxdigit, and StripZeros
    // then drops leading zero bytes such as a sign byte.
    std::istringstream lines(text);
    std::string hex;
    bool in = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == label) {
            in = true;
            continue;
        }
        if (in && line.compare(0, 4, "    ") != 0)
            break;
        if (in)
            for (char c : line)
                if (isxdigit(static_cast<unsigned char>(c)))
                    hex += c;
    }
    return StripZeros(hex);
}

bool HaveOpenssl() {
    return vyntest::HaveProgram("openssl");
}

// ---- Tests ----

TEST(DhGroups, PrimesMatchOpenSslModpGroups) {
    if (!HaveOpenssl())
        GTEST_SKIP() << "openssl is not installed";
    vyntest::TempDir dir;
    // bits is read at index - 1, so DH_GROUP_COUNT must not exceed its four entries.
    const uint32_t bits[] = {3072, 4096, 6144, 8192};
    for (uint32_t index = 1; index <= DH_GROUP_COUNT; ++index) {
        SCOPED_TRACE(index);
        const std::string file = dir.file("params.pem");
        Openssl({"genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                 "group:modp_" + std::to_string(bits[index - 1]), "-out", file});
        const std::vector<std::string> ints = Integers(file);
        ASSERT_GE(ints.size(), 2u);
        // The first INTEGER is the prime and the second the generator, so the built-in prime must
        // match OpenSSL's byte for byte.
        EXPECT_EQ(ints[0], ToHex(GroupPrime(index)));
        EXPECT_EQ("02", ints[1]);

        BigNum *p = nullptr, *g = nullptr, *q = nullptr;
        // DhLoadGroup hands back p, g and q, and the caller frees each one. q must be one bit
        // shorter than p; for example, a 3072-bit p goes with a 3071-bit q.
        ASSERT_EQ(CryptoResult::OK, DhLoadGroup(nullptr, index, &p, &g, &q));
        EXPECT_EQ(bits[index - 1], BigNumBitLength(p));
        EXPECT_EQ(bits[index - 1] - 1, BigNumBitLength(q));
        EXPECT_EQ(0, BigNumCompareWord(g, 2));
        BigNumFree(nullptr, p);
        BigNumFree(nullptr, g);
        BigNumFree(nullptr, q);
    }
    // Group index 1 is 3072 bits, which is 384 bytes. Like every MODP prime, its first and last 64
    // bits are all ones.
    const std::vector<uint8_t> p15 = GroupPrime(1);
    ASSERT_EQ(384u, p15.size());
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(0xFF, p15[i]);
        EXPECT_EQ(0xFF, p15[p15.size() - 1 - i]);
    }
}

TEST(DhGroups, NumbersAndIndexes) {
    // Group numbers 15 to 18 map to indexes 1 to 4. Numbers 14, 19 and 0 are refused, and the
    // index is only checked on success.
    const struct {
        uint32_t number;
        CryptoResult result;
        uint32_t index;
    } cases[] = {{14, CryptoResult::ARG, 0}, {15, CryptoResult::OK, 1}, {16, CryptoResult::OK, 2},
                 {17, CryptoResult::OK, 3},  {18, CryptoResult::OK, 4}, {19, CryptoResult::ARG, 0},
                 {0, CryptoResult::ARG, 0}};
    for (const auto& c : cases) {
        uint32_t index = 0;
        EXPECT_EQ(c.result, DhGroupIndexFromNumber(c.number, &index)) << c.number;
        if (c.result != CryptoResult::OK)
            continue;
        EXPECT_EQ(c.index, index);
        uint32_t number = 0;
        // The reverse mapping must give back the original number, and indexes 0 and 5 are refused.
        EXPECT_EQ(CryptoResult::OK, DhGroupNumberFromIndex(index, &number));
        EXPECT_EQ(c.number, number);
    }
    uint32_t number = 0;
    EXPECT_EQ(CryptoResult::ARG, DhGroupNumberFromIndex(0, &number));
    EXPECT_EQ(CryptoResult::ARG, DhGroupNumberFromIndex(5, &number));
}

// Both sides of a group-16 exchange agree, and the secret is what Python's
// pow gives (all 512 bytes, leading zeros included).
TEST(DhAgreement, GeneratedKeysAgreeWithPythonPow) {
    Key pubA, privA, pubB, privB;
    // Index 2 is group 16, whose prime is 512 bytes long.
    Generate(2, &pubA, &privA);
    Generate(2, &pubB, &privB);
    ASSERT_EQ(512u, DhGetPrimeLength(privA.get()));
    // The private exponent must have at least half of q's bits and be below q. The public key
    // object carries no exponent.
    EXPECT_GE(BigNumBitLength(privA->x), BigNumBitLength(privA->q) / 2);
    EXPECT_LT(BigNumCompare(privA->x, privA->q), 0);
    EXPECT_EQ(nullptr, pubA->x);

    std::vector<uint8_t> zA(512), zB(512);
    ASSERT_EQ(CryptoResult::OK, DhComputeSecret(pubB.get(), privA.get(), zA.data(), 512));
    ASSERT_EQ(CryptoResult::OK, DhComputeSecret(pubA.get(), privB.get(), zB.data(), 512));
    EXPECT_EQ(zA, zB);

    // The script reads p, g, xa, ya and yb as hex and checks ya = g^xa mod p. It then prints yb^xa
    // mod p zero-padded to 1024 hex digits, the same fixed width as the 512-byte secret.
    const std::string script = "import sys\n"
                               "p, g, xa, ya, yb = (int(v, 16) for v in sys.stdin.read().split())\n"
                               "assert pow(g, xa, p) == ya\n"
                               "print(format(pow(yb, xa, p), '01024x'))\n";
    const std::string input = NumberHex(privA->p) + " 2 " + NumberHex(privA->x) + " " +
                              NumberHex(privA->y) + " " + NumberHex(pubB->y);
    const vyntest::ProcessResult r = vyntest::RunProgram({vyntest::kPython, "-c", script}, input);
    ASSERT_EQ(0, r.exitCode);
    // Only the first 1024 characters are compared, which drops the newline print adds.
    EXPECT_EQ(r.output.substr(0, 1024), ToHex(zA));
}

// Two keys made by OpenSSL in each kind of group; our secret from one side's
// private value and the other's public value equals `openssl pkeyutl -derive`.
TEST(DhAgreement, MatchesOpenSslDerive) {
    if (!HaveOpenssl())
        GTEST_SKIP() << "openssl is not installed";
    vyntest::TempDir dir;
    const std::string params = dir.file("params.pem");
    const struct {
        const char* name;
        std::vector<std::string> genparam;
        // standard picks the import path below. MODP keys use the built-in prime, while the RFC
        // 5114 group uses the parameters read from OpenSSL's file.
        bool standard;
    } groups[] = {
        {"modp_3072",
         {"genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:modp_3072"},
         true},
        {"rfc5114 1024/160",
         {"genpkey", "-genparam", "-algorithm", "DHX", "-pkeyopt", "dh_rfc5114:1"},
         false},
    };
    for (const auto& group : groups) {
        SCOPED_TRACE(group.name);
        std::vector<std::string> gen = group.genparam;
        // Every pass overwrites the same parameter, key and output files in the temporary
        // directory.
        gen.insert(gen.end(), {"-out", params});
        Openssl(gen);
        const std::string a = dir.file("a.pem"), b = dir.file("b.pem"), bpub = dir.file("bp.pem");
        Openssl({"genpkey", "-paramfile", params, "-out", a});
        Openssl({"genpkey", "-paramfile", params, "-out", b});
        Openssl({"pkey", "-in", b, "-pubout", "-out", bpub});
        const std::string derived = dir.file("z.bin");
        // The reference secret combines A's private key with B's public key, the same pairing
        // computed below.
        Openssl({"pkeyutl", "-derive", "-inkey", a, "-peerkey", bpub, "-out", derived});
        std::ifstream in(derived, std::ios::binary);
        const std::vector<uint8_t> z((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
        const std::string expected = ToHex(z);

        const std::string textA = Openssl({"pkey", "-in", a, "-text", "-noout"});
        const std::string textB = Openssl({"pkey", "-in", b, "-text", "-noout"});
        const std::vector<uint8_t> xA = FromHex(KeyField(textA, "private-key:"));
        const std::vector<uint8_t> yA = FromHex(KeyField(textA, "public-key:"));
        const std::vector<uint8_t> yB = FromHex(KeyField(textB, "public-key:"));
        ASSERT_FALSE(xA.empty());

        Key priv, pub;
        if (group.standard) {
            // The explicit private key uses group 1's prime with g = 2 and no q, and the peer is
            // an indexed group-1 value. The agreement accepts this pairing because the two primes
            // are equal.
            priv = ImportExplicit(GroupPrime(1), {2}, {}, xA, yA);
            pub = ImportValue(1, yB);
        } else {
            // Domain parameters in X9.42 order: p, g, q.
            const std::vector<std::string> ints = Integers(params);
            ASSERT_GE(ints.size(), 3u);
            const auto p = FromHex(ints[0]), g = FromHex(ints[1]), q = FromHex(ints[2]);
            priv = ImportExplicit(p, g, q, xA, yA);
            pub = ImportExplicit(p, g, q, {}, yB);
        }
        ASSERT_TRUE(priv && pub);
        // The buffer is sized from the prime, and both hex strings are stripped of leading zeros.
        // This is because the two outputs may not pad in the same way.
        const uint32_t length = DhGetPrimeLength(pub.get());
        std::vector<uint8_t> secret(length);
        ASSERT_EQ(CryptoResult::OK, DhComputeSecret(pub.get(), priv.get(), secret.data(), length));
        EXPECT_EQ(StripZeros(expected), StripZeros(ToHex(secret)));
    }
}

TEST(DhAgreement, RefusesDegenerateAndMismatchedInputs) {
    const std::vector<uint8_t> p = GroupPrime(1);
    std::vector<uint8_t> pm1 = p;
    // p ends in 0xFF, so lowering the last byte gives p - 1 with no borrow.
    pm1.back() -= 1; // p ends in 0xFF
    // x = 3 is odd, so (p - 1)^x = p - 1.
    Key priv = ImportExplicit(p, {2}, {}, {3}, {8});
    ASSERT_TRUE(priv);
    std::vector<uint8_t> out(384);
    // Peer values 1 and p - 1 import without error, but with x = 3 they give secrets 1 and p - 1,
    // which the computation refuses with DATA. A peer value equal to p, and group indexes 0 and 5,
    // are refused at import.
    Key one = ImportValue(1, {1});
    EXPECT_EQ(CryptoResult::DATA, DhComputeSecret(one.get(), priv.get(), out.data(), 384));
    Key minus = ImportValue(1, pm1);
    EXPECT_EQ(CryptoResult::DATA, DhComputeSecret(minus.get(), priv.get(), out.data(), 384));
    ImportValue(1, p, CryptoResult::ARG);
    ImportValue(0, {5}, CryptoResult::ARG);
    ImportValue(5, {5}, CryptoResult::ARG);

    Key pub15 = ImportValue(1, {5});
    Key pub16 = ImportValue(2, {5});
    Key priv15 = ImportExplicit(p, {2}, {}, {3}, {8});
    // The refusals are, in order: mixed groups, a private argument with no exponent, and a buffer
    // one byte short of the 384-byte prime. The valid case writes the secret right-aligned, so 5^3
    // = 125 lands in the last byte.
    EXPECT_EQ(CryptoResult::ARG, DhComputeSecret(pub16.get(), priv15.get(), out.data(), 384));
    EXPECT_EQ(CryptoResult::ARG, DhComputeSecret(pub15.get(), pub15.get(), out.data(), 384));
    EXPECT_EQ(CryptoResult::ARG, DhComputeSecret(pub15.get(), priv15.get(), out.data(), 383));
    EXPECT_EQ(CryptoResult::OK, DhComputeSecret(pub15.get(), priv15.get(), out.data(), 384));
    EXPECT_EQ(125u, out.back()); // 5^3

    // Keys generated in groups 1 and 2 cannot be mixed in either order, even with a buffer sized
    // for either prime.
    Key pubA, privA;
    Generate(1, &pubA, &privA);
    Key pubB, privB;
    uint32_t index16 = 2;
    DhKey *a = nullptr, *b = nullptr;
    ASSERT_EQ(CryptoResult::OK,
              DhGenerateKeyObjects(nullptr, SystemRandom, nullptr, &index16, &a, &b));
    pubB.reset(a);
    privB.reset(b);
    std::vector<uint8_t> big(512);
    EXPECT_EQ(CryptoResult::ARG, DhComputeSecret(pubB.get(), privA.get(), big.data(), 512));
    EXPECT_EQ(CryptoResult::ARG, DhComputeSecret(pubA.get(), privB.get(), out.data(), 384));
}

TEST(DhKeys, ExplicitParameterChecks) {
    const std::vector<uint8_t> p = GroupPrime(1);
    // This is a 128-byte value whose top bit is clear, so it is 1023 bits long. That is one bit
    // short of the 1024-bit group that MatchesOpenSslDerive accepts.
    std::vector<uint8_t> p1023(128, 0xFF);
    p1023[0] = 0x7F;
    ImportExplicit(p1023, {2}, {}, {}, {5}, CryptoResult::ARG);
    ImportExplicit(p, p, {}, {}, {5}, CryptoResult::ARG);     // g = p
    ImportExplicit(p, {2}, {}, p, {5}, CryptoResult::ARG);    // x = p
    ImportExplicit(p, {2}, {7}, {9}, {5}, CryptoResult::ARG); // x > q
    ImportExplicit(p, {2}, {}, {}, {}, CryptoResult::ARG);    // no y
    Key ok = ImportExplicit(p, {2}, {}, {}, {5});
    ASSERT_TRUE(ok);
    // Although p equals group 1's prime, an explicitly imported key gets group index 0.
    EXPECT_EQ(0u, ok->groupIndex);

    const uint32_t type = DH_IMPORT_EXPLICIT;
    DhExplicitKeyRecord rec{};
    DhKey* key = nullptr;
    // A record one byte short, and the unknown type 6, are both refused with ARG.
    EXPECT_EQ(CryptoResult::ARG, DhImportKey(nullptr, &type, &rec, sizeof(rec) - 1, &key));
    const uint32_t bad = 6;
    EXPECT_EQ(CryptoResult::ARG, DhImportKey(nullptr, &bad, &rec, sizeof(rec), &key));

    // Keys of explicit parameters have no encoding and cannot receive.
    uint32_t length = 0;
    // The encoding, decapsulation and encapsulation calls all refuse a key with index 0 with ARG.
    EXPECT_EQ(CryptoResult::ARG, DhGetEncodingLength(ok.get(), nullptr, &length));
    Key priv = ImportExplicit(p, {2}, {}, {3}, {8});
    std::vector<uint8_t> secret(384), value(384, 1);
    EXPECT_EQ(CryptoResult::ARG,
              DhKemDecapsulate(nullptr, priv.get(), value.data(), 384, secret.data(), 384));
    EXPECT_EQ(CryptoResult::ARG, DhKemEncapsulate(priv.get(), SystemRandom, nullptr, secret.data(),
                                                  384, value.data(), 384));

    // Every allocation failure of an import and a copy is MEM and leaks nothing.
    std::string problem;
    // g reuses y's single byte, so the record holds g = 8, y = 8, x = 3 and q = 0x7FFF, with x
    // below q.
    const std::vector<uint8_t> q = {0x7F, 0xFF}, x = {3}, y = {8};
    const DhExplicitKeyRecord full{p.data(), 384,      y.data(), 1,        q.data(),
                                   2,        x.data(), 1,        y.data(), 1};
    EXPECT_GT(cryptotest::CheckEveryAllocationFailure(
                  [&] {
                      DhKey* k = nullptr;
                      const CryptoResult r = DhImportKey(&cryptotest::kCountingAllocator, &type,
                                                         &full, sizeof(full), &k);
                      DhKey* copy = nullptr;
                      // The copy is only tried after a successful import. DhFreeKey is then called
                      // with null for whichever key was not made.
                      const CryptoResult r2 =
                          r == CryptoResult::OK ? DhDuplicateKey(nullptr, k, &copy) : r;
                      DhFreeKey(copy);
                      DhFreeKey(k);
                      return r2;
                  },
                  CryptoResult::MEM, &problem),
              0)
        << problem;
}

TEST(DhKeys, EncodingRoundTrip) {
    Key pub, priv;
    Generate(1, &pub, &priv);
    for (DhKey* key : {priv.get(), pub.get()}) {
        uint32_t length = 0;
        ASSERT_EQ(CryptoResult::OK, DhGetEncodingLength(key, nullptr, &length));
        std::vector<uint8_t> der(length + 1);
        // A buffer one byte larger than the encoding gets OVER, so the size passed must be exact.
        EXPECT_EQ(CryptoResult::OVER, DhGetEncoding(key, nullptr, der.data(), length + 1));
        ASSERT_EQ(CryptoResult::OK, DhGetEncoding(key, nullptr, der.data(), length));
        der.resize(length);
        // SEQUENCE { INTEGER 15, ... }
        ASSERT_GT(der.size(), 8u);
        EXPECT_EQ(0x30, der[0]);
        // The test takes der[1] as the long-form count of length bytes. After that count it
        // expects INTEGER, length 1, value 15, which is group 1's number.
        const size_t lengthBytes = der[1] & 0x7F;
        EXPECT_EQ(0x02, der[2 + lengthBytes]);
        EXPECT_EQ(0x01, der[3 + lengthBytes]);
        EXPECT_EQ(15, der[4 + lengthBytes]);

        const bool isPrivate = key->x != nullptr;
        const uint32_t types[] = {DH_IMPORT_PRIVATE_DER, DH_IMPORT_PUBLIC_FROM_PRIVATE_DER,
                                  DH_IMPORT_PUBLIC_DER};
        for (uint32_t type : types) {
            // A private encoding must import under both private types, and a public encoding only
            // as a public DER. Every other combination must fail.
            const bool fits =
                isPrivate ? type != DH_IMPORT_PUBLIC_DER : type == DH_IMPORT_PUBLIC_DER;
            DhKey* back = nullptr;
            const CryptoResult r = DhImportKey(nullptr, &type, der.data(), length, &back);
            // The holder frees whatever import produced, including on the failure path.
            Key holder(back);
            if (!fits) {
                EXPECT_NE(CryptoResult::OK, r) << type;
                continue;
            }
            ASSERT_EQ(CryptoResult::OK, r) << type;
            // A re-imported key must be in group 1 with the same public value. Only the
            // private-DER type brings the exponent back.
            EXPECT_EQ(1u, back->groupIndex);
            EXPECT_EQ(0, BigNumCompare(back->y, key->y));
            if (type == DH_IMPORT_PRIVATE_DER) {
                ASSERT_NE(nullptr, back->x);
                EXPECT_EQ(0, BigNumCompare(back->x, key->x));
            } else {
                EXPECT_EQ(nullptr, back->x);
            }
        }
        const uint32_t type = DH_IMPORT_PUBLIC_DER;
        DhKey* bad = nullptr;
        // Dropping the final byte must give DATA, whether the encoding came from the private or
        // the public key.
        std::vector<uint8_t> truncated(der.begin(), der.end() - 1);
        EXPECT_EQ(CryptoResult::DATA,
                  DhImportKey(nullptr, &type, truncated.data(), truncated.size(), &bad));
    }
}

TEST(DhKem, EncapsulateThenDecapsulate) {
    Key pub, priv;
    Generate(1, &pub, &priv);
    // Only DH has a KEM descriptor, and RSA's lookup returns null.
    const DhKemDescriptor* kem = GetDhKemDescriptor(CRYPTO_ALG_DH);
    ASSERT_NE(nullptr, kem);
    EXPECT_EQ(nullptr, GetDhKemDescriptor(CRYPTO_ALG_RSA));
    ASSERT_NE(nullptr, GetDhAgreementDescriptor(CRYPTO_ALG_DH));
    std::vector<uint8_t> secret(384), value(384), received(384);
    // Encapsulation against the public key produces a secret and a value. Decapsulating that value
    // with the private key must give the same secret.
    ASSERT_EQ(CryptoResult::OK, kem->encapsulate(pub.get(), SystemRandom, nullptr, secret.data(),
                                                 384, value.data(), 384));
    ASSERT_EQ(CryptoResult::OK,
              kem->decapsulate(nullptr, priv.get(), value.data(), 384, received.data(), 384));
    EXPECT_EQ(secret, received);

    // A 383-byte secret buffer gets ARG, and the bytes already there are zeroed. That is why the
    // 383-byte prefix compares equal to zeros.
    EXPECT_EQ(CryptoResult::ARG, kem->encapsulate(pub.get(), SystemRandom, nullptr, secret.data(),
                                                  383, value.data(), 384));
    EXPECT_EQ(std::vector<uint8_t>(383, 0), std::vector<uint8_t>(secret.begin(), secret.end() - 1))
        << "the secret is wiped on failure";
    // A failure code from the random callback, here KEYLEN, must come back from encapsulate
    // unchanged.
    const auto failing = [](void*, uint8_t*, uint32_t) { return CryptoResult::KEYLEN; };
    EXPECT_EQ(CryptoResult::KEYLEN,
              kem->encapsulate(pub.get(), failing, nullptr, secret.data(), 384, value.data(), 384));
}

} // namespace
