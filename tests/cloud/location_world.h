// The world of the web metadata storage tests: the cloud world's mock site
// with a location folder on the drive "DLOC" (tests/cloud/cloud_location_routes.py)
// whose items, served bytes and times the test lays down, and storages made
// on a signed-in client at that folder.
//
//   class MyTest : public vyntest::LocationWorld {};
//   TEST_F(MyTest, Something) {
//       PlanLocation({Folder("LOC", "Loc", "ROOT-LOC"),
//                     File("K1", "A.KAF", "LOC", "bytes", 1700000000, 1700000100)});
//       ComRef<iVQHttpRequest> request;
//       auto storage = MakeStorage(&request);
//       ...
//       auto events = LocationEvents(); // completed uploads and deletes
//   }
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cloud/webmetadatastorage.h"
#include "tests/cloud/cloud_world.h"
#include "tests/support/scopedenv.h"

namespace vyntest {

// One item of the location drive.
struct LocationItem {
    std::string id;
    std::string name;
    std::string parent; // id of the folder that holds it
    bool folder = false;
    std::string text; // the served bytes, unless path is set
    std::string path; // a file whose bytes are served
    int64_t created = 1700000000;
    int64_t modified = 1700000100;
};

class LocationWorld : public CloudWorld {
protected:
    void SetUp() override;

    // The location folder's id and item address, and the site URL the
    // storages are made for.
    static constexpr const char* kLocationId = "LOC";
    static std::wstring LocationAddress() { return L"/drives/DLOC/items/LOC"; }
    static std::wstring SiteUrl() {
        return L"https://contoso.example/sites/Team/Shared Documents/Loc";
    }

    static LocationItem Folder(const std::string& id, const std::string& name,
                               const std::string& parent);
    static LocationItem File(const std::string& id, const std::string& name,
                             const std::string& parent, const std::string& text,
                             int64_t created = 1700000000, int64_t modified = 1700000100);
    // The location folder "LOC" itself.
    static LocationItem LocationFolder() { return Folder(kLocationId, "Loc", "ROOT-LOC"); }

    // Lays the drive down (forgetting earlier uploads and deletes). gone:
    // folders whose listing answers 404; names: the name an item is listed
    // under instead of its own.
    void PlanLocation(const std::vector<LocationItem>& items,
                      const std::vector<std::string>& gone = {},
                      const std::map<std::string, std::string>& names = {});

    // A new storage initialised on a new signed-in client (whose request
    // object is handed out when asked) at the address, for SiteUrl().
    ComRef<iVQWebMetadataStorageBase> MakeStorage(ComRef<iVQHttpRequest>* request = nullptr,
                                                  const std::wstring& address = LocationAddress(),
                                                  const std::wstring& siteUrl = SiteUrl());

    // The completed uploads and deletes of the drive, in order (members
    // "event", "folder", "name", "id", "size", "sha256", "item").
    std::vector<RecordedRequest> LocationEvents() const;
    void ForgetLocationEvents() const;

    // The private temporary folder of the test (TMP is the test's directory).
    std::string PrivateDir() const;
    // A file of the test's directory holding the text compressed by python's
    // gzip module; its path.
    std::string GzipFile(const std::string& name, const std::string& text) const;

    ScopedEnv env_;
};

// What outside tools say of a local file: sha256sum's digest, and stat's
// access and modification times (seconds) and permission bits (octal text).
std::string Sha256Sum(const std::string& path);
std::string Sha256Text(const std::string& text);
struct StatRecord {
    int64_t accessed = -1;
    int64_t modified = -1;
    std::string mode;
};
StatRecord StatFile(const std::string& path);

// A JSON string literal of the text (ASCII control characters escaped).
std::string JsonQuote(const std::string& text);

} // namespace vyntest
