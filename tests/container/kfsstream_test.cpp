// Container file streams over real containers: the stored sectors deciphered
// by openssl (each sector's vector, then CBC) and inflated by python's zlib
// back to the data, the stream seals recomputed with hashlib and the entry
// tags with openssl's HMAC; reading back with seal checks, tampering, the
// seal arithmetic on its own, and the stream's edges.
#include "container/internal/kfsstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "config/registry.h"
#include "container/internal/kfsobject.h"
#include "container/kfsstatus.h"
#include "crypto/descriptors.h"
#include "crypto/ids.h"
#include "tests/container/container_fixture.h"
#include "tests/container/record_bytes.h"

namespace {

using namespace containertest;

Bytes Pattern(size_t size, uint32_t seed) {
    Bytes data(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Half random, half runs: compressible, but not trivially.
        data[i] = (i / 64) % 2 ? static_cast<uint8_t>(i / 64) : static_cast<uint8_t>(x >> 16);
    }
    return data;
}

Bytes IdBytes(const GUID& id) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&id);
    return Bytes(p, p + 16);
}

class StreamTest : public ContainerTest {
protected:
    void SetUp() override {
        ContainerTest::SetUp();
        SetCompressLevel(0);
    }
    void TearDown() override {
        EnableStreamSeals();
        SetCompressLevel(6);
        ContainerTest::TearDown();
    }
    static void SetCompressLevel(uint32_t level) {
        ASSERT_EQ(RegWriteDword(kRegRootUserProduct, kCompressLevelSettingKey,
                                kCompressLevelSettingValue, level),
                  S_OK);
    }

    // A container whose container key and seal key have known bytes.
    iKFS* CreateKnown(const std::string& path) {
        uint32_t keySize = 0;
        {
            ComRef<iKFS> probe;
            probe.p = Create(dir_.file("probe-" + std::to_string(probes_++) + ".vyn"));
            if (probe.p == nullptr)
                return nullptr;
            ComRef<iEncryptionKey> key;
            EXPECT_EQ(probe->GetKey(key.put()), S_OK);
            keySize = key->GetKeySize();
        }
        aesKey_.assign(keySize, 0);
        sealKey_.assign(keySize, 0);
        for (uint32_t i = 0; i < keySize; ++i) {
            aesKey_[i] = static_cast<uint8_t>(0x10 + 3 * i);
            sealKey_[i] = static_cast<uint8_t>(0xC0 ^ i);
        }
        service_->SetNextSecretKeyBytes(aesKey_);
        service_->SetNextMacKeyBytes(sealKey_);
        return Create(path);
    }

    // Writes a file in the given pieces, rewinds, takes its seal values,
    // commits the stream, stores the entry's tags and commits the container.
    GUID AddFile(iKFS* container, const WCHAR* name, const Bytes& data,
                 const std::vector<size_t>& pieces, Bytes* plainSeal = nullptr,
                 Bytes* storedSeal = nullptr) {
        ComRef<iKFSCat> cat;
        EXPECT_EQ(container->GetCatalog(cat.put()), S_OK);
        GUID root = {}, id = {}, replaced = {};
        const uint64_t size = data.size();
        EXPECT_EQ(cat->CreateEntry(name, &root, FALSE, &size, nullptr, nullptr, nullptr, FALSE, &id,
                                   &replaced),
                  S_OK);
        ComRef<IStream> stream;
        EXPECT_EQ(container->CreateFileStream(&id, stream.put()), S_OK);
        if (stream.p == nullptr)
            return id;
        size_t at = 0;
        for (size_t piece : pieces) {
            DWORD done = 0;
            EXPECT_EQ(stream->Write(data.data() + at, static_cast<DWORD>(piece), &done), S_OK);
            EXPECT_EQ(done, piece);
            at += piece;
        }
        EXPECT_EQ(at, data.size());
        EXPECT_EQ(stream->Seek(0, 0, nullptr), S_OK);
        ComRef<iKFSStreamInfo> info;
        EXPECT_EQ(stream->QueryInterface(IID_iKFSStreamInfo, reinterpret_cast<void**>(info.put())),
                  S_OK);
        CountedString seal1 = nullptr, seal2 = nullptr;
        uint32_t hashType = 0;
        EXPECT_EQ(info->GetStreamInfo(&seal1, &seal2, &hashType), S_OK);
        EXPECT_EQ(hashType, 3u);
        EXPECT_EQ(stream->Commit(0), S_OK);
        EXPECT_EQ(stream->Commit(0), E_UNEXPECTED);
        KEY_HANDLE sealKey = 0;
        EXPECT_EQ(container->GetSealKey(&sealKey), S_OK);
        EXPECT_EQ(cat->SetEntrySealTags(&id, sealKey, seal1, seal2), S_OK);
        if (plainSeal != nullptr)
            *plainSeal = vyntest::BytesOf(seal1);
        if (storedSeal != nullptr)
            *storedSeal = vyntest::BytesOf(seal2);
        CountedStringFree(seal1);
        CountedStringFree(seal2);
        EXPECT_EQ(container->Commit(), S_OK);
        return id;
    }

    // Turns the catalogue's seal-mode item (tag 21, a boolean) to false: the
    // files then keep their plain seal in use (seal mode 1).
    static void UsePlainSeal(iKFS* container) {
        CKfsCat* cat = Object(container)->Catalog();
        CountedString blob = nullptr;
        ASSERT_EQ(cat->Save(&blob), S_OK);
        Bytes record = vyntest::BytesOf(blob);
        CountedStringFree(blob);
        const Bytes item = {0x00, 0x15, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01};
        auto at = std::search(record.begin(), record.end(), item.begin(), item.end());
        ASSERT_NE(at, record.end());
        at[8] = 0;
        BOOL rewrite = FALSE;
        ASSERT_EQ(cat->Load(record.data(), static_cast<uint32_t>(record.size()), nullptr, FALSE,
                            &rewrite),
                  S_OK);
        ASSERT_EQ(cat->GetSealMode(), 1u);
    }

    // Damages the stored catalogue record behind the container's back so
    // that the entry's stored-data tag is empty: opened again, the entry
    // loads without it.
    static void SpoilStoredSealTag(iKFS* container, const GUID& id) {
        CKfsCat* cat = Object(container)->Catalog();
        CountedString tag = nullptr;
        ASSERT_EQ(cat->GetEntrySealTags(&id, nullptr, &tag), S_OK);
        Bytes item = {0x00, 0x41, 0x05, 0x00,
                      0x00, 0x00, 0x00, static_cast<uint8_t>(CountedStringByteLen(tag))};
        const Bytes value = vyntest::BytesOf(tag);
        CountedStringFree(tag);
        item.insert(item.end(), value.begin(), value.end());
        ContainerBlobs blobs;
        ASSERT_EQ(ReadContainerBlobs(container->GetStorage(), &blobs), S_OK);
        Bytes record = vyntest::BytesOf(blobs.catalog);
        auto at = std::search(record.begin(), record.end(), item.begin(), item.end());
        ASSERT_NE(at, record.end());
        // The same bytes as an empty tag item and an item of a tag the
        // reader does not know, so that every enclosing length still holds.
        const Bytes spoiled =
            RecordBytes().bytes(0x41, {}).bytes(0x0FFF, Bytes(value.size() - 8, 0)).get();
        ASSERT_EQ(spoiled.size(), item.size());
        std::copy(spoiled.begin(), spoiled.end(), at);
        vyntest::Counted changed(record);
        ReplaceBlobs(container->GetStorage(), blobs.ctlFile, changed.get(), blobs.seals);
        FreeContainerBlobs(&blobs);
    }

    static Bytes StoredBytes(iKFS* container, const GUID& id) {
        ComRef<IStream> stored;
        EXPECT_EQ(container->OpenStream(&id, stored.put()), S_OK);
        Bytes out;
        if (stored.p == nullptr)
            return out;
        uint8_t buffer[4096];
        for (;;) {
            DWORD got = 0;
            if (FAILED(stored->Read(buffer, sizeof buffer, &got)) || got == 0)
                break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }

    // Reads a file through its file stream in blocks of `block` bytes.
    static HRESULT ReadAll(iKFS* container, const GUID& id, Bytes* data, DWORD block = 16384) {
        ComRef<IStream> stream;
        HRESULT hr = container->OpenFileStream(&id, stream.put());
        if (FAILED(hr))
            return hr;
        Bytes buffer(block);
        for (;;) {
            DWORD got = 0;
            hr = stream->Read(buffer.data(), block, &got);
            if (FAILED(hr))
                return hr;
            data->insert(data->end(), buffer.begin(), buffer.begin() + got);
            if (hr == S_FALSE)
                break;
        }
        stream->Seek(0, 0, nullptr);
        stream->Commit(0);
        return S_OK;
    }

    Bytes aesKey_, sealKey_;
    int probes_ = 0;
};

// The stored bytes as outside tools read them, the seal values and the entry
// tags, for uncompressed and compressed files written in one or several
// pieces (pieces that end inside a sector rewrite that sector).
TEST_F(StreamTest, StoredSectorsAndSealsAsOpensslAndPythonComputeThem) {
    if (!HaveTools())
        GTEST_SKIP() << "python3 with olefile or openssl is not installed";
    const struct {
        const char* name;
        size_t size;
        std::vector<size_t> pieces;
        uint32_t level;
    } cases[] = {
        {"one-write", 1000, {1000}, 0},
        {"300-700", 1000, {300, 700}, 0},
        {"two-runs", 20000, {20000}, 0},
        {"odd-pieces", 20000, {1, 511, 7000, 12488}, 0},
        // Several runs of the sector layer, with pieces that begin and end
        // inside runs and sectors.
        {"many-runs", 530000, {777, 300000, 229223}, 0},
        {"empty", 0, {}, 0},
        {"compressed", 40000, {40000}, 6},
        {"compressed-empty", 0, {}, 6},
        {"compressed-pieces", 40000, {123, 30000, 9877}, 9},
        // Long enough to be deflated in pieces on the workers.
        {"compressed-on-workers", 3 * 1024 * 1024 + 1234, {1000, 2 * 1024 * 1024, 1048810}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetCompressLevel(c.level);
        const std::string path = dir_.file(std::string(c.name) + ".vyn");
        const Bytes data = Pattern(c.size, static_cast<uint32_t>(c.size + c.level));
        ComRef<iKFS> box;
        box.p = CreateKnown(path);
        ASSERT_NE(box.p, nullptr);
        ComRef<iEncryptionKey> key;
        ASSERT_EQ(box->GetKey(key.put()), S_OK);
        const uint32_t mode = key->GetMechanism() >> 16;
        ASSERT_TRUE(mode == 0x08 || mode == 0x28 || mode == 0x88)
            << std::hex << key->GetMechanism();
        ASSERT_EQ(CryptoMechanismAlgorithm(key->GetMechanism()), CRYPTO_ALG_AES);
        Bytes plainSeal, storedSeal;
        const GUID id = AddFile(box.p, L"file.bin", data, c.pieces, &plainSeal, &storedSeal);
        const Bytes stored = StoredBytes(box.p, id);
        if (c.level == 0) {
            EXPECT_EQ(stored.size(), data.size());
        }

        // The sector key data: the key's vector bytes with the id XORed in.
        Bytes ivBase(key->GetKeyBytesPtr(), key->GetKeyBytesPtr() + key->GetKeyLength());
        ASSERT_EQ(ivBase.size(), 16u);
        const Bytes idBytes = IdBytes(id);
        for (size_t i = 0; i < 16; ++i)
            ivBase[i] ^= idBytes[i];
        const std::string storedPath = dir_.file("stored.bin");
        const std::string plainPath = dir_.file("plain.bin");
        WriteFile(storedPath, stored);
        WriteFile(plainPath, data);
        vyntest::ProcessResult r = vyntest::RunProgram(
            {vyntest::kPython, vyntest::SourceDir() + "/tests/container/check_stream.py",
             Hex(aesKey_), Hex(ivBase), std::to_string(mode), storedPath, Hex(idBytes), plainPath,
             c.level != 0 ? "1" : "0"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        std::istringstream lines(r.output);
        std::string word, value;
        std::map<std::string, std::string> answer;
        while (lines >> word >> value)
            answer[word] = value;
        EXPECT_EQ(answer["plain"], "1");
        EXPECT_EQ(Hex(plainSeal), answer["plainseal"]);
        EXPECT_EQ(Hex(storedSeal), answer["storedseal"]);

        // The entry's tags are the HMAC of id || seal value under the seal key.
        ComRef<iKFSCat> cat;
        ASSERT_EQ(box->GetCatalog(cat.put()), S_OK);
        CountedString tag1 = nullptr, tag2 = nullptr;
        ASSERT_EQ(cat->GetEntrySealTags(&id, &tag1, &tag2), S_OK);
        Bytes tagged = idBytes;
        tagged.insert(tagged.end(), plainSeal.begin(), plainSeal.end());
        EXPECT_EQ(vyntest::BytesOf(tag1), OpensslHmacSha256(dir_, sealKey_, tagged));
        tagged = idBytes;
        tagged.insert(tagged.end(), storedSeal.begin(), storedSeal.end());
        EXPECT_EQ(vyntest::BytesOf(tag2), OpensslHmacSha256(dir_, sealKey_, tagged));
        CountedStringFree(tag1);
        CountedStringFree(tag2);
        ASSERT_EQ(box->Seal(nullptr, nullptr), S_OK);
        box.reset();

        // Reopened: read back whole, with the stored-data seal compared.
        box.p = OpenUnlocked(path);
        ASSERT_NE(box.p, nullptr);
        Bytes read;
        EXPECT_EQ(ReadAll(box.p, id, &read), S_OK);
        EXPECT_EQ(read, data);
        // In large reads: reads that begin inside sectors, and a read of
        // the whole file at once.
        for (DWORD block : {300001u, 1u << 20}) {
            read.clear();
            EXPECT_EQ(ReadAll(box.p, id, &read, block), S_OK);
            EXPECT_EQ(read, data);
        }
        EXPECT_EQ(box->VerifyFile(L"", L"file.bin"), S_OK);
        EXPECT_EQ(box->VerifyStorageSeal(), S_OK);
        EXPECT_FALSE(box->IsTampered());
    }
}

// One changed stored byte: the read that reaches the end compares the seal
// and fails, and the container is tampered. A tampered container still
// compares every file that has a seal to compare: the damaged file keeps
// failing, a sound one reads whole; only a file whose entry lost its tag is
// served unchecked. Uncompressed and compressed.
TEST_F(StreamTest, TamperedFilesFailTheirSealOnTheLastRead) {
    for (uint32_t level : {0u, 6u}) {
        SCOPED_TRACE(level);
        SetCompressLevel(level);
        const std::string path = dir_.file("tamper" + std::to_string(level) + ".vyn");
        const Bytes data = Pattern(30000, 7), sound = Pattern(9000, 8), untagged = Pattern(700, 9);
        GUID id = {}, soundId = {}, untaggedId = {};
        {
            ComRef<iKFS> box;
            box.p = Create(path);
            ASSERT_NE(box.p, nullptr);
            soundId = AddFile(box.p, L"sound.bin", sound, {9000});
            untaggedId = AddFile(box.p, L"untagged.bin", untagged, {700});
            id = AddFile(box.p, L"file.bin", data, {30000});
            SpoilStoredSealTag(box.p, untaggedId);
            ComRef<IStream> stored;
            ASSERT_EQ(box->OpenStream(&id, stored.put()), S_OK);
            uint8_t byte = 0;
            DWORD done = 0;
            ASSERT_EQ(stored->Seek(600, 0, nullptr), S_OK);
            ASSERT_EQ(stored->Read(&byte, 1, &done), S_OK);
            byte ^= 0x40;
            ASSERT_EQ(stored->Seek(600, 0, nullptr), S_OK);
            ASSERT_EQ(stored->Write(&byte, 1, &done), S_OK);
        }
        ComRef<iKFS> box;
        box.p = OpenUnlocked(path);
        ASSERT_NE(box.p, nullptr);
        Bytes read;
        EXPECT_EQ(ReadAll(box.p, id, &read), E_VQ_KFS_INTEGRITY);
        EXPECT_TRUE(box->IsTampered());
        EXPECT_EQ(box->VerifyFile(nullptr, L"file.bin"), E_VQ_KFS_INTEGRITY);
        read.clear();
        EXPECT_EQ(ReadAll(box.p, id, &read), E_VQ_KFS_INTEGRITY);
        read.clear();
        EXPECT_EQ(ReadAll(box.p, soundId, &read), S_OK);
        EXPECT_EQ(read, sound);
        ComRef<iKFSCat> cat;
        ASSERT_EQ(box->GetCatalog(cat.put()), S_OK);
        CountedString tag = nullptr;
        ASSERT_EQ(cat->GetEntrySealTags(&untaggedId, nullptr, &tag), E_NOTFOUND);
        read.clear();
        EXPECT_EQ(ReadAll(box.p, untaggedId, &read), S_OK);
        EXPECT_EQ(read, untagged);
        EXPECT_TRUE(box->IsTampered());
    }
}

// A long file read in long runs, whose sectors are deciphered and hashed in
// shares on the engine's workers: one changed stored byte, in a share in the
// middle of a run or in the last sector, still fails the seal.
TEST_F(StreamTest, ChangesInLongRunsFailTheSeal) {
    const size_t size = 1536 * 1024 + 700;
    const Bytes data = Pattern(size, 21);
    for (size_t offset : {size_t(700 * 1024 + 3), size - 5}) {
        SCOPED_TRACE(offset);
        SetCompressLevel(0);
        const std::string path = dir_.file("long" + std::to_string(offset) + ".vyn");
        GUID id = {};
        {
            ComRef<iKFS> box;
            box.p = Create(path);
            ASSERT_NE(box.p, nullptr);
            id = AddFile(box.p, L"long.bin", data, {size});
        }
        ComRef<iKFS> box;
        box.p = OpenUnlocked(path);
        ASSERT_NE(box.p, nullptr);
        Bytes read;
        EXPECT_EQ(ReadAll(box.p, id, &read, 1u << 20), S_OK);
        EXPECT_EQ(read, data);
        box.reset();
        {
            box.p = OpenUnlocked(path);
            ASSERT_NE(box.p, nullptr);
            ComRef<IStream> stored;
            ASSERT_EQ(box->OpenStream(&id, stored.put()), S_OK);
            uint8_t byte = 0;
            DWORD done = 0;
            ASSERT_EQ(stored->Seek(static_cast<int64_t>(offset), 0, nullptr), S_OK);
            ASSERT_EQ(stored->Read(&byte, 1, &done), S_OK);
            byte ^= 0x01;
            ASSERT_EQ(stored->Seek(static_cast<int64_t>(offset), 0, nullptr), S_OK);
            ASSERT_EQ(stored->Write(&byte, 1, &done), S_OK);
            box.reset();
        }
        box.p = OpenUnlocked(path);
        ASSERT_NE(box.p, nullptr);
        read.clear();
        EXPECT_EQ(ReadAll(box.p, id, &read, 1u << 20), E_VQ_KFS_INTEGRITY);
        EXPECT_TRUE(box->IsTampered());
    }
}

// A read of nothing, first on a fresh stream of a non-empty file, leaves the
// seal alone: it neither finishes it (with the value of no data) nor compares
// it, so a sound file is not taken for tampered, and the reads after it
// compare the whole file as usual. For both seal modes.
TEST_F(StreamTest, ReadOfNothingLeavesTheSealAlone) {
    const Bytes data = Pattern(5000, 11);
    for (uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        const std::string path = dir_.file("nothing" + std::to_string(mode) + ".vyn");
        GUID id = {};
        {
            ComRef<iKFS> box;
            box.p = Create(path);
            ASSERT_NE(box.p, nullptr);
            if (mode == 1)
                UsePlainSeal(box.p);
            id = AddFile(box.p, L"file.bin", data, {5000});
        }
        ComRef<iKFS> box;
        box.p = OpenUnlocked(path);
        ASSERT_NE(box.p, nullptr);
        ComRef<IStream> stream;
        ASSERT_EQ(box->OpenFileStream(&id, stream.put()), S_OK);
        uint8_t none[1] = {};
        DWORD got = 7;
        EXPECT_EQ(stream->Read(none, 0, &got), S_OK);
        EXPECT_EQ(got, 0u);
        EXPECT_FALSE(box->IsTampered());
        Bytes read(data.size());
        EXPECT_EQ(stream->Read(read.data(), static_cast<DWORD>(read.size()), &got), S_OK);
        EXPECT_EQ(read, data);
        EXPECT_FALSE(box->IsTampered());
        EXPECT_EQ(stream->Commit(0), S_OK);

        // The same file with one stored byte changed still fails on the read
        // that reaches its end, after a read of nothing.
        ComRef<IStream> stored;
        ASSERT_EQ(box->OpenStream(&id, stored.put()), S_OK);
        // Flipped, not overwritten: a fixed value equals the stored byte one
        // time in 256 and then changes nothing.
        uint8_t byte = 0;
        ASSERT_EQ(stored->Seek(2000, 0, nullptr), S_OK);
        ASSERT_EQ(stored->Read(&byte, 1, &got), S_OK);
        ASSERT_EQ(got, 1u);
        byte ^= 0xFF;
        ASSERT_EQ(stored->Seek(2000, 0, nullptr), S_OK);
        ASSERT_EQ(stored->Write(&byte, 1, &got), S_OK);
        stored.reset();
        stream.reset();
        ASSERT_EQ(box->OpenFileStream(&id, stream.put()), S_OK);
        EXPECT_EQ(stream->Read(none, 0, &got), S_OK);
        EXPECT_EQ(stream->Read(read.data(), static_cast<DWORD>(read.size()), &got),
                  E_VQ_KFS_INTEGRITY);
        EXPECT_TRUE(box->IsTampered());
        EXPECT_EQ(stream->Commit(0), S_OK);
    }
}

// A catalogue of seal mode 1 keeps only the plain seal's tag in use: a read
// to the end compares the plain seal, so a changed stored byte is found by
// it too.
TEST_F(StreamTest, PlainSealModeComparesThePlainSeal) {
    const std::string path = dir_.file("mode1.vyn");
    const Bytes data = Pattern(5000, 4);
    GUID id = {};
    {
        ComRef<iKFS> box;
        box.p = Create(path);
        ASSERT_NE(box.p, nullptr);
        UsePlainSeal(box.p);
        id = AddFile(box.p, L"file.bin", data, {5000});
        ASSERT_EQ(box->Seal(nullptr, nullptr), S_OK);
    }
    {
        ComRef<iKFS> box;
        box.p = OpenUnlocked(path);
        ASSERT_NE(box.p, nullptr);
        ComRef<iKFSCat> cat;
        ASSERT_EQ(box->GetCatalog(cat.put()), S_OK);
        EXPECT_EQ(cat->GetSealMode(), 1u);
        Bytes read;
        EXPECT_EQ(ReadAll(box.p, id, &read, 1000), S_OK);
        EXPECT_EQ(read, data);
        ComRef<IStream> stored;
        ASSERT_EQ(box->OpenStream(&id, stored.put()), S_OK);
        uint8_t byte = 0;
        DWORD done = 0;
        ASSERT_EQ(stored->Seek(4000, 0, nullptr), S_OK);
        ASSERT_EQ(stored->Read(&byte, 1, &done), S_OK);
        ASSERT_EQ(done, 1u);
        byte ^= 0xFF;
        ASSERT_EQ(stored->Seek(4000, 0, nullptr), S_OK);
        ASSERT_EQ(stored->Write(&byte, 1, &done), S_OK);
    }
    ComRef<iKFS> box;
    box.p = OpenUnlocked(path);
    ASSERT_NE(box.p, nullptr);
    Bytes read;
    EXPECT_EQ(ReadAll(box.p, id, &read, 1000), E_VQ_KFS_INTEGRITY);
    EXPECT_TRUE(box->IsTampered());
}

// Two files of the same content under one key are stored differently (their
// sector key data differ by their ids); a file written as 300 and 700 bytes is
// stored exactly like one written at once; reading 10 bytes at 700 gives
// bytes 700 to 709; reading past the end gives nothing.
TEST_F(StreamTest, SectorLayerEdges) {
    const std::string path = dir_.file("edges.vyn");
    ComRef<iKFS> box;
    box.p = Create(path);
    ASSERT_NE(box.p, nullptr);
    const Bytes data = Pattern(1000, 3);
    const GUID a = AddFile(box.p, L"a", data, {1000});
    const GUID b = AddFile(box.p, L"b", data, {1000});
    const Bytes storedA = StoredBytes(box.p, a);
    EXPECT_EQ(storedA.size(), 1000u);
    EXPECT_NE(storedA, StoredBytes(box.p, b));

    // The same id written again in two pieces.
    ASSERT_EQ(box->DestroyStream(&a), S_OK);
    {
        ComRef<IStream> stream;
        ASSERT_EQ(box->CreateFileStream(&a, stream.put()), S_OK);
        DWORD done = 0;
        ASSERT_EQ(stream->Write(data.data(), 300, &done), S_OK);
        ASSERT_EQ(stream->Write(data.data() + 300, 700, &done), S_OK);
        ASSERT_EQ(stream->Seek(0, 0, nullptr), S_OK);
        ASSERT_EQ(stream->Commit(0), S_OK);
    }
    EXPECT_EQ(StoredBytes(box.p, a), storedA);

    // Without stream seals a file stream may stand anywhere.
    DisableStreamSeals();
    ComRef<IStream> stream;
    ASSERT_EQ(box->OpenFileStream(&a, stream.put()), S_OK);
    uint64_t at = 0;
    EXPECT_EQ(stream->Seek(700, 0, &at), S_OK);
    EXPECT_EQ(at, 700u);
    uint8_t ten[10] = {};
    DWORD got = 0;
    EXPECT_EQ(stream->Read(ten, 10, &got), S_OK);
    EXPECT_EQ(Bytes(ten, ten + got), Bytes(data.begin() + 700, data.begin() + 710));
    EXPECT_EQ(stream->Seek(0, 1, &at), S_OK);
    EXPECT_EQ(at, 710u);
    EXPECT_EQ(stream->Seek(0, 2, &at), static_cast<HRESULT>(0x80070032u));
    EXPECT_EQ(stream->Seek(0, 7, &at), E_INVALIDARG);
    EXPECT_EQ(stream->Seek(2000, 0, &at), S_OK);
    EXPECT_EQ(stream->Read(ten, 10, &got), S_FALSE);
    EXPECT_EQ(got, 0u);
    STATSTG stat = {};
    EXPECT_EQ(stream->Stat(&stat, 1), E_NOTIMPL);
    ComRef<iKFSStreamInfo> info;
    ASSERT_EQ(stream->QueryInterface(IID_iKFSStreamInfo, reinterpret_cast<void**>(info.put())),
              S_OK);
    CountedString value = nullptr;
    EXPECT_EQ(info->GetStreamInfo(&value, nullptr, nullptr), E_NOTFOUND);
    EXPECT_EQ(stream->Commit(0), S_OK);
    EXPECT_EQ(stream->Read(ten, 10, &got), E_UNEXPECTED);

    // Rewriting the start of a file: the next write follows the new data,
    // not the end of the sector that was rebuilt; later bytes keep theirs.
    ASSERT_EQ(box->OpenFileStream(&a, stream.put()), S_OK);
    const Bytes head = Pattern(300, 5), next = Pattern(100, 6);
    ASSERT_EQ(stream->Write(head.data(), 300, &got), S_OK);
    ASSERT_EQ(stream->Write(next.data(), 100, &got), S_OK);
    ASSERT_EQ(stream->Seek(0, 0, &at), S_OK);
    Bytes back(1000);
    ASSERT_EQ(stream->Read(back.data(), 1000, &got), S_OK);
    Bytes expected = head;
    expected.insert(expected.end(), next.begin(), next.end());
    expected.insert(expected.end(), data.begin() + 400, data.end());
    EXPECT_EQ(back, expected);
    EXPECT_EQ(stream->Commit(0), S_OK);
}

// The seal arithmetic against its definition: the XOR of the block digests,
// the same value whatever the pieces, zero for nothing, gaps refused, bytes
// taken twice ignored, a reading seal finishing at its expected length.
TEST(StreamSeal, ValuesAndOrder) {
    const HashDescriptor* sha256 = GetHashDescriptor(CRYPTO_ALG_SHA256);
    ASSERT_NE(sha256, nullptr);
    GUID id = {};
    memset(&id, 0x5A, sizeof id);
    const Bytes data = Pattern(1000, 9);
    auto digest = [&](uint64_t number, size_t from, size_t length) {
        Bytes input(8 + 16 + length);
        for (int i = 0; i < 8; ++i)
            input[i] = static_cast<uint8_t>(number >> (8 * i));
        memcpy(input.data() + 8, &id, 16);
        memcpy(input.data() + 24, data.data() + from, length);
        Bytes out(32);
        sha256->digest(input.data(), static_cast<uint32_t>(input.size()), out.data());
        return out;
    };
    Bytes expected = digest(0, 0, 512);
    const Bytes second = digest(1, 512, 488);
    for (size_t i = 0; i < 32; ++i)
        expected[i] ^= second[i];

    const std::vector<std::vector<size_t>> splits = {{1000}, {300, 700}, {512, 488}, {1, 998, 1}};
    for (const auto& split : splits) {
        KfsStreamSeal seal;
        ASSERT_EQ(InitStreamSeal(&seal, 1, sha256, &id, 0), S_OK);
        StartStreamSeal(&seal, FALSE);
        size_t at = 0;
        for (size_t piece : split) {
            EXPECT_EQ(
                AddWriteToStreamSeal(&seal, at, data.data() + at, static_cast<uint32_t>(piece)),
                S_OK);
            at += piece;
        }
        EXPECT_EQ(FinishStreamSeal(&seal), S_OK);
        EXPECT_EQ(seal.value, expected);
    }

    KfsStreamSeal seal;
    ASSERT_EQ(InitStreamSeal(&seal, 1, sha256, &id, 0), S_OK);
    StartStreamSeal(&seal, FALSE);
    EXPECT_EQ(AddWriteToStreamSeal(&seal, 0, data.data(), 512), S_OK);
    EXPECT_EQ(AddWriteToStreamSeal(&seal, 1024, data.data(), 10), E_INTERNAL); // a gap
    EXPECT_EQ(AddWriteToStreamSeal(&seal, 0, data.data(), 300), S_FALSE);      // taken before
    EXPECT_EQ(AddReadToStreamSeal(&seal, 512, data.data(), 10), S_FALSE);      // a writing seal

    KfsStreamSeal empty;
    ASSERT_EQ(InitStreamSeal(&empty, 1, sha256, &id, 0), S_OK);
    StartStreamSeal(&empty, FALSE);
    EXPECT_EQ(FinishStreamSeal(&empty), S_OK);
    EXPECT_EQ(empty.value, Bytes(32, 0));

    // Reading: finished by the read that reaches the expected length; a
    // zero-length first read of a non-empty file finishes at once.
    KfsStreamSeal reading;
    ASSERT_EQ(InitStreamSeal(&reading, 1, sha256, &id, 1000), S_OK);
    StartStreamSeal(&reading, TRUE);
    EXPECT_EQ(AddReadToStreamSeal(&reading, 0, data.data(), 600), S_OK);
    EXPECT_FALSE(reading.finished);
    EXPECT_EQ(AddReadToStreamSeal(&reading, 600, data.data() + 600, 400), S_OK);
    EXPECT_TRUE(reading.finished);
    EXPECT_EQ(reading.value, expected);
    EXPECT_EQ(AddWriteToStreamSeal(&reading, 1000, data.data(), 1), S_FALSE);
    KfsStreamSeal zero;
    ASSERT_EQ(InitStreamSeal(&zero, 1, sha256, &id, 1000), S_OK);
    StartStreamSeal(&zero, TRUE);
    EXPECT_EQ(AddReadToStreamSeal(&zero, 0, data.data(), 0), S_OK);
    EXPECT_TRUE(zero.finished);
    EXPECT_EQ(zero.value, Bytes(32, 0));
}

} // namespace
