// Request text helpers of the cloud drive client: outside text (names, search
// texts, filters, ids) reaches a request URL only percent-encoded, a quoted
// literal only with its quotes doubled, and a request body only through the
// JSON item.
#include <cstdlib>
#include <cwchar>
#include <string>

#include "cloud/internal/clouddriveimpl.h"
#include "net/urlhelpers.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"

HRESULT EncodeUrlComponent(const WCHAR* text, std::wstring* out) {
    if (text == nullptr || out == nullptr)
        return E_INVALIDARG;
    char* utf8 = nullptr;
    size_t size = 0;
    HRESULT hr = WideToUtf8(text, &utf8, &size);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> holdUtf8(utf8);
    if (size == 0) {
        out->clear();
        return S_OK;
    }
    BYTE* encoded = nullptr;
    uint32_t encodedSize = 0;
    hr = PercentEncodeBytes(reinterpret_cast<const BYTE*>(utf8), static_cast<uint32_t>(size), "-._~",
                            &encoded, &encodedSize);
    if (FAILED(hr))
        return hr;
    HeapPtr<BYTE> holdEncoded(encoded);
    // Only ASCII comes out of the encoder.
    out->assign(encoded, encoded + encodedSize);
    return S_OK;
}

std::wstring QuoteLiteral(const WCHAR* text) {
    std::wstring quoted;
    for (const WCHAR* c = text; c != nullptr && *c != L'\0'; ++c) {
        quoted += *c;
        if (*c == L'\'')
            quoted += L'\'';
    }
    return quoted;
}

HRESULT PrintJsonBody(iVQJSONItem* json, std::string* out) {
    if (json == nullptr || out == nullptr)
        return E_INVALIDARG;
    char* text = nullptr;
    const HRESULT hr = json->PrintUtf8(&text, FALSE);
    if (FAILED(hr))
        return hr;
    if (text == nullptr)
        return E_UNEXPECTED;
    out->assign(text);
    free(text);
    return S_OK;
}
