// AES with the processor's AES instructions (AES-NI), over the same key
// record and round-key layout as the table implementation: the schedules
// keep their words and their scrambled slots, and these functions load the
// round keys into registers once per call. Only AES itself calls them, and
// only for keys made while the processor offered the instructions.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstddef>
#include <cstdint>

struct AesKey;
struct GhashClmulKey;

// The key-schedule helpers: SubWord of one word, and InvMixColumns of one
// round key of four words (both in the schedule's word form).
uint32_t AesNiSubWord(uint32_t word);
void AesNiInvMixColumns(const uint32_t* in, uint32_t* out);

void AesNiEncryptBlocks(const AesKey* key, const uint8_t* input, uint8_t* output, size_t count);
void AesNiDecryptBlocks(const AesKey* key, const uint8_t* input, uint8_t* output, size_t count);
void AesNiCbcEncrypt(const AesKey* key, const uint8_t* input, uint8_t* output, size_t count,
                     uint8_t* chain);
void AesNiCbcDecrypt(const AesKey* key, const uint8_t* input, uint8_t* output, size_t count,
                     uint8_t* chain);
void AesNiCbcEncryptStreams(const AesKey* key, const uint8_t* input, uint8_t* output, size_t count,
                            size_t streams, const uint8_t* ivs);
void AesNiXts(const AesKey* key, bool encrypt, const uint8_t* input, uint8_t* output, size_t count,
              uint8_t* tweak);
void AesNiCtr32(const AesKey* key, const uint8_t* input, uint8_t* output, size_t count,
                uint8_t* counter);
// GCM encryption of count whole blocks in one pass, for processors with
// PCLMULQDQ as well: counter mode as AesNiCtr32, and each ciphertext block
// folded into the running hash y (16 bytes) while the next blocks are
// enciphered.
void AesNiGcmEncrypt(const AesKey* key, const GhashClmulKey* hashKey, const uint8_t* input,
                     uint8_t* output, size_t count, uint8_t* counter, uint8_t* y);
// The same with VAES and AVX2 (keys whose accelerated value is 2).
void AesVaesGcmEncrypt(const AesKey* key, const GhashClmulKey* hashKey, const uint8_t* input,
                       uint8_t* output, size_t count, uint8_t* counter, uint8_t* y);
