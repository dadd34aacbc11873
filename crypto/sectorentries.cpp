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
// Full sectors are taken in groups this large where the cipher offers
// many-block runs: their IVs in one run, and in encryption their CBC chains
// side by side.
constexpr uint32_t kSectorGroup = 8;

// Blocks of sector IVs that are cleared whatever way the entry leaves.
template <uint32_t kBlocks> class IvBlocks {
public:
    IvBlocks() = default;
    ~IvBlocks() { WipeBuffer(bytes, sizeof bytes); }
    IvBlocks(const IvBlocks&) = delete;
    IvBlocks& operator=(const IvBlocks&) = delete;
    uint8_t bytes[kBlocks * kMaxSectorBlock] = {};
};
using IvBlock = IvBlocks<1>;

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
    return PrimitiveStatus(cipher->encrypt(schedule, block, block, b));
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

// count full sectors of the CBC family from sector on. Their IVs are made in
// one run; encryption then runs the sectors' CBC chains side by side (the
// chain is serial within a sector, never across sectors), and ciphertext
// stealing, with a sector a whole number of blocks, is CBC with the last two
// blocks swapped. Decryption is parallel within a sector already.
HRESULT SectorGroup(bool encrypt, uint32_t mode, const CipherRuns* runs, void* schedule,
                    const uint8_t* ivBase, uint32_t b, uint64_t sector, uint32_t sectorSize,
                    uint32_t count, const uint8_t* input, uint8_t* output, uint8_t* ivs) {
    for (uint32_t i = 0; i < count; ++i)
        MixSectorNumber(ivBase, b, sector + i, ivs + i * b);
    if (runs->encryptBlocks(schedule, ivs, ivs, count) != CryptoResult::OK)
        return E_FAIL;
    const bool steal = mode == CRYPTO_MODE_CBC_CTS && sectorSize > b;
    if (encrypt) {
        if (runs->cbcEncryptStreams(schedule, input, output, sectorSize / b, count, ivs) !=
            CryptoResult::OK)
            return E_FAIL;
        if (steal) {
            uint8_t swap[kMaxSectorBlock];
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t* last = output + (i + 1) * sectorSize - b;
                memcpy(swap, last, b);
                memcpy(last, last - b, b);
                memcpy(last - b, swap, b);
            }
        }
        return S_OK;
    }
    // Decryption: CBC, with stealing the last two ciphertext blocks taken
    // back in their chain order first (from a copy: the output may be the
    // input).
    const uint32_t blocks = sectorSize / b;
    uint8_t chain[kMaxSectorBlock], last[2 * kMaxSectorBlock];
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* in = input + i * sectorSize;
        uint8_t* out = output + i * sectorSize;
        memcpy(chain, ivs + i * b, b);
        CryptoResult result;
        if (steal) {
            memcpy(last, in + (blocks - 1) * b, b);
            memcpy(last + b, in + (blocks - 2) * b, b);
            result = runs->cbcDecrypt(schedule, in, out, blocks - 2, chain);
            if (result == CryptoResult::OK)
                result = runs->cbcDecrypt(schedule, last, out + (blocks - 2) * b, 2, chain);
        } else {
            result = runs->cbcDecrypt(schedule, in, out, blocks, chain);
        }
        if (result != CryptoResult::OK)
            return E_FAIL;
    }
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
    uint32_t offset = 0;
    const CipherRuns* runs = RunsOf(cipher, b);
    if (xts && runs && b == 16 && runs->encryptBlocks && runs->xtsEncrypt && runs->xtsDecrypt) {
        // Full sectors eight at a time: their tweaks in one run under the
        // tweak key, then each sector's blocks in one run (no stealing: the
        // sector size is a whole number of blocks).
        IvBlocks<kSectorGroup> tweaks;
        const uint32_t fullSectors = inputLength / sectorSize;
        for (uint32_t done = 0; done < fullSectors;) {
            const uint32_t count = std::min(fullSectors - done, kSectorGroup);
            // The data-unit number, 128-bit little-endian.
            ZeroBuffer(tweaks.bytes, 16 * count);
            for (uint32_t i = 0; i < count; ++i)
                for (int k = 0; k < 8; ++k)
                    tweaks.bytes[16 * i + k] = static_cast<uint8_t>((sector + i) >> (8 * k));
            if (runs->encryptBlocks(object->secondSchedule, tweaks.bytes, tweaks.bytes, count) !=
                CryptoResult::OK)
                return E_FAIL;
            for (uint32_t i = 0; i < count; ++i, offset += sectorSize)
                if ((encrypt ? runs->xtsEncrypt : runs->xtsDecrypt)(
                        object->schedule, input + offset, output + offset, sectorSize / 16,
                        tweaks.bytes + 16 * i) != CryptoResult::OK)
                    return E_FAIL;
            done += count;
            sector += count;
        }
    } else if (!xts && runs && runs->encryptBlocks && runs->cbcEncryptStreams && runs->cbcDecrypt) {
        IvBlocks<kSectorGroup> ivs;
        const uint32_t fullSectors = inputLength / sectorSize;
        for (uint32_t done = 0; done < fullSectors;) {
            const uint32_t count = std::min(fullSectors - done, kSectorGroup);
            hr = SectorGroup(encrypt, mode, runs, object->schedule, ivBase, b, sector, sectorSize,
                             count, input + offset, output + offset, ivs.bytes);
            if (FAILED(hr))
                return hr;
            done += count;
            sector += count;
            offset += count * sectorSize;
        }
    }
    for (; offset < inputLength; ++sector) {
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
            return PrimitiveStatus(result);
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
    if (b > sizeof digest)
        return E_FAIL;
    const CryptoResult digested = Sha256Digest(context, contextLength, digest);
    if (digested != CryptoResult::OK)
        return PrimitiveStatus(digested);
    MixSectorNumber(ivBase, b, sector, block);
    for (uint32_t i = 0; i < b; ++i)
        block[i] ^= digest[i];
    ZeroBuffer(digest, sizeof digest);
    const CryptoResult enciphered = cipher->encrypt(schedule, block, block, b);
    if (enciphered != CryptoResult::OK)
        return PrimitiveStatus(enciphered);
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
