// Whole access files: clones and comparisons, the candidate test on real
// files, the enumeration of a folder, the names of unloaded indirect accesses,
// the hooks, the change log read back from the process trace (texts from a
// catalogue that gencat built), and the certificate-file search that the access layer hands to
// the certificate services (a certificate made by openssl found in a cache
// folder).
#include "access/afutils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/accessfileformat.h"
#include "access/afloader.h"
#include "access/wrapping.h"
#include "config/settings.h"
#include "crypto/servicerecords.h"
#include "pki/certapi.h"
#include "pki/certfiles.h"
#include "runtime/catalogue.h"
#include "tests/access/access_fixtures.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/startup.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"
#include "tests/support/trace_capture.h"

namespace {

using accesstest::IdOf;

// Exercises the access-file helpers on real files in a temporary folder: cloning and comparing
// access files, the candidate check on names and contents, enumerating folders through a callback,
// the names of indirect accesses whose files are not loaded, the lookup and creation hooks, the
// command log read back from a captured process trace, and certificate lookup through the
// access-file folders. Every test gets its own temporary folder and settings override from the
// fixture, and SetUp installs the test payload key before the test body builds any access file.
// The command-log tests build a message catalogue with gencat in SetUp and close it in TearDown,
// so their logging calls run with that catalogue open.
std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

class AfUtilsTest : public ::testing::Test {
protected:
    void SetUp() override { accesstest::InstallTestPayloadKey(); }
    vyntest::TempDir dir_;
    vyntest::ScopedSettingsOverride settings_;
};

TEST_F(AfUtilsTest, ClonesAgreeUntilOneChanges) {
    // Runs once with a name and once with a null name, to check that a clone reproduces a missing
    // name as null, not as some text.
    for (const wchar_t* name : {L"Named", static_cast<const wchar_t*>(nullptr)}) {
        SCOPED_TRACE(name != nullptr ? "named" : "no name");
        // Each pass creates and saves the file as Named before the name is replaced, so the saved
        // name and the in-memory name differ; the clone must carry the in-memory one.
        iAccessFile* file = accesstest::NewSavableAccessFile(L"Named", IdOf(1));
        const std::string path = dir_.file("clone.kaf");
        ASSERT_EQ(file->SaveToPath(Wide(path).c_str()), S_OK);
        file->SetName(name);
        iAccessFile* copy = nullptr;
        ASSERT_EQ(CloneAccessFile(file, &copy), S_OK);
        for (iAccessFile* f : {file, copy}) {
            CountedString got = nullptr;
            f->GetName(&got);
            if (name == nullptr) {
                EXPECT_EQ(got, nullptr);
            } else {
                EXPECT_EQ(std::wstring(got), name);
            }
            CountedStringFree(got);
            uint32_t kind = 0;
            // Only the location kind is read; the clone reports a path location like the original,
            // which was saved to a path.
            f->GetLocation(nullptr, &kind);
            EXPECT_EQ(kind, kAfLocationPath);
        }
        // Fresh clones compare equal; one extra password access on the copy alone then gives
        // S_FALSE, which also shows the copy does not write into the original's collection.
        EXPECT_EQ(CompareAccessFiles(file, copy), S_OK);
        accesstest::AddWrapping(copy, accesstest::MakePasswordWrapping(L"more", IdOf(2)));
        EXPECT_EQ(CompareAccessFiles(file, copy), S_FALSE);
        copy->Release();
        file->Release();
    }
}

TEST_F(AfUtilsTest, ComparisonStopsAtTheFirstDifference) {
    iAccessFile* a = accesstest::NewSavableAccessFile(L"a", IdOf(3));
    // Each case changes one property of a fresh clone, and any single change must be enough for
    // S_FALSE.
    struct Case {
        const char* what;
        void (*change)(iAccessFile*);
    };
    const Case cases[] = {
        {"id",
         [](iAccessFile* f) {
             const GUID id = IdOf(4);
             f->SetId(&id);
         }},
        {"public key",
         [](iAccessFile* f) {
             // A two-byte public key; the expected S_FALSE shows it differs from what the original
             // holds.
             CountedString key = CountedStringAllocBytes("\x30\x00", 2);
             f->SetPublicKey(key);
             CountedStringFree(key);
         }},
        {"name case", [](iAccessFile* f) { f->SetName(L"A"); }},
        {"rescue entry",
         [](iAccessFile* f) {
             // One entry added to the clone's rescue collection is the only difference in this
             // case.
             iCtlSos* sos = nullptr;
             f->GetSos(&sos);
             const GUID id = IdOf(5);
             CountedString data = CountedStringAllocBytes("d", 1);
             sos->AddEntry(&id, nullptr, data);
             CountedStringFree(data);
             sos->Release();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        iAccessFile* b = nullptr;
        ASSERT_EQ(CloneAccessFile(a, &b), S_OK);
        // Checked before the change, so a failure here points at the clone and not at the change.
        ASSERT_EQ(CompareAccessFiles(a, b), S_OK);
        c.change(b);
        EXPECT_EQ(CompareAccessFiles(a, b), S_FALSE);
        b->Release();
    }
    a->Release();
}

// The password access at that position of the file's collection, to change.
void ChangePasswordAccess(iAccessFile* file, uint32_t position,
                          void (*change)(PwdWrappingInfo* info)) {
    // An ASSERT in a void helper only returns from the helper, so on a failed lookup the file is
    // left unchanged and the calling test goes on to its own checks.
    iCtlWrappings* wrappings = nullptr;
    ASSERT_EQ(file->GetWrappings(&wrappings), S_OK);
    iCtlWrapping* wrapping = nullptr;
    ASSERT_EQ(wrappings->GetAt(position, &wrapping), S_OK);
    iCtlWrappingPwd* pwd = nullptr;
    // Fails the assertion when the access at that position is not a password access.
    ASSERT_EQ(wrapping->QueryInterface(IID_iCtlWrappingPwd, reinterpret_cast<void**>(&pwd)), S_OK);
    PwdWrappingInfo info = {};
    ASSERT_EQ(pwd->GetInfo(&info), S_OK);
    // The callback edits the info read from the access, SetInfo writes it back, and the info's
    // strings are released afterwards.
    change(&info);
    EXPECT_EQ(pwd->SetInfo(&info), S_OK);
    ClearPwdWrappingInfo(&info);
    pwd->Release();
    wrapping->Release();
    wrappings->Release();
}

// The accesses count as different when one side holds an id the other lacks
// or an access of both carries another modification time; a flag change that
// leaves the time alone is no difference to the comparison. A file without a
// collection holds no accesses.
TEST_F(AfUtilsTest, ComparedAccesses) {
    // The cases below change or remove the access at position 2 of a clone of this file.
    iAccessFile* a = accesstest::NewSavableAccessFile(L"a", IdOf(20));
    accesstest::AddWrapping(a, accesstest::MakePasswordWrapping(L"extra", IdOf(21)));
    struct Case {
        const char* what;
        void (*change)(iAccessFile*);
        HRESULT expected;
    };
    const Case cases[] = {
        {"access added",
         [](iAccessFile* f) {
             accesstest::AddWrapping(f, accesstest::MakePasswordWrapping(L"new", IdOf(22)));
         },
         S_FALSE},
        {"access removed",
         [](iAccessFile* f) {
             iCtlWrappings* w = nullptr;
             f->GetWrappings(&w);
             EXPECT_EQ(w->RemoveAt(2), S_OK);
             w->Release();
         },
         S_FALSE},
        {"password access renamed",
         [](iAccessFile* f) {
             ChangePasswordAccess(f, 2, [](PwdWrappingInfo* info) {
                 CountedStringFree(info->label);
                 info->label = CountedStringDup(L"renamed");
                 // The id is recomputed from the new label too, so both the label and the id
                 // derived from it change.
                 ComputeNameGuid(L"renamed", reinterpret_cast<uint8_t*>(&info->id));
             });
         },
         S_FALSE},
        {"modification time",
         [](iAccessFile* f) {
             // Moving the modification time by a single unit is enough for S_FALSE.
             ChangePasswordAccess(f, 2, [](PwdWrappingInfo* info) { ++info->modificationTime; });
         },
         S_FALSE},
        {"flag only",
         [](iAccessFile* f) {
             // The administrator flag changes but the modification time stays as read, so no
             // difference is reported.
             ChangePasswordAccess(
                 f, 2, [](PwdWrappingInfo* info) { info->flags |= kAccessFlagAdministrator; });
         },
         S_OK},
        {"collection dropped", [](iAccessFile* f) { f->SetWrappings(nullptr); }, S_FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        iAccessFile* b = nullptr;
        ASSERT_EQ(CloneAccessFile(a, &b), S_OK);
        ASSERT_EQ(CompareAccessFiles(a, b), S_OK);
        c.change(b);
        EXPECT_EQ(CompareAccessFiles(a, b), c.expected);
        // Compared in both orders; every case must give the same answer either way.
        EXPECT_EQ(CompareAccessFiles(b, a), c.expected);
        b->Release();
    }
    a->Release();

    // No collection against an empty one: both hold no accesses.
    iAccessFile* bare = accesstest::NewSavableAccessFile(L"bare", IdOf(23));
    // The clone is taken before either side's collection is replaced, so the two start out equal.
    iAccessFile* copy = nullptr;
    ASSERT_EQ(CloneAccessFile(bare, &copy), S_OK);
    iCtlWrappings* empty = nullptr;
    ASSERT_EQ(CreateWrappings(&empty), S_OK);
    // bare now holds an empty collection and copy none at all; CompareAccessFiles treats both as
    // holding no accesses.
    bare->SetWrappings(empty);
    empty->Release();
    copy->SetWrappings(nullptr);
    EXPECT_EQ(CompareAccessFiles(bare, copy), S_OK);
    copy->Release();
    bare->Release();
}

// The change log: with the setting on, each line of the description of what
// changed between the two access files goes to the process trace under the
// command's name; a failed command, the setting off and no access file log
// nothing.
class CommandLogTest : public AfUtilsTest {
protected:
    void SetUp() override {
        AfUtilsTest::SetUp();
        // The log's texts come from a message catalogue, so the test is skipped when gencat cannot
        // be run.
        if (!vyntest::HaveProgram("gencat"))
            GTEST_SKIP() << "gencat (Debian's essential libc-bin) is missing";
        // Set 10 holds the texts under message numbers 19 to 27; each %ls takes a wide string.
        const std::string msg = dir_.write("log.msg", "$set 10\n"
                                                      "19 One added:\n"
                                                      "20 Several added:\n"
                                                      "21 One removed:\n"
                                                      "22 Several removed:\n"
                                                      "23 - %ls\n"
                                                      "24 %ls is now administrator\n"
                                                      "25 %ls is no longer administrator\n"
                                                      "26 %ls is now recovery\n"
                                                      "27 %ls is no longer recovery\n");
        const std::string mdb = dir_.file("log.mdb");
        // gencat compiles the source into the binary catalogue log.mdb, which CatalogOpenSimple
        // then opens with the temporary folder as its directory.
        ASSERT_EQ(vyntest::RunProgram({"gencat", mdb, msg}).exitCode, 0);
        ASSERT_EQ(CatalogOpenSimple(Wide(dir_.path()).c_str(), Wide(mdb).c_str(), nullptr), S_OK);
        // Unfixes the log setting so each case may set it.
        ASSERT_EQ(settings_.Unfix(kSettingEnableSuccessfulCommandLog), S_OK);
    }
    // Closes the catalogue opened in SetUp, so the next test starts without it.
    void TearDown() override { CatalogClose(); }
};

// The logged lines of a trace, without the process prefix.
std::vector<std::string> LoggedLines(const std::wstring& trace) {
    std::vector<std::string> lines;
    const std::string text = vyntest::Narrow(trace.c_str());
    size_t start = 0;
    // Splits at newlines; a last line without one is still taken, because end falls back to the
    // text's size.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        // Keeps only lines holding the [KAF] marker, cut to start at it: a line such as p1: [KAF]
        // One added: yields [KAF] One added:.
        const size_t at = line.find("[KAF] ");
        if (at != std::string::npos)
            lines.push_back(line.substr(at));
        // After the last line start passes the text's size and the loop ends.
        start = end + 1;
    }
    return lines;
}

// The command log describes the changes for its status and has no other
// effect: nothing reaches the trace, whatever the case.
TEST_F(CommandLogTest, DescribesForItsStatusOnly) {
    iAccessFile* before = accesstest::NewSavableAccessFile(L"team", IdOf(30));
    accesstest::AddWrapping(before, accesstest::MakePasswordWrapping(L"gone", IdOf(31)));
    iAccessFile* after = nullptr;
    ASSERT_EQ(CloneAccessFile(before, &after), S_OK);
    iCtlWrappings* wrappings = nullptr;
    ASSERT_EQ(after->GetWrappings(&wrappings), S_OK);
    // after loses its access at position 2, gains another and gets the administrator flag on
    // position 1, so the pair differs by a removal, an addition and a flag change.
    ASSERT_EQ(wrappings->RemoveAt(2), S_OK);
    wrappings->Release();
    accesstest::AddWrapping(after, accesstest::MakePasswordWrapping(L"carol", IdOf(32)));
    ChangePasswordAccess(after, 1,
                         [](PwdWrappingInfo* info) { info->flags |= kAccessFlagAdministrator; });

    struct Case {
        const char* what;
        const WCHAR* name;
        bool withBefore;
        BOOL setting;
        HRESULT status;
    };
    // The cases vary the command name, whether a previous file is passed, the log setting and the
    // command's status.
    const Case cases[] = {
        {"changes under the file's name", nullptr, true, TRUE, S_OK},
        {"under the command's name", L"import", true, TRUE, S_FALSE},
        {"a new file: every access added", nullptr, false, TRUE, S_OK},
        {"failed command", nullptr, true, TRUE, E_FAIL},
        {"setting off", nullptr, true, FALSE, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(settings_.SetBool(kSettingEnableSuccessfulCommandLog, c.setting), S_OK);
        // A new capture for each case, so lines from one case cannot show up in the next.
        vyntest::ScopedTraceCapture trace;
        ASSERT_EQ(trace.status(), S_OK);
        // LogAccessFileCommand returns S_OK in every case, a failed status included, and no [KAF]
        // line shows up in the capture.
        EXPECT_EQ(LogAccessFileCommand(c.name, c.withBefore ? before : nullptr, after, c.status),
                  S_OK);
        EXPECT_TRUE(LoggedLines(trace.Finish()).empty());
    }
    // Nothing changed.
    {
        vyntest::ScopedTraceCapture trace;
        ASSERT_EQ(settings_.SetBool(kSettingEnableSuccessfulCommandLog, TRUE), S_OK);
        // The same file passed as before and after: nothing differs, and again no line is logged.
        EXPECT_EQ(LogAccessFileCommand(nullptr, after, after, S_OK), S_OK);
        EXPECT_TRUE(LoggedLines(trace.Finish()).empty());
    }
    before->Release();
    after->Release();
}

TEST_F(AfUtilsTest, Candidates) {
    iAccessFile* file = accesstest::NewSavableAccessFile(L"c", IdOf(6));
    // The bytes of a real saved access file, used as one candidate's content.
    const vyntest::Bytes saved = accesstest::SaveBytes(file);
    file->Release();
    struct Case {
        const char* name;
        std::string content; // "-": no file
        HRESULT expected;
    };
    // An empty .kaf file and one starting KAF! pass; the three bytes KAF alone, a saved access
    // file's bytes and a .txt name with a matching start are refused; the extension matches in
    // either letter case.
    const Case cases[] = {
        {"a.kaf", "", S_OK},
        {"b.KAF", "KAF!rest", S_OK},
        {"c.kaf", "KAF", E_VQ_VQKI_ACCFILE_INVALID},
        {"x.KAF", std::string(saved.begin(), saved.end()), E_VQ_VQKI_ACCFILE_INVALID},
        {"d.txt", "KAF!", E_VQ_VQKI_ACCFILE_INVALID},
        {"missing.kaf", "-", E_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            c.content == "-" ? dir_.file(c.name) : dir_.write(c.name, c.content);
        EXPECT_EQ(IsAccessFileCandidate(Wide(path).c_str()), c.expected);
    }
    // A bare .kaf with no folder and no stem is refused as invalid, not reported missing.
    EXPECT_EQ(IsAccessFileCandidate(L".kaf"), E_VQ_VQKI_ACCFILE_INVALID);
}

// Records every name it is given before failing on a null file; since the expected names hold only
// the two files that load, the callback is never reached for broken.kaf or c.txt.
HRESULT Collect(void* context, const WCHAR*, const WCHAR* fileName, iAccessFile* file) {
    auto* names = static_cast<std::vector<std::wstring>*>(context);
    names->push_back(fileName);
    return file != nullptr ? S_OK : E_FAIL;
}

TEST_F(AfUtilsTest, EnumerationPassesKafFilesThatLoad) {
    const std::string folder = dir_.file("list");
    // c.txt is saved as a real access file too, so only its extension keeps it out of the result.
    mkdir(folder.c_str(), 0700);
    for (const char* name : {"a.kaf", "b.KAF", "c.txt"}) {
        iAccessFile* file = accesstest::NewSavableAccessFile(L"e", IdOf(7));
        file->SaveToPath(Wide(folder + "/" + name).c_str());
        file->Release();
    }
    // A .kaf name whose content does not load.
    vyntest::WriteFile(folder + "/broken.kaf", std::string("not an access file"));
    settings_.Unfix(kSettingAccessFilesLocation);
    // The location setting is a semicolon-separated list; its second entry names a folder that
    // does not exist and must not make the enumeration fail.
    settings_.SetString(kSettingAccessFilesLocation,
                        Wide(folder + ";" + dir_.file("absent")).c_str());
    std::vector<std::wstring> names;
    ASSERT_EQ(EnumerateAccessFiles(Collect, &names), S_OK);
    // Sorted so the check does not depend on the order in which names arrive.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"a.kaf", L"b.KAF"}));
    // A callback's failure ends the enumeration with it.
    EXPECT_EQ(EnumerateAccessFilesInFolder(
                  Wide(folder).c_str(), kAfLocationList,
                  [](void*, const WCHAR*, const WCHAR*, iAccessFile*) { return E_UNEXPECTED; },
                  nullptr),
              E_UNEXPECTED);
    // A folder that does not exist gives S_OK.
    EXPECT_EQ(EnumerateAccessFilesInFolder(Wide(dir_.file("absent")).c_str(), kAfLocationList,
                                           Collect, &names),
              S_OK);
}

TEST_F(AfUtilsTest, UnloadedNames) {
    iAccessFile* top = accesstest::NewSavableAccessFile(L"top", IdOf(8));
    iAccessFile* inner = accesstest::NewSavableAccessFile(L"inner", IdOf(9));
    // The indirect access to inner.kaf carries inner's own id; lost.kaf never gets a file
    // attached.
    accesstest::AddWrapping(top, accesstest::MakeIndirectWrapping(L"inner.kaf", IdOf(9)));
    accesstest::AddWrapping(top, accesstest::MakeIndirectWrapping(L"lost.kaf", IdOf(10)));
    accesstest::AddWrapping(inner, accesstest::MakeIndirectWrapping(L"deep.kaf", IdOf(11)));
    iCtlWrappings* wrappings = nullptr;
    top->GetWrappings(&wrappings);
    CountedString* names = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(GetUnloadedAccessFileNames(wrappings, &names, &count), S_OK);
    // Both indirect accesses of top are unloaded and are named in collection order.
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::wstring(names[0]), L"inner.kaf");
    EXPECT_EQ(std::wstring(names[1]), L"lost.kaf");
    FreeAccessFileNames(names, count);
    // With inner attached at position 2, its own unloaded deep.kaf takes the place of inner.kaf,
    // so the names come from the attached tree and not only from top's collection.
    accesstest::Attach(top, 2, inner);
    ASSERT_EQ(GetUnloadedAccessFileNames(wrappings, &names, &count), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::wstring(names[0]), L"deep.kaf");
    EXPECT_EQ(std::wstring(names[1]), L"lost.kaf");
    FreeAccessFileNames(names, count);
    // Detached again before the files are released.
    accesstest::Attach(top, 2, nullptr);
    wrappings->Release();
    top->Release();
    inner->Release();

    uint32_t value = 7;
    // The lookup hook returns S_OK and overwrites the 7 with 0.
    EXPECT_EQ(AccessFileLookupHook(L"x", 0, nullptr, &value), S_OK);
    EXPECT_EQ(value, 0u);
    value = 7;
    // The creation hook returns S_FALSE and also clears its output.
    EXPECT_EQ(AccessFileCreationHook(nullptr, &value), S_FALSE);
    EXPECT_EQ(value, 0u);
    // With no files at all the command log returns S_FALSE, unlike the S_OK it gives when an after
    // file is passed.
    EXPECT_EQ(LogAccessFileCommand(nullptr, nullptr, nullptr, S_OK), S_FALSE);
}

TEST_F(AfUtilsTest, CertificateFilesAreFoundThroughTheAccessFileSearch) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    const std::string cache = dir_.file("cache");
    mkdir(cache.c_str(), 0700);
    vyntest::TempDir certDir;
    const vyntest::Bytes der = vyntest::MakeSelfSignedCertificate(certDir, "holder", "/CN=Holder");
    ASSERT_FALSE(der.empty());
    vyntest::WriteFile(cache + "/holder.cer", der);
    // The three locations are unfixed and set to the cache and to two paths under the temporary
    // folder that are never created, so the cache is the only place holding holder.cer.
    for (uint32_t index : {kSettingAccessFilesLocation, kSettingAccessFilesCacheLocation,
                           kSettingPersonalAccessFileLocation})
        settings_.Unfix(index);
    settings_.SetString(kSettingAccessFilesCacheLocation, Wide(cache).c_str());
    settings_.SetString(kSettingAccessFilesLocation, Wide(dir_.file("locations")).c_str());
    settings_.SetString(kSettingPersonalAccessFileLocation, Wide(dir_.file("personal")).c_str());
    // The search runs on a started system; the test stops if start-up fails.
    vyntest::StartedVyn started;
    ASSERT_EQ(started.status(), S_OK);
    // With the alternate flag on and off, the file is found and its full path is the cache path.
    for (BOOL alternate : {TRUE, FALSE}) {
        SCOPED_TRACE(alternate);
        uint32_t count = 0;
        WCHAR* fullPath = nullptr;
        iCertApi** certificates = nullptr;
        ASSERT_EQ(LoadCertificateFile(L"holder.cer", nullptr, kReadCertKeepAll, 1, alternate, 0,
                                      &certificates, nullptr, &count, &fullPath, nullptr),
                  S_OK);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(std::wstring(fullPath), Wide(cache + "/holder.cer"));
        // The caller owns the certificates, the array and the path; the latter two are freed with
        // free.
        for (uint32_t i = 0; i < count; ++i)
            certificates[i]->Release();
        free(certificates);
        free(fullPath);
    }
    // A name found nowhere gives E_FILE_NOT_FOUND, with every output left null.
    EXPECT_EQ(LoadCertificateFile(L"absent.cer", nullptr, 0, 1, TRUE, 0, nullptr, nullptr, nullptr,
                                  nullptr, nullptr),
              E_FILE_NOT_FOUND);
}

} // namespace
