// The personal access as the program starts it: the start-up module fills the
// container layer's personal-access entries from the personal key, so that a
// container created through the handle API carries the user's personal key
// (its access id checked against python's MD5 of openssl's modulus) and opens
// with the user's key file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "access/wrapping.h"
#include "access/wrappings.h"
#include "config/registry.h"
#include "config/settings.h"
#include "container/kfsapi.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/startup.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

using vyntest::Bytes;
using vyntest::Wide;

// Computes the access id expected for an RSA key file. openssl prints "Modulus=" and the hex
// modulus, and the text after the first '=' goes to python. Python strips leading zero bytes,
// appends the bytes 01 00 01 and prints the MD5 hex digest, whose first 32 characters are the 16
// id bytes. If the output holds no '=', find gives npos and npos + 1 wraps to 0, so the whole
// output is passed on.
std::string PublicKeyIdHex(const std::string& keyPem) {
    const vyntest::ProcessResult modulus =
        vyntest::RunProgram({"openssl", "rsa", "-in", keyPem, "-noout", "-modulus"});
    const std::string text = modulus.output.substr(modulus.output.find('=') + 1);
    return vyntest::RunProgram({vyntest::kPython, "-c",
                                "import hashlib,sys\n"
                                "m=bytes.fromhex(sys.argv[1].strip()).lstrip(b'\\0')\n"
                                "print(hashlib.md5(m+bytes.fromhex('010001')).hexdigest())",
                                text})
        .output.substr(0, 32);
}

// Writes one value under the Misc key of the user's product root, creating the key if needed; the
// tests put PersonalKey and PersonalKeyType there before creating a container. Being void, it may
// use ASSERT_*, which on failure returns only from this helper, so the calling test goes on.
void Store(const WCHAR* name, DWORD type, const void* data, DWORD size) {
    RegKeyHandle misc;
    RegKeyInit(&misc);
    ASSERT_EQ(RegKeyCreate(&misc, kRegRootUserProduct, L"Misc", kRegAllAccess), S_OK);
    ASSERT_EQ(RegValueSet(&misc, name, type, data, size), S_OK);
    RegKeyClose(&misc);
}

// Member order matters: dir_ is declared before hives_, which takes its path. started_ is reset in
// TearDown, so the started program goes before the settings override, hives and directory are
// destroyed in reverse declaration order.
class PersonalStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test here runs openssl, so the fixture skips rather than fails when it is absent.
        if (!vyntest::HaveProgram("openssl"))
            GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";
        ASSERT_TRUE(hives_.ok());
        // Personal key mode is unfixed and switched on with both results asserted, while the
        // iteration count below is unfixed and set to 1000 without checking the results.
        ASSERT_EQ(settings_.Unfix(kSettingAllowPersonalKeyMode), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingAllowPersonalKeyMode, TRUE), S_OK);
        settings_.Unfix(kSettingPBxIterationCount);
        settings_.SetDword(kSettingPBxIterationCount, 1000);
        // The program's own start: no personal-access entries given over the
        // personal layer's.
        VynStartOptions options = vyntest::StartedVyn::TestOptions();
        options.personalServices = &none_;
        // The start status is asserted at once, so a failed start ends SetUp before any test body
        // runs.
        started_.reset(new vyntest::StartedVyn(options));
        ASSERT_EQ(started_->status(), S_OK);
    }
    void TearDown() override { started_.reset(); }

    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    // Value-initialized with {}, so every entry pointer is null when handed to the start.
    KfsPersonalServices none_ = {};
    std::unique_ptr<vyntest::StartedVyn> started_;
};

// Both entries are set and differ from those of ScriptedKfsUser::Personal(), so they are not the
// scripted user's; RatePasswordStrength only has to be non-null.
TEST_F(PersonalStartTest, TheStartFillsThePersonalEntries) {
    const KfsPersonalServices* personal = GetKfsPersonalServices();
    ASSERT_NE(personal->CreatePAK, nullptr);
    ASSERT_NE(personal->AddMandatoryMembers, nullptr);
    EXPECT_NE(personal->CreatePAK, vyntest::ScriptedKfsUser::Personal().CreatePAK);
    EXPECT_NE(personal->AddMandatoryMembers,
              vyntest::ScriptedKfsUser::Personal().AddMandatoryMembers);
    EXPECT_NE(personal->RatePasswordStrength, nullptr);
}

// A user whose personal key is a certificate: the new container holds that
// certificate's access and nothing else, and the key file opens it.
TEST_F(PersonalStartTest, ANewContainerCarriesThePersonalKey) {
    // The helper leaves the DER certificate and its key file in dir_ under the given base name;
    // the openssl steps below read them as the .der and .key files.
    const Bytes certificate = vyntest::MakeSelfSignedCertificate(
        dir_, "alice", "/CN=Alice",
        {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
         "keyUsage=critical,keyEncipherment,digitalSignature"});
    ASSERT_FALSE(certificate.empty());
    // The PEM copy only feeds pkcs12 -export, which writes the key file protected by "pw" that the
    // reopen at the end uses.
    ASSERT_EQ(vyntest::RunProgram({"openssl", "x509", "-inform", "DER", "-in",
                                   dir_.file("alice.der"), "-out", dir_.file("alice.pem")})
                  .exitCode,
              0);
    ASSERT_EQ(vyntest::RunProgram({"openssl", "pkcs12", "-export", "-legacy", "-inkey",
                                   dir_.file("alice.key"), "-in", dir_.file("alice.pem"), "-name",
                                   "alice", "-passout", "pass:pw", "-out", dir_.file("alice.p12")})
                  .exitCode,
              0);
    // sizeof type is 4 bytes, matching the DWORD registry type it is stored with.
    const DWORD type = 2;
    Store(L"PersonalKey", kRegTypeBinary, certificate.data(),
          static_cast<DWORD>(certificate.size()));
    Store(L"PersonalKeyType", kRegTypeDword, &type, sizeof type);

    const std::string path = dir_.file("new.vyn");
    ContainerHandle handle = nullptr;
    ASSERT_EQ(CreateContainerHandle(Wide(path).c_str(), 0, nullptr, &handle), S_OK);
    // Passes when no prompt was recorded or the last recorded prompt never ran.
    EXPECT_TRUE(started_->user().prompts.empty() ||
                !started_->user().prompts.back().ran); // a certificate key asks nothing
    ComRef<iCtlWrappings> wrappings;
    ASSERT_EQ(GetContainerWrappings(handle, &wrappings.p), S_OK);
    // Exactly one access. GetAt counts from 1 here, as the second test's index 2 out of a count of
    // 2 also shows.
    ASSERT_EQ(wrappings->GetCount(), 1u);
    ComRef<iCtlWrapping> wrapping;
    ASSERT_EQ(wrappings->GetAt(1, &wrapping.p), S_OK);
    GUID id{};
    ASSERT_EQ(wrapping->GetId(&id), S_OK);
    // A GUID is 16 bytes, so its hex has 32 characters, the same length PublicKeyIdHex keeps.
    EXPECT_EQ(vyntest::Hex(&id, sizeof id), PublicKeyIdHex(dir_.file("alice.key")));
    EXPECT_EQ(wrapping->GetType(), kWrappingKindCertificate);
    // The handle is closed first. The reopen then uses kOpenWithKey with the .p12 path and "pw",
    // so it shows the key file alone opens the new container.
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);

    ASSERT_EQ(OpenContainerHandle(Wide(path).c_str(), kOpenWithKey,
                                  Wide(dir_.file("alice.p12")).c_str(), L"pw", nullptr, nullptr,
                                  &handle),
              S_OK);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// A policy list naming a certificate file pinned by its sha256sum digest: the
// new container holds the personal key's access and the mandatory one, a
// recovery access; the same list with another digest refuses the container.
TEST_F(PersonalStartTest, ANewContainerGetsTheMandatoryAccesses) {
    // Two certificates are made. The personal one goes to the registry, with no PersonalKeyType
    // stored, and only the recovery one is written into the access-files location.
    const Bytes personal = vyntest::MakeSelfSignedCertificate(
        dir_, "carol", "/CN=Carol",
        {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
         "keyUsage=critical,keyEncipherment,digitalSignature"});
    const Bytes recovery = vyntest::MakeSelfSignedCertificate(
        dir_, "recovery", "/CN=Recovery",
        {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
         "keyUsage=critical,keyEncipherment,digitalSignature"});
    ASSERT_FALSE(personal.empty());
    ASSERT_FALSE(recovery.empty());
    Store(L"PersonalKey", kRegTypeBinary, personal.data(), static_cast<DWORD>(personal.size()));
    const std::string location = dir_.file("location");
    ASSERT_EQ(mkdir(location.c_str(), 0700), 0);
    vyntest::WriteFile(location + "/recovery.cer", recovery);
    // sha256sum prints the hex digest first, so its first 64 characters are the pin of the
    // accepted case.
    const std::string digest =
        vyntest::RunProgram({"sha256sum", location + "/recovery.cer"}).output.substr(0, 64);
    // All four policy settings are unfixed before the lists and both locations are changed; the
    // locations point into dir_.
    for (uint32_t index : {kSettingMandatoryMembers, kSettingMandatoryMembersForVyn,
                           kSettingAccessFilesLocation, kSettingAccessFilesCacheLocation})
        ASSERT_EQ(settings_.Unfix(index), S_OK);
    settings_.SetString(kSettingAccessFilesLocation, Wide(location).c_str());
    settings_.SetString(kSettingAccessFilesCacheLocation, Wide(dir_.file("copies")).c_str());
    const struct {
        std::string pin;
        HRESULT status;
    } cases[] = {{digest, S_OK}, {std::string(64, '0'), E_VQ_VQKI_MANDATORY_HASH_CHECK_FAILED}};
    int index = 0;
    for (const auto& c : cases) {
        ++index;
        // Each case removes both lists before adding its one item, so the second case's lists hold
        // only the zero pin.
        for (uint32_t setting : {kSettingMandatoryMembers, kSettingMandatoryMembersForVyn}) {
            settings_.Remove(setting);
            ASSERT_EQ(
                settings_.AddListItem(setting, L"recovery.cer", Wide("sha256=" + c.pin).c_str()),
                S_OK);
        }
        // Named by the case, not by its pin: a real digest may begin with '0' too.
        const std::string path = dir_.file("mandatory" + std::to_string(index) + ".vyn");
        ContainerHandle handle = nullptr;
        // Creation must return exactly the case's status. On failure the handle must stay null and
        // the case ends there.
        ASSERT_EQ(CreateContainerHandle(Wide(path).c_str(), 0, nullptr, &handle), c.status);
        if (FAILED(c.status)) {
            EXPECT_EQ(handle, nullptr);
            continue;
        }
        ComRef<iCtlWrappings> wrappings;
        ASSERT_EQ(GetContainerWrappings(handle, &wrappings.p), S_OK);
        // Two accesses: the personal key at index 1 and the mandatory recovery access at index 2,
        // whose id must be that of recovery.key.
        ASSERT_EQ(wrappings->GetCount(), 2u);
        ComRef<iCtlWrapping> mandatory;
        ASSERT_EQ(wrappings->GetAt(2, &mandatory.p), S_OK);
        GUID id{};
        ASSERT_EQ(mandatory->GetId(&id), S_OK);
        EXPECT_EQ(vyntest::Hex(&id, sizeof id), PublicKeyIdHex(dir_.file("recovery.key")));
        EXPECT_EQ(mandatory->GetFlags(), 5u);
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    }
}

// Without a personal key and without the wizard that makes one, no container
// is created; a policy list of mandatory accesses that cannot be applied
// (here a file that is nowhere to be found) refuses the container too.
TEST_F(PersonalStartTest, NoContainerWithoutThePersonalKeyOrTheMandatoryAccesses) {
    ContainerHandle handle = nullptr;
    const std::string path = dir_.file("refused.vyn");
    // With no PersonalKey stored yet, creation answers E_NOTIMPL and leaves the handle null.
    EXPECT_EQ(CreateContainerHandle(Wide(path).c_str(), 0, nullptr, &handle), E_NOTIMPL);
    EXPECT_EQ(handle, nullptr);

    const Bytes certificate = vyntest::MakeSelfSignedCertificate(
        dir_, "bob", "/CN=Bob",
        {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
         "keyUsage=critical,keyEncipherment,digitalSignature"});
    ASSERT_FALSE(certificate.empty());
    Store(L"PersonalKey", kRegTypeBinary, certificate.data(),
          static_cast<DWORD>(certificate.size()));
    // Only the two mandatory lists are unfixed; this test sets no access-files location and writes
    // no admin.kaf. Creation therefore fails with E_VQ_VQKI_MANDATORY_MISSING rather than a
    // hash-check error.
    ASSERT_EQ(settings_.Unfix(kSettingMandatoryMembers), S_OK);
    ASSERT_EQ(settings_.Unfix(kSettingMandatoryMembersForVyn), S_OK);
    for (uint32_t setting : {kSettingMandatoryMembers, kSettingMandatoryMembersForVyn})
        ASSERT_EQ(settings_.AddListItem(setting, L"admin.kaf",
                                        L"sha256=9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822C"
                                        L"D15D6C15B0F00A08"),
                  S_OK);
    EXPECT_EQ(CreateContainerHandle(Wide(path).c_str(), 0, nullptr, &handle),
              E_VQ_VQKI_MANDATORY_MISSING);
    EXPECT_EQ(handle, nullptr);
}

} // namespace
