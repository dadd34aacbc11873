// The compound-file seal over real compound files: the stored seal against
// chunk digests that python's hashlib computes over the blanked file and an
// HMAC that openssl computes under the same key, the seal stream's sectors
// followed through olefile's FAT chain, the states of verification after
// changes and cancelled seals, and the same seals from chunks hashed on
// several threads.
#include "container/cfstgseal.h"
#include "container/internal/cfstgsealread.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/compoundfile.h"
#include "storage/filestream.h"
#include "tests/access/module_service.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

using accesstest::ModuleService;
using Bytes = std::vector<uint8_t>;

// The MAC key the fixture imports into the service. The test knows its 32 bytes, so openssl can
// recompute the stored HMAC on its own, outside the seal code.
const Bytes kSealKey(32, 0x5C);

// Writes lowercase hex, high nibble first, two digits per byte. For example, {0x0F, 0xA0} gives
// "0fa0". The test uses it to hand the key to openssl as hexkey.
std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Reads pairs of hex digits. The loop needs i + 1 < size, so an odd trailing digit is dropped:
// "abc" gives {0xab}. Empty text gives empty bytes.
Bytes FromHex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Reads the whole file in 64 KiB blocks. A file that cannot be opened gives an empty vector rather
// than an error, so the callers' size or content checks are what fail.
Bytes ReadFile(const std::string& path) {
    Bytes out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    fclose(f);
    return out;
}

// Toggles the lowest bit of one byte in place. Calling it twice at the same offset restores the
// file, which lets a test check a mismatch and then a clean verify again. The second fseek is
// needed because a C stream needs a positioning call between a read and a write.
void FlipByte(const std::string& path, long offset) {
    FILE* f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, offset, SEEK_SET);
    int c = fgetc(f);
    fseek(f, offset, SEEK_SET);
    fputc(c ^ 0x01, f);
    fclose(f);
}

// A service with a container key whose MAC key bytes are known.
class SealedFile : public ::testing::Test {
protected:
    // The container key takes its size and handle from the imported MAC key, so every seal and
    // verify in the fixture runs under kSealKey. A zero handle means the import failed.
    void SetUp() override {
        service_ = ModuleService::Create();
        ASSERT_EQ(CreateEncKey(&key_), S_OK);
        handle_ = service_->ImportMacKey(kSealKey);
        ASSERT_NE(handle_, 0u);
        key_->SetKeySize(static_cast<uint32_t>(kSealKey.size()));
        key_->SetKeyHandle(handle_);
    }
    // The key handle is released through the service before the service itself is released.
    void TearDown() override {
        if (key_ != nullptr) {
            key_->ReleaseKeyHandle(service());
            key_->Release();
        }
        if (service_ != nullptr)
            service()->Release();
    }
    IVQCA* service() const { return static_cast<IVQCA*>(service_); }

    // A compound file with a stream of `payload` bytes of a pattern and a small one.
    std::string MakeFile(const std::string& name, size_t payload) {
        std::string path = dir_.file(name);
        IStorage* root = nullptr;
        EXPECT_EQ(CreateCompoundFile(vyntest::Wide(path).c_str(), 0x04, IID_IStorage, &root), S_OK);
        if (root == nullptr)
            return path;
        // The pattern changes with each byte and with each 512-byte block, so moved or swapped
        // data changes a digest. For example, byte 513 is (513*7 + 1) & 0xFF = 8.
        Bytes data(payload);
        for (size_t i = 0; i < payload; ++i)
            data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
        WriteStream(root, L"payload", data);
        WriteStream(root, L"small", Bytes(100, 0x42));
        root->Release();
        return path;
    }

    // Writes in one call and checks that every byte was taken. The sizes used here fit in a DWORD.
    static void WriteStream(IStorage* root, const WCHAR* name, const Bytes& data) {
        IStream* stream = nullptr;
        ASSERT_EQ(root->CreateStream(name, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream),
                  S_OK);
        DWORD done = 0;
        EXPECT_EQ(stream->Write(data.data(), static_cast<DWORD>(data.size()), &done), S_OK);
        EXPECT_EQ(done, data.size());
        stream->Release();
    }

    // Returns null on failure, and the EXPECT records that failure. Callers either ASSERT on the
    // result or return E_FAIL.
    IStorage* Open(const std::string& path) {
        IStorage* root = nullptr;
        EXPECT_EQ(OpenCompoundFile(vyntest::Wide(path).c_str(), 0x10, IID_IStorage, &root), S_OK);
        return root;
    }

    // Every fixture seal has the same setup: not seal-key mode, the seal stream's usual name, hash
    // type 3 and HMAC-SHA256. This makes a seal and a later verify of the same file agree. EXPECT
    // is used because a function that returns a value cannot ASSERT.
    static iVQCFSTGSeal* NewSeal() {
        iVQCFSTGSeal* seal = nullptr;
        EXPECT_EQ(CreateCFSTGSeal(&seal), S_OK);
        EXPECT_EQ(seal->Init(FALSE, kCFSTGSealStreamName), S_OK);
        EXPECT_EQ(seal->SetHashType(3), S_OK);
        EXPECT_EQ(seal->SetSealType(kSealTypeHmacSha256), S_OK);
        return seal;
    }

    // Reads sealTime from GetInfo after Seal, whatever Seal returned, and returns Seal's HRESULT.
    // Each call opens the storage anew, so it seals what is on disk at that moment.
    HRESULT SealFile(const std::string& path, uint64_t* sealTime = nullptr,
                     CFSTGSealProgress progress = nullptr, void* context = nullptr) {
        IStorage* root = Open(path);
        if (root == nullptr)
            return E_FAIL;
        iVQCFSTGSeal* seal = NewSeal();
        HRESULT hr = seal->Seal(root, service(), key_, progress, context);
        CFSTGSealInfo info{};
        seal->GetInfo(&info);
        if (sealTime != nullptr)
            *sealTime = info.sealTime;
        seal->Release();
        root->Release();
        return hr;
    }

    // Each verify opens the file again, so the result reflects the bytes on disk after FlipByte.
    // No progress callback is passed.
    HRESULT VerifyFile(const std::string& path) {
        IStorage* root = Open(path);
        if (root == nullptr)
            return E_FAIL;
        iVQCFSTGSeal* seal = NewSeal();
        HRESULT hr = seal->Verify(root, service(), key_, nullptr, nullptr);
        seal->Release();
        root->Release();
        return hr;
    }

    vyntest::ScopedSettingsOverride settings_; // the shipped HashAlgorithm
    vyntest::TempDir dir_;
    ModuleService* service_ = nullptr;
    iEncryptionKey* key_ = nullptr;
    KEY_HANDLE handle_ = 0;
};

// Prints: contiguous flag, data offset, region length, then the hex of the
// sha256 chunk digests of the file with the region blanked by 0xA5.
const char kOleScript[] = R"(
import sys, hashlib, struct, olefile
path = sys.argv[1]
ole = olefile.OleFileIO(path)
name = sys.argv[2]
entry = ole.direntries[ole._find(name)]
size = entry.size
sect = ole.sectorsize
chain = []
s = entry.isectStart
while s not in (olefile.ENDOFCHAIN, olefile.FREESECT) and len(chain) < 100000:
    chain.append(s)
    s = ole.fat[s]
contiguous = all(chain[i + 1] == chain[i] + 1 for i in range(len(chain) - 1))
contiguous = contiguous and len(chain) * sect >= size and size >= ole.minisectorcutoff
ole.close()
data = bytearray(open(path, 'rb').read())
offset = (chain[0] + 1) * sect
first, n = struct.unpack_from('<II', data, offset)
region = 8 + n
data[offset:offset + region] = b'\xa5' * region
chunk = 1 << 20
digests = b''.join(hashlib.sha256(bytes(data[i:i + chunk])).digest()
                   for i in range(0, len(data), chunk))
print(int(contiguous), offset, region, first, digests.hex())
)";

// Holds what the script prints. ok is set only when the script exited with 0 and all five fields
// parsed. offset is where the seal stream's first sector lies in the file, region is the 8-byte
// header plus the record length, first is the header's first word, and digests are the sha256
// chunk digests.
struct OleView {
    bool ok = false;
    bool contiguous = false;
    uint64_t offset = 0;
    uint32_t region = 0;
    uint32_t first = 0;
    Bytes digests;
};

// The script walks the seal stream's FAT chain and puts its first sector at (sector + 1) *
// sectorsize, since the compound file header takes the first sector. It blanks the header and
// record with 0xA5 and hashes the file in 1 MiB chunks.
OleView InspectWithOlefile(const vyntest::TempDir& dir, const std::string& path) {
    OleView view;
    std::string script = dir.write("inspect.py", kOleScript);
    vyntest::ProcessResult r =
        vyntest::RunProgram({vyntest::kPython, script, path, "~vynCFSTG_PGI_SEAL_STREAM"});
    if (r.exitCode != 0)
        return view;
    unsigned long long offset = 0;
    unsigned region = 0, first = 0;
    int contiguous = 0;
    // A width of 16383 leaves room for the terminator in the 16 KiB buffer. That is enough for 255
    // sha256 digests of 64 hex digits each.
    char hex[1 << 14] = {0};
    if (sscanf(r.output.c_str(), "%d %llu %u %u %16383s", &contiguous, &offset, &region, &first,
               hex) != 5)
        return view;
    view.ok = true;
    view.contiguous = contiguous != 0;
    view.offset = offset;
    view.region = region;
    view.first = first;
    view.digests = FromHex(hex);
    return view;
}

// Writes the data to a file and runs openssl's HMAC with the key passed as hex. Only the hex
// digits of the output are kept, lowercased, and parsed; the caller checks that 32 bytes came
// back.
Bytes OpensslHmacSha256(const vyntest::TempDir& dir, const Bytes& key, const Bytes& data) {
    std::string input = dir.file("sealed.bin");
    FILE* f = fopen(input.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    vyntest::ProcessResult r =
        vyntest::RunProgram({"openssl", "mac", "-digest", "SHA256", "-macopt", "hexkey:" + Hex(key),
                             "-in", input, "HMAC"});
    std::string text;
    for (char c : r.output)
        if (isxdigit(static_cast<unsigned char>(c)))
            text += static_cast<char>(tolower(c));
    return FromHex(text);
}

// Only the first test needs openssl and python with olefile, and it skips when either is absent.
bool HaveTools() {
    return vyntest::HaveProgram("openssl") &&
           vyntest::RunProgram({vyntest::kPython, "-c", "import olefile"}).exitCode == 0;
}

// An empty needle counts as not found, so an empty MAC from a failed openssl run cannot pass the
// check.
bool Contains(const Bytes& haystack, const Bytes& needle) {
    return !needle.empty() && std::search(haystack.begin(), haystack.end(), needle.begin(),
                                          needle.end()) != haystack.end();
}

TEST_F(SealedFile, StoredSealIsTheHmacOfTheBlankedChunkDigests) {
    if (!HaveTools())
        GTEST_SKIP() << "python3 with olefile or openssl is not installed";
    // One chunk, a file just over one chunk, and a file over two chunks.
    for (size_t payload : {size_t(3000), size_t(1100000), size_t(2200000)}) {
        SCOPED_TRACE(payload);
        // A 3000-byte payload gives one chunk. 1100000 bytes is just over 1048576 and gives two
        // chunks, and 2200000 gives three.
        std::string path = MakeFile("c" + std::to_string(payload) + ".cfs", payload);
        uint64_t sealTime = 0;
        ASSERT_EQ(SealFile(path, &sealTime), S_OK);
        EXPECT_NE(sealTime, 0u);

        OleView view = InspectWithOlefile(dir_, path);
        ASSERT_TRUE(view.ok);
        EXPECT_TRUE(view.contiguous);
        // The first header word must be 1. BadSealStreamHeaders shows that 0 reads as no seal and
        // 2 as E_VERSION.
        EXPECT_EQ(view.first, 1u);
        Bytes file = ReadFile(path);
        // Rounds up to whole 1 MiB chunks. For example, a file of 1100000-odd bytes gives (size +
        // 1048575) >> 20 = 2 chunks, each with a 32-byte digest.
        size_t chunks = (file.size() + (1u << 20) - 1) >> 20;
        ASSERT_EQ(view.digests.size(), chunks * 32);

        // The MAC input is the chunk digests followed by sealTime as 8 little-endian bytes.
        // openssl's HMAC of that input must appear inside the stored region.
        Bytes sealed = view.digests;
        for (int i = 0; i < 8; ++i)
            sealed.push_back(static_cast<uint8_t>(sealTime >> (8 * i)));
        Bytes mac = OpensslHmacSha256(dir_, kSealKey, sealed);
        ASSERT_EQ(mac.size(), 32u);
        // The test searches the whole header-plus-record region because it does not fix where in
        // the record the seal value sits.
        Bytes region(file.begin() + view.offset, file.begin() + view.offset + view.region);
        EXPECT_TRUE(Contains(region, mac)) << "the stored seal is not openssl's HMAC";

        EXPECT_EQ(VerifyFile(path), S_OK);
        // A second seal reuses the stream in place.
        ASSERT_EQ(SealFile(path), S_OK);
        // An unchanged file size shows the second seal rewrote the existing stream instead of
        // growing the file.
        EXPECT_EQ(ReadFile(path).size(), file.size());
        EXPECT_EQ(VerifyFile(path), S_OK);
    }
}

// Each flip must make verification fail, and flipping the byte back must make it pass again.
TEST_F(SealedFile, ChangesOutsideTheRegionAndInTheSealValueAreMismatches) {
    std::string path = MakeFile("m.cfs", 1500000);
    ASSERT_EQ(SealFile(path), S_OK);
    Bytes original = ReadFile(path);
    const long offsets[] = {0x10, 0x700, static_cast<long>(original.size()) - 1,
                            static_cast<long>(original.size()) / 2};
    for (long offset : offsets) {
        SCOPED_TRACE(offset);
        FlipByte(path, offset);
        EXPECT_EQ(VerifyFile(path), E_VQ_VQKI_SEAL_MISMATCH);
        FlipByte(path, offset);
        EXPECT_EQ(VerifyFile(path), S_OK);
    }
    // The last byte of the record is the seal value's last byte.
    IStorage* root = Open(path);
    ASSERT_NE(root, nullptr);
    IStream* stream = nullptr;
    ASSERT_EQ(root->OpenStream(kCFSTGSealStreamName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                               &stream),
              S_OK);
    uint8_t header[8];
    DWORD done = 0;
    ASSERT_EQ(stream->Read(header, 8, &done), S_OK);
    stream->Release();
    root->Release();
    // The record length n is read little-endian from header bytes 4 to 7. The raw file is then
    // searched for the 8 header bytes, so at + 8 + n - 1 is the last record byte on disk. That
    // byte lies inside the blanked region, so only the seal comparison can catch the change.
    uint32_t n = header[4] | header[5] << 8 | header[6] << 16 | header[7] << 24;
    for (size_t at = 0; at + 8 <= original.size(); ++at) {
        if (memcmp(original.data() + at, header, 8) == 0) {
            FlipByte(path, static_cast<long>(at + 8 + n - 1));
            break;
        }
    }
    EXPECT_EQ(VerifyFile(path), E_VQ_VQKI_SEAL_MISMATCH);
}

// An unsealed file reports the seal as missing.
TEST_F(SealedFile, TemporaryNamesInUseAreKeptAndUnsealedFilesReportNoSeal) {
    std::string path = MakeFile("t.cfs", 5000);
    EXPECT_EQ(VerifyFile(path), E_VQ_VQKI_SEAL_MISSING);
    IStorage* root = Open(path);
    ASSERT_NE(root, nullptr);
    // A stream called TOLVA_CFSTG_1 exists before sealing. After sealing, the test expects it to
    // survive with its 10 bytes and no TOLVA_CFSTG_2 stream to remain.
    WriteStream(root, L"TOLVA_CFSTG_1", Bytes(10, 1));
    root->Release();
    ASSERT_EQ(SealFile(path), S_OK);
    EXPECT_EQ(VerifyFile(path), S_OK);
    root = Open(path);
    ASSERT_NE(root, nullptr);
    STATSTG stat{};
    IStream* stream = nullptr;
    EXPECT_EQ(
        root->OpenStream(L"TOLVA_CFSTG_1", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream),
        S_OK);
    if (stream != nullptr) {
        stream->Stat(&stat, STATFLAG_NONAME);
        EXPECT_EQ(stat.cbSize, 10u);
        stream->Release();
    }
    EXPECT_NE(
        root->OpenStream(L"TOLVA_CFSTG_2", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream),
        S_OK);
    root->Release();
}

// Seal-key mode keeps a seal key of its own, wrapped under an AES container
// key, and stores the hash type in the record; both hash types round-trip and
// a changed byte is a mismatch.
TEST_F(SealedFile, SealKeyModeForBothHashTypes) {
    // The AES container key gets an id of 0x11 bytes and 32 imported bytes of 0x3A, imported
    // through IVQCA6 under the key's family and id. The counted string and the interface are
    // released right after the import.
    iEncryptionKey* aes = nullptr;
    ASSERT_EQ(CreateEncKey(&aes), S_OK);
    GUID id;
    memset(&id, 0x11, sizeof id);
    aes->SetId(&id);
    aes->SetAlgorithm(102); // AES CBC with padding
    aes->SetKeySize(32);
    IVQCA6* sixth = nullptr;
    ASSERT_EQ(service()->QueryInterface(IID_IVQCA6, reinterpret_cast<void**>(&sixth)), S_OK);
    Bytes keyBytes(32, 0x3A);
    CountedString bytes = CountedStringAllocBytes(keyBytes.data(), keyBytes.size());
    uint64_t handle = 0;
    ASSERT_EQ(
        sixth->ImportSecretKey(aes->GetFamily(), reinterpret_cast<uint8_t*>(&id), bytes, &handle),
        S_OK);
    CountedStringFree(bytes);
    sixth->Release();
    aes->SetKeyHandle(handle);

    const struct {
        uint32_t hashType, sealType;
    } cases[] = {{3, kSealTypeHmacSha256}, {4, kSealTypeHmacSha512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hashType);
        // Each hash type gets its own file of 1200000 payload bytes.
        std::string path = MakeFile("k" + std::to_string(c.hashType) + ".cfs", 1200000);
        // Opens the file and a seal object in seal-key mode (Init TRUE) with this case's hash and
        // seal types. An ASSERT inside the lambda leaves only the lambda.
        auto open = [&](iVQCFSTGSeal** seal, IStorage** root) {
            *root = Open(path);
            ASSERT_EQ(CreateCFSTGSeal(seal), S_OK);
            ASSERT_EQ((*seal)->Init(TRUE, kCFSTGSealStreamName), S_OK);
            ASSERT_EQ((*seal)->SetHashType(c.hashType), S_OK);
            ASSERT_EQ((*seal)->SetSealType(c.sealType), S_OK);
        };
        iVQCFSTGSeal* seal = nullptr;
        IStorage* root = nullptr;
        open(&seal, &root);
        // In seal-key mode, plain Seal with this key is expected to give E_INVALIDARG, and
        // SealWithSealKey to succeed.
        EXPECT_EQ(seal->Seal(root, service(), aes, nullptr, nullptr), E_INVALIDARG);
        EXPECT_EQ(seal->SealWithSealKey(root, service(), aes, nullptr, nullptr), S_OK);
        seal->Release();
        root->Release();

        // Pass 0 verifies the untouched file; byte 600000 is then flipped, so pass 1 expects a
        // mismatch. In both passes GetInfo reports the record's hash type, not the one the reader
        // set.
        for (int pass = 0; pass < 2; ++pass) {
            open(&seal, &root);
            // A reader with the other hash type takes the record's.
            seal->SetHashType(c.hashType == 3 ? 4 : 3);
            EXPECT_EQ(seal->VerifyWithSealKey(root, service(), aes, nullptr, nullptr),
                      pass == 0 ? S_OK : E_VQ_VQKI_SEAL_MISMATCH);
            CFSTGSealInfo info{};
            EXPECT_EQ(seal->GetInfo(&info), S_OK);
            EXPECT_EQ(info.hashType, c.hashType);
            seal->Release();
            root->Release();
            if (pass == 0)
                FlipByte(path, 600000);
        }
    }
    aes->ReleaseKeyHandle(service());
    aes->Release();
}

// Seal stream headers a reader must refuse.
TEST_F(SealedFile, BadSealStreamHeaders) {
    // Both a first word of 0 and a length of 0 read as no seal. A first word of 2 is refused as a
    // version, and lengths larger than the seal stream are refused as invalid data. 0x01000000 is
    // 16 MiB, far beyond the stream of a 3000-byte file.
    const struct {
        uint32_t first, length;
        HRESULT expected;
    } cases[] = {
        {0, 0, E_VQ_VQKI_SEAL_MISSING},
        {1, 0, E_VQ_VQKI_SEAL_MISSING},
        {2, 40, E_VERSION},
        // Lengths beyond the stream are refused before anything is allocated
        // for them (one flipped high bit once cost 2 GiB and half a minute).
        {1, 0x80000000u + 300, E_INVALID_DATA},
        {1, 0xFFFFFFFFu, E_INVALID_DATA},
        {1, 0x01000000u, E_INVALID_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.length));
        std::string path = MakeFile("h.cfs", 3000);
        ASSERT_EQ(SealFile(path), S_OK);
        IStorage* root = Open(path);
        ASSERT_NE(root, nullptr);
        IStream* stream = nullptr;
        ASSERT_EQ(root->OpenStream(kCFSTGSealStreamName, nullptr,
                                   STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &stream),
                  S_OK);
        uint8_t header[8];
        // Writes the header little-endian over the stream's first 8 bytes and leaves the rest of
        // the sealed record as it was.
        for (int i = 0; i < 4; ++i) {
            header[i] = static_cast<uint8_t>(c.first >> (8 * i));
            header[4 + i] = static_cast<uint8_t>(c.length >> (8 * i));
        }
        DWORD done = 0;
        EXPECT_EQ(stream->Write(header, 8, &done), S_OK);
        stream->Release();
        root->Release();
        EXPECT_EQ(VerifyFile(path), c.expected);
    }
}

// Cancels at the first progress call, whatever its arguments.
HRESULT CancelAtOnce(void*, uint64_t, uint64_t) {
    return E_CANCEL;
}

TEST_F(SealedFile, CancelledSeals) {
    // The first seal cancelled leaves no seal stream.
    std::string fresh = MakeFile("f.cfs", 4000);
    EXPECT_EQ(SealFile(fresh, nullptr, CancelAtOnce), E_CANCEL);
    EXPECT_EQ(VerifyFile(fresh), E_VQ_VQKI_SEAL_MISSING);
    // A re-seal cancelled leaves a zero seal value, which does not verify.
    std::string sealed = MakeFile("s.cfs", 4000);
    ASSERT_EQ(SealFile(sealed), S_OK);
    EXPECT_EQ(SealFile(sealed, nullptr, CancelAtOnce), E_CANCEL);
    EXPECT_EQ(VerifyFile(sealed), E_VQ_VQKI_SEAL_MISMATCH);
}

// Restores the usual number of hashing threads on every way out.
struct HashingThreads {
    // The count applies only while the object lives, so each brace-scoped instance limits the
    // thread setting to that block.
    explicit HashingThreads(unsigned threads) { SetCFSTGSealThreadsForTesting(threads); }
    ~HashingThreads() { SetCFSTGSealThreadsForTesting(0); }
};

struct ProgressLog {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    // SIZE_MAX never equals a call index, so the default never cancels.
    size_t cancelAt = SIZE_MAX; // the call that cancels
};

HRESULT LogProgress(void* context, uint64_t done, uint64_t total) {
    auto* log = static_cast<ProgressLog*>(context);
    log->calls.emplace_back(done, total);
    // Compares the index of this call. With cancelAt 3, the fourth call returns E_CANCEL, and four
    // calls are logged.
    return log->calls.size() - 1 == log->cancelAt ? E_CANCEL : S_OK;
}

// A file of several chunks hashed on several threads: a seal made with one
// thread verifies with four and the other way round (the digest list does not
// depend on the threads); progress comes once before each chunk, in chunk
// order, and once at the end; a changed byte in the first, a middle or the
// last chunk is a mismatch; a cancel in the middle stops the seal.
TEST_F(SealedFile, ChunksHashedOnSeveralThreads) {
    // 6 MiB plus 12345 bytes of payload makes the file at least 7 chunks long.
    const size_t payload = 6 * 1048576 + 12345;
    const std::string path = MakeFile("threads.cfs", payload);
    {
        HashingThreads one(1);
        ASSERT_EQ(SealFile(path), S_OK);
    }
    HashingThreads four(4);
    EXPECT_EQ(VerifyFile(path), S_OK);
    ProgressLog log;
    ASSERT_EQ(SealFile(path, nullptr, LogProgress, &log), S_OK);
    const uint64_t size = ReadFile(path).size();
    const uint64_t chunks = (size + 1048575) / 1048576;
    ASSERT_GE(chunks, 7u);
    // One call per chunk plus a final call reporting (size, size).
    ASSERT_EQ(log.calls.size(), chunks + 1);
    for (uint64_t i = 0; i < chunks; ++i) {
        // Call i reports i MiB done, so the calls arrive in chunk order even with four threads.
        EXPECT_EQ(log.calls[i].first, i * 1048576) << i;
        EXPECT_EQ(log.calls[i].second, size);
    }
    EXPECT_EQ(log.calls.back(), std::make_pair(size, size));
    {
        HashingThreads one(1);
        EXPECT_EQ(VerifyFile(path), S_OK);
    }

    // Offset 10, the middle and the last byte fall in the first chunk, a middle chunk and the last
    // chunk.
    for (long offset : {10L, static_cast<long>(size / 2), static_cast<long>(size) - 1}) {
        SCOPED_TRACE(offset);
        FlipByte(path, offset);
        EXPECT_EQ(VerifyFile(path), E_VQ_VQKI_SEAL_MISMATCH);
        FlipByte(path, offset);
        EXPECT_EQ(VerifyFile(path), S_OK);
    }

    ProgressLog cancel;
    // The file is already sealed, so a re-seal cancelled at the fourth call leaves a mismatch, as
    // CancelledSeals shows for a cancel at once.
    cancel.cancelAt = 3;
    EXPECT_EQ(SealFile(path, nullptr, LogProgress, &cancel), E_CANCEL);
    EXPECT_EQ(cancel.calls.size(), 4u);
    EXPECT_EQ(VerifyFile(path), E_VQ_VQKI_SEAL_MISMATCH);
}

// A compound file held in a memory stream, whose one position every reader
// shares: sealed on one thread, it verifies with its chunks read on four at
// once (a read at a wrong place would change a digest).
TEST_F(SealedFile, FileInAStreamVerifiesOnSeveralThreads) {
    // The compound file lives in a memory stream, and its payload of 5 MiB plus 777 bytes spans
    // six chunks. The same seal object seals and then verifies the same root without reopening it.
    ComRef<IStream> memory;
    ASSERT_EQ(CreateMemoryStream(nullptr, 0, TRUE, memory.put()), S_OK);
    ComRef<IStorage> root;
    ASSERT_EQ(OpenCompoundFileOnStream(memory.p, 0x04, IID_IStorage, root.put()), S_OK);
    Bytes data(5 * 1048576 + 777);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
    WriteStream(root.p, L"payload", data);
    ASSERT_EQ(root->Commit(0), S_OK);
    iVQCFSTGSeal* seal = NewSeal();
    {
        HashingThreads one(1);
        EXPECT_EQ(seal->Seal(root.p, service(), key_, nullptr, nullptr), S_OK);
    }
    {
        HashingThreads four(4);
        EXPECT_EQ(seal->Verify(root.p, service(), key_, nullptr, nullptr), S_OK);
    }
    seal->Release();
}

// Needs no fixture. A null out pointer is rejected, hash type 5 is an invalid mechanism while 4 is
// accepted, and the seal-key calls refuse null arguments.
TEST(CFSTGSeal, ArgumentsAndModes) {
    vyntest::ScopedSettingsOverride settings;
    EXPECT_EQ(CreateCFSTGSeal(nullptr), E_INVALIDARG);
    iVQCFSTGSeal* seal = nullptr;
    ASSERT_EQ(CreateCFSTGSeal(&seal), S_OK);
    ASSERT_EQ(seal->Init(FALSE, kCFSTGSealStreamName), S_OK);
    EXPECT_EQ(seal->SetHashType(5), E_VQ_CRYPTO_MECH_INVALID);
    EXPECT_EQ(seal->SetHashType(4), S_OK);
    EXPECT_EQ(seal->SealWithSealKey(nullptr, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(seal->VerifyWithSealKey(nullptr, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
    seal->Release();
}

} // namespace
