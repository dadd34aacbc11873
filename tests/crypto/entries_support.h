// Shared by the tests of the cipher, sector, key and password entries: the
// module started once per program through a filled function table (registry
// hives and settings in a private directory), and small helpers for byte
// strings and for OpenSSL's EVP ciphers, the reference the entries are checked
// against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/cryptofunctions.h"
#include "tests/support/bytes.h"
#include "tests/support/tempdir.h"

namespace entrytest {

using Bytes = std::vector<uint8_t>;

// The started table; valid while the program's tests run.
extern CryptoFunctionList g_table;
// A directory for files that the tests make with outside programs.
vyntest::TempDir& WorkDir();

using vyntest::Hex;
using vyntest::Unhex;
Bytes Pattern(size_t length, uint8_t seed);

inline uint32_t Len(const Bytes& bytes) {
    return static_cast<uint32_t>(bytes.size());
}

// CryptImportKey through the table; 0 (and a test failure) when refused.
uint64_t ImportSecret(uint32_t keyType, const Bytes& key);
uint32_t ObjectCount();

// OpenSSL: one EVP cipher call over the whole input, padding off unless
// asked for. name is an EVP cipher name ("AES-256-CBC", "AES-256-CBC-CTS",
// "DES-EDE3-CBC", "id-aes256-wrap-pad", "AES-256-XTS", ...); the CTS names
// run the variant that always swaps the last two blocks ("CS3").
Bytes EvpCipher(const std::string& name, const Bytes& key, const Bytes& iv, const Bytes& input,
                bool encrypt, bool padding = false);
// One block of ECB encryption under the named ECB cipher ("AES-256-ECB").
Bytes EvpEcbBlock(const std::string& ecbName, const Bytes& key, const Bytes& block);

} // namespace entrytest
