// Policy files: reads of hand-written files, writes checked with Python's
// ElementTree, list order and ASCII-only name folding, names holding
// apostrophes and quotes, change detection by whole-second modification time,
// a save that fails, import and export over a small settings table, and the
// file lock against a Python process holding fcntl.flock on the file.
#include "config/policies.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {
using vyntest::ReadFile;

// Indices into both tables below; kTableCount is the row count passed to SettingsInit, and every
// descriptor and record names its setting by one of these values.
enum : uint32_t { kFlag, kCount, kName, kTokens, kPath, kFixed, kOld, kAlias, kTableCount };

// Each row gives the index, the number that a save writes as the policy's number child (Flag gives
// number:30 in the dumps), the id text matched against a policy element's id attribute, and the
// value type. The last row, with a null name, ends the table.
const PolicyDescriptor kDescriptors[] = {
    {kFlag, 30, L"Flag", ePolicyBool, 0},   {kCount, 10, L"Count", ePolicyDword, 0},
    {kName, 20, L"Name", ePolicyString, 0}, {kTokens, 5, L"Tokens", ePolicyList, 0},
    {kPath, 40, L"Path", ePolicyPath, 0},   {kFixed, 1, L"Fixed", ePolicyBool, 0},
    {kOld, 2, L"Old", ePolicyDword, 0},     {kAlias, 3, L"Alias", ePolicyBool, 0},
    {kTableCount, 0, nullptr, 0, 0},
};

// One record per index, in enum order. In the import and export tests the Fixed, Disabled and
// Alias rows are never copied or written. Count and Name carry eSettingUserFile; Path's string
// default is what an export with all set writes for it.
const SettingRecord kRecords[] = {
    {kFlag, 0, 1, 1, nullptr, nullptr, nullptr, 0},
    {kCount, eSettingUserFile, 1, 7, nullptr, nullptr, nullptr, 0},
    {kName, eSettingUserFile, 1, 0, L"default name", nullptr, nullptr, 0},
    {kTokens, 0, 1, 0, nullptr, nullptr, nullptr, 0},
    {kPath, 0, 1, 0, L"$HOME$/x", nullptr, nullptr, 0},
    {kFixed, eSettingFixed, 1, 0, nullptr, nullptr, nullptr, 0},
    {kOld, eSettingDisabled, 1, 0, nullptr, nullptr, nullptr, 0},
    {kAlias, eSettingAlias | eSettingFixed, 1, 0, nullptr, nullptr, nullptr, kFlag},
};

// A reserved-name table holding only its terminating entry.
const ReservedValueName kNoReserved[] = {{0, nullptr}};

// Converts a narrow path or name with LocaleToWide. On failure the expectation is recorded and an
// empty string comes back; the converted buffer is released with free, as the other helpers here
// do.
std::wstring Wide(const std::string& s) {
    WCHAR* out = nullptr;
    EXPECT_EQ(LocaleToWide(s.c_str(), &out, nullptr), S_OK);
    std::wstring w(out ? out : L"");
    free(out);
    return w;
}

bool Exists(const std::string& path) {
    // F_OK asks only whether the path exists, not whether it can be read.
    return access(path.c_str(), F_OK) == 0;
}

// Both access and modification time are set to a whole second with zero nanoseconds, so a test
// decides exactly which second the refresh logic sees. An ASSERT here returns only from this
// helper, not from the calling test.
void SetMtime(const std::string& path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << strerror(errno);
}

// The body becomes the document element; only the XML declaration and a trailing newline are
// added.
std::string PolicyFileText(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n" + body + "\n";
}

// ElementTree's reading of a policy file: the root's tag, then one line per
// policy element in document order: id|parent tag|children, a list item as
// list:name=val.
std::string Dump(const std::string& path) {
    // ElementTree elements do not point to their parents, so a child-to-parent map is built first.
    // The output is written as UTF-8 bytes so that non-ASCII list names compare byte for byte with
    // the expected strings.
    static const char kScript[] =
        "import sys, xml.etree.ElementTree as ET\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "parent = {c: p for p in root.iter() for c in p}\n"
        "out = [root.tag]\n"
        "for p in root.iter('policy'):\n"
        "    parts = [p.get('id'), parent[p].tag]\n"
        "    for c in p:\n"
        "        if c.tag == 'list':\n"
        "            parts.append('list:%s=%s' % (c.findtext('name'), c.findtext('val')))\n"
        "        else:\n"
        "            parts.append('%s:%s' % (c.tag, c.text or ''))\n"
        "    out.append('|'.join(parts))\n"
        "sys.stdout.buffer.write(('\\n'.join(out) + '\\n').encode('utf-8'))\n";
    // The output is returned even when the script fails, so the caller's string comparison fails
    // as well as the exit-code check.
    vyntest::ProcessResult result = vyntest::RunProgram({vyntest::kPython, "-c", kScript, path});
    EXPECT_EQ(result.exitCode, 0) << "ElementTree could not read " << path;
    return result.output;
}

// Holds the one reference CreateXmlPolicies hands out and releases it when the test ends,
// including after a failed ASSERT inside Open; helpers take the raw pointer through the p member.
struct PolicyRef {
    iVQXmlPolicies* p = nullptr;
    ~PolicyRef() {
        if (p)
            p->Release();
    }
    iVQXmlPolicies* operator->() const { return p; }
};

// Each test gets its own temporary directory. SetUp names the machine and user files without
// creating them, so a test writes them only when it needs them.
class Policies : public ::testing::Test {
protected:
    void SetUp() override {
        machine = dir.file("machine.xml");
        user = dir.file("user.xml");
        // SettingsInit must succeed before any policy object is used: export and import resolve
        // values through these two files and the two tables.
        ASSERT_EQ(SettingsInit(Wide(machine).c_str(), Wide(user).c_str(), L"vyn_free", nullptr,
                               kDescriptors, kRecords, kTableCount, kNoReserved, nullptr),
                  S_OK);
        // File locking is switched on in both SetUp and TearDown, so the SwitchOff case cannot
        // carry its setting into the next test.
        SetPolicyFileLocking(1);
    }
    void TearDown() override {
        SettingsTerm();
        SetPolicyFileLocking(1);
    }

    // A refreshed object for path.
    void Open(const std::string& path, PolicyRef* ref, uint32_t mode = 0) {
        // mode goes to SetPath; the tests use 0, ePolicyModeNoLock and ePolicyModeSnapshot.
        // Refresh succeeds even when the file does not exist yet.
        ASSERT_EQ(CreateXmlPolicies(&ref->p), S_OK);
        ASSERT_EQ(ref->p->SetPath(Wide(path).c_str(), mode), S_OK);
        ASSERT_EQ(ref->p->Refresh(), S_OK);
    }

    // Returns "<null>" when GetString leaves the pointer null, so a missing string compares as
    // text.
    static std::wstring Text(iVQXmlPolicies* p, uint32_t index) {
        WCHAR* text = nullptr;
        EXPECT_EQ(p->GetString(index, &text), S_OK);
        std::wstring out(text ? text : L"<null>");
        free(text);
        return out;
    }

    // Failures become marker strings, "<not found>" for E_NOTFOUND and "<failed>" for anything
    // else, so each lookup is checked with one string comparison.
    static std::wstring ListValue(iVQXmlPolicies* p, uint32_t index, const WCHAR* name) {
        WCHAR* text = nullptr;
        HRESULT hr = p->GetListValue(index, name, &text);
        if (FAILED(hr))
            return hr == E_NOTFOUND ? L"<not found>" : L"<failed>";
        std::wstring out(text);
        free(text);
        return out;
    }

    // The items as GetList hands them out, "name=value" joined by ",".
    static std::wstring List(iVQXmlPolicies* p, uint32_t index) {
        PolicyListItem* items = nullptr;
        uint32_t count = 0;
        HRESULT hr = p->GetList(index, &items, &count);
        if (FAILED(hr))
            return hr == E_NOTFOUND ? L"<not found>" : L"<failed>";
        std::wstring out;
        for (uint32_t i = 0; i < count; ++i) {
            // Items read from the single file under test are all expected to report origin 0.
            EXPECT_EQ(items[i].origin, 0u);
            out += (i ? L"," : L"") + std::wstring(items[i].name) + L"=" +
                   (items[i].value ? items[i].value : L"<null>");
        }
        // The array and its strings are handed back together; count must be the one GetList gave.
        FreePolicyList(items, count);
        return out;
    }

    // dir.file yields a path inside the directory without creating anything; dir.write also writes
    // the text and returns the path.
    vyntest::TempDir dir;
    std::string machine, user;
};

// With no file, every getter reports E_NOTFOUND and leaves its outputs alone: the values 5 and 0x1
// are sentinels, only ever compared and never dereferenced.
TEST_F(Policies, NoFileReadsNothingAndFirstWriteCreatesTheFile) {
    const std::string path = dir.file("policies.xml");
    PolicyRef p;
    Open(path, &p);
    BOOL flag = 5;
    int32_t number = 5;
    WCHAR* text = reinterpret_cast<WCHAR*>(0x1);
    PolicyListItem* items = reinterpret_cast<PolicyListItem*>(0x1);
    uint32_t count = 5;
    EXPECT_EQ(p->HasPolicy(kFlag), 0u);
    EXPECT_EQ(p->GetBool(kFlag, &flag), E_NOTFOUND);
    EXPECT_EQ(p->GetInt(kCount, &number), E_NOTFOUND);
    EXPECT_EQ(p->GetString(kName, &text), E_NOTFOUND);
    EXPECT_EQ(p->GetList(kTokens, &items, &count), E_NOTFOUND);
    EXPECT_EQ(p->GetListValue(kTokens, L"A", &text), E_NOTFOUND);
    EXPECT_EQ(flag, 5);
    EXPECT_EQ(number, 5);
    EXPECT_EQ(text, reinterpret_cast<WCHAR*>(0x1));
    EXPECT_EQ(count, 5u);

    // Removing from an empty document finds nothing and cannot save a
    // document without a root: no file appears.
    EXPECT_EQ(p->RemovePolicy(kFlag), E_NOT_INITIALIZED);
    EXPECT_FALSE(Exists(path));

    // The first write creates the file with a root element, a policies element and the policy,
    // whose number child comes before its value.
    EXPECT_EQ(p->SetBool(kFlag, 1), S_OK);
    ASSERT_TRUE(Exists(path));
    EXPECT_EQ(Dump(path), "root\nFlag|policies|number:30|bool:True\n");
    EXPECT_EQ(p->HasPolicy(kFlag), 1u);
}

// One file text to read: the child element's tag, its text, and the value the getter must yield.
struct ValueCase {
    const char* child;
    const char* text;
    int32_t expected;
};

// Lets gtest name a failing parameter by its tag and text instead of by raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.child << " \"" << c.text << "\"";
}

class PolicyValueTexts : public Policies, public ::testing::WithParamInterface<ValueCase> {};

// The same child goes under both Flag and Count, so one file serves either branch; the sentinel 7
// shows that the getter did write a value.
TEST_P(PolicyValueTexts, ReadAsTheFileSays) {
    const ValueCase& c = GetParam();
    const std::string path = dir.write(
        "p.xml",
        PolicyFileText(std::string("<root><policies><policy id=\"Flag\"><") + c.child + ">" +
                       c.text + "</" + c.child + "></policy><policy id=\"Count\"><" + c.child +
                       ">" + c.text + "</" + c.child + "></policy></policies></root>"));
    PolicyRef p;
    Open(path, &p);
    if (std::string(c.child) == "bool") {
        BOOL value = 7;
        EXPECT_EQ(p->GetBool(kFlag, &value), S_OK);
        EXPECT_EQ(value, c.expected);
    } else {
        int32_t value = 7;
        EXPECT_EQ(p->GetInt(kCount, &value), S_OK);
        EXPECT_EQ(value, c.expected);
    }
}

// Only "true" in any letter case reads as 1; "1", "yes", "Truex" and an empty text read as 0.
// Integers take the leading decimal digits: "12ab" gives 12, while "abc" and "" give 0, all with
// S_OK.
INSTANTIATE_TEST_SUITE_P(Texts, PolicyValueTexts,
                         ::testing::Values(ValueCase{"bool", "TRUE", 1},
                                           ValueCase{"bool", "true", 1},
                                           ValueCase{"bool", "True", 1}, ValueCase{"bool", "1", 0},
                                           ValueCase{"bool", "yes", 0}, ValueCase{"bool", "", 0},
                                           ValueCase{"bool", "Truex", 0},
                                           ValueCase{"int", "42", 42}, ValueCase{"int", "-17", -17},
                                           ValueCase{"int", "abc", 0}, ValueCase{"int", "12ab", 12},
                                           ValueCase{"int", "", 0}));

TEST_F(Policies, WrittenIntegersAreSigned32BitDecimal) {
    const std::string path = dir.file("p.xml");
    PolicyRef p;
    Open(path, &p);
    // 0x80000000 cast to int32_t is INT32_MIN, so the file must say -2147483648 rather than
    // 2147483648.
    ASSERT_EQ(p->SetInt(kCount, static_cast<int32_t>(0x80000000u)), S_OK);
    EXPECT_EQ(Dump(path), "root\nCount|policies|number:10|int:-2147483648\n");
    int32_t value = 0;
    ASSERT_EQ(p->GetInt(kCount, &value), S_OK);
    EXPECT_EQ(value, INT32_MIN);
}

// Policies are found at any depth under any root tag. Of two elements with id Count the first
// wins, and "count" does not match at all.
TEST_F(Policies, PoliciesAnywhereAndDuplicateIds) {
    const std::string path = dir.write(
        "p.xml", PolicyFileText("<config><group><policy id=\"Count\"><int>1</int></policy>"
                                "<policy id=\"Count\"><int>2</int></policy>"
                                "<policy id=\"count\"><int>3</int></policy></group></config>"));
    PolicyRef p;
    Open(path, &p);
    int32_t value = 0;
    ASSERT_EQ(p->GetInt(kCount, &value), S_OK);
    EXPECT_EQ(value, 1); // first in document order; ids compare exactly

    // The save drops both Count elements inside group and appends one new Count, with its number
    // child, under a new policies element; "count" and the config root stay as they were.
    ASSERT_EQ(p->SetInt(kCount, 9), S_OK);
    EXPECT_EQ(Dump(path), "config\ncount|group|int:3\nCount|policies|number:10|int:9\n");
    ASSERT_EQ(p->GetInt(kCount, &value), S_OK);
    EXPECT_EQ(value, 9);
}

// The file holds A=1, B=2, A=3, an item with no value, and été=4.
TEST_F(Policies, ListOrderAndAsciiOnlyFolding) {
    const std::string path =
        dir.write("p.xml", PolicyFileText("<root><policies><policy id=\"Tokens\">"
                                          "<list><name>A</name><val>1</val></list>"
                                          "<list><name>B</name><val>2</val></list>"
                                          "<list><name>A</name><val>3</val></list>"
                                          "<list><name>noval</name></list>"
                                          "<list><name>\xc3\xa9t\xc3\xa9</name><val>4</val></list>"
                                          "</policy></policies></root>"));
    PolicyRef p;
    Open(path, &p);
    // Last in the file first; an item without a value is skipped.
    EXPECT_EQ(List(p.p, kTokens), L"\u00e9t\u00e9=4,A=3,B=2,A=1");
    // A lookup returns the first matching item in document order, so A gives 1, not 3.
    EXPECT_EQ(ListValue(p.p, kTokens, L"A"), L"1");
    // Name matching folds only ASCII letters: "a" and "b" match, "ÉTÉ" does not match "été", but
    // "éTé" does because only the T folds.
    EXPECT_EQ(ListValue(p.p, kTokens, L"a"), L"1");
    EXPECT_EQ(ListValue(p.p, kTokens, L"b"), L"2");
    EXPECT_EQ(ListValue(p.p, kTokens, L"\u00e9t\u00e9"), L"4");
    EXPECT_EQ(ListValue(p.p, kTokens, L"\u00c9T\u00c9"), L"<not found>");
    EXPECT_EQ(ListValue(p.p, kTokens, L"\u00e9T\u00e9"), L"4");
}

TEST_F(Policies, ListItemsKeepInsertionOrderAndRemovalKeepsThePolicy) {
    const std::string path = dir.file("p.xml");
    PolicyRef p;
    Open(path, &p);
    ASSERT_EQ(p->SetListItem(kTokens, L"A", L"1"), S_OK);
    ASSERT_EQ(p->SetListItem(kTokens, L"B", L"2"), S_OK);
    // A name equal to an existing one in ASCII case replaces it: A=1 is removed and a=3 is
    // appended with the new spelling, so GetList, last first, gives a=3,B=2.
    ASSERT_EQ(p->SetListItem(kTokens, L"a", L"3"), S_OK); // replaces A, moves to the end
    EXPECT_EQ(Dump(path), "root\nTokens|policies|number:5|list:B=2|list:a=3\n");
    EXPECT_EQ(List(p.p, kTokens), L"a=3,B=2");

    // Removal matches names case-insensitively, and removing a name that is not there still
    // returns S_OK.
    ASSERT_EQ(p->RemoveListItem(kTokens, L"b"), S_OK);
    ASSERT_EQ(p->RemoveListItem(kTokens, L"A"), S_OK);
    ASSERT_EQ(p->RemoveListItem(kTokens, L"nothing"), S_OK);
    EXPECT_EQ(Dump(path), "root\nTokens|policies|number:5\n");
    // Once its last item is gone the Tokens policy stays in the file, yet GetList reports it as
    // not found.
    EXPECT_EQ(p->HasPolicy(kTokens), 1u);
    EXPECT_EQ(List(p.p, kTokens), L"<not found>");

    ASSERT_EQ(p->SetString(kName, L"n"), S_OK);
    // RemovePolicy takes out Tokens alone, and RemoveAll leaves only the bare root.
    ASSERT_EQ(p->RemovePolicy(kTokens), S_OK);
    EXPECT_EQ(Dump(path), "root\nName|policies|number:20|sz:n\n");
    ASSERT_EQ(p->RemoveAll(), S_OK);
    EXPECT_EQ(Dump(path), "root\n");
    ASSERT_EQ(p->SetBool(kFlag, 0), S_OK); // a new policies element
    EXPECT_EQ(Dump(path), "root\nFlag|policies|number:30|bool:False\n");
}

// Names are matched as text: quotes and XPath syntax in them neither break the
// query nor widen it.
TEST_F(Policies, NamesWithQuotesRoundTrip) {
    // Names holding single quotes, double quotes, both kinds at once, and text shaped like XPath
    // predicates and unions.
    static const WCHAR* const kNames[] = {
        L"it's", L"say \"hi\"", L"both ' and \"", L"x' or '1'='1", L"']|//policy|x['", L"'",
    };
    const std::string path = dir.file("p.xml");
    PolicyRef p;
    Open(path, &p);
    ASSERT_EQ(p->SetListItem(kTokens, L"plain", L"p"), S_OK);
    std::string expected = "root\nTokens|policies|number:5|list:plain=p";
    // Builds the expected dump in insertion order, with each name converted back to the locale
    // encoding as ElementTree will print it.
    for (size_t i = 0; i < sizeof kNames / sizeof *kNames; ++i) {
        const std::wstring value = L"v" + std::to_wstring(i);
        ASSERT_EQ(p->SetListItem(kTokens, kNames[i], value.c_str()), S_OK) << i;
        char* narrow = nullptr;
        ASSERT_EQ(WideToLocale(kNames[i], &narrow, nullptr), S_OK);
        expected += std::string("|list:") + narrow + "=v" + std::to_string(i);
        free(narrow);
    }
    EXPECT_EQ(Dump(path), expected + "\n");

    // A new object reading the saved file shows that the names survived the write and the parse,
    // not just the first object's memory.
    PolicyRef fresh;
    Open(path, &fresh);
    for (size_t i = 0; i < sizeof kNames / sizeof *kNames; ++i)
        EXPECT_EQ(ListValue(fresh.p, kTokens, kNames[i]), L"v" + std::to_wstring(i)) << i;
    // A name differing by one character from a stored one must find nothing.
    EXPECT_EQ(ListValue(fresh.p, kTokens, L"x' or '1'='2"), L"<not found>");

    // Replacing and removing touch only the item of that name.
    ASSERT_EQ(fresh->SetListItem(kTokens, L"IT'S", L"new"), S_OK);
    ASSERT_EQ(fresh->RemoveListItem(kTokens, L"x' or '1'='1"), S_OK);
    // IT'S replaced it's and moved to the end, so it is listed first; the removed name is gone and
    // every other item keeps its place.
    EXPECT_EQ(List(fresh.p, kTokens),
              L"IT'S=new,'=v5,']|//policy|x['=v4,both ' and \"=v2,say \"hi\"=v1,plain=p");
}

// The test expects Refresh to reread only when the file's modification second is strictly later
// than the second of the last load.
TEST_F(Policies, RereadOnlyWhenTheFileIsLaterInWholeSeconds) {
    const std::string path = dir.write(
        "p.xml", PolicyFileText("<root><policies><policy id=\"Count\"><int>1</int></policy>"
                                "</policies></root>"));
    // The first version is dated 100 seconds back, so it is clearly older than the load that
    // follows.
    SetMtime(path, time(nullptr) - 100);
    const time_t loadSecond = time(nullptr);
    PolicyRef p;
    Open(path, &p);

    auto count = [&]() {
        int32_t value = 0;
        EXPECT_EQ(p->GetInt(kCount, &value), S_OK);
        return value;
    };
    // Rewritten within the second of the load: not seen.
    dir.write("p.xml", PolicyFileText("<root><policies><policy id=\"Count\"><int>2</int>"
                                      "</policy></policies></root>"));
    // The rewrite carries the very second taken just before the load, which is not later, so the
    // held value 1 must remain.
    SetMtime(path, loadSecond);
    ASSERT_EQ(p->Refresh(), S_OK);
    EXPECT_EQ(count(), 1);
    // Later: read again.
    SetMtime(path, time(nullptr) + 100);
    ASSERT_EQ(p->Refresh(), S_OK);
    EXPECT_EQ(count(), 2);
    // A later file that does not parse keeps the document held so far.
    dir.write("p.xml", "<root><policies>");
    SetMtime(path, time(nullptr) + 200);
    EXPECT_TRUE(FAILED(p->Refresh()));
    EXPECT_EQ(count(), 2);
    // The file gone: the document stays.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(p->Refresh(), S_OK);
    EXPECT_EQ(count(), 2);
}

// ReloadPolicyDocument reads the file whatever its time: the second version is dated 100 seconds
// back and is still read.
TEST_F(Policies, ReloadIgnoresTheTimeAndDropsTheDocumentOnFailure) {
    const std::string path = dir.write(
        "p.xml", PolicyFileText("<root><policies><policy id=\"Count\"><int>1</int></policy>"
                                "</policies></root>"));
    SetMtime(path, time(nullptr) - 100);
    PolicyRef p;
    Open(path, &p);
    dir.write("p.xml", PolicyFileText("<root><policies><policy id=\"Count\"><int>2</int>"
                                      "</policy></policies></root>"));
    SetMtime(path, time(nullptr) - 100);
    ASSERT_EQ(ReloadPolicyDocument(p.p), S_OK);
    int32_t value = 0;
    ASSERT_EQ(p->GetInt(kCount, &value), S_OK);
    EXPECT_EQ(value, 2);

    dir.write("p.xml", "not xml");
    // A failed reload drops the held document, unlike a failed Refresh.
    EXPECT_TRUE(FAILED(ReloadPolicyDocument(p.p)));
    // Without a document the next Refresh loads the file afresh.
    dir.write("p.xml", PolicyFileText("<root><policies><policy id=\"Count\"><int>3</int>"
                                      "</policy></policies></root>"));
    // The third version is older than every load so far, yet Refresh reads it because no document
    // is held.
    SetMtime(path, time(nullptr) - 100);
    ASSERT_EQ(p->Refresh(), S_OK);
    ASSERT_EQ(p->GetInt(kCount, &value), S_OK);
    EXPECT_EQ(value, 3);
}

// Writes bring the document up to date first: another writer's change made
// since the last load is kept, not overwritten.
TEST_F(Policies, WriteKeepsAnotherWritersChange) {
    const std::string path = dir.write(
        "p.xml", PolicyFileText("<root><policies><policy id=\"Count\"><int>1</int></policy>"
                                "</policies></root>"));
    SetMtime(path, time(nullptr) - 100);
    PolicyRef a, b;
    Open(path, &a);
    Open(path, &b);
    // b's save writes the file with Name; its time is then pushed 100 seconds ahead so that a,
    // loaded earlier, sees the file as later.
    ASSERT_EQ(b->SetString(kName, L"from b"), S_OK);
    SetMtime(path, time(nullptr) + 100);
    // a rereads before it writes. The dump keeps Count without a number child, because no save
    // rewrote that element, and places b's Name ahead of a's Flag.
    ASSERT_EQ(a->SetBool(kFlag, 1), S_OK);
    EXPECT_EQ(Dump(path), "root\nCount|policies|int:1\nName|policies|number:20|sz:from b\n"
                          "Flag|policies|number:30|bool:True\n");
}

TEST_F(Policies, FailedSaveKeepsTheChangeInMemoryAndTheFileIntact) {
    const std::string path = dir.write(
        "p.xml", PolicyFileText("<root><policies><policy id=\"Count\"><int>1</int></policy>"
                                "</policies></root>"));
    // The bytes before any change, compared after the failed save.
    const std::string before = ReadFile(path);
    PolicyRef p;
    Open(path, &p);

    // A file-size limit below the document's size makes the save's write fail.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit tiny = old;
    // A 16-byte cap is below the size of any policy document here.
    tiny.rlim_cur = 16;
    // With SIGXFSZ ignored, an oversized write fails with an error instead of ending the test
    // process.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const HRESULT hr = p->SetInt(kCount, 5);
    // The limit and the handler are restored right after the call, before any assertion can return
    // early.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(FAILED(hr));
    // The failed save must leave the original bytes in place, while memory holds the new value 5.
    EXPECT_EQ(ReadFile(path), before);
    int32_t value = 0;
    ASSERT_EQ(p->GetInt(kCount, &value), S_OK);
    EXPECT_EQ(value, 5);

    // No directory to save into: the same, and no file appears.
    const std::string nowhere = dir.file("missing/p.xml");
    PolicyRef q;
    Open(nowhere, &q);
    EXPECT_TRUE(FAILED(q->SetBool(kFlag, 1)));
    EXPECT_EQ(q->HasPolicy(kFlag), 1u);
    EXPECT_FALSE(Exists(nowhere));
}

TEST_F(Policies, ImportCopiesChangeableSettingsAndSavesOnce) {
    const std::string source = dir.write(
        "source.xml", PolicyFileText("<export><policies>"
                                     "<policy id=\"Flag\"><bool>true</bool></policy>"
                                     "<policy id=\"Count\"><int>12</int></policy>"
                                     "<policy id=\"Name\"><sz>it's \"n\"</sz></policy>"
                                     "<policy id=\"Tokens\"><list><name>A</name><val>1</val></list>"
                                     "<list><name>B</name><val>2</val></list></policy>"
                                     "<policy id=\"Fixed\"><bool>True</bool></policy>"
                                     "<policy id=\"Old\"><int>3</int></policy>"
                                     "<policy id=\"Alias\"><bool>True</bool></policy>"
                                     "</policies></export>"));
    const std::string target =
        dir.write("target.xml", PolicyFileText("<root><policies><policy id=\"Tokens\">"
                                               "<list><name>Z</name><val>9</val></list></policy>"
                                               "<policy id=\"Path\"><sz>/kept</sz></policy>"
                                               "</policies></root>"));
    PolicyRef p;
    Open(target, &p);
    // Flag, Count, Name and Tokens are copied with their number children; Fixed, Old and Alias are
    // not. The target's Path is kept, and its Tokens item Z=9 is replaced by the source's items.
    ASSERT_EQ(p->ImportFrom(Wide(source).c_str()), S_OK);
    // Import leaves the mode set by SetPath unchanged.
    EXPECT_EQ(p->GetMode(), 0u);
    // List items land in the reverse of their source order.
    EXPECT_EQ(Dump(target), "root\nPath|policies|sz:/kept\n"
                            "Flag|policies|number:30|bool:True\n"
                            "Count|policies|number:10|int:12\n"
                            "Name|policies|number:20|sz:it's \"n\"\n"
                            "Tokens|policies|number:5|list:B=2|list:A=1\n");

    // A source file that does not exist makes the import fail.
    EXPECT_TRUE(FAILED(p->ImportFrom(Wide(dir.file("missing.xml")).c_str())));
}

TEST_F(Policies, ImportStopsAtAListPolicyWithoutItemsAndSavesNothing) {
    const std::string source =
        dir.write("source.xml", PolicyFileText("<root><policies>"
                                               "<policy id=\"Flag\"><bool>True</bool></policy>"
                                               "<policy id=\"Tokens\"></policy>"
                                               "</policies></root>"));
    const std::string target = dir.write(
        "target.xml",
        PolicyFileText("<root><policies><policy id=\"Count\"><int>1</int></policy></policies>"
                       "</root>"));
    const std::string before = ReadFile(target);
    PolicyRef p;
    Open(target, &p, ePolicyModeNoLock);
    // Flag comes before the empty Tokens policy, yet the import returns E_NOTFOUND and the
    // target's bytes stay unchanged, so nothing was saved.
    EXPECT_EQ(p->ImportFrom(Wide(source).c_str()), E_NOTFOUND);
    EXPECT_EQ(ReadFile(target), before);
    EXPECT_EQ(p->GetMode(), ePolicyModeNoLock);
}

TEST_F(Policies, ExportWritesResolvedValuesInPolicyNumberOrder) {
    // The machine file sets Count to 9; the user file sets Flag, Name, Count and Fixed.
    dir.write("machine.xml",
              PolicyFileText("<root><policies><policy id=\"Count\"><int>9</int></policy>"
                             "</policies></root>"));
    dir.write("user.xml", PolicyFileText("<root><policies>"
                                         "<policy id=\"Flag\"><bool>False</bool></policy>"
                                         "<policy id=\"Name\"><sz>mine</sz></policy>"
                                         "<policy id=\"Count\"><int>3</int></policy>"
                                         "<policy id=\"Fixed\"><bool>True</bool></policy>"
                                         "</policies></root>"));
    PolicyRef p;
    Open(user, &p);

    // all = 0: the settings this file defines, with the values the getters give
    // (Count from the machine file, Flag from the table: the user file is not
    // consulted for it, Name from the user file).
    const std::string some = dir.file("some.xml");
    // The dump lists policies by number: 10, 20, 30. Fixed is not written even though the user
    // file sets it.
    ASSERT_EQ(p->ExportTo(Wide(some).c_str(), 0), S_OK);
    EXPECT_EQ(Dump(some), "export\nCount|policies|number:10|int:9\n"
                          "Name|policies|number:20|sz:mine\n"
                          "Flag|policies|number:30|bool:True\n");
    // xmllint checks the export's root: exactly three children, host first, then a non-empty date,
    // then the policies element.
    const std::string host = vyntest::RunProgram({"xmllint", "--xpath",
                                                  "count(/export/*) = 3 and "
                                                  "name(/export/*[1]) = 'host' and "
                                                  "name(/export/*[2]) = 'date' and "
                                                  "string-length(/export/date) > 0",
                                                  some})
                                 .output;
    // xmllint prints the XPath boolean as "true" or "false"; only the first four characters are
    // compared, so a trailing newline does not matter.
    EXPECT_EQ(host.substr(0, 4), "true");

    // all = 1: every changeable setting; an empty list writes nothing.
    const std::string all = dir.file("all.xml");
    ASSERT_EQ(p->ExportTo(Wide(all).c_str(), 1), S_OK);
    // Path comes in with its table default, unexpanded, as number 40; Tokens, which has no items,
    // is not written.
    EXPECT_EQ(Dump(all), "export\nCount|policies|number:10|int:9\n"
                         "Name|policies|number:20|sz:mine\n"
                         "Flag|policies|number:30|bool:True\n"
                         "Path|policies|number:40|sz:$HOME$/x\n");
}

// ---- The file lock against another process ----

// A Python process that holds fcntl.flock(LOCK_EX) on a file until told to
// go on; with a replacement text it then writes that as a new file (with a
// later modification time) renamed over the path, as a writer that saves
// atomically. With follow set it locks the new file before letting go of the
// old one, and holds it until told again.
class LockHolder {
public:
    bool Start(const std::string& path, const std::string& replacement, bool follow = false) {
        // Each readline in the script waits for one "go" line or for end of input, so Go moves the
        // script one step and Release lets it run to the end.
        static const char kScript[] =
            "import fcntl, os, sys, time\n"
            "path, text, follow = sys.argv[1], sys.argv[2], sys.argv[3] == '1'\n"
            "f = open(path, 'rb')\n"
            "fcntl.flock(f, fcntl.LOCK_EX)\n"
            "print('locked', flush=True)\n"
            "sys.stdin.readline()\n"
            "if text:\n"
            "    with open(path + '.new', 'w') as o:\n"
            "        o.write(text)\n"
            "    later = time.time() + 100\n"
            "    os.utime(path + '.new', (later, later))\n"
            "    os.rename(path + '.new', path)\n"
            "if follow:\n"
            "    g = open(path, 'rb')\n"
            "    fcntl.flock(g, fcntl.LOCK_EX)\n"
            "    f.close()\n"
            "    print('moved %d' % os.fstat(g.fileno()).st_ino, flush=True)\n"
            "    sys.stdin.readline()\n"
            "    g.close()\n"
            "else:\n"
            "    f.close()\n"
            "print('released', flush=True)\n";
        int in[2], out[2];
        // O_CLOEXEC keeps these pipes out of other programs; dup2 in the child clears that flag on
        // the copies placed at stdin and stdout.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(vyntest::kPython, vyntest::kPython, "-c", kScript, path.c_str(),
                  replacement.c_str(), follow ? "1" : "0", static_cast<char*>(nullptr));
            // Reached only if exec fails; _exit skips the test framework's exit handlers inside
            // the forked copy.
            _exit(127);
        }
        // The parent closes the child's ends, so that closing toChild_ later gives the script end
        // of input.
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        // Reports only whether fork succeeded; the script signals that it has started by printing
        // "locked".
        return pid_ > 0;
    }
    // Reads one byte at a time so nothing past the newline is taken; at end of input it returns
    // what it has, possibly empty.
    std::string ReadLine() {
        std::string line;
        char c;
        while (read(fromChild_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    void Go() {
        // One "go" answers one readline in the script; a failed write is ignored because Wait
        // reaps the child anyway.
        if (toChild_ >= 0)
            (void)!write(toChild_, "go\n", 3);
    }
    // Closing after the last "go" means any later readline in the script sees end of input, so a
    // follow holder also finishes.
    void Release() {
        Go();
        if (toChild_ >= 0)
            close(toChild_);
        toChild_ = -1;
    }
    // Reaps the child and returns its exit code, or -1 when a signal ended it. Calling it again
    // does nothing more.
    int Wait() {
        Release();
        int status = 0;
        if (pid_ > 0)
            waitpid(pid_, &status, 0);
        pid_ = -1;
        if (fromChild_ >= 0)
            close(fromChild_);
        fromChild_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The destructor lets the script run to the end, so no test leaves a child holding a lock.
    ~LockHolder() { Wait(); }

private:
    // The child's process id, -1 once reaped.
    pid_t pid_ = -1;
    // Write end of the child's stdin.
    int toChild_ = -1;
    // Read end of the child's stdout.
    int fromChild_ = -1;
};

// Lets the holder go and waits for the writer on every way out of a test, so
// that a failed assertion neither leaves a joinable thread nor a waiting child.
struct WriterGuard {
    // Declared after the thread in each test, so it is destroyed first, while the holder and the
    // thread still exist.
    LockHolder& holder;
    std::thread& writer;
    ~WriterGuard() {
        holder.Release();
        if (writer.joinable())
            writer.join();
    }
};

// True once /proc/locks shows a blocked flock request on the file's inode.
bool WaiterQueued(ino_t inode) {
    std::ifstream locks("/proc/locks");
    std::string line;
    // In /proc/locks a line names the file as device:inode followed by a space; the leading colon
    // and trailing space keep one inode from matching inside a longer number.
    const std::string suffix = ":" + std::to_string(inode) + " ";
    while (std::getline(locks, line))
        if (line.find("-> FLOCK") != std::string::npos && line.find(suffix) != std::string::npos)
            return true;
    return false;
}

// Polls the kernel's record of queued requests: the order of the steps is set
// by it, never by a fixed delay.
bool AwaitWaiter(ino_t inode) {
    // Up to 20000 polls one millisecond apart, roughly 20 seconds, before giving up.
    for (int i = 0; i < 20000 && !WaiterQueued(inode); ++i)
        usleep(1000);
    return WaiterQueued(inode);
}

// name labels the instance; lockingOn is the global switch; mode goes to SetPath; waits says
// whether the write must block on the other process.
struct LockCase {
    const char* name;
    bool lockingOn;
    uint32_t mode;
    bool waits;
};

void PrintTo(const LockCase& c, std::ostream* os) {
    *os << c.name;
}

class PolicyLocking : public Policies, public ::testing::WithParamInterface<LockCase> {};

TEST_P(PolicyLocking, WriteWaitsForAnotherProcessOnlyWhenLocking) {
    const LockCase& c = GetParam();
    const std::string path = dir.write(
        "p.xml", PolicyFileText("<root><policies><policy id=\"Count\"><int>1</int></policy>"
                                "</policies></root>"));
    PolicyRef p;
    Open(path, &p, c.mode);
    // A first save replaces the file: the lock must follow to the new one.
    ASSERT_EQ(p->SetInt(kCount, 2), S_OK);
    SetPolicyFileLocking(c.lockingOn ? 1 : 0);

    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    const std::string other =
        PolicyFileText("<root><policies><policy id=\"Name\"><sz>other</sz></policy>"
                       "<policy id=\"Count\"><int>3</int></policy></policies></root>");
    LockHolder holder;
    // Only in a waiting case does the holder replace the file once released; otherwise the file
    // stays as this object saved it.
    ASSERT_TRUE(holder.Start(path, c.waits ? other : std::string()));
    ASSERT_EQ(holder.ReadLine(), "locked");

    std::atomic<bool> done{false};
    std::promise<HRESULT> result;
    std::future<HRESULT> future = result.get_future();
    // The write runs on its own thread because it may block in the lock; done is read while the
    // holder still holds the lock.
    std::thread writer([&]() {
        HRESULT hr = p->SetBool(kFlag, 1);
        done = true;
        result.set_value(hr);
    });
    WriterGuard guard{holder, writer};
    if (c.waits) {
        // The writer is queued in the kernel and has not finished, which proves it is waiting for
        // the other process.
        EXPECT_TRUE(AwaitWaiter(info.st_ino));
        EXPECT_FALSE(done.load());
        holder.Release();
        EXPECT_EQ(holder.ReadLine(), "released");
        writer.join();
        EXPECT_EQ(future.get(), S_OK);
        // The other process's file was read again under the lock and kept.
        EXPECT_EQ(Dump(path), "root\nName|policies|sz:other\nCount|policies|int:3\n"
                              "Flag|policies|number:30|bool:True\n");
    } else {
        const bool finished =
            future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(finished) << "the write waited for the other process's lock";
        holder.Release();
        EXPECT_EQ(holder.ReadLine(), "released");
        writer.join();
        EXPECT_EQ(future.get(), S_OK);
        // Without locking the write finished while the other process held the file, and the file
        // holds only this object's two policies.
        EXPECT_EQ(Dump(path),
                  "root\nCount|policies|number:10|int:2\nFlag|policies|number:30|bool:True\n");
    }
    EXPECT_EQ(holder.Wait(), 0);
}

// Only Locking waits: turning the global switch off, or choosing either the no-lock or the
// snapshot mode, lets the write go through at once.
INSTANTIATE_TEST_SUITE_P(
    Modes, PolicyLocking,
    ::testing::Values(LockCase{"Locking", true, 0, true}, LockCase{"SwitchOff", false, 0, false},
                      LockCase{"NoLockMode", true, ePolicyModeNoLock, false},
                      LockCase{"SnapshotMode", true, ePolicyModeSnapshot, false}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

// A lock taken on a file that was replaced while waiting guards nothing: the
// write must lock the file now at the path, and so wait for its holder too.
TEST_F(Policies, LockFollowsAReplacedFile) {
    const std::string path = dir.write(
        "p.xml", PolicyFileText("<root><policies><policy id=\"Count\"><int>1</int></policy>"
                                "</policies></root>"));
    PolicyRef p;
    Open(path, &p);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    LockHolder holder;
    // The replacement has only Name. With follow set, the holder locks the new file before it lets
    // go of the old one.
    ASSERT_TRUE(holder.Start(path,
                             PolicyFileText("<root><policies><policy id=\"Name\"><sz>other</sz>"
                                            "</policy></policies></root>"),
                             true));
    ASSERT_EQ(holder.ReadLine(), "locked");

    std::atomic<bool> done{false};
    // Written by the thread and read only after the join, which orders the two.
    HRESULT hr = E_FAIL;
    std::thread writer([&]() {
        hr = p->SetBool(kFlag, 1);
        done = true;
    });
    WriterGuard guard{holder, writer};
    // The writer first queues on the inode of the original file.
    EXPECT_TRUE(AwaitWaiter(info.st_ino));
    holder.Go();
    const std::string moved = holder.ReadLine();
    ASSERT_EQ(moved.substr(0, 6), "moved ");
    // The script prints the new file's inode after "moved ".
    const ino_t replaced = static_cast<ino_t>(std::stoull(moved.substr(6)));
    // After the old lock is released the writer must queue again, now on the replacement, and
    // still not have finished.
    EXPECT_TRUE(AwaitWaiter(replaced));
    EXPECT_FALSE(done.load());
    holder.Release();
    EXPECT_EQ(holder.ReadLine(), "released");
    writer.join();
    EXPECT_EQ(hr, S_OK);
    // Count is gone because the replacement had none: the write was applied to the file read under
    // the lock on the new inode.
    EXPECT_EQ(Dump(path), "root\nName|policies|sz:other\nFlag|policies|number:30|bool:True\n");
    EXPECT_EQ(holder.Wait(), 0);
}

} // namespace
