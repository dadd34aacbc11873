// The message catalogue, against catalogues that glibc's gencat builds (the
// shipped English one beside this program, and small ones made per test), the
// resource table, the error-message table, StrBuf and the formatters.
#include "runtime/catalogue.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <sys/stat.h>

#include <QtCore/QString>
#include <gtest/gtest.h>

#include "runtime/files.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

// Converts UTF-8 literals such as "Größe" to wide text, so they compare equal with the catalogue's
// wide results.
std::wstring W(const char* text) {
    return QString::fromUtf8(text).toStdWString();
}

// Takes a heap text from the catalogue and gives it back.
std::wstring Take(WCHAR* text) {
    // The copy is made before the catalogue text is freed.
    std::wstring copy = text;
    FreeCatalogString(text);
    return copy;
}

// Narrow counterpart of Take, freeing with the narrow release function.
std::string TakeA(char* text) {
    std::string copy = text;
    FreeCatalogStringA(text);
    return copy;
}

// The directory of this test program, where the build places the catalogues.
std::wstring ProgramDir() {
    // The executable path is released with free once copied. Cutting at the last slash drops the
    // file name, so /b/tests/run gives /b/tests. A path with no slash is kept whole, because
    // substr then receives npos.
    WCHAR* exe = nullptr;
    EXPECT_EQ(GetProcessExePath(0, &exe), S_OK);
    std::wstring path = exe;
    free(exe);
    return path.substr(0, path.find_last_of(L'/'));
}

// A catalogue built by gencat from `source` (message-source syntax).
class Catalogue {
public:
    // Writes the message source into the temporary directory and runs gencat to produce test.mdb
    // beside it. A gencat failure is reported but does not stop the test.
    explicit Catalogue(const std::string& source) {
        const std::string msg = dir_.write("test.msg", source);
        path_ = dir_.file("test.mdb");
        const auto result = vyntest::RunProgram({"gencat", path_, msg});
        EXPECT_EQ(result.exitCode, 0) << "gencat failed";
    }
    // CatalogOpen and CatalogClose take no handle, so the catalogue is process-wide state. Closing
    // it here leaves the next test with a closed catalogue.
    ~Catalogue() { CatalogClose(); }
    HRESULT Open(const ErrorMessageEntry* table = nullptr,
                 const ErrorMessageEntry* second = nullptr) {
        // The temporary directory is passed as the first argument, and resource paths are later
        // resolved under it.
        return CatalogOpen(W(dir_.path().c_str()).c_str(), W(path_.c_str()).c_str(), table, second);
    }
    const vyntest::TempDir& dir() const { return dir_; }

private:
    vyntest::TempDir dir_;
    std::string path_;
};

class ShippedCatalogue {
public:
    ShippedCatalogue() {
        // Opens the shipped English catalogue from the program's own directory, together with the
        // application's error table.
        const std::wstring path = ProgramDir() + L"/vqml0409.mdb";
        EXPECT_EQ(CatalogOpen(L"/nonexistent", path.c_str(), GetErrorMessageTable(), nullptr),
                  S_OK);
    }
    ~ShippedCatalogue() { CatalogClose(); }
};

void ResetProductName() {
    // Makes the marker itself the product name again. 13 is the length of "#PRODUCTNAME#".
    SetProductName(L"#PRODUCTNAME#", 13);
}

TEST(Catalogue, ClosedCatalogueAnswersWithThePlaceholder) {
    // The placeholder is "[RESID" plus the id in decimal plus "]". For example, 0x10001 is 65537
    // and 0xC0002 is 12 * 65536 + 2 = 786434. Formatting with arguments, narrow text and QString
    // all give the same placeholder.
    CatalogClose();
    EXPECT_EQ(Take(LoadCatalogString(0x10001)), L"[RESID65537]");
    EXPECT_EQ(Take(FormatCatalogString(0xC0002, 12)), L"[RESID786434]");
    EXPECT_EQ(TakeA(LoadCatalogStringA(0x10001)), "[RESID65537]");
    EXPECT_EQ(TakeA(FormatCatalogStringA(0x10001, 5)), "[RESID65537]");
    QString text;
    LoadResQString(0x10001, &text);
    EXPECT_EQ(text, QStringLiteral("[RESID65537]"));
}

TEST(Catalogue, OpenFailuresLeaveItClosed) {
    vyntest::TempDir dir;
    // A missing file reports E_FILE_NOT_FOUND and leaves CatalogIsOpen at 0.
    EXPECT_EQ(CatalogOpen(L"/r", W(dir.file("missing.mdb").c_str()).c_str(), nullptr, nullptr),
              E_FILE_NOT_FOUND);
    EXPECT_EQ(CatalogIsOpen(), 0);
    // A file that is not a catalogue.
    const std::string junk = dir.write("junk.mdb", "not a catalogue at all");
    EXPECT_TRUE(FAILED(CatalogOpen(L"/r", W(junk.c_str()).c_str(), nullptr, nullptr)));
    EXPECT_EQ(CatalogIsOpen(), 0);
}

TEST(Catalogue, TextsComeFromTheCatalogueAsWideText) {
    // $quote makes quotes delimit texts, so the leading space of " bytes" survives. Message n of
    // set 12 has id 0xC0000 + n.
    Catalogue catalogue("$quote \"\n$set 12\n2 \" bytes\"\n3 \"Größe %d € %ls\"\n"
                        "4 \"%d Dateien in %s\"\n");
    ASSERT_EQ(catalogue.Open(), S_OK);
    EXPECT_EQ(Take(LoadCatalogString(0xC0002)), L" bytes");
    EXPECT_EQ(Take(FormatCatalogString(0xC0003, 7, L"x")), W("Größe 7 € x"));
    // Narrow loading returns the stored text as it is, with its format specifiers not expanded.
    EXPECT_EQ(TakeA(LoadCatalogStringA(0xC0003)), "Größe %d € %ls");
    EXPECT_EQ(TakeA(FormatCatalogStringA(0xC0004, 3, "/tmp")), "3 Dateien in /tmp");
    // A long result grows the narrow buffer past its first 64 bytes.
    const std::string longArg(300, 'y');
    EXPECT_EQ(TakeA(FormatCatalogStringA(0xC0004, 1, longArg.c_str())), "1 Dateien in " + longArg);
}

TEST(Catalogue, MissingOrMalformedTextsShowTheirId) {
    // (gencat refuses texts that are not valid in its code set, so a malformed
    // text cannot be built here.)
    Catalogue catalogue("$quote \"\n$set 2\n2 \"fine\"\n");
    ASSERT_EQ(catalogue.Open(), S_OK);
    // Set 2 has no message 1, so 0x20001 (131073) gets the placeholder. So does 0x90002 (9 * 65536
    // + 2 = 589826), whose set does not exist.
    EXPECT_EQ(Take(LoadCatalogString(0x20001)), L"[RESID131073]");
    EXPECT_EQ(Take(LoadCatalogString(0x20002)), L"fine");
    EXPECT_EQ(Take(LoadCatalogString(0x20003)), L"[RESID131075]");
    EXPECT_EQ(Take(LoadCatalogString(0x90002)), L"[RESID589826]"); // no such set
    // A missing text stays a placeholder even when arguments are supplied.
    EXPECT_EQ(Take(FormatCatalogString(0x20003, 1, 2)), L"[RESID131075]");
}

TEST(Catalogue, SecondOpenKeepsTheFirstCatalogueButTakesTheDirectory) {
    // Without $quote, a text runs from after the number to the end of the line.
    Catalogue first("$set 1\n1 first\n");
    Catalogue second("$set 1\n1 second\n");
    ASSERT_EQ(first.Open(), S_OK);
    // The second open returns S_FALSE, and texts still come from the first catalogue. The resource
    // directory, however, is now the second one's.
    EXPECT_EQ(second.Open(), S_FALSE);
    EXPECT_EQ(Take(LoadCatalogString(0x10001)), L"first");
    WCHAR* path = nullptr;
    ASSERT_EQ(GetResourcePath(0x48, &path), S_OK);
    EXPECT_EQ(std::wstring(path), W(second.dir().path().c_str()) + L"/images/Vyn_Icon.png");
    free(path);
    EXPECT_EQ(CatalogOpenSimple(L"/x", L"/nowhere", nullptr), S_OK);
    // Both destructors call CatalogClose again afterwards, so closing an already closed catalogue
    // must be harmless, as at the start of ClosedCatalogueAnswersWithThePlaceholder.
    CatalogClose();
    EXPECT_EQ(Take(LoadCatalogString(0x10001)), L"[RESID65537]");
    // Once closed, resource paths report E_NOT_INITIALIZED rather than E_NOTFOUND.
    EXPECT_EQ(GetResourcePath(0x48, &path), E_NOT_INITIALIZED);
}

TEST(Catalogue, ProductNameMarker) {
    // The cases show how the prefix is handled. #vq# and #VQ# are stripped, but #Vq# leaves the
    // whole text untouched. #PRODUCTNAME without its closing # is not replaced. Two adjacent
    // markers are both replaced.
    Catalogue catalogue("$quote \"\n$set 5\n"
                        "1 \"#vq#Welcome to #PRODUCTNAME#.\"\n"
                        "2 \"#VQ#ab\"\n"
                        "3 \"#Vq#abc #PRODUCTNAME#\"\n"
                        "4 \"#vq##PRODUCTNAME##PRODUCTNAME#\"\n"
                        "5 \"#vq#x #PRODUCTNAME\"\n"
                        "6 \"#vq#\"\n"
                        "7 \"#vq#\"\n");
    ASSERT_EQ(catalogue.Open(), S_OK);
    ResetProductName();
    // With the marker as the product name, only the prefix disappears.
    EXPECT_EQ(Take(LoadCatalogString(0x50001)), L"Welcome to #PRODUCTNAME#.");
    ASSERT_EQ(SetProductName(L"RIRADIZ", 7), S_OK);
    struct Case {
        uint32_t id;
        const wchar_t* expected;
    } cases[] = {
        {0x50001, L"Welcome to RIRADIZ."},   {0x50002, L"ab"},
        {0x50003, L"#Vq#abc #PRODUCTNAME#"}, {0x50004, L"RIRADIZRIRADIZ"},
        {0x50005, L"x #PRODUCTNAME"},        {0x50006, L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Take(LoadCatalogString(c.id)), c.expected) << std::hex << c.id;
    // A name longer than the marker needs a new buffer.
    const wchar_t* longName = L"ABCDEFGHIJKLMNOPQRST";
    ASSERT_EQ(SetProductName(longName, 20), S_OK);
    EXPECT_EQ(Take(LoadCatalogString(0x50004)), std::wstring(longName) + longName);
    // Narrow texts keep the marker.
    EXPECT_EQ(TakeA(LoadCatalogStringA(0x50001)), "#vq#Welcome to #PRODUCTNAME#.");
    // The product name is process-wide, so the marker is restored for later tests.
    ResetProductName();
}

TEST(Catalogue, ExpandLeavesShortAndUnmarkedTextsAlone) {
    ResetProductName();
    WCHAR* text = nullptr;
    ASSERT_EQ(WideStrDup(L"#vq", &text), S_OK);
    // Length 3 is shorter than the four-character prefix. The same pointer comes back unchanged,
    // so the one free below releases it.
    WCHAR* out = ExpandProductNameMarker(text, 3);
    EXPECT_EQ(out, text);
    EXPECT_STREQ(out, L"#vq");
    free(out);
}

TEST(ErrorTable, HasTheRowsOfTheApplication) {
    const ErrorMessageEntry* table = GetErrorMessageTable();
    size_t rows = 0;
    std::set<uint32_t> codes;
    uint32_t lastInSet[17] = {};
    // The table ends at the first row whose messageId is 0.
    for (const ErrorMessageEntry* row = table; row->messageId != 0; ++row, ++rows) {
        // No status code may appear in two rows.
        EXPECT_TRUE(codes.insert(row->code).second) << std::hex << row->code;
        // The upper 16 bits of a message id give the set and the lower 16 the number. For example,
        // 0x10022 is set 1, message 34.
        const uint32_t set = row->messageId >> 16, number = row->messageId & 0xFFFF;
        ASSERT_TRUE(set == 1 || set == 16) << std::hex << row->code;
        // Set 16 holds exactly the codes whose upper 20 bits are 0x807B1, such as 0x807B1002 →
        // 0x100001.
        EXPECT_EQ(set == 16, (row->code & 0xFFFFF000u) == 0x807B1000u) << std::hex << row->code;
        // Within a set, message numbers must strictly increase in table order. lastInSet has 17
        // entries so that set 16 can index it.
        EXPECT_GT(number, lastInSet[set]) << std::hex << row->code;
        lastInSet[set] = number;
    }
    // The 512 rows of the status codes, the storage objects' statuses of a
    // damaged file, a file cut short and a file of another kind after them,
    // and the status of a compound file without control file.
    EXPECT_EQ(rows, 516u);
    // The highest message numbers are 452 in set 1 and 65 in set 16.
    EXPECT_EQ(lastInSet[1], 452u);
    EXPECT_EQ(lastInSet[16], 65u);
    const struct {
        uint32_t code, id;
    } samples[] = {{0x00000000, 0x10001},  {0x80070057, 0x10022},  {0x807A0054, 0x100B1},
                   {0x00770100, 0x10183},  {0x80770100, 0x10184},  {0x80770306, 0x101A1},
                   {0x00770307, 0x101A2},  {0x80770307, 0x101A3},  {0x80770400, 0x101A4},
                   {0x807B1002, 0x100001}, {0x807B1248, 0x100040}, {0x80030109, 0x101C2},
                   {0x8003001B, 0x101C3},  {0x800300FB, 0x101C4},  {0x807B1250, 0x100041}};
    for (const auto& s : samples) {
        bool found = false;
        // Each sample is found by scanning the whole table.
        for (const ErrorMessageEntry* row = table; row->messageId != 0; ++row)
            if (row->code == s.code) {
                EXPECT_EQ(row->messageId, s.id) << std::hex << s.code;
                found = true;
            }
        EXPECT_TRUE(found) << std::hex << s.code;
    }
    // 0x00770306 must have no row, even though 0x80770306 and 0x00770307 do.
    EXPECT_EQ(codes.count(0x00770306u), 0u);
}

TEST(ErrorMessages, TableTextFallbackAndSecondTable) {
    // Set 1, message 34 is id 0x10022, the row for 0x80070057 in the application table. Set 7,
    // message 1 is the id that the second table below maps to.
    Catalogue catalogue("$quote \"\n$set 1\n34 \"The parameter %ls is wrong.\"\n"
                        "$set 7\n1 \"Second table text\"\n");
    // The second table also ends with a row of zeros.
    static const ErrorMessageEntry second[] = {{0x80001234, 0x70001}, {0, 0}};
    ASSERT_EQ(catalogue.Open(GetErrorMessageTable(), second), S_OK);
    auto take = [](WCHAR* text) {
        std::wstring copy = text;
        FreeErrorMessage(text);
        return copy;
    };
    EXPECT_EQ(take(FormatErrorMessage(0x80070057, nullptr, L"size")),
              L"The parameter size is wrong.");
    // A code that is in neither table falls back to "Error 0x" and eight hex digits, or to the
    // format string when one is given.
    EXPECT_EQ(take(FormatErrorMessage(0x80001234, nullptr)), L"Error 0x80001234");
    EXPECT_EQ(take(FormatErrorMessage(0x80001234, L"0x%08X")), L"0x80001234");
    // In the table, but without a text in this catalogue.
    EXPECT_EQ(take(FormatErrorMessage(0x80004005, L"0x%08X")), L"[RESID65544]");
    // FormatErrorMessage2 looks only in the second table, so 0x80070057 falls back even though the
    // first table has it.
    EXPECT_EQ(take(FormatErrorMessage2(0x80001234)), L"Second table text");
    EXPECT_EQ(take(FormatErrorMessage2(0x80070057)), L"Error 0x80070057");
}

TEST(ErrorMessages, WithoutTableEverythingFallsBack) {
    Catalogue catalogue("$set 1\n34 text\n");
    // With no tables, even codes whose text is in the catalogue fall back.
    ASSERT_EQ(catalogue.Open(nullptr, nullptr), S_OK);
    WCHAR* text = FormatErrorMessage(0x80070057, nullptr);
    EXPECT_STREQ(text, L"Error 0x80070057");
    FreeErrorMessage(text);
}

TEST(Resources, PathsFollowTheTable) {
    Catalogue catalogue("$set 1\n1 x\n");
    ASSERT_EQ(catalogue.Open(), S_OK);
    // Resource paths are the catalogue directory plus a relative path from the table.
    const std::wstring base = W(catalogue.dir().path().c_str()) + L"/";
    const struct {
        int id;
        const wchar_t* path; // null: no resource
    } cases[] = {
        {0x01, L"icons/vyn.ico"},
        {0x02, L"icons/vyn.ico"},
        {0x03, L"ui/qt_ar.qm"},
        {0x0D, L"ui/qt_zh_CN.qm"},
        {0x0E, L"icons/vyn.ico"},
        {0x0F, L"icons/Vyn_Keys.ico"},
        {0x2D, L"icons/Vyn_NavigationAddButton.ico"},
        {0x2E, L"icons/flag_ara.ico"},
        {0x3A, L"icons/flag_zhc.ico"},
        {0x43, L"icons/Vyn_Locked.ico"},
        {0x44, L"images/Vyn_OpenHeader.bmp"},
        {0x48, L"images/Vyn_Icon.png"},
        {0x50, L"images/Vyn_HeaderHorz_200.jpg"},
        {0x52, L"images/Vyn_WatermarkDegraded.png"},
        {0x54, L"images/Vyn_Header_200.jpg"},
        {0x58, L"ui/Vyn_AccessesCtrl.ui"},
        {0x59, nullptr},
        {0x5A, nullptr},
        {0x60, L"ui/Vyn_ProgressBar.ui"},
        {0x61, nullptr},
        {0x6D, L"ui/Vyn_HowToSendContainerWidget.ui"},
        {0x6E, L"ui/Vyn_MainWindow.css"},
        {0x74, L"ui/Vyn_WaitProcessDialog.css"},
        {0x75, L"ui/AccessesDialog.ui"},
        {0x7E, nullptr},
        {0x93, L"ui/WPgSosSelectMode.ui"},
        {0x94, nullptr},
        {0x98, L"ui/LicensesDialog.ui"},
        {0xA3, L"icons/Vyn_TextEditAlignJustify.ico"},
        {0xA4, L"images/AddAccess.png"},
        {0xBD, L"images/ImageList24.png"},
        {0xBE, nullptr},
        {0, nullptr},
        {-1, nullptr},
    };
    int known = 0;
    for (const auto& c : cases) {
        WCHAR* path = nullptr;
        const HRESULT hr = GetResourcePath(c.id, &path);
        if (c.path == nullptr) {
            // Ids without a resource, including 0 and -1, report E_NOTFOUND.
            EXPECT_EQ(hr, E_NOTFOUND) << std::hex << c.id;
            continue;
        }
        ASSERT_EQ(hr, S_OK) << std::hex << c.id;
        EXPECT_EQ(std::wstring(path), base + c.path) << std::hex << c.id;
        free(path);
    }
    // Counts every id below 0x100 that has a path. Ids 1 to 0xBD are 189 in all, and 189 minus the
    // 7 gaps gives 182.
    for (int id = 0; id < 0x100; ++id) {
        WCHAR* path = nullptr;
        if (GetResourcePath(id, &path) == S_OK) {
            ++known;
            free(path);
        }
    }
    EXPECT_EQ(known, 0xBD - 7); // gaps 0x59-0x5A, 0x61-0x62, 0x7E, 0x94-0x95
}

TEST(Resources, LoadResourceDataReadsTheFile) {
    Catalogue catalogue("$set 1\n1 x\n");
    ASSERT_EQ(catalogue.Open(), S_OK);
    // 0x6E maps to ui/Vyn_MainWindow.css, so the subdirectory and file are created under the
    // catalogue directory.
    mkdir(catalogue.dir().file("ui").c_str(), 0755);
    catalogue.dir().write("ui/Vyn_MainWindow.css", "QWidget { color: red; }");
    BYTE* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(LoadResourceData(0x6E, &data, &size), S_OK);
    // The bytes are compared over the reported size rather than read as a terminated string.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "QWidget { color: red; }");
    free(data);
    // A sentinel pointer shows whether a failing call writes to data.
    data = reinterpret_cast<BYTE*>(1);
    EXPECT_EQ(LoadResourceData(0xBE, &data, &size), E_NOTFOUND);
    // 0x6F has a table entry, but its file was never created, so the error is E_FILE_NOT_FOUND
    // rather than E_NOTFOUND.
    EXPECT_EQ(LoadResourceData(0x6F, &data, &size), E_FILE_NOT_FOUND);
    EXPECT_EQ(data, reinterpret_cast<BYTE*>(1)); // untouched on failure
}

TEST(ShippedCatalogue, HasTheRuntimeTexts) {
    ShippedCatalogue catalogue;
    ASSERT_EQ(CatalogIsOpen(), 1);
    for (uint32_t id : {0xC0002u, 0xC0003u, 0xC0004u, 0xC0005u, 0x110001u, 0x30002u, 0x30008u,
                        0x10001u, 0x10022u, 0x10036u}) {
        const std::wstring text = Take(LoadCatalogString(id));
        // Every listed id must have a real text in the shipped catalogue, not a placeholder.
        EXPECT_EQ(text.find(L"[RESID"), std::wstring::npos) << std::hex << id;
    }
    // The size argument is passed as an unsigned 64-bit value.
    EXPECT_EQ(Take(FormatCatalogString(kMsgSizeKB, 5ULL)), L"5 KB");
    // Token and HTTP failures name the standard's code and phrase.
    const struct {
        uint32_t code;
        const wchar_t* part;
    } messages[] = {{0x807900A0, L"(CKR_PIN_INCORRECT)"},
                    {0x80790190, L"(CKR_CRYPTOKI_NOT_INITIALIZED)"},
                    {0x80770404, L"HTTP status 404 (Not Found)"},
                    {0x00770200, L"HTTP status 200 (OK)"},
                    {0x80770510, L"HTTP status 510 (Not Extended)"}};
    for (const auto& m : messages) {
        WCHAR* text = FormatErrorMessage(m.code, nullptr);
        EXPECT_NE(std::wstring(text).find(m.part), std::wstring::npos) << text;
        FreeErrorMessage(text);
    }
}

// ===================================================================
// StrBuf
// ===================================================================

TEST(StrBuf, AppendsDetachesAndCopies) {
    StrBuf buf;
    StrBufInit(&buf);
    // A freshly initialised buffer has no text at all.
    EXPECT_EQ(StrBufText(&buf), nullptr);
    EXPECT_EQ(StrBufIsEmpty(&buf), 1);
    // Appending an empty string allocates: the text becomes an empty string rather than null, and
    // the length stays 0.
    ASSERT_EQ(StrBufAppend(&buf, L""), S_OK);
    EXPECT_EQ(buf.length, 0u);
    ASSERT_NE(StrBufText(&buf), nullptr);
    EXPECT_STREQ(StrBufText(&buf), L"");
    ASSERT_EQ(StrBufAppend(&buf, L"abc"), S_OK);
    ASSERT_EQ(StrBufAppendFormat(&buf, L"-%d-%ls", 42, L"x"), S_OK);
    // With the catalogue closed, both catalogue appends add placeholders, 65537 and 65538.
    CatalogClose();
    ASSERT_EQ(StrBufAppendCatalog(&buf, 0x10001), S_OK);
    ASSERT_EQ(StrBufAppendCatalogFormat(&buf, 0x10002, 1), S_OK);
    const std::wstring expected = L"abc-42-x[RESID65537][RESID65538]";
    EXPECT_EQ(StrBufText(&buf), expected);
    // The length counts characters, without the terminator.
    EXPECT_EQ(buf.length, expected.size());
    WCHAR* copy = nullptr;
    // The copy is separate from the buffer and is freed with free.
    ASSERT_EQ(StrBufCopyText(&buf, &copy), S_OK);
    EXPECT_EQ(copy, expected);
    free(copy);
    // After detaching, the caller owns the text. The buffer reports null text and empty again, and
    // StrBufFree is still called on it.
    WCHAR* detached = StrBufDetach(&buf);
    EXPECT_EQ(detached, expected);
    free(detached);
    EXPECT_EQ(StrBufText(&buf), nullptr);
    EXPECT_EQ(StrBufIsEmpty(&buf), 1);
    StrBufFree(&buf);
}

TEST(StrBuf, GrowthIsGeometric) {
    // Many small appends must not reallocate for each one.
    StrBuf buf;
    StrBufInit(&buf);
    std::set<uint32_t> capacities;
    // 100000 one-character appends must produce fewer than 20 distinct capacities. Doubling, for
    // instance, passes 100000 in about 17 steps, while growing by a fixed amount would give
    // thousands.
    for (int i = 0; i < 100000; ++i) {
        ASSERT_EQ(StrBufAppend(&buf, L"x"), S_OK);
        capacities.insert(buf.capacity);
    }
    EXPECT_EQ(buf.length, 100000u);
    EXPECT_LT(capacities.size(), 20u);
    EXPECT_EQ(std::wstring(StrBufText(&buf)), std::wstring(100000, L'x'));
    StrBufFree(&buf);
}

// ===================================================================
// Formatters
// ===================================================================

TEST(Formatters, HexDump) {
    const BYTE five[] = {1, 2, 3, 4, 5};
    const BYTE three[] = {0x01, 0xAB, 0xFF};
    const struct {
        const BYTE* data;
        uint32_t length, indent, gap, perLine;
        bool crlf;
        const wchar_t* expected;
    } cases[] = {
        {five, 5, 0, 1, 2, true, L"01 02\r\n03 04\r\n05 "},
        {five, 5, 0, 1, 2, false, L"01 02\n03 04\n05 "},
        {three, 3, 2, 1, 2, true, L"  01 AB\r\n  FF "},
        {three, 3, 0, 0, 0, true, L"01ABFF"},
        {five, 4, 1, 2, 2, true, L" 01  02\r\n 03  04"},
        {five, 5, 0, 1, 5, true, L"01 02 03 04 05"},
    };
    // Each line starts with indent spaces, and each byte is followed by gap spaces, with perLine
    // bytes per line. For example, 5 bytes at 2 per line give "01 02", "03 04", "05 ". A full line
    // drops its trailing gap, but the final partial line keeps it. perLine 0 puts everything on
    // one line.
    for (const auto& c : cases) {
        WCHAR* text = nullptr;
        const HRESULT hr =
            c.crlf ? FormatHexDumpCrLf(c.data, c.length, c.indent, c.gap, c.perLine, &text)
                   : FormatHexDumpLf(c.data, c.length, c.indent, c.gap, c.perLine, &text);
        ASSERT_EQ(hr, S_OK);
        EXPECT_STREQ(text, c.expected);
        free(text);
    }
}

TEST(Formatters, ByteSizes) {
    // Opened for the whole test; its destructor closes the process-wide catalogue at the end.
    ShippedCatalogue catalogue;
    const struct {
        int64_t bytes;
        const wchar_t* expected;
    } cases[] = {
        {0, L"0.0 bytes"},       {1023, L"1023.0 bytes"}, {1024, L"1.0 KB"},
        {1048575, L"1024.0 KB"}, {-2048, L"-2.0 KB"},     {0x100000, L"1.0 MB"},
        {0x40000000, L"1.0 GB"}, {-5, L"-5.0 bytes"},
    };
    // There is one decimal and base 1024. 1048575 / 1024 = 1023.999, which rounds to 1024.0 and
    // stays in KB because it is below 1 MB. Negative sizes keep their sign and choose the unit by
    // magnitude.
    for (const auto& c : cases) {
        WCHAR* text = FormatByteSize(c.bytes);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.expected) << c.bytes;
        free(text);
    }
    EXPECT_STREQ(FormatByteSizeBase1000(999), L"999.0 bytes");
    EXPECT_STREQ(FormatByteSizeBase1000(1500), L"1.5 KB");
    // 999999999 / 1000000 = 999.999999, which rounds to 1000.0 MB.
    EXPECT_STREQ(FormatByteSizeBase1000(999999999), L"1000.0 MB");
    EXPECT_STREQ(FormatByteSizeBase1000(2000000000), L"2.0 GB");

    // Whole units as the desktop's file managers show them: bytes below 1 KB,
    // a partial unit rounded up, an exact one never.
    const struct {
        uint64_t bytes;
        const char* expected;
    } sizes[] = {
        {0, "0 bytes"},       {1, "1 bytes"},          {1023, "1023 bytes"},
        {1024, "1 KB"},       {1025, "2 KB"},          {2047, "2 KB"},
        {2048, "2 KB"},       {0xFFFFF, "1024 KB"},    {0x100000, "1 MB"},
        {0x100001, "2 MB"},   {0x3FFFFFFF, "1024 MB"}, {0x40000000, "1 GB"},
        {0x40000001, "2 GB"}, {5ULL << 30, "5 GB"},    {UINT64_MAX, "17179869184 GB"},
    };
    // 1025 bytes is just over one KB and rounds up to 2 KB. UINT64_MAX / 2^30 is just under 2^34,
    // so it rounds up to 17179869184 GB. The result needs a non-null output pointer.
    for (const auto& s : sizes) {
        QString text;
        ASSERT_EQ(FormatSizeText(s.bytes, &text), S_OK);
        EXPECT_EQ(text.toStdString(), s.expected) << s.bytes;
    }
    EXPECT_EQ(FormatSizeText(1, nullptr), E_INVALIDARG);
}

class LocalTime : public ::testing::Test {
protected:
    // The previous TZ is saved, including whether it was set at all. The C locale keeps day and
    // month names in English.
    void SetUp() override {
        const char* tz = getenv("TZ");
        savedTz_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        setlocale(LC_ALL, "C");
    }
    void TearDown() override {
        // TZ is restored or removed, and tzset makes the restored zone take effect for later
        // tests.
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // tzset is needed for the new TZ to reach localtime.
    void SetTz(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    std::string savedTz_;
    bool hadTz_ = false;
};

TEST_F(LocalTime, GmtOffset) {
    const struct {
        const char* tz;
        const wchar_t* expected;
    } cases[] = {{"UTC0", L"GMT+0"},
                 {"EST5", L"GMT-5"},
                 {"CET-1", L"GMT+1"},
                 {"IST-5:30", L"GMT+5:30"},
                 {"NST3:30", L"GMT-3:30"}};
    for (const auto& c : cases) {
        SetTz(c.tz);
        WCHAR* text = FormatGmtOffset();
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.expected) << c.tz;
        free(text);
    }
}

TEST_F(LocalTime, DatesAndTimes) {
    SetTz("UTC0");
    // 2001-09-09 01:46:40 UTC
    uint64_t fileTime = 0;
    // Unix time 1000000000 is the instant given in the comment above.
    ASSERT_EQ(UnixTimeToFileTime(1000000000, &fileTime), S_OK);
    EXPECT_STREQ(FormatFileTimeStatic(&fileTime, 0), L"Sun Sep  9 01:46:40 2001");
    // Flag 1 wraps the same text in angle brackets.
    EXPECT_STREQ(FormatFileTimeStatic(&fileTime, 1), L"<Sun Sep  9 01:46:40 2001>");
    EXPECT_STREQ(FormatDateStatic(&fileTime), L"09/09/01");
    WCHAR* text = nullptr;
    ASSERT_EQ(FormatFileTimeAlloc(&fileTime, &text), S_OK);
    EXPECT_STREQ(text, L"09/09/01 01:46:40");
    free(text);
    SetTz("CET-1");
    // CET-1 is one hour east, so the same instant shows 02:46:40.
    EXPECT_STREQ(FormatFileTimeStatic(&fileTime, 0), L"Sun Sep  9 02:46:40 2001");
    // Now: the year of today is in the text.
    char year[8];
    const time_t now = time(nullptr);
    struct tm local;
    // The year is computed under the zone in effect, CET-1, just as FormatNowStatic sees it.
    localtime_r(&now, &local);
    strftime(year, sizeof year, "%Y", &local);
    EXPECT_NE(std::wstring(FormatNowStatic()).find(W(year)), std::wstring::npos);
    EXPECT_EQ(std::wstring(FormatTodayStatic()).size(), 8u);
}

TEST(Formatters, NamesAndGuid) {
    const auto host = vyntest::RunProgram({"hostname"});
    if (host.exitCode == 0) {
        std::string name = host.output;
        // The hostname output is trimmed of its trailing newline and spaces. The comparison is
        // skipped if hostname fails.
        while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
            name.pop_back();
        EXPECT_EQ(std::wstring(GetMachineNameStatic()), W(name.c_str()));
    }
    EXPECT_NE(GetLoginNameStatic(), nullptr);
    const GUID guid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    // The first two bytes of the last field form the fourth group, and the other six form the
    // fifth.
    EXPECT_STREQ(FormatGuidWideStatic(guid), L"{12345678-9ABC-DEF0-0102-030405060708}");
}

TEST(Formatters, ContainerPaths) {
    const struct {
        const wchar_t* path;
        const wchar_t* parent;
        int root;
    } cases[] = {
        {L"/", L"/", 1},      {L"", L"", 0},    {L"/a", L"/", 0},     {L"/a/b", L"/a", 0},
        {L"/a/b/", L"/a", 0}, {L"//", L"/", 0}, {L"/a//b", L"/a", 0}, {L"/ab/cd/ef", L"/ab/cd", 0}};
    for (const auto& c : cases) {
        WCHAR* parent = nullptr;
        ASSERT_EQ(PathGetParentInternal(c.path, &parent), S_OK);
        EXPECT_STREQ(parent, c.parent) << c.path;
        free(parent);
        int root = -1;
        ASSERT_EQ(IsRootPath(c.path, &root), S_OK);
        EXPECT_EQ(root, c.root) << c.path;
    }
    int root = 0;
    // A null path is rejected by both functions.
    EXPECT_EQ(IsRootPath(nullptr, &root), E_INVALIDARG);
    WCHAR* parent = nullptr;
    EXPECT_EQ(PathGetParentInternal(nullptr, &parent), E_INVALIDARG);
}

} // namespace
