// The settings digest, checked against Python's hashlib over a byte string that
// the test's script builds on its own from the table's data file.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "crypto/settingshash.h"
#include "runtime/status.h"
#include "tests/config/settings_test_support.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/startup.h"
#include "tests/support/tempdir.h"

using settingstest::InstalledTable;

namespace {
using vyntest::Hex;

// Prints the hex digest of the settings' defaults (subfolder "vyn_free").
const char kDefaultsScript[] = R"PY(
import hashlib, sys
path, algorithm = sys.argv[1], sys.argv[2]
rows = {}
for line in open(path, encoding="utf-8"):
    line = line.rstrip("\n")
    if not line or line.startswith("#") or line.startswith("reserved|"):
        continue
    f = line.split("|")
    rows[int(f[0])] = f
def w(text, nul=False):
    return (text + ("\0" if nul else "")).encode("utf-32-le")
def value(f):
    flags = f[6]
    if "alias of " in flags:
        return value(rows[int(flags.split("alias of ")[1].split(",")[0])])
    kind, default = f[3], f[4]
    if kind == "bool":
        return w("TRUE" if int(default) else "FALSE", True)
    if kind == "dword":
        return w("%d" % int(default))
    if kind in ("string", "path"):
        if default == "NULL":
            return w("NULL", True)
        return w(default[1:-1].replace("#POL_SUBFOLDER#", "vyn_free"))
    if default == "empty":
        return b""
    items = [i.split("=", 1) for i in default[len("items("):-1].split(";")]
    return b"".join(w(n) + w(v) for n, v in sorted(items))
data = b""
for index in sorted(rows):
    f = rows[index]
    if f[1] == "-":
        continue
    data += w(str(int(f[2]))) + w("####", True) + value(f)
print(hashlib.new(algorithm, data).hexdigest())
)PY";

// The digest of settings 12, 62 and 76 with the machine file of the test.
const char kSubsetScript[] = R"PY(
import hashlib, sys
def w(text, nul=False):
    return (text + ("\0" if nul else "")).encode("utf-32-le")
data = w("104") + w("####", True) + w("TRUE", True)
data += w("296") + w("####", True) + w("A") + w("x") + w("a") + w("b") + w("2")
data += w("385") + w("####", True) + w("4")
print(hashlib.new(sys.argv[1], data).hexdigest())
)PY";

// Calls SettingsDigest and hex-encodes the result, freeing the buffer it hands back, so the caller
// owns it and must release it with free. On failure the expectation names the hash id and an empty
// string is returned, so the later comparison fails instead of reading a null buffer.
std::string Digest(const uint32_t* indexes, uint32_t count, uint32_t hashId) {
    uint8_t* digest = nullptr;
    uint32_t length = 0;
    HRESULT hr = SettingsDigest(indexes, count, &digest, &length, hashId);
    EXPECT_EQ(hr, S_OK) << hashId;
    if (FAILED(hr))
        return "";
    std::string text = Hex(digest, length);
    free(digest);
    return text;
}

std::string Python(const char* script, std::vector<std::string> arguments) {
    // Builds the command line as interpreter, "-c", script text, then the script's own arguments,
    // which the script reads as sys.argv[1] onward.
    arguments.insert(arguments.begin(), {vyntest::kPython, "-c", script});
    auto result = vyntest::RunProgram(arguments);
    EXPECT_EQ(result.exitCode, 0);
    // Strips the newline that print adds, so the output can be compared directly with the hex text
    // from Digest.
    while (!result.output.empty() && result.output.back() == '\n')
        result.output.pop_back();
    return result.output;
}

// Pairs the numeric id that SettingsDigest takes with the hashlib name that the scripts pass to
// hashlib.new.
struct Hash {
    uint32_t id;
    const char* name;
    // Twice the digest size in bytes; for example, md5 gives 16 bytes, which is 32 hex characters.
    size_t hexLength;
};
const Hash kHashes[] = {{1, "md5", 32}, {2, "sha1", 40}, {9, "sha256", 64}, {11, "sha512", 128}};

class SettingsDigestTest : public ::testing::Test {
protected:
    // Stops the test before any digest call if the runtime did not start.
    void SetUp() override { ASSERT_EQ(started_.status(), S_OK); }
    vyntest::StartedVyn started_;
    InstalledTable table_;
};

TEST_F(SettingsDigestTest, DefaultsOfEverySettingMatchHashlib) {
    const std::string data = vyntest::SourceDir() + "/tools/settings_table.txt";
    for (const Hash& hash : kHashes) {
        // A null list with a count of zero digests every setting in the table, as the defaults
        // script does.
        std::string digest = Digest(nullptr, 0, hash.id);
        EXPECT_EQ(digest.size(), hash.hexLength);
        EXPECT_EQ(digest, Python(kDefaultsScript, {data, hash.name})) << hash.name;
        // A second call must give the same text, so the digest may not depend on state left by the
        // first call.
        EXPECT_EQ(Digest(nullptr, 0, hash.id), digest); // stable
    }
}

TEST_F(SettingsDigestTest, ChosenSettingsWithPolicyFileValues) {
    // The Tokens items are written in the order b, a, A, but the expected bytes list A, x, a, b,
    // 2, so items are sorted with uppercase first. The empty value of a adds no bytes, because
    // w("") encodes to nothing.
    table_.dir().write("machine.xml", "<root><policies>"
                                      "<policy id='DisableTokenAccess'><bool>True</bool></policy>"
                                      "<policy id='Tokens'><list><name>b</name><val>2</val></list>"
                                      "<list><name>a</name><val></val></list>"
                                      "<list><name>A</name><val>x</val></list></policy>"
                                      "</policies></root>");
    const uint32_t indexes[] = {kSettingRandomGenerator, kSettingTokens,
                                kSettingDisableTokenAccess};
    // The subset script ignores the table file and hard-codes the expected bytes, so only the hash
    // name is passed.
    for (const Hash& hash : kHashes)
        EXPECT_EQ(Digest(indexes, 3, hash.id), Python(kSubsetScript, {hash.name})) << hash.name;
}

TEST_F(SettingsDigestTest, UnknownHashOrNoLookup) {
    uint8_t* digest = nullptr;
    uint32_t length = 0;
    // Id 3 is not among kHashes and is rejected even while the lookup is registered.
    EXPECT_EQ(SettingsDigest(nullptr, 0, &digest, &length, 3), E_UNEXPECTED);
    // Without a lookup, even a valid id fails, and the output pointer stays null.
    SetSettingsHashLookup(nullptr);
    EXPECT_EQ(SettingsDigest(nullptr, 0, &digest, &length, 2), E_UNEXPECTED);
    EXPECT_EQ(digest, nullptr);
    // Restores the lookup so that the E_INVALIDARG check below tests the index rather than the
    // hash.
    RegisterSettingsDigestHashes();
    const uint32_t noSetting[] = {113};
    EXPECT_EQ(SettingsDigest(noSetting, 1, &digest, &length, 2), E_INVALIDARG);
    EXPECT_EQ(digest, nullptr);
}

} // namespace
