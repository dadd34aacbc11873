// Stored secrets of the old form through every reader that takes them from a
// store: UnprotectText itself, the LDAP server entries of the user and of the
// machine, the credential cache, the NTLM password, the external token and the
// OAuth2 access and refresh tokens. Each case builds a store of its own (hive,
// home, policy files): the old form reads while the sealed form was never in
// use, and is refused once it was, however the key file went (deleted, HOME
// elsewhere, a folder the key cannot be made in under the administrator's
// key); a deciphered value that is not text is refused even before. A refused
// value never reaches the caller: the LDAP bind asks, the other readers hand
// out nothing. The migration made with the next key seals no such value.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/registry.h"
#include "config/settings.h"
#include "net/credentials.h"
#include "net/httprequest.h"
#include "net/ldapserver.h"
#include "net/webauth.h"
#include "net/webauthntlm.h"
#include "net/webauthoauth2.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/textformats.h"
#include "tests/support/http_request_stub.h"
#include "tests/support/private_hives.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

constexpr WCHAR kRefused[] = L"<refused>";

std::string Bytes(CountedString counted) {
    std::string out(reinterpret_cast<const char*>(counted), CountedStringByteLen(counted));
    CountedStringFree(counted);
    return out;
}

std::wstring TakeText(CountedString clear) {
    std::wstring out = clear != nullptr
                           ? std::wstring(clear, CountedStringByteLen(clear) / sizeof(WCHAR))
                           : kRefused;
    WipeCountedString(clear);
    return out;
}

// The old form of a secret under the key every copy of the program carried.
std::string OldForm(const std::wstring& secret) {
    const uint8_t builtIn[16] = {0x5B, 0x1E, 0xC4, 0x73, 0x09, 0xA8, 0x62, 0xD5,
                                 0x3F, 0x90, 0x2C, 0xE1, 0x47, 0xB6, 0x18, 0x8D};
    CountedString out = nullptr;
    EXPECT_EQ(ProtectBytes(secret.data(), static_cast<uint32_t>(secret.size() * sizeof(WCHAR)),
                           builtIn, 16, "_vq_", &out),
              S_OK);
    return Bytes(out);
}

// The sealed form made now, in the current store, relabelled as old.
std::string SealedRelabelled(const std::wstring& secret) {
    CountedString clear = CountedStringAllocLen(secret.data(), secret.size());
    CountedString sealed = nullptr;
    EXPECT_EQ(ProtectText(clear, &sealed), S_OK);
    WipeCountedString(clear);
    std::string bytes = Bytes(sealed);
    EXPECT_EQ(bytes.substr(0, 4), "_vq2");
    if (bytes.size() > 3)
        bytes[3] = '_';
    return bytes;
}

std::wstring Base64(const std::string& bytes) {
    CountedString counted = CountedStringAllocBytes(bytes.data(), bytes.size());
    CountedString text = nullptr;
    EXPECT_EQ(Base64EncodeCountedString(counted, &text), S_OK);
    std::wstring out(text, CountedStringLen(text));
    CountedStringFree(text);
    CountedStringFree(counted);
    return out;
}

// A request that only records the headers set on it.
class CRecordingRequest : public vyntest::CHttpRequestStub<CRecordingRequest> {
public:
    HRESULT SetHeader(const WCHAR* name, const WCHAR* value) override {
        headers.emplace_back(name != nullptr ? name : L"", value != nullptr ? value : L"<null>");
        return S_OK;
    }

    std::vector<std::pair<std::wstring, std::wstring>> headers;
};

// What the credential cache's fetch callback hands out.
std::string gFetched;
HRESULT StoreNothing(const WCHAR*, const WCHAR*) {
    return S_OK;
}
HRESULT FetchPlanted(const WCHAR*, CountedString* protectedSecret) {
    *protectedSecret = CountedStringAllocBytes(gFetched.data(), gFetched.size());
    return *protectedSecret != nullptr ? S_OK : E_OUTOFMEMORY;
}

// One store of its own: hives and home, the settings with the LDAP list open
// to the policy files, and nothing cached.
struct Store {
    vyntest::TempDir dir;
    vyntest::ScopedPrivateHives hives{dir.path()};
    vyntest::ScopedSettingsOverride settings;
    vyntest::TempDir elsewhere;
    vyntest::ScopedEnv env;
    std::string adminKey;

    Store() {
        EXPECT_TRUE(hives.ok());
        EXPECT_EQ(settings.Unfix(kSettingLDAPServers), S_OK);
        ClearCachedPasswords();
    }
    ~Store() {
        SetCredentialStoreCallbacks(nullptr, nullptr);
        ClearCachedPasswords();
    }
    std::string keyFolder() const { return hives.home() + "/.tolva"; }
    std::string keyFile() const { return keyFolder() + "/credential.key"; }

    // The machine policy file: the LDAP entry, and the administrator's key
    // when set.
    void MachineFile(const std::wstring& ldapEntry) {
        std::string xml = vyntest::PolicyListFileXml("LDAPServers",
                                                     {{"CorpMachine", vyntest::Narrow(ldapEntry)}});
        if (!adminKey.empty()) {
            const std::string reserved =
                vyntest::PolicyListFileXml("Reserved", {{"CredentialKey", adminKey}});
            const std::string policy =
                reserved.substr(reserved.find("<policy "),
                                reserved.find("</policies>") - reserved.find("<policy "));
            xml.insert(xml.find("</policies>"), policy);
        }
        ASSERT_EQ(settings.UseMachinePolicyFile(xml), S_OK);
    }
};

// A web connection of this type with these values (binary for the tokens).
GUID PlantConnection(uint64_t type,
                     const std::vector<std::pair<const WCHAR*, std::string>>& tokens) {
    RegKeyHandle key = 0;
    GUID guid = {};
    EXPECT_EQ(CreateWebAuthKey(&key, &guid), S_OK);
    EXPECT_EQ(RegValueSetQword(&key, L"AuthType", type), S_OK);
    EXPECT_EQ(RegValueSetString(&key, L"ServerUrl", L"https://srv.example/dav"), S_OK);
    EXPECT_EQ(RegValueSetString(&key, L"AuthServerUrl", L"https://login.example"), S_OK);
    EXPECT_EQ(RegValueSetString(&key, L"AuthRedirectUri", L"https://app.example/cb"), S_OK);
    EXPECT_EQ(RegValueSetString(&key, L"Login", L"ann"), S_OK);
    EXPECT_EQ(RegValueSetString(&key, L"TokenHeaderName", L"Authorization"), S_OK);
    EXPECT_EQ(RegValueSetDword(&key, L"SaveAccess", 1), S_OK);
    for (const auto& token : tokens)
        EXPECT_EQ(RegValueSetBinary(&key, token.first, token.second.data(),
                                    static_cast<DWORD>(token.second.size())),
                  S_OK);
    RegKeyClose(&key);
    return guid;
}

template <typename Interface> ComRef<Interface> LoadConnection(const GUID& guid, const IID& iid) {
    ComRef<iVQWebAuth> made;
    EXPECT_EQ(CreateWebAuthForConnection(guid, made.out()), S_OK);
    ComRef<Interface> wanted;
    if (made.get() != nullptr) {
        EXPECT_EQ(made->QueryInterface(iid, reinterpret_cast<void**>(wanted.out())), S_OK);
    }
    return wanted;
}

// The password the LDAP bind would use for the machine's entry (or, without
// one, for the user's entry text), or kRefused when it asks for one instead.
std::wstring LdapBindPassword(const WCHAR* machineEntry, const std::wstring& userText = L"") {
    iVQLDAPServer* server = nullptr;
    EXPECT_EQ(CreateLdapServer(&server), S_OK);
    server->SetSettingId(kSettingLDAPServers);
    if (machineEntry != nullptr) {
        EXPECT_EQ(server->Load(machineEntry, FALSE), S_OK);
        BOOL machine = FALSE;
        EXPECT_EQ(server->IsMachineEntry(&machine), S_OK);
        EXPECT_TRUE(machine);
    } else {
        EXPECT_EQ(server->LoadFromText(userText.c_str(), FALSE), S_OK);
    }
    CountedString login = nullptr, password = nullptr;
    const HRESULT hr = server->GetCredentials(&login, &password);
    server->Release();
    WipeCountedString(login);
    if (hr == kLdapCredentialsNeeded) {
        EXPECT_EQ(password, nullptr);
        return kRefused;
    }
    EXPECT_EQ(hr, S_OK);
    return password != nullptr ? TakeText(password) : L"<none>";
}

// The header value an external-token connection puts on a request, or
// kRefused when it puts none.
std::wstring ExternalTokenSent(const GUID& guid) {
    ComRef<iVQWebAuth> token;
    EXPECT_EQ(CreateWebAuthForConnection(guid, token.out()), S_OK);
    if (token.get() == nullptr)
        return L"<no connection>";
    auto* request = new CRecordingRequest;
    request->AddRef();
    const HRESULT hr = token->AuthorizeRequest(request, L"https://srv.example/x");
    std::vector<std::pair<std::wstring, std::wstring>> headers = request->headers;
    request->Release();
    if (FAILED(hr)) {
        EXPECT_TRUE(headers.empty());
        return kRefused;
    }
    EXPECT_EQ(headers.size(), 1u);
    return headers.empty() ? L"<none>" : headers[0].second;
}

// One reader: where it finds its stored value and what it makes of it.
struct Reader {
    const char* name;
    std::wstring secret;
    // Puts the stored bytes where the reader finds them.
    std::function<void(Store&, const std::string&)> plant;
    // The secret the reader hands on, or kRefused.
    std::function<std::wstring(Store&)> read;
};

std::vector<Reader> Readers() {
    auto guid = std::make_shared<GUID>();
    auto stored = std::make_shared<std::string>();
    return {
        {"UnprotectText", L"plain-secret",
         [stored](Store&, const std::string& bytes) { *stored = bytes; },
         [stored](Store&) {
             CountedString in = CountedStringAllocBytes(stored->data(), stored->size());
             CountedString out = nullptr;
             const HRESULT hr = UnprotectText(in, &out);
             CountedStringFree(in);
             EXPECT_EQ(SUCCEEDED(hr), out != nullptr);
             return TakeText(out);
         }},
        {"LDAP user entry", L"ldap-user-pw",
         [stored](Store&, const std::string& bytes) {
             *stored = vyntest::Narrow(L"Label=CorpUser;Name=dc01;Login=reader;Password={vq}" +
                                       Base64(bytes));
         },
         [stored](Store&) { return LdapBindPassword(nullptr, vyntest::Wide(*stored)); }},
        {"LDAP machine entry", L"ldap-machine-pw",
         [](Store& store, const std::string& bytes) {
             store.MachineFile(L"Name=dc02;Login=reader;Password={vq}" + Base64(bytes));
         },
         [](Store&) { return LdapBindPassword(L"CorpMachine"); }},
        {"credential cache", L"cached-pw",
         [](Store&, const std::string& bytes) {
             gFetched = bytes;
             SetCredentialStoreCallbacks(&StoreNothing, &FetchPlanted);
         },
         [](Store&) {
             CountedString out = nullptr;
             const HRESULT hr = GetCachedCredential(L"corp", &out);
             EXPECT_EQ(SUCCEEDED(hr), out != nullptr);
             return TakeText(out);
         }},
        {"NTLM password", L"ntlm-pw",
         [guid](Store&, const std::string& bytes) {
             *guid = PlantConnection(eVQWebAuth_NTLM, {{L"TokenAccess", bytes}});
         },
         [guid](Store&) -> std::wstring {
             auto ntlm = LoadConnection<iVQWebAuthNTLM>(*guid, IID_iVQWebAuthNTLM);
             if (ntlm.get() == nullptr)
                 return L"<no connection>";
             // With no password and nobody to ask, it has none to give.
             WCHAR* password = nullptr;
             const HRESULT hr = ntlm->GetCredentials(FALSE, nullptr, &password);
             HeapText hold(password);
             return SUCCEEDED(hr) && password != nullptr ? std::wstring(password) : kRefused;
         }},
        {"external token", L"Bearer ext-token",
         [guid](Store&, const std::string& bytes) {
             *guid = PlantConnection(eVQWebAuth_ExternalToken, {{L"TokenAccess", bytes}});
         },
         [guid](Store&) { return ExternalTokenSent(*guid); }},
        {"OAuth2 access token", L"AT-stored",
         [guid](Store&, const std::string& bytes) {
             *guid = PlantConnection(eVQWebAuth_OAuth2, {{L"TokenAccess", bytes}});
         },
         [guid](Store&) -> std::wstring {
             auto oauth = LoadConnection<iVQWebAuthOAuth2>(*guid, IID_iVQWebAuthOAuth2);
             if (oauth.get() == nullptr)
                 return L"<no connection>";
             CountedString access = nullptr;
             EXPECT_EQ(oauth->GetTokens(&access, nullptr, nullptr), S_OK);
             return TakeText(access);
         }},
        {"OAuth2 refresh token", L"RT-stored",
         [guid](Store&, const std::string& bytes) {
             *guid = PlantConnection(eVQWebAuth_OAuth2, {{L"TokenRefresh", bytes}});
         },
         [guid](Store&) -> std::wstring {
             auto oauth = LoadConnection<iVQWebAuthOAuth2>(*guid, IID_iVQWebAuthOAuth2);
             if (oauth.get() == nullptr)
                 return L"<no connection>";
             CountedString refresh = nullptr;
             EXPECT_EQ(oauth->GetTokens(nullptr, nullptr, &refresh), S_OK);
             return TakeText(refresh);
         }},
    };
}

// A value sealed in a store of its own (another user, another machine),
// relabelled as old.
std::string SealedElsewhereRelabelled(const std::wstring& secret) {
    Store other;
    return SealedRelabelled(secret);
}

TEST(StoredSecretReaders, TheOldFormReadsOnlyBeforeTheSealedFormAndNeverAsGarbage) {
    struct Case {
        const char* what;
        // Makes the store's state and gives the stored bytes of the secret;
        // elsewhere: the secret sealed in another store and relabelled.
        std::function<std::string(Store&, const std::wstring&, const std::string& elsewhere)>
            prepare;
        bool reads;
    } cases[] = {
        {"never sealed: an old value reads",
         [](Store&, const std::wstring& s, const std::string&) { return OldForm(s); }, true},
        {"never sealed: a value sealed elsewhere and relabelled is not text",
         [](Store&, const std::wstring&, const std::string& elsewhere) { return elsewhere; },
         false},
        {"the key file deleted after values were sealed",
         [](Store& store, const std::wstring& s, const std::string&) {
             const std::string bytes = SealedRelabelled(s);
             EXPECT_EQ(unlink(store.keyFile().c_str()), 0);
             return bytes;
         },
         false},
        {"an old value planted after the key file was deleted",
         [](Store& store, const std::wstring& s, const std::string&) {
             SealedRelabelled(L"something else");
             EXPECT_EQ(unlink(store.keyFile().c_str()), 0);
             return OldForm(s);
         },
         false},
        {"HOME pointing to a folder without the key",
         [](Store& store, const std::wstring& s, const std::string&) {
             const std::string bytes = SealedRelabelled(s);
             store.env.Set("HOME", store.elsewhere.path().c_str());
             return bytes;
         },
         false},
        {"the administrator's key while the user's key cannot be made (folder 0770)",
         [](Store& store, const std::wstring& s, const std::string&) {
             store.adminKey = "ffeeddccbbaa99887766554433221100";
             store.MachineFile(L"Name=unused");
             EXPECT_EQ(chmod(store.keyFolder().c_str(), 0770), 0);
             const std::string bytes = SealedRelabelled(s);
             struct stat info;
             EXPECT_NE(lstat(store.keyFile().c_str(), &info), 0);
             return bytes;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Reader& reader : Readers()) {
            SCOPED_TRACE(reader.name);
            const std::string elsewhere = SealedElsewhereRelabelled(reader.secret);
            Store store;
            const std::string bytes = c.prepare(store, reader.secret, elsewhere);
            reader.plant(store, bytes);
            const std::wstring read = reader.read(store);
            EXPECT_EQ(vyntest::Narrow(read),
                      vyntest::Narrow(c.reads ? reader.secret : std::wstring(kRefused)));
        }
    }
}

// The next seal after the key file went makes a new key; the values the old
// form can no longer be trusted for are not sealed anew as genuine ones, in a
// store that has held sealed values as in one that never did. A genuine old
// value of a store that never held a sealed value is.
constexpr WCHAR kToken[] = L"Bearer migrated?";

TEST(StoredSecretReaders, TheMigrationSealsOnlyGenuineOldValues) {
    struct Case {
        const char* what;
        // Makes the store's state and gives the stored value; elsewhere: a
        // value sealed in another store and relabelled.
        std::string (*prepare)(Store& store, const std::string& elsewhere);
        bool migrated;
    } cases[] = {
        {"a genuine old value", [](Store&, const std::string&) { return OldForm(kToken); }, true},
        {"a value sealed elsewhere and relabelled",
         [](Store&, const std::string& elsewhere) { return elsewhere; }, false},
        {"a sealed value relabelled, the key file deleted",
         [](Store& store, const std::string&) {
             const std::string value = SealedRelabelled(kToken);
             EXPECT_EQ(unlink(store.keyFile().c_str()), 0);
             return value;
         },
         false},
        {"an old value planted, the key file deleted",
         [](Store& store, const std::string&) {
             SealedRelabelled(L"first");
             EXPECT_EQ(unlink(store.keyFile().c_str()), 0);
             return OldForm(kToken);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string elsewhere = SealedElsewhereRelabelled(kToken);
        Store store;
        const std::string value = c.prepare(store, elsewhere);
        const GUID guid = PlantConnection(eVQWebAuth_ExternalToken, {{L"TokenAccess", value}});
        // Something sealed: the key is made, and the old values with it.
        SealedRelabelled(L"next");
        RegKeyHandle key = 0;
        ASSERT_EQ(OpenWebAuthKey(guid, &key), S_OK);
        void* data = nullptr;
        DWORD type = 0, size = 0;
        ASSERT_EQ(RegValueGetBinary(&key, L"TokenAccess", &type, &data, &size), S_OK);
        RegKeyClose(&key);
        const std::string now(static_cast<const char*>(data), size);
        free(data);
        if (c.migrated) {
            EXPECT_EQ(now.substr(0, 4), "_vq2");
            CountedString in = CountedStringAllocBytes(now.data(), now.size());
            CountedString out = nullptr;
            EXPECT_EQ(UnprotectText(in, &out), S_OK);
            CountedStringFree(in);
            EXPECT_EQ(vyntest::Narrow(TakeText(out)), vyntest::Narrow(kToken));
            EXPECT_EQ(vyntest::Narrow(ExternalTokenSent(guid)), vyntest::Narrow(kToken));
        } else {
            EXPECT_EQ(now, value); // left as it was, and refused
            EXPECT_EQ(vyntest::Narrow(ExternalTokenSent(guid)), vyntest::Narrow(kRefused));
        }
    }
}

} // namespace
