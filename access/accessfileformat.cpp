// The file form of access files: the 290-byte header around the enciphered
// payload record.
#include "access/accessfileformat.h"

#include <cstdlib>
#include <cstring>

#include "access/internal/accessfileimpl.h"
#include "config/settings.h"
#include "crypto/recordcipher.h"
#include "runtime/checks.h"

const BYTE kAccessFileMagic[16] = {0x07, 0x33, 0x61, 0x71, 0x93, 0x07, 0x65, 0x92,
                                   0x1A, 0x2A, 0x07, 0x74, 0x53, 0x47, 0x52, 0x00};

namespace {

const char kWarningText[] = "CAUTION! THIS FILE BELONGS TO TOLVA PRODS.\r\n"
                            "PLEASE DO NOT EDIT NOR MODIFY. \r\n"
                            "Any corruption in this file may render other files unreadable\r\n"
                            "and lead to data loss.";
static_assert(sizeof(kWarningText) - 1 == 162, "the warning text fills bytes 0 to 161");

} // namespace

uint32_t AccessFileHeaderSize() {
    return kAccessFileHeaderSize;
}

HRESULT WriteAccessFileHeader(BYTE* buffer, uint32_t size) {
    if (buffer == nullptr || size < kAccessFileHeaderSize)
        return E_VQ_VQKI_ACCFILE_INVALID;
    memcpy(buffer, kWarningText, 162);
    buffer[162] = 0x00;
    memset(buffer + 163, ' ', 91);
    buffer[254] = 0x1A;
    buffer[255] = 0x00;
    memcpy(buffer + kAccessFileMagicOffset, kAccessFileMagic, 16);
    buffer[kAccessFileVersionOffset] = 1;
    buffer[kAccessFileVersionOffset + 1] = 0;
    return RecordEncipher(buffer + kAccessFileIvOffset, 16, buffer + kAccessFileHeaderSize,
                          size - kAccessFileHeaderSize);
}

HRESULT CheckAccessFileHeader(BYTE* buffer, uint32_t size, BYTE** payload, uint32_t* payloadSize,
                              BOOL tolerant) {
    if (payload == nullptr || payloadSize == nullptr)
        return E_INVALIDARG;
    if (buffer == nullptr || size < kAccessFileHeaderSize ||
        memcmp(buffer + kAccessFileMagicOffset, kAccessFileMagic, 16) != 0)
        return E_VQ_VQKI_ACCFILE_INVALID;
    if (buffer[kAccessFileVersionOffset] != 1 || buffer[kAccessFileVersionOffset + 1] != 0)
        return E_VQ_VQKI_ACCFILE_VERSION;
    uint32_t length = 0;
    if (tolerant) {
        uint32_t end = 0;
        HRESULT hr = RecordParseEnciphered(buffer + kAccessFileIvOffset, size - kAccessFileIvOffset,
                                           16, kAccessFilePayloadSchema, &end);
        if (FAILED(hr))
            return hr;
        length = end - 16;
    } else {
        length = size - kAccessFileHeaderSize;
        HRESULT hr = RecordDecipher(buffer + kAccessFileIvOffset, 16,
                                    buffer + kAccessFileHeaderSize, length);
        if (FAILED(hr))
            return hr;
    }
    *payload = buffer + kAccessFileHeaderSize;
    *payloadSize = length;
    return S_OK;
}

HRESULT ReadAccessFileHeader(BYTE* buffer, uint32_t size, BYTE** payload, uint32_t* payloadSize) {
    BOOL tolerant = TRUE;
    if (IsReservedValueSet(kReservedPgiFileReadEx) && !GetReservedBool(kReservedPgiFileReadEx))
        tolerant = FALSE;
    return CheckAccessFileHeader(buffer, size, payload, payloadSize, tolerant);
}

HRESULT SaveAccessFileToMemory(iAccessFile* file, BYTE** bytes, uint32_t* size) {
    if (file == nullptr)
        return E_INVALIDARG;
    HRESULT hr = accessfileimpl::StampSave(file);
    if (FAILED(hr))
        return hr;
    BYTE* payload = nullptr;
    uint32_t payloadSize = 0;
    hr = SerializeAccessFile(file, FALSE, &payload, &payloadSize);
    if (FAILED(hr))
        return hr;
    if (payloadSize > UINT32_MAX - kAccessFileHeaderSize) {
        explicit_bzero(payload, payloadSize);
        free(payload);
        return E_OUTOFMEMORY;
    }
    const uint32_t total = payloadSize + kAccessFileHeaderSize;
    BYTE* out = static_cast<BYTE*>(malloc(total));
    if (out == nullptr) {
        explicit_bzero(payload, payloadSize);
        free(payload);
        return E_OUTOFMEMORY;
    }
    memcpy(out + kAccessFileHeaderSize, payload, payloadSize);
    explicit_bzero(payload, payloadSize);
    free(payload);
    hr = WriteAccessFileHeader(out, total);
    if (FAILED(hr)) {
        explicit_bzero(out, total);
        free(out);
        return hr;
    }
    if (bytes != nullptr)
        *bytes = out;
    else
        free(out);
    if (size != nullptr)
        *size = total;
    return S_OK;
}

HRESULT LoadAccessFileFromMemory(iAccessFile* file, BYTE* bytes, uint32_t size,
                                 const WCHAR* location, uint32_t kind) {
    if (file == nullptr || (bytes == nullptr && size != 0))
        return E_INVALIDARG;
    HRESULT hr = accessfileimpl::Clear(file);
    if (SUCCEEDED(hr))
        hr = ComputeAccessFileDigests(file, bytes, size);
    if (SUCCEEDED(hr))
        hr = accessfileimpl::SetLocation(file, location, kind);
    BYTE* payload = nullptr;
    uint32_t payloadSize = 0;
    if (SUCCEEDED(hr))
        hr = ReadAccessFileHeader(bytes, size, &payload, &payloadSize);
    if (SUCCEEDED(hr))
        hr = ParseAccessFile(file, payload, payloadSize);
    if (FAILED(hr))
        accessfileimpl::Clear(file);
    return hr;
}
