// Drag-and-drop and clipboard data: the formats, the URL list as other
// programs read it from the X clipboard (xclip, decoded by python's urllib),
// a desktop file manager's list supplied through xclip and pasted into a
// container, the clipboard's action, and the decoders' refusals.
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/FileObjects.h"
#include "browser/VynMimeData.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/browser/views_fixture.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace browsertest {
namespace {

using vyntest::HaveProgram;
using vyntest::kPython;

// Each element is deleted when the list goes out of scope, so the file objects that the decoders
// and Object(...).release() hand over are freed even when an ASSERT leaves the test early.
struct OwnedList {
    QList<CAbstractFile*> list;
    ~OwnedList() { qDeleteAll(list); }
};

// Runs a program while this process keeps answering X selection requests,
// since it serves its own clipboard from its event loop.
std::string Serve(const QStringList& argv, const QByteArray& input = QByteArray()) {
    QProcess process;
    process.start(argv.first(), argv.mid(1));
    // The input is written and the write channel closed before polling, so the child sees end of
    // input at once; with no input it just gets an immediate end of input.
    process.write(input);
    process.closeWriteChannel();
    QElapsedTimer timer;
    timer.start();
    // Polls in 10 ms slices, alternating event processing (which lets this process answer the
    // child's selection request) with a short wait for the child; a single blocking wait would
    // leave that request unanswered. After 10 seconds it stops waiting and returns whatever output
    // was collected.
    while (process.state() != QProcess::NotRunning && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        process.waitForFinished(10);
    }
    return process.readAllStandardOutput().toStdString();
}

// Asks xclip for the clipboard selection converted to the given target; the target "TARGETS" lists
// the formats on offer.
std::string ReadClipboard(const char* target) {
    return Serve({"xclip", "-o", "-selection", "clipboard", "-t", target});
}

// Splits on '\n' and drops the separators; a trailing newline adds no empty last element. For
// example, "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"}, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::string GuidText(const GUID& id) {
    // The zero-filled 40-character buffer keeps the text terminated; the tests put this text first
    // in a path list, where it names the container.
    WCHAR text[40] = {};
    FormatGuid(id, text, 40);
    return vyntest::Narrow(text);
}

class DragData : public ModelTest {
protected:
    // Builds drag data whose URL list holds each entry passed through ContainerPathUrl, in the
    // given order; the decoder tests put a GUID's text first and container paths after it.
    std::unique_ptr<CVynMimeData> Data(const std::vector<std::string>& entries) {
        auto data = std::make_unique<CVynMimeData>();
        QList<QUrl> urls;
        for (const std::string& entry : entries)
            urls.append(ContainerPathUrl(QString::fromStdString(entry)));
        data->setUrls(urls);
        return data;
    }
    // True only with a display application and xclip available; the clipboard tests skip
    // otherwise.
    static bool OnXWithXclip() { return EnsureDisplayApp() && HaveProgram("xclip"); }
};

TEST_F(DragData, FormatsAreTheThreeNamesExactly) {
    CVynMimeData data;
    EXPECT_EQ(data.formats(),
              (QStringList{"application/vynPath.list", "application/action", "text/uri-list"}));
    // Formats match exactly: other letter case, an unlisted type and the empty string all give
    // false.
    const std::vector<std::pair<const char*, bool>> asked = {
        {"application/vynPath.list", true}, {"application/action", true}, {"text/uri-list", true},
        {"Application/Action", false},      {"text/plain", false},        {"", false}};
    for (const auto& [format, has] : asked)
        EXPECT_EQ(data.hasFormat(format), has) << format;
}

TEST_F(DragData, OtherProgramsReadTheClipboardsPathsAndAction) {
    if (!OnXWithXclip())
        GTEST_SKIP() << "needs an X server and xclip";
    // The names hold characters a URL must escape ('#', '%', a space, UTF-8 letters, '?' and '&'),
    // so the round trip through python's unquote must return them unchanged.
    const std::vector<std::string> names = {"/a#b.txt", "/100%.txt",
                                            "/sp ace/\xc3\xa9t\xc3\xa9.txt", "/q?x=1&y.txt"};
    Fill(names);
    OwnedList files;
    for (const std::string& name : names)
        files.list.append(Object(name, eFileObjectContainer, manager_).release());
    const GUID id = IdOf(manager_);
    ASSERT_EQ(SetClipboardFiles(&files.list, eClipboardCopy, &id), S_OK);

    const std::string targets = ReadClipboard("TARGETS");
    for (const char* format : {"application/vynPath.list", "application/action", "text/uri-list"})
        EXPECT_NE(targets.find(format), std::string::npos) << targets;
    EXPECT_EQ(ReadClipboard("application/action"), "1");

    // The raw text keeps the escapes (the space shows as %20), and lines end in CRLF as
    // text/uri-list requires.
    const std::string raw = ReadClipboard("text/uri-list");
    EXPECT_NE(raw.find("/sp%20ace/"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\r\n"), std::string::npos);
    // Python splits on CRLF, skips empty pieces and unquotes each line, so the result can be
    // compared with the plain names.
    const std::string decoded =
        vyntest::RunProgram({kPython, "-c",
                             "import sys, urllib.parse\n"
                             "for line in sys.stdin.read().split('\\r\\n'):\n"
                             "    if line: print(urllib.parse.unquote(line))\n"},
                            raw)
            .output;
    // The container's GUID text comes first, followed by the paths in the order they were put on
    // the clipboard.
    std::vector<std::string> expected = {GuidText(id)};
    expected.insert(expected.end(), names.begin(), names.end());
    EXPECT_EQ(Lines(decoded), expected);

    // In the application, a paste binds the items to their container.
    OwnedList pasted;
    int action = 0;
    GUID source = {};
    // Reading back this process's own clipboard returns the action, the source container id and
    // items bound to manager_.
    ASSERT_EQ(GetClipboardFiles(&pasted.list, &action, &source), S_OK);
    EXPECT_EQ(action, eClipboardCopy);
    EXPECT_EQ(memcmp(&source, &id, sizeof id), 0);
    ASSERT_EQ(pasted.list.size(), int(names.size()));
    for (int i = 0; i < pasted.list.size(); ++i) {
        WCHAR* path = nullptr;
        CVynManager* manager = nullptr;
        pasted.list[i]->GetPath(&path, FALSE);
        pasted.list[i]->GetManager(&manager);
        EXPECT_EQ(vyntest::Narrow(path), names[i]);
        EXPECT_EQ(manager, manager_);
    }

    // files.list still owns its objects, so it can be put on the clipboard a second time, now as a
    // cut.
    ASSERT_EQ(SetClipboardFiles(&files.list, eClipboardCut, &id), S_OK);
    EXPECT_EQ(ReadClipboard("application/action"), "2");
}

TEST_F(DragData, ADesktopListPastesLocalFilesIntoTheContainer) {
    if (!OnXWithXclip())
        GTEST_SKIP() << "needs an X server and xclip";
    const std::string folder = dir_.file("desk");
    // Python makes three files, one of them inside a subfolder, and writes file URIs for two files
    // and the folder, each ended by CRLF; as_uri escapes the space and the '#'.
    const std::string list =
        vyntest::RunProgram({kPython, "-c",
                             "import os, sys, pathlib\n"
                             "root = sys.argv[1]\n"
                             "names = ['a b#1.txt', '100%.txt', 'folder/inner.txt']\n"
                             "for n in names:\n"
                             "    p = os.path.join(root, n)\n"
                             "    os.makedirs(os.path.dirname(p), exist_ok=True)\n"
                             "    open(p, 'w').write('from ' + n)\n"
                             "items = ['a b#1.txt', '100%.txt', 'folder']\n"
                             "sys.stdout.write(''.join(pathlib.Path(root, n).as_uri() + '\\r\\n'"
                             " for n in items))\n",
                             folder})
            .output;
    // Confirms the list really is escaped, so the paste below has to decode it.
    ASSERT_NE(list.find("a%20b%231.txt"), std::string::npos) << list;
    // Only text/uri-list is offered, with no action and no container id.
    SupplyClipboard("text/uri-list", list);

    OwnedList pasted;
    int action = 0;
    GUID source = {};
    ASSERT_EQ(GetClipboardFiles(&pasted.list, &action, &source), S_OK);
    // With no action format the action reads as copy.
    EXPECT_EQ(action, eClipboardCopy);
    ASSERT_EQ(pasted.list.size(), 3);
    const std::vector<std::string> expected = {folder + "/a b#1.txt", folder + "/100%.txt",
                                               folder + "/folder"};
    for (int i = 0; i < 3; ++i) {
        WCHAR* path = nullptr;
        // Starts at 1 so that the expected 0 shows IsInContainer wrote it.
        DWORD inContainer = 1;
        pasted.list[i]->GetPath(&path, FALSE);
        pasted.list[i]->IsInContainer(&inContainer);
        // Paths come back decoded: "%20" and "%23" become a space and '#', and "100%" stays
        // intact.
        EXPECT_EQ(vyntest::Narrow(path), expected[i]);
        EXPECT_EQ(inContainer, 0u);
    }
    auto root = Object("/", eFileObjectContainer, manager_);
    const GUID id = IdOf(manager_);
    // Copying the pasted disk items into the container root takes the folder with its contents, as
    // /folder/inner.txt shows.
    ASSERT_EQ(files_->CopyItems(&pasted.list, root.get(), &id, FALSE), S_OK);
    EXPECT_EQ(ReadItem(manager_, "/a b#1.txt"), "from a b#1.txt");
    EXPECT_EQ(ReadItem(manager_, "/100%.txt"), "from 100%.txt");
    EXPECT_EQ(ReadItem(manager_, "/folder/inner.txt"), "from folder/inner.txt");

    // Text alone is no file data.
    SupplyClipboard("UTF8_STRING", "just some text");
    OwnedList none;
    // Text alone is refused with E_UNEXPECTED and leaves the list empty.
    EXPECT_EQ(GetClipboardFiles(&none.list, &action, &source), E_UNEXPECTED);
    EXPECT_TRUE(none.list.isEmpty());
}

TEST_F(DragData, TheClipboardActionIsCopyUnlessItReadsTwo) {
    EnsureDisplayApp();
    // Only the exact bytes "2" mean cut; "1", other digits, non-digits and a missing format all
    // read as copy.
    const std::vector<std::pair<const char*, int>> cases = {{"2", eClipboardCut},
                                                            {"1", eClipboardCopy},
                                                            {"3", eClipboardCopy},
                                                            {"x", eClipboardCopy},
                                                            {nullptr, eClipboardCopy}};
    for (const auto& [bytes, expected] : cases) {
        // QClipboard::setMimeData takes ownership of data, so it is not deleted here.
        auto* data = new QMimeData();
        if (bytes)
            data->setData("application/action", bytes);
        data->setText("text");
        QGuiApplication::clipboard()->setMimeData(data);
        int action = 0;
        ASSERT_EQ(GetClipboardAction(&action), S_OK);
        EXPECT_EQ(action, expected) << (bytes ? bytes : "(none)");
    }
    // A null out-pointer is refused with E_INVALIDARG.
    EXPECT_EQ(GetClipboardAction(nullptr), E_INVALIDARG);
}

TEST_F(DragData, DecodersRefuseWholeListsAndLeaveTheCallersAlone) {
    Fill({"/here.txt", "/dir/"});
    const GUID id = IdOf(manager_);
    // Flipping every bit of Data1 gives an id that differs from id and names no open container.
    GUID absent = id;
    absent.Data1 ^= 0xFFFFFFFF;
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        HRESULT bound;
    };
    // The bound decoder checks, in this order, that the first entry is a GUID, that its container
    // is open and that every path exists; each failure has its own code.
    const std::vector<Case> cases = {
        {"first entry no id", {"not-a-guid", "/here.txt"}, CO_E_CLASSSTRING},
        {"container not open", {GuidText(absent), "/here.txt"}, E_NOTFOUND},
        {"an entry missing", {GuidText(id), "/here.txt", "/gone.txt"}, E_FILE_NOT_FOUND},
        {"all present", {GuidText(id), "/here.txt", "/dir"}, S_OK},
    };
    for (const Case& c : cases) {
        auto data = Data(c.entries);
        // A sentinel placed in the list beforehand shows that a refusal leaves the caller's list
        // as it was and that a success only appends.
        CAbstractFile* sentinel = nullptr;
        files_->CreateFileObject(L"/sentinel", eFileObjectContainer, &sentinel);
        OwnedList list;
        list.list.append(sentinel);
        GUID out = {};
        EXPECT_EQ(MimeDataToBoundFileList(data.get(), &list.list, &out), c.bound) << c.what;
        // On success the list holds the sentinel plus one item per path (all entries but the GUID
        // line); "all present" has 3 entries, so 1 + 2 = 3. On failure only the sentinel remains.
        EXPECT_EQ(list.list.size(), 1 + (c.bound == S_OK ? int(c.entries.size()) - 1 : 0))
            << c.what;
    }
    // Unbound, container paths work on the current container.
    OwnedList unbound;
    // The GUID line yields no item, so two entries give one item, and the unopened container id is
    // no obstacle.
    ASSERT_EQ(MimeDataToFileList(Data({GuidText(absent), "/here.txt"}).get(), &unbound.list), S_OK);
    ASSERT_EQ(unbound.list.size(), 1);
    DWORD exists = 0;
    EXPECT_EQ(unbound.list[0]->Exists(&exists), S_OK);
    EXPECT_EQ(exists, 1u);

    // Local lists: a missing file, a URL that is no local file.
    QMimeData local;
    local.setUrls({QUrl::fromLocalFile(QString::fromStdString(dir_.file("missing.txt")))});
    OwnedList l1;
    EXPECT_EQ(MimeDataToFileList(&local, &l1.list), E_FILE_NOT_FOUND);
    local.setUrls({QUrl("http://example.invalid/file.txt")});
    EXPECT_EQ(MimeDataToFileList(&local, &l1.list), E_INVALIDARG);
    // Neither refusal added anything to l1.
    EXPECT_TRUE(l1.list.isEmpty());

    // Starts at 9, so both the later 0 and the later 1 show HasFileData wrote the value.
    DWORD has = 9;
    QMimeData text;
    text.setText("plain");
    EXPECT_EQ(HasFileData(&text, &has), S_OK);
    EXPECT_EQ(has, 0u);
    CVynMimeData empty;
    // Drag data that holds no URLs still counts as file data, while plain text does not.
    EXPECT_EQ(HasFileData(&empty, &has), S_OK);
    EXPECT_EQ(has, 1u);
    EXPECT_EQ(HasFileData(nullptr, &has), E_INVALIDARG);
}

} // namespace
} // namespace browsertest
