// The wrapping collection: positions and ids, the record written oldest first
// compared byte for byte with one laid out by hand from the wire format,
// reading (kinds grouped, empty items skipped, adding to what is there, a
// failure keeping what came before), descriptions, clones, and a certificate
// access whose id is checked against openssl's view of the certificate, and
// the search for another certificate access of the same holder.
#include "access/wrappings.h"
#include "runtime/comroot.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pki/certapi.h"
#include "storage/record.h"
#include "tests/access/access_fixtures.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using accesstest::Be32;
using accesstest::Cat;
using accesstest::Item;
using accesstest::Le64;
using accesstest::Utf16;
using vyntest::Bytes;

// Fills every byte of the GUID with b, so IdOf(0x10) and IdBytes(0x10) stand for the same 16
// bytes; this is how the hand-laid records match the ids set on the objects.
GUID IdOf(uint8_t b) {
    GUID id;
    memset(&id, b, sizeof id);
    return id;
}
Bytes IdBytes(uint8_t b) {
    return Bytes(16, b);
}
CountedString Blob(const Bytes& b) {
    return CountedStringAllocBytes(b.data(), b.size());
}
// Takes the string's stored length rather than searching for a terminator.
std::wstring TextOf(CountedString s) {
    return std::wstring(s, CountedStringLen(s));
}

// A password wrapping with the id's bytes all `idByte` and a creation time,
// and its record laid out by hand.
struct Access {
    std::wstring label;
    // Every byte of the wrapping's id takes this value.
    uint8_t idByte;
    // Written as both the creation and the modification time.
    uint64_t created;
};

// Builds a password wrapping from fixed algorithm numbers and one-byte blobs, so PwdWire can lay
// out the same values by hand; after pwd is released, the caller holds the one reference on the
// returned common interface.
iCtlWrapping* MakePwd(const Access& a) {
    iCtlWrappingPwd* pwd = nullptr;
    EXPECT_EQ(CreateWrappingPwd(&pwd), S_OK);
    PwdWrappingInfo info = {};
    info.label = CountedStringDup(a.label.c_str());
    info.id = IdOf(a.idByte);
    info.wrappedKey = Blob({0xEE});
    info.pbeAlgorithm = 13;
    info.pbeSalt = Blob({1});
    info.pbeIterations = 1000;
    info.pbaAlgorithm = 23;
    info.verifier = Blob({2});
    info.pbaSalt = Blob({3});
    info.pbaIterations = 2000;
    info.wrapAlgorithm = 7;
    info.creationTime = info.modificationTime = a.created;
    EXPECT_EQ(pwd->SetInfo(&info), S_OK);
    ClearPwdWrappingInfo(&info);
    iCtlWrapping* w = nullptr;
    EXPECT_EQ(pwd->QueryInterface(IID_iCtlWrapping, reinterpret_cast<void**>(&w)), S_OK);
    pwd->Release();
    return w;
}

// The record of MakePwd's wrapping, one item per field in the order the encoder is expected to
// write them; the numbers and single bytes are the ones MakePwd sets, the integers going through
// Be32 and the time through Le64.
Bytes PwdWire(const Access& a) {
    return Cat({Item(0x8071, 4, Utf16(a.label)), Item(0x8072, 3, IdBytes(a.idByte)),
                Item(0x8074, 5, {0xEE}), Item(0x8075, 2, Be32(13)), Item(0x8076, 5, {1}),
                Item(0x8077, 2, Be32(1000)), Item(0x8078, 2, Be32(23)), Item(0x8079, 5, {2}),
                Item(0x807A, 5, {3}), Item(0x807B, 2, Be32(2000)), Item(0x807C, 2, Be32(7)),
                Item(0x84, 5, Le64(a.created))});
}

// The record of the indirect wrapping built in the first test, with its wrapped key, scheme,
// public key and file name fixed to the values set there.
Bytes IndWire(const std::wstring& label, uint8_t idByte, uint64_t created) {
    return Cat({Item(0x8071, 4, Utf16(label)), Item(0x8072, 3, IdBytes(idByte)),
                Item(0x8074, 5, {0xAB}), Item(0x807C, 2, Be32(1)), Item(0x80, 5, {0x30, 0x00}),
                Item(0x807F, 4, Utf16(L"team.kaf")), Item(0x84, 5, Le64(created))});
}

// Encodes through the object's encoder interface, copies the buffer into Bytes and releases it
// with free.
Bytes EncodeOf(IUnknown* object) {
    iCtlEncoderDecoder* codec = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&codec)),
              S_OK);
    BYTE* bytes = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(codec->Encode(&bytes, &size), S_OK);
    codec->Release();
    Bytes out(bytes, bytes + size);
    // An empty result must come as a null buffer, and a non-empty one never as null.
    EXPECT_EQ(bytes == nullptr, size == 0);
    free(bytes);
    return out;
}
// Returns the Decode status instead of asserting it, so tests can check failures; decoding goes
// into the existing object.
HRESULT DecodeInto(IUnknown* object, const Bytes& bytes) {
    iCtlEncoderDecoder* codec = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&codec)),
              S_OK);
    HRESULT hr = codec->Decode(bytes.data(), static_cast<uint32_t>(bytes.size()));
    codec->Release();
    return hr;
}
// Walks positions 1 to GetCount, since positions start at 1, and collects each wrapping's name in
// list order.
std::vector<std::wstring> Labels(iCtlWrappings* c) {
    std::vector<std::wstring> out;
    for (uint32_t i = 1; i <= c->GetCount(); ++i) {
        ComRef<iCtlWrapping> w;
        EXPECT_EQ(c->GetAt(i, &w.p), S_OK);
        out.push_back(w->GetNamePtr());
    }
    return out;
}

// kT1 is 0x01D0000000000001 and kT2 is 0x01D0000100000000: kT2 is later as a whole (high halves
// 0x01D00000 and 0x01D00001), but its low half 0 is below kT1's 1, so ordering by the low 32 bits
// alone would put kT2 first.
constexpr uint64_t kT1 = 0x01D0000000000001ull, kT2 = 0x01D0000100000000ull;

TEST(Wrappings, RecordListsAccessesOldestFirstByteForByte) {
    ComRef<iCtlWrappings> c;
    ASSERT_EQ(CreateWrappings(&c.p), S_OK);
    // Added newest first; two share a time and go by id bytes; the indirect
    // one is the oldest. The high 32 bits of the times differ (kT2 > kT1 only
    // when compared as whole unsigned 64-bit values).
    const Access newest{L"carol", 0x01, kT2}, tieHigh{L"bob", 0x90, kT1}, tieLow{L"al", 0x10, kT1};
    for (const Access& a : {newest, tieHigh, tieLow}) {
        ComRef<iCtlWrapping> w;
        w.p = MakePwd(a);
        ASSERT_EQ(c->Add(w.p), S_OK);
    }
    ComRef<iCtlWrappingInd> ind;
    ASSERT_EQ(CreateWrappingInd(&ind.p), S_OK);
    IndWrappingInfo info = {};
    info.label = CountedStringDup(L"Team");
    info.id = IdOf(0xFF);
    info.wrappedKey = Blob({0xAB});
    info.scheme = 1;
    info.publicKey = Blob({0x30, 0x00});
    info.accessFileName = CountedStringDup(L"team.kaf");
    // Older than kT1, so this wrapping leads the record.
    info.creationTime = info.modificationTime = 0x0100000000000000ull;
    ASSERT_EQ(ind->SetInfo(&info), S_OK);
    ClearIndWrappingInfo(&info);
    ComRef<iCtlWrapping> indCommon;
    ASSERT_EQ(ind->QueryInterface(IID_iCtlWrapping, reinterpret_cast<void**>(&indCommon.p)), S_OK);
    ASSERT_EQ(c->Add(indCommon.p), S_OK);

    // The record is ordered by time, then by id: Team (0x0100000000000000 is below kT1) first,
    // then al (id 0x10) before bob (id 0x90) at the shared kT1, then carol at kT2, although carol
    // was added first.
    const Bytes expected = Cat({Item(0x8063, 6, IndWire(L"Team", 0xFF, 0x0100000000000000ull)),
                                Item(0x8061, 6, PwdWire(tieLow)), Item(0x8061, 6, PwdWire(tieHigh)),
                                Item(0x8061, 6, PwdWire(newest))});
    EXPECT_EQ(vyntest::Hex(EncodeOf(c.p)), vyntest::Hex(expected));
    // The list itself keeps its order.
    EXPECT_EQ(Labels(c.p), (std::vector<std::wstring>{L"carol", L"bob", L"al", L"Team"}));

    // Reading groups the kinds: password wrappings first, in record order.
    ComRef<iCtlWrappings> back;
    ASSERT_EQ(CreateWrappings(&back.p), S_OK);
    ASSERT_EQ(DecodeInto(back.p, expected), S_OK);
    // al, bob and carol come from the password items in record order; Team comes last although it
    // is first in the record.
    EXPECT_EQ(Labels(back.p), (std::vector<std::wstring>{L"al", L"bob", L"carol", L"Team"}));
    // Writing the decoded collection gives back the oldest-first record exactly.
    EXPECT_EQ(EncodeOf(back.p), expected);
}

TEST(Wrappings, PositionsIdsAndRemoval) {
    ComRef<iCtlWrappings> c;
    ASSERT_EQ(CreateWrappings(&c.p), S_OK);
    // An empty collection writes nothing, and nothing reads back as empty.
    EXPECT_EQ(EncodeOf(c.p), Bytes());
    EXPECT_EQ(DecodeInto(c.p, Bytes()), S_OK);
    EXPECT_EQ(c->GetCount(), 0u);
    // Position 1 of an empty list is out of range, and GetAt reports E_NOTFOUND here even with a
    // null out pointer.
    EXPECT_EQ(c->GetAt(1, nullptr), E_NOTFOUND);
    // a and a2 share id byte 1, so the Find below shows which of two equal ids is returned.
    for (const Access& a : {Access{L"a", 1, kT1}, Access{L"b", 2, kT1}, Access{L"a2", 1, kT2}}) {
        ComRef<iCtlWrapping> w;
        w.p = MakePwd(a);
        ASSERT_EQ(c->Add(w.p), S_OK);
    }
    struct Case {
        uint32_t position;
        HRESULT status;
    };
    // Positions are 1-based: 0 and 4 (one past the three wrappings) are out of range, while 1 and
    // 3 are the two ends.
    for (const Case& k : {Case{0, E_NOTFOUND}, Case{1, S_OK}, Case{3, S_OK}, Case{4, E_NOTFOUND}})
        EXPECT_EQ(c->GetAt(k.position, nullptr), k.status) << k.position;
    GUID id = IdOf(1);
    ComRef<iCtlWrapping> found;
    uint32_t position = 0;
    // Two wrappings hold IdOf(1), and Find returns the first in list order: a at position 1, not
    // a2 at 3.
    ASSERT_EQ(c->Find(&id, &found.p, &position), S_OK);
    EXPECT_EQ(position, 1u);
    EXPECT_EQ(std::wstring(found->GetNamePtr()), L"a");
    GUID missing = IdOf(9);
    EXPECT_EQ(c->Find(&missing, nullptr, nullptr), E_NOTFOUND);

    ComRef<IEnumGUID> ids;
    ASSERT_EQ(c->GetIds(&ids.p), S_OK);
    GUID got[4];
    uint32_t fetched = 0;
    // Asking for 4 ids when there are 3 gives S_FALSE with fetched set to 3; got[1] is b's id, so
    // the ids come in list order.
    EXPECT_EQ(ids->Next(4, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 3u);
    EXPECT_EQ(got[1].Data1, IdOf(2).Data1);

    iCtlWrapping** all = nullptr;
    uint32_t count = 0;
    // GetAll hands out an array of references; the caller releases each one and frees the array
    // with free.
    ASSERT_EQ(c->GetAll(&all, &count), S_OK);
    ASSERT_EQ(count, 3u);
    for (uint32_t i = 0; i < count; ++i)
        all[i]->Release();
    free(all);

    // Removal checks the same 1-based range as GetAt.
    EXPECT_EQ(c->RemoveAt(0), E_NOTFOUND);
    EXPECT_EQ(c->RemoveAt(4), E_NOTFOUND);
    // Removing position 1 drops a and leaves b and a2 in their order.
    ASSERT_EQ(c->RemoveAt(1), S_OK);
    EXPECT_EQ(Labels(c.p), (std::vector<std::wstring>{L"b", L"a2"}));
    // The removed wrapping lives on through the reference Find gave out.
    EXPECT_EQ(std::wstring(found->GetNamePtr()), L"a");
}

TEST(Wrappings, CreateWrappingKindsAndLabel) {
    ComRef<iCtlWrappings> c;
    ASSERT_EQ(CreateWrappings(&c.p), S_OK);
    // The label and its number become the description of wrappings made by CreateWrapping.
    ASSERT_EQ(c->SetLabel(L"/home/u/kaf", 4), S_OK);
    struct Case {
        uint32_t kind;
        HRESULT status;
    };
    // Kinds 1, 2 and 4 make a wrapping of that type; 0, 3 and 7 fail with E_INTERNAL.
    for (const Case& k : {Case{1, S_OK}, Case{2, S_OK}, Case{4, S_OK}, Case{3, E_INTERNAL},
                          Case{0, E_INTERNAL}, Case{7, E_INTERNAL}}) {
        SCOPED_TRACE(k.kind);
        ComRef<iCtlWrapping> w;
        ASSERT_EQ(c->CreateWrapping(k.kind, &w.p), k.status);
        if (k.status != S_OK)
            continue;
        EXPECT_EQ(w->GetType(), k.kind);
        CountedString text = nullptr;
        uint32_t value = 0;
        ASSERT_EQ(w->GetDescription(&text, &value), S_OK);
        EXPECT_EQ(TextOf(text), L"/home/u/kaf");
        EXPECT_EQ(value, 4u);
        CountedStringFree(text);
    }
    // CreateWrapping only makes wrappings; none of them was added to the collection.
    EXPECT_EQ(c->GetCount(), 0u);
    CountedString label = nullptr;
    uint32_t value = 0;
    ASSERT_EQ(c->GetLabel(&label, &value), S_OK);
    EXPECT_EQ(TextOf(label), L"/home/u/kaf");
    CountedStringFree(label);
    // A null out pointer is refused.
    EXPECT_EQ(CreateWrappings(nullptr), E_INVALIDARG);
}

TEST(Wrappings, ReadingAddsSkipsEmptyItemsAndKeepsWhatCameBeforeAFailure) {
    const Access a{L"al", 0x10, kT1};
    // An empty certificate item placed before a password item yields no wrapping of its own.
    Bytes certFirst = Cat({Item(0x8062, 6, {}), Item(0x8061, 6, PwdWire(a))});
    ComRef<iCtlWrappings> c;
    ASSERT_EQ(CreateWrappings(&c.p), S_OK);
    ASSERT_EQ(c->SetLabel(L"cache", 8), S_OK);
    // Decoding the same record a second time appends a second al rather than replacing the first.
    ASSERT_EQ(DecodeInto(c.p, certFirst), S_OK);
    ASSERT_EQ(DecodeInto(c.p, certFirst), S_OK);
    EXPECT_EQ(Labels(c.p), (std::vector<std::wstring>{L"al", L"al"}));
    ComRef<iCtlWrapping> first;
    ASSERT_EQ(c->GetAt(1, &first.p), S_OK);
    uint32_t value = 0;
    CountedString text = nullptr;
    // A decoded wrapping reports the collection's label and number (cache, 8) as its description.
    ASSERT_EQ(first->GetDescription(&text, &value), S_OK);
    EXPECT_EQ(TextOf(text), L"cache");
    EXPECT_EQ(value, 8u);
    CountedStringFree(text);

    // A broken certificate record after a good password one: the password
    // wrapping stays, the error comes back.
    Bytes broken = Cat({Item(0x8061, 6, PwdWire({L"zed", 0x20, kT2})),
                        Item(0x8062, 6, Item(0x8071, 4, Utf16(L"x")))});
    // The certificate item holds only a label item and fails with too few items, but only after
    // zed was already added.
    EXPECT_EQ(DecodeInto(c.p, broken), E_VQ_RECORD_TOO_FEW);
    EXPECT_EQ(Labels(c.p), (std::vector<std::wstring>{L"al", L"al", L"zed"}));
    // A tag the collection does not know, marked must-understand.
    EXPECT_EQ(DecodeInto(c.p, Item(0x8064, 6, {1})), E_VQ_RECORD_MUST_UNDERSTAND);

    VQCA_AccessInfo* infos = nullptr;
    uint32_t count = 0;
    // One entry per wrapping in list order, so zed, the third, is at index 2 and its first
    // lastValues entry is kT2, the time zed was written with; the count of 3 shows the
    // must-understand failure added nothing.
    ASSERT_EQ(c->GetInfos(&infos, &count), S_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(TextOf(infos[2].name), L"zed");
    EXPECT_EQ(infos[2].lastValues[0], kT2);
    FreeAccessInfoArray(infos, count);
}

TEST(Wrappings, CloneCopiesLabelAndWrappingsNotItems) {
    ComRef<iCtlWrappings> c;
    ASSERT_EQ(CreateWrappings(&c.p), S_OK);
    ASSERT_EQ(c->SetLabel(L"loc", 5), S_OK);
    ComRef<iCtlWrapping> w;
    w.p = MakePwd({L"al", 0x10, kT1});
    ASSERT_EQ(c->Add(w.p), S_OK);
    ComRef<iCtlObject> object;
    ASSERT_EQ(c->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object.p)), S_OK);
    // Item 2 is set on the original only to show below that Clone does not carry it over.
    object->SetItem(2, w.p);
    ComRef<IUnknown> copyUnknown;
    ASSERT_EQ(object->Clone(&copyUnknown.p), S_OK);
    ComRef<iCtlWrappings> copy;
    ASSERT_EQ(copyUnknown->QueryInterface(IID_iCtlWrappings, reinterpret_cast<void**>(&copy.p)),
              S_OK);
    EXPECT_EQ(Labels(copy.p), std::vector<std::wstring>{L"al"});
    ComRef<iCtlWrapping> copied;
    ASSERT_EQ(copy->GetAt(1, &copied.p), S_OK);
    // The copy holds its own wrapping object, not the original's, yet it encodes the same.
    EXPECT_NE(copied.p, w.p);
    EXPECT_EQ(EncodeOf(copy.p), EncodeOf(c.p));
    uint32_t value = 0;
    // GetLabel accepts a null text pointer and still returns the number.
    ASSERT_EQ(copy->GetLabel(nullptr, &value), S_OK);
    EXPECT_EQ(value, 5u);
    ComRef<iCtlObject> copyObject;
    ASSERT_EQ(copy->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&copyObject.p)), S_OK);
    EXPECT_EQ(copyObject->GetItem(2), nullptr);
}

// The id of a certificate access is MD5 over the modulus and the exponent
// without leading zeros: checked against openssl's modulus and a digest that
// python computes, for a certificate that openssl made.
TEST(Wrappings, CertificateAccessIdMatchesOpenssl) {
    // Skipped where openssl is not installed, since both the certificate and the expected id come
    // from it.
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    vyntest::TempDir dir;
    const std::string der = dir.file("holder.der");
    // Makes a fresh self-signed certificate in DER with a 2048-bit RSA key, the key left
    // unencrypted (-nodes).
    auto made = vyntest::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                     "-keyout", dir.file("key.pem"), "-subj", "/CN=Holder", "-days",
                                     "30", "-outform", "DER", "-out", der});
    ASSERT_EQ(made.exitCode, 0);
    auto modulus = vyntest::RunProgram(
        {"openssl", "x509", "-inform", "DER", "-in", der, "-noout", "-modulus"});
    ASSERT_EQ(modulus.exitCode, 0);
    // openssl prints Modulus=HEX; the hex after the first '=' is kept, with its line ending
    // stripped.
    std::string hex = modulus.output.substr(modulus.output.find('=') + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
        hex.pop_back();
    // Python strips the leading zero bytes of the modulus and appends 65537, openssl's default RSA
    // exponent, as three big-endian bytes before hashing with MD5.
    auto digest = vyntest::RunProgram(
        {vyntest::kPython, "-c",
         "import hashlib,sys; m=bytes.fromhex(sys.stdin.read().strip()).lstrip(b'\\0');"
         "print(hashlib.md5(m+(65537).to_bytes(3,'big')).hexdigest())"},
        hex);
    ASSERT_EQ(digest.exitCode, 0);
    // The first 32 characters of the output are the hex digest; the trailing newline is dropped.
    const std::string expected = digest.output.substr(0, 32);

    Bytes certBytes = vyntest::ReadFileBytes(der);
    ComRef<iCertApi> cert;
    ASSERT_EQ(CreateCertApi(&cert.p), S_OK);
    CountedString encoding = Blob(certBytes);
    // The certificate is read from its DER bytes, and its modulus and exponent are then passed to
    // the id computation exactly as GetRsaPublicKey returns them.
    ASSERT_EQ(cert->SetEncodedCopy(&encoding), S_OK);
    CountedStringFree(encoding);
    ASSERT_EQ(cert->Decode(), S_OK);
    CountedString m = nullptr, e = nullptr;
    ASSERT_EQ(cert->GetRsaPublicKey(&m, &e), S_OK);
    uint8_t id[16];
    ASSERT_EQ(ComputePublicKeyGuidFromBlobs(m, e, id), S_OK);
    CountedStringFree(m);
    CountedStringFree(e);
    EXPECT_EQ(vyntest::Hex(id, 16), expected);

    // A certificate access carrying that id and certificate survives the
    // collection record and hands the certificate to its description.
    ComRef<iCtlWrappingRSA> rsa;
    ASSERT_EQ(CreateWrappingRSA(&rsa.p), S_OK);
    RsaWrappingInfo info = {};
    info.label = CountedStringDup(L"Holder");
    memcpy(&info.id, id, 16);
    // 256 bytes, the length of one block for a 2048-bit RSA key.
    info.wrappedKey = Blob(Bytes(256, 0x5A));
    info.scheme = 3;
    info.certificate = Blob(certBytes);
    info.creationTime = info.modificationTime = kT1;
    ASSERT_EQ(rsa->SetInfo(&info), S_OK);
    ClearRsaWrappingInfo(&info);
    ComRef<iCtlWrapping> common;
    ASSERT_EQ(rsa->QueryInterface(IID_iCtlWrapping, reinterpret_cast<void**>(&common.p)), S_OK);
    ComRef<iCtlWrappings> c;
    ASSERT_EQ(CreateWrappings(&c.p), S_OK);
    ASSERT_EQ(c->Add(common.p), S_OK);
    ComRef<iCtlWrappings> back;
    ASSERT_EQ(CreateWrappings(&back.p), S_OK);
    // Encoded from one collection and decoded into a new one, so the Find below searches what came
    // back from the record.
    ASSERT_EQ(DecodeInto(back.p, EncodeOf(c.p)), S_OK);
    GUID wanted;
    memcpy(&wanted, id, 16);
    ComRef<iCtlWrapping> found;
    ASSERT_EQ(back->Find(&wanted, &found.p, nullptr), S_OK);
    VQCA_AccessInfo access = {};
    ASSERT_EQ(found->GetAccessInfo(&access), S_OK);
    EXPECT_EQ(access.kind, 2u);
    const uint8_t* got = reinterpret_cast<const uint8_t*>(access.certificate);
    // The copy is bounded by the certificate's byte length, not by a character count.
    EXPECT_EQ(Bytes(got, got + CountedStringByteLen(access.certificate)), certBytes);
    ClearAccessInfo(&access);
}

// A certificate wrapping carrying `cert` as its certificate.
iCtlWrapping* MakeRsa(const std::wstring& label, uint8_t idByte, const Bytes& cert) {
    iCtlWrappingRSA* rsa = nullptr;
    EXPECT_EQ(CreateWrappingRSA(&rsa), S_OK);
    RsaWrappingInfo info = {};
    info.label = CountedStringDup(label.c_str());
    info.id = IdOf(idByte);
    info.wrappedKey = Blob(Bytes(256, 0x5A));
    info.scheme = 3;
    info.certificate = Blob(cert);
    info.creationTime = info.modificationTime = kT1;
    EXPECT_EQ(rsa->SetInfo(&info), S_OK);
    ClearRsaWrappingInfo(&info);
    iCtlWrapping* w = nullptr;
    EXPECT_EQ(rsa->QueryInterface(IID_iCtlWrapping, reinterpret_cast<void**>(&w)), S_OK);
    // After rsa is released, the caller holds the one reference on the returned common interface.
    rsa->Release();
    return w;
}

// The holder is the subject name: a renewed certificate (same subject, new
// key) of the given one is found, the given certificate itself (also stored
// with a trailing NUL), another holder, password accesses and a stored
// certificate that does not decode are passed over; the first match wins.
TEST(Wrappings, FindWrappingForSameHolder) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    vyntest::TempDir dir;
    const Bytes mine = vyntest::MakeSelfSignedCertificate(dir, "mine", "/CN=Holder/O=Vyn");
    const Bytes renewed = vyntest::MakeSelfSignedCertificate(dir, "renewed", "/CN=Holder/O=Vyn");
    const Bytes other = vyntest::MakeSelfSignedCertificate(dir, "other", "/CN=Other/O=Vyn");
    ASSERT_FALSE(mine.empty() || renewed.empty() || other.empty());
    // The same certificate bytes followed by one zero byte; this must still count as the given
    // certificate.
    Bytes mineWithNul = mine;
    mineWithNul.push_back(0);

    struct Entry {
        const wchar_t* label; // a password access when cert is null
        const Bytes* cert;
    };
    // Bytes that do not decode as a certificate; stored as a certificate access that the search
    // must pass over.
    const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
    const struct {
        const char* name;
        std::vector<Entry> entries;
        const wchar_t* found; // null: E_NOTFOUND
    } cases[] = {
        {"empty", {}, nullptr},
        {"only the same certificate", {{L"pwd", nullptr}, {L"mine", &mine}}, nullptr},
        {"the same certificate with a NUL", {{L"mine0", &mineWithNul}}, nullptr},
        {"another holder", {{L"other", &other}}, nullptr},
        {"renewed", {{L"pwd", nullptr}, {L"mine", &mine}, {L"renewed", &renewed}}, L"renewed"},
        {"first match wins",
         {{L"other", &other}, {L"bad", &garbage}, {L"first", &renewed}, {L"second", &renewed}},
         L"first"},
    };
    // The same given certificate is used in every case and is freed after the argument checks.
    CountedString given = Blob(mine);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComRef<iCtlWrappings> coll;
        ASSERT_EQ(CreateWrappings(&coll.p), S_OK);
        // Ids run 1, 2, 3 in entry order, so no two wrappings in a case share an id.
        uint8_t idByte = 1;
        for (const Entry& e : c.entries) {
            ComRef<iCtlWrapping> w;
            // Password entries also take the next id and kT1, so they sit in the list just like
            // the certificate entries.
            w.p = e.cert ? MakeRsa(e.label, idByte++, *e.cert) : MakePwd({e.label, idByte++, kT1});
            ASSERT_EQ(coll->Add(w.p), S_OK);
        }
        ComRef<iCtlWrapping> found;
        const HRESULT hr = FindWrappingForSameHolder(coll.p, given, &found.p);
        // When nothing matches, the out pointer must stay null.
        if (c.found == nullptr) {
            EXPECT_EQ(hr, E_NOTFOUND);
            EXPECT_EQ(found.p, nullptr);
        } else {
            ASSERT_EQ(hr, S_OK);
            EXPECT_EQ(std::wstring(found->GetNamePtr()), c.found);
        }
    }

    ComRef<iCtlWrappings> coll;
    ASSERT_EQ(CreateWrappings(&coll.p), S_OK);
    ComRef<iCtlWrapping> found;
    // Each null argument on its own is refused with E_INVALIDARG.
    EXPECT_EQ(FindWrappingForSameHolder(nullptr, given, &found.p), E_INVALIDARG);
    EXPECT_EQ(FindWrappingForSameHolder(coll.p, nullptr, &found.p), E_INVALIDARG);
    EXPECT_EQ(FindWrappingForSameHolder(coll.p, given, nullptr), E_INVALIDARG);
    CountedStringFree(given);
    // A given certificate that does not decode is an error, not "none".
    CountedString bad = Blob(garbage);
    const HRESULT hr = FindWrappingForSameHolder(coll.p, bad, &found.p);
    EXPECT_TRUE(FAILED(hr) && hr != E_NOTFOUND) << std::hex << hr;
    CountedStringFree(bad);
}

} // namespace
