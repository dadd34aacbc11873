// Credential protection and cache: the old form rebuilt with the openssl
// command line for secrets of every tail length and read as an outside
// program made it, the sealed form opened by python's cryptography AES-GCM
// with the user's key file, the key file's modes checked with stat and its
// refusals (links, open modes, another user's key), the refusals of a changed
// or short value, the credential key setting, the cache under case changes,
// callbacks and threads, the sign-in error rule and the domain aliases read
// from their reserved values.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "net/credentials.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace {

// Every case of this program runs with HOME in a private directory, so that
// the user's credential key is made there and nowhere else.
class PrivateHomeEnvironment : public testing::Environment {
public:
    // The temporary directory is made before the override so that HOME can be set to its path;
    // every case that makes no home of its own seals under a key kept in this directory.
    void SetUp() override {
        dir_ = std::make_unique<vyntest::TempDir>();
        env_ = std::make_unique<vyntest::ScopedEnv>();
        env_->Set("HOME", dir_->path().c_str());
    }
    // The override is dropped before the directory, the reverse of SetUp, so HOME no longer names
    // the directory by the time it is removed.
    void TearDown() override {
        env_.reset();
        dir_.reset();
    }

private:
    std::unique_ptr<vyntest::TempDir> dir_;
    std::unique_ptr<vyntest::ScopedEnv> env_;
};
// gtest takes ownership of the environment and runs its SetUp before the first case and its
// TearDown after the last; the constant exists only so that the registration runs during static
// initialisation.
testing::Environment* const kPrivateHome =
    testing::AddGlobalTestEnvironment(new PrivateHomeEnvironment);

// Owns one CountedString and frees it at scope end, so each output of the functions under test is
// released even when an ASSERT returns early. bytes() copies by byte length, not character count,
// so wide text compares byte for byte: L"pw" gives 8 bytes, as the sealed-size check later
// expects.
struct Counted {
    CountedString p = nullptr;
    ~Counted() { CountedStringFree(p); }
    std::string bytes() const {
        return std::string(reinterpret_cast<const char*>(p), CountedStringByteLen(p));
    }
};

// Wraps any bytes, valid or not, in a new CountedString, which lets the tests hand altered, cut or
// hand-built forms to the unprotect calls; the caller owns the result, normally through Counted.
CountedString FromBytes(const std::string& bytes) {
    return CountedStringAllocBytes(bytes.data(), bytes.size());
}

// Two lower-case digits per byte, high nibble first, so byte 0xAB becomes "ab"; this is the form
// openssl's -K and -iv and python's bytes.fromhex read, and comparing binary results as hex makes
// a failed expectation readable.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Writes the input to in.bin in dir, replacing the previous call's file, and runs openssl enc with
// -nopad, so the input must already be whole 16-byte blocks and the output is the raw ciphertext.
// The IV is passed only when ivHex is not empty, which is how the ECB call omits it.
std::string OpensslEnc(const vyntest::TempDir& dir, const std::string& cipher,
                       const std::string& keyHex, const std::string& ivHex,
                       const std::string& input) {
    std::string path = dir.write("in.bin", input);
    std::vector<std::string> argv = {"openssl", "enc",  "-" + cipher, "-nopad",
                                     "-K",      keyHex, "-in",        path};
    if (!ivHex.empty()) {
        argv.push_back("-iv");
        argv.push_back(ivHex);
    }
    vyntest::ProcessResult result = vyntest::RunProgram(argv);
    // A failed run is recorded against the cipher name, but its output is still returned, so the
    // caller's comparison fails as well.
    EXPECT_EQ(result.exitCode, 0) << cipher;
    return result.output;
}

constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f";

// The old form of a secret as the openssl command line makes it: whole blocks
// AES-128-CBC, a tail XORed with the ECB encryption of the last ciphertext
// block (or of the IV).
std::string OpensslOldCiphertext(const vyntest::TempDir& dir, const std::string& keyHex,
                                 const std::string& iv, const std::string& secret) {
    // The length rounded down to whole blocks: 45 gives 32 and a 13-byte tail, 15 gives 0 and a
    // tail of the whole secret.
    const size_t whole = secret.size() / 16 * 16;
    std::string out;
    if (whole != 0)
        out = OpensslEnc(dir, "aes-128-cbc", keyHex, Hex(iv), secret.substr(0, whole));
    // Only a partial final block needs the XOR step; 0, 16 and 32 bytes end here with the CBC
    // output alone.
    if (secret.size() > whole) {
        // The block to encipher is the last ciphertext block when there is one, otherwise the IV:
        // length 17 uses bytes 0 to 16 of the CBC output, length 1 uses the IV itself.
        const std::string last = whole != 0 ? out.substr(whole - 16, 16) : iv;
        const std::string pad = OpensslEnc(dir, "aes-128-ecb", keyHex, "", last);
        // Enciphering one block under -nopad yields exactly 16 bytes; the second loop bound keeps
        // the index inside pad if openssl returned fewer.
        EXPECT_EQ(pad.size(), 16u);
        for (size_t i = whole; i < secret.size() && i - whole < pad.size(); ++i)
            out += static_cast<char>(secret[i] ^ pad[i - whole]);
    }
    return out;
}

// Byte i is 0x41 + 7*i kept to its low 8 bits ('A', 'H', 'O', ...), so each position differs from
// its neighbours and a shifted or swapped byte shows in the comparison.
std::string TestSecret(size_t length) {
    std::string secret;
    for (size_t i = 0; i < length; ++i)
        secret += static_cast<char>(0x41 + i * 7);
    return secret;
}

// The key every copy of the program carried before the sealed form.
constexpr char kBuiltInKeyHex[] = "5b1ec47309a862d53f902ce147b6188d";

// The test key below holds the same bytes as kKeyHex, which is what the openssl side is given.
TEST(CredentialProtection, MatchesOpensslCbcWithTheTailXoredWithTheLastBlockEnciphered) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    vyntest::TempDir dir;
    // Empty, tails of 1 and 15 with no whole block, exactly one block, one block plus 1, two
    // blocks, and two blocks plus a 13-byte tail.
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 32u, 45u}) {
        SCOPED_TRACE(length);
        const std::string secret = TestSecret(length);
        Counted out;
        ASSERT_EQ(
            ProtectBytes(secret.data(), static_cast<uint32_t>(length), key, 16, "_vq_", &out.p),
            S_OK);
        const std::string form = out.bytes();
        // The old form is the 4-byte label, a 16-byte IV, then ciphertext of exactly the secret's
        // length; no padding is added.
        ASSERT_EQ(form.size(), 20 + length);
        EXPECT_EQ(form.substr(0, 4), "_vq_");
        // The IV is read back from the output rather than chosen by the test, and handed to
        // openssl so both sides encipher with the same one.
        const std::string iv = form.substr(4, 16);
        EXPECT_EQ(Hex(form.substr(20)), Hex(OpensslOldCiphertext(dir, kKeyHex, iv, secret)));

        Counted back;
        // The same key and label must turn the form back into the original bytes for every length,
        // the empty one included.
        ASSERT_EQ(UnprotectBytes(out.p, CountedStringByteLen(out.p), key, 16, "_vq_", &back.p),
                  S_OK);
        EXPECT_EQ(back.bytes(), secret);
    }
}

// A home of its own for one case, with HOME pointing at it.
struct OwnHome {
    // dir is constructed before env and destroyed after it, so HOME is moved off the directory
    // before the directory goes; while an OwnHome lives it takes the place of the environment-wide
    // home.
    vyntest::TempDir dir;
    vyntest::ScopedEnv env;
    OwnHome() { env.Set("HOME", dir.path().c_str()); }
    // These only name the paths where the store is expected to keep its folder and key; cases that
    // need the folder beforehand create it themselves with mkdir.
    std::string folder() const { return dir.file(".tolva"); }
    std::string keyFile() const { return dir.file(".tolva/credential.key"); }
};

// A wide text of count characters as the store keeps it (UTF-32), with
// characters outside ASCII and outside the basic plane.
std::string WideSecretBytes(size_t count) {
    // The eight characters repeat in order; the byte count is count times sizeof(wchar_t), so 4
    // characters give 16 bytes and 10 give 40, in the machine's byte order.
    static const wchar_t kChars[] = {L'A', L'z', 0xE9, 0x20AC, 0x1F511, L'7', L' ', 0xFFFD};
    std::wstring text;
    for (size_t i = 0; i < count; ++i)
        text += kChars[i % (sizeof kChars / sizeof kChars[0])];
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// Old values, made by openssl under the built-in key, still read while the
// sealed form was never in use; what is protected anew is sealed. Under the
// administrator's key the old form is over: an old value made under that key
// (as the first protected form did) is refused.
TEST(CredentialProtection, OldValuesMadeByOpensslReadAndAreSealedAnew) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    vyntest::TempDir dir;
    // A fixed IV makes the openssl half of each value repeatable from run to run.
    const std::string iv = "\x10\x32\x54\x76\x98\xba\xdc\xfe\x01\x23\x45\x67\x89\xab\xcd\xef";
    // The empty entry means no administrator's key; the other is stored as the reserved credential
    // key, and keyHex follows it so openssl enciphers under whichever key the store would use.
    for (const char* adminKey : {"", "ffeeddccbbaa99887766554433221100"}) {
        SCOPED_TRACE(adminKey);
        // A fresh override each round keeps the administrator's key from leaking into the next
        // round or the next case.
        vyntest::ScopedSettingsOverride settings;
        std::string keyHex = kBuiltInKeyHex;
        if (adminKey[0] != 0) {
            // Each narrow character is widened one for one, which is enough because hex digits are
            // ASCII.
            const std::wstring wide(adminKey, adminKey + strlen(adminKey));
            ASSERT_EQ(settings.SetReserved(kReservedCredentialKey, wide.c_str()), S_OK);
            keyHex = adminKey;
        }
        // 0, 4, 16 and 40 bytes: empty, one partial block, one whole block, a
        // partial block after two whole ones.
        for (size_t count : {0u, 1u, 4u, 10u}) {
            SCOPED_TRACE(count);
            // A new home for each count means no user key yet exists; sealing below creates one,
            // and once a user key exists the old form is refused, which would break the next
            // count.
            OwnHome home;
            const std::string secret = WideSecretBytes(count);
            // Label, IV and openssl's ciphertext laid side by side: the old form exactly as the
            // store writes it.
            Counted old{FromBytes("_vq_" + iv + OpensslOldCiphertext(dir, keyHex, iv, secret))};
            Counted back;
            if (adminKey[0] != 0) {
                EXPECT_EQ(UnprotectText(old.p, &back.p), E_INVALID_DATA);
                // A refusal must leave the output pointer null, not hand back partly deciphered
                // bytes.
                EXPECT_EQ(back.p, nullptr);
                continue;
            }
            ASSERT_EQ(UnprotectText(old.p, &back.p), S_OK);
            EXPECT_EQ(back.bytes(), secret);

            Counted sealed;
            ASSERT_EQ(ProtectText(back.p, &sealed.p), S_OK);
            EXPECT_EQ(sealed.bytes().substr(0, 4), "_vq2");
            // Label "_vq2", a 12-byte nonce, ciphertext as long as the text and a 16-byte tag: for
            // 4 characters that is 4 + 12 + 16 + 16 = 48 bytes.
            EXPECT_EQ(sealed.bytes().size(), 4 + 12 + secret.size() + 16);
            Counted again;
            ASSERT_EQ(UnprotectText(sealed.p, &again.p), S_OK);
            EXPECT_EQ(again.bytes(), secret);
        }
    }
}

// A missing file reads as an empty string, since inserting an unopened buffer writes nothing.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Opens a sealed value with python's AES-GCM: the plaintext in hex, or
// "refused".
std::string PythonOpen(const vyntest::TempDir& dir, const std::string& keyHex,
                       const std::string& sealed) {
    // The script takes the key hex and the file path as arguments; the 12-byte nonce is bytes 4 to
    // 15, ciphertext plus tag follow, and the 4-byte label is given as associated data, so the
    // label is covered by the tag. A 16-byte key makes AES-128-GCM and a 32-byte one AES-256-GCM.
    const std::string path = dir.write("sealed.bin", sealed);
    const std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "from cryptography.exceptions import InvalidTag\n"
        "data = open(sys.argv[2], 'rb').read()\n"
        "try:\n"
        "    print(AESGCM(bytes.fromhex(sys.argv[1])).decrypt(data[4:16], data[16:], "
        "data[:4]).hex())\n"
        "except InvalidTag:\n"
        "    print('refused')\n";
    // InvalidTag prints "refused" and exits 0; any other python error exits non-zero and fails the
    // check below.
    vyntest::ProcessResult result = vyntest::RunProgram({"python3", "-c", script, keyHex, path});
    EXPECT_EQ(result.exitCode, 0);
    // Strips the newline that print adds, so the result compares with Hex output directly.
    while (!result.output.empty() && result.output.back() == '\n')
        result.output.pop_back();
    return result.output;
}

bool HavePythonCryptography() {
    // A python without the cryptography module counts as absent, so the case is skipped rather
    // than failed.
    return vyntest::HaveProgram("python3") &&
           vyntest::RunProgram({"python3", "-c", "import cryptography"}).exitCode == 0;
}

std::string StatMode(const std::string& path) {
    // %a is the permission bits in octal without a leading zero and %F the file type in words, so
    // a private folder reads "700 directory".
    vyntest::ProcessResult result = vyntest::RunProgram({"stat", "-c", "%a %F", path});
    while (!result.output.empty() && result.output.back() == '\n')
        result.output.pop_back();
    return result.output;
}

TEST(CredentialProtection, TheUserKeyIsMadePrivateAndOpensTheSealedFormInPython) {
    if (!HavePythonCryptography())
        GTEST_SKIP() << "python3 with cryptography is not installed";
    vyntest::ScopedSettingsOverride settings;
    OwnHome home;
    // CountedStringDup copies a wide C string into a counted one.
    Counted secret{CountedStringDup(L"refresh-token-0123456789")};
    Counted sealed;
    ASSERT_EQ(ProtectText(secret.p, &sealed.p), S_OK);
    // The first seal creates the folder and the key with only owner permissions.
    EXPECT_EQ(StatMode(home.folder()), "700 directory");
    EXPECT_EQ(StatMode(home.keyFile()), "600 regular file");
    const std::string key = ReadFile(home.keyFile());
    // The key file holds the raw 32 bytes, not hex; python is given its hex, so the user's key
    // seals under AES-256-GCM.
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(PythonOpen(home.dir, Hex(key), sealed.bytes()), Hex(secret.bytes()));

    // The key stays: a second value is sealed under the same one.
    Counted second;
    ASSERT_EQ(ProtectText(secret.p, &second.p), S_OK);
    // The second seal reads the existing key instead of making a new one, so the file is byte for
    // byte unchanged.
    EXPECT_EQ(ReadFile(home.keyFile()), key);
    EXPECT_EQ(PythonOpen(home.dir, Hex(key), second.bytes()), Hex(secret.bytes()));

    // The administrator's key, when set, seals (AES-128-GCM) instead.
    ASSERT_EQ(settings.SetReserved(kReservedCredentialKey, L"00CF3BA3E3CC6CC2887CA4115725F521"),
              S_OK);
    Counted underAdmin;
    ASSERT_EQ(ProtectText(secret.p, &underAdmin.p), S_OK);
    // The setting is written in upper-case hex yet opens with the lower-case kKeyHex, so the
    // setting is read without regard to case; the user's key no longer opens what was sealed under
    // it.
    EXPECT_EQ(PythonOpen(home.dir, kKeyHex, underAdmin.bytes()), Hex(secret.bytes()));
    EXPECT_EQ(PythonOpen(home.dir, Hex(key), underAdmin.bytes()), "refused");
}

TEST(CredentialProtection, AnotherUsersKeyCannotReadTheValue) {
    vyntest::ScopedSettingsOverride settings;
    Counted secret{CountedStringDup(L"ntlm password")};
    Counted sealed;
    {
        // The first home ends with this block, so HOME moves to a different directory while the
        // sealed value is kept.
        OwnHome first;
        ASSERT_EQ(ProtectText(secret.p, &sealed.p), S_OK);
    }
    OwnHome second;
    Counted out;
    // No key yet in the second home, then a key of its own: refused both times.
    EXPECT_EQ(UnprotectText(sealed.p, &out.p), E_INVALID_DATA);
    EXPECT_EQ(out.p, nullptr);
    // Sealing here makes the second home's own key, which also fails to open the first home's
    // value, while opening what it sealed itself.
    Counted own;
    ASSERT_EQ(ProtectText(secret.p, &own.p), S_OK);
    EXPECT_EQ(UnprotectText(sealed.p, &out.p), E_INVALID_DATA);
    EXPECT_EQ(out.p, nullptr);
    ASSERT_EQ(UnprotectText(own.p, &out.p), S_OK);
    EXPECT_EQ(out.bytes(), secret.bytes());
}

// Threads that seal at once in a home without a key make one key between
// them: every value reads back afterwards.
TEST(CredentialProtection, ThreadsMakingTheKeyAtOnceAgreeOnOne) {
    vyntest::ScopedSettingsOverride settings;
    OwnHome home;
    std::vector<std::thread> threads;
    std::vector<std::string> sealed(8);
    // Each slot starts as E_FAIL, so a thread that never stored its status counts as a failure;
    // each thread writes only its own index, so the vectors need no lock.
    std::vector<HRESULT> status(8, E_FAIL);
    for (size_t t = 0; t < sealed.size(); ++t) {
        threads.emplace_back([t, &sealed, &status] {
            Counted secret{CountedStringDup(std::to_wstring(t).c_str())};
            Counted out;
            status[t] = ProtectText(secret.p, &out.p);
            // The bytes are copied out before out frees them at the end of the lambda.
            if (out.p != nullptr)
                sealed[t] = out.bytes();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (size_t t = 0; t < sealed.size(); ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(status[t], S_OK);
        Counted in{FromBytes(sealed[t])};
        Counted back;
        ASSERT_EQ(UnprotectText(in.p, &back.p), S_OK);
        // CountedStringLen counts characters, where CountedStringByteLen counts bytes.
        EXPECT_EQ(std::wstring(back.p, CountedStringLen(back.p)), std::to_wstring(t));
    }
    // No temporary file is left beside the key.
    vyntest::ProcessResult listing = vyntest::RunProgram({"ls", "-A", home.folder()});
    EXPECT_EQ(listing.output, "credential.key\n");
}

TEST(CredentialProtection, AKeyFileOrFolderThatIsNotPrivateIsRefused) {
    vyntest::ScopedSettingsOverride settings;
    Counted secret{CountedStringDup(L"pw")};
    // Each row prepares one unsafe layout; captureless lambdas convert to the plain function
    // pointer, and a failed ASSERT inside one returns only from the lambda.
    struct Row {
        const char* what;
        // Prepares the home; the planted key, if any, lies outside the folder.
        void (*prepare)(const OwnHome& home, const std::string& elsewhere);
    } rows[] = {
        {"a link in place of the key file",
         [](const OwnHome& home, const std::string& elsewhere) {
             // A link to a valid, private, 32-byte key outside the home must not be followed.
             ASSERT_EQ(mkdir(home.folder().c_str(), 0700), 0);
             ASSERT_EQ(symlink(elsewhere.c_str(), home.keyFile().c_str()), 0);
         }},
        {"a dangling link in place of the key file",
         [](const OwnHome& home, const std::string&) {
             ASSERT_EQ(mkdir(home.folder().c_str(), 0700), 0);
             // A link to nothing must not be followed to create a key at its target.
             ASSERT_EQ(symlink("/nonexistent/key", home.keyFile().c_str()), 0);
         }},
        {"a key file others may read",
         [](const OwnHome& home, const std::string& elsewhere) {
             ASSERT_EQ(mkdir(home.folder().c_str(), 0700), 0);
             // The copied key has the right size and content; only its mode of 0644 is wrong.
             std::ofstream(home.keyFile()) << ReadFile(elsewhere);
             ASSERT_EQ(chmod(home.keyFile().c_str(), 0644), 0);
         }},
        {"a folder others may enter",
         [](const OwnHome& home, const std::string&) {
             ASSERT_EQ(mkdir(home.folder().c_str(), 0755), 0);
             // chmod after mkdir sets 0755 even when the umask removed bits from the mode given to
             // mkdir.
             ASSERT_EQ(chmod(home.folder().c_str(), 0755), 0);
         }},
        {"a link in place of the folder",
         [](const OwnHome& home, const std::string& elsewhere) {
             // The folder is a link to a private directory outside the home; the key must not be
             // made through it.
             const std::string target = elsewhere + ".dir";
             ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
             ASSERT_EQ(symlink(target.c_str(), home.folder().c_str()), 0);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        vyntest::TempDir outside;
        // The planted key is 32 bytes and mode 0600, a valid key in every respect, so only the
        // link or mode set up by the row causes the refusal.
        const std::string planted = outside.write("key", std::string(32, 'k'));
        ASSERT_EQ(chmod(planted.c_str(), 0600), 0);
        OwnHome home;
        row.prepare(home, planted);
        Counted out;
        EXPECT_EQ(ProtectText(secret.p, &out.p), E_DENIED);
        EXPECT_EQ(out.p, nullptr);
        // The planted key is neither rewritten nor truncated through a link.
        EXPECT_EQ(ReadFile(planted), std::string(32, 'k'));
        struct stat info;
        // Nor is a key created inside the directory the folder link points to.
        EXPECT_NE(stat((outside.path() + "/key.dir/credential.key").c_str(), &info), 0);
    }

    // A key file of the wrong size is refused too, and kept.
    OwnHome home;
    ASSERT_EQ(mkdir(home.folder().c_str(), 0700), 0);
    std::ofstream(home.keyFile()) << "short";
    ASSERT_EQ(chmod(home.keyFile().c_str(), 0600), 0);
    Counted out;
    // A readable, private key of the wrong size gives E_INVALID_DATA rather than E_DENIED, and the
    // file is left as it was.
    EXPECT_EQ(ProtectText(secret.p, &out.p), E_INVALID_DATA);
    EXPECT_EQ(ReadFile(home.keyFile()), "short");

    // Without HOME there is no user key.
    vyntest::ScopedEnv noHome;
    // With HOME unset there is no place for a user key, so sealing reports E_NOT_INITIALIZED.
    noHome.Set("HOME", nullptr);
    EXPECT_EQ(ProtectText(secret.p, &out.p), E_NOT_INITIALIZED);
}

TEST(CredentialProtection, FreshVectorsEachTimeAndBothForms) {
    vyntest::ScopedSettingsOverride settings;
    Counted secret{CountedStringDup(L"correct horse")};
    Counted first, second;
    ASSERT_EQ(ProtectSecret(secret.p, &first.p), S_OK);
    ASSERT_EQ(ProtectSecret(secret.p, &second.p), S_OK);
    // Two protections of the same text differ, so each takes a new vector; each still reads back
    // to the same text.
    EXPECT_NE(first.bytes(), second.bytes());
    for (const Counted* form : {&first, &second}) {
        Counted back;
        ASSERT_EQ(UnprotectSecret(form->p, &back.p), S_OK);
        EXPECT_EQ(back.bytes(), secret.bytes());
    }
}

TEST(CredentialProtection, AChangedOrCutSealedValueIsRefused) {
    vyntest::ScopedSettingsOverride settings;
    Counted secret{CountedStringDup(L"pw")};
    Counted form;
    ASSERT_EQ(ProtectText(secret.p, &form.p), S_OK);
    const std::string good = form.bytes();
    // Label, nonce, the 8 bytes of "pw" as two 4-byte characters, and the tag.
    ASSERT_EQ(good.size(), 4u + 12 + 8 + 16);
    // Every byte flipped in turn: label, nonce, ciphertext and tag.
    for (size_t i = 0; i < good.size(); ++i) {
        SCOPED_TRACE(i);
        std::string changed = good;
        // Flipping the lowest bit of any single byte, label bytes included, must be detected.
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        Counted in{FromBytes(changed)};
        Counted out;
        EXPECT_EQ(UnprotectText(in.p, &out.p), E_INVALID_DATA);
        EXPECT_EQ(out.p, nullptr);
    }
    struct Row {
        const char* what;
        std::string value;
    } rows[] = {
        {"one byte cut", good.substr(0, good.size() - 1)},
        {"one byte added", good + "x"},
        {"no tag", good.substr(0, good.size() - 16)},
        {"label and nonce only", good.substr(0, 16)},
        {"label only", good.substr(0, 4)},
        {"empty", ""},
        {"an old label on a sealed body: 19 bytes", "_vq_" + good.substr(4, 15)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Counted in{FromBytes(row.value)};
        Counted out;
        EXPECT_EQ(UnprotectText(in.p, &out.p), E_INVALID_DATA);
        EXPECT_EQ(out.p, nullptr);
    }
}

// The old form while it is still read: a changed label or a short value is
// refused, and so is a value whose deciphered bytes are not text (whole wide
// characters, Unicode scalar values other than NUL), which is what a sealed
// value relabelled as old or a value under another key gives.
TEST(CredentialProtection, OldFormRefusesAChangedLabelAShortValueOrOneThatIsNotText) {
    vyntest::ScopedSettingsOverride settings;
    // The values are made with ProtectBytes under the built-in key and the old label, which is how
    // old values were written.
    OwnHome home; // no key yet: the old form is still read
    const uint8_t builtIn[16] = {0x5B, 0x1E, 0xC4, 0x73, 0x09, 0xA8, 0x62, 0xD5,
                                 0x3F, 0x90, 0x2C, 0xE1, 0x47, 0xB6, 0x18, 0x8D};
    auto old = [&](const std::string& clear) {
        Counted form;
        EXPECT_EQ(ProtectBytes(clear.data(), static_cast<uint32_t>(clear.size()), builtIn, 16,
                               "_vq_", &form.p),
                  S_OK);
        return form.bytes();
    };
    // Appends each 32-bit unit in the machine's byte order, giving the same layout as a wide
    // string on this platform.
    auto wide = [](std::initializer_list<uint32_t> units) {
        std::string bytes;
        for (uint32_t unit : units)
            bytes.append(reinterpret_cast<const char*>(&unit), sizeof unit);
        return bytes;
    };
    const std::string good = old(wide({'p', 'w'}));
    std::string relabelled = good;
    relabelled[3] = 'X';
    struct Row {
        const char* what;
        std::string value;
        HRESULT status;
        size_t clearLength;
    } rows[] = {
        {"changed label", relabelled, E_INVALID_DATA, 0},
        {"19 bytes", good.substr(0, 19), E_INVALID_DATA, 0},
        {"label only", good.substr(0, 4), E_INVALID_DATA, 0},
        {"label and vector: the empty secret", good.substr(0, 20), S_OK, 0},
        {"the whole value", good, S_OK, 8},
        {"every plane's last character", old(wide({0xFFFF, 0x10FFFF, 0xD7FF, 0xE000})), S_OK, 16},
        {"not whole wide characters", old(std::string("p\0w\0", 4) + "x"), E_INVALID_DATA, 0},
        {"two-byte characters", old(std::string("p\0w\0", 4)), E_INVALID_DATA, 0},
        {"beyond U+10FFFF", old(wide({'p', 0x110000})), E_INVALID_DATA, 0},
        {"a high surrogate", old(wide({0xD800, 'w'})), E_INVALID_DATA, 0},
        {"a low surrogate", old(wide({'p', 0xDFFF})), E_INVALID_DATA, 0},
        {"a NUL inside", old(wide({'p', 0, 'w'})), E_INVALID_DATA, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Counted in{FromBytes(row.value)};
        Counted out;
        EXPECT_EQ(UnprotectText(in.p, &out.p), row.status);
        if (row.status == S_OK) {
            ASSERT_NE(out.p, nullptr);
            EXPECT_EQ(CountedStringByteLen(out.p), row.clearLength);
        } else {
            EXPECT_EQ(out.p, nullptr);
        }
    }
}

TEST(CredentialProtection, TheKeySettingReplacesTheUserKeyAndAMalformedOneIsRefused) {
    vyntest::ScopedSettingsOverride settings;
    Counted secret{CountedStringDup(L"token-1234567890")};
    Counted underUserKey;
    // This seal creates the user's key in the environment-wide home.
    ASSERT_EQ(ProtectText(secret.p, &underUserKey.p), S_OK);

    ASSERT_EQ(settings.SetReserved(kReservedCredentialKey, L"ffeeddccbbaa99887766554433221100"),
              S_OK);
    // Under another key a sealed value is refused, never read as other bytes.
    Counted readWithOther;
    EXPECT_EQ(UnprotectText(underUserKey.p, &readWithOther.p), E_INVALID_DATA);
    EXPECT_EQ(readWithOther.p, nullptr);

    Counted underSetting;
    ASSERT_EQ(ProtectText(secret.p, &underSetting.p), S_OK);
    Counted back;
    ASSERT_EQ(UnprotectText(underSetting.p, &back.p), S_OK);
    EXPECT_EQ(back.bytes(), secret.bytes());

    // An old value under the setting's key is refused: the user has a key.
    const uint8_t key[16] = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88,
                             0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
    Counted oldForm;
    // The text's wide bytes are enciphered in the old form under the same key the setting names.
    ASSERT_EQ(ProtectBytes(secret.p, CountedStringByteLen(secret.p), key, 16, "_vq_", &oldForm.p),
              S_OK);
    Counted oldBack;
    EXPECT_EQ(UnprotectText(oldForm.p, &oldBack.p), E_INVALID_DATA);
    EXPECT_EQ(oldBack.p, nullptr);

    // Removing the reserved setting returns sealing to the user's key: the setting's values stop
    // opening and the user-key value opens again.
    settings.Remove(kSettingReserved);
    Counted again;
    EXPECT_EQ(UnprotectText(underSetting.p, &again.p), E_INVALID_DATA);
    ASSERT_EQ(UnprotectText(underUserKey.p, &again.p), S_OK);
    EXPECT_EQ(again.bytes(), secret.bytes());

    // Too few hex digits, non-hex characters, and one byte too many.
    for (const WCHAR* bad :
         {L"0011", L"zz0102030405060708090a0b0c0d0e0f", L"000102030405060708090a0b0c0d0e0f00"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(bad)));
        settings.Remove(kSettingReserved);
        ASSERT_EQ(settings.SetReserved(kReservedCredentialKey, bad), S_OK);
        Counted out;
        // A malformed setting fails both sealing and opening with E_INVALID_DATA instead of
        // falling back to the user's key.
        EXPECT_EQ(ProtectText(secret.p, &out.p), E_INVALID_DATA);
        EXPECT_EQ(UnprotectText(underSetting.p, &out.p), E_INVALID_DATA);
        EXPECT_EQ(UnprotectText(oldForm.p, &out.p), E_INVALID_DATA);
    }
}

// The old form has no integrity check. Once the user has a key (made by the
// first seal) it is refused: a sealed value whose label is turned into the
// old one ("_vq2" to "_vq_"), and a value planted under the key of the old
// form, read as nothing rather than as other bytes. Before the key the plant
// reads; under the administrator's key it never does.
TEST(CredentialProtection, OnceTheUserHasAKeyTheOldFormIsRefused) {
    const uint8_t builtIn[16] = {0x5B, 0x1E, 0xC4, 0x73, 0x09, 0xA8, 0x62, 0xD5,
                                 0x3F, 0x90, 0x2C, 0xE1, 0x47, 0xB6, 0x18, 0x8D};
    const uint8_t admin[16] = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88,
                               0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
    // The second round repeats the checks with the administrator's key set before anything is
    // sealed.
    for (bool underAdmin : {false, true}) {
        SCOPED_TRACE(underAdmin ? "administrator's key" : "user's key");
        vyntest::ScopedSettingsOverride settings;
        if (underAdmin) {
            ASSERT_EQ(
                settings.SetReserved(kReservedCredentialKey, L"ffeeddccbbaa99887766554433221100"),
                S_OK);
        }
        OwnHome home;
        Counted secret{CountedStringDup(L"a password of 19 ch")};
        Counted planted;
        const std::wstring plant = L"plant";
        // The plant is made under the key of the old form in each round, the built-in one or the
        // administrator's.
        ASSERT_EQ(ProtectBytes(plant.data(), static_cast<uint32_t>(plant.size() * sizeof(WCHAR)),
                               underAdmin ? admin : builtIn, 16, "_vq_", &planted.p),
                  S_OK);
        Counted out;
        if (underAdmin) {
            EXPECT_EQ(UnprotectText(planted.p, &out.p), E_INVALID_DATA);
        } else {
            ASSERT_EQ(UnprotectText(planted.p, &out.p), S_OK);
            EXPECT_EQ(std::wstring(out.p, CountedStringLen(out.p)), plant);
        }

        Counted sealed;
        ASSERT_EQ(ProtectText(secret.p, &sealed.p), S_OK);
        // The seal leaves a private key file in the home in both rounds.
        EXPECT_EQ(StatMode(home.keyFile()), "600 regular file");
        std::string relabelled = sealed.bytes();
        ASSERT_EQ(relabelled.substr(0, 4), "_vq2");
        // Index 3 turns "_vq2" into "_vq_", so the sealed body is offered as an old value.
        relabelled[3] = '_';
        Counted downgraded{FromBytes(relabelled)};
        for (const Counted* value : {&downgraded, &planted}) {
            Counted refused;
            EXPECT_EQ(UnprotectText(value->p, &refused.p), E_INVALID_DATA);
            EXPECT_EQ(refused.p, nullptr);
            // UnprotectSecret refuses both values the same way UnprotectText does.
            EXPECT_EQ(UnprotectSecret(value->p, &refused.p), E_INVALID_DATA);
            EXPECT_EQ(refused.p, nullptr);
        }
        Counted back;
        ASSERT_EQ(UnprotectText(sealed.p, &back.p), S_OK);
        EXPECT_EQ(back.bytes(), secret.bytes());
    }
}

TEST(CredentialProtection, ProtectBytesRejectsKeysOfAWrongLength) {
    const uint8_t key[20] = {};
    Counted out;
    // Any key length other than 16 fails with E_FAIL and leaves the output null.
    EXPECT_EQ(ProtectBytes("x", 1, key, 20, "_vq_", &out.p), E_FAIL);
    EXPECT_EQ(out.p, nullptr);
    // A null label writes no label, so 1 byte of data gives 16 bytes of IV plus 1.
    ASSERT_EQ(ProtectBytes("x", 1, key, 16, nullptr, &out.p), S_OK);
    EXPECT_EQ(CountedStringByteLen(out.p), 17u);
}

// Each test leaves the cache as it found it: nothing under its keys, no callbacks.
class CredentialCache : public testing::Test {
protected:
    // Removing the callbacks sends later cases back to the in-memory map.
    void TearDown() override { SetCredentialStoreCallbacks(nullptr, nullptr); }
    vyntest::ScopedSettingsOverride settings_;
};

std::wstring Get(const WCHAR* key, HRESULT* status) {
    Counted out;
    *status = GetCachedCredential(key, &out.p);
    return out.p != nullptr ? std::wstring(out.p, CountedStringLen(out.p)) : L"<none>";
}

TEST_F(CredentialCache, KeysIgnoreCaseAndNullForgets) {
    Counted secret{CountedStringDup(L"s3cret")};
    ASSERT_EQ(PutCachedCredential(L"Server1", secret.p), S_OK);
    HRESULT status = E_FAIL;
    EXPECT_EQ(Get(L"SERVER1", &status), L"s3cret");
    EXPECT_EQ(status, S_OK);
    // A null output pointer asks only whether the key is present.
    EXPECT_EQ(GetCachedCredential(L"server1", nullptr), S_OK);

    Counted other{CountedStringDup(L"second")};
    ASSERT_EQ(PutCachedCredential(L"SERVER1", other.p), S_OK);
    EXPECT_EQ(Get(L"Server1", &status), L"second");

    // Storing null forgets the entry, and forgetting a key never stored still succeeds.
    ASSERT_EQ(PutCachedCredential(L"server1", nullptr), S_OK);
    EXPECT_EQ(Get(L"Server1", &status), L"<none>");
    EXPECT_EQ(status, E_NOTFOUND);
    EXPECT_EQ(GetCachedCredential(L"Server1", nullptr), E_NOTFOUND);
    EXPECT_EQ(PutCachedCredential(L"never-put", nullptr), S_OK);
}

TEST_F(CredentialCache, AnUnreadableEntryIsReportedAndKept) {
    Counted secret{CountedStringDup(L"kept")};
    ASSERT_EQ(PutCachedCredential(L"keep-me", secret.p), S_OK);
    // A malformed key setting makes the stored entry unreadable.
    ASSERT_EQ(settings_.SetReserved(kReservedCredentialKey, L"not hex"), S_OK);
    HRESULT status = S_OK;
    Get(L"keep-me", &status);
    EXPECT_EQ(status, E_INVALID_DATA);
    settings_.Remove(kSettingReserved);
    // The entry was not dropped on the failed read: with the setting gone it reads again.
    EXPECT_EQ(Get(L"keep-me", &status), L"kept");
    EXPECT_EQ(status, S_OK);
    // Forgets the entry so later cases find the map empty; the status is not checked.
    PutCachedCredential(L"keep-me", nullptr);
}

// The callbacks are plain function pointers with no context, so everything they record is static
// and outlives each case; fetchStatus is put back to S_OK before this case ends.
struct RecordingStore {
    static std::wstring lastKey;
    static std::string lastValue;
    static bool forgot;
    static HRESULT fetchStatus;
    static HRESULT Store(const WCHAR* key, const WCHAR* value) {
        lastKey = key;
        forgot = value == nullptr;
        if (value != nullptr)
            lastValue.assign(reinterpret_cast<const char*>(value), CountedStringByteLen(value));
        return S_OK;
    }
    // The key is ignored: whatever was stored last is handed back, unless fetchStatus says to
    // fail.
    static HRESULT Fetch(const WCHAR*, CountedString* value) {
        if (FAILED(fetchStatus))
            return fetchStatus;
        *value = CountedStringAllocBytes(lastValue.data(), lastValue.size());
        return S_OK;
    }
};
std::wstring RecordingStore::lastKey;
std::string RecordingStore::lastValue;
bool RecordingStore::forgot = false;
HRESULT RecordingStore::fetchStatus = S_OK;

TEST_F(CredentialCache, CallbacksReplaceTheMapAndSeeOnlyTheProtectedForm) {
    SetCredentialStoreCallbacks(RecordingStore::Store, RecordingStore::Fetch);
    Counted secret{CountedStringDup(L"visible?")};
    ASSERT_EQ(PutCachedCredential(L"host", secret.p), S_OK);
    EXPECT_EQ(RecordingStore::lastKey, L"host");
    EXPECT_EQ(RecordingStore::lastValue.substr(0, 4), "_vq2");
    // The store receives the sealed form, and the clear bytes appear nowhere in it.
    EXPECT_EQ(RecordingStore::lastValue.find(secret.bytes()), std::string::npos);

    HRESULT status = E_FAIL;
    RecordingStore::fetchStatus = S_OK;
    EXPECT_EQ(Get(L"host", &status), L"visible?");

    // Twelve bytes are fewer than the label and nonce alone.
    RecordingStore::lastValue.resize(12); // a short blob from the store
    Get(L"host", &status);
    EXPECT_EQ(status, E_INVALID_DATA);

    RecordingStore::fetchStatus = E_NOTFOUND;
    // A failure from the fetch callback is passed back unchanged.
    Get(L"host", &status);
    EXPECT_EQ(status, E_NOTFOUND);
    RecordingStore::fetchStatus = E_UNEXPECTED;
    Get(L"host", &status);
    EXPECT_EQ(status, E_UNEXPECTED);
    RecordingStore::fetchStatus = S_OK;

    ASSERT_EQ(PutCachedCredential(L"host", nullptr), S_OK);
    EXPECT_TRUE(RecordingStore::forgot);

    // The map itself was never used.
    SetCredentialStoreCallbacks(nullptr, nullptr);
    // After removing the callbacks the map has no entry for "host", so every put went to the
    // callbacks alone.
    EXPECT_EQ(GetCachedCredential(L"host", nullptr), E_NOTFOUND);
}

TEST_F(CredentialCache, ThreadsPutAndGetTheirOwnKeys) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                // i % 5 reuses five keys per thread, each overwritten 40 times; no other thread
                // writes these keys, so every get must see this thread's latest put.
                std::wstring key = L"thread" + std::to_wstring(t) + L"-" + std::to_wstring(i % 5);
                std::wstring value = L"v" + std::to_wstring(i);
                Counted secret{CountedStringDup(value.c_str())};
                if (PutCachedCredential(key.c_str(), secret.p) != S_OK)
                    ++failures[t];
                HRESULT status = E_FAIL;
                if (Get(key.c_str(), &status) != value)
                    ++failures[t];
            }
            // Forgets all five keys, leaving the cache as it was.
            for (int i = 0; i < 5; ++i)
                PutCachedCredential(
                    (L"thread" + std::to_wstring(t) + L"-" + std::to_wstring(i)).c_str(), nullptr);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(SignInPolicy, NoUIAuthenticationOnErrorReadsNumbersAndTheStar) {
    struct Row {
        // Each row holds the reserved text or null, a status to test, and whether sign-in UI
        // should be hidden for it.
        const WCHAR* reserved; // null: not set
        HRESULT status;
        BOOL hidden;
    } rows[] = {
        {nullptr, static_cast<HRESULT>(0x8075C351), FALSE},
        {L"", static_cast<HRESULT>(0x8075C351), FALSE},
        {L"50001", static_cast<HRESULT>(0x8075C351), TRUE},
        {L"50001", static_cast<HRESULT>(0x8075C352), FALSE},
        {L"12;0x10", static_cast<HRESULT>(0x80750010), TRUE},
        {L"010", static_cast<HRESULT>(0x80750008), TRUE}, // octal
        {L"70000", static_cast<HRESULT>(0x8075CF0D), TRUE},
        {L"70000", static_cast<HRESULT>(0x80751170), FALSE},
        {L"*", E_FAIL, TRUE},
        {L"*", S_OK, TRUE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.reserved ? row.reserved : L"-")));
        vyntest::ScopedSettingsOverride settings;
        if (row.reserved != nullptr) {
            ASSERT_EQ(settings.SetReserved(kReservedNoUIAuthenticationOnError, row.reserved), S_OK);
        }
        EXPECT_EQ(IsNoUIAuthenticationOnError(row.status), row.hidden);
    }
}

std::vector<std::wstring> Aliases(const DomainAliasMap& map, const WCHAR* address,
                                  HRESULT* status) {
    WCHAR** array = nullptr;
    // count starts at 99 so that a failing call that leaves it unchanged is caught by the check
    // below.
    uint32_t count = 99;
    *status = ExpandUserDomainAliases(&map, address, &array, &count);
    std::vector<std::wstring> out;
    // The strings and the array are released with free, and a null array is never indexed.
    for (uint32_t i = 0; i < count && array != nullptr; ++i) {
        out.push_back(array[i]);
        free(array[i]);
    }
    free(array);
    if (FAILED(*status)) {
        EXPECT_EQ(count, 0u);
    }
    return out;
}

TEST(SignInPolicy, DomainAliasesExpandAndMap) {
    vyntest::ScopedSettingsOverride settings;
    ASSERT_EQ(settings.SetReserved(kReservedDomainAliases,
                                   L"corp.example=example.com;ex.org=EXAMPLE.com;lone="),
              S_OK);
    DomainAliasMap map;
    InitDomainAliasMap(&map);
    HRESULT status = S_OK;
    // Before loading, the map reports E_NOT_INITIALIZED.
    Aliases(map, L"bob@example.com", &status);
    EXPECT_EQ(status, E_NOT_INITIALIZED);
    ASSERT_EQ(LoadDomainAliasMap(&map), S_OK);

    // The domain is taken after the last '@' and matched without regard to case; each alias that
    // maps to it comes back in the order the setting lists them, and "lone", mapping to nothing,
    // is not among them.
    EXPECT_EQ(Aliases(map, L"a@b@Example.COM", &status),
              (std::vector<std::wstring>{L"a@b@corp.example", L"a@b@ex.org"}));
    EXPECT_EQ(status, S_OK);
    EXPECT_TRUE(Aliases(map, L"bob@elsewhere.net", &status).empty());
    EXPECT_EQ(status, S_OK);
    // An address with no '@' or nothing after it is an invalid argument.
    for (const WCHAR* bad : {L"bob", L"bob@"}) {
        Aliases(map, bad, &status);
        EXPECT_EQ(status, E_INVALIDARG);
    }

    struct Row {
        const WCHAR* address;
        HRESULT status;
        const WCHAR* mapped;
    } rows[] = {
        {L"bob@corp.example", S_OK, L"bob@example.com"},
        {L"bob@EX.ORG", S_OK, L"bob@EXAMPLE.com"},
        {L"bob@example.com", E_NOTFOUND, nullptr},
        {L"bob@lone", static_cast<HRESULT>(0x8007054F), nullptr},
        {L"bob", E_INVALIDARG, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.address)));
        WCHAR* mapped = nullptr;
        EXPECT_EQ(MapUserDomain(&map, row.address, &mapped), row.status);
        // HeapText takes ownership of the mapped text so it is released every time round.
        HeapText hold(mapped);
        if (row.mapped != nullptr) {
            EXPECT_EQ(std::wstring(mapped ? mapped : L"<null>"), row.mapped);
        } else {
            EXPECT_EQ(mapped, nullptr);
        }
    }
    FreeDomainAliasMap(&map);
    // Freeing clears loaded, so the map can be loaded again.
    EXPECT_EQ(map.loaded, 0u);

    // Without the reserved value the map loads empty.
    settings.Remove(kSettingReserved);
    ASSERT_EQ(LoadDomainAliasMap(&map), S_OK);
    // With the reserved value removed, loading still succeeds with no entries, and expanding
    // returns an empty list with S_OK.
    EXPECT_EQ(map.count, 0u);
    EXPECT_TRUE(Aliases(map, L"bob@example.com", &status).empty());
    FreeDomainAliasMap(&map);
}

} // namespace
