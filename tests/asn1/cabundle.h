// The DER certificates of a PEM bundle (the system's ca-certificates by default).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace certmodel {

constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Every certificate of the bundle in file order; empty when it cannot be read.
std::vector<std::vector<uint8_t>> LoadPemCertificates(const std::string& path = kCaBundle);

} // namespace certmodel
