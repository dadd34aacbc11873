// Trust evaluations per second for a depth-3 chain (root, intermediate,
// end certificate; RSA-2048, SHA-256): our configured trust engine (the root
// trusted by the TrustedCertificates policy, the intermediate handed in as an
// additional certificate) against OpenSSL's X509_verify_cert with the root in
// an X509_STORE and the intermediate as an untrusted certificate. Both start
// from the end certificate's DER each time. The chain is made in memory with
// OpenSSL's API. Our evaluation also prepares its working store each time
// (a fresh memory store whose policy folders are filled from the policies).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "bench/ratio_reporter.h"
#include "config/settings.h"
#include "cryptoservice/cryptoservice.h"
#include "pki/certstoreroot.h"
#include "pki/trust.h"
#include "runtime/strings.h"
#include "runtime/textformats.h"
#include "tests/support/private_hives.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Adds one X509v3 extension written in OpenSSL's config-text form. The issuer is set as the
// context's issuer so that "keyid" can copy the issuer's subject key identifier, and "hash"
// derives the identifier from the subject's public key. The context has no config database, so
// values cannot refer to config sections.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Builds and signs a v3 certificate valid from one day ago for ten years (86400 * 3650 seconds). A
// null issuer makes it self-signed: its issuer name is its own subject, and the caller must pass
// its own key as issuerKey. The ca flag chooses the basic constraints and the key usage.
X509* MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
               long serial) {
    X509* cert = X509_new();
    // The version field is zero-based, so 2 means X.509 v3, which the extensions below need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starting a day back means the certificate is already valid when it is evaluated, even with a
    // slightly skewed clock.
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 3650);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : cert;
    AddExtension(cert, signer, NID_basic_constraints,
                 ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(cert, signer, NID_key_usage,
                 ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    AddExtension(cert, signer, NID_subject_key_identifier, "hash");
    // Only an issued certificate gets an authority key identifier; its issuer received a subject
    // key identifier when it was made, so "keyid" has one to copy.
    if (issuer != nullptr)
        AddExtension(cert, signer, NID_authority_key_identifier, "keyid");
    // Signing comes last because the signature covers every field and extension added above.
    X509_sign(cert, issuerKey, EVP_sha256());
    return cert;
}

// With a null output pointer, i2d_X509 allocates the buffer itself; the bytes are copied into the
// vector and the buffer is released with OPENSSL_free.
Bytes DerOf(X509* cert) {
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert, &out);
    Bytes der(out, out + length);
    OPENSSL_free(out);
    return der;
}

// Keeps the X509 objects for the OpenSSL store and stack, and the DER bytes for our engine and the
// trusted-certificates setting.
struct Chain {
    X509 *root, *inter, *leaf;
    Bytes rootDer, interDer, leafDer;
};

// The chain is built only once, on the first call. main reads rootDer before the benchmarks run,
// so generating the three RSA-2048 keys is never timed.
const Chain& TheChain() {
    static Chain chain = [] {
        Chain c;
        EVP_PKEY* rootKey = EVP_RSA_gen(2048);
        EVP_PKEY* interKey = EVP_RSA_gen(2048);
        EVP_PKEY* leafKey = EVP_RSA_gen(2048);
        c.root = MakeCert("Bench Root", rootKey, nullptr, rootKey, true, 1);
        c.inter = MakeCert("Bench Intermediate", interKey, c.root, rootKey, true, 2);
        c.leaf = MakeCert("Bench End", leafKey, c.inter, interKey, false, 3);
        c.rootDer = DerOf(c.root);
        c.interDer = DerOf(c.inter);
        c.leafDer = DerOf(c.leaf);
        // The certificates keep their own reference to their public keys, so the key pairs can be
        // freed once signing is done.
        EVP_PKEY_free(rootKey);
        EVP_PKEY_free(interKey);
        EVP_PKEY_free(leafKey);
        return c;
    }();
    return chain;
}

// The caller frees the result with CountedStringFree, as Ours_TrustDepth3 does.
CountedString Counted(const Bytes& bytes) {
    return CountedStringAllocBytes(bytes.data(), bytes.size());
}

// The engine and its intermediate certificate are set up once, outside the timed loop, so each
// iteration is a single Evaluate of the end certificate's DER.
void Ours_TrustDepth3(benchmark::State& state) {
    const Chain& chain = TheChain();
    iVQTrust* trust = nullptr;
    if (FAILED(CreateConfiguredTrust(&trust, kTrustFlagStrict | kTrustFlagNoEkuCheck,
                                     kSettingRestrictCertExtendedKeyUsage))) {
        state.SkipWithError("no trust engine");
        return;
    }
    CountedString inter = Counted(chain.interDer);
    trust->AddAdditionalCertificate(inter);
    CountedString leaf = Counted(chain.leafDer);
    for (auto _ : state) {
        iVQTrustResult* result = nullptr;
        // errors starts at nonzero, so the check below passes only when the engine actually
        // reports zero errors.
        uint32_t level = 0, errors = 1;
        if (FAILED(trust->Evaluate(leaf, nullptr, &result, FALSE)) ||
            FAILED(result->GetTrustLevel(&level)) || FAILED(result->GetErrors(&errors)) ||
            errors != 0) {
            state.SkipWithError("the chain did not evaluate as trusted");
            if (result != nullptr)
                result->Release();
            break;
        }
        // Keeps the trust level observable so the evaluation is not optimised away.
        benchmark::DoNotOptimize(level);
        result->Release();
    }
    // Turns the iteration count into the evaluations-per-second figure.
    state.SetItemsProcessed(state.iterations());
    CountedStringFree(leaf);
    CountedStringFree(inter);
    trust->Release();
}

// The store and the untrusted stack are built once; each iteration parses the end certificate and
// uses a new verify context, so both sides start from the DER.
void OpenSsl_TrustDepth3(benchmark::State& state) {
    const Chain& chain = TheChain();
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, chain.root);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, chain.inter);
    for (auto _ : state) {
        const unsigned char* p = chain.leafDer.data();
        X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(chain.leafDer.size()));
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf, untrusted);
        const int ok = X509_verify_cert(ctx);
        if (ok != 1) {
            state.SkipWithError("openssl did not verify the chain");
            X509_STORE_CTX_free(ctx);
            X509_free(leaf);
            break;
        }
        X509_STORE_CTX_free(ctx);
        X509_free(leaf);
    }
    state.SetItemsProcessed(state.iterations());
    // sk_X509_free frees only the stack, and the store holds its own reference to the root; the
    // certificates themselves stay with the static chain.
    sk_X509_free(untrusted);
    X509_STORE_free(store);
}

BENCHMARK(Ours_TrustDepth3)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSsl_TrustDepth3)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vynbench::PrintProcessors();
    // A private machine configuration, home and certificate-store root; the
    // verifying crypto service's power listener pointed at no bus.
    vyntest::TempDir dir;
    vyntest::ScopedPrivateHives hives(dir.path());
    vyntest::ScopedEnv env;
    env.Set("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str());
    vyntest::ScopedSettingsOverride settings;
    settings.Unfix(kSettingTrustedCertificates);
    const Bytes& root = TheChain().rootDer;
    // Base64 needs 4 characters per started 3-byte group, for example 800 bytes give 4 * 267 =
    // 1068. The string is then trimmed to the length Base64Encode returns.
    std::string base64(4 * ((root.size() + 2) / 3), '\0');
    base64.resize(Base64Encode(root.data(), root.size(), &base64[0]));
    const std::string value = "{content=" + base64 + "}";
    settings.AddListItem(kSettingTrustedCertificates, L"bench root",
                         std::wstring(value.begin(), value.end()).c_str());
    const std::string storeDir = dir.file("stores");
    if (!hives.ok() ||
        FAILED(InitCertStoreRoot(std::wstring(storeDir.begin(), storeDir.end()).c_str(), L"x"))) {
        fprintf(stderr, "cannot set up the private configuration\n");
        return 1;
    }
    // The factory is set before any benchmark runs, since Ours_TrustDepth3 builds its engine with
    // CreateConfiguredTrust.
    SetTrustServiceFactory(CreateVynCAChecked);

    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("OpenSsl_", "X509_verify_cert", 12);
    // Pairs with InitCertStoreRoot and runs after every benchmark has finished.
    FreeCertStoreRoot();
    benchmark::Shutdown();
    return 0;
}
