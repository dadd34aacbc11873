// The PKCS #11 collection: several real libraries (SoftHSM with two tokens and
// p11-kit's trust module) merged into one view, checked against what
// pkcs11-tool lists for each library; the id maps and their life cycle; the
// id counter past 32 bits; libraries that fail; release without closing
// sessions one by one.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cryptoservice/internal/p11coll.h"
#include "runtime/status.h"
#include "tests/cryptoservice/p11_support.h"

namespace {

using p11test::FakeControl;
using p11test::FakeModule;
using p11test::Field;
using p11test::TwoTokens;
using p11test::Wide;

// Deleter for unique_ptr that gives the object back through its own Release instead of delete; a
// null pointer, left by a failed create, is skipped.
template <class T> struct Released {
    void operator()(T* object) const {
        if (object != nullptr)
            object->Release();
    }
};
using CollectionPtr = std::unique_ptr<iP11Collection, Released<iP11Collection>>;

CollectionPtr NewCollection() {
    iP11Collection* collection = nullptr;
    // A failed create is recorded as a test failure, and the pointer holds whatever the call left
    // in collection, null if it set nothing.
    EXPECT_EQ(CreateP11Collection(&collection), S_OK);
    return CollectionPtr(collection);
}

// Reaches the concrete class for counters the interface does not expose, such as sessionCount; it
// gives null for any other implementation.
CP11Coll* Object(iP11Collection* collection) {
    return dynamic_cast<CP11Coll*>(collection);
}

// Adds the library at path (a new wrapper with keep-alive, as the service
// makes them).
HRESULT Add(iP11Collection* collection, const std::string& path) {
    iP11Wrapper* wrapper = nullptr;
    HRESULT hr = CreateP11Wrap(&wrapper, Wide(path).c_str(), TRUE);
    if (FAILED(hr))
        return hr;
    hr = collection->AddLibrary(wrapper, Wide(path).c_str());
    // This reference is released whether AddLibrary succeeded or not, so the wrapper lives on only
    // if the collection kept a reference of its own.
    wrapper->Release();
    return hr;
}

std::vector<CK_SLOT_ID> Slots(iP11Collection* collection, CK_BBOOL present) {
    CK_ULONG count = 0;
    // This is a two-call query: a null buffer asks for the count, then a buffer of that size is
    // filled.
    EXPECT_EQ(collection->C_GetSlotList(present, nullptr, &count), S_OK);
    std::vector<CK_SLOT_ID> slots(count);
    // An empty vector's data() may be null, which would turn the second call back into a count
    // query, so it is skipped.
    if (count != 0) {
        EXPECT_EQ(collection->C_GetSlotList(present, slots.data(), &count), S_OK);
    }
    // This catches a count that changed between the two calls.
    EXPECT_EQ(count, slots.size());
    return slots;
}

std::string Label(iP11Collection* collection, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info;
    // A slot whose token info cannot be read gets a marker that equals no real label, so
    // comparisons against it fail visibly.
    if (FAILED(collection->C_GetTokenInfo(slot, &info)))
        return "<no token info>";
    // An uninitialised token has no label worth showing (pkcs11-tool shows none).
    if (!(info.flags & CKF_TOKEN_INITIALIZED))
        return "";
    return Field(info.label);
}

// The collection slot whose token has the label.
CK_SLOT_ID SlotLabelled(iP11Collection* collection, const std::string& label) {
    for (CK_SLOT_ID slot : Slots(collection, CK_FALSE))
        if (Label(collection, slot) == label)
            return slot;
    // 0 means no slot has that label; callers guard against it with ASSERT_NE before using the id.
    return 0;
}

TEST(P11Coll, EmptyCollection) {
    iP11Collection* none = nullptr;
    EXPECT_EQ(CreateP11Collection(nullptr), E_INVALIDARG);
    CollectionPtr collection = NewCollection();
    ASSERT_TRUE(collection);
    EXPECT_EQ(collection->C_Initialize(nullptr), S_OK);
    EXPECT_TRUE(Slots(collection.get(), CK_FALSE).empty());
    EXPECT_TRUE(Slots(collection.get(), CK_TRUE).empty());
    CK_SLOT_ID slot = 0;
    // With no library there is nothing to report, so a non-blocking wait says no event; a blocking
    // wait is refused instead of hanging.
    EXPECT_EQ(collection->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), E_CKR_NO_EVENT);
    EXPECT_EQ(collection->C_WaitForSlotEvent(0, &slot, nullptr), E_CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(collection->RemoveLibrary(L"/usr/lib/softhsm/libsofthsm2.so"), E_NOTFOUND);
    EXPECT_EQ(collection->GetSlotWrapper(1, nullptr), E_INVALIDARG);
    iP11Wrapper* wrapper = nullptr;
    EXPECT_EQ(collection->GetSlotWrapper(1, &wrapper), E_CKR_SLOT_ID_INVALID);

    // These outputs start as non-null junk, and count starts at 7, so the checks show that
    // GetLibraries overwrites all three on an empty list instead of leaving them as they were.
    WCHAR** paths = reinterpret_cast<WCHAR**>(1);
    iP11Wrapper** wrappers = reinterpret_cast<iP11Wrapper**>(1);
    uint32_t count = 7;
    EXPECT_EQ(collection->GetLibraries(&paths, &wrappers, nullptr), E_INVALIDARG);
    ASSERT_EQ(collection->GetLibraries(&paths, &wrappers, &count), S_OK);
    EXPECT_EQ(paths, nullptr);
    EXPECT_EQ(wrappers, nullptr);
    EXPECT_EQ(count, 0u);

    // The collection's own description; the manufacturer stays the caller's.
    CK_INFO info;
    // Pre-filling with 'x' makes any field C_GetInfo leaves unwritten visible; the versions and
    // flags must be overwritten.
    memset(&info, 'x', sizeof info);
    ASSERT_EQ(collection->C_GetInfo(&info), S_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 1);
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 0);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
              std::string(32, ' '));
    EXPECT_EQ(info.manufacturerID[0], 'x');
    EXPECT_EQ(collection->C_Finalize(nullptr), S_OK);

    // The global collection rejects a null output before looking at its state. It is absent until
    // created and absent again after release. The reference from Get is dropped before the global
    // one is released.
    EXPECT_EQ(GetGlobalP11Collection(nullptr), E_INVALIDARG);
    EXPECT_EQ(GetGlobalP11Collection(&none), E_NOT_INITIALIZED);
    ASSERT_EQ(CreateGlobalP11Collection(), S_OK);
    ASSERT_EQ(GetGlobalP11Collection(&none), S_OK);
    none->Release();
    ReleaseGlobalP11Collection();
    EXPECT_EQ(GetGlobalP11Collection(&none), E_NOT_INITIALIZED);
}

// SoftHSM's tokens and the trust module's, in the order the libraries were
// added and each library lists them (pkcs11-tool -L is the reference).
TEST(P11CollSoftHsm, MergesTheSlotsOfTwoLibraries) {
    TwoTokens store;
    P11_SKIP_WITHOUT(store);
    const std::string trust = vyntest::P11KitTrustModule();
    if (trust.empty())
        GTEST_SKIP() << "p11-kit's trust module is not installed (package p11-kit-modules)";
    const std::vector<std::string> softLabels = vyntest::Pkcs11ToolLabels(vyntest::kSoftHsmLibrary);
    const std::vector<std::string> trustLabels = vyntest::Pkcs11ToolLabels(trust);
    // SoftHSM lists three slots although TwoTokens made two tokens; the extra one is
    // uninitialised, which Label shows as an empty string.
    ASSERT_EQ(softLabels.size(), 3u);
    ASSERT_FALSE(trustLabels.empty());
    std::vector<std::string> expected = softLabels;
    expected.insert(expected.end(), trustLabels.begin(), trustLabels.end());

    CollectionPtr collection = NewCollection();
    ASSERT_EQ(Add(collection.get(), vyntest::kSoftHsmLibrary), S_OK);
    ASSERT_EQ(Add(collection.get(), trust), S_OK);
    ASSERT_EQ(collection->C_Initialize(nullptr), S_OK);

    std::vector<CK_SLOT_ID> first = Slots(collection.get(), CK_FALSE);
    ASSERT_EQ(first.size(), expected.size());
    for (size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Label(collection.get(), first[i]), expected[i]);
        if (i > 0) {
            // Ids come from one counter across both libraries, so the trust module's first slot
            // follows SoftHSM's last.
            EXPECT_EQ(first[i], first[i - 1] + 1) << "consecutive ids";
        }
        iP11Wrapper* wrapper = nullptr;
        ASSERT_EQ(collection->GetSlotWrapper(first[i], &wrapper), S_OK);
        WCHAR* path = nullptr;
        ASSERT_EQ(wrapper->GetLibraryPath(&path), S_OK);
        // i < 3 relies on SoftHSM's three slots coming first because it was added first.
        EXPECT_EQ(std::wstring(path), Wide(i < 3 ? vyntest::kSoftHsmLibrary : trust));
        free(path);
        wrapper->Release();
    }
    // Every slot has a token, so the present-token list is the same.
    EXPECT_EQ(Slots(collection.get(), CK_TRUE), first);

    // The library list, in order.
    WCHAR** paths = nullptr;
    uint32_t count = 0;
    // The wrappers output is optional; passing null asks for the paths only.
    ASSERT_EQ(collection->GetLibraries(&paths, nullptr, &count), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::wstring(paths[0]), Wide(vyntest::kSoftHsmLibrary));
    EXPECT_EQ(std::wstring(paths[1]), Wide(trust));
    // Each path and the array itself are heap copies the caller frees with free.
    free(paths[0]);
    free(paths[1]);
    free(paths);

    // A new start gives new, higher ids; the old ones are gone.
    ASSERT_EQ(collection->C_Finalize(nullptr), S_OK);
    ASSERT_EQ(collection->C_Initialize(nullptr), S_OK);
    std::vector<CK_SLOT_ID> second = Slots(collection.get(), CK_FALSE);
    ASSERT_EQ(second.size(), first.size());
    // Ids are not reused across a restart: the counter keeps rising, so an old id is invalid
    // rather than naming some other slot.
    EXPECT_GT(second.front(), first.back());
    CK_TOKEN_INFO info;
    for (CK_SLOT_ID old : first)
        EXPECT_EQ(collection->C_GetTokenInfo(old, &info), E_CKR_SLOT_ID_INVALID);

    // Removal needs the exact path; the library's slots go with it.
    std::string upper = trust;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Paths are matched exactly, so a case-only difference is not found.
    EXPECT_EQ(collection->RemoveLibrary(Wide(upper).c_str()), E_NOTFOUND);
    ASSERT_EQ(collection->RemoveLibrary(Wide(trust).c_str()), S_OK);
    // The SoftHSM slots keep their ids from the second start, because removal drops only the trust
    // module's.
    EXPECT_EQ(Slots(collection.get(), CK_FALSE),
              std::vector<CK_SLOT_ID>(second.begin(), second.begin() + 3));
    // Added while initialised: registered at once.
    ASSERT_EQ(Add(collection.get(), trust), S_OK);
    // A library added after C_Initialize has its slots registered at once, which brings the count
    // back to the full list.
    EXPECT_EQ(Slots(collection.get(), CK_FALSE).size(), expected.size());
}

TEST(P11CollSoftHsm, SlotListsReportTheirCounts) {
    TwoTokens store;
    P11_SKIP_WITHOUT(store);
    CollectionPtr collection = NewCollection();
    ASSERT_EQ(Add(collection.get(), vyntest::kSoftHsmLibrary), S_OK);
    ASSERT_EQ(collection->C_Initialize(nullptr), S_OK);
    for (CK_BBOOL present : {CK_FALSE, CK_TRUE}) {
        SCOPED_TRACE(int(present));
        // Too short: filled as far as it goes, the needed count comes back.
        CK_SLOT_ID list[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        // With room for two of three slots, two entries are written, the third stays 0, and count
        // returns the 3 needed.
        CK_ULONG count = 2;
        EXPECT_EQ(collection->C_GetSlotList(present, list, &count), E_CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(count, 3u);
        EXPECT_NE(list[0], 0u);
        EXPECT_NE(list[1], 0u);
        EXPECT_EQ(list[2], 0u);
        // Longer than needed: the count is what was written.
        count = 8;
        EXPECT_EQ(collection->C_GetSlotList(present, list, &count), S_OK);
        EXPECT_EQ(count, 3u);
    }
    CK_ULONG count = 0;
    // A null count pointer is bad arguments, while a null list with a count pointer is an ordinary
    // size query.
    EXPECT_EQ(collection->C_GetSlotList(CK_FALSE, nullptr, nullptr), E_CKR_ARGUMENTS_BAD);
    EXPECT_EQ(collection->C_GetSlotList(CK_FALSE, nullptr, &count), S_OK);
}

TEST(P11CollSoftHsm, SessionAndObjectHandlesAreTheCollections) {
    TwoTokens store;
    P11_SKIP_WITHOUT(store);
    CollectionPtr collection = NewCollection();
    ASSERT_EQ(Add(collection.get(), vyntest::kSoftHsmLibrary), S_OK);
    ASSERT_EQ(collection->C_Initialize(nullptr), S_OK);
    const std::vector<CK_SLOT_ID> slots = Slots(collection.get(), CK_FALSE);
    const CK_SLOT_ID alpha = SlotLabelled(collection.get(), "Alpha token");
    ASSERT_NE(alpha, 0u);

    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(collection->C_OpenSession(alpha, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                        nullptr, &session),
              S_OK);
    // Sessions draw from the same counter as slots, so a new handle lies above every slot id
    // listed before it.
    EXPECT_GT(session, slots.back()) << "neither a slot id nor an earlier handle";
    CK_SESSION_INFO info;
    // 0 is never handed out, so it is always an invalid session.
    EXPECT_EQ(collection->C_GetSessionInfo(0, &info), E_CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(collection->C_GetSessionInfo(session, &info), S_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);

    // Login through the collection; the token stays logged in after the
    // session closes, as a fresh session on the slot shows.
    CK_UTF8CHAR wrong[] = "9999";
    // The token's wrong-PIN result comes back as a status, and the later correct login still
    // succeeds.
    EXPECT_EQ(collection->Login(session, CKU_USER, wrong, 4), E_CKR_PIN_INCORRECT);
    CK_UTF8CHAR pin[] = "1234";
    ASSERT_EQ(collection->Login(session, CKU_USER, pin, 4), S_OK);

    // The same token object keeps its handle across searches.
    CK_OBJECT_CLASS kind = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &kind, sizeof kind}};
    // The two searches use 4-entry buffers, and each must find exactly the one private key
    // imported by TwoTokens.
    CK_OBJECT_HANDLE found[2][4] = {};
    for (auto& round : found) {
        CK_ULONG count = 0;
        ASSERT_EQ(collection->C_FindObjectsInit(session, query, 1), S_OK);
        ASSERT_EQ(collection->C_FindObjects(session, round, 4, &count), S_OK);
        ASSERT_EQ(collection->C_FindObjectsFinal(session), S_OK);
        ASSERT_EQ(count, 1u);
    }
    // The object map hands out one handle per token object and keeps it, so the second search
    // gives the first handle again.
    EXPECT_EQ(found[0][0], found[1][0]);
    // The key was first seen after the session was opened, so its handle comes from the counter
    // later.
    EXPECT_GT(found[0][0], session);
    const CK_OBJECT_HANDLE key = found[0][0];

    // Sign with the translated handle.
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    // 0 is not a mapped object, so the collection rejects it before reaching the token.
    EXPECT_EQ(collection->C_SignInit(session, &mechanism, 0), E_CKR_OBJECT_HANDLE_INVALID);
    ASSERT_EQ(collection->C_SignInit(session, &mechanism, key), S_OK);
    CK_BYTE data[] = "data";
    CK_BYTE signature[256];
    CK_ULONG length = sizeof signature;
    EXPECT_EQ(collection->C_Sign(session, data, 4, signature, &length), S_OK);
    EXPECT_EQ(length, 256u);

    // Created objects always get new handles; destroyed ones are gone.
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    char label[] = "note";
    CK_ATTRIBUTE note[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_TOKEN, &no, sizeof no},
                           {CKA_LABEL, label, 4}};
    CK_OBJECT_HANDLE created[2] = {};
    for (CK_OBJECT_HANDLE& handle : created)
        ASSERT_EQ(collection->C_CreateObject(session, note, 3, &handle), S_OK);
    // Two identical templates still give two objects, each with its own fresh handle above those
    // seen before.
    EXPECT_NE(created[0], created[1]);
    EXPECT_GT(created[0], key);
    ASSERT_EQ(collection->C_DestroyObject(session, created[0]), S_OK);
    CK_ULONG size = 0;
    // After destruction the handle is no longer mapped, so it is refused rather than passed to the
    // token.
    EXPECT_EQ(collection->C_GetObjectSize(session, created[0], &size), E_CKR_OBJECT_HANDLE_INVALID);

    // A generated pair: the private key's handle is the public key's plus 1.
    CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &no, sizeof no},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &no, sizeof no}};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(collection->C_GenerateKeyPair(session, &generate, publicTemplate, 2, privateTemplate,
                                            1, &publicKey, &privateKey),
              S_OK);
    // The pair is mapped one after the other, public key first, so the two handles are
    // consecutive.
    EXPECT_EQ(privateKey, publicKey + 1);
    // Key handles with their own statuses.
    CK_MECHANISM wrap = {CKM_RSA_PKCS, nullptr, 0};
    // With 0 as the wrapping key the wrapping-key status is returned; with 0 as the key to wrap it
    // is the object status. The collection reports which handle failed.
    EXPECT_EQ(collection->C_WrapKey(session, &wrap, 0, key, nullptr, &length),
              E_CKR_WRAPPING_KEY_HANDLE_INVALID);
    EXPECT_EQ(collection->C_WrapKey(session, &wrap, publicKey, 0, nullptr, &length),
              E_CKR_OBJECT_HANDLE_INVALID);

    ASSERT_EQ(collection->C_CloseSession(session), S_OK);
    EXPECT_EQ(collection->C_GetSessionInfo(session, &info), E_CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(collection->C_CloseSession(session), E_CKR_SESSION_HANDLE_INVALID);
    // The state comes from a session opened just for the query. Alpha shows user functions because
    // login holds for the token after its session closed; Beta was never logged in.
    ASSERT_EQ(collection->GetSlotSessionInfo(alpha, &info), S_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS) << "still logged in";
    const CK_SLOT_ID beta = SlotLabelled(collection.get(), "Beta");
    ASSERT_EQ(collection->GetSlotSessionInfo(beta, &info), S_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
    // Slot id 0 is never issued, so the query is refused.
    EXPECT_EQ(collection->GetSlotSessionInfo(0, &info), E_CKR_SLOT_ID_INVALID);
    EXPECT_EQ(Object(collection.get())->sessionCount(), 0u) << "the probe session was closed";

    // Closing all sessions of a slot forgets their handles.
    CK_SESSION_HANDLE two[2] = {};
    for (CK_SESSION_HANDLE& handle : two)
        ASSERT_EQ(collection->C_OpenSession(beta, CKF_SERIAL_SESSION, nullptr, nullptr, &handle),
                  S_OK);
    // C_CloseAllSessions drops the handles of both Beta sessions from the map, leaving the count
    // at 0.
    ASSERT_EQ(collection->C_CloseAllSessions(beta), S_OK);
    EXPECT_EQ(Object(collection.get())->sessionCount(), 0u);
}

TEST(P11CollSoftHsm, IdsPastThirtyTwoBitsStayPositiveAndNonZero) {
    TwoTokens store;
    P11_SKIP_WITHOUT(store);
    CollectionPtr collection = NewCollection();
    ASSERT_EQ(Add(collection.get(), vyntest::kSoftHsmLibrary), S_OK);
    ASSERT_EQ(collection->C_Initialize(nullptr), S_OK);
    const CK_SLOT_ID alpha = SlotLabelled(collection.get(), "Alpha token");
    ASSERT_NE(alpha, 0u);
    // A signed 32-bit counter would give 0xFFFFFFFF80000000 here, then 0.
    const struct {
        uint64_t counter;
        CK_SESSION_HANDLE expected;
    } cases[] = {{0x7FFFFFFFull, 0x80000000ull}, {0xFFFFFFFFull, 0x100000000ull}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        // The next id is the counter plus one: 0x7FFFFFFF gives 0x80000000 and 0xFFFFFFFF gives
        // 0x100000000, so the handle type must hold 33 bits. The counter is process-wide and stays
        // raised after this test.
        SetP11IdCounterForTesting(c.counter);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(collection->C_OpenSession(alpha, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                  S_OK);
        EXPECT_EQ(session, c.expected);
        CK_SESSION_INFO info;
        // The high handle must also be found again in the map, not just issued.
        EXPECT_EQ(collection->C_GetSessionInfo(session, &info), S_OK);
    }
}

TEST(P11Coll, FailingLibraryContributesNoSlot) {
    // FakeControl resets the module's shared control block, so settings left by earlier tests do
    // not carry over; the failure is set before Add and C_Initialize.
    FakeP11Control* control = FakeControl();
    ASSERT_NE(control, nullptr);
    control->initializeRv = CKR_GENERAL_ERROR;
    CollectionPtr collection = NewCollection();
    ASSERT_EQ(Add(collection.get(), FakeModule()), S_OK);
    // One library that fails to initialise does not fail the collection; it just contributes no
    // slots.
    EXPECT_EQ(collection->C_Initialize(nullptr), S_OK);
    EXPECT_TRUE(Slots(collection.get(), CK_FALSE).empty());
    uint32_t count = 0;
    ASSERT_EQ(collection->GetLibraries(nullptr, nullptr, &count), S_OK);
    EXPECT_EQ(count, 1u) << "the library stays in the list";

    // Added to an initialised collection, the same failure keeps it out.
    EXPECT_EQ(Add(collection.get(), FakeModule()), E_CKR_GENERAL_ERROR);
    ASSERT_EQ(collection->GetLibraries(nullptr, nullptr, &count), S_OK);
    EXPECT_EQ(count, 1u);
}

TEST(P11Coll, ReleaseFinalisesEachLibraryOnceWithoutClosingSessions) {
    FakeP11Control* control = FakeControl();
    ASSERT_NE(control, nullptr);
    CollectionPtr collection = NewCollection();
    ASSERT_EQ(Add(collection.get(), FakeModule()), S_OK);
    ASSERT_EQ(collection->C_Initialize(nullptr), S_OK);
    const std::vector<CK_SLOT_ID> slots = Slots(collection.get(), CK_FALSE);
    // With its defaults after the reset, the module offers two slots, and one session is left open
    // on each.
    ASSERT_EQ(slots.size(), 2u);
    for (CK_SLOT_ID slot : slots) {
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(collection->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                  S_OK);
    }
    // The module reports no slot event.
    CK_SLOT_ID event = 0;
    EXPECT_EQ(collection->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), E_CKR_NO_EVENT);
    // Dropping the last reference runs Release. The call counts are then read from the control
    // block, which outlives the collection because FakeControl keeps the module mapped.
    collection.reset();
    EXPECT_EQ(control->finalizeCalls, 1);
    EXPECT_EQ(control->closeSessionCalls, 0);
}

} // namespace
