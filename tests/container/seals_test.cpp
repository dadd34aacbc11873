// The container seals record, against records written byte by byte from the
// wire layout.
#include "container/seals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "container/kfsstatus.h"
#include "storage/record.h"
#include "tests/container/record_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using containertest::RecordBytes;

// Makes a seals object through CreateSeals and releases it at scope end. `s` passes the raw
// interface to helpers such as Save.
struct Seals {
    Seals() { EXPECT_EQ(CreateSeals(&s), S_OK); }
    ~Seals() { s->Release(); }
    iKFSSeals* operator->() { return s; }
    iKFSSeals* s = nullptr;
};

// Copies exactly CountedStringByteLen bytes and then frees the value, so each getter result is
// freed once.
Bytes Take(CountedString value) {
    Bytes out(reinterpret_cast<const uint8_t*>(value),
              reinterpret_cast<const uint8_t*>(value) + CountedStringByteLen(value));
    CountedStringFree(value);
    return out;
}

// The buffer from Save is released here with free().
Bytes Save(iKFSSeals* seals) {
    BYTE* buffer = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(seals->Save(&buffer, &size), S_OK);
    Bytes out(buffer, buffer + size);
    free(buffer);
    return out;
}

// Each value has its own fill byte, so a digest swapped with a tag, or one seal swapped with
// another, changes the bytes compared.
const Bytes kCtlDigest(32, 0x11), kCtlTag(32, 0x22), kCatDigest(32, 0x33), kCatTag(32, 0x44);

// Builds the six must-understand values (tags with the high bit set) in the order the writer emits
// them. The version and hash type can be changed to build the refusal cases.
RecordBytes Base(uint32_t version = 1, uint32_t hash = 3) {
    RecordBytes r;
    r.dword(0x8010, version).dword(0x8011, hash);
    r.bytes(0x8012, kCtlDigest).bytes(0x8013, kCtlTag);
    r.bytes(0x8014, kCatDigest).bytes(0x8015, kCatTag);
    return r;
}

// Drops the last byte of the catalogue tag's value. The record still declares a length of 32, so
// that length runs past the end.
Bytes Truncated() {
    Bytes whole = Base().get();
    whole.pop_back();
    return whole;
}

TEST(Seals, WritesTheRecordByteForByte) {
    Seals seals;
    // A new object starts with hash type 3, which matches the default `hash` in Base.
    EXPECT_EQ(seals->GetHashType(), 3u);
    // Nothing held: the four must-understand values are written empty.
    EXPECT_EQ(Save(seals.s), RecordBytes()
                                 .dword(0x8010, 1)
                                 .dword(0x8011, 3)
                                 .bytes(0x8012, {})
                                 .bytes(0x8013, {})
                                 .bytes(0x8014, {})
                                 .bytes(0x8015, {})
                                 .get());
    ASSERT_EQ(seals->SetCtlFileSeal(kCtlDigest.data(), 32, kCtlTag.data(), 32), S_OK);
    ASSERT_EQ(seals->SetCatalogSeal(kCatDigest.data(), 32, kCatTag.data(), 32), S_OK);
    // Once both seals are set, the saved record equals Base byte for byte. This fixes the order:
    // version, hash type, control-file digest and tag, then catalogue digest and tag.
    EXPECT_EQ(Save(seals.s), Base().get());
    const Bytes wmDigest(64, 0x55), wmTag(20, 0x66);
    ASSERT_EQ(seals->SetWatermarkSeal(wmDigest.data(), 64, wmTag.data(), 20), S_OK);
    // The watermark is written under plain tags 22 and 23, after the six values, with its own
    // lengths of 64 and 20.
    EXPECT_EQ(Save(seals.s), Base().bytes(22, wmDigest).bytes(23, wmTag).get());
    seals->ClearWatermarkSeal();
    EXPECT_EQ(Save(seals.s), Base().get());
}

TEST(Seals, LoadsAndRefuses) {
    const Bytes wm(16, 0x77);
    struct Case {
        const char* what;
        Bytes record;
        HRESULT expected;
        bool watermark;
    } cases[] = {
        {"version 1", Base().get(), S_OK, false},
        {"version 0", Base(0).get(), S_OK, false},
        {"both watermark values", Base().bytes(22, wm).bytes(23, wm).get(), S_OK, true},
        {"watermark digest alone", Base().bytes(22, wm).get(), S_OK, false},
        {"unknown optional tag", Base().bytes(99, wm).get(), S_OK, false},
        {"version 2", Base(2).get(), E_VQ_KFS_UNSUPPORTED_VERSION, false},
        {"hash type 4", Base(1, 4).get(), E_VQ_KFS_BAD_HASH_TYPE, false},
        {"hash type 2", Base(1, 2).get(), E_VQ_KFS_BAD_HASH_TYPE, false},
        {"no catalogue tag",
         RecordBytes()
             .dword(0x8010, 1)
             .dword(0x8011, 3)
             .bytes(0x8012, kCtlDigest)
             .bytes(0x8013, kCtlTag)
             .bytes(0x8014, kCatDigest)
             .get(),
         E_VQ_RECORD_TOO_FEW, false},
        {"unknown must-understand tag", Base().bytes(0x8099, wm).get(), E_VQ_RECORD_MUST_UNDERSTAND,
         false},
        {"two versions", Base().dword(0x8010, 1).get(), E_VQ_RECORD_TOO_MANY, false},
        {"truncated", Truncated(), E_INVALID_DATA, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Seals seals;
        HRESULT hr = seals->Load(c.record.data(), static_cast<uint32_t>(c.record.size()));
        // For the truncated record, any failing result is accepted, not one particular code.
        if (c.expected == E_INVALID_DATA) {
            EXPECT_TRUE(FAILED(hr));
            continue;
        }
        EXPECT_EQ(hr, c.expected);
        // Only loads that succeed go on to have their values compared.
        if (FAILED(hr))
            continue;
        CountedString d = nullptr, t = nullptr;
        ASSERT_EQ(seals->GetCtlFileSeal(&d, &t), S_OK);
        EXPECT_EQ(Take(d), kCtlDigest);
        EXPECT_EQ(Take(t), kCtlTag);
        ASSERT_EQ(seals->GetCatalogSeal(&d, &t), S_OK);
        EXPECT_EQ(Take(d), kCatDigest);
        EXPECT_EQ(Take(t), kCatTag);
        HRESULT wmResult = seals->GetWatermarkSeal(&d, &t);
        // The watermark is reported only when both 22 and 23 are present. A digest alone comes
        // back as E_NOTFOUND, with the digest output left null.
        if (c.watermark) {
            ASSERT_EQ(wmResult, S_OK);
            EXPECT_EQ(Take(d), wm);
            EXPECT_EQ(Take(t), wm);
        } else {
            EXPECT_EQ(wmResult, E_NOTFOUND);
            EXPECT_EQ(d, nullptr);
        }
    }
    Seals seals;
    // A length of zero is refused even when the pointer refers to a valid record.
    EXPECT_EQ(seals->Load(Base().get().data(), 0), E_INVALID_DATA);
}

TEST(Seals, LoadDiscardsWhatWasHeld) {
    Seals seals;
    const Bytes wm(8, 1);
    ASSERT_EQ(seals->SetWatermarkSeal(wm.data(), 8, wm.data(), 8), S_OK);
    seals->SetHashType(5);
    Bytes record = Base().get();
    // Loading over a watermark and hash type 5 leaves neither: the record's values replace all
    // that was held.
    ASSERT_EQ(seals->Load(record.data(), static_cast<uint32_t>(record.size())), S_OK);
    EXPECT_EQ(seals->GetWatermarkSeal(nullptr, nullptr), E_NOTFOUND);
    EXPECT_EQ(seals->GetHashType(), 3u);
    // A refused record leaves the hash type it carried and no earlier values.
    Bytes bad = Base(1, 4).get();
    EXPECT_EQ(seals->Load(bad.data(), static_cast<uint32_t>(bad.size())), E_VQ_KFS_BAD_HASH_TYPE);
    EXPECT_EQ(seals->GetHashType(), 4u);
    CountedString d = nullptr;
    // The tag output may be null when only the digest is wanted.
    ASSERT_EQ(seals->GetCtlFileSeal(&d, nullptr), S_OK);
    EXPECT_TRUE(Take(d).empty());
}

TEST(Seals, HashTypeIsStoredUnchecked) {
    Seals seals;
    EXPECT_EQ(seals->GetHashType(), 3u);
    seals->SetHashType(5);
    EXPECT_EQ(seals->GetHashType(), 5u);
    // Saved as held; a reader refuses it.
    Bytes saved = Save(seals.s);
    Seals other;
    EXPECT_EQ(other->Load(saved.data(), static_cast<uint32_t>(saved.size())),
              E_VQ_KFS_BAD_HASH_TYPE);
}

TEST(Seals, GettersHandOutCopies) {
    Seals seals;
    CountedString d = nullptr, t = nullptr;
    ASSERT_EQ(seals->GetCatalogSeal(&d, &t), S_OK);
    ASSERT_NE(d, nullptr) << "an absent value comes out empty, not null";
    EXPECT_EQ(CountedStringByteLen(d), 0u);
    CountedStringFree(d);
    CountedStringFree(t);
    Bytes digest = {1, 2, 3};
    // A null tag with a length of 0 is accepted.
    ASSERT_EQ(seals->SetCatalogSeal(digest.data(), 3, nullptr, 0), S_OK);
    digest[0] = 9; // the object keeps its own copy
    ASSERT_EQ(seals->GetCatalogSeal(&d, nullptr), S_OK);
    EXPECT_EQ(Take(d), (Bytes{1, 2, 3}));
    // A null output pointer is refused with E_INVALIDARG.
    EXPECT_EQ(CreateSeals(nullptr), E_INVALIDARG);
}

} // namespace
