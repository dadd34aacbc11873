// The file manager's instance and factory: one instance for the process, owned
// by the application's main thread even when a worker asks first; disk objects
// and container objects made and initialised with their parents; bad kinds
// and paths refused.
#include "browser/FileManager.h"

#include <memory>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include "runtime/status.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

using vyntest::Narrow;
using vyntest::Take;
using vyntest::Wide;

TEST(FileManager, OneInstanceBelongingToTheMainThread) {
    int argc = 1;
    char name[] = "filemanager_test";
    char* argv[] = {name, nullptr};
    // The application object made on this thread marks it as the main thread that the instance
    // must end up in.
    QCoreApplication application(argc, argv);
    // Asked first from a worker thread, as a browser job may.
    CFileManager* fromWorker = nullptr;
    // Instance is first asked for on the worker; join makes fromWorker set before the checks read
    // it.
    std::thread worker([&] { fromWorker = CFileManager::Instance(); });
    worker.join();
    ASSERT_NE(fromWorker, nullptr);
    EXPECT_EQ(fromWorker, CFileManager::Instance());
    // Though made at the worker's request, the instance belongs to the application's thread and
    // has no Qt parent.
    EXPECT_EQ(fromWorker->thread(), application.thread());
    EXPECT_EQ(fromWorker->parent(), nullptr);
}

TEST(FileManager, DiskObjectsAreMadeInitialisedWithTheirParent) {
    vyntest::TempDir temp;
    const std::string path = temp.write("report.final.pdf", "pdf");
    CAbstractFile* raw = nullptr;
    // The path is absolute inside the temporary directory, as a disk object needs.
    ASSERT_EQ(CFileManager::Instance()->CreateFileObject(Wide(path).c_str(), eFileObjectDisk, &raw),
              S_OK);
    std::unique_ptr<CAbstractFile> object(raw);
    WCHAR* text = nullptr;
    ASSERT_EQ(object->GetPath(&text, TRUE), S_OK);
    EXPECT_EQ(Narrow(Take(text)), path);
    DWORD flag = 1;
    ASSERT_EQ(object->IsInContainer(&flag), S_OK);
    EXPECT_EQ(flag, 0u);
    ASSERT_EQ(object->IsInfoLoaded(&flag), S_OK);
    EXPECT_EQ(flag, 0u);
    CAbstractFile* parent = nullptr;
    ASSERT_EQ(object->GetParent(&parent, FALSE), S_OK);
    ASSERT_EQ(parent->GetPath(&text, TRUE), S_OK);
    EXPECT_EQ(Narrow(Take(text)), temp.path());
    // The output starts as a non-null dummy, so the check shows that GetManager really writes null
    // for an object made without a manager.
    CVynManager* manager = reinterpret_cast<CVynManager*>(&temp);
    ASSERT_EQ(object->GetManager(&manager), S_OK);
    EXPECT_EQ(manager, nullptr);
    ASSERT_EQ(object->Refresh(), S_OK);
    // After Refresh the base name is cut at the first dot: "report.final.pdf" gives "report".
    ASSERT_EQ(object->GetBaseName(&text, TRUE), S_OK);
    EXPECT_EQ(Narrow(Take(text)), "report");
}

TEST(FileManager, RefusalsLeaveNoObject) {
    CFileManager* manager = CFileManager::Instance();
    struct Case {
        const WCHAR* path;
        DWORD kind;
        HRESULT expected;
    };
    // Null and empty paths, a relative path, and the kinds 2 and 0xFFFFFFFF are each refused.
    const Case cases[] = {
        {nullptr, eFileObjectDisk, E_INVALIDARG}, {L"/tmp/x", 2, E_INVALIDARG},
        {L"/tmp/x", 0xFFFFFFFFu, E_INVALIDARG},   {L"relative/x", eFileObjectDisk, E_INVALIDARG},
        {L"", eFileObjectDisk, E_INVALIDARG},     {L"", eFileObjectContainer, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? Narrow(c.path) : "null");
        // Preset to a non-null value so each case shows that a refusal clears the output to null.
        CAbstractFile* object = reinterpret_cast<CAbstractFile*>(&manager);
        EXPECT_EQ(manager->CreateFileObject(c.path, c.kind, &object), c.expected);
        EXPECT_EQ(object, nullptr);
    }
    // A null output pointer is refused as well.
    EXPECT_EQ(manager->CreateFileObject(L"/tmp/x", eFileObjectDisk, nullptr), E_INVALIDARG);

    // A container item needs no open container to be made: only to be read.
    CAbstractFile* raw = nullptr;
    ASSERT_EQ(manager->CreateFileObject(L"/docs/a.txt", eFileObjectContainer, &raw), S_OK);
    std::unique_ptr<CAbstractFile> item(raw);
    DWORD flag = 0;
    ASSERT_EQ(item->IsInContainer(&flag), S_OK);
    EXPECT_EQ(flag, 1u);
    CAbstractFile* parent = nullptr;
    ASSERT_EQ(item->GetParent(&parent, FALSE), S_OK);
    WCHAR* text = nullptr;
    ASSERT_EQ(parent->GetPath(&text, TRUE), S_OK);
    // A container item's parent is its path less the last part: "/docs/a.txt" gives "/docs".
    EXPECT_EQ(Narrow(Take(text)), "/docs");
}

} // namespace
