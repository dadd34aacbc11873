// Container items as file objects: made by the file manager's factory like
// disk items, they list a container made by the engine with the names, kinds,
// sizes and times that the container handle API reports, follow the manager
// of their own container (not the current one), and know the root.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "container/kfsapi.h"
#include "runtime/status.h"
#include "tests/browser/fileops_fixture.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace browsertest {
namespace {

using vyntest::Narrow;
using vyntest::Take;

class VynFiles : public FileManagerTest {};

struct Seen {
    bool folder;
    uint64_t size, written, created, accessed;
};

// Every item below the folder, by path, as the handle API's find reports it.
void WalkHandle(ContainerHandle handle, const std::wstring& folder,
                std::map<std::string, Seen>* seen) {
    ContainerFind* find = nullptr;
    ContainerFindData data = {};
    const std::wstring pattern = (folder == L"/" ? L"" : folder.substr(1) + L"/") + L"*";
    HRESULT hr = FindFirstContainerItem(handle, pattern.c_str(), &find, &data);
    std::vector<std::wstring> folders;
    while (SUCCEEDED(hr)) {
        const std::wstring path = (folder == L"/" ? L"/" : folder + L"/") + data.name;
        const bool isFolder = (data.attributes & kContainerItemFolder) != 0;
        (*seen)[Narrow(path)] = {isFolder, isFolder ? 0 : data.size, data.written, data.created,
                                 data.accessed};
        if (isFolder)
            folders.push_back(path);
        hr = FindNextContainerItem(find, &data);
    }
    if (find)
        CloseContainerFind(find);
    for (const auto& child : folders)
        WalkHandle(handle, child, seen);
}

// The same through the objects: ListChildren from the object down.
void WalkObjects(CAbstractFile* folder, std::map<std::string, Seen>* seen, uint64_t* files) {
    QList<CAbstractFile*> children;
    ASSERT_EQ(folder->ListChildren(&children), S_OK);
    for (CAbstractFile* child : children) {
        std::unique_ptr<CAbstractFile> held(child);
        FileItemInfo info = {};
        ASSERT_EQ(child->GetInfo(&info, FALSE), S_OK);
        DWORD inContainer = 0;
        ASSERT_EQ(child->IsInContainer(&inContainer), S_OK);
        EXPECT_EQ(inContainer, 1u);
        (*seen)[Narrow(info.path)] = {info.isFolder != 0, info.isFolder ? 0 : info.size,
                                      info.lastWriteTime, info.creationTime, info.lastAccessTime};
        if (info.isFolder)
            WalkObjects(child, seen, files);
        else
            ++*files;
    }
}

TEST_F(VynFiles, ListingsMatchTheHandleApi) {
    CVynManager* box = MakeContainer("box.vyn");
    ASSERT_NE(box, nullptr);
    // A tree added from disk, so that the times are the disk's.
    const std::string tree = dir_.file("tree");
    ASSERT_EQ(vyntest::RunProgram({"mkdir", "-p", tree + "/a b/c#d", tree + "/empty"}).exitCode, 0);
    dir_.write("tree/top.txt", "top");
    dir_.write("tree/a b/zero", "");
    dir_.write("tree/a b/c#d/r\xC3\xA9sum\xC3\xA9.tar.gz", std::string(70000, 'x'));
    ASSERT_EQ(box->AddDiskItems(W(tree).c_str(), L"/tree", nullptr, nullptr), S_OK);

    ContainerHandle handle = nullptr;
    ASSERT_EQ(box->GetHandle(&handle), S_OK);
    std::map<std::string, Seen> fromHandle, fromObjects;
    WalkHandle(handle, L"/", &fromHandle);
    auto root = Object("/", eFileObjectContainer);
    uint64_t files = 0;
    WalkObjects(root.get(), &fromObjects, &files);
    ASSERT_EQ(fromObjects.size(), fromHandle.size());
    EXPECT_EQ(fromHandle.size(), 7u);
    for (const auto& item : fromHandle) {
        SCOPED_TRACE(item.first);
        ASSERT_EQ(fromObjects.count(item.first), 1u);
        const Seen& a = item.second;
        const Seen& b = fromObjects[item.first];
        EXPECT_EQ(a.folder, b.folder);
        EXPECT_EQ(a.size, b.size);
        EXPECT_EQ(a.written, b.written);
        EXPECT_EQ(a.created, b.created);
        EXPECT_EQ(a.accessed, b.accessed);
    }
    DWORD count = 0;
    ASSERT_EQ(root->CountFiles(&count), S_OK);
    EXPECT_EQ(count, files);
    EXPECT_EQ(count, 3u);

    // A folder's size is the total of the files below it; names and base
    // names as for disk items.
    auto nested = Object("/tree/a b", eFileObjectContainer);
    uint64_t size = 0;
    ASSERT_EQ(nested->GetSize(&size), S_OK);
    EXPECT_EQ(size, 70000u);
    auto file = Object("/tree/a b/c#d/r\xC3\xA9sum\xC3\xA9.tar.gz", eFileObjectContainer);
    WCHAR* text = nullptr;
    ASSERT_EQ(file->GetName(&text, TRUE), S_OK);
    EXPECT_EQ(Narrow(Take(text)), "r\xC3\xA9sum\xC3\xA9.tar.gz");
    ASSERT_EQ(file->GetBaseName(&text, TRUE), S_OK);
    EXPECT_EQ(Narrow(Take(text)), "r\xC3\xA9sum\xC3\xA9");
    CAbstractFile* parent = nullptr;
    ASSERT_EQ(file->GetParent(&parent, FALSE), S_OK);
    ASSERT_EQ(parent->GetPath(&text, TRUE), S_OK);
    EXPECT_EQ(Narrow(Take(text)), "/tree/a b/c#d");
}

TEST_F(VynFiles, TheRootAndMissingItems) {
    CVynManager* box = MakeContainer("box.vyn");
    ASSERT_NE(box, nullptr);
    auto root = Object("/", eFileObjectContainer);
    WCHAR* text = nullptr;
    ASSERT_EQ(root->GetName(&text, TRUE), S_OK);
    EXPECT_EQ(Narrow(Take(text)), "root");
    ASSERT_EQ(root->GetBaseName(&text, TRUE), S_OK);
    EXPECT_EQ(Narrow(Take(text)), "root");
    DWORD flag = 0;
    ASSERT_EQ(root->IsFolder(&flag), S_OK);
    EXPECT_EQ(flag, 1u);
    uint64_t size = 1;
    ASSERT_EQ(root->GetSize(&size), S_OK);
    EXPECT_EQ(size, 0u);
    FileItemInfo info = {};
    ASSERT_EQ(root->GetInfo(&info, FALSE), S_OK);
    EXPECT_EQ(info.parentPath, nullptr);
    CAbstractFile* parent = nullptr;
    EXPECT_EQ(root->GetParent(&parent, FALSE), E_NOT_INITIALIZED);
    EXPECT_EQ(root->GetParent(&parent, TRUE), E_NOT_INITIALIZED);
    ASSERT_EQ(root->Exists(&flag), S_OK);
    EXPECT_EQ(flag, 1u);
    // Refresh kept the current container's manager it found.
    CVynManager* kept = nullptr;
    ASSERT_EQ(root->GetManager(&kept), S_OK);
    EXPECT_EQ(kept, box);

    // A missing item: not there, and a failed refresh keeps what was cached.
    // (An emptied container is reopened, which needs its key: one item stays.)
    WriteItem(box, "/stays.txt", "");
    WriteItem(box, "/gone.txt", "12345");
    auto gone = Object("/gone.txt", eFileObjectContainer);
    ASSERT_EQ(box->DeleteItem(L"/gone.txt"), S_OK);
    ASSERT_EQ(gone->Exists(&flag), S_OK);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(gone->Refresh(), E_FILE_NOT_FOUND);
    ASSERT_EQ(gone->GetSize(&size), S_OK);
    EXPECT_EQ(size, 5u);
}

TEST_F(VynFiles, ItemsFollowTheirOwnContainerNotTheCurrentOne) {
    CVynManager* current = MakeContainer("current.vyn");
    CVynManager* other = MakeContainer("other.vyn");
    ASSERT_TRUE(current && other);
    ASSERT_EQ(other->CreateFolderPath(L"/only/here"), S_OK);
    WriteItem(other, "/only/here/f.txt", "other");

    auto item = Object("/only/here/f.txt", eFileObjectContainer, other);
    DWORD exists = 0;
    ASSERT_EQ(item->Exists(&exists), S_OK);
    EXPECT_EQ(exists, 1u);
    // Its parents, held or new, and its clone name items of the same container.
    CAbstractFile* held = nullptr;
    ASSERT_EQ(item->GetParent(&held, FALSE), S_OK);
    ASSERT_EQ(held->Exists(&exists), S_OK);
    EXPECT_EQ(exists, 1u);
    CAbstractFile* made = nullptr;
    ASSERT_EQ(item->GetParent(&made, TRUE), S_OK);
    std::unique_ptr<CAbstractFile> fresh(made);
    QList<CAbstractFile*> children;
    ASSERT_EQ(fresh->ListChildren(&children), S_OK);
    ASSERT_EQ(children.size(), 1);
    CVynManager* manager = nullptr;
    ASSERT_EQ(children[0]->GetManager(&manager), S_OK);
    EXPECT_EQ(manager, other);
    qDeleteAll(children);
    std::unique_ptr<CAbstractFile> clone(item->Clone());
    ASSERT_NE(clone, nullptr);
    ASSERT_EQ(clone->GetManager(&manager), S_OK);
    EXPECT_EQ(manager, other);
    uint64_t size = 0;
    ASSERT_EQ(clone->GetSize(&size), S_OK);
    EXPECT_EQ(size, 5u);

    // The same path without a manager asks the current container.
    auto inCurrent = Object("/only/here/f.txt", eFileObjectContainer);
    ASSERT_EQ(inCurrent->Exists(&exists), S_OK);
    EXPECT_EQ(exists, 0u);

    // No container open: the container's own status.
    CVynManagerHandler::Instance()->SetCurrentId(GUID{});
    auto nowhere = Object("/x", eFileObjectContainer);
    EXPECT_EQ(nowhere->Exists(&exists), static_cast<HRESULT>(0x80000006));
    EXPECT_EQ(nowhere->Refresh(), static_cast<HRESULT>(0x80000006));
    EXPECT_EQ(nowhere->ListChildren(&children), static_cast<HRESULT>(0x80000006));
}

} // namespace
} // namespace browsertest
