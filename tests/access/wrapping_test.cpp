// The password, certificate and indirect wrappings: record bytes checked item
// by item against the wire layout, records built by hand (bool-only flags,
// little-endian times, empty and missing items, must-understand tags), the
// access-file name rule, cloning, access descriptions, and the ids checked
// against iconv and md5sum.
#include "access/wrapping.h"
#include "runtime/comroot.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/record.h"
#include "tests/access/access_fixtures.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"

namespace accesswrap {
// Takes a pointer and a character count. A true third argument relaxes the rule, as the Rule test
// shows: reserved names, the length limit, trailing dots or spaces and the refused characters then
// pass, while empty names, separators and dot names are still refused.
HRESULT CheckAccessFileNameRule(const WCHAR* text, uint32_t length, bool checkDisabled);
}

namespace {

using accesstest::Be32;
using accesstest::Cat;
using accesstest::Item;
using accesstest::Le64;
using accesstest::Utf16;
using vyntest::Bytes;

// ---- Wire helpers ----

struct WireItem {
    // The tag as read from the item's first two bytes, most significant first.
    uint16_t tag;
    Bytes value;
};
// Splits a record into its items.
std::vector<WireItem> Items(const BYTE* bytes, uint32_t size) {
    // Each item is an 8-byte header followed by its value. The tag is in bytes 0 and 1, bytes 2
    // and 3 are not read here, and the value length sits big-endian in bytes 4 to 7. For example,
    // the header 80 71 00 04 00 00 00 06 gives tag 0x8071 and a 6-byte value, and the next item
    // starts 14 bytes further on.
    std::vector<WireItem> out;
    uint32_t at = 0;
    while (at + 8 <= size) {
        uint16_t tag = uint16_t(bytes[at] << 8 | bytes[at + 1]);
        uint32_t n = uint32_t(bytes[at + 4]) << 24 | uint32_t(bytes[at + 5]) << 16 |
                     uint32_t(bytes[at + 6]) << 8 | bytes[at + 7];
        out.push_back({tag, Bytes(bytes + at + 8, bytes + at + 8 + n)});
        at += 8 + n;
    }
    // Fails the test when bytes are left over that cannot form a whole header, so a record with
    // stray trailing bytes does not pass silently.
    EXPECT_EQ(at, size);
    return out;
}
std::vector<uint16_t> Tags(const std::vector<WireItem>& items) {
    std::vector<uint16_t> tags;
    for (const auto& item : items)
        tags.push_back(item.tag);
    return tags;
}
// Returns the first item with the tag, or null when there is none. The pointer points into items
// and is valid only as long as that vector lives.
const Bytes* Find(const std::vector<WireItem>& items, uint16_t tag) {
    for (const auto& item : items)
        if (item.tag == tag)
            return &item.value;
    return nullptr;
}

CountedString Blob(const Bytes& b) {
    return CountedStringAllocBytes(b.data(), b.size());
}
CountedString Text(const wchar_t* t) {
    return CountedStringDup(t);
}
// Copies by byte length, while TextOf counts characters, so a binary blob and a label each read
// back at their true size.
Bytes BytesOf(CountedString s) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
    return Bytes(p, p + CountedStringByteLen(s));
}
std::wstring TextOf(CountedString s) {
    return std::wstring(s, CountedStringLen(s));
}

// Every byte of the id is b, which makes the kinds easy to tell apart in a record: 0x11 for
// password, 0x22 for certificate, 0x44 for indirect.
GUID IdOf(uint8_t b) {
    GUID id;
    memset(&id, b, sizeof id);
    return id;
}

// Its low bytes all differ, so byte order shows in the encoding. Under the least-significant-first
// rule checked with Le64, the 0x84 item reads 44 33 22 11 00 00 D9 01.
constexpr uint64_t kTime = 0x01D9000011223344ull;

// A filled password record; the caller clears it.
PwdWrappingInfo PwdInfo(const wchar_t* label, uint32_t flags) {
    PwdWrappingInfo info = {};
    info.label = Text(label);
    info.id = IdOf(0x11);
    info.flags = flags;
    info.wrappedKey = Blob({1, 2, 3, 4});
    info.pbeAlgorithm = 13;
    info.pbeSalt = Blob({5, 6, 7, 8, 9, 10, 11, 12});
    info.pbeIterations = 100000;
    info.pbaAlgorithm = 23;
    info.verifier = Blob({0xA1, 0xA2, 0xA3, 0xA4});
    info.pbaSalt = Blob({0xB1, 0xB2});
    info.pbaIterations = 200000;
    info.wrapAlgorithm = 7;
    info.creationTime = kTime;
    info.modificationTime = kTime;
    return info;
}

RsaWrappingInfo RsaInfo(uint32_t flags, uint32_t method) {
    RsaWrappingInfo info = {};
    info.label = Text(L"Alice");
    info.id = IdOf(0x22);
    info.flags = flags;
    info.wrappedKey = Blob({9, 9, 9});
    info.scheme = 3;
    info.certificate = Blob({0x30, 0x03, 1, 2, 3});
    info.creationTime = kTime;
    // Modification is one past creation, so the certificate record carries a 0x85 item as well as
    // 0x84.
    info.modificationTime = kTime + 1;
    info.keyCheckMethod = method;
    // The key-check block and value are set only for a nonzero method, and the encoder writes 0x87
    // to 0x89 only then.
    if (method != 0) {
        info.keyCheckBlock = Blob({0xCB, 0xCB});
        info.keyCheckValue = Blob({0xCF});
    }
    return info;
}

IndWrappingInfo IndInfo(uint32_t flags, const wchar_t* file) {
    IndWrappingInfo info = {};
    info.label = Text(L"Team");
    info.id = IdOf(0x44);
    info.flags = flags;
    info.wrappedKey = Blob({4, 4});
    info.scheme = 1;
    info.publicKey = Blob({0x30, 0x00});
    // A null file leaves the name null rather than empty.
    info.accessFileName = file != nullptr ? Text(file) : nullptr;
    info.creationTime = kTime;
    info.modificationTime = kTime;
    return info;
}

// Hands back the pointer that QueryInterface produced. Callers store it in a ComRef's p so that
// the reference goes with it.
template <class T> T* As(IUnknown* object, const IID& iid) {
    void* out = nullptr;
    EXPECT_EQ(object->QueryInterface(iid, &out), S_OK);
    return static_cast<T*>(out);
}

// Encode allocates the buffer, and it is freed here after copying. When a failure status is
// expected, as in the certificate test, a null buffer of size 0 yields empty Bytes.
Bytes EncodeOf(IUnknown* object, HRESULT expected = S_OK) {
    ComRef<iCtlEncoderDecoder> codec;
    codec.p = As<iCtlEncoderDecoder>(object, IID_iCtlEncoderDecoder);
    BYTE* bytes = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(codec->Encode(&bytes, &size), expected);
    Bytes out(bytes, bytes + size);
    free(bytes);
    return out;
}
HRESULT DecodeInto(IUnknown* object, const Bytes& bytes) {
    ComRef<iCtlEncoderDecoder> codec;
    codec.p = As<iCtlEncoderDecoder>(object, IID_iCtlEncoderDecoder);
    return codec->Decode(bytes.data(), static_cast<uint32_t>(bytes.size()));
}
std::vector<uint16_t> TagsOf(const Bytes& record) {
    return Tags(Items(record.data(), static_cast<uint32_t>(record.size())));
}

// A minimal password record: the required items with the given variations.
Bytes PwdRecord(const Bytes& flagItems, const Bytes& verifier = {0xA1},
                const Bytes& label = Utf16(L"bob"), const Bytes& extra = {}) {
    // Items follow the writer's order: flagItems come after the 0x8072 id, and extra comes last.
    // The read-back test ties the values to fields: 0x8075 holds 13 and 0x8077 1000 for the PBE
    // algorithm and iterations, and 0x8076 holds the PBE salt {2}. 0x8078 holds 23 and 0x807B 2000
    // on the PBA side, 0x807A holds the PBA salt {3}, 0x8079 the verifier and 0x807C the wrap
    // algorithm 7. The verifier and label default to non-empty values so that either can be
    // emptied alone.
    GUID id = IdOf(0x11);
    return Cat({Item(0x8071, 4, label), Item(0x8072, 3, Bytes((uint8_t*)&id, (uint8_t*)&id + 16)),
                flagItems, Item(0x8074, 5, {1}), Item(0x8075, 2, Be32(13)), Item(0x8076, 5, {2}),
                Item(0x8077, 2, Be32(1000)), Item(0x8078, 2, Be32(23)), Item(0x8079, 5, verifier),
                Item(0x807A, 5, {3}), Item(0x807B, 2, Be32(2000)), Item(0x807C, 2, Be32(7)),
                extra});
}

// ---- Encoding: item order and flag items ----

TEST(WrappingRecord, ItemOrderAndFlagItemsPerKind) {
    // kind picks the wrapping: 1 for password, 2 for certificate, anything else for indirect.
    // method is the key-check method, and tags is the exact tag sequence expected in the record.
    struct Case {
        const char* what;
        uint32_t kind;
        uint32_t flags;
        uint32_t method;
        std::vector<uint16_t> tags;
    };
    // The cases pin each flag bit to its bool item. 0x04F sets bits 0, 1, 2, 3 and 6 and brings
    // 0x8073, 0x807E, 0x8082, 0x8081 and 0x8090 in that order. 0x012 sets bits 1 and 4 and brings
    // only 0x807E, so bit 4 has no bool. The word 0x83 is absent for flags 0. The indirect kind
    // writes no bool for bits 0 and 1, and puts bit 7 in 0x86 after the file name 0x807F.
    const Case cases[] = {
        {"password, rescue flags 0x012",
         1,
         0x012,
         0,
         {0x8071, 0x8072, 0x807E, 0x83, 0x8074, 0x8075, 0x8076, 0x8077, 0x8078, 0x8079, 0x807A,
          0x807B, 0x807C, 0x84}},
        {"password, every bool bit",
         1,
         0x04F,
         0,
         {0x8071, 0x8072, 0x8073, 0x807E, 0x8082, 0x8081, 0x8090, 0x83, 0x8074, 0x8075, 0x8076,
          0x8077, 0x8078, 0x8079, 0x807A, 0x807B, 0x807C, 0x84}},
        {"certificate, no key check",
         2,
         0,
         0,
         {0x8071, 0x8072, 0x8074, 0x807C, 0x807D, 0x84, 0x85}},
        {"certificate, key check 160",
         2,
         0x001,
         160,
         {0x8071, 0x8072, 0x8073, 0x83, 0x8074, 0x807C, 0x87, 0x88, 0x89, 0x807D, 0x84, 0x85}},
        {"indirect 0x083: no bool for bits 0 and 1",
         4,
         0x083,
         0,
         {0x8071, 0x8072, 0x83, 0x8074, 0x807C, 0x80, 0x807F, 0x86, 0x84}},
        {"indirect, bits 2, 3, 6 and key check",
         4,
         0x04C,
         160,
         {0x8071, 0x8072, 0x8082, 0x8081, 0x8090, 0x83, 0x8074, 0x807C, 0x80, 0x807F, 0x87, 0x88,
          0x89, 0x84}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes record;
        if (c.kind == 1) {
            ComRef<iCtlWrappingPwd> w;
            ASSERT_EQ(CreateWrappingPwd(&w.p), S_OK);
            PwdWrappingInfo info = PwdInfo(L"bob", c.flags);
            ASSERT_EQ(w->SetInfo(&info), S_OK);
            ClearPwdWrappingInfo(&info);
            record = EncodeOf(w.p);
        } else if (c.kind == 2) {
            ComRef<iCtlWrappingRSA> w;
            ASSERT_EQ(CreateWrappingRSA(&w.p), S_OK);
            RsaWrappingInfo info = RsaInfo(c.flags, c.method);
            ASSERT_EQ(w->SetInfo(&info), S_OK);
            ClearRsaWrappingInfo(&info);
            record = EncodeOf(w.p);
        } else {
            ComRef<iCtlWrappingInd> w;
            ASSERT_EQ(CreateWrappingInd(&w.p), S_OK);
            IndWrappingInfo info = IndInfo(c.flags, L"team.kaf");
            info.keyCheckMethod = c.method;
            if (c.method != 0) {
                info.keyCheckBlock = Blob({1});
                info.keyCheckValue = Blob({2});
            }
            ASSERT_EQ(w->SetInfo(&info), S_OK);
            ClearIndWrappingInfo(&info);
            record = EncodeOf(w.p);
        }
        auto items = Items(record.data(), static_cast<uint32_t>(record.size()));
        EXPECT_EQ(Tags(items), c.tags);
        // Flags travel as a big-endian 32-bit word, so 0x04F is written as 00 00 00 4F.
        if (c.flags != 0) {
            ASSERT_NE(Find(items, 0x83), nullptr);
            EXPECT_EQ(*Find(items, 0x83), Be32(c.flags));
        }
        // Times travel least significant byte first.
        ASSERT_NE(Find(items, 0x84), nullptr);
        EXPECT_EQ(*Find(items, 0x84), Le64(kTime));
    }
}

TEST(WrappingRecord, TimesWrittenOnlyWhenTheyCarrySomething) {
    struct Case {
        uint64_t created, modified;
        bool has84, has85;
    };
    // 0x84 is written only when creation is not kNoAccessTime, and 0x85 only when modification
    // differs from creation. Decoding fills the gaps back. With neither item, both times read
    // kNoAccessTime. In the first case the missing 0x85 reads back as kTime, the creation time.
    const Case cases[] = {{kTime, kTime, true, false},
                          {kNoAccessTime, kNoAccessTime, false, false},
                          {kNoAccessTime, kTime, false, true},
                          {kTime, kTime + 5, true, true}};
    for (const Case& c : cases) {
        ComRef<iCtlWrappingPwd> w;
        ASSERT_EQ(CreateWrappingPwd(&w.p), S_OK);
        PwdWrappingInfo info = PwdInfo(L"bob", 0);
        info.creationTime = c.created;
        info.modificationTime = c.modified;
        ASSERT_EQ(w->SetInfo(&info), S_OK);
        ClearPwdWrappingInfo(&info);
        Bytes record = EncodeOf(w.p);
        auto items = Items(record.data(), static_cast<uint32_t>(record.size()));
        EXPECT_EQ(Find(items, 0x84) != nullptr, c.has84);
        EXPECT_EQ(Find(items, 0x85) != nullptr, c.has85);

        ComRef<iCtlWrappingPwd> back;
        ASSERT_EQ(CreateWrappingPwd(&back.p), S_OK);
        ASSERT_EQ(DecodeInto(back.p, record), S_OK);
        uint64_t created = 0, modified = 0;
        back->GetCreationTime(&created);
        back->GetModificationTime(&modified);
        EXPECT_EQ(created, c.created);
        EXPECT_EQ(modified, c.modified);
    }
}

TEST(WrappingRecord, CertificateWithoutCertificateCannotBeEncoded) {
    ComRef<iCtlWrappingRSA> w;
    ASSERT_EQ(CreateWrappingRSA(&w.p), S_OK);
    RsaWrappingInfo info = RsaInfo(0, 0);
    // SetInfo accepts a null certificate. Only Encode refuses it, with E_VQ_RECORD_TOO_FEW, and it
    // produces no bytes.
    CountedStringFree(info.certificate);
    info.certificate = nullptr;
    ASSERT_EQ(w->SetInfo(&info), S_OK);
    ClearRsaWrappingInfo(&info);
    EXPECT_EQ(EncodeOf(w.p, E_VQ_RECORD_TOO_FEW), Bytes());
    // cert starts non-null so the test shows GetCertificate writing null rather than leaving its
    // argument alone.
    CountedString sentinel = Blob({1});
    CountedString cert = sentinel;
    EXPECT_EQ(w->GetCertificate(&cert), S_OK);
    EXPECT_EQ(cert, nullptr);
    CountedStringFree(sentinel);
}

// ---- Decoding records built by hand ----

TEST(WrappingRecord, FlagsFromTheWordOrFromBoolItems) {
    struct Case {
        const char* what;
        Bytes flagItems;
        uint32_t flags;
    };
    // Traced: 0x8073 gives bit 0 and 0x8082 gives bit 3, so together they give 0x009. 0x8090 sets
    // nothing on decoding, although the encoder writes it for bit 6. A bool holding 0 adds
    // nothing. A present 0x83 word is taken whole, so 0x140 stays 0x140 without the bit 0 from
    // 0x8073.
    const Case cases[] = {
        {"bools 0x8073 and 0x8082", Cat({Item(0x8073, 1, {1}), Item(0x8082, 1, {1})}), 0x009},
        {"only 0x8090: bit 6 lives in the word alone", Item(0x8090, 1, {1}), 0},
        {"a false bool sets nothing", Item(0x807E, 1, {0}), 0},
        {"the word wins over bools", Cat({Item(0x8073, 1, {1}), Item(0x83, 2, Be32(0x140))}),
         0x140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComRef<iCtlWrappingPwd> w;
        ASSERT_EQ(CreateWrappingPwd(&w.p), S_OK);
        ASSERT_EQ(DecodeInto(w.p, PwdRecord(c.flagItems)), S_OK);
        EXPECT_EQ(w->GetFlags(), c.flags);
    }
}

TEST(WrappingRecord, BadRecordsLeaveTheWrappingEmpty) {
    struct Case {
        const char* what;
        Bytes record;
        HRESULT status;
    };
    // The wrapping is filled first (label, flags 0x2, description loc), so the checks after
    // decoding show that a failed Decode clears everything. Times must be 8 bytes, so 7 bytes
    // fail. The unknown tag 0x8099 gives the must-understand error. A record holding only the
    // label and id lacks required items.
    const Case cases[] = {
        {"empty verifier", PwdRecord({}, {}), E_INVALID_DATA},
        {"empty label", PwdRecord({}, {0xA1}, {}), E_INVALID_DATA},
        {"creation time of 7 bytes", PwdRecord({}, {0xA1}, Utf16(L"bob"), Item(0x84, 5, Bytes(7))),
         E_INVALID_DATA},
        {"unknown must-understand tag", PwdRecord({}, {0xA1}, Utf16(L"bob"), Item(0x8099, 5, {1})),
         E_VQ_RECORD_MUST_UNDERSTAND},
        {"required item missing", Cat({Item(0x8071, 4, Utf16(L"x")), Item(0x8072, 3, Bytes(16))}),
         E_VQ_RECORD_TOO_FEW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComRef<iCtlWrappingPwd> w;
        ASSERT_EQ(CreateWrappingPwd(&w.p), S_OK);
        PwdWrappingInfo info = PwdInfo(L"held", 0x2);
        ASSERT_EQ(w->SetInfo(&info), S_OK);
        ClearPwdWrappingInfo(&info);
        ComRef<iCtlWrapping> common;
        common.p = As<iCtlWrapping>(w.p, IID_iCtlWrapping);
        ASSERT_EQ(common->SetDescription(L"loc", 4), S_OK);

        EXPECT_EQ(DecodeInto(w.p, c.record), c.status);
        EXPECT_EQ(common->GetNamePtr(), nullptr);
        EXPECT_EQ(w->GetFlags(), 0u);
        CountedString key = nullptr;
        ASSERT_EQ(common->GetWrappedKey(&key), S_OK);
        EXPECT_EQ(CountedStringByteLen(key), 0u);
        CountedStringFree(key);
        // Starts at 9 so that the reset to 0 is visible.
        uint32_t value = 9;
        CountedString text = nullptr;
        EXPECT_EQ(common->GetDescription(&text, &value), S_OK);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(value, 0u);
    }
}

TEST(WrappingRecord, PasswordRecordReadsBackEveryField) {
    GUID optional = IdOf(0x77);
    // 0x83 carries 0x112 (bits 1, 4 and 8), and 0x91 carries a 16-byte optional id, which sets
    // optionalIdPresent.
    Bytes record =
        PwdRecord(Item(0x83, 2, Be32(0x112)), {0xA1, 0xA2}, Utf16(L"Bob"),
                  Cat({Item(0x84, 5, Le64(kTime)),
                       Item(0x91, 3, Bytes((uint8_t*)&optional, (uint8_t*)&optional + 16))}));
    ComRef<iCtlWrappingPwd> w;
    ASSERT_EQ(CreateWrappingPwd(&w.p), S_OK);
    ASSERT_EQ(DecodeInto(w.p, record), S_OK);
    PwdWrappingInfo info = {};
    ASSERT_EQ(w->GetInfo(&info), S_OK);
    EXPECT_EQ(TextOf(info.label), L"Bob");
    EXPECT_EQ(info.flags, 0x112u);
    EXPECT_EQ(info.pbeAlgorithm, 13u);
    EXPECT_EQ(info.pbeIterations, 1000u);
    EXPECT_EQ(info.pbaAlgorithm, 23u);
    EXPECT_EQ(info.pbaIterations, 2000u);
    EXPECT_EQ(info.wrapAlgorithm, 7u);
    EXPECT_EQ(BytesOf(info.verifier), Bytes({0xA1, 0xA2}));
    EXPECT_EQ(BytesOf(info.pbeSalt), Bytes({2}));
    EXPECT_EQ(BytesOf(info.pbaSalt), Bytes({3}));
    EXPECT_EQ(info.creationTime, kTime);
    EXPECT_EQ(info.modificationTime, kTime);
    EXPECT_TRUE(info.optionalIdPresent);
    EXPECT_EQ(memcmp(&info.optionalId, &optional, 16), 0);
    ClearPwdWrappingInfo(&info);
    // Written back in the writer's order: the administrator bit gains its bool
    // item, the optional id follows the creation time.
    EXPECT_EQ(TagsOf(EncodeOf(w.p)),
              (std::vector<uint16_t>{0x8071, 0x8072, 0x807E, 0x83, 0x8074, 0x8075, 0x8076, 0x8077,
                                     0x8078, 0x8079, 0x807A, 0x807B, 0x807C, 0x84, 0x91}));
    ComRef<iCtlWrapping> common;
    common.p = As<iCtlWrapping>(w.p, IID_iCtlWrapping);
    VQCA_AccessInfo access = {};
    // The record carries no description, so it is set here. Its text and its number 3 come back as
    // secondText and values[0].
    ASSERT_EQ(common->SetDescription(L"folder", 3), S_OK);
    ASSERT_EQ(common->GetAccessInfo(&access), S_OK);
    // For a password wrapping the access description maps kind 1, the name from the label and
    // wrappingValue from the flags. values[1] comes from the PBA algorithm 23, firstBytes from the
    // verifier and secondBytes from the PBA salt. value comes from the PBA iterations 2000 and
    // lastValues[0] from the creation time.
    EXPECT_EQ(access.kind, 1u);
    EXPECT_EQ(TextOf(access.name), L"Bob");
    EXPECT_EQ(access.wrappingValue, 0x112u);
    EXPECT_EQ(TextOf(access.secondText), L"folder");
    EXPECT_EQ(access.values[0], 3u);
    EXPECT_EQ(access.values[1], 23u);
    EXPECT_EQ(BytesOf(access.firstBytes), Bytes({0xA1, 0xA2}));
    EXPECT_EQ(BytesOf(access.secondBytes), Bytes({3}));
    EXPECT_EQ(access.value, 2000u);
    EXPECT_EQ(access.certificate, nullptr);
    EXPECT_EQ(access.lastValues[0], kTime);
    ClearAccessInfo(&access);
}

TEST(WrappingRecord, CertificateRecordReservedItemsAndKeyCheck) {
    Bytes cert = {0x30, 0x01, 0x00};
    // base holds the items every case shares, and each case appends the certificate 0x807D last.
    Bytes base = Cat({Item(0x8071, 4, Utf16(L"c")), Item(0x8072, 3, Bytes(16, 2)),
                      Item(0x8074, 5, {1}), Item(0x807C, 2, Be32(4))});
    struct Case {
        const char* what;
        Bytes record;
        HRESULT status;
        uint32_t method;
    };
    // The key check reads 0x87 as the method, 0x89 as the block and 0x88 as the value, so the 160
    // case gives block {9,9} and value {8}. Without 0x89, decoding fails with E_NOTFOUND, and an
    // empty value fails with E_INVALID_DATA. 0x8078 and 0x8079, which the password kind uses, are
    // accepted without error.
    const Case cases[] = {
        {"plain", Cat({base, Item(0x807D, 5, cert)}), S_OK, 0},
        {"reserved 0x8078 and 0x8079 ignored",
         Cat({base, Item(0x8078, 2, Be32(1)), Item(0x8079, 5, {7}), Item(0x807D, 5, cert)}), S_OK,
         0},
        {"key check 160",
         Cat({base, Item(0x87, 2, Be32(160)), Item(0x88, 5, {8}), Item(0x89, 5, {9, 9}),
              Item(0x807D, 5, cert)}),
         S_OK, 160},
        {"key check without its block",
         Cat({base, Item(0x87, 2, Be32(160)), Item(0x88, 5, {8}), Item(0x807D, 5, cert)}),
         E_NOTFOUND, 0},
        {"empty key-check value",
         Cat({base, Item(0x87, 2, Be32(160)), Item(0x88, 5, {}), Item(0x89, 5, {9}),
              Item(0x807D, 5, cert)}),
         E_INVALID_DATA, 0},
        {"empty certificate", Cat({base, Item(0x807D, 5, {})}), E_INVALID_DATA, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComRef<iCtlWrappingRSA> w;
        ASSERT_EQ(CreateWrappingRSA(&w.p), S_OK);
        ASSERT_EQ(DecodeInto(w.p, c.record), c.status);
        // Starts at 99 so the test sees GetKeyCheck write 0 after plain records and after failed
        // decodes.
        uint32_t method = 99;
        CountedString block = nullptr, value = nullptr;
        ASSERT_EQ(w->GetKeyCheck(&method, &block, &value), S_OK);
        EXPECT_EQ(method, c.method);
        if (c.method == 160) {
            EXPECT_EQ(BytesOf(block), Bytes({9, 9}));
            EXPECT_EQ(BytesOf(value), Bytes({8}));
            EXPECT_EQ(TagsOf(EncodeOf(w.p)), (std::vector<uint16_t>{0x8071, 0x8072, 0x8074, 0x807C,
                                                                    0x87, 0x88, 0x89, 0x807D}));
        } else {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(value, nullptr);
        }
        if (c.status == S_OK) {
            CountedString got = nullptr;
            ASSERT_EQ(w->GetCertificate(&got), S_OK);
            EXPECT_EQ(BytesOf(got), cert);
            CountedStringFree(got);
        }
        CountedStringFree(block);
        CountedStringFree(value);
    }
}

TEST(WrappingRecord, IndirectFlagBitsAndNameOnDecoding) {
    // Places the flag items after the id and the bit 7 item after the file name 0x807F, in the
    // order the encoder writes them.
    auto record = [](const Bytes& flagItems, const std::wstring& file, const Bytes& bit7) {
        return Cat({Item(0x8071, 4, Utf16(L"Team")), Item(0x8072, 3, Bytes(16, 4)), flagItems,
                    Item(0x8074, 5, {1}), Item(0x807C, 2, Be32(1)), Item(0x80, 5, {2}),
                    Item(0x807F, 4, Utf16(file)), bit7});
    };
    struct Case {
        const char* what;
        Bytes record;
        HRESULT status;
        uint32_t flags;
        std::wstring name;
    };
    // 0x86 decides bit 7 even against the word: a word of 0x80 with 0x86 false gives 0, and 0x86
    // alone gives 0x080. The file name keeps only what follows the last / or \, so parent folders
    // vanish. An empty last part gives E_INVALIDARG. A last part the name rule refuses, such as
    // a:b or COM1, gives E_INVALID_DATA rather than E_INVALID_NAME.
    const Case cases[] = {
        {"0x083 with 0x86", record(Item(0x83, 2, Be32(0x83)), L"t.kaf", Item(0x86, 1, {1})), S_OK,
         0x083, L"t.kaf"},
        {"0x86 false clears bit 7", record(Item(0x83, 2, Be32(0x80)), L"t.kaf", Item(0x86, 1, {0})),
         S_OK, 0, L"t.kaf"},
        {"0x86 alone sets bit 7", record({}, L"t.kaf", Item(0x86, 1, {1})), S_OK, 0x080, L"t.kaf"},
        {"path cut to its last part", record({}, L"dir/sub\\team.kaf", {}), S_OK, 0, L"team.kaf"},
        {"parent folder cut away", record({}, L"../../etc/team.kaf", {}), S_OK, 0, L"team.kaf"},
        {"trailing separator", record({}, L"dir/", {}), E_INVALIDARG, 0, L""},
        {"bad last part", record({}, L"dir/a:b", {}), E_INVALID_DATA, 0, L""},
        {"bad name, no path", record({}, L"COM1", {}), E_INVALID_DATA, 0, L""},
        {"must-understand 0x8073 is not in the indirect schema",
         record(Item(0x8073, 1, {1}), L"t.kaf", {}), E_VQ_RECORD_MUST_UNDERSTAND, 0, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComRef<iCtlWrappingInd> w;
        ASSERT_EQ(CreateWrappingInd(&w.p), S_OK);
        ASSERT_EQ(DecodeInto(w.p, c.record), c.status);
        EXPECT_EQ(w->GetFlags(), c.flags);
        CountedString name = nullptr;
        ASSERT_EQ(w->GetAccessFileName(&name), S_OK);
        EXPECT_EQ(TextOf(name), c.name);
        CountedStringFree(name);
        ComRef<iCtlWrapping> common;
        common.p = As<iCtlWrapping>(w.p, IID_iCtlWrapping);
        // The first case's 0x083 sets bits 0 and 1, yet both tests report 0 for the indirect kind.
        EXPECT_EQ(common->TestFlagBit0(), 0u);
        EXPECT_EQ(common->TestFlagBit1(), 0u);
        GUID id;
        EXPECT_EQ(common->GetOptionalId(&id), E_NOTFOUND);
    }
}

// ---- Object behaviour ----

TEST(Wrapping, CloneCarriesDescriptionAndExtensionsButNotItems) {
    ComRef<iCtlWrappingInd> w;
    ASSERT_EQ(CreateWrappingInd(&w.p), S_OK);
    IndWrappingInfo info = IndInfo(0x80, L"team.kaf");
    ASSERT_EQ(w->SetInfo(&info), S_OK);
    ClearIndWrappingInfo(&info);
    ComRef<iCtlWrapping> common;
    common.p = As<iCtlWrapping>(w.p, IID_iCtlWrapping);
    ASSERT_EQ(common->SetDescription(L"/srv/kaf", 4), S_OK);
    ComRef<iCtlExtensions> ext;
    ext.p = As<iCtlExtensions>(w.p, IID_iCtlExtensions);
    GUID extId = IdOf(0x5A);
    CountedString v = Blob({1, 2, 3});
    ASSERT_EQ(ext->AddExtension(&extId, v), S_OK);
    CountedStringFree(v);
    ComRef<iCtlObject> object;
    object.p = As<iCtlObject>(w.p, IID_iCtlObject);
    ComRef<iCtlExtensions> attached;
    ASSERT_EQ(CreateExtensionsContainer(&attached.p), S_OK);
    // attached goes in item slot 1. The clone must not share it, while the original still returns
    // it.
    object->SetItem(1, attached.p);

    ComRef<IUnknown> copy;
    ASSERT_EQ(object->Clone(&copy.p), S_OK);
    ComRef<iCtlWrapping> copyCommon;
    copyCommon.p = As<iCtlWrapping>(copy.p, IID_iCtlWrapping);
    EXPECT_NE(copyCommon.p, common.p);
    EXPECT_EQ(copyCommon->GetType(), 4u);
    EXPECT_EQ(std::wstring(copyCommon->GetNamePtr()), L"Team");
    CountedString text = nullptr;
    uint32_t value = 0;
    ASSERT_EQ(copyCommon->GetDescription(&text, &value), S_OK);
    EXPECT_EQ(TextOf(text), L"/srv/kaf");
    EXPECT_EQ(value, 4u);
    CountedStringFree(text);
    ComRef<iCtlExtensions> copyExt;
    copyExt.p = As<iCtlExtensions>(copy.p, IID_iCtlExtensions);
    EXPECT_EQ(copyExt->GetExtensionCount(), 1u);
    ComRef<iCtlObject> copyObject;
    copyObject.p = As<iCtlObject>(copy.p, IID_iCtlObject);
    EXPECT_EQ(copyObject->GetItem(1), nullptr);
    IUnknown* held = object->GetItem(1);
    EXPECT_NE(held, nullptr);
    // The test releases the pointer that GetItem returned, treating it as a counted reference.
    held->Release();
    // Independent: changing the copy leaves the original alone.
    copyCommon->SetFlags(0);
    EXPECT_EQ(common->GetFlags(), 0x80u);
    // The record carries the extension map under 0x2, and not the description.
    Bytes record = EncodeOf(w.p);
    // The extension map is written as the last item, under tag 0x2.
    EXPECT_EQ(TagsOf(record).back(), 0x2);
}

TEST(Wrapping, KindsAnswerTheirInterfacesOnly) {
    ComRef<iCtlWrappingPwd> pwd;
    ASSERT_EQ(CreateWrappingPwd(&pwd.p), S_OK);
    // out starts non-null so the test sees a failed QueryInterface clear it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(pwd->QueryInterface(IID_iCtlWrappingRSA, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    ComRef<iCtlObject> object;
    object.p = As<iCtlObject>(pwd.p, IID_iCtlObject);
    ComRef<iCtlExtensions> ext;
    ASSERT_EQ(CreateExtensionsContainer(&ext.p), S_OK);
    // A password wrapping keeps nothing in slot 1, unlike the indirect kind in the clone test.
    object->SetItem(1, ext.p);
    EXPECT_EQ(object->GetItem(1), nullptr);
    EXPECT_EQ(CreateWrappingPwd(nullptr), E_INVALIDARG);
    EXPECT_EQ(CreateWrappingRSA(nullptr), E_INVALIDARG);
    EXPECT_EQ(CreateWrappingInd(nullptr), E_INVALIDARG);
}

TEST(Wrapping, IndirectRefusesABadNameWithNothingChanged) {
    ComRef<iCtlWrappingInd> w;
    ASSERT_EQ(CreateWrappingInd(&w.p), S_OK);
    IndWrappingInfo good = IndInfo(0, L"team.kaf");
    ASSERT_EQ(w->SetInfo(&good), S_OK);
    ClearIndWrappingInfo(&good);
    IndWrappingInfo bad = IndInfo(0x80, L"a:b");
    // A refused name leaves the whole wrapping unchanged, including the flags 0x80 carried in the
    // refused info. SetAccessFileName likewise refuses empty names, paths and "..".
    EXPECT_EQ(w->SetInfo(&bad), E_INVALID_NAME);
    ClearIndWrappingInfo(&bad);
    for (const wchar_t* name : {L"", L"x/team.kaf", L".."}) {
        CountedString text = Text(name);
        EXPECT_NE(w->SetAccessFileName(text), S_OK);
        CountedStringFree(text);
    }
    CountedString now = nullptr;
    ASSERT_EQ(w->GetAccessFileName(&now), S_OK);
    EXPECT_EQ(TextOf(now), L"team.kaf");
    CountedStringFree(now);
    EXPECT_EQ(w->GetFlags(), 0u);
}

// ---- The access-file name rule ----

TEST(AccessFileName, Rule) {
    // 255 characters pass and 256 fail, which places the length limit at 255.
    const std::wstring n255(255, L'a'), n256(256, L'a');
    struct Case {
        std::wstring name;
        HRESULT checked;
        HRESULT relaxed; // with DisableAfNameCheck
    };
    // COM1, com1, LPT followed by superscript two, and NUL are refused, also with a trailing
    // space, while COM0, COM10, CON1 and CON.kaf pass. A trailing dot or space is refused, as are
    // the characters $, %, quote and tab. Non-ASCII letters pass.
    const Case cases[] = {
        {L"", E_INVALIDARG, E_INVALIDARG},
        {L"team.kaf", S_OK, S_OK},
        {L"COM1", E_INVALID_NAME, S_OK},
        {L"com1", E_INVALID_NAME, S_OK},
        {L"LPT\u00B2", E_INVALID_NAME, S_OK},
        {L"NUL", E_INVALID_NAME, S_OK},
        {L"COM10", S_OK, S_OK},
        {L"CON1", S_OK, S_OK},
        {L"CON.kaf", S_OK, S_OK},
        {L"COM0", S_OK, S_OK},
        {L"nul ", E_INVALID_NAME, S_OK},
        {n255, S_OK, S_OK},
        {n256, E_INVALID_NAME, S_OK},
        {L"a.b.", E_INVALID_NAME, S_OK},
        {L"a ", E_INVALID_NAME, S_OK},
        {L"a$b", E_INVALID_NAME, S_OK},
        {L"a%b", E_INVALID_NAME, S_OK},
        {L"a\"b", E_INVALID_NAME, S_OK},
        {L"a\tb", E_INVALID_NAME, S_OK},
        {L"\u00E9t\u00E9.kaf", S_OK, S_OK},
        // A name from a container never names another folder, whatever the switch.
        {L"dir/team.kaf", E_INVALID_NAME, E_INVALID_NAME},
        {L"dir\\team.kaf", E_INVALID_NAME, E_INVALID_NAME},
        {L"..", E_INVALID_NAME, E_INVALID_NAME},
        {L".", E_INVALID_NAME, E_INVALID_NAME},
    };
    for (const Case& c : cases) {
        // Narrows each wide character to a char, which is exact for the ASCII names and only
        // approximate for the others.
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        uint32_t length = static_cast<uint32_t>(c.name.size());
        EXPECT_EQ(accesswrap::CheckAccessFileNameRule(c.name.c_str(), length, false), c.checked);
        EXPECT_EQ(accesswrap::CheckAccessFileNameRule(c.name.c_str(), length, true), c.relaxed);
    }
    // The public check reads the switch (off in a plain test environment).
    EXPECT_EQ(CheckAccessFileName(L"COM1", 4), E_INVALID_NAME);
}

// ---- Ids against outside tools ----

std::string Md5sumOfUtf16(const std::string& utf8) {
    // iconv turns the UTF-8 text into UTF-16LE with no byte order mark, so bob becomes the six
    // bytes 62 00 6F 00 62 00. The first 32 characters of md5sum's output are the hex digest. A
    // failed conversion returns an empty string, which the size check in the test turns into a
    // failure.
    auto utf16 = vyntest::RunProgram({"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, utf8);
    if (utf16.exitCode != 0)
        return "";
    auto sum = vyntest::RunProgram({"md5sum"}, utf16.output);
    return sum.output.substr(0, 32);
}

TEST(WrappingIds, PasswordIdIsMd5OfTheUtf16Label) {
    // Skips rather than fails where the tools are not installed.
    if (!vyntest::HaveProgram("iconv") || !vyntest::HaveProgram("md5sum"))
        GTEST_SKIP() << "iconv or md5sum is not installed";
    struct Case {
        const wchar_t* label;
        const char* utf8;
    };
    const Case cases[] = {{L"bob", "bob"},
                          {L"Bob", "Bob"},
                          {L"**SOS**", "**SOS**"},
                          {L"J\u00FCrgen M\u00FCller", "J\xC3\xBCrgen M\xC3\xBCller"},
                          {L"bob OLD", "bob OLD"}};
    std::vector<std::string> seen;
    for (const Case& c : cases) {
        uint8_t id[16];
        ASSERT_EQ(ComputeNameGuid(c.label, id), S_OK);
        std::string expected = Md5sumOfUtf16(c.utf8);
        ASSERT_EQ(expected.size(), 32u);
        // The id bytes, printed in order as hex, must equal the digest, so the id is the raw MD5
        // of the label in UTF-16LE.
        EXPECT_EQ(vyntest::Hex(id, 16), expected) << c.utf8;
        seen.push_back(expected);
    }
    // Letter case and the " OLD" relabelling give other ids.
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[0], seen[4]);
}

} // namespace
