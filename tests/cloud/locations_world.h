// The world of the SharePoint location entry-point tests: the location world's
// mock site (tests/cloud/location_world.h) reached under made-up SharePoint host names (tenant
// hosts
// "<tenant>.sp.test", the identity host "login.idp.test") through the test
// host's host map, with the world's sign-in as the process's sign-in hook, an
// empty cache of storages, and a working directory of the test's own, so that
// anything made relative to it shows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/siteresolution.h"
#include "cloud/webmetadatastorage.h"
#include "net/httprequest.h"
#include "tests/cloud/location_world.h"
#include "tests/net/qt_http_host.h"

namespace vyntest {

class LocationsWorld : public LocationWorld {
protected:
    // A folder of the site "Team" that the mock's drive holds.
    static constexpr const wchar_t* kUrl =
        L"https://contoso.sp.test/sites/Team/Shared%20Documents/My%20Folder";
    static constexpr const wchar_t* kOtherUrl =
        L"https://contoso.sp.test/sites/Team/Shared%20Documents/Sub";

    void SetUp() override {
        LocationWorld::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        map_ = std::make_unique<ScopedQtHttpHostMap>("test", server_->port());
        const SharePointServiceNames names = {L"sp.test", L"login.idp.test", L"idp.test",
                                              L"3f2504e0-4f89-41d3-9a0c-0305e82c3301"};
        ASSERT_EQ(SetSharePointServiceNames(&names), S_OK);
        InstallSignInHook();
        WebMetadataStorageCacheClear();
        cwd_ = dir_.file("cwd");
        ASSERT_EQ(mkdir(cwd_.c_str(), 0700), 0);
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        oldCwd_ = here;
        ASSERT_EQ(chdir(cwd_.c_str()), 0);
    }
    void TearDown() override {
        if (!oldCwd_.empty()) {
            EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
        }
        WebMetadataStorageCacheClear();
        ResetSignInCallbacks();
        SetSharePointServiceNames(nullptr);
        map_.reset();
        LocationWorld::TearDown();
    }

    // The names in the test's working directory.
    std::vector<std::string> WorkingDirectoryEntries() const {
        std::vector<std::string> names;
        DIR* dir = opendir(cwd_.c_str());
        if (dir == nullptr)
            return {"<unreadable>"};
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        closedir(dir);
        return names;
    }

    std::unique_ptr<ScopedQtHttpHostMap> map_;
    std::string cwd_, oldCwd_;
};

} // namespace vyntest
