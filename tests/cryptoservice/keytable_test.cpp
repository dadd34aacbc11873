// The key table's queries: key-information records, enumeration (with a
// parent's keys first), the key GUIDs checked against Python's MD5 and an
// RSA key made by openssl, the handle checks and forwarding of the key
// operations, release masks and categories, and the crypto-module object
// operations.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/cryptofunctions.h"
#include "cryptoservice/cryptoservice.h"
#include "cryptoservice/internal/vqca.h"
#include "runtime/checks.h"
#include "tests/cryptoservice/service_support.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"

namespace {

using cstest::Counted;
using cstest::Service;
using namespace vqca;

// A shorter name for the refusal that every unknown, malformed or releasing handle gets in these
// tests.
constexpr HRESULT kNotAKey = E_VQ_INVALID_KEY_HANDLE;

CVQCA* Object(IVQCA* service) {
    return dynamic_cast<CVQCA*>(service);
}

// Every key uses the password "secret". listed is passed through, and keys opened with 0 are left
// out of EnumKeys and EnumListedKeys, as the EnumKeys test shows.
KEY_HANDLE OpenKey(IVQCA* service, const WCHAR* name, uint32_t listed = 1) {
    KEY_HANDLE handle = 0;
    EXPECT_EQ(
        service->OpenPasswordKey(name, L"secret", listed, 0, nullptr, nullptr, 0, nullptr, &handle),
        S_OK);
    return handle;
}

// Copies the 16 bytes into a vector, so EXPECT_EQ compares contents and prints both sides on
// failure.
std::vector<uint8_t> Guid(const uint8_t guid[16]) {
    return std::vector<uint8_t>(guid, guid + 16);
}

// A null string becomes "(null)", so a missing name fails the comparison instead of building a
// wstring from a null pointer.
std::wstring Text(CountedString text) {
    return text == nullptr ? std::wstring(L"(null)") : std::wstring(text);
}

// MD5 in hex, computed by Python over the bytes that `expression` gives.
std::string PythonMd5(const std::string& expression) {
    const vyntest::ProcessResult result = vyntest::RunProgram(
        {vyntest::kPython, "-c",
         "import hashlib,sys; sys.stdout.write(hashlib.md5(" + expression + ").hexdigest())"});
    EXPECT_EQ(result.exitCode, 0) << expression;
    return result.output;
}

TEST(KeyInfo, DescribesEveryFieldOfTheRecord) {
    Service service;
    CVQCA* object = Object(service.get());
    // A provider key carries a certificate and its two values.
    ProviderKey* provider = new ProviderKey();
    uint8_t guid[16];
    memset(guid, 0x5C, sizeof guid);
    Counted certificate(std::string("\x30\x03\x02\x01\x00", 5));
    KEY_HANDLE rsa = 0;
    ASSERT_EQ(object->RegisterProviderKey(provider, guid, L"the label", L"the name",
                                          certificate.get(), 3, 100, 200, &rsa),
              S_OK);
    object->FindRecord(rsa)->userValue = 77;

    KeyInfoRecord info;
    ASSERT_EQ(service->GetKeyInfo(rsa, &info), S_OK);
    EXPECT_EQ(info.keyHandle, rsa);
    // Kind 2 for this provider key, against 1 for the password key below.
    EXPECT_EQ(info.kind, 2u);
    EXPECT_EQ(info.recordValues[0], kSourceProvider);
    EXPECT_EQ(info.recordValues[1], kAccessProvider);
    EXPECT_EQ(info.recordValues[2], 77u);
    EXPECT_EQ(Text(info.firstText), L"the name");
    EXPECT_EQ(Text(info.secondText), L"the label");
    EXPECT_EQ(Guid(info.keyId), Guid(guid));
    // The test sets neither value; the service fills both with the same non-zero value.
    EXPECT_NE(info.values[0], 0u);
    EXPECT_EQ(info.values[0], info.values[1]);
    EXPECT_EQ(cstest::BytesOf(info.keyBlob), cstest::BytesOf(certificate.get()));
    EXPECT_EQ(info.blobValue, 3u);
    EXPECT_EQ(info.blobValues[0], 100u); // the record's second value first
    EXPECT_EQ(info.blobValues[1], 200u);
    ClearKeyInfo(&info);

    // A password key: a secret key labelled with its name, no certificate
    // and so none of the certificate values, even when the record holds some.
    const KEY_HANDLE password = OpenKey(service.get(), L"pw key");
    // certStatus is set by hand, yet the certificate fields stay empty, because GetKeyInfo reports
    // them only for a key with a certificate and this one has none.
    object->FindRecord(password)->certStatus = 9;
    ASSERT_EQ(service->GetKeyInfo(password, &info), S_OK);
    EXPECT_EQ(info.kind, 1u);
    EXPECT_EQ(info.recordValues[0], kSourceModule);
    EXPECT_EQ(info.recordValues[1], kAccessPassword);
    EXPECT_EQ(Text(info.firstText), L"pw key");
    EXPECT_EQ(Text(info.secondText), L"pw key");
    EXPECT_EQ(info.keyBlob, nullptr);
    EXPECT_EQ(info.blobValue, 0u);
    uint8_t nameGuid[16];
    ASSERT_EQ(service->MakeNameGuid(L"pw key", nameGuid), S_OK);
    // A password key's keyId is its name GUID, as MakeNameGuid computes it.
    EXPECT_EQ(Guid(info.keyId), Guid(nameGuid));
    ClearKeyInfo(&info);

    // Unknown, or being released: refused, and the record is left zeroed.
    for (KEY_HANDLE value : {rsa + 100, static_cast<KEY_HANDLE>(1)}) {
        memset(&info, 0xAB, sizeof info);
        EXPECT_EQ(service->GetKeyInfo(value, &info), kNotAKey);
        EXPECT_EQ(info.keyHandle, 0u);
        EXPECT_EQ(info.firstText, nullptr);
    }
    // A record whose releasing flag is set is refused as if it were unknown. The flag is reset
    // before the argument check and the release below.
    object->FindRecord(password)->releasing = TRUE;
    EXPECT_EQ(service->GetKeyInfo(password, &info), kNotAKey);
    object->FindRecord(password)->releasing = FALSE;
    EXPECT_EQ(service->GetKeyInfo(password, nullptr), E_INVALIDARG);

    EXPECT_EQ(service->ReleaseKey(rsa), S_OK);
    ProviderKeyRelease(provider);
}

TEST(EnumKeys, ListsTheParentsKeysFirstThenTheListedOwnInHandleOrder) {
    IVQCA* parent = nullptr;
    ASSERT_EQ(CreateVynCA(&parent), S_OK);
    ASSERT_EQ(parent->Initialize(), S_OK);
    const KEY_HANDLE inherited = OpenKey(parent, L"inherited");
    OpenKey(parent, L"parent hidden", 0);

    Service service;
    // count and records start out as junk (7, and a pointer to count), so the test sees EnumKeys
    // overwrite both, with null and 0, when there is no key.
    uint32_t count = 7;
    KeyInfoRecord* records = reinterpret_cast<KeyInfoRecord*>(&count);
    EXPECT_EQ(service->EnumKeys(&records, &count), S_OK);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(service->EnumKeys(&records, nullptr), E_INVALIDARG);

    const KEY_HANDLE first = OpenKey(service.get(), L"first");
    OpenKey(service.get(), L"hidden", 0);
    const KEY_HANDLE second = OpenKey(service.get(), L"second");
    // A record of a kind that is never listed.
    Object(service.get())->FindRecord(OpenKey(service.get(), L"odd kind"))->kind = 2;
    ASSERT_EQ(service->SetParentService(parent), S_OK);

    // With a null array pointer only the count is returned: 3, the parent's one listed key plus
    // first and second. hidden, odd kind and parent hidden are left out.
    EXPECT_EQ(service->EnumKeys(nullptr, &count), S_OK);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(service->EnumKeys(&records, &count), S_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(records[0].keyHandle, inherited);
    EXPECT_EQ(Text(records[0].firstText), L"inherited");
    EXPECT_EQ(records[1].keyHandle, first);
    EXPECT_EQ(records[2].keyHandle, second);
    EXPECT_EQ(Text(records[2].firstText), L"second");
    FreeKeyInfoArray(records, count);

    // The listed-key list agrees on the service's own keys.
    IVQCA12* twelfth = dynamic_cast<IVQCA12*>(service.get());
    KEY_HANDLE* handles = nullptr;
    // Covers only the service's own listed keys, in handle order, and returns an array the caller
    // frees with free.
    ASSERT_EQ(twelfth->EnumListedKeys(&count, &handles), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(handles[0], first);
    EXPECT_EQ(handles[1], second);
    free(handles);
    // The service keeps its reference to the parent and shuts it down.
    parent->Release();
}

TEST(KeyGuids, NameGuidIsTheMd5OfTheUtf16Name) {
    Service service;
    for (const WCHAR* name :
         {L"a", L"Access name", L"\u00dcn\u00efc\u00f8d\u00e9 \U0001F511 key"}) {
        uint8_t guid[16];
        ASSERT_EQ(service->MakeNameGuid(name, guid), S_OK);
        std::string literal;
        // Each WCHAR becomes a \U escape of eight hex digits, so the Python literal carries
        // exactly these code units with no source encoding in between. Python then encodes the
        // literal as UTF-16LE, which is what the hash is checked against.
        for (const WCHAR* c = name; *c != 0; ++c) {
            char escape[16];
            snprintf(escape, sizeof escape, "\\U%08x", static_cast<unsigned>(*c));
            literal += escape;
        }
        EXPECT_EQ(cstest::Hex(Guid(guid)), PythonMd5("'" + literal + "'.encode('utf-16-le')"));
        // A password key under that name carries the same GUID and is found by it.
        const KEY_HANDLE key = OpenKey(service.get(), name);
        uint8_t keyGuid[16];
        ASSERT_EQ(service->GetKeyGuid(key, keyGuid), S_OK);
        EXPECT_EQ(Guid(keyGuid), Guid(guid));
        KEY_HANDLE found = 0;
        // FindKeyByGuid returns the key opened under that name.
        EXPECT_EQ(service->FindKeyByGuid(guid, &found), S_OK);
        EXPECT_EQ(found, key);
    }
    uint8_t guid[16];
    // Empty and null names are refused, and so is a null output.
    EXPECT_EQ(service->MakeNameGuid(L"", guid), E_INVALIDARG);
    EXPECT_EQ(service->MakeNameGuid(nullptr, guid), E_INVALIDARG);
    EXPECT_EQ(service->MakeNameGuid(L"x", nullptr), E_INVALIDARG);
}

TEST(KeyGuids, PublicKeyGuidOfAnOpensslKeyIgnoresLeadingZeros) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    // A 1024-bit modulus is 128 bytes, or 256 hex digits, so taking 256 characters after
    // "Modulus=" drops the line end openssl prints. The expected GUID is the MD5 of the modulus
    // bytes followed by 01 00 01, the same exponent bytes passed as e below.
    const vyntest::ProcessResult key = vyntest::RunProgram(
        {"sh", "-c", "openssl genrsa 1024 2>/dev/null | openssl rsa -noout -modulus"});
    ASSERT_EQ(key.exitCode, 0);
    const std::string prefix = "Modulus=";
    ASSERT_EQ(key.output.compare(0, prefix.size(), prefix), 0) << key.output;
    const std::string modulusHex = key.output.substr(prefix.size(), 256);
    const std::string expected =
        PythonMd5("bytes.fromhex('" + modulusHex + "') + bytes.fromhex('010001')");

    Service service;
    std::vector<uint8_t> modulus = vyntest::Unhex(modulusHex);
    uint8_t guid[16];
    {
        Counted m(modulus), e(std::vector<uint8_t>{1, 0, 1});
        ASSERT_EQ(service->MakePublicKeyGuid(m.get(), e.get(), guid), S_OK);
        EXPECT_EQ(cstest::Hex(Guid(guid)), expected);
    }
    // The same key as DER integers would carry it: zero bytes in front.
    modulus.insert(modulus.begin(), 0);
    Counted m(modulus), e(std::vector<uint8_t>{0, 0, 1, 0, 1}), empty(std::vector<uint8_t>{});
    ASSERT_EQ(service->MakePublicKeyGuid(m.get(), e.get(), guid), S_OK);
    EXPECT_EQ(cstest::Hex(Guid(guid)), expected);
    // An empty modulus, a null exponent or a null output are all refused.
    EXPECT_EQ(service->MakePublicKeyGuid(empty.get(), e.get(), guid), E_INVALIDARG);
    EXPECT_EQ(service->MakePublicKeyGuid(m.get(), nullptr, guid), E_INVALIDARG);
    EXPECT_EQ(service->MakePublicKeyGuid(m.get(), e.get(), nullptr), E_INVALIDARG);
}

// GetKeyGuid, GetKeyName and SetKeyReleaseMask share the handle test, the
// forwarding to the parent and the refusal of a record being released.
TEST(KeyOperations, CheckTheHandleForwardAndRefuseReleasingRecords) {
    IVQCA* parent = nullptr;
    ASSERT_EQ(CreateVynCA(&parent), S_OK);
    ASSERT_EQ(parent->Initialize(), S_OK);
    for (int i = 0; i < 5; ++i) // a serial the child will not reach
        parent->ReleaseKey(OpenKey(parent, L"filler"));
    // The five fillers push this handle's serial beyond the two keys the child opens. A handle
    // that collided with one of them would reach the child's own record instead of being forwarded
    // to the parent.
    const KEY_HANDLE inherited = OpenKey(parent, L"inherited");

    Service service;
    const KEY_HANDLE own = OpenKey(service.get(), L"own");
    const KEY_HANDLE unnamed = OpenKey(service.get(), L"unnamed");
    // The name is freed and nulled in the record, so GetKeyName must cope with a key that has no
    // name.
    CountedStringFree(Object(service.get())->FindRecord(unnamed)->name);
    Object(service.get())->FindRecord(unnamed)->name = nullptr;

    struct Operation {
        const char* name;
        std::function<HRESULT(KEY_HANDLE)> call;
    };
    uint8_t guid[16];
    CountedString text = nullptr;
    // GetKeyName frees the previous text before each call, so looping over the operations leaks
    // nothing.
    const std::vector<Operation> operations = {
        {"GetKeyGuid", [&](KEY_HANDLE h) { return service->GetKeyGuid(h, guid); }},
        {"GetKeyName",
         [&](KEY_HANDLE h) {
             CountedStringFree(text);
             text = nullptr;
             return service->GetKeyName(h, &text);
         }},
        {"SetKeyReleaseMask", [&](KEY_HANDLE h) { return service->SetKeyReleaseMask(h, ~0u); }},
    };
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.call(own), S_OK);
        // No key-handle bits: refused before any look-up.
        EXPECT_EQ(op.call(own & 0x0FFFFFFFFFFFFFFFULL), kNotAKey);
        // Before SetParentService, the child does not know the parent's handle.
        EXPECT_EQ(op.call(inherited), kNotAKey); // no parent yet
        Object(service.get())->FindRecord(own)->releasing = TRUE;
        EXPECT_EQ(op.call(own), kNotAKey);
        Object(service.get())->FindRecord(own)->releasing = FALSE;
    }
    ASSERT_EQ(service->SetParentService(parent), S_OK);
    for (const Operation& op : operations)
        EXPECT_EQ(op.call(inherited), S_OK) << op.name;
    EXPECT_EQ(Text(text), L"inherited"); // the parent's name, by the last GetKeyName
    // operations[1] is GetKeyName: a key without a name succeeds and returns null text.
    ASSERT_EQ(operations[1].call(unnamed), S_OK);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(service->GetKeyGuid(own, nullptr), E_INVALIDARG);
    EXPECT_EQ(service->GetKeyName(own, nullptr), E_INVALIDARG);
    CountedStringFree(text);
    parent->Release();
}

TEST(ReleaseMasks, DecideWhichCategoriesReleaseAKeyHereAndInTheParent) {
    IVQCA* parent = nullptr;
    ASSERT_EQ(CreateVynCA(&parent), S_OK);
    ASSERT_EQ(parent->Initialize(), S_OK);
    for (int i = 0; i < 10; ++i)
        parent->ReleaseKey(OpenKey(parent, L"filler"));
    const KEY_HANDLE inherited = OpenKey(parent, L"inherited");
    // Only category bit 8 releases the parent's key.
    ASSERT_EQ(parent->SetKeyReleaseMask(inherited, 1u << 8), S_OK);

    Service service;
    ASSERT_EQ(service->SetParentService(parent), S_OK);
    const KEY_HANDLE never = OpenKey(service.get(), L"never");
    const KEY_HANDLE timeout = OpenKey(service.get(), L"timeout");
    const KEY_HANDLE any = OpenKey(service.get(), L"any");
    // With mask 0, no category releases never; timeout is released only by bit 12; any keeps the
    // mask it was opened with.
    ASSERT_EQ(service->SetKeyReleaseMask(never, 0), S_OK);
    ASSERT_EQ(service->SetKeyReleaseMask(timeout, 1u << 12), S_OK);
    uint8_t guid[16];
    // GetKeyGuid fails on a released handle, so it tells whether a key still exists; for inherited
    // the call goes through the parent.
    auto alive = [&](KEY_HANDLE key) { return service->GetKeyGuid(key, guid) == S_OK; };

    struct Step {
        uint32_t category;
        bool never, timeout, any, inherited;
    } steps[] = {
        {3, true, true, false, true},   // only the key with every bit
        {40, true, true, false, false}, // 40 is 8: the parent's key goes
        {12, true, false, false, false},
        {31, true, false, false, false},
    };
    // The steps run in order and a released key stays released, so any stays false after the first
    // step. Category 12 releases timeout, 31 releases nothing more, and never survives every
    // category.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.category);
        EXPECT_EQ(service->ReleaseKeysByCategory(step.category), S_OK);
        EXPECT_EQ(alive(never), step.never);
        EXPECT_EQ(alive(timeout), step.timeout);
        EXPECT_EQ(alive(any), step.any);
        EXPECT_EQ(alive(inherited), step.inherited);
    }
    parent->Release();
}

TEST(ModuleObjects, DuplicateAndSixteenByteIds) {
    Service service;
    IVQCA4* fourth = service.As<IVQCA4>(IID_IVQCA4);
    ASSERT_NE(fourth, nullptr);
    // The key is generated through the crypto table directly rather than through the service, so
    // it has no GUID yet.
    const CryptoFunctionList& table = Object(service.get())->cryptoTable();
    uint64_t key = 0;
    ASSERT_EQ(table.CryptGenerateKey(CRYPTO_KEYTYPE_AES, 16, &key), S_OK);

    uint8_t id[16];
    memset(id, 0xEE, sizeof id);
    EXPECT_EQ(fourth->GetObjectGuid(key, id), E_NOTFOUND);
    // On E_NOTFOUND the id buffer keeps its 0xEE fill.
    EXPECT_EQ(id[0], 0xEE); // nothing written
    uint8_t chosen[16];
    // i * 7 + 1 gives 16 distinct bytes: 1, 8, 15 and so on.
    for (int i = 0; i < 16; ++i)
        chosen[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(fourth->SetObjectGuid(key, chosen), S_OK);
    ASSERT_EQ(fourth->GetObjectGuid(key, id), S_OK);
    EXPECT_EQ(Guid(id), Guid(chosen));
    uint64_t found = 0;
    ASSERT_EQ(fourth->FindObjectByGuid(chosen, &found), S_OK);
    EXPECT_EQ(found, key);

    uint64_t copy = 0;
    // The duplicate is a separate handle. Releasing key below leaves copy usable, which
    // CryptGetObjectType confirms.
    ASSERT_EQ(service->DuplicateObject(key, &copy), S_OK);
    EXPECT_NE(copy, key);
    EXPECT_EQ(service->DuplicateObject(key, nullptr), E_INVALIDARG);
    // Each handle is released on its own.
    EXPECT_EQ(service->ReleaseKey(key), S_OK);
    uint32_t type = 0;
    EXPECT_EQ(table.CryptGetObjectType(copy, &type), S_OK);
    EXPECT_EQ(service->ReleaseKey(copy), S_OK);
    EXPECT_EQ(fourth->FindObjectByGuid(chosen, nullptr), E_INVALIDARG);
    EXPECT_EQ(fourth->GetObjectGuid(key, nullptr), E_INVALIDARG);
}

// Counts the runtime-check reports delivered to the test sink.
int g_reports = 0;
void CountReport(const char*) {
    ++g_reports;
}
// The sink's dialog hook answers every check with the same fixed value.
int ContinueDialog(const char*) {
    return 11;
}

TEST(ProviderKeyRef, RefusesWhatIsNoProviderKey) {
    Service service;
    IVQCA3* third = service.As<IVQCA3>(IID_IVQCA3);
    TokenKeyRef reference{};
    const KEY_HANDLE password = OpenKey(service.get(), L"pw");
    // The arguments are refused in turn: a null output, a handle never issued, and an existing
    // password key that is not a provider key.
    EXPECT_EQ(third->GetProviderKeyRef(password, nullptr), E_INVALIDARG);
    EXPECT_EQ(third->GetProviderKeyRef(password + 50, &reference), kNotAKey);
    EXPECT_EQ(third->GetProviderKeyRef(password, &reference), E_VQ_CRYPTO_KEYTYPE_INVALID);

    CVQCA* object = Object(service.get());
    ProviderKey* provider = new ProviderKey();
    uint8_t guid[16] = {1};
    KEY_HANDLE handle = 0;
    // Registered with no label and no certificate.
    ASSERT_EQ(object->RegisterProviderKey(provider, guid, nullptr, L"n", nullptr, 0, 0, 0, &handle),
              S_OK);
    // The platform's stand-in keys carry no reference kind: a misuse.
    static const RuntimeCheckSinkForTesting sink = {CountReport, ContinueDialog};
    // The sink and the forced-check setting are undone right after the call, so they do not reach
    // later tests.
    SetRuntimeCheckSinkForTesting(&sink);
    RuntimeCheckForce(false);
    g_reports = 0;
    // The call returns E_NOT_INITIALIZED and reports exactly one runtime check.
    EXPECT_EQ(third->GetProviderKeyRef(handle, &reference), E_NOT_INITIALIZED);
    EXPECT_EQ(g_reports, 1);
    RuntimeCheckUnforce();
    SetRuntimeCheckSinkForTesting(nullptr);
    object->FindRecord(handle)->releasing = TRUE;
    EXPECT_EQ(third->GetProviderKeyRef(handle, &reference), kNotAKey);
    object->FindRecord(handle)->releasing = FALSE;
    // The record's provider key is released and nulled by hand, and GetProviderKeyRef answers that
    // state with E_UNEXPECTED.
    ProviderKeyRelease(object->FindRecord(handle)->providerKey);
    object->FindRecord(handle)->providerKey = nullptr;
    EXPECT_EQ(third->GetProviderKeyRef(handle, &reference), E_UNEXPECTED);
    EXPECT_EQ(service->ReleaseKey(handle), S_OK);
    ProviderKeyRelease(provider);
}

} // namespace
