// What the access file and the control file share: the id, wrappings, rescue
// control and key that both records carry, with the getters and setters of
// their interfaces, and the small holders and codec calls of their records.
#pragma once
#ifndef VYN_INTERNAL_ACCESS
#error "this header is internal to vyn_access"
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "access/ctlobject.h"
#include "access/ctlsos.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "storage/record.h"

namespace accessrec {

template <class T> void ReleaseAndNull(T*& p) {
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

// Holds `value` (a reference of its own) in place of what `held` held.
template <class T> void Replace(T*& held, T* value) {
    if (value != nullptr)
        value->AddRef();
    ReleaseAndNull(held);
    held = value;
}

// Hands out a held interface with a reference of the caller's (null when none
// is held).
template <class T> HRESULT HandOut(T* held, T** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    if (held != nullptr)
        held->AddRef();
    *out = held;
    return S_OK;
}

// A malloc block wiped and freed at the end of the scope: records may carry
// keys.
struct Block {
    BYTE* bytes = nullptr;
    uint32_t size = 0;
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() {
        if (bytes != nullptr) {
            explicit_bzero(bytes, size);
            free(bytes);
        }
    }
};

// The record of a record object, through its codec.
inline HRESULT EncodeObject(IUnknown* object, Block* out) {
    iCtlEncoderDecoder* codec = nullptr;
    HRESULT hr = object->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&codec));
    if (FAILED(hr))
        return hr;
    hr = codec->Encode(&out->bytes, &out->size);
    codec->Release();
    return hr;
}

// Reads a record into a record object through its codec: the codec's status
// in *decodeStatus; the result says whether the codec was reached.
inline HRESULT DecodeObject(IUnknown* object, const BYTE* bytes, uint32_t size,
                            HRESULT* decodeStatus) {
    iCtlEncoderDecoder* codec = nullptr;
    HRESULT hr = object->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&codec));
    if (FAILED(hr))
        return hr;
    *decodeStatus = codec->Decode(bytes, size);
    codec->Release();
    return S_OK;
}

// The tags under which a record carries the key's algorithm, size and bytes.
struct KeyItemTags {
    uint16_t algorithm;
    uint16_t size;
    uint16_t bytes;
};

// The parts both files carry, answering the operations that iAccessFile and
// iEncryptedFile (Interface) have in common. The id is the key's id too.
template <class Interface> class CFileParts : public virtual Interface {
public:
    HRESULT GetId(GUID* id) override {
        if (id == nullptr)
            return E_INVALIDARG;
        *id = id_;
        return S_OK;
    }
    // A new id when none is given.
    HRESULT SetId(const GUID* id) override {
        GUID value = {};
        if (id != nullptr) {
            value = *id;
        } else {
            HRESULT hr = GenerateGuid(&value);
            if (FAILED(hr))
                return hr;
        }
        id_ = value;
        if (key_ != nullptr)
            key_->SetId(&id_);
        return S_OK;
    }
    HRESULT GetWrappings(iCtlWrappings** wrappings) override {
        return HandOut(wrappings_, wrappings);
    }
    HRESULT SetWrappings(iCtlWrappings* wrappings) override {
        Replace(wrappings_, wrappings);
        return S_OK;
    }
    HRESULT GetSos(iCtlSos** sos) override { return HandOut(sos_, sos); }
    HRESULT SetSos(iCtlSos* sos) override {
        Replace(sos_, sos);
        return S_OK;
    }
    HRESULT GetKey(iEncryptionKey** key) override { return HandOut(key_, key); }
    iEncryptionKey* GetKeyPtr() override { return key_; }

protected:
    // Writes the key's algorithm and size, and its bytes when it has them.
    HRESULT PutKeyItems(TaggedRecord* w, const KeyItemTags& tags) const {
        HRESULT hr = RecordPutDword(w, tags.algorithm, key_->GetAlgorithm());
        if (SUCCEEDED(hr))
            hr = RecordPutDword(w, tags.size, key_->GetKeySize());
        if (SUCCEEDED(hr) && key_->GetKeyBytesPtr() != nullptr && key_->GetKeyLength() != 0)
            hr = RecordPutBinary5(w, tags.bytes, key_->GetKeyBytesPtr(), key_->GetKeyLength());
        return hr;
    }

    // Reads the key's algorithm and size (both needed; nothing changes without
    // them) and its bytes (when there are some) into the key.
    HRESULT GetKeyItems(TaggedRecord* r, const KeyItemTags& tags) {
        uint32_t algorithm = 0, keySize = 0;
        HRESULT hr = RecordGetDword(r, tags.algorithm, 1, &algorithm);
        if (SUCCEEDED(hr))
            hr = RecordGetDword(r, tags.size, 1, &keySize);
        if (FAILED(hr))
            return hr;
        key_->SetAlgorithm(algorithm);
        key_->SetKeySize(keySize);
        const BYTE* bytes = nullptr;
        uint32_t length = 0;
        hr = RecordGetBinary5(r, tags.bytes, 1, &bytes, &length);
        if (SUCCEEDED(hr) && length != 0)
            hr = key_->SetKeyBytes(bytes, length);
        return hr == E_NOTFOUND ? S_OK : hr;
    }

    GUID id_ = {};
    iCtlWrappings* wrappings_ = nullptr;
    iEncryptionKey* key_ = nullptr;
    iCtlSos* sos_ = nullptr;
};

} // namespace accessrec
