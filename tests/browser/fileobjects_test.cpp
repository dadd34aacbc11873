// Local file objects on real files and folders in a temporary directory: names,
// base names, folder flags, sizes and the three times checked against what
// GNU stat and find report; parents; listings; symbolic links (followed for the
// item, never walked into below it, dangling ones left out); missing items and
// the statuses before information is loaded. The shared base is also driven
// through a small in-memory kind standing for container items.
#include "browser/FileObjects.h"

#include <clocale>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/fslayer.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"
#include "tests/support/unprivileged.h"

namespace {

using vyntest::Narrow;
using vyntest::Take;
using vyntest::Wide;
using Object = std::unique_ptr<CAbstractFile>;

// What GNU stat reports of a path, links followed, times as file times.
struct StatReport {
    // Times are in file-time units of 100 ns counted from 1601; size is in bytes.
    uint64_t access = 0, write = 0, change = 0, size = 0;
    bool folder = false;
};

uint64_t FileTimeFromText(const std::string& secondsDotNanos) {
    const size_t dot = secondsDotNanos.find('.');
    const uint64_t seconds = std::stoull(secondsDotNanos.substr(0, dot));
    const uint64_t nanos = std::stoull(secondsDotNanos.substr(dot + 1));
    return seconds * 10000000u + nanos / 100u + 116444736000000000u;
}

StatReport StatOf(const std::string& path) {
    // -L follows links. %.9X, %.9Y and %.9Z are the access, modify and change times, %s is the
    // size and %F the file type. "--" keeps a path starting with '-' from being read as an option.
    const auto result =
        vyntest::RunProgram({"stat", "-L", "-c", "%.9X %.9Y %.9Z %s %F", "--", path});
    EXPECT_EQ(result.exitCode, 0) << path;
    std::istringstream in(result.output);
    std::string access, write, change, kind;
    StatReport report;
    in >> access >> write >> change >> report.size;
    // The type is read to the end of the line because %F can span several words, as in "regular
    // empty file".
    std::getline(in >> std::ws, kind);
    report.access = FileTimeFromText(access);
    report.write = FileTimeFromText(write);
    report.change = FileTimeFromText(change);
    // With -L, a link to a folder reports "directory" too.
    report.folder = kind == "directory";
    return report;
}

// The regular files below a folder as find sees them (links not followed).
struct FindReport {
    uint64_t files = 0, bytes = 0;
};

FindReport FindFiles(const std::string& folder) {
    // Without -L, find reports only regular files it reaches without going through a link, one
    // size per line; hidden and empty files count.
    const auto result = vyntest::RunProgram({"find", folder, "-type", "f", "-printf", "%s\n"});
    EXPECT_EQ(result.exitCode, 0);
    FindReport report;
    std::istringstream in(result.output);
    // An empty folder gives zero files and zero bytes.
    for (uint64_t size = 0; in >> size;) {
        ++report.files;
        report.bytes += size;
    }
    return report;
}

void Touch(const std::string& path, const char* which, const char* when) {
    // which is "-a" or "-m", so only the access time or only the write time is set to when.
    ASSERT_EQ(vyntest::RunProgram({"touch", which, "-d", when, "--", path}).exitCode, 0);
}

// A failed Init is reported, but the object is still returned for the test to use.
Object MakeObject(const std::string& path, BOOL withParent = TRUE) {
    Object object(new CFSFile(withParent));
    EXPECT_EQ(object->Init(Wide(path).c_str(), nullptr), S_OK) << path;
    return object;
}

// With TRUE the object returns a copy the caller owns, handed to Take; with FALSE it lends its own
// string, as RecordsGoInAndOutAndClonesStandAlone shows.
std::string PathOf(CAbstractFile* object) {
    WCHAR* path = nullptr;
    EXPECT_EQ(object->GetPath(&path, TRUE), S_OK);
    return Narrow(Take(path));
}

std::string NameOf(CAbstractFile* object) {
    WCHAR* name = nullptr;
    EXPECT_EQ(object->GetName(&name, TRUE), S_OK);
    return Narrow(Take(name));
}

std::string BaseNameOf(CAbstractFile* object) {
    WCHAR* name = nullptr;
    EXPECT_EQ(object->GetBaseName(&name, TRUE), S_OK);
    return Narrow(Take(name));
}

// Takes the objects of a listing, by name.
std::map<std::string, Object> TakeChildren(QList<CAbstractFile*>& list) {
    // Each child goes into a unique_ptr under its name, and the list is then cleared, so every
    // object has one owner and is freed with the map.
    std::map<std::string, Object> byName;
    for (CAbstractFile* child : list)
        byName[NameOf(child)].reset(child);
    list.clear();
    return byName;
}

class FileObjects : public ::testing::Test {
protected:
    // The application runs in the user's locale; names cross to the file
    // system in its code set.
    void SetUp() override { ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr); }
    // Back to the C locale so the next test starts from the default.
    void TearDown() override { setlocale(LC_ALL, "C"); }

    // Makes a folder with mode 0755 and returns its full path; its parent must already exist.
    std::string Dir(const std::string& name) {
        const std::string path = temp.file(name);
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        return path;
    }

    vyntest::TempDir temp;
};

// ---- Information read from the disk ----

TEST_F(FileObjects, RefreshReadsWhatStatReports) {
    Dir("tree");
    Dir("tree/sub");
    temp.write("tree/sub/inner.bin", std::string(3000, 'i'));
    temp.write("tree/top.txt", "top");
    struct Case {
        std::string relative, content, name, baseName;
        mode_t mode;
    };
    // ".profile" has its first dot at the start, so its base name is empty. "read only" has no dot
    // and keeps its whole name. "tree" is the folder made above, whose size is the 3000 + 3 = 3003
    // bytes of the files below it.
    const std::vector<Case> cases = {
        {"plain.txt", std::string(5000, 'p'), "plain.txt", "plain", 0644},
        {"archive.tar.gz", "gz", "archive.tar.gz", "archive", 0600},
        {"read only", "ro", "read only", "read only", 0444},
        {".profile", "", ".profile", "", 0644},
        {"Grüße – ファイル.doc", "non-ascii", "Grüße – ファイル.doc", "Grüße – ファイル", 0644},
        {"tree", "", "tree", "tree", 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        const std::string path = temp.file(c.relative);
        // "tree" already exists as a folder, so it is not written.
        if (c.relative != "tree")
            temp.write(c.relative, c.content);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        // Access and write times far apart, so that a swap shows.
        Touch(path, "-a", "2001-02-03 04:05:06.123456789 UTC");
        Touch(path, "-m", "2011-12-13 14:15:16.987654321 UTC");

        // Read first: listing a folder may move its access time on.
        const StatReport stat = StatOf(path);
        Object object = MakeObject(path);
        ASSERT_EQ(object->Refresh(), S_OK);
        FileItemInfo info{};
        ASSERT_EQ(object->GetInfo(&info, TRUE), S_OK);
        EXPECT_EQ(Narrow(info.path), path);
        EXPECT_EQ(Narrow(info.parentPath), temp.path());
        EXPECT_EQ(Narrow(info.name), c.name);
        EXPECT_EQ(Narrow(info.baseName), c.baseName);
        EXPECT_EQ(info.isFolder, stat.folder ? 1u : 0u);
        // A folder's size is the sum of the regular files under it as find counts them, not what
        // stat gives the folder itself.
        EXPECT_EQ(info.size, stat.folder ? FindFiles(path).bytes : stat.size);
        EXPECT_EQ(info.lastAccessTime, stat.access);
        EXPECT_EQ(info.lastWriteTime, stat.write);
        // creationTime is compared with stat's change time.
        EXPECT_EQ(info.creationTime, stat.change);
        // 2011-12-13 14:15:16.987654321 UTC as a file time, independently.
        EXPECT_EQ(info.lastWriteTime, 129682593169876543u);
        FreeFileItemInfo(&info);

        // Preset to 9 so that each call is seen to overwrite it.
        DWORD flag = 9;
        EXPECT_EQ(object->IsInContainer(&flag), S_OK);
        EXPECT_EQ(flag, 0u);
        EXPECT_EQ(object->Exists(&flag), S_OK);
        EXPECT_EQ(flag, 1u);
        // The cast reaches CFSFile's own IsSymbolicLink; none of these items is a link.
        EXPECT_EQ(static_cast<CFSFile*>(object.get())->IsSymbolicLink(&flag), S_OK);
        EXPECT_EQ(flag, 0u);
    }
}

TEST_F(FileObjects, BaseNamesFollowTheFirstDot) {
    // The base name is everything before the first dot: "name." gives "name", and "..double" gives
    // "". A name without a dot is kept whole, and an empty name stays empty.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"archive.tar.gz", L"archive"},
        {L".profile", L""},
        {L"README", L"README"},
        {L"name.", L"name"},
        {L"..double", L""},
        {L"", L""},
        {L"a.b", L"a"},
        {L"ファイル.txt", L"ファイル"},
    };
    for (const auto& [name, expected] : cases) {
        WCHAR* base = nullptr;
        ASSERT_EQ(MakeBaseName(name.c_str(), &base), S_OK);
        EXPECT_EQ(Take(base), expected) << Narrow(name);
    }
    WCHAR* base = nullptr;
    // A null name is refused rather than treated as empty.
    EXPECT_EQ(MakeBaseName(nullptr, &base), E_INVALIDARG);
}

TEST_F(FileObjects, FolderSizesAndCountsMatchFind) {
    const std::string root = Dir("root");
    Dir("root/a");
    Dir("root/a/b");
    Dir("root/empty");
    temp.write("root/one", std::string(1000, '1'));
    temp.write("root/a/two", std::string(20000, '2'));
    temp.write("root/a/b/three", "");
    // The hidden ".four" and the empty "three" both count. root holds 4 files of 1000 + 20000 + 0
    // + 7 = 21007 bytes, root/a 3 files of 20007, root/a/b 2 files of 7, and root/empty none.
    temp.write("root/a/b/.four", std::string(7, '4'));

    for (const std::string relative : {"root", "root/a", "root/a/b", "root/empty"}) {
        SCOPED_TRACE(relative);
        Object object = MakeObject(temp.file(relative));
        ASSERT_EQ(object->Refresh(), S_OK);
        const FindReport find = FindFiles(temp.file(relative));
        // These presets differ from every expected value, so a call that leaves them unchanged is
        // caught.
        uint64_t size = 1;
        DWORD count = 99;
        ASSERT_EQ(object->GetSize(&size), S_OK);
        ASSERT_EQ(object->CountFiles(&count), S_OK);
        EXPECT_EQ(size, find.bytes);
        EXPECT_EQ(count, find.files);
    }
    Object file = MakeObject(temp.file("root/a/two"));
    ASSERT_EQ(file->Refresh(), S_OK);
    DWORD count = 0;
    // A file counts itself as one.
    ASSERT_EQ(file->CountFiles(&count), S_OK);
    EXPECT_EQ(count, 1u);
}

// ---- Symbolic links ----

TEST_F(FileObjects, LinksAreFollowedForTheItemButNeverWalkedIntoBelowIt) {
    const std::string root = Dir("root");
    Dir("root/data");
    temp.write("root/data/x", std::string(100, 'x'));
    temp.write("root/data/y", std::string(50, 'y'));
    const std::string outside = Dir("outside");
    temp.write("outside/big", std::string(4096, 'o'));
    // Two links back up the tree: walking into them would branch without end.
    ASSERT_EQ(symlink(root.c_str(), temp.file("root/data/up").c_str()), 0);
    ASSERT_EQ(symlink("..", temp.file("root/data/parent").c_str()), 0);
    // outside lies beyond root, so its 4096 bytes must stay out of root's totals even though the
    // link to it is a child of root.
    ASSERT_EQ(symlink(outside.c_str(), temp.file("root/elsewhere").c_str()), 0);
    // A relative link to a file inside root; it is counted as a file of its own.
    ASSERT_EQ(symlink("data/x", temp.file("root/x-link").c_str()), 0);

    Object object = MakeObject(root);
    ASSERT_EQ(object->Refresh(), S_OK);
    DWORD count = 0;
    ASSERT_EQ(object->CountFiles(&count), S_OK);
    uint64_t size = 0;
    ASSERT_EQ(object->GetSize(&size), S_OK);
    // find does not follow links: x, y, and x again behind the link to a file.
    EXPECT_EQ(count, FindFiles(root).files + 1);
    EXPECT_EQ(count, 3u);
    // 100 from x, 50 from y, and 100 again through x-link; the two links up the tree add nothing.
    EXPECT_EQ(size, 250u);

    QList<CAbstractFile*> list;
    ASSERT_EQ(object->ListChildren(&list), S_OK);
    auto children = TakeChildren(list);
    ASSERT_EQ(children.count("elsewhere"), 1u);
    DWORD flag = 0;
    // As a child, the link reports both the folder it points to and that it is a link.
    CAbstractFile* elsewhere = children["elsewhere"].get();
    EXPECT_EQ(elsewhere->IsFolder(&flag), S_OK);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(static_cast<CFSFile*>(elsewhere)->IsSymbolicLink(&flag), S_OK);
    EXPECT_EQ(flag, 1u);
    CAbstractFile* xLink = children["x-link"].get();
    EXPECT_EQ(xLink->GetSize(&size), S_OK);
    EXPECT_EQ(size, 100u);

    // A link given as the item itself is a folder walked like one.
    Object linked = MakeObject(temp.file("root/elsewhere"));
    ASSERT_EQ(linked->Refresh(), S_OK);
    ASSERT_EQ(linked->CountFiles(&count), S_OK);
    // Here the link is the item itself, so outside's one file of 4096 bytes is counted.
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(linked->GetSize(&size), S_OK);
    EXPECT_EQ(size, 4096u);
}

TEST_F(FileObjects, DanglingLinksExistNotAndAreLeftOutOfListings) {
    const std::string root = Dir("root");
    temp.write("root/kept", "kept");
    // Three broken links: a missing target, a link to itself, and a path that goes through the
    // file "kept".
    ASSERT_EQ(symlink(temp.file("nowhere").c_str(), temp.file("root/dangling").c_str()), 0);
    ASSERT_EQ(symlink("self", temp.file("root/self").c_str()), 0);
    ASSERT_EQ(symlink("kept/below", temp.file("root/under-a-file").c_str()), 0);

    // Both report that they do not exist without the call failing, yet Refresh fails on them.
    for (const char* name : {"root/dangling", "root/self"}) {
        Object link = MakeObject(temp.file(name));
        DWORD exists = 1;
        ASSERT_EQ(link->Exists(&exists), S_OK);
        EXPECT_EQ(exists, 0u) << name;
        EXPECT_TRUE(FAILED(link->Refresh())) << name;
    }
    Object folder = MakeObject(root);
    ASSERT_EQ(folder->Refresh(), S_OK);
    uint64_t size = 0;
    ASSERT_EQ(folder->GetSize(&size), S_OK);
    // Only "kept" adds its 4 bytes; none of the three links counts.
    EXPECT_EQ(size, 4u);
    QList<CAbstractFile*> list;
    ASSERT_EQ(folder->ListChildren(&list), S_OK);
    auto children = TakeChildren(list);
    // All three broken links are left out of the listing.
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children.begin()->first, "kept");
}

// ---- Missing items and statuses ----

TEST_F(FileObjects, MissingItemsFailAndKeepWhatWasCached) {
    const std::string path = temp.write("soon-gone", "12345");
    Object object = MakeObject(path);
    ASSERT_EQ(object->Refresh(), S_OK);
    ASSERT_EQ(unlink(path.c_str()), 0);
    DWORD exists = 1;
    ASSERT_EQ(object->Exists(&exists), S_OK);
    EXPECT_EQ(exists, 0u);
    // Refresh fails but keeps what the earlier Refresh stored, so size 5 and the name are still
    // there.
    EXPECT_EQ(object->Refresh(), E_FILE_NOT_FOUND);
    uint64_t size = 0;
    ASSERT_EQ(object->GetSize(&size), S_OK);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(NameOf(object.get()), "soon-gone");

    // Below a missing folder the runtime tells the path is not found.
    Object deeper = MakeObject(temp.file("missing/child"));
    EXPECT_EQ(deeper->Refresh(), kStatusPathNotFound);

    // A missing folder lists as empty; the list then holds nothing else.
    Object missing = MakeObject(temp.file("missing"));
    QList<CAbstractFile*> list{nullptr};
    ASSERT_EQ(missing->ListChildren(&list), S_OK);
    EXPECT_TRUE(list.isEmpty());
}

TEST_F(FileObjects, ListingFailuresLeaveTheListAsItWas) {
    const std::string file = temp.write("a-file", "data");
    Object object = MakeObject(file);
    // One null entry marks the list's earlier contents, which the failed call must leave alone.
    QList<CAbstractFile*> list{nullptr};
    // A file has no children to list.
    EXPECT_TRUE(FAILED(object->ListChildren(&list)));
    EXPECT_EQ(list.size(), 1);
}

TEST_F(FileObjects, AnUnreadableFolderFailsTheListingOfItsParent) {
    // Run as root, the listing runs without the power to read any folder.
    vyntest::ScopedNoPermissionOverride unprivileged;
    // Skipped when this thread keeps the power to read any folder, since the locked folder would
    // then read normally.
    if (!unprivileged.dropped())
        GTEST_SKIP() << "this thread cannot give up the super-user's file permissions";
    const std::string root = Dir("root");
    temp.write("root/first", "1");
    Dir("root/locked");
    temp.write("root/last", "2");
    // With mode 0, root/locked can be neither read nor searched.
    ASSERT_EQ(chmod(temp.file("root/locked").c_str(), 0), 0);
    Object folder = MakeObject(root);
    QList<CAbstractFile*> list{nullptr};
    // The listing fails as a whole instead of leaving "locked" out, and the list keeps its one
    // entry.
    EXPECT_TRUE(FAILED(folder->ListChildren(&list)));
    EXPECT_EQ(list.size(), 1);
    // Gives root/locked its rights back so that its contents can be read once the test ends.
    chmod(temp.file("root/locked").c_str(), 0755);
}

TEST_F(FileObjects, InformationIsNeededBeforeItIsLoaded) {
    const std::string path = temp.write("file.txt", "x");
    // MakeObject does not refresh, so only the path is known yet.
    Object object = MakeObject(path);
    DWORD flag = 9;
    uint64_t value = 0;
    WCHAR* text = nullptr;
    EXPECT_EQ(object->IsInfoLoaded(&flag), S_OK);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(object->IsFolder(&flag), E_NOT_INITIALIZED);
    EXPECT_EQ(object->CountFiles(&flag), E_NOT_INITIALIZED);
    EXPECT_EQ(object->GetSize(&value), E_NOT_INITIALIZED);
    EXPECT_EQ(object->GetCreationTime(&value), E_NOT_INITIALIZED);
    EXPECT_EQ(object->GetLastWriteTime(&value), E_NOT_INITIALIZED);
    EXPECT_EQ(object->GetLastAccessTime(&value), E_NOT_INITIALIZED);
    EXPECT_EQ(object->GetName(&text, FALSE), E_NOT_INITIALIZED);
    EXPECT_EQ(object->GetBaseName(&text, FALSE), E_NOT_INITIALIZED);
    // The path comes from Init and needs no Refresh.
    EXPECT_EQ(PathOf(object.get()), path);

    // Null outputs.
    EXPECT_EQ(object->GetPath(nullptr, FALSE), E_INVALIDARG);
    EXPECT_EQ(object->IsFolder(nullptr), E_INVALIDARG);
    EXPECT_EQ(object->Exists(nullptr), E_INVALIDARG);
    EXPECT_EQ(object->GetParent(nullptr, FALSE), E_INVALIDARG);
    EXPECT_EQ(object->ListChildren(nullptr), E_INVALIDARG);
    EXPECT_EQ(object->SetInfo(nullptr), E_INVALIDARG);
    EXPECT_EQ(object->SetParentObject(nullptr), E_INVALIDARG);

    // An object without a path answers nothing.
    CFSFile empty(TRUE);
    EXPECT_EQ(empty.GetPath(&text, FALSE), E_NOT_INITIALIZED);
    EXPECT_EQ(empty.Exists(&flag), E_NOT_INITIALIZED);
    EXPECT_EQ(empty.Refresh(), E_NOT_INITIALIZED);
    // With no path, Clone gives null instead of an object.
    EXPECT_EQ(empty.Clone(), nullptr);

    // Paths that name no local item.
    for (const WCHAR* bad :
         {static_cast<const WCHAR*>(nullptr), L"", L"relative/name", L"name", L"./x", L"~/x"})
        EXPECT_EQ(empty.Init(bad, nullptr), E_INVALIDARG);
    // Relative names, "./x" and an unexpanded "~/x" were all refused above; a refused Init leaves
    // the object without a path.
    EXPECT_EQ(empty.GetPath(&text, FALSE), E_NOT_INITIALIZED);
}

// ---- Parents ----

TEST_F(FileObjects, ParentsComeFromThePathAndBelongToTheirHolder) {
    Dir("a");
    Dir("a/b");
    const std::string path = temp.write("a/b/c.txt", "c");
    struct Case {
        std::string path, parent;
    };
    // The parent comes from the path text alone. A trailing slash is dropped, so "a/b/" gives "a",
    // and "/top" gives "/" whether or not it exists.
    for (const Case& c : std::vector<Case>{
             {path, temp.file("a/b")}, {temp.file("a/b/"), temp.file("a")}, {"/top", "/"}}) {
        SCOPED_TRACE(c.path);
        Object object = MakeObject(c.path);
        CAbstractFile* held = nullptr;
        // With FALSE the object lends the parent it holds and keeps ownership; the test does not
        // free it.
        ASSERT_EQ(object->GetParent(&held, FALSE), S_OK);
        EXPECT_EQ(PathOf(held), c.parent);
        // Built with its own parent flag clear: no grandparent yet.
        CAbstractFile* grand = nullptr;
        EXPECT_EQ(held->GetParent(&grand, FALSE), E_NOT_INITIALIZED);
        CAbstractFile* fresh = nullptr;
        // With TRUE a new parent object comes back, owned by the caller and distinct from the held
        // one.
        ASSERT_EQ(object->GetParent(&fresh, TRUE), S_OK);
        Object freshHolder(fresh);
        EXPECT_NE(fresh, held);
        EXPECT_EQ(PathOf(fresh), c.parent);
    }

    // After Refresh the parent holds a parent of its own.
    Object object = MakeObject(path);
    ASSERT_EQ(object->Refresh(), S_OK);
    CAbstractFile* held = nullptr;
    ASSERT_EQ(object->GetParent(&held, FALSE), S_OK);
    CAbstractFile* grand = nullptr;
    ASSERT_EQ(held->GetParent(&grand, FALSE), S_OK);
    EXPECT_EQ(PathOf(grand), temp.file("a"));

    // The root has none; an object built without the parent flag has none
    // until it is refreshed.
    for (const char* root : {"/", "//"}) {
        Object top = MakeObject(root);
        EXPECT_EQ(top->GetParent(&held, FALSE), E_NOT_INITIALIZED);
        EXPECT_EQ(top->GetParent(&held, TRUE), E_NOT_INITIALIZED);
    }
    Object bare = MakeObject(path, FALSE);
    EXPECT_EQ(bare->GetParent(&held, FALSE), E_NOT_INITIALIZED);
    EXPECT_EQ(bare->GetParent(&held, TRUE), E_NOT_INITIALIZED);
    // Refresh gives even an object built without the parent flag its parent.
    ASSERT_EQ(bare->Refresh(), S_OK);
    ASSERT_EQ(bare->GetParent(&held, FALSE), S_OK);
    EXPECT_EQ(PathOf(held), temp.file("a/b"));
}

// ---- Listings ----

TEST_F(FileObjects, ChildrenAreRefreshedObjectsWithParents) {
    const std::string root = Dir("root");
    Dir("root/folder");
    temp.write("root/folder/in", std::string(10, 'i'));
    temp.write("root/file.txt", std::string(33, 'f'));
    temp.write("root/.hidden", "h");
    temp.write("root/Ünïcödé name", "u");
    // A named pipe is neither a file nor a folder, yet it is listed like the rest.
    ASSERT_EQ(mkfifo(temp.file("root/pipe").c_str(), 0600), 0);

    Object object = MakeObject(root);
    QList<CAbstractFile*> list;
    ASSERT_EQ(object->ListChildren(&list), S_OK);
    // The listing order is the directory's own.
    const auto ls = vyntest::RunProgram({"ls", "-f", "-A", root});
    std::vector<std::string> expected;
    std::istringstream in(ls.output);
    for (std::string line; std::getline(in, line);)
        expected.push_back(line);
    std::vector<std::string> names;
    for (CAbstractFile* child : list)
        names.push_back(NameOf(child));
    EXPECT_EQ(names, expected);

    auto children = TakeChildren(list);
    for (auto& [name, child] : children) {
        SCOPED_TRACE(name);
        DWORD flag = 0;
        // Listed children come already refreshed, with the listing folder as their parent.
        ASSERT_EQ(child->IsInfoLoaded(&flag), S_OK);
        EXPECT_EQ(flag, 1u);
        EXPECT_EQ(PathOf(child.get()), root + "/" + name);
        CAbstractFile* parent = nullptr;
        ASSERT_EQ(child->GetParent(&parent, FALSE), S_OK);
        EXPECT_EQ(PathOf(parent), root);
        uint64_t size = 0;
        ASSERT_EQ(child->GetSize(&size), S_OK);
        ASSERT_EQ(child->IsFolder(&flag), S_OK);
        const StatReport stat = StatOf(root + "/" + name);
        EXPECT_EQ(flag, stat.folder ? 1u : 0u);
        // The pipe's size is checked against stat like any file's.
        EXPECT_EQ(size, stat.folder ? FindFiles(root + "/" + name).bytes : stat.size);
    }
}

// ---- Snapshots, records and clones ----

TEST_F(FileObjects, ObjectsAreIndependentSnapshots) {
    const std::string path = temp.write("grows", "123");
    Object first = MakeObject(path);
    Object second = MakeObject(path);
    ASSERT_EQ(first->Refresh(), S_OK);
    ASSERT_EQ(second->Refresh(), S_OK);
    // Only first is refreshed after the file grows to 7 bytes, so second still reports 3.
    temp.write("grows", "1234567");
    ASSERT_EQ(first->Refresh(), S_OK);
    uint64_t size = 0;
    ASSERT_EQ(first->GetSize(&size), S_OK);
    EXPECT_EQ(size, 7u);
    ASSERT_EQ(second->GetSize(&size), S_OK);
    EXPECT_EQ(size, 3u);
}

TEST_F(FileObjects, RecordsGoInAndOutAndClonesStandAlone) {
    Dir("d");
    const std::string path = temp.write("d/item.tar.gz", "abc");
    Object object = MakeObject(path);

    std::wstring name = L"given.name", base = L"given", parentPath = Wide(temp.file("d"));
    // The fields in order are path, parentPath, name, baseName, isFolder, size, then the access,
    // write and creation times; path is left null.
    FileItemInfo given{nullptr, parentPath.data(), name.data(), base.data(), 1, 4242, 11, 22, 33};
    ASSERT_EQ(object->SetInfo(&given), S_OK);
    name = L"changed"; // the object holds copies
    FileItemInfo borrowed{};
    // FALSE lends the object's own strings: the name pointer is the same one GetName returns
    // below.
    ASSERT_EQ(object->GetInfo(&borrowed, FALSE), S_OK);
    EXPECT_EQ(Narrow(borrowed.path), path); // a record without a path keeps the object's
    EXPECT_EQ(Narrow(borrowed.name), "given.name");
    EXPECT_EQ(Narrow(borrowed.baseName), "given");
    EXPECT_EQ(borrowed.isFolder, 1u);
    EXPECT_EQ(borrowed.size, 4242u);
    EXPECT_EQ(borrowed.lastAccessTime, 11u);
    EXPECT_EQ(borrowed.lastWriteTime, 22u);
    EXPECT_EQ(borrowed.creationTime, 33u);
    WCHAR* own = nullptr;
    ASSERT_EQ(object->GetName(&own, FALSE), S_OK);
    EXPECT_EQ(own, borrowed.name);

    Object clone(object->Clone());
    ASSERT_NE(clone, nullptr);
    FileItemInfo copied{};
    // TRUE gives copies, which FreeFileItemInfo frees while setting the pointers to null.
    ASSERT_EQ(clone->GetInfo(&copied, TRUE), S_OK);
    EXPECT_NE(copied.name, borrowed.name);
    EXPECT_EQ(Narrow(copied.name), "given.name");
    EXPECT_EQ(copied.size, 4242u);
    FreeFileItemInfo(&copied);
    EXPECT_EQ(copied.name, nullptr);
    CAbstractFile* parent = nullptr;
    ASSERT_EQ(clone->GetParent(&parent, FALSE), S_OK);
    CAbstractFile* originalParent = nullptr;
    ASSERT_EQ(object->GetParent(&originalParent, FALSE), S_OK);
    // The clone holds a parent object of its own, with the same path.
    EXPECT_NE(parent, originalParent);
    EXPECT_EQ(PathOf(parent), temp.file("d"));

    // The clone lives on alone.
    object.reset();
    // Refresh replaces the record set above with what the disk holds, giving "item.tar.gz" with
    // base name "item".
    ASSERT_EQ(clone->Refresh(), S_OK);
    EXPECT_EQ(NameOf(clone.get()), "item.tar.gz");
    EXPECT_EQ(BaseNameOf(clone.get()), "item");

    // A clone of an object that knows only its path knows only its path.
    Object fresh = MakeObject(path);
    Object freshClone(fresh->Clone());
    ASSERT_NE(freshClone, nullptr);
    DWORD loaded = 1;
    ASSERT_EQ(freshClone->IsInfoLoaded(&loaded), S_OK);
    // Nothing was loaded into the original, so the clone has nothing loaded either.
    EXPECT_EQ(loaded, 0u);
}

// ---- The shared base under another kind ----

// Items of an in-memory tree, standing for the container kind: '/'-separated
// paths with the root "/", information from a table.
struct MemoryTree {
    std::map<std::wstring, std::vector<std::wstring>> folders; // folder -> child names
    std::map<std::wstring, uint64_t> files;                    // file -> size
};
// The tree that MemoryItem reads; a test must set it before using any item and clear it
// afterwards.
MemoryTree* g_tree = nullptr;

class MemoryItem : public CAbstractFile {
public:
    explicit MemoryItem(BOOL withParent) : CAbstractFile(withParent) {}
    HRESULT Init(const WCHAR* path, CVynManager* manager) override {
        if (!path || !*path)
            return E_INVALIDARG;
        // The object keeps its own copy of the path; no information is loaded yet.
        CommitInit(Dup(path), nullptr, manager, nullptr);
        return S_OK;
    }
    HRESULT Refresh() override {
        const std::wstring path = m_path;
        const bool folder = g_tree->folders.count(path) != 0;
        if (!folder && g_tree->files.count(path) == 0)
            return E_FILE_NOT_FOUND;
        // The root is named "root"; every other item takes the text after the last '/'.
        const std::wstring name = path == L"/" ? L"root" : path.substr(path.rfind(L'/') + 1);
        // Folders get size 0 here; the three times are fixed at 1, 2 and 3.
        FileItemInfo info{Dup(path.c_str()),
                          nullptr,
                          Dup(name.c_str()),
                          nullptr,
                          folder ? 1u : 0u,
                          folder ? 0 : g_tree->files[path],
                          1,
                          2,
                          3};
        // The base name is made from the name in the same way as for disk items.
        MakeBaseName(info.name, &info.baseName);
        CommitInfo(&info);
        return S_OK;
    }
    HRESULT Exists(DWORD* exists) override {
        *exists = g_tree->folders.count(m_path) || g_tree->files.count(m_path);
        return S_OK;
    }
    HRESULT IsInContainer(DWORD* inContainer) override {
        *inContainer = 1;
        return S_OK;
    }
    HRESULT ListChildren(QList<CAbstractFile*>* children) override {
        QList<CAbstractFile*> made;
        // Each child is built, given this item's manager and refreshed, so listed children come
        // loaded; a failed refresh of a child is not checked.
        for (const std::wstring& name : g_tree->folders[m_path]) {
            auto* child = new MemoryItem(TRUE);
            const std::wstring base = m_path;
            // At the root the separator is not doubled: "/" and "docs" give "/docs".
            child->Init((base == L"/" ? L"/" + name : base + L"/" + name).c_str(), m_manager);
            child->Refresh();
            made.append(child);
        }
        // Swapping replaces whatever the caller's list held.
        children->swap(made);
        return S_OK;
    }
    // These items have no parents.
    HRESULT GetParent(CAbstractFile** parent, BOOL) override {
        *parent = nullptr;
        return E_NOT_INITIALIZED;
    }

protected:
    // Clone makes its copy through this, so a clone of a MemoryItem is a MemoryItem again.
    CAbstractFile* NewSameKind(BOOL withParent) const override {
        return new MemoryItem(withParent);
    }

private:
    // A copy of text made by WideStrDup, owned by whoever receives it.
    static WCHAR* Dup(const WCHAR* text) {
        WCHAR* copy = nullptr;
        WideStrDup(text, &copy);
        return copy;
    }
};

TEST(FileObjectBase, CountsClonesAndManagersWorkForAnyKind) {
    MemoryTree tree;
    tree.folders[L"/"] = {L"docs", L"a.txt"};
    tree.folders[L"/docs"] = {L"b.txt", L"empty", L"c.tar.gz"};
    tree.folders[L"/docs/empty"] = {};
    tree.files[L"/a.txt"] = 10;
    tree.files[L"/docs/b.txt"] = 20;
    tree.files[L"/docs/c.tar.gz"] = 30;
    g_tree = &tree;

    auto* manager = reinterpret_cast<CVynManager*>(&tree); // only kept and handed back
    MemoryItem root(TRUE);
    ASSERT_EQ(root.Init(L"/", manager), S_OK);
    ASSERT_EQ(root.Refresh(), S_OK);
    DWORD count = 0;
    ASSERT_EQ(root.CountFiles(&count), S_OK);
    // Three files: a.txt, b.txt and c.tar.gz; folders, including the empty one, add nothing.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(NameOf(&root), "root");
    // "root" has no dot, so its base name is the whole name.
    EXPECT_EQ(BaseNameOf(&root), "root");

    CVynManager* kept = nullptr;
    ASSERT_EQ(root.SetManager(nullptr), S_OK); // null changes nothing
    ASSERT_EQ(root.GetManager(&kept), S_OK);
    EXPECT_EQ(kept, manager);

    Object clone(root.Clone());
    ASSERT_NE(clone, nullptr);
    // The clone keeps the manager and, being a MemoryItem, still answers as a container item.
    ASSERT_EQ(clone->GetManager(&kept), S_OK);
    EXPECT_EQ(kept, manager);
    DWORD flag = 0;
    ASSERT_EQ(clone->IsInContainer(&flag), S_OK);
    EXPECT_EQ(flag, 1u);
    ASSERT_EQ(clone->CountFiles(&count), S_OK);
    EXPECT_EQ(count, 3u);

    MemoryItem empty(TRUE);
    ASSERT_EQ(empty.Init(L"/docs/empty", nullptr), S_OK);
    ASSERT_EQ(empty.Refresh(), S_OK);
    ASSERT_EQ(empty.CountFiles(&count), S_OK);
    EXPECT_EQ(count, 0u);
    // Cleared so that nothing reaches this tree after it goes out of scope.
    g_tree = nullptr;
}

} // namespace
