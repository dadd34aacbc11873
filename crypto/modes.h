// The confidentiality modes of the core over any block cipher descriptor: ECB,
// CBC, CBC with padding, CBC with a stream-like last block, CBC with ciphertext
// stealing (the arrangement that always swaps the last two blocks), and the RC4
// stream mode. Each exists as a descriptor form and as a by-id form that looks
// the cipher up by algorithm id (ARG when the lookup fails).
//
// The IV is an input only: a caller that continues a chain passes the last
// ciphertext block itself. Input and output may be the same buffer. No mode
// allocates or locks; the scratch blocks live on the stack, which limits the
// block size to 128 bytes (and the chaining XORs to multiples of 8 bytes).
#pragma once

#include <cstdint>

#include "crypto/descriptors.h"

// ---- ECB ----
CryptoResult EcbEncrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                        uint32_t inputLength, uint8_t* output, uint32_t outputLength);
CryptoResult EcbDecrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                        uint32_t inputLength, uint8_t* output, uint32_t outputLength);
CryptoResult EcbEncryptById(uint32_t algorithm, void* key, const uint8_t* input,
                            uint32_t inputLength, uint8_t* output, uint32_t outputLength);
CryptoResult EcbDecryptById(uint32_t algorithm, void* key, const uint8_t* input,
                            uint32_t inputLength, uint8_t* output, uint32_t outputLength);

// ---- CBC ----
// Encryption answers DATA for an input that is not a multiple of the block
// size; decryption answers ARG for it.
CryptoResult CbcEncrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                        uint32_t inputLength, const uint8_t* iv, uint32_t ivLength, uint8_t* output,
                        uint32_t outputLength);
CryptoResult CbcDecrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                        uint32_t inputLength, const uint8_t* iv, uint32_t ivLength, uint8_t* output,
                        uint32_t outputLength);
CryptoResult CbcEncryptById(uint32_t algorithm, void* key, const uint8_t* input,
                            uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                            uint8_t* output, uint32_t outputLength);
CryptoResult CbcDecryptById(uint32_t algorithm, void* key, const uint8_t* input,
                            uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                            uint8_t* output, uint32_t outputLength);

// ---- CBC with PKCS#7-style padding ----
// outputLength holds the capacity on entry and the bytes written on success.
// Encryption always adds 1..bs bytes, so an empty input is refused. Decryption
// verifies the padding before it writes any output byte (DATA when it is bad).
CryptoResult CbcPadEncrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                           uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                           uint8_t* output, uint32_t* outputLength);
CryptoResult CbcPadDecrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                           uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                           uint8_t* output, uint32_t* outputLength);
CryptoResult CbcPadEncryptById(uint32_t algorithm, void* key, const uint8_t* input,
                               uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                               uint8_t* output, uint32_t* outputLength);
CryptoResult CbcPadDecryptById(uint32_t algorithm, void* key, const uint8_t* input,
                               uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                               uint8_t* output, uint32_t* outputLength);

// ---- CBC with a stream tail ----
// Whole blocks are CBC; a final partial block is XORed with the encryption of
// the last whole ciphertext block (or of the IV), in both directions.
CryptoResult CbcStreamEncrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                              uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                              uint8_t* output, uint32_t outputLength);
CryptoResult CbcStreamDecrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                              uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                              uint8_t* output, uint32_t outputLength);
CryptoResult CbcStreamEncryptById(uint32_t algorithm, void* key, const uint8_t* input,
                                  uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                                  uint8_t* output, uint32_t outputLength);
CryptoResult CbcStreamDecryptById(uint32_t algorithm, void* key, const uint8_t* input,
                                  uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                                  uint8_t* output, uint32_t outputLength);

// ---- CBC with ciphertext stealing ----
// Inputs longer than one block keep their length and always have their last
// two blocks swapped; an input shorter than a block is enciphered as with the
// stream tail, one of exactly a block as one CBC block.
CryptoResult CbcCtsEncrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                           uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                           uint8_t* output, uint32_t outputLength);
CryptoResult CbcCtsDecrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                           uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                           uint8_t* output, uint32_t outputLength);
CryptoResult CbcCtsEncryptById(uint32_t algorithm, void* key, const uint8_t* input,
                               uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                               uint8_t* output, uint32_t outputLength);
CryptoResult CbcCtsDecryptById(uint32_t algorithm, void* key, const uint8_t* input,
                               uint32_t inputLength, const uint8_t* iv, uint32_t ivLength,
                               uint8_t* output, uint32_t outputLength);

// ---- RC4 ----
// Only the RC4 descriptor itself (compared by identity) and algorithm 6 are
// accepted; every call starts the keystream afresh.
CryptoResult StreamEncrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                           uint32_t inputLength, uint8_t* output, uint32_t outputLength);
CryptoResult StreamDecrypt(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                           uint32_t inputLength, uint8_t* output, uint32_t outputLength);
CryptoResult StreamEncryptById(uint32_t algorithm, void* key, const uint8_t* input,
                               uint32_t inputLength, uint8_t* output, uint32_t outputLength);
CryptoResult StreamDecryptById(uint32_t algorithm, void* key, const uint8_t* input,
                               uint32_t inputLength, uint8_t* output, uint32_t outputLength);

// ---- GCM ----
// The core's authenticated encryption (12-byte IV, 16-byte tag) over a 16-byte
// block cipher looked up by id, with a key schedule of that cipher. Decryption
// checks the tag before it writes any plaintext: DATA, and nothing written,
// when the tag, the ciphertext or the additional data were changed.
CryptoResult GcmEncryptById(uint32_t algorithm, void* key, const uint8_t* plaintext,
                            uint32_t length, const uint8_t* aad, uint32_t aadLength,
                            const uint8_t* iv, uint32_t ivLength, uint8_t* ciphertext, uint8_t* tag,
                            uint32_t tagLength);
CryptoResult GcmDecryptById(uint32_t algorithm, void* key, const uint8_t* ciphertext,
                            uint32_t length, const uint8_t* tag, uint32_t tagLength,
                            const uint8_t* aad, uint32_t aadLength, const uint8_t* iv,
                            uint32_t ivLength, uint8_t* plaintext);
