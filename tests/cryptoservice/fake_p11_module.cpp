// A PKCS #11 module for tests: two slots with tokens, sessions, login, seed,
// a digest that overstates its length, slot events, and on request library
// and token information, and a decryption whose lengths the test chooses;
// every other function is left null in its list.
#include "tests/cryptoservice/fake_p11_module.h"

#include <cstring>

extern "C" {

// Starts as FakeP11Reset leaves it: a 2.40 function list, CKR_OK from initialize, close and seed,
// zeroed counters, first session handle 100, and the info and decrypt groups not offered.
__attribute__((visibility("default"))) FakeP11Control fake_p11_control = {
    2, 40, CKR_OK, CKR_OK, CKR_OK, 0, 0, 0, 0, 0, 0, false, 0, 100, false, {}, {}, false, 0, 0, 0};

namespace {

// Inside the module's C block; only the module's own functions call it.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
// Every function reads the block through this at call time, so a test's change takes effect at the
// next call without reloading the library.
FakeP11Control& C() {
    return fake_p11_control;
}

// Counts the call even when it answers a failure, so a test sees an attempt that initializeRv
// refused.
CK_RV Initialize(CK_VOID_PTR) {
    ++C().initializeCalls;
    return C().initializeRv;
}

CK_RV Finalize(CK_VOID_PTR) {
    ++C().finalizeCalls;
    return CKR_OK;
}

// Two-call pattern: a null list gets only the count 2, and a list shorter than 2 gets the needed
// count with CKR_BUFFER_TOO_SMALL. The present-only flag is ignored, so slots 10 and 11 are listed
// either way.
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    const CK_ULONG slots = 2;
    if (list != nullptr) {
        if (*count < slots) {
            *count = slots;
            return CKR_BUFFER_TOO_SMALL;
        }
        list[0] = 10;
        list[1] = 11;
    }
    *count = slots;
    return CKR_OK;
}

// Handles come in sequence from nextSession: after a reset, the first open gives 100 and the
// second 101, whatever the slot or flags.
CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    ++C().openSessionCalls;
    *session = C().nextSession++;
    return CKR_OK;
}

// The close is counted even when closeSessionRv makes it fail.
CK_RV CloseSession(CK_SESSION_HANDLE) {
    ++C().closeSessionCalls;
    return C().closeSessionRv;
}

// Answers slot 10 with a user logged in, for any handle, even one that was never opened or is
// already closed.
CK_RV GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR info) {
    memset(info, 0, sizeof *info);
    info->slotID = 10;
    info->state = CKS_RO_USER_FUNCTIONS;
    info->flags = CKF_SERIAL_SESSION;
    return CKR_OK;
}

// Keeps only whether a PIN pointer was given and its length, never its bytes, and accepts every
// PIN.
CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    ++C().loginCalls;
    C().loginPinWasNull = pin == nullptr;
    C().loginPinLength = length;
    return CKR_OK;
}

CK_RV Logout(CK_SESSION_HANDLE) {
    return CKR_OK;
}

CK_RV SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    ++C().seedRandomCalls;
    return C().seedRandomRv;
}

// Fills the caller's buffer but claims 100 bytes more than it was given.
CK_RV DigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR digest, CK_ULONG_PTR length) {
    // With a null buffer only the length grows, so a size query with 0 reports 100. A 32-byte
    // buffer gets 32 bytes of 0x5A and 132 is reported.
    if (digest != nullptr)
        memset(digest, 0x5A, *length);
    *length += 100;
    return CKR_OK;
}

// The record is copied at each call, so a test may change it after loading.
CK_RV GetInfo(CK_INFO_PTR info) {
    *info = C().info;
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
    *info = C().token;
    return CKR_OK;
}

// Answers at once whatever the flags, so even a blocking wait returns with no event.
CK_RV WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
    return CKR_NO_EVENT;
}

// One object, found once per search.
bool g_searching = false;

// The template is ignored: every search matches the one object.
CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    g_searching = true;
    return CKR_OK;
}

// Hands out handle 0x77 once per FindObjectsInit. A call with max 0 finds nothing but keeps the
// search open, so the next call with room still gets the object.
CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count) {
    *count = 0;
    if (g_searching && max > 0) {
        objects[0] = 0x77;
        *count = 1;
        g_searching = false;
    }
    return CKR_OK;
}

// Ends the search even if the object was never taken.
CK_RV FindObjectsFinal(CK_SESSION_HANDLE) {
    g_searching = false;
    return CKR_OK;
}

CK_RV DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return CKR_OK;
}

// Trusts the buffer size it is told, as a library does.
CK_RV Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR data, CK_ULONG_PTR length) {
    if (data == nullptr) {
        *length = C().decryptQueryLength;
        return CKR_OK;
    }
    // Stored before the comparison, so a refused call also leaves the size it was told.
    C().decryptCapacity = *length;
    // With decryptWritten 256, a told size of 128 gets CKR_BUFFER_TOO_SMALL and length 256. A told
    // size of 256 or more gets 256 bytes.
    if (*length < C().decryptWritten) {
        *length = C().decryptWritten;
        return CKR_BUFFER_TOO_SMALL;
    }
    memset(data, 0x5A, C().decryptWritten);
    *length = C().decryptWritten;
    return CKR_OK;
}

// A single list, rebuilt in place on each C_GetFunctionList call, so every caller holds the same
// pointer and sees the latest rebuild.
CK_FUNCTION_LIST g_list;

} // namespace

// Clearing first leaves null every entry not assigned below. The version and the two optional
// groups are read here, so a test sets them before asking for the list.
__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    memset(&g_list, 0, sizeof g_list);
    g_list.version.major = C().versionMajor;
    g_list.version.minor = C().versionMinor;
    g_list.C_Initialize = Initialize;
    g_list.C_Finalize = Finalize;
    g_list.C_GetSlotList = GetSlotList;
    g_list.C_OpenSession = OpenSession;
    g_list.C_CloseSession = CloseSession;
    g_list.C_GetSessionInfo = GetSessionInfo;
    g_list.C_Login = Login;
    g_list.C_Logout = Logout;
    g_list.C_SeedRandom = SeedRandom;
    g_list.C_DigestFinal = DigestFinal;
    g_list.C_WaitForSlotEvent = WaitForSlotEvent;
    if (C().offerInfo) {
        g_list.C_GetInfo = GetInfo;
        g_list.C_GetTokenInfo = GetTokenInfo;
    }
    if (C().offerDecrypt) {
        g_list.C_FindObjectsInit = FindObjectsInit;
        g_list.C_FindObjects = FindObjects;
        g_list.C_FindObjectsFinal = FindObjectsFinal;
        g_list.C_DecryptInit = DecryptInit;
        g_list.C_Decrypt = Decrypt;
    }
    *list = &g_list;
    return CKR_OK;
}
}
