// A private SoftHSM token store for one test: a softhsm2.conf and a token
// directory inside a temporary directory, named to the library and to the
// outside tools through SOFTHSM2_CONF for as long as the holder lives. Tokens
// are made with softhsm2-util, keys imported with it, certificates written
// with pkcs11-tool (OpenSC), exactly as an administrator would.
#pragma once

#include <string>
#include <vector>

#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"

namespace vyntest {

// The SoftHSM PKCS #11 library.
inline const char* kSoftHsmLibrary = "/usr/lib/softhsm/libsofthsm2.so";

// The path of p11-kit's trust module as its package lists it, or empty.
std::string P11KitTrustModule();

class SoftHsm {
public:
    SoftHsm();
    SoftHsm(const SoftHsm&) = delete;
    SoftHsm& operator=(const SoftHsm&) = delete;

    // Empty when the library and its tools are there; otherwise what is
    // missing, for GTEST_SKIP.
    std::string Missing() const;

    // Initialises a token in the first free slot; the library's slot id it
    // was reassigned to, or 0 on failure.
    unsigned long InitToken(const std::string& label, const std::string& userPin,
                            const std::string& soPin = "5678");

    struct Key {
        std::string keyPem;         // the PKCS #8 private key (PEM file)
        std::string certificateDer; // the self-signed certificate (DER file), empty without
    };
    // Makes an RSA key with openssl and imports it into the token with the
    // label and the hexadecimal id; with a subject, a self-signed certificate
    // with that subject (e.g. "/CN=Alpha") is written beside it under the
    // same id. False on any failure.
    // certOptions are added to `openssl req -x509` (e.g. "-addext" and an
    // extension: the default certificate is a CA certificate).
    bool ImportKey(const std::string& tokenLabel, const std::string& userPin,
                   const std::string& keyLabel, const std::string& idHex,
                   const std::string& subject, Key* key, int bits = 2048,
                   const std::vector<std::string>& certOptions = {});

    // A self-signed certificate of a PEM key, as DER in the store's
    // directory; its path, or empty on failure.
    std::string MakeCertificate(const std::string& keyPem, const std::string& subject,
                                const std::vector<std::string>& certOptions = {});
    // Writes a DER certificate onto a token under the hexadecimal id.
    bool WriteCertificate(const std::string& tokenLabel, const std::string& userPin,
                          const std::string& der, const std::string& idHex,
                          const std::string& label);

    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    ScopedEnv env_;
    int keys_ = 0;
    int certificates_ = 0;
};

// One slot as `softhsm2-util --show-slots` lists it.
struct ShownSlot {
    unsigned long id = 0;
    std::string label; // trailing blanks removed
};
std::vector<ShownSlot> SoftHsmShowSlots();

// The token labels that `pkcs11-tool -L` lists for a module, in slot order
// (empty for a slot without an initialised token).
std::vector<std::string> Pkcs11ToolLabels(const std::string& module);

} // namespace vyntest
