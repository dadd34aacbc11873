// The sector entries of the function table: the data path of every container
// file stream. A buffer is enciphered in units of one sector so that any
// sector can be rewritten alone. In the CBC family each sector has its own IV,
// the block encryption of the stream's IV base with the sector number
// (64-bit, little-endian) XORed into its first eight bytes; in XTS the sector
// number is the data-unit number. These bytes are stored in containers: the
// IV rule, the chunking and the tail rules are part of the container format.
//
// Nothing here allocates or draws random bytes; the only extra cost per
// sector is the block encryption of its IV (none in XTS).
#include <algorithm>

#include "crypto/cryptofunctions.h"
#include "crypto/internal/symentries.h"
#include "crypto/internal/xts.h"
#include "crypto/modes.h"
#include "crypto/sha256.h"

using namespace symentry;

namespace {

constexpr uint32_t kMaxSectorBlock = 64;

// A block of the sector IV that is cleared whatever way the entry leaves.
class IvBlock {
public:
    IvBlock() = default;
    ~IvBlock() { WipeBuffer(bytes, sizeof bytes); }
    IvBlock(const IvBlock&) = delete;
    IvBlock& operator=(const IvBlock&) = delete;
    uint8_t bytes[kMaxSectorBlock] = {};
};

// IV base with the sector number XORed into its first eight bytes.
void MixSectorNumber(const uint8_t* ivBase, uint32_t b, uint64_t sector, uint8_t* block) {
    memcpy(block, ivBase, b);
    for (int i = 0; i < 8; ++i)
        block[i] ^= static_cast<uint8_t>(sector >> (8 * i));
}

// The sector IV: always the cipher's encryption direction.
HRESULT SectorIv(const CipherDescriptor* cipher, void* schedule, const uint8_t* ivBase, uint32_t b,
                 uint64_t sector, uint8_t* block) {
    MixSectorNumber(ivBase, b, sector, block);
    return cipher->encrypt(schedule, block, block, b) == CryptoResult::OK ? S_OK : E_FAIL;
}

HRESULT BlockCipherOf(uint32_t mechanism, const CipherDescriptor** cipher, uint32_t* b) {
    const HRESULT hr = GetCipherDescriptor(MechanismAlgorithm(mechanism), cipher);
    if (FAILED(hr))
        return hr;
    if (!*cipher || (*cipher)->kind != CRYPTO_KIND_BLOCK_CIPHER || !(*cipher)->blockSize)
        return E_VQ_CRYPTO_MECH_INVALID;
    *b = (*cipher)->blockSize();
    // The sector number fills eight bytes of the IV block.
    if (*b < 8 || *b > kMaxSectorBlock)
        return E_VQ_CRYPTO_MECH_INVALID;
    return S_OK;
}

bool IsDoubleKey(uint32_t keyType) {
    return (keyType & (CRYPTO_KEYTYPE_SYM | CRYPTO_KEYFLAG_DOUBLE)) ==
           (CRYPTO_KEYTYPE_SYM | CRYPTO_KEYFLAG_DOUBLE);
}

HRESULT ProcessSectors(bool encrypt, uint32_t mechanism, uint64_t key, uint64_t firstSector,
                       uint32_t sectorSize, const uint8_t* ivBase, uint32_t ivBaseLength,
                       const uint8_t* input, uint32_t inputLength, uint8_t* output,
                       uint32_t outputLength) {
    if (outputLength != inputLength || (inputLength != 0 && (!input || !output)))
        return E_INVALIDARG;
    const CipherDescriptor* cipher = nullptr;
    uint32_t b = 0;
    HRESULT hr = BlockCipherOf(mechanism, &cipher, &b);
    if (FAILED(hr))
        return hr;
    // A sector size of 0 would never advance through the buffer.
    if (sectorSize == 0 || sectorSize % b != 0)
        return E_INVALIDARG;
    KeyRef object;
    hr = object.Lookup(key);
    if (FAILED(hr))
        return hr;
    if (KeyTypeAlgorithm(object->keyType) != MechanismAlgorithm(mechanism))
        return E_VQ_CRYPTO_KEYTYPE_INVALID;

    const uint32_t mode = MechanismMode(mechanism);
    const bool xts = mode == CRYPTO_MODE_XTS;
    switch (mode) {
    case CRYPTO_MODE_CBC:
    case CRYPTO_MODE_CBC_STREAM:
    case CRYPTO_MODE_CBC_CTS:
        if (mode == CRYPTO_MODE_CBC && inputLength % b != 0)
            return E_INVALIDARG;
        if (!IsPlainSecretKey(object->keyType))
            return E_VQ_CRYPTO_KEYTYPE_INVALID;
        if (ivBaseLength != b)
            return E_VQ_CRYPTO_IVLEN_INVALID;
        if (!ivBase)
            return E_INVALIDARG;
        break;
    case CRYPTO_MODE_XTS: {
        const uint32_t rest = inputLength % sectorSize;
        if (rest != 0 && rest < b)
            return E_INVALIDARG;
        if (!IsDoubleKey(object->keyType))
            return E_VQ_CRYPTO_KEYTYPE_INVALID;
        if (ivBaseLength != 0)
            return E_VQ_CRYPTO_IVLEN_INVALID;
        break;
    }
    default:
        return E_VQ_CRYPTO_MECH_INVALID;
    }

    IvBlock iv;
    uint64_t sector = firstSector;
    for (uint32_t offset = 0; offset < inputLength; ++sector) {
        const uint32_t chunk = std::min(inputLength - offset, sectorSize);
        const uint8_t* in = input + offset;
        uint8_t* out = output + offset;
        CryptoResult result;
        if (xts) {
            result = (encrypt ? XtsEncrypt : XtsDecrypt)(
                cipher, object->schedule, object->secondSchedule, sector, in, out, chunk);
        } else {
            hr = SectorIv(cipher, object->schedule, ivBase, b, sector, iv.bytes);
            if (FAILED(hr))
                return hr;
            if (mode == CRYPTO_MODE_CBC_CTS && chunk >= b)
                result = (encrypt ? CbcCtsEncrypt : CbcCtsDecrypt)(cipher, object->schedule, in,
                                                                   chunk, iv.bytes, b, out, chunk);
            else if (mode == CRYPTO_MODE_CBC)
                result = (encrypt ? CbcEncrypt : CbcDecrypt)(cipher, object->schedule, in, chunk,
                                                             iv.bytes, b, out, chunk);
            else
                result = (encrypt ? CbcStreamEncrypt : CbcStreamDecrypt)(
                    cipher, object->schedule, in, chunk, iv.bytes, b, out, chunk);
        }
        if (result != CryptoResult::OK)
            return E_FAIL;
        offset += chunk;
    }
    return S_OK;
}

// One unit of the sector stream through the one-buffer dispatchers.
HRESULT StreamUnit(bool encrypt, uint32_t mode, const CipherDescriptor* cipher, void* schedule,
                   const uint8_t* ivBase, uint32_t b, uint64_t sector, const uint8_t* input,
                   uint32_t length, uint8_t* output, uint8_t* ivBlock) {
    HRESULT hr = SectorIv(cipher, schedule, ivBase, b, sector, ivBlock);
    if (FAILED(hr))
        return hr;
    uint32_t written = length;
    return (encrypt ? EncryptDispatch : DecryptDispatch)(mode, cipher, schedule, input, length,
                                                         ivBlock, b, output, &written);
}

// An input shorter than one block at sector 0 is XORed with the block
// encryption of SHA-256(context), truncated to the block, XORed with the IV
// base (and the sector number). The same in both directions.
HRESULT ShortInput(const CipherDescriptor* cipher, void* schedule, const uint8_t* ivBase,
                   uint32_t b, uint64_t sector, const uint8_t* context, uint32_t contextLength,
                   const uint8_t* input, uint32_t length, uint8_t* output, uint8_t* block) {
    uint8_t digest[32];
    if (b > sizeof digest || Sha256Digest(context, contextLength, digest) != CryptoResult::OK)
        return E_FAIL;
    MixSectorNumber(ivBase, b, sector, block);
    for (uint32_t i = 0; i < b; ++i)
        block[i] ^= digest[i];
    ZeroBuffer(digest, sizeof digest);
    if (cipher->encrypt(schedule, block, block, b) != CryptoResult::OK)
        return E_FAIL;
    for (uint32_t i = 0; i < length; ++i)
        output[i] = input[i] ^ block[i];
    return S_OK;
}

HRESULT ProcessSectorStream(bool encrypt, uint32_t mechanism, uint64_t key, uint64_t firstSector,
                            uint32_t sectorSize, const uint8_t* ivBase, uint32_t ivBaseLength,
                            const uint8_t* context, uint32_t contextLength, const uint8_t* input,
                            uint32_t inputLength, uint8_t* output) {
    if ((inputLength != 0 && (!input || !output)) || (!context && contextLength != 0) ||
        sectorSize == 0)
        return E_INVALIDARG;
    const CipherDescriptor* cipher = nullptr;
    uint32_t b = 0;
    HRESULT hr = BlockCipherOf(mechanism, &cipher, &b);
    if (FAILED(hr))
        return hr;
    if (ivBaseLength != b)
        return E_VQ_CRYPTO_IVLEN_INVALID;
    if (!ivBase)
        return E_INVALIDARG;

    uint32_t mode = MechanismMode(mechanism);
    const bool tailRules = mode == CRYPTO_MODE_SECTOR;
    if (tailRules)
        mode = CRYPTO_MODE_CBC_CTS;
    else if (mode != CRYPTO_MODE_CBC && mode != CRYPTO_MODE_CBC_STREAM &&
             mode != CRYPTO_MODE_CBC_CTS)
        return E_VQ_CRYPTO_MECH_INVALID;

    uint32_t fullSectors = inputLength / sectorSize;
    uint32_t last = inputLength % sectorSize; // bytes after the full sectors
    bool shortInput = false;
    if (tailRules && last != 0 && last < b) {
        if (inputLength > sectorSize) {
            // The short tail joins the last full sector as one unit.
            --fullSectors;
            last += sectorSize;
        } else {
            if (firstSector != 0 || contextLength == 0)
                return E_VQ_CRYPTO_IVLEN_INVALID;
            shortInput = true;
        }
    }

    KeyRef object;
    hr = object.Lookup(key);
    if (FAILED(hr))
        return hr;
    if (KeyTypeAlgorithm(object->keyType) != MechanismAlgorithm(mechanism))
        return E_VQ_CRYPTO_KEYTYPE_INVALID;

    IvBlock iv;
    uint64_t sector = firstSector;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < fullSectors; ++i, ++sector, offset += sectorSize) {
        hr = StreamUnit(encrypt, mode, cipher, object->schedule, ivBase, b, sector, input + offset,
                        sectorSize, output + offset, iv.bytes);
        if (FAILED(hr))
            return hr;
    }
    if (last == 0)
        return S_OK;
    if (shortInput)
        return ShortInput(cipher, object->schedule, ivBase, b, sector, context, contextLength,
                          input + offset, last, output + offset, iv.bytes);
    return StreamUnit(encrypt, mode, cipher, object->schedule, ivBase, b, sector, input + offset,
                      last, output + offset, iv.bytes);
}

} // namespace

HRESULT CryptEncryptSectors(uint32_t mechanism, uint64_t key, uint64_t firstSector,
                            uint32_t sectorSize, const uint8_t* ivBase, uint32_t ivBaseLength,
                            const uint8_t* input, uint32_t inputLength, uint8_t* output,
                            uint32_t outputLength) {
    return ProcessSectors(true, mechanism, key, firstSector, sectorSize, ivBase, ivBaseLength,
                          input, inputLength, output, outputLength);
}

HRESULT CryptDecryptSectors(uint32_t mechanism, uint64_t key, uint64_t firstSector,
                            uint32_t sectorSize, const uint8_t* ivBase, uint32_t ivBaseLength,
                            const uint8_t* input, uint32_t inputLength, uint8_t* output,
                            uint32_t outputLength) {
    return ProcessSectors(false, mechanism, key, firstSector, sectorSize, ivBase, ivBaseLength,
                          input, inputLength, output, outputLength);
}

HRESULT CryptEncryptSectorStream(uint32_t mechanism, uint64_t key, uint64_t firstSector,
                                 uint32_t sectorSize, const uint8_t* ivBase, uint32_t ivBaseLength,
                                 const uint8_t* context, uint32_t contextLength,
                                 const uint8_t* input, uint32_t inputLength, uint8_t* output) {
    return ProcessSectorStream(true, mechanism, key, firstSector, sectorSize, ivBase, ivBaseLength,
                               context, contextLength, input, inputLength, output);
}

HRESULT CryptDecryptSectorStream(uint32_t mechanism, uint64_t key, uint64_t firstSector,
                                 uint32_t sectorSize, const uint8_t* ivBase, uint32_t ivBaseLength,
                                 const uint8_t* context, uint32_t contextLength,
                                 const uint8_t* input, uint32_t inputLength, uint8_t* output) {
    return ProcessSectorStream(false, mechanism, key, firstSector, sectorSize, ivBase, ivBaseLength,
                               context, contextLength, input, inputLength, output);
}
