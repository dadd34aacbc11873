/*
 * Test helpers for the location world. SetUp points TMP at the test's directory and clears
 * recorded events. PlanLocation serialises items, gone folders and name overrides as JSON for the
 * mock's "location" plan. MakeStorage builds and initialises a storage on a fresh client.
 * LocationEvents reads back the events the mock appended to location.jsonl in the work directory.
 * Digest, stat and gzip helpers shell out to outside programs and report non-zero exits as test
 * failures.
 */
#include "tests/cloud/location_world.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "runtime/status.h"
#include "tests/support/process.h"

namespace vyntest {

std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void LocationWorld::SetUp() {
    CloudWorld::SetUp();
    // The environment is left untouched when the base world skipped or failed.
    if (IsSkipped() || HasFatalFailure())
        return;
    // The private temporary folder, and with it every cache directory, stays
    // inside this test's directory.
    env_.Set("TMP", dir_.path().c_str());
    ForgetLocationEvents();
}

void LocationWorld::ForgetLocationEvents() const {
    // A missing file makes remove fail harmlessly, and the result is ignored.
    std::remove(work_->file("location.jsonl").c_str());
}

std::string LocationWorld::PrivateDir() const {
    // For example, uid 1000 under /t gives /t/1000/Tolva.
    return dir_.path() + "/" + std::to_string(getuid()) + "/Tolva";
}

std::string LocationWorld::GzipFile(const std::string& name, const std::string& text) const {
    const std::string path = dir_.file(name);
    // The text goes in on stdin and python writes the compressed bytes to the path.
    const auto result = RunProgram(
        {kPython, "-c",
         "import gzip, sys\nopen(sys.argv[1], 'wb').write(gzip.compress(sys.stdin.buffer.read()))",
         path},
        text);
    EXPECT_EQ(result.exitCode, 0);
    return path;
}

std::string Sha256Sum(const std::string& path) {
    const auto result = RunProgram({"sha256sum", "-b", path});
    EXPECT_EQ(result.exitCode, 0) << path;
    // sha256sum prints the 64 hex digits first, before the file name.
    return result.output.substr(0, 64);
}

std::string Sha256Text(const std::string& text) {
    const auto result = RunProgram({"sha256sum", "-b", "-"}, text);
    EXPECT_EQ(result.exitCode, 0);
    return result.output.substr(0, 64);
}

StatRecord StatFile(const std::string& path) {
    StatRecord record;
    // %X and %Y are access and modification seconds and %a is octal permissions; on a parse
    // failure the fields keep -1 and empty.
    const auto result = RunProgram({"stat", "-c", "%X %Y %a", path});
    EXPECT_EQ(result.exitCode, 0) << path;
    std::istringstream in(result.output);
    in >> record.accessed >> record.modified >> record.mode;
    return record;
}

LocationItem LocationWorld::Folder(const std::string& id, const std::string& name,
                                   const std::string& parent) {
    LocationItem item;
    item.id = id;
    item.name = name;
    item.parent = parent;
    // created and modified keep the struct defaults.
    item.folder = true;
    return item;
}

LocationItem LocationWorld::File(const std::string& id, const std::string& name,
                                 const std::string& parent, const std::string& text,
                                 int64_t created, int64_t modified) {
    LocationItem item;
    item.id = id;
    item.name = name;
    item.parent = parent;
    item.text = text;
    item.created = created;
    item.modified = modified;
    return item;
}

void LocationWorld::PlanLocation(const std::vector<LocationItem>& items,
                                 const std::vector<std::string>& gone,
                                 const std::map<std::string, std::string>& names) {
    std::string json = "{\"items\":[";
    for (size_t i = 0; i < items.size(); ++i) {
        const LocationItem& item = items[i];
        // A comma goes before every element except the first.
        json += i ? "," : "";
        json += "{\"id\":" + JsonQuote(item.id) + ",\"name\":" + JsonQuote(item.name) +
                ",\"parent\":" + JsonQuote(item.parent) +
                ",\"folder\":" + (item.folder ? "true" : "false") +
                ",\"created\":" + std::to_string(item.created) +
                ",\"modified\":" + std::to_string(item.modified);
        // A set path wins, and text is then not sent at all.
        if (!item.path.empty())
            json += ",\"path\":" + JsonQuote(item.path);
        else
            json += ",\"text\":" + JsonQuote(item.text);
        json += "}";
    }
    json += "],\"gone\":[";
    for (size_t i = 0; i < gone.size(); ++i)
        json += (i ? "," : "") + JsonQuote(gone[i]);
    json += "],\"names\":{";
    bool first = true;
    // std::map iterates in key order, so names appear sorted by item id.
    for (const auto& name : names) {
        json += (first ? "" : ",") + JsonQuote(name.first) + ":" + JsonQuote(name.second);
        first = false;
    }
    json += "}}";
    Plan("location", json);
}

ComRef<iVQWebMetadataStorageBase> LocationWorld::MakeStorage(ComRef<iVQHttpRequest>* request,
                                                             const std::wstring& address,
                                                             const std::wstring& siteUrl) {
    ComRef<iVQHttpRequest> own;
    ComRef<iVQCloudDrive> client = MakeClient(nullptr, &own);
    ComRef<iVQCloudFile> file;
    EXPECT_EQ(client->QueryInterface(IID_iVQCloudFile, reinterpret_cast<void**>(file.out())), S_OK);
    ComRef<iVQWebMetadataStorageBase> storage;
    EXPECT_EQ(CreateWebMetadataStorage(storage.out()), S_OK);
    // Init runs only if both creation and the interface query produced objects; otherwise the
    // possibly null storage is returned uninitialised.
    if (storage && file) {
        EXPECT_EQ(storage->Init(file.get(), own.get(), address.c_str(), siteUrl.c_str()), S_OK);
    }
    // The request object is handed out only after Init has received it.
    if (request != nullptr)
        *request = std::move(own);
    return storage;
}

std::vector<RecordedRequest> LocationWorld::LocationEvents() const {
    std::FILE* probe = std::fopen(work_->file("location.jsonl").c_str(), "r");
    // No file means no event has been recorded yet, so an empty list is returned.
    if (probe == nullptr)
        return {};
    std::fclose(probe);
    return ReadRecordedRequests(work_->file("location.jsonl"));
}

} // namespace vyntest
