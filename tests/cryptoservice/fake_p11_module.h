// The control block of the test PKCS #11 module (fake_p11_module.cpp): a
// library whose answers the tests choose, for the behaviours no real token
// library shows on demand (an old function-list version, functions left out,
// vendor return values, a failing close, call counts). Tests reach the block
// with dlsym on the loaded module.
#pragma once

#include <p11-kit/pkcs11.h>

extern "C" {

struct FakeP11Control {
    unsigned char versionMajor;
    unsigned char versionMinor;
    CK_RV initializeRv;
    CK_RV closeSessionRv;
    CK_RV seedRandomRv;
    int initializeCalls;
    int finalizeCalls;
    int openSessionCalls;
    int closeSessionCalls;
    int loginCalls;
    int seedRandomCalls;
    bool loginPinWasNull;
    CK_ULONG loginPinLength;
    CK_ULONG nextSession;
    // With offerInfo set when the library is loaded, C_GetInfo and
    // C_GetTokenInfo answer these records (else both are left out).
    bool offerInfo;
    CK_INFO info;
    CK_TOKEN_INFO token;
    // With offerDecrypt set when the library is loaded, a search finds one
    // object and the library deciphers with it: C_Decrypt without an output
    // reports decryptQueryLength; with one, it notes the buffer size it was
    // told in decryptCapacity and writes decryptWritten bytes of 0x5A (or
    // answers CKR_BUFFER_TOO_SMALL when they do not fit).
    bool offerDecrypt;
    CK_ULONG decryptQueryLength;
    CK_ULONG decryptWritten;
    CK_ULONG decryptCapacity;
};
}

// Puts the block back to a 2.40 library that answers CKR_OK everywhere.
inline void FakeP11Reset(FakeP11Control* control) {
    *control = FakeP11Control{2,     40, CKR_OK, CKR_OK, CKR_OK, 0,  0,     0, 0, 0, 0,
                              false, 0,  100,    false,  {},     {}, false, 0, 0, 0};
}

// The symbol under which the module exports its block.
#define FAKE_P11_CONTROL_SYMBOL "fake_p11_control"
