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

// Hashes a file's chunks while the file is being written, so that opening it
// right after costs no second pass over its bytes: the working copy of a
// container is hashed as it is copied, and the seal check of that copy then
// takes the digests made here instead of reading the file again.
//
// The digests are of the file's own bytes as read back through `fd` once the
// writer has declared them final, never of the bytes the file was copied from.
// Offer() keys them by the file's device, inode, size and status-change time
// (as fstat gives them once every change is made) and by the chunk size and
// hash type they were made for; the next seal check of that file takes them
// (and wipes them) when every part of the key still matches, discards them
// when any part differs, and hashes itself whatever it was not offered. The
// chunk that holds the seal record is always hashed again by the check.
//
// A write after Offer() changes the file's status-change time, which the check
// compares; the one write it cannot see is a same-size write within the file
// system's timestamp tick of Offer(). The files offered are written by this
// process alone (a working copy of mode 0600, the user's only, which the engine
// opens right after), and a process with the rights to write them could as
// well write them after the check, which no seal check prevents; so the key
// stands for the bytes.
//
// One object per file; every call from the thread that writes the file.
class CFSTGSealChunkHasher {
public:
    CFSTGSealChunkHasher() = default;
    ~CFSTGSealChunkHasher(); // stops and waits for the workers; offers nothing
    CFSTGSealChunkHasher(const CFSTGSealChunkHasher&) = delete;
    CFSTGSealChunkHasher& operator=(const CFSTGSealChunkHasher&) = delete;

    // Starts hashing a file of `size` bytes readable through `fd` (duplicated
    // here; the caller keeps its own), in chunks of 1 MiB with the hash type
    // of the HashAlgorithm setting, on a few worker threads. A failure (no
    // such hash type, no thread) leaves the object idle: the check hashes.
    HRESULT Start(int fd, uint64_t size);
    // The file's bytes [0, bytes) are written and final: their chunks may be
    // hashed from now on.
    void Ready(uint64_t bytes);
    // Waits for the last chunk, then offers the digests for the file as it is
    // now. Call once the file, its data and its metadata, is complete.
    HRESULT Offer();

private:
    struct Job;
    void Stop();
    Job* job_ = nullptr;
};
