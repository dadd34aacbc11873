// Module start and stop with the registry store in a private directory and
// the settings from the override store: the start count, the generator
// choice, the seed state kept between runs (its length, when it is written,
// the privacy of its hive file), the extension module, and a failed start
// that must not count as a start.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/registry.h"
#include "config/settings.h"
#include "crypto/descriptors.h"
#include "crypto/internal/extension.h"
#include "crypto/internal/keyregistry.h"
#include "crypto/internal/modulestart.h"
#include "crypto/internal/selftest.h"
#include "crypto/random.h"
#include "runtime/status.h"
#include "runtime/sysconf.h"
#include "runtime/trace.h"
#include "tests/support/private_hives.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {
using vyntest::Wide;

using Bytes = std::vector<uint8_t>;

// The shipped settings table fixes RandomGenerator and CryptoExtension at their
// defaults; editions that let policy files set them are modelled by a copy of
// the table in which the two are not fixed, with values from the override store.
class PolicySettings {
public:
    PolicySettings()
        : records_(kShippedSettingRecords, kShippedSettingRecords + kShippedSettingCount) {
        for (SettingRecord& record : records_)
            if (record.index == kSettingRandomGenerator || record.index == kSettingCryptoExtension)
                record.flags &= ~static_cast<uint32_t>(eSettingFixed);
        const std::wstring machine = Wide(dir_.file("machine-policies.xml"));
        const std::wstring user = Wide(dir_.file("user-policies.xml"));
        status_ = SettingsInit(machine.c_str(), user.c_str(), L"vyn_free", nullptr,
                               kShippedPolicyDescriptors, records_.data(), kShippedSettingCount,
                               kShippedReservedNames, nullptr);
        SettingsOverrideInit();
    }
    ~PolicySettings() {
        OverrideClearAll();
        SettingsOverrideTerm();
        SettingsTerm();
    }
    HRESULT status() const { return status_; }
    HRESULT SetDword(uint32_t index, uint32_t value) { return OverrideAddDword(index, value); }
    HRESULT SetString(uint32_t index, const WCHAR* value) {
        return OverrideAddString(index, value);
    }
    void Remove(uint32_t index) { OverrideRemove(index); }

private:
    vyntest::TempDir dir_;
    std::vector<SettingRecord> records_;
    HRESULT status_;
};

class ModuleStart : public ::testing::Test {
protected:
    void SetUp() override {
        hives_ = std::make_unique<vyntest::ScopedPrivateHives>(dir_.path());
        ASSERT_TRUE(hives_->ok());
        userHive_ = hives_->userHive();
    }
    void TearDown() override {
        SetSelfTestFault(kSelfTestFaultNone);
        hives_.reset();
    }

    Bytes StoredSeed() {
        CountedString value = nullptr;
        if (FAILED(RegReadStringCounted(kRegRootUserProduct, nullptr, kSeedStateValueName, &value)))
            return {};
        const auto* bytes = reinterpret_cast<const uint8_t*>(value);
        Bytes copy(bytes, bytes + CountedStringByteLen(value));
        CountedStringFree(value);
        return copy;
    }
    HRESULT Start() { return StartCryptoModule(CryptFinalize); }
    bool CoreRunning() {
        uint32_t count = 0;
        return CryptGetObjectCount(&count) == S_OK;
    }

    vyntest::TempDir dir_;
    PolicySettings settings_;
    std::unique_ptr<vyntest::ScopedPrivateHives> hives_;
    std::string userHive_;
};

TEST_F(ModuleStart, FirstRunWritesSeedAndStartsOnce) {
    EXPECT_EQ(StartCryptoModule(nullptr), E_UNEXPECTED);
    EXPECT_TRUE(StoredSeed().empty());
    ASSERT_EQ(Start(), S_OK);
    const Bytes first = StoredSeed();
    EXPECT_EQ(first.size(), 256u);
    EXPECT_NE(first, Bytes(256, 0));
    struct stat st;
    ASSERT_EQ(stat(userHive_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the seed state's hive is readable by others";

    EXPECT_NE(GetRandomService(), nullptr);
    uint8_t a[32] = {}, b[32] = {};
    EXPECT_EQ(CryptGenerateRandom(a, sizeof a), S_OK);
    EXPECT_EQ(CryptGenerateRandom(b, sizeof b), S_OK);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    int enough = -1;
    const Bytes entropy(63, 0x17);
    EXPECT_EQ(SharedRandomAddEntropy(entropy.data(), 63, &enough), S_OK);
    EXPECT_EQ(enough, 0);
    EXPECT_EQ(SharedRandomAddEntropy(entropy.data(), 1, &enough), S_OK);
    EXPECT_EQ(enough, 1);

    // A second start only counts; its stop only uncounts.
    EXPECT_EQ(Start(), S_FALSE);
    CryptFinalize();
    EXPECT_TRUE(CoreRunning());
    EXPECT_EQ(StoredSeed(), first);
    CryptFinalize();
    EXPECT_FALSE(CoreRunning());
    EXPECT_EQ(GetRandomService(), nullptr);
    const Bytes atStop = StoredSeed();
    EXPECT_EQ(atStop.size(), 256u);
    EXPECT_NE(atStop, first);
    ASSERT_EQ(stat(userHive_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    CryptFinalize(); // below zero: ignored
    EXPECT_EQ(CryptGenerateRandom(a, sizeof a), kNoRandomService);
    EXPECT_EQ(SharedRandomGenerate(1, a), E_NOT_INITIALIZED);
    EXPECT_EQ(SharedRandomAddEntropy(a, 1, nullptr), E_NOT_INITIALIZED);

    // The next run starts from the stored state and replaces it at once.
    ASSERT_EQ(Start(), S_OK);
    EXPECT_NE(StoredSeed(), atStop);
    CryptFinalize();
}

// A hive that other values created with the store's default mode is narrowed
// before the seed state goes in.
TEST_F(ModuleStart, ExistingUserHiveIsMadePrivate) {
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"Misc", L"Other", 7), S_OK);
    chmod(userHive_.c_str(), 0644);
    ASSERT_EQ(Start(), S_OK);
    CryptFinalize();
    struct stat st;
    ASSERT_EQ(stat(userHive_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DWORD value = 0;
    EXPECT_EQ(RegReadDword(kRegRootUserProduct, L"Misc", L"Other", &value), S_OK);
    EXPECT_EQ(value, 7u);
}

TEST_F(ModuleStart, SeedLengthFromMachineSettings) {
    const struct {
        int64_t maxSeedLen; // -1: absent
        size_t storedLength;
        size_t expected;
    } cases[] = {
        {-1, 0, 256}, {100, 0, 128}, {300, 0, 256}, {200, 0, 200}, {0, 0, 256}, {-1, 400, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxSeedLen);
        RegDeleteValueAt(kRegRootMachineProduct, L"(common)", L"MaxSeedLen");
        if (c.maxSeedLen >= 0) {
            ASSERT_EQ(RegWriteDword(kRegRootMachineProduct, L"(common)", L"MaxSeedLen",
                                    static_cast<DWORD>(c.maxSeedLen)),
                      S_OK);
        }
        RegDeleteValueAt(kRegRootUserProduct, nullptr, kSeedStateValueName);
        if (c.storedLength) {
            ASSERT_EQ(RegWriteBinary(kRegRootUserProduct, nullptr, kSeedStateValueName,
                                     Bytes(c.storedLength, 0x33).data(),
                                     static_cast<DWORD>(c.storedLength)),
                      S_OK);
        }
        ASSERT_EQ(Start(), S_OK);
        EXPECT_EQ(StoredSeed().size(), c.expected);
        CryptFinalize();
        EXPECT_EQ(StoredSeed().size(), c.expected);
    }
}

// Every draw through the table is a save request; every twentieth writes.
TEST_F(ModuleStart, SeedWrittenEveryTwentiethSave) {
    const Bytes additional(60, 0x5C); // only the first 48 bytes are used
    ASSERT_EQ(RegWriteBinary(kRegRootMachineProduct, L"(common)", L"AdditionalInput",
                             additional.data(), 60),
              S_OK);
    ASSERT_EQ(Start(), S_OK);
    const Bytes atStart = StoredSeed();
    uint8_t buffer[8];
    for (int i = 0; i < 19; ++i)
        ASSERT_EQ(CryptGenerateRandom(buffer, sizeof buffer), S_OK);
    EXPECT_EQ(StoredSeed(), atStart);
    ASSERT_EQ(CryptGenerateRandom(buffer, sizeof buffer), S_OK);
    const Bytes twentieth = StoredSeed();
    EXPECT_NE(twentieth, atStart);
    SharedRandomSaveSeed();
    EXPECT_EQ(StoredSeed(), twentieth);
    CryptFinalize();
}

// Save requests made while batches are open are not counted one by one: the
// end of the last open batch writes the seed state once when any came in,
// and not at all when none did; outside batches every twentieth writes, as
// before. Each step: 'B' begins a batch, 'E' ends one, 'r' is one save
// request, 'x' nineteen, 'm' forty-five.
int g_seedWrites = 0;
HRESULT CountSeedWrite(const void*, uint32_t length) {
    if (length == 256)
        ++g_seedWrites;
    return S_OK;
}

// Runs the steps; the writes seen after each step, as one character each.
std::string RunSeedSteps(const std::string& steps) {
    std::string writes;
    for (char step : steps) {
        const int before = g_seedWrites;
        if (step == 'B')
            CryptBeginSeedSaveBatch();
        else if (step == 'E')
            CryptEndSeedSaveBatch();
        else
            for (int i = 0; i < (step == 'r' ? 1 : step == 'x' ? 19 : 45); ++i)
                SharedRandomSaveSeed();
        writes += static_cast<char>('0' + (g_seedWrites - before));
    }
    return writes;
}

TEST_F(ModuleStart, SeedWrittenOnceAtTheEndOfTheLastOpenBatch) {
    const struct {
        const char* what;
        const char* steps;
        const char* writes;
    } cases[] = {
        {"outside batches", "xrxr", "0101"},
        {"a batch without requests", "BE", "00"},
        {"a batch with one request", "BrE", "001"},
        {"a batch with more than twenty", "BmE", "001"},
        {"nested batches", "BBmEmE", "000001"},
        {"requests before and after a batch", "xBrExr", "000101"},
        {"an end without a begin", "ExBrE", "00001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_seedWrites = 0;
        ASSERT_EQ(SharedRandomStart(kSharedRandomHashSha256, 0, 0, nullptr, 0, nullptr, 0,
                                    CountSeedWrite),
                  S_OK);
        EXPECT_EQ(g_seedWrites, 1); // the start writes at once
        EXPECT_EQ(RunSeedSteps(c.steps), c.writes);
        g_seedWrites = 0;
        ASSERT_EQ(SharedRandomStop(), S_OK);
        EXPECT_EQ(g_seedWrites, 1);
    }
}

// A batch still open at the stop: the stop's write covers its requests, and
// its end after the stop writes nothing. Batches of several threads overlap
// and may end on a thread other than the one that began them.
TEST_F(ModuleStart, SeedBatchesAcrossStopAndThreads) {
    g_seedWrites = 0;
    ASSERT_EQ(
        SharedRandomStart(kSharedRandomHashSha256, 0, 0, nullptr, 0, nullptr, 0, CountSeedWrite),
        S_OK);
    EXPECT_EQ(RunSeedSteps("Bm"), "00");
    g_seedWrites = 0;
    ASSERT_EQ(SharedRandomStop(), S_OK);
    EXPECT_EQ(g_seedWrites, 1);
    EXPECT_EQ(RunSeedSteps("E"), "0");

    ASSERT_EQ(
        SharedRandomStart(kSharedRandomHashSha256, 0, 0, nullptr, 0, nullptr, 0, CountSeedWrite),
        S_OK);
    g_seedWrites = 0;
    CryptBeginSeedSaveBatch(); // ended by the last worker below
    std::vector<std::thread> workers;
    std::atomic<int> running{4};
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&running] {
            CryptBeginSeedSaveBatch();
            for (int i = 0; i < 100; ++i)
                SharedRandomSaveSeed();
            CryptEndSeedSaveBatch();
            if (running.fetch_sub(1) == 1)
                CryptEndSeedSaveBatch();
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(g_seedWrites, 1);
    EXPECT_EQ(RunSeedSteps("xr"), "01"); // the rhythm again
    ASSERT_EQ(SharedRandomStop(), S_OK);
}

// Between two saves of the seed state another process changes the user's
// hive: the next save keeps that change, and reads see it.
TEST_F(ModuleStart, SeedSaveKeepsAnotherProcesssChange) {
    ASSERT_EQ(Start(), S_OK);
    const Bytes atStart = StoredSeed();
    const pid_t child = fork();
    if (child == 0) {
        RegistryResetHives();
        _exit(RegWriteDword(kRegRootUserProduct, L"Misc", L"Theirs", 9) == S_OK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    uint8_t buffer[8];
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(CryptGenerateRandom(buffer, sizeof buffer), S_OK);
    CryptFinalize();
    RegistryResetHives();
    DWORD value = 0;
    EXPECT_EQ(RegReadDword(kRegRootUserProduct, L"Misc", L"Theirs", &value), S_OK);
    EXPECT_EQ(value, 9u);
    const Bytes stored = StoredSeed();
    EXPECT_EQ(stored.size(), 256u);
    EXPECT_NE(stored, atStart);
}

// A process killed at any moment of its seed saves leaves a hive that reads
// whole, with a seed state of full length.
TEST_F(ModuleStart, SeedStateSurvivesAKillDuringSaves) {
    const std::string corrupt = userHive_ + ".corrupt";
    for (int delayMs : {3, 11, 29, 47, 83}) {
        SCOPED_TRACE(delayMs);
        const pid_t child = fork();
        if (child == 0) {
            RegistryResetHives();
            if (Start() != S_OK)
                _exit(1);
            uint8_t buffer[8];
            for (;;)
                CryptGenerateRandom(buffer, sizeof buffer);
        }
        ASSERT_GT(child, 0);
        // Let the first seed save land before the timed wait starts (the
        // hive file may exist earlier, holding the product key alone).
        bool saved = false;
        for (int i = 0; i < 4000 && !saved; ++i) {
            RegistryResetHives();
            saved = StoredSeed().size() == 256u;
            if (!saved)
                usleep(1000);
        }
        ASSERT_TRUE(saved) << "the child saved no seed state";
        usleep(delayMs * 1000);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process ended by itself: " << status;
        RegistryResetHives();
        EXPECT_EQ(StoredSeed().size(), 256u);
        EXPECT_NE(access(corrupt.c_str(), F_OK), 0) << "the hive did not parse";
    }
}

TEST_F(ModuleStart, GeneratorChoice) {
    const struct {
        int64_t setting; // -1: the default
        const char* generator;
    } cases[] = {
        {-1, "HASH_SHA512"},  {1, "HASH_SHA512"}, {2, "HMAC_SHA512"},
        {3, "CTR_AES256_DF"}, {4, "HASH_SHA512"}, {99, "HASH_SHA512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        settings_.Remove(kSettingRandomGenerator);
        if (c.setting >= 0) {
            ASSERT_EQ(settings_.SetDword(kSettingRandomGenerator, static_cast<uint32_t>(c.setting)),
                      S_OK);
        }
        ASSERT_EQ(Start(), S_OK);
        int interim = -1;
        EXPECT_STREQ(SharedRandomGeneratorName(&interim), c.generator);
        EXPECT_EQ(interim, 0);
        uint8_t buffer[100];
        EXPECT_EQ(CryptGenerateRandom(buffer, sizeof buffer), S_OK);
        CryptFinalize();
        EXPECT_EQ(SharedRandomGeneratorName(nullptr), nullptr);
    }
}

std::wstring ReadTrace(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::wstring text(bytes.size() / 4, L'\0');
    memcpy(&text[0], bytes.data(), text.size() * 4); // UTF-32LE on a little-endian machine
    return text;
}

// Points TMP and TMPDIR (where the trace goes) at a directory for a while.
class ScopedTempEnvironment {
public:
    explicit ScopedTempEnvironment(const std::string& directory) {
        for (int i = 0; i < 2; ++i) {
            const char* value = getenv(kNames[i]);
            had_[i] = value != nullptr;
            saved_[i] = value ? value : "";
            setenv(kNames[i], directory.c_str(), 1);
        }
    }
    ~ScopedTempEnvironment() {
        for (int i = 0; i < 2; ++i) {
            if (had_[i])
                setenv(kNames[i], saved_[i].c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }

private:
    static constexpr const char* kNames[2] = {"TMP", "TMPDIR"};
    bool had_[2];
    std::string saved_[2];
};

// The start names the generator in the process trace, and says why when it
// does not take the configured value.
TEST_F(ModuleStart, TraceLines) {
    vyntest::TempDir tmp;
    ScopedTempEnvironment redirect(tmp.path());
    ASSERT_EQ(TraceOpen(kTraceNoTime, L"/opt/x/cryptostart"), S_OK);
    WCHAR* path = nullptr;
    ASSERT_EQ(TraceGetPath(TraceGetGlobal(), &path), S_OK);
    std::string tracePath(path, path + wcslen(path));
    free(path);
    for (uint32_t value : {4u, 99u, 3u}) {
        ASSERT_EQ(settings_.SetDword(kSettingRandomGenerator, value), S_OK);
        ASSERT_EQ(Start(), S_OK);
        CryptFinalize();
    }
    TraceClose();
    const std::wstring text = ReadTrace(tracePath);
    const wchar_t* expected[] = {
        (L"[VQCC] P385: will not use DRBG Dual EC Custom because it is deprecated, using value "
         L"DRBG HASH SHA512 instead.\n"),
        L"[VQCC] Random generator algorithm used: DRBG HASH SHA512\n",
        L"[VQCC] Unknown value 99 for P385, using default\n",
        L"[VQCC] Random generator algorithm used: DRBG CTR AES256DF\n",
    };
    size_t at = 0;
    for (const wchar_t* line : expected) {
        const size_t found = text.find(line, at);
        EXPECT_NE(found, std::wstring::npos) << std::string(line, line + wcslen(line));
        if (found != std::wstring::npos)
            at = found;
    }
}

std::string InstallExtension(const vyntest::TempDir& dir, mode_t mode) {
    const std::string path = dir.file("cryext.so");
    std::ifstream in(TEST_EXTENSION_FULL, std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    out << in.rdbuf();
    out.close();
    chmod(path.c_str(), mode);
    return dir.file("cryext");
}

TEST_F(ModuleStart, ExternalGenerator) {
    ASSERT_EQ(settings_.SetDword(kSettingRandomGenerator, 5), S_OK);
    // No extension: an interim generator stands in, and draws fail.
    ASSERT_EQ(Start(), S_OK);
    int interim = 0;
    EXPECT_STREQ(SharedRandomGeneratorName(&interim), "HASH_SHA512");
    EXPECT_EQ(interim, 1);
    uint8_t buffer[16];
    EXPECT_EQ(CryptGenerateRandom(buffer, sizeof buffer), kNoExternalGenerator);
    CryptFinalize();

    // A library anybody in the group may replace is not loaded.
    vyntest::TempDir libraries;
    const std::string base = InstallExtension(libraries, 0775);
    ASSERT_EQ(settings_.SetString(kSettingCryptoExtension, Wide(base).c_str()), S_OK);
    ASSERT_EQ(Start(), S_OK);
    EXPECT_EQ(GetExternalRandomDescriptor(), nullptr);
    EXPECT_EQ(CryptGenerateRandom(buffer, sizeof buffer), kNoExternalGenerator);
    CryptFinalize();

    chmod((base + ".so").c_str(), 0755);
    ASSERT_EQ(Start(), S_OK);
    EXPECT_STREQ(SharedRandomGeneratorName(&interim), "CryExt");
    EXPECT_EQ(interim, 0);
    EXPECT_EQ(CryptGenerateRandom(buffer, sizeof buffer), S_OK);
    const CipherDescriptor* cipher = nullptr;
    EXPECT_EQ(GetCipherDescriptor(CRYPTO_ALG_SYMEXT, &cipher), S_OK);
    EXPECT_NE(cipher, nullptr);
    CryptFinalize();
    EXPECT_EQ(GetExternalRandomDescriptor(), nullptr);
}

// Loads and installs the extension as the module start does.
HRESULT LoadAndInstall(const std::string& base, void** library) {
    HRESULT hr = LoadCryptoExtensionLibrary(Wide(base).c_str(), library);
    if (FAILED(hr))
        return hr;
    const void* cipher = nullptr;
    const void* random = nullptr;
    ResolveCryptoExtensionList(*library, kCryExtCipherEntry, kCryExtCipherEntryDecorated,
                               kCryExtCipherListMinimum, &cipher);
    ResolveCryptoExtensionList(*library, kCryExtRandomEntry, kCryExtRandomEntryDecorated,
                               kCryExtRandomListMinimum, &random);
    return InstallCryptoExtension(static_cast<const CryExtCipherFunctionList*>(cipher),
                                  static_cast<const CryExtRandomFunctionList*>(random));
}

// The generator kind is switched from the interim one once the extension's
// generator exists.
TEST_F(ModuleStart, InterimGeneratorIsReplaced) {
    vyntest::TempDir libraries;
    const std::string base = InstallExtension(libraries, 0755);
    ASSERT_EQ(SharedRandomStart(kSharedRandomExternal, 0, 0, nullptr, 0, nullptr, 0, nullptr),
              S_OK);
    int interim = 0;
    EXPECT_STREQ(SharedRandomGeneratorName(&interim), "HASH_SHA512");
    EXPECT_EQ(interim, 1);
    void* library = nullptr;
    ASSERT_EQ(LoadAndInstall(base, &library), S_OK);
    uint8_t buffer[16];
    EXPECT_EQ(SharedRandomGenerate(sizeof buffer, buffer), S_OK);
    EXPECT_STREQ(SharedRandomGeneratorName(&interim), "CryExt");
    EXPECT_EQ(interim, 0);
    EXPECT_EQ(SharedRandomStop(), S_OK);
    EXPECT_EQ(RemoveCryptoExtension(), S_OK);
    EXPECT_EQ(CloseCryptoExtensionLibrary(library), S_OK);
}

// A start whose self test fails leaves nothing started, so the next start
// runs the tests again instead of answering success.
TEST_F(ModuleStart, FailedStartIsNotCounted) {
    SetSelfTestFault(kSelfTestFaultHash);
    EXPECT_EQ(Start(), E_FAIL);
    EXPECT_FALSE(CoreRunning());
    EXPECT_EQ(GetRandomService(), nullptr);
    EXPECT_EQ(Start(), E_FAIL);
    EXPECT_FALSE(CoreRunning());
    SetSelfTestFault(kSelfTestFaultNone);
    ASSERT_EQ(Start(), S_OK);
    EXPECT_TRUE(CoreRunning());
    CryptFinalize();
    EXPECT_FALSE(CoreRunning());
}

// The generator tests failing leave the module running without a shared
// generator.
TEST_F(ModuleStart, GeneratorTestFailureLeavesNoRandomService) {
    SetSelfTestFault(kSelfTestFaultDrbg);
    ASSERT_EQ(Start(), S_OK);
    EXPECT_TRUE(CoreRunning());
    EXPECT_EQ(GetRandomService(), nullptr);
    uint8_t buffer[4];
    EXPECT_EQ(CryptGenerateRandom(buffer, sizeof buffer), kNoRandomService);
    EXPECT_EQ(SharedRandomGenerate(sizeof buffer, buffer), E_NOT_INITIALIZED);
    CryptFinalize();

    SetSelfTestFault(kSelfTestFaultNone);
    EXPECT_EQ(SharedRandomStart(77, 0, 0, nullptr, 0, nullptr, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(SharedRandomGenerate(sizeof buffer, buffer), E_NOT_INITIALIZED);
    EXPECT_EQ(SharedRandomStop(), E_NOT_INITIALIZED);
}

} // namespace
