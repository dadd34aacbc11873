// Rescue access: the rescue wrapping, its enciphered password, and the
// one-time ticket exchange.
#include "access/rescueaccess.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/accesschecks.h"
#include "access/accessops.h"
#include "access/internal/recordutil.h"
#include "config/settings.h"
#include "crypto/algcatalogue.h"
#include "crypto/descriptors.h"
#include "crypto/memory.h"
#include "runtime/interfaces.h"
#include "runtime/strings.h"
#include "runtime/textformats.h"

// The default label. LabelOr puts it in place of a null or empty label, so the rescue wrapping and
// its rescue-control entry are looked up under the same id whichever way the caller leaves the
// label out.
const WCHAR kSosLabel[] = L"**SOS**";
// Label under which DeriveOtaKey opens the ticket's Base64 text as a password key. The helpdesk
// side and the user side both pass it, so the keys they derive from the ticket agree.
const WCHAR kOtaTicketLabel[] = L"** OTA Ticket **";

namespace {

// Number of random bytes that become a generated password: 18 bytes give 4*((18+2)/3) = 24 Base64
// characters with no padding. UnlockWithOtaAnswer depends on this, because it re-encodes the
// decrypted bytes to rebuild the password text.
constexpr uint32_t kGeneratedPasswordBytes = 18;
// Smallest number of random bytes drawn. AddSosWrapping draws at least this many both for a
// generated password and for the IV, then uses only the leading bytes it needs.
constexpr uint32_t kRandomDraw = 70;
// Handed to SetKeyReleaseMask for the password key opened during a rescue unlock.
constexpr uint32_t kSosKeyReleaseMask = 0xFFFFFC1F;
// Hash number passed to GetHashDescriptor by ComputeControlNumber, whose digest buffer is 20
// bytes.
constexpr uint32_t kHashSha1 = 2;

// Owns one interface reference and releases it when it leaves scope. out() exposes the slot to a
// getter that stores a pointer already holding a reference. Nothing here adds a reference when p
// is assigned directly.
template <class T> struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p != nullptr)
            p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

// A counted string that may hold a secret: wiped when dropped.
struct Secret {
    CountedString p = nullptr;
    // The destructor wipes on every return path of the function holding the Secret, including
    // early failure returns.
    ~Secret() { accessrec::WipeCountedString(p); }
    CountedString* out() { return &p; }
    // Hands the value to a new owner and leaves null behind, so the destructor no longer wipes
    // what was handed out.
    CountedString take() {
        CountedString q = p;
        p = nullptr;
        return q;
    }
};

// Bytes that may hold a secret.
struct SecretBuffer {
    std::vector<uint8_t> bytes;
    // Zeroes the vector's current size, not its capacity, before the vector frees its storage.
    ~SecretBuffer() {
        if (!bytes.empty())
            ZeroBuffer(bytes.data(), bytes.size());
    }
};

// Holds a key handle from the service and releases it when it leaves scope, unless the handle was
// reset to 0. UnlockWithSosPassword uses that reset to pass its handle to the caller.
struct ServiceKey {
    IVQCA* service;
    KEY_HANDLE handle = 0;
    explicit ServiceKey(IVQCA* s) : service(s) {}
    ~ServiceKey() {
        if (handle != 0)
            service->ReleaseKey(handle);
    }
};

// A null label or L"" gives kSosLabel; any other label is kept as it is.
const WCHAR* LabelOr(const WCHAR* label) {
    return label != nullptr && label[0] != 0 ? label : kSosLabel;
}

// Read again on every call, so a changed policy applies from the next check onward.
uint32_t SosPolicy() {
    return GetPolicyDword(kSettingDisableSosAccess);
}

// Builds, from the label, the id shared by the rescue wrapping and by its entry in the rescue
// control. Every function here recomputes the id from the label rather than keeping it.
HRESULT SosId(IVQCA* service, const WCHAR* label, GUID* id) {
    return service->MakeNameGuid(LabelOr(label), reinterpret_cast<uint8_t*>(id));
}

// The rescue wrapping of the label: present (else SOS_ACCESS_NOT_FOUND) and
// flagged as rescue (else ACCESS_IS_NOT_SOS).
HRESULT FindSosWrapping(iCtlWrappings* wrappings, const GUID* id, iCtlWrapping** wrapping,
                        uint32_t* position) {
    HRESULT hr = wrappings->Find(id, wrapping, position);
    if (hr == E_NOTFOUND)
        return E_VQ_VQKI_SOS_ACCESS_NOT_FOUND;
    if (FAILED(hr))
        return hr;
    // A wrapping found under the id but lacking the rescue flag is released and nulled, so the
    // caller's Ref never ends up holding a non-rescue wrapping.
    if (((*wrapping)->GetFlags() & kAccessFlagRescue) == 0) {
        (*wrapping)->Release();
        *wrapping = nullptr;
        return E_VQ_VQKI_ACCESS_IS_NOT_SOS;
    }
    return S_OK;
}

// Standard Base64 of bytes as wide text.
std::wstring Base64Text(const uint8_t* bytes, size_t length) {
    // The buffer is sized for the padded encoding and then shrunk to the count Base64Encode
    // returns. Example: 6 ticket bytes give 8 characters, and 18 bytes give 24.
    std::string text(4 * ((length + 2) / 3), '\0');
    text.resize(Base64Encode(bytes, length, &text[0]));
    // Widens each ASCII character as it is, then zeroes the narrow copy so only the returned wide
    // string still holds the text.
    std::wstring wide(text.begin(), text.end());
    ZeroBuffer(&text[0], text.size());
    return wide;
}

// The bytes of a standard Base64 text; false for anything else.
bool Base64Bytes(const std::wstring& text, SecretBuffer* out) {
    std::string narrow;
    for (WCHAR c : text) {
        // Any character above 0x7F ends the decode with false before anything is decoded.
        if (c > 0x7F)
            return false;
        narrow += static_cast<char>(c);
    }
    // Only whole groups of four characters are accepted. Example: 24 characters get an 18-byte
    // buffer; padding makes the decoded count smaller, and the resize below trims the buffer to
    // that count.
    if (narrow.empty() || narrow.size() % 4 != 0)
        return false;
    out->bytes.assign(3 * narrow.size() / 4, 0);
    uint32_t errors = 0;
    const size_t n = Base64Decode(narrow.data(), narrow.size(), out->bytes.data(), &errors);
    ZeroBuffer(&narrow[0], narrow.size());
    if (errors != 0)
        return false;
    out->bytes.resize(n);
    return true;
}

// The text's UTF-16LE bytes (no terminator) as a byte counted string.
HRESULT Utf16Of(const std::wstring& text, Secret* out) {
    uint16_t* utf16 = nullptr;
    size_t bytes = 0;
    // The size passed is the text's byte length without the terminator, so the counted string
    // produced below holds only the characters.
    HRESULT hr = WideToUtf16Bytes(text.c_str(), text.size() * sizeof(WCHAR), &utf16, &bytes);
    if (FAILED(hr))
        return hr;
    out->p = CountedStringAllocBytes(utf16, static_cast<uint32_t>(bytes));
    ZeroBuffer(utf16, bytes);
    FreeUtf16(utf16);
    // The intermediate UTF-16 buffer has already been zeroed and freed, whether or not the
    // allocation succeeded.
    return out->p != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Reverses Utf16Of. The character count from the conversion sets the string's length, so the
// decrypted bytes need no terminator.
HRESULT WideOfUtf16(CountedString bytes, std::wstring* text) {
    WCHAR* wide = nullptr;
    size_t wideBytes = 0, count = 0;
    HRESULT hr = Utf16ToUcs4Alloc(reinterpret_cast<const uint16_t*>(bytes),
                                  CountedStringByteLen(bytes), &wide, &wideBytes, &count);
    if (FAILED(hr))
        return hr;
    text->assign(wide, count);
    // Zeroes the converted buffer by its byte size before freeing it, so the only copy left is in
    // text.
    ZeroBuffer(wide, wideBytes);
    FreeUtf16(wide);
    return S_OK;
}

// The answer cipher of a key algorithm's family (CBC with a stream ending).
HRESULT OtaCipher(uint32_t algorithm, uint32_t* cipher, uint32_t* family) {
    // The family is also returned, because DeriveKeyFromPassword needs it alongside the cipher.
    HRESULT hr = GetAlgorithmFamily(algorithm, family);
    if (FAILED(hr))
        return hr;
    // Each listed family maps to one fixed answer cipher. Any other family gives
    // E_VQ_CRYPTO_MECH_INVALID, so the ticket exchange works only for files whose key is in one of
    // these families.
    switch (*family) {
    case 1:
        *cipher = 103;
        return S_OK;
    case 5:
        *cipher = 143;
        return S_OK;
    case 16:
        *cipher = 273;
        return S_OK;
    case 17:
        *cipher = 283;
        return S_OK;
    case 20:
        *cipher = 293;
        return S_OK;
    default:
        return E_VQ_CRYPTO_MECH_INVALID;
    }
}

// The answer key and IV both sides derive from the ticket, the rescue
// wrapping's key-derivation parameters and the access file's id.
struct OtaKey {
    // The service that made the key; the destructor releases key through it.
    IVQCA* service;
    uint64_t key = 0;
    // The IV from the derivation. It is held as a Secret so it is wiped when the OtaKey goes out
    // of scope.
    Secret iv;
    uint32_t cipher = 0;
    explicit OtaKey(IVQCA* s) : service(s) {}
    ~OtaKey() {
        if (key != 0)
            service->ReleaseKey(key);
    }
};

// The helpdesk side (BuildOtaAnswer) and the user side (UnlockWithOtaAnswer) both call this with
// the same ticket, label, file id and stored wrapping parameters. That is how both obtain the same
// key, IV and cipher without sending any of them. The ticket must be exactly kOtaTicketLength
// bytes.
HRESULT DeriveOtaKey(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                     const GUID* fileId, CountedString ticket, const WCHAR* label, OtaKey* out) {
    if (ticket == nullptr || CountedStringByteLen(ticket) != kOtaTicketLength || fileId == nullptr)
        return E_INVALIDARG;
    uint32_t family = 0;
    HRESULT hr = OtaCipher(key->GetAlgorithm(), &out->cipher, &family);
    if (FAILED(hr))
        return hr;
    GUID id;
    hr = SosId(service, label, &id);
    if (FAILED(hr))
        return hr;
    Ref<iCtlWrapping> wrapping;
    // Each step below runs only if the previous ones succeeded. The first failure is carried to
    // the check after the salt is wiped.
    hr = FindSosWrapping(wrappings, &id, wrapping.out(), nullptr);
    Ref<iCtlWrappingPwd> pwd;
    if (SUCCEEDED(hr))
        hr = wrapping->QueryInterface(IID_iCtlWrappingPwd, reinterpret_cast<void**>(pwd.out()));
    uint32_t pbeAlgorithm = 0, iterations = 0;
    CountedString pbeSalt = nullptr;
    if (SUCCEEDED(hr))
        hr = pwd->GetKeyDerivation(&pbeAlgorithm, &pbeSalt, &iterations);
    // Only the length of the stored salt is used. Its content is wiped at once, and the salt below
    // is built from the file id instead, which ties the answer to this access file.
    const uint32_t saltLength = CountedStringByteLen(pbeSalt);
    accessrec::WipeCountedString(pbeSalt);
    if (FAILED(hr))
        return hr;
    std::vector<uint8_t> salt(saltLength);
    // Repeats the file id's 16 bytes. Example: a 20-byte salt gets id bytes 0 to 15, then bytes 0
    // to 3 again.
    for (uint32_t i = 0; i < saltLength; ++i)
        salt[i] = reinterpret_cast<const uint8_t*>(fileId)[i % 16];
    // The 6 ticket bytes become an 8-character Base64 text, which serves as the password of the
    // ticket key.
    const std::wstring ticketText =
        Base64Text(reinterpret_cast<const uint8_t*>(ticket), kOtaTicketLength);
    ServiceKey ticketKey(service);
    hr = service->OpenPasswordKey(kOtaTicketLabel, ticketText.c_str(), 0, 0, nullptr, nullptr, 0,
                                  nullptr, &ticketKey.handle);
    if (FAILED(hr))
        return hr;
    CountedString saltValue = CountedStringAllocBytes(salt.data(), saltLength);
    if (saltValue == nullptr)
        return E_OUTOFMEMORY;
    // Uses the rescue wrapping's own derivation algorithm and iteration count. The service writes
    // the IV into out->iv and the key into out->key, and the OtaKey destructor releases that key.
    hr = service->DeriveKeyFromPassword(ticketKey.handle, pbeAlgorithm, saltValue, iterations,
                                        key->GetAlgorithm(), family, key->GetKeySize(),
                                        out->iv.out(), &out->key);
    CountedStringFree(saltValue);
    return hr;
}

} // namespace

// ---- Policy and control number ----

BOOL IsSosAvailable() {
    // Policy 1 turns rescue off entirely; every other value leaves it available.
    return SosPolicy() != 1;
}

BOOL IsSosPasswordAllowed() {
    const uint32_t policy = SosPolicy();
    // Example: policy 3 gives false here while IsOtaAllowed gives true. Policy 0 allows both.
    return policy != 1 && policy != 3;
}

BOOL IsOtaAllowed() {
    const uint32_t policy = SosPolicy();
    // Example: policy 2 gives false here while IsSosPasswordAllowed gives true.
    return policy != 1 && policy != 2;
}

uint32_t ComputeControlNumber(const WCHAR* text, uint32_t byteLength) {
    // byteLength counts the bytes before the terminator, and text[byteLength / sizeof(WCHAR)] must
    // be 0. A text of 3 characters therefore needs byteLength 3 * sizeof(WCHAR) and a terminator
    // at index 3.
    if (text == nullptr || byteLength == 0 || byteLength % sizeof(WCHAR) != 0 ||
        text[byteLength / sizeof(WCHAR)] != 0)
        return 0;
    const HashDescriptor* sha1 = GetHashDescriptor(kHashSha1);
    if (sha1 == nullptr)
        return 0;
    uint16_t* utf16 = nullptr;
    size_t bytes = 0;
    // The digest is taken over the UTF-16LE bytes rather than over the wide characters as they are
    // stored.
    if (FAILED(WideToUtf16Bytes(text, byteLength, &utf16, &bytes)))
        return 0;
    uint8_t digest[20];
    const bool ok = sha1->digest(utf16, static_cast<uint32_t>(bytes), digest) == CryptoResult::OK;
    ZeroBuffer(utf16, bytes);
    FreeUtf16(utf16);
    if (!ok)
        return 0;
    // Worked example: a digest starting 0x10 0x00 0x00 0x00 gives n = 16 and result 16 % 99 + 1 =
    // 17. Results therefore run from 1 to 99, and 0 only signals bad input or a failure.
    const uint32_t n =
        digest[0] | (digest[1] << 8) | (digest[2] << 16) | (static_cast<uint32_t>(digest[3]) << 24);
    ZeroBuffer(digest, sizeof digest);
    // The digest and the converted text are zeroed before returning, so the only trace left is the
    // number.
    return n % 99 + 1;
}

// ---- The rescue wrapping ----

HRESULT AddSosWrapping(IVQCA* service, iCtlWrappings* wrappings, iCtlSos* sos, iEncryptionKey* key,
                       BOOL replace, const WCHAR* label, const WCHAR* password,
                       CountedString* generated) {
    // The key must already hold its handle, because the rescue password is enciphered under the
    // file key below.
    if (service == nullptr || wrappings == nullptr || sos == nullptr || key == nullptr ||
        !key->HasKeyHandle())
        return E_INVALIDARG;
    GUID id;
    HRESULT hr = SosId(service, label, &id);
    if (FAILED(hr))
        return hr;
    // Existence is decided by the rescue control, not by the wrappings. With replace set,
    // RemoveSosWrapping removes both the wrapping and its entry before the new ones are added.
    if (sos->FindEntry(&id, nullptr, nullptr) != 0) {
        if (!replace)
            return E_EXISTS;
        hr = RemoveSosWrapping(service, wrappings, sos, label);
        if (FAILED(hr))
            return hr;
    }
    std::wstring text;
    if (password != nullptr) {
        // A password supplied by the caller is used as it is. Later ticket answers need it to be
        // standard Base64; otherwise BuildOtaAnswer fails with E_VQ_CHECK_VECTOR_FAILED.
        text = password;
    } else {
        Secret random;
        // kRandomDraw bytes are drawn, only the first 18 are encoded, and the whole draw is wiped
        // when this block ends.
        hr = service->GenerateRandom(kRandomDraw, random.out());
        if (FAILED(hr))
            return hr;
        text = Base64Text(reinterpret_cast<const uint8_t*>(random.p), kGeneratedPasswordBytes);
    }
    // Zeroes the password text on every return path from here on, successful or not.
    struct WipeText {
        std::wstring* t;
        ~WipeText() {
            if (!t->empty())
                ZeroBuffer(&(*t)[0], t->size() * sizeof(WCHAR));
        }
    } wipeText{&text};

    // The password wrapping is added first. The encrypted copy in the rescue control is written
    // only if this succeeds.
    hr = AddPasswordAccess(service, wrappings, key, LabelOr(label), 0, text.c_str(), nullptr,
                           kSosWrappingFlags, nullptr);
    if (FAILED(hr))
        return hr;

    // The second interface gives the IV length for the key's family. Its size is passed in bits,
    // because GetKeySize counts bytes.
    Ref<IVQCA2> second;
    hr = service->QueryInterface(IID_IVQCA2, reinterpret_cast<void**>(second.out()));
    uint32_t usableBits = 0;
    uint64_t ivLength = 0;
    if (SUCCEEDED(hr))
        hr = second->GetSecretKeyLength(key->GetFamily(), key->GetKeySize() * 8, &usableBits,
                                        &ivLength);
    Secret draw, plain, cipher;
    if (SUCCEEDED(hr))
        hr = service->GenerateRandom(
            std::max<uint32_t>(static_cast<uint32_t>(ivLength), kRandomDraw), draw.out());
    CountedString iv = nullptr;
    if (SUCCEEDED(hr)) {
        iv = CountedStringAllocBytes(draw.p, static_cast<uint32_t>(ivLength));
        if (iv == nullptr)
            hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr))
        hr = Utf16Of(text, &plain);
    if (SUCCEEDED(hr))
        hr = service->EncryptData(key->GetKeyHandle(), key->GetAlgorithm(), plain.p, &iv,
                                  cipher.out());
    if (SUCCEEDED(hr))
        hr = sos->AddEntry(&id, iv, cipher.p);
    CountedStringFree(iv);
    if (FAILED(hr))
        return hr;
    // The password text goes out only when it was generated and the caller asked for it; a
    // caller-supplied password is never echoed.
    if (password == nullptr && generated != nullptr) {
        *generated = CountedStringDup(text.c_str());
        if (*generated == nullptr)
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT RemoveSosWrapping(IVQCA* service, iCtlWrappings* wrappings, iCtlSos* sos,
                          const WCHAR* label) {
    if (service == nullptr || wrappings == nullptr || sos == nullptr)
        return E_INVALIDARG;
    GUID id;
    HRESULT hr = SosId(service, label, &id);
    if (FAILED(hr))
        return hr;
    Ref<iCtlWrapping> wrapping;
    uint32_t position = 0;
    // The position returned here is used by RemoveAt below.
    hr = FindSosWrapping(wrappings, &id, wrapping.out(), &position);
    // A missing wrapping is not an error and gives S_FALSE. A wrapping under the id that lacks the
    // rescue flag still fails with E_VQ_VQKI_ACCESS_IS_NOT_SOS, and nothing is removed.
    if (hr == E_VQ_VQKI_SOS_ACCESS_NOT_FOUND)
        return S_FALSE;
    if (FAILED(hr))
        return hr;
    hr = wrappings->RemoveAt(position);
    if (FAILED(hr))
        return hr;
    // FindEntry returns a position, with 0 meaning absent. A missing entry leaves removal of the
    // wrapping alone as a success.
    const uint32_t entry = sos->FindEntry(&id, nullptr, nullptr);
    if (entry != 0)
        hr = sos->RemoveAt(entry);
    // Any success status from the entry removal is reported as plain S_OK.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT GetSosPassword(IVQCA* service, iCtlWrappings* wrappings, iCtlSos* sos, iEncryptionKey* key,
                       const WCHAR* label, CountedString* password) {
    if (service == nullptr || wrappings == nullptr || sos == nullptr || key == nullptr)
        return E_INVALIDARG;
    GUID id;
    HRESULT hr = SosId(service, label, &id);
    if (FAILED(hr))
        return hr;
    Ref<iCtlWrapping> wrapping;
    hr = FindSosWrapping(wrappings, &id, wrapping.out(), nullptr);
    if (FAILED(hr))
        return hr;
    Ref<iCtlWrappingPwd> pwd;
    // The password interface is needed for the verifier below. It is obtained before the entry
    // check, so a wrapping without it fails first.
    hr = wrapping->QueryInterface(IID_iCtlWrappingPwd, reinterpret_cast<void**>(pwd.out()));
    if (FAILED(hr))
        return hr;
    CountedString iv = nullptr, data = nullptr;
    // FindEntry hands out the IV and data. The holders below take them over so they are wiped on
    // every return.
    if (sos->FindEntry(&id, &iv, &data) == 0)
        return E_VQ_VQKI_SOS_ACCESS_NOT_FOUND;
    Secret ivHolder, dataHolder, plain;
    ivHolder.p = iv;
    dataHolder.p = data;
    // With no out pointer, only existence is checked, and the key does not need a handle.
    if (password == nullptr)
        return S_OK;
    if (!key->HasKeyHandle())
        return E_INVALIDARG;
    // A null IV from the entry becomes a zero-length counted string before it is passed to
    // DecryptData.
    if (ivHolder.p == nullptr) {
        ivHolder.p = CountedStringAllocBytes(nullptr, 0);
        if (ivHolder.p == nullptr)
            return E_OUTOFMEMORY;
    }
    // Decrypts with the file key and algorithm that AddSosWrapping used to encrypt.
    hr = service->DecryptData(key->GetKeyHandle(), key->GetAlgorithm(), dataHolder.p, ivHolder.p,
                              plain.out());
    if (FAILED(hr))
        return hr;
    std::wstring text;
    hr = WideOfUtf16(plain.p, &text);
    if (FAILED(hr))
        return hr;
    struct WipeText {
        std::wstring* t;
        ~WipeText() {
            if (!t->empty())
                ZeroBuffer(&(*t)[0], t->size() * sizeof(WCHAR));
        }
    } wipeText{&text};
    CountedString verifier = nullptr, pbaSalt = nullptr;
    uint32_t pbaAlgorithm = 0, pbaIterations = 0;
    // The wrapping's verifier, salt, algorithm and iteration count, together with the id bytes,
    // let OpenPasswordKey test the decrypted text against the wrapping. If the check fails, no
    // password is handed out.
    hr = pwd->GetPasswordCheck(&verifier, &pbaAlgorithm, &pbaSalt, &pbaIterations);
    ServiceKey check(service);
    if (SUCCEEDED(hr))
        hr = service->OpenPasswordKey(LabelOr(label), text.c_str(), 1, pbaAlgorithm, verifier,
                                      pbaSalt, pbaIterations, reinterpret_cast<const uint8_t*>(&id),
                                      &check.handle);
    // Freed whether or not the open succeeded. The check key itself is released by ServiceKey.
    CountedStringFree(verifier);
    CountedStringFree(pbaSalt);
    if (FAILED(hr))
        return hr;
    *password = CountedStringDup(text.c_str());
    return *password != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT UnlockWithSosPassword(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                              const WCHAR* password, const WCHAR* label, KEY_HANDLE* handle,
                              GUID* id) {
    if (service == nullptr || wrappings == nullptr || key == nullptr || password == nullptr)
        return E_INVALIDARG;
    GUID sosId;
    HRESULT hr = SosId(service, label, &sosId);
    if (FAILED(hr))
        return hr;
    Ref<iCtlWrapping> wrapping;
    // Confirms that a rescue wrapping exists for the label; the reference is dropped when the
    // function returns.
    hr = FindSosWrapping(wrappings, &sosId, wrapping.out(), nullptr);
    if (FAILED(hr))
        return hr;
    ServiceKey passwordKey(service);
    // Opened with the wrapping id bytes, as GetSosPassword does, but without a verifier.
    hr = service->OpenPasswordKey(LabelOr(label), password, 1, 0, nullptr, nullptr, 0,
                                  reinterpret_cast<const uint8_t*>(&sosId), &passwordKey.handle);
    if (SUCCEEDED(hr))
        hr = service->SetKeyReleaseMask(passwordKey.handle, kSosKeyReleaseMask);
    if (SUCCEEDED(hr))
        hr = UnwrapWrapping(service, wrappings, key, &sosId, passwordKey.handle, 0,
                            kUnwrapRescueMode, nullptr);
    if (FAILED(hr))
        return hr;
    if (id != nullptr)
        *id = sosId;
    // Moves the handle to the caller; zeroing it stops ServiceKey from releasing it. With no
    // handle pointer, the key is released on return.
    if (handle != nullptr) {
        *handle = passwordKey.handle;
        passwordKey.handle = 0;
    }
    return S_OK;
}

// ---- The one-time ticket ----

HRESULT GenerateOtaTicket(IVQCA* service, CountedString* ticket) {
    if (service == nullptr || ticket == nullptr)
        return E_INVALIDARG;
    // The ticket goes unchanged to BuildOtaAnswer on the helpdesk side and to UnlockWithOtaAnswer
    // on the user side.
    return service->GenerateRandom(kOtaTicketLength, ticket);
}

HRESULT BuildOtaAnswer(IVQCA* service, iCtlWrappings* wrappings, iCtlSos* sos, iEncryptionKey* key,
                       const GUID* fileId, CountedString ticket, CountedString* answer,
                       const WCHAR* label) {
    if (service == nullptr || wrappings == nullptr || sos == nullptr || key == nullptr ||
        answer == nullptr)
        return E_INVALIDARG;
    Secret password;
    // The helpdesk side needs the file key with its handle in order to decrypt the stored
    // password.
    HRESULT hr = GetSosPassword(service, wrappings, sos, key, label, password.out());
    if (FAILED(hr))
        return hr;
    SecretBuffer bytes;
    // Decodes the password text into raw bytes; a generated password of 24 characters gives 18
    // bytes. A password that is not standard Base64 gives E_VQ_CHECK_VECTOR_FAILED.
    if (!Base64Bytes(std::wstring(password.p, CountedStringLen(password.p)), &bytes))
        return E_VQ_CHECK_VECTOR_FAILED;
    OtaKey ota(service);
    hr = DeriveOtaKey(service, wrappings, key, fileId, ticket, label, &ota);
    if (FAILED(hr))
        return hr;
    Secret plain, cipher;
    plain.p =
        CountedStringAllocBytes(bytes.bytes.data(), static_cast<uint32_t>(bytes.bytes.size()));
    if (plain.p == nullptr)
        return E_OUTOFMEMORY;
    // ota.iv.p is passed by address, so the service may replace the IV. The Secret wipes whatever
    // value it ends up holding.
    hr = service->EncryptData(ota.key, ota.cipher, plain.p, &ota.iv.p, cipher.out());
    if (FAILED(hr))
        return hr;
    // The answer is the Base64 of the ciphertext, so its length follows from the cipher's output
    // length.
    const std::wstring text =
        Base64Text(reinterpret_cast<const uint8_t*>(cipher.p), CountedStringByteLen(cipher.p));
    *answer = CountedStringDup(text.c_str());
    return *answer != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT UnlockWithOtaAnswer(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                            const GUID* fileId, const WCHAR* answer, CountedString ticket,
                            const WCHAR* label, KEY_HANDLE* handle, GUID* id) {
    if (service == nullptr || wrappings == nullptr || key == nullptr || answer == nullptr)
        return E_INVALIDARG;
    OtaKey ota(service);
    // The key is derived before the answer is parsed, so a bad ticket or file id is reported
    // before a malformed answer.
    HRESULT hr = DeriveOtaKey(service, wrappings, key, fileId, ticket, label, &ota);
    if (FAILED(hr))
        return hr;
    SecretBuffer cipherBytes;
    if (!Base64Bytes(answer, &cipherBytes))
        return E_VQ_CHECK_VECTOR_FAILED;
    Secret cipher, plain;
    cipher.p = CountedStringAllocBytes(cipherBytes.bytes.data(),
                                       static_cast<uint32_t>(cipherBytes.bytes.size()));
    if (cipher.p == nullptr)
        return E_OUTOFMEMORY;
    hr = service->DecryptData(ota.key, ota.cipher, cipher.p, ota.iv.p, plain.out());
    if (FAILED(hr))
        return hr;
    // Re-encoding the decrypted bytes rebuilds the password text. 18 bytes become the same 24
    // characters that AddSosWrapping set.
    std::wstring password =
        Base64Text(reinterpret_cast<const uint8_t*>(plain.p), CountedStringByteLen(plain.p));
    hr = UnlockWithSosPassword(service, wrappings, key, password.c_str(), label, handle, id);
    // The rebuilt password is zeroed whatever the unlock returned.
    if (!password.empty())
        ZeroBuffer(&password[0], password.size() * sizeof(WCHAR));
    // Any success status from the unlock is reported as plain S_OK.
    return FAILED(hr) ? hr : S_OK;
}

namespace {

// A depth-first walk over the access files attached through indirect wrappings. The visited list
// is shared by the whole walk, so each file id is tried at most once.
HRESULT UnlockInTree(IVQCA* service, iAccessFile* file, const WCHAR* answer, CountedString ticket,
                     const WCHAR* label, KEY_HANDLE* handle, GUID* id, iAccessFile** opened,
                     VisitedNode** visited) {
    GUID fileId;
    HRESULT hr = file->GetId(&fileId);
    if (FAILED(hr))
        return hr;
    // The file's own id is recorded before its attempt, so a chain that leads back to this file is
    // skipped.
    hr = PushVisited(visited, &fileId);
    if (FAILED(hr))
        return hr;
    Ref<iCtlWrappings> wrappings;
    Ref<iEncryptionKey> key;
    hr = file->GetWrappings(wrappings.out());
    if (SUCCEEDED(hr))
        hr = file->GetKey(key.out());
    if (SUCCEEDED(hr))
        hr = UnlockWithOtaAnswer(service, wrappings.p, key.p, &fileId, answer, ticket, label,
                                 handle, id);
    // opened receives the file, with an added reference, only on success.
    if (SUCCEEDED(hr)) {
        if (opened != nullptr) {
            file->AddRef();
            *opened = file;
        }
        return S_OK;
    }
    // The first failure is kept; failures from nested files are discarded.
    const HRESULT first = hr;
    if (wrappings.p == nullptr)
        return first;
    const uint32_t count = wrappings->GetCount();
    // Positions run from 1 to count.
    for (uint32_t i = 1; i <= count; ++i) {
        Ref<iCtlWrapping> w;
        if (FAILED(wrappings->GetAt(i, w.out())) || w->GetType() != kWrappingKindIndirect)
            continue;
        Ref<iCtlObject> object;
        if (FAILED(w->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(object.out()))))
            continue;
        Ref<IUnknown> item;
        // Slot 1 of an indirect wrapping holds the attached access file. This code releases the
        // returned pointer through Ref when the iteration ends.
        item.p = object->GetItem(1);
        Ref<iAccessFile> inner;
        if (item.p == nullptr ||
            FAILED(item->QueryInterface(IID_iAccessFile, reinterpret_cast<void**>(inner.out()))))
            continue;
        GUID innerId;
        // Files already tried, or whose id cannot be read, are skipped.
        if (FAILED(inner->GetId(&innerId)) || IsVisited(*visited, &innerId))
            continue;
        // The first nested success ends the walk. handle, id and opened then describe that file,
        // and the answer must have been built for that file's id.
        if (SUCCEEDED(
                UnlockInTree(service, inner.p, answer, ticket, label, handle, id, opened, visited)))
            return S_OK;
    }
    return first;
}

} // namespace

HRESULT UnlockWithOtaAnswerInTree(IVQCA* service, iAccessFile* file, const WCHAR* answer,
                                  CountedString ticket, const WCHAR* label, KEY_HANDLE* handle,
                                  GUID* id, iAccessFile** opened) {
    if (service == nullptr || file == nullptr || answer == nullptr)
        return E_INVALIDARG;
    VisitedNode* visited = nullptr;
    HRESULT hr = UnlockInTree(service, file, answer, ticket, label, handle, id, opened, &visited);
    // The visited list is freed whatever the walk returned.
    FreeVisitedList(&visited);
    return hr;
}

HRESULT OnSosPasswordUnlocked() {
    return S_OK;
}

HRESULT OnOtaAnswerUnlocked() {
    return S_OK;
}
