// The SharePoint location entry points built with SharePoint locations not
// handled: this program compiles the entry points' source again with the
// switch off (VYN_SHAREPOINT_LOCATIONS=0) over the same mock site as the
// program with the switch on. Every entry point answers "not a SharePoint
// location" and touches nothing: no request reaches the mock, no sign-in
// runs, no storage is made or cached, nothing is stored for the user and no
// folder appears, even for URLs and policy lists that the build with the
// switch on resolves.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "access/afloader.h"
#include "cloud/sharepointlocations.h"
#include "cloud/webmetadatastorage.h"
#include "config/settings.h"
#include "runtime/status.h"
#include "tests/cloud/locations_world.h"
#include "tests/support/text.h"

namespace {

class LocationsOff : public vyntest::LocationsWorld {};

TEST_F(LocationsOff, EveryEntryPointAnswersNotALocation) {
    ASSERT_EQ(settings_.Unfix(kSettingAccessFilesLocation), S_OK);
    ASSERT_EQ(settings_.SetString(kSettingAccessFilesLocation, kUrl), S_OK);
    ASSERT_EQ(settings_.Unfix(kSettingKM_AfFolders), S_OK);
    ASSERT_EQ(settings_.AddListItem(kSettingKM_AfFolders, L"a",
                                    (std::wstring(L"Location=") + kUrl).c_str()),
              S_OK);

    for (const wchar_t* url : {kUrl, L"HTTPS://CONTOSO.SP.TEST/sites/Team",
                               L"https://contoso.sharepoint.com/sites/Team/Docs"})
        EXPECT_FALSE(IsSharePointUrl(url));

    ComRef<iVQWebMetadataStorageBase> storage;
    EXPECT_EQ(GetWebMetadataStorage(kUrl, storage.out()), S_FALSE);
    EXPECT_FALSE(storage);
    for (const wchar_t* url : {kUrl, static_cast<const wchar_t*>(nullptr)}) {
        ComRef<iVQWebMetadataStorageAccessFiles> files;
        EXPECT_EQ(GetWebAccessFiles(url, files.out()), S_FALSE);
        EXPECT_FALSE(files);
        ComRef<iVQWebMetadataStorageAccessFilesStore> store;
        EXPECT_EQ(GetWebAccessFilesStore(url, store.out()), S_FALSE);
        EXPECT_FALSE(store);
    }
    HRESULT status = E_FAIL;
    ComRef<iVQWebMetadataStorageAccessFiles> files;
    ComRef<iVQWebMetadataStorageAccessFilesStore> store;
    EXPECT_EQ(ConnectWebMetadataStorage(kUrl, 5000, &status, files.out(), store.out()), 0);
    EXPECT_EQ(status, S_FALSE);
    EXPECT_FALSE(files);
    EXPECT_FALSE(store);

    EXPECT_EQ(WebMetadataStorageCacheCount(), 0u);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(SignInCalls(), 0);
    EXPECT_EQ(WorkingDirectoryEntries(), std::vector<std::string>{});
    std::ifstream hive(hives_.userHive());
    std::stringstream text;
    text << hive.rdbuf();
    EXPECT_EQ(text.str().find("WebMetadataStorage"), std::string::npos);
}

// The access-file loader given these entry points: the location list's URL
// is no SharePoint location, so it is neither asked nor taken for a folder.
TEST_F(LocationsOff, TheLoaderTakesNoLocationForASharePointLocation) {
    for (uint32_t index : {kSettingAccessFilesLocation, kSettingPersonalAccessFileLocation,
                           kSettingAccessFilesCacheLocation})
        ASSERT_EQ(settings_.Unfix(index), S_OK);
    ASSERT_EQ(settings_.SetString(kSettingAccessFilesLocation, kUrl), S_OK);
    ASSERT_EQ(settings_.SetString(kSettingPersonalAccessFileLocation,
                                  vyntest::Wide(dir_.file("personal")).c_str()),
              S_OK);
    ASSERT_EQ(settings_.SetString(kSettingAccessFilesCacheLocation,
                                  vyntest::Wide(dir_.file("cache")).c_str()),
              S_OK);
    RegisterSharePointLocations();
    EXPECT_FALSE(IsSharePointLocation(kUrl));
    EXPECT_FALSE(ProbeAccessFileLocation(kUrl, TRUE, 1000, nullptr, TRUE));
    EXPECT_EQ(LoadAccessFileFromLocation(L"team.kaf", nullptr, kAfLoadNoCache | kAfLoadNeverDelay,
                                         nullptr, nullptr, nullptr, nullptr, 0),
              E_FILE_NOT_FOUND);
    HRESULT status = S_OK;
    EXPECT_FALSE(ConnectSharePointLocation(kUrl, 0, &status));
    EXPECT_EQ(status, E_FILE_NOT_FOUND);
    RegisterAccessFileCloudHooks(nullptr);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(WorkingDirectoryEntries(), std::vector<std::string>{});
}

} // namespace
