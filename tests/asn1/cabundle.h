// The DER certificates of a PEM bundle; by default the certificates that the
// ca-certificates package itself ships.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace certmodel {

// A PEM file, in the program's temporary directory, of the certificates the
// ca-certificates package installs (as `dpkg -L` lists them, in name order).
// The machine's own bundle (/etc/ssl/certs) is not used: it also holds what
// an administrator or another package added, so a test over it would judge
// the machine rather than the code. Empty when the package lists none.
const std::string& CaBundle();

// Every certificate of the bundle in file order; empty when it cannot be read.
std::vector<std::vector<uint8_t>> LoadPemCertificates(const std::string& path = CaBundle());

} // namespace certmodel
