// The access file and its file form: the header laid out as python reads it
// and the payload as openssl deciphers it; digests equal to sha256sum and
// sha512sum of the file; generated public keys read by openssl; the RSA size
// chosen by policy; round trips through memory and paths; refusals of damaged
// headers and payloads; a failed save that leaves the old file whole; the walk
// over access files that refer to one another.
#include "access/accessfile.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "access/accessfileformat.h"
#include "access/hashbuffer.h"
#include "config/settings.h"
#include "storage/record.h"
#include "tests/access/access_fixtures.h"
#include "tests/access/module_service.h"
#include "tests/support/bytes.h"
#include "tests/support/crypto_service.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace {

using accesstest::IdOf;
using vyntest::Bytes;

std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

Bytes BytesOf(CountedString value) {
    const auto* b = reinterpret_cast<const uint8_t*>(value);
    return Bytes(b, b + CountedStringByteLen(value));
}

class AccessFileTest : public ::testing::Test {
protected:
    void SetUp() override { accesstest::InstallTestPayloadKey(); }
    void TearDown() override {
        if (file_ != nullptr)
            file_->Release();
    }
    HRESULT Load(Bytes& bytes, iAccessFile** out = nullptr) {
        iAccessFile* loaded = nullptr;
        EXPECT_EQ(CreateAccessFile(&loaded), S_OK);
        HRESULT hr = loaded->LoadFromMemory(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                            L"/where/a.kaf", kAfLocationList);
        if (out != nullptr)
            *out = loaded;
        else
            loaded->Release();
        return hr;
    }

    vyntest::TempDir dir_;
    vyntest::ScopedSettingsOverride settings_;
    iAccessFile* file_ = nullptr;
};

TEST_F(AccessFileTest, HeaderReadsWithPythonAndPayloadWithOpenssl) {
    if (!vyntest::HaveProgram("openssl") || access(vyntest::kPython, X_OK) != 0)
        GTEST_SKIP() << "openssl or python3 is not installed";
    file_ = accesstest::NewSavableAccessFile(L"Alice", IdOf(1));
    const Bytes bytes = accesstest::SaveBytes(file_);
    ASSERT_GT(bytes.size(), 290u);
    const std::string path = dir_.file("a.kaf");
    vyntest::WriteFile(path, bytes);
    const char* script = R"(
import sys
d = open(sys.argv[1], 'rb').read()
text = d[:162].decode('ascii').split('\r\n')
print(len(text), text[0], '|' + text[1] + '|', text[3])
print(d[162], d[163:254] == b' ' * 91, d[254], d[255], d[256:272].hex(), d[272], d[273])
)";
    vyntest::ProcessResult r = vyntest::RunProgram({vyntest::kPython, "-c", script, path});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "4 CAUTION! THIS FILE BELONGS TO TOLVA PRODS. |PLEASE DO NOT EDIT NOR "
                        "MODIFY. | and lead to data loss.\n"
                        "0 True 26 0 07336171930765921a2a077453475200 1 0\n");

    // openssl's plain payload is the record: version 1 first, then the
    // identity record, and exactly 290 bytes of header before it.
    const Bytes plain = accesstest::OpensslDecipherRecord(
        Bytes(bytes.begin() + 274, bytes.begin() + 290), Bytes(bytes.begin() + 290, bytes.end()));
    ASSERT_EQ(plain.size(), bytes.size() - 290);
    BYTE* payload = nullptr;
    uint32_t payloadSize = 0;
    ASSERT_EQ(SerializeAccessFile(file_, FALSE, &payload, &payloadSize), S_OK);
    EXPECT_EQ(vyntest::Hex(plain), vyntest::Hex(payload, payloadSize));
    free(payload);
    EXPECT_EQ(vyntest::Hex(Bytes(plain.begin(), plain.begin() + 12)), "801002000000000400000001");
}

TEST_F(AccessFileTest, RoundTripKeepsEveryStoredField) {
    file_ = accesstest::NewSavableAccessFile(L"Bob's file", IdOf(2));
    ASSERT_EQ(file_->SetPersonalFlag(1), S_OK);
    iCtlSos* sos = nullptr;
    ASSERT_EQ(file_->GetSos(&sos), S_OK);
    const GUID sosId = IdOf(77);
    CountedString data = CountedStringAllocBytes("rescue", 6);
    ASSERT_EQ(sos->AddEntry(&sosId, nullptr, data), S_OK);
    CountedStringFree(data);
    sos->Release();
    iCtlExtensions* extensions = nullptr;
    ASSERT_EQ(file_->QueryInterface(IID_iCtlExtensions, reinterpret_cast<void**>(&extensions)),
              S_OK);
    const GUID extensionId = IdOf(88);
    CountedString value = CountedStringAllocBytes("ext", 3);
    ASSERT_EQ(extensions->AddExtension(&extensionId, value), S_OK);
    CountedStringFree(value);
    extensions->Release();

    Bytes bytes = accesstest::SaveBytes(file_);
    const Bytes original = bytes;
    iAccessFile* back = nullptr;
    ASSERT_EQ(Load(bytes, &back), S_OK);
    // The payload was deciphered inside the caller's buffer.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 290, original.begin()));
    EXPECT_FALSE(std::equal(bytes.begin() + 290, bytes.end(), original.begin() + 290));

    GUID id = {};
    back->GetId(&id);
    const GUID expectedId = IdOf(2);
    EXPECT_EQ(memcmp(&id, &expectedId, sizeof id), 0);
    EXPECT_EQ(memcmp(back->GetKeyPtr()->GetIdPtr(), &id, sizeof id), 0) << "the key takes the id";
    CountedString name = nullptr;
    ASSERT_EQ(back->GetName(&name), S_OK);
    EXPECT_EQ(std::wstring(name), L"Bob's file");
    CountedStringFree(name);
    uint32_t flag = 0;
    back->GetPersonalFlag(&flag);
    EXPECT_EQ(flag, 1u);
    CountedString location = nullptr;
    uint32_t kind = 0;
    ASSERT_EQ(back->GetLocation(&location, &kind), S_OK);
    EXPECT_EQ(std::wstring(location), L"/where/a.kaf");
    EXPECT_EQ(kind, kAfLocationList);
    CountedStringFree(location);
    CountedString keyBytes = nullptr, privateKey = nullptr, publicKey = nullptr;
    ASSERT_EQ(back->GetKeyMaterial(&keyBytes, &privateKey), S_OK);
    EXPECT_EQ(vyntest::Hex(BytesOf(keyBytes)), std::string(32, '1'));
    EXPECT_EQ(vyntest::Hex(BytesOf(privateKey)), "999897");
    ASSERT_EQ(back->GetPublicKey(&publicKey), S_OK);
    EXPECT_EQ(vyntest::Hex(BytesOf(publicKey)), "3006020105020103");
    CountedStringFree(keyBytes);
    CountedStringFree(privateKey);
    CountedStringFree(publicKey);
    EXPECT_EQ(back->GetKeyPtr()->GetKeySize(), 16u);
    EXPECT_EQ(back->GetVersion(), 1u);
    EXPECT_EQ(back->GetCreationTimeValue(), file_->GetCreationTimeValue());
    EXPECT_EQ(back->GetModificationTimeValue(), file_->GetModificationTimeValue());
    EXPECT_NE(back->GetModificationTimeValue(), 0u);

    iCtlWrappings* wrappings = nullptr;
    ASSERT_EQ(back->GetWrappings(&wrappings), S_OK);
    EXPECT_EQ(wrappings->GetCount(), 1u);
    CountedString label = nullptr;
    uint32_t labelKind = 0;
    ASSERT_EQ(wrappings->GetLabel(&label, &labelKind), S_OK);
    EXPECT_EQ(std::wstring(label), L"/where/a.kaf") << "the collection carries the location";
    EXPECT_EQ(labelKind, kAfLocationList);
    CountedStringFree(label);
    iCtlObject* object = nullptr;
    ASSERT_EQ(wrappings->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object)), S_OK);
    IUnknown* attached = object->GetItem(2);
    ASSERT_NE(attached, nullptr) << "the rescue control sits in item slot 2";
    attached->Release();
    object->Release();
    wrappings->Release();
    ASSERT_EQ(back->GetSos(&sos), S_OK);
    EXPECT_EQ(sos->FindEntry(&sosId, nullptr, nullptr), 1u);
    sos->Release();
    ASSERT_EQ(back->QueryInterface(IID_iCtlExtensions, reinterpret_cast<void**>(&extensions)),
              S_OK);
    CountedString got = nullptr;
    EXPECT_EQ(extensions->GetExtension(&extensionId, &got), S_OK);
    EXPECT_EQ(vyntest::Hex(BytesOf(got)), "657874");
    CountedStringFree(got);
    extensions->Release();

    // Two saves differ (fresh IV, new time) yet describe the same file.
    const Bytes again = accesstest::SaveBytes(back);
    EXPECT_NE(vyntest::Hex(again), vyntest::Hex(original));
    back->Release();
}

TEST_F(AccessFileTest, DigestsAreThoseOfSha256sumAndSha512sum) {
    file_ = accesstest::NewSavableAccessFile(L"Carol", IdOf(3));
    CountedString digest = nullptr;
    EXPECT_EQ(file_->GetDigest(kAfDigestSha256, &digest), E_VQ_VQKI_HASH_NOT_COMPUTED_YET);
    const std::string path = dir_.file("carol.kaf");
    ASSERT_EQ(file_->SaveToPath(Wide(path).c_str()), S_OK);
    CountedString location = nullptr;
    uint32_t kind = 0;
    file_->GetLocation(&location, &kind);
    EXPECT_EQ(std::wstring(location), Wide(path));
    EXPECT_EQ(kind, kAfLocationPath);
    CountedStringFree(location);

    iAccessFile* loaded = nullptr;
    ASSERT_EQ(CreateAccessFile(&loaded), S_OK);
    ASSERT_EQ(loaded->LoadFromPath(Wide(path).c_str(), kAfLocationPath), S_OK);
    const struct {
        uint32_t kind;
        const char* tool;
    } cases[] = {{kAfDigestSha256, "sha256sum"}, {kAfDigestSha512, "sha512sum"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const vyntest::ProcessResult r = vyntest::RunProgram({c.tool, path});
        ASSERT_EQ(r.exitCode, 0);
        const std::string expected = r.output.substr(0, r.output.find(' '));
        for (iAccessFile* f : {file_, loaded}) {
            ASSERT_EQ(f->GetDigest(c.kind, &digest), S_OK);
            EXPECT_EQ(vyntest::Hex(BytesOf(digest)), expected);
            CountedStringFree(digest);
        }
    }
    EXPECT_EQ(loaded->GetDigest(kHashTypeSha1, &digest), E_INVALIDARG);
    loaded->Release();
}

TEST_F(AccessFileTest, GeneratedPublicKeyReadsWithOpenssl) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    accesstest::ModuleService* service = accesstest::ModuleService::Create();
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(CreateAccessFile(&file_), S_OK);
    ASSERT_EQ(file_->Initialize(nullptr), S_OK);
    ASSERT_EQ(file_->GenerateKeys(service), S_OK);
    uint32_t bits = 0;
    ASSERT_EQ(file_->GetPublicKeyBits(&bits), S_OK);
    EXPECT_EQ(bits, 2048u);
    EXPECT_TRUE(file_->GetKeyPtr()->HasKeyHandle());
    EXPECT_NE(file_->GetKeyPtr()->GetKeyBytesPtr(), nullptr);

    CountedString publicKey = nullptr;
    ASSERT_EQ(file_->GetPublicKey(&publicKey), S_OK);
    const std::string der = dir_.file("public.der");
    vyntest::WriteFile(der, BytesOf(publicKey));
    CountedStringFree(publicKey);
    vyntest::ProcessResult text = vyntest::RunProgram(
        {"openssl", "rsa", "-pubin", "-inform", "DER", "-text", "-noout", "-in", der});
    ASSERT_EQ(text.exitCode, 0);
    EXPECT_NE(text.output.find("Public-Key: (2048 bit)"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Exponent: 65537 (0x10001)"), std::string::npos);

    // The id is the public-key GUID: MD5 of the modulus and the exponent.
    vyntest::ProcessResult modulus = vyntest::RunProgram(
        {"openssl", "rsa", "-pubin", "-inform", "DER", "-modulus", "-noout", "-in", der});
    ASSERT_EQ(modulus.exitCode, 0);
    Bytes digestInput = vyntest::Unhex(modulus.output.substr(modulus.output.find('=') + 1));
    digestInput.insert(digestInput.end(), {0x01, 0x00, 0x01});
    const std::string md5Input = dir_.file("md5.in");
    vyntest::WriteFile(md5Input, digestInput);
    vyntest::ProcessResult md5 = vyntest::RunProgram({"md5sum", md5Input});
    GUID id = {};
    file_->GetId(&id);
    EXPECT_EQ(vyntest::Hex(&id, sizeof id), md5.output.substr(0, 32));

    // The handle went to the key; give it back before the service goes.
    file_->GetKeyPtr()->ReleaseKeyHandle(service);
    static_cast<IVQCA*>(service)->Release();
}

TEST_F(AccessFileTest, RsaSizeFollowsPolicy) {
    struct Case {
        const wchar_t* technicals; // null: not set
        uint32_t policy;           // 0: not set
        uint32_t expected;
    };
    const Case cases[] = {
        {nullptr, 0, 2048},       {nullptr, 1024, 2048},    {nullptr, 3072, 3072},
        {L"Kaf4K=0", 3072, 3072}, {L"Kaf4K=1", 2048, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.technicals ? c.technicals : L"-") << " " << c.policy);
        settings_.Clear();
        if (c.technicals != nullptr) {
            ASSERT_EQ(settings_.SetReserved(kReservedTechnicals, c.technicals), S_OK);
        }
        // The shipped table fixes the size; a policy sets it once unfixed.
        settings_.Unfix(kSettingKafRSAKeySize);
        if (c.policy != 0) {
            ASSERT_EQ(settings_.SetDword(kSettingKafRSAKeySize, c.policy), S_OK);
        }
        accesstest::ModuleService* service = accesstest::ModuleService::Create();
        // Only the size asked for matters here: stop before the key pair is made.
        service->FailNext("NewRsaKeyPair", E_UNEXPECTED);
        iAccessFile* file = nullptr;
        ASSERT_EQ(CreateAccessFile(&file), S_OK);
        ASSERT_EQ(file->Initialize(nullptr), S_OK);
        const uint32_t before = accesstest::ModuleService::ModuleObjectCount();
        EXPECT_EQ(file->GenerateKeys(service), E_UNEXPECTED);
        ASSERT_EQ(service->rsaBits().size(), 1u);
        EXPECT_EQ(service->rsaBits()[0], c.expected);
        EXPECT_FALSE(file->GetKeyPtr()->HasKeyHandle());
        EXPECT_EQ(accesstest::ModuleService::ModuleObjectCount(), before)
            << "the symmetric key of the failed generation was released";
        file->Release();
        static_cast<IVQCA*>(service)->Release();
    }
}

TEST_F(AccessFileTest, RealCryptoServiceGeneratesKeys) {
    vyntest::CryptoService service;
    ASSERT_EQ(service.status(), S_OK);
    ASSERT_EQ(CreateAccessFile(&file_), S_OK);
    ASSERT_EQ(file_->Initialize(nullptr), S_OK);
    const HRESULT hr = file_->GenerateKeys(service.get());
    if (hr == E_NOTIMPL)
        GTEST_SKIP() << "the crypto service does not generate RSA key pairs yet";
    ASSERT_EQ(hr, S_OK);
    uint32_t bits = 0;
    ASSERT_EQ(file_->GetPublicKeyBits(&bits), S_OK);
    EXPECT_EQ(bits, 2048u);
    file_->GetKeyPtr()->ReleaseKeyHandle(service.get());
}

TEST_F(AccessFileTest, SavesThatAreRefused) {
    ASSERT_EQ(CreateAccessFile(&file_), S_OK);
    CountedString bytes = nullptr;
    // Nothing initialised, then initialised but without any access.
    EXPECT_EQ(file_->SaveToMemory(&bytes), E_VQ_VQKI_WRAPPINGS_EMPTY);
    ASSERT_EQ(file_->Initialize(nullptr), S_OK);
    EXPECT_EQ(file_->SaveToMemory(&bytes), E_VQ_VQKI_WRAPPINGS_EMPTY);
    EXPECT_EQ(bytes, nullptr);
    // An access but no name: the codec's minimum count.
    accesstest::AddWrapping(file_, accesstest::MakePasswordWrapping(L"x", IdOf(9)));
    CountedString placeholder = CountedStringAllocBytes("\x30\x00", 2);
    file_->SetPublicKey(placeholder);
    file_->SetKeyMaterial(nullptr, placeholder);
    CountedStringFree(placeholder);
    EXPECT_EQ(file_->SaveToMemory(&bytes), E_VQ_RECORD_TOO_FEW);
    EXPECT_EQ(bytes, nullptr);
    const std::string path = dir_.file("never.kaf");
    EXPECT_EQ(file_->SaveToPath(Wide(path).c_str()), E_VQ_RECORD_TOO_FEW);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "nothing written";
}

// Header damage and the decipher variants.
TEST_F(AccessFileTest, HeaderChecks) {
    file_ = accesstest::NewSavableAccessFile(L"Dave", IdOf(4));
    const Bytes good = accesstest::SaveBytes(file_);
    struct Case {
        const char* what;
        const wchar_t* pgiFileReadEx; // null: not set
        Bytes (*damage)(Bytes);
        HRESULT expected; // S_FALSE: any failure
    };
    const Case cases[] = {
        {"as saved", nullptr, [](Bytes b) { return b; }, S_OK},
        {"289 bytes", nullptr, [](Bytes b) { return Bytes(b.begin(), b.begin() + 289); },
         E_VQ_VQKI_ACCFILE_INVALID},
        {"empty", nullptr, [](Bytes) { return Bytes(); }, E_VQ_VQKI_ACCFILE_INVALID},
        {"header only", nullptr, [](Bytes b) { return Bytes(b.begin(), b.begin() + 290); },
         S_FALSE},
        {"header only, plain", L"N", [](Bytes b) { return Bytes(b.begin(), b.begin() + 290); },
         E_VQ_VQKI_ACCFILE_INVALID},
        {"magic first byte", nullptr,
         [](Bytes b) {
             b[256] ^= 1;
             return b;
         },
         E_VQ_VQKI_ACCFILE_INVALID},
        {"magic last byte", nullptr,
         [](Bytes b) {
             b[271] = 1;
             return b;
         },
         E_VQ_VQKI_ACCFILE_INVALID},
        {"version 2", nullptr,
         [](Bytes b) {
             b[272] = 2;
             return b;
         },
         E_VQ_VQKI_ACCFILE_VERSION},
        {"byte 273", nullptr,
         [](Bytes b) {
             b[273] = 1;
             return b;
         },
         E_VQ_VQKI_ACCFILE_VERSION},
        {"text, blanks, 254 and 255 changed", nullptr,
         [](Bytes b) {
             for (int i = 0; i < 256; ++i)
                 b[i] = 'x';
             return b;
         },
         S_OK},
        {"bytes appended", nullptr,
         [](Bytes b) {
             b.insert(b.end(), 37, 0x5C);
             return b;
         },
         S_OK},
        {"bytes appended, PgiFileReadEx Yes", L"Yes",
         [](Bytes b) {
             b.insert(b.end(), 37, 0x5C);
             return b;
         },
         S_OK},
        {"bytes appended, plain variant", L"No",
         [](Bytes b) {
             b.insert(b.end(), 37, 0x5C);
             return b;
         },
         S_FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings_.Clear();
        if (c.pgiFileReadEx != nullptr) {
            ASSERT_EQ(settings_.SetReserved(kReservedPgiFileReadEx, c.pgiFileReadEx), S_OK);
        }
        iAccessFile* loaded = nullptr;
        Bytes damaged = c.damage(good);
        const HRESULT hr = Load(damaged, &loaded);
        if (c.expected == S_FALSE) {
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        } else {
            EXPECT_EQ(hr, c.expected) << std::hex << hr;
        }
        if (FAILED(hr)) {
            // A failed load leaves the object cleared.
            iCtlWrappings* wrappings = reinterpret_cast<iCtlWrappings*>(1);
            loaded->GetWrappings(&wrappings);
            EXPECT_EQ(wrappings, nullptr);
            CountedString digest = nullptr;
            EXPECT_EQ(loaded->GetDigest(kAfDigestSha256, &digest), E_VQ_VQKI_HASH_NOT_COMPUTED_YET);
        }
        loaded->Release();
    }
}

// Payloads built by hand: the parts the reader insists on.
TEST_F(AccessFileTest, PayloadChecks) {
    file_ = accesstest::NewSavableAccessFile(L"Erin", IdOf(5));
    iCtlEncoderDecoder* codec = nullptr;
    ASSERT_EQ(file_->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&codec)),
              S_OK);
    BYTE* identity = nullptr;
    uint32_t identitySize = 0;
    ASSERT_EQ(codec->Encode(&identity, &identitySize), S_OK);
    codec->Release();
    iCtlWrappings* wrappings = nullptr;
    file_->GetWrappings(&wrappings);
    ASSERT_EQ(wrappings->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&codec)),
              S_OK);
    BYTE* accesses = nullptr;
    uint32_t accessesSize = 0;
    ASSERT_EQ(codec->Encode(&accesses, &accessesSize), S_OK);
    codec->Release();
    wrappings->Release();

    struct Case {
        const char* what;
        bool identity, accesses;
        Bytes creationTime; // empty: absent
        HRESULT expected;
    };
    const Case cases[] = {
        {"complete", true, true, {}, S_OK},
        {"no wrappings tag", true, false, {}, E_VQ_VQKI_ACCFILE_INVALID},
        {"no identity tag", false, true, {}, E_VQ_VQKI_ACCFILE_INVALID},
        {"8-byte time", true, true, Bytes(8, 1), S_OK},
        {"7-byte time", true, true, Bytes(7, 1), E_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The schema of the writer without minimum counts, so that any part
        // may be left out.
        const RecordSchemaEntry schema[] = {
            {kTagAfVersion, 0, RECORD_TYPE_DWORD, 0, 1},
            {kTagAfIdentity, 0, RECORD_TYPE_BINARY6, 0, 1},
            {kTagAfWrappings, 0, RECORD_TYPE_BINARY6, 0, 1},
            {kTagAfCreationTime, 0, RECORD_TYPE_BINARY5, 0, 1},
            {0, 0, 0, 0, 0},
        };
        TaggedRecord* w = nullptr;
        ASSERT_EQ(RecordCreate(RECORD_MODE_WRITE, schema, nullptr, nullptr, &w), S_OK);
        ASSERT_EQ(RecordPutDword(w, kTagAfVersion, 7), S_OK);
        if (c.identity) {
            ASSERT_EQ(RecordPutBinary6(w, kTagAfIdentity, identity, identitySize), S_OK);
        }
        if (c.accesses) {
            ASSERT_EQ(RecordPutBinary6(w, kTagAfWrappings, accesses, accessesSize), S_OK);
        }
        if (!c.creationTime.empty()) {
            ASSERT_EQ(RecordPutBinary5(w, kTagAfCreationTime, c.creationTime.data(),
                                       static_cast<uint32_t>(c.creationTime.size())),
                      S_OK);
        }
        const BYTE* record = nullptr;
        uint32_t recordSize = 0;
        ASSERT_EQ(RecordFinish(w, &record, &recordSize), S_OK);
        Bytes bytes(290);
        bytes.insert(bytes.end(), record, record + recordSize);
        RecordFree(w);
        ASSERT_EQ(WriteAccessFileHeader(bytes.data(), static_cast<uint32_t>(bytes.size())), S_OK);
        iAccessFile* loaded = nullptr;
        EXPECT_EQ(Load(bytes, &loaded), c.expected);
        if (c.expected == S_OK) {
            EXPECT_EQ(loaded->GetVersion(), 7u) << "the version is kept as read";
            if (!c.creationTime.empty()) {
                EXPECT_EQ(loaded->GetCreationTimeValue(), 0x0101010101010101ull);
            }
        }
        loaded->Release();
    }
    free(identity);
    free(accesses);
    EXPECT_EQ(WriteAccessFileHeader(nullptr, 0), E_VQ_VQKI_ACCFILE_INVALID);
    Bytes small(289);
    EXPECT_EQ(WriteAccessFileHeader(small.data(), 289), E_VQ_VQKI_ACCFILE_INVALID);
}

// Identity records read through the object's codec.
TEST_F(AccessFileTest, IdentityRecordChecks) {
    const RecordSchemaEntry schema[] = {
        {kTagAfId, 0, RECORD_TYPE_GUID, 0, 1},
        {kTagAfName, 0, RECORD_TYPE_STRING, 0, 1},
        {kTagAfPublicKey, 0, RECORD_TYPE_BINARY5, 0, 1},
        {kTagAfKeyAlgorithm, 0, RECORD_TYPE_DWORD, 0, 1},
        {kTagAfKeySize, 0, RECORD_TYPE_DWORD, 0, 1},
        {kTagAfReservedFlag, 0, RECORD_TYPE_BOOL, 0, 1},
        {kTagAfPrivateKey, 0, RECORD_TYPE_BINARY5, 0, 1},
        {0, 0, 0, 0, 0},
    };
    struct Case {
        const char* what;
        const wchar_t* name;
        uint32_t publicKeyLength, privateKeyLength;
        bool reserved;
        bool ok; // else E_INVALID_DATA or a codec failure
    };
    const Case cases[] = {
        {"complete", L"n", 3, 3, false, true},
        {"reserved flag accepted", L"n", 3, 3, true, true},
        {"empty name", L"", 3, 3, false, false},
        {"empty public key", L"n", 0, 3, false, false},
        {"empty private key", L"n", 3, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TaggedRecord* w = nullptr;
        ASSERT_EQ(RecordCreate(RECORD_MODE_WRITE, schema, nullptr, nullptr, &w), S_OK);
        const GUID id = IdOf(6);
        const BYTE key[3] = {1, 2, 3};
        RecordPutGuid(w, kTagAfId, &id);
        RecordPutString(w, kTagAfName, c.name, static_cast<uint32_t>(wcslen(c.name)));
        RecordPutBinary5(w, kTagAfPublicKey, key, c.publicKeyLength);
        RecordPutDword(w, kTagAfKeyAlgorithm, 0);
        RecordPutDword(w, kTagAfKeySize, 16);
        if (c.reserved)
            RecordPutBool(w, kTagAfReservedFlag, TRUE);
        RecordPutBinary5(w, kTagAfPrivateKey, key, c.privateKeyLength);
        const BYTE* record = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(RecordFinish(w, &record, &size), S_OK);
        iAccessFile* file = nullptr;
        ASSERT_EQ(CreateAccessFile(&file), S_OK);
        ASSERT_EQ(file->Initialize(nullptr), S_OK);
        iCtlEncoderDecoder* codec = nullptr;
        file->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&codec));
        const HRESULT hr = codec->Decode(record, size);
        if (c.ok) {
            EXPECT_EQ(hr, S_OK);
        } else {
            EXPECT_TRUE(FAILED(hr));
            if (c.name[0] == 0 || c.publicKeyLength == 0 || c.privateKeyLength == 0) {
                EXPECT_EQ(hr, E_INVALID_DATA);
            }
        }
        codec->Release();
        file->Release();
        RecordFree(w);
    }
}

TEST_F(AccessFileTest, FingerprintIgnoresSavesAndFollowsTheIdentity) {
    file_ = accesstest::NewSavableAccessFile(L"Frank", IdOf(7));
    CountedString before = nullptr, after = nullptr, renamed = nullptr;
    ASSERT_EQ(file_->ComputeFingerprint(&before), S_OK);
    EXPECT_EQ(CountedStringByteLen(before), 20u);
    accesstest::SaveBytes(file_);
    ASSERT_EQ(file_->ComputeFingerprint(&after), S_OK);
    EXPECT_EQ(vyntest::Hex(BytesOf(before)), vyntest::Hex(BytesOf(after)));
    file_->SetName(L"Frank 2");
    ASSERT_EQ(file_->ComputeFingerprint(&renamed), S_OK);
    EXPECT_NE(vyntest::Hex(BytesOf(before)), vyntest::Hex(BytesOf(renamed)));
    CountedStringFree(before);
    CountedStringFree(after);
    CountedStringFree(renamed);
}

// A save that fails half-way (the file-size limit stops the write) leaves the
// old file exactly as it was, and no stray file beside it.
TEST_F(AccessFileTest, FailedSaveLeavesTheOldFileWhole) {
    file_ = accesstest::NewSavableAccessFile(L"Grace", IdOf(8));
    const std::string path = dir_.file("grace.kaf");
    ASSERT_EQ(file_->SaveToPath(Wide(path).c_str()), S_OK);
    const Bytes old = vyntest::ReadFileBytes(path);
    // Make the next save much larger than the old file.
    for (uint32_t i = 0; i < 40; ++i)
        accesstest::AddWrapping(file_, accesstest::MakePasswordWrapping(L"more", IdOf(100 + i)));

    struct rlimit saved = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = old.size() + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const HRESULT hr = file_->SaveToPath(Wide(path).c_str());
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(vyntest::Hex(vyntest::ReadFileBytes(path)), vyntest::Hex(old));
    DIR* d = opendir(dir_.path().c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    EXPECT_EQ(names, std::vector<std::string>{"grace.kaf"});
    // The old file still loads.
    iAccessFile* loaded = nullptr;
    ASSERT_EQ(CreateAccessFile(&loaded), S_OK);
    EXPECT_EQ(loaded->LoadFromPath(Wide(path).c_str(), kAfLocationPath), S_OK);
    loaded->Release();
}

TEST_F(AccessFileTest, CollectIndirectAccessFilesVisitsEachOnceInnerFirst) {
    // a -> b -> c -> b (a cycle through the same wrapping id), and a -> d
    // with no file attached.
    iAccessFile* a = accesstest::NewSavableAccessFile(L"a", IdOf(0xA));
    iAccessFile* b = accesstest::NewSavableAccessFile(L"b", IdOf(0xB));
    iAccessFile* c = accesstest::NewSavableAccessFile(L"c", IdOf(0xC));
    accesstest::AddWrapping(a, accesstest::MakeIndirectWrapping(L"b.kaf", IdOf(0xB)));
    accesstest::AddWrapping(a, accesstest::MakeIndirectWrapping(L"d.kaf", IdOf(0xD)));
    accesstest::AddWrapping(b, accesstest::MakeIndirectWrapping(L"c.kaf", IdOf(0xC)));
    accesstest::AddWrapping(c, accesstest::MakeIndirectWrapping(L"b.kaf", IdOf(0xB)));
    accesstest::Attach(a, 2, b);
    accesstest::Attach(b, 2, c);
    accesstest::Attach(c, 2, b);
    // Locations as a save would set them.
    ASSERT_EQ(b->SaveToPath(Wide(dir_.file("b.kaf")).c_str()), S_OK);
    ASSERT_EQ(c->SaveToPath(Wide(dir_.file("c.kaf")).c_str()), S_OK);

    iCtlWrappings* wrappings = nullptr;
    a->GetWrappings(&wrappings);
    CountedString* locations = nullptr;
    iAccessFile** files = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(CollectIndirectAccessFiles(wrappings, &locations, &files, &count), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(files[0], c);
    EXPECT_EQ(files[1], b);
    EXPECT_EQ(std::wstring(locations[0]), Wide(dir_.file("c.kaf")));
    EXPECT_EQ(std::wstring(locations[1]), Wide(dir_.file("b.kaf")));
    FreeIndirectAccessFiles(locations, files, count);
    // Only the count asked for.
    ASSERT_EQ(CollectIndirectAccessFiles(wrappings, nullptr, nullptr, &count), S_OK);
    EXPECT_EQ(count, 2u);
    wrappings->Release();

    // Break the cycle so that the objects can go.
    accesstest::Attach(c, 2, nullptr);
    a->Release();
    b->Release();
    c->Release();
}

} // namespace
