// The SharePoint location entry points, with SharePoint locations handled
// (the build's cloud locations switch), against the mock site: folders are
// resolved through the site resolution and a sign-in to the mock, storages
// are kept per location URL, locations are taken from the policy lists, and
// connecting checks the site (and fails while its host leads nowhere).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cloud/sharepointlocations.h"
#include "cloud/webmetadatastorage.h"
#include "config/settings.h"
#include "runtime/status.h"
#include "tests/cloud/locations_world.h"
#include "tests/support/text.h"

namespace {

class Locations : public vyntest::LocationsWorld {
protected:
    // A port of 127.0.0.1 that was free a moment ago and has no listener.
    static int ClosedPort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        close(fd);
        return ntohs(address.sin_port);
    }
    // The storage cached under the URL, or null.
    static iVQWebMetadataStorageBase* Cached(const wchar_t* url) {
        ComRef<iVQWebMetadataStorageBase> storage;
        if (WebMetadataStorageCacheGet(url, storage.out()) != S_OK)
            return nullptr;
        return storage.get(); // the cache keeps it alive
    }
    // The base interface of an access-file or store interface.
    template <class T> static iVQWebMetadataStorageBase* Base(T* object) {
        ComRef<iVQWebMetadataStorageBase> base;
        if (object == nullptr ||
            object->QueryInterface(IID_iVQWebMetadataStorageBase,
                                   reinterpret_cast<void**>(base.out())) != S_OK)
            return nullptr;
        return base.get();
    }
};

TEST_F(Locations, SharePointUrlsAreHttpsUrlsNamingTheServiceDomain) {
    const struct {
        const wchar_t* url;
        BOOL expected;
    } cases[] = {
        {kUrl, TRUE},
        {L"HTTPS://CONTOSO.SP.TEST/sites/Team", TRUE},
        {L"https://sp.test", TRUE},
        {L"http://contoso.sp.test/sites/Team", FALSE},
        {L"https://contoso.example.org/sites/Team", FALSE},
        {L"sp.test://https://x", FALSE},
        {L"https:/", FALSE},
        {L"", FALSE},
        {nullptr, FALSE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsSharePointUrl(c.url), c.expected) << (c.url ? vyntest::Narrow(c.url) : "null");
    // The built-in service domain is back once the test's names are dropped.
    ASSERT_EQ(SetSharePointServiceNames(nullptr), S_OK);
    EXPECT_FALSE(IsSharePointUrl(kUrl));
    EXPECT_TRUE(IsSharePointUrl(L"https://contoso.sharepoint.com/sites/Team/Docs"));
}

// One storage per location URL: resolved (one sign-in, the site's search) on
// the first call, from the cache without any request afterwards; URLs that are
// not SharePoint locations and failed resolutions leave the cache alone.
TEST_F(Locations, AStorageIsResolvedOnceAndKeptPerUrl) {
    ComRef<iVQWebMetadataStorageBase> first, again;
    ASSERT_EQ(GetWebMetadataStorage(kUrl, first.out()), S_OK);
    ASSERT_TRUE(first);
    EXPECT_EQ(SignInCalls(), 1);
    EXPECT_FALSE(SiteRequests().empty());
    EXPECT_EQ(WebMetadataStorageCacheCount(), 1u);
    EXPECT_EQ(Cached(kUrl), first.get());

    ForgetRequests();
    ASSERT_EQ(GetWebMetadataStorage(kUrl, again.out()), S_OK);
    EXPECT_EQ(again.get(), first.get());
    EXPECT_TRUE(Requests().empty());
    // The storage is initialised: a second Init is refused.
    EXPECT_EQ(first->Init(nullptr, nullptr, nullptr, nullptr), E_ALREADY_INITIALIZED);

    const struct {
        const wchar_t* url;
        HRESULT expected;
        bool asksTheSite;
    } others[] = {
        {nullptr, E_INVALIDARG, false},
        {L"https://contoso.example.org/sites/Team/Docs", S_FALSE, false},
        {L"/home/user/accessfiles", S_FALSE, false},
        // Named as a SharePoint URL by the domain in its path, but its host is
        // not of the service: refused before any request (no token leaves).
        {L"https://contoso.example.org/sp.test/sites/Team/Docs", E_INVALID_DATA, false},
        // The site "Nope" is not on the mock: the search fails with its 404.
        {L"https://contoso.sp.test/sites/Nope/Shared%20Documents/X",
         static_cast<HRESULT>(0x80770404u), true},
    };
    for (const auto& c : others) {
        SCOPED_TRACE(c.url != nullptr ? vyntest::Narrow(c.url) : "null");
        ForgetRequests();
        ComRef<iVQWebMetadataStorageBase> storage;
        EXPECT_EQ(GetWebMetadataStorage(c.url, storage.out()), c.expected);
        EXPECT_FALSE(storage);
        EXPECT_EQ(!Requests().empty(), c.asksTheSite);
    }
    EXPECT_EQ(WebMetadataStorageCacheCount(), 1u);
    EXPECT_EQ(GetWebMetadataStorage(kUrl, nullptr), E_INVALIDARG);
}

// GetWebAccessFiles takes the URL given, with '\' turned into '/', or else
// the first SharePoint URL of the list of access-file locations; reading that
// list makes no folder of its entries (a URL would otherwise become folders
// "https:/contoso.sp.test/..." under the working directory).
TEST_F(Locations, AccessFilesComeFromTheUrlOrTheLocationList) {
    ComRef<iVQWebMetadataStorageAccessFiles> files;
    EXPECT_EQ(GetWebAccessFiles(kUrl, nullptr), E_INVALIDARG);

    std::wstring backslashed = kUrl;
    for (wchar_t& c : backslashed)
        if (c == L'/')
            c = L'\\';
    ASSERT_EQ(GetWebAccessFiles(backslashed.c_str(), files.out()), S_OK);
    ASSERT_TRUE(files);
    EXPECT_EQ(Base(files.get()), Cached(kUrl));
    EXPECT_EQ(WebMetadataStorageCacheCount(), 1u);

    ASSERT_EQ(settings_.Unfix(kSettingAccessFilesLocation), S_OK);
    const std::wstring local = vyntest::Wide(dir_.file("local"));
    const struct {
        std::wstring list;
        HRESULT expected;
        const wchar_t* cachedUnder;
    } cases[] = {
        {local + L";" + kOtherUrl + L";" + kUrl, S_OK, kOtherUrl},
        {L"relative/folder;https://contoso.example.org/x", S_FALSE, nullptr},
        {L"", S_FALSE, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(vyntest::Narrow(c.list));
        ASSERT_EQ(settings_.SetString(kSettingAccessFilesLocation, c.list.c_str()), S_OK);
        ComRef<iVQWebMetadataStorageAccessFiles> listed;
        EXPECT_EQ(GetWebAccessFiles(nullptr, listed.out()), c.expected);
        if (c.cachedUnder != nullptr) {
            ASSERT_TRUE(listed);
            EXPECT_EQ(Base(listed.get()), Cached(c.cachedUnder));
        } else {
            EXPECT_FALSE(listed);
        }
    }
    EXPECT_EQ(WorkingDirectoryEntries(), std::vector<std::string>{});
}

// GetWebAccessFilesStore without a URL takes the first "Location" (name in
// any case, value not empty) of the SharePoint folder list's property-list
// entries that is a SharePoint URL; a missing list or the one entry "none"
// gives none.
TEST_F(Locations, TheStoreComesFromTheSharePointFolderList) {
    ASSERT_EQ(settings_.Unfix(kSettingKM_AfFolders), S_OK);
    const std::wstring other = kOtherUrl;
    const struct {
        std::vector<std::pair<std::wstring, std::wstring>> items;
        HRESULT expected;
        const wchar_t* cachedUnder;
    } cases[] = {
        {{}, S_FALSE, nullptr},
        {{{L"a", L"none"}}, S_FALSE, nullptr},
        {{{L"a", L"NONE"}}, S_FALSE, nullptr},
        {{{L"a", L"Name=x;Location=https://contoso.example.org/y"},
          {L"b", L""},
          {L"c", L"Name=team;location=" + other}},
         S_OK,
         kOtherUrl},
        {{{L"a", L"Location=;LOCATION=" + other + L";Location=" + kUrl}}, S_OK, kOtherUrl},
        {{{L"a", L"Name=only a name"}, {L"b", L"Location=/home/user/af"}}, S_FALSE, nullptr},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        settings_.Remove(kSettingKM_AfFolders);
        for (const auto& item : c.items)
            ASSERT_EQ(settings_.AddListItem(kSettingKM_AfFolders, item.first.c_str(),
                                            item.second.c_str()),
                      S_OK);
        ComRef<iVQWebMetadataStorageAccessFilesStore> store;
        EXPECT_EQ(GetWebAccessFilesStore(nullptr, store.out()), c.expected);
        if (c.cachedUnder != nullptr) {
            ASSERT_TRUE(store);
            EXPECT_EQ(Base(store.get()), Cached(c.cachedUnder));
        } else {
            EXPECT_FALSE(store);
        }
    }
    ComRef<iVQWebMetadataStorageAccessFilesStore> store;
    EXPECT_EQ(GetWebAccessFilesStore(kUrl, store.out()), S_OK);
    EXPECT_EQ(Base(store.get()), Cached(kUrl));
    EXPECT_EQ(GetWebAccessFilesStore(kUrl, nullptr), E_INVALIDARG);
}

// Connecting answers the storage's connected flag and hands out the
// interfaces asked for only when it is 1; a failed connection may be tried
// again on the same storage.
TEST_F(Locations, ConnectHandsOutTheInterfacesOnlyWhenConnected) {
    HRESULT status = E_FAIL;
    ComRef<iVQWebMetadataStorageAccessFiles> files;
    ComRef<iVQWebMetadataStorageAccessFilesStore> store;
    EXPECT_EQ(ConnectWebMetadataStorage(nullptr, 0, &status, files.out(), store.out()), 0);
    EXPECT_EQ(status, E_BAD_PATHNAME);
    EXPECT_EQ(ConnectWebMetadataStorage(L"https://contoso.example.org/x", 0, &status, files.out(),
                                        store.out()),
              0);
    EXPECT_EQ(status, S_FALSE);
    EXPECT_FALSE(files);
    EXPECT_FALSE(store);

    // The storage is made while the site answers; then the site's host
    // leads to a port where nobody listens, and the connection check fails.
    ComRef<iVQWebMetadataStorageBase> storage;
    ASSERT_EQ(GetWebMetadataStorage(kUrl, storage.out()), S_OK);
    map_.reset();
    map_ = std::make_unique<vyntest::ScopedQtHttpHostMap>("test", ClosedPort());
    EXPECT_EQ(ConnectWebMetadataStorage(kUrl, 5000, &status, files.out(), store.out()), 0);
    EXPECT_TRUE(FAILED(status)) << std::hex << status;
    EXPECT_FALSE(files);
    EXPECT_FALSE(store);
    EXPECT_EQ(WebMetadataStorageCacheCount(), 1u);

    map_.reset();
    map_ = std::make_unique<vyntest::ScopedQtHttpHostMap>("test", server_->port());
    EXPECT_EQ(ConnectWebMetadataStorage(kUrl, 5000, &status, files.out(), store.out()), 1);
    EXPECT_EQ(status, S_OK);
    ASSERT_TRUE(files);
    ASSERT_TRUE(store);
    EXPECT_EQ(Base(files.get()), Cached(kUrl));
    EXPECT_EQ(Base(store.get()), Cached(kUrl));
    // Connected once: later calls ask nothing of the site.
    ForgetRequests();
    EXPECT_EQ(ConnectWebMetadataStorage(kUrl, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(SiteRequests().empty());
}

} // namespace
