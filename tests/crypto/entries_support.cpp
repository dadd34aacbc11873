/*
 * Implements the shared entry-test helpers. A global test environment, registered during static
 * initialisation, starts the module into g_table and owns the working directory. The other helpers
 * call through that table or through OpenSSL's EVP ciphers. Failures are reported with EXPECT, so
 * a helper hands back a zero or empty value and the test carries on.
 */
#include "tests/crypto/entries_support.h"

#include <cstdlib>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "config/registry.h"
#include "runtime/status.h"
#include "runtime/sysconf.h"
#include "tests/support/module_environment.h"

namespace entrytest {

CryptoFunctionList g_table;

namespace {

// Registration runs before main starts the tests, and gtest takes ownership of the environment;
// the pointer is kept only to reach its directory.
vyntest::ModuleEnvironment* const g_environment = static_cast<vyntest::ModuleEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new vyntest::ModuleEnvironment(&g_table)));

} // namespace

vyntest::TempDir& WorkDir() {
    return g_environment->Dir();
}

Bytes Pattern(size_t length, uint8_t seed) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 29 + (i >> 7));
    return bytes;
}

uint64_t ImportSecret(uint32_t keyType, const Bytes& key) {
    uint64_t handle = 0;
    EXPECT_EQ(g_table.CryptImportKey(keyType, key.data(), Len(key), &handle), S_OK);
    return handle;
}

uint32_t ObjectCount() {
    uint32_t count = 0;
    EXPECT_EQ(g_table.CryptGetObjectCount(&count), S_OK);
    return count;
}

Bytes EvpCipher(const std::string& name, const Bytes& key, const Bytes& iv, const Bytes& input,
                bool encrypt, bool padding) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The 64 spare bytes leave room for what padding or key wrapping adds beyond the input length.
    Bytes out(input.size() + 64);
    int length = 0, tail = 0;
    bool ok = cipher && ctx;
    // OpenSSL's key-wrap ciphers refuse to initialise through the EVP cipher context unless this
    // flag is set.
    if (ok && name.find("wrap") != std::string::npos)
        EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Without a CTS name the list is only an end marker; cs3 must outlive the init call because
    // the parameter points at it.
    OSSL_PARAM params[2] = {OSSL_PARAM_END, OSSL_PARAM_END};
    char cs3[] = "CS3";
    if (name.find("CTS") != std::string::npos)
        params[0] = OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, cs3, 0);
    // An empty IV is passed as null, as for the ECB ciphers that take none.
    ok = ok && EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(),
                                  encrypt ? 1 : 0, params) == 1;
    if (ok)
        EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    ok = ok && EVP_CipherUpdate(ctx, out.data(), &length, input.data(),
                                static_cast<int>(input.size())) == 1;
    // Each step runs only if the one before it succeeded; Final writes after the Update bytes, so
    // length + tail is the whole output.
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + length, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_TRUE(ok) << "OpenSSL " << name;
    if (!ok)
        return {};
    out.resize(static_cast<size_t>(length + tail));
    return out;
}

Bytes EvpEcbBlock(const std::string& ecbName, const Bytes& key, const Bytes& block) {
    return EvpCipher(ecbName, key, {}, block, true);
}

} // namespace entrytest
