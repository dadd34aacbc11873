// PKCS #12 files of one RSA key and its certificate as three outside
// producers write them: openssl (legacy SHA-1 forms, several iteration
// counts, RC2 and triple-DES bags, a password beyond the BMP), GnuTLS
// certtool and NSS pk12util (each only when installed).
#pragma once

#include <string>
#include <vector>

#include "runtime/types.h"
#include "tests/support/bytes.h"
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

// One part of a key file damaged.
struct PfxMutant {
    std::string name;
    Bytes file;
    // What a reader with the right password can do with it.
    enum Outcome {
        kDamaged,   // refuse it as damaged
        kReadWhole, // read it whole (a change no MAC covers, in a part not read)
        // refuse it as a wrong password: in a file without a MAC only the
        // key's plaintext proves the password, so damage there looks the same
        kLikeWrongPassword,
    } outcome;
};

// Mutants of a file of one key and one certificate named "Alice" written by
// `openssl pkcs12 -export -legacy` (with a MAC, the certificates enciphered)
// or `... -legacy -nomac` (the certificates in clear): single bits flipped in
// chosen places (content types, bag and certificate types, ciphers, cipher
// texts, the MAC, the friendly name). Only the places the file has are given.
std::vector<PfxMutant> PfxMutants(const Bytes& file, bool hasMac);

} // namespace vyntest
