// The file form of an access file (".kaf"): a 290-byte header followed by the
// payload record of access/accessfile.h, enciphered in place by the record
// payload cipher with a 16-byte IV kept in the header.
//
//   0    162  warning text, four ASCII lines joined by CR LF
//   162  1    0x00
//   163  91   blanks
//   254  1    0x1A
//   255  1    0x00
//   256  16   magic 07 33 61 71 93 07 65 92 1A 2A 07 74 53 47 52 00
//   272  1    header version 1
//   273  1    0x00
//   274  16   IV, drawn afresh at every save
//   290  ...  the enciphered payload
//
// Readers check the size, the magic and bytes 272 and 273 only.
#pragma once

#include <cstdint>

#include "access/accessfile.h"
#include "runtime/types.h"

constexpr uint32_t kAccessFileHeaderSize = 290;
constexpr uint32_t kAccessFileMagicOffset = 256;
constexpr uint32_t kAccessFileVersionOffset = 272;
constexpr uint32_t kAccessFileIvOffset = 274;
extern const BYTE kAccessFileMagic[16];

uint32_t AccessFileHeaderSize();
// Fills bytes 0..273 of a buffer whose payload sits at offset 290, draws the
// IV and enciphers the payload. E_VQ_VQKI_ACCFILE_INVALID below 290 bytes.
HRESULT WriteAccessFileHeader(BYTE* buffer, uint32_t size);
// Checks the header and deciphers the payload in place; payload points at
// offset 290 of the same buffer. tolerant: the record's own length counts and
// bytes behind it are ignored; otherwise everything after the header is the
// payload. E_VQ_VQKI_ACCFILE_INVALID (size, magic), E_VQ_VQKI_ACCFILE_VERSION.
HRESULT CheckAccessFileHeader(BYTE* buffer, uint32_t size, BYTE** payload, uint32_t* payloadSize,
                              BOOL tolerant);
// CheckAccessFileHeader, tolerant unless the reserved value PgiFileReadEx is
// set to something that does not begin with 'Y', 'y' or '1'.
HRESULT ReadAccessFileHeader(BYTE* buffer, uint32_t size, BYTE** payload, uint32_t* payloadSize);
// The complete file bytes in a new malloc block; stamps the modification time
// and the saver product text first. Either out may be null.
HRESULT SaveAccessFileToMemory(iAccessFile* file, BYTE** bytes, uint32_t* size);
// Loads the object from file bytes: digests over the bytes as given, then the
// payload is deciphered in place and parsed. A failure leaves the object
// cleared.
HRESULT LoadAccessFileFromMemory(iAccessFile* file, BYTE* bytes, uint32_t size,
                                 const WCHAR* location, uint32_t kind);
