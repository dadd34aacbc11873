// The content record and the properties record of an encrypted file,
// checked against bytes built by hand from the wire layout: tag order, the
// flag written only when set, the creation time as eight bytes least
// significant first, texts as UTF-16LE, and the decode failures.
#include "access/ctlcontent.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/record.h"
#include "tests/access/access_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using accesstest::Cat;
using accesstest::Item;
using accesstest::Utf16;

// The id and its record form: Data1, Data2 and Data3 of a GUID go out least significant byte first
// and the eight Data4 bytes as they stand, so 0x01020304 becomes 4 3 2 1 and 0x0506 becomes 6 5.
const GUID kId = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
const Bytes kIdWire = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};

// Queries object for iid and counts the query as a failed expectation unless it returns S_OK; the
// pointer handed back carries a reference the caller must Release.
template <class T> T* As(IUnknown* object, const IID& iid) {
    T* out = nullptr;
    EXPECT_EQ(object->QueryInterface(iid, reinterpret_cast<void**>(&out)), S_OK);
    return out;
}

// Runs Encode, passes its status back through status and copies the bytes into a vector before
// releasing the buffer with free; when size stays 0 the vector comes back empty.
Bytes EncodeWith(iCtlEncoderDecoder* codec, HRESULT* status) {
    BYTE* bytes = nullptr;
    uint32_t size = 0;
    *status = codec->Encode(&bytes, &size);
    Bytes out(bytes, bytes + size);
    free(bytes);
    return out;
}

TEST(CtlContent, EmptyEncodesToNothingAndRecordRoundsThroughHandBytes) {
    iCtlContent* content = nullptr;
    ASSERT_EQ(CreateCtlContent(&content), S_OK);
    iCtlEncoderDecoder* codec = As<iCtlEncoderDecoder>(content, IID_iCtlEncoderDecoder);
    HRESULT hr = E_FAIL;
    // A fresh content has neither id nor data and encodes to zero bytes with S_OK.
    EXPECT_TRUE(EncodeWith(codec, &hr).empty());
    EXPECT_EQ(hr, S_OK);
    CountedString untouched = nullptr;
    // GetData reports S_FALSE for unset data and leaves the out pointer at null.
    EXPECT_EQ(content->GetData(&untouched), S_FALSE);
    EXPECT_EQ(untouched, nullptr);

    const Bytes data = {0xDE, 0xAD};
    CountedString d = CountedStringAllocBytes(data.data(), data.size());
    ASSERT_EQ(content->SetData(d), S_OK);
    // The string is freed right after SetData, yet GetData later returns the same bytes, so the
    // content keeps its own copy.
    CountedStringFree(d);
    ASSERT_EQ(content->SetId(&kId), S_OK);
    // The id goes first under tag 0x8090 and the data second under 0x8091, although the data was
    // set before the id.
    const Bytes expected = Cat({Item(0x8090, 3, kIdWire), Item(0x8091, 5, data)});
    EXPECT_EQ(EncodeWith(codec, &hr), expected);

    struct Case {
        const char* name;
        Bytes record;
        HRESULT status;
    };
    // Every case decodes into the same content, and the successful case runs first, so each
    // failing case also shows that state left by an earlier decode is cleared.
    const Case cases[] = {
        {"whole", expected, S_OK},
        {"empty data", Cat({Item(0x8090, 3, kIdWire), Item(0x8091, 5, {})}), E_INVALID_DATA},
        {"no data", Item(0x8090, 3, kIdWire), E_VQ_RECORD_TOO_FEW},
        {"no id", Item(0x8091, 5, data), E_VQ_RECORD_TOO_FEW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codec->Decode(c.record.data(), static_cast<uint32_t>(c.record.size())), c.status);
        // The id starts zeroed, so the check below holds whether GetId fails or writes zeros.
        GUID id = {};
        content->GetId(&id);
        CountedString got = nullptr;
        if (c.status == S_OK) {
            EXPECT_EQ(memcmp(&id, &kId, sizeof(GUID)), 0);
            ASSERT_EQ(content->GetData(&got), S_OK);
            // The data holds arbitrary bytes rather than text, so it is compared over
            // CountedStringByteLen bytes.
            EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(got),
                            reinterpret_cast<uint8_t*>(got) + CountedStringByteLen(got)),
                      data);
            CountedStringFree(got);
        } else {
            // A failed read leaves the content empty.
            const GUID zero = {};
            EXPECT_EQ(memcmp(&id, &zero, sizeof(GUID)), 0);
            EXPECT_EQ(content->GetData(&got), S_FALSE);
        }
    }
    codec->Release();
    content->Release();
}

// One encrypted-file properties object and its codec view, both released at scope end; the codec
// pointer holds its own reference from the query.
struct Props {
    iEncryptedFileProperties* p = nullptr;
    iCtlEncoderDecoder* codec = nullptr;
    Props() {
        EXPECT_EQ(CreateEncryptedFileProperties(IID_iEncryptedFileProperties,
                                                reinterpret_cast<void**>(&p)),
                  S_OK);
        codec = As<iCtlEncoderDecoder>(p, IID_iCtlEncoderDecoder);
    }
    ~Props() {
        codec->Release();
        p->Release();
    }
};

TEST(EncFileProps, EncodesInTagOrder) {
    // The time goes out as eight bytes least significant first, so timeWire is exactly the bytes
    // of time in reverse order.
    const uint64_t time = 0x01C3CFFA32F20000ull;
    const Bytes timeWire = {0x00, 0x00, 0xF2, 0x32, 0xFA, 0xCF, 0xC3, 0x01};
    // Tags 200 and 201 are written as four zero bytes even when never set, while the texts, ids
    // and flag appear only once set.
    const Bytes zero = {0, 0, 0, 0};
    {
        SCOPED_TRACE("creation time only");
        Props props;
        ASSERT_EQ(props.p->SetCreationTime(&time), S_OK);
        HRESULT hr = E_FAIL;
        EXPECT_EQ(EncodeWith(props.codec, &hr),
                  Cat({Item(196, 5, timeWire), Item(200, 2, zero), Item(201, 2, zero)}));
        EXPECT_EQ(hr, S_OK);
    }
    {
        SCOPED_TRACE("everything set");
        Props props;
        // Set out of order: the record still follows tag order.
        ASSERT_EQ(props.p->SetWatermarkForced(1), S_OK);
        ASSERT_EQ(props.p->SetWatermarkText(L"WM"), S_OK);
        ASSERT_EQ(props.p->SetPolicySet(L"P"), S_OK);
        ASSERT_EQ(props.p->SetCreationTime(&time), S_OK);
        ASSERT_EQ(props.p->SetContentItemText(L"it"), S_OK);
        ASSERT_EQ(props.p->SetContentItemId(&kId), S_OK);
        ASSERT_EQ(props.p->SetContentKind(&kContentKindSecureMail), S_OK);
        ASSERT_EQ(props.p->SetProductCode(L"Vyn"), S_OK);
        ASSERT_EQ(props.p->SetValues(1, 0x01020304), S_OK);
        // Hand bytes for kContentKindSecureMail as it appears under tag 193.
        const Bytes mailWire = {0x80, 0x0F, 0,    0,    0x04, 0x88, 0xA8, 0x4C,
                                0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D};
        HRESULT hr = E_FAIL;
        // Texts go out as UTF-16LE, the forced flag as one byte under 0x80C7, and SetValues(1,
        // 0x01020304) lands in tags 200 and 201 most significant byte first, 0 0 0 1 and 1 2 3 4,
        // unlike the creation time.
        EXPECT_EQ(EncodeWith(props.codec, &hr),
                  Cat({Item(192, 4, Utf16(L"Vyn")), Item(193, 3, mailWire), Item(194, 3, kIdWire),
                       Item(195, 4, Utf16(L"it")), Item(196, 5, timeWire),
                       Item(197, 4, Utf16(L"P")), Item(198, 4, Utf16(L"WM")), Item(0x80C7, 1, {1}),
                       Item(200, 2, {0, 0, 0, 1}), Item(201, 2, {1, 2, 3, 4})}));
        EXPECT_EQ(hr, S_OK);
    }
}

TEST(EncFileProps, DecodeTable) {
    const Bytes timeWire = {0x00, 0x00, 0xF2, 0x32, 0xFA, 0xCF, 0xC3, 0x01};
    struct Case {
        const char* name;
        Bytes record;
        HRESULT status;
    };
    // The full case leaves out tags 193, 195, 197 and 200, so the checks below show which absent
    // fields are cleared and which keep their earlier value.
    const Case cases[] = {
        {"full",
         Cat({Item(192, 4, Utf16(L"Vyn")), Item(194, 3, kIdWire), Item(196, 5, timeWire),
              Item(198, 4, Utf16(L"")), Item(0x80C7, 1, {1}), Item(201, 2, {0, 0, 0, 7})}),
         S_OK},
        {"time of 7 bytes", Item(196, 5, Bytes(7, 1)), E_INVALID_DATA},
        {"time of 9 bytes", Item(196, 5, Bytes(9, 1)), E_INVALID_DATA},
        {"unknown must-understand tag", Item(0x80CF, 2, {0, 0, 0, 1}), E_VQ_RECORD_MUST_UNDERSTAND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Props props;
        // Old texts and ids go; absent values keep theirs.
        ASSERT_EQ(props.p->SetPolicySet(L"old"), S_OK);
        // Seeds both values so the full case can show tag 201 replacing 6 with 7 while the absent
        // tag 200 leaves 5 in place.
        ASSERT_EQ(props.p->SetValues(5, 6), S_OK);
        EXPECT_EQ(props.codec->Decode(c.record.data(), static_cast<uint32_t>(c.record.size())),
                  c.status);
        if (c.status != S_OK)
            continue;
        CountedString text = nullptr;
        ASSERT_EQ(props.p->GetProductCode(&text), S_OK);
        EXPECT_EQ(std::wstring(text), L"Vyn");
        CountedStringFree(text);
        // The policy set from before the decode is gone, although the record holds no tag 197.
        EXPECT_EQ(props.p->GetPolicySet(&text), S_FALSE);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(props.p->GetWatermarkText(&text), S_FALSE); // empty text leaves it unset
        GUID* id = nullptr;
        ASSERT_EQ(props.p->GetContentItemId(&id), S_OK);
        EXPECT_EQ(memcmp(id, &kId, sizeof(GUID)), 0);
        // GetContentItemId hands back a copy that the caller frees with free.
        free(id);
        EXPECT_EQ(props.p->GetContentKind(&id), S_FALSE); // no mail
        EXPECT_EQ(id, nullptr);
        uint64_t time = 0;
        ASSERT_EQ(props.p->GetCreationTime(&time), S_OK);
        EXPECT_EQ(time, 0x01C3CFFA32F20000ull);
        uint32_t forced = 0, first = 0, second = 0;
        // These getters' statuses are not checked; forced comes from the one byte under 0x80C7 and
        // second from the four bytes 0 0 0 7 under tag 201.
        props.p->GetWatermarkForced(&forced);
        props.p->GetValues(&first, &second);
        EXPECT_EQ(forced, 1u);
        EXPECT_EQ(first, 5u);
        EXPECT_EQ(second, 7u);
    }
}

TEST(EncFileProps, CreatorAndUnsetValues) {
    void* out = nullptr;
    EXPECT_EQ(CreateEncryptedFileProperties(IID_iCtlObject, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CreateEncryptedFileProperties(IID_IUnknown, nullptr), E_INVALIDARG);
    Props props;
    uint64_t time = 42;
    EXPECT_EQ(props.p->GetCreationTime(&time), S_FALSE);
    EXPECT_EQ(time, 42u);
    // Setting null unsets.
    ASSERT_EQ(props.p->SetProductCode(L"x"), S_OK);
    ASSERT_EQ(props.p->SetProductCode(nullptr), S_OK);
    CountedString text = nullptr;
    EXPECT_EQ(props.p->GetProductCode(&text), S_FALSE);
}

} // namespace
