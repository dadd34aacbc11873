// Bytes in tests: hex text both ways, and whole files read and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyntest {

using Bytes = std::vector<uint8_t>;

// Lower-case hex, two digits a byte.
std::string Hex(const void* data, size_t length);
inline std::string Hex(const Bytes& bytes) {
    return Hex(bytes.data(), bytes.size());
}
inline std::string Hex(const std::string& bytes) {
    return Hex(bytes.data(), bytes.size());
}

// The bytes that hex text stands for. Whatever is not a hex digit (blanks,
// colons, line ends) is skipped; an odd number of digits reads as if a '0' led.
Bytes Unhex(const std::string& text);
// The same bytes in a string.
std::string UnhexText(const std::string& text);

// The whole file (empty when it cannot be read).
std::string ReadFile(const std::string& path);
Bytes ReadFileBytes(const std::string& path);
// Creates or replaces the file with exactly these bytes.
void WriteFile(const std::string& path, const void* data, size_t length);
inline void WriteFile(const std::string& path, const std::string& bytes) {
    WriteFile(path, bytes.data(), bytes.size());
}
inline void WriteFile(const std::string& path, const Bytes& bytes) {
    WriteFile(path, bytes.data(), bytes.size());
}

} // namespace vyntest
