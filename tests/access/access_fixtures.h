// Small builders the access-file tests share: wrappings of each kind with
// chosen ids and flags, access files that can be saved without a crypto
// service (placeholder key material), and the record cipher undone by openssl.
#pragma once

#include <cstdint>
#include <string>

#include "access/accessfile.h"
#include "access/wrapping.h"
#include "access/wrappings.h"
#include "tests/support/bytes.h"

namespace accesstest {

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
