// The PKCS#12 reader over the PFX PDU tree, and its built-in password
// callback over the crypto core (PKCS#12 derivation, HMAC-SHA-1, the
// symmetric entries for triple DES, RC2 and RC4).
#include "pki/p12api.h"

#include <cstdlib>
#include <cstring>

#include "asn1/asncontext.h"
#include "asn1/pduregistry.h"
#include "asn1/pkcs12pdus.h"
#include "asn1/pkixcert.h"
#include "asn1/vqout.h"
#include "crypto/cryptofunctions.h"
#include "crypto/hmac.h"
#include "crypto/ids.h"
#include "crypto/kdf.h"
#include "crypto/sha1.h"
#include "pki/internal/pkiutil.h"
#include "pki/internal/rsaparts.h"
#include "pki/p8api.h"
#include "runtime/checks.h"

namespace {

// Zeroes the buffer before releasing it so that passwords, keys and plaintext do not stay in freed
// memory. A null buffer is not wiped, and free(nullptr) does nothing, so callers may pass a buffer
// whose allocation failed.
void WipeFree(uint8_t* buffer, size_t length) {
    if (buffer)
        explicit_bzero(buffer, length);
    free(buffer);
}

// Accepts 0 through kP12MaxIterations inclusive. The int64_t parameter lets both the signed counts
// from the decoder and the uint32_t counts from the callback be tested without wrapping: -1 is
// refused, and so is 0xFFFFFFFF passed as uint32_t.
bool IterationsAcceptable(int64_t iterations) {
    return iterations >= 0 && iterations <= static_cast<int64_t>(kP12MaxIterations);
}

// ---- the built-in password callback ----

class _CP12ApiCallback : public virtual CVQInternalComRootTpl<_CP12ApiCallback>,
                         public virtual iP12ApiCallback {
public:
    VQ_COM_ROOT_IUNKNOWN(_CP12ApiCallback)
    VQ_INTERFACE_MAP_BEGIN(iP12ApiCallback)
    VQ_INTERFACE_ENTRY(iP12ApiCallback)
    VQ_INTERFACE_MAP_END()

    _CP12ApiCallback() {
        // The && short-circuits, so the module is initialised only once the function list is
        // filled. If either step fails, m_cryptoStarted stays false and Decrypt refuses every
        // request. CheckMac does not need the module because it calls HmacCompute directly.
        m_cryptoStarted =
            SUCCEEDED(FillCryptoFunctionList(&m_crypto)) && SUCCEEDED(InitCryptoModule(&m_crypto));
    }
    // The stored password is wiped on destruction. CryptFinalize is called only when
    // initialisation succeeded, which pairs it with InitCryptoModule.
    ~_CP12ApiCallback() override {
        PkiWipeCounted(m_password);
        if (m_cryptoStarted)
            m_crypto.CryptFinalize();
    }

    // A null password is stored as the empty string. The copy is made before the old password is
    // wiped, so a failed allocation leaves the previous password in place and returns
    // E_OUTOFMEMORY.
    HRESULT SetPassword(const WCHAR* password) override {
        CountedString copy = CountedStringDup(password ? password : L"");
        if (!copy)
            return E_OUTOFMEMORY;
        PkiWipeCounted(m_password);
        m_password = copy;
        return S_OK;
    }

    // Derives a 20-byte MAC key from the password with PKCS#12 diversifier 3, computes HMAC-SHA-1
    // over the data, and compares the result with the expected MAC. Every failure returns a code
    // that the reader may treat as a possible wrong password; the exception is an out-of-range
    // iteration count.
    HRESULT CheckMac(uint32_t macMechanism, CountedString salt, uint32_t iterations,
                     CountedString expectedMac, const uint8_t* data, uint32_t dataLength) override {
        // 20 bytes is the SHA-1 digest size. It serves as the length of the derived key, of the
        // computed MAC and of the expected MAC.
        const uint32_t kMacLength = 20;
        // Only the low 16 bits of the mechanism are compared with CRYPTO_ALG_SHA1, and the stored
        // MAC must be exactly 20 bytes. For example, a 16-byte digest from the file ends here with
        // E_INVALID_DATA.
        if ((macMechanism & 0xFFFF) != CRYPTO_ALG_SHA1 || !expectedMac ||
            CountedStringByteLen(expectedMac) != kMacLength)
            return E_INVALID_DATA;
        if (!IterationsAcceptable(iterations))
            return E_VQASN_INVALID_ALGORITHM_PARAMS;
        // Empty data is refused, so a MAC checked over nothing always fails with E_INVALID_DATA
        // rather than matching.
        if (!data || dataLength == 0)
            return E_INVALID_DATA;
        uint8_t key[kMacLength];
        uint8_t mac[kMacLength];
        HRESULT hr = Derive(salt, iterations, 3, key, sizeof key);
        // HMAC runs only if the derivation succeeded. Any non-OK result becomes E_FAIL, and the
        // comparison below is then skipped.
        if (SUCCEEDED(hr) && HmacCompute(&kSha1Descriptor, key, sizeof key, data, dataLength, mac,
                                         sizeof mac) != CryptoResult::OK)
            hr = E_FAIL;
        if (SUCCEEDED(hr)) {
            // Constant time: every byte is compared whatever the first difference.
            const uint8_t* expected = reinterpret_cast<const uint8_t*>(expectedMac);
            // Each XOR is ORed in, so difference is zero only when all 20 bytes match.
            uint8_t difference = 0;
            for (uint32_t i = 0; i < kMacLength; ++i)
                difference |= static_cast<uint8_t>(mac[i] ^ expected[i]);
            hr = difference == 0 ? S_OK : E_INVALID_DATA;
        }
        // The key and the computed MAC are wiped on every path, including after a failed
        // derivation.
        explicit_bzero(key, sizeof key);
        explicit_bzero(mac, sizeof mac);
        return hr;
    }

    // Safe contents and shrouded keys take the same path. The key attributes are ignored by this
    // callback, and the counted string is read as raw bytes of the given length.
    HRESULT DecryptSafeContents(const P12PbeParams* params, const uint8_t* encrypted,
                                uint32_t length, uint8_t** plain, uint32_t* plainLength) override {
        return Decrypt(params, encrypted, length, plain, plainLength);
    }

    HRESULT DecryptKey(const P12PbeParams* params, const P12KeyAttributes*, CountedString encrypted,
                       uint32_t length, uint8_t** plain, uint32_t* plainLength) override {
        return Decrypt(params, reinterpret_cast<const uint8_t*>(encrypted), length, plain,
                       plainLength);
    }

    // The status is returned unchanged, so with this callback Import's result is that of the
    // import itself.
    HRESULT Finish(HRESULT status) override { return status; }

private:
    // RFC 7292 B.1: the password as big-endian UTF-16 with its two-byte NUL.
    HRESULT PasswordBytes(uint8_t** bytes, uint32_t* length) {
        // An unset password is treated as empty. The empty password still yields the two-byte
        // terminator, so with no password Derive receives the bytes {0x00, 0x00} and length 2.
        const WCHAR* text = m_password ? m_password : L"";
        size_t count = m_password ? CountedStringLen(m_password) : 0;
        uint16_t* units = nullptr;
        size_t unitBytes = 0;
        HRESULT hr = S_OK;
        // Conversion is skipped for an empty password, which leaves units null and unitBytes 0.
        // The WCHAR text is handed over with a byte length of count * sizeof(WCHAR).
        if (count != 0) {
            hr = Ucs4ToUtf16(text, count * sizeof(WCHAR), &units, &unitBytes);
            if (FAILED(hr))
                return hr;
        }
        // The extra 2 bytes hold the NUL terminator, so even an empty password gets a 2-byte
        // buffer.
        uint8_t* out = static_cast<uint8_t*>(malloc(unitBytes + 2));
        if (!out) {
            WipeFree(reinterpret_cast<uint8_t*>(units), unitBytes);
            return E_OUTOFMEMORY;
        }
        // Each UTF-16 unit is written high byte first. For example, "ab" becomes the units 0x0061
        // 0x0062, then the bytes 00 61 00 62 00 00, with length 6.
        for (size_t i = 0; i < unitBytes / 2; ++i) {
            out[2 * i] = static_cast<uint8_t>(units[i] >> 8);
            out[2 * i + 1] = static_cast<uint8_t>(units[i]);
        }
        out[unitBytes] = 0;
        out[unitBytes + 1] = 0;
        // The intermediate UTF-16 copy of the password is wiped before it is freed.
        if (units)
            explicit_bzero(units, unitBytes);
        FreeUtf16(units);
        *bytes = out;
        *length = static_cast<uint32_t>(unitBytes + 2);
        return S_OK;
    }

    // Builds the password bytes, runs the PKCS#12 derivation with SHA-1 for the requested
    // diversifier id, and wipes the password bytes afterwards. A null or empty salt is passed as
    // nullptr with length 0. A memory failure maps to E_OUTOFMEMORY, and every other non-OK result
    // maps to E_FAIL.
    HRESULT Derive(CountedString salt, uint32_t iterations, int32_t id, uint8_t* out,
                   uint32_t outLength) {
        uint8_t* password = nullptr;
        uint32_t passwordLength = 0;
        HRESULT hr = PasswordBytes(&password, &passwordLength);
        if (FAILED(hr))
            return hr;
        const uint8_t* saltBytes = reinterpret_cast<const uint8_t*>(salt);
        uint32_t saltLength = salt ? CountedStringByteLen(salt) : 0;
        CryptoResult r = Pkcs12DeriveRaw(nullptr, &kSha1Descriptor, password, passwordLength,
                                         saltLength ? saltBytes : nullptr, saltLength, iterations,
                                         id, out, outLength);
        WipeFree(password, passwordLength);
        if (r == CryptoResult::MEM)
            return E_OUTOFMEMORY;
        return r == CryptoResult::OK ? S_OK : E_FAIL;
    }

    // Derives a key (id 1, keyLength bytes) and, for the block ciphers, an 8-byte IV (id 2). It
    // imports the key into the crypto module and decrypts into a fresh malloc buffer that the
    // caller owns. The outputs are cleared first, so the caller sees null and 0 on any failure
    // after the argument check.
    HRESULT Decrypt(const P12PbeParams* params, const uint8_t* input, uint32_t length,
                    uint8_t** plain, uint32_t* plainLength) {
        if (!params || !plain || !plainLength)
            return E_INVALIDARG;
        *plain = nullptr;
        *plainLength = 0;
        // The callback checks the iteration bound itself and does not rely on the reader having
        // done so.
        if (!IterationsAcceptable(params->iterations))
            return E_VQASN_INVALID_ALGORITHM_PARAMS;
        // The low 16 bits choose the key type; the full cipher value goes on to CryptDecrypt. An
        // algorithm other than DES, RC2 or RC4 is refused before any derivation.
        const uint32_t algorithm = params->cipher & 0xFFFF;
        uint32_t keyType = 0;
        if (algorithm == CRYPTO_ALG_DES)
            keyType = CRYPTO_KEYTYPE_DES;
        else if (algorithm == CRYPTO_ALG_RC2)
            keyType = CRYPTO_KEYTYPE_RC2;
        else if (algorithm == CRYPTO_ALG_RC4)
            keyType = CRYPTO_KEYTYPE_SYM | CRYPTO_ALG_RC4;
        else
            return E_VQASN_UNSUPPORTED_ALGORITHM;
        // RC4 is a stream cipher, so no IV is derived and the plaintext has the same length as the
        // ciphertext.
        const bool stream = algorithm == CRYPTO_ALG_RC4;
        // The key buffer holds 32 bytes, so lengths outside 1..32 are refused before Derive writes
        // into it. The reader's table asks for 5, 16 or 24 bytes.
        if (params->keyLength == 0 || params->keyLength > 32)
            return E_FAIL;
        uint8_t key[32];
        uint8_t iv[8];
        HRESULT hr = Derive(params->salt, params->iterations, 1, key, params->keyLength);
        // The IV is derived only if the key derivation succeeded, and only for block ciphers.
        if (SUCCEEDED(hr) && !stream)
            hr = Derive(params->salt, params->iterations, 2, iv, sizeof iv);
        uint64_t handle = 0;
        if (SUCCEEDED(hr) && (!m_cryptoStarted || FAILED(m_crypto.CryptImportKey(
                                                      keyType, key, params->keyLength, &handle))))
            hr = E_FAIL;
        // The raw key is wiped whether or not the import succeeded. Once imported, only the handle
        // is used.
        explicit_bzero(key, sizeof key);
        uint8_t* out = nullptr;
        // Block ciphers get 8 bytes of headroom. For example, 24 bytes of ciphertext get a 32-byte
        // buffer. CryptDecrypt then lowers outLength to the real plaintext length.
        uint32_t outLength = length + (stream ? 0 : 8);
        if (SUCCEEDED(hr)) {
            // Zero-length input still allocates 1 byte, so that a null return from malloc always
            // means a lack of memory.
            out = static_cast<uint8_t*>(malloc(outLength ? outLength : 1));
            if (!out)
                hr = E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr)) {
            // For RC4 the IV is passed as null with length 0.
            HRESULT decrypted =
                m_crypto.CryptDecrypt(params->cipher, handle, stream ? nullptr : iv,
                                      stream ? 0 : sizeof iv, input, length, out, &outLength);
            if (FAILED(decrypted))
                hr = E_FAIL; // a wrong password shows here as bad padding
        }
        // The key object is destroyed whenever an import produced a handle, on success and on
        // failure alike.
        if (handle)
            m_crypto.CryptDestroyObject(handle);
        explicit_bzero(iv, sizeof iv);
        if (FAILED(hr)) {
            // When no buffer was allocated, out is null and WipeFree only calls free(nullptr).
            WipeFree(out, length + 8);
            return hr;
        }
        *plain = out;
        *plainLength = outLength;
        // The buffer is handed to the caller, which releases it; the reader does so with WipeFree.
        return S_OK;
    }

    // A private counted copy, replaced by SetPassword and wiped both on replacement and in the
    // destructor.
    CountedString m_password = nullptr;
    CryptoFunctionList m_crypto = {};
    // Set only when both FillCryptoFunctionList and InitCryptoModule succeeded. It gates key
    // import and CryptFinalize.
    bool m_cryptoStarted = false;
};

// ---- the reader ----

struct CipherRow {
    // Compared with CP1AlgorithmIdentifier::algorithmNumber when MakeParams looks up a row.
    int32_t algorithm;
    uint32_t cipher;
    // Key length in bytes, copied into P12PbeParams::keyLength and used by Decrypt as the
    // derivation length.
    uint32_t keyLength;
};
// MakeParams scans this table by algorithm number. For example, kAlgPbeSha1Des3Cbc yields
// kP12CipherDesCbcPad with a 24-byte key. The two RC4 rows differ only in key length, 16 against
// 5. An algorithm without a row is refused as unsupported.
const CipherRow kCiphers[] = {
    {kAlgPbeSha1Rc4_128, kP12CipherRc4, 16},
    {kAlgPbeSha1Rc4_40, kP12CipherRc4, 5},
    {kAlgPbeSha1Des3Cbc, kP12CipherDesCbcPad, 24},
    {kAlgPbeSha1Des2Cbc, kP12CipherDesCbcPad, 16},
    {kAlgPbeSha1Rc2_128Cbc, kP12CipherRc2CbcPad, 16},
    {kAlgPbeSha1Rc2_40Cbc, kP12CipherRc2CbcPad, 5},
};

// Accepts null, so error paths can call it unconditionally.
void FreePbeParams(P12PbeParams* params) {
    if (!params)
        return;
    CountedStringFree(params->iv);
    CountedStringFree(params->salt);
    free(params);
}

// Supplies an empty string for trace messages when the identifier has no dotted form.
const WCHAR* DottedOf(const CP1AlgorithmIdentifier& algorithm) {
    return algorithm.algorithm.dotted ? algorithm.algorithm.dotted : L"";
}

// Decodes a PFX held by the caller, checks its MAC and deciphers its parts through a password
// callback, then hands out certificates and RSA keys from the decoded tree. The getters require a
// successful Import.
class CP12Api : public virtual CVQInternalComRootTpl<CP12Api>, public virtual iP12Api {
public:
    VQ_COM_ROOT_IUNKNOWN(CP12Api)
    VQ_INTERFACE_MAP_BEGIN(iP12Api)
    VQ_INTERFACE_ENTRY(iP12Api)
    VQ_INTERFACE_MAP_END()

    CP12Api() : m_pfx(&m_out) {}
    // The tree is reset before the members are destroyed, which releases decrypted inner contents
    // and plaintext buffers as well.
    ~CP12Api() override { m_pfx.Reset(); }

    // Only the pointer is stored; the caller keeps ownership, and the holder must stay valid
    // through CheckEncoding and Import. Clearing m_imported makes the getters' runtime checks fail
    // until Import succeeds again.
    HRESULT SetEncodedRef(CountedString* encoding) override {
        m_pfx.Reset();
        m_imported = 0;
        m_holder = encoding;
        return S_OK;
    }

    // Checks only that the bytes decode as a PFX. It does not touch m_pfx, the password or the
    // MAC.
    HRESULT CheckEncoding() override {
        VQ_RUNTIME_CHECK(m_holder != nullptr);
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        PkiHolderBytes(m_holder, &data, &length);
        // Nothing at all is no PFX: it has neither contents nor integrity.
        if (length == 0)
            return E_VQASN_INVALID_FILE;
        return PkiCheckDecodes<CP12Pfx>(g_pkcs12PduTable, data, length);
    }

    // Uses the caller's callback or creates the built-in one. The caller's callback is AddRef'd so
    // that the single Release at the end balances both cases. The import result goes through
    // Finish, which may replace it; a failing Finish clears the decoded tree.
    HRESULT Import(iP12ApiCallback* callback, const WCHAR* password) override {
        VQ_RUNTIME_CHECK(m_holder != nullptr);
        iP12ApiCallback* cb = callback;
        if (!cb) {
            HRESULT made = CreateP12ApiCallback(IID_iP12ApiCallback, reinterpret_cast<void**>(&cb));
            if (FAILED(made))
                return made;
        } else {
            cb->AddRef();
        }
        HRESULT hr = ImportWith(cb, password);
        if (SUCCEEDED(hr)) {
            m_imported = 1;
            hr = cb->Finish(S_OK);
            if (FAILED(hr))
                m_pfx.Reset();
        } else {
            // Failures are mapped with PkiMapCodecStatus before Finish sees them. For example, a
            // decode error reaches the callback in its mapped form.
            hr = cb->Finish(PkiMapCodecStatus(hr));
            if (FAILED(hr))
                m_pfx.Reset();
        }
        cb->Release();
        return hr;
    }

    // Walks every decoded bag and copies the DER of each X.509 certificate bag into a
    // realloc-grown array of counted strings. The caller owns both the array and its strings.
    // Certificates come in the order of the ContentInfos and, within each, the order of the bags.
    HRESULT GetCertificates(CountedString** certificates, uint32_t* count) override {
        VQ_RUNTIME_CHECK(certificates != nullptr && count != nullptr && m_imported);
        if (!certificates || !count)
            return E_INVALIDARG;
        *certificates = nullptr;
        *count = 0;
        CountedString* list = nullptr;
        uint32_t made = 0;
        HRESULT hr = S_OK;
        // The lambda captures hr. Once hr has failed, every later bag returns at once, so no
        // further copies are made.
        ForEachBag([&](CP12SafeBag* bag) {
            auto* certBag = dynamic_cast<CP12CertBag*>(bag->bagValue);
            if (FAILED(hr) || (bag->bagType != kBagCert && bag->bagType != 406) || !certBag ||
                certBag->certType != kCertTypeX509)
                return;
            const ByteBuffer& der = certBag->x509Certificate.value;
            CountedString* grown =
                static_cast<CountedString*>(realloc(list, sizeof(CountedString) * (made + 1)));
            if (grown)
                list = grown;
            // A certificate whose DER has a null data pointer is copied from a non-null empty
            // string with length 0, giving an empty counted string rather than a null one.
            CountedString copy =
                grown ? CountedStringAllocBytes(der.data ? der.data
                                                         : reinterpret_cast<const uint8_t*>(""),
                                                static_cast<size_t>(der.length))
                      : nullptr;
            if (!copy) {
                hr = E_OUTOFMEMORY;
                return;
            }
            list[made++] = copy;
        });
        // On failure the copies already made and the array are freed, and the caller's outputs
        // stay null and 0.
        if (FAILED(hr)) {
            for (uint32_t i = 0; i < made; ++i)
                CountedStringFree(list[i]);
            free(list);
            return hr;
        }
        *certificates = list;
        *count = made;
        return S_OK;
    }

    // Collects RSA keys only from shrouded key bags whose PrivateKeyInfo DecryptKey decoded and
    // which hold an RSA key. Keys the callback kept without returning plaintext are therefore
    // skipped. Each entry's eight parts are counted strings that FreeRsaKeyParts releases.
    HRESULT GetRsaKeys(RsaPrivateKeyParts** keys, uint32_t* count) override {
        VQ_RUNTIME_CHECK(keys != nullptr && count != nullptr && m_imported);
        if (!keys || !count)
            return E_INVALIDARG;
        *keys = nullptr;
        *count = 0;
        RsaPrivateKeyParts* list = nullptr;
        uint32_t made = 0;
        HRESULT hr = S_OK;
        ForEachBag([&](CP12SafeBag* bag) {
            auto* key = dynamic_cast<CP8EncryptedPrivateKeyInfo*>(bag->bagValue);
            if (FAILED(hr) || bag->bagType != kBagShroudedKey || !key || !key->hasPrivateKeyInfo ||
                !key->privateKeyInfo.hasRsaPrivateKey)
                return;
            RsaPrivateKeyParts* grown = static_cast<RsaPrivateKeyParts*>(
                realloc(list, sizeof(RsaPrivateKeyParts) * (made + 1)));
            if (!grown) {
                hr = E_OUTOFMEMORY;
                return;
            }
            list = grown;
            RsaPrivateKeyParts& r = list[made];
            // Zeroing first leaves any part the copy does not fill as null.
            memset(&r, 0, sizeof r);
            // The eight slots follow the same order as the list in FreeRsaKeyParts.
            CountedString* const outs[8] = {&r.modulus,   &r.publicExponent, &r.privateExponent,
                                            &r.prime1,    &r.prime2,         &r.exponent1,
                                            &r.exponent2, &r.coefficient};
            hr = PkiCopyRsaPrivateParts(key->privateKeyInfo.rsaPrivateKey, outs);
            // An entry counts only when all its parts were copied, so made never includes a failed
            // entry.
            if (SUCCEEDED(hr))
                ++made;
        });
        if (FAILED(hr)) {
            FreeRsaKeyParts(list, made);
            return hr;
        }
        *keys = list;
        *count = made;
        return S_OK;
    }

    // Works on the caller's bytes, whatever the import state. The input is copied into a counted
    // string because the P8 reader takes a holder pointer. Only the modulus and the two exponents
    // are requested, and the copy is wiped when done. A null input becomes an empty encoding.
    HRESULT ExtractRsaKey(const uint8_t* privateKeyInfo, uint32_t length, CountedString* modulus,
                          CountedString* publicExponent, CountedString* privateExponent) override {
        static const uint8_t kNothing = 0;
        CountedString copy = CountedStringAllocBytes(privateKeyInfo ? privateKeyInfo : &kNothing,
                                                     privateKeyInfo ? length : 0);
        if (!copy)
            return E_OUTOFMEMORY;
        iP8Api* p8 = nullptr;
        HRESULT hr = CreateP8Api(&p8);
        if (SUCCEEDED(hr)) {
            p8->SetEncodedRef(&copy);
            hr = p8->Decode();
            if (SUCCEEDED(hr))
                hr = p8->GetRsaKey(modulus, publicExponent, privateExponent, nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
            p8->Release();
        }
        PkiWipeCounted(copy);
        // Positive success codes such as S_FALSE are collapsed to S_OK; failures are returned as
        // they are.
        return hr > 0 ? S_OK : hr;
    }

    // Returns the address of the member tree. It stays at the same address while this object
    // exists, but its contents are reset by SetEncodedRef and by a later Import.
    HRESULT GetPdu(iVQPdu** pdu) override {
        VQ_RUNTIME_CHECK(pdu != nullptr && m_imported);
        if (pdu)
            *pdu = &m_pfx;
        return S_OK;
    }

private:
    // Visits the bags in order, ContentInfo by ContentInfo. A ContentInfo that ContentsOf cannot
    // resolve, such as undecoded data or an encrypted part never deciphered, is skipped without
    // notice.
    template <class Visit> void ForEachBag(Visit visit) {
        CP12AuthenticatedSafe* safe = Authenticated();
        for (uint32_t i = 0; safe && i < safe->contentInfos.count; ++i) {
            CP12SafeContents* contents = ContentsOf(safe->contentInfos.items[i]);
            for (uint32_t j = 0; contents && j < contents->safeBags.count; ++j)
                visit(contents->safeBags.items[j]);
        }
    }

    // Returns null unless the outer content is data and its inner PDU was loaded as an
    // AuthenticatedSafe; the dynamic_cast yields null for any other inner type.
    CP12AuthenticatedSafe* Authenticated() {
        if (m_pfx.authSafe.contentType != kContentData || !m_pfx.authSafe.content)
            return nullptr;
        auto* data = static_cast<CP7Data*>(m_pfx.authSafe.content);
        return data->innerLoaded ? dynamic_cast<CP12AuthenticatedSafe*>(data->inner) : nullptr;
    }

    // info must not be null. For data it returns the loaded inner SafeContents. For encrypted data
    // it returns the inner SafeContents only after DecryptContents has set decrypted. Every other
    // content type gives null.
    static CP12SafeContents* ContentsOf(CP7ContentInfo* info) {
        if (!info->content)
            return nullptr;
        if (info->contentType == kContentData) {
            auto* data = static_cast<CP7Data*>(info->content);
            return data->innerLoaded ? dynamic_cast<CP12SafeContents*>(data->inner) : nullptr;
        }
        if (info->contentType == kContentEncryptedData) {
            auto& eci = static_cast<CP7EncryptedData*>(info->content)->encryptedContentInfo;
            return eci.decrypted ? dynamic_cast<CP12SafeContents*>(eci.inner) : nullptr;
        }
        return nullptr;
    }

    // What the walk over the SafeContents found.
    struct Reading {
        uint32_t found = 0;   // certificates and keys read (or kept by the callback)
        uint32_t proven = 0;  // parts the password deciphered into sound DER
        uint32_t refused = 0; // parts the password did not decipher into sound DER
        bool damaged = false; // parts missing or unreadable whatever the password
    };

    // Failures of a decipher that a wrong password gives as well as damage:
    // bad padding, a refused MAC or plaintext that does not decode.
    static bool PasswordDependent(HRESULT hr) {
        // Also counts any status that maps to E_VQASN_INVALID_FILE, so a plaintext that fails to
        // decode is treated as a possible wrong password rather than as damage.
        return hr == E_FAIL || hr == E_INVALID_DATA || hr == E_VQ_WRONG_KEYFILE_PASSWORD ||
               PkiMapCodecStatus(hr) == E_VQASN_INVALID_FILE;
    }

    // Sets the password, opens the ASN context once, decodes the PFX, checks the authenticated
    // safe's structure, then the MAC, then walks every part before deciding. It is damage, not a
    // wrong password, whenever the evidence shows that the password deciphers something.
    HRESULT ImportWith(iP12ApiCallback* cb, const WCHAR* password) {
        HRESULT hr = S_OK;
        // A null password leaves the callback's current password as it is; the built-in callback
        // then uses the empty password.
        if (password) {
            hr = cb->SetPassword(password);
            if (FAILED(hr))
                return hr;
        }
        // The context is opened on the first import and kept for later ones.
        if (!m_ctx.get()->opened) {
            hr = OpenAsnContext(m_ctx.get(), VynAsnSpecification(), g_pkcs12PduTable, 0);
            if (FAILED(hr))
                return hr;
        }
        m_pfx.Reset();
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        PkiHolderBytes(m_holder, &data, &length);
        // An empty encoding would otherwise pass as a file without a MAC
        // that holds nothing.
        if (length == 0)
            return E_VQASN_INVALID_FILE;
        hr = m_pfx.DecodeBytes(m_ctx.get(), data, length, 1);
        if (FAILED(hr))
            return hr;
        // Judged before the MAC, so that a damaged file is not taken for a
        // wrong password: the outer content must be data holding ContentInfos
        // that all decode.
        CP12AuthenticatedSafe* safe = Authenticated();
        // Zero ContentInfos, or any that were dropped while decoding, mean the file is refused as
        // damaged before the password plays any part.
        if (!safe || safe->contentInfos.count == 0 || safe->droppedInfos != 0) {
            m_out.Printf(L"No readable authenticated safe in P12 file (content type %d)",
                         m_pfx.authSafe.contentType);
            return E_VQASN_INVALID_FILE;
        }
        const HRESULT mac = CheckMac(cb);
        // A MAC failure that a wrong password could explain does not stop the import; the walk
        // below decides between damage and a wrong password. Unsupported algorithms and memory
        // failures return at once.
        if (FAILED(mac) && !PasswordDependent(mac))
            return mac;
        // After a MAC that does not match, the walk only tells whether the
        // password deciphers the contents; nothing it finds is handed out.
        Reading reading;
        hr = ReadSafe(cb, safe, &reading);
        if (FAILED(hr))
            return hr;
        if (reading.damaged)
            return E_VQASN_INVALID_FILE;
        // For example, if the MAC fails but one encrypted part deciphers, the password is right
        // and the MAC is damaged, giving an invalid file. If nothing deciphers, the MAC's own
        // failure, such as E_INVALID_DATA, is returned.
        if (FAILED(mac))
            return reading.proven != 0 ? E_VQASN_INVALID_FILE : mac; // the MAC is what is damaged
        if (reading.refused != 0) {
            // Without a MAC, only a part that deciphers proves the password.
            m_out.Printf(L"%u encrypted parts of the P12 file could not be read",
                         static_cast<unsigned>(reading.refused));
            // With a MAC that matched, the password is proven, so any refused part means damage.
            // Without a MAC, a file with two encrypted parts that both refuse and none that
            // deciphers gives E_VQ_WRONG_KEYFILE_PASSWORD.
            return m_pfx.hasMacData || reading.proven != 0 ? E_VQASN_INVALID_FILE
                                                           : E_VQ_WRONG_KEYFILE_PASSWORD;
        }
        // A file that holds only CRLs, secrets or SDSI certificates is refused here.
        if (reading.found == 0) {
            m_out.Printf(L"Neither certificate nor key in P12 file");
            return E_VQASN_INVALID_FILE;
        }
        return S_OK;
    }

    // Deciphers every SafeContents and shrouded key of the safe and takes
    // stock. Fails only for what no password changes (an unsupported
    // algorithm or bag, a lack of memory).
    HRESULT ReadSafe(iP12ApiCallback* cb, CP12AuthenticatedSafe* safe, Reading* reading) {
        for (uint32_t i = 0; i < safe->contentInfos.count; ++i) {
            CP7ContentInfo* info = safe->contentInfos.items[i];
            CP12SafeContents* contents = nullptr;
            // A plain SafeContents that did not decode marks the file damaged, but the walk goes
            // on so that later parts are still counted.
            if (info->contentType == kContentData) {
                contents = ContentsOf(info);
                if (!contents) {
                    m_out.Printf(L"SafeContents %u of P12 file does not decode",
                                 static_cast<unsigned>(i));
                    reading->damaged = true;
                    continue;
                }
            } else if (info->contentType == kContentEncryptedData && info->content) {
                auto& eci = static_cast<CP7EncryptedData*>(info->content)->encryptedContentInfo;
                // An empty encrypted part is only traced; it counts neither as damage nor as
                // found.
                if (!eci.hasEncryptedContent || eci.encryptedContent.length == 0) {
                    m_out.Printf(L"Unexpected empty encrypted SafeContent in P12 file");
                    continue;
                }
                const HRESULT hr = DecryptContents(cb, eci);
                if (FAILED(hr)) {
                    if (!PasswordDependent(hr))
                        return hr;
                    ++reading->refused;
                    continue;
                }
                contents = ContentsOf(info);
                // Also reached when the callback succeeded without returning plaintext. That part
                // is then neither proven nor read for bags.
                if (!contents)
                    continue; // the callback handed back no plaintext
                ++reading->proven;
            } else {
                m_out.Printf(L"Unexpected content type %d for SafeContents %u of P12 file",
                             info->contentType, static_cast<unsigned>(i));
                reading->damaged = true;
                continue;
            }
            // Dropped bags mark damage, but the bags that did decode are still read.
            if (contents->droppedBags != 0)
                reading->damaged = true;
            for (uint32_t j = 0; j < contents->safeBags.count; ++j) {
                const HRESULT hr = ReadBag(cb, contents->safeBags.items[j], reading);
                if (FAILED(hr))
                    return hr;
            }
        }
        return S_OK;
    }

    // Sorts a bag into found, damaged or refused. It fails only for an unsupported bag type or a
    // failure no password changes.
    HRESULT ReadBag(iP12ApiCallback* cb, CP12SafeBag* bag, Reading* reading) {
        if (bag->bagType == kBagCert) {
            auto* certBag = dynamic_cast<CP12CertBag*>(bag->bagValue);
            // An X.509 bag with empty DER fails this test and falls to the branch below, where it
            // counts as damage because its type is not SDSI.
            if (certBag && certBag->certType == kCertTypeX509 &&
                certBag->x509Certificate.value.length != 0) {
                const HRESULT hr = CheckCertificate(certBag->x509Certificate.value);
                // Only a certificate that does not decode is damage; any other failure, such as a
                // lack of memory, aborts the import.
                if (hr == E_VQASN_INVALID_FILE) {
                    m_out.Printf(L"A certificate of the P12 file does not decode");
                    reading->damaged = true;
                } else if (FAILED(hr)) {
                    return hr;
                } else {
                    ++reading->found;
                }
            } else if (!certBag || certBag->certType != kCertTypeSdsi) {
                reading->damaged = true; // SDSI certificates are left aside
            }
            return S_OK;
        }
        if (bag->bagType == kBagShroudedKey) {
            auto* key = dynamic_cast<CP8EncryptedPrivateKeyInfo*>(bag->bagValue);
            // An empty shrouded key is damage here, because DecryptKey would return S_OK for it
            // without deciphering anything.
            if (!key || key->encryptedData.length == 0) {
                m_out.Printf(L"Unexpected empty encrypted KeyContent in P12 file");
                reading->damaged = true;
                return S_OK;
            }
            // Each shrouded key is deciphered and decoded into its bag, which is what GetRsaKeys
            // reads later.
            const HRESULT hr = DecryptKey(cb, bag);
            if (FAILED(hr)) {
                if (!PasswordDependent(hr))
                    return hr;
                ++reading->refused;
                return S_OK;
            }
            // Decoded here, or the callback's own: it kept the plaintext and
            // vouches for it.
            ++reading->found;
            ++reading->proven;
            return S_OK;
        }
        // A bag type without a row: its OID says whether it can be left aside.
        static const uint8_t kBagPrefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                             0x0D, 0x01, 0x0C, 0x0A, 0x01};
        // Only an OID exactly one byte longer than the prefix, beginning with it, counts as a
        // PKCS#12 bag; its last byte gives the kind. Any other OID gives kind 0 and is treated as
        // unknown.
        const OidValue& oid = bag->bagIdOid;
        const bool pkcs12Bag = oid.bytes && oid.length == sizeof kBagPrefix + 1 &&
                               memcmp(oid.bytes, kBagPrefix, sizeof kBagPrefix) == 0;
        const uint8_t kind = pkcs12Bag ? oid.bytes[sizeof kBagPrefix] : 0;
        // These bags are not counted as found, so a file holding only them fails the found check
        // in ImportWith.
        if (kind == 4 || kind == 5)
            return S_OK; // a CRL or a secret: nothing the reader hands out
        if (kind == 1 || kind == 6) {
            // A plain key, or SafeContents nested in a bag: not read, so the
            // file is refused rather than opened without them.
            m_out.Printf(L"Unsupported bag type [%ls] in P12 file", oid.dotted ? oid.dotted : L"");
            // This status is not password-dependent, so ReadSafe and ImportWith return it
            // unchanged.
            return E_VQASN_UNSUPPORTED_ALGORITHM;
        }
        m_out.Printf(L"Unknown bag type [%ls] in P12 file", oid.dotted ? oid.dotted : L"");
        // Unknown bag types make ImportWith return E_VQASN_INVALID_FILE.
        reading->damaged = true;
        return S_OK;
    }

    // A certificate is handed out only when it decodes whole, as the
    // certificate object reads it: the bag alone holds it as mere octets.
    static HRESULT CheckCertificate(const ByteBuffer& der) {
        // PkiCheckDecodes takes a uint32_t length, so anything longer is refused as an invalid
        // file instead of being truncated.
        if (der.length > UINT32_MAX)
            return E_VQASN_INVALID_FILE;
        return PkiCheckDecodes<CPKIXSignedCertificate>(g_certificatePduTable, der.data,
                                                       static_cast<uint32_t>(der.length), 1);
    }

    // With no MAC data, the import continues with a trace. Otherwise the digest must be SHA-1, and
    // the salt, digest and iteration count go to the callback with the authenticated safe's data
    // octets. The result is normalized to S_OK on success.
    HRESULT CheckMac(iP12ApiCallback* cb) {
        if (!m_pfx.hasMacData) {
            m_out.Printf(L"P12 file is not protected with password integrity mode, continuing");
            return S_OK;
        }
        const CP1AlgorithmIdentifier& algorithm = m_pfx.mac.digestAlgorithm;
        if (algorithm.algorithmNumber != kAlgSha1) {
            m_out.Printf(L"Unsupported algorithm for password mode integrity: [%ls] in P12 file",
                         DottedOf(algorithm));
            return E_VQASN_UNSUPPORTED_ALGORITHM;
        }
        // A wrong digest length is only traced. The built-in callback then refuses the MAC with
        // E_INVALID_DATA, which ImportWith treats as password-dependent.
        if (m_pfx.mac.digest.length != 20)
            m_out.Printf(L"Invalid hash size for password integrity mode (%u instead of %u)",
                         static_cast<unsigned>(m_pfx.mac.digest.length), 20u);
        auto* content = m_pfx.authSafe.contentType == kContentData
                            ? static_cast<CP7Data*>(m_pfx.authSafe.content)
                            : nullptr;
        // A MAC protects the data octets; Import refuses a file without them
        // before the MAC is checked. Were they missing, the MAC would still be
        // checked, over nothing, and refuse the file.
        static const uint8_t kNothing = 0;
        const uint8_t* data = &kNothing;
        uint32_t dataLength = 0;
        if (!content || content->data.length == 0)
            m_out.Printf(L"Unexpected empty data content for P12 file");
        else {
            data = content->data.data;
            dataLength = static_cast<uint32_t>(content->data.length);
        }
        // Checked before any copy is made, so an out-of-range count leaves nothing to free.
        if (!IterationsAcceptable(m_pfx.iterations))
            return E_VQASN_INVALID_ALGORITHM_PARAMS;
        // An empty salt is passed as null, and a null salt is an allocation failure only when the
        // file's salt is not empty.
        CountedString salt =
            m_pfx.macSalt.length
                ? CountedStringAllocBytes(m_pfx.macSalt.data,
                                          static_cast<size_t>(m_pfx.macSalt.length))
                : nullptr;
        CountedString digest =
            CountedStringAllocBytes(m_pfx.mac.digest.data ? m_pfx.mac.digest.data : &kNothing,
                                    static_cast<size_t>(m_pfx.mac.digest.length));
        // hr starts as E_OUTOFMEMORY, so a failed copy of the digest or salt reports a lack of
        // memory without calling the callback.
        HRESULT hr = E_OUTOFMEMORY;
        if (digest && (salt || m_pfx.macSalt.length == 0))
            hr = cb->CheckMac(kP12MechSha1Hmac, salt, static_cast<uint32_t>(m_pfx.iterations),
                              digest, data, dataLength);
        CountedStringFree(salt);
        CountedStringFree(digest);
        return FAILED(hr) ? hr : S_OK;
    }

    // The record of a PBE algorithm, or the failure (traced with what).
    HRESULT MakeParams(const CP1AlgorithmIdentifier& algorithm, const WCHAR* what,
                       P12PbeParams** out) {
        // If no row matches, the algorithm is reported by its dotted form and refused before its
        // parameters are examined.
        const CipherRow* row = nullptr;
        for (const CipherRow& r : kCiphers)
            if (r.algorithm == algorithm.algorithmNumber)
                row = &r;
        if (!row) {
            m_out.Printf(L"Unsupported algorithm for encrypted %ls in P12 file [%ls]", what,
                         DottedOf(algorithm));
            return E_VQASN_UNSUPPORTED_ALGORITHM;
        }
        // The dynamic_cast yields null when the parameters decoded to another type, so both tests
        // together require PBE parameters.
        auto* pbe = dynamic_cast<CP5PbeParameters*>(algorithm.parameterObject);
        if (algorithm.parametersType != kParamsPbe || !pbe) {
            m_out.Printf(L"Invalid or missing algorithm parameters for encrypted %ls in P12 file",
                         what);
            return E_VQASN_INVALID_ALGORITHM_PARAMS;
        }
        if (!IterationsAcceptable(pbe->iterationCount)) {
            m_out.Printf(L"Iteration count %d for encrypted %ls in P12 file is out of bounds",
                         pbe->iterationCount, what);
            return E_VQASN_INVALID_ALGORITHM_PARAMS;
        }
        // calloc leaves every field not set below zero; in particular iv is never filled here.
        auto* params = static_cast<P12PbeParams*>(calloc(1, sizeof(P12PbeParams)));
        if (!params)
            return E_OUTOFMEMORY;
        params->mechanism = kP12MechSha1Pbe;
        params->cipher = row->cipher;
        params->keyLength = row->keyLength;
        // The count was bounded to 0..kP12MaxIterations above, so the conversion keeps its value.
        params->iterations = static_cast<uint32_t>(pbe->iterationCount);
        if (pbe->salt.length) {
            params->salt =
                CountedStringAllocBytes(pbe->salt.data, static_cast<size_t>(pbe->salt.length));
            if (!params->salt) {
                FreePbeParams(params);
                return E_OUTOFMEMORY;
            }
        }
        *out = params;
        return S_OK;
    }

    // Asks the callback to decipher the part. It keeps the plaintext in eci.plainContent, decodes
    // it as a SafeContents inner PDU and sets decrypted, which lets ContentsOf and ForEachBag
    // reach the bags. An unsupported algorithm or bad parameters fail before the callback is
    // called.
    HRESULT DecryptContents(iP12ApiCallback* cb, CP7EncryptedContentInfo& eci) {
        if (!eci.hasEncryptedContent || eci.encryptedContent.length == 0) {
            m_out.Printf(L"Unexpected empty encrypted SafeContent in P12 file");
            return S_OK;
        }
        P12PbeParams* params = nullptr;
        HRESULT hr = MakeParams(eci.contentEncryptionAlgorithm, L"SafeContent", &params);
        if (FAILED(hr))
            return hr;
        uint8_t* plain = nullptr;
        uint32_t plainLength = 0;
        hr = cb->DecryptSafeContents(params, eci.encryptedContent.data,
                                     static_cast<uint32_t>(eci.encryptedContent.length), &plain,
                                     &plainLength);
        // A callback that succeeds with no plaintext leaves eci untouched and decrypted at 0, and
        // ReadSafe then skips the part.
        if (SUCCEEDED(hr) && plain && plainLength) {
            hr = SetByteBuffer(&eci.plainContent, plain, plainLength);
            if (SUCCEEDED(hr))
                hr = CreatePduByNumber(m_ctx.get(), 245, &m_out, &eci.inner, &eci.innerAppType);
            if (SUCCEEDED(hr))
                hr = eci.inner->DecodeBytes(m_ctx.get(), eci.plainContent.data,
                                            static_cast<uint32_t>(eci.plainContent.length), 1);
            if (SUCCEEDED(hr))
                eci.decrypted = 1;
            else
                eci.Reset();
        }
        // The callback's buffer is wiped and freed on every path. Parameters are always freed too.
        WipeFree(plain, plainLength);
        FreePbeParams(params);
        return FAILED(hr) ? hr : S_OK;
    }

    // Collects the bag's friendly name and local key id (the first value of each), passes them and
    // a copy of the ciphertext to the callback, and decodes the plaintext as the key's
    // PrivateKeyInfo. An absent or empty key returns S_OK untouched.
    HRESULT DecryptKey(iP12ApiCallback* cb, CP12SafeBag* bag) {
        auto* key = dynamic_cast<CP8EncryptedPrivateKeyInfo*>(bag->bagValue);
        if (!key || key->encryptedData.length == 0)
            return S_OK;
        P12PbeParams* params = nullptr;
        HRESULT hr = MakeParams(key->encryptionAlgorithm, L"KeyContent", &params);
        if (FAILED(hr))
            return hr;
        P12KeyAttributes attributes = {nullptr, nullptr};
        CountedString encrypted = CountedStringAllocBytes(
            key->encryptedData.data, static_cast<size_t>(key->encryptedData.length));
        if (!encrypted)
            hr = E_OUTOFMEMORY;
        for (uint32_t i = 0; SUCCEEDED(hr) && i < bag->attributes.count; ++i) {
            CP12Attribute* a = bag->attributes.items[i];
            // Attributes without values are skipped, as are those of any other type.
            if (a->values.count == 0)
                continue;
            CountedString copy = nullptr;
            CountedString* slot = nullptr;
            if (a->attrType == kAttrFriendlyName) {
                auto* name = dynamic_cast<CP9FriendlyName*>(a->values.items[0]);
                if (!name || !name->text)
                    continue;
                copy = CountedStringAllocLen(name->text, CountedStringLen(name->text));
                slot = &attributes.friendlyName;
            } else if (a->attrType == kAttrLocalKeyId) {
                auto* id = dynamic_cast<CP9LocalKeyId*>(a->values.items[0]);
                if (!id)
                    continue;
                static const uint8_t kNothing = 0;
                copy = CountedStringAllocBytes(id->value.data ? id->value.data : &kNothing,
                                               static_cast<size_t>(id->value.length));
                slot = &attributes.localKeyId;
            } else {
                continue;
            }
            if (!copy) {
                hr = E_OUTOFMEMORY;
                break;
            }
            // A later attribute of the same type replaces an earlier one, and the earlier copy is
            // freed.
            CountedStringFree(*slot);
            *slot = copy;
        }
        uint8_t* plain = nullptr;
        uint32_t plainLength = 0;
        if (SUCCEEDED(hr))
            hr = cb->DecryptKey(params, &attributes, encrypted, CountedStringByteLen(encrypted),
                                &plain, &plainLength);
        // A successful decipher that returns no plaintext leaves hasPrivateKeyInfo at 0. ReadBag
        // still counts the key as found, but GetRsaKeys skips it.
        if (SUCCEEDED(hr) && plain && plainLength) {
            AsnOpenType record = {228, plainLength, plain, nullptr};
            hr = key->privateKeyInfo.DecodeOpenType(m_ctx.get(), &record, 1);
            if (SUCCEEDED(hr))
                key->hasPrivateKeyInfo = 1;
            else
                key->privateKeyInfo.Reset();
        }
        // All temporaries are released on every path; the plaintext is wiped before it is freed.
        WipeFree(plain, plainLength);
        CountedStringFree(encrypted);
        CountedStringFree(attributes.friendlyName);
        CountedStringFree(attributes.localKeyId);
        FreePbeParams(params);
        return FAILED(hr) ? hr : S_OK;
    }

    // Not owned; set by SetEncodedRef and read on each CheckEncoding and Import.
    CountedString* m_holder = nullptr;
    // Opened on the first Import and reused by every later decode, including the inner
    // SafeContents and key decodes.
    AsnContextHolder m_ctx;
    // Trace sink for this object's messages; the constructor also hands it to m_pfx.
    CVQOut_Traces m_out;
    // The decoded PFX, reset at the start of each Import and on a failed Finish.
    CP12Pfx m_pfx;
    // Set only by a successful Import and cleared by SetEncodedRef; the getters check it.
    int m_imported = 0;
};

} // namespace

// Creates the reader behind iP12Api; a null out pointer is refused before anything is created.
HRESULT CreateP12Api(iP12Api** out) {
    if (!out)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CP12Api>::CreateInstance(IID_iP12Api,
                                                          reinterpret_cast<void**>(out));
}

// Creates the built-in callback for whatever interface the caller names; Import asks for
// iP12ApiCallback.
HRESULT CreateP12ApiCallback(const IID& iid, void** out) {
    if (!out)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<_CP12ApiCallback>::CreateInstance(iid, out);
}

// Wipes and frees the eight parts of each of the count entries, then frees the array. With a null
// array the loop does not run and only free(nullptr) is called.
void FreeRsaKeyParts(RsaPrivateKeyParts* keys, uint32_t count) {
    for (uint32_t i = 0; keys && i < count; ++i) {
        CountedString* parts[8] = {&keys[i].modulus,         &keys[i].publicExponent,
                                   &keys[i].privateExponent, &keys[i].prime1,
                                   &keys[i].prime2,          &keys[i].exponent1,
                                   &keys[i].exponent2,       &keys[i].coefficient};
        for (CountedString* p : parts)
            PkiWipeCounted(*p);
    }
    free(keys);
}
