// The control file of a container: its id, the container key object, the
// wrappings (one wrapped copy of the key per access), the content record, the
// rescue data, the properties of the encrypted file and, in version 2, the
// wrapped seal key and the seal parameters.
//
// Its saved form is the encrypted-file envelope:
//   0      16  magic
//   16     1   version (1 or 2)
//   17     1   0 (not checked on read)
//   18     16  IV, random for every write
//   34     n   body record, enciphered with the record payload cipher
//   34+n   4   34 + n, big-endian
//   38+n   16  the magic again
//   54+n   16  product text "Merrow (R)", NUL-padded
// Nothing in it is compressed; the compression level it carries is a setting
// for the container's compressed streams.
#pragma once

#include <cstdint>

#include "access/ctlcontent.h"
#include "access/ctlobject.h"
#include "access/ctlsos.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/interfaces.h"
#include "runtime/strings.h"
#include "runtime/types.h"

constexpr HRESULT E_VQ_VQKI_ENCFILE_INVALID = static_cast<HRESULT>(0x807A0273u);
constexpr HRESULT E_VQ_VQKI_ENCFILE_VERSION = static_cast<HRESULT>(0x807A0274u);

constexpr uint32_t kEncFileHeaderSize = 34;
constexpr uint32_t kEncFileTrailerSize = 36;
constexpr uint32_t kEncFileMinimumSize = kEncFileHeaderSize + kEncFileTrailerSize;
extern const BYTE kEncFileMagic[16];
extern const BYTE kEncFileProductText[16];

// Body record tags.
constexpr uint16_t kTagEncFileVersion = 0x8010;   // u32, exactly 1
constexpr uint16_t kTagEncFileKeyPart = 0x8011;   // nested, exactly 1
constexpr uint16_t kTagEncFileWrappings = 0x8014; // nested, required by readers
constexpr uint16_t kTagEncFileContent = 24;       // nested, 0..1
constexpr uint16_t kTagEncFileSos = 25;           // nested, 0..1
constexpr uint16_t kTagEncFileProperties = 27;    // nested, 0..1
constexpr uint16_t kTagEncFileSealKey = 0x801C;   // nested, version 2
constexpr uint16_t kTagEncFileFormat = 29;        // nested, version 2, 0..1
// Key part record tags.
constexpr uint16_t kTagKeyPartContainerId = 34;
constexpr uint16_t kTagKeyPartName = 35;
constexpr uint16_t kTagKeyPartKeyId = 0x8025;
constexpr uint16_t kTagKeyPartKeySize = 0x8026;
constexpr uint16_t kTagKeyPartAlgorithm = 0x8027;
constexpr uint16_t kTagKeyPartKeyBytes = 0x8028;
constexpr uint16_t kTagKeyPartCompressLevel = 0x8029;

// Where the current user's compression level for new control files lives.
extern const WCHAR kCompressLevelSettingKey[];   // "Specials"
extern const WCHAR kCompressLevelSettingValue[]; // "SpecialCompressLevel"
constexpr uint32_t kDefaultCompressLevel = 6;
constexpr uint32_t kMaximumCompressLevel = 9;

struct iEncryptedFile : public virtual IUnknown {
    // A new control file of version 1 or 2 (E_INVALIDARG otherwise). The
    // user's compression level is clamped to 9 so that the file stays readable.
    virtual HRESULT Initialize(uint32_t version) = 0;
    // A fresh container key from the service (and a seal key for version 2).
    virtual HRESULT GenerateKey(IVQCA* service, BOOL container) = 0;
    // Loads the envelope at the end of a file; size (optional) gets its length.
    virtual HRESULT LoadFromFile(const WCHAR* path, uint32_t reserved, uint32_t* size) = 0;
    // Parses an envelope; the body is deciphered inside the caller's buffer.
    virtual HRESULT Load(BYTE* buffer, uint32_t size) = 0;
    // The envelope as a new counted string.
    virtual HRESULT Save(CountedString* envelope) = 0;
    // Writes the envelope at the end of a file, replacing one already there
    // and keeping everything in front of it.
    virtual HRESULT SaveToFile(const WCHAR* path) = 0;
    virtual uint32_t GetVersion() = 0;
    virtual HRESULT GetId(GUID* id) = 0;
    // Null draws a random id; the key object takes the same id.
    virtual HRESULT SetId(const GUID* id) = 0;
    // The name field itself (not a copy).
    virtual HRESULT GetName(CountedString* name) = 0;
    virtual HRESULT GetWrappings(iCtlWrappings** wrappings) = 0;
    virtual HRESULT SetWrappings(iCtlWrappings* wrappings) = 0;
    virtual HRESULT GetContent(iCtlContent** content) = 0;
    // Null (S_OK) when there is no rescue data.
    virtual HRESULT GetSos(iCtlSos** sos) = 0;
    virtual HRESULT SetSos(iCtlSos* sos) = 0;
    virtual HRESULT GetProperties(iEncryptedFileProperties** properties) = 0;
    virtual HRESULT GetKey(iEncryptionKey** key) = 0;
    // No reference added.
    virtual iEncryptionKey* GetKeyPtr() = 0;
    virtual uint32_t GetCompressLevel() = 0;
    // Copies of the seal-key record; every out optional. E_NOTFOUND for
    // version 1.
    virtual HRESULT GetSealKeyData(CountedString* wrapped, uint32_t* wrapAlgorithm,
                                   CountedString* iv, GUID* sealKeyId, uint32_t* sealKeySize) = 0;
    // E_VERSION for version 1.
    virtual HRESULT CreateSealKey(IVQCA* service) = 0;
    virtual uint32_t GetFormat() = 0;
    virtual void SetFormat(uint32_t format) = 0;
    virtual uint32_t GetHashType() = 0;
    virtual uint32_t GetMacMechanism() = 0;
    // The version of an envelope, checked against its body; deciphers the
    // body inside the caller's buffer and leaves the object unchanged.
    virtual HRESULT ReadVersion(BYTE* buffer, uint32_t size, uint32_t* version) = 0;
};

// An empty control file with one reference; E_INVALIDARG for a null out.
HRESULT CreateEncFile(iEncryptedFile** out);
