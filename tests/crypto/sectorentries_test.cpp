// The sector entries through the function table, checked against the same
// rule composed from OpenSSL's EVP ciphers: each sector's IV is the block
// encryption of the IV base with the sector number (little-endian) XORed into
// its first eight bytes; XTS takes the sector number as its tweak. Also the
// split-call identity, the argument rules, and the sector-stream tail rules.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "runtime/status.h"
#include "tests/crypto/entries_support.h"

namespace {

using namespace entrytest;

// Packs a mode and an algorithm into one mechanism value through CryptoMechanism, so the case
// tables below can name the pair directly instead of building the value by hand.
constexpr uint32_t M(uint32_t mode, uint32_t algorithm) {
    return CryptoMechanism(mode, algorithm);
}

// Writes the low eight bytes of value, least significant first, into a zeroed buffer of total
// bytes; for example value 0x100000003 with total 16 gives 03 00 00 00 01 followed by eleven zero
// bytes. The caller must pass total of at least 8, because the loop always writes eight bytes.
Bytes Le64(uint64_t value, size_t total) {
    Bytes out(total, 0);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
}

// One block cipher under test: base is joined with "-ECB", "-CBC" or "-CBC-CTS" to form OpenSSL
// cipher names, keyLength sizes the imported key for the non-XTS cases, and block sets the IV base
// length and where the whole blocks end and a tail begins.
struct CipherCase {
    const char* base; // EVP name stem: "AES-256", "DES-EDE3"
    uint32_t algorithm;
    size_t keyLength;
    size_t block;
};

// Builds the reference IV for one sector. Only the first eight bytes of the base are changed, so
// the rest of a 16-byte AES base passes through, while the 8-byte DES base is covered entirely;
// the result is then one ECB block encryption under the data key.
Bytes SectorIv(const CipherCase& c, const Bytes& key, const Bytes& ivBase, uint64_t sector) {
    Bytes block = ivBase;
    const Bytes number = Le64(sector, ivBase.size());
    for (size_t i = 0; i < 8; ++i)
        block[i] ^= number[i];
    return EvpEcbBlock(std::string(c.base) + "-ECB", key, block);
}

// CBC over whole blocks, the tail XORed with the encryption of the last
// ciphertext block (or of the IV).
Bytes StreamTailReference(const CipherCase& c, const Bytes& key, const Bytes& iv,
                          const Bytes& plain) {
    // whole is the block-aligned prefix; for a 517-byte AES chunk, 517 % 16 = 5, so whole = 512
    // and five tail bytes are left for the XOR step.
    const size_t b = c.block, whole = plain.size() - plain.size() % b;
    Bytes out = whole ? EvpCipher(std::string(c.base) + "-CBC", key, iv,
                                  Bytes(plain.begin(), plain.begin() + whole), true)
                      : Bytes();
    // The tail keystream is the encryption of the last ciphertext block, or of the IV when the
    // chunk is shorter than a block; a 5-byte chunk is therefore just XORed with E(iv). A chunk
    // that is an exact block multiple gets no tail and equals plain CBC.
    const Bytes last = whole ? Bytes(out.end() - b, out.end()) : iv;
    const Bytes pad = EvpEcbBlock(std::string(c.base) + "-ECB", key, last);
    // The tail is shorter than a block, so i - whole stays below b and indexes within pad.
    for (size_t i = whole; i < plain.size(); ++i)
        out.push_back(plain[i] ^ pad[i - whole]);
    return out;
}

// Cuts plain into sectorSize chunks numbered from first, enciphers each chunk on its own and
// concatenates them, so the output is as long as the input. The counter is a uint64_t and wraps,
// so a first of 0xFFFFFFFFFFFFFFFC reaches sector 0 after four sectors.
Bytes SectorReference(uint32_t mode, const CipherCase& c, const Bytes& key, const Bytes& ivBase,
                      uint64_t first, size_t sectorSize, const Bytes& plain) {
    Bytes out;
    uint64_t sector = first;
    for (size_t at = 0; at < plain.size(); at += sectorSize, ++sector) {
        // std::min clips the last chunk when the input is not a whole number of sectors.
        const Bytes chunk(plain.begin() + at,
                          plain.begin() + std::min(plain.size(), at + sectorSize));
        Bytes enciphered;
        // XTS ignores the cipher case and the IV base: the tweak is the sector number
        // little-endian in 16 bytes, and the key is the 64-byte double key.
        if (mode == CRYPTO_MODE_XTS) {
            enciphered = EvpCipher("AES-256-XTS", key, Le64(sector, 16), chunk, true);
        } else {
            const Bytes iv = SectorIv(c, key, ivBase, sector);
            // Under stealing, a chunk of exactly one block has nothing to steal and is plain CBC,
            // a longer chunk uses OpenSSL's CBC-CTS, and a chunk shorter than a block falls to the
            // stream-tail rule. Stream mode always takes the stream-tail branch, which equals CBC
            // for whole-block chunks.
            if (mode == CRYPTO_MODE_CBC || (mode == CRYPTO_MODE_CBC_CTS && chunk.size() == c.block))
                enciphered = EvpCipher(std::string(c.base) + "-CBC", key, iv, chunk, true);
            else if (mode == CRYPTO_MODE_CBC_CTS && chunk.size() > c.block)
                enciphered = EvpCipher(std::string(c.base) + "-CBC-CTS", key, iv, chunk, true);
            else
                enciphered = StreamTailReference(c, key, iv, chunk);
        }
        out.insert(out.end(), enciphered.begin(), enciphered.end());
    }
    return out;
}

// Each row is encrypted through the table, compared with the reference, decrypted back, and
// encrypted again in place, always with 512-byte sectors. The rows cover partial last sectors,
// first sector numbers above 32 bits and near 2^64, and DES's 8-byte block.
TEST(SectorEntries, MatchOpenSslComposition) {
    const CipherCase aes{"AES-256", CRYPTO_ALG_AES, 32, 16};
    const CipherCase aes128{"AES-128", CRYPTO_ALG_AES, 16, 16};
    const CipherCase aes192{"AES-192", CRYPTO_ALG_AES, 24, 16};
    const CipherCase des{"DES-EDE3", CRYPTO_ALG_DES, 24, 8};
    const struct {
        uint32_t mode;
        const CipherCase* cipher;
        size_t length;
        uint64_t first;
    } cases[] = {
        {CRYPTO_MODE_CBC, &aes, 16384, 7},
        {CRYPTO_MODE_CBC, &aes, 512, 0x100000003ull},
        {CRYPTO_MODE_CBC, &des, 1024, 3},
        {CRYPTO_MODE_CBC_STREAM, &aes, 1000, 7},
        {CRYPTO_MODE_CBC_STREAM, &aes, 517, 0},
        {CRYPTO_MODE_CBC_STREAM, &des, 1003, 1},
        {CRYPTO_MODE_CBC_CTS, &aes, 1000, 7},
        {CRYPTO_MODE_CBC_CTS, &aes, 517, 2}, // a 5-byte last sector: stream tail
        {CRYPTO_MODE_CBC_CTS, &aes, 16384, 0xFFFFFFFFFFFFFFF0ull},
        // The container's default: AES-128 with stealing over runs of whole
        // sectors, and runs that leave part of a group of eight or a tail.
        {CRYPTO_MODE_CBC_CTS, &aes128, 16384, 40},
        {CRYPTO_MODE_CBC_CTS, &aes128, 11 * 512 + 300, 3},
        {CRYPTO_MODE_CBC_CTS, &aes192, 9 * 512, 0},
        {CRYPTO_MODE_CBC_STREAM, &aes128, 8 * 512 + 20, 1},
        {CRYPTO_MODE_CBC, &aes128, 17 * 512, 2},
        {CRYPTO_MODE_XTS, &aes, 16384, 7},
        {CRYPTO_MODE_XTS, &aes, 528, 0x123456789ull}, // a 16-byte last data unit
        {CRYPTO_MODE_XTS, &aes, 1000, 1},
        {CRYPTO_MODE_XTS, &aes, 9 * 512 + 100, 0xFFFFFFFFFFFFFFFCull}, // numbers wrap in a group
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cipher->base << " mode " << std::hex << c.mode
                                        << std::dec << " length " << c.length);
        const bool xts = c.mode == CRYPTO_MODE_XTS;
        // XTS imports a 64-byte key as the double key type; the other rows import the cipher's own
        // key length with a type made from the symmetric flag and the algorithm bits.
        const Bytes key = Pattern(xts ? 64 : c.cipher->keyLength, 0x21);
        const uint64_t handle = ImportSecret(
            (xts ? CRYPTO_KEYTYPE_AES_DOUBLE : CRYPTO_KEYTYPE_SYM | c.cipher->algorithm), key);
        // XTS passes an empty IV base, since the entries reject one for that mode (see
        // ArgumentRules); every other row uses one block.
        const Bytes ivBase = xts ? Bytes() : Pattern(c.cipher->block, 0xA0);
        const Bytes plain = Pattern(c.length, 0x0F);
        const uint32_t mechanism = M(c.mode, c.cipher->algorithm);
        // The output buffer matches the input size, because the sector entries neither pad nor
        // expand.
        Bytes cipher(plain.size());
        ASSERT_EQ(g_table.CryptEncryptSectors(mechanism, handle, c.first, 512, ivBase.data(),
                                              Len(ivBase), plain.data(), Len(plain), cipher.data(),
                                              Len(cipher)),
                  S_OK);
        EXPECT_EQ(Hex(cipher),
                  Hex(SectorReference(c.mode, *c.cipher, key, ivBase, c.first, 512, plain)));
        Bytes back(cipher.size());
        ASSERT_EQ(g_table.CryptDecryptSectors(mechanism, handle, c.first, 512, ivBase.data(),
                                              Len(ivBase), cipher.data(), Len(cipher), back.data(),
                                              Len(back)),
                  S_OK);
        EXPECT_EQ(back, plain);
        // In place, as the container's file streams call it.
        Bytes inPlace = plain;
        // Giving the same pointer for input and output must yield the ciphertext produced with
        // separate buffers.
        ASSERT_EQ(g_table.CryptEncryptSectors(mechanism, handle, c.first, 512, ivBase.data(),
                                              Len(ivBase), inPlace.data(), Len(inPlace),
                                              inPlace.data(), Len(inPlace)),
                  S_OK);
        EXPECT_EQ(inPlace, cipher);
        // Each row releases its handle before the next row imports a new key.
        g_table.CryptDestroyObject(handle);
    }
}

// Encrypting sectors 7 and 8 in one call must equal two calls, the second starting at sector 8, so
// no chaining state may cross a sector boundary. Two equal plaintext sectors must still encrypt
// differently, so the sector number has to reach the IV or tweak.
TEST(SectorEntries, SectorsAreIndependent) {
    const uint64_t cbcKey = ImportSecret(CRYPTO_KEYTYPE_AES, Pattern(32, 5));
    const uint64_t xtsKey = ImportSecret(CRYPTO_KEYTYPE_AES_DOUBLE, Pattern(64, 6));
    const Bytes ivBase = Pattern(16, 0x77);
    const Bytes same(1024, 0x42); // two equal sectors
    for (uint32_t mode :
         {CRYPTO_MODE_CBC, CRYPTO_MODE_CBC_STREAM, CRYPTO_MODE_CBC_CTS, CRYPTO_MODE_XTS}) {
        SCOPED_TRACE(mode);
        const bool xts = mode == CRYPTO_MODE_XTS;
        const uint64_t key = xts ? xtsKey : cbcKey;
        // XTS takes no IV base, so it passes a null pointer with length 0.
        const uint8_t* base = xts ? nullptr : ivBase.data();
        const uint32_t baseLength = xts ? 0 : 16;
        const uint32_t mechanism = M(mode, CRYPTO_ALG_AES);
        Bytes whole(1024), parts(1024);
        ASSERT_EQ(g_table.CryptEncryptSectors(mechanism, key, 7, 512, base, baseLength, same.data(),
                                              1024, whole.data(), 1024),
                  S_OK);
        ASSERT_EQ(g_table.CryptEncryptSectors(mechanism, key, 7, 512, base, baseLength, same.data(),
                                              512, parts.data(), 512),
                  S_OK);
        ASSERT_EQ(g_table.CryptEncryptSectors(mechanism, key, 8, 512, base, baseLength,
                                              same.data() + 512, 512, parts.data() + 512, 512),
                  S_OK);
        EXPECT_EQ(whole, parts);
        EXPECT_NE(Bytes(whole.begin(), whole.begin() + 512),
                  Bytes(whole.begin() + 512, whole.end()))
            << "equal sectors gave equal ciphertext";
    }
    g_table.CryptDestroyObject(cbcKey);
    g_table.CryptDestroyObject(xtsKey);
}

TEST(SectorEntries, ArgumentRules) {
    const uint64_t aes = ImportSecret(CRYPTO_KEYTYPE_AES, Pattern(32, 5));
    const uint64_t xts = ImportSecret(CRYPTO_KEYTYPE_AES_DOUBLE, Pattern(64, 6));
    const uint64_t des = ImportSecret(CRYPTO_KEYTYPE_DES, Pattern(24, 7));
    const Bytes in = Pattern(2048, 1), ivBase = Pattern(16, 2);
    Bytes out(2048);
    const uint32_t cbc = M(CRYPTO_MODE_CBC, CRYPTO_ALG_AES);
    const uint32_t xtsMech = M(CRYPTO_MODE_XTS, CRYPTO_ALG_AES);
    // length is the input size and outLength the output capacity passed; expected is the status
    // that both encryption and decryption must return for the row.
    const struct {
        const char* what;
        uint32_t mechanism;
        uint64_t key;
        uint32_t sectorSize;
        const uint8_t* ivBase;
        uint32_t ivBaseLength;
        uint32_t length, outLength;
        HRESULT expected;
    } cases[] = {
        {"CBC with a 488-byte tail", cbc, aes, 512, ivBase.data(), 16, 1000, 1000, E_INVALIDARG},
        {"stream tail with a 488-byte tail", M(CRYPTO_MODE_CBC_STREAM, CRYPTO_ALG_AES), aes, 512,
         ivBase.data(), 16, 1000, 1000, S_OK},
        {"stealing with a 488-byte tail", M(CRYPTO_MODE_CBC_CTS, CRYPTO_ALG_AES), aes, 512,
         ivBase.data(), 16, 1000, 1000, S_OK},
        {"XTS with an 8-byte tail", xtsMech, xts, 512, nullptr, 0, 520, 520, E_INVALIDARG},
        {"XTS with a 16-byte tail", xtsMech, xts, 512, nullptr, 0, 528, 528, S_OK},
        {"XTS with an IV base", xtsMech, xts, 512, ivBase.data(), 16, 512, 512,
         E_VQ_CRYPTO_IVLEN_INVALID},
        {"XTS with a plain key", xtsMech, aes, 512, nullptr, 0, 512, 512,
         E_VQ_CRYPTO_KEYTYPE_INVALID},
        {"CBC with a double key", cbc, xts, 512, ivBase.data(), 16, 512, 512,
         E_VQ_CRYPTO_KEYTYPE_INVALID},
        {"CBC with an 8-byte IV base", cbc, aes, 512, ivBase.data(), 8, 512, 512,
         E_VQ_CRYPTO_IVLEN_INVALID},
        {"output one byte short", cbc, aes, 512, ivBase.data(), 16, 512, 511, E_INVALIDARG},
        {"sector size 500", cbc, aes, 500, ivBase.data(), 16, 1000, 1000, E_INVALIDARG},
        {"sector size 0", cbc, aes, 0, ivBase.data(), 16, 512, 512, E_INVALIDARG},
        {"sector size 0 in XTS", xtsMech, xts, 0, nullptr, 0, 512, 512, E_INVALIDARG},
        {"DES key, AES mechanism", cbc, des, 512, ivBase.data(), 16, 512, 512,
         E_VQ_CRYPTO_KEYTYPE_INVALID},
        {"sector-stream mode", M(CRYPTO_MODE_SECTOR, CRYPTO_ALG_AES), aes, 512, ivBase.data(), 16,
         512, 512, E_VQ_CRYPTO_MECH_INVALID},
        {"padded CBC", M(CRYPTO_MODE_CBC_PAD, CRYPTO_ALG_AES), aes, 512, ivBase.data(), 16, 512,
         512, E_VQ_CRYPTO_MECH_INVALID},
        {"RC4", M(CRYPTO_MODE_CBC, CRYPTO_ALG_RC4), aes, 512, ivBase.data(), 16, 512, 512,
         E_VQ_CRYPTO_MECH_INVALID},
        {"unknown handle", cbc, 0, 512, ivBase.data(), 16, 512, 512, E_VQ_CRYPTO_KEY_INVALID},
        {"nothing to do", cbc, aes, 512, ivBase.data(), 16, 0, 0, S_OK},
    };
    // Decrypt gets the pattern bytes as if they were ciphertext; validation is the point, and the
    // rows that expect success require that decryption succeeds too. 1000 bytes leave a 488-byte
    // second sector, and 488 is 30 AES blocks plus 8 bytes; 520 leaves XTS an 8-byte unit, 528 a
    // full 16-byte one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(g_table.CryptEncryptSectors(c.mechanism, c.key, 0, c.sectorSize, c.ivBase,
                                              c.ivBaseLength, in.data(), c.length, out.data(),
                                              c.outLength),
                  c.expected);
        EXPECT_EQ(g_table.CryptDecryptSectors(c.mechanism, c.key, 0, c.sectorSize, c.ivBase,
                                              c.ivBaseLength, in.data(), c.length, out.data(),
                                              c.outLength),
                  c.expected);
    }
    // All three keys are released once every row has run in both directions.
    for (uint64_t h : {aes, xts, des})
        g_table.CryptDestroyObject(h);
}

// The sector stream (mode 0x58 enciphers with ciphertext stealing): a tail
// shorter than a block joins the last full sector; an input shorter than a
// block is XORed with the encryption of SHA-256(context) XOR the IV base.
TEST(SectorEntries, SectorStreamTailRules) {
    const CipherCase aes{"AES-256", CRYPTO_ALG_AES, 32, 16};
    const Bytes key = Pattern(32, 0x61), ivBase = Pattern(16, 0x62), context = Pattern(20, 0x63);
    const uint64_t handle = ImportSecret(CRYPTO_KEYTYPE_AES, key);
    const uint32_t sector = M(CRYPTO_MODE_SECTOR, CRYPTO_ALG_AES);

    // The lambda sizes the output to the input because the sector-stream entry takes no output
    // length; ctx is a parameter so the tests can pass an empty context.
    auto encrypt = [&](uint64_t first, const Bytes& plain, const Bytes& ctx, Bytes* out) {
        out->assign(plain.size(), 0);
        return g_table.CryptEncryptSectorStream(sector, handle, first, 512, ivBase.data(), 16,
                                                ctx.data(), Len(ctx), plain.data(), Len(plain),
                                                out->data());
    };
    // Decryption always uses the shared context, which matches what every successful encrypt call
    // below used.
    auto roundTrip = [&](uint64_t first, const Bytes& plain, const Bytes& cipher) {
        Bytes back(plain.size());
        EXPECT_EQ(g_table.CryptDecryptSectorStream(sector, handle, first, 512, ivBase.data(), 16,
                                                   context.data(), Len(context), cipher.data(),
                                                   Len(cipher), back.data()),
                  S_OK);
        EXPECT_EQ(back, plain);
    };

    // 515 bytes: one unit of 515 with the IV of the first sector.
    Bytes plain = Pattern(515, 1), cipher;
    // 515 is 512 + 3: the 3-byte tail is shorter than a block, so it joins the only full sector
    // and the whole input becomes one stealing unit under sector 4's IV.
    ASSERT_EQ(encrypt(4, plain, context, &cipher), S_OK);
    EXPECT_EQ(Hex(cipher),
              Hex(EvpCipher("AES-256-CBC-CTS", key, SectorIv(aes, key, ivBase, 4), plain, true)));
    roundTrip(4, plain, cipher);

    // 1541 = two full sectors, then 512 + 5 as one unit under the third IV.
    plain = Pattern(1541, 2);
    ASSERT_EQ(encrypt(9, plain, context, &cipher), S_OK);
    // The first 1024 bytes are sectors 9 and 10 under the ordinary stealing rule; the remaining
    // 517 bytes become one unit under sector 11's IV instead of a 512-byte sector plus a 5-byte
    // stream tail.
    Bytes expected = SectorReference(CRYPTO_MODE_CBC_CTS, aes, key, ivBase, 9, 512,
                                     Bytes(plain.begin(), plain.begin() + 1024));
    const Bytes unit = EvpCipher("AES-256-CBC-CTS", key, SectorIv(aes, key, ivBase, 11),
                                 Bytes(plain.begin() + 1024, plain.end()), true);
    expected.insert(expected.end(), unit.begin(), unit.end());
    EXPECT_EQ(Hex(cipher), Hex(expected));
    roundTrip(9, plain, cipher);

    // Five bytes at sector 0: XOR with E(SHA-256(context)[0..16] XOR IV base).
    plain = Pattern(5, 3);
    ASSERT_EQ(encrypt(0, plain, context, &cipher), S_OK);
    // SHA-256 yields 32 bytes; only the first 16 are XORed with the IV base and encrypted once,
    // and the first five bytes of that block form the keystream. digestLength is filled in but not
    // checked.
    Bytes digest(32);
    unsigned int digestLength = 0;
    EVP_Digest(context.data(), context.size(), digest.data(), &digestLength, EVP_sha256(), nullptr);
    Bytes block(16);
    for (size_t i = 0; i < 16; ++i)
        block[i] = digest[i] ^ ivBase[i];
    const Bytes pad = EvpEcbBlock("AES-256-ECB", key, block);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(cipher[i], plain[i] ^ pad[i]) << i;
    roundTrip(0, plain, cipher);

    // The short-input rule needs sector 0 and a context.
    EXPECT_EQ(encrypt(1, plain, context, &cipher), E_VQ_CRYPTO_IVLEN_INVALID);
    // With an empty context the short-input rule likewise fails with the IV-length status instead
    // of falling back to another rule.
    EXPECT_EQ(encrypt(0, plain, Bytes(), &cipher), E_VQ_CRYPTO_IVLEN_INVALID);

    // Mode 8 of the same entries: sector by sector; 0x40 is not served.
    plain = Pattern(1024, 4);
    cipher.assign(1024, 0);
    // With the plain CBC mechanism the same entry accepts a null context and must match the
    // per-sector CBC reference starting at sector 3.
    ASSERT_EQ(g_table.CryptEncryptSectorStream(M(CRYPTO_MODE_CBC, CRYPTO_ALG_AES), handle, 3, 512,
                                               ivBase.data(), 16, nullptr, 0, plain.data(), 1024,
                                               cipher.data()),
              S_OK);
    EXPECT_EQ(Hex(cipher), Hex(SectorReference(CRYPTO_MODE_CBC, aes, key, ivBase, 3, 512, plain)));
    // The XTS mechanism is refused by this entry with MECH_INVALID, whatever key and IV base are
    // passed.
    EXPECT_EQ(g_table.CryptEncryptSectorStream(M(CRYPTO_MODE_XTS, CRYPTO_ALG_AES), handle, 3, 512,
                                               ivBase.data(), 16, nullptr, 0, plain.data(), 1024,
                                               cipher.data()),
              E_VQ_CRYPTO_MECH_INVALID);
    // An 8-byte IV base is refused for the sector-stream mechanism, even though the input is a
    // whole number of sectors.
    EXPECT_EQ(g_table.CryptEncryptSectorStream(sector, handle, 3, 512, ivBase.data(), 8, nullptr, 0,
                                               plain.data(), 1024, cipher.data()),
              E_VQ_CRYPTO_IVLEN_INVALID);
    // A sector size of 0 is refused with E_INVALIDARG, as in the plain sector entries.
    EXPECT_EQ(g_table.CryptEncryptSectorStream(sector, handle, 3, 0, ivBase.data(), 16, nullptr, 0,
                                               plain.data(), 1024, cipher.data()),
              E_INVALIDARG);
    // The one AES key serves every call in this test and is released at the end.
    g_table.CryptDestroyObject(handle);
}

} // namespace
