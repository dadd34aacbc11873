// Tagged records written byte by byte from the wire layout (16-bit tag, type,
// zero, 32-bit length, value; big-endian), independently of the codec, so the
// tests can check what the codec writes and feed the readers crafted records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace containertest {

class RecordBytes {
public:
    RecordBytes& item(uint16_t tag, uint8_t type, const std::vector<uint8_t>& value) {
        bytes_.push_back(static_cast<uint8_t>(tag >> 8));
        bytes_.push_back(static_cast<uint8_t>(tag));
        bytes_.push_back(type);
        bytes_.push_back(0);
        uint32_t n = static_cast<uint32_t>(value.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes_.push_back(static_cast<uint8_t>(n >> shift));
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }
    RecordBytes& dword(uint16_t tag, uint32_t value) {
        return item(tag, 2,
                    {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                     static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
    }
    RecordBytes& boolean(uint16_t tag, bool value) {
        return item(tag, 1, {static_cast<uint8_t>(value ? 1 : 0)});
    }
    RecordBytes& bytes(uint16_t tag, const std::vector<uint8_t>& value) {
        return item(tag, 5, value);
    }
    RecordBytes& nested(uint16_t tag, const RecordBytes& inner) {
        return item(tag, 6, inner.bytes_);
    }
    // UTF-16LE of an ASCII or BMP text.
    RecordBytes& text(uint16_t tag, const std::wstring& value) {
        std::vector<uint8_t> units;
        for (wchar_t c : value) {
            units.push_back(static_cast<uint8_t>(c));
            units.push_back(static_cast<uint8_t>(c >> 8));
        }
        return item(tag, 4, units);
    }
    RecordBytes& raw(const std::vector<uint8_t>& more) {
        bytes_.insert(bytes_.end(), more.begin(), more.end());
        return *this;
    }
    const std::vector<uint8_t>& get() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// 8 bytes little-endian.
inline std::vector<uint8_t> Le64(uint64_t value) {
    std::vector<uint8_t> out;
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

} // namespace containertest
