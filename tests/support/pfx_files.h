// PKCS #12 files of one RSA key and its certificate as three outside
// producers write them: openssl (legacy SHA-1 forms, several iteration
// counts, RC2 and triple-DES bags, a password beyond the BMP), GnuTLS
// certtool and NSS pk12util (each only when installed).
#pragma once

#include <string>
#include <vector>

#include "runtime/types.h"
#include "tests/support/tempdir.h"

namespace vyntest {

// One file to make: its path, the command that writes it, and its password
// (UTF-8 for the tools, wide for the system).
struct PfxProducer {
    std::string path;
    std::vector<std::string> argv;
    std::string password = "pässword";
    std::wstring ours = L"pässword";
};

// The producers for keyPem and certPem (PEM files), writing into dir. NSS
// needs a database, which is set up in dir first; nss tells whether NSS
// tools were found. The caller runs each command.
std::vector<PfxProducer> PfxProducers(const TempDir& dir, const std::string& keyPem,
                                      const std::string& certPem, bool* nss = nullptr);

} // namespace vyntest
