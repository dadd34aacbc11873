// The compound-file seal (CVQCFSTGSeal, iVQCFSTGSeal): a keyed seal over every
// byte of a container file, kept in a stream of that same file.
//
// The file is cut into chunks (1 MiB for new seals); each chunk is hashed,
// and the digest list followed by the 8-byte seal time is sealed with a
// binary seal. The seal stream's own bytes (header plus record) read as 0xA5
// while hashing, and its data is one contiguous run of the file, so the seal
// is written straight into that run without changing any other byte.
//
// Seal stream: u32 1, u32 record length n, the record, zero bytes to the end.
// Record: 0x8010 version (u32, at most 1), 0x8011 seal time (8 bytes LE),
// 0x8012 parameters (0x8020 hash type in seal-key mode only, 0x8021 = 1,
// 0x8022 chunk size, 0x8023 = 2), 0x8013 the binary seal's record.
#pragma once

#include <cstdint>

#include "access/binaryseal.h"
#include "access/enckey.h"
#include "cryptoservice/cryptoservice.h"
#include "runtime/comroot.h"
#include "runtime/types.h"
#include "storage/stginterfaces.h"

// No contiguous seal stream could be made, or the seal stream is not contiguous.
constexpr HRESULT E_VQ_CFSTG_SEAL_NOT_CONTIGUOUS = static_cast<HRESULT>(0x807A0290u);

// The name of the container's seal stream.
extern const WCHAR kCFSTGSealStreamName[];

// Progress: (context, bytes done, bytes in total); a negative result stops
// the work with that status.
typedef HRESULT (*CFSTGSealProgress)(void* context, uint64_t done, uint64_t total);

struct CFSTGSealInfo {
    uint32_t hashType;
    uint8_t reserved[16]; // left untouched by GetInfo
    uint32_t sealState;   // kSealState* of the binary seal
    uint64_t sealTime;    // file time
};

struct iVQCFSTGSeal : public virtual IUnknown {
    // Makes the binary seal, takes the hash type from the HashAlgorithm setting
    // (3 → seal type 52, 4 → 53, else E_VQ_CRYPTO_MECH_INVALID), keeps the name.
    virtual HRESULT Init(BOOL sealKeyMode, const WCHAR* streamName) = 0;
    virtual HRESULT SealWithSealKey(IStorage* root, IVQCA* service, iEncryptionKey* key,
                                    CFSTGSealProgress progress, void* context) = 0;
    virtual HRESULT Seal(IStorage* root, IVQCA* service, iEncryptionKey* key,
                         CFSTGSealProgress progress, void* context) = 0;
    // 0 valid; E_VQ_VQKI_SEAL_MISSING without a seal; E_VQ_VQKI_SEAL_MISMATCH.
    virtual HRESULT VerifyWithSealKey(IStorage* root, IVQCA* service, iEncryptionKey* key,
                                      CFSTGSealProgress progress, void* context) = 0;
    virtual HRESULT Verify(IStorage* root, IVQCA* service, iEncryptionKey* key,
                           CFSTGSealProgress progress, void* context) = 0;
    virtual HRESULT GetInfo(CFSTGSealInfo* info) = 0;
    virtual HRESULT SetSealType(uint32_t type) = 0;
    // 3 or 4; E_VQ_CRYPTO_MECH_INVALID for others.
    virtual HRESULT SetHashType(uint32_t type) = 0;
};

// A new seal (version 1, chunk size 1 MiB, hash type 0) with one reference.
HRESULT CreateCFSTGSeal(iVQCFSTGSeal** seal);
