// PKCS#12 import: our reader (MAC check, decryption of the certificate and
// key bags, RSA key split) against OpenSSL's d2i_PKCS12 + PKCS12_parse on the
// same legacy file (3DES bags, SHA-1 MAC), at 2,048 and 100,000 iterations.
// The files are made in memory by OpenSSL's PKCS12_create.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "bench/ratio_reporter.h"
#include "pki/p12api.h"
#include "runtime/strings.h"

namespace {

// Used to protect the file and to parse it in the OpenSSL benchmark. The wide literal in Ours must
// spell the same password.
const char* kPassword = "benchpass";

// Makes a new 2048-bit RSA key and a self-signed certificate with issuer equal to subject, valid
// for 86,400 seconds. X509_set_version takes 2 to mean version 3.
std::vector<uint8_t> MakePfx(int iterations) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    // Both bags use 3DES with the given iteration count. The MAC is then set again with SHA-1 and
    // the same count.
    PKCS12* p12 = PKCS12_create(kPassword, "bench", key, cert, nullptr,
                                NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                NID_pbe_WithSHA1And3_Key_TripleDES_CBC, iterations, -1, 0);
    PKCS12_set_mac(p12, kPassword, -1, nullptr, 0, iterations, EVP_sha1());
    unsigned char* der = nullptr;
    int length = i2d_PKCS12(p12, &der);
    // A length of zero or less yields an empty vector.
    std::vector<uint8_t> out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    PKCS12_free(p12);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// Each file is built on first use, before any timed loop, so key generation stays out of the
// timings. Any count other than 2048 returns the 100,000-iteration file.
const std::vector<uint8_t>& File(int iterations) {
    static std::vector<uint8_t> f2048 = MakePfx(2048);
    static std::vector<uint8_t> f100000 = MakePfx(100000);
    return iterations == 2048 ? f2048 : f100000;
}

void Ours(benchmark::State& state, int iterations) {
    const std::vector<uint8_t>& file = File(iterations);
    // The file goes into a CountedString once, outside the loop, and is freed after it.
    CountedString holder = CountedStringAllocBytes(file.data(), file.size());
    for (auto _ : state) {
        iP12Api* api = nullptr;
        // A fresh reader is created for each iteration and released at its end, so every import
        // starts from the same state.
        CreateP12Api(&api);
        api->SetEncodedRef(&holder);
        if (FAILED(api->Import(nullptr, L"benchpass")))
            state.SkipWithError("import failed");
        RsaPrivateKeyParts* keys = nullptr;
        uint32_t keyCount = 0;
        api->GetRsaKeys(&keys, &keyCount);
        CountedString* certs = nullptr;
        uint32_t certCount = 0;
        api->GetCertificates(&certs, &certCount);
        // The file holds exactly one key and one certificate, so any other count means the import
        // went wrong.
        if (keyCount != 1 || certCount != 1)
            state.SkipWithError("wrong content");
        // Frees what the getters returned: the key parts, each certificate, and the certificate
        // array.
        FreeRsaKeyParts(keys, keyCount);
        for (uint32_t i = 0; i < certCount; ++i)
            CountedStringFree(certs[i]);
        free(certs);
        api->Release();
    }
    CountedStringFree(holder);
}

void OpenSsl(benchmark::State& state, int iterations) {
    const std::vector<uint8_t>& file = File(iterations);
    for (auto _ : state) {
        // d2i_PKCS12 advances the pointer, so it is reset to the start on every iteration.
        const unsigned char* p = file.data();
        PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(file.size()));
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        // A parse failure skips the benchmark with an error. The frees still run on whatever was
        // filled in.
        if (!p12 || !PKCS12_parse(p12, kPassword, &key, &cert, nullptr))
            state.SkipWithError("PKCS12_parse failed");
        EVP_PKEY_free(key);
        X509_free(cert);
        PKCS12_free(p12);
    }
}

void Ours_Import2048(benchmark::State& state) {
    Ours(state, 2048);
}
void Ours_Import100000(benchmark::State& state) {
    Ours(state, 100000);
}
void OpenSsl_Import2048(benchmark::State& state) {
    OpenSsl(state, 2048);
}
void OpenSsl_Import100000(benchmark::State& state) {
    OpenSsl(state, 100000);
}
BENCHMARK(Ours_Import2048)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSsl_Import2048)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_Import100000)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSsl_Import100000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("OpenSsl_", "PKCS12_parse", 12);
    benchmark::Shutdown();
    return 0;
}
