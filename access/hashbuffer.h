// Digests of byte buffers by the hash types of access-control data (1 MD5,
// 2 SHA-1, 3 SHA-256, 4 SHA-512), computed with the cryptographic core's hash
// descriptors.
#pragma once

#include <cstdint>

#include "runtime/types.h"

constexpr uint32_t kHashTypeMd5 = 1;
constexpr uint32_t kHashTypeSha1 = 2;
constexpr uint32_t kHashTypeSha256 = 3;
constexpr uint32_t kHashTypeSha512 = 4;

// The digest of length bytes as a new heap buffer (free with free) and its
// size; outputs are written only on success. E_VQ_CRYPTO_MECH_INVALID for
// another type, E_UNEXPECTED when the core has no such hash, E_OUTOFMEMORY,
// E_FAIL when hashing fails. NULL data or a length of 0 is reported as misuse;
// the digest of no bytes is then computed (NULL data with a length is refused
// with E_INVALIDARG).
HRESULT HashBufferByType(uint32_t type, const BYTE* data, uint32_t length, BYTE** digest,
                         uint32_t* digestSize);

// HashBufferByType with the type the policy HashAlgorithm names; type
// (optional) receives the type used.
HRESULT HashBufferByPolicy(const BYTE* data, uint32_t length, BYTE** digest, uint32_t* digestSize,
                           uint32_t* type);

// The digest length of a hash type, read from the core's hash descriptor.
// E_VQ_CRYPTO_MECH_INVALID for another type, E_FAIL when the core has no such
// hash.
HRESULT GetHashTypeDigestSize(uint32_t type, uint32_t* size);

// Hands HashBufferByType to the watermark check of the application settings.
// Call once at start-up.
void RegisterWatermarkHash();
