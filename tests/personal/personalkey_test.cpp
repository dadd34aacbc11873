// The personal key: its store (checked against sha1sum and the registry
// values), its id (against MD5 of openssl's modulus computed by python), the
// key-file copy and its modes, the history, the certificate-key test with
// SoftHSM token keys, password keys, the first accesses of a new container,
// and the descriptor records with the key file's restore.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "config/registry.h"
#include "config/settings.h"
#include "personal/PersonalDescriptor.h"
#include "personal/PersonalKey.h"
#include "personal/internal/pak.h"
#include "personal/internal/syncclock.h"
#include "runtime/catalogue.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/kfs_user.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/softhsm.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

using vyntest::Bytes;
using vyntest::Wide;

// Expands to a bare if statement, so each use stands as a full statement ending in a semicolon.
// The Holder objects built before it have already tried to run openssl; their ok flag is then
// simply false, and the skip happens before any assertion on it.
#define NEED_OPENSSL()                                                                             \
    if (!vyntest::HaveProgram("openssl") || !vyntest::HaveProgram("sha1sum"))                      \
    GTEST_SKIP() << "openssl or sha1sum is missing (scripts/install-deps installs them)"

// Extensions given to every generated certificate, here and for the SoftHSM imports: a non-CA end
// certificate whose key may encipher keys and sign.
const std::vector<std::string> kEndExtensions = {
    "-addext", "basicConstraints=critical,CA:FALSE", "-addext",
    "keyUsage=critical,keyEncipherment,digitalSignature"};

// A self-signed certificate with its key and a PKCS #12 file (password "pw").
struct Holder {
    // Held by reference, so a Holder must not outlive the TempDir it was built in; der(), key()
    // and pfx() all name files inside it.
    const vyntest::TempDir& dir;
    std::string name;
    Bytes certificate;
    // True only when the DER certificate came back non-empty and both openssl steps exited with 0.
    // The && chain stops at the first failure, so a failed PEM conversion skips the PKCS #12
    // export.
    bool ok = false;
    Holder(const vyntest::TempDir& d, const std::string& n, const std::string& subject)
        : dir(d), name(n) {
        // The DER and key files that der() and key() name are expected to be in dir once this
        // returns; the PEM and PKCS #12 steps below read them.
        certificate = vyntest::MakeSelfSignedCertificate(dir, name, subject, kEndExtensions);
        // The DER certificate is first turned into PEM because the pkcs12 export reads it with
        // -in. The export bundles it with the private key under the holder's name and the password
        // "pw" that LoadPfx later passes to the service.
        ok = !certificate.empty() &&
             vyntest::RunProgram({"openssl", "x509", "-inform", "DER", "-in", der(), "-out",
                                  dir.file(name + ".pem")})
                     .exitCode == 0 &&
             vyntest::RunProgram({"openssl", "pkcs12", "-export", "-legacy", "-inkey", key(), "-in",
                                  dir.file(name + ".pem"), "-name", name, "-passout", "pass:pw",
                                  "-out", pfx()})
                     .exitCode == 0;
    }
    std::string der() const { return dir.file(name + ".der"); }
    std::string key() const { return dir.file(name + ".key"); }
    std::string pfx() const { return dir.file(name + ".p12"); }
};

// The public-key id as the outside tools give it: MD5 over the modulus from
// `openssl rsa -modulus` and the exponent, computed by python's hashlib.
std::string PublicKeyIdHex(const std::string& keyPem) {
    // openssl prints one line of the form "Modulus=<hex>".
    const vyntest::ProcessResult modulus =
        vyntest::RunProgram({"openssl", "rsa", "-in", keyPem, "-noout", "-modulus"});
    // Keeps the hex after the '='. When no '=' is found, find gives npos and npos + 1 wraps to 0,
    // so the whole output is used.
    const std::string text = modulus.output.substr(modulus.output.find('=') + 1);
    // The python one-liner strips whitespace, parses the hex, drops leading zero bytes, appends
    // the fixed exponent bytes 01 00 01 (65537) and prints the MD5 hex digest. The id therefore
    // matches only keys whose public exponent is 65537.
    const vyntest::ProcessResult digest =
        vyntest::RunProgram({vyntest::kPython, "-c",
                             "import hashlib,sys\n"
                             "m=bytes.fromhex(sys.argv[1].strip()).lstrip(b'\\0')\n"
                             "print(hashlib.md5(m+bytes.fromhex('010001')).hexdigest())",
                             text});
    // An MD5 digest is 16 bytes, so its first 32 hex characters are the whole id, the same length
    // GuidHex gives for a GUID.
    return digest.output.substr(0, 32);
}

std::string Sha1sum(const std::string& path) {
    // sha1sum prints the digest and then the file name; a SHA-1 digest is 20 bytes, or 40 hex
    // characters.
    return vyntest::RunProgram({"sha1sum", path}).output.substr(0, 40);
}

std::string GuidHex(const GUID& id) {
    // Hex of the GUID's bytes in memory order, so it compares directly with the MD5 hex above
    // without any reordering of GUID fields.
    return vyntest::Hex(&id, sizeof id);
}

std::string Text(CountedString text) {
    // A null counted string gives "". Otherwise exactly CountedStringLen characters are taken, so
    // the narrowing does not depend on a terminator.
    return text != nullptr ? vyntest::Narrow(std::wstring(text, CountedStringLen(text))) : "";
}

// A value of the current user's product key (empty when absent).
Bytes ReadValue(const WCHAR* key, const WCHAR* name) {
    // The value is read as binary whatever its registry type. The result is empty when the key
    // cannot be opened or the value is missing, which the tests use to assert that nothing was
    // written.
    RegKeyHandle handle;
    RegKeyInit(&handle);
    Bytes out;
    if (SUCCEEDED(RegKeyOpen(&handle, kRegRootUserProduct, key, kRegRead))) {
        void* data = nullptr;
        DWORD type = 0, size = 0;
        if (SUCCEEDED(RegValueGetBinary(&handle, name, &type, &data, &size)))
            out.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        // RegValueGetBinary allocates the data. It is released with free on both paths, and data
        // stays null when the read fails.
        free(data);
    }
    RegKeyClose(&handle);
    return out;
}

std::wstring ReadString(const WCHAR* key, const WCHAR* name) {
    // Interprets the raw value as WCHARs. An odd trailing byte is dropped by the integer division,
    // and any trailing NULs are trimmed so stored strings compare equal to literals.
    const Bytes bytes = ReadValue(key, name);
    std::wstring out(reinterpret_cast<const WCHAR*>(bytes.data()), bytes.size() / sizeof(WCHAR));
    while (!out.empty() && out.back() == 0)
        out.pop_back();
    return out;
}

// ASSERT_* in a void helper ends only this helper on failure; the calling test continues and fails
// later on the missing value. RegKeyCreate also creates the key path when it does not exist.
void WriteValue(const WCHAR* key, const WCHAR* name, DWORD type, const void* data, DWORD size) {
    RegKeyHandle handle;
    RegKeyInit(&handle);
    ASSERT_EQ(RegKeyCreate(&handle, kRegRootUserProduct, key, kRegAllAccess), S_OK);
    ASSERT_EQ(RegValueSet(&handle, name, type, data, size), S_OK);
    RegKeyClose(&handle);
}

mode_t ModeOf(const std::string& path) {
    struct stat info = {};
    // Keeps the permission, setuid, setgid and sticky bits. A path that cannot be stat'ed gives 0,
    // so a missing file never equals 0600 or 0700.
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Reaches the CPAK object behind the interface by querying kNullIid. The extra reference the query
// adds is released at once, so the returned pointer is only valid while the caller's reference
// lives. The query must succeed, because object is dereferenced without a check.
CPAK* Pak(iVQUserAccessKey* key) {
    CPAK* object = nullptr;
    key->QueryInterface(kNullIid, reinterpret_cast<void**>(&object));
    object->Release(); // the caller's reference keeps it
    return object;
}

class PersonalKeyTest : public ::testing::Test {
protected:
    // Each test runs on private registry hives. The personal-key mode is unfixed and switched on
    // so that ReplaceKey and Create are allowed. The PBx iteration count is set to 1000, and the
    // results of those two calls are not checked.
    void SetUp() override {
        ASSERT_TRUE(hives_.ok());
        ASSERT_EQ(settings_.Unfix(kSettingAllowPersonalKeyMode), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingAllowPersonalKeyMode, TRUE), S_OK);
        settings_.Unfix(kSettingPBxIterationCount);
        settings_.SetDword(kSettingPBxIterationCount, 1000);
        ASSERT_EQ(service_.status(), S_OK);
        // key_ is created but not Init'ed; each test calls Init itself and checks its result
        // (S_FALSE on the empty store).
        ASSERT_EQ(CreatePAK(nullptr, &key_.p), S_OK);
    }
    IVQCA* service() const { return service_.get(); }
    std::string folder() const { return hives_.home() + "/.tolva/personalaccess"; }
    // Opens the holder's PKCS #12 file with the password "pw". The handle is returned only when
    // exactly one key came back, otherwise 0. The array is freed, while the handle itself stays
    // held by the service for the rest of the test.
    KEY_HANDLE LoadPfx(const Holder& holder) {
        KEY_HANDLE* handles = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(service()->LoadKeyFile(Wide(holder.pfx()).c_str(), L"pw", &handles, &count),
                  S_OK);
        const KEY_HANDLE handle = count == 1 ? handles[0] : 0;
        free(handles);
        return handle;
    }

    // Members are constructed in declaration order, so dir_ exists before hives_ takes its path.
    // They are destroyed in reverse, so key_ and the service go before the hives and the
    // directory.
    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    vyntest::CryptoService service_;
    vyntest::ScriptedKfsUser user_;
    ComRef<iVQUserAccessKey> key_;
};

// ===================================================================
// Loading what the store holds
// ===================================================================

TEST_F(PersonalKeyTest, LoadingTheStore) {
    vyntest::TempDir certs;
    Holder alice(certs, "alice", "/CN=Alice");
    // The Holder is built first because it needs certs, and a skip leaves its files unused.
    NEED_OPENSSL();
    ASSERT_TRUE(alice.ok);
    // The PersonalKeyType codes written below: 1 marks a password wrapping and 2 a certificate,
    // matching the kinds the cases expect.
    const DWORD password = 1, certificate = 2;
    const uint8_t junk[] = {1, 2, 3, 4, 5, 6};
    // One byte short of the eight-byte saved time that ReplaceKey writes.
    const uint8_t shortTime[7] = {};
    struct Case {
        const char* what;
        std::function<void()> store;
        HRESULT init;
        BOOL present;
        uint32_t kind;
    };
    // The cases trace how Init reads the store. A type alone still sets the kind (1) but gives
    // S_FALSE. A key without a type counts as a certificate (kind 2). Bytes that parse as neither
    // a certificate nor a wrapping fail with E_VQ_VQUA_INVALID_PERSONAL_KEY while keeping the
    // kind. A seven-byte saved time is ignored, leaving the key loaded with no time.
    const Case cases[] = {
        {"nothing stored", [] {}, S_FALSE, FALSE, 0},
        {"a type without a key",
         [&] { WriteValue(L"Misc", L"PersonalKeyType", kRegTypeDword, &password, 4); }, S_FALSE,
         FALSE, 1},
        {"a key without a type is a certificate",
         [&] {
             WriteValue(L"Misc", L"PersonalKey", kRegTypeBinary, alice.certificate.data(),
                        static_cast<DWORD>(alice.certificate.size()));
         },
         S_OK, TRUE, 2},
        {"a key without a type that is no certificate",
         [&] { WriteValue(L"Misc", L"PersonalKey", kRegTypeBinary, junk, sizeof junk); },
         E_VQ_VQUA_INVALID_PERSONAL_KEY, FALSE, 2},
        {"a password type over bytes that are no wrapping",
         [&] {
             WriteValue(L"Misc", L"PersonalKey", kRegTypeBinary, junk, sizeof junk);
             WriteValue(L"Misc", L"PersonalKeyType", kRegTypeDword, &password, 4);
         },
         E_VQ_VQUA_INVALID_PERSONAL_KEY, FALSE, 1},
        {"a saved time of seven bytes is not read",
         [&] {
             WriteValue(L"Misc", L"PersonalKey", kRegTypeBinary, alice.certificate.data(),
                        static_cast<DWORD>(alice.certificate.size()));
             WriteValue(L"Misc", L"PersonalKeyType", kRegTypeDword, &certificate, 4);
             WriteValue(L"Misc", L"PersonalKeySaved", kRegTypeBinary, shortTime, sizeof shortTime);
         },
         S_OK, TRUE, 2},
    };
    // All three values are deleted before each case so that nothing one case stored leaks into the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegDeleteValueAt(kRegRootUserProduct, L"Misc", L"PersonalKey");
        RegDeleteValueAt(kRegRootUserProduct, L"Misc", L"PersonalKeyType");
        RegDeleteValueAt(kRegRootUserProduct, L"Misc", L"PersonalKeySaved");
        c.store();
        // A fresh object per case, so Init always reads the store just written and not a state
        // left by an earlier load.
        ComRef<iVQUserAccessKey> key;
        ASSERT_EQ(CreatePAK(nullptr, &key.p), S_OK);
        EXPECT_EQ(key->Init(), c.init);
        EXPECT_EQ(key->IsPresent(), c.present);
        EXPECT_EQ(key->GetKeyKind(), c.kind);
        // No case stores a valid eight-byte time, so every load, the successful ones included,
        // reports kPersonalTimeNotSet.
        EXPECT_EQ(key->GetKeyTime(), kPersonalTimeNotSet);
        CountedString name = nullptr;
        // A load that failed leaves the object unloaded.
        EXPECT_EQ(key->GetPath(&name),
                  c.present ? S_OK : (SUCCEEDED(c.init) ? E_UNEXPECTED : E_NOT_INITIALIZED));
        CountedStringFree(name);
    }
}

// ===================================================================
// Replacing the key with a key-file key: store, id, key-file copy, history
// ===================================================================

TEST_F(PersonalKeyTest, AKeyFileKeyBecomesThePersonalKey) {
    vyntest::TempDir certs;
    Holder alice(certs, "alice", "/CN=Alice"), bob(certs, "bob", "/CN=Bob");
    NEED_OPENSSL();
    ASSERT_TRUE(alice.ok && bob.ok);
    // The source is made 0644 so that the copy's 0600 checked below comes from the copy step and
    // cannot be inherited from the source.
    ASSERT_EQ(chmod(alice.pfx().c_str(), 0644), 0);
    EXPECT_EQ(key_->Init(), S_FALSE);

    const KEY_HANDLE aliceKey = LoadPfx(alice);
    ASSERT_NE(aliceKey, 0u);
    // Replacing with just a key handle derives everything from the key: its certificate, the name
    // from the subject CN ("Alice"), and the id as the MD5 over the modulus and exponent.
    ASSERT_EQ(key_->ReplaceKey(service(), aliceKey, nullptr, 0, FALSE), S_OK);
    EXPECT_EQ(key_->GetKeyKind(), kPersonalKeyCertificate);
    EXPECT_EQ(key_->GetAccessKindCode(), kKindCodeKeyCertificate);
    GUID id{};
    CountedString name = nullptr;
    ASSERT_EQ(key_->GetKeyIdentity(&name, &id), S_OK);
    EXPECT_EQ(Text(name), "Alice");
    CountedStringFree(name);
    EXPECT_EQ(GuidHex(id), PublicKeyIdHex(alice.key()));

    // The store: the certificate, its type, its SHA-1 as sha1sum gives it.
    EXPECT_EQ(ReadValue(L"Misc", L"PersonalKey"), alice.certificate);
    // The type is a little-endian DWORD 2, the certificate code.
    EXPECT_EQ(ReadValue(L"Misc", L"PersonalKeyType"), Bytes({2, 0, 0, 0}));
    EXPECT_EQ(vyntest::Hex(ReadValue(L"Misc", L"PersonalKeyChecksum")), Sha1sum(alice.der()));
    // The saved time is eight raw bytes, and memcpy reads it back in host order to compare with
    // GetKeyTime.
    const Bytes saved = ReadValue(L"Misc", L"PersonalKeySaved");
    ASSERT_EQ(saved.size(), 8u);
    uint64_t savedTime = 0;
    memcpy(&savedTime, saved.data(), 8);
    EXPECT_EQ(key_->GetKeyTime(), savedTime);

    // The key file's private copy: folder 0700, file 0600, remembered.
    const std::string copy = folder() + "/alice.p12";
    EXPECT_EQ(ModeOf(folder()), 0700u);
    EXPECT_EQ(ModeOf(copy), 0600u);
    EXPECT_EQ(vyntest::ReadFileBytes(copy), vyntest::ReadFileBytes(alice.pfx()));
    EXPECT_EQ(ReadString(L"Misc", L"PersonalPfxName"), L"alice.p12");
    WCHAR* idText = FormatGuidAlloc(id);
    // The per-key record lives under LastKas/<id formatted as a GUID string> and holds the full
    // path of the copy.
    EXPECT_EQ(ReadString((std::wstring(L"LastKas/") + idText).c_str(), L"KeyFile"), Wide(copy));
    free(idText);
    WCHAR* path = nullptr;
    EXPECT_EQ(key_->GetKeyFilePath(&path), S_OK);
    EXPECT_EQ(vyntest::Take(path), Wide(copy));

    // The same key again writes nothing.
    ASSERT_EQ(key_->ReplaceKey(service(), aliceKey, nullptr, 0, FALSE), S_OK);
    EXPECT_EQ(ReadValue(L"Misc", L"PersonalKeySaved"), saved);
    EXPECT_TRUE(ReadValue(L"Misc", L"PreviousPersonalKey").empty());

    // Another key moves the first into the history.
    const KEY_HANDLE bobKey = LoadPfx(bob);
    ASSERT_NE(bobKey, 0u);
    ASSERT_EQ(key_->ReplaceKey(service(), bobKey, nullptr, 0, FALSE), S_OK);
    EXPECT_EQ(ReadValue(L"Misc", L"PersonalKey"), bob.certificate);
    EXPECT_EQ(ReadValue(L"Misc", L"PreviousPersonalKey"), alice.certificate);
    EXPECT_EQ(ReadString(L"Misc", L"PreviousPersonalPfxName"), L"alice.p12");
    EXPECT_EQ(ReadString(L"Misc", L"PersonalPfxName"), L"bob.p12");
    uint32_t count = 0;
    ASSERT_EQ(key_->LoadHistory(&count), S_OK);
    EXPECT_EQ(count, 1u); // the history value equal to PreviousPersonalKey is not repeated
    ComRef<iVQUserAccessKey> item;
    // Index 0 is the only entry; its identity is Alice's public-key id, so the history item is a
    // full key object, not just a blob.
    ASSERT_EQ(key_->GetHistoryItem(0, &item.p), S_OK);
    GUID itemId{};
    ASSERT_EQ(item->GetKeyIdentity(nullptr, &itemId), S_OK);
    EXPECT_EQ(GuidHex(itemId), PublicKeyIdHex(alice.key()));
    ComRef<iVQUserAccessKey> none;
    EXPECT_EQ(key_->GetHistoryItem(1, &none.p), E_NO_MORE_ITEMS);
    GUID* ids = nullptr;
    // The id array is allocated by the call and freed with free.
    ASSERT_EQ(key_->GetAccessHistory(&ids, &count), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(GuidHex(ids[0]), PublicKeyIdHex(alice.key()));
    free(ids);

    // A clone keeps the key but not the key-file name.
    ComRef<iVQUserAccess> clone;
    // The clone reports the same kind but S_FALSE and a null path for the key file, because the
    // key-file name stays with the original object.
    ASSERT_EQ(key_->Clone(&clone.p), S_OK);
    EXPECT_EQ(clone->GetKeyKind(), kPersonalKeyCertificate);
    EXPECT_EQ(clone->GetKeyFilePath(&path), S_FALSE);
    EXPECT_EQ(path, nullptr);
}

// A certificate stored while the object already holds it writes nothing,
// and a stored key of four bytes or fewer is not kept in the history.
TEST_F(PersonalKeyTest, SavingWithoutChecksumAndTinyKeys) {
    vyntest::TempDir certs;
    Holder alice(certs, "alice", "/CN=Alice");
    NEED_OPENSSL();
    ASSERT_TRUE(alice.ok);
    const uint8_t tiny[] = {1, 2, 3, 4};
    // A four-byte value stands in the store before the save; by the rule above it must not reach
    // PreviousPersonalKey.
    WriteValue(L"Misc", L"PersonalKey", kRegTypeBinary, tiny, sizeof tiny);
    // Turns key-file copies off through a reserved setting; the CopyKeyFileToPersonalFolder call
    // at the end depends on it.
    ASSERT_EQ(settings_.SetReserved(kReservedDisableKeyFileCopy, L"1"), S_OK);
    CountedString der = CountedStringAllocBytes(alice.certificate.data(), alice.certificate.size());
    // Setting isLoaded directly lets SavePersonalKey run against an object that was never Init'ed.
    // The store's tiny value is then what the save replaces.
    CPAK* object = Pak(key_.p);
    object->isLoaded = TRUE;
    ASSERT_EQ(personal::SavePersonalKey(object, 2, der, nullptr), S_OK);
    EXPECT_TRUE(ReadValue(L"Misc", L"PreviousPersonalKey").empty());
    // Init now loads the certificate just saved, so the object holds the same key that the next
    // save offers.
    ASSERT_EQ(key_->Init(), S_OK);
    // Without the checksum and saved time, the second save is judged against the certificate the
    // object holds. It writes nothing, which the empty PersonalKeySaved shows.
    RegDeleteValueAt(kRegRootUserProduct, L"Misc", L"PersonalKeyChecksum");
    RegDeleteValueAt(kRegRootUserProduct, L"Misc", L"PersonalKeySaved");
    ASSERT_EQ(personal::SavePersonalKey(object, 2, der, nullptr), S_OK);
    EXPECT_TRUE(ReadValue(L"Misc", L"PersonalKeySaved").empty());
    CountedStringFree(der);

    // Key-file copies switched off: nothing copied, nothing written.
    CountedString copy = nullptr;
    // An arbitrary id; with copies off it is never used to name a LastKas record.
    const GUID id = {1, 2, 3, {4}};
    EXPECT_EQ(CopyKeyFileToPersonalFolder(Wide(alice.pfx()).c_str(), &id, &copy), S_FALSE);
    EXPECT_EQ(copy, nullptr);
    // The LastKas key holds no KeyFile value either, so the disabled copy writes no registry
    // trace.
    EXPECT_TRUE(ReadValue(L"LastKas", L"KeyFile").empty());
}

// The history is the one key "Misc\PersonalKeyHistory" of the product key
// (a backslash path names one key, as "Misc\PersonalKafAccHist" does). A
// history left in a key "PersonalKeyHistory" inside "Misc" moves into it at
// the first reader or writer, and the nested key goes.
TEST_F(PersonalKeyTest, TheHistoryIsOneKeyAndANestedOneMovesIntoIt) {
    // The backslash form is one key name under the product key. The slash form is the nested key
    // "PersonalKeyHistory" inside "Misc", which every touch below must dissolve.
    const WCHAR kOneKey[] = L"Misc\\PersonalKeyHistory";
    const WCHAR kNested[] = L"Misc/PersonalKeyHistory";
    // The blobs differ in their first byte and length, so the sorted comparisons can tell them
    // apart.
    const Bytes current = {0x31, 1, 1}, older = {0x32, 2, 2, 2}, oldest = {0x33, 3};
    const Bytes replaced = {0x34, 4, 4, 4, 4};
    auto exists = [](const WCHAR* path) {
        RegKeyHandle handle;
        RegKeyInit(&handle);
        const bool found = SUCCEEDED(RegKeyOpen(&handle, kRegRootUserProduct, path, kRegRead));
        RegKeyClose(&handle);
        return found;
    };
    // The values of a key, sorted.
    auto values = [](const WCHAR* path) {
        std::vector<Bytes> found;
        RegKeyHandle handle;
        RegKeyInit(&handle);
        if (SUCCEEDED(RegKeyOpen(&handle, kRegRootUserProduct, path, kRegRead))) {
            WCHAR* name = nullptr;
            DWORD type = 0;
            for (DWORD i = 0; SUCCEEDED(RegKeyEnumValue(&handle, i, &name, &type)); ++i) {
                void* data = nullptr;
                DWORD size = 0;
                if (SUCCEEDED(RegValueGetBinary(&handle, name, &type, &data, &size)))
                    found.emplace_back(static_cast<uint8_t*>(data),
                                       static_cast<uint8_t*>(data) + size);
                free(data);
                free(name);
                name = nullptr;
            }
        }
        RegKeyClose(&handle);
        std::sort(found.begin(), found.end());
        return found;
    };
    // Adds a blob to the history through the free function with a null object and type 1. The
    // counted copy is freed here whatever the result.
    auto addToHistory = [](const Bytes& blob) {
        CountedString counted = CountedStringAllocBytes(blob.data(), blob.size());
        const HRESULT hr = personal::AddPersonalKeyHistory(nullptr, 1, counted, nullptr);
        CountedStringFree(counted);
        return hr;
    };
    // Marked loaded so that GetHistoryBlobs in the first case runs on this object without an Init.
    CPAK* object = Pak(key_.p);
    object->isLoaded = TRUE;

    // A replaced key is written into the one key ("Misc" exists already).
    WriteValue(L"Misc", L"PersonalPfxName", kRegTypeString, L"", sizeof(WCHAR));
    ASSERT_EQ(addToHistory(current), S_OK);
    EXPECT_TRUE(exists(kOneKey));
    EXPECT_FALSE(exists(kNested));
    EXPECT_EQ(values(kOneKey), std::vector<Bytes>({current}));

    struct Case {
        const char* what;
        std::function<void()> touch;
        std::vector<Bytes> after;
    };
    // Each case is one kind of first access (a blob read, a history load, a write). After any of
    // them the nested key is gone and its two values sit beside the one already in the single key.
    const Case cases[] = {
        {"read as blobs",
         [&] {
             CountedString* blobs = nullptr;
             uint32_t count = 0;
             ASSERT_EQ(object->GetHistoryBlobs(&blobs, &count), S_OK);
             EXPECT_EQ(count, 3u);
             personal::FreeBlobArray(blobs, count);
         },
         {current, older, oldest}},
        {"loaded as the history",
         [&] {
             uint32_t count = 0;
             ASSERT_EQ(key_->LoadHistory(&count), S_OK);
             EXPECT_EQ(count, 3u); // the previous key once, then the two moved
         },
         {current, older, oldest}},
        {"written by the next replaced key",
         [&] { ASSERT_EQ(addToHistory(replaced), S_OK); },
         {current, older, oldest, replaced}},
    };
    // Every case starts from the same layout: the single key is deleted with its subtree and
    // refilled with current, while older and oldest go into the nested key. The value-name
    // suffixes differ, so the merged values do not collide.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegKeyHandle product;
        RegKeyInit(&product);
        ASSERT_EQ(RegKeyOpen(&product, kRegRootUserProduct, nullptr, kRegAllAccess), S_OK);
        RegKeyDeleteTree(&product, kOneKey);
        RegKeyClose(&product);
        WriteValue(kOneKey, L"PreviousPersonalKey-now-1", kRegTypeBinary, current.data(),
                   static_cast<DWORD>(current.size()));
        WriteValue(kNested, L"PreviousPersonalKey-then-1", kRegTypeBinary, older.data(),
                   static_cast<DWORD>(older.size()));
        WriteValue(kNested, L"PreviousPersonalKey-long-ago-2", kRegTypeBinary, oldest.data(),
                   static_cast<DWORD>(oldest.size()));
        c.touch();
        EXPECT_FALSE(exists(kNested));
        std::vector<Bytes> expected = c.after;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(values(kOneKey), expected);
        // Read again, the history is the same.
        uint32_t count = 0;
        // A second load after the move counts the same number of entries, so the merge does not
        // duplicate anything.
        ASSERT_EQ(key_->LoadHistory(&count), S_OK);
        EXPECT_EQ(count, expected.size());
    }
}

// ===================================================================
// The certificate-key test with token keys
// ===================================================================

TEST(PersonalKeyTokens, AKeyWithAnotherKeysCertificateIsRefused) {
    // This test uses no fixture, so it builds its own hives, settings and service, in the order
    // the fixture would.
    NEED_OPENSSL();
    vyntest::TempDir dir;
    vyntest::ScopedPrivateHives hives(dir.path());
    ASSERT_TRUE(hives.ok());
    vyntest::ScopedSettingsOverride settings;
    settings.Unfix(kSettingAllowPersonalKeyMode);
    settings.SetBool(kSettingAllowPersonalKeyMode, TRUE);
    vyntest::SoftHsm hsm;
    if (!hsm.Missing().empty())
        GTEST_SKIP() << hsm.Missing();
    // InitToken returns a non-zero value when the token was set up.
    ASSERT_NE(hsm.InitToken("Personal", "1234"), 0u);
    vyntest::SoftHsm::Key alpha, beta;
    // Two 2048-bit keys with certificates for Alpha and Beta are imported under ids 01 and 02,
    // both with the end-certificate extensions.
    ASSERT_TRUE(hsm.ImportKey("Personal", "1234", "alpha", "01", "/CN=Alpha", &alpha, 2048,
                              kEndExtensions));
    ASSERT_TRUE(
        hsm.ImportKey("Personal", "1234", "beta", "02", "/CN=Beta", &beta, 2048, kEndExtensions));
    // The SoftHSM library is listed among the tokens before the CryptoService is created, so the
    // service sees the token's slot.
    settings.AddListItem(kSettingTokens, Wide(vyntest::kSoftHsmLibrary).c_str(), L"");
    vyntest::CryptoService service;
    ASSERT_EQ(service.status(), S_OK);
    vyntest::ScriptedKfsUser user;

    uint64_t* slots = nullptr;
    uint32_t slotCount = 0;
    ASSERT_EQ(service->EnumTokenSlots(&slots, &slotCount), S_OK);
    ASSERT_GE(slotCount, 1u);
    const uint64_t slot = slots[0];
    free(slots);
    ASSERT_EQ(service->LoginToken(slot, L"1234"), S_OK);
    KEY_HANDLE* handles = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(service->LoadTokenKeys(slot, &handles, &count), S_OK);
    ASSERT_EQ(count, 2u);
    // The token key of Alpha's certificate.
    KEY_HANDLE alphaKey = 0;
    // The token gives two handles in no promised order. Alpha's is the one whose key blob equals
    // Alpha's DER certificate, and each info record is cleared after the comparison.
    for (uint32_t i = 0; i < count; ++i) {
        KeyInfoRecord info = {};
        ASSERT_EQ(service->GetKeyInfo(handles[i], &info), S_OK);
        if (vyntest::BytesOf(info.keyBlob) == vyntest::ReadFileBytes(alpha.certificateDer))
            alphaKey = handles[i];
        ClearKeyInfo(&info);
    }
    free(handles);
    ASSERT_NE(alphaKey, 0u);
    const std::string alphaId = PublicKeyIdHex(alpha.keyPem);
    const std::string betaId = PublicKeyIdHex(beta.keyPem);
    GUID alphaGuid{}, betaGuid{};
    // The GUIDs are the 16 bytes of each MD5 id. These are the same bytes GuidHex prints, so they
    // compare with ids the code computes.
    memcpy(&alphaGuid, vyntest::Unhex(alphaId).data(), 16);
    memcpy(&betaGuid, vyntest::Unhex(betaId).data(), 16);

    // The token key opens an access made for its own certificate (the token
    // deciphers the wrapped key), not one presented as Beta's.
    EXPECT_EQ(TestCertificateKey(service.get(), alphaKey, &alphaGuid), S_OK);
    EXPECT_TRUE(FAILED(TestCertificateKey(service.get(), alphaKey, &betaGuid)));

    ComRef<iVQUserAccessKey> key;
    ASSERT_EQ(CreatePAK(nullptr, &key.p), S_OK);
    ASSERT_EQ(key->Init(), S_FALSE);
    const Bytes betaDer = vyntest::ReadFileBytes(beta.certificateDer);
    CountedString betaCert = CountedStringAllocBytes(betaDer.data(), betaDer.size());
    // Alpha's token key with Beta's certificate: refused, nothing stored.
    EXPECT_TRUE(
        FAILED(key->ReplaceKeyEx(service.get(), betaCert, alphaKey, &betaGuid, 0, FALSE, nullptr)));
    EXPECT_TRUE(ReadValue(L"Misc", L"PersonalKey").empty());
    EXPECT_FALSE(key->IsPresent());
    // The test switched off by the user's switch: stored as given.
    const DWORD on = 1;
    // A DWORD 1 at Specials\PersonalAccessNoOpenCheck switches the check off, so the same
    // mismatched call now stores Beta's certificate as given.
    WriteValue(L"Specials", L"PersonalAccessNoOpenCheck", kRegTypeDword, &on, 4);
    EXPECT_EQ(key->ReplaceKeyEx(service.get(), betaCert, alphaKey, &betaGuid, 0, FALSE, nullptr),
              S_OK);
    EXPECT_EQ(ReadValue(L"Misc", L"PersonalKey"), betaDer);
    CountedStringFree(betaCert);
    // Removed again, so the final replace runs with the check back on.
    RegDeleteValueAt(kRegRootUserProduct, L"Specials", L"PersonalAccessNoOpenCheck");
    // The token key itself: its own certificate is stored, and no key file.
    ASSERT_EQ(key->ReplaceKey(service.get(), alphaKey, nullptr, 0, FALSE), S_OK);
    EXPECT_EQ(ReadValue(L"Misc", L"PersonalKey"), vyntest::ReadFileBytes(alpha.certificateDer));
    EXPECT_TRUE(ReadString(L"Misc", L"PersonalPfxName").empty());
    GUID id{};
    ASSERT_EQ(key->GetKeyIdentity(nullptr, &id), S_OK);
    EXPECT_EQ(GuidHex(id), alphaId);
}

// ===================================================================
// Password keys
// ===================================================================

TEST_F(PersonalKeyTest, APasswordKeyIsKeptAsItsWrapping) {
    KEY_HANDLE passwordKey = 0;
    // Opens a password key for the login "carol"; the service holds the handle for the whole test.
    ASSERT_EQ(service()->OpenPasswordKey(L"carol", L"Secret-1", 1, 0, nullptr, nullptr, 0, nullptr,
                                         &passwordKey),
              S_OK);
    ASSERT_EQ(key_->Init(), S_FALSE);
    ASSERT_EQ(key_->ReplaceKey(service(), passwordKey, nullptr, 0, FALSE), S_OK);
    EXPECT_EQ(key_->GetKeyKind(), kPersonalKeyPassword);
    EXPECT_EQ(key_->GetAccessKindCode(), kKindCodeKeyPassword);
    uint8_t nameId[16];
    // A password key's id is the GUID the service derives from the login name, and its identity
    // name is the login.
    ASSERT_EQ(service()->MakeNameGuid(L"carol", nameId), S_OK);
    GUID id{};
    CountedString name = nullptr;
    ASSERT_EQ(key_->GetKeyIdentity(&name, &id), S_OK);
    EXPECT_EQ(Text(name), "carol");
    CountedStringFree(name);
    EXPECT_EQ(GuidHex(id), vyntest::Hex(nameId, 16));
    EXPECT_EQ(ReadValue(L"Misc", L"PersonalKeyType"), Bytes({1, 0, 0, 0}));
    // The stored blob is the wrapping, and its checksum its SHA-1.
    const Bytes blob = ReadValue(L"Misc", L"PersonalKey");
    const std::string blobPath = dir_.file("blob");
    vyntest::WriteFile(blobPath, blob);
    EXPECT_EQ(vyntest::Hex(ReadValue(L"Misc", L"PersonalKeyChecksum")), Sha1sum(blobPath));

    KEY_HANDLE opened = 0;
    EXPECT_EQ(key_->OpenWithPassword(service(), L"Secret-1", nullptr, 0, &opened), S_OK);
    EXPECT_NE(opened, 0u);
    service()->ReleaseKey(opened);
    // A wrong password fails the check vector and leaves opened reset to 0, not holding the
    // previous handle.
    EXPECT_EQ(key_->OpenWithPassword(service(), L"wrong", nullptr, 0, &opened),
              E_VQ_CHECK_VECTOR_FAILED);
    EXPECT_EQ(opened, 0u);

    // A certificate key has no password state; this one needs no change.
    uint32_t state = 9;
    EXPECT_EQ(key_->GetPasswordState(&state), S_FALSE);
    EXPECT_EQ(state, 0u);
}

// ===================================================================
// The first accesses of a new container
// ===================================================================

TEST_F(PersonalKeyTest, ANewContainerKeyGetsThePersonalAccess) {
    vyntest::TempDir certs;
    Holder alice(certs, "alice", "/CN=Alice");
    NEED_OPENSSL();
    ASSERT_TRUE(alice.ok);
    const KEY_HANDLE aliceKey = LoadPfx(alice);
    ASSERT_EQ(key_->Init(), S_FALSE);
    ASSERT_EQ(key_->ReplaceKey(service(), aliceKey, nullptr, 0, FALSE), S_OK);

    // A certificate key needs no prompt: the access comes from its public key.
    const VQUI_Settings quiet = {nullptr, nullptr, kVqSettingsNoPrompt};
    ComRef<iEncryptionKey> containerKey;
    ComRef<iCtlWrappings> wrappings;
    ASSERT_EQ(CreateEncKey(&containerKey.p), S_OK);
    ASSERT_EQ(CreateWrappings(&wrappings.p), S_OK);
    CountedString bytes = nullptr;
    // The GetKey form also returns the container key's bytes. Their length and content must equal
    // what the container key object itself holds.
    ASSERT_EQ(key_->SetupContainerAccessGetKey(service(), containerKey.p, wrappings.p, 0, nullptr,
                                               &quiet, FALSE, nullptr, nullptr,
                                               kSettingMandatoryMembers, &bytes),
              S_OK);
    EXPECT_TRUE(user_.prompts.empty());
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(CountedStringByteLen(bytes), containerKey->GetKeyLength());
    EXPECT_EQ(memcmp(bytes, containerKey->GetKeyBytesPtr(), containerKey->GetKeyLength()), 0);
    CountedStringFree(bytes);
    ASSERT_EQ(wrappings->GetCount(), 1u);
    ComRef<iCtlWrapping> wrapping;
    // With one wrapping, GetAt(1) succeeds, so index 1 is the first item of this collection.
    ASSERT_EQ(wrappings->GetAt(1, &wrapping.p), S_OK);
    GUID id{};
    ASSERT_EQ(wrapping->GetId(&id), S_OK);
    EXPECT_EQ(GuidHex(id), PublicKeyIdHex(alice.key()));
    // The personal access is made with the administrator flag.
    EXPECT_EQ(wrapping->GetFlags() & kAccessFlagAdministrator, kAccessFlagAdministrator);
    ComRef<iCtlWrapping> found;
    EXPECT_EQ(key_->FindIndirectWrapping(wrappings.p, &found.p), S_OK);
    // The key file's key opens the access.
    EXPECT_EQ(UnwrapWrapping(service(), wrappings.p, containerKey.p, &id, aliceKey, 0,
                             kUnwrapTestOnly, nullptr),
              S_OK);
    containerKey->ReleaseKeyHandle(service());

    // Unlocking first is a prompt, which the quiet context forbids.
    ComRef<iEncryptionKey> second;
    ComRef<iCtlWrappings> secondWrappings;
    ASSERT_EQ(CreateEncKey(&second.p), S_OK);
    ASSERT_EQ(CreateWrappings(&secondWrappings.p), S_OK);
    // The unlock-first flag (TRUE) requires a prompt, so the quiet context is refused with
    // E_INVALIDARG before any wrapping is added.
    EXPECT_EQ(key_->SetupContainerAccess(service(), second.p, secondWrappings.p, 0, nullptr, &quiet,
                                         TRUE, nullptr, nullptr, kSettingMandatoryMembers),
              E_INVALIDARG);
    // A mandatory list whose file is nowhere to be found refuses the container.
    ASSERT_EQ(settings_.Unfix(kSettingMandatoryMembers), S_OK);
    ASSERT_EQ(
        settings_.AddListItem(kSettingMandatoryMembers, L"admin.kaf",
                              L"sha256=9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C1"
                              L"5B0F00A08"),
        S_OK);
    EXPECT_EQ(key_->SetupContainerAccess(service(), second.p, secondWrappings.p, 0, nullptr, &quiet,
                                         FALSE, nullptr, nullptr, kSettingMandatoryMembers),
              E_VQ_VQKI_MANDATORY_MISSING);
    // The refused container gets no wrapping at all, not even the personal one.
    EXPECT_EQ(secondWrappings->GetCount(), 0u);
    second->ReleaseKeyHandle(service());
}

TEST_F(PersonalKeyTest, APasswordKeyIsAskedForOnlyWhenTheServiceHoldsNone) {
    KEY_HANDLE passwordKey = 0;
    ASSERT_EQ(service()->OpenPasswordKey(L"dave", L"Secret-2", 1, 0, nullptr, nullptr, 0, nullptr,
                                         &passwordKey),
              S_OK);
    ASSERT_EQ(key_->Init(), S_FALSE);
    ASSERT_EQ(key_->ReplaceKey(service(), passwordKey, nullptr, 0, FALSE), S_OK);
    // Flags 0 allow prompts, so any prompt below runs through the scripted user.
    const VQUI_Settings context = {nullptr, nullptr, 0};
    {
        ComRef<iEncryptionKey> containerKey;
        ComRef<iCtlWrappings> wrappings;
        ASSERT_EQ(CreateEncKey(&containerKey.p), S_OK);
        ASSERT_EQ(CreateWrappings(&wrappings.p), S_OK);
        // The service still holds dave's key from OpenPasswordKey, so the access is made without a
        // prompt and the wrapping opens with that same handle.
        ASSERT_EQ(key_->SetupContainerAccess(service(), containerKey.p, wrappings.p, 0, nullptr,
                                             &context, FALSE, nullptr, nullptr,
                                             kSettingMandatoryMembers),
                  S_OK);
        EXPECT_TRUE(user_.prompts.empty());
        ASSERT_EQ(wrappings->GetCount(), 1u);
        GUID id{};
        ASSERT_EQ(key_->GetKeyIdentity(nullptr, &id), S_OK);
        EXPECT_EQ(UnwrapWrapping(service(), wrappings.p, containerKey.p, &id, passwordKey, 0,
                                 kUnwrapTestOnly, nullptr),
                  S_OK);
        containerKey->ReleaseKeyHandle(service());
    }
    // Without the key in the service: the prompt is asked; its cancel ends it,
    // and a quiet context refuses at once.
    ASSERT_EQ(service()->ReleaseKey(passwordKey), S_OK);
    ComRef<iEncryptionKey> containerKey;
    ComRef<iCtlWrappings> wrappings;
    ASSERT_EQ(CreateEncKey(&containerKey.p), S_OK);
    ASSERT_EQ(CreateWrappings(&wrappings.p), S_OK);
    // With the key released, the scripted user is asked once. Its default answer ends the setup
    // with E_CANCEL, and the prompt shows one access offered.
    EXPECT_EQ(key_->SetupContainerAccess(service(), containerKey.p, wrappings.p, 0, nullptr,
                                         &context, FALSE, nullptr, nullptr,
                                         kSettingMandatoryMembers),
              E_CANCEL);
    ASSERT_EQ(user_.prompts.size(), 1u);
    EXPECT_TRUE(user_.prompts[0].ran);
    EXPECT_EQ(user_.prompts[0].accessCount, 1u);
    const VQUI_Settings quiet = {nullptr, nullptr, kVqSettingsNoPrompt};
    // The quiet context fails with E_VQ_VQUA_PROMPT_FORBIDDEN without reaching the scripted user,
    // because the prompt count stays at 1.
    EXPECT_EQ(key_->SetupContainerAccess(service(), containerKey.p, wrappings.p, 0, nullptr, &quiet,
                                         FALSE, nullptr, nullptr, kSettingMandatoryMembers),
              E_VQ_VQUA_PROMPT_FORBIDDEN);
    EXPECT_EQ(user_.prompts.size(), 1u);
    EXPECT_EQ(wrappings->GetCount(), 0u);

    // A key the prompt hands back must pass the password check: the wrong
    // password gives no access, the right one does.
    user_.promptResult = S_OK;
    // OpenPasswordKey succeeds even with a wrong password. The mismatch only appears when
    // SetupContainerAccess checks the handed-back key, as E_VQ_CHECK_VECTOR_FAILED.
    ASSERT_EQ(service()->OpenPasswordKey(L"dave", L"wrong", 1, 0, nullptr, nullptr, 0, nullptr,
                                         &user_.promptKey),
              S_OK);
    EXPECT_EQ(key_->SetupContainerAccess(service(), containerKey.p, wrappings.p, 0, nullptr,
                                         &context, FALSE, nullptr, nullptr,
                                         kSettingMandatoryMembers),
              E_VQ_CHECK_VECTOR_FAILED);
    EXPECT_EQ(wrappings->GetCount(), 0u);
    ASSERT_EQ(service()->OpenPasswordKey(L"dave", L"Secret-2", 1, 0, nullptr, nullptr, 0, nullptr,
                                         &user_.promptKey),
              S_OK);
    // With the right password's key handed back, the same call makes the single wrapping.
    EXPECT_EQ(key_->SetupContainerAccess(service(), containerKey.p, wrappings.p, 0, nullptr,
                                         &context, FALSE, nullptr, nullptr,
                                         kSettingMandatoryMembers),
              S_OK);
    EXPECT_EQ(wrappings->GetCount(), 1u);
    containerKey->ReleaseKeyHandle(service());
}

// Unlocking first asks for the certificate's own key: another key that the
// prompt hands back is refused.
TEST_F(PersonalKeyTest, UnlockingFirstNeedsTheCertificatesOwnKey) {
    vyntest::TempDir certs;
    Holder alice(certs, "alice", "/CN=Alice"), bob(certs, "bob", "/CN=Bob");
    NEED_OPENSSL();
    ASSERT_TRUE(alice.ok && bob.ok);
    const KEY_HANDLE aliceKey = LoadPfx(alice);
    const KEY_HANDLE bobKey = LoadPfx(bob);
    ASSERT_EQ(key_->Init(), S_FALSE);
    ASSERT_EQ(key_->ReplaceKey(service(), aliceKey, nullptr, 0, FALSE), S_OK);
    const VQUI_Settings context = {nullptr, nullptr, 0};
    user_.promptResult = S_OK;
    struct Case {
        KEY_HANDLE given;
        HRESULT result;
        uint32_t wrappings;
    };
    // Bob's key comes first and is refused with E_VQ_ACCESSKEY_NOTFOUND and no wrapping. Alice's
    // key, the certificate's own, then gives S_OK and one wrapping. Each case uses a fresh
    // container and fresh wrappings.
    for (const Case& c : {Case{bobKey, E_VQ_ACCESSKEY_NOTFOUND, 0}, Case{aliceKey, S_OK, 1}}) {
        user_.promptKey = c.given;
        ComRef<iEncryptionKey> containerKey;
        ComRef<iCtlWrappings> wrappings;
        ASSERT_EQ(CreateEncKey(&containerKey.p), S_OK);
        ASSERT_EQ(CreateWrappings(&wrappings.p), S_OK);
        EXPECT_EQ(key_->SetupContainerAccess(service(), containerKey.p, wrappings.p, 0, nullptr,
                                             &context, TRUE, nullptr, nullptr,
                                             kSettingMandatoryMembers),
                  c.result);
        EXPECT_EQ(wrappings->GetCount(), c.wrappings);
        containerKey->ReleaseKeyHandle(service());
    }
    // Both cases prompted; the second prompt ran and offered one access.
    ASSERT_EQ(user_.prompts.size(), 2u);
    EXPECT_TRUE(user_.prompts[1].ran);
    EXPECT_EQ(user_.prompts[1].accessCount, 1u);
}

// Creating a key: refused while one is held or the mode is off; the
// wizard runs when no certificate search exists; a newer copy of the same
// age asks nothing.
TEST_F(PersonalKeyTest, CreatingAndUpdating) {
    vyntest::TempDir certs;
    Holder alice(certs, "alice", "/CN=Alice");
    NEED_OPENSSL();
    ASSERT_TRUE(alice.ok);
    const VQUI_Settings context = {nullptr, nullptr, 0};
    ComRef<iVQUserAccessKey> unloaded;
    ASSERT_EQ(CreatePAK(nullptr, &unloaded.p), S_OK);
    // An object that was never Init'ed cannot create, and returns E_UNEXPECTED.
    EXPECT_EQ(unloaded->Create(service(), 0, nullptr, &context), E_UNEXPECTED);

    ASSERT_EQ(key_->Init(), S_FALSE);
    EXPECT_EQ(key_->Create(service(), 0, nullptr, &context), E_NOTIMPL); // no wizard yet
    // Static so that the captureless lambda below, which converts to a plain function pointer for
    // the hooks struct, can still reach them.
    static KEY_HANDLE wizardKey = 0;
    static int wizardRuns = 0;
    wizardKey = LoadPfx(alice);
    wizardRuns = 0;
    PersonalKeyCreationHooks hooks = {};
    // The wizard hook stores Alice's key through its own personal-key object, which writes the
    // shared store. key_->Create then finds a present key, and the hook hands the same handle back
    // through *key even when a step failed.
    hooks.ShowWizAutoKey = [](const VQUI_Settings*, IVQCA* service, KEY_HANDLE* key, void*) {
        ++wizardRuns;
        ComRef<iVQUserAccessKey> own;
        HRESULT hr = CreatePAK(nullptr, &own.p);
        if (SUCCEEDED(hr))
            hr = own->Init();
        if (SUCCEEDED(hr))
            hr = own->ReplaceKey(service, wizardKey, nullptr, 0, FALSE);
        *key = wizardKey;
        return hr;
    };
    // The hooks are registered only for this one Create call and unregistered before the local
    // struct goes out of scope.
    RegisterPersonalKeyCreationHooks(&hooks);
    EXPECT_EQ(key_->Create(service(), 0, nullptr, &context), S_OK);
    RegisterPersonalKeyCreationHooks(nullptr);
    EXPECT_EQ(wizardRuns, 1);
    EXPECT_TRUE(key_->IsPresent());
    HRESULT state = S_OK;
    // After creation the state is S_FALSE with E_VQ_VQUA_PERSONAL_ACCESS_EXISTS, and a further
    // Create returns E_EXISTS.
    EXPECT_EQ(key_->GetCreationState(&state), S_FALSE);
    EXPECT_EQ(state, E_VQ_VQUA_PERSONAL_ACCESS_EXISTS);
    EXPECT_EQ(key_->Create(service(), 0, nullptr, &context), E_EXISTS);

    CountedString blob = nullptr;
    // ReadFileData gives the stored certificate bytes, used below as the candidate update.
    ASSERT_EQ(key_->ReadFileData(&blob), S_OK);
    EXPECT_EQ(vyntest::BytesOf(blob), alice.certificate);
    // An update with the same time is not newer and gives S_FALSE. A later time with kind
    // kKindCodeKeyNone gives E_VQ_VQUA_UPDATE_FAILED. Neither update prompts.
    EXPECT_EQ(
        key_->UpdateIfNewer(kKindCodeKeyCertificate, key_->GetKeyTime(), blob, service(), nullptr),
        S_FALSE);
    EXPECT_EQ(
        key_->UpdateIfNewer(kKindCodeKeyNone, key_->GetKeyTime() + 1, blob, service(), nullptr),
        E_VQ_VQUA_UPDATE_FAILED);
    EXPECT_TRUE(user_.prompts.empty());
    CountedStringFree(blob);

    // kSettingAllowPersonalKeyMode was already unfixed in SetUp, so it can be switched off here
    // directly.
    ASSERT_EQ(settings_.SetBool(kSettingAllowPersonalKeyMode, FALSE), S_OK);
    ComRef<iVQUserAccessKey> off;
    ASSERT_EQ(CreatePAK(nullptr, &off.p), S_OK);
    // The stored key is deleted so that the new object's Init finds an empty store (S_FALSE) and
    // Create reaches the mode check.
    RegDeleteValueAt(kRegRootUserProduct, L"Misc", L"PersonalKey");
    ASSERT_EQ(off->Init(), S_FALSE);
    EXPECT_EQ(off->Create(service(), 0, nullptr, &context), E_VQ_VQUA_PERSONAL_KEY_MODE_DISABLED);
}

// ===================================================================
// Descriptor records
// ===================================================================

TEST_F(PersonalKeyTest, TheDescriptorCarriesTheKeyAndItsKeyFile) {
    vyntest::TempDir certs;
    Holder alice(certs, "alice", "/CN=Alice");
    NEED_OPENSSL();
    ASSERT_TRUE(alice.ok);
    const KEY_HANDLE aliceKey = LoadPfx(alice);
    ASSERT_EQ(key_->Init(), S_FALSE);
    BYTE* buffer = nullptr;
    uint32_t size = 0;
    // Without a key there is nothing to describe, and the call returns E_FAIL.
    EXPECT_EQ(key_->GetKeyDescriptor(&buffer, &size), E_FAIL); // no key
    ASSERT_EQ(key_->ReplaceKey(service(), aliceKey, nullptr, 0, FALSE), S_OK);
    ASSERT_EQ(key_->GetKeyDescriptor(&buffer, &size), S_OK);

    TaggedRecord* record = nullptr;
    ASSERT_EQ(ParsePersonalAccessDescriptor(buffer, size, &record), S_OK);
    uint32_t kind = 0;
    // The parsed descriptor carries the kind, 2 for a certificate, as a DWORD under tag 0x10.
    EXPECT_EQ(RecordGetDword(record, 0x10, 1, &kind), S_OK);
    EXPECT_EQ(kind, 2u);
    uint32_t type = 0;
    uint64_t time = 0;
    CountedString blob = nullptr, digest = nullptr;
    // The key record gives the type, the key time, the DER certificate, and its SHA-1 as raw bytes
    // that hex to sha1sum's output.
    ASSERT_EQ(ReadPersonalKeyRecord(record, &type, &time, &blob, &digest), S_OK);
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(time, key_->GetKeyTime());
    EXPECT_EQ(vyntest::BytesOf(blob), alice.certificate);
    EXPECT_EQ(vyntest::Hex(vyntest::BytesOf(digest)), Sha1sum(alice.der()));
    CountedStringFree(blob);
    CountedStringFree(digest);

    // The key file comes back into another folder under its own name, 0600.
    vyntest::TempDir target;
    // The record also carries the key file: restored into another folder, it gets the source's
    // name and mode 0600.
    ASSERT_EQ(RestoreKeyFileRecord(record, Wide(target.path()).c_str()), S_OK);
    EXPECT_EQ(vyntest::ReadFileBytes(target.file("alice.p12")),
              vyntest::ReadFileBytes(alice.pfx()));
    EXPECT_EQ(ModeOf(target.file("alice.p12")), 0600u);
    RecordFree(record);

    // An equal object, loaded without touching the store.
    RegDeleteValueAt(kRegRootUserProduct, L"Misc", L"PersonalKey");
    ComRef<iVQUserAccess> made;
    ASSERT_EQ(CreateUserAccessFromDescriptor(buffer, size, nullptr, &made.p), S_OK);
    EXPECT_EQ(made->GetType(), kUserAccessKey);
    EXPECT_EQ(made->GetKeyKind(), kPersonalKeyCertificate);
    // The object made from the descriptor has no key time, although the descriptor's key record
    // carries one.
    EXPECT_EQ(made->GetKeyTime(), kPersonalTimeNotSet);
    GUID id{}, own{};
    ASSERT_EQ(made->GetKeyIdentity(nullptr, &id), S_OK);
    ASSERT_EQ(key_->GetKeyIdentity(nullptr, &own), S_OK);
    EXPECT_EQ(GuidHex(id), GuidHex(own));
    EXPECT_TRUE(ReadValue(L"Misc", L"PersonalKey").empty());
    free(buffer);

    // Descriptors of other kinds, and the outer record's rules.
    const uint8_t kindThree[] = {0, 0x10, 2, 0, 0, 0, 0, 4, 0, 0, 0, 3};
    ComRef<iVQUserAccess> none;
    EXPECT_EQ(CreateUserAccessFromDescriptor(kindThree, sizeof kindThree, nullptr, &none.p),
              E_INVALID_DATA);
    EXPECT_EQ(CreateUserAccessFromDescriptor(kindThree, 0, nullptr, &none.p), E_INVALIDARG);
    EXPECT_EQ(GetDescriptorAccessFileInfo(nullptr, nullptr, nullptr, nullptr), S_FALSE);
    const BYTE one = 1;
    // Giving both the first and second parts is refused, and so is giving no part at all; both
    // return E_INVALIDARG.
    EXPECT_EQ(BuildPersonalAccessDescriptor(&one, 1, &one, 1, nullptr, 0, &buffer, &size),
              E_INVALIDARG);
    EXPECT_EQ(BuildPersonalAccessDescriptor(nullptr, 0, nullptr, 0, nullptr, 0, &buffer, &size),
              E_INVALIDARG);
}

// A key record without its digest loads; one without its blob does not parse.
TEST_F(PersonalKeyTest, KeyRecordsWithAndWithoutOptionalItems) {
    const uint8_t blobItem[] = {0x80, 0x32, 5, 0, 0, 0, 0, 2, 0xAB, 0xCD};
    // head carries the items read back as type and time. The eight time bytes 1 through 8 come
    // back as 0x0807060504030201, least significant byte first. blobItem is appended only in the
    // case that has a blob.
    const uint8_t head[] = {0x80, 0x30, 2, 0, 0, 0, 0, 4, 0, 0, 0, 2, 0x80, 0x31,
                            5,    0,    0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7,    8};
    struct Case {
        const char* what;
        bool withBlob;
        HRESULT read;
    };
    for (const Case& c :
         {Case{"no digest", true, S_OK}, Case{"no blob", false, E_VQ_RECORD_TOO_FEW}}) {
        SCOPED_TRACE(c.what);
        Bytes keyRecord(head, head + sizeof head);
        if (c.withBlob)
            keyRecord.insert(keyRecord.end(), blobItem, blobItem + sizeof blobItem);
        BYTE* buffer = nullptr;
        uint32_t size = 0;
        // The key record goes in as the second part, with the first and third parts empty.
        ASSERT_EQ(BuildPersonalAccessDescriptor(nullptr, 0, keyRecord.data(),
                                                static_cast<uint32_t>(keyRecord.size()), nullptr, 0,
                                                &buffer, &size),
                  S_OK);
        TaggedRecord* record = nullptr;
        ASSERT_EQ(ParsePersonalAccessDescriptor(buffer, size, &record), S_OK);
        CountedString blob = nullptr, digest = nullptr;
        uint64_t time = 0;
        // A null type pointer is accepted; only time, blob and digest are asked for.
        EXPECT_EQ(ReadPersonalKeyRecord(record, nullptr, &time, &blob, &digest), c.read);
        if (c.read == S_OK) {
            EXPECT_EQ(vyntest::BytesOf(blob), Bytes({0xAB, 0xCD}));
            // An absent digest leaves the out pointer null rather than an empty string.
            EXPECT_EQ(digest, nullptr);
            EXPECT_EQ(time, 0x0807060504030201ull);
        }
        // The blob is freed in both cases, null when the read failed.
        CountedStringFree(blob);
        RecordFree(record);
        free(buffer);
    }
}

// The key file of a descriptor from elsewhere never leaves the target folder,
// never replaces anything but a regular file, and is written 0600.
TEST_F(PersonalKeyTest, RestoringAKeyFileKeepsToTheFolder) {
    vyntest::TempDir target;
    ASSERT_EQ(mkdir(target.file("sub").c_str(), 0700), 0);
    // A symlink whose target does not exist, a directory, and a regular 0644 file wait under the
    // names that the last three cases restore to.
    ASSERT_EQ(symlink(dir_.file("elsewhere").c_str(), target.file("sub/link.p12").c_str()), 0);
    ASSERT_EQ(mkdir(target.file("sub/folder.p12").c_str(), 0700), 0);
    vyntest::WriteFile(target.file("sub/old.p12"), std::string("old"));
    ASSERT_EQ(chmod(target.file("sub/old.p12").c_str(), 0644), 0);
    struct Case {
        const wchar_t* stored;
        HRESULT result;
        const char* written; // the file that must then hold the content, or null
    };
    // The cases show how restoring handles names. Only the last path component is kept, with '/'
    // and '\\' both treated as separators, so absolute and ".." paths land in sub under their base
    // name. A name with no final file component gives E_INVALID_NAME. An existing regular file is
    // replaced and made 0600. A symlink or directory at the name gives E_DENIED.
    const Case cases[] = {
        {L"/home/someone/keys/k.p12", S_OK, "k.p12"},
        {L"..\\..\\evil.p12", S_OK, "evil.p12"},
        {L"../sub/../x.p12", S_OK, "x.p12"},
        {L"", E_INVALID_NAME, nullptr},
        {L"keys/..", E_INVALID_NAME, nullptr},
        {L".", E_INVALID_NAME, nullptr},
        {L"keys/", E_INVALID_NAME, nullptr},
        {L"old.p12", S_OK, "old.p12"},
        {L"link.p12", E_DENIED, nullptr},
        {L"folder.p12", E_DENIED, nullptr},
    };
    const uint8_t content[] = {'k', 'e', 'y'};
    for (const Case& c : cases) {
        SCOPED_TRACE(vyntest::Narrow(c.stored));
        // The key-file record as another writer may have made it.
        Bytes inner = {0x80, 0x40, 4, 0, 0, 0, 0, 0};
        // Two bytes per character: "old.p12" has 7 characters and gives 14.
        const uint32_t textBytes = static_cast<uint32_t>(wcslen(c.stored) * 2);
        inner[7] = static_cast<uint8_t>(textBytes);
        // Each character is written as its low byte followed by 0, which is UTF-16LE only for
        // ASCII names like these.
        for (const wchar_t* p = c.stored; *p != 0; ++p) {
            inner.push_back(static_cast<uint8_t>(*p));
            inner.push_back(0);
        }
        // The content item's last header byte is the content length, 3 for "key".
        const uint8_t contentHead[] = {0x80, 0x41, 5, 0, 0, 0, 0, sizeof content};
        inner.insert(inner.end(), contentHead, contentHead + sizeof contentHead);
        inner.insert(inner.end(), content, content + sizeof content);
        const uint8_t keyRecord[] = {0x80, 0x30, 2, 0, 0, 0, 0, 4, 0, 0, 0, 2};
        BYTE* buffer = nullptr;
        uint32_t size = 0;
        // The minimal key record goes in as the second part and the key-file record as the third.
        ASSERT_EQ(BuildPersonalAccessDescriptor(nullptr, 0, keyRecord, sizeof keyRecord,
                                                inner.data(), static_cast<uint32_t>(inner.size()),
                                                &buffer, &size),
                  S_OK);
        TaggedRecord* record = nullptr;
        ASSERT_EQ(ParsePersonalAccessDescriptor(buffer, size, &record), S_OK);
        // The restore targets sub, so "outside the folder" means target itself and the symlink's
        // target in dir_.
        EXPECT_EQ(RestoreKeyFileRecord(record, Wide(target.file("sub")).c_str()), c.result);
        if (c.written != nullptr) {
            const std::string path = target.file(std::string("sub/") + c.written);
            EXPECT_EQ(vyntest::ReadFile(path), "key");
            EXPECT_EQ(ModeOf(path), 0600u);
        }
        RecordFree(record);
        free(buffer);
    }
    // Nothing outside the folder was written.
    struct stat info;
    // Neither the backslash nor the ".." case wrote into target's root, and the symlink was not
    // followed to create its target.
    EXPECT_NE(stat(target.file("evil.p12").c_str(), &info), 0);
    EXPECT_NE(stat(target.file("x.p12").c_str(), &info), 0);
    EXPECT_NE(stat(dir_.file("elsewhere").c_str(), &info), 0);
}

// ===================================================================
// The personal access file kept in step with the shared folder
// ===================================================================

class PersonalSyncTest : public PersonalKeyTest {
protected:
    void SetUp() override {
        PersonalKeyTest::SetUp();
        // USERNAME is alice, so alice.kaf is the personal access file's name in these tests and
        // bob.kaf is not.
        env_.Set("USERNAME", "alice");
        ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(local_.c_str(), 0700), 0);
        settings_.Unfix(kSettingAccessFilesLocation);
        settings_.Unfix(kSettingSynchronizePersonalAccessFile);
        settings_.Unfix(kSettingPersonalAccessFileLocation);
        // The shared folder and the personal folder are set, and synchronization is switched on;
        // each setting is unfixed first.
        ASSERT_EQ(settings_.SetString(kSettingAccessFilesLocation, Wide(shared_).c_str()), S_OK);
        ASSERT_EQ(settings_.SetString(kSettingPersonalAccessFileLocation, Wide(local_).c_str()),
                  S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingSynchronizePersonalAccessFile, TRUE), S_OK);
    }
    // An access file saved at path with the write time given (seconds).
    void Save(const std::string& path, iAccessFile* file, time_t when) {
        ASSERT_EQ(file->SaveToPath(Wide(path).c_str()), S_OK);
        const struct utimbuf times = {when, when};
        ASSERT_EQ(utime(path.c_str(), &times), 0);
    }
    // Each call generates fresh keys, so two files are different access files even with the same
    // name. The caller takes over the returned reference by storing it in a ComRef's p.
    iAccessFile* NewFile(const wchar_t* login) {
        iAccessFile* file = nullptr;
        EXPECT_EQ(CreateAccessFile(&file), S_OK);
        EXPECT_EQ(file->Initialize(nullptr), S_OK);
        EXPECT_EQ(file->SetName(L"alice"), S_OK);
        EXPECT_EQ(file->GenerateKeys(service()), S_OK);
        ComRef<iCtlWrappings> w;
        EXPECT_EQ(file->GetWrappings(&w.p), S_OK);
        EXPECT_EQ(AddPasswordAccess(service(), w.p, file->GetKeyPtr(), login, 0, L"pw", nullptr, 0,
                                    nullptr),
                  S_OK);
        return file;
    }

    vyntest::ScopedEnv env_;
    // Initialized from dir_, a base-class member that is constructed before these.
    std::string shared_ = dir_.file("shared");
    std::string local_ = dir_.file("local");
};

TEST_F(PersonalSyncTest, TheNewerCopyReplacesTheOlder) {
    ComRef<iAccessFile> mine, other;
    mine.p = NewFile(L"alice");
    other.p = NewFile(L"mallory");
    const std::string shared = shared_ + "/alice.kaf", local = local_ + "/alice.kaf";
    // Unix seconds, with old < middle < newer.
    const time_t old = 1600000000, middle = 1650000000, newer = 1700000000;
    struct Case {
        const char* what;
        std::function<void()> files;
        HRESULT result;
        uint32_t action;
        time_t lastSync = 0; // "LastPersonalSync" before the check (0: none)
    };
    // With no sync recorded, the newer copy wins and equal times copy nothing. A copy present on
    // one side alone is copied to the other. Two different access files are left alone. A shared
    // copy that does not load is overwritten from the personal one.
    const Case cases[] = {
        {"neither copy", [] {}, S_FALSE, 0},
        {"only the shared copy", [&] { Save(shared, mine.p, old); }, S_OK, kSyncCopiedFromShared},
        {"only the personal copy", [&] { Save(local, mine.p, old); }, S_OK, kSyncCopiedToShared},
        {"equal times",
         [&] {
             Save(shared, mine.p, old);
             Save(local, mine.p, old);
         },
         S_FALSE, 0},
        {"the shared copy newer",
         [&] {
             Save(shared, mine.p, newer);
             Save(local, mine.p, old);
         },
         S_OK, kSyncCopiedFromShared},
        {"the personal copy newer",
         [&] {
             Save(shared, mine.p, old);
             Save(local, mine.p, newer);
         },
         S_OK, kSyncCopiedToShared},
        {"two different access files",
         [&] {
             Save(shared, other.p, newer);
             Save(local, mine.p, old);
         },
         S_FALSE, 0},
        {"a shared copy that does not load",
         [&] {
             vyntest::WriteFile(shared, std::string("not an access file"));
             Save(local, mine.p, old);
         },
         S_OK, kSyncCopiedToShared},
        // A shared copy changed since the last sync wins over a newer
        // personal copy; one unchanged since then does not.
        {"the shared copy changed since the last sync",
         [&] {
             Save(shared, mine.p, middle);
             Save(local, mine.p, newer);
         },
         S_OK, kSyncCopiedFromShared, old},
        {"the shared copy unchanged since the last sync",
         [&] {
             Save(shared, mine.p, middle);
             Save(local, mine.p, newer);
         },
         S_OK, kSyncCopiedToShared, middle},
    };
    // Both copies and LastPersonalSync are removed before each case, so its outcome depends only
    // on what the case writes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(shared.c_str());
        unlink(local.c_str());
        RegDeleteValueAt(kRegRootUserProduct, L"Misc", L"LastPersonalSync");
        if (c.lastSync != 0) {
            uint64_t when = 0;
            // The sync time is stored as an eight-byte file time converted from the Unix seconds.
            ASSERT_EQ(UnixTimeToFileTime(c.lastSync, &when), S_OK);
            WriteValue(L"Misc", L"LastPersonalSync", kRegTypeBinary, &when, 8);
        }
        c.files();
        // The content of the copy expected to be the source: the personal one when copying to the
        // share, otherwise the shared one.
        const std::string before =
            vyntest::ReadFile(c.action == kSyncCopiedToShared ? local : shared);
        WCHAR* destination = nullptr;
        uint32_t action = 0;
        EXPECT_EQ(CheckPersonalAccessSync(L"alice.kaf", TRUE, &destination, &action), c.result);
        EXPECT_EQ(action, c.action);
        // On a copy, destination names the written copy, its content equals the source's, and an
        // eight-byte LastPersonalSync is recorded. With no copy, destination stays null and no
        // sync time is written.
        if (c.action != 0) {
            const std::string written = c.action == kSyncCopiedToShared ? shared : local;
            EXPECT_EQ(vyntest::Take(destination), Wide(written));
            EXPECT_EQ(vyntest::ReadFile(written), before);
            EXPECT_EQ(ReadValue(L"Misc", L"LastPersonalSync").size(), 8u);
        } else {
            EXPECT_EQ(destination, nullptr);
            EXPECT_TRUE(ReadValue(L"Misc", L"LastPersonalSync").empty());
        }
    }
    // Another name is not the personal access file's.
    WCHAR* destination = nullptr;
    uint32_t action = 0;
    // The check returns S_FALSE at once for a name that is not the personal access file's.
    EXPECT_EQ(CheckPersonalAccessSync(L"bob.kaf", TRUE, &destination, &action), S_FALSE);
}

TEST_F(PersonalSyncTest, AMissingShareIsLookedAtAgainAfterHalfAnHour) {
    ComRef<iAccessFile> mine;
    mine.p = NewFile(L"alice");
    Save(local_ + "/alice.kaf", mine.p, 1600000000);
    // The share cannot be made (a file stands in its path): the check notes it.
    vyntest::WriteFile(dir_.file("blocked"), std::string("x"));
    ASSERT_EQ(
        settings_.SetString(kSettingAccessFilesLocation, Wide(dir_.file("blocked/share")).c_str()),
        S_OK);
    WCHAR* destination = nullptr;
    uint32_t action = 0;
    EXPECT_EQ(CheckPersonalAccessSync(L"alice.kaf", TRUE, &destination, &action), S_FALSE);
    // The failed check records an eight-byte file time in LastPersonalSyncCheck; the next checks
    // compare against it.
    const Bytes noted = ReadValue(L"Misc", L"LastPersonalSyncCheck");
    ASSERT_EQ(noted.size(), 8u);
    // With the share back, a check within the half hour still copies nothing;
    // one made 40 minutes later does.
    ASSERT_EQ(settings_.SetString(kSettingAccessFilesLocation, Wide(shared_).c_str()), S_OK);
    EXPECT_EQ(CheckPersonalAccessSync(L"alice.kaf", TRUE, &destination, &action), S_FALSE);
    uint64_t when = 0;
    memcpy(&when, noted.data(), 8);
    // File times count 100-nanosecond units: 40 × 60 × 10,000,000 = 24,000,000,000 units, which
    // puts the noted check past the half hour.
    when -= 40ull * 60 * 10000000;
    WriteValue(L"Misc", L"LastPersonalSyncCheck", kRegTypeBinary, &when, 8);
    // Now the share is reachable and the wait is over, so the personal copy, the only one, goes to
    // the share.
    EXPECT_EQ(CheckPersonalAccessSync(L"alice.kaf", TRUE, &destination, &action), S_OK);
    EXPECT_EQ(action, kSyncCopiedToShared);
    free(destination);
}

// A check noted within the half hour holds the next one back only when it
// was noted after the boot: the machine's restart is a reason to look again.
TEST_F(PersonalSyncTest, AMissingShareIsLookedAtAgainAfterARestart) {
    ComRef<iAccessFile> mine;
    mine.p = NewFile(L"alice");
    Save(local_ + "/alice.kaf", mine.p, 1600000000);
    // One minute in 100-nanosecond units: 600,000,000.
    constexpr uint64_t kMinute = 60ull * 10000000;
    // Static so that the captureless lambda can return it and still convert to the UptimeSource
    // function pointer. The source it replaces is restored after the loop.
    static uint64_t uptime = 0;
    const personal::UptimeSource previous =
        personal::SetSyncUptimeSource([]() -> uint64_t { return uptime; });
    struct Case {
        const char* what;
        uint64_t uptime; // since the boot
        uint64_t noted;  // the noted check's age
        HRESULT result;
    } const cases[] = {
        {"noted after the boot", 60 * kMinute, 10 * kMinute, S_FALSE},
        {"noted before the boot", 5 * kMinute, 10 * kMinute, S_OK},
        {"noted more than half an hour ago", 60 * kMinute, 40 * kMinute, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The shared copy is removed each time, so every case that checks has something to copy.
        unlink((shared_ + "/alice.kaf").c_str());
        uptime = c.uptime;
        uint64_t when = 0;
        // The noted time is set to now minus the case's age.
        ASSERT_EQ(FileTimeNow(&when), S_OK);
        when -= c.noted;
        WriteValue(L"Misc", L"LastPersonalSyncCheck", kRegTypeBinary, &when, 8);
        WCHAR* destination = nullptr;
        uint32_t action = 0;
        EXPECT_EQ(CheckPersonalAccessSync(L"alice.kaf", TRUE, &destination, &action), c.result);
        EXPECT_EQ(action, c.result == S_OK ? kSyncCopiedToShared : 0u);
        free(destination);
    }
    personal::SetSyncUptimeSource(previous);
}

// Which mode the loader's check takes, and the forced check that policy
// does not ask for.
TEST_F(PersonalSyncTest, ExplicitAndImplicitModes) {
    // implicit starts as TRUE so that the FALSE written for the explicit mode shows.
    BOOL implicit = TRUE;
    EXPECT_TRUE(ShouldCheckPersonalAccessSync(L"/x/alice.kaf", &implicit));
    EXPECT_FALSE(implicit);
    EXPECT_FALSE(ShouldCheckPersonalAccessSync(L"/x/bob.kaf", &implicit));
    ASSERT_EQ(settings_.SetBool(kSettingSynchronizePersonalAccessFile, FALSE), S_OK);
    EXPECT_FALSE(
        ShouldCheckPersonalAccessSync(L"/x/alice.kaf", &implicit)); // the policy names a share
    WCHAR* destination = nullptr;
    uint32_t action = 0;
    ComRef<iAccessFile> mine;
    mine.p = NewFile(L"alice");
    Save(local_ + "/alice.kaf", mine.p, 1600000000);
    // Even when forced with TRUE, the check copies nothing while the policy names a share and
    // synchronization is off.
    EXPECT_EQ(CheckPersonalAccessSync(L"alice.kaf", TRUE, &destination, &action), S_FALSE);
    // With no shared location left in the policy, the check is wanted again, now in the implicit
    // mode.
    settings_.Remove(kSettingAccessFilesLocation);
    EXPECT_TRUE(ShouldCheckPersonalAccessSync(L"/x/alice.kaf", &implicit));
    EXPECT_TRUE(implicit);
}

// ===================================================================
// The personal access file's name
// ===================================================================

TEST_F(PersonalKeyTest, ThePersonalAccessFileName) {
    vyntest::ScopedEnv env;
    env.Set("VYN_TEST_NAME", "x:y|z");
    env.Set("USERNAME", "alice");
    struct Case {
        const wchar_t* rule;
        const wchar_t* name; // null: no name
    };
    // The cases show the rules the name follows. $NAME$ and a trailing $NAME expand the variable,
    // and ':' and '|' become spaces. In a ';' list the first entry is used, the value after '='
    // when it has one. ".kaf" is appended unless the name already ends in it, in any case. %NAME%
    // and an empty rule give no name.
    const Case cases[] = {
        {L"$USERNAME$", L"alice.kaf"}, {L"AD=ad-name;OTHER=other", L"ad-name.kaf"},
        {L"OTHER=x", L"x.kaf"},        {L"first;AD", L"first.kaf"},
        {L"a=1;b=2", L"1.kaf"},        {L"NAME.KAF", L"NAME.KAF"},
        {L"a.b", L"a.b.kaf"},          {L"$VYN_TEST_NAME", L"x y z.kaf"},
        {L"%USERNAME%", nullptr},      {L"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vyntest::Narrow(c.rule));
        CountedString name = nullptr;
        const HRESULT hr = BuildPersonalAccessFileName(c.rule, &name);
        if (c.name == nullptr) {
            EXPECT_EQ(hr, E_VQ_VQUA_CANNOT_COMPUTE_PAL_FILE_NAME);
        } else {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(Text(name), vyntest::Narrow(c.name));
        }
        CountedStringFree(name);
    }

    // The name from the rule setting is remembered with its rule; a rule that
    // gives no name falls back on the remembered one.
    CountedString name = nullptr;
    // With FALSE the name comes from the rule setting, here $USERNAME$. Both the name and the rule
    // are remembered in Misc.
    ASSERT_EQ(GetPersonalAccessFileName(FALSE, &name), S_OK);
    EXPECT_EQ(Text(name), "alice.kaf");
    CountedStringFree(name);
    EXPECT_EQ(ReadString(L"Misc", L"LastPersonalKafName"), L"alice.kaf");
    EXPECT_EQ(ReadString(L"Misc", L"LastPersonalKafRule"), L"$USERNAME$");
    // Only the base name is compared, and without regard to case, so ALICE.kaf anywhere matches.
    EXPECT_TRUE(IsPersonalAccessFileName(L"/some/where/ALICE.kaf"));
    EXPECT_FALSE(IsPersonalAccessFileName(L"/some/where/bob.kaf"));
    // %NOPE% gives no name by the rules above, so the remembered alice.kaf is returned instead of
    // an error.
    ASSERT_EQ(settings_.SetString(kSettingPersonalAccessFileName, L"%NOPE%"), S_OK);
    ASSERT_EQ(GetPersonalAccessFileName(FALSE, &name), S_OK);
    EXPECT_EQ(Text(name), "alice.kaf");
    CountedStringFree(name);
    CountedString label = nullptr;
    // The label is the file name without its .kaf extension.
    ASSERT_EQ(GetPersonalAccessLabel(L"alice.kaf", &label), S_OK);
    EXPECT_EQ(Text(label), "alice");
    CountedStringFree(label);
}

} // namespace
