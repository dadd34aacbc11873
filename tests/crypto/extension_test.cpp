// The crypto extension adapter over real loadable modules built for the
// tests: which files it agrees to load, how the two function lists are found
// and checked, what installing registers (cipher 8 and the "CryExt"
// generator), the status mapping, and that removal waits for live keys and
// generator states.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto/descriptors.h"
#include "crypto/internal/extension.h"
#include "crypto/internal/keyregistry.h"
#include "crypto/random.h"
#include "runtime/status.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {
using vyntest::Wide;

using Bytes = std::vector<uint8_t>;

// Copies a built module into the directory as name + ".so"; returns the base path.
std::string Install(const vyntest::TempDir& dir, const char* module, const std::string& name) {
    // The copy gets mode 0755 so that neither group nor others can write it, which the loader
    // checks. The base returned has no ".so", matching how LoadCryptoExtensionLibrary is called.
    std::ifstream in(module, std::ios::binary);
    const std::string path = dir.file(name + ".so");
    std::ofstream out(path, std::ios::binary);
    out << in.rdbuf();
    out.close();
    chmod(path.c_str(), 0755);
    return dir.file(name);
}

// Loads a module variant and resolves both lists; the library stays open
// until the holder goes.
struct Loaded {
    void* library = nullptr;
    const void* cipher = nullptr;
    const void* random = nullptr;
    // Both statuses start as E_FAIL, so a load that fails leaves both lists null and both statuses
    // failing.
    HRESULT cipherStatus = E_FAIL;
    HRESULT randomStatus = E_FAIL;
    Loaded(const vyntest::TempDir& dir, const char* module, const std::string& name) {
        const std::string base = Install(dir, module, name);
        // When loading fails, library stays null and neither list is resolved.
        if (FAILED(LoadCryptoExtensionLibrary(Wide(base).c_str(), &library)))
            return;
        // Each list is looked up under a plain and a decorated entry name against a minimum size.
        // A list shorter than the minimum comes back null while the status can still be S_OK, as
        // the short-cipher case below expects.
        cipherStatus =
            ResolveCryptoExtensionList(library, kCryExtCipherEntry, kCryExtCipherEntryDecorated,
                                       kCryExtCipherListMinimum, &cipher);
        randomStatus =
            ResolveCryptoExtensionList(library, kCryExtRandomEntry, kCryExtRandomEntryDecorated,
                                       kCryExtRandomListMinimum, &random);
    }
    ~Loaded() {
        if (library)
            CloseCryptoExtensionLibrary(library);
    }
    // Either list may be null. Both null gives E_INVALIDARG, and a generator list alone still
    // installs, as RandomOnlyLeavesCipherUnregistered shows.
    HRESULT install() const {
        return InstallCryptoExtension(static_cast<const CryExtCipherFunctionList*>(cipher),
                                      static_cast<const CryExtRandomFunctionList*>(random));
    }
};

TEST(CryptoExtension, LoadsOnlyFilesNobodyElseCanChange) {
    vyntest::TempDir dir;
    const std::string good = Install(dir, TEST_EXTENSION_FULL, "good");
    void* library = nullptr;
    ASSERT_EQ(LoadCryptoExtensionLibrary(Wide(good).c_str(), &library), S_OK);
    EXPECT_EQ(CloseCryptoExtensionLibrary(library), S_OK);

    // A group-writable copy, a directory others may write to, and a link that
    // leads into that directory.
    const std::string groupWritable = Install(dir, TEST_EXTENSION_FULL, "groupwritable");
    // Only the group write bit differs from the good copy, and that alone must make the loader
    // refuse the file.
    chmod((groupWritable + ".so").c_str(), 0775);
    const std::string open = dir.file("open");
    mkdir(open.c_str(), 0777);
    // mkdir's mode is reduced by the umask, so chmod sets 0777 explicitly.
    chmod(open.c_str(), 0777);
    {
        std::ifstream in(TEST_EXTENSION_FULL, std::ios::binary);
        std::ofstream out(open + "/ext.so", std::ios::binary);
        out << in.rdbuf();
    }
    chmod((open + "/ext.so").c_str(), 0755);
    // The link itself lies in the protected directory, so its refusal depends on where it leads.
    ASSERT_EQ(symlink((open + "/ext.so").c_str(), dir.file("linked.so").c_str()), 0);

    const struct {
        std::string base;
        HRESULT expected;
    } cases[] = {
        {"good", E_BAD_PATHNAME}, // relative
        {groupWritable, E_DENIED},
        {open + "/ext", E_DENIED},
        {dir.file("linked"), E_DENIED},
        {dir.path(), E_DENIED}, // "<dir>.so" is no file: resolution fails first
        {dir.file("missing"), E_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        library = nullptr;
        const HRESULT hr = LoadCryptoExtensionLibrary(Wide(c.base).c_str(), &library);
        // The directory case only has to fail; its exact status is not pinned down.
        if (c.base == dir.path())
            EXPECT_TRUE(FAILED(hr)) << c.base;
        else
            EXPECT_EQ(hr, c.expected) << c.base;
        // On every refusal the out pointer must stay null.
        EXPECT_EQ(library, nullptr) << c.base;
    }
    // Not a library at all: the loader's refusal.
    const std::string text = dir.write("text.so", "not an ELF file");
    chmod(text.c_str(), 0644);
    // This file passes the permission checks with 0644, so the refusal comes from the loader step
    // as E_FAIL.
    EXPECT_EQ(LoadCryptoExtensionLibrary(Wide(dir.file("text")).c_str(), &library), E_FAIL);
    EXPECT_EQ(LoadCryptoExtensionLibrary(nullptr, &library), E_INVALIDARG);
}

TEST(CryptoExtension, ListsAreFoundAndChecked) {
    vyntest::TempDir dir;
    const struct {
        const char* module;
        bool cipher;
        bool random;
    } cases[] = {
        {TEST_EXTENSION_FULL, true, true},
        {TEST_EXTENSION_RANDOM_ONLY, false, true},
        {TEST_EXTENSION_SHORT_CIPHER, false, true}, // a cipher list of 56 bytes
    };
    int n = 0;
    for (const auto& c : cases) {
        Loaded loaded(dir, c.module, "variant" + std::to_string(n++));
        ASSERT_NE(loaded.library, nullptr) << c.module;
        EXPECT_EQ(loaded.cipher != nullptr, c.cipher) << c.module;
        EXPECT_EQ(loaded.random != nullptr, c.random) << c.module;
        EXPECT_EQ(loaded.randomStatus, S_OK);
        if (c.module == std::string(TEST_EXTENSION_RANDOM_ONLY))
            EXPECT_TRUE(FAILED(loaded.cipherStatus));
        else
            EXPECT_EQ(loaded.cipherStatus, S_OK);
    }
    // Both lists null is an argument error, and removal before any install reports not
    // initialised.
    EXPECT_EQ(InstallCryptoExtension(nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(RemoveCryptoExtension(), E_NOT_INITIALIZED);
}

TEST(CryptoExtension, CipherAndGeneratorThroughTheCore) {
    vyntest::TempDir dir;
    Loaded loaded(dir, TEST_EXTENSION_FULL, "full");
    ASSERT_NE(loaded.cipher, nullptr);
    ASSERT_EQ(loaded.install(), S_OK);
    // A second install of the same lists only raises a count. That is why the removal below needs
    // two calls.
    EXPECT_EQ(loaded.install(), S_FALSE); // counted only

    const CipherDescriptor* cipher = nullptr;
    // The installed cipher is reached under CRYPTO_ALG_SYMEXT and carries no known answers.
    ASSERT_EQ(GetCipherDescriptor(CRYPTO_ALG_SYMEXT, &cipher), S_OK);
    ASSERT_NE(cipher, nullptr);
    EXPECT_EQ(cipher->kind, CRYPTO_KIND_BLOCK_CIPHER);
    EXPECT_EQ(cipher->knownAnswers, nullptr);
    EXPECT_EQ(cipher->blockSize(), 16u);
    // Key-length refusals of the library (its status 3) reach the module's check.
    EXPECT_EQ(CryptCheckKeyLength(CRYPTO_KEYTYPE_SYMEXT, 32), S_OK);
    EXPECT_EQ(CryptCheckKeyLength(CRYPTO_KEYTYPE_SYMEXT, 24), E_VQ_CRYPTO_KEYLEN_INVALID);
    void* key = nullptr;
    const Bytes keyBytes(16, 0x42);
    // The module's key-length refusal reaches key creation as KEYLEN, matching the 24-byte refusal
    // of CryptCheckKeyLength above.
    EXPECT_EQ(cipher->keyClass->create(nullptr, nullptr, keyBytes.data(), 24, &key),
              CryptoResult::KEYLEN);
    ASSERT_EQ(cipher->keyClass->create(nullptr, nullptr, keyBytes.data(), 16, &key),
              CryptoResult::OK);
    EXPECT_EQ(cipher->keyClass->keyLength(key), 16u);
    Bytes plain(16), encrypted(16), decrypted(16);
    for (int i = 0; i < 16; ++i)
        plain[i] = static_cast<uint8_t>(i * 17);
    EXPECT_EQ(cipher->encrypt(key, plain.data(), encrypted.data(), 16), CryptoResult::OK);
    EXPECT_NE(encrypted, plain);
    EXPECT_EQ(cipher->decrypt(key, encrypted.data(), decrypted.data(), 16), CryptoResult::OK);
    EXPECT_EQ(decrypted, plain);

    const RandomDescriptor* random = GetExternalRandomDescriptor();
    ASSERT_NE(random, nullptr);
    EXPECT_STREQ(random->name, "CryExt");
    const Bytes entropy(32, 7);
    RandomGeneratorObject* generator = nullptr;
    // The same call with 2 in place of 1 in the third argument is refused with ARG.
    EXPECT_EQ(CreateRandomGenerator(random, nullptr, 2, entropy.data(), 32, nullptr, 0, &generator),
              CryptoResult::ARG);
    ASSERT_EQ(CreateRandomGenerator(random, nullptr, 1, entropy.data(), 32, nullptr, 0, &generator),
              CryptoResult::OK);
    Bytes out(40);
    EXPECT_EQ(GenerateRandom(generator, nullptr, 0, 40, out.data()), CryptoResult::OK);
    // A non-zero buffer only shows that bytes were written.
    EXPECT_NE(out, Bytes(40, 0));
    EXPECT_EQ(GenerateRandom(generator, nullptr, 0, 4, nullptr), CryptoResult::ARG); // status 5
    // The key and the generator state are the two live handles counted against the extension.
    EXPECT_EQ(CryptoExtensionLiveHandles(), 2);

    // The first removal only counts; the last waits for the key and the state.
    EXPECT_EQ(RemoveCryptoExtension(), S_FALSE);
    // While a key or generator state is live, the last removal answers E_BUSY and the extension
    // stays registered, as the descriptor check shows.
    EXPECT_EQ(RemoveCryptoExtension(), E_BUSY);
    EXPECT_NE(GetExternalRandomDescriptor(), nullptr);
    cipher->keyClass->free(nullptr, key);
    EXPECT_EQ(RemoveCryptoExtension(), E_BUSY);
    FreeRandomGenerator(generator);
    EXPECT_EQ(CryptoExtensionLiveHandles(), 0);
    // Removal succeeds only once the count is zero, and then both the generator and the cipher are
    // unregistered.
    EXPECT_EQ(RemoveCryptoExtension(), S_OK);
    EXPECT_EQ(GetExternalRandomDescriptor(), nullptr);
    // Presetting a non-null value proves that GetCipherDescriptor writes null for the removed
    // cipher while still returning S_OK.
    cipher = reinterpret_cast<const CipherDescriptor*>(1);
    EXPECT_EQ(GetCipherDescriptor(CRYPTO_ALG_SYMEXT, &cipher), S_OK);
    EXPECT_EQ(cipher, nullptr);
    EXPECT_EQ(RemoveCryptoExtension(), E_NOT_INITIALIZED);
}

TEST(CryptoExtension, RandomOnlyLeavesCipherUnregistered) {
    vyntest::TempDir dir;
    Loaded loaded(dir, TEST_EXTENSION_RANDOM_ONLY, "rnd");
    ASSERT_EQ(loaded.install(), S_OK);
    EXPECT_NE(GetExternalRandomDescriptor(), nullptr);
    const SymKeyClass* keyClass = nullptr;
    // Without a cipher list, no key class is registered for the extension algorithm, so the lookup
    // answers E_VQ_CRYPTO_MECH_INVALID.
    EXPECT_EQ(GetSymKeyClass(CRYPTO_ALG_SYMEXT, &keyClass), E_VQ_CRYPTO_MECH_INVALID);
    // With one install and no live handles, a single removal succeeds at once.
    EXPECT_EQ(RemoveCryptoExtension(), S_OK);
}

} // namespace
