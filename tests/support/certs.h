// Certificates made by openssl for tests.
#pragma once

#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/tempdir.h"

namespace vyntest {

// A self-signed RSA certificate with a fresh key, made by `openssl req` in
// dir under `name` (name.der and name.key), as DER bytes; empty when openssl
// fails. subject is in openssl's "/CN=..." form, "/" for an empty subject;
// extra arguments go to openssl as they stand (for example "-addext").
Bytes MakeSelfSignedCertificate(const TempDir& dir, const std::string& name,
                                const std::string& subject,
                                const std::vector<std::string>& extra = {});

// A PKCS #12 key file at out holding the PEM key and the DER certificate,
// written by `openssl pkcs12 -export` in its legacy form (RC2/3DES, SHA-1)
// under the password; false when openssl fails.
bool WritePkcs12(const std::string& keyPem, const std::string& certDer, const std::string& password,
                 const std::string& out);

} // namespace vyntest

namespace vyntest {

// What a certificate of a TestPki looks like.
struct PkiCertOptions {
    std::string digest = "sha256"; // openssl's name of the signature hash
    // Lines of the certificate's extension section, in openssl's syntax.
    std::vector<std::string> extensions;
    // "YYYYMMDDHHMMSSZ"; empty: 2000-01-01 to 2049-12-31.
    std::string notBefore, notAfter;
    // The key of the certificate (made on first use); empty: the name.
    std::string key;
    // The common name; empty: the certificate's name. Two certificates of
    // one subject with different keys make a wrong-key issuer.
    std::string commonName;
    // An authority key identifier (the issuer's key id) in issued certificates.
    bool authorityKeyId = true;
};

// A small PKI made with `openssl ca` in a directory: RSA keys (2048 bits,
// made once per key name) and certificates with chosen dates, hashes and
// extensions. Subjects are "/CN=<common name>/O=Vyn Tests".
class TestPki {
public:
    explicit TestPki(const TempDir& dir);
    // A certificate named name issued by the certificate issuer (empty:
    // self-signed), as DER; empty when openssl fails. Files: <name>.pem,
    // <name>.der, key <key>.key.
    Bytes Make(const std::string& name, const std::string& issuer,
               const PkiCertOptions& options = PkiCertOptions());
    std::string pem(const std::string& name) const { return dir_.file(name + ".pem"); }
    std::string der(const std::string& name) const { return dir_.file(name + ".der"); }
    std::string key(const std::string& name) const { return dir_.file(name + ".key"); }
    const TempDir& dir() const { return dir_; }

    // Extension lines of a certification authority and of an end certificate.
    static std::vector<std::string> CaExtensions();
    static std::vector<std::string> EndExtensions();

private:
    bool MakeKey(const std::string& key);
    const TempDir& dir_;
    std::string config_;
    std::string issuerOf_;
};

} // namespace vyntest
