/*
 * Converts between bytes and hex text and reads or writes whole files as bytes, for use in tests.
 */
#include "tests/support/bytes.h"

#include <cctype>
#include <fstream>
#include <iterator>

namespace vyntest {

std::string Hex(const void* data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        // The high nibble comes first, so the byte 0xa5 gives "a5".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

Bytes Unhex(const std::string& text) {
    std::string digits;
    // Only hex digits are kept, so in "0x1f" the x is dropped, which leaves "01f".
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    // The odd count is padded at the front: "01f" becomes "001f", which gives the bytes 00 1f.
    if (digits.size() % 2)
        digits.insert(digits.begin(), '0');
    Bytes bytes;
    bytes.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string UnhexText(const std::string& text) {
    const Bytes bytes = Unhex(text);
    return std::string(bytes.begin(), bytes.end());
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream that failed to open yields no characters, so a missing file reads as empty.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const void* data, size_t length) {
    // trunc drops any old contents, so a shorter write leaves no trailing bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
}

} // namespace vyntest
