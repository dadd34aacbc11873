// Access-control records from outside (seals in container files, extension
// lists in wrappings and access files) through the binary seal's reader in
// both modes and the extension map's reader. What a reader accepts must be
// written back to bytes that read the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "access/binaryseal.h"
#include "access/ctlobject.h"

namespace {

// Called only on a seal that has just decoded, so a failed Encode counts as a fault and traps. The
// buffer Encode hands back is copied into the vector and released with free, so the vector is the
// caller's only copy.
std::vector<uint8_t> EncodeSeal(iCtlEncoderDecoder* codec) {
    BYTE* bytes = nullptr;
    uint32_t size = 0;
    if (codec->Encode(&bytes, &size) != S_OK)
        __builtin_trap();
    std::vector<uint8_t> out(bytes, bytes + size);
    free(bytes);
    return out;
}

// Decodes the input under one seal-key mode. Only an accepted input goes on to the round trip,
// where a clone must decode the first encoding and encode it to the very same bytes; otherwise the
// run traps.
void Seal(const uint8_t* data, uint32_t size, BOOL sealKeyMode) {
    iVQBinarySeal* seal = nullptr;
    if (CreateBinarySeal(&seal) != S_OK)
        return;
    // The mode is set before Decode, since the two calls from the entry point differ only in this
    // flag.
    seal->SetSealKeyMode(sealKeyMode);
    iCtlEncoderDecoder* codec = dynamic_cast<iCtlEncoderDecoder*>(seal);
    if (codec->Decode(data, size) == S_OK) {
        uint32_t length = 0;
        seal->GetSealSize(&length);
        // The reference encoding is taken after ResetSealValue, so the clone is compared with what
        // the reset seal writes, not with the raw input.
        seal->ResetSealValue();
        const std::vector<uint8_t> first = EncodeSeal(codec);
        iVQBinarySeal* copy = nullptr;
        // A failed Clone skips the check rather than trapping; the clone is released only inside
        // this branch.
        if (seal->Clone(&copy) == S_OK) {
            iCtlEncoderDecoder* copyCodec = dynamic_cast<iCtlEncoderDecoder*>(copy);
            if (copyCodec->Decode(first.data(), static_cast<uint32_t>(first.size())) != S_OK ||
                EncodeSeal(copyCodec) != first)
                __builtin_trap();
            copy->Release();
        }
    }
    seal->Release();
}

// The round trip here compares only the extension count of a fresh container with the first one,
// not the bytes of a second encoding.
void Extensions(const uint8_t* data, uint32_t size) {
    iCtlExtensions* map = nullptr;
    if (CreateExtensionsContainer(&map) != S_OK)
        return;
    CVQCtlExtensionsBase* base = dynamic_cast<CVQCtlExtensionsBase*>(map);
    if (base->DecodeExtensions(data, size) == S_OK) {
        BYTE* bytes = nullptr;
        uint32_t length = 0;
        if (base->EncodeExtensions(&bytes, &length) != S_OK)
            __builtin_trap();
        iCtlExtensions* again = nullptr;
        if (CreateExtensionsContainer(&again) == S_OK) {
            if (dynamic_cast<CVQCtlExtensionsBase*>(again)->DecodeExtensions(bytes, length) !=
                    S_OK ||
                again->GetExtensionCount() != map->GetExtensionCount())
                __builtin_trap();
            again->Release();
        }
        // The encoding is freed only after the second container has decoded it.
        free(bytes);
    }
    map->Release();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs over 1 << 20 = 1048576 bytes are skipped, which also keeps the uint32_t cast below
    // lossless.
    if (size > 1 << 20)
        return 0;
    const uint32_t length = static_cast<uint32_t>(size);
    // The same bytes go through both modes, then through the extension reader.
    Seal(data, length, FALSE);
    Seal(data, length, TRUE);
    Extensions(data, length);
    return 0;
}
