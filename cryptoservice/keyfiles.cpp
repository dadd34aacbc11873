// The key-file key source: a PKCS #12 file protected by a password becomes RSA
// keys of the service. The PKCS #12 object decodes the file and calls back
// CVQCA_Pfx for every password-dependent step; CVQCA_Pfx does each with a
// password object of the crypto module, so the password never exists outside
// the module except for the moment of its conversion. Every private key with
// a matching, usable and trusted certificate enters the key table. A second,
// smaller source takes a PKCS #8 key with its certificate.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "crypto/algcatalogue.h"
#include "cryptoservice/internal/servicebuffers.h"
#include "cryptoservice/internal/vqca.h"
#include "pki/certapi.h"
#include "pki/certfiles.h"
#include "pki/p12api.h"
#include "pki/p8api.h"
#include "runtime/checks.h"
#include "runtime/trace.h"

using namespace vqca;

namespace {

// Formats and writes only while the trace is open, so callers pay nothing for their arguments when
// tracing is off.
void Trace(int level, const WCHAR* format, ...) {
    if (!TraceIsOpen())
        return;
    va_list arguments;
    va_start(arguments, format);
    TraceWriteV(TraceGetGlobal(), level, format, arguments);
    va_end(arguments);
}

const WCHAR* TrueFalse(uint32_t value) {
    return value ? L"true" : L"false";
}

// A null counted string counts as zero bytes, so optional values can go straight into length
// parameters.
uint32_t Length(CountedString value) {
    return value == nullptr ? 0 : CountedStringByteLen(value);
}

CountedString CopyCounted(CountedString value) {
    return value == nullptr ? nullptr : CountedStringAllocBytes(value, CountedStringByteLen(value));
}

// Null and an empty string compare equal, since both have length 0. memcmp runs only when both
// lengths match and are nonzero.
bool SameBytes(CountedString a, CountedString b) {
    return Length(a) == Length(b) && (Length(a) == 0 || memcmp(a, b, Length(a)) == 0);
}

// Nulling the pointer after Release lets the same member be released again safely. LoadFile,
// CheckWithPassword and the destructor all do this with p12_.
template <class T> void ReleaseAndClear(T*& pointer) {
    if (pointer != nullptr) {
        pointer->Release();
        pointer = nullptr;
    }
}

// PBE modes and ciphers of the PKCS #12 bags.
constexpr uint32_t kPbeModePkcs12 = 2;
constexpr uint32_t kPbeModePbkdf2 = 3;
// Eight bytes is the block size of DES and RC2, the two PKCS #12-mode ciphers that take an IV.
constexpr uint32_t kPbeIvLength = 8;

// One private key collected from a key file.
struct PfxKeyRecord {
    // The function table is held by reference and the destructor uses it, so the table must
    // outlive the record.
    explicit PfxKeyRecord(const CryptoFunctionList& functions) : table(functions) {}
    // Every part is released. The private exponent is wiped, not only freed. An object handle of 0
    // means no object, so handles that a loader moved out and zeroed are not destroyed a second
    // time.
    ~PfxKeyRecord() {
        CountedStringFree(modulus);
        CountedStringFree(publicExponent);
        WipeCounted(privateExponent);
        if (privateObject != 0)
            table.CryptDestroyObject(privateObject);
        if (publicObject != 0)
            table.CryptDestroyObject(publicObject);
        CountedStringFree(certificate);
        CountedStringFree(displayName);
    }
    // Copying is refused because two copies would free the same strings and destroy the same
    // module objects.
    PfxKeyRecord(const PfxKeyRecord&) = delete;
    PfxKeyRecord& operator=(const PfxKeyRecord&) = delete;

    const CryptoFunctionList& table;
    CountedString modulus = nullptr;
    CountedString publicExponent = nullptr;
    // Holds secret key material, which is why the destructor wipes this field instead of just
    // freeing it.
    CountedString privateExponent = nullptr;
    uint64_t privateObject = 0;
    uint64_t publicObject = 0;
    CountedString certificate = nullptr;
    CountedString displayName = nullptr;
    // notBefore and notAfter come from the paired certificate's validity and stay 0 while no
    // certificate is paired.
    uint64_t notBefore = 0;
    uint64_t notAfter = 0;
    // Derived from the modulus and public exponent. LoadFile pairs a certificate with a key when
    // this equals the GUID of the certificate's public key.
    uint8_t keyGuid[16] = {};
    // The success status of the certificate's usage check, S_OK or a warning code. The loader
    // later overwrites it with the grace-period or trust judgement.
    HRESULT checkStatus = S_OK;
};

// The RSA key parts of a PKCS #8 key imported as a private and a public
// object of the crypto module, with the public-key GUID.
HRESULT ImportKeyParts(const CryptoFunctionList& table, PfxKeyRecord* record) {
    // The public object comes first. If it fails, neither the private object nor the GUID is
    // attempted. Any object already made stays in the record, and the record's destructor destroys
    // it.
    HRESULT hr = table.CryptImportRsaPublicKey(
        CRYPTO_KEYTYPE_RSA_PUB, Bytes(record->modulus), Length(record->modulus),
        Bytes(record->publicExponent), Length(record->publicExponent), &record->publicObject);
    if (SUCCEEDED(hr))
        hr = table.CryptImportRsaPublicKey(CRYPTO_KEYTYPE_RSA_PRIV, Bytes(record->modulus),
                                           Length(record->modulus), Bytes(record->privateExponent),
                                           Length(record->privateExponent), &record->privateObject);
    // The GUID is computed only after both imports succeeded, so a nonzero GUID implies both
    // objects exist.
    if (SUCCEEDED(hr))
        hr =
            ComputePublicKeyGuidFromBlobs(record->modulus, record->publicExponent, record->keyGuid);
    return hr;
}

} // namespace

// The PKCS #12 object's callback for one load: checks the MAC and deciphers
// the bags with the caller's password object, and collects the private keys.
class CVQCA_Pfx : public virtual CVQInternalComRootTpl<CVQCA_Pfx>, public virtual iP12ApiCallback {
public:
    VQ_COM_ROOT_IUNKNOWN(CVQCA_Pfx)
    VQ_INTERFACE_MAP_BEGIN(iP12ApiCallback)
    VQ_INTERFACE_ENTRY(iP12ApiCallback)
    VQ_INTERFACE_MAP_END()

    // A new object with one reference.
    static HRESULT Create(const CryptoFunctionList& table, BOOL signOnly, CVQCA_Pfx** out) {
        CVQCA_Pfx* object = new (std::nothrow) CVQCA_Pfx(table, signOnly);
        if (object == nullptr)
            return E_OUTOFMEMORY;
        object->CVQInternalComRootTpl<CVQCA_Pfx>::AddRef();
        *out = object;
        return S_OK;
    }

    // Deleting a record destroys whatever module objects it still owns. Keys handed to the service
    // had their handles zeroed first, so they survive.
    ~CVQCA_Pfx() override {
        for (PfxKeyRecord* record : keys_)
            delete record;
        for (CountedString certificate : certificates_)
            CountedStringFree(certificate);
        ReleaseAndClear(p12_);
    }

    HRESULT LoadFile(const WCHAR* path, uint64_t password);
    HRESULT CheckWithPassword(iP12Api* pkcs12, uint64_t password);
    HRESULT OpenAndGetCertificates(const WCHAR* path, uint64_t password,
                                   CountedString** certificates, uint32_t* count);

    // The collected keys, in the order the file gave them (owned here).
    const std::vector<PfxKeyRecord*>& keys() const { return keys_; }
    // Copies of every certificate of the file. E_UNEXPECTED before a load.
    HRESULT GetCertificates(CountedString** certificates, uint32_t* count);
    const std::vector<CountedString>& certificates() const { return certificates_; }

    // ---- iP12ApiCallback ----
    HRESULT SetPassword(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT CheckMac(uint32_t macMechanism, CountedString salt, uint32_t iterations,
                     CountedString expectedMac, const uint8_t* data, uint32_t dataLength) override;
    HRESULT DecryptSafeContents(const P12PbeParams* params, const uint8_t* encrypted,
                                uint32_t length, uint8_t** plain, uint32_t* plainLength) override {
        // A failed decipher is recorded only when it is a wrong password. Other failures are not
        // recorded here and pass back to the PKCS #12 object unchanged.
        HRESULT hr = DecipherWithPassword(params, encrypted, length, plain, plainLength);
        // The PKCS #12 object skips a SafeContents it cannot read; Finish
        // reports the password that could not read it.
        if (hr == E_VQ_WRONG_KEYFILE_PASSWORD)
            contentsRefused_ = true;
        // Any success code reaches the PKCS #12 object as plain S_OK.
        return FAILED(hr) ? hr : S_OK;
    }
    HRESULT DecryptKey(const P12PbeParams* params, const P12KeyAttributes* attributes,
                       CountedString encrypted, uint32_t length, uint8_t** plain,
                       uint32_t* plainLength) override;
    // Example: if an import succeeded after one SafeContents was refused for the password and no
    // key was collected, the result becomes E_VQ_WRONG_KEYFILE_PASSWORD. With one key collected,
    // the status passes unchanged. In a judging import keys_ stays empty, so any refusal there
    // counts as a wrong password.
    HRESULT Finish(HRESULT status) override {
        if (SUCCEEDED(status) && contentsRefused_ && keys_.empty())
            return E_VQ_WRONG_KEYFILE_PASSWORD;
        return status;
    }

private:
    // Private, so objects come only from Create, which hands out the first reference.
    CVQCA_Pfx(const CryptoFunctionList& table, BOOL signOnly)
        : table_(table), signOnly_(signOnly) {}

    HRESULT DecipherWithPassword(const P12PbeParams* params, const uint8_t* data, uint32_t length,
                                 uint8_t** plain, uint32_t* plainLength);
    // Reads and classifies the file; content receives the DER.
    HRESULT ReadKeyFile(const WCHAR* path, CountedString* content);
    HRESULT PairCertificates(const WCHAR* path);

    const CryptoFunctionList& table_;
    // Chooses between the signature and the encryption usage check when LoadFile pairs
    // certificates.
    BOOL signOnly_;
    // Owned here and deleted in the destructor.
    std::vector<PfxKeyRecord*> keys_;
    // Strings taken over from the PKCS #12 object in LoadFile and freed in the destructor.
    std::vector<CountedString> certificates_;
    // Set once LoadFile has stored the certificates. Until then, GetCertificates returns
    // E_UNEXPECTED.
    bool loaded_ = false;
    // Non-null only while an import runs, so that DecryptKey can decode keys. Outside an import,
    // DecryptKey's decode step gets E_UNEXPECTED.
    iP12Api* p12_ = nullptr;
    // 1 only inside LoadFile. 0 means keys are deciphered just to judge the password and are then
    // dropped.
    uint32_t collectKeys_ = 0;
    // Handle of the caller's password object, used by every derivation. It is never destroyed
    // here, because the caller's ModuleObject holds it.
    uint64_t password_ = 0;
    // A file without a MAC proves its password only by deciphering: until a
    // MAC matched, a plaintext that the cipher or the key decoder refuses
    // means a wrong password (and counts as one).
    bool macChecked_ = false;
    // Set by DecryptSafeContents on a wrong password and read by Finish.
    bool contentsRefused_ = false;
};

// The MAC is computed inside the crypto module from the password object, so the password itself
// never appears here.
HRESULT CVQCA_Pfx::CheckMac(uint32_t macMechanism, CountedString salt, uint32_t iterations,
                            CountedString expectedMac, const uint8_t* data, uint32_t dataLength) {
    if (expectedMac == nullptr || data == nullptr)
        return E_INVALIDARG;
    // The computed MAC gets the length of the expected one. For example, a 20-byte expected MAC
    // asks the module for 20 bytes.
    SecretBytes computed(Length(expectedMac));
    if (!computed.ok())
        return E_OUTOFMEMORY;
    HRESULT hr =
        table_.CryptPasswordMac(macMechanism, password_, Bytes(salt), Length(salt), iterations,
                                data, dataLength, computed.get(), computed.size());
    if (FAILED(hr))
        return hr;
    // The constant-time compare keeps the comparison time independent of where the first differing
    // byte lies.
    if (!EqualInConstantTime(computed.get(), Bytes(expectedMac), computed.size()))
        return E_VQ_WRONG_KEYFILE_PASSWORD;
    // From here on, deciphering or decoding failures in this import keep their own status instead
    // of counting as a wrong password.
    macChecked_ = true;
    return S_OK;
}

HRESULT CVQCA_Pfx::DecipherWithPassword(const P12PbeParams* params, const uint8_t* data,
                                        uint32_t length, uint8_t** plain, uint32_t* plainLength) {
    if (params == nullptr || plain == nullptr || plainLength == nullptr ||
        (data == nullptr && length != 0))
        return E_INVALIDARG;
    *plain = nullptr;
    *plainLength = 0;
    // The mode is the upper 16 bits of the mechanism and the cipher the lower 16 bits of the
    // cipher field. Example: a mechanism whose upper half is 3 selects PBKDF2 mode, while 2
    // selects PKCS #12 mode.
    const uint32_t mode = params->mechanism >> 16;
    const uint32_t cipher = params->cipher & 0xFFFFu;
    const uint8_t* iv = nullptr;
    uint32_t ivLength = 0;
    // Allocated on every call, but used only when the PKCS #12 mode derives an IV.
    SecretBytes pkcs12Iv(kPbeIvLength);
    if (!pkcs12Iv.ok())
        return E_OUTOFMEMORY;
    // PBKDF2 mode takes its IV from the parameters. A null IV there gives length 0.
    if (mode == kPbeModePbkdf2) {
        iv = Bytes(params->iv);
        ivLength = Length(params->iv);
    } else if (mode == kPbeModePkcs12) {
        // In PKCS #12 mode, DES and RC2 get an 8-byte IV derived along with the key, and RC4 gets
        // none. Any other cipher, like any other mode, is refused before anything is derived.
        if (cipher == CRYPTO_ALG_DES || cipher == CRYPTO_ALG_RC2) {
            iv = pkcs12Iv.get();
            ivLength = kPbeIvLength;
        } else if (cipher != CRYPTO_ALG_RC4) {
            return E_VQASN_UNSUPPORTED_ALGORITHM;
        }
    } else {
        return E_VQASN_UNSUPPORTED_ALGORITHM;
    }
    ModuleObject key(table_);
    // True only for PKCS #12 mode with DES or RC2. Only then does the derivation also fill
    // pkcs12Iv.
    const bool ivDerived = mode == kPbeModePkcs12 && ivLength != 0;
    // The key is derived inside the module from the password object. Salt, iteration count and key
    // length come from the parameters, and the key type joins the cipher with the symmetric-key
    // flag.
    HRESULT hr = table_.CryptDeriveKeyFromPassword(
        params->mechanism, password_, Bytes(params->salt), Length(params->salt), params->iterations,
        cipher | CRYPTO_KEYTYPE_SYM, params->keyLength, key.out(),
        ivDerived ? pkcs12Iv.get() : nullptr, ivDerived ? ivLength : 0);
    if (FAILED(hr))
        return hr;
    // The plaintext is never longer than the ciphertext, so the ciphertext length is enough. One
    // byte is allocated for empty input so malloc is never asked for zero.
    uint8_t* output = static_cast<uint8_t*>(malloc(length != 0 ? length : 1));
    if (output == nullptr)
        return E_OUTOFMEMORY;
    // Goes in as the buffer capacity and comes back as the plaintext length, which padding removal
    // can make shorter.
    uint32_t written = length;
    hr = table_.CryptDecrypt(params->cipher, key.get(), iv, ivLength, data, length, output,
                             &written);
    // A reported length beyond the capacity is treated like a failure. If the call itself
    // succeeded, that case ends as E_INTERNAL.
    if (FAILED(hr) || written > length) {
        // A failed decipher may have left part of the plaintext behind.
        explicit_bzero(output, length != 0 ? length : 1);
        free(output);
        // Bad padding is E_FAIL.
        if (hr == E_FAIL && !macChecked_)
            return E_VQ_WRONG_KEYFILE_PASSWORD;
        return FAILED(hr) ? hr : E_INTERNAL;
    }
    *plain = output;
    *plainLength = written;
    return S_OK;
}

// Deciphers one shrouded key. It either keeps the key in keys_ (LoadFile) or uses a successful
// decode to prove the password (judging imports).
HRESULT CVQCA_Pfx::DecryptKey(const P12PbeParams* params, const P12KeyAttributes*,
                              CountedString encrypted, uint32_t length, uint8_t** plain,
                              uint32_t* plainLength) {
    if (plain == nullptr || plainLength == nullptr)
        return E_INVALIDARG;
    *plain = nullptr;
    *plainLength = 0;
    // When only judging and a MAC already matched, the password is proven. The key is not
    // deciphered, and the empty output tells the PKCS #12 object nothing was produced.
    if (!collectKeys_ && macChecked_)
        return S_OK;
    uint8_t* key = nullptr;
    uint32_t keyLength = 0;
    HRESULT hr = DecipherWithPassword(params, Bytes(encrypted), length, &key, &keyLength);
    if (FAILED(hr))
        return hr;
    PfxKeyRecord* record = new (std::nothrow) PfxKeyRecord(table_);
    if (record == nullptr)
        hr = E_OUTOFMEMORY;
    // Without a MAC that matched, a key that decodes is what proves the
    // password (S_OK tells the PKCS #12 object so), also when the key is
    // deciphered only to judge it.
    if (SUCCEEDED(hr))
        hr = p12_ != nullptr
                 ? p12_->ExtractRsaKey(key, keyLength, &record->modulus, &record->publicExponent,
                                       &record->privateExponent)
                 : E_UNEXPECTED;
    // The deciphered key is wiped and freed whether or not decoding worked.
    explicit_bzero(key, keyLength);
    free(key);
    // Before a MAC matched, a plaintext the decoder rejects as an invalid file counts as a wrong
    // password.
    if (hr == E_VQASN_INVALID_FILE && !macChecked_)
        hr = E_VQ_WRONG_KEYFILE_PASSWORD;
    // In judging mode, a decoded key proves the password and nothing is kept.
    if (SUCCEEDED(hr) && !collectKeys_) {
        delete record;
        return S_OK;
    }
    if (SUCCEEDED(hr))
        hr = ImportKeyParts(table_, record);
    // push_back may throw bad_alloc. It is caught so no exception leaves the callback, and the
    // record is then deleted below.
    if (SUCCEEDED(hr)) {
        try {
            keys_.push_back(record);
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
    }
    // Deleting the record also destroys any module objects ImportKeyParts already made.
    if (FAILED(hr)) {
        delete record;
        return hr;
    }
    Trace(kTraceInfo, L"[PFX] New private key found (count: %u)",
          static_cast<unsigned>(keys_.size()));
    return S_OK;
}

// Binary and text PKCS #12 are both accepted. Any other detected type has its content freed and
// nulled and yields E_VQ_KEYFILE_NOT_KEYFILE.
HRESULT CVQCA_Pfx::ReadKeyFile(const WCHAR* path, CountedString* content) {
    uint32_t type = kPkiBlobUnknown;
    HRESULT hr = DetectPkiFileType(path, &type, content);
    // A file that cannot be read at all keeps its own status.
    if (FAILED(hr))
        return hr;
    if (type != kPkiBlobPkcs12 && type != kPkiBlobPkcs12Text) {
        Trace(kTraceWarning, L"[PFX] File <%ls> is not a P12 file", path);
        CountedStringFree(*content);
        *content = nullptr;
        return E_VQ_KEYFILE_NOT_KEYFILE;
    }
    return S_OK;
}

HRESULT CVQCA_Pfx::LoadFile(const WCHAR* path, uint64_t password) {
    // A password handle of 0 means no password object.
    if (path == nullptr || password == 0)
        return E_INVALIDARG;
    // One load per object: keys_ must still be empty.
    VQ_RUNTIME_CHECK(keys_.empty());
    HRESULT hr = CreateP12Api(&p12_);
    if (FAILED(hr))
        return hr;
    // Makes DecryptKey keep the keys for the rest of this load.
    collectKeys_ = 1;
    Trace(kTraceInfo, L"[PFX] Decoding file <%ls>", path);
    CountedString content = nullptr;
    iCertApi* certificate = nullptr;
    hr = ReadKeyFile(path, &content);
    if (SUCCEEDED(hr)) {
        // The content is still freed here at the end, only after p12_ has been released.
        p12_->SetEncodedRef(&content);
        // Set before Import, because every callback derives from it.
        password_ = password;
        // Import calls back CheckMac, DecryptSafeContents, DecryptKey and Finish on this object.
        hr = p12_->Import(this, nullptr);
    }
    if (SUCCEEDED(hr))
        hr = CreateCertApi(&certificate);
    if (SUCCEEDED(hr)) {
        Trace(kTraceInfo, L"[PFX] Loading certificates");
        CountedString* array = nullptr;
        uint32_t count = 0;
        hr = p12_->GetCertificates(&array, &count);
        if (SUCCEEDED(hr)) {
            try {
                // Only the pointers are copied: certificates_ now owns the strings, and
                // free(array) releases just the array. On bad_alloc, the strings are freed one by
                // one instead.
                certificates_.assign(array, array + count);
            } catch (const std::bad_alloc&) {
                for (uint32_t i = 0; i < count; ++i)
                    CountedStringFree(array[i]);
                hr = E_OUTOFMEMORY;
            }
            free(array);
            // Set as soon as the certificates are stored, even if pairing later fails.
            loaded_ = SUCCEEDED(hr);
        }
    }
    if (SUCCEEDED(hr)) {
        Trace(kTraceInfo, L"[PFX] Certificates count stored: %u",
              static_cast<unsigned>(certificates_.size()));
        Trace(kTraceInfo, L"[PFX] Decoding certificates (count: %u)",
              static_cast<unsigned>(certificates_.size()));
        // One certificate object decodes each certificate in turn. A certificate that cannot be
        // decoded is skipped with a warning. A failed key read, GUID computation or usage check
        // ends the whole load.
        for (uint32_t i = 0; SUCCEEDED(hr) && i < certificates_.size(); ++i) {
            Trace(kTraceInfo, L"[PFX] Decoding certificate (index: %u)", i);
            hr = certificate->SetEncodedRef(&certificates_[i]);
            if (FAILED(hr))
                break;
            HRESULT decoded = certificate->Decode();
            if (FAILED(decoded)) {
                Trace(kTraceWarning, L"[PFX] Cannot decode certificate (index %u), error 0x%08X", i,
                      static_cast<unsigned>(decoded));
                continue;
            }
            CountedString modulus = nullptr, exponent = nullptr;
            uint8_t guid[16] = {};
            hr = certificate->GetRsaPublicKey(&modulus, &exponent);
            if (SUCCEEDED(hr))
                hr = ComputePublicKeyGuidFromBlobs(modulus, exponent, guid);
            CountedStringFree(modulus);
            CountedStringFree(exponent);
            if (FAILED(hr))
                break;
            int usable = 0;
            // On success, status holds S_OK or a warning code. Each paired record keeps it.
            const HRESULT status = signOnly_ ? CheckCertForSignature(certificate, 0, &usable)
                                             : CheckCertForEncryption(certificate, 0, &usable);
            if (FAILED(status)) {
                Trace(kTraceError,
                      L"[PFX] Cannot use certificate (index %u), can wrap/sign: 0x%08X", i,
                      static_cast<unsigned>(status));
                hr = status;
                break;
            }
            // Every collected key with this certificate's GUID is considered, so one certificate
            // can pair with several identical keys.
            for (PfxKeyRecord* record : keys_) {
                if (memcmp(record->keyGuid, guid, 16) != 0)
                    continue;
                // Example: a key first paired with a certificate whose check gave a warning is
                // re-paired with a later same-key certificate that checks S_OK. A later
                // certificate is ignored when the first one was S_OK, or when the new one also
                // warns.
                if (record->certificate != nullptr &&
                    !(record->checkStatus != S_OK && status == S_OK))
                    continue;
                // The record gets its own copy, independent of certificates_.
                CountedString copy = CopyCounted(certificates_[i]);
                CountedString name = nullptr;
                uint64_t notBefore = 0, notAfter = 0;
                hr = copy != nullptr ? S_OK : E_OUTOFMEMORY;
                if (SUCCEEDED(hr))
                    hr = certificate->GetSubjectDisplayName(&name);
                if (SUCCEEDED(hr))
                    hr = certificate->GetValidity(&notBefore, &notAfter);
                // The break leaves only the inner loop, but the failed hr also stops the outer
                // loop.
                if (FAILED(hr)) {
                    CountedStringFree(copy);
                    CountedStringFree(name);
                    break;
                }
                // Any earlier pairing is freed before being replaced.
                CountedStringFree(record->certificate);
                CountedStringFree(record->displayName);
                record->certificate = copy;
                record->displayName = name;
                record->notBefore = notBefore;
                record->notAfter = notAfter;
                record->checkStatus = status;
                Trace(kTraceInfo,
                      L"[PFX] Key found for certificate (index %u, friendly name <%ls>)", i,
                      name != nullptr ? name : L"");
            }
        }
    }
    if (SUCCEEDED(hr))
        Trace(kTraceInfo, L"[PFX] %u keys found in file <%ls>", static_cast<unsigned>(keys_.size()),
              path);
    else
        Trace(kTraceError, L"[PFX] Loading object keys failed: 0x%08X", static_cast<unsigned>(hr));
    // Cleanup runs on success and failure alike. The PKCS #12 object goes before the content it
    // was given, and collectKeys_ drops back to 0 so later imports on this object only judge.
    if (certificate != nullptr)
        certificate->Release();
    ReleaseAndClear(p12_);
    CountedStringFree(content);
    collectKeys_ = 0;
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CVQCA_Pfx::GetCertificates(CountedString** certificates, uint32_t* count) {
    if (count == nullptr)
        return E_INVALIDARG;
    if (!loaded_)
        return E_UNEXPECTED;
    const uint32_t total = static_cast<uint32_t>(certificates_.size());
    // A null array pointer asks for the count only.
    if (certificates == nullptr) {
        *count = total;
        return S_OK;
    }
    // With no certificates, the caller receives a null array and a count of 0.
    CountedString* array =
        total != 0 ? static_cast<CountedString*>(calloc(total, sizeof(CountedString))) : nullptr;
    if (total != 0 && array == nullptr)
        return E_OUTOFMEMORY;
    for (uint32_t i = 0; i < total; ++i) {
        array[i] = CopyCounted(certificates_[i]);
        // On a failed copy, every earlier copy and the array are freed, and the outputs stay
        // untouched.
        if (array[i] == nullptr) {
            for (uint32_t j = 0; j < i; ++j)
                CountedStringFree(array[j]);
            free(array);
            return E_OUTOFMEMORY;
        }
    }
    *certificates = array;
    *count = total;
    return S_OK;
}

HRESULT CVQCA_Pfx::CheckWithPassword(iP12Api* pkcs12, uint64_t password) {
    if (pkcs12 == nullptr || password == 0)
        return E_INVALIDARG;
    password_ = password;
    // The import only judges the password; DecryptKey keeps no keys.
    collectKeys_ = 0;
    // The caller's object also decodes the keys deciphered to judge the password.
    pkcs12->AddRef();
    ReleaseAndClear(p12_);
    p12_ = pkcs12;
    HRESULT hr = pkcs12->Import(this, nullptr);
    // Leaves p12_ null again, so the caller's object is held only during the import.
    ReleaseAndClear(p12_);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CVQCA_Pfx::OpenAndGetCertificates(const WCHAR* path, uint64_t password,
                                          CountedString** certificates, uint32_t* count) {
    if (path == nullptr || password == 0 || certificates == nullptr || count == nullptr)
        return E_INVALIDARG;
    HRESULT hr = CreateP12Api(&p12_);
    if (FAILED(hr))
        return hr;
    CountedString content = nullptr;
    hr = ReadKeyFile(path, &content);
    if (SUCCEEDED(hr)) {
        p12_->SetEncodedRef(&content);
        password_ = password;
        // Nothing is collected, yet the password is still proven by the MAC or by deciphering
        // during Import.
        collectKeys_ = 0;
        hr = p12_->Import(this, nullptr);
    }
    if (SUCCEEDED(hr)) {
        CountedString* array = nullptr;
        uint32_t total = 0;
        // The PKCS #12 object's array goes straight to the caller, who owns it afterwards.
        hr = p12_->GetCertificates(&array, &total);
        if (SUCCEEDED(hr)) {
            *certificates = array;
            *count = total;
        }
    }
    ReleaseAndClear(p12_);
    CountedStringFree(content);
    return FAILED(hr) ? hr : S_OK;
}

// ===================================================================
// The service's operations
// ===================================================================

HRESULT CVQCA::CreatePasswordObject(const WCHAR* password, uint64_t* object) {
    if (object == nullptr)
        return E_INVALIDARG;
    *object = 0;
    // A null password is treated as an empty one.
    CountedString counted = CountedStringDup(password != nullptr ? password : L"");
    if (counted == nullptr)
        return E_OUTOFMEMORY;
    uint16_t* utf16 = nullptr;
    uint32_t units = 0;
    HRESULT hr = PasswordToUtf16(counted, &utf16, &units);
    // The counted copy is wiped after conversion, whether or not the conversion worked.
    WipeCounted(counted);
    if (FAILED(hr))
        return hr;
    hr = cryptoTable_.CryptCreatePasswordObject(utf16, units, object);
    // Wipes units plus one code units. For example, a 3-unit password wipes 8 bytes.
    explicit_bzero(utf16, (static_cast<size_t>(units) + 1) * sizeof(uint16_t));
    FreeUtf16(utf16);
    return hr;
}

// Loads for private-key use (privateUse 1), without returning certificates or names.
HRESULT CVQCA::LoadKeyFile(const WCHAR* path, const WCHAR* password, KEY_HANDLE** handles,
                           uint32_t* count) {
    CLockerScope lock(*this);
    if (path == nullptr)
        return E_INVALIDARG;
    // Holds the password object for the length of this call.
    ModuleObject passwordObject(cryptoTable_);
    HRESULT hr = CreatePasswordObject(password, passwordObject.out());
    if (FAILED(hr))
        return hr;
    return LoadKeysFromKeyFile(path, passwordObject.get(), 1, handles, count, nullptr, nullptr);
}

HRESULT CVQCA::LoadKeyFileEx(const WCHAR* path, const void* reserved, const WCHAR* password,
                             KEY_HANDLE** handles, uint32_t* count, CountedString** certificates,
                             CountedString** names) {
    CLockerScope lock(*this);
    if (path == nullptr)
        return E_INVALIDARG;
    // A non-null reserved pointer trips the runtime check and returns E_NOTIMPL.
    if (reserved != nullptr) {
        VQ_RUNTIME_CHECK(reserved == nullptr);
        return E_NOTIMPL;
    }
    ModuleObject passwordObject(cryptoTable_);
    HRESULT hr = CreatePasswordObject(password, passwordObject.out());
    if (FAILED(hr))
        return hr;
    // Unlike LoadKeyFile, this passes privateUse 0 and can also return certificates and names.
    return LoadKeysFromKeyFile(path, passwordObject.get(), 0, handles, count, certificates, names);
}

HRESULT CVQCA::LoadKeysFromKeyFile(const WCHAR* path, uint64_t password, uint32_t privateUse,
                                   KEY_HANDLE** handles, uint32_t* count,
                                   CountedString** certificates, CountedString** names) {
    Trace(kTraceInfo,
          L"[VQCA Key-file] >>> Keys loading from key-file started (file <%ls>, sign only: %ls, "
          L"for private key use: %ls)",
          path != nullptr ? path : L"", TrueFalse(signOnly_), TrueFalse(privateUse));
    VQ_RUNTIME_CHECK(password != 0);
    CLockerScope lock(*this);
    CVQCA_Pfx* pfx = nullptr;
    HRESULT hr = CVQCA_Pfx::Create(cryptoTable_, signOnly_, &pfx);
    if (FAILED(hr))
        return hr;
    KeyLoadOutputs outputs;
    uint32_t usable = 0;
    HRESULT result = S_OK;

    // A lockout is checked before the password is tried at all.
    hr = CheckLockout();
    if (SUCCEEDED(hr)) {
        hr = pfx->LoadFile(path, password);
        // Only a wrong password counts toward lockout for this path. Other failures are not
        // recorded.
        if (hr == E_VQ_WRONG_KEYFILE_PASSWORD)
            RecordFailure(kAccessKeyFile, path);
    }
    const std::vector<PfxKeyRecord*>& records = pfx->keys();
    if (SUCCEEDED(hr)) {
        Trace(kTraceInfo, L"[VQCA Key-file] Keys count get: %u",
              static_cast<unsigned>(records.size()));
        // There is one slot per collected key, an upper bound on the usable keys. Rejected keys
        // leave trailing slots unused.
        outputs.slots = static_cast<uint32_t>(records.size());
        // With no keys, the arrays stay null. The caller then gets null arrays and a count of 0.
        if (outputs.slots != 0) {
            outputs.handles = static_cast<KEY_HANDLE*>(calloc(outputs.slots, sizeof(KEY_HANDLE)));
            if (certificates != nullptr)
                outputs.certificates =
                    static_cast<CountedString*>(calloc(outputs.slots, sizeof(CountedString)));
            if (names != nullptr)
                outputs.names =
                    static_cast<CountedString*>(calloc(outputs.slots, sizeof(CountedString)));
            if (outputs.handles == nullptr ||
                (certificates != nullptr && outputs.certificates == nullptr) ||
                (names != nullptr && outputs.names == nullptr))
                hr = E_OUTOFMEMORY;
        }
    }
    if (SUCCEEDED(hr))
        Trace(kTraceInfo, L"[VQCA Key-file] Certificates count get: %u",
              static_cast<unsigned>(pfx->certificates().size()));
    // The file's certificates go to every trust check of this load.
    const CountedString* fileCertificates = pfx->certificates().data();
    const uint32_t fileCertificateCount = static_cast<uint32_t>(pfx->certificates().size());

    for (uint32_t i = 0; SUCCEEDED(hr) && i < records.size(); ++i) {
        PfxKeyRecord* key = records[i];
        if (key->certificate == nullptr) {
            Trace(kTraceWarning, L"[VQCA Key-file] Key-file <%ls>: key[%u] without cert: rejected",
                  path, i);
            continue;
        }
        int canUse = 0;
        // Sign-only services use the no-limit grace check. Both variants can update notBefore and
        // notAfter and decide canUse.
        const HRESULT judged =
            signOnly_ ? CheckExpiredCertGraceNoLimit(key->checkStatus, privateUse, &key->notBefore,
                                                     &key->notAfter, &canUse)
                      : CheckExpiredCertGrace(key->checkStatus, privateUse, &key->notBefore,
                                              &key->notAfter, &canUse);
        // A failed judgement ends the whole load, not just this key.
        if (FAILED(judged)) {
            hr = judged;
            break;
        }
        key->checkStatus = judged;
        // An accepted but expired certificate makes this warning the overall result, unless a
        // later trust warning replaces it.
        if (judged == S_VQASN_CERT_NOT_VALID_ANYMORE)
            result = judged;
        if (!canUse) {
            Trace(kTraceWarning,
                  L"[VQCA Key-file] Key-file <%ls>: key[%u] <%ls> (0x%08X): rejected", path, i,
                  key->displayName != nullptr ? key->displayName : L"",
                  static_cast<unsigned>(judged));
            continue;
        }

        // The same key with the same certificate is loaded once.
        KeyRecord* existing = nullptr;
        // The same RSA key-file key with byte-equal certificates is reused. Records being released
        // are ignored.
        for (const auto& entry : keys_) {
            KeyRecord* r = entry.second;
            if (!r->releasing && r->kind == kKindRsa && r->accessType == kAccessKeyFile &&
                memcmp(r->keyGuid, key->keyGuid, 16) == 0 &&
                SameBytes(r->certificate, key->certificate)) {
                existing = r;
                break;
            }
        }
        KEY_HANDLE handle = 0;
        // A reused key returns its existing handle, and its timer is touched after the outputs are
        // filled.
        if (existing != nullptr) {
            handle = existing->handle;
        } else {
            const HRESULT trusted = CheckCertificateTrust(key->certificate, fileCertificates,
                                                          fileCertificateCount, privateUse);
            if (FAILED(trusted)) {
                // Only E_VQTRUST_CERT_ERROR raises the overall warning. Any trust failure rejects
                // the key.
                if (trusted == E_VQTRUST_CERT_ERROR)
                    result = S_VQTRUST_CERT_WARNING;
                key->checkStatus = trusted;
                Trace(kTraceWarning,
                      L"[VQCA Key-file] Key-file <%ls>: key[%u] <%ls> untrusted (0x%08X): rejected",
                      path, i, key->displayName != nullptr ? key->displayName : L"",
                      static_cast<unsigned>(trusted));
                continue;
            }
            KeyRecord* record = new (std::nothrow) KeyRecord();
            if (record == nullptr) {
                hr = E_OUTOFMEMORY;
                break;
            }
            record->kind = kKindRsa;
            record->source = kSourceModule;
            record->accessType = kAccessKeyFile;
            memcpy(record->keyGuid, key->keyGuid, 16);
            record->name = CopyCounted(key->displayName);
            record->certificate = CopyCounted(key->certificate);
            record->label = CountedStringDup(path);
            record->certStatus = static_cast<uint32_t>(key->checkStatus);
            // certValue1 holds notAfter and certValue2 holds notBefore.
            record->certValue1 = key->notAfter;
            record->certValue2 = key->notBefore;
            record->createdAt = record->lastUsedAt = Now();
            record->listed = TRUE;
            // A missing name copy counts as out of memory only when there was a name to copy.
            if ((key->displayName != nullptr && record->name == nullptr) ||
                record->certificate == nullptr || record->label == nullptr) {
                FreeKeyRecord(record, kCategoryPlain);
                hr = E_OUTOFMEMORY;
                break;
            }
            // The key objects move into the record.
            record->privateObject = key->privateObject;
            record->publicObject = key->publicObject;
            key->privateObject = key->publicObject = 0;
            record->handle = NewKeyHandle();
            hr = AddKeyRecord(record);
            // A record that could not be added is freed.
            if (FAILED(hr)) {
                FreeKeyRecord(record, kCategoryPlain);
                break;
            }
            StartKeyTrustEvaluation(record);
            handle = record->handle;
        }
        // Entries are written at index usable, so rejected keys leave no gaps. With keys 0 and 2
        // usable, they fill entries 0 and 1.
        outputs.handles[usable] = handle;
        if (outputs.certificates != nullptr &&
            (outputs.certificates[usable] = CopyCounted(key->certificate)) == nullptr)
            hr = E_OUTOFMEMORY;
        // A key without a display name leaves its name entry null, as calloc set it.
        if (outputs.names != nullptr && key->displayName != nullptr &&
            (outputs.names[usable] = CopyCounted(key->displayName)) == nullptr)
            hr = E_OUTOFMEMORY;
        ++usable;
        if (existing != nullptr)
            KeyTimerTouch(keyTimer_, handle);
    }

    if (SUCCEEDED(hr)) {
        Trace(kTraceInfo, L"[VQCA Key-file] %u usable keys found in key-file (file <%ls>)", usable,
              path);
        if (handles != nullptr) {
            *handles = outputs.handles;
            outputs.handles = nullptr;
        }
        if (count != nullptr)
            *count = usable;
        if (certificates != nullptr) {
            *certificates = outputs.certificates;
            outputs.certificates = nullptr;
        }
        if (names != nullptr) {
            *names = outputs.names;
            outputs.names = nullptr;
        }
        // Overall result is S_OK, S_VQASN_CERT_NOT_VALID_ANYMORE or S_VQTRUST_CERT_WARNING,
        // whichever was set last.
        hr = result;
    }
    Trace(kTraceInfo, L"[VQCA Key-file] <<< Keys loading from key-file finished (result 0x%X)",
          static_cast<unsigned>(hr));
    // Releasing pfx deletes its records, destroying the objects of keys that were not moved into
    // the service.
    pfx->Release();
    return hr;
}

HRESULT CVQCA::ImportKeyPairWithCertificate(CountedString pkcs8, CountedString certificate,
                                            uint32_t privateUse, KEY_HANDLE* handle) {
    if (pkcs8 == nullptr || certificate == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    PfxKeyRecord key(cryptoTable_);
    iP8Api* p8 = nullptr;
    iCertApi* cert = nullptr;
    // SetEncodedRef takes the address of a counted string, so local holders of the caller's
    // pointers are passed.
    CountedString keyHolder = pkcs8, certHolder = certificate;
    HRESULT hr = CreateP8Api(&p8);
    if (SUCCEEDED(hr)) {
        p8->SetEncodedRef(&keyHolder);
        hr = p8->Decode();
    }
    if (SUCCEEDED(hr))
        hr = p8->GetRsaKey(&key.modulus, &key.publicExponent, &key.privateExponent, nullptr,
                           nullptr, nullptr, nullptr, nullptr);
    // The key objects exist before the certificate is judged. If the key is not registered, the
    // local record's destructor destroys them.
    if (SUCCEEDED(hr))
        hr = ImportKeyParts(cryptoTable_, &key);
    if (SUCCEEDED(hr))
        hr = CreateCertApi(&cert);
    if (SUCCEEDED(hr)) {
        cert->SetEncodedRef(&certHolder);
        hr = cert->Decode();
    }
    int usable = 0;
    HRESULT status = S_OK;
    if (SUCCEEDED(hr)) {
        // The caller's privateUse reaches the usage check here, whereas LoadFile checks with 0.
        status = signOnly_ ? CheckCertForSignature(cert, privateUse, &usable)
                           : CheckCertForEncryption(cert, privateUse, &usable);
        if (FAILED(status))
            hr = status;
    }
    uint8_t certGuid[16] = {};
    if (SUCCEEDED(hr)) {
        CountedString modulus = nullptr, exponent = nullptr;
        hr = cert->GetRsaPublicKey(&modulus, &exponent);
        if (SUCCEEDED(hr))
            hr = ComputePublicKeyGuidFromBlobs(modulus, exponent, certGuid);
        CountedStringFree(modulus);
        CountedStringFree(exponent);
    }
    // An unusable certificate, or one whose key differs from the PKCS #8 key, gives S_FALSE. The
    // later steps run only on exactly S_OK, so nothing is registered.
    if (SUCCEEDED(hr) && (!usable || memcmp(certGuid, key.keyGuid, 16) != 0))
        hr = S_FALSE; // nothing registered
    if (hr == S_OK) {
        key.certificate = CopyCounted(certificate);
        hr = key.certificate != nullptr ? S_OK : E_OUTOFMEMORY;
        if (SUCCEEDED(hr))
            hr = cert->GetSubjectDisplayName(&key.displayName);
        if (SUCCEEDED(hr))
            hr = cert->GetValidity(&key.notBefore, &key.notAfter);
        key.checkStatus = status;
    }
    if (hr == S_OK) {
        // Trust is checked with no other certificates. A failure marks a warning and prevents
        // registration.
        const HRESULT trusted = CheckCertificateTrust(key.certificate, nullptr, 0, privateUse);
        if (FAILED(trusted)) {
            key.checkStatus = trusted;
            hr = S_VQTRUST_CERT_WARNING;
        }
    }
    if (hr == S_OK) {
        KeyRecord* record = new (std::nothrow) KeyRecord();
        hr = record != nullptr ? S_OK : E_OUTOFMEMORY;
        if (SUCCEEDED(hr)) {
            record->kind = kKindRsa;
            record->source = kSourceModule;
            record->accessType = kAccessKeyFile;
            memcpy(record->keyGuid, key.keyGuid, 16);
            record->name = CopyCounted(key.displayName);
            record->certificate = CopyCounted(key.certificate);
            record->certStatus = static_cast<uint32_t>(key.checkStatus);
            record->certValue1 = key.notAfter;
            record->certValue2 = key.notBefore;
            record->createdAt = record->lastUsedAt = Now();
            record->listed = TRUE;
            if ((key.displayName != nullptr && record->name == nullptr) ||
                record->certificate == nullptr)
                hr = E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr)) {
            // The objects move into the service record and are zeroed here, so the local record's
            // destructor leaves them.
            record->privateObject = key.privateObject;
            record->publicObject = key.publicObject;
            key.privateObject = key.publicObject = 0;
            record->handle = NewKeyHandle();
            hr = AddKeyRecord(record);
        }
        if (FAILED(hr)) {
            FreeKeyRecord(record, kCategoryPlain);
        } else {
            StartKeyTrustEvaluation(record);
            if (handle != nullptr)
                *handle = record->handle;
        }
    }
    if (cert != nullptr)
        cert->Release();
    if (p8 != nullptr)
        p8->Release();
    return FAILED(hr) ? hr : S_OK;
}

// ===================================================================
// PKCS #12 files opened with a password for their certificates
// ===================================================================

HRESULT CVQCA::GetKeyFileCertificates(const WCHAR* path, const void* reserved,
                                      const WCHAR* password, CountedString** certificates,
                                      uint32_t* count) {
    CLockerScope lock(*this);
    if (path == nullptr || certificates == nullptr || count == nullptr)
        return E_INVALIDARG;
    if (reserved != nullptr)
        return E_NOTIMPL;
    // Holds the password object for this call.
    ModuleObject passwordObject(cryptoTable_);
    HRESULT hr = CreatePasswordObject(password, passwordObject.out());
    if (FAILED(hr))
        return hr;
    CVQCA_Pfx* pfx = nullptr;
    hr = CVQCA_Pfx::Create(cryptoTable_, signOnly_, &pfx);
    if (FAILED(hr))
        return hr;
    // The lockout is checked before the file is opened with the password, and only a wrong
    // password is recorded.
    hr = CheckLockout();
    if (SUCCEEDED(hr)) {
        hr = pfx->OpenAndGetCertificates(path, passwordObject.get(), certificates, count);
        if (hr == E_VQ_WRONG_KEYFILE_PASSWORD)
            RecordFailure(kAccessKeyFile, path);
    }
    pfx->Release();
    return hr;
}

HRESULT CVQCA::ImportPkcs12WithPassword(IUnknown* pkcs12, const void* reserved,
                                        const WCHAR* password) {
    if (reserved != nullptr)
        return E_NOTIMPL;
    if (pkcs12 == nullptr)
        return E_INVALIDARG;
    iP12Api* api = nullptr;
    // An object that does not expose iP12Api is reported as an invalid argument.
    HRESULT hr = pkcs12->QueryInterface(IID_iP12Api, reinterpret_cast<void**>(&api));
    if (FAILED(hr))
        return E_INVALIDARG;
    // The lock is taken only after the interface check.
    CLockerScope lock(*this);
    ModuleObject passwordObject(cryptoTable_);
    CVQCA_Pfx* pfx = nullptr;
    hr = CreatePasswordObject(password, passwordObject.out());
    if (SUCCEEDED(hr))
        hr = CVQCA_Pfx::Create(cryptoTable_, signOnly_, &pfx);
    // Only judges the password against the caller's object. No key is registered.
    if (SUCCEEDED(hr))
        hr = pfx->CheckWithPassword(api, passwordObject.get());
    if (pfx != nullptr)
        pfx->Release();
    // Drops the reference that QueryInterface added.
    api->Release();
    return FAILED(hr) ? hr : S_OK;
}
