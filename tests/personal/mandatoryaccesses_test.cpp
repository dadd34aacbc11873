// The mandatory accesses on the real crypto service and loaders: lists pinned
// with digests that sha256sum and sha512sum computed over the real files; an
// access file, a PEM file of three certificates and an openssl PKCS #7 bundle
// of the same three (certificate access ids checked against python's MD5 of
// openssl's modulus); tampered files, stale copies, missing files, the
// never-remove and helpdesk-only options and the filter; the manager road
// against the direct road of new containers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/afloader.h"
#include "access/enckey.h"
#include "access/wrapping.h"
#include "access/wrappings.h"
#include "config/settings.h"
#include "personal/MandatoryAccesses.h"
#include "pki/certfiles.h"
#include "runtime/interfaces.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

using vyntest::Wide;

std::string Digest(const std::string& tool, const std::string& path) {
    const vyntest::ProcessResult result = vyntest::RunProgram({tool, path});
    return result.exitCode == 0 ? result.output.substr(0, result.output.find(' ')) : "";
}

std::string Run(const std::vector<std::string>& argv) {
    const vyntest::ProcessResult result = vyntest::RunProgram(argv);
    EXPECT_EQ(result.exitCode, 0) << argv[0] << " " << argv[1] << ": " << result.output;
    return result.output;
}

// The id of the certificate access of an RSA key: MD5 over the modulus
// without leading zeros and the exponent 65537, by python from openssl's text.
std::string PublicKeyIdHex(const std::string& keyPem) {
    const std::string text = Run({"openssl", "rsa", "-in", keyPem, "-noout", "-modulus"});
    return Run({vyntest::kPython, "-c",
                "import hashlib,sys\n"
                "m=bytes.fromhex(sys.argv[1].strip()).lstrip(b'\\0')\n"
                "print(hashlib.md5(m+bytes.fromhex('010001')).hexdigest())",
                text.substr(text.find('=') + 1)})
        .substr(0, 32);
}

// Files made once for the whole program: three certificates that may wrap
// keys, as one PEM file and as a PKCS #7 bundle, and an access file.
struct Material {
    vyntest::TempDir dir;
    std::string pem, p7b, accessFile;
    std::vector<std::string> ids; // the three certificate access ids, hex
    bool ok = false;

    Material() {
        std::string joined;
        for (const char* name : {"one", "two", "three"}) {
            const vyntest::Bytes der = vyntest::MakeSelfSignedCertificate(
                dir, name, std::string("/CN=Mandatory ") + name,
                {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                 "keyUsage=critical,keyEncipherment,digitalSignature"});
            if (der.empty())
                return;
            joined += Run(
                {"openssl", "x509", "-inform", "DER", "-in", dir.file(name + std::string(".der"))});
            ids.push_back(PublicKeyIdHex(dir.file(name + std::string(".key"))));
        }
        pem = dir.file("three.pem");
        vyntest::WriteFile(pem, joined);
        p7b = dir.file("three.p7b");
        Run({"openssl", "crl2pkcs7", "-nocrl", "-certfile", pem, "-outform", "DER", "-out", p7b});
        vyntest::ScopedSettingsOverride settings;
        settings.Unfix(kSettingPBxIterationCount);
        settings.SetDword(kSettingPBxIterationCount, 1000);
        vyntest::CryptoService service;
        ComRef<iAccessFile> file;
        if (CreateAccessFile(file.out()) != S_OK || file->Initialize(nullptr) != S_OK ||
            file->SetName(L"Administrators") != S_OK || file->GenerateKeys(service.get()) != S_OK)
            return;
        ComRef<iCtlWrappings> wrappings;
        file->GetWrappings(wrappings.out());
        const HRESULT added = AddPasswordAccess(service.get(), wrappings.p, file->GetKeyPtr(),
                                                L"admin", 0, L"pw", nullptr, 0, nullptr);
        EXPECT_EQ(added, S_OK);
        if (added != S_OK)
            return;
        accessFile = dir.file("admins.kaf");
        const HRESULT saved = file->SaveToPath(Wide(accessFile).c_str());
        EXPECT_EQ(saved, S_OK);
        ok = saved == S_OK;
        file->GetKeyPtr()->ReleaseKeyHandle(service.get());
    }
};

Material* g_material = nullptr;

class MandatoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (vyntest::HaveProgram("openssl") && vyntest::HaveProgram("sha256sum"))
            g_material = new Material;
    }
    static void TearDownTestSuite() {
        delete g_material;
        g_material = nullptr;
    }

    void SetUp() override {
        if (g_material == nullptr)
            GTEST_SKIP() << "openssl or coreutils missing (scripts/install-deps installs them)";
        ASSERT_TRUE(g_material->ok);
        for (uint32_t index : {kSettingMandatoryMembers, kSettingAccessFilesLocation,
                               kSettingAccessFilesCacheLocation, kSettingPersonalAccessFileLocation,
                               kSettingPBxIterationCount})
            ASSERT_EQ(settings_.Unfix(index), S_OK);
        settings_.SetDword(kSettingPBxIterationCount, 1000);
        mkdir(location_.c_str(), 0700);
        mkdir(copies_.c_str(), 0700);
        settings_.SetString(kSettingAccessFilesLocation, Wide(location_).c_str());
        settings_.SetString(kSettingAccessFilesCacheLocation, Wide(copies_).c_str());
        settings_.SetString(kSettingPersonalAccessFileLocation,
                            Wide(dir_.file("personal")).c_str());
        search_ = GetCertFileSearchFunction();
        RegisterAccessFileSearch();
        ASSERT_EQ(CreateEncKey(key_.out()), S_OK);
        ASSERT_EQ(key_->Generate(service_.get(), TRUE), S_OK);
        ASSERT_EQ(CreateWrappings(wrappings_.out()), S_OK);
    }
    void TearDown() override {
        if (key_.p != nullptr)
            key_->ReleaseKeyHandle(service_.get());
        SetCertFileSearchFunction(search_);
    }

    // Copies a file of the material to the location (or the copy folder)
    // under name, and gives the list item that pins it with the tool's digest.
    std::pair<std::wstring, std::wstring> Place(const std::string& source, const std::string& name,
                                                const std::string& tool = "sha256sum",
                                                const std::string& options = "") {
        const std::string path = location_ + "/" + name;
        vyntest::WriteFile(path, vyntest::ReadFileBytes(source));
        const std::string option = tool == "sha512sum" ? "sha512=" : "sha256=";
        return {Wide(name), Wide(option + Digest(tool, path) + options)};
    }
    void List(const std::vector<std::pair<std::wstring, std::wstring>>& items) {
        settings_.Remove(kSettingMandatoryMembers);
        for (const auto& item : items)
            ASSERT_EQ(settings_.AddListItem(kSettingMandatoryMembers, item.first.c_str(),
                                            item.second.c_str()),
                      S_OK);
    }
    ComRef<iVQKI_MAND_Manager> Manager(MandatoryAccessFilter filter = nullptr) {
        ComRef<iVQKI_MAND_Manager> manager;
        EXPECT_EQ(
            CreateMandatoryManager(IID_iVQKI_MAND_Manager, reinterpret_cast<void**>(manager.out())),
            S_OK);
        manager->SetPolicyIndex(kSettingMandatoryMembers);
        manager->SetFilter(filter, nullptr);
        return manager;
    }
    HRESULT Apply() {
        return ApplyMandatoryAccesses(service_.get(), wrappings_.p, key_.p,
                                      kSettingMandatoryMembers, nullptr, nullptr);
    }
    HRESULT Check(uint32_t* expected = nullptr) {
        return Manager()->CheckAccesses(wrappings_.p, expected);
    }
    HRESULT Direct(BOOL includeHelpdeskOnly = FALSE) {
        return ApplyMandatoryPolicyList(service_.get(), wrappings_.p, key_.p,
                                        kSettingMandatoryMembers, includeHelpdeskOnly);
    }
    // (type, flags, hex id) of every wrapping, in order.
    struct Seen {
        uint32_t type, flags;
        std::string id;
        bool operator==(const Seen& o) const {
            return type == o.type && flags == o.flags && id == o.id;
        }
        friend void PrintTo(const Seen& s, std::ostream* os) {
            *os << "{type " << s.type << ", flags 0x" << std::hex << s.flags << std::dec << ", "
                << s.id << "}";
        }
    };
    std::vector<Seen> Wrappings() {
        std::vector<Seen> seen;
        for (uint32_t i = 1; i <= wrappings_->GetCount(); ++i) {
            ComRef<iCtlWrapping> wrapping;
            EXPECT_EQ(wrappings_->GetAt(i, wrapping.out()), S_OK);
            GUID id{};
            wrapping->GetId(&id);
            seen.push_back({wrapping->GetType(), wrapping->GetFlags(), vyntest::Hex(&id, 16)});
        }
        return seen;
    }
    std::string AccessFileIdHex() {
        ComRef<iAccessFile> file;
        EXPECT_EQ(CreateAccessFile(file.out()), S_OK);
        EXPECT_EQ(file->LoadFromPath(Wide(g_material->accessFile).c_str(), 0), S_OK);
        GUID id{};
        file->GetId(&id);
        return vyntest::Hex(&id, 16);
    }
    std::vector<Seen> Certificates(uint32_t flags) {
        std::vector<Seen> seen;
        for (const std::string& id : g_material->ids)
            seen.push_back({kWrappingKindCertificate, flags, id});
        return seen;
    }

    vyntest::TempDir dir_;
    std::string location_ = dir_.file("location"), copies_ = dir_.file("copies");
    vyntest::ScopedSettingsOverride settings_;
    vyntest::CryptoService service_;
    CertFileSearchFunction search_ = nullptr;
    ComRef<iEncryptionKey> key_;
    ComRef<iCtlWrappings> wrappings_;
};

// A PEM file of three certificates and the PKCS #7 bundle of the same three
// give three certificate accesses each, pinned with SHA-256 and SHA-512.
TEST_F(MandatoryTest, CertificateFilesGiveOneAccessPerCertificate) {
    const struct {
        const char* what;
        std::string source, name, tool;
    } cases[] = {
        {"pem", g_material->pem, "three.pem", "sha256sum"},
        {"p7b", g_material->p7b, "three.p7b", "sha512sum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wrappings_->Clear();
        List({Place(c.source, c.name, c.tool)});
        uint32_t expected = 0;
        EXPECT_EQ(Check(&expected), E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER);
        EXPECT_EQ(expected, 3u);
        EXPECT_EQ(Apply(), S_OK);
        EXPECT_EQ(Wrappings(), Certificates(5)); // no "recovery": a recovery access
        EXPECT_EQ(Check(&expected), S_OK);
        EXPECT_EQ(Apply(), S_FALSE);
    }
}

// The access flags the options give the added accesses.
TEST_F(MandatoryTest, OptionsGiveTheAccessFlags) {
    const struct {
        const char* options;
        uint32_t flags;
    } cases[] = {
        {"", 5},
        {";recovery=no", 5}, // a lower-case "no" is true
        {";recovery=No", 4},
        {";recovery=0;normal=1", 4},
        {";recovery=0;admin=1", 6},
        {";admin=1;sosonly=1", 0x46},
        {";recovery=FALSE;helpdesk=yes", 0x44},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        wrappings_->Clear();
        List({Place(g_material->pem, "three.pem", "sha256sum", c.options)});
        EXPECT_EQ(Apply(), S_OK);
        EXPECT_EQ(Wrappings(), Certificates(c.flags));
    }
}

// An access-file entry gives one indirect access without the recovery and
// administrator bits, to the file's name; an access with other flags or to
// another file name is replaced.
TEST_F(MandatoryTest, AccessFileEntries) {
    List({Place(g_material->accessFile, "admins.kaf", "sha256sum", ";admin=1")});
    const std::string id = AccessFileIdHex();
    uint32_t expected = 0;
    EXPECT_EQ(Check(&expected), E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER);
    EXPECT_EQ(expected, 1u);
    ASSERT_EQ(Apply(), S_OK);
    ASSERT_EQ(Wrappings(), (std::vector<Seen>{{kWrappingKindIndirect, 4, id}}));
    ComRef<iCtlWrapping> added;
    ASSERT_EQ(wrappings_->GetAt(1, added.out()), S_OK);
    ComRef<iCtlWrappingInd> indirect;
    ASSERT_EQ(added->QueryInterface(IID_iCtlWrappingInd, reinterpret_cast<void**>(indirect.out())),
              S_OK);
    CountedString name = nullptr;
    ASSERT_EQ(indirect->GetAccessFileName(&name), S_OK);
    EXPECT_EQ(std::wstring(name), L"admins.kaf");
    CountedStringFree(name);
    EXPECT_EQ(Check(), S_OK);

    // Other flags: checked, then replaced.
    added->SetFlags(5);
    EXPECT_EQ(Check(), E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER);
    EXPECT_EQ(Apply(), S_OK);
    EXPECT_EQ(Wrappings(), (std::vector<Seen>{{kWrappingKindIndirect, 4, id}}));
    // Another referred name.
    ASSERT_EQ(wrappings_->GetAt(1, added.out()), S_OK);
    ASSERT_EQ(added->QueryInterface(IID_iCtlWrappingInd, reinterpret_cast<void**>(indirect.out())),
              S_OK);
    CountedString other = CountedStringDup(L"other.kaf");
    ASSERT_EQ(indirect->SetAccessFileName(other), S_OK);
    CountedStringFree(other);
    EXPECT_EQ(Check(), E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER);
    EXPECT_EQ(Apply(), S_OK);
    EXPECT_EQ(Check(), S_OK);
    EXPECT_EQ(wrappings_->GetCount(), 1u);
}

// Lists without accesses: an empty list changes nothing; a "none" item asks
// for no mandatory access, so existing ones go unless NeverRemoveExisting.
TEST_F(MandatoryTest, ListsWithoutAccesses) {
    ASSERT_EQ(AddPasswordAccess(service_.get(), wrappings_.p, key_.p, L"old", 0, L"pw", nullptr, 4,
                                nullptr),
              S_OK);
    ASSERT_EQ(AddPasswordAccess(service_.get(), wrappings_.p, key_.p, L"user", 0, L"pw", nullptr, 0,
                                nullptr),
              S_OK);
    uint32_t expected = 7;
    List({});
    EXPECT_EQ(Check(&expected), S_OK);
    EXPECT_EQ(expected, 0u);
    EXPECT_EQ(Apply(), S_FALSE);
    EXPECT_EQ(Direct(), S_FALSE);
    EXPECT_EQ(wrappings_->GetCount(), 2u);

    List({{L"none", L"NeverRemoveExisting=1"}});
    EXPECT_EQ(Check(), S_OK);
    EXPECT_EQ(Apply(), S_FALSE);
    EXPECT_EQ(wrappings_->GetCount(), 2u);

    List({{L"NONE", L""}});
    EXPECT_EQ(Check(), E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER);
    EXPECT_EQ(Apply(), S_OK);
    ASSERT_EQ(wrappings_->GetCount(), 1u);
    EXPECT_EQ(Wrappings()[0].flags, 0u);
}

// A file whose digest is not the pinned one never gives an access: the
// manager adds the other entries and reports the mismatch; the direct road
// stops at it. A missing file and a rejected list are reported likewise.
TEST_F(MandatoryTest, FilesThatDoNotMatchAreRefused) {
    auto tampered = Place(g_material->pem, "three.pem");
    vyntest::WriteFile(location_ + "/three.pem",
                       vyntest::ReadFile(g_material->pem) + "\n"); // still three certificates
    const auto good = Place(g_material->accessFile, "admins.kaf");
    const std::string id = AccessFileIdHex();

    List({tampered, good});
    EXPECT_EQ(Apply(), E_VQ_VQKI_MANDATORY_HASH_CHECK_FAILED);
    EXPECT_EQ(Wrappings(), (std::vector<Seen>{{kWrappingKindIndirect, 4, id}}));
    EXPECT_EQ(Check(), E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER);

    wrappings_->Clear();
    EXPECT_EQ(Direct(), E_VQ_VQKI_MANDATORY_HASH_CHECK_FAILED);
    EXPECT_EQ(wrappings_->GetCount(), 0u);
    List({good, tampered});
    EXPECT_EQ(Direct(), E_VQ_VQKI_MANDATORY_HASH_CHECK_FAILED);
    EXPECT_EQ(wrappings_->GetCount(), 1u);

    const struct {
        const char* what;
        std::pair<std::wstring, std::wstring> item;
        HRESULT status;
    } refused[] = {
        {"missing", {L"absent.pem", good.second}, E_VQ_VQKI_MANDATORY_MISSING},
        {"sha1",
         {L"three.pem", L"sha1=" + std::wstring(40, L'a')},
         E_VQ_VQKI_MANDATORY_HASH_MISSING},
        {"20-byte hash",
         {L"three.pem", L"hash=" + std::wstring(40, L'a')},
         E_VQ_VQKI_MANDATORY_HASH_MISSING},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        wrappings_->Clear();
        List({c.item});
        EXPECT_EQ(Apply(), c.status);
        EXPECT_EQ(Direct(), c.status);
        EXPECT_EQ(wrappings_->GetCount(), 0u);
    }
}

// A stale copy in the copy folder does not hide the right file at the
// location; the direct road leaves a copy of a certificate file there.
TEST_F(MandatoryTest, CopiesWithAnotherDigestAreDropped) {
    const auto item = Place(g_material->pem, "three.pem");
    vyntest::WriteFile(copies_ + "/three.pem", vyntest::ReadFile(g_material->pem) + "\n\n");
    List({item});
    EXPECT_EQ(Apply(), S_OK);
    EXPECT_EQ(Wrappings(), Certificates(5));

    wrappings_->Clear();
    unlink((copies_ + "/three.pem").c_str());
    EXPECT_EQ(Direct(), S_OK);
    EXPECT_EQ(Wrappings(), Certificates(5));
    EXPECT_EQ(Digest("sha256sum", copies_ + "/three.pem"), Digest("sha256sum", g_material->pem));
}

// Helpdesk-only entries are added by the manager and skipped by the direct
// road unless asked for; the filter leaves out entries with "noaccesslist".
TEST_F(MandatoryTest, HelpdeskOnlyEntriesAndTheFilter) {
    List({Place(g_material->pem, "three.pem", "sha256sum", ";sosonly=1")});
    EXPECT_EQ(Direct(), S_FALSE);
    EXPECT_EQ(wrappings_->GetCount(), 0u);
    EXPECT_EQ(Direct(TRUE), S_OK);
    EXPECT_EQ(Wrappings(), Certificates(0x45));
    wrappings_->Clear();
    EXPECT_EQ(Apply(), S_OK);
    EXPECT_EQ(Wrappings(), Certificates(0x45));

    wrappings_->Clear();
    List({Place(g_material->pem, "three.pem", "sha256sum", ";noaccesslist=0"),
          Place(g_material->accessFile, "admins.kaf")});
    uint32_t expected = 0;
    ComRef<iVQKI_MAND_Manager> manager = Manager(NoAccessListFilter);
    EXPECT_EQ(manager->CheckAccesses(wrappings_.p, &expected), E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER);
    EXPECT_EQ(expected, 1u);
    EXPECT_EQ(manager->ApplyAccesses(service_.get(), wrappings_.p, key_.p), S_OK);
    EXPECT_EQ(Wrappings(), (std::vector<Seen>{{kWrappingKindIndirect, 4, AccessFileIdHex()}}));
    EXPECT_EQ(manager->CheckAccesses(wrappings_.p, nullptr), S_OK);
}

TEST(MandatoryManager, CreationAndInterfaces) {
    EXPECT_EQ(CreateMandatoryManager(IID_iVQKI_MAND_Manager, nullptr), E_INVALIDARG);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateMandatoryManager(IID_iAccessFile, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    ComRef<IUnknown> unknown;
    ASSERT_EQ(CreateMandatoryManager(IID_IUnknown, reinterpret_cast<void**>(unknown.out())), S_OK);
    ComRef<iVQKI_MAND_Manager> manager;
    EXPECT_EQ(
        unknown->QueryInterface(IID_iVQKI_MAND_Manager, reinterpret_cast<void**>(manager.out())),
        S_OK);
}

} // namespace
