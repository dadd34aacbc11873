#include "tests/support/certs.h"

#include "tests/support/process.h"

namespace vyntest {

Bytes MakeSelfSignedCertificate(const TempDir& dir, const std::string& name,
                                const std::string& subject, const std::vector<std::string>& extra) {
    const std::string der = dir.file(name + ".der");
    std::vector<std::string> argv = {"openssl",  "req",    "-x509",   "-newkey",
                                     "rsa:2048", "-nodes", "-keyout", dir.file(name + ".key"),
                                     "-subj",    subject,  "-days",   "30",
                                     "-outform", "DER",    "-out",    der};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (RunProgram(argv).exitCode != 0)
        return {};
    return ReadFileBytes(der);
}

} // namespace vyntest
