// The PKCS #11 library wrapper: loading and its refusals, the status mapping,
// the life cycle, the copy rules of the marshalled calls (short buffers,
// sensitive attributes), the keep-alive session, and the request records
// (checked sizes, wiped before they are freed). Real libraries: SoftHSM with
// two tokens, compared with softhsm2-util, pkcs11-tool and openssl; the test
// module stands in where a behaviour must be chosen.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "cryptoservice/internal/p11wrap.h"
#include "runtime/status.h"
#include "tests/cryptoservice/p11_support.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"

namespace {

using p11test::FakeControl;
using p11test::FakeModule;
using p11test::Field;
using p11test::Loaded;
using p11test::TwoTokens;
using p11test::Wide;

struct Released {
    void operator()(iP11Wrapper* wrapper) const {
        if (wrapper != nullptr)
            wrapper->Release();
    }
};
using WrapperPtr = std::unique_ptr<iP11Wrapper, Released>;

CP11Wrap* Object(iP11Wrapper* wrapper) {
    return dynamic_cast<CP11Wrap*>(wrapper);
}

// Each row pins one CK_RV to the HRESULT the wrapper reports: CKR_OK becomes 0, and a standard
// code keeps its low 16 bits under 0x8079, so CKR_PIN_INCORRECT (0xA0) becomes 0x807900A0. The
// vendor rows are fixed exactly: 0x80000001 gives 0x8079FFFF, 0x80000000 gives 0x80790000 and
// 0xFFFFFFFF gives 0x80790001.
TEST(P11Status, MapsReturnValuesIntoThePkcs11Facility) {
    const struct {
        CK_RV rv;
        uint32_t status;
    } cases[] = {
        {CKR_OK, 0},
        {CKR_PIN_INCORRECT, 0x807900A0},
        {CKR_BUFFER_TOO_SMALL, 0x80790150},
        {CKR_CRYPTOKI_ALREADY_INITIALIZED, 0x80790191},
        {CKR_ATTRIBUTE_SENSITIVE, 0x80790011},
        // The vendor range is read as a negative 32-bit number.
        {0x80000001UL, 0x8079FFFF},
        {0x80000000UL, 0x80790000},
        {0xFFFFFFFFUL, 0x80790001},
        // Only the low 32 bits of a 64-bit CK_RV count.
        {0x100000005UL, 0x80790005},
    };
    // SCOPED_TRACE prints the raw CK_RV, so a failure names its row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rv);
        // HRESULT is signed, so the result is cast to uint32_t to compare it with the unsigned hex
        // literals in the table.
        EXPECT_EQ(static_cast<uint32_t>(P11StatusFromRv(c.rv)), c.status);
    }
    // The named constant must be the same value the mapping produces, so callers may compare
    // against either.
    EXPECT_EQ(E_CKR_PIN_INCORRECT, P11StatusFromRv(CKR_PIN_INCORRECT));
}

// The out-pointer is seeded with the non-null value 1 and never dereferenced; it only shows
// whether a failed call writes null back.
TEST(P11Wrap, CreateLoadsOnlyAbsolutePathsOfPkcs11Libraries) {
    iP11Wrapper* wrapper = reinterpret_cast<iP11Wrapper*>(1);
    // A null out-pointer is refused before any library is touched.
    EXPECT_EQ(CreateP11Wrap(nullptr, L"/usr/lib/softhsm/libsofthsm2.so", TRUE), E_INVALIDARG);
    // Relative and empty paths are refused with E_INVALIDARG, while an absolute path that cannot
    // be loaded, or that loads without being a PKCS #11 library, gives E_FAIL.
    const struct {
        const wchar_t* path;
        HRESULT status;
    } cases[] = {
        // The loader's search path or the working directory would pick these.
        {L"libsofthsm2.so", E_INVALIDARG},
        {L"./libsofthsm2.so", E_INVALIDARG},
        {L"softhsm/libsofthsm2.so", E_INVALIDARG},
        {L"", E_INVALIDARG},
        {L"/nonexistent/libnothing.so", E_FAIL},
        // A shared library, but no PKCS #11 one.
        {L"/lib/x86_64-linux-gnu/libz.so.1", E_FAIL},
    };
    for (const auto& c : cases) {
        // The wide path is traced by its length, which tells the rows apart: 14, 16, 22, 0, 26 and
        // 31.
        SCOPED_TRACE(testing::Message() << std::wstring(c.path).size());
        // The sentinel is set again on each pass so that a null left by the previous row cannot
        // hide a row that forgets to write null.
        wrapper = reinterpret_cast<iP11Wrapper*>(1);
        EXPECT_EQ(CreateP11Wrap(&wrapper, c.path, TRUE), c.status);
        // Every failed creation must leave the out-pointer null, whichever error it returns.
        EXPECT_EQ(wrapper, nullptr);
    }
    WrapperPtr fake;
    {
        // The raw pointer lives only in this block; ownership passes to fake right after the
        // ASSERT, so an early return cannot leak it.
        iP11Wrapper* made = nullptr;
        ASSERT_EQ(CreateP11Wrap(&made, Wide(FakeModule()).c_str(), TRUE), S_OK);
        fake.reset(made);
    }
    // The test frees the returned path with free, so the caller owns that buffer.
    WCHAR* path = nullptr;
    ASSERT_EQ(fake->GetLibraryPath(&path), S_OK);
    EXPECT_EQ(std::wstring(path), Wide(FakeModule()));
    free(path);
    // A relative path set later is refused when loading, too.
    ASSERT_EQ(fake->SetLibrary(L"fake.so", TRUE), S_OK);
    EXPECT_EQ(fake->C_Initialize(nullptr), E_INVALIDARG);
    EXPECT_FALSE(Object(fake.get())->loaded());
}

TEST(P11Wrap, AcceptsFunctionListsOfVersionTwoOnly) {
    // FakeControl returns the control block that the fake module reads, which lets the test choose
    // return values and count calls.
    FakeP11Control* control = FakeControl();
    ASSERT_NE(control, nullptr);
    const struct {
        unsigned char major, minor;
        HRESULT status;
    } cases[] = {{2, 40, S_OK}, {2, 0, S_OK}, {3, 0, S_OK}, {1, 0, E_VERSION}, {0, 9, E_VERSION}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor));
        // The control block is shared by every wrapper on the fake module, so it is reset before
        // each row.
        FakeP11Reset(control);
        control->versionMajor = c.major;
        control->versionMinor = c.minor;
        iP11Wrapper* made = nullptr;
        ASSERT_EQ(CreateP11Wrap(&made, Wide(FakeModule()).c_str(), TRUE), S_OK);
        WrapperPtr wrapper(made);
        // The version is checked when C_Initialize runs, after the function list has been fetched;
        // creation itself succeeds for every row.
        EXPECT_EQ(wrapper->C_Initialize(nullptr), c.status);
        EXPECT_EQ(Object(made)->loaded(), c.status == S_OK);
        // A refused library never saw C_Initialize.
        EXPECT_EQ(control->initializeCalls, c.status == S_OK ? 1 : 0);
    }
}

TEST(P11Wrap, LifeCycleRefusesCallsOutOfOrder) {
    FakeP11Control* control = FakeControl();
    ASSERT_NE(control, nullptr);
    iP11Wrapper* made = nullptr;
    // No keep-alive here, so the session counters are not changed by logins.
    ASSERT_EQ(CreateP11Wrap(&made, Wide(FakeModule()).c_str(), FALSE), S_OK);
    WrapperPtr wrapper(made);
    CK_ULONG count = 0;
    // Before C_Initialize, calls are refused with E_UNEXPECTED and never reach the library.
    EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), E_UNEXPECTED);
    // Finalize before any initialisation: refused, and still not loaded.
    EXPECT_EQ(wrapper->C_Finalize(nullptr), E_UNEXPECTED);
    EXPECT_FALSE(Object(made)->loaded());

    // A zeroed CK_C_INITIALIZE_ARGS is refused by the wrapper itself: the library's C_Initialize
    // count stays 0 and nothing is loaded.
    CK_C_INITIALIZE_ARGS args = {};
    EXPECT_EQ(wrapper->C_Initialize(&args), E_INVALIDARG);
    EXPECT_FALSE(Object(made)->loaded());
    EXPECT_EQ(control->initializeCalls, 0);

    ASSERT_EQ(wrapper->C_Initialize(nullptr), S_OK);
    // A second C_Initialize on a loaded wrapper is refused without calling the library, so
    // initializeCalls stays 1.
    EXPECT_EQ(wrapper->C_Initialize(nullptr), E_UNEXPECTED);
    EXPECT_EQ(control->initializeCalls, 1);
    EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), S_OK);
    // The fake module reports two slots.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(wrapper->C_Finalize(nullptr), S_OK);
    EXPECT_EQ(control->finalizeCalls, 1);
    // After C_Finalize the wrapper is back in the unloaded state and refuses calls again.
    EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), E_UNEXPECTED);

    // A library initialised already by someone else in the process is used.
    control->initializeRv = CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // The wrapper still returns the mapped failure status here, yet it counts as loaded, so a
    // caller must accept this HRESULT as usable.
    EXPECT_EQ(wrapper->C_Initialize(nullptr), static_cast<HRESULT>(0x80790191));
    EXPECT_TRUE(Object(made)->loaded());
    EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), S_OK);
}

// WatchRequest is a plain function given to the wrapper, so it reports what it saw through these
// globals.
int g_requestsFreed = 0;
bool g_requestHeldSecret = false;
std::string g_secret;

// Runs for each request block as it is freed. It counts the block and flags it if the block
// contains the secret or has any nonzero byte, so the whole block must be zeroed, not only the
// secret.
void WatchRequest(const void* block, size_t size) {
    ++g_requestsFreed;
    const std::string bytes(static_cast<const char*>(block), size);
    if (!g_secret.empty() && bytes.find(g_secret) != std::string::npos)
        g_requestHeldSecret = true;
    for (char c : bytes)
        if (c != 0)
            g_requestHeldSecret = true;
}

// The constructor clears the counters and installs the observer, and the destructor removes it so
// that later tests are not counted. Only one watcher may be alive at a time, because they share
// the globals.
struct WatchRequests {
    explicit WatchRequests(const std::string& secret = "") {
        g_requestsFreed = 0;
        g_requestHeldSecret = false;
        g_secret = secret;
        SetP11RequestFreeObserverForTesting(WatchRequest);
    }
    ~WatchRequests() { SetP11RequestFreeObserverForTesting(nullptr); }
};

TEST(P11Wrap, MissingFunctionsAndVendorValues) {
    FakeP11Control* control = FakeControl();
    ASSERT_NE(control, nullptr);
    WrapperPtr wrapper(Loaded(FakeModule(), FALSE));
    ASSERT_TRUE(wrapper);
    // No secret is named, so only the nonzero-byte check applies.
    WatchRequests watch;
    // The module leaves C_DigestInit and C_GetInfo out of its list.
    CK_MECHANISM mechanism = {CKM_SHA256, nullptr, 0};
    // A function missing from the module's list answers CKR_FUNCTION_NOT_SUPPORTED, mapped,
    // without calling anything.
    EXPECT_EQ(wrapper->C_DigestInit(1, &mechanism), E_CKR_FUNCTION_NOT_SUPPORTED);
    CK_INFO info;
    EXPECT_EQ(wrapper->C_GetInfo(&info), E_CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(g_requestsFreed, 0) << "no request is built for a missing function";

    // A vendor-range CK_RV from the library maps as in the status table, 0x80000001 to 0x8079FFFF.
    control->seedRandomRv = 0x80000001UL;
    CK_BYTE seed[4] = {1, 2, 3, 4};
    EXPECT_EQ(static_cast<uint32_t>(wrapper->C_SeedRandom(7, seed, sizeof seed)), 0x8079FFFFu);
    // The one request for C_SeedRandom is built and freed even though the library call fails.
    EXPECT_EQ(g_requestsFreed, 1);
}

TEST(P11Wrap, RequestSizesAreSummedWithoutWrapping) {
    FakeP11Control* control = FakeControl();
    ASSERT_NE(control, nullptr);
    WrapperPtr wrapper(Loaded(FakeModule(), FALSE));
    ASSERT_TRUE(wrapper);
    CK_BYTE small[16] = {};
    // Summed in 32 bits these would reserve a few bytes and then copy the
    // full length out of a 16-byte buffer.
    const CK_ULONG lengths[] = {(1ULL << 32) + 16, ~0ULL, ~0ULL - 7, (1ULL << 63) + 8};
    for (CK_ULONG length : lengths) {
        SCOPED_TRACE(length);
        // An overflowing size is reported as E_OUTOFMEMORY.
        EXPECT_EQ(wrapper->C_SeedRandom(1, small, length), E_OUTOFMEMORY);
    }
    // None of the oversized calls reaches the library.
    EXPECT_EQ(control->seedRandomCalls, 0);
    // Lengths that fit still go through.
    EXPECT_EQ(wrapper->C_SeedRandom(1, small, sizeof small), S_OK);
    EXPECT_EQ(control->seedRandomCalls, 1);
}

TEST(P11Wrap, OutputsNeverExceedTheCallersBuffer) {
    FakeP11Control* control = FakeControl();
    ASSERT_NE(control, nullptr);
    WrapperPtr wrapper(Loaded(FakeModule(), FALSE));
    ASSERT_TRUE(wrapper);
    // The module answers CKR_OK with a length 100 bytes past the buffer.
    std::vector<uint8_t> digest(48, 0xAA);
    CK_ULONG length = 16;
    ASSERT_EQ(wrapper->C_DigestFinal(1, digest.data(), &length), S_OK);
    // The length the library reports, 116, is passed back unchanged even though it exceeds the 16
    // bytes offered.
    EXPECT_EQ(length, 116u);
    // Only the first 16 bytes receive the fake's 0x5A output.
    EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.begin() + 16),
              std::vector<uint8_t>(16, 0x5A));
    // The remaining 32 bytes stay 0xAA.
    EXPECT_EQ(std::vector<uint8_t>(digest.begin() + 16, digest.end()),
              std::vector<uint8_t>(32, 0xAA));
    // A required length pointer left null is refused, not followed.
    EXPECT_EQ(wrapper->C_DigestFinal(1, digest.data(), nullptr), E_CKR_ARGUMENTS_BAD);
}

TEST(P11Wrap, KeepAliveSessionFollowsLoginAndLogout) {
    FakeP11Control* control = FakeControl();
    ASSERT_NE(control, nullptr);
    WrapperPtr wrapper(Loaded(FakeModule(), TRUE));
    ASSERT_TRUE(wrapper);
    CP11Wrap* object = Object(wrapper.get());
    CK_SESSION_HANDLE session = 0;
    // Slot 10 is the fake module's slot, and this is the caller's own session.
    ASSERT_EQ(wrapper->C_OpenSession(10, CKF_SERIAL_SESSION, nullptr, nullptr, &session), S_OK);
    EXPECT_EQ(control->openSessionCalls, 1);

    // A PIN pad: the library gets a null PIN with the caller's length.
    ASSERT_EQ(wrapper->C_Login(session, CKU_USER, nullptr, 6), S_OK);
    EXPECT_TRUE(control->loginPinWasNull);
    EXPECT_EQ(control->loginPinLength, 6u);
    // With keep-alive on, a login opens one extra session besides the caller's.
    EXPECT_EQ(control->openSessionCalls, 2) << "exactly one extra session";
    // The wrapper records that extra session's handle.
    EXPECT_NE(object->keepAliveSession(), 0u);

    ASSERT_EQ(wrapper->C_Logout(session), S_OK);
    // Logout closes the keep-alive session and clears the recorded handle to 0.
    EXPECT_EQ(control->closeSessionCalls, 1);
    EXPECT_EQ(object->keepAliveSession(), 0u);

    // A finalisation whose keep-alive close fails answers that failure,
    // sends no C_Finalize, and unloads all the same.
    ASSERT_EQ(wrapper->C_Login(session, CKU_USER, nullptr, 0), S_OK);
    control->closeSessionRv = CKR_DEVICE_ERROR;
    EXPECT_EQ(wrapper->C_Finalize(nullptr), E_CKR_DEVICE_ERROR);
    EXPECT_EQ(control->finalizeCalls, 0);
    EXPECT_FALSE(object->loaded());
}

// ---- SoftHSM ----

TEST(P11WrapSoftHsm, SlotListMatchesSoftHsmUtil) {
    // TwoTokens provides a SoftHSM store with two initialised tokens, alphaSlot and betaSlot, plus
    // the key files used below.
    TwoTokens store;
    P11_SKIP_WITHOUT(store);
    // softhsm2-util's listing is the reference for ids, order and labels.
    const std::vector<vyntest::ShownSlot> shown = vyntest::SoftHsmShowSlots();
    ASSERT_EQ(shown.size(), 3u) << "two tokens and one free slot";
    // Loaded is called without a keep-alive flag, so the helper's default applies.
    WrapperPtr wrapper(Loaded(vyntest::kSoftHsmLibrary));
    ASSERT_TRUE(wrapper);

    CK_ULONG count = 0;
    // A null list pointer asks for the count only.
    ASSERT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), S_OK);
    ASSERT_EQ(count, shown.size());
    // Too short a list: the needed count comes back, the list is untouched.
    CK_SLOT_ID slots[3] = {0xAA, 0xAA, 0xAA};
    count = 2;
    // Count 2 is below the 3 slots, so the call fails, reports 3 in count and copies none of the
    // ids.
    EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, slots, &count), E_CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(slots[0], 0xAAu);
    EXPECT_EQ(slots[1], 0xAAu);

    // count still holds 3 from the failed call, so this retry offers exactly enough room.
    ASSERT_EQ(wrapper->C_GetSlotList(CK_FALSE, slots, &count), S_OK);
    for (size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(i);
        // The ids come back in the same order that softhsm2-util shows them.
        EXPECT_EQ(slots[i], shown[i].id);
        CK_TOKEN_INFO token;
        ASSERT_EQ(wrapper->C_GetTokenInfo(slots[i], &token), S_OK);
        EXPECT_EQ(Field(token.label), shown[i].label);
        CK_SLOT_INFO slot;
        ASSERT_EQ(wrapper->C_GetSlotInfo(slots[i], &slot), S_OK);
        EXPECT_EQ(Field(slot.manufacturerID), "SoftHSM project");
    }
    // The library lists the tokens in an order of its own.
    EXPECT_NE(std::find(slots, slots + 3, store.alphaSlot), slots + 3);
    EXPECT_NE(std::find(slots, slots + 3, store.betaSlot), slots + 3);

    CK_INFO info;
    ASSERT_EQ(wrapper->C_GetInfo(&info), S_OK);
    EXPECT_EQ(Field(info.manufacturerID), "SoftHSM");
    CK_TOKEN_INFO token;
    // 0xDEAD is not among the listed slot ids, so it gets the mapped CKR_SLOT_ID_INVALID.
    EXPECT_EQ(wrapper->C_GetTokenInfo(0xDEAD, &token), E_CKR_SLOT_ID_INVALID);

    // The mechanism list: too short first, then whole.
    CK_ULONG mechanisms = 0;
    // As with slots, a null list asks for the mechanism count first.
    ASSERT_EQ(wrapper->C_GetMechanismList(store.alphaSlot, nullptr, &mechanisms), S_OK);
    ASSERT_GT(mechanisms, 2u);
    std::vector<CK_MECHANISM_TYPE> list(mechanisms, 0xAA);
    // One entry of room against more than two needed: the call fails, reports the full count and
    // leaves the list untouched.
    CK_ULONG shortCount = 1;
    EXPECT_EQ(wrapper->C_GetMechanismList(store.alphaSlot, list.data(), &shortCount),
              E_CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortCount, mechanisms);
    EXPECT_EQ(list[0], 0xAAu);
    ASSERT_EQ(wrapper->C_GetMechanismList(store.alphaSlot, list.data(), &mechanisms), S_OK);
    EXPECT_NE(std::find(list.begin(), list.end(), CKM_SHA256_RSA_PKCS), list.end());
    CK_MECHANISM_INFO mechanism;
    // CKM_RSA_PKCS on the alpha token must allow signing, because the signature test relies on the
    // same key.
    ASSERT_EQ(wrapper->C_GetMechanismInfo(store.alphaSlot, CKM_RSA_PKCS, &mechanism), S_OK);
    EXPECT_TRUE(mechanism.flags & CKF_SIGN);
}

// Token labels given as a short C string or as the full 32-byte blank-padded
// field without a terminator; softhsm2-util reads them back.
TEST(P11WrapSoftHsm, InitTokenTakesBothLabelForms) {
    TwoTokens store;
    P11_SKIP_WITHOUT(store);
    const std::vector<vyntest::ShownSlot> before = vyntest::SoftHsmShowSlots();
    ASSERT_EQ(before.size(), 3u);
    // The free slot is the one listed that is neither token. It is left as 0 if the listing has
    // none, though the ASSERT above requires three slots.
    unsigned long freeSlot = 0;
    for (const vyntest::ShownSlot& slot : before)
        if (slot.id != store.alphaSlot && slot.id != store.betaSlot)
            freeSlot = slot.id;
    WrapperPtr wrapper(Loaded(vyntest::kSoftHsmLibrary));
    ASSERT_TRUE(wrapper);
    // C_InitToken takes the security officer PIN, 5678, not the user PIN.
    CK_UTF8CHAR soPin[] = "5678";
    CK_UTF8CHAR shortLabel[] = "Gamma";
    // Exactly 32 bytes, a sentinel behind them that must not become part of it.
    struct {
        CK_UTF8CHAR field[32];
        CK_UTF8CHAR after[8];
    } padded;
    // "Delta" followed by 27 blanks fills the field. The 'X' bytes behind it would end up in the
    // label if the field were read past its 32 bytes.
    memset(padded.field, ' ', sizeof padded.field);
    memcpy(padded.field, "Delta", 5);
    memset(padded.after, 'X', sizeof padded.after);
    // "Gamma" is a NUL-terminated C string much shorter than the field.
    ASSERT_EQ(wrapper->C_InitToken(freeSlot, soPin, 4, shortLabel), S_OK);
    // Re-initialising the beta token replaces its label with Delta.
    ASSERT_EQ(wrapper->C_InitToken(store.betaSlot, soPin, 4, padded.field), S_OK);
    CK_UTF8CHAR wrongPin[] = "0000";
    // A wrong SO PIN is refused, so the alpha token keeps the label that is checked below.
    EXPECT_EQ(wrapper->C_InitToken(store.alphaSlot, wrongPin, 4, shortLabel), E_CKR_PIN_INCORRECT);

    std::set<std::string> labels;
    for (const vyntest::ShownSlot& slot : vyntest::SoftHsmShowSlots())
        labels.insert(slot.label);
    EXPECT_EQ(labels.count("Gamma"), 1u);
    EXPECT_EQ(labels.count("Delta"), 1u);
    EXPECT_EQ(labels.count("Alpha token"), 1u);
}

// Opens a session on the slot and logs the user in.
CK_SESSION_HANDLE LoggedIn(iP11Wrapper* wrapper, CK_SLOT_ID slot, const char* pin) {
    // EXPECT is used instead of ASSERT because gtest's ASSERT macros work only in void functions.
    // If the open fails, session is returned still 0.
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(wrapper->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &session),
              S_OK);
    // C_Login takes a non-const pointer, and the length comes from strlen, so no terminator is
    // passed to the library.
    EXPECT_EQ(wrapper->C_Login(session, CKU_USER,
                               reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                               strlen(pin)),
              S_OK);
    return session;
}

CK_OBJECT_HANDLE FindOne(iP11Wrapper* wrapper, CK_SESSION_HANDLE session, CK_OBJECT_CLASS kind) {
    // The template matches on object class only.
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &kind, sizeof kind}};
    EXPECT_EQ(wrapper->C_FindObjectsInit(session, query, 1), S_OK);
    // There is room for 4 handles, but exactly one match is expected. With no match, found[0]
    // stays 0 and that is returned.
    CK_OBJECT_HANDLE found[4] = {};
    CK_ULONG count = 0;
    EXPECT_EQ(wrapper->C_FindObjects(session, found, 4, &count), S_OK);
    // The search is always finalised, so the session can start another search later.
    EXPECT_EQ(wrapper->C_FindObjectsFinal(session), S_OK);
    EXPECT_EQ(count, 1u);
    return found[0];
}

TEST(P11WrapSoftHsm, SensitiveAttributesLeaveTheirBuffersAlone) {
    TwoTokens store;
    P11_SKIP_WITHOUT(store);
    WrapperPtr wrapper(Loaded(vyntest::kSoftHsmLibrary));
    ASSERT_TRUE(wrapper);
    // User PIN 1234 opens the alpha token, which holds the imported key.
    const CK_SESSION_HANDLE session = LoggedIn(wrapper.get(), store.alphaSlot, "1234");
    const CK_OBJECT_HANDLE key = FindOne(wrapper.get(), session, CKO_PRIVATE_KEY);

    // Every buffer starts as 0xAA so that both untouched bytes and short writes show.
    std::vector<uint8_t> modulus(512, 0xAA), secret(512, 0xAA), id(8, 0xAA);
    CK_ATTRIBUTE attributes[] = {
        {CKA_MODULUS, modulus.data(), modulus.size()},
        {CKA_PRIVATE_EXPONENT, secret.data(), secret.size()},
        {CKA_ID, id.data(), id.size()},
    };
    // One sensitive attribute makes the whole call fail, yet the other attributes in the same
    // template are still filled in.
    EXPECT_EQ(wrapper->C_GetAttributeValue(session, key, attributes, 3), E_CKR_ATTRIBUTE_SENSITIVE);
    // The sensitive attribute reports CK_UNAVAILABLE_INFORMATION and its buffer stays as it was.
    EXPECT_EQ(attributes[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(secret, std::vector<uint8_t>(512, 0xAA));
    // The key's CKA_ID is the single byte 0x01.
    ASSERT_EQ(attributes[2].ulValueLen, 1u);
    EXPECT_EQ(id[0], 0x01);
    EXPECT_EQ(id[1], 0xAA) << "nothing past the returned length";

    // The modulus is the one openssl reads from the imported key.
    const vyntest::ProcessResult shown =
        vyntest::RunProgram({"openssl", "rsa", "-in", store.key.keyPem, "-noout", "-modulus"});
    ASSERT_EQ(shown.exitCode, 0);
    // openssl prints Modulus=HEX: the text after '=' is kept and the trailing line ending is cut
    // off before decoding.
    std::string hex = shown.output.substr(shown.output.find('=') + 1);
    hex.erase(hex.find_last_not_of("\r\n") + 1);
    const std::vector<uint8_t> expected = vyntest::Unhex(hex);
    ASSERT_EQ(attributes[0].ulValueLen, expected.size());
    // Only the first expected.size() bytes are compared; the rest of the 512-byte buffer is left
    // as it was.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), modulus.begin()));

    // Lengths only, then a buffer too short for the value.
    CK_ATTRIBUTE lengthOnly = {CKA_MODULUS, nullptr, 0};
    // A null pValue asks only for the length, and the call succeeds.
    ASSERT_EQ(wrapper->C_GetAttributeValue(session, key, &lengthOnly, 1), S_OK);
    EXPECT_EQ(lengthOnly.ulValueLen, expected.size());
    std::vector<uint8_t> shortBuffer(16, 0xAA);
    CK_ATTRIBUTE tooShort = {CKA_MODULUS, shortBuffer.data(), shortBuffer.size()};
    EXPECT_EQ(wrapper->C_GetAttributeValue(session, key, &tooShort, 1), E_CKR_BUFFER_TOO_SMALL);
    // When the buffer is too short, GetAttributeValue marks the length unavailable instead of
    // reporting the needed size, and it copies nothing.
    EXPECT_EQ(tooShort.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(shortBuffer, std::vector<uint8_t>(16, 0xAA));
}

TEST(P11WrapSoftHsm, SignatureOutputsFollowTheBufferRules) {
    TwoTokens store;
    P11_SKIP_WITHOUT(store);
    WrapperPtr wrapper(Loaded(vyntest::kSoftHsmLibrary));
    ASSERT_TRUE(wrapper);
    const CK_SESSION_HANDLE session = LoggedIn(wrapper.get(), store.alphaSlot, "1234");
    const CK_OBJECT_HANDLE key = FindOne(wrapper.get(), session, CKO_PRIVATE_KEY);

    std::string data = "the data that is signed";
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    // The mechanism is required: refused, never followed.
    EXPECT_EQ(wrapper->C_SignInit(session, nullptr, key), E_CKR_ARGUMENTS_BAD);
    ASSERT_EQ(wrapper->C_SignInit(session, &mechanism, key), S_OK);
    std::vector<uint8_t> signature(300, 0xAA);
    // The length alone.
    CK_ULONG length = 0;
    // A null signature pointer only asks for the length. Under PKCS #11 a length query does not
    // end the operation, so the same C_SignInit serves the calls that follow.
    ASSERT_EQ(wrapper->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(&data[0]), data.size(),
                              nullptr, &length),
              S_OK);
    // 256 bytes is one block of the 2048-bit key.
    EXPECT_EQ(length, 256u);
    // Too short: the needed length comes back, the buffer stays as it was.
    length = 10;
    // A too-short buffer also leaves the operation active, which is why the next C_Sign succeeds
    // without a new init.
    EXPECT_EQ(wrapper->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(&data[0]), data.size(),
                              signature.data(), &length),
              E_CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(signature, std::vector<uint8_t>(300, 0xAA));
    length = signature.size();
    ASSERT_EQ(wrapper->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(&data[0]), data.size(),
                              signature.data(), &length),
              S_OK);
    ASSERT_EQ(length, 256u);
    // Byte 256 of the 300-byte buffer must still be 0xAA.
    EXPECT_EQ(signature[256], 0xAA) << "nothing past the returned length";

    // openssl accepts the signature with the key's public half.
    const std::string dataFile = store.hsm.dir().write("data.bin", data);
    const std::string signatureFile =
        store.hsm.dir().write("sig.bin", std::string(signature.begin(), signature.begin() + 256));
    const std::string publicKey = store.hsm.dir().file("public.pem");
    // The public half is exported from the same PEM the token imported.
    ASSERT_EQ(vyntest::RunProgram(
                  {"openssl", "pkey", "-in", store.key.keyPem, "-pubout", "-out", publicKey})
                  .exitCode,
              0);
    const vyntest::ProcessResult verified =
        vyntest::RunProgram({"openssl", "dgst", "-sha256", "-verify", publicKey, "-signature",
                             signatureFile, dataFile});
    EXPECT_EQ(verified.exitCode, 0) << verified.output;

    // And the token verifies it too, in one part and in several.
    ASSERT_EQ(
        wrapper->C_VerifyInit(session, &mechanism, FindOne(wrapper.get(), session, CKO_PUBLIC_KEY)),
        S_OK);
    // The public key object is found by class, so the token must hold exactly one.
    EXPECT_EQ(wrapper->C_Verify(session, reinterpret_cast<CK_BYTE_PTR>(&data[0]), data.size(),
                                signature.data(), 256),
              S_OK);

    // Digest: short output, then whole; the value equals openssl's.
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    ASSERT_EQ(wrapper->C_DigestInit(session, &sha256), S_OK);
    ASSERT_EQ(
        wrapper->C_DigestUpdate(session, reinterpret_cast<CK_BYTE_PTR>(&data[0]), data.size()),
        S_OK);
    uint8_t digest[32];
    // Asked with 8 bytes, the digest call reports 32 and keeps the digest operation open for the
    // retry.
    length = 8;
    EXPECT_EQ(wrapper->C_DigestFinal(session, digest, &length), E_CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 32u);
    // length now holds 32 from the failed call, exactly the buffer's size.
    ASSERT_EQ(wrapper->C_DigestFinal(session, digest, &length), S_OK);
    const vyntest::ProcessResult reference =
        vyntest::RunProgram({"openssl", "dgst", "-sha256", "-r", dataFile});
    // The digest is written out as lowercase hex, high nibble first, to match openssl's output.
    EXPECT_EQ(reference.output.substr(0, 64), [&] {
        static const char* digits = "0123456789abcdef";
        std::string hex;
        for (uint8_t b : digest) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        return hex;
    }());
}

// RSA enciphering both ways between the token and openssl, each output first
// asked with a buffer that is too short.
TEST(P11WrapSoftHsm, EncipheringRoundTripsWithOpenssl) {
    TwoTokens store;
    P11_SKIP_WITHOUT(store);
    WrapperPtr wrapper(Loaded(vyntest::kSoftHsmLibrary));
    ASSERT_TRUE(wrapper);
    const CK_SESSION_HANDLE session = LoggedIn(wrapper.get(), store.alphaSlot, "1234");
    const std::string publicKey = store.hsm.dir().file("public.pem");
    ASSERT_EQ(vyntest::RunProgram(
                  {"openssl", "pkey", "-in", store.key.keyPem, "-pubout", "-out", publicKey})
                  .exitCode,
              0);
    // PKCS #1 v1.5 RSA, the default padding of openssl pkeyutl, so both directions use the same
    // scheme.
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    // The plaintext is 32 bytes, well within what one 2048-bit block can carry.
    const std::string plain = "a content key of 32 bytes length";

    // openssl enciphers, the token deciphers.
    const std::string plainFile = store.hsm.dir().write("plain.bin", plain);
    const std::string cipherFile = store.hsm.dir().file("cipher.bin");
    ASSERT_EQ(vyntest::RunProgram({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", publicKey,
                                   "-in", plainFile, "-out", cipherFile})
                  .exitCode,
              0);
    std::ifstream cipherIn(cipherFile, std::ios::binary);
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(cipherIn)),
                               std::istreambuf_iterator<char>());
    // One 2048-bit block is 256 bytes.
    ASSERT_EQ(input.size(), 256u);
    ASSERT_EQ(wrapper->C_DecryptInit(session, &mechanism,
                                     FindOne(wrapper.get(), session, CKO_PRIVATE_KEY)),
              S_OK);
    std::vector<uint8_t> output(256, 0xAA);
    CK_ULONG length = 4;
    EXPECT_EQ(wrapper->C_Decrypt(session, input.data(), input.size(), output.data(), &length),
              E_CKR_BUFFER_TOO_SMALL);
    // Only a lower bound is checked, so the token may report a needed length larger than the 32
    // plaintext bytes.
    EXPECT_GE(length, plain.size());
    EXPECT_EQ(output, std::vector<uint8_t>(256, 0xAA));
    // The retry offers all 256 bytes, and the returned length then trims the output to the
    // plaintext.
    length = output.size();
    ASSERT_EQ(wrapper->C_Decrypt(session, input.data(), input.size(), output.data(), &length),
              S_OK);
    EXPECT_EQ(std::string(output.begin(), output.begin() + length), plain);

    // The token enciphers, openssl deciphers.
    ASSERT_EQ(wrapper->C_EncryptInit(session, &mechanism,
                                     FindOne(wrapper.get(), session, CKO_PUBLIC_KEY)),
              S_OK);
    std::vector<uint8_t> data(plain.begin(), plain.end());
    std::vector<uint8_t> enciphered(256, 0xAA);
    // 100 bytes is below the 256-byte block, so the call fails and leaves the output untouched.
    length = 100;
    EXPECT_EQ(wrapper->C_Encrypt(session, data.data(), data.size(), enciphered.data(), &length),
              E_CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(enciphered, std::vector<uint8_t>(256, 0xAA));
    // length holds 256 from the failed call, so the retry has room for the full block.
    ASSERT_EQ(wrapper->C_Encrypt(session, data.data(), data.size(), enciphered.data(), &length),
              S_OK);
    const std::string tokenCipher = store.hsm.dir().write(
        "token-cipher.bin", std::string(enciphered.begin(), enciphered.begin() + length));
    const vyntest::ProcessResult deciphered = vyntest::RunProgram(
        {"openssl", "pkeyutl", "-decrypt", "-inkey", store.key.keyPem, "-in", tokenCipher});
    // openssl writes the deciphered bytes to its output, and they must equal the original text.
    EXPECT_EQ(deciphered.output, plain);
}

TEST(P11WrapSoftHsm, KeepAliveKeepsTheTokenLoggedIn) {
    TwoTokens store;
    P11_SKIP_WITHOUT(store);
    // The same steps run with keep-alive on and off, so the difference shows in the session state.
    for (BOOL keepAlive : {TRUE, FALSE}) {
        SCOPED_TRACE(keepAlive);
        WrapperPtr wrapper(Loaded(vyntest::kSoftHsmLibrary, keepAlive));
        ASSERT_TRUE(wrapper);
        const CK_SESSION_HANDLE session = LoggedIn(wrapper.get(), store.betaSlot, "4321");
        // The caller closes the only session it logged in with.
        ASSERT_EQ(wrapper->C_CloseSession(session), S_OK);
        CK_SESSION_HANDLE fresh = 0;
        ASSERT_EQ(
            wrapper->C_OpenSession(store.betaSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &fresh),
            S_OK);
        CK_SESSION_INFO info;
        ASSERT_EQ(wrapper->C_GetSessionInfo(fresh, &info), S_OK);
        // Under PKCS #11 closing an application's last session logs the token out. The keep-alive
        // session prevents that, so only with keep-alive on does the fresh session inherit the
        // user login.
        EXPECT_EQ(info.state, keepAlive ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION);
        EXPECT_EQ(info.slotID, store.betaSlot);
        if (keepAlive) {
            // A logout through any session logs the whole token out, and the wrapper drops its
            // keep-alive session with it.
            ASSERT_EQ(wrapper->C_Logout(fresh), S_OK);
            EXPECT_EQ(Object(wrapper.get())->keepAliveSession(), 0u);
            ASSERT_EQ(wrapper->C_GetSessionInfo(fresh, &info), S_OK);
            EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
        }
        EXPECT_EQ(wrapper->C_CloseAllSessions(store.betaSlot), S_OK);
        // C_CloseAllSessions invalidates the fresh handle as well.
        EXPECT_EQ(wrapper->C_GetSessionInfo(fresh, &info), E_CKR_SESSION_HANDLE_INVALID);
    }
}

TEST(P11WrapSoftHsm, PinsAreWipedFromEveryRequest) {
    TwoTokens store;
    P11_SKIP_WITHOUT(store);
    // Keep-alive is off, so a login opens no extra session and the request counts below include
    // only the caller's calls.
    WrapperPtr wrapper(Loaded(vyntest::kSoftHsmLibrary, FALSE));
    ASSERT_TRUE(wrapper);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(
        wrapper->C_OpenSession(store.alphaSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
        S_OK);
    {
        WatchRequests watch("wrong-pin-0987");
        CK_UTF8CHAR wrong[] = "wrong-pin-0987";
        // 14 is the length of "wrong-pin-0987". A failed login must still wipe its request.
        EXPECT_EQ(wrapper->C_Login(session, CKU_USER, wrong, 14), E_CKR_PIN_INCORRECT);
        // Exactly one request is built for the login.
        EXPECT_EQ(g_requestsFreed, 1);
        EXPECT_FALSE(g_requestHeldSecret) << "the request still held bytes when freed";
    }
    {
        WatchRequests watch("1234");
        CK_UTF8CHAR pin[] = "1234";
        ASSERT_EQ(wrapper->C_Login(session, CKU_USER, pin, 4), S_OK);
        // Decrypted bytes travel in requests too.
        CK_BYTE random[64];
        // The 64 random bytes come back through a request too, which gives two requests in this
        // block: the login and this call, both zeroed when freed.
        ASSERT_EQ(wrapper->C_GenerateRandom(session, random, sizeof random), S_OK);
        EXPECT_EQ(g_requestsFreed, 2);
        EXPECT_FALSE(g_requestHeldSecret);
    }
}

} // namespace
