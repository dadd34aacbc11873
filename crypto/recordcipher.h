// The record payload cipher: enciphers and deciphers, in place, the tagged
// records that access files, encrypted-file envelopes and the password-failure
// lockout keep under the program's record key, and finds where such a record
// ends in a buffer that carries further bytes after it.
//
// Region layout, as the callers lay it out:
//   0      L bytes  initialisation vector (random when written by RecordEncipher)
//   L      n bytes  AES-128 CBC with a stream tail: exactly n bytes, no padding
//   L + n  ...      bytes the record does not cover
//
// The record key is the same for every writer and reader. It obscures these
// records from a casual look; it does not protect them from anyone who has the
// program. It is a machine setting: the 16-byte binary value "PayloadKey" under
// the key "Records" of the machine hive's product key, and the built-in default
// when that value is absent. Changing it makes every record written before the
// change unreadable.
#pragma once

#include <cstdint>

#include "runtime/types.h"
#include "storage/record.h"

// Where the record key setting lives in the machine hive (under the product key).
extern const WCHAR kRecordKeySettingPath[];  // "Records"
extern const WCHAR kRecordKeySettingValue[]; // "PayloadKey"
constexpr uint32_t kRecordKeyLength = 16;

// Copies the record key in use into key (kRecordKeyLength bytes): the machine
// setting when it holds exactly 16 bytes, else the built-in default.
void RecordGetKey(uint8_t key[kRecordKeyLength]);

// All four return 0 or a failure status: E_OUTOFMEMORY when the key schedule or
// the random generator cannot allocate, E_INTERNAL for any other failure of the
// key set-up or of the cipher mode (an IV length other than 16 among them).

// Fills the first ivLength bytes of region with fresh random bytes, then
// enciphers the payload in place with them. A payload length of 0 only writes
// the IV.
HRESULT RecordEncipher(BYTE* region, uint32_t ivLength, BYTE* payload, uint32_t payloadLength);
// Enciphers the payload in place with the IV already in the region; the IV is
// not changed. An empty payload is refused (E_INTERNAL).
HRESULT RecordEncipherWithIv(BYTE* region, uint32_t ivLength, BYTE* payload,
                             uint32_t payloadLength);
// Deciphers the payload in place with the IV in the region; an empty payload
// does nothing.
HRESULT RecordDecipher(BYTE* region, uint32_t ivLength, BYTE* payload, uint32_t payloadLength);

// Deciphers the regionSize - ivLength bytes after the IV, finds the leading
// record of the schema and makes its plaintext exact: afterwards the record
// lies at region + ivLength and ends at the offset stored in endOffset (when
// given). The bytes after the record are left in an unspecified state. The
// codec's statuses when no well-formed item leads the data; E_INVALIDARG for a
// region shorter than its IV.
HRESULT RecordParseEnciphered(BYTE* region, uint32_t regionSize, uint32_t ivLength,
                              const RecordSchemaEntry* schema, uint32_t* endOffset);
