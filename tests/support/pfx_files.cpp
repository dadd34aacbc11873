#include "tests/support/pfx_files.h"

#include <algorithm>

#include "tests/support/process.h"

namespace vyntest {

namespace {
bool RunOk(const std::vector<std::string>& argv) {
    return RunProgram(argv).exitCode == 0;
}
} // namespace

std::vector<PfxProducer> PfxProducers(const TempDir& dir, const std::string& keyPem,
                                      const std::string& certPem, bool* nss) {
    std::vector<PfxProducer> producers;
    // A character above U+FFFF: a surrogate pair in the BMPString password.
    producers.push_back(
        {dir.file("openssl-astral.p12"),
         {"openssl", "pkcs12", "-export", "-legacy", "-inkey", keyPem, "-in", certPem, "-name",
          "Alice", "-passout", "pass:p\xf0\x9f\x98\x80w", "-out", dir.file("openssl-astral.p12")},
         "p\xf0\x9f\x98\x80w",
         L"p\U0001F600w"});
    for (const char* iter : {"1", "2048", "5000"}) {
        std::string out = dir.file(std::string("openssl-") + iter + ".p12");
        producers.push_back(
            {out,
             {"openssl", "pkcs12", "-export", "-legacy", "-inkey", keyPem, "-in", certPem, "-name",
              "Alice", "-passout", "pass:pässword", "-iter", iter, "-out", out}});
        producers.push_back({out + "-rc2-128", {"openssl",  "pkcs12",
                                                "-export",  "-legacy",
                                                "-inkey",   keyPem,
                                                "-in",      certPem,
                                                "-name",    "Alice",
                                                "-passout", "pass:pässword",
                                                "-iter",    iter,
                                                "-keypbe",  "PBE-SHA1-RC2-128",
                                                "-certpbe", "PBE-SHA1-3DES",
                                                "-out",     out + "-rc2-128"}});
    }
    if (HaveProgram("certtool")) {
        // certtool fixes its own iteration count (600,000 in GnuTLS 3.7) and
        // MACs with SHA-256 unless told otherwise.
        std::string out = dir.file("gnutls.p12");
        producers.push_back(
            {out,
             {"certtool", "--to-p12", "--outder", "--pkcs-cipher", "3des-pkcs12", "--hash", "SHA1",
              "--p12-name", "Alice", "--password", "pässword", "--load-privkey", keyPem,
              "--load-certificate", certPem, "--outfile", out}});
    }
    const bool haveNss = HaveProgram("pk12util") && HaveProgram("certutil");
    if (nss != nullptr)
        *nss = haveNss;
    if (haveNss) {
        std::string db = dir.file("nssdb");
        RunOk({"mkdir", "-p", db});
        RunOk({"certutil", "-N", "-d", "sql:" + db, "--empty-password"});
        // openssl makes a PFX that NSS imports; NSS then exports its own.
        RunOk({"openssl", "pkcs12", "-export", "-legacy", "-inkey", keyPem, "-in", certPem, "-name",
               "Alice", "-passout", "pass:pässword", "-out", dir.file("in.p12")});
        RunOk(
            {"pk12util", "-i", dir.file("in.p12"), "-d", "sql:" + db, "-W", "pässword", "-K", ""});
        for (const char* cipher : {"PKCS #12 V2 PBE With SHA-1 And 3KEY Triple DES-CBC",
                                   "PKCS #12 V2 PBE With SHA-1 And 40 Bit RC2 CBC"}) {
            std::string out = dir.file(std::string("nss-") + cipher[33] + ".p12");
            producers.push_back(
                {out,
                 {"pk12util", "-o", out, "-n", "Alice", "-d", "sql:" + db, "-W", "pässword", "-K",
                  "", "-c", cipher, "-C", cipher, "-M", "SHA-1"}});
        }
    }
    return producers;
}

namespace {

// Where a byte pattern starts (its last occurrence before `before` when
// last), or npos.
size_t FindBytes(const Bytes& file, const Bytes& what, bool last = false,
                 size_t before = std::string::npos) {
    const auto end = file.begin() + static_cast<ptrdiff_t>(std::min(before, file.size()));
    const auto at = last ? std::find_end(file.begin(), end, what.begin(), what.end())
                         : std::search(file.begin(), end, what.begin(), what.end());
    return at == end ? std::string::npos : static_cast<size_t>(at - file.begin());
}

// The offset just past the DER element at `at` (definite lengths only), or npos.
size_t After(const Bytes& file, size_t at) {
    if (at == std::string::npos || at + 2 > file.size())
        return std::string::npos;
    size_t length = file[at + 1];
    size_t header = 2;
    if (length & 0x80) {
        const size_t count = length & 0x7F;
        if (count == 0 || count > 4 || at + 2 + count > file.size())
            return std::string::npos;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | file[at + 2 + i];
        header += count;
    }
    return at + header + length;
}

// The middle of the contents of the DER element at `at`, or npos.
size_t MiddleOf(const Bytes& file, size_t at) {
    const size_t end = After(file, at);
    if (end == std::string::npos || end > file.size())
        return std::string::npos;
    return (at + end) / 2;
}

Bytes OidTlv(std::initializer_list<uint8_t> content) {
    Bytes out(content.size() + 2);
    out[0] = 0x06;
    out[1] = static_cast<uint8_t>(content.size());
    std::copy(content.begin(), content.end(), out.begin() + 2);
    return out;
}

} // namespace

std::vector<PfxMutant> PfxMutants(const Bytes& file, bool hasMac) {
    const Bytes data = OidTlv({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01});
    const Bytes encryptedData = OidTlv({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06});
    const Bytes shroudedKeyBag =
        OidTlv({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x02});
    const Bytes certBag =
        OidTlv({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x03});
    const Bytes x509Cert = OidTlv({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01});
    const Bytes des3 = OidTlv({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x03});
    const Bytes rc2_40 = OidTlv({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x06});
    const Bytes sha1 = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
    const Bytes alice = {0x00, 0x41, 0x00, 0x6C, 0x00, 0x69, 0x00, 0x63, 0x00, 0x65};
    const size_t npos = std::string::npos;

    // The last byte of the OID found at `at`, the byte `offset` past it.
    auto lastOf = [&](size_t at, const Bytes& oid) {
        return at == npos ? npos : at + oid.size() - 1;
    };
    auto past = [&](size_t at, size_t offset) { return at == npos ? npos : at + offset; };

    const PfxMutant::Outcome damaged = PfxMutant::kDamaged;
    const PfxMutant::Outcome keyDamage = hasMac ? damaged : PfxMutant::kLikeWrongPassword;
    const size_t keyBag = FindBytes(file, shroudedKeyBag);
    const size_t keyCipher = FindBytes(file, des3);
    const size_t certCipher = FindBytes(file, rc2_40);
    const size_t mac = hasMac ? FindBytes(file, sha1, true) : npos;
    const size_t name = FindBytes(file, alice);
    const struct {
        const char* name;
        size_t at; // npos: the file lacks the place
        uint8_t mask;
        PfxMutant::Outcome outcome;
    } places[] = {
        {"outer content type: data becomes envelopedData", lastOf(FindBytes(file, data), data),
         0x02, damaged},
        {"content type of the key's SafeContents: data becomes envelopedData",
         keyBag == npos ? npos : lastOf(FindBytes(file, data, true, keyBag), data), 0x02, damaged},
        {"content type of the enciphered SafeContents: an unknown type",
         lastOf(FindBytes(file, encryptedData), encryptedData), 0x01, damaged},
        {"shrouded key bag becomes a certificate bag", lastOf(keyBag, shroudedKeyBag), 0x01,
         damaged},
        {"shrouded key bag becomes an unknown bag", lastOf(keyBag, shroudedKeyBag), 0x08, damaged},
        {"certificate bag becomes an unknown bag", lastOf(FindBytes(file, certBag), certBag), 0x04,
         damaged},
        {"certificate type: an unknown type", lastOf(FindBytes(file, x509Cert), x509Cert), 0x02,
         damaged},
        {"certificate cipher: RC2 becomes triple DES", lastOf(certCipher, rc2_40), 0x02, damaged},
        {"certificates' cipher text",
         certCipher == npos ? npos : MiddleOf(file, After(file, After(file, certCipher))), 0x10,
         damaged},
        {"key cipher: triple DES becomes RC4", lastOf(keyCipher, des3), 0x01, keyDamage},
        // The last byte of the last block but one: the last plaintext block,
        // its padding, changes (8 becomes 24 at most).
        {"key's cipher text",
         keyCipher == npos ? npos : After(file, After(file, After(file, keyCipher))) - 9, 0x10,
         keyDamage},
        {"MAC digest", past(mac, sha1.size() + 2 + 7), 0x01, damaged},
        {"MAC salt", past(mac, sha1.size() + 2 + 20 + 2 + 3), 0x80, damaged},
        {"friendly name: Alice becomes Amice", past(name, 3), 0x01,
         hasMac ? damaged : PfxMutant::kReadWhole},
    };
    std::vector<PfxMutant> mutants;
    for (const auto& place : places) {
        // npos: the file lacks the place.
        if (place.at >= file.size())
            continue;
        PfxMutant mutant{place.name, file, place.outcome};
        mutant.file[place.at] ^= place.mask;
        mutants.push_back(mutant);
    }
    return mutants;
}

} // namespace vyntest
