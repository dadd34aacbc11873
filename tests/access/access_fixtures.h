// Small builders the access-file tests share: record bytes written by hand
// from the wire layout, wrappings of each kind with chosen ids and flags,
// access files that can be saved without a crypto service (placeholder key
// material), and the record cipher undone by openssl.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "access/accessfile.h"
#include "access/wrapping.h"
#include "access/wrappings.h"
#include "tests/support/bytes.h"

namespace accesstest {

// ---- Record bytes, written out by hand from the wire layout ----
// Inline, so that the record tests use them without linking the crypto
// module set-up that the rest of these fixtures bring.

// One wire item: big-endian tag, type, zero, big-endian length, value.
inline vyntest::Bytes Item(uint16_t tag, uint8_t type, const vyntest::Bytes& value) {
    vyntest::Bytes out = {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), type, 0};
    const uint32_t n = static_cast<uint32_t>(value.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(n >> shift));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// The parts one after the other.
inline vyntest::Bytes Cat(std::initializer_list<vyntest::Bytes> parts) {
    vyntest::Bytes out;
    for (const vyntest::Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// 4 bytes big-endian (a DWORD item's value).
inline vyntest::Bytes Be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// 8 bytes little-endian (a time item's value).
inline vyntest::Bytes Le64(uint64_t v) {
    vyntest::Bytes out;
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

// UTF-16LE of an ASCII or BMP text (a text item's value).
inline vyntest::Bytes Utf16(const std::wstring& text) {
    vyntest::Bytes out;
    for (wchar_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// The payload key the access tests install in the machine hive, so that
// openssl can decipher what the record cipher wrote.
extern const uint8_t kTestPayloadKey[16];
// Installs kTestPayloadKey (machine hive of the run's private configuration).
void InstallTestPayloadKey();

GUID IdOf(uint32_t n);
// A password wrapping with that label, id and flags, as iCtlWrapping.
iCtlWrapping* MakePasswordWrapping(const wchar_t* label, const GUID& id, uint32_t flags = 0);
// An indirect wrapping naming the access file, as iCtlWrapping.
iCtlWrapping* MakeIndirectWrapping(const wchar_t* fileName, const GUID& id, uint32_t flags = 0);
// A certificate wrapping with that id and flags (no certificate).
iCtlWrapping* MakeCertificateWrapping(const GUID& id, uint32_t flags = 0);
// Adds the wrapping to the file's collection and releases it.
void AddWrapping(iAccessFile* file, iCtlWrapping* wrapping);
// Attaches `file` to the indirect wrapping at position of `owner` (item slot 1).
void Attach(iAccessFile* owner, uint32_t position, iAccessFile* file);

// An initialised access file with a name, placeholder public and private keys,
// a key algorithm and size, and one password access; savable as it is.
iAccessFile* NewSavableAccessFile(const wchar_t* name, const GUID& id);

// The file bytes of SaveToMemory.
vyntest::Bytes SaveBytes(iAccessFile* file);

// Deciphers, with openssl, bytes that the record cipher enciphered under
// kTestPayloadKey: whole blocks in CBC without padding, a final partial block
// XORed with the encryption of the last ciphertext block (or of the IV).
vyntest::Bytes OpensslDecipherRecord(const vyntest::Bytes& iv, const vyntest::Bytes& body);

} // namespace accesstest
