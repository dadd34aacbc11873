// Hash_DRBG, HMAC_DRBG and CTR_DRBG (SP 800-90A sections 10.1.1, 10.1.2,
// 10.2.1 with the derivation function of 10.3.2).
//
// Each state is one allocation: the record followed by its buffers, so that a
// failed instantiate has only one thing to give back and free wipes it all.
#include "crypto/internal/drbg.h"

#include <cstring>

#include "crypto/aes.h"
#include "crypto/hmac.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"

namespace {

// The longest Hash_DRBG seed length accepted, the value passed for SHA-512 below. It also sizes
// reseed's stack buffer.
constexpr uint32_t kMaxHashSeedLength = 111;
// Bounds on CTR_DRBG block and key lengths. Instantiate checks them, so the stack arrays sized by
// them fit every accepted cipher.
constexpr uint32_t kMaxCtrBlock = 32;
constexpr uint32_t kMaxCtrKey = 32;

// A piece with a null pointer gets length zero whatever length was passed, so every consumer that
// tests lengths skips absent inputs.
DrbgInput Input(const uint8_t* a = nullptr, uint32_t aLength = 0, const uint8_t* b = nullptr,
                uint32_t bLength = 0, const uint8_t* c = nullptr, uint32_t cLength = 0) {
    DrbgInput input{{a, b, c}, {a ? aLength : 0, b ? bLength : 0, c ? cLength : 0}};
    return input;
}

// The total is the L field in CtrDrbgBcc, and zero here makes HMAC_DRBG skip its second round.
uint32_t InputLength(const DrbgInput& input) {
    return input.length[0] + input.length[1] + input.length[2];
}

// Zeroed, so HMAC_DRBG's Key and CTR_DRBG's V start as zero bytes without further code.
void* AllocateState(const CryptoAllocator* allocator, size_t size) {
    void* state = CryptoAlloc(allocator, size);
    if (state)
        ZeroBuffer(state, size);
    return state;
}

// size must equal the allocated size, since the whole span is wiped. Each free function recomputes
// it from the state's fields.
void ReleaseState(const CryptoAllocator* allocator, void* state, size_t size) {
    WipeBuffer(state, size);
    CryptoFree(allocator, state);
}

// The reseed counter starts at 1. firstBlock marks that the continuous test still needs its
// priming block.
void InitControl(DrbgControl* control, uint8_t continuousTest) {
    control->continuousTest = continuousTest ? 1 : 0;
    control->error = 0;
    control->firstBlock = 1;
    control->reseedCounter = 1;
}

// The checks that open reseed (error) and generate (all three).
CryptoResult CheckGenerate(const DrbgControl& control, uint32_t count, const uint8_t* output) {
    // A latched error blocks all further output, and reseed refuses too, until the state is freed.
    if (control.error)
        return CryptoResult::DATA;
    // reseedCounter is signed. Incrementing past 2147483647 turns it negative, which stops
    // generation here until a reseed sets it back to 1.
    if (control.reseedCounter < 0)
        return CryptoResult::OVER;
    // count zero is allowed with a null output. These failures return before Fail, so they do not
    // latch the error.
    if (count > kDrbgMaxRequest || (count && !output))
        return CryptoResult::ARG;
    return CryptoResult::OK;
}

void CountGenerate(DrbgControl* control) {
    // Incremented through unsigned arithmetic so that the wrap is defined: 2147483647 becomes
    // -2147483648.
    control->reseedCounter =
        static_cast<int32_t>(static_cast<uint32_t>(control->reseedCounter) + 1u);
}

// The continuous test on one fresh block: DATA when it repeats the previous
// block, which it then replaces.
CryptoResult ContinuousTest(DrbgControl* control, uint8_t* previous, const uint8_t* block,
                            uint32_t length) {
    // With the test off, previous may be null and is never touched.
    if (!control->continuousTest)
        return CryptoResult::OK;
    // On a repeat, previous keeps its old value and the caller's Fail latches the error.
    if (memcmp(previous, block, length) == 0)
        return CryptoResult::DATA;
    memcpy(previous, block, length);
    return CryptoResult::OK;
}

// The output loop shared by every mechanism: `next` refills `block`; with the
// continuous test on, the very first block only primes `previous`.
template <typename NextBlock>
CryptoResult GenerateBlocks(DrbgControl* control, uint8_t* previous, const uint8_t* block,
                            uint32_t blockLength, uint32_t count, uint8_t* output, NextBlock next) {
    CryptoResult result = CryptoResult::OK;
    // Happens once per state: the primed block is produced and discarded, never output. firstBlock
    // stays set if producing it failed.
    if (control->continuousTest && control->firstBlock) {
        result = next();
        if (result == CryptoResult::OK) {
            memcpy(previous, block, blockLength);
            control->firstBlock = 0;
        }
    }
    // Each pass produces a whole block but copies only what is still needed. Example: count 70
    // with 32-byte blocks copies 32, 32 and 6 bytes. With count zero nothing is output, though the
    // priming above may still run.
    for (uint32_t done = 0; done < count && result == CryptoResult::OK;) {
        result = next();
        if (result == CryptoResult::OK)
            result = ContinuousTest(control, previous, block, blockLength);
        if (result == CryptoResult::OK) {
            const uint32_t n = count - done < blockLength ? count - done : blockLength;
            memcpy(output + done, block, n);
            done += n;
        }
    }
    return result;
}

// Any failure latches control->error, so later reseeds and generates on this state return DATA.
CryptoResult Fail(DrbgControl* control, CryptoResult result) {
    if (result != CryptoResult::OK)
        control->error = 1;
    return result;
}

// Hashes up to three pieces in one pass. final runs whenever create produced a context, even after
// a failed update, and the first error is the one returned.
CryptoResult HashParts(const CryptoAllocator* allocator, const HashDescriptor* hash,
                       const DrbgInput& input, uint8_t* output) {
    void* context = nullptr;
    CryptoResult result = hash->create(allocator, &context);
    for (int i = 0; i < 3 && result == CryptoResult::OK; ++i)
        if (input.length[i])
            result = hash->update(context, input.data[i], input.length[i]);
    if (context) {
        const CryptoResult closed = hash->final(allocator, context, output);
        if (result == CryptoResult::OK)
            result = closed;
    }
    return result;
}

// ---- Hash_DRBG ----

size_t HashStateSize(uint32_t digest, uint32_t seedLength, bool continuous) {
    // V and C take seedLength bytes each, work seedLength + 1, block one digest, and the
    // continuous-test copy another. Example, seed length 55 with a 32-byte digest and the test on:
    // 55 + 55 + 56 + 32 + 32 = 230 bytes after the record.
    return sizeof(HashDrbgState) + 2 * seedLength + (seedLength + 1) + digest +
           (continuous ? digest : 0);
}

// target = Hash_df(input), through the work buffer: the input may hold the target.
CryptoResult HashDrbgDfInto(HashDrbgState* s, uint8_t* target, const DrbgInput& input) {
    // Hash_df rereads its input for every output block, so a target that is also an input would
    // change mid-derivation. The result therefore goes to work first, and work is zeroed whether
    // or not derivation succeeded.
    CryptoResult result = HashDrbgDf(s->allocator, s->hash, input, s->work, s->seedLength);
    if (result == CryptoResult::OK)
        memcpy(target, s->work, s->seedLength);
    ZeroBuffer(s->work, s->seedLength + 1);
    return result;
}

// C = Hash_df(0x00 || V).
CryptoResult HashDrbgDeriveC(HashDrbgState* s) {
    const uint8_t zero = 0x00;
    return HashDrbgDfInto(s, s->C, Input(&zero, 1, s->V, s->seedLength));
}

// The next output block from the counter in state->work, which then advances.
CryptoResult HashDrbgBlock(HashDrbgState* s) {
    // work holds the Hashgen counter. Each block is Hash(work), then work grows by one modulo 2 to
    // the power 8 times seedLength.
    const CryptoResult result =
        HashParts(s->allocator, s->hash, Input(s->work, s->seedLength), s->block);
    const uint8_t one = 1;
    AddBigEndian(s->work, s->seedLength, &one, 1);
    return result;
}

CryptoResult HashDrbgInstantiateFlags(const CryptoAllocator* allocator, uint32_t flags,
                                      const HashDescriptor* hash, uint32_t seedLength,
                                      const uint8_t* entropy, uint32_t entropyLength,
                                      const uint8_t* nonce, uint32_t nonceLength,
                                      const uint8_t* personalisation,
                                      uint32_t personalisationLength, void** state) {
    // Only flag bit 0 exists, turning on the continuous test; any higher value is an argument
    // error.
    if (flags >= 2)
        return CryptoResult::ARG;
    return HashDrbgInstantiate(allocator, hash, seedLength, static_cast<uint8_t>(flags & 1),
                               entropy, entropyLength, nonce, nonceLength, personalisation,
                               personalisationLength, state);
}

// ---- HMAC_DRBG ----

CryptoResult HmacParts(HmacDrbgState* s, const DrbgInput& input, uint8_t* output) {
    // On success the context goes to HmacFinal, which writes outputLength bytes. On failure it
    // goes to HmacFree instead.
    HmacContext* context = nullptr;
    CryptoResult result = HmacCreate(s->allocator, s->hash, s->Key, s->outputLength, &context);
    for (int i = 0; i < 3 && result == CryptoResult::OK; ++i)
        if (input.length[i])
            result = HmacUpdate(context, input.data[i], input.length[i]);
    if (result == CryptoResult::OK)
        return HmacFinal(context, output, s->outputLength);
    HmacFree(context);
    return result;
}

// Key = HMAC(Key, V || round || provided); V = HMAC(Key, V).
CryptoResult HmacDrbgRound(HmacDrbgState* s, uint8_t round, const DrbgInput& provided) {
    // Sized for the largest accepted output, 64 bytes, plus the round byte; instantiate refuses
    // longer digests.
    uint8_t head[1 + 64];
    memcpy(head, s->V, s->outputLength);
    head[s->outputLength] = round;
    HmacContext* context = nullptr;
    CryptoResult result = HmacCreate(s->allocator, s->hash, s->Key, s->outputLength, &context);
    if (result == CryptoResult::OK)
        result = HmacUpdate(context, head, s->outputLength + 1);
    for (int i = 0; i < 3 && result == CryptoResult::OK; ++i)
        if (provided.length[i])
            result = HmacUpdate(context, provided.data[i], provided.length[i]);
    // The new key replaces the old one only after the old one has done its work.
    if (result == CryptoResult::OK)
        result = HmacFinal(context, s->Key, s->outputLength);
    else
        HmacFree(context);
    WipeBuffer(head, sizeof head);
    // V is recomputed under the new key. V is consumed as input before final writes the new V over
    // it.
    if (result == CryptoResult::OK)
        result = HmacParts(s, Input(s->V, s->outputLength), s->V);
    return result;
}

CryptoResult HmacDrbgInstantiateFlags(const CryptoAllocator* allocator, uint32_t flags,
                                      uint32_t hashId, const uint8_t* entropy,
                                      uint32_t entropyLength, const uint8_t* nonce,
                                      uint32_t nonceLength, const uint8_t* personalisation,
                                      uint32_t personalisationLength, void** state) {
    if (flags >= 2)
        return CryptoResult::ARG;
    // The descriptor comes from a lookup by hashId, and HmacDrbgInstantiate refuses a null one.
    return HmacDrbgInstantiate(allocator, hashId, GetHashDescriptor(hashId),
                               static_cast<uint8_t>(flags & 1), entropy, entropyLength, nonce,
                               nonceLength, personalisation, personalisationLength, state);
}

// ---- CTR_DRBG ----

size_t CtrStateSize(uint32_t block, uint32_t seedLength, bool continuous) {
    // temp is rounded up to whole blocks because the update and the derivation write a block at a
    // time. Example, a 16-byte block and 32-byte key: seedLength 48, temp 48, and 16 + 16 + 48 +
    // 48 + 16 = 144 bytes with the test on.
    const uint32_t tempLength = (seedLength + block - 1) / block * block;
    return sizeof(CtrDrbgState) + block + block + tempLength + seedLength +
           (continuous ? block : 0);
}

// The same rounding as CtrStateSize: seedLength 40 with 16-byte blocks gives 48.
uint32_t CtrTempLength(const CtrDrbgState* s) {
    return (s->seedLength + s->blockLength - 1) / s->blockLength * s->blockLength;
}

// Without the derivation function: seed = data XOR the other input, zero-padded
// or cut to the seed length.
void CtrXorSeed(CtrDrbgState* s, const uint8_t* data, const uint8_t* other, uint32_t otherLength) {
    // data must hold seedLength bytes, and callers check the entropy length first. A null or
    // shorter other leaves the rest of data unchanged; bytes of other beyond seedLength are
    // ignored.
    memcpy(s->seed, data, s->seedLength);
    const uint32_t n = other ? (otherLength < s->seedLength ? otherLength : s->seedLength) : 0;
    for (uint32_t i = 0; i < n; ++i)
        s->seed[i] ^= other[i];
}

void PutBigEndian32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// CBC-MAC chaining over a byte stream: the chain absorbs each byte by XOR and
// is enciphered whenever a whole block has gone in.
struct BccChain {
    const CipherDescriptor* cipher;
    void* key;
    uint32_t blockLength;
    // Bytes absorbed since the last encryption; zero means the chain sits on a block boundary.
    uint32_t fill;
    uint8_t chain[kMaxCtrBlock];
    // The first cipher error. Once it is set, Absorb takes no more bytes.
    CryptoResult result;

    void Absorb(const uint8_t* data, uint32_t length) {
        for (uint32_t i = 0; i < length && result == CryptoResult::OK; ++i) {
            chain[fill++] ^= data[i];
            if (fill == blockLength) {
                result = cipher->encrypt(key, chain, chain, 0);
                fill = 0;
            }
        }
    }
};

CryptoResult CtrCreateKey(const CtrDrbgState* s, const uint8_t* key, void** object) {
    // Every CTR key object is built from keyLength bytes through the cipher's key class, with the
    // state's allocator.
    return s->cipher->keyClass->create(s->allocator, nullptr, key, s->keyLength, object);
}

void CtrFreeKey(const CtrDrbgState* s, void** object) {
    // Skips a null object and nulls the pointer, so freeing twice, or freeing a key never created,
    // does nothing.
    if (*object)
        s->cipher->keyClass->free(s->allocator, *object);
    *object = nullptr;
}

} // namespace

// ---- Shared building blocks ----

void AddBigEndian(uint8_t* buffer, uint32_t bufferLength, const uint8_t* addend,
                  uint32_t addendLength) {
    // Adds addend into buffer as big-endian numbers aligned at the low end. The final carry is
    // dropped, so the sum is modulo 2 to the power 8 times bufferLength. Example: {0x00, 0xFF}
    // plus {0x01} gives {0x01, 0x00}. Addend bytes beyond bufferLength are ignored.
    unsigned carry = 0;
    for (uint32_t i = 0; i < bufferLength; ++i) {
        unsigned sum = buffer[bufferLength - 1 - i] + carry;
        if (i < addendLength)
            sum += addend[addendLength - 1 - i];
        buffer[bufferLength - 1 - i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
    }
}

CryptoResult HashDrbgDf(const CryptoAllocator* allocator, const HashDescriptor* hash,
                        const DrbgInput& input, uint8_t* output, uint32_t length) {
    if (!hash || !output)
        return CryptoResult::ARG;
    const uint32_t digest = hash->digestSize();
    // A digest over 64 bytes would overflow the stack block, and more than 255 output blocks would
    // wrap the one-byte counter. Example: 55 bytes from a 32-byte digest need 2 blocks.
    if (digest == 0 || digest > 64 || (length + digest - 1) / digest > 255)
        return CryptoResult::ARG;
    uint8_t header[5];
    // Bytes 1 to 4 carry the requested length in bits, 440 for 55 bytes; byte 0 is the counter,
    // set per block.
    PutBigEndian32(header + 1, length * 8);
    uint8_t block[64];
    CryptoResult result = CryptoResult::OK;
    uint32_t done = 0;
    for (uint8_t counter = 1; done < length && result == CryptoResult::OK; ++counter) {
        header[0] = counter;
        // Each block hashes counter, bit length and the three input pieces afresh; only the
        // counter changes between blocks.
        DrbgInput all = Input(header, 5);
        void* context = nullptr;
        result = hash->create(allocator, &context);
        if (result == CryptoResult::OK)
            result = hash->update(context, all.data[0], all.length[0]);
        for (int i = 0; i < 3 && result == CryptoResult::OK; ++i)
            if (input.length[i])
                result = hash->update(context, input.data[i], input.length[i]);
        if (context) {
            const CryptoResult closed = hash->final(allocator, context, block);
            if (result == CryptoResult::OK)
                result = closed;
        }
        if (result == CryptoResult::OK) {
            // The last block is cut: 55 bytes from a 32-byte hash take 32, then 23.
            const uint32_t n = length - done < digest ? length - done : digest;
            memcpy(output + done, block, n);
            done += n;
        }
    }
    WipeBuffer(block, sizeof block);
    return result;
}

// ---- Hash_DRBG ----

CryptoResult HashDrbgInstantiate(const CryptoAllocator* allocator, const HashDescriptor* hash,
                                 uint32_t seedLength, uint8_t continuousTest,
                                 const uint8_t* entropy, uint32_t entropyLength,
                                 const uint8_t* nonce, uint32_t nonceLength,
                                 const uint8_t* personalisation, uint32_t personalisationLength,
                                 void** state) {
    if (!state || !hash || hash->kind != CRYPTO_KIND_HASH)
        return CryptoResult::ARG;
    const uint32_t digest = hash->digestSize();
    // seedLength must cover at least one digest, since generate adds digest-length values into V.
    // It must also stay within kMaxHashSeedLength for reseed's stack buffer.
    if (seedLength < digest || seedLength > kMaxHashSeedLength || digest > 64)
        return CryptoResult::ARG;
    const size_t size = HashStateSize(digest, seedLength, continuousTest != 0);
    auto* s = static_cast<HashDrbgState*>(AllocateState(allocator, size));
    if (!s)
        return CryptoResult::MEM;
    s->allocator = allocator;
    s->hash = hash;
    s->outputLength = digest;
    s->seedLength = seedLength;
    InitControl(&s->control, continuousTest);
    // The buffers follow the record in the order HashStateSize counts them, and previous sits
    // right after block.
    uint8_t* p = reinterpret_cast<uint8_t*>(s + 1);
    s->V = p;
    s->C = p += seedLength;
    s->work = p += seedLength;
    s->block = p += seedLength + 1;
    s->previous = continuousTest ? p + digest : nullptr;

    // The seed material is entropy, nonce and personalisation in that order, and C is then derived
    // from the new V.
    CryptoResult result = HashDrbgDfInto(
        s, s->V,
        Input(entropy, entropyLength, nonce, nonceLength, personalisation, personalisationLength));
    if (result == CryptoResult::OK)
        result = HashDrbgDeriveC(s);
    // A failed instantiate wipes and frees everything and leaves *state untouched.
    if (result != CryptoResult::OK) {
        ReleaseState(allocator, s, size);
        return result;
    }
    *state = s;
    return CryptoResult::OK;
}

CryptoResult HashDrbgReseed(void* state, const uint8_t* entropy, uint32_t entropyLength,
                            const uint8_t* additional, uint32_t additionalLength) {
    auto* s = static_cast<HashDrbgState*>(state);
    if (!s)
        return CryptoResult::ARG;
    if (s->control.error)
        return CryptoResult::DATA;
    const uint8_t one = 0x01;
    // Hash_df takes three pieces; the prefix and V go through the work buffer.
    uint8_t head[1 + kMaxHashSeedLength];
    // head carries 0x01 and V as one piece, because V is also the target and DrbgInput holds only
    // three pieces.
    head[0] = one;
    memcpy(head + 1, s->V, s->seedLength);
    CryptoResult result = HashDrbgDfInto(
        s, s->V,
        Input(head, 1 + s->seedLength, entropy, entropyLength, additional, additionalLength));
    WipeBuffer(head, sizeof head);
    if (result == CryptoResult::OK)
        result = HashDrbgDeriveC(s);
    // The counter restarts only when both derivations succeed; any failure latches through Fail.
    if (result == CryptoResult::OK)
        s->control.reseedCounter = 1;
    return Fail(&s->control, result);
}

CryptoResult HashDrbgGenerate(void* state, const uint8_t* additional, uint32_t additionalLength,
                              uint32_t count, uint8_t* output) {
    auto* s = static_cast<HashDrbgState*>(state);
    if (!s)
        return CryptoResult::ARG;
    CryptoResult result = CheckGenerate(s->control, count, output);
    if (result != CryptoResult::OK)
        return result;
    const uint32_t digest = s->outputLength;
    // With additional input, V += Hash(0x02 || V || additional), a digest-length value added at
    // V's low end.
    if (additional && additionalLength) {
        const uint8_t two = 0x02;
        result =
            HashParts(s->allocator, s->hash,
                      Input(&two, 1, s->V, s->seedLength, additional, additionalLength), s->block);
        if (result == CryptoResult::OK)
            AddBigEndian(s->V, s->seedLength, s->block, digest);
    }
    // Hashgen: the counter runs in the work buffer, starting at V.
    if (result == CryptoResult::OK)
        memcpy(s->work, s->V, s->seedLength);
    if (result == CryptoResult::OK)
        result = GenerateBlocks(&s->control, s->previous, s->block, digest, count, output,
                                [s]() { return HashDrbgBlock(s); });
    // The Hashgen counter is wiped whatever the result.
    ZeroBuffer(s->work, s->seedLength + 1);
    if (result == CryptoResult::OK) {
        const uint8_t three = 0x03;
        // H = Hash(0x03 || V), where V is still the value Hashgen started from.
        result = HashParts(s->allocator, s->hash, Input(&three, 1, s->V, s->seedLength), s->block);
    }
    if (result == CryptoResult::OK) {
        uint8_t counter[4];
        // The counter added is the value before CountGenerate, so the first generate after
        // instantiate or reseed adds 1.
        PutBigEndian32(counter, static_cast<uint32_t>(s->control.reseedCounter));
        AddBigEndian(s->V, s->seedLength, s->block, digest);
        AddBigEndian(s->V, s->seedLength, s->C, s->seedLength);
        // Each addition is modulo 2 to the power 8 times seedLength, giving V = V + H + C +
        // counter.
        AddBigEndian(s->V, s->seedLength, counter, 4);
        CountGenerate(&s->control);
    }
    ZeroBuffer(s->block, digest);
    return Fail(&s->control, result);
}

void HashDrbgFree(void* state) {
    auto* s = static_cast<HashDrbgState*>(state);
    if (!s)
        return;
    // The size is rebuilt from the fields set at instantiate, with a non-null previous standing
    // for the continuous test.
    ReleaseState(s->allocator, s,
                 HashStateSize(s->outputLength, s->seedLength, s->previous != nullptr));
}

CryptoResult HashDrbgInstantiateSha256(const CryptoAllocator* allocator, uint32_t flags,
                                       const uint8_t* entropy, uint32_t entropyLength,
                                       const uint8_t* nonce, uint32_t nonceLength,
                                       const uint8_t* personalisation,
                                       uint32_t personalisationLength, void** state) {
    // 55 bytes, 440 bits, of seed for SHA-256.
    return HashDrbgInstantiateFlags(allocator, flags, &kSha256Descriptor, 55, entropy,
                                    entropyLength, nonce, nonceLength, personalisation,
                                    personalisationLength, state);
}

CryptoResult HashDrbgInstantiateSha512(const CryptoAllocator* allocator, uint32_t flags,
                                       const uint8_t* entropy, uint32_t entropyLength,
                                       const uint8_t* nonce, uint32_t nonceLength,
                                       const uint8_t* personalisation,
                                       uint32_t personalisationLength, void** state) {
    // 111 bytes, 888 bits, of seed for SHA-512, the most kMaxHashSeedLength allows.
    return HashDrbgInstantiateFlags(allocator, flags, &kSha512Descriptor, 111, entropy,
                                    entropyLength, nonce, nonceLength, personalisation,
                                    personalisationLength, state);
}

// ---- HMAC_DRBG ----

CryptoResult HmacDrbgUpdate(HmacDrbgState* s, const DrbgInput& provided) {
    // Round 0x00 always runs. Round 0x01 runs only when some provided piece is non-empty, so an
    // empty update changes Key and V once.
    CryptoResult result = HmacDrbgRound(s, 0x00, provided);
    if (result == CryptoResult::OK && InputLength(provided) != 0)
        result = HmacDrbgRound(s, 0x01, provided);
    return result;
}

CryptoResult HmacDrbgInstantiate(const CryptoAllocator* allocator, uint32_t hashId,
                                 const HashDescriptor* hash, uint8_t continuousTest,
                                 const uint8_t* entropy, uint32_t entropyLength,
                                 const uint8_t* nonce, uint32_t nonceLength,
                                 const uint8_t* personalisation, uint32_t personalisationLength,
                                 void** state) {
    if (!state || !hash || hash->kind != CRYPTO_KIND_HASH)
        return CryptoResult::ARG;
    const uint32_t digest = hash->digestSize();
    if (digest == 0 || digest > 64)
        return CryptoResult::ARG;
    // V and Key take one digest each, plus the continuous-test copy.
    const size_t size = sizeof(HmacDrbgState) + (continuousTest ? 3 : 2) * digest;
    auto* s = static_cast<HmacDrbgState*>(AllocateState(allocator, size));
    if (!s)
        return CryptoResult::MEM;
    s->allocator = allocator;
    s->hash = hash;
    s->hashId = hashId;
    s->outputLength = digest;
    InitControl(&s->control, continuousTest);
    uint8_t* p = reinterpret_cast<uint8_t*>(s + 1);
    s->V = p;
    s->Key = p + digest;
    s->previous = continuousTest ? p + 2 * digest : nullptr;
    // V starts as 0x01 bytes, while Key keeps the zero bytes AllocateState left.
    memset(s->V, 0x01, digest);

    const CryptoResult result = HmacDrbgUpdate(s, Input(entropy, entropyLength, nonce, nonceLength,
                                                        personalisation, personalisationLength));
    if (result != CryptoResult::OK) {
        ReleaseState(allocator, s, size);
        return result;
    }
    *state = s;
    return CryptoResult::OK;
}

CryptoResult HmacDrbgReseed(void* state, const uint8_t* entropy, uint32_t entropyLength,
                            const uint8_t* additional, uint32_t additionalLength) {
    auto* s = static_cast<HmacDrbgState*>(state);
    if (!s)
        return CryptoResult::ARG;
    if (s->control.error)
        return CryptoResult::DATA;
    // The reseed material is entropy followed by additional input; the counter restarts only on
    // success.
    const CryptoResult result =
        HmacDrbgUpdate(s, Input(entropy, entropyLength, additional, additionalLength));
    if (result == CryptoResult::OK)
        s->control.reseedCounter = 1;
    return Fail(&s->control, result);
}

CryptoResult HmacDrbgGenerate(void* state, const uint8_t* additional, uint32_t additionalLength,
                              uint32_t count, uint8_t* output) {
    auto* s = static_cast<HmacDrbgState*>(state);
    if (!s)
        return CryptoResult::ARG;
    CryptoResult result = CheckGenerate(s->control, count, output);
    if (result != CryptoResult::OK)
        return result;
    const DrbgInput extra = Input(additional, additionalLength);
    const uint32_t digest = s->outputLength;
    // Additional input goes through an update before output only when it is non-empty. The update
    // after output runs either way, with the same input.
    if (InputLength(extra))
        result = HmacDrbgUpdate(s, extra);
    if (result == CryptoResult::OK)
        result = GenerateBlocks(&s->control, s->previous, s->V, digest, count, output,
                                [s, digest]() { return HmacParts(s, Input(s->V, digest), s->V); });
    if (result == CryptoResult::OK)
        result = HmacDrbgUpdate(s, extra);
    if (result == CryptoResult::OK)
        CountGenerate(&s->control);
    return Fail(&s->control, result);
}

void HmacDrbgFree(void* state) {
    auto* s = static_cast<HmacDrbgState*>(state);
    if (!s)
        return;
    // The size as allocated: V, Key and the optional previous copy after the record.
    ReleaseState(s->allocator, s, sizeof(HmacDrbgState) + (s->previous ? 3 : 2) * s->outputLength);
}

CryptoResult HmacDrbgInstantiateSha256(const CryptoAllocator* allocator, uint32_t flags,
                                       const uint8_t* entropy, uint32_t entropyLength,
                                       const uint8_t* nonce, uint32_t nonceLength,
                                       const uint8_t* personalisation,
                                       uint32_t personalisationLength, void** state) {
    return HmacDrbgInstantiateFlags(allocator, flags, CRYPTO_ALG_SHA256, entropy, entropyLength,
                                    nonce, nonceLength, personalisation, personalisationLength,
                                    state);
}

CryptoResult HmacDrbgInstantiateSha512(const CryptoAllocator* allocator, uint32_t flags,
                                       const uint8_t* entropy, uint32_t entropyLength,
                                       const uint8_t* nonce, uint32_t nonceLength,
                                       const uint8_t* personalisation,
                                       uint32_t personalisationLength, void** state) {
    return HmacDrbgInstantiateFlags(allocator, flags, CRYPTO_ALG_SHA512, entropy, entropyLength,
                                    nonce, nonceLength, personalisation, personalisationLength,
                                    state);
}

// ---- CTR_DRBG ----

void CtrDrbgIncrement(uint8_t* buffer, uint32_t length) {
    // A big-endian increment of the whole buffer. The carry stops at the first byte that does not
    // wrap, and an all-0xFF buffer becomes all zero.
    for (uint32_t i = length; i-- > 0;)
        if (++buffer[i] != 0)
            break;
}

CryptoResult CtrDrbgBcc(const CtrDrbgState* s, void* key, uint32_t counter, const DrbgInput& input,
                        uint8_t* output) {
    // The chain starts as zero bytes, with fill at zero.
    BccChain bcc{s->cipher, key, s->blockLength, 0, {}, CryptoResult::OK};
    // IV_counter: the counter in four big-endian bytes, zero-padded to a block.
    uint8_t iv[kMaxCtrBlock] = {};
    PutBigEndian32(iv, counter);
    // A whole block goes in, so the chain is enciphered once before any data.
    bcc.Absorb(iv, s->blockLength);
    // S = L || N || input || 0x80 || zero padding to whole blocks.
    uint8_t lengths[8];
    // L counts only the input bytes; N is the requested seed length.
    PutBigEndian32(lengths, InputLength(input));
    PutBigEndian32(lengths + 4, s->seedLength);
    bcc.Absorb(lengths, 8);
    for (int i = 0; i < 3; ++i)
        if (input.length[i])
            bcc.Absorb(input.data[i], input.length[i]);
    const uint8_t marker = 0x80, zero = 0x00;
    // After the 0x80 marker, zeros go in until the last block is full. If the marker completes a
    // block, no padding follows.
    bcc.Absorb(&marker, 1);
    while (bcc.fill != 0 && bcc.result == CryptoResult::OK)
        bcc.Absorb(&zero, 1);
    if (bcc.result == CryptoResult::OK)
        memcpy(output, bcc.chain, s->blockLength);
    WipeBuffer(bcc.chain, sizeof bcc.chain);
    return bcc.result;
}

CryptoResult CtrDrbgDerive(CtrDrbgState* s, const DrbgInput& input) {
    // The derivation key is the bytes 0, 1, 2 and so on, up to keyLength - 1.
    uint8_t k[kMaxCtrKey];
    for (uint32_t i = 0; i < s->keyLength; ++i)
        k[i] = static_cast<uint8_t>(i);
    void* key = nullptr;
    CryptoResult result = CtrCreateKey(s, k, &key);
    uint32_t done = 0;
    // Each BCC run with counter i yields one block into temp, until temp covers seedLength.
    // Example with 16-byte blocks and seedLength 48: counters 0, 1 and 2.
    for (uint32_t i = 0; done < s->seedLength && result == CryptoResult::OK; ++i) {
        result = CtrDrbgBcc(s, key, i, input, s->temp + done);
        done += s->blockLength;
    }
    CtrFreeKey(s, &key);
    // K = the first key-length bytes of temp, X the block after them.
    uint8_t x[kMaxCtrBlock];
    if (result == CryptoResult::OK) {
        // X is read before temp's first keyLength bytes become the new key. keyLength +
        // blockLength equals seedLength, so both lie inside the filled part of temp.
        memcpy(x, s->temp + s->keyLength, s->blockLength);
        result = CtrCreateKey(s, s->temp, &key);
    }
    // Each in-place encryption of X yields the next block of seed, and the last block is cut to
    // what remains.
    for (done = 0; done < s->seedLength && result == CryptoResult::OK;) {
        result = s->cipher->encrypt(key, x, x, 0);
        const uint32_t n =
            s->seedLength - done < s->blockLength ? s->seedLength - done : s->blockLength;
        if (result == CryptoResult::OK)
            memcpy(s->seed + done, x, n);
        done += n;
    }
    CtrFreeKey(s, &key);
    WipeBuffer(x, sizeof x);
    WipeBuffer(k, sizeof k);
    // temp, X and both keys are wiped whatever the result; the derived material is left in s->seed
    // for the caller.
    WipeBuffer(s->temp, CtrTempLength(s));
    return result;
}

CryptoResult CtrDrbgUpdate(CtrDrbgState* s, const uint8_t* provided) {
    // A state whose key object is gone, because a re-key failed, gets ARG here.
    CryptoResult result = s->key ? CryptoResult::OK : CryptoResult::ARG;
    // The keystream comes from incrementing V and then encrypting it, a block at a time into temp,
    // up to seedLength rounded up.
    for (uint32_t done = 0; done < s->seedLength && result == CryptoResult::OK;) {
        CtrDrbgIncrement(s->V, s->blockLength);
        result = s->cipher->encrypt(s->key, s->V, s->temp + done, 0);
        done += s->blockLength;
    }
    if (result == CryptoResult::OK) {
        // provided must hold seedLength bytes.
        for (uint32_t i = 0; i < s->seedLength; ++i)
            s->temp[i] ^= provided[i];
        // The old key is released before temp's first keyLength bytes become the new one, and V
        // takes the block after them. If creation fails, s->key stays null.
        CtrFreeKey(s, &s->key);
        memcpy(s->V, s->temp + s->keyLength, s->blockLength);
        result = CtrCreateKey(s, s->temp, &s->key);
    }
    WipeBuffer(s->temp, CtrTempLength(s));
    return result;
}

CryptoResult CtrDrbgInstantiate(const CryptoAllocator* allocator, const CipherDescriptor* cipher,
                                uint32_t keyLength, uint8_t derivationFunction,
                                uint8_t continuousTest, const uint8_t* entropy,
                                uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                const uint8_t* personalisation, uint32_t personalisationLength,
                                void** state) {
    // Every descriptor hook used later must be present.
    if (!state || !cipher || cipher->kind != CRYPTO_KIND_BLOCK_CIPHER || !cipher->blockSize ||
        !cipher->encrypt || !cipher->keyClass)
        return CryptoResult::ARG;
    const uint32_t block = cipher->blockSize();
    // Block and key lengths must be non-zero multiples of 8 bytes that fit the 32-byte stack
    // buffers.
    if (block == 0 || block % 8 || block > kMaxCtrBlock || keyLength == 0 || keyLength % 8 ||
        keyLength > kMaxCtrKey)
        return CryptoResult::ARG;
    // Example: a 16-byte block with a 32-byte key gives 48.
    const uint32_t seedLength = keyLength + block;
    // Without derivation the entropy is the seed itself, so it must be exactly seedLength bytes,
    // and the nonce is not used.
    if (!derivationFunction && (!entropy || entropyLength != seedLength))
        return CryptoResult::ARG;
    const size_t size = CtrStateSize(block, seedLength, continuousTest != 0);
    auto* s = static_cast<CtrDrbgState*>(AllocateState(allocator, size));
    if (!s)
        return CryptoResult::MEM;
    s->allocator = allocator;
    s->cipher = cipher;
    s->blockLength = block;
    s->keyLength = keyLength;
    s->seedLength = seedLength;
    s->counterLength = block;
    s->derivationFunction = derivationFunction ? 1 : 0;
    InitControl(&s->control, continuousTest);
    uint8_t* p = reinterpret_cast<uint8_t*>(s + 1);
    s->V = p;
    s->block = p += block;
    s->temp = p += block;
    // Laid out as CtrStateSize counts, with previous after seed.
    s->seed = p += CtrTempLength(s);
    s->previous = continuousTest ? p + seedLength : nullptr;

    CryptoResult result = CryptoResult::OK;
    if (derivationFunction)
        result = CtrDrbgDerive(s, Input(entropy, entropyLength, nonce, nonceLength, personalisation,
                                        personalisationLength));
    else
        CtrXorSeed(s, entropy, personalisation, personalisationLength);
    if (result == CryptoResult::OK) {
        // Key = 0, V = 0, then the update with the seed material.
        uint8_t zeroKey[kMaxCtrKey] = {};
        // V is already zero from AllocateState.
        result = CtrCreateKey(s, zeroKey, &s->key);
    }
    if (result == CryptoResult::OK)
        result = CtrDrbgUpdate(s, s->seed);
    // The seed is zeroed on every path.
    ZeroBuffer(s->seed, seedLength);
    if (result != CryptoResult::OK) {
        // CtrDrbgFree accepts this partly built state: it skips a missing key object and takes the
        // size from fields already set.
        CtrDrbgFree(s);
        return result;
    }
    *state = s;
    return CryptoResult::OK;
}

CryptoResult CtrDrbgReseed(void* state, const uint8_t* entropy, uint32_t entropyLength,
                           const uint8_t* additional, uint32_t additionalLength) {
    auto* s = static_cast<CtrDrbgState*>(state);
    if (!s)
        return CryptoResult::ARG;
    if (s->control.error)
        return CryptoResult::DATA;
    CryptoResult result = CryptoResult::OK;
    if (s->derivationFunction) {
        result = CtrDrbgDerive(s, Input(entropy, entropyLength, additional, additionalLength));
    } else {
        // Without derivation the entropy length is checked on each reseed. This error returns
        // before Fail, so it does not latch.
        if (!entropy || entropyLength != s->seedLength)
            return CryptoResult::ARG;
        CtrXorSeed(s, entropy, additional, additionalLength);
    }
    if (result == CryptoResult::OK)
        result = CtrDrbgUpdate(s, s->seed);
    ZeroBuffer(s->seed, s->seedLength);
    if (result == CryptoResult::OK)
        s->control.reseedCounter = 1;
    return Fail(&s->control, result);
}

CryptoResult CtrDrbgGenerate(void* state, const uint8_t* additional, uint32_t additionalLength,
                             uint32_t count, uint8_t* output) {
    auto* s = static_cast<CtrDrbgState*>(state);
    if (!s)
        return CryptoResult::ARG;
    CryptoResult result = CheckGenerate(s->control, count, output);
    if (result != CryptoResult::OK)
        return result;
    const uint32_t block = s->blockLength;
    // The additional input, derived once, serves both updates.
    ZeroBuffer(s->seed, s->seedLength);
    // With no additional input the seed stays zeroed, and both updates use those zero bytes as
    // their provided data.
    if (additional && additionalLength) {
        if (s->derivationFunction) {
            result = CtrDrbgDerive(s, Input(additional, additionalLength));
        } else {
            // Zero-padded or cut to the seed length.
            const uint32_t n = additionalLength < s->seedLength ? additionalLength : s->seedLength;
            memcpy(s->seed, additional, n);
        }
        if (result == CryptoResult::OK)
            result = CtrDrbgUpdate(s, s->seed);
    }
    if (result == CryptoResult::OK)
        result = GenerateBlocks(&s->control, s->previous, s->block, block, count, output, [s]() {
            // Each output block is the encryption of V after its increment.
            CtrDrbgIncrement(s->V, s->blockLength);
            return s->cipher->encrypt(s->key, s->V, s->block, 0);
        });
    if (result == CryptoResult::OK)
        result = CtrDrbgUpdate(s, s->seed);
    if (result == CryptoResult::OK)
        CountGenerate(&s->control);
    ZeroBuffer(s->seed, s->seedLength);
    ZeroBuffer(s->block, block);
    return Fail(&s->control, result);
}

void CtrDrbgFree(void* state) {
    auto* s = static_cast<CtrDrbgState*>(state);
    if (!s)
        return;
    // The key object goes back to the cipher's key class before the record and its buffers are
    // wiped and freed.
    CtrFreeKey(s, &s->key);
    ReleaseState(s->allocator, s,
                 CtrStateSize(s->blockLength, s->seedLength, s->previous != nullptr));
}

CryptoResult CtrDrbgInstantiateAes256Df(const CryptoAllocator* allocator, uint32_t flags,
                                        const uint8_t* entropy, uint32_t entropyLength,
                                        const uint8_t* nonce, uint32_t nonceLength,
                                        const uint8_t* personalisation,
                                        uint32_t personalisationLength, void** state) {
    // Only flag bit 0, the continuous test, is accepted. The derivation function is always on, and
    // the key is 32 bytes.
    if (flags >= 2)
        return CryptoResult::ARG;
    // The AES descriptor is held directly: strict mode refuses only lookups.
    return CtrDrbgInstantiate(allocator, &kAesDescriptor, 32, 1, static_cast<uint8_t>(flags & 1),
                              entropy, entropyLength, nonce, nonceLength, personalisation,
                              personalisationLength, state);
}
