#include "tests/support/pfx_files.h"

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

} // namespace vyntest
