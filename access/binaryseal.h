// The binary seal: a message-authentication tag (HMAC) over a block of bytes,
// computed by the crypto service under a key that the caller holds, and the
// tagged record that stores it (CVQBinarySeal, iVQBinarySeal).
//
// Two modes. Plain mode computes the tag with the caller's key itself and the
// record holds only the tag. Seal-key mode makes a seal key of its own (a
// random secret as long as the caller's key), keeps it wrapped under the
// caller's key in the record, and computes the tag with it; the record also
// names the wrapping key, so a check can tell a record sealed under another
// key from changed data. The mode must be set before Decode.
//
// The free functions serve the other seals of the system: the control file's
// wrapped seal key (GenerateWrappedSealKey), the container's unwrap of it
// (UnwrapSealKey) and the keyed tags of the container seals and the catalogue
// (ComputeSealTag). Tags are compared in constant time.
#pragma once

#include <cstdint>

#include "access/ctlobject.h"
#include "access/enckey.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// Status codes of the seal.
constexpr HRESULT E_VQ_VQKI_SEAL_NO_KEY_HANDLE = static_cast<HRESULT>(0x807A0287u);
constexpr HRESULT E_VQ_VQKI_SEAL_MISSING = static_cast<HRESULT>(0x807A0288u);
constexpr HRESULT E_VQ_VQKI_SEAL_MISMATCH = static_cast<HRESULT>(0x807A0289u);

// Seal types (the MAC), and the second numbering of the same MACs that the
// size query and the crypto service also accept.
constexpr uint32_t kSealTypeHmacSha1 = 51;
constexpr uint32_t kSealTypeHmacSha256 = 52;
constexpr uint32_t kSealTypeHmacSha512 = 53;

// States of GetState.
constexpr uint32_t kSealStateNotEvaluated = 0;
constexpr uint32_t kSealStateNoSeal = 1;
constexpr uint32_t kSealStateValid = 2;
constexpr uint32_t kSealStateMismatch = 3;

// Record tags (all must-understand).
constexpr uint16_t kTagSealVersion = 0x8010;       // u32, exactly 1
constexpr uint16_t kTagSealKeyRecord = 0x8011;     // nested, 0..1 (seal-key mode)
constexpr uint16_t kTagSealTagRecord = 0x8012;     // nested, exactly 1
constexpr uint16_t kTagSealWrappedKey = 0x8020;    // bytes
constexpr uint16_t kTagSealWrapAlgorithm = 0x8021; // u32
constexpr uint16_t kTagSealWrapIv = 0x8022;        // bytes
constexpr uint16_t kTagSealKeyId = 0x8023;         // GUID
constexpr uint16_t kTagSealKeySize = 0x8024;       // u32, 0..1
constexpr uint16_t kTagSealWrappingKeyId = 0x8025; // GUID
constexpr uint16_t kTagSealValue = 0x8030;         // bytes
constexpr uint16_t kTagSealType = 0x8031;          // u32, 0..1 (seal-key mode)

struct iVQBinarySeal : public virtual IUnknown {
    virtual HRESULT SetSealKeyMode(BOOL flag) = 0;
    // Seal-key mode: makes and wraps a new seal key under key.
    virtual HRESULT GenerateSealKey(IVQCA* service, iEncryptionKey* key) = 0;
    virtual HRESULT SealWithSealKey(IVQCA* service, iEncryptionKey* key, CountedString data) = 0;
    virtual HRESULT Seal(IVQCA* service, iEncryptionKey* key, CountedString data) = 0;
    virtual HRESULT VerifyWithSealKey(IVQCA* service, iEncryptionKey* key, CountedString data) = 0;
    virtual HRESULT Verify(IVQCA* service, iEncryptionKey* key, CountedString data) = 0;
    // A kSealState* value (not a status).
    virtual uint32_t GetState() = 0;
    virtual HRESULT Clone(iVQBinarySeal** seal) = 0;
    // TRUE when there is no seal value or it is empty.
    virtual BOOL IsEmpty() = 0;
    // 51, 52 or 53; E_VQ_CRYPTO_MECH_INVALID for others (the type is kept).
    virtual HRESULT SetSealType(uint32_t type) = 0;
    virtual HRESULT GetSealType(uint32_t* type) = 0;
    // The seal value's length, or the tag length of the seal type.
    virtual HRESULT GetSealSize(uint32_t* size) = 0;
    // Zeroes the seal value in place, or makes a zero value of the tag's
    // length, so that a record can be written before its tag is known.
    virtual HRESULT ResetSealValue() = 0;
};

// A new seal in plain mode, version 1, without value, with one reference.
HRESULT CreateBinarySeal(iVQBinarySeal** seal);

// Keyed tag of data with seal hash type 2 (SHA-1), 3 (SHA-256) or 4 (SHA-512).
// Mechanism 51..53 first; when the service refuses it as unsupported, once
// more with 31..33.
HRESULT ComputeSealTag(IVQCA* service, KEY_HANDLE key, uint32_t hashType, CountedString data,
                       CountedString* tag);
// The service's HMAC of data under key with the mechanism id (31..33, 51..53).
HRESULT ComputeSealMac(IVQCA* service, KEY_HANDLE key, uint32_t mechanismId, CountedString data,
                       CountedString* tag);
// A new random seal key as long as key, wrapped under key. Every output may be
// null; a handle not asked for is released. Nothing is handed out on failure.
HRESULT GenerateWrappedSealKey(IVQCA* service, iEncryptionKey* key, KEY_HANDLE* handle,
                               CountedString* wrapped, CountedString* iv, uint32_t* wrapAlgorithm,
                               GUID* sealKeyId);
// The handle of a seal key wrapped under key (size: key's GetKeySize).
HRESULT UnwrapSealKey(IVQCA* service, iEncryptionKey* key, CountedString wrapped,
                      uint32_t wrapAlgorithm, CountedString iv, const GUID* sealKeyId,
                      KEY_HANDLE* handle);
// As UnwrapSealKey with an explicit seal key size (0: key's GetKeySize).
HRESULT UnwrapSealKeyOfSize(IVQCA* service, iEncryptionKey* key, CountedString wrapped,
                            uint32_t wrapAlgorithm, CountedString iv, uint32_t sealKeySize,
                            const GUID* sealKeyId, KEY_HANDLE* handle);
