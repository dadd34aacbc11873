/*
 * Builds test certificates and key files by running openssl as a child program.
 * MakeSelfSignedCertificate and WritePkcs12 are single calls to openssl req, x509 and pkcs12.
 * TestPki keeps a small certificate authority in a directory: the constructor writes the ca
 * configuration, its empty database and its serial file; Make creates keys on demand, writes a
 * request and an extension file, signs the request with openssl ca, and converts the result to
 * DER. Make records in <name>.keyname which key each certificate uses, and the certificates it
 * issues look that file up, so an issuer must be made before anything it signs.
 */
#include "tests/support/certs.h"

#include "tests/support/bytes.h"
#include "tests/support/process.h"

namespace vyntest {

Bytes MakeSelfSignedCertificate(const TempDir& dir, const std::string& name,
                                const std::string& subject, const std::vector<std::string>& extra) {
    const std::string der = dir.file(name + ".der");
    // -nodes leaves the key unencrypted, and the certificate is valid for 30 days.
    std::vector<std::string> argv = {"openssl",  "req",    "-x509",   "-newkey",
                                     "rsa:2048", "-nodes", "-keyout", dir.file(name + ".key"),
                                     "-subj",    subject,  "-days",   "30",
                                     "-outform", "DER",    "-out",    der};
    // The extra arguments go after the fixed ones.
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (RunProgram(argv).exitCode != 0)
        return {};
    return ReadFileBytes(der);
}

bool WritePkcs12(const std::string& keyPem, const std::string& certDer, const std::string& password,
                 const std::string& out) {
    const std::string certPem = out + ".crt";
    // openssl pkcs12 reads the certificate as PEM, so the DER file is first converted to out +
    // ".crt"; because of && the export runs only if that conversion worked.
    return RunProgram({"openssl", "x509", "-inform", "DER", "-in", certDer, "-out", certPem})
                   .exitCode == 0 &&
           RunProgram({"openssl", "pkcs12", "-export", "-legacy", "-inkey", keyPem, "-in", certPem,
                       "-passout", "pass:" + password, "-out", out})
                   .exitCode == 0;
}

} // namespace vyntest

namespace vyntest {

namespace {
// A minimal `openssl ca` set-up: any subject, serials from a file, no
// uniqueness, no extensions taken from requests.
const char kCaConfig[] = "[ca]\n"
                         "default_ca = test_ca\n"
                         "[test_ca]\n"
                         "database = index.txt\n"
                         "new_certs_dir = issued\n"
                         "serial = serial\n"
                         "policy = any_name\n"
                         "unique_subject = no\n"
                         "email_in_dn = no\n"
                         "default_md = sha256\n"
                         "[any_name]\n"
                         "commonName = supplied\n"
                         "organizationName = optional\n"
                         "[req]\n"
                         "distinguished_name = req_name\n"
                         "[req_name]\n";
} // namespace

TestPki::TestPki(const TempDir& dir) : dir_(dir) {
    // openssl req also reads this file, which supplies the [req] sections it needs.
    config_ = dir_.write("ca.cnf", kCaConfig);
    dir_.write("index.txt", "");
    // The first serial is 1000; openssl ca counts it up with every certificate it issues.
    dir_.write("serial", "1000\n");
    // The issued directory must exist, since openssl ca saves a copy of each new certificate
    // there.
    RunProgram({"mkdir", "-p", dir_.file("issued")});
}

bool TestPki::MakeKey(const std::string& key) {
    // A non-empty key file is reused, so certificates that name the same key share it and no key
    // is made twice.
    if (ReadFile(dir_.file(key + ".key")).size() != 0)
        return true;
    return RunProgram({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt",
                       "rsa_keygen_bits:2048", "-out", dir_.file(key + ".key")})
               .exitCode == 0;
}

std::vector<std::string> TestPki::CaExtensions() {
    return {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign",
            "subjectKeyIdentifier=hash"};
}

std::vector<std::string> TestPki::EndExtensions() {
    return {"basicConstraints=critical,CA:FALSE", "keyUsage=critical,digitalSignature",
            "subjectKeyIdentifier=hash"};
}

Bytes TestPki::Make(const std::string& name, const std::string& issuer,
                    const PkiCertOptions& options) {
    const std::string key = options.key.empty() ? name : options.key;
    // An issuer's key is found through the <issuer>.keyname file that its own Make wrote; if the
    // issuer was never made this is empty and Make fails. A self-signed certificate signs with its
    // own key.
    const std::string signer = issuer.empty() ? key : ReadFile(dir_.file(issuer + ".keyname"));
    if (!MakeKey(key) || signer.empty() || !MakeKey(signer))
        return {};
    // Written only after both keys exist, so certificates issued by this one can find its key.
    dir_.write(name + ".keyname", key);

    std::string extensions;
    for (const std::string& line : options.extensions)
        extensions += line + "\n";
    // Self-signed certificates get no authority key identifier.
    if (!issuer.empty() && options.authorityKeyId)
        extensions += "authorityKeyIdentifier=keyid\n";
    // The lines go into a [v3] section, which -extensions v3 below selects.
    const std::string extFile = dir_.write(name + ".ext", "[v3]\n" + extensions);
    const std::string csr = dir_.file(name + ".csr");
    const std::string commonName = options.commonName.empty() ? name : options.commonName;
    // The request uses the certificate's own key and the subject /CN=<common name>/O=Vyn Tests.
    if (RunProgram({"openssl", "req", "-new", "-config", config_, "-key", dir_.file(key + ".key"),
                    "-subj", "/CN=" + commonName + "/O=Vyn Tests", "-out", csr})
            .exitCode != 0)
        return {};

    // openssl ca keeps its database beside the configuration: run it there.
    std::vector<std::string> argv = {
        "sh",
        "-c",
        "cd \"$0\" && exec openssl ca -batch -notext \"$@\" 2>/dev/null",
        dir_.path(),
        "-config",
        config_,
        "-in",
        csr,
        "-out",
        pem(name),
        "-keyfile",
        dir_.file(signer + ".key"),
        "-md",
        options.digest,
        "-extfile",
        extFile,
        "-extensions",
        "v3"};
    // -selfsign signs with the request's own key; otherwise the issuer's PEM certificate gives the
    // issuer name.
    if (issuer.empty()) {
        argv.push_back("-selfsign");
    } else {
        argv.push_back("-cert");
        argv.push_back(pem(issuer));
    }
    argv.push_back("-startdate");
    // Without set dates, certificates run from 2000-01-01 to the end of 2049.
    argv.push_back(options.notBefore.empty() ? "20000101000000Z" : options.notBefore);
    argv.push_back("-enddate");
    argv.push_back(options.notAfter.empty() ? "20491231235959Z" : options.notAfter);
    if (RunProgram(argv).exitCode != 0)
        return {};
    // openssl ca writes PEM; the DER copy is what Make returns.
    if (RunProgram({"openssl", "x509", "-in", pem(name), "-outform", "DER", "-out", der(name)})
            .exitCode != 0)
        return {};
    return ReadFileBytes(der(name));
}

} // namespace vyntest
