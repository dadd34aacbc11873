// What the OAuth2 sign-in reads from outside, through its readers: the token
// service's answer (the token reader and the service-error reader) and the
// redirect the sign-in callback caught. A token answer that is taken must
// give a non-empty header; one that is refused must hand out nothing. A
// redirect gives a code only when its state is the one expected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "net/internal/oauth2answers.h"
#include "net/webauth.h"
#include "runtime/status.h"

namespace {

void Check(bool condition) {
    if (!condition)
        __builtin_trap();
}

void TokenAnswer(const uint8_t* data, size_t size) {
    // The body as it comes: not terminated, so that a read past it shows.
    oauth2::TokenAnswer answer;
    answer.seconds = 7;
    const HRESULT hr = oauth2::ReadTokenAnswer(reinterpret_cast<const char*>(data),
                                               static_cast<uint32_t>(size), &answer);
    if (FAILED(hr)) {
        Check(answer.header == nullptr && answer.refresh == nullptr && answer.scope == nullptr);
        Check(!answer.hasLifetime && answer.seconds == 0);
        return;
    }
    Check(answer.header != nullptr && CountedStringByteLen(answer.header) != 0);
    Check(answer.hasLifetime || answer.seconds == 0);
    Check(answer.seconds <= 1000000000000000ULL);
    oauth2::FreeTokenAnswer(&answer);
    Check(answer.header == nullptr && answer.refresh == nullptr && answer.scope == nullptr);
}

void ServiceError(const uint8_t* data, size_t size) {
    HRESULT status = 1;
    ExtractServiceErrorCodeFromText(reinterpret_cast<const char*>(data),
                                    static_cast<uint32_t>(size), &status);
}

// The caught redirect as a wide text, one character per byte (any byte, so
// that the reader also sees texts that no UTF-8 decoder would give).
void Redirect(const uint8_t* data, size_t size) {
    static const WCHAR kState[] = L"st4te";
    auto* answer = static_cast<WCHAR*>(malloc((size + 1) * sizeof(WCHAR)));
    if (answer == nullptr)
        return;
    for (size_t i = 0; i < size; ++i)
        answer[i] = data[i];
    answer[size] = 0;
    const bool bare = wcschr(answer, L'?') == nullptr;
    WCHAR* copy = bare ? nullptr : static_cast<WCHAR*>(malloc((size + 1) * sizeof(WCHAR)));
    if (copy != nullptr)
        wmemcpy(copy, answer, size + 1);
    WCHAR* code = nullptr;
    const HRESULT hr = oauth2::CodeFromAnswer(answer, kState, &code); // takes answer
    if (FAILED(hr)) {
        Check(code == nullptr);
    } else {
        Check(code != nullptr);
        if (!bare && copy != nullptr) {
            // A code out of a redirect: its state was the one sent.
            Check(code[0] != 0);
            Check(wcsstr(copy, L"state=st4te") != nullptr);
        }
        free(code);
    }
    free(copy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20)
        return 0;
    TokenAnswer(data, size);
    ServiceError(data, size);
    Redirect(data, size);
    return 0;
}
