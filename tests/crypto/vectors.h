// Readers for published test-vector files in their original form (the NIST
// response files and the RFC transcriptions of Debian's
// python3-cryptography-vectors): "Name = value" lines grouped into records by
// blank lines, "#" comments, and "[...]" section headers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace cryptotest {

struct VectorRecord {
    std::string section;                       // the last "[...]" header seen, without brackets
    std::map<std::string, std::string> fields; // names as written, values trimmed
    bool has(const std::string& name) const { return fields.count(name) != 0; }
    const std::string& operator[](const std::string& name) const { return fields.at(name); }
};

// The directory of the Debian package's vectors; empty when not installed.
std::string CryptographyVectorsDir();

// Reads every record of a file; false when the file cannot be read. Records
// end at blank lines, or, when startField is given, only where that field
// begins the next one (for files that put blank lines inside records).
bool ReadVectorFile(const std::string& path, std::vector<VectorRecord>* records,
                    const std::string& startField = "");

// The shared hex helpers (tests/support/bytes.h) under the names the crypto
// tests use.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
    return vyntest::Unhex(hex);
}
inline std::string ToHex(const uint8_t* bytes, size_t length) {
    return vyntest::Hex(bytes, length);
}
inline std::string ToHex(const std::vector<uint8_t>& bytes) {
    return vyntest::Hex(bytes);
}

} // namespace cryptotest
