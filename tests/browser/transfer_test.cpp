// The file manager's operations on real containers: a tree of awkward names
// added, copied between two containers and extracted, checked with diff,
// sha256sum and find; a cancelled extract; the collision questions (answered
// through the message boxes themselves) with skip, replace, merge and the
// inside-source question; copies into their own folder; a busy manager; a
// replaced target that a failed transfer keeps; deletion and renaming; a tree
// of numbered files added whole and a cancelled add into an empty container
// (checked through olefile); names like the fake names of masked items added
// to fresh and changed containers; and the texts of the questions, each
// formatted with its real arguments.
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/ProgressBar.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/browser/fileops_fixture.h"
#include "tests/support/modal_responder.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace browsertest {
namespace {

using vyntest::Narrow;
using vyntest::RunProgram;

// Declared ahead because Buttons, defined first, uses it.
std::string Text(uint32_t id);

// Button texts in a stable order (a message box lays its buttons out by role).
std::vector<std::string> Buttons(std::vector<uint32_t> ids) {
    std::vector<std::string> texts;
    for (uint32_t id : ids)
        texts.push_back(Text(id));
    std::sort(texts.begin(), texts.end());
    return texts;
}

// LoadCatalogString returns a string that must be freed with FreeCatalogString, so it is converted
// first and freed before returning.
std::string Text(uint32_t id) {
    WCHAR* text = LoadCatalogString(id);
    std::string out = Narrow(text);
    FreeCatalogString(text);
    return out;
}

// lstat, so a dangling link still counts as existing.
bool Exists(const std::string& path) {
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0;
}

class Transfers : public FileManagerTest {
protected:
    // The sources are wrapped in a QList for CopyItems or MoveItems with the manager's id; with no
    // manager a zeroed GUID is passed. Both calls get FALSE as their last argument.
    HRESULT Copy(const std::vector<CAbstractFile*>& sources, CAbstractFile* destination,
                 CVynManager* manager, bool move = false) {
        QList<CAbstractFile*> list;
        for (CAbstractFile* s : sources)
            list.append(s);
        // id is a local that is passed by address, so it must live until the call returns.
        GUID id = manager ? IdOf(manager) : GUID{};
        return move ? files_->MoveItems(&list, destination, &id, FALSE)
                    : files_->CopyItems(&list, destination, &id, FALSE);
    }
};

// The tree of awkward names, written by python.
const char kTreeScript[] = R"(
import os, sys
root = sys.argv[1]
def write(rel, data):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, 'wb') as f:
        f.write(data)
write('r\u00e9sum\u00e9 \u65e5\u672c/na\u00efve #1.txt', 'caf\u00e9\n'.encode())
write('100% sure/a%20b.txt', b'percent')
write('with space/ and #hash/zero', b'')
write('big/ten.bin', os.urandom(10 * 1024 * 1024))
write('many/' + 'x' * 200 + '.dat', b'long name')
for i in range(20):
    write('many/f%02d.txt' % i, ('file %d\n' % i).encode() * (i * 37))
os.makedirs(os.path.join(root, 'empty/inner empty'), exist_ok=True)
)";

// Splits on '\n'. A trailing newline adds no empty last line: "a\nb\n" gives {"a", "b"}, while
// "a\n\nb" keeps the empty middle line.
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

// The tree comes as $1, so awkward names need no quoting. Paths are relative ("./...") and sorted
// with NUL separators, so two trees give equal text when their files match. Only regular files are
// listed, so empty folders are checked apart.
std::string Sha256Listing(const std::string& folder) {
    return RunProgram({"sh", "-c",
                       "cd \"$1\" && find . -type f -print0 | sort -z | xargs -0 "
                       "sha256sum",
                       "sh", folder})
        .output;
}

TEST_F(Transfers, TreeAddedCopiedBetweenContainersAndExtractedIntact) {
    // The checks need these programs; without any of them the test is skipped rather than failed.
    for (const char* tool : {"diff", "sha256sum", "find"})
        if (!vyntest::HaveProgram(tool))
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    CVynManager* first = MakeContainer("first.vyn");
    CVynManager* second = MakeContainer("second.vyn");
    ASSERT_TRUE(first && second);
    const std::string source = dir_.file("in/tree");
    ASSERT_EQ(RunProgram({vyntest::kPython, "-c", kTreeScript, source}).exitCode, 0);

    // Disk sizes as find reports them.
    const std::string sizes =
        RunProgram({"sh", "-c", "find \"$1\" -type f -printf '%s\\n' | awk '{s+=$1} END {print s}'",
                    "sh", source})
            .output;
    // A disk folder's size is the sum of its files' sizes: awk's total plus the newline it prints
    // must equal diskSize.
    auto disk = Object(source, eFileObjectDisk);
    uint64_t diskSize = 0;
    ASSERT_EQ(disk->GetSize(&diskSize), S_OK);
    EXPECT_EQ(std::to_string(diskSize) + "\n", sizes);

    // Added to the first container, copied into the second, extracted.
    auto firstRoot = Object("/", eFileObjectContainer, first);
    // Adding the disk folder into the root gives "/tree", whose container size equals the disk
    // size.
    ASSERT_EQ(Copy({disk.get()}, firstRoot.get(), first), S_OK);
    auto inFirst = Object("/tree", eFileObjectContainer, first);
    uint64_t size = 0;
    ASSERT_EQ(inFirst->GetSize(&size), S_OK);
    EXPECT_EQ(size, diskSize);
    auto secondRoot = Object("/", eFileObjectContainer, second);
    // Copied from one container to the other, then extracted with the second container's id.
    ASSERT_EQ(Copy({inFirst.get()}, secondRoot.get(), second), S_OK);
    auto inSecond = Object("/tree", eFileObjectContainer, second);
    const std::string out = dir_.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    auto outFolder = Object(out, eFileObjectDisk);
    ASSERT_EQ(Copy({inSecond.get()}, outFolder.get(), second), S_OK);

    // diff -r exits 0 only when both trees hold the same names and bytes.
    const auto diff = RunProgram({"diff", "-r", source, out + "/tree"});
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
    EXPECT_TRUE(Exists(out + "/tree/empty/inner empty"));
    EXPECT_EQ(Sha256Listing(out + "/tree"), Sha256Listing(source));
    // Guards against both listings being equal only because both are empty.
    EXPECT_FALSE(Sha256Listing(source).empty());
    // Every dialog started was ended.
    EXPECT_EQ(relay_.started, 3);
    EXPECT_EQ(relay_.ended, 3);

    // A cancelled extract leaves nothing at its target.
    const std::string cancelled = dir_.file("cancelled");
    ASSERT_EQ(mkdir(cancelled.c_str(), 0700), 0);
    auto cancelFolder = Object(cancelled, eFileObjectDisk);
    // The clock calls onReport on each progress report; on the third, the Cancel button in the
    // progress dialog's "CancelPB" box is clicked, in the middle of the extract.
    int reports = 0;
    clock_->onReport = [&] {
        if (++reports != 3)
            return;
        auto* dialog = window_->findChild<CProgressBar*>();
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QDialogButtonBox*>("CancelPB")->button(QDialogButtonBox::Cancel)->click();
    };
    auto big = Object("/tree/big", eFileObjectContainer, second);
    // The cancelled extract returns E_CANCEL, and find with -mindepth 1 lists nothing, so the
    // target folder is left empty.
    EXPECT_EQ(Copy({inSecond.get()}, cancelFolder.get(), second), E_CANCEL);
    EXPECT_GE(reports, 3);
    EXPECT_EQ(RunProgram({"find", cancelled, "-mindepth", "1"}).output, "");
    // Reset so that no later transfer is cancelled.
    clock_->onReport = nullptr;
}

TEST_F(Transfers, FileCollisionsAskWithThreeOrFiveButtons) {
    CVynManager* box = MakeContainer("box.vyn");
    ASSERT_NE(box, nullptr);
    auto root = Object("/", eFileObjectContainer);
    WriteItem(box, "/a.txt", "old a");
    WriteItem(box, "/b.txt", "old b");
    const std::string a = dir_.write("a.txt", "new a");
    const std::string b = dir_.write("b.txt", "new b");
    const std::string c = dir_.write("c.txt", "new c");
    auto diskA = Object(a, eFileObjectDisk);
    auto diskB = Object(b, eFileObjectDisk);
    auto diskC = Object(c, eFileObjectDisk);

    // One collision: Cancel, Skip, Replace.
    {
        // Answers is given the text of the button to press, and it records each question asked.
        Answers answers({Text(1114204)});
        ASSERT_EQ(Copy({diskA.get()}, root.get(), box), S_OK);
        ASSERT_EQ(answers.asked.size(), 1u);
        const Question& q = answers.asked[0];
        // The three button texts, sorted, equal the sorted texts of these ids; the title, the file
        // name in the text, "/" in the informative text and the Warning icon are checked as well.
        EXPECT_EQ(q.buttons, Buttons({0x20002, 1114118, 1114204}));
        EXPECT_EQ(q.title, Text(1114199));
        EXPECT_NE(q.text.find("a.txt"), std::string::npos);
        EXPECT_NE(q.informative.find("/"), std::string::npos);
        EXPECT_EQ(q.icon, QMessageBox::Warning);
        // The chosen answer made the copy overwrite a.txt.
        EXPECT_EQ(ReadItem(box, "/a.txt"), "new a");
    }
    // Two collisions and a free name: five buttons; replace all answers both.
    WriteItem(box, "/a.txt", "old a");
    {
        Answers answers({Text(1114203)});
        ASSERT_EQ(Copy({diskA.get(), diskB.get(), diskC.get()}, root.get(), box), S_OK);
        ASSERT_EQ(answers.asked.size(), 1u);
        // Two collisions give a single question with five buttons, whose answer covers both; c.txt
        // has a free name and is added without a question.
        EXPECT_EQ(answers.asked[0].buttons.size(), 5u);
        EXPECT_EQ(ReadItem(box, "/a.txt"), "new a");
        EXPECT_EQ(ReadItem(box, "/b.txt"), "new b");
        EXPECT_EQ(ReadItem(box, "/c.txt"), "new c");
    }
    // Skip all; then Cancel ends everything before any transfer.
    WriteItem(box, "/a.txt", "old a");
    WriteItem(box, "/b.txt", "old b");
    ASSERT_EQ(box->DeleteItem(L"/c.txt"), S_OK);
    {
        Answers answers({Text(1114202)});
        ASSERT_EQ(Copy({diskA.get(), diskB.get(), diskC.get()}, root.get(), box), S_OK);
        EXPECT_EQ(answers.asked.size(), 1u);
        EXPECT_EQ(ReadItem(box, "/a.txt"), "old a");
        EXPECT_EQ(ReadItem(box, "/b.txt"), "old b");
        EXPECT_EQ(ReadItem(box, "/c.txt"), "new c");
    }
    // c.txt comes first and is free, a.txt collides; Cancel on a's question returns E_CANCEL with
    // c.txt absent, so the question comes before any item is written.
    ASSERT_EQ(box->DeleteItem(L"/c.txt"), S_OK);
    {
        Answers answers({Text(0x20002)});
        EXPECT_EQ(Copy({diskC.get(), diskA.get()}, root.get(), box), E_CANCEL);
        EXPECT_FALSE(InContainer(box, "/c.txt"));
    }
}

// A failure before anything was written keeps the file the user chose to
// replace: here its source goes while the question is open.
TEST_F(Transfers, AFailedReplacementKeepsTheExistingTarget) {
    CVynManager* box = MakeContainer("box.vyn");
    ASSERT_NE(box, nullptr);
    auto root = Object("/", eFileObjectContainer);
    WriteItem(box, "/a.txt", "precious");
    const std::string a = dir_.write("a.txt", "new");
    auto diskA = Object(a, eFileObjectDisk);
    Answers answers({Text(1114204)});
    // Runs while the question is open, before the answer is given, so the source is gone when the
    // replacement starts.
    answers.beforeAnswer = [&] { unlink(a.c_str()); };
    // The request fails with E_INVALIDARG, and the existing item keeps its bytes.
    EXPECT_EQ(Copy({diskA.get()}, root.get(), box), E_INVALIDARG);
    EXPECT_EQ(ReadItem(box, "/a.txt"), "precious");
}

TEST_F(Transfers, CopiesIntoTheirOwnFolderGetNamesOfTheirOwn) {
    CVynManager* box = MakeContainer("box.vyn");
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(box->CreateFolderPath(L"/docs/sub"), S_OK);
    WriteItem(box, "/docs/report.final.pdf", "pdf");
    WriteItem(box, "/docs/sub/x", "x");
    auto docs = Object("/docs", eFileObjectContainer);
    auto report = Object("/docs/report.final.pdf", eFileObjectContainer);
    auto sub = Object("/docs/sub", eFileObjectContainer);
    // The expected names come from the catalogue's format strings, so the test follows its
    // wording: the first copy uses 1114379, later ones use 1114380 with 2 and 3. For
    // report.final.pdf, "report" is passed as the base and ".pdf" appended.
    WCHAR* first = FormatCatalogString(1114379, L"report");
    const std::string base1 = Narrow(first);
    FreeCatalogString(first);
    std::vector<std::string> expected = {base1 + ".pdf"};
    for (unsigned n : {2u, 3u}) {
        WCHAR* text = FormatCatalogString(1114380, n, L"report");
        expected.push_back(Narrow(text) + ".pdf");
        FreeCatalogString(text);
    }
    // Each copy of the same file into the same folder gets the next name in the list.
    for (const std::string& name : expected) {
        ASSERT_EQ(Copy({report.get()}, docs.get(), box), S_OK);
        EXPECT_EQ(ReadItem(box, "/docs/" + name), "pdf") << name;
    }
    // A folder keeps no extension.
    ASSERT_EQ(Copy({sub.get()}, docs.get(), box), S_OK);
    WCHAR* folderName = FormatCatalogString(1114379, L"sub");
    EXPECT_EQ(ReadItem(box, "/docs/" + Narrow(folderName) + "/x"), "x");
    FreeCatalogString(folderName);

    // Moving into the folder that holds it does nothing, without a question.
    Answers answers({});
    ASSERT_EQ(Copy({report.get()}, docs.get(), box, true), S_OK);
    EXPECT_TRUE(answers.asked.empty());
    EXPECT_EQ(ReadItem(box, "/docs/report.final.pdf"), "pdf");
}

TEST_F(Transfers, MergesAskInsideAndRemoveEmptiedSourcesInnermostFirst) {
    CVynManager* box = MakeContainer("box.vyn");
    ASSERT_NE(box, nullptr);
    auto root = Object("/", eFileObjectContainer);
    struct Case {
        std::deque<std::string> answers;
        bool subStays;
    };
    // Each case lists answers as button texts, in the order the questions come, and says whether
    // sub is left on disk.
    const Case cases[] = {
        // merge m, merge sub; x replaced, y skipped: sub still holds y.
        {{Text(1114371), Text(1114371), Text(1114204), Text(1114118)}, true},
        // merge all, then replace all.
        {{Text(1114370), Text(1114203)}, false},
    };
    // Keeps the container from being emptied when /m is deleted at the end of each case.
    WriteItem(box, "/stays.txt", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subStays);
        // Each case rebuilds /m with x.txt and sub/y.txt in the container, and src/m with a.txt,
        // x.txt and sub/y.txt on disk, so that a.txt collides with nothing.
        ASSERT_EQ(box->CreateFolderPath(L"/m/sub"), S_OK);
        WriteItem(box, "/m/x.txt", "old x");
        WriteItem(box, "/m/sub/y.txt", "old y");
        const std::string m = dir_.file("src/m");
        ASSERT_EQ(RunProgram({"mkdir", "-p", m + "/sub"}).exitCode, 0);
        dir_.write("src/m/a.txt", "new a");
        dir_.write("src/m/x.txt", "new x");
        dir_.write("src/m/sub/y.txt", "new y");
        auto source = Object(m, eFileObjectDisk);
        std::vector<std::string> deleted;
        // Collects the deleted paths to check the order in which emptied source folders go;
        // disconnected after the move, so the next case starts empty.
        auto connection =
            QObject::connect(files_, &CFileManager::itemHasBeenDeleted,
                             [&](const WCHAR* path) { deleted.push_back(Narrow(path)); });
        Answers answers(c.answers);
        // true makes this a move, so the sources are removed from disk as their items go in.
        EXPECT_EQ(Copy({source.get()}, root.get(), box, true), S_OK);
        QObject::disconnect(connection);
        ASSERT_GE(answers.asked.size(), 2u);
        // The first question is about the folder /m itself, with five buttons and "/m" in the
        // informative text.
        const Question& folder = answers.asked[0];
        EXPECT_EQ(folder.title, Text(1114205));
        EXPECT_EQ(folder.buttons, Buttons({0x20002, 1114202, 1114370, 1114118, 1114371}));
        EXPECT_NE(folder.informative.find("/m"), std::string::npos);
        EXPECT_EQ(answers.asked.back().buttons.size(), 5u); // two file collisions
        EXPECT_EQ(ReadItem(box, "/m/a.txt"), "new a");
        EXPECT_EQ(ReadItem(box, "/m/x.txt"), "new x");
        EXPECT_EQ(ReadItem(box, "/m/sub/y.txt"), c.subStays ? "old y" : "new y");
        // a.txt was moved, so it is gone from disk. In the first case the skipped y.txt keeps sub
        // and m on disk; in the second both are emptied and removed.
        EXPECT_FALSE(Exists(m + "/a.txt"));
        EXPECT_EQ(Exists(m + "/sub/y.txt"), c.subStays);
        EXPECT_EQ(Exists(m), c.subStays);
        if (!c.subStays) {
            // The emptied folders went, the inner one first.
            const auto sub = std::find(deleted.begin(), deleted.end(), m + "/sub");
            const auto outer = std::find(deleted.begin(), deleted.end(), m);
            ASSERT_NE(sub, deleted.end());
            ASSERT_NE(outer, deleted.end());
            // The inner folder is reported deleted before the outer one.
            EXPECT_LT(sub - deleted.begin(), outer - deleted.begin());
        }
        // The disk source and the container folder are removed, so the next case starts from
        // scratch.
        RunProgram({"rm", "-rf", dir_.file("src")});
        ASSERT_EQ(box->DeleteItem(L"/m"), S_OK);
    }
}

TEST_F(Transfers, FoldersHoldingTheContainerAreNotAddedToIt) {
    ASSERT_EQ(mkdir(dir_.file("inner").c_str(), 0700), 0);
    // The container lies in "inner", so both inner and dir_ hold it.
    CVynManager* box = MakeContainer("inner/box.vyn");
    ASSERT_NE(box, nullptr);
    auto root = Object("/", eFileObjectContainer);
    auto holder = Object(dir_.file("inner"), eFileObjectDisk);
    auto outer = Object(dir_.path(), eFileObjectDisk);
    const std::string plain = dir_.write("plain.txt", "plain");
    auto plainFile = Object(plain, eFileObjectDisk);
    {
        // Skip all: one question, both holders skipped, the rest added.
        Answers answers({Text(1114202)});
        // Both holders and a plain file in one request: a single Critical question with three
        // buttons, after which the holders are left out and plain.txt is added.
        ASSERT_EQ(Copy({holder.get(), outer.get(), plainFile.get()}, root.get(), box), S_OK);
        ASSERT_EQ(answers.asked.size(), 1u);
        EXPECT_EQ(answers.asked[0].icon, QMessageBox::Critical);
        EXPECT_EQ(answers.asked[0].buttons, Buttons({0x20002, 1114118, 1114202}));
        EXPECT_FALSE(InContainer(box, "/inner"));
        EXPECT_EQ(ReadItem(box, "/plain.txt"), "plain");
    }
    {
        Answers answers({Text(0x20002)});
        // Cancel on the same question ends the request with E_CANCEL.
        EXPECT_EQ(Copy({holder.get()}, root.get(), box), E_CANCEL);
    }
    // Inside one container: a folder into itself or below itself.
    ASSERT_EQ(box->CreateFolderPath(L"/f/g"), S_OK);
    auto f = Object("/f", eFileObjectContainer);
    auto g = Object("/f/g", eFileObjectContainer);
    // Copying /f into itself and into its own child each asks once, and /f/g stays empty
    // afterwards.
    for (CAbstractFile* destination : {f.get(), g.get()}) {
        Answers answers({Text(1114118)});
        EXPECT_EQ(Copy({f.get()}, destination, box), S_OK);
        EXPECT_EQ(answers.asked.size(), 1u);
    }
    QList<WCHAR*> children;
    ASSERT_EQ(box->ListFolder(L"/f/g", &children), S_OK);
    EXPECT_TRUE(children.isEmpty());
    // The names from ListFolder are freed with FreeWideStrQList.
    FreeWideStrQList(&children);
}

TEST_F(Transfers, ASecondRequestWhileOneRunsIsRefused) {
    CVynManager* box = MakeContainer("box.vyn");
    ASSERT_NE(box, nullptr);
    auto root = Object("/", eFileObjectContainer);
    // 3 << 20 bytes, 3 MiB, large enough that the copy reports progress at least once.
    const std::string big = dir_.write("big.bin", std::string(3 << 20, 'b'));
    auto file = Object(big, eFileObjectDisk);
    auto folder = Object("/new", eFileObjectContainer);
    GUID zero = {};
    std::vector<HRESULT> refused;
    // On the first progress report a second request is made while the copy runs; it is refused
    // with E_DENIED, and only that first attempt is recorded.
    clock_->onReport = [&] {
        if (refused.empty())
            refused.push_back(files_->CreateFolder(folder.get(), &zero));
    };
    ASSERT_EQ(Copy({file.get()}, root.get(), box), S_OK);
    clock_->onReport = nullptr;
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], E_DENIED);
    // The running copy still finishes whole despite the refused request.
    EXPECT_EQ(ReadItem(box, "/big.bin").size(), size_t(3) << 20);
    // The copy cleared the flag when it ended.
    EXPECT_EQ(files_->CreateFolder(folder.get(), &zero), S_OK);
    EXPECT_TRUE(InContainer(box, "/new"));
    EXPECT_EQ(files_->CreateFolder(folder.get(), &zero), E_FILE_EXISTS);
}

TEST_F(Transfers, DeletingAndRenaming) {
    CVynManager* box = MakeContainer("box.vyn");
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(box->CreateFolderPath(L"/folder"), S_OK);
    // An emptied container is reopened, which needs its key: one item stays.
    WriteItem(box, "/stays.txt", "");
    WriteItem(box, "/folder/in.txt", "in");
    WriteItem(box, "/one.txt", "1");
    WriteItem(box, "/two.txt", "2");
    auto folder = Object("/folder", eFileObjectContainer);
    auto one = Object("/one.txt", eFileObjectContainer);
    auto two = Object("/two.txt", eFileObjectContainer);
    GUID zero = {};
    {
        // Button texts carry their mnemonic ampersand, as "&No" and "&Yes" show.
        Answers answers({"&No"});
        QList<CAbstractFile*> list{folder.get()};
        // With these flags one question is asked; No returns E_CANCEL and the folder stays.
        EXPECT_EQ(files_->DeleteItems(&list, FALSE, TRUE, &zero), E_CANCEL);
        ASSERT_EQ(answers.asked.size(), 1u);
        EXPECT_EQ(answers.asked[0].title, Text(1114195));
        EXPECT_NE(answers.asked[0].text.find("folder"), std::string::npos);
        EXPECT_TRUE(InContainer(box, "/folder"));
    }
    {
        Answers answers({"&Yes"});
        // Three items give one question whose text holds the count 3. one.txt goes as well, which
        // makes it the missing item below.
        QList<CAbstractFile*> list{folder.get(), one.get(), two.get()};
        EXPECT_EQ(files_->DeleteItems(&list, FALSE, TRUE, &zero), S_OK);
        ASSERT_EQ(answers.asked.size(), 1u);
        EXPECT_EQ(answers.asked[0].title, Text(1114196));
        EXPECT_NE(answers.asked[0].text.find("3"), std::string::npos);
        EXPECT_FALSE(InContainer(box, "/folder"));
        EXPECT_FALSE(InContainer(box, "/two.txt"));
    }
    // Without confirmation and without stopping: a missing item does not
    // keep the others.
    WriteItem(box, "/three.txt", "3");
    auto three = Object("/three.txt", eFileObjectContainer);
    {
        Answers answers({});
        QList<CAbstractFile*> list{one.get(), three.get()};
        // With TRUE, FALSE no question is asked; the missing one.txt does not stop three.txt from
        // being deleted, and the result is S_OK.
        EXPECT_EQ(files_->DeleteItems(&list, TRUE, FALSE, &zero), S_OK);
        EXPECT_TRUE(answers.asked.empty());
        EXPECT_FALSE(InContainer(box, "/three.txt"));
        QList<CAbstractFile*> none;
        // An empty list returns E_NO_MORE_ITEMS.
        EXPECT_EQ(files_->DeleteItems(&none, TRUE, FALSE, &zero), E_NO_MORE_ITEMS);
    }
    // Renaming: a taken name is refused after a message.
    WriteItem(box, "/a.txt", "a");
    WriteItem(box, "/b.txt", "b");
    auto a = Object("/a.txt", eFileObjectContainer);
    auto b = Object("/b.txt", eFileObjectContainer);
    auto c = Object("/c.txt", eFileObjectContainer);
    {
        Answers answers({"OK"});
        // Renaming onto a taken name shows a message naming b.txt, answered with OK, and returns
        // E_FILE_EXISTS.
        EXPECT_EQ(files_->RenameItem(a.get(), b.get(), &zero), E_FILE_EXISTS);
        ASSERT_EQ(answers.asked.size(), 1u);
        EXPECT_EQ(answers.asked[0].title, Text(1114249));
        EXPECT_NE(answers.asked[0].informative.find("b.txt"), std::string::npos);
    }
    // A free name succeeds, and the content moves to c.txt.
    EXPECT_EQ(files_->RenameItem(a.get(), c.get(), &zero), S_OK);
    EXPECT_EQ(ReadItem(box, "/c.txt"), "a");
    auto disk = Object(dir_.write("d.txt", "d"), eFileObjectDisk);
    auto disk2 = Object(dir_.file("e.txt"), eFileObjectDisk);
    // Renaming between disk objects is refused with E_INVALIDARG.
    EXPECT_EQ(files_->RenameItem(disk.get(), disk2.get(), &zero), E_INVALIDARG);
}

// Repeated reports move the bar once.
// The shape of a tree that crashed the add: folders d*/e*/f* of width n,
// each holding file0.bin to file9.bin of 1 KiB.
const char kNumberedTreeScript[] = R"(
import os, sys
root, width = sys.argv[1], int(sys.argv[2])
for d in range(width):
    for e in range(width):
        for f in range(width):
            p = os.path.join(root, 'd%d' % d, 'e%d' % e, 'f%d' % f)
            os.makedirs(p)
            for n in range(10):
                with open(os.path.join(p, 'file%d.bin' % n), 'wb') as o:
                    o.write(os.urandom(1024))
)";

// Extracts the container folder into a new disk folder and compares it with
// the disk tree using diff.
void ExpectExtractedEqual(CFileManager* files, CVynManager* manager, CAbstractFile* folder,
                          const std::string& out, const std::string& expected) {
    // out must not exist yet, because mkdir is asserted to succeed. The manager's id comes from
    // the handler, and the extracted folder keeps the container folder's own name, which the diff
    // uses.
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    CAbstractFile* made = nullptr;
    ASSERT_EQ(files->CreateFileObject(vyntest::Wide(out).c_str(), eFileObjectDisk, &made), S_OK);
    std::unique_ptr<CAbstractFile> target(made);
    QList<CAbstractFile*> list{folder};
    // Zeroed, then filled by FindManagerId before the copy uses it.
    GUID id = {};
    ASSERT_EQ(CVynManagerHandler::Instance()->FindManagerId(manager, &id), S_OK);
    ASSERT_EQ(files->CopyItems(&list, target.get(), &id, FALSE), S_OK);
    WCHAR* name = nullptr;
    ASSERT_EQ(folder->GetName(&name, FALSE), S_OK);
    const auto diff = RunProgram({"diff", "-r", expected, out + "/" + Narrow(name)});
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
}

TEST_F(Transfers, ATreeOfNumberedFilesIsAddedWholeAndACancelledAddEndsWithoutItsClosedContainer) {
    if (!vyntest::HaveProgram("diff"))
        GTEST_SKIP() << "diff is not installed (scripts/install-deps installs it)";
    const std::string source = dir_.file("in/tree");
    // Width 3 gives 3 d folders, 9 e folders, 27 f folders and 270 files of 1 KiB.
    ASSERT_EQ(RunProgram({vyntest::kPython, "-c", kNumberedTreeScript, source, "3"}).exitCode, 0);
    auto disk = Object(source, eFileObjectDisk);

    // Added whole, and extracted as it was.
    CVynManager* whole = MakeContainer("whole.vyn");
    ASSERT_NE(whole, nullptr);
    auto wholeRoot = Object("/", eFileObjectContainer, whole);
    ASSERT_EQ(Copy({disk.get()}, wholeRoot.get(), whole), S_OK);
    uint32_t count = 0;
    ASSERT_EQ(whole->GetItemCount(&count), S_OK);
    // 1 for /tree, plus 3 + 9 + 27 folders, plus 27 × 10 = 270 files, so 310 items: GetItemCount
    // counts folders and files alike.
    EXPECT_EQ(count, 1u + 3 + 9 + 27 + 270);
    auto added = Object("/tree", eFileObjectContainer, whole);
    ExpectExtractedEqual(files_, whole, added.get(), dir_.file("out"), source);

    // Cancelled halfway into an empty container: what was added goes, which
    // empties the container, and the manager closes it (compacted) to open
    // it again, in the middle of the request's batch; here the reopening's
    // prompt is cancelled. The request ends without touching the closed
    // container, and the file holds a whole container without the items.
    CVynManager* cancelled = MakeContainer("cancelled.vyn");
    ASSERT_NE(cancelled, nullptr);
    int reports = 0;
    // Cancel is clicked once 150 progress reports have come.
    clock_->onReport = [&] {
        if (++reports != 150)
            return;
        auto* dialog = window_->findChild<CProgressBar*>();
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QDialogButtonBox*>("CancelPB")->button(QDialogButtonBox::Cancel)->click();
    };
    auto cancelledRoot = Object("/", eFileObjectContainer, cancelled);
    EXPECT_EQ(Copy({disk.get()}, cancelledRoot.get(), cancelled), E_CANCEL);
    clock_->onReport = nullptr;
    EXPECT_GE(reports, 150);
    // After the cancelled add the manager no longer answers GetItemCount; the code is compared as
    // given.
    EXPECT_EQ(cancelled->GetItemCount(&count), static_cast<HRESULT>(0x80000006));
    // olefile lists the streams: the container's own, none of an item (an
    // item's stream is named by 30 hexadecimal digits).
    const auto streams =
        RunProgram({vyntest::kPython, vyntest::SourceDir() + "/tests/container/stored_stream.py",
                    dir_.file("cancelled.vyn"), "list"});
    // stored_stream.py lists one stream per line with its name first; the output must not be
    // empty.
    ASSERT_EQ(streams.exitCode, 0) << streams.output;
    EXPECT_FALSE(streams.output.empty());
    // No listed name may be exactly 30 characters of digits and uppercase A to F.
    for (const std::string& line : Lines(streams.output)) {
        const std::string name = line.substr(0, line.find(' '));
        EXPECT_FALSE(name.size() == 30 &&
                     name.find_first_not_of("0123456789ABCDEF") == std::string::npos)
            << line;
    }
}

// Names that look like the container's fake names of masked items ("File1.txt",
// "Folder1"), added to a fresh container and to one changed before (items
// added, renamed, moved and deleted), each checked against the disk with diff.
TEST_F(Transfers, NamesLikeFakeNamesAreAddedToFreshAndChangedContainers) {
    if (!vyntest::HaveProgram("diff"))
        GTEST_SKIP() << "diff is not installed (scripts/install-deps installs it)";
    // Each set is written into its own disk folder setN; entries such as "folder0/x.txt" make
    // subfolders.
    const std::vector<std::vector<std::string>> sets = {
        {"file0.txt", "file1.txt"},
        {"a.txt", "b.txt"},
        {"ab0.bin", "ab1.bin"},
        {"zz0.bin", "zz1.bin", "zz2.bin"},
        {"k0.bin", "k1.bin", "k2.bin", "k3.bin", "k4.bin", "k5.bin", "k6.bin", "k7.bin", "k8.bin",
         "k9.bin"},
        {"file0.bin", "file1.bin", "file2.bin", "file3.bin", "FILE4.BIN", "file5"},
        {"File1.txt", "file0.txt", "File2.txt"},
        {"folder0/x.txt", "Folder1/y.txt", "folder2/file1.txt", "file1"},
    };
    CVynManager* changed = MakeContainer("changed.vyn");
    ASSERT_NE(changed, nullptr);
    auto changedRoot = Object("/", eFileObjectContainer, changed);
    // The change: items added, one renamed, one moved into a folder holding
    // an item of the same fake name, one deleted.
    {
        // The changed container gets a nested folder, three items in it and one at the root,
        // before any set is added.
        ASSERT_EQ(changed->CreateFolderPath(L"/old/inner"), S_OK);
        WriteItem(changed, "/old/inner/q.txt", "q");
        WriteItem(changed, "/old/r.txt", "r");
        WriteItem(changed, "/old/s.txt", "s");
        WriteItem(changed, "/t.txt", "t");
        // RenameItem takes only the new name, not a path: /old/r.txt becomes /old/file1.txt.
        ASSERT_EQ(changed->RenameItem(L"/old/r.txt", L"file1.txt"), S_OK);
        auto moved = Object("/old/inner/q.txt", eFileObjectContainer, changed);
        auto old = Object("/old", eFileObjectContainer, changed);
        // q.txt moves from /old/inner into /old, which already holds file1.txt.
        ASSERT_EQ(Copy({moved.get()}, old.get(), changed, true), S_OK);
        ASSERT_EQ(changed->DeleteItem(L"/old/s.txt"), S_OK);
        EXPECT_EQ(ReadItem(changed, "/old/file1.txt"), "r");
        EXPECT_EQ(ReadItem(changed, "/old/q.txt"), "q");
    }
    // Each set is added to its own fresh container and to the one changed container, and each
    // result is extracted into its own folder and compared with diff.
    for (size_t i = 0; i < sets.size(); ++i) {
        std::string label;
        // The names joined with spaces label the trace, so a failure shows which set it was.
        for (const std::string& name : sets[i])
            label += name + " ";
        SCOPED_TRACE(label);
        const std::string set = "set" + std::to_string(i);
        for (const std::string& name : sets[i]) {
            const std::string path = dir_.file("in/" + set + "/" + name);
            // mkdir -p makes the parent folder of nested names before dir_.write.
            ASSERT_EQ(RunProgram({"mkdir", "-p", path.substr(0, path.rfind('/'))}).exitCode, 0);
            dir_.write("in/" + set + "/" + name, "bytes of " + name);
        }
        auto disk = Object(dir_.file("in/" + set), eFileObjectDisk);
        CVynManager* fresh = MakeContainer("fresh" + std::to_string(i) + ".vyn");
        ASSERT_NE(fresh, nullptr);
        auto freshRoot = Object("/", eFileObjectContainer, fresh);
        for (CVynManager* box : {fresh, changed}) {
            const bool isFresh = box == fresh;
            SCOPED_TRACE(isFresh ? "fresh" : "changed");
            ASSERT_EQ(Copy({disk.get()}, isFresh ? freshRoot.get() : changedRoot.get(), box), S_OK);
            auto added = Object("/" + set, eFileObjectContainer, box);
            ExpectExtractedEqual(files_, box, added.get(),
                                 dir_.file(std::string(isFresh ? "fresh-" : "changed-") + set),
                                 dir_.file("in/" + set));
        }
    }
    // The earlier items are as they were.
    EXPECT_EQ(ReadItem(changed, "/old/file1.txt"), "r");
    EXPECT_EQ(ReadItem(changed, "/old/q.txt"), "q");
    EXPECT_EQ(ReadItem(changed, "/t.txt"), "t");
    EXPECT_FALSE(InContainer(changed, "/old/s.txt"));
}

TEST_F(Transfers, RepeatedProgressReportsUpdateTheDialogOnce) {
    CProgressBar dialog;
    // window_ is given as both parent arguments, with a window-modal dialog.
    const ProgressBarParams params = {window_.get(), window_.get(), kProgressBarWindowModal};
    ASSERT_EQ(dialog.Start(&params, 100), S_OK);
    // Context for a total of 100 with text 1114211 on this dialog; the second field is null.
    ProgressContext context = {&dialog, nullptr, 100, 1114211};
    const int before = clock_->reports();
    // The same progress given twice counts as one clock report, and reaching 100 of 100 counts as
    // a second one.
    ASSERT_EQ(CFileManager::onOperationProgress(&context, 100, 40), S_OK);
    ASSERT_EQ(CFileManager::onOperationProgress(&context, 100, 40), S_OK);
    EXPECT_EQ(clock_->reports() - before, 1);
    ASSERT_EQ(CFileManager::onOperationProgress(&context, 100, 100), S_OK);
    EXPECT_EQ(clock_->reports() - before, 2);
    // A null context is refused.
    EXPECT_EQ(CFileManager::onOperationProgress(nullptr, 1, 1), E_INVALIDARG);
}

// Moved out of a container onto the disk, a file and a folder with a file in
// it are on the disk with their bytes and gone from the container; the
// container's other items stay.
TEST_F(Transfers, ItemsMovedOutOfAContainerLandOnTheDiskAndLeaveIt) {
    CVynManager* box = MakeContainer("box.vyn");
    ASSERT_NE(box, nullptr);
    WriteItem(box, "/one.txt", "one");
    ASSERT_EQ(box->CreateFolderPath(L"/d"), S_OK);
    WriteItem(box, "/d/inner.txt", "inner");
    WriteItem(box, "/stays.txt", "stays");
    const std::string out = dir_.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    auto outFolder = Object(out, eFileObjectDisk);
    auto file = Object("/one.txt", eFileObjectContainer, box);
    auto folder = Object("/d", eFileObjectContainer, box);
    // true makes it a move, with the box's id; both the file and the folder go out in one request.
    ASSERT_EQ(Copy({file.get(), folder.get()}, outFolder.get(), box, true), S_OK);
    // cat prints both files one after the other, so "oneinner" shows both landed with their bytes.
    EXPECT_EQ(RunProgram({"cat", out + "/one.txt", out + "/d/inner.txt"}).output, "oneinner");
    EXPECT_FALSE(InContainer(box, "/one.txt"));
    EXPECT_FALSE(InContainer(box, "/d"));
    EXPECT_EQ(ReadItem(box, "/stays.txt"), "stays");
}

TEST(FileManagerTexts, EveryTextExistsAndFormatsWithItsArguments) {
    EnsureGuiApp();
    // Opens the test catalogue with a first path that does not exist; CatalogClose at the end ends
    // the session.
    ASSERT_EQ(
        CatalogOpenSimple(L"/nonexistent", vyntest::Wide(VYN_TEST_CATALOGUE).c_str(), nullptr),
        S_OK);
    const uint32_t plain[] = {0x20002, 1114118, 1114191, 1114194, 1114195, 1114196, 1114199,
                              1114202, 1114203, 1114204, 1114205, 1114211, 1114212, 1114213,
                              1114249, 1114250, 1114370, 1114371, 1114373, 1114374};
    // No plain text may contain "[RESID" or a '%'.
    for (uint32_t id : plain) {
        const std::string text = Text(id);
        EXPECT_EQ(text.find("[RESID"), std::string::npos) << id;
        EXPECT_EQ(text.find('%'), std::string::npos) << id;
    }
    struct Formatted {
        uint32_t id;
        WCHAR* text;
        const char* expected;
    };
    const Formatted formatted[] = {
        {1114190, FormatCatalogString(1114190, L"n\u00e4me"), "n\xC3\xA4me"},
        {1114197, FormatCatalogString(1114197, L"report.pdf"), "report.pdf"},
        {1114198, FormatCatalogString(1114198, 3u), "3"},
        {1114200, FormatCatalogString(1114200, L"a.txt"), "a.txt"},
        {1114201, FormatCatalogString(1114201, L"/docs"), "/docs"},
        {1114368, FormatCatalogString(1114368, L"photos"), "photos"},
        {1114369, FormatCatalogString(1114369, L"/photos"), "/photos"},
        {1114379, FormatCatalogString(1114379, L"report"), "report"},
        {1114380, FormatCatalogString(1114380, 7u, L"report"), "7"},
    };
    for (const Formatted& f : formatted) {
        const std::string text = Narrow(f.text);
        FreeCatalogString(f.text);
        EXPECT_EQ(text.find("[RESID"), std::string::npos) << f.id;
        EXPECT_NE(text.find(f.expected), std::string::npos) << f.id << ": " << text;
        EXPECT_EQ(text.find('%'), std::string::npos) << f.id << ": " << text;
    }
    // The numbered copy name holds the base name too.
    WCHAR* numbered = FormatCatalogString(1114380, 7u, L"report");
    EXPECT_NE(Narrow(numbered).find("report"), std::string::npos);
    FreeCatalogString(numbered);
    CatalogClose();
}

} // namespace
} // namespace browsertest
