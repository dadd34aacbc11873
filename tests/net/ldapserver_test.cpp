// The LDAP server configuration: loading entries of the list setting and
// server texts with their defaults, saving and reading back, the URLs (the
// search URL parsed by ldapurl), the attribute lists, the filters with their
// escaping, the credentials through the cache and a scripted prompt, and the
// stored password's protected form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "config/registry.h"
#include "config/settings.h"
#include "net/credentials.h"
#include "net/httprequest.h"
#include "net/ldapserver.h"
#include "net/webauth.h"
#include "net/webauthntlm.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/textformats.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/trace_capture.h"

namespace {

// Copies a CountedString into a std::wstring by its counted length, so embedded NULs survive, and
// turns a null result into the marker "<null>" so null and text outcomes compare the same way. The
// source is then passed to WipeCountedString, so the caller must not touch it afterwards.
std::wstring Take(CountedString text) {
    std::wstring out = text != nullptr ? std::wstring(text, CountedStringLen(text)) : L"<null>";
    WipeCountedString(text);
    return out;
}

// Converts to UTF-8 only for trace and log text. A failed conversion is recorded by the EXPECT and
// yields an empty string.
std::string Narrow(const std::wstring& text) {
    char* utf8 = nullptr;
    EXPECT_EQ(WideToUtf8(text.c_str(), &utf8, nullptr), S_OK);
    HeapPtr<char> hold(utf8);
    // The return value is built before hold's destructor runs, so the bytes are copied out before
    // HeapPtr releases the buffer.
    return utf8 != nullptr ? utf8 : "";
}

// Owns one iVQLDAPServer per test scope. If CreateLdapServer fails, the EXPECT records it and p
// stays null.
struct Server {
    iVQLDAPServer* p = nullptr;
    Server() { EXPECT_EQ(CreateLdapServer(&p), S_OK); }
    ~Server() {
        // Release only what creation actually handed out.
        if (p != nullptr)
            p->Release();
    }
    iVQLDAPServer* operator->() const { return p; }

    // Saves with every section by default (kLdapSaveAll) and returns the text through Take.
    std::wstring Save(uint32_t flags = kLdapSaveAll) const {
        CountedString text = nullptr;
        EXPECT_EQ(p->Save(flags, &text), S_OK);
        return Take(text);
    }
    // Copies each name by its counted length, then frees the whole array in one call with the same
    // count it was returned with.
    std::vector<std::wstring> Attributes(uint32_t kind) const {
        CountedString* names = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(p->GetAttributeList(kind, &names, &count), S_OK);
        std::vector<std::wstring> out;
        for (uint32_t i = 0; i < count; ++i)
            out.emplace_back(names[i], CountedStringLen(names[i]));
        FreeLdapTextArray(names, count);
        return out;
    }
    // The vector's data pointer and size go straight to ExpandLdapFilter. A test that expects a
    // failure gets "<null>" back, because filter stays null.
    std::wstring Filter(uint32_t kind, std::vector<const WCHAR*> values, uint32_t flags = 0,
                        HRESULT expected = S_OK) const {
        CountedString filter = nullptr;
        EXPECT_EQ(p->ExpandLdapFilter(kind, values.data(), static_cast<uint32_t>(values.size()),
                                      flags, &filter),
                  expected);
        return Take(filter);
    }
    // Kind 0 means BuildUrl and any other kind means BuildSearchUrl. BuildSearchUrl(0) is
    // therefore not reachable through this helper and is called directly where it is tested.
    std::wstring Url(uint32_t kind = 0) const {
        CountedString url = nullptr;
        EXPECT_EQ(kind == 0 ? p->BuildUrl(&url) : p->BuildSearchUrl(kind, &url), S_OK);
        return Take(url);
    }
};

// The kind-1 list is CertAttr followed by AddAttr. With the defaults Save shows,
// "userCertificate\;binary" and "cn,mail" give these three names.
const std::vector<std::wstring> kDefaultKind1 = {L"userCertificate;binary", L"cn", L"mail"};

// The configuration as one comparable text: every key Save(7) writes.
TEST(LdapServer, ATextWithLabelAndNameOnlyTakesEveryBuiltInDefault) {
    // A Label and a Name alone must be enough to load; everything else comes from the built-in
    // defaults.
    Server s;
    ASSERT_EQ(s->LoadFromText(L"Label=Corp;Name=dc01.corp.example", FALSE), S_OK);
    // In saved text a ';' or '=' inside a value is written with a backslash before it, as in
    // "userCertificate\;binary" and "cn\=%USER%*". That is how the whole configuration fits in one
    // key=value;... property list.
    EXPECT_EQ(s.Save(),
              L"Label=Corp;Name=dc01.corp.example;Port=389;SSL=n;BaseDN=;"
              L"CertAttr=userCertificate\\;binary;AddAttr=cn,mail;"
              L"Filter=(|(cn\\=%USER%*)(mail\\=%USER%*));"
              L"GroupAttr=cn,description,distinguishedName,canonicalName,objectGUID,objectSID;"
              L"GroupFilter=(&(objectclass\\=group)(cn\\=%GROUP%*));UserMemberAttr=member;"
              L"UserMemberAddAttr=cn,distinguishedName,canonicalName,objectGUID,objectSID,"
              L"userCertificate\\;binary;"
              L"UserMemberFilter=(&(objectclass\\=user)(cn\\=*));GroupMemberAttr=member;"
              L"GroupMemberAddAttr=cn,description,distinguishedName,canonicalName,objectGUID,"
              L"objectSID;"
              L"GroupMemberFilter=(&(objectclass\\=group)(cn\\=*));SidGroupAttr=;"
              L"SidGroupAddAttr=cn,description,distinguishedName,canonicalName,objectGUID,"
              L"objectSID;"
              L"SidGroupFilter=(&(objectclass\\=group)(objectSid\\=%SIDGROUP%*));"
              L"UserAttr=userCertificate\\;binary;"
              L"UserAddAttr=cn,distinguishedName,canonicalName,objectGUID,objectSID;"
              L"UserFilter=(&(objectclass\\=user)(distinguishedName\\=%DNUSER%));"
              L"GroupDNFilter=(&(objectclass\\=group)(distinguishedName\\=%%DNGROUP%%));"
              L"UserSynchroPkiAttr=userCertificate\\;binary;"
              L"UserSynchroPkiAddAttr=cn,distinguishedName,canonicalName,objectGUID,objectSID;"
              L"UserSynchroPkiFilter=(&(objectclass\\=user)(&(mail\\=%RFC822%*)"
              L"(userPrincipalName\\=%UPN%*)));Timeout=120");
    // The saved lists and the list API must agree: kind 1 yields the default CertAttr then
    // AddAttr.
    EXPECT_EQ(s.Attributes(1), kDefaultKind1);
    // Starts at 9, and flag below starts at TRUE, so a getter that wrote nothing would fail the
    // checks.
    uint32_t mode = 9;
    ASSERT_EQ(s->GetLoginMode(&mode), S_OK);
    EXPECT_EQ(mode, 0u);
    BOOL flag = TRUE;
    ASSERT_EQ(s->IsDefaultServer(&flag), S_OK);
    EXPECT_FALSE(flag);

    // Save(0) leaves out the 21 lists and templates.
    EXPECT_EQ(s.Save(0), L"Label=Corp;Name=dc01.corp.example;Port=389;SSL=n;BaseDN=;Timeout=120");
}

TEST(LdapServer, ValuesAreReadAsTheTextGivesThem) {
    // Per the rows: SSL is on only for lowercase "yes" or "y". A non-numeric Port reads as 0, and
    // Timeout takes its leading digits ("30s" gives 30). LoginMode is kept only when it is 1. A
    // Password without a Login is dropped. Keys match in any case and blanks around them are
    // trimmed, and a repeated key's last value wins (LABEL=b). DefaultLogin is stored as written,
    // not expanded.
    struct Row {
        const WCHAR* text;
        const WCHAR* saved0; // Save(0) after LoadFromText
    } rows[] = {
        {L"Label=a;SSL=yes", L"Label=a;Name=;Port=389;SSL=y;BaseDN=;Timeout=120"},
        {L"Label=a;SSL=y", L"Label=a;Name=;Port=389;SSL=y;BaseDN=;Timeout=120"},
        {L"Label=a;SSL=Y", L"Label=a;Name=;Port=389;SSL=n;BaseDN=;Timeout=120"},
        {L"Label=a;SSL=1", L"Label=a;Name=;Port=389;SSL=n;BaseDN=;Timeout=120"},
        {L"Label=a;Port=abc;Timeout=30s", L"Label=a;Name=;Port=0;SSL=n;BaseDN=;Timeout=30"},
        {L"Label=a;LoginMode=2", L"Label=a;Name=;Port=389;SSL=n;BaseDN=;Timeout=120"},
        {L"Label=a;LoginMode=-1", L"Label=a;Name=;Port=389;SSL=n;BaseDN=;Timeout=120"},
        {L"Label=a;LoginMode=1", L"Label=a;Name=;Port=389;SSL=n;BaseDN=;Timeout=120;LoginMode=1"},
        {L"Label=a;Password=orphan", L"Label=a;Name=;Port=389;SSL=n;BaseDN=;Timeout=120"},
        {L" label = a ; name = h ; LABEL = b ; port = 636 ",
         L"Label=b;Name=h;Port=636;SSL=n;BaseDN=;Timeout=120"},
        {L"Label=a;DefaultLogin=$USER;LoginFamilyId=corp",
         L"Label=a;Name=;Port=389;SSL=n;BaseDN=;Timeout=120;DefaultLogin=$USER;"
         L"LoginFamilyId=corp"},
        {L"Label=x\\;y\\=z\\\\;Name=h",
         L"Label=x\\;y\\=z\\\\;Name=h;Port=389;SSL=n;BaseDN=;Timeout=120"},
    };
    // Each row gets a fresh object, so no value carries over from the row before.
    for (const Row& row : rows) {
        SCOPED_TRACE(Narrow(row.text));
        Server s;
        ASSERT_EQ(s->LoadFromText(row.text, FALSE), S_OK);
        EXPECT_EQ(s.Save(0), row.saved0);
    }
    // In C++ source the text is x\;y\=z\\, which holds an escaped ';', an escaped '=' and an
    // escaped backslash.
    Server s;
    ASSERT_EQ(s->LoadFromText(L"Label=x\\;y\\=z\\\\", FALSE), S_OK);
    CountedString label = nullptr;
    ASSERT_EQ(s->GetLabel(&label), S_OK);
    // The getter returns the value with its escapes removed.
    EXPECT_EQ(Take(label), L"x;y=z\\");
}

// Every setter's value must survive Save followed by LoadFromText, including a password that holds
// all three characters the property list escapes.
TEST(LdapServer, SaveThenLoadGivesTheSameConfiguration) {
    Server s;
    ASSERT_EQ(s->LoadFromText(L"Label=Corp;Name=dc01", FALSE), S_OK);
    ASSERT_EQ(s->SetPort(3269), S_OK);
    ASSERT_EQ(s->SetUseSSL(TRUE), S_OK);
    ASSERT_EQ(s->SetBaseDN(L"dc=corp,dc=example"), S_OK);
    ASSERT_EQ(s->SetFilter(L"(&(objectClass=person)(sn=%USER%))"), S_OK);
    ASSERT_EQ(s->SetSidGroupAttr(L"objectSid"), S_OK);
    ASSERT_EQ(s->SetTimeout(15), S_OK);
    ASSERT_EQ(s->SetLogin(L"cn=reader,dc=corp", L"pa;ss=w\\rd"), S_OK);
    ASSERT_EQ(s->SetLoginMode(1), S_OK);
    ASSERT_EQ(s->SetDefaultLogin(L"${USER}"), S_OK);
    ASSERT_EQ(s->SetLoginFamilyId(L"corp"), S_OK);
    // This text holds the password only in its protected form.
    const std::wstring saved = s.Save();

    Server t;
    ASSERT_EQ(t->LoadFromText(saved.c_str(), FALSE), S_OK);
    // The protected password differs from save to save (fresh vectors): compare
    // everything else, then the password itself.
    auto withoutPassword = [](std::wstring text) {
        size_t at = text.find(L";Password=");
        size_t end = text.find(L';', at + 1);
        return text.erase(at, end - at);
    };
    EXPECT_EQ(withoutPassword(t.Save()), withoutPassword(saved));
    CountedString login = nullptr, password = nullptr;
    ASSERT_EQ(t->GetLogin(&login, &password), S_OK);
    EXPECT_EQ(Take(login), L"cn=reader,dc=corp");
    // The clear password must come back exactly, escapes and all, from the protected form.
    EXPECT_EQ(Take(password), L"pa;ss=w\\rd");
}

// The settings override keeps key material and settings out of the real user's environment.
TEST(LdapServer, ThePasswordIsStoredProtectedAndAPlainOneIsStillRead) {
    vyntest::ScopedSettingsOverride settings;
    Server s;
    ASSERT_EQ(s->LoadFromText(L"Label=a;Name=h;Login=reader;Password=plain-old", FALSE), S_OK);
    CountedString password = nullptr;
    ASSERT_EQ(s->GetLogin(nullptr, &password), S_OK);
    // A plain Password value is accepted as is on load.
    EXPECT_EQ(Take(password), L"plain-old");

    const std::wstring saved = s.Save(0);
    // Saving must never write the clear text: a "{vq}" value replaces it.
    EXPECT_EQ(saved.find(L"plain-old"), std::wstring::npos) << Narrow(saved);
    EXPECT_NE(saved.find(L";Password={vq}"), std::wstring::npos) << Narrow(saved);

    // A protected value that does not read back leaves no password.
    Server t;
    // Loading must still succeed when the protected value cannot be opened, with only the password
    // lost.
    ASSERT_EQ(t->LoadFromText(L"Label=a;Login=reader;Password={vq}AAAA", FALSE), S_OK);
    CountedString login = nullptr;
    password = nullptr;
    ASSERT_EQ(t->GetLogin(&login, &password), S_OK);
    EXPECT_EQ(Take(login), L"reader");
    // The password stays null, not empty, so the bind treats it as unknown.
    EXPECT_EQ(password, nullptr);
}

// The "{vq}" value of a text, decoded.
std::string StoredPasswordBytes(const std::wstring& text) {
    const size_t at = text.find(L"Password={vq}");
    if (at == std::wstring::npos)
        return "<none>";
    const size_t start = at + wcslen(L"Password={vq}");
    // The property list puts a backslash before each "=" of the padding.
    std::wstring base64;
    // Stops at the ';' that ends the value. Every backslash is dropped, since in base64 text the
    // only escapes are those before '='.
    for (size_t i = start; i < text.size() && text[i] != L';'; ++i)
        if (text[i] != L'\\')
            base64 += text[i];
    CountedString bytes = nullptr;
    EXPECT_EQ(Base64DecodeCountedString(base64.c_str(), &bytes), S_OK);
    std::string out(reinterpret_cast<const char*>(bytes), CountedStringByteLen(bytes));
    // The decoded bytes are copied out first, then the buffer is wiped.
    WipeCountedString(bytes);
    return out;
}

// Builds an old-form value by hand with openssl, outside the program's own code, and checks that
// it reads and that the next save rewrites it in the "_vq2" form.
TEST(LdapServer, AnOldProtectedPasswordIsReadAndSavedSealed) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    vyntest::ScopedSettingsOverride settings;
    vyntest::TempDir dir;
    // A user without a credential key yet: the old form is still read.
    vyntest::TempDir home;
    // HOME points at an empty directory, so no credential key from the real home is found.
    vyntest::ScopedEnv homeEnv;
    homeEnv.Set("HOME", home.path().c_str());
    // "pw" in UTF-32 (8 bytes, one partial block) under the key every copy of
    // the program carried: the tail is XORed with the IV enciphered.
    const std::string iv(16, '\x24');
    // "p" and "w" as four-byte little-endian units: 8 bytes in all, half of one 16-byte block.
    const std::string clear("p\0\0\0w\0\0\0", 8);
    // -nopad on the 16-byte IV file yields exactly one enciphered block, which 788 checks. Its
    // first 8 bytes are the pad for the XOR below.
    vyntest::ProcessResult pad =
        vyntest::RunProgram({"openssl", "enc", "-aes-128-ecb", "-nopad", "-K",
                             "5b1ec47309a862d53f902ce147b6188d", "-in", dir.write("iv.bin", iv)});
    ASSERT_EQ(pad.exitCode, 0);
    ASSERT_EQ(pad.output.size(), 16u);
    // The old form is the "_vq_" tag, the 16 IV bytes, then the 8 XORed bytes: 28 bytes before
    // base64.
    std::string old = "_vq_" + iv;
    for (size_t i = 0; i < clear.size(); ++i)
        old += static_cast<char>(clear[i] ^ pad.output[i]);
    // -w0 keeps the base64 on one line, so the value holds no line break.
    vyntest::ProcessResult base64 =
        vyntest::RunProgram({"base64", "-w0", dir.write("old.bin", old)});
    ASSERT_EQ(base64.exitCode, 0);

    Server s;
    const std::wstring text = L"Label=a;Name=h;Login=reader;Password={vq}" +
                              std::wstring(base64.output.begin(), base64.output.end());
    ASSERT_EQ(s->LoadFromText(text.c_str(), FALSE), S_OK);
    CountedString password = nullptr;
    ASSERT_EQ(s->GetLogin(nullptr, &password), S_OK);
    EXPECT_EQ(Take(password), L"pw");

    const std::wstring saved = s.Save(0);
    const std::string sealed = StoredPasswordBytes(saved);
    // Saving replaces the old form with the sealed one, whatever form was read.
    EXPECT_EQ(sealed.substr(0, 4), "_vq2") << Narrow(saved);
    // The sealed value is the 4-byte tag, 12 more bytes, the 8 bytes of the text and 16 more: 40
    // bytes for "pw".
    EXPECT_EQ(sealed.size(), 4u + 12 + 8 + 16);
    Server t;
    ASSERT_EQ(t->LoadFromText(saved.c_str(), FALSE), S_OK);
    ASSERT_EQ(t->GetLogin(nullptr, &password), S_OK);
    // The sealed form must read back to the same password in a fresh object.
    EXPECT_EQ(Take(password), L"pw");
}

// A user who has stored secrets of the old form and no key yet: an NTLM
// connection with its password in the user's hive, and an LDAP server entry of
// the machine's policy file with a password, both under the key of the old
// form.
class OldStoredSecrets : public testing::Test {
protected:
    // Unfixing the LDAPServers setting lets the machine policy file supply it. The sign-in
    // callbacks are reset here and in TearDown, so no callback left by another test answers a
    // prompt.
    void SetUp() override {
        ASSERT_TRUE(hives_.ok());
        ASSERT_EQ(settings_.Unfix(kSettingLDAPServers), S_OK);
        ResetSignInCallbacks();
    }
    void TearDown() override { ResetSignInCallbacks(); }

    // Produces the old form through the program's own ProtectBytes with a fixed 16-byte key and
    // the "_vq_" tag. The secret is passed as its WCHAR bytes, not as UTF-8.
    static std::string OldForm(const std::wstring& secret) {
        const uint8_t builtIn[16] = {0x5B, 0x1E, 0xC4, 0x73, 0x09, 0xA8, 0x62, 0xD5,
                                     0x3F, 0x90, 0x2C, 0xE1, 0x47, 0xB6, 0x18, 0x8D};
        CountedString out = nullptr;
        EXPECT_EQ(ProtectBytes(secret.data(), static_cast<uint32_t>(secret.size() * sizeof(WCHAR)),
                               builtIn, 16, "_vq_", &out),
                  S_OK);
        std::string bytes(reinterpret_cast<const char*>(out), CountedStringByteLen(out));
        CountedStringFree(out);
        return bytes;
    }
    // Seals with the current form. Per the test below, the first call of this kind makes the
    // user's key.
    static std::string Sealed(const std::wstring& secret) {
        CountedString clear = CountedStringAllocLen(secret.data(), secret.size());
        CountedString out = nullptr;
        EXPECT_EQ(ProtectText(clear, &out), S_OK);
        std::string bytes(reinterpret_cast<const char*>(out), CountedStringByteLen(out));
        CountedStringFree(out);
        CountedStringFree(clear);
        return bytes;
    }
    static std::string Base64(const std::string& bytes) {
        CountedString counted = CountedStringAllocBytes(bytes.data(), bytes.size());
        CountedString text = nullptr;
        EXPECT_EQ(Base64EncodeCountedString(counted, &text), S_OK);
        const std::string out = Narrow(std::wstring(text, CountedStringLen(text)));
        CountedStringFree(text);
        CountedStringFree(counted);
        return out;
    }
    // The entry "Corp" with a stored password of these bytes.
    void PlantLdapEntry(const std::string& passwordBytes) {
        ASSERT_EQ(settings_.UseMachinePolicyFile(vyntest::PolicyListFileXml(
                      "LDAPServers",
                      {{"Corp", "Name=dc01;Login=reader;Password={vq}" + Base64(passwordBytes)}})),
                  S_OK);
    }
    // The bind's credentials of the entry: the status and the password.
    std::pair<HRESULT, std::wstring> LdapBindPassword() {
        Server s;
        // The setting id must be set before Load, or Load would not look in the LDAPServers list.
        s->SetSettingId(kSettingLDAPServers);
        EXPECT_EQ(s->Load(L"Corp", FALSE), S_OK);
        CountedString login = nullptr, password = nullptr;
        const HRESULT hr = s->GetCredentials(&login, &password);
        // The login is taken only so it is released; the test compares the status and password.
        Take(login);
        return {hr, Take(password)};
    }
    // An NTLM connection whose stored password is these bytes.
    void PlantNtlm(const std::string& passwordBytes) {
        // The first call creates the connection and records its GUID; later calls reopen it, so
        // each plant overwrites the same values.
        RegKeyHandle key = 0;
        if (!made_) {
            ASSERT_EQ(CreateWebAuthKey(&key, &connection_), S_OK);
            made_ = true;
        } else {
            ASSERT_EQ(OpenWebAuthKey(connection_, &key), S_OK);
        }
        // These values make the connection an NTLM one with a saved password, and TokenAccess
        // holds the password bytes exactly as planted.
        ASSERT_EQ(RegValueSetQword(&key, L"AuthType", eVQWebAuth_NTLM), S_OK);
        ASSERT_EQ(RegValueSetString(&key, L"ServerUrl", L"https://srv.example/dav"), S_OK);
        ASSERT_EQ(RegValueSetString(&key, L"Login", L"ann"), S_OK);
        ASSERT_EQ(RegValueSetDword(&key, L"SaveAccess", 1), S_OK);
        ASSERT_EQ(RegValueSetBinary(&key, L"TokenAccess", passwordBytes.data(),
                                    static_cast<DWORD>(passwordBytes.size())),
                  S_OK);
        RegKeyClose(&key);
    }
    // Reads TokenAccess raw, to see which form the program left there, and releases the buffer
    // with free.
    std::string NtlmStored() {
        RegKeyHandle key = 0;
        EXPECT_EQ(OpenWebAuthKey(connection_, &key), S_OK);
        void* data = nullptr;
        DWORD type = 0, size = 0;
        EXPECT_EQ(RegValueGetBinary(&key, L"TokenAccess", &type, &data, &size), S_OK);
        RegKeyClose(&key);
        std::string bytes(static_cast<const char*>(data), size);
        free(data);
        return bytes;
    }
    // What a loaded NTLM authenticator hands out: the status and the password.
    std::pair<HRESULT, std::wstring> NtlmPassword() {
        // Builds the authenticator from the stored connection, as a fresh load would, so the
        // result reflects only what is stored.
        iVQWebAuth* made = nullptr;
        EXPECT_EQ(CreateWebAuthForConnection(connection_, &made), S_OK);
        if (made == nullptr)
            return {E_FAIL, L""};
        iVQWebAuthNTLM* ntlm = nullptr;
        EXPECT_EQ(made->QueryInterface(IID_iVQWebAuthNTLM, reinterpret_cast<void**>(&ntlm)), S_OK);
        // Released after QueryInterface: ntlm holds its own reference, released below.
        made->Release();
        WCHAR* password = nullptr;
        // FALSE with no window means the password must come from storage alone; with nobody to
        // ask, a refused value leaves it null.
        const HRESULT hr = ntlm->GetCredentials(FALSE, nullptr, &password);
        ntlm->Release();
        HeapText hold(password);
        return {hr, password != nullptr ? password : L"<null>"};
    }

    // dir_ must stay declared before hives_, because members are built in declaration order and
    // hives_ takes dir_'s path.
    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    GUID connection_ = {};
    bool made_ = false;
};

// The first seal makes the user's key and seals the old values of the
// user's hive anew, which then read as before. From then on a value of the
// old form (planted, or a sealed one relabelled "_vq_") is refused: the LDAP
// bind asks for the password instead of binding with garbage, and the NTLM
// authenticator has none (with nobody to ask, it fails).
TEST_F(OldStoredSecrets, AreSealedAnewWhenTheKeyIsMadeAndRefusedAfterwards) {
    // Before anything has been sealed, both old-form values still read.
    PlantLdapEntry(OldForm(L"hunter2"));
    PlantNtlm(OldForm(L"ntlm-pw"));
    EXPECT_EQ(LdapBindPassword(), std::make_pair(S_OK, std::wstring(L"hunter2")));
    EXPECT_EQ(NtlmPassword(), std::make_pair(S_OK, std::wstring(L"ntlm-pw")));

    // Something sealed for the first time: the key is made.
    const std::string sealedLdap = Sealed(L"hunter2");
    EXPECT_EQ(NtlmStored().substr(0, 4), "_vq2");
    EXPECT_EQ(NtlmPassword(), std::make_pair(S_OK, std::wstring(L"ntlm-pw")));

    // Byte 3 is the fourth byte of the tag, so "_vq2" becomes "_vq_" while the sealed body stays
    // the same.
    std::string ldapRelabelled = sealedLdap, ntlmRelabelled = NtlmStored();
    ldapRelabelled[3] = '_';
    ntlmRelabelled[3] = '_';
    const struct {
        const char* what;
        std::string ldap, ntlm;
    } refused[] = {
        {"left in the machine's file", OldForm(L"hunter2"), OldForm(L"ntlm-pw")},
        {"relabelled as old", ldapRelabelled, ntlmRelabelled},
        {"planted under the old key", OldForm(L"planted"), OldForm(L"planted")},
    };
    // Every case replaces both stored values. With the key now in place, each old-form value must
    // be refused.
    for (const auto& value : refused) {
        SCOPED_TRACE(value.what);
        PlantLdapEntry(value.ldap);
        PlantNtlm(value.ntlm);
        // The capture starts before the load, so the refusal message and any leak of the secret
        // are both recorded.
        vyntest::ScopedTraceCapture trace;
        ASSERT_EQ(trace.status(), S_OK);
        // A refused password reads as no password, so the bind reports that credentials are needed
        // instead of sending the wrong one.
        EXPECT_EQ(LdapBindPassword(),
                  std::make_pair(kLdapCredentialsNeeded, std::wstring(L"<null>")));
        // Reported as refused, and nothing of the secret traced.
        const std::wstring traced = trace.Finish();
        EXPECT_NE(traced.find(L"the stored password is refused"), std::wstring::npos);
        EXPECT_EQ(traced.find(L"hunter2"), std::wstring::npos);
        Server s;
        s->SetSettingId(kSettingLDAPServers);
        ASSERT_EQ(s->Load(L"Corp", FALSE), S_OK);
        // EnsureCredentials returns 1 when the caller must prompt; nothing is cached for this
        // host.
        EXPECT_EQ(s->EnsureCredentials(), 1); // nothing remembered: the bind asks
        EXPECT_EQ(NtlmPassword(), std::make_pair(E_INTERNAL, std::wstring(L"<null>")));
    }
}

// Checks that an object refuses work until it has loaded, and that a bad text or value leaves its
// state alone.
TEST(LdapServer, MalformedTextsAndUnloadedObjectsAreRefused) {
    Server s;
    CountedString text = nullptr;
    int32_t port = 0;
    // Before any load, getters, setters and URL builders refuse with E_NOT_INITIALIZED, while Save
    // refuses with E_INVALIDARG.
    EXPECT_EQ(s->GetPort(&port), E_NOT_INITIALIZED);
    EXPECT_EQ(s->SetName(L"h"), E_NOT_INITIALIZED);
    EXPECT_EQ(s->BuildUrl(&text), E_NOT_INITIALIZED);
    EXPECT_EQ(s->BuildSearchUrl(1, &text), E_NOT_INITIALIZED);
    EXPECT_EQ(s->Save(0, &text), E_INVALIDARG);

    // A text without a Label key is refused, the empty text included, and IsLdapServerText gives
    // the same answer. 987 shows the key matches in lowercase too.
    for (const WCHAR* bad : {L"Name=h;Port=1", L"", L"Label"}) {
        EXPECT_EQ(s->LoadFromText(bad, FALSE), E_VQ_MALFORMED_LDAP_SERVER_CONFIGURATION);
        EXPECT_FALSE(IsLdapServerText(bad));
    }
    EXPECT_EQ(s->LoadFromText(nullptr, FALSE), E_VQ_MALFORMED_LDAP_SERVER_CONFIGURATION);
    EXPECT_TRUE(IsLdapServerText(L"label=x"));

    ASSERT_EQ(s->LoadFromText(L"Label=a;Name=h;Port=10", FALSE), S_OK);
    // A failed load keeps the previous configuration, as the URL built next shows.
    EXPECT_EQ(s->LoadFromText(L"Name=other", FALSE), E_VQ_MALFORMED_LDAP_SERVER_CONFIGURATION);
    EXPECT_EQ(s.Url(), L"LDAP://h:10"); // nothing changed
    EXPECT_EQ(s->SetPort(-1), E_INVALIDARG);
    EXPECT_EQ(s->SetTimeout(-5), E_INVALIDARG);
    EXPECT_EQ(s->SetLoginMode(2), E_INVALIDARG);
    EXPECT_EQ(s->SetName(nullptr), E_INVALIDARG);
    // This object came from LoadFromText only, and both Store and Remove refuse on it.
    EXPECT_EQ(s->Store(), E_UNEXPECTED);
    EXPECT_EQ(s->Remove(), E_UNEXPECTED);
    // Optional texts not set: success, out value untouched.
    CountedString untouched = reinterpret_cast<CountedString>(&port);
    EXPECT_EQ(s->GetDefaultLogin(&untouched), S_OK);
    EXPECT_EQ(untouched, reinterpret_cast<CountedString>(&port));
    EXPECT_EQ(CreateLdapServer(nullptr), E_INVALIDARG);
}

TEST(LdapServer, UrlsAndCertificateChecking) {
    struct Row {
        const WCHAR* text;
        const WCHAR* url;
        BOOL demand;
    } rows[] = {
        {L"Label=a;Name=dc01;Port=636;SSL=y", L"LDAPS://dc01:636", TRUE},
        {L"Label=a;Name=dc01", L"LDAP://dc01:389", FALSE},
        {L"Label=a;Name=ldaps://dc01", L"ldaps://dc01:389", TRUE},
        {L"Label=a;Name=LDAPS://dc01;Port=636", L"LDAPS://dc01:636", TRUE},
        {L"Label=a;Name=ldap://dc01;SSL=y", L"ldap://dc01:389", TRUE},
        {L"Label=a;Name=dc01;Port=-7", L"LDAP://dc01:-7", FALSE},
        // Other spellings the LDAP library reads as LDAPS.
        {L"Label=a;Name=URL:ldaps://dc01", L"URL:ldaps://dc01:389", TRUE},
        {L"Label=a;Name=<ldaps://dc01:636>", L"<ldaps://dc01:636>", TRUE},
        {L"Label=a;Name=<URL:LDAPS://dc01:636>", L"<URL:LDAPS://dc01:636>", TRUE},
        {L"Label=a;Name=URL:ldap://dc01", L"URL:ldap://dc01:389", FALSE},
        // A URL the library does not take: refused at the bind, and demanding here.
        {L"Label=a;Name=<ldaps://dc01", L"<ldaps://dc01:389", TRUE},
        {L"Label=a;Name=ldapx://dc01", L"ldapx://dc01:389", TRUE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Narrow(row.text));
        Server s;
        ASSERT_EQ(s->LoadFromText(row.text, FALSE), S_OK);
        EXPECT_EQ(s.Url(), row.url);
        // 2 is neither TRUE nor FALSE, so an unwritten result fails the check.
        BOOL demand = 2;
        ASSERT_EQ(s->GetRequireCertificate(&demand), S_OK);
        EXPECT_EQ(demand, row.demand);
    }
    // A name set with blanks around it (as typed): they end neither the URL
    // before its port nor the scheme check.
    struct Named {
        const WCHAR* name;
        const WCHAR* url;
        BOOL demand;
    } names[] = {
        {L" dc01 ", L"LDAP://dc01:389", FALSE},
        {L"ldap://dc01\t ", L"ldap://dc01:389", FALSE},
        {L"  ldaps://dc01", L"ldaps://dc01:389", TRUE},
    };
    for (const Named& row : names) {
        SCOPED_TRACE(Narrow(row.name));
        Server s;
        ASSERT_EQ(s->LoadFromText(L"Label=a;Name=x", FALSE), S_OK);
        // SetName takes the name as typed; the rows show that leading and trailing blanks and tabs
        // are trimmed before the URL is built.
        ASSERT_EQ(s->SetName(row.name), S_OK);
        EXPECT_EQ(s.Url(), row.url);
        BOOL demand = 2;
        ASSERT_EQ(s->GetRequireCertificate(&demand), S_OK);
        EXPECT_EQ(demand, row.demand);
    }
}

// ldapurl -H prints the parts of an LDAP URL as it understands them.
std::string LdapUrlParts(const std::wstring& url) {
    // A zero exit status is expected, since every URL given here is one ldapurl accepts.
    vyntest::ProcessResult result = vyntest::RunProgram({"ldapurl", "-H", Narrow(url)});
    EXPECT_EQ(result.exitCode, 0) << Narrow(url);
    return result.output;
}

// A name that carries its own port keeps it, with or without a scheme, IPv6
// addresses included; the configured port goes where the name has none, and
// a bare IPv6 address is put in brackets. ldapurl reads the same server out
// of every address.
TEST(LdapServer, NameWithItsOwnPortKeepsIt) {
    const bool haveLdapurl = vyntest::HaveProgram("ldapurl");
    struct Row {
        const WCHAR* text;
        const WCHAR* url;
        const char* scheme;
        const char* host;
        int port;
    } rows[] = {
        {L"Label=a;Name=ldap.example.org:3389", L"LDAP://ldap.example.org:3389", "ldap",
         "ldap.example.org", 3389},
        {L"Label=a;Name=ldap.example.org:3389;Port=636;SSL=y", L"LDAPS://ldap.example.org:3389",
         "ldaps", "ldap.example.org", 3389},
        {L"Label=a;Name=127.0.0.1:3389;Port=1389", L"LDAP://127.0.0.1:3389", "ldap", "127.0.0.1",
         3389},
        {L"Label=a;Name=ldap://dc01:3389", L"ldap://dc01:3389", "ldap", "dc01", 3389},
        {L"Label=a;Name=ldaps://dc01:3269;Port=636", L"ldaps://dc01:3269", "ldaps", "dc01", 3269},
        {L"Label=a;Name=dc01:;Port=1389", L"LDAP://dc01:1389", "ldap", "dc01", 1389},
        {L"Label=a;Name=[::1]:3389", L"LDAP://[::1]:3389", "ldap", "::1", 3389},
        {L"Label=a;Name=[::1]", L"LDAP://[::1]:389", "ldap", "::1", 389},
        {L"Label=a;Name=::1", L"LDAP://[::1]:389", "ldap", "::1", 389},
        {L"Label=a;Name=fe80::1:2;Port=636;SSL=y", L"LDAPS://[fe80::1:2]:636", "ldaps", "fe80::1:2",
         636},
        {L"Label=a;Name=ldap://[::1]:3389", L"ldap://[::1]:3389", "ldap", "::1", 3389},
        {L"Label=a;Name=ldap://::1", L"ldap://[::1]:389", "ldap", "::1", 389},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Narrow(row.text));
        Server s;
        ASSERT_EQ(s->LoadFromText(row.text, FALSE), S_OK);
        EXPECT_EQ(s.Url(), row.url);
        if (haveLdapurl) {
            // The URLs carry no scope, and the expected output shows ldapurl reporting scope base
            // for them.
            EXPECT_EQ(LdapUrlParts(s.Url()),
                      std::string("scheme: ") + row.scheme + "\nhost: " + row.host +
                          "\nport: " + std::to_string(row.port) + "\nscope: base\n");
        }
    }
    // The URL checks above still count when ldapurl is absent, so only the ldapurl part is
    // reported as skipped instead of skipping the test.
    if (!haveLdapurl)
        std::cout << "[  SKIPPED ] the ldapurl checks: ldapurl (ldap-utils) is not installed\n";
}

TEST(LdapServer, SearchUrlsParseWithLdapurl) {
    if (!vyntest::HaveProgram("ldapurl"))
        GTEST_SKIP() << "ldapurl (ldap-utils) is not installed";
    Server s;
    // UserAttr lacks ";binary", and UserAddAttr mixes blank and comma separators; row 6 shows the
    // list split into cn, sn and mail.
    ASSERT_EQ(s->LoadFromText(L"Label=a;Name=dc01.corp.example;Port=3268;SSL=y;"
                              L"UserAttr=userCertificate;UserAddAttr=cn sn, mail",
                              FALSE),
              S_OK);
    // Holds '%', '?', '#' and a non-ASCII letter, which the URL must escape so that ldapurl
    // returns the filter unchanged; the é comes back as its UTF-8 bytes.
    ASSERT_EQ(s->SetFilter(L"(&(cn=%USER%*)(description=50% off? #1 é))"), S_OK);
    struct Row {
        uint32_t kind;
        std::string parts;
    } rows[] = {
        {1, "scheme: ldaps\nhost: dc01.corp.example\nport: 3268\nselector: userCertificate;binary\n"
            "selector: cn\nselector: mail\nscope: base\n"
            "filter: (&(cn=%USER%*)(description=50% off? #1 \xC3\xA9))\n"},
        {4, "scheme: ldaps\nhost: dc01.corp.example\nport: 3268\nselector: member\nselector: cn\n"
            "selector: description\nselector: distinguishedName\nselector: canonicalName\n"
            "selector: objectGUID\nselector: objectSID\nscope: base\n"
            "filter: (&(objectclass=group)(cn=*))\n"},
        {6, "scheme: ldaps\nhost: dc01.corp.example\nport: 3268\nselector: userCertificate\n"
            "selector: cn\nselector: sn\nselector: mail\nscope: base\n"
            "filter: (&(objectclass=user)(distinguishedName=%DNUSER%))\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        EXPECT_EQ(LdapUrlParts(s.Url(row.kind)), row.parts);
    }
    CountedString url = nullptr;
    // Search URLs take kinds 1 to 7 only; kind 8 is valid for attribute lists (1148) but not here.
    EXPECT_EQ(s->BuildSearchUrl(8, &url), E_INVALIDARG);
    EXPECT_EQ(s->BuildSearchUrl(0, &url), E_INVALIDARG);
}

TEST(LdapServer, AttributeListsOfEveryKind) {
    Server s;
    // Empty items, runs of blanks and a tab all separate names, giving three names. SidGroupAttr
    // is set to empty.
    ASSERT_EQ(s->LoadFromText(L"Label=a;GroupAttr=cn,,  member\tsid;SidGroupAttr=", FALSE), S_OK);
    EXPECT_EQ(s.Attributes(1), kDefaultKind1);
    EXPECT_EQ(s.Attributes(2), (std::vector<std::wstring>{L"cn", L"member", L"sid"}));
    // Kind 8 reads the same lists as kind 2.
    EXPECT_EQ(s.Attributes(8), s.Attributes(2));
    EXPECT_EQ(s.Attributes(5).size(), 6u); // SidGroupAttr empty, SidGroupAddAttr's six
    EXPECT_EQ(s.Attributes(3).front(), L"member");
    // Kind 3 is UserMemberAttr ("member") followed by the six names of UserMemberAddAttr: 7 in
    // all.
    EXPECT_EQ(s.Attributes(3).size(), 7u);
    uint32_t count = 0;
    // A null names pointer asks only for the count.
    EXPECT_EQ(s->GetAttributeList(1, nullptr, &count), S_OK);
    EXPECT_EQ(count, 3u);
    // Kinds run from 1 to 8; 0 and 9 are refused.
    EXPECT_EQ(s->GetAttributeList(9, nullptr, &count), E_INVALIDARG);
    EXPECT_EQ(s->GetAttributeList(0, nullptr, &count), E_INVALIDARG);
}

TEST(LdapServer, FiltersEscapeTypedValues) {
    Server s;
    ASSERT_EQ(s->LoadFromText(L"Label=a", FALSE), S_OK);
    EXPECT_EQ(s.Filter(1, {L"ann"}), L"(|(cn=ann*)(mail=ann*))");
    // Several values each expand the whole filter, and the results are joined under one more
    // (|...).
    EXPECT_EQ(s.Filter(1, {L"ann", L"bob"}), L"(|(|(cn=ann*)(mail=ann*))(|(cn=bob*)(mail=bob*)))");
    // A value holding the placeholder is inserted once.
    EXPECT_EQ(s.Filter(1, {L"%USER%"}), L"(|(cn=%USER%*)(mail=%USER%*))");
    // A typed filter fragment stays text and finds nothing but itself.
    EXPECT_EQ(s.Filter(1, {L"x)(cn=*"}), L"(|(cn=x\\29\\28cn=\\2a*)(mail=x\\29\\28cn=\\2a*))");
    // With kLdapFilterKeepWildcards the value's '*' is kept, giving "**" next to the template's
    // own '*'; the parentheses are still escaped.
    EXPECT_EQ(s.Filter(1, {L"x)(cn=*"}, kLdapFilterKeepWildcards),
              L"(|(cn=x\\29\\28cn=**)(mail=x\\29\\28cn=**))");

    // The escapes of the standard's examples.
    ASSERT_EQ(s->SetFilter(L"(o=%USER%)"), S_OK);
    EXPECT_EQ(s.Filter(1, {L"Parens R Us (for all your parenthetical needs)"}),
              L"(o=Parens R Us \\28for all your parenthetical needs\\29)");
    // A backslash becomes \5c.
    EXPECT_EQ(s.Filter(1, {L"C:\\MyFile"}), L"(o=C:\\5cMyFile)");
    // Characters beyond ASCII pass through unescaped.
    EXPECT_EQ(s.Filter(1, {L"Lu\u010di\u0107"}), L"(o=Lu\u010di\u0107)");

    // Other kinds use the working filter with their own placeholder.
    ASSERT_EQ(s->SetFilter(L"(|(cn=%USER%)(g=%GROUP%)(s=%SIDGROUP%)(d=%DNUSER%))"), S_OK);
    // Each kind replaces only its own placeholder and leaves the others literal. Kind 6 leaves the
    // '=' of a DN unescaped.
    EXPECT_EQ(s.Filter(2, {L"g1"}), L"(|(cn=%USER%)(g=g1)(s=%SIDGROUP%)(d=%DNUSER%))");
    EXPECT_EQ(s.Filter(5, {L"S-1"}), L"(|(cn=%USER%)(g=%GROUP%)(s=S-1)(d=%DNUSER%))");
    EXPECT_EQ(s.Filter(6, {L"cn=x"}), L"(|(cn=%USER%)(g=%GROUP%)(s=%SIDGROUP%)(d=cn=x))");

    // Kinds 3 and 4 use their fixed templates, which have no placeholder, so their values are
    // ignored.
    EXPECT_EQ(s.Filter(3, {L"ignored"}), L"(&(objectclass=user)(cn=*))");
    EXPECT_EQ(s.Filter(4, {}), L"(&(objectclass=group)(cn=*))");
    // With no values at all, kinds 1, 2 and 5 fall back to (objectclass=group) and kind 6 to
    // (objectclass=user), whatever the working filter.
    for (uint32_t kind : {1u, 2u, 5u})
        EXPECT_EQ(s.Filter(kind, {}), L"(objectclass=group)");
    EXPECT_EQ(s.Filter(6, {}), L"(objectclass=user)");
    for (uint32_t kind : {0u, 7u, 8u})
        EXPECT_EQ(s.Filter(kind, {L"v"}, 0, E_INVALIDARG), L"<null>");

    ASSERT_EQ(s->SetFilter(L"(mail=%RFC822%*)"), S_OK);
    CountedString filter = nullptr;
    // Only kind 7 expands mail filters, and the mail value is escaped as in the filters above.
    ASSERT_EQ(s->ExpandMailFilter(7, L"a(b)@x", nullptr, &filter), S_OK);
    EXPECT_EQ(Take(filter), L"(mail=a\\28b\\29@x*)");
    ASSERT_EQ(s->ExpandMailFilter(7, nullptr, L"upn", &filter), S_OK);
    // With a null mail the placeholder becomes empty, so "(mail=%RFC822%*)" gives "(mail=*)"; the
    // UPN is not used by this template.
    EXPECT_EQ(Take(filter), L"(mail=*)");
    // At least one of mail and UPN must be given.
    EXPECT_EQ(s->ExpandMailFilter(7, nullptr, nullptr, &filter), E_INVALIDARG);
    EXPECT_EQ(s->ExpandMailFilter(1, L"m", nullptr, &filter), E_INVALIDARG);
}

// Settings with an LDAPServers list read from a machine policy file.
class LdapServerEntries : public testing::Test {
protected:
    // Each call replaces the machine policy file with exactly these items.
    void UseEntries(const std::vector<std::pair<std::string, std::string>>& items) {
        ASSERT_EQ(settings_.Unfix(kSettingLDAPServers), S_OK);
        ASSERT_EQ(settings_.UseMachinePolicyFile(vyntest::PolicyListFileXml("LDAPServers", items)),
                  S_OK);
    }
    std::vector<std::wstring> Names() {
        CountedString* names = nullptr;
        // Starts at 99 so a call that left the count unset would show.
        uint32_t count = 99;
        EXPECT_EQ(ListLdapServerNames(kSettingLDAPServers, &names, &count), S_OK);
        std::vector<std::wstring> out;
        for (uint32_t i = 0; i < count; ++i)
            out.emplace_back(names[i]);
        FreeLdapTextArray(names, count);
        return out;
    }
    vyntest::ScopedSettingsOverride settings_;
};

TEST_F(LdapServerEntries, ListsLeaveOutTheTemplate) {
    // An item labelled DefaultServer is the template and is not a server name.
    UseEntries({{"DefaultServer", "Label=DefaultServer;Name=;Port=636;SSL=y"}});
    EXPECT_TRUE(Names().empty());
    // Set to a non-null sentinel, so the test can check that an empty list gives a null array.
    CountedString* names = reinterpret_cast<CountedString*>(1);
    uint32_t count = 99;
    ASSERT_EQ(ListLdapServerNames(kSettingLDAPServers, &names, &count), S_OK);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(count, 0u);

    UseEntries(
        {{"Corp", "Name=dc01"}, {"DefaultServer", "Port=636"}, {"Lab", "Name=lab;Port=1389"}});
    // The list gives the items of the file last first.
    EXPECT_EQ(Names(), (std::vector<std::wstring>{L"Lab", L"Corp"}));
    EXPECT_TRUE(LdapServerEntryExists(kSettingLDAPServers, L"Lab"));
    // Entry names match with case.
    EXPECT_FALSE(LdapServerEntryExists(kSettingLDAPServers, L"lab"));

    iVQLDAPServer** servers = nullptr;
    ASSERT_EQ(ListLdapServers(kSettingLDAPServers, &servers, &count), S_OK);
    // The full list keeps the template: Lab, DefaultServer, Corp, so index 1 is the template and
    // index 2 the machine's "Corp".
    ASSERT_EQ(count, 3u);
    BOOL isDefault = FALSE, machine = FALSE;
    ASSERT_EQ(servers[1]->IsDefaultServer(&isDefault), S_OK);
    ASSERT_EQ(servers[2]->IsMachineEntry(&machine), S_OK);
    EXPECT_TRUE(isDefault);
    EXPECT_TRUE(machine);
    FreeLdapServerArray(servers, count);

    // Without a template entry one built from the defaults comes first.
    UseEntries({{"Corp", "Name=dc01"}});
    ASSERT_EQ(ListLdapServers(kSettingLDAPServers, &servers, &count), S_OK);
    ASSERT_EQ(count, 2u);
    ASSERT_EQ(servers[0]->IsDefaultServer(&isDefault), S_OK);
    EXPECT_TRUE(isDefault);
    FreeLdapServerArray(servers, count);
}

TEST_F(LdapServerEntries, LoadTakesTheEntryTheTemplateOrTheDefaults) {
    UseEntries({{"Corp", "Name=dc01;Port=636;SSL=y;BaseDN=dc=corp"},
                {"DefaultServer", "Name=ignored;Port=3268;Timeout=10"}});
    Server s;
    // No setting index: the template with the built-in defaults.
    ASSERT_EQ(s->Load(nullptr, FALSE), S_OK);
    EXPECT_EQ(s.Save(0), L"Label=DefaultServer;Name=;Port=389;SSL=n;BaseDN=;Timeout=120");
    CountedString label = reinterpret_cast<CountedString>(1);
    ASSERT_EQ(s->GetLabel(&label), S_OK);
    // Even so, GetLabel gives null, since the template has no label of its own.
    EXPECT_EQ(label, nullptr);

    s->SetSettingId(kSettingLDAPServers);
    // With the setting id set, the stored template's Port and Timeout are taken. Its Name is not
    // written by Save(0), yet the URL uses it.
    ASSERT_EQ(s->Load(nullptr, FALSE), S_OK);
    EXPECT_EQ(s.Save(0), L"Label=DefaultServer;Name=;Port=3268;SSL=n;BaseDN=;Timeout=10");
    EXPECT_EQ(s.Url(), L"LDAP://ignored:3268");

    ASSERT_EQ(s->Load(L"Corp", FALSE), S_OK);
    EXPECT_EQ(s.Url(), L"LDAPS://dc01:636");
    BOOL machine = FALSE;
    ASSERT_EQ(s->IsMachineEntry(&machine), S_OK);
    EXPECT_TRUE(machine);

    // A name the list does not hold: a regular entry with the built-in defaults.
    ASSERT_EQ(s->Load(L"typed.host", FALSE), S_OK);
    EXPECT_EQ(s.Save(0), L"Label=typed.host;Name=;Port=389;SSL=n;BaseDN=;Timeout=120");

    // SetDefaults keeps the label and takes the stored template's values.
    ASSERT_EQ(s->SetName(L"typed.host"), S_OK);
    // SetDefaults replaces the name set at 1285 with the template's "ignored" while keeping the
    // label.
    ASSERT_EQ(s->SetDefaults(), S_OK);
    EXPECT_EQ(s.Save(0), L"Label=typed.host;Name=ignored;Port=3268;SSL=n;BaseDN=;Timeout=10");
}

// Every local user reads the machine policy file: a machine entry is stored
// with its login but no password, and its bind asks for one (login mode 1).
TEST_F(LdapServerEntries, StoreAndRemoveWriteTheEntryOfItsFile) {
    UseEntries({{"Corp", "Name=dc01"}});
    Server s;
    s->SetSettingId(kSettingLDAPServers);
    ASSERT_EQ(s->Load(L"Corp", FALSE), S_OK);
    ASSERT_EQ(s->SetPort(1636), S_OK);
    ASSERT_EQ(s->SetLogin(L"reader", L"hunter2"), S_OK);
    // For a machine entry, Store rewrites that entry of the machine policy file.
    ASSERT_EQ(s->Store(), S_OK);

    WCHAR* value = nullptr;
    uint32_t origin = 0;
    ASSERT_EQ(FindPolicyListItem(kSettingLDAPServers, L"Corp", &value, &origin), S_OK);
    HeapText hold(value);
    // A non-zero origin shows the item was found in a file. The stored text has the new port and
    // the login, gains LoginMode=1, and has no Password key.
    EXPECT_NE(origin, 0u);
    EXPECT_NE(std::wstring(value).find(L"Port=1636"), std::wstring::npos);
    EXPECT_NE(std::wstring(value).find(L"Login=reader"), std::wstring::npos);
    EXPECT_NE(std::wstring(value).find(L"LoginMode=1"), std::wstring::npos);
    EXPECT_EQ(std::wstring(value).find(L"Password"), std::wstring::npos);

    // The file itself, read back: neither the password nor any protected form.
    std::ifstream in(settings_.dir().file("machine-policies.xml"), std::ios::binary);
    std::ostringstream file;
    file << in.rdbuf();
    ASSERT_NE(file.str().find("Port=1636"), std::string::npos);
    EXPECT_EQ(file.str().find("hunter2"), std::string::npos);
    EXPECT_EQ(file.str().find("Password"), std::string::npos);
    EXPECT_EQ(file.str().find("{vq}"), std::string::npos);

    // The object that stored it keeps its password for this session.
    CountedString login = nullptr, password = nullptr;
    // The password set on this object is still returned, though it was not written out.
    ASSERT_EQ(s->GetCredentials(&login, &password), S_OK);
    EXPECT_EQ(Take(login), L"reader");
    EXPECT_EQ(Take(password), L"hunter2");

    Server t;
    t->SetSettingId(kSettingLDAPServers);
    ASSERT_EQ(t->Load(L"Corp", FALSE), S_OK);
    uint32_t mode = 0;
    ASSERT_EQ(t->GetLoginMode(&mode), S_OK);
    EXPECT_EQ(mode, 1u);
    // A fresh load of the stored entry is in login mode 1 with no password, so it reports that
    // credentials are needed and leaves both outputs null.
    EXPECT_EQ(t->GetCredentials(&login, &password), kLdapCredentialsNeeded);
    EXPECT_EQ(login, nullptr);
    EXPECT_EQ(password, nullptr);

    ASSERT_EQ(t->Remove(), S_OK);
    EXPECT_FALSE(LdapServerEntryExists(kSettingLDAPServers, L"Corp"));
}

// The scripted prompt: what it was offered and what it answers.
struct ScriptedPrompt {
    static std::wstring offered;
    static HRESULT previous;
    static const WCHAR* user;
    static const WCHAR* password;
    static HRESULT answer;
    static int calls;
    static HRESULT Run(const WCHAR* offeredUser, const uint32_t textIds[4], HRESULT previousStatus,
                       WCHAR** userName, WCHAR** typedPassword) {
        ++calls;
        offered = offeredUser != nullptr ? offeredUser : L"<none>";
        previous = previousStatus;
        // The prompt must be given at least one text id.
        EXPECT_NE(textIds[0], 0u);
        // A failing answer is returned as is, with the outputs left unwritten.
        if (FAILED(answer))
            return answer;
        // Duplicates go to the caller, which owns the returned strings.
        EXPECT_EQ(WideStrDup(user, userName), S_OK);
        EXPECT_EQ(WideStrDup(password, typedPassword), S_OK);
        return S_OK;
    }
};
std::wstring ScriptedPrompt::offered;
HRESULT ScriptedPrompt::previous = 0;
const WCHAR* ScriptedPrompt::user = nullptr;
const WCHAR* ScriptedPrompt::password = nullptr;
HRESULT ScriptedPrompt::answer = S_OK;
int ScriptedPrompt::calls = 0;

class LdapCredentials : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hives_.ok());
        // Installs the script and keeps the previous prompt so TearDown can put it back.
        old_ = SetLdapCredentialPrompt(ScriptedPrompt::Run);
        ScriptedPrompt::calls = 0;
        ScriptedPrompt::answer = S_OK;
    }
    void TearDown() override {
        SetLdapCredentialPrompt(old_);
        // Nothing this test remembered stays in the process-wide cache.
        for (const WCHAR* key : {L"dc01", L"corp", L"other"})
            PutCachedCredential(key, nullptr);
    }
    std::pair<std::wstring, std::wstring> Credentials(iVQLDAPServer* s, HRESULT expected) {
        CountedString login = nullptr, password = nullptr;
        EXPECT_EQ(s->GetCredentials(&login, &password), expected);
        return {Take(login), Take(password)};
    }
    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    LdapCredentialPromptFunction old_ = nullptr;
};

TEST_F(LdapCredentials, StoredCredentialsOrAnonymousInLoginMode0) {
    Server s;
    ASSERT_EQ(s->LoadFromText(L"Label=a;Name=dc01", FALSE), S_OK);
    // In login mode 0 nothing needs asking (0), and the prompt is never called.
    EXPECT_EQ(s->EnsureCredentials(), 0);
    // With no login stored, the answer is S_FALSE with both outputs null: an anonymous bind.
    EXPECT_EQ(Credentials(s.p, S_FALSE),
              std::make_pair(std::wstring(L"<null>"), std::wstring(L"<null>")));
    ASSERT_EQ(s->SetLogin(L"reader", L"pw"), S_OK);
    EXPECT_EQ(Credentials(s.p, S_OK), std::make_pair(std::wstring(L"reader"), std::wstring(L"pw")));
    EXPECT_EQ(ScriptedPrompt::calls, 0);
}

TEST_F(LdapCredentials, LoginMode1PromptsRemembersAndRestores) {
    // The last user for host dc01 is kept under LDAPUsers in the user's product key.
    ASSERT_EQ(RegWriteString(kRegRootUserProduct, L"LDAPUsers", L"dc01", L"last-user"), S_OK);
    Server s;
    ASSERT_EQ(s->LoadFromText(L"Label=a;Name=dc01;LoginMode=1;DefaultLogin=$HOME", FALSE), S_OK);
    // Mode 1 with nothing cached has no credentials yet.
    Credentials(s.p, kLdapCredentialsNeeded);
    EXPECT_EQ(s->EnsureCredentials(), 1); // nothing remembered yet

    ScriptedPrompt::user = L"ann";
    ScriptedPrompt::password = L"s3cret";
    // The status of the previous attempt is handed on to the prompt unchanged.
    ASSERT_EQ(s->PromptCredentials(static_cast<HRESULT>(0x807B0031)), S_OK);
    // The remembered user is offered in place of the DefaultLogin $HOME.
    EXPECT_EQ(ScriptedPrompt::offered, L"last-user");
    EXPECT_EQ(ScriptedPrompt::previous, static_cast<HRESULT>(0x807B0031));
    EXPECT_EQ(Credentials(s.p, S_OK),
              std::make_pair(std::wstring(L"ann"), std::wstring(L"s3cret")));
    WCHAR* remembered = nullptr;
    // A successful prompt writes the typed user back as the host's last user.
    ASSERT_EQ(RegReadString(kRegRootUserProduct, L"LDAPUsers", L"dc01", &remembered), S_OK);
    HeapText hold(remembered);
    EXPECT_STREQ(remembered, L"ann");

    // Another object of the same host restores them without asking.
    Server t;
    // Same host and no LoginFamilyId, so this object finds the pair cached under "dc01".
    ASSERT_EQ(t->LoadFromText(L"Label=b;Name=dc01;LoginMode=1", FALSE), S_OK);
    EXPECT_EQ(t->EnsureCredentials(), 0);
    EXPECT_EQ(Credentials(t.p, S_OK),
              std::make_pair(std::wstring(L"ann"), std::wstring(L"s3cret")));

    // A refused bind forgets them.
    ASSERT_EQ(t->RememberCredentials(nullptr, nullptr), S_OK);
    EXPECT_EQ(t->EnsureCredentials(), 1);
    Credentials(t.p, kLdapCredentialsNeeded);

    // A cancelled prompt changes nothing and is reported.
    ScriptedPrompt::answer = static_cast<HRESULT>(0x800704C7);
    EXPECT_EQ(t->PromptCredentials(0), static_cast<HRESULT>(0x800704C7));
    Credentials(t.p, kLdapCredentialsNeeded);
}

TEST_F(LdapCredentials, TheDefaultLoginIsOfferedWhenNoUserWasRemembered) {
    setenv("VYN_TEST_LDAP_USER", "env-user", 1);
    Server s;
    // Host "other" has no remembered user, so the DefaultLogin is offered with ${...} expanded
    // from the environment.
    ASSERT_EQ(s->LoadFromText(L"Label=a;Name=other;LoginMode=1;DefaultLogin=${VYN_TEST_LDAP_USER}",
                              FALSE),
              S_OK);
    ScriptedPrompt::user = L"u";
    ScriptedPrompt::password = L"p";
    ASSERT_EQ(s->PromptCredentials(0), S_OK);
    EXPECT_EQ(ScriptedPrompt::offered, L"env-user");
    // Removed as soon as the prompt has read it, so no later test sees the variable.
    unsetenv("VYN_TEST_LDAP_USER");

    SetLdapCredentialPrompt(nullptr);
    // With no prompt installed, asking fails with E_NOT_INITIALIZED.
    EXPECT_EQ(s->PromptCredentials(0), E_NOT_INITIALIZED);
}

// Per the rows, a cached value restores only if it is a non-empty login, exactly one NUL and a
// non-empty password.
TEST_F(LdapCredentials, RememberedValuesMustBeLoginZeroPassword) {
    struct Row {
        std::wstring value;
        bool restores;
    } rows[] = {
        {std::wstring(L"ann\0pw", 6), true},     {L"annpw", false},
        {std::wstring(L"ann\0pw\0x", 8), false}, {std::wstring(L"\0pw", 3), false},
        {std::wstring(L"ann\0", 4), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.value));
        CountedString value = CountedStringAllocLen(row.value.data(), row.value.size());
        // Stored under "corp", the LoginFamilyId the server text names, instead of under the host.
        ASSERT_EQ(PutCachedCredential(L"corp", value), S_OK);
        CountedStringFree(value);
        Server s;
        ASSERT_EQ(s->LoadFromText(L"Label=a;Name=dc01;LoginMode=1;LoginFamilyId=corp", FALSE),
                  S_OK);
        EXPECT_EQ(s->EnsureCredentials(), row.restores ? 0 : 1);
        if (row.restores) {
            EXPECT_EQ(Credentials(s.p, S_OK),
                      std::make_pair(std::wstring(L"ann"), std::wstring(L"pw")));
        }
    }
    // A value of a length that is not whole characters.
    CountedString odd = CountedStringAllocBytes("abcdefg", 7);
    ASSERT_EQ(PutCachedCredential(L"corp", odd), S_OK);
    CountedStringFree(odd);
    Server s;
    ASSERT_EQ(s->LoadFromText(L"Label=a;Name=dc01;LoginMode=1;LoginFamilyId=corp", FALSE), S_OK);
    EXPECT_EQ(s->EnsureCredentials(), 1);
}

} // namespace
