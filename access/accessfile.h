// The access file CAccessFile (iAccessFile): a credential kept outside any
// container. It holds an RSA key pair (the public key in the clear, the
// private key enciphered under the file's own symmetric key), that symmetric
// key (a key object, access/enckey.h), a wrappings collection whose accesses
// open the symmetric key (password, certificate, another access file), and a
// rescue control. A container is opened through an access file by an indirect
// wrapping: the container key wrapped to the access file's public key.
//
// Payload record (the whole deciphered payload of a ".kaf" file):
//   0x8010 u32 version (written as 1), 0x8011 identity record, 0x8014 the
//   wrappings record (required), 25 the rescue record, 21/22 creation and
//   modification times (8 bytes, little-endian file time), 23/24 creator and
//   saver product texts.
// Identity record (also the iCtlEncoderDecoder form of the object):
//   0x8025 id, 35 name (required, not empty), 45 personal flag, 46 public key,
//   0x8027 key algorithm, 0x8026 key size, 0x8028 key bytes, 0x802B (read and
//   ignored), 0x802F enciphered private key, 2 extension map.
//
// The file form around the payload (header, cipher) is in
// access/accessfileformat.h.
#pragma once

#include <cstdint>

#include "access/ctlobject.h"
#include "access/ctlsos.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "storage/record.h"

// Where an access file was found (never stored in the file).
constexpr uint32_t kAfLocationNone = 0;
constexpr uint32_t kAfLocationPersonal = 3;     // the personal access folder
constexpr uint32_t kAfLocationList = 4;         // a folder of the location list
constexpr uint32_t kAfLocationSource = 5;       // a caller's source, or the plain name
constexpr uint32_t kAfLocationPath = 6;         // a path given by the caller, or saved to
constexpr uint32_t kAfLocationCacheFolder = 7;  // a cache folder
constexpr uint32_t kAfLocationCacheStorage = 8; // a container's access-file cache

// Digest kinds of the raw file bytes (the hash types of HashBufferByType).
constexpr uint32_t kAfDigestSha256 = 3;
constexpr uint32_t kAfDigestSha512 = 4;

// Payload and identity record tags.
constexpr uint16_t kTagAfVersion = 0x8010;
constexpr uint16_t kTagAfIdentity = 0x8011;
constexpr uint16_t kTagAfWrappings = 0x8014;
constexpr uint16_t kTagAfSos = 25;
constexpr uint16_t kTagAfCreationTime = 21;
constexpr uint16_t kTagAfModificationTime = 22;
constexpr uint16_t kTagAfCreatorProduct = 23;
constexpr uint16_t kTagAfSaverProduct = 24;
constexpr uint16_t kTagAfName = 35;
constexpr uint16_t kTagAfId = 0x8025;
constexpr uint16_t kTagAfPublicKey = 46;
constexpr uint16_t kTagAfKeyAlgorithm = 0x8027;
constexpr uint16_t kTagAfKeySize = 0x8026;
constexpr uint16_t kTagAfKeyBytes = 0x8028;
constexpr uint16_t kTagAfReservedFlag = 0x802B;
constexpr uint16_t kTagAfPrivateKey = 0x802F;
constexpr uint16_t kTagAfPersonal = 45;
constexpr uint16_t kTagAfExtensions = 2;

// The payload record's schema (the tolerant header check measures the record
// against it).
extern const RecordSchemaEntry kAccessFilePayloadSchema[];

struct FileHandle;

struct iAccessFile : public virtual IUnknown {
    // Loads a whole open file; location text (may be null) and kind are kept.
    virtual HRESULT LoadFromHandle(FileHandle* file, const WCHAR* location, uint32_t kind) = 0;
    virtual HRESULT LoadFromPath(const WCHAR* path, uint32_t kind) = 0;
    // The payload part of the caller's buffer is deciphered in place.
    virtual HRESULT LoadFromMemory(BYTE* bytes, uint32_t size, const WCHAR* location,
                                   uint32_t kind) = 0;
    // A new, empty access file with the id (null draws one).
    virtual HRESULT Initialize(const GUID* id) = 0;
    // The symmetric key and the RSA key pair, through the crypto service; the
    // access-file id becomes the public key's GUID.
    virtual HRESULT GenerateKeys(IVQCA* service) = 0;
    // Writes the file through a temporary file, flushed and renamed over the
    // path: a crash leaves the old or the new file.
    virtual HRESULT SaveToPath(const WCHAR* path) = 0;
    // The complete file bytes (header and enciphered payload).
    virtual HRESULT SaveToMemory(CountedString* bytes) = 0;
    virtual uint32_t GetVersion() = 0;
    virtual HRESULT GetId(GUID* id) = 0;
    // Null draws a new id; the key gets the same id.
    virtual HRESULT SetId(const GUID* id) = 0;
    // A copy (wide counted string), null when there is none.
    virtual HRESULT GetName(CountedString* name) = 0;
    // Null clears the name.
    virtual HRESULT SetName(const WCHAR* name) = 0;
    // A byte copy, null when there is none.
    virtual HRESULT GetPublicKey(CountedString* bytes) = 0;
    virtual HRESULT SetPublicKey(CountedString bytes) = 0;
    virtual HRESULT GetPersonalFlag(uint32_t* flag) = 0;
    virtual HRESULT SetPersonalFlag(uint32_t flag) = 0;
    // text (optional) gets a copy when there is a location text.
    virtual HRESULT GetLocation(CountedString* text, uint32_t* kind) = 0;
    // Copies of the key bytes (null when the key has none) and of the
    // enciphered private key; either out may be null.
    virtual HRESULT GetKeyMaterial(CountedString* keyBytes, CountedString* privateKey) = 0;
    virtual HRESULT SetKeyMaterial(CountedString keyData, CountedString privateKey) = 0;
    virtual HRESULT GetWrappings(iCtlWrappings** wrappings) = 0;
    virtual HRESULT SetWrappings(iCtlWrappings* wrappings) = 0;
    virtual HRESULT GetSos(iCtlSos** sos) = 0;
    virtual HRESULT SetSos(iCtlSos* sos) = 0;
    // A copy of the digest of the raw file bytes (kAfDigest*).
    // E_VQ_VQKI_HASH_NOT_COMPUTED_YET before a load or save; E_INVALIDARG for a
    // kind that is not held.
    virtual HRESULT GetDigest(uint32_t kind, CountedString* digest) = 0;
    virtual HRESULT GetKey(iEncryptionKey** key) = 0;
    virtual iEncryptionKey* GetKeyPtr() = 0;
    // SHA-1 of the payload without times and product texts.
    virtual HRESULT ComputeFingerprint(CountedString* fingerprint) = 0;
    virtual HRESULT GetPublicKeyBits(uint32_t* bits) = 0;
    virtual const WCHAR* GetCreatorProductPtr() = 0;
    virtual const WCHAR* GetSaverProductPtr() = 0;
    virtual uint64_t GetCreationTimeValue() = 0;
    virtual HRESULT GetCreationTime(uint64_t* fileTime) = 0;
    virtual uint64_t GetModificationTimeValue() = 0;
    virtual HRESULT GetModificationTime(uint64_t* fileTime) = 0;
};

// A new access file in its initial state (not usable for saving before
// Initialize or a load), with one reference.
HRESULT CreateAccessFile(iAccessFile** out);

// The payload record in a new malloc block. identityOnly leaves out the times
// and product texts. E_VQ_VQKI_WRAPPINGS_EMPTY without wrappings.
HRESULT SerializeAccessFile(iAccessFile* file, BOOL identityOnly, BYTE** bytes, uint32_t* size);
// Fills a cleared object (location already set) from a deciphered payload.
HRESULT ParseAccessFile(iAccessFile* file, const BYTE* payload, uint32_t size);
// Rebuilds the digest list from the raw file bytes.
HRESULT ComputeAccessFileDigests(iAccessFile* file, const BYTE* bytes, uint32_t size);

// The access files reachable through indirect wrappings (attached in item
// slot 1), depth first, inner files before the files that refer to them,
// each once. locations is a calloc array of wide counted strings (free each
// with CountedStringFree), files a malloc array of references. Either array
// out may be null.
HRESULT CollectIndirectAccessFiles(iCtlWrappings* wrappings, CountedString** locations,
                                   iAccessFile*** files, uint32_t* count);
// Frees what CollectIndirectAccessFiles handed out (either array may be null).
void FreeIndirectAccessFiles(CountedString* locations, iAccessFile** files, uint32_t count);
