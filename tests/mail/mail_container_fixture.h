// The set-up that the mail tab, controller and outgoing mail tests share: a
// mail container made with some items, closed, and opened again through an
// instance, as the container tabs hand it to a mail tab.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container/manager/ContainerInstance.h"
#include "container/manager/VynManager.h"
#include "tests/browser/fileops_fixture.h"

namespace mailtest {

// An item of a new container: a path ending in '/' is a folder.
struct Item {
    std::string path;
    std::string bytes;
};

class MailContainerTest : public browsertest::FileManagerTest {
protected:
    // The container dir_/<name> made with the items, closed, and opened again
    // through an instance (owned by the caller), made the current container.
    // Null when it cannot be made.
    CContainerInstance* OpenThroughInstance(const std::string& name,
                                            const std::vector<Item>& items) {
        CVynManager* made = MakeContainer(name);
        if (!made)
            return nullptr;
        for (const Item& item : items) {
            const std::string path = "/" + item.path;
            if (path.back() == '/')
                EXPECT_EQ(made->CreateFolderPath(W(path.substr(0, path.size() - 1)).c_str()), S_OK);
            else
                WriteItem(made, path, item.bytes);
        }
        GUID id = IdOf(made);
        CVynManagerHandler::Instance()->UnregisterManager(&id);
        containerPath_ = dir_.file(name);
        auto* instance = new CContainerInstance(nullptr);
        EXPECT_EQ(instance->Init(window_.get(), W(containerPath_).c_str()), S_OK);
        EXPECT_EQ(instance->Open(), S_OK);
        GUID mailId = {};
        instance->GetContainerId(&mailId);
        CVynManagerHandler::Instance()->SetCurrentId(mailId);
        return instance;
    }

    // The path of the container last opened.
    std::string containerPath_;
};

} // namespace mailtest
