// Wrapping records and wrapping-collection records from outside (control
// files and access files carry them) through the readers of the three kinds
// and of the collection. What a reader accepts must be written back to bytes
// that read back to the same bytes again; a refused record leaves the object
// empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "access/wrapping.h"
#include "access/wrappings.h"

namespace {

bool Encode(IUnknown* object, std::vector<uint8_t>* out) {
    iCtlEncoderDecoder* codec = nullptr;
    if (object->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&codec)) != S_OK)
        __builtin_trap();
    BYTE* bytes = nullptr;
    uint32_t size = 0;
    HRESULT hr = codec->Encode(&bytes, &size);
    codec->Release();
    if (hr != S_OK)
        return false;
    out->assign(bytes, bytes + size);
    free(bytes);
    return true;
}

HRESULT Decode(IUnknown* object, const uint8_t* data, uint32_t size) {
    iCtlEncoderDecoder* codec = nullptr;
    if (object->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&codec)) != S_OK)
        __builtin_trap();
    HRESULT hr = codec->Decode(data, size);
    codec->Release();
    return hr;
}

// Decodes into a fresh object of the collection's making (kind 1, 2 or 4),
// then checks the write-back.
void OneKind(uint32_t kind, const uint8_t* data, uint32_t size) {
    iCtlWrappings* maker = nullptr;
    if (CreateWrappings(&maker) != S_OK)
        return;
    iCtlWrapping* w = nullptr;
    if (maker->CreateWrapping(kind, &w) == S_OK) {
        if (Decode(w, data, size) == S_OK) {
            std::vector<uint8_t> first, second;
            // A certificate record always carries its certificate, so every
            // decoded wrapping encodes.
            if (!Encode(w, &first))
                __builtin_trap();
            iCtlWrapping* again = nullptr;
            if (maker->CreateWrapping(kind, &again) == S_OK) {
                if (Decode(again, first.data(), static_cast<uint32_t>(first.size())) != S_OK ||
                    !Encode(again, &second) || second != first)
                    __builtin_trap();
                again->Release();
            }
            VQCA_AccessInfo info = {};
            if (w->GetAccessInfo(&info) == S_OK)
                ClearAccessInfo(&info);
        } else if (w->GetNamePtr() != nullptr) {
            __builtin_trap();
        }
        w->Release();
    }
    maker->Release();
}

void Collection(const uint8_t* data, uint32_t size) {
    iCtlWrappings* c = nullptr;
    if (CreateWrappings(&c) != S_OK)
        return;
    if (Decode(c, data, size) == S_OK) {
        std::vector<uint8_t> first, second;
        if (!Encode(c, &first))
            __builtin_trap();
        iCtlWrappings* again = nullptr;
        if (CreateWrappings(&again) == S_OK) {
            if (Decode(again, first.data(), static_cast<uint32_t>(first.size())) != S_OK ||
                again->GetCount() != c->GetCount() || !Encode(again, &second) || second != first)
                __builtin_trap();
            again->Release();
        }
    }
    c->Release();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20)
        return 0;
    const uint32_t length = static_cast<uint32_t>(size);
    OneKind(kWrappingKindPassword, data, length);
    OneKind(kWrappingKindCertificate, data, length);
    OneKind(kWrappingKindIndirect, data, length);
    Collection(data, length);
    return 0;
}
