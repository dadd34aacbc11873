// The LDAP server configuration. The configuration fields live in one
// record (ServerConfig) so that a load builds a new record and takes it over
// only when it succeeded: a failed load or a malformed text changes nothing
// but what the operation says it changes. Every text is a counted string
// wiped before it is freed (the same holder serves passwords and host names;
// wiping a host name costs nothing worth saving).
#include "net/ldapserver.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "config/registry.h"
#include "config/settings.h"
#include "net/credentials.h"
#include "net/ldapsearch.h"
#include "net/urlhelpers.h"
#include "runtime/checks.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/textformats.h"
#include "runtime/trace.h"

namespace {

// The entry name reserved for the default server. Load falls back to it when no name is given,
// Store and Remove write under it, and ListLdapServerNames leaves it out of the names it lists.
constexpr WCHAR kDefaultServer[] = L"DefaultServer";
// The registry group, under the user's product root, in which PromptCredentials remembers the
// login last typed for each host name. It offers that login again the next time it prompts for the
// same host.
constexpr WCHAR kUsersKey[] = L"LDAPUsers";
// A stored password in protected form: this prefix, then the Base64 text of
// the protected bytes. A value without it is a plain password of an older
// text.
constexpr WCHAR kProtectedPasswordPrefix[] = L"{vq}";
// The dialog's title and subtitle; the two hints take the dialog's own.
constexpr uint32_t kPromptTextIds[4] = {786462, 786463, 0, 0};

// The prompt shared by every object. SetLdapCredentialPrompt swaps it in with an atomic exchange,
// and PromptCredentials loads it once per call. A null prompt makes PromptCredentials return
// E_NOT_INITIALIZED.
std::atomic<LdapCredentialPromptFunction> gPrompt{nullptr};

// An owned counted string, wiped before it is freed; null means not set.
class Text {
public:
    Text() = default;
    // Destruction wipes the string as well as freeing it. So every temporary Text holding a
    // password, including a moved-from one, leaves no copy behind.
    ~Text() { WipeCountedString(p_); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    Text(Text&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    // Swapping, rather than releasing, hands the target's old value to the source, whose
    // destructor wipes it. In SetLogin, the old login and password are wiped when the locals
    // newLogin and newPassword go out of scope.
    Text& operator=(Text&& other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    bool set() const { return p_ != nullptr; }
    const WCHAR* get() const { return p_; }
    // A copy of text; null clears.
    HRESULT Assign(const WCHAR* text) {
        // The copy is made before the old value is wiped. An allocation failure therefore returns
        // E_OUTOFMEMORY and leaves the held value as it was; a null text yields a null copy and so
        // clears the field.
        CountedString copy = nullptr;
        if (text != nullptr && (copy = CountedStringDup(text)) == nullptr)
            return E_OUTOFMEMORY;
        WipeCountedString(p_);
        p_ = copy;
        return S_OK;
    }
    // Copies exactly count characters, so a value with embedded zero characters keeps its full
    // length. As in Assign, the old value survives a failed allocation.
    HRESULT AssignCounted(const WCHAR* text, size_t count) {
        CountedString copy = CountedStringAllocLen(text, count);
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        WipeCountedString(p_);
        p_ = copy;
        return S_OK;
    }
    void Clear() {
        WipeCountedString(p_);
        p_ = nullptr;
    }
    // A copy handed out; null (S_OK) when not set.
    HRESULT CopyTo(CountedString* out) const {
        *out = nullptr;
        // The copy takes the held string's counted length, not the position of its first zero
        // character.
        if (p_ == nullptr)
            return S_OK;
        *out = CountedStringAllocLen(p_, CountedStringLen(p_));
        return *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }

private:
    CountedString p_ = nullptr;
};

// The attribute lists and filter templates, in the order Save writes them.
enum Slot : uint32_t {
    kCertAttr,
    kAddAttr,
    kFilter,
    kGroupAttr,
    kGroupFilter,
    kUserMemberAttr,
    kUserMemberAddAttr,
    kUserMemberFilter,
    kGroupMemberAttr,
    kGroupMemberAddAttr,
    kGroupMemberFilter,
    kSidGroupAttr,
    kSidGroupAddAttr,
    kSidGroupFilter,
    kUserAttr,
    kUserAddAttr,
    kUserFilter,
    kGroupDNFilter,
    kUserSynchroPkiAttr,
    kUserSynchroPkiAddAttr,
    kUserSynchroPkiFilter,
    // kSlotCount sizes both ServerConfig::slots and kSlots. kNoSlot shares that value and marks a
    // search kind that has no such list, so it must never be used to index either array.
    kSlotCount,
    kNoSlot = kSlotCount,
};

// One row of kSlots: the key of the value in a server text, the text used when that key is absent,
// and the bit of Save's flags that decides whether the slot is written.
struct SlotKey {
    const WCHAR* key;
    const WCHAR* builtIn;
    uint32_t saveFlag;
};

// The default shared by the additional-attribute lists of two group searches, GroupMemberAddAttr
// and SidGroupAddAttr.
constexpr WCHAR kGroupAddDefault[] =
    L"cn,description,distinguishedName,canonicalName,objectGUID,objectSID";
constexpr WCHAR kUserAddDefault[] = L"cn,distinguishedName,canonicalName,objectGUID,objectSID";

// Indexed by Slot, so the rows must stay in the enum's order. ReadServerText takes each built-in
// when its key is missing, which leaves every slot set after a successful read. SidGroupAttr's
// built-in is empty, so kind 5 yields only its additional attributes.
const SlotKey kSlots[kSlotCount] = {
    {L"CertAttr", L"userCertificate;binary", kLdapSaveCertificateKeys},
    {L"AddAttr", L"cn,mail", kLdapSaveCertificateKeys},
    {L"Filter", L"(|(cn=%USER%*)(mail=%USER%*))", kLdapSaveCertificateKeys},
    {L"GroupAttr", L"cn,description,distinguishedName,canonicalName,objectGUID,objectSID",
     kLdapSaveGroupKeys},
    {L"GroupFilter", L"(&(objectclass=group)(cn=%GROUP%*))", kLdapSaveGroupKeys},
    {L"UserMemberAttr", L"member", kLdapSaveGroupKeys},
    {L"UserMemberAddAttr",
     L"cn,distinguishedName,canonicalName,objectGUID,objectSID,userCertificate;binary",
     kLdapSaveGroupKeys},
    {L"UserMemberFilter", L"(&(objectclass=user)(cn=*))", kLdapSaveGroupKeys},
    {L"GroupMemberAttr", L"member", kLdapSaveGroupKeys},
    {L"GroupMemberAddAttr", kGroupAddDefault, kLdapSaveGroupKeys},
    {L"GroupMemberFilter", L"(&(objectclass=group)(cn=*))", kLdapSaveGroupKeys},
    {L"SidGroupAttr", L"", kLdapSaveGroupKeys},
    {L"SidGroupAddAttr", kGroupAddDefault, kLdapSaveGroupKeys},
    {L"SidGroupFilter", L"(&(objectclass=group)(objectSid=%SIDGROUP%*))", kLdapSaveGroupKeys},
    {L"UserAttr", L"userCertificate;binary", kLdapSaveGroupKeys},
    {L"UserAddAttr", kUserAddDefault, kLdapSaveGroupKeys},
    {L"UserFilter", L"(&(objectclass=user)(distinguishedName=%DNUSER%))", kLdapSaveGroupKeys},
    {L"GroupDNFilter", L"(&(objectclass=group)(distinguishedName=%%DNGROUP%%))",
     kLdapSaveGroupKeys},
    {L"UserSynchroPkiAttr", L"userCertificate;binary", kLdapSaveSynchroKeys},
    {L"UserSynchroPkiAddAttr", kUserAddDefault, kLdapSaveSynchroKeys},
    {L"UserSynchroPkiFilter", L"(&(objectclass=user)(&(mail=%RFC822%*)(userPrincipalName=%UPN%*)))",
     kLdapSaveSynchroKeys},
};

// Search kinds 1 to 8.
struct KindKeys {
    // AttributeNames joins the lists of first and then second. BuildSearchUrl percent-encodes the
    // template held in the filter slot. kNoSlot in any of the three means the kind has no such
    // list.
    Slot first;
    Slot second;
    Slot filter;
    const WCHAR* placeholder; // null: a fixed filter or none
};

// Row 0 is filler so that the kind can be used as the index. Kinds 2 and 8 read only the group
// attribute list. Kind 8 has no filter slot, and BuildSearchUrl, which indexes it, accepts only
// kinds 1 to 7.
const KindKeys kKinds[9] = {
    {kNoSlot, kNoSlot, kNoSlot, nullptr},
    {kCertAttr, kAddAttr, kFilter, L"%USER%"},
    {kGroupAttr, kNoSlot, kGroupFilter, L"%GROUP%"},
    {kUserMemberAttr, kUserMemberAddAttr, kUserMemberFilter, nullptr},
    {kGroupMemberAttr, kGroupMemberAddAttr, kGroupMemberFilter, nullptr},
    {kSidGroupAttr, kSidGroupAddAttr, kSidGroupFilter, L"%SIDGROUP%"},
    {kUserAttr, kUserAddAttr, kUserFilter, L"%DNUSER%"},
    {kUserSynchroPkiAttr, kUserSynchroPkiAddAttr, kUserSynchroPkiFilter, L"%RFC822%"},
    {kGroupAttr, kNoSlot, kNoSlot, nullptr},
};

// Everything a server text holds.
struct ServerConfig {
    // The entry stored under kDefaultServer. It has no label of its own and needs no host to be
    // saved.
    bool isDefault = false;
    bool machine = false;
    Text label;
    Text host;
    // -1 appears only in a record that has never been read. A read gives 389 when Port is missing.
    int32_t port = -1;
    bool ssl = false;
    Text baseDn;
    Text slots[kSlotCount];
    // Seconds; 120 when the text has no Timeout.
    int32_t timeout = 0;
    Text login;
    Text password;
    // A stored protected password that could not be read: the bind asks.
    bool passwordRefused = false;
    // Always 0 or 1: ReadServerText maps any other stored value to 0, and SetLoginMode refuses
    // values above 1. 1 makes the bind ask for credentials (AsksForPassword).
    uint32_t loginMode = 0;
    Text defaultLogin;
    // When set, this replaces the host name as the key of the cached credentials (CacheKey).
    // Servers with the same value therefore share one cached login.
    Text loginFamily;
};

// The leading decimal digits (after blanks and a sign); no digits read as 0.
int32_t ReadNumber(const WCHAR* text) {
    return text != nullptr ? WideStrToInt32(text) : 0;
}

// A stored password: the protected form after the prefix, or plain text.
// A protected value that cannot be read (changed, of the old form once the
// user has a key, sealed for another user) leaves no password and sets
// *refused: the bind then asks for the password, as in login mode 1, rather
// than going out anonymously or with garbage.
HRESULT ReadStoredPassword(const WCHAR* value, Text* password, bool* refused) {
    // The prefix is matched with case. A value without it, even one starting with the prefix in
    // another case, is taken as a plain password.
    const size_t prefix = wcslen(kProtectedPasswordPrefix);
    if (wcsncmp(value, kProtectedPasswordPrefix, prefix) != 0)
        return password->Assign(value);
    CountedString bytes = nullptr;
    CountedString clear = nullptr;
    // Each step runs only if the previous one succeeded. Both intermediate buffers are wiped
    // whatever the outcome.
    HRESULT hr = Base64DecodeCountedString(value + prefix, &bytes);
    if (SUCCEEDED(hr))
        hr = UnprotectText(bytes, &clear);
    WipeCountedString(bytes);
    // The unprotected bytes hold wide text. An odd byte count cannot be a WCHAR string, so it is
    // refused as E_INVALID_DATA rather than cut short.
    if (SUCCEEDED(hr) && CountedStringByteLen(clear) % sizeof(WCHAR) != 0)
        hr = E_INVALID_DATA;
    if (SUCCEEDED(hr))
        hr = password->AssignCounted(clear, CountedStringLen(clear));
    WipeCountedString(clear);
    // Only a memory failure is reported. Every other failure becomes a refusal with S_OK, so one
    // unreadable password does not stop the whole entry from loading.
    if (hr == E_OUTOFMEMORY)
        return hr;
    if (FAILED(hr)) {
        *refused = true;
        if (TraceIsOpen())
            TraceWrite(TraceGetGlobal(), kTracePlain,
                       L"LDAP server: the stored password is refused (0x%08x); the bind asks "
                       L"for it",
                       static_cast<unsigned>(hr));
    }
    return S_OK;
}

// The reverse of ReadStoredPassword: protect the text, Base64-encode it and put
// kProtectedPasswordPrefix in front. *out comes from FormatAlloc, and the caller releases it with
// free, as SaveText does.
HRESULT FormatStoredPassword(const WCHAR* password, WCHAR** out) {
    CountedString protectedForm = nullptr;
    CountedString base64 = nullptr;
    HRESULT hr = ProtectText(password, &protectedForm);
    if (SUCCEEDED(hr))
        hr = Base64EncodeCountedString(protectedForm, &base64);
    if (SUCCEEDED(hr))
        hr = FormatAlloc(out, L"%ls%ls", kProtectedPasswordPrefix, base64);
    CountedStringFree(base64);
    CountedStringFree(protectedForm);
    return hr;
}

// Reads a server text (null: no keys) into config; givenName is the label of
// a regular entry when not null.
HRESULT ReadServerText(const WCHAR* text, bool isDefault, bool machine, const WCHAR* givenName,
                       ServerConfig* config) {
    PropListItem** items = nullptr;
    uint32_t count = 0;
    // A text that does not parse is read as one with no keys. Every field then takes its default
    // instead of the load failing.
    if (text != nullptr && FAILED(PropListParse(text, &items, &count, 0, 0, 0))) {
        items = nullptr;
        count = 0;
    }
    // Frees the parsed items on every return. The values that PropListFindValue finds point into
    // items, so each one is copied into a Text before the function returns.
    struct ItemsHolder {
        PropListItem** items;
        uint32_t count;
        ~ItemsHolder() { PropListFreeItems(items, count); }
    } holder{items, count};
    auto value = [&](const WCHAR* key) { return PropListFindValue(key, items, count); };
    auto textOr = [&](const WCHAR* key, const WCHAR* builtIn) {
        const WCHAR* found = value(key);
        return found != nullptr ? found : builtIn;
    };

    // Everything is built in a local record and moved into *config only at the end. A failure at
    // any step leaves the caller's record as it was.
    ServerConfig c;
    c.isDefault = isDefault;
    c.machine = machine;
    // Host and base DN default to empty text, not null, so after a read they count as set.
    HRESULT hr = c.host.Assign(textOr(L"Name", L""));
    const WCHAR* port = value(L"Port");
    // A Port key that is present but not numeric reads as 0. A missing key gives 389.
    c.port = port != nullptr ? ReadNumber(port) : 389;
    const WCHAR* ssl = value(L"SSL");
    // Only a value whose first character is a lowercase 'y' turns SSL on; "Y" or "1" leave it off.
    c.ssl = ssl != nullptr && ssl[0] == L'y';
    if (SUCCEEDED(hr))
        hr = c.baseDn.Assign(textOr(L"BaseDN", L""));
    // Each slot takes its key's value or the built-in from kSlots. The loop stops at the first
    // failed copy.
    for (uint32_t i = 0; i < kSlotCount && SUCCEEDED(hr); ++i)
        hr = c.slots[i].Assign(textOr(kSlots[i].key, kSlots[i].builtIn));
    const WCHAR* timeout = value(L"Timeout");
    c.timeout = timeout != nullptr ? ReadNumber(timeout) : 120;
    if (SUCCEEDED(hr))
        hr = c.login.Assign(value(L"Login"));
    // A password without a login is ignored.
    if (SUCCEEDED(hr) && c.login.set() && value(L"Password") != nullptr)
        hr = ReadStoredPassword(value(L"Password"), &c.password, &c.passwordRefused);
    // ReadNumber gives 0 for a missing LoginMode. Any other value outside 0 and 1, for example 2
    // or -1, is also read as 0.
    const int32_t mode = ReadNumber(value(L"LoginMode"));
    c.loginMode = (mode == 0 || mode == 1) ? static_cast<uint32_t>(mode) : 0;
    if (SUCCEEDED(hr))
        hr = c.defaultLogin.Assign(value(L"DefaultLogin"));
    if (SUCCEEDED(hr))
        hr = c.loginFamily.Assign(value(L"LoginFamilyId"));
    if (FAILED(hr))
        return hr;
    // For a regular entry the given name wins over the text's own Label, so an entry loaded by
    // name keeps the name it is stored under. With neither a given name nor a Label, the result is
    // E_INVALID_NAME.
    if (!isDefault) {
        const WCHAR* label = givenName != nullptr ? givenName : value(L"Label");
        if (label == nullptr)
            return E_INVALID_NAME;
        hr = c.label.Assign(label);
        if (FAILED(hr))
            return hr;
    }
    *config = std::move(c);
    return S_OK;
}

// Reports only whether a Label key exists; LoadFromText and IsLdapServerText use it to recognise a
// server text. A null text gives E_INVALIDARG, so both treat null as not a server text.
HRESULT FindLabel(const WCHAR* text, bool* hasLabel) {
    *hasLabel = false;
    if (text == nullptr)
        return E_INVALIDARG;
    PropListItem** items = nullptr;
    uint32_t count = 0;
    HRESULT hr = PropListParse(text, &items, &count, 0, 0, 0);
    if (FAILED(hr))
        return hr;
    *hasLabel = PropListFindValue(L"Label", items, count) != nullptr;
    PropListFreeItems(items, count);
    return S_OK;
}

// One pass: each occurrence of placeholder replaced, the inserted text never
// searched again.
std::wstring ReplaceAll(const std::wstring& text, const std::wstring& placeholder,
                        const std::wstring& value) {
    std::wstring out;
    size_t from = 0;
    // Example: text "(cn=%USER%*)", placeholder "%USER%", value "a%USER%". The match is at 4, so
    // out becomes "(cn=a%USER%" and from moves to 10. The tail "*)" is then appended, giving
    // "(cn=a%USER%*)", with the inserted placeholder left as plain text.
    for (size_t at; (at = text.find(placeholder, from)) != std::wstring::npos;
         from = at + placeholder.size()) {
        out.append(text, from, at - from);
        out.append(value);
    }
    out.append(text, from, std::wstring::npos);
    return out;
}

// A value as an assertion value of a search filter: the characters that
// would end or change the filter become "\" and two hex digits, so that a
// typed "x)(cn=*" is matched as text.
std::wstring EscapeFilterValue(const WCHAR* value, bool keepWildcards) {
    std::wstring out;
    for (const WCHAR* c = value; *c != 0; ++c) {
        // Example: "x)(cn=*" without keepWildcards gives "x\29\28cn=\2a". With keepWildcards the
        // final "*" stays, so the value still works as a substring pattern. All other characters,
        // "=" included, pass through unchanged.
        switch (*c) {
        case L'(':
            out += L"\\28";
            break;
        case L')':
            out += L"\\29";
            break;
        case L'\\':
            out += L"\\5c";
            break;
        case L'*':
            out += keepWildcards ? L"*" : L"\\2a";
            break;
        default:
            out += *c;
        }
    }
    return out;
}

// Copies the string's characters into a new counted string owned by the caller, taking the length
// from the std::wstring.
HRESULT HandOut(const std::wstring& text, CountedString* out) {
    *out = CountedStringAllocLen(text.c_str(), text.size());
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Percent-encodes a URL component: everything but unreserved characters,
// sub-delimiters, ":", "@" and "/" (so "?", "#", "%", blanks and non-ASCII
// text are escaped, as an LDAP URL needs).
HRESULT EncodeUrlComponent(const WCHAR* text, std::wstring* out) {
    char* utf8 = nullptr;
    size_t length = 0;
    // The text goes through UTF-8 first, so each non-ASCII character comes out as one escape per
    // UTF-8 byte; "é" becomes "%C3%A9".
    HRESULT hr = WideToUtf8(text, &utf8, &length);
    if (FAILED(hr))
        return hr;
    BYTE* encoded = nullptr;
    uint32_t encodedLength = 0;
    // The result is appended to *out, not assigned. BuildSearchUrl relies on this to build the
    // whole URL in one string across repeated calls.
    hr = PercentEncodeBytes(reinterpret_cast<const BYTE*>(utf8), static_cast<uint32_t>(length),
                            "-._~!$&'()*+,;=:@/", &encoded, &encodedLength);
    free(utf8);
    if (FAILED(hr))
        return hr;
    // The encoded text is ASCII.
    out->append(encoded, encoded + encodedLength);
    free(encoded);
    return S_OK;
}

// One server entry, made of three parts. The configuration record comes from a policy list item or
// a text. settingIndex_ names the policy list that Load, Store and Remove use. The session
// credentials are typed or restored for the bind. Getters and setters refuse with
// E_NOT_INITIALIZED until a load has succeeded.
class CVQLDAPServerImp : public virtual CVQInternalComRootTpl<CVQLDAPServerImp>,
                         public virtual iVQLDAPServer {
public:
    VQ_COM_ROOT_IUNKNOWN(CVQLDAPServerImp)
    VQ_INTERFACE_MAP_BEGIN(iVQLDAPServer)
    VQ_INTERFACE_ENTRY(iVQLDAPServer)
    VQ_INTERFACE_MAP_END()

    void SetSettingId(uint32_t settingIndex) override { settingIndex_ = settingIndex; }

    // Load clears the record, the loaded flag and the session credentials before reading. A failed
    // Load therefore leaves the object unloaded rather than still holding the previous entry.
    HRESULT Load(const WCHAR* name, BOOL machine) override try {
        loaded_ = false;
        config_ = ServerConfig();
        currentLogin_.Clear();
        currentPassword_.Clear();
        const WCHAR* entry = name != nullptr ? name : kDefaultServer;
        const bool isDefault = wcscmp(entry, kDefaultServer) == 0;
        HeapText text;
        bool isMachine = machine != 0;
        // With a setting index, the entry's text comes from the policy list, and the item's origin
        // decides machine versus user, overriding the machine argument. A missing item
        // (E_NOTFOUND) loads the built-in defaults; any other lookup failure is returned. Without
        // an index, nothing is looked up and the defaults load.
        if (settingIndex_ != 0) {
            WCHAR* value = nullptr;
            uint32_t origin = 0;
            HRESULT hr = FindPolicyListItem(settingIndex_, entry, &value, &origin);
            if (SUCCEEDED(hr)) {
                text.reset(value);
                isMachine = origin != 0;
            } else if (hr != E_NOTFOUND) {
                return hr;
            }
        }
        // name, not entry, is passed as the label source. For a null name it is null, and the
        // default server takes no label.
        return ReadAndKeep(text.get(), isDefault, isMachine, name);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    // Unlike Load, a refused text keeps the current record. Only a text with a Label key is read,
    // and ReadAndKeep replaces the record only on success. The session credentials are kept in
    // every case, and the entry always counts as a regular one.
    HRESULT LoadFromText(const WCHAR* text, BOOL machine) override try {
        bool hasLabel = false;
        if (FAILED(FindLabel(text, &hasLabel)) || !hasLabel)
            return E_VQ_MALFORMED_LDAP_SERVER_CONFIGURATION;
        return ReadAndKeep(text, false, machine != 0, nullptr);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    // Without a setting index there is no policy list to write to.
    HRESULT Store() override {
        if (settingIndex_ == 0)
            return E_UNEXPECTED;
        CountedString text = nullptr;
        // Every local user reads the machine policy file: a machine entry
        // keeps no password there, and its bind asks each user for one.
        HRESULT hr = SaveText(kLdapSaveAll, !config_.machine, &text);
        if (FAILED(hr))
            return hr;
        // A regular entry is stored under its label, the default server under kDefaultServer.
        const WCHAR* name = config_.isDefault ? kDefaultServer : config_.label.get();
        hr = config_.machine ? SetMachinePolicyListItem(settingIndex_, name, text)
                             : SetUserPolicyListItem(settingIndex_, name, text);
        WipeCountedString(text);
        // Positive success codes from the policy writer are folded into S_OK.
        return hr > 0 ? S_OK : hr;
    }

    // Save always includes the password when there is one. Only Store leaves it out, and only for
    // machine entries.
    HRESULT Save(uint32_t flags, CountedString* out) override { return SaveText(flags, true, out); }

    // Save, with or without the password; without it, a login that came with
    // a password is written with login mode 1, so that the bind asks for it.
    HRESULT SaveText(uint32_t flags, bool withPassword, CountedString* out) try {
        VQ_RUNTIME_CHECK(out != nullptr);
        if (out == nullptr)
            return E_INVALIDARG;
        *out = nullptr;
        const ServerConfig& c = config_;
        // An unloaded object fails here, because its record has no base DN. The default server
        // needs neither a label nor a host.
        if ((!c.isDefault && !c.label.set()) || (!c.isDefault && !c.host.set()) || !c.baseDn.set())
            return E_INVALIDARG;
        PropList list;
        PropListInit(&list);
        struct ListHolder {
            PropList* list;
            ~ListHolder() { PropListClear(list); }
        } holder{&list};
        // The default server writes kDefaultServer as its label and an empty Name, whatever its
        // host field holds.
        HRESULT hr = PropListAdd(&list, L"Label", c.isDefault ? kDefaultServer : c.label.get());
        if (SUCCEEDED(hr))
            hr = PropListAdd(&list, L"Name", c.isDefault ? L"" : c.host.get());
        if (SUCCEEDED(hr))
            hr = PropListAddInt(&list, L"Port", c.port);
        if (SUCCEEDED(hr))
            hr = PropListAdd(&list, L"SSL", c.ssl ? L"y" : L"n");
        if (SUCCEEDED(hr))
            hr = PropListAdd(&list, L"BaseDN", c.baseDn.get());
        // Only the slots whose flag is in flags are written. A selected slot that is not set
        // returns E_INVALIDARG, and the holder frees the list.
        for (uint32_t i = 0; i < kSlotCount && SUCCEEDED(hr); ++i) {
            if ((flags & kSlots[i].saveFlag) == 0)
                continue;
            if (!c.slots[i].set())
                return E_INVALIDARG;
            hr = PropListAdd(&list, kSlots[i].key, c.slots[i].get());
        }
        if (SUCCEEDED(hr))
            hr = PropListAddInt(&list, L"Timeout", c.timeout);
        // The password is written only together with a login, matching the read, which ignores a
        // password without one. It is written only in protected form.
        if (SUCCEEDED(hr) && c.login.set()) {
            hr = PropListAdd(&list, L"Login", c.login.get());
            if (SUCCEEDED(hr) && c.password.set() && withPassword) {
                WCHAR* stored = nullptr;
                hr = FormatStoredPassword(c.password.get(), &stored);
                if (SUCCEEDED(hr))
                    hr = PropListAdd(&list, L"Password", stored);
                free(stored);
            }
        }
        // Example: a machine entry with login "svc" and a password, written by Store, gets no
        // Password key and LoginMode 1, whatever loginMode holds. Mode 0 is the default and is not
        // written at all.
        const bool passwordLeftOut = !withPassword && c.login.set() && c.password.set();
        const uint32_t loginMode = passwordLeftOut ? 1 : c.loginMode;
        if (SUCCEEDED(hr) && loginMode != 0)
            hr = PropListAddInt(&list, L"LoginMode", loginMode);
        if (SUCCEEDED(hr) && c.defaultLogin.set())
            hr = PropListAdd(&list, L"DefaultLogin", c.defaultLogin.get());
        if (SUCCEEDED(hr) && c.loginFamily.set())
            hr = PropListAdd(&list, L"LoginFamilyId", c.loginFamily.get());
        if (SUCCEEDED(hr))
            hr = PropListFormatCountedString(&list, out);
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    HRESULT Remove() override {
        if (settingIndex_ == 0)
            return E_UNEXPECTED;
        // An object that was never loaded has neither the default flag nor a label, and ends here
        // with E_NOT_INITIALIZED.
        const WCHAR* name = config_.isDefault ? kDefaultServer : config_.label.get();
        if (name == nullptr)
            return E_NOT_INITIALIZED;
        HRESULT hr = config_.machine ? RemoveMachinePolicyListItem(settingIndex_, name)
                                     : RemoveUserPolicyListItem(settingIndex_, name);
        return hr > 0 ? S_OK : hr;
    }

    // The default server rereads the built-in defaults (a null text), keeps its machine flag and
    // drops the session credentials. A regular entry instead takes what Load(nullptr) reads for
    // the default server, then gets its own label and machine flag back. It keeps its identity
    // with the default's settings.
    HRESULT SetDefaults() override {
        if (config_.isDefault) {
            const HRESULT hr = ReadAndKeep(nullptr, true, config_.machine, nullptr);
            if (FAILED(hr))
                return hr;
            currentLogin_.Clear();
            currentPassword_.Clear();
            return S_OK;
        }
        // The label is moved out first because Load replaces the whole record. Even after a failed
        // Load the label is put back, but the object stays unloaded.
        Text label = std::move(config_.label);
        const BOOL machine = config_.machine;
        HRESULT hr = Load(nullptr, machine);
        config_.machine = machine != 0;
        config_.isDefault = false;
        config_.label = std::move(label);
        return hr;
    }

    HRESULT IsDefaultServer(BOOL* value) override { return GetFlag(config_.isDefault, value); }
    HRESULT IsMachineEntry(BOOL* value) override { return GetFlag(config_.machine, value); }

    HRESULT GetLabel(CountedString* label) override {
        HRESULT hr = CheckOut(label);
        if (FAILED(hr))
            return hr;
        // The default server has no label, so the copy is null with S_OK.
        return config_.label.CopyTo(label);
    }
    HRESULT SetLabel(const WCHAR* label) override {
        if (!loaded_)
            return E_NOT_INITIALIZED;
        HRESULT hr = config_.label.Assign(label);
        // A null label turns the entry into the default server; any label makes it a regular one.
        // The flag changes only when the copy succeeded.
        if (SUCCEEDED(hr))
            config_.isDefault = label == nullptr;
        return hr;
    }

    HRESULT GetName(CountedString* value) override { return GetText(config_.host, value); }
    HRESULT SetName(const WCHAR* value) override { return SetText(&config_.host, value); }
    HRESULT GetPort(int32_t* port) override { return GetNumber(config_.port, port); }
    HRESULT SetPort(int32_t port) override { return SetNumber(&config_.port, port); }
    HRESULT GetUseSSL(BOOL* value) override { return GetFlag(config_.ssl, value); }
    HRESULT SetUseSSL(BOOL value) override {
        if (!loaded_)
            return E_NOT_INITIALIZED;
        config_.ssl = value != 0;
        return S_OK;
    }
    HRESULT GetBaseDN(CountedString* value) override { return GetText(config_.baseDn, value); }
    HRESULT SetBaseDN(const WCHAR* value) override { return SetText(&config_.baseDn, value); }

// Get##name and Set##name read and write the slot k##name through GetText and SetText. Each name
// listed below must therefore match a Slot enumerator.
#define VYN_LDAP_SLOT_ACCESSORS(name)                                                              \
    HRESULT Get##name(CountedString* value) override {                                             \
        return GetText(config_.slots[k##name], value);                                             \
    }                                                                                              \
    HRESULT Set##name(const WCHAR* value) override {                                               \
        return SetText(&config_.slots[k##name], value);                                            \
    }
    VYN_LDAP_SLOT_ACCESSORS(CertAttr)
    VYN_LDAP_SLOT_ACCESSORS(AddAttr)
    VYN_LDAP_SLOT_ACCESSORS(GroupAttr)
    VYN_LDAP_SLOT_ACCESSORS(UserMemberAttr)
    VYN_LDAP_SLOT_ACCESSORS(UserMemberAddAttr)
    VYN_LDAP_SLOT_ACCESSORS(GroupMemberAttr)
    VYN_LDAP_SLOT_ACCESSORS(GroupMemberAddAttr)
    VYN_LDAP_SLOT_ACCESSORS(SidGroupAttr)
    VYN_LDAP_SLOT_ACCESSORS(SidGroupAddAttr)
    VYN_LDAP_SLOT_ACCESSORS(UserAttr)
    VYN_LDAP_SLOT_ACCESSORS(UserAddAttr)
    VYN_LDAP_SLOT_ACCESSORS(UserSynchroPkiAttr)
    VYN_LDAP_SLOT_ACCESSORS(UserSynchroPkiAddAttr)
    VYN_LDAP_SLOT_ACCESSORS(Filter)
    VYN_LDAP_SLOT_ACCESSORS(GroupFilter)
    VYN_LDAP_SLOT_ACCESSORS(UserMemberFilter)
    VYN_LDAP_SLOT_ACCESSORS(GroupMemberFilter)
    VYN_LDAP_SLOT_ACCESSORS(SidGroupFilter)
    VYN_LDAP_SLOT_ACCESSORS(UserFilter)
    VYN_LDAP_SLOT_ACCESSORS(UserSynchroPkiFilter)
    VYN_LDAP_SLOT_ACCESSORS(GroupDNFilter)
#undef VYN_LDAP_SLOT_ACCESSORS

    HRESULT GetTimeout(int32_t* seconds) override {
        return GetNumber(config_.timeout, seconds);
    }
    // SetNumber refuses negative values; 0 is accepted.
    HRESULT SetTimeout(int32_t seconds) override {
        return SetNumber(&config_.timeout, seconds);
    }

    HRESULT GetLogin(CountedString* login, CountedString* password) override {
        if (!loaded_)
            return E_NOT_INITIALIZED;
        // Either out may be null. Both outs are cleared first. Without a login both come back null
        // with S_OK, and the password copy is null when none is set.
        VQ_RUNTIME_CHECK(login != nullptr || password != nullptr);
        if (login != nullptr)
            *login = nullptr;
        if (password != nullptr)
            *password = nullptr;
        if (!config_.login.set())
            return S_OK;
        HRESULT hr = login != nullptr ? config_.login.CopyTo(login) : S_OK;
        if (SUCCEEDED(hr) && password != nullptr)
            hr = config_.password.CopyTo(password);
        // A failed password copy frees the login copy, so on failure nothing is handed out.
        if (FAILED(hr) && login != nullptr) {
            CountedStringFree(*login);
            *login = nullptr;
        }
        return hr;
    }
    HRESULT SetLogin(const WCHAR* login, const WCHAR* password) override {
        if (!loaded_)
            return E_NOT_INITIALIZED;
        // Both copies are made before either field changes, so a failed copy keeps the old pair. A
        // null login or password clears that field.
        Text newLogin, newPassword;
        HRESULT hr = newLogin.Assign(login);
        if (SUCCEEDED(hr))
            hr = newPassword.Assign(password);
        if (FAILED(hr))
            return hr;
        config_.login = std::move(newLogin);
        config_.password = std::move(newPassword);
        return S_OK;
    }

    HRESULT GetLoginMode(uint32_t* mode) override {
        if (!loaded_)
            return E_NOT_INITIALIZED;
        VQ_RUNTIME_CHECK(mode != nullptr);
        if (mode == nullptr)
            return E_INVALIDARG;
        *mode = config_.loginMode;
        return S_OK;
    }
    HRESULT SetLoginMode(uint32_t mode) override {
        if (!loaded_)
            return E_NOT_INITIALIZED;
        if (mode > 1)
            return E_INVALIDARG;
        config_.loginMode = mode;
        return S_OK;
    }

    HRESULT GetDefaultLogin(CountedString* value) override {
        return GetOptional(config_.defaultLogin, value);
    }
    HRESULT SetDefaultLogin(const WCHAR* value) override {
        return SetText(&config_.defaultLogin, value);
    }
    HRESULT GetLoginFamilyId(CountedString* value) override {
        return GetOptional(config_.loginFamily, value);
    }
    HRESULT SetLoginFamilyId(const WCHAR* value) override {
        return SetText(&config_.loginFamily, value);
    }

    HRESULT BuildUrl(CountedString* url) override try {
        HRESULT hr = CheckOut(url);
        if (FAILED(hr))
            return hr;
        std::wstring text;
        hr = UrlBase(&text);
        return SUCCEEDED(hr) ? HandOut(text, url) : hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    // *count is reported even when names is null. An empty list hands out a null array with S_OK.
    // Example: kind 1 with the built-ins gives "userCertificate;binary", "cn" and "mail", count 3.
    // An unloaded object has no slots set and reports count 0.
    HRESULT GetAttributeList(uint32_t kind, CountedString** names, uint32_t* count) override try {
        if (names != nullptr)
            *names = nullptr;
        if (count != nullptr)
            *count = 0;
        if (kind < 1 || kind > 8)
            return E_INVALIDARG;
        std::vector<std::wstring> list;
        AttributeNames(kind, &list);
        if (count != nullptr)
            *count = static_cast<uint32_t>(list.size());
        if (names == nullptr || list.empty())
            return S_OK;
        auto* array = static_cast<CountedString*>(calloc(list.size(), sizeof(CountedString)));
        if (array == nullptr)
            return E_OUTOFMEMORY;
        for (size_t i = 0; i < list.size(); ++i) {
            // On a failed copy, the copies already made are freed and the count is reset to 0, so
            // the caller gets nothing.
            if (FAILED(HandOut(list[i], &array[i]))) {
                FreeLdapTextArray(array, static_cast<uint32_t>(i));
                if (count != nullptr)
                    *count = 0;
                return E_OUTOFMEMORY;
            }
        }
        *names = array;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    HRESULT ExpandLdapFilter(uint32_t kind, const WCHAR* const* values, uint32_t count,
                             uint32_t flags, CountedString* filter) override try {
        VQ_RUNTIME_CHECK(filter != nullptr);
        if (filter == nullptr)
            return E_INVALIDARG;
        *filter = nullptr;
        // Kinds 3 and 4 return fixed filters whatever the values, even before the object is
        // loaded.
        if (kind == 3)
            return HandOut(L"(&(objectclass=user)(cn=*))", filter);
        if (kind == 4)
            return HandOut(L"(&(objectclass=group)(cn=*))", filter);
        if (kind == 0 || kind > 6)
            return E_INVALIDARG;
        // With no values, only the object class is matched: users for kind 6, groups for kinds 1,
        // 2 and 5.
        if (count == 0)
            return HandOut(kind == 6 ? L"(objectclass=user)" : L"(objectclass=group)", filter);
        if (values == nullptr)
            return E_INVALIDARG;
        if (!loaded_ || !config_.slots[kFilter].set())
            return E_NOT_INITIALIZED;
        const std::wstring working(config_.slots[kFilter].get());
        // Each kind that reaches this point (1, 2, 5 and 6) has a placeholder in kKinds.
        const std::wstring placeholder(kKinds[kind].placeholder);
        const bool keepWildcards = (flags & kLdapFilterKeepWildcards) != 0;
        // Example: template "(|(cn=%USER%*)(mail=%USER%*))", kind 1, values "ann" and "bob". The
        // result is "(|(|(cn=ann*)(mail=ann*))(|(cn=bob*)(mail=bob*)))". A single value is not
        // wrapped in "(|...)".
        std::wstring out = count > 1 ? L"(|" : L"";
        for (uint32_t i = 0; i < count; ++i) {
            // A null value anywhere refuses the whole call, and nothing is handed out.
            if (values[i] == nullptr)
                return E_INVALIDARG;
            out += ReplaceAll(working, placeholder, EscapeFilterValue(values[i], keepWildcards));
        }
        if (count > 1)
            out += L")";
        return HandOut(out, filter);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    HRESULT ExpandMailFilter(uint32_t kind, const WCHAR* mail, const WCHAR* second,
                             CountedString* filter) override try {
        VQ_RUNTIME_CHECK(filter != nullptr);
        if (filter == nullptr)
            return E_INVALIDARG;
        *filter = nullptr;
        // Only kind 7 is taken, and at least one of mail and second must be given.
        if (kind != 7 || (mail == nullptr && second == nullptr))
            return E_INVALIDARG;
        if (!loaded_ || !config_.slots[kFilter].set())
            return E_NOT_INITIALIZED;
        // mail is escaped with "*" escaped too, so "a*b" becomes "a\2ab". A null mail replaces
        // %RFC822% with empty text.
        const std::wstring value = mail != nullptr ? EscapeFilterValue(mail, false) : L"";
        return HandOut(ReplaceAll(config_.slots[kFilter].get(), L"%RFC822%", value), filter);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    HRESULT BuildSearchUrl(uint32_t kind, CountedString* url) override try {
        HRESULT hr = CheckOut(url);
        if (FAILED(hr))
            return hr;
        if (kind < 1 || kind > 7)
            return E_INVALIDARG;
        std::wstring text;
        hr = UrlBase(&text);
        if (FAILED(hr))
            return hr;
        text += L"/?";
        std::vector<std::wstring> names;
        AttributeNames(kind, &names);
        for (size_t i = 0; i < names.size() && SUCCEEDED(hr); ++i) {
            if (i != 0)
                text += L",";
            hr = EncodeUrlComponent(names[i].c_str(), &text);
        }
        text += L"??";
        const Text& filterTemplate = config_.slots[kKinds[kind].filter];
        if (SUCCEEDED(hr) && filterTemplate.set())
            hr = EncodeUrlComponent(filterTemplate.get(), &text);
        return SUCCEEDED(hr) ? HandOut(text, url) : hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    HRESULT EnsureCredentials() override {
        // Only when credentials must be asked for and the session pair is incomplete does it try
        // the cache. It returns S_FALSE (1) when that restore failed, otherwise S_OK.
        if (AsksForPassword() && (!currentLogin_.set() || !currentPassword_.set()))
            return FAILED(RestoreCredentials()) ? 1 : 0;
        return 0;
    }

    HRESULT PromptCredentials(HRESULT previous) override {
        LdapCredentialPromptFunction prompt = gPrompt.load();
        if (prompt == nullptr)
            return E_NOT_INITIALIZED;
        const WCHAR* host = config_.host.get();
        HeapText offered;
        // The login offered in the dialog is first the one remembered for this host in the
        // registry, then DefaultLogin with environment variables expanded. Failures of either
        // lookup just leave nothing offered.
        if (host != nullptr) {
            WCHAR* remembered = nullptr;
            if (SUCCEEDED(RegReadString(kRegRootUserProduct, kUsersKey, host, &remembered)))
                offered.reset(remembered);
        }
        if (offered == nullptr && config_.defaultLogin.set()) {
            WCHAR* expanded = nullptr;
            if (SUCCEEDED(ExpandEnvVars(config_.defaultLogin.get(), 0, &expanded)))
                offered.reset(expanded);
        }
        WCHAR* user = nullptr;
        WCHAR* password = nullptr;
        // The prompt gets the offered login (possibly null), the text ids and the previous status.
        // It hands back a typed user and password that this method owns.
        HRESULT hr = prompt(offered.get(), kPromptTextIds, previous, &user, &password);
        HeapText typedUser(user);
        // On success the pair becomes the session pair and is cached, and the typed login is
        // remembered for the host. The registry write's result is ignored.
        if (SUCCEEDED(hr)) {
            hr = RememberCredentials(typedUser.get(), password != nullptr ? password : L"");
            if (SUCCEEDED(hr) && host != nullptr && typedUser != nullptr)
                RegWriteString(kRegRootUserProduct, kUsersKey, host, typedUser.get());
        }
        // The password is wiped before it is freed; typedUser is freed by HeapText.
        if (password != nullptr) {
            WipeString(password);
            free(password);
        }
        return hr > 0 ? S_OK : hr;
    }

    HRESULT GetCredentials(CountedString* login, CountedString* password) override {
        VQ_RUNTIME_CHECK(login != nullptr && password != nullptr);
        if (login == nullptr || password == nullptr)
            return E_INVALIDARG;
        *login = nullptr;
        *password = nullptr;
        const Text* pair[2] = {nullptr, nullptr};
        // The session pair wins over the configured pair, and each pair is used only when both
        // halves are set. A refused stored password is never set, so such an entry falls through
        // to the last branch.
        if (currentLogin_.set() && currentPassword_.set()) {
            pair[0] = &currentLogin_;
            pair[1] = &currentPassword_;
        } else if (config_.login.set() && config_.password.set()) {
            pair[0] = &config_.login;
            pair[1] = &config_.password;
        } else {
            // No usable pair: kLdapCredentialsNeeded when the bind must ask (AsksForPassword),
            // S_FALSE otherwise.
            return AsksForPassword() ? kLdapCredentialsNeeded : S_FALSE;
        }
        HRESULT hr = pair[0]->CopyTo(login);
        if (SUCCEEDED(hr))
            hr = pair[1]->CopyTo(password);
        if (FAILED(hr)) {
            CountedStringFree(*login);
            *login = nullptr;
        }
        return hr;
    }

    HRESULT RememberCredentials(const WCHAR* login, const WCHAR* password) override try {
        VQ_RUNTIME_CHECK(login != nullptr || password == nullptr);
        std::wstring key;
        // The key is resolved first, so an entry with neither host nor login family leaves the
        // session pair unchanged.
        HRESULT hr = CacheKey(&key);
        if (FAILED(hr))
            return hr;
        hr = currentLogin_.Assign(login);
        if (SUCCEEDED(hr))
            hr = currentPassword_.Assign(password);
        if (FAILED(hr))
            return hr;
        // A null login or password clears the cached entry, while the session pair still takes
        // what was given.
        if (password == nullptr || login == nullptr) {
            hr = PutCachedCredential(key.c_str(), nullptr);
            return hr > 0 ? S_OK : hr;
        }
        // login, one zero character, password.
        const size_t loginLength = wcslen(login);
        const size_t passwordLength = wcslen(password);
        // Example: login "ann" and password "pw" give six characters: "ann", a zero, then "pw".
        // SplitRemembered cuts them back into the pair.
        CountedString value = CountedStringAllocLen(nullptr, loginLength + 1 + passwordLength);
        if (value == nullptr)
            return E_OUTOFMEMORY;
        wmemcpy(value, login, loginLength);
        value[loginLength] = 0;
        wmemcpy(value + loginLength + 1, password, passwordLength);
        hr = PutCachedCredential(key.c_str(), value);
        WipeCountedString(value);
        return hr > 0 ? S_OK : hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    HRESULT GetRequireCertificate(BOOL* value) override {
        HRESULT hr = CheckOut(value);
        if (FAILED(hr))
            return hr;
        // The URL the bind goes to, read as the library reads it; one that
        // cannot be classified is refused at the connection, and demands the
        // check here.
        std::wstring url;
        // The URL is built exactly as BuildUrl builds it, so the check judges the address the bind
        // uses.
        hr = UrlBase(&url);
        if (FAILED(hr))
            return hr;
        BOOL tls = FALSE;
        *value = config_.ssl || FAILED(LdapUrlUsesTls(url.c_str(), &tls)) || tls;
        return S_OK;
    }

private:
    // Login mode 1, or a stored password that was refused: the bind needs
    // credentials typed or remembered in this session.
    bool AsksForPassword() const {
        // Both cases leave no usable configured pair without a session one. GetCredentials then
        // returns kLdapCredentialsNeeded, and EnsureCredentials tries the cache.
        return config_.loginMode == 1 || config_.passwordRefused;
    }

    // Reads a configuration text and, when it reads, keeps it as the loaded one.
    HRESULT ReadAndKeep(const WCHAR* text, bool isDefault, bool machine, const WCHAR* name) {
        // Only a successful read replaces config_ and sets loaded_; the session credentials are
        // not touched here.
        ServerConfig config;
        const HRESULT hr = ReadServerText(text, isDefault, machine, name, &config);
        if (FAILED(hr))
            return hr;
        config_ = std::move(config);
        loaded_ = true;
        return S_OK;
    }
    // The loaded check comes before the null check, so an unloaded object reports
    // E_NOT_INITIALIZED even for a null out.
    template <class T> HRESULT CheckOut(T* out) const {
        if (!loaded_)
            return E_NOT_INITIALIZED;
        VQ_RUNTIME_CHECK(out != nullptr);
        return out != nullptr ? S_OK : E_INVALIDARG;
    }
    HRESULT GetText(const Text& field, CountedString* out) const {
        HRESULT hr = CheckOut(out);
        if (FAILED(hr))
            return hr;
        VQ_RUNTIME_CHECK(field.set());
        // Only an unloaded record leaves these fields unset, and CheckOut refuses that earlier.
        if (!field.set()) {
            *out = nullptr;
            return E_OUTOFMEMORY;
        }
        return field.CopyTo(out);
    }
    // Untouched and S_OK when not set.
    HRESULT GetOptional(const Text& field, CountedString* out) const {
        HRESULT hr = CheckOut(out);
        if (FAILED(hr) || !field.set())
            return hr;
        return field.CopyTo(out);
    }
    // Null is refused, so no field, optional ones such as DefaultLogin included, can be cleared
    // through its setter.
    HRESULT SetText(Text* field, const WCHAR* value) {
        if (!loaded_)
            return E_NOT_INITIALIZED;
        VQ_RUNTIME_CHECK(value != nullptr);
        if (value == nullptr)
            return E_INVALIDARG;
        return field->Assign(value);
    }
    HRESULT GetNumber(int32_t field, int32_t* out) const {
        HRESULT hr = CheckOut(out);
        if (SUCCEEDED(hr))
            *out = field;
        return hr;
    }
    HRESULT SetNumber(int32_t* field, int32_t value) {
        if (!loaded_)
            return E_NOT_INITIALIZED;
        if (value < 0)
            return E_INVALIDARG;
        *field = value;
        return S_OK;
    }
    HRESULT GetFlag(bool field, BOOL* out) const {
        HRESULT hr = CheckOut(out);
        if (SUCCEEDED(hr))
            *out = field ? TRUE : FALSE;
        return hr;
    }

    // "LDAP://host:port" and its variants; the caller checked loaded.
    // Blanks around the name are no part of it: left in, they would end the
    // URL before the port and start a second, empty one (the library splits
    // a URL text at blanks).
    std::wstring TrimmedHost() const {
        // Only blanks and tabs are trimmed. Example: "  dc01\t" gives first 2, last 5, hence
        // "dc01". A host of blanks only gives empty text.
        std::wstring host = config_.host.get() != nullptr ? config_.host.get() : L"";
        const size_t first = host.find_first_not_of(L" \t");
        if (first == std::wstring::npos)
            return std::wstring();
        return host.substr(first, host.find_last_not_of(L" \t") - first + 1);
    }

    // A name with a scheme of its own ("ldaps://dc01") keeps it; so does a
    // name with a port of its own ("dc01:3389", "[::1]:3389", "ldap://dc01:3389"):
    // the configured port goes only where the name has none. A bare IPv6
    // address ("::1") is put in brackets, which a URL needs before a port.
    HRESULT UrlBase(std::wstring* text) const {
        const std::wstring host = TrimmedHost();
        std::wstring prefix = config_.ssl ? L"LDAPS://" : L"LDAP://";
        std::wstring rest = host;
        const size_t scheme = host.find(L"://");
        if (scheme != std::wstring::npos) {
            prefix = host.substr(0, scheme + 3);
            rest = host.substr(scheme + 3);
        }
        const size_t end = rest.find_first_of(L"/?");
        const std::wstring authority = rest.substr(0, end);
        const std::wstring tail = end != std::wstring::npos ? rest.substr(end) : std::wstring();
        *text = prefix + WithPort(authority, config_.port) + tail;
        return S_OK;
    }

    // "host:port" for a URL's authority part: a port written in it is kept.
    static std::wstring WithPort(const std::wstring& authority, int32_t port) {
        // Examples with port 389: "[::1]" gives "[::1]:389", "[::1]:3389" stays, "[::1]x" stays as
        // written, "dc01:3389" stays, "fe80::1" gives "[fe80::1]:389", and "dc01:" gives
        // "dc01:389".
        const std::wstring ownPort = L":" + std::to_wstring(port);
        size_t colon = std::wstring::npos;
        if (!authority.empty() && authority[0] == L'[') {
            // "[v6]" or "[v6]:port"; anything else after the bracket is left
            // for the library to refuse.
            const size_t close = authority.find(L']');
            if (close == std::wstring::npos)
                return authority;
            if (close + 1 == authority.size())
                return authority + ownPort;
            if (authority[close + 1] != L':')
                return authority;
            colon = close + 1;
        } else {
            colon = authority.find(L':');
            if (colon == std::wstring::npos)
                return authority + ownPort;
            if (authority.find(L':', colon + 1) != std::wstring::npos)
                return L"[" + authority + L"]" + ownPort; // a bare IPv6 address
        }
        if (colon + 1 == authority.size())
            return authority.substr(0, colon) + ownPort; // "host:" names no port
        return authority;
    }

    void AttributeNames(uint32_t kind, std::vector<std::wstring>* names) const {
        // Names are split at commas, blanks and tabs, and empty pieces are dropped. Example: "cn,
        // mail,,x" gives "cn", "mail" and "x". Unset slots and kNoSlot are skipped.
        for (Slot slot : {kKinds[kind].first, kKinds[kind].second}) {
            if (slot == kNoSlot || !config_.slots[slot].set())
                continue;
            std::wstring piece;
            for (const WCHAR* c = config_.slots[slot].get();; ++c) {
                if (*c == L',' || *c == L' ' || *c == L'\t' || *c == 0) {
                    if (!piece.empty())
                        names->push_back(piece);
                    piece.clear();
                    if (*c == 0)
                        break;
                } else {
                    piece += *c;
                }
            }
        }
    }

    HRESULT CacheKey(std::wstring* key) const {
        // Prefers the login family id, so entries sharing it share one cached credential.
        // Otherwise the configured host text is used as written.
        const Text& source = config_.loginFamily.set() ? config_.loginFamily : config_.host;
        if (!source.set())
            return E_NOT_INITIALIZED;
        *key = source.get();
        return S_OK;
    }

    HRESULT RestoreCredentials() try {
        std::wstring key;
        HRESULT hr = CacheKey(&key);
        if (FAILED(hr))
            return hr;
        CountedString value = nullptr;
        // A failure to fetch, for example no entry under the key, is returned as is. The fetched
        // value is wiped whether or not it splits.
        hr = GetCachedCredential(key.c_str(), &value);
        if (FAILED(hr))
            return hr;
        hr = SplitRemembered(value);
        WipeCountedString(value);
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    // login, zero, password (the counted string's own terminator ends the
    // password).
    HRESULT SplitRemembered(const WCHAR* value) {
        const uint32_t bytes = CountedStringByteLen(value);
        // The value must hold exactly one zero character, with a non-empty login before it and a
        // non-empty password after it. Anything else is E_INVALID_DATA and leaves the session pair
        // unchanged.
        if (bytes % sizeof(WCHAR) != 0)
            return E_INVALID_DATA;
        const size_t length = bytes / sizeof(WCHAR);
        const WCHAR* zero = wmemchr(value, 0, length);
        // The second search covers everything after the first zero. Example: "ann", zero, "pw" is
        // length 6, with the zero at 3, so the login is 3 characters and the password 2.
        if (zero == nullptr || zero == value || wmemchr(zero + 1, 0, length - (zero + 1 - value)))
            return E_INVALID_DATA;
        const size_t loginLength = static_cast<size_t>(zero - value);
        const size_t passwordLength = length - loginLength - 1;
        if (passwordLength == 0)
            return E_INVALID_DATA;
        Text login, password;
        HRESULT hr = login.AssignCounted(value, loginLength);
        if (SUCCEEDED(hr))
            hr = password.AssignCounted(zero + 1, passwordLength);
        if (FAILED(hr))
            return hr;
        currentLogin_ = std::move(login);
        currentPassword_ = std::move(password);
        return S_OK;
    }

    static void WipeString(WCHAR* text) {
        // Writing through a volatile pointer keeps the compiler from dropping the stores as dead
        // before free.
        volatile WCHAR* p = text;
        while (*p != 0)
            *p++ = 0;
    }

    // Set only by a successful read, and cleared at the start of Load.
    bool loaded_ = false;
    // 0 means no policy list: Load reads built-in defaults, and Store and Remove return
    // E_UNEXPECTED.
    uint32_t settingIndex_ = 0;
    ServerConfig config_;
    // The session pair: typed in PromptCredentials, set by RememberCredentials or restored from
    // the cache. It takes precedence over the configured login in GetCredentials.
    Text currentLogin_;
    Text currentPassword_;
};

// Frees the policy list on every return from the two listing functions.
struct PolicyListHolder {
    PolicyListItem* items = nullptr;
    uint32_t count = 0;
    ~PolicyListHolder() { FreePolicyList(items, count); }
};

} // namespace

// The new object is unloaded and has setting index 0 until SetSettingId is called.
HRESULT CreateLdapServer(iVQLDAPServer** server) {
    VQ_RUNTIME_CHECK(server != nullptr);
    if (server == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CVQLDAPServerImp>::CreateInstance(
        IID_iVQLDAPServer, reinterpret_cast<void**>(server));
}

// Two passes: the first counts the names other than kDefaultServer, so *count is reported even
// when names is null. The second copies those names in list order. A failed copy frees the copies
// made and resets the count to 0.
HRESULT ListLdapServerNames(uint32_t settingIndex, CountedString** names, uint32_t* count) {
    if (names != nullptr)
        *names = nullptr;
    if (count != nullptr)
        *count = 0;
    PolicyListHolder list;
    HRESULT hr = GetPolicyList(settingIndex, &list.items, &list.count);
    if (FAILED(hr))
        return hr;
    uint32_t listed = 0;
    for (uint32_t i = 0; i < list.count; ++i)
        if (list.items[i].name != nullptr && wcscmp(list.items[i].name, kDefaultServer) != 0)
            ++listed;
    if (count != nullptr)
        *count = listed;
    if (names == nullptr || listed == 0)
        return S_OK;
    auto* array = static_cast<CountedString*>(calloc(listed, sizeof(CountedString)));
    if (array == nullptr)
        return E_OUTOFMEMORY;
    uint32_t made = 0;
    for (uint32_t i = 0; i < list.count; ++i) {
        const WCHAR* name = list.items[i].name;
        if (name == nullptr || wcscmp(name, kDefaultServer) == 0)
            continue;
        if ((array[made] = CountedStringDup(name)) == nullptr) {
            FreeLdapTextArray(array, made);
            if (count != nullptr)
                *count = 0;
            return E_OUTOFMEMORY;
        }
        ++made;
    }
    *names = array;
    return S_OK;
}

HRESULT ListLdapServers(uint32_t settingIndex, iVQLDAPServer*** servers, uint32_t* count) {
    VQ_RUNTIME_CHECK(servers != nullptr && count != nullptr);
    if (servers == nullptr || count == nullptr)
        return E_INVALIDARG;
    *servers = nullptr;
    *count = 0;
    PolicyListHolder list;
    HRESULT hr = GetPolicyList(settingIndex, &list.items, &list.count);
    if (FAILED(hr))
        return hr;
    // The default server always comes first. If the list lacks it, slot 0 loads it by
    // Load(nullptr, FALSE) and the list items shift up by one. Example: items A and B give three
    // objects: default, A and B.
    bool hasDefault = false;
    for (uint32_t i = 0; i < list.count; ++i)
        hasDefault |=
            list.items[i].name != nullptr && wcscmp(list.items[i].name, kDefaultServer) == 0;
    const uint32_t total = list.count + (hasDefault ? 0 : 1);
    auto* array = static_cast<iVQLDAPServer**>(calloc(total, sizeof(iVQLDAPServer*)));
    if (array == nullptr)
        return E_OUTOFMEMORY;
    uint32_t made = 0;
    for (uint32_t i = 0; i < total && SUCCEEDED(hr); ++i) {
        hr = CreateLdapServer(&array[made]);
        if (FAILED(hr))
            break;
        ++made;
        // The index is set before Load, because Load reads the policy list only when it has one.
        array[i]->SetSettingId(settingIndex);
        if (!hasDefault && i == 0)
            hr = array[i]->Load(nullptr, FALSE);
        else {
            const PolicyListItem& item = list.items[hasDefault ? i : i - 1];
            hr = array[i]->Load(item.name, item.origin != 0);
        }
    }
    // Any failed creation or load releases every object made so far and returns that status, so
    // nothing is handed out.
    if (FAILED(hr)) {
        FreeLdapServerArray(array, made);
        return hr;
    }
    *servers = array;
    *count = total;
    return S_OK;
}

BOOL LdapServerEntryExists(uint32_t settingIndex, const WCHAR* name) {
    if (name == nullptr)
        return FALSE;
    WCHAR* value = nullptr;
    uint32_t origin = 0;
    // Only whether the policy list holds an item of that name; the found text is freed unread.
    HRESULT hr = FindPolicyListItem(settingIndex, name, &value, &origin);
    free(value);
    return SUCCEEDED(hr);
}

BOOL IsLdapServerText(const WCHAR* text) {
    bool hasLabel = false;
    return SUCCEEDED(FindLabel(text, &hasLabel)) && hasLabel;
}

void FreeLdapTextArray(CountedString* array, uint32_t count) {
    if (array == nullptr)
        return;
    // The first count slots are freed, then the array itself; null slots pass to
    // CountedStringFree.
    for (uint32_t i = 0; i < count; ++i)
        CountedStringFree(array[i]);
    free(array);
}

void FreeLdapServerArray(iVQLDAPServer** servers, uint32_t count) {
    if (servers == nullptr)
        return;
    // Null slots are skipped, so a partly filled array can be freed with its full length.
    for (uint32_t i = 0; i < count; ++i)
        if (servers[i] != nullptr)
            servers[i]->Release();
    free(servers);
}

LdapCredentialPromptFunction SetLdapCredentialPrompt(LdapCredentialPromptFunction prompt) {
    // Returns the previous prompt, which a caller can put back later.
    return gPrompt.exchange(prompt);
}
