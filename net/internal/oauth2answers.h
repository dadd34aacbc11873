// The readers of what an OAuth2 sign-in gets back from outside: the token
// service's answer (JSON) and the redirect the sign-in callback caught. The
// OAuth2 authenticator (net/webauthoauth2.h) runs them; they are apart so that
// they can be fuzzed without a token service.
#pragma once
#ifndef VYN_INTERNAL_NET
#error "this header is internal to vyn_net"
#endif

#include <cstdint>

#include "runtime/strings.h"
#include "runtime/types.h"

namespace oauth2 {

// A token answer checked whole: the "Authorization" header value ("Bearer
// <token>", the type as given with a leading "bearer" capitalised, or the
// bare token without a type), the refresh token and the scope when given,
// and the lifetime in seconds when "expires_in" is.
struct TokenAnswer {
    CountedString header = nullptr;
    CountedString refresh = nullptr;
    WCHAR* scope = nullptr;
    bool hasLifetime = false;
    uint64_t seconds = 0;
};
// Wipes the tokens and frees every text; the answer becomes empty.
void FreeTokenAnswer(TokenAnswer* answer);

// Reads a token service's answer. E_INVALID_DATA when it is not JSON or its
// lifetime is negative or unreadable; E_FAIL without a non-empty
// "access_token" text. On failure nothing is handed out.
HRESULT ReadTokenAnswer(const char* body, uint32_t length, TokenAnswer* answer);

// The sign-in callback's answer (a heap text, taken over) as a code: a text
// without '?' is the bare code itself; a caught redirect ("...?code=..&
// state=..") gives its decoded "code" only when its "state" equals
// expectedState (compared in constant time), else E_DENIED, as it does for a
// missing or empty code.
HRESULT CodeFromAnswer(WCHAR* answer, const WCHAR* expectedState, WCHAR** code);

} // namespace oauth2
