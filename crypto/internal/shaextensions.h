// SHA-1 and SHA-256 compression with the processor's SHA extensions. Only
// for callers that have seen the feature in GetCpuFeatures() (through
// Sha1ChooseCompress / Sha256ChooseCompress or the hash block tables).
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
void Sha1CompressBlocksShaNi(uint32_t state[5], const uint8_t* blocks, size_t count);
void Sha256CompressBlocksShaNi(uint32_t state[8], const uint8_t* blocks, size_t count);
void Sha256CompressBlocksShaNiTwo(uint32_t state0[8], const uint8_t* blocks0, uint32_t state1[8],
                                  const uint8_t* blocks1, size_t count);
#endif
