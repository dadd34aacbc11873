// The control file and its envelope: openssl deciphers a saved body with the
// payload key setting and python's struct reads the header and trailer; the
// key part's compression-level rule; the header/body version check; refusals
// of damaged envelopes leaving the object empty; the levels and versions that
// Initialize refuses or clamps so that a saved file stays readable.
#include "access/encfile.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "access/wrapping.h"
#include "config/registry.h"
#include "crypto/recordcipher.h"
#include "storage/record.h"
#include "tests/access/access_fixtures.h"
#include "tests/access/module_service.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace {

using vyntest::Bytes;

// The same 16 bytes that SetUp writes as the record key setting.
const uint8_t* const kPayloadKey = accesstest::kTestPayloadKey;

// The caller owns the returned string and must free it.
CountedString Blob(const Bytes& b) {
    return CountedStringAllocBytes(b.data(), b.size());
}

// Builds a password wrapping with fixed field values and returns it under iCtlWrapping with one
// reference, which the caller releases; the info's strings are cleared right after SetInfo.
iCtlWrapping* MakePwd() {
    iCtlWrappingPwd* pwd = nullptr;
    EXPECT_EQ(CreateWrappingPwd(&pwd), S_OK);
    PwdWrappingInfo info = {};
    info.label = CountedStringDup(L"alice");
    info.id.Data1 = 7;
    info.wrappedKey = Blob({0xEE});
    info.pbeAlgorithm = 13;
    info.pbeSalt = Blob({1});
    info.pbeIterations = 1000;
    info.pbaAlgorithm = 23;
    info.verifier = Blob({2});
    info.pbaSalt = Blob({3});
    info.pbaIterations = 2000;
    info.wrapAlgorithm = 7;
    info.creationTime = info.modificationTime = 0x01D0000000000001ull;
    EXPECT_EQ(pwd->SetInfo(&info), S_OK);
    ClearPwdWrappingInfo(&info);
    iCtlWrapping* w = nullptr;
    EXPECT_EQ(pwd->QueryInterface(IID_iCtlWrapping, reinterpret_cast<void**>(&w)), S_OK);
    // Dropping the creator's reference leaves only the one taken by QueryInterface.
    pwd->Release();
    return w;
}

// The registry writes land in the private hives that the crypto test
// environment keeps for the whole run (the module saves its seed there when
// the run ends, so a hive of one test's own would be gone by then).
class EncFileTest : public ::testing::Test {
protected:
    // Level 6 is the one value that, under version 1, leaves the level item out of the key part
    // (see KeyPartWritesLevelUnlessVersionOneAtSix); the file is created only after both registry
    // writes succeed.
    void SetUp() override {
        ASSERT_EQ(RegWriteBinary(kRegRootMachineProduct, kRecordKeySettingPath,
                                 kRecordKeySettingValue, kPayloadKey, 16),
                  S_OK);
        ASSERT_EQ(RegWriteDword(kRegRootUserProduct, kCompressLevelSettingKey,
                                kCompressLevelSettingValue, 6),
                  S_OK);
        ASSERT_EQ(CreateEncFile(&file_), S_OK);
    }
    void TearDown() override {
        if (file_ != nullptr)
            file_->Release();
    }

    // A new control file of the version with one access, saved.
    Bytes MakeSaved(uint32_t version) {
        // Save refuses a file that has no wrapping (E_VQ_VQKI_WRAPPINGS_EMPTY), so one password
        // wrapping is added; the round-trip test checks the key size of 16 afterwards.
        EXPECT_EQ(file_->Initialize(version), S_OK);
        iCtlWrappings* wrappings = nullptr;
        EXPECT_EQ(file_->GetWrappings(&wrappings), S_OK);
        iCtlWrapping* w = MakePwd();
        EXPECT_EQ(wrappings->Add(w), S_OK);
        w->Release();
        wrappings->Release();
        file_->GetKeyPtr()->SetAlgorithm(0);
        file_->GetKeyPtr()->SetKeySize(16);
        return Save();
    }
    // Copies the envelope out and frees the CountedString that Save allocated.
    Bytes Save() {
        CountedString envelope = nullptr;
        EXPECT_EQ(file_->Save(&envelope), S_OK);
        const auto* b = reinterpret_cast<const uint8_t*>(envelope);
        Bytes out(b, b + CountedStringByteLen(envelope));
        CountedStringFree(envelope);
        return out;
    }
    // Takes its argument by value because Load deciphers the buffer in place, which keeps the
    // caller's envelope reusable.
    HRESULT LoadCopy(Bytes bytes) {
        return file_->Load(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }

    vyntest::TempDir dir_;
    vyntest::ScopedSettingsOverride settings_;
    iEncryptedFile* file_ = nullptr;
};

// The body deciphered by openssl.
Bytes OpensslDecipherBody(const Bytes& envelope) {
    // The envelope is laid out as a 16-byte magic, a version byte, one more byte, a 16-byte IV at
    // offsets 18 to 33, the enciphered body from offset 34, and a 36-byte trailer at the end.
    return accesstest::OpensslDecipherRecord(Bytes(envelope.begin() + 18, envelope.begin() + 34),
                                             Bytes(envelope.begin() + 34, envelope.end() - 36));
}

TEST_F(EncFileTest, SavedEnvelopeReadsWithOpensslAndPythonStruct) {
    if (!vyntest::HaveProgram("openssl") || access(vyntest::kPython, X_OK) != 0)
        GTEST_SKIP() << "openssl or python3 is not installed";
    for (uint32_t version : {1u}) {
        SCOPED_TRACE(version);
        Bytes envelope = MakeSaved(version);
        // 70 is the 34-byte header plus the 36-byte trailer, the smallest possible envelope.
        ASSERT_GE(envelope.size(), 70u);
        Bytes plain = OpensslDecipherBody(envelope);
        // The deciphered body has the same length as the ciphertext, so it fits back over it byte
        // for byte.
        ASSERT_EQ(plain.size(), envelope.size() - 70);
        // Laying the clear body over the ciphertext lets python read the first body item directly.
        Bytes clear = envelope;
        std::copy(plain.begin(), plain.end(), clear.begin() + 34);
        const std::string path = dir_.file("envelope.bin");
        vyntest::WriteFile(path, clear);
        // Items are read as a 2-byte tag, a type byte, a pad byte and a 4-byte length, all
        // big-endian; the trailer's length field must equal the offset at which the trailer
        // starts.
        const char* script = R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
magic, ver, zero, iv = struct.unpack_from('>16sBB16s', d, 0)
length, magic2, product = struct.unpack_from('>I16s16s', d, len(d) - 36)
tag, typ, pad, ln, bver = struct.unpack_from('>HBBII', d, 34)
print(magic.hex(), ver, zero, length == len(d) - 36, magic2 == magic,
      product.rstrip(b'\0').decode(), hex(tag), typ, ln, bver)
)";
        vyntest::ProcessResult r = vyntest::RunProgram({vyntest::kPython, "-c", script, path});
        ASSERT_EQ(r.exitCode, 0);
        // Expected output: the header magic in hex, the version byte, a zero byte, both trailer
        // checks true, the product text with its trailing zeros stripped, and a first body item
        // with tag 0x8010, type 2 and length 4 that carries the version again.
        EXPECT_EQ(r.output, "0765921a2a0774534752073361719300 " + std::to_string(version) +
                                " 0 True True Merrow (R) 0x8010 2 4 " + std::to_string(version) +
                                "\n");
        // And the envelope loads back.
        EXPECT_EQ(LoadCopy(envelope), S_OK);
        EXPECT_EQ(file_->GetVersion(), version);
    }
}

TEST_F(EncFileTest, RoundTripKeepsIdKeyLevelAndRescueData) {
    Bytes envelope = MakeSaved(1);
    GUID id = {};
    file_->GetId(&id);
    ASSERT_EQ(LoadCopy(envelope), S_OK);
    GUID back = {};
    file_->GetId(&back);
    EXPECT_EQ(memcmp(&id, &back, sizeof(GUID)), 0);
    CountedString name = nullptr;
    file_->GetName(&name);
    // A file given no name reports "(none)".
    EXPECT_EQ(std::wstring(name), L"(none)");
    // Key size 16 and SetUp's level 6 both survive the save and load.
    EXPECT_EQ(file_->GetKeyPtr()->GetKeySize(), 16u);
    EXPECT_EQ(file_->GetCompressLevel(), 6u);
    // A loaded file always holds rescue data, empty without tag 25.
    iCtlSos* sos = nullptr;
    ASSERT_EQ(file_->GetSos(&sos), S_OK);
    ASSERT_NE(sos, nullptr);
    EXPECT_EQ(sos->GetCount(), 0u);
    sos->Release();
    iCtlWrappings* wrappings = nullptr;
    ASSERT_EQ(file_->GetWrappings(&wrappings), S_OK);
    EXPECT_EQ(wrappings->GetCount(), 1u);
    wrappings->Release();
    // The buffer is deciphered in place: loading it again fails.
    Bytes once = envelope;
    // After the first Load the buffer holds the clear body, so loading the same buffer a second
    // time fails.
    ASSERT_EQ(file_->Load(once.data(), static_cast<uint32_t>(once.size())), S_OK);
    EXPECT_NE(file_->Load(once.data(), static_cast<uint32_t>(once.size())), S_OK);
}

// Rescue data set before saving comes back, and is attached to the wrappings
// as their item 2; ReadVersion checks the header against the body and leaves
// the object as it was.
TEST_F(EncFileTest, RescueDataTravelsAndReadVersionChecksTheBody) {
    ASSERT_EQ(file_->Initialize(1), S_OK);
    iCtlSos* sos = nullptr;
    ASSERT_EQ(CreateCtlSos(&sos), S_OK);
    const GUID rescueId = {0x5A, 0, 0, {}};
    CountedString data = Blob({9, 8, 7});
    ASSERT_EQ(sos->AddEntry(&rescueId, nullptr, data), S_OK);
    CountedStringFree(data);
    ASSERT_EQ(file_->SetSos(sos), S_OK);
    // Only the test's reference to the rescue control is dropped here.
    sos->Release();
    iCtlWrappings* wrappings = nullptr;
    ASSERT_EQ(file_->GetWrappings(&wrappings), S_OK);
    iCtlWrapping* w = MakePwd();
    ASSERT_EQ(wrappings->Add(w), S_OK);
    w->Release();
    wrappings->Release();
    const Bytes envelope = Save();

    uint32_t version = 0;
    Bytes copy = envelope;
    // Each ReadVersion call gets a fresh copy of the envelope.
    ASSERT_EQ(file_->ReadVersion(copy.data(), static_cast<uint32_t>(copy.size()), &version), S_OK);
    EXPECT_EQ(version, 1u);
    copy = envelope;
    // Version 2 is a known header version, so a header that disagrees with the body gives
    // E_VQ_VQKI_ENCFILE_INVALID, not E_VQ_VQKI_ENCFILE_VERSION.
    copy[16] = 2;
    EXPECT_EQ(file_->ReadVersion(copy.data(), static_cast<uint32_t>(copy.size()), &version),
              E_VQ_VQKI_ENCFILE_INVALID);
    EXPECT_NE(file_->GetKeyPtr(), nullptr); // unchanged

    ASSERT_EQ(LoadCopy(envelope), S_OK);
    ASSERT_EQ(file_->GetSos(&sos), S_OK);
    ASSERT_NE(sos, nullptr);
    EXPECT_EQ(sos->FindEntry(&rescueId, nullptr, nullptr), 1u);
    ASSERT_EQ(file_->GetWrappings(&wrappings), S_OK);
    iCtlObject* object = nullptr;
    ASSERT_EQ(wrappings->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object)), S_OK);
    // GetItem hands back a reference, which the loop below releases.
    IUnknown* attached = object->GetItem(2);
    IUnknown* sosUnknown = nullptr;
    // The two are compared as IUnknown pointers, since COM identity is defined on IUnknown.
    sos->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&sosUnknown));
    EXPECT_EQ(attached, sosUnknown);
    // Releases the three references taken above, skipping any that came back null.
    for (IUnknown* u : {static_cast<IUnknown*>(object), attached, sosUnknown})
        if (u != nullptr)
            u->Release();
    wrappings->Release();
    sos->Release();
}

// The key part's compression level item: absent only for version 1 at level 6.
TEST_F(EncFileTest, KeyPartWritesLevelUnlessVersionOneAtSix) {
    struct Case {
        uint32_t version;
        DWORD level;
        bool written;
    };
    // Only version 1 at level 6 leaves the item out; changing either the level or the version
    // brings it back.
    const Case cases[] = {{1, 6, false}, {1, 7, true}, {2, 6, true}};
    for (const Case& c : cases) {
        // The trace labels read 106, 107 and 206 for the three cases.
        SCOPED_TRACE(c.version * 100 + c.level);
        ASSERT_EQ(RegWriteDword(kRegRootUserProduct, kCompressLevelSettingKey,
                                kCompressLevelSettingValue, c.level),
                  S_OK);
        // The level is rewritten before each Initialize, so each case's key part uses the level
        // written just before.
        ASSERT_EQ(file_->Initialize(c.version), S_OK);
        iCtlEncoderDecoder* codec = nullptr;
        ASSERT_EQ(file_->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&codec)),
                  S_OK);
        BYTE* bytes = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(codec->Encode(&bytes, &size), S_OK);
        // The level item is the last one: 80 29 02 00 00 00 00 04 <level>.
        const Bytes tail = {0x80, 0x29, 2, 0, 0, 0, 0, 4, 0, 0, 0, static_cast<uint8_t>(c.level)};
        // The size check stops memcmp from reading before the start of a key part shorter than the
        // tail.
        const bool found = size >= tail.size() &&
                           memcmp(bytes + size - tail.size(), tail.data(), tail.size()) == 0;
        EXPECT_EQ(found, c.written);
        free(bytes);
        codec->Release();
    }
}

// Faults mended: a level above 9 is clamped (readers refuse 10 or more) and
// version 0 is refused (readers take 1 and 2 only).
TEST_F(EncFileTest, InitializeClampsLevelAndRefusesVersionZero) {
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, kCompressLevelSettingKey,
                            kCompressLevelSettingValue, 12),
              S_OK);
    Bytes envelope = MakeSaved(1);
    // 12 is clamped to 9, and the load below reads 9 back, so the saved file holds 9.
    EXPECT_EQ(file_->GetCompressLevel(), 9u);
    ASSERT_EQ(LoadCopy(envelope), S_OK);
    EXPECT_EQ(file_->GetCompressLevel(), 9u);

    EXPECT_EQ(file_->Initialize(0), E_INVALIDARG);
    EXPECT_EQ(file_->Initialize(3), E_INVALIDARG);
    // A refused Initialize leaves the object without a key.
    EXPECT_EQ(file_->GetKeyPtr(), nullptr); // cleared
}

TEST_F(EncFileTest, DamagedEnvelopesAreRefusedAndLeaveTheObjectEmpty) {
    const Bytes good = MakeSaved(1);
    const size_t n = good.size();
    struct Case {
        const char* name;
        size_t offset; // byte to change (n: none)
        uint8_t value;
        size_t cut; // bytes taken off the front
        HRESULT status;
    };
    // The trailer starts at n-36: n-33 is the low byte of its length field, n-20 falls inside its
    // magic, and n-1 is the last byte of the product text.
    const Case cases[] = {
        {"header magic", 3, 0x00, 0, E_VQ_VQKI_ENCFILE_INVALID},
        {"header version 3", 16, 3, 0, E_VQ_VQKI_ENCFILE_VERSION},
        {"header says 2, body 1", 16, 2, 0, E_VQ_VQKI_ENCFILE_INVALID},
        {"trailer length", n - 33, 0x7F, 0, E_VQ_VQKI_ENCFILE_INVALID},
        {"trailer magic", n - 20, 0x00, 0, E_VQ_VQKI_ENCFILE_INVALID},
        {"product text", n - 1, 'x', 0, E_VQ_VQKI_ENCFILE_INVALID},
        {"front cut", n, 0, 1, E_VQ_VQKI_ENCFILE_INVALID},
        {"byte 17 ignored", 17, 0x55, 0, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cut is applied first, so offsets index the cut buffer; the "front cut" case uses
        // offset n, which lies past the end, so no byte is changed.
        Bytes bad(good.begin() + c.cut, good.end());
        if (c.offset < n)
            bad[c.offset] = c.value;
        EXPECT_EQ(LoadCopy(bad), c.status);
        // Every refusal must leave both the key and the wrappings null, even though the object
        // held a loaded file before.
        if (c.status != S_OK) {
            EXPECT_EQ(file_->GetKeyPtr(), nullptr);
            iCtlWrappings* w = nullptr;
            file_->GetWrappings(&w);
            EXPECT_EQ(w, nullptr);
        }
    }
    // The 36-byte trailer alone is shorter than the 70-byte minimum.
    Bytes tooShort(good.end() - 36, good.end());
    EXPECT_EQ(LoadCopy(tooShort), E_VQ_VQKI_ENCFILE_INVALID);
}

TEST_F(EncFileTest, BodyWithoutWrappingsIsRefused) {
    // An envelope around a body of only the version and the key part.
    ASSERT_EQ(file_->Initialize(1), S_OK);
    iCtlEncoderDecoder* codec = nullptr;
    ASSERT_EQ(file_->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&codec)),
              S_OK);
    BYTE* keyPart = nullptr;
    uint32_t keyPartSize = 0;
    ASSERT_EQ(codec->Encode(&keyPart, &keyPartSize), S_OK);
    codec->Release();
    // A version item (tag 0x8010, type 2, length 4, value 1), then the header of the key-part item
    // (tag 0x8011, type 6), whose 4-byte big-endian length is appended next.
    Bytes body = {0x80, 0x10, 2, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0x80, 0x11, 6, 0};
    for (int shift = 24; shift >= 0; shift -= 8)
        body.push_back(static_cast<uint8_t>(keyPartSize >> shift));
    body.insert(body.end(), keyPart, keyPart + keyPartSize);
    free(keyPart);
    // Header: the magic, version 1, a zero byte, then zero-filled IV bytes up to offset 34.
    Bytes envelope(kEncFileMagic, kEncFileMagic + 16);
    envelope.push_back(1);
    envelope.push_back(0);
    envelope.resize(34);
    envelope.insert(envelope.end(), body.begin(), body.end());
    // The body is enciphered in place under the 16 bytes at offset 18, matching where
    // OpensslDecipherBody takes the IV.
    ASSERT_EQ(RecordEncipher(envelope.data() + 18, 16, envelope.data() + 34,
                             static_cast<uint32_t>(body.size())),
              S_OK);
    // The trailer's length is the offset at which the trailer starts, the same value the python
    // script checks as len(d) - 36.
    const uint32_t length = static_cast<uint32_t>(envelope.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        envelope.push_back(static_cast<uint8_t>(length >> shift));
    envelope.insert(envelope.end(), kEncFileMagic, kEncFileMagic + 16);
    envelope.insert(envelope.end(), kEncFileProductText, kEncFileProductText + 16);
    // Refused because the body has no wrappings item, even though every envelope check passes.
    EXPECT_EQ(LoadCopy(envelope), E_VQ_VQKI_ENCFILE_INVALID);
}

TEST_F(EncFileTest, SaveNeedsAnAccessAndSetIdReachesTheKey) {
    ASSERT_EQ(file_->Initialize(1), S_OK);
    CountedString envelope = nullptr;
    EXPECT_EQ(file_->Save(&envelope), E_VQ_VQKI_WRAPPINGS_EMPTY);
    // SetId accepts null, and afterwards the file id and the key's id are the same.
    ASSERT_EQ(file_->SetId(nullptr), S_OK);
    GUID id = {};
    file_->GetId(&id);
    EXPECT_EQ(memcmp(&id, file_->GetKeyPtr()->GetIdPtr(), sizeof(GUID)), 0);
    // A version 1 file has no seal key: reading one gives E_NOTFOUND and creating one gives
    // E_VERSION.
    EXPECT_EQ(file_->GetSealKeyData(nullptr, nullptr, nullptr, nullptr, nullptr), E_NOTFOUND);
    EXPECT_EQ(file_->CreateSealKey(nullptr), E_VERSION);
    EXPECT_EQ(CreateEncFile(nullptr), E_INVALIDARG);
}

// An envelope at the end of another file: appended after foreign bytes,
// replaced in place by the next save, found again from the end.
TEST_F(EncFileTest, FileEnvelopeIsAppendedReplacedAndFoundFromTheEnd) {
    const std::string path = dir_.file("carrier.bin");
    // Widens each char on its own, which holds only for ASCII paths such as the temp directory's.
    const std::wstring wpath(path.begin(), path.end());
    const std::string front = "foreign bytes in front";
    vyntest::WriteFile(path, front);
    const Bytes first = MakeSaved(1);
    ASSERT_EQ(file_->SaveToFile(wpath.c_str()), S_OK);
    std::string content = vyntest::ReadFile(path);
    // The envelope is appended after the foreign bytes, which stay as they were.
    ASSERT_EQ(content.size(), front.size() + first.size());
    EXPECT_EQ(content.substr(0, front.size()), front);

    // Saved again (a fresh IV, same length): the old envelope is replaced.
    ASSERT_EQ(file_->SaveToFile(wpath.c_str()), S_OK);
    content = vyntest::ReadFile(path);
    ASSERT_EQ(content.size(), front.size() + first.size());
    EXPECT_EQ(content.substr(0, front.size()), front);

    GUID id = {};
    file_->GetId(&id);
    uint32_t size = 0;
    // The size out-parameter receives the envelope's length.
    ASSERT_EQ(file_->LoadFromFile(wpath.c_str(), 0, &size), S_OK);
    EXPECT_EQ(size, first.size());
    GUID back = {};
    file_->GetId(&back);
    EXPECT_EQ(memcmp(&id, &back, sizeof(GUID)), 0);

    // A new file holds the envelope alone; a file without one is refused.
    const std::string fresh = dir_.file("fresh.bin");
    const std::wstring wfresh(fresh.begin(), fresh.end());
    ASSERT_EQ(file_->SaveToFile(wfresh.c_str()), S_OK);
    EXPECT_EQ(vyntest::ReadFile(fresh).size(), first.size());
    // Saving to another file leaves the carrier file loadable.
    EXPECT_EQ(file_->LoadFromFile(wpath.c_str(), 0, nullptr), S_OK);
    const std::string plain = dir_.file("plain.bin");
    // 100 bytes of 'x' have no trailer, so the load is refused.
    vyntest::WriteFile(plain, std::string(100, 'x'));
    const std::wstring wplain(plain.begin(), plain.end());
    EXPECT_EQ(file_->LoadFromFile(wplain.c_str(), 0, nullptr), E_VQ_VQKI_ENCFILE_INVALID);
}

// Version 2: a generated container key brings a seal key; the seal-key
// record and the format record travel through the envelope.
TEST_F(EncFileTest, VersionTwoCarriesSealKeyAndFormat) {
    IVQCA* service = accesstest::ModuleService::Create();
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(file_->Initialize(2), S_OK);
    iCtlWrappings* wrappings = nullptr;
    ASSERT_EQ(file_->GetWrappings(&wrappings), S_OK);
    iCtlWrapping* w = MakePwd();
    ASSERT_EQ(wrappings->Add(w), S_OK);
    w->Release();
    wrappings->Release();
    // Generating the container key also produces the seal key that GetSealKeyData reads next.
    ASSERT_EQ(file_->GenerateKey(service, TRUE), S_OK);
    CountedString wrapped = nullptr, iv = nullptr;
    uint32_t algorithm = 0, size = 0;
    GUID sealId = {};
    ASSERT_EQ(file_->GetSealKeyData(&wrapped, &algorithm, &iv, &sealId, &size), S_OK);
    EXPECT_GT(CountedStringByteLen(wrapped), 0u);
    // The seal key size matches the container key size.
    EXPECT_EQ(size, file_->GetKeyPtr()->GetKeySize());
    Bytes envelope = Save();
    file_->GetKeyPtr()->ReleaseKeyHandle(service);

    ASSERT_EQ(LoadCopy(envelope), S_OK);
    EXPECT_EQ(file_->GetVersion(), 2u);
    EXPECT_EQ(file_->GetFormat(), 3u);
    EXPECT_EQ(file_->GetHashType(), 3u);      // the shipped "HashAlgorithm"
    EXPECT_EQ(file_->GetMacMechanism(), 52u); // HMAC SHA-256
    CountedString wrappedBack = nullptr, ivBack = nullptr;
    uint32_t algorithmBack = 0, sizeBack = 0;
    GUID sealIdBack = {};
    ASSERT_EQ(file_->GetSealKeyData(&wrappedBack, &algorithmBack, &ivBack, &sealIdBack, &sizeBack),
              S_OK);
    // Hex forms make any mismatch readable in the failure message.
    EXPECT_EQ(vyntest::Hex(wrappedBack, CountedStringByteLen(wrappedBack)),
              vyntest::Hex(wrapped, CountedStringByteLen(wrapped)));
    EXPECT_EQ(vyntest::Hex(ivBack, CountedStringByteLen(ivBack)),
              vyntest::Hex(iv, CountedStringByteLen(iv)));
    EXPECT_EQ(algorithmBack, algorithm);
    EXPECT_EQ(sizeBack, size);
    EXPECT_EQ(memcmp(&sealIdBack, &sealId, sizeof(GUID)), 0);
    for (CountedString s : {wrapped, iv, wrappedBack, ivBack})
        CountedStringFree(s);

    // A version-2 body without the seal-key record is refused.
    ASSERT_EQ(file_->Initialize(2), S_OK);
    ASSERT_EQ(file_->GetWrappings(&wrappings), S_OK);
    w = MakePwd();
    ASSERT_EQ(wrappings->Add(w), S_OK);
    w->Release();
    wrappings->Release();
    EXPECT_EQ(LoadCopy(Save()), E_VQ_VQKI_ENCFILE_INVALID);
    service->Release();
}

} // namespace
