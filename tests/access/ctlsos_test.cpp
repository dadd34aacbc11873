// The rescue control: its record checked against bytes built by hand from the
// wire layout (tag order, the IV left out when empty), the one-entry limit,
// entries without data, empty entry items, and the copies it hands out.
#include "access/ctlsos.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "storage/record.h"
#include "tests/access/access_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using accesstest::Cat;
using accesstest::Item;

// Each byte of the id is distinct, so a field written in the wrong byte order would show up as a
// mismatch against kIdWire.
const GUID kId = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
// The same id as it travels: Data1..Data3 little-endian, then Data4.
const Bytes kIdWire = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};

// Holds one reference from CreateCtlSos and releases it on destruction; setting p to null hands
// that duty elsewhere, as the clone step in FindGetRemoveAndClone does.
struct Sos {
    iCtlSos* p = nullptr;
    Sos() { EXPECT_EQ(CreateCtlSos(&p), S_OK); }
    ~Sos() {
        if (p != nullptr)
            p->Release();
    }
    // The returned pointer is borrowed: callers must not release it or use it after this Sos is
    // destroyed.
    iCtlEncoderDecoder* codec() {
        iCtlEncoderDecoder* c = nullptr;
        EXPECT_EQ(p->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&c)), S_OK);
        c->Release(); // the object keeps it alive
        return c;
    }
};

// Owns one CountedString and frees it on destruction; the default form starts null so &s can serve
// as an out-parameter.
struct Counted {
    CountedString s = nullptr;
    explicit Counted(const Bytes& b) : s(CountedStringAllocBytes(b.data(), b.size())) {}
    Counted() = default;
    ~Counted() { CountedStringFree(s); }
    // Copies CountedStringByteLen(s) bytes starting at s, so the string's raw bytes can be
    // compared as a vector.
    Bytes bytes() const {
        const auto* b = reinterpret_cast<const uint8_t*>(s);
        return Bytes(b, b + CountedStringByteLen(s));
    }
};

// Copies the encoder's buffer into a vector and releases the buffer with free; status is filled
// only when a pointer is given.
Bytes Encode(Sos& sos, HRESULT* status = nullptr) {
    BYTE* bytes = nullptr;
    uint32_t size = 0;
    HRESULT hr = sos.codec()->Encode(&bytes, &size);
    if (status != nullptr)
        *status = hr;
    Bytes out(bytes, bytes + size);
    free(bytes);
    return out;
}

TEST(CtlSos, EncodesIdDataThenIvOnlyWhenNotEmpty) {
    const Bytes data = {0xAA, 0xBB, 0xCC};
    const Bytes iv = {1, 2, 3, 4};
    struct Case {
        const char* name;
        const Bytes* iv; // null: no IV given
        Bytes entry;
    };
    const Bytes empty;
    // The expected entry order is id (0x80A5), data (0x80A7), then IV (0x80A6), so the IV goes
    // last even though its tag is lower than the data tag; a null IV and an empty IV both give the
    // two-item entry.
    const Case cases[] = {
        {"with IV", &iv,
         Cat({Item(0x80A5, 3, kIdWire), Item(0x80A7, 5, data), Item(0x80A6, 5, iv)})},
        {"no IV", nullptr, Cat({Item(0x80A5, 3, kIdWire), Item(0x80A7, 5, data)})},
        {"empty IV", &empty, Cat({Item(0x80A5, 3, kIdWire), Item(0x80A7, 5, data)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sos sos;
        Counted d(data);
        // For the "no IV" case an empty string is still built, but null is what AddEntry receives.
        Counted v(c.iv != nullptr ? *c.iv : Bytes());
        ASSERT_EQ(sos.p->AddEntry(&kId, c.iv != nullptr ? v.s : nullptr, d.s), S_OK);
        HRESULT hr = E_FAIL;
        // The whole record is a single item of tag 160 and type 6 that wraps the entry items.
        EXPECT_EQ(Encode(sos, &hr), Item(160, 6, c.entry));
        EXPECT_EQ(hr, S_OK);
    }
}

TEST(CtlSos, EmptyControlEncodesToNothingAndTwoEntriesAreRefused) {
    Sos sos;
    HRESULT hr = E_FAIL;
    EXPECT_TRUE(Encode(sos, &hr).empty());
    EXPECT_EQ(hr, S_OK);
    Counted d({1});
    ASSERT_EQ(sos.p->AddEntry(&kId, nullptr, d.s), S_OK);
    // AddEntry takes a second entry, even one with the same id; the one-entry limit is enforced
    // only when encoding.
    ASSERT_EQ(sos.p->AddEntry(&kId, nullptr, d.s), S_OK);
    Encode(sos, &hr);
    EXPECT_EQ(hr, E_VQ_RECORD_TOO_MANY);
}

TEST(CtlSos, DecodeTable) {
    const Bytes data = {7, 8, 9};
    const Bytes iv = {5, 6};
    struct Case {
        const char* name;
        Bytes record;
        HRESULT status;
        uint32_t count;
        bool hasIv;
    };
    const Case cases[] = {
        {"full entry",
         Item(160, 6, Cat({Item(0x80A5, 3, kIdWire), Item(0x80A7, 5, data), Item(0x80A6, 5, iv)})),
         S_OK, 1, true},
        {"no IV", Item(160, 6, Cat({Item(0x80A5, 3, kIdWire), Item(0x80A7, 5, data)})), S_OK, 1,
         false},
        {"empty IV",
         Item(160, 6, Cat({Item(0x80A5, 3, kIdWire), Item(0x80A7, 5, data), Item(0x80A6, 5, {})})),
         S_OK, 1, false},
        {"empty entry item", Item(160, 6, {}), S_OK, 0, false},
        {"empty record", {}, S_OK, 0, false},
        {"no data", Item(160, 6, Item(0x80A5, 3, kIdWire)), E_INVALID_DATA, 0, false},
        {"empty data", Item(160, 6, Cat({Item(0x80A5, 3, kIdWire), Item(0x80A7, 5, {})})),
         E_INVALID_DATA, 0, false},
        {"no id", Item(160, 6, Item(0x80A7, 5, data)), E_VQ_RECORD_TOO_FEW, 0, false},
        {"two entries", Cat({Item(160, 6, {}), Item(160, 6, {})}), E_VQ_RECORD_TOO_MANY, 0, false},
        // Tag 160 lacks the must-understand bit; unknown tags of the same kind
        // are skipped too.
        {"unknown plain tag", Cat({Item(0x0042, 2, {0, 0, 0, 1})}), S_OK, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sos sos;
        // Decode replaces what the object held.
        Counted old({0xEE});
        ASSERT_EQ(sos.p->AddEntry(&kId, nullptr, old.s), S_OK);
        EXPECT_EQ(sos.codec()->Decode(c.record.data(), static_cast<uint32_t>(c.record.size())),
                  c.status);
        // For failing cases only the status is checked, not what the object holds afterwards.
        if (c.status != S_OK)
            continue;
        ASSERT_EQ(sos.p->GetCount(), c.count);
        if (c.count == 0)
            continue;
        Counted gotIv, gotData;
        GUID gotId = {};
        // GetAt counts from 1: index 0 and any index past the count return E_NOTFOUND.
        ASSERT_EQ(sos.p->GetAt(1, &gotId, &gotIv.s, &gotData.s), S_OK);
        EXPECT_EQ(memcmp(&gotId, &kId, sizeof(GUID)), 0);
        EXPECT_EQ(gotData.bytes(), data);
        // An empty IV item decodes to a null IV, not an empty string, the same result as a missing
        // item.
        EXPECT_EQ(gotIv.s != nullptr, c.hasIv);
        if (c.hasIv) {
            EXPECT_EQ(gotIv.bytes(), iv);
        }
    }
}

TEST(CtlSos, FindGetRemoveAndClone) {
    Sos sos;
    const GUID other = {0x11, 0, 0, {}};
    Counted d1({1, 1}), d2({2, 2}), iv({3});
    ASSERT_EQ(sos.p->AddEntry(&kId, nullptr, d1.s), S_OK);
    ASSERT_EQ(sos.p->AddEntry(&other, iv.s, d2.s), S_OK);
    EXPECT_EQ(sos.p->GetCount(), 2u);

    Counted foundIv, foundData;
    // FindEntry returns the 1-based index of the match, 0 when no entry matches, and fills the
    // out-parameters with strings the caller frees.
    EXPECT_EQ(sos.p->FindEntry(&other, &foundIv.s, &foundData.s), 2u);
    EXPECT_EQ(foundIv.bytes(), Bytes({3}));
    EXPECT_EQ(foundData.bytes(), Bytes({2, 2}));
    CountedString untouched = nullptr;
    // A null out-parameter is allowed for any output the caller does not want.
    EXPECT_EQ(sos.p->FindEntry(&kId, &untouched, nullptr), 1u);
    EXPECT_EQ(untouched, nullptr); // that entry has no IV
    const GUID absent = {0x99, 0, 0, {}};
    EXPECT_EQ(sos.p->FindEntry(&absent, nullptr, nullptr), 0u);

    EXPECT_EQ(sos.p->GetAt(0, nullptr, nullptr, nullptr), E_NOTFOUND);
    EXPECT_EQ(sos.p->GetAt(3, nullptr, nullptr, nullptr), E_NOTFOUND);
    EXPECT_EQ(sos.p->RemoveAt(3), E_NOTFOUND);

    // The clone owns copies: changing the original leaves it whole.
    iCtlObject* object = nullptr;
    ASSERT_EQ(sos.p->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object)), S_OK);
    IUnknown* cloneUnknown = nullptr;
    ASSERT_EQ(object->Clone(&cloneUnknown), S_OK);
    EXPECT_EQ(object->GetItem(1), nullptr);
    object->Release();
    // The Sos holder is reused for the clone: it first releases the control it made for itself,
    // then receives the clone's iCtlSos, so its destructor releases the clone.
    Sos clone;
    clone.p->Release();
    clone.p = nullptr;
    ASSERT_EQ(cloneUnknown->QueryInterface(IID_iCtlSos, reinterpret_cast<void**>(&clone.p)), S_OK);
    cloneUnknown->Release();

    // Removing index 1 shifts the other entry down to index 1, as the FindEntry call below
    // confirms.
    EXPECT_EQ(sos.p->RemoveAt(1), S_OK);
    EXPECT_EQ(sos.p->GetCount(), 1u);
    EXPECT_EQ(sos.p->FindEntry(&other, nullptr, nullptr), 1u);
    EXPECT_EQ(clone.p->GetCount(), 2u);
    Counted cloneData;
    // The clone still has d1's bytes at index 1, after the original has removed that entry.
    EXPECT_EQ(clone.p->GetAt(1, nullptr, nullptr, &cloneData.s), S_OK);
    EXPECT_EQ(cloneData.bytes(), Bytes({1, 1}));
}

TEST(CtlSos, CreatorRefusesNullOut) {
    EXPECT_EQ(CreateCtlSos(nullptr), E_INVALIDARG);
}

} // namespace
