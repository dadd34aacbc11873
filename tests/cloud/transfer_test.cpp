// The transfer and modification operations of the cloud drive client against
// the python mock site (tests/cloud/cloud_service.py with
// cloud_transfer_routes.py) over TLS: uploads checked by the mock against the
// Content-Range grammar and reassembled there (its hashlib sha256 compared
// with sha256sum of the source), the repetitions, restarts and the session
// cancel; downloads into memory and into files (whole, or no file at all);
// copies with their monitor, moves and renames onto taken names, folders and
// deletes. Request bodies are read back by the mock's json.loads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/clouddrive.h"
#include "cloud/cloudrecords.h"
#include "cloud/internal/clouddriveimpl.h"
#include "net/jsonitem.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/cloud/cloud_world.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/text.h"

namespace {

using vyntest::Narrow;
using vyntest::RecordedRequest;
using vyntest::Wide;

// 0x500000 is 5242880 bytes, and every Content-Range asserted below follows from it. For example,
// a source of kChunk + 1 = 5242881 bytes splits into bytes 0-5242879 and the single byte
// 5242880-5242880.
constexpr uint32_t kChunk = 0x500000;
// The status CopyItem returns when the monitor reports a failure other than the two it maps itself
// (nameAlreadyExists and itemNotFound).
constexpr HRESULT kCopyFailed = static_cast<HRESULT>(0x807A0088u);

// The mock's content pattern (cloud_transfer_routes.py content_bytes).
std::string Pattern(size_t size) {
    // Byte i is ((i mod 4096) * 7 + 3) mod 256, so the content repeats every 4096 bytes. For
    // example, i = 0 gives 3, i = 37 gives 262 mod 256 = 6, and i = 4096 gives 3 again. It must
    // match the mock's content byte for byte, because downloads are compared against it whole.
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(((i % 4096) * 7 + 3) % 256);
    return data;
}

// The names in a directory.
std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    // A folder that cannot be opened reads as empty, so a missing downloads folder counts as "no
    // files left".
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    // The entries come in readdir order, which is unsorted, so callers only count them or take the
    // single one.
    while (const dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

// The object behind an interface of the client.
CAPIMSSPV2* ImplOf(IUnknown* client) {
    void* object = nullptr;
    // The result of a query with an empty IID is treated as the implementation object itself, and
    // the test expects S_OK.
    EXPECT_EQ(client->QueryInterface(IID{}, &object), S_OK);
    auto* impl = static_cast<CAPIMSSPV2*>(object);
    // This drops the reference the query added, through the internal root's own Release. The
    // caller gets a pointer it does not own, valid only while the client interface keeps the
    // object alive.
    impl->CVQInternalComRootTpl<CAPIMSSPV2>::Release();
    return impl;
}

// What reached the result callback.
struct Delivered {
    // calls counts every callback. The other fields hold only what the last callback delivered.
    int calls = 0;
    uint32_t kind = 0;
    uint32_t count = 0;
    std::wstring name, webUrl;
    std::string payload;
};

// ASSERT_EQ in a void function only returns early. If GetItems fails, the test is marked failed
// and count, name, webUrl and payload stay unfilled. Only the first item's name and webUrl are
// kept.
void Collect(void* slot, iVQCloudRequestResult* result) {
    auto* d = static_cast<Delivered*>(slot);
    ++d->calls;
    d->kind = result->GetKind();
    CloudItem** items = nullptr;
    ASSERT_EQ(result->GetItems(&d->count, &items), S_OK);
    if (d->count > 0) {
        if (items[0]->name != nullptr)
            d->name = items[0]->name;
        if (items[0]->webUrl != nullptr)
            d->webUrl = items[0]->webUrl;
        // The array is freed with the count it came with, and only when that count is non-zero.
        FreeCloudItemArray(items, d->count);
    }
    CountedString payload = nullptr;
    if (SUCCEEDED(result->GetPayload(&payload)) && payload != nullptr) {
        // The copy goes by byte length rather than up to a terminator, so zero bytes in the
        // pattern content survive into the payload.
        d->payload.assign(reinterpret_cast<const char*>(payload), CountedStringByteLen(payload));
        CountedStringFree(payload);
    }
}

// For the replacing moves and copies, whose user data is the replace target:
// what reached the callback goes to one place of its own.
Delivered g_aside;
// The slot argument is the replace target, so it is ignored.
void CollectAside(void*, iVQCloudRequestResult* result) {
    Collect(&g_aside, result);
}

// Receives upload progress.
class Progress : public iVQCloudProgress {
public:
    // The object lives on the test's stack. Reference counting is a no-op that always reports 1
    // and never frees, and every other interface is refused.
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    // Each (done, total) pair is kept in call order, so whole sequences can be compared with
    // EXPECT_EQ.
    void OnProgress(uint64_t done, uint64_t total) override { calls.push_back({done, total}); }
    std::vector<std::pair<uint64_t, uint64_t>> calls;
};

// The fixture builds a ready client and its file interface for each test. Its statics let the
// static Sleep hook reach the running fixture and count the copy monitor's pauses.
class CloudTransfer : public vyntest::CloudWorld {
protected:
    void SetUp() override {
        CloudWorld::SetUp();
        // When the base setup skipped or failed, no client is made and the test body sees a skip
        // or failure.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The temporary names of the client (CreateTempFile) and its private
        // folder stay inside this test's directory.
        env_.Set("TMP", dir_.path().c_str());
        // A log left behind by an earlier test would add events to this test's counts.
        std::remove(work_->file("transfers.jsonl").c_str());
        // current_ is set before the hook is installed, so Sleep never dereferences a null
        // fixture.
        current_ = this;
        sleeps_ = 0;
        SetCloudSleepForTesting(&Sleep);
        // An ASSERT here ends SetUp, so a test never runs with a null file_.
        client_ = MakeClient();
        ASSERT_EQ(client_->QueryInterface(IID_iVQCloudFile, reinterpret_cast<void**>(file_.out())),
                  S_OK);
    }
    void TearDown() override {
        // The hook is removed before current_ is cleared, the reverse of SetUp, so no pause can
        // reach a fixture that is gone.
        SetCloudSleepForTesting(nullptr);
        current_ = nullptr;
        CloudWorld::TearDown();
    }

    // The copy monitor's pause: no real wait, the shared clock moves on.
    static void Sleep(uint32_t milliseconds) {
        // The clock is in seconds. A nonzero step_ moves it by step_; otherwise the milliseconds
        // are rounded up to whole seconds, so 1500 gives 2, 1 gives 1 and 0 gives 0. sleeps_
        // counts one per pause, which is one per monitor poll.
        ++sleeps_;
        current_->SetNow(current_->Now() + (step_ != 0 ? step_ : (milliseconds + 999) / 1000));
    }

    // The scenario member "transfer" with a new run id.
    void Transfer(const std::string& members) {
        // Clearing the log makes Events see only this run. The run id joins a counter that is
        // never reset with the test name, e.g. {"run":"3-CopyMonitorOutcomes","copy":["failed"]},
        // so no two runs in a process share an id.
        std::remove(work_->file("transfers.jsonl").c_str());
        Plan("transfer", "{\"run\":\"" + std::to_string(++run_) + "-" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                             "\"" + (members.empty() ? "" : "," + members) + "}");
    }

    // The mock's transfer log, events of one kind.
    std::vector<RecordedRequest> Events(const std::string& event) const {
        // With no log yet, the answer is empty rather than a read error. Events keep the log's
        // order.
        std::vector<RecordedRequest> list;
        if (!std::ifstream(work_->file("transfers.jsonl")).good())
            return list;
        for (auto& e : vyntest::ReadRecordedRequests(work_->file("transfers.jsonl")))
            if (e.Text(L"event") == event)
                list.push_back(std::move(e));
        return list;
    }

    // A member of a JSON request body as the mock received it.
    static std::string BodyMember(const RecordedRequest& request, const WCHAR* path1,
                                  const WCHAR* path2 = nullptr) {
        // "<absent>" covers both a body that does not parse and a member missing at either level.
        // "<not a string>" covers a member whose value GetString leaves null.
        const std::string text = request.Text(L"body");
        ComRef<iVQJSONItem> json, child, inner;
        if (FAILED(ParseJson(text.c_str(), static_cast<uint32_t>(text.size()), json.out())) ||
            FAILED(json->GetChild(path1, child.out(), FALSE)))
            return "<absent>";
        iVQJSONItem* node = child.get();
        if (path2 != nullptr) {
            if (FAILED(child->GetChild(path2, inner.out(), FALSE)))
                return "<absent>";
            node = inner.get();
        }
        WCHAR* value = nullptr;
        // The status is not checked. A non-string node leaves value null, which turns into "<not a
        // string>" below.
        node->GetString(&value);
        // HeapText frees the returned string on every return path after this point.
        HeapText hold(value);
        return value != nullptr ? Narrow(value) : "<not a string>";
    }

    // Requests to /_api/contextinfo are left out, so the counts cover only the writes the
    // operation itself sends.
    std::vector<RecordedRequest> SiteWrites(const std::string& method) const {
        std::vector<RecordedRequest> list;
        for (auto& r : SiteRequests())
            if (r.Text(L"method") == method && r.Text(L"path") != "/_api/contextinfo")
                list.push_back(std::move(r));
        return list;
    }

    // The pointer is non-owning and is fetched fresh on each call.
    CAPIMSSPV2* Impl() { return ImplOf(file_.get()); }

    std::string Sha256Sum(const std::string& path) {
        const vyntest::ProcessResult result = vyntest::RunProgram({"sha256sum", path});
        EXPECT_EQ(result.exitCode, 0);
        // sha256sum prints 64 hex digits, then the file name. The digits alone are compared with
        // the mock's sha256 of the reassembled upload.
        return result.output.substr(0, 64);
    }

    // current_ is the running fixture, used by the static Sleep hook.
    static CloudTransfer* current_;
    // sleeps_ counts pauses since it was last reset.
    static int sleeps_;
    // step_ is a fixed advance in seconds per pause; 0 selects the round-up rule.
    static uint64_t step_;
    // run_ is the counter behind the unique run ids.
    static int run_;
    vyntest::ScopedEnv env_;
    ComRef<iVQCloudDrive> client_;
    ComRef<iVQCloudFile> file_;
};

CloudTransfer* CloudTransfer::current_ = nullptr;
int CloudTransfer::sleeps_ = 0;
uint64_t CloudTransfer::step_ = 0;
int CloudTransfer::run_ = 0;

// The folder address used by most operations; the mock logs its item as "I-DOCS".
const WCHAR kDocs[] = L"/drives/D1/items/I-DOCS";

// ---- Uploads ----

// A source one byte longer than a chunk goes in two PUTs whose ranges follow
// RFC 7233, and the mock's reassembly equals the source byte for byte; from
// a file and from a buffer.
TEST_F(CloudTransfer, UploadInChunksReassemblesTheSource) {
    if (!vyntest::HaveProgram("sha256sum"))
        GTEST_SKIP() << "sha256sum is not installed";
    // The size is 5242881, one byte past the chunk. Pattern would put 3 at offset 5242880, since
    // 5242880 mod 4096 = 0. Setting it to 'Z' makes the second chunk's only byte distinct, so a
    // misplaced or dropped last byte changes the hash.
    const uint64_t size = kChunk + 1;
    std::string data = Pattern(size);
    data[kChunk] = 'Z';
    const std::string path = dir_.write("source.bin", data);
    const std::string expected = Sha256Sum(path);

    // Each source gets its own run and a cleared request record, so the counts below describe one
    // upload only.
    for (const bool fromFile : {true, false}) {
        SCOPED_TRACE(fromFile ? "file" : "buffer");
        Transfer("");
        ForgetRequests();
        Progress progress;
        Delivered delivered;
        // The buffer is built even on the file path, and it is freed right after the call in both
        // branches.
        CountedString counted = CountedStringAllocBytes(data.data(), data.size());
        ASSERT_NE(counted, nullptr);
        const HRESULT hr = fromFile
                               ? file_->UploadFile(Wide(path).c_str(), kDocs, L"Big file.bin",
                                                   FALSE, &Collect, nullptr, &delivered, &progress)
                               : file_->UploadData(counted, kDocs, L"Big file.bin", FALSE, &Collect,
                                                   nullptr, &delivered, &progress);
        CountedStringFree(counted);
        ASSERT_EQ(hr, S_OK);

        const auto chunks = Events("chunk");
        ASSERT_EQ(chunks.size(), 2u);
        // The first PUT covers 0 to kChunk - 1 = 5242879 of 5242881 bytes, which is 5242880 bytes.
        // The second covers the single remaining byte 5242880.
        EXPECT_EQ(chunks[0].Text(L"range"), "bytes 0-5242879/5242881");
        EXPECT_EQ(chunks[0].Text(L"length"), "5242880");
        EXPECT_EQ(chunks[1].Text(L"range"), "bytes 5242880-5242880/5242881");
        for (const auto& chunk : chunks)
            EXPECT_EQ(chunk.Text(L"verdict"), "ok");
        const auto complete = Events("complete");
        ASSERT_EQ(complete.size(), 1u);
        EXPECT_EQ(complete[0].Text(L"sha256"), expected);
        EXPECT_EQ(complete[0].Text(L"name"), "Big file.bin");
        EXPECT_EQ(complete[0].Text(L"folder"), "I-DOCS");
        EXPECT_TRUE(Events("cancel").empty());

        // Progress is reported once before any chunk and once after each chunk: 0, then 5242880,
        // then 5242881. The total is always the source size.
        const std::vector<std::pair<uint64_t, uint64_t>> calls = {
            {0, size}, {kChunk, size}, {size, size}};
        EXPECT_EQ(progress.calls, calls);
        EXPECT_EQ(delivered.calls, 1);
        // 13 is the result kind both upload paths deliver, here and in the empty upload.
        EXPECT_EQ(delivered.kind, 13u);
        EXPECT_EQ(delivered.name, L"Big file.bin");

        const auto posts = SiteWrites("POST");
        ASSERT_EQ(posts.size(), 1u);
        // The session is made under the target folder with the name percent-encoded, so the space
        // becomes %20.
        EXPECT_EQ(posts[0].Text(L"path"),
                  "/_api/v2.0/drives/D1/items/I-DOCS:/Big%20file.bin:/createUploadSession");
        // With replace FALSE, the session body's item asks for conflictBehavior "fail".
        EXPECT_EQ(BodyMember(posts[0], L"item", L"@name.conflictBehavior"), "fail");
        // The upload state is back to 0 after every upload, here on success and in the next tests
        // after failures too.
        EXPECT_EQ(Impl()->m_uploadState, 0u);
    }
}

// An empty source is one PUT to the content URL, without a session.
TEST_F(CloudTransfer, EmptyUploadIsOnePutWithoutSession) {
    // One run and one empty buffer serve both calls, so both land in the same log.
    Transfer("");
    CountedString empty = CountedStringAllocBytes(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    Delivered delivered;
    // FALSE then TRUE, which maps to the conflictBehavior queries fail and replace, in that order.
    for (const BOOL replace : {FALSE, TRUE}) {
        EXPECT_EQ(file_->UploadData(empty, kDocs, L"empty.txt", replace, &Collect, nullptr,
                                    &delivered, nullptr),
                  S_OK);
    }
    CountedStringFree(empty);
    const auto small = Events("small");
    ASSERT_EQ(small.size(), 2u);
    EXPECT_EQ(small[0].Text(L"query"), "@microsoft.graph.conflictBehavior=fail");
    EXPECT_EQ(small[1].Text(L"query"), "@microsoft.graph.conflictBehavior=replace");
    EXPECT_EQ(small[0].Text(L"length"), "0");
    EXPECT_TRUE(Events("chunk").empty());
    for (const auto& post : SiteWrites("POST"))
        EXPECT_EQ(post.Text(L"path").find("createUploadSession"), std::string::npos);
    // delivered accumulates across both calls, so it ends at two.
    EXPECT_EQ(delivered.calls, 2);
    EXPECT_EQ(delivered.kind, 13u);
}

// Failed chunks: a busy server gets the same chunk again, a lost session
// starts the upload over on a new session, two repetitions in all; what ends
// an upload after its session exists cancels the session.
TEST_F(CloudTransfer, ChunkFailuresRepeatRestartOrEnd) {
    if (!vyntest::HaveProgram("sha256sum"))
        GTEST_SKIP() << "sha256sum is not installed";
    // 2 * 5242880 + 10 = 10485770 bytes gives three PUTs, r0 to r2, of 5242880, 5242880 and 10
    // bytes.
    const uint64_t size = 2 * kChunk + 10;
    const std::string path = dir_.write("three.bin", Pattern(size));
    const std::string expected = Sha256Sum(path);
    struct Case {
        const char* name;
        // chunks maps the ordinal of a PUT, counted from 1 across the whole run including repeats
        // and restarts, to the failure the mock answers. For example, {"2":503} fails the second
        // PUT, so r1 is sent twice.
        const char* chunks;
        HRESULT status;
        std::vector<std::string> ranges; // first bytes of the PUTs, in order
        size_t sessions;
        std::vector<uint64_t> progress; // the bytes reported, in order (a new session
                                        // reports where the lost one stood)
    };
    const std::string r0 = "bytes 0-5242879/10485770";
    const std::string r1 = "bytes 5242880-10485759/10485770";
    const std::string r2 = "bytes 10485760-10485769/10485770";
    const uint64_t t = size, c1 = kChunk, c2 = 2 * kChunk;
    // The runs show two failed PUTs are tolerated and a third ends the upload, counted across
    // restarts. A 404 starts a new session from byte 0, reporting where the lost session stood. A
    // "range" answer ends at once, without a repeat.
    const Case cases[] = {
        {"503 once", R"({"2":503})", S_OK, {r0, r1, r1, r2}, 1, {0, c1, c2, t}},
        {"502 then 504", R"({"1":502,"2":504})", S_OK, {r0, r0, r0, r1, r2}, 1, {0, c1, c2, t}},
        {"503 three times",
         R"({"1":503,"2":503,"3":503})",
         static_cast<HRESULT>(0x80770503u),
         {r0, r0, r0},
         1,
         {0}},
        {"404 restarts, one more repetition",
         R"({"2":404,"4":500})",
         S_OK,
         {r0, r1, r0, r1, r1, r2},
         2,
         {0, c1, c1, c1, c2, t}},
        {"404 restarts, the third failure ends",
         R"({"2":404,"4":500,"5":503})",
         static_cast<HRESULT>(0x80770503u),
         {r0, r1, r0, r1, r1},
         2,
         {0, c1, c1, c1}},
        {"404 twice, then a third",
         R"({"1":404,"2":404,"3":404})",
         E_NOTFOUND,
         {r0, r0, r0},
         3,
         {0, 0, 0}},
        {"a wrong range is not repeated",
         R"({"2":"range"})",
         static_cast<HRESULT>(0x80770416u),
         {r0, r1},
         1,
         {0, c1}},
        {"500 then a wrong range",
         R"({"1":500,"2":"range"})",
         static_cast<HRESULT>(0x80770416u),
         {r0, r0},
         1,
         {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is its own run, so PUT ordinals restart at 1.
        Transfer(std::string("\"chunks\":") + c.chunks);
        ForgetRequests();
        Progress progress;
        Delivered delivered;
        EXPECT_EQ(file_->UploadFile(Wide(path).c_str(), kDocs, L"three.bin", FALSE, &Collect,
                                    nullptr, &delivered, &progress),
                  c.status);
        std::vector<std::string> ranges;
        for (const auto& chunk : Events("chunk")) {
            ranges.push_back(chunk.Text(L"range"));
            // Each PUT, including those answered with a forced failure, carries a Content-Range
            // the mock found well-formed.
            EXPECT_EQ(chunk.Text(L"verdict"), "ok");
        }
        EXPECT_EQ(ranges, c.ranges);
        size_t sessions = 0;
        for (const auto& post : SiteWrites("POST"))
            sessions += post.Text(L"path").find("createUploadSession") != std::string::npos;
        EXPECT_EQ(sessions, c.sessions);
        std::vector<uint64_t> reported;
        for (const auto& call : progress.calls) {
            reported.push_back(call.first);
            // Each progress call carries the full size as its total, also after a restart.
            EXPECT_EQ(call.second, size);
        }
        EXPECT_EQ(reported, c.progress);
        const auto complete = Events("complete");
        const auto cancels = Events("cancel");
        if (c.status == S_OK) {
            ASSERT_EQ(complete.size(), 1u);
            EXPECT_EQ(complete[0].Text(L"sha256"), expected);
            EXPECT_TRUE(cancels.empty());
            EXPECT_EQ(delivered.calls, 1);
        } else {
            EXPECT_TRUE(complete.empty());
            ASSERT_EQ(cancels.size(), 1u);
            const auto deletes = SiteWrites("DELETE");
            ASSERT_EQ(deletes.size(), 1u);
            EXPECT_EQ(deletes[0].Text(L"path").rfind("/_api/v2.0/uploads/S", 0), 0u);
            EXPECT_EQ(deletes[0].Text(L"verdict"), "ok");
            // A failed upload never calls the result callback.
            EXPECT_EQ(delivered.calls, 0);
        }
        EXPECT_EQ(Impl()->m_uploadState, 0u);
    }
}

// Names and places an upload refuses, and a taken name with and without
// replace.
TEST_F(CloudTransfer, UploadRefusalsAndConflicts) {
    // The mock's I-DOCS folder already holds "taken.txt".
    Transfer(R"("names":{"I-DOCS":["taken.txt"]})");
    CountedString data = CountedStringAllocBytes("abc", 3);
    ASSERT_NE(data, nullptr);
    struct Case {
        const WCHAR* folder;
        const WCHAR* name;
        BOOL replace;
        HRESULT status;
    };
    // ':' and '%' are refused with 0x807A0653u and "items" with E_INVALID_NAME, all before any
    // request. An unknown folder and a taken name come back from the site. The name with a quote,
    // a comma and an ampersand must pass through the JSON body and the URL intact.
    const Case cases[] = {
        {kDocs, L"a:b.txt", FALSE, static_cast<HRESULT>(0x807A0653u)},
        {kDocs, L"a%b.txt", FALSE, static_cast<HRESULT>(0x807A0653u)},
        {kDocs, L"items", FALSE, E_INVALID_NAME},
        {L"/drives/D1/items/I-NOPE", L"x.txt", FALSE, E_NOTFOUND},
        {kDocs, L"taken.txt", FALSE, E_FILE_EXISTS},
        {kDocs, L"taken.txt", TRUE, S_OK},
        {kDocs, L"x\", \"y & z.txt", FALSE, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        ForgetRequests();
        EXPECT_EQ(file_->UploadData(data, c.folder, c.name, c.replace, nullptr, nullptr, nullptr,
                                    nullptr),
                  c.status);
        const auto posts = SiteWrites("POST");
        // Names refused locally send nothing at all, not even the contextinfo request that
        // SiteWrites leaves out.
        if (c.status == static_cast<HRESULT>(0x807A0653u) || c.status == E_INVALID_NAME) {
            EXPECT_TRUE(SiteRequests().empty());
        }
        // Every accepted upload makes one session whose conflictBehavior follows replace.
        if (c.status == S_OK) {
            ASSERT_EQ(posts.size(), 1u);
            EXPECT_EQ(BodyMember(posts[0], L"item", L"@name.conflictBehavior"),
                      c.replace ? "replace" : "fail");
        }
    }
    // Only the two S_OK cases complete, so complete[1] is the one with the quoted name.
    const auto complete = Events("complete");
    ASSERT_EQ(complete.size(), 2u);
    EXPECT_EQ(complete[1].Text(L"name"), "x\", \"y & z.txt");
    // A missing local source fails with E_FILE_NOT_FOUND. Null callback, user data and progress
    // are accepted throughout this test.
    EXPECT_EQ(file_->UploadFile(Wide(dir_.file("missing.bin")).c_str(), kDocs, L"m.bin", FALSE,
                                nullptr, nullptr, nullptr, nullptr),
              E_FILE_NOT_FOUND);
    EXPECT_EQ(Impl()->m_uploadState, 0u);
    CountedStringFree(data);
}

// ---- Downloads ----

// Into memory and into a file, directly and through the download URL when
// the direct answer is cut short; a download cut short both times fails with
// the transport's status and leaves no file.
TEST_F(CloudTransfer, DownloadsAreWholeOrNothing) {
    // 3000017 bytes, the size the scenario below gives the mock's three items. The cut items are
    // cut after 1000000 bytes: I-CUT1 on the direct answer only, I-CUT2 on the download URL as
    // well.
    const size_t size = 3 * 1000 * 1000 + 17;
    const std::string expected = Pattern(size);
    Transfer(R"("content":{"I-WHOLE":{"size":3000017},"I-CUT1":{"size":3000017,"cut":1000000},)"
             R"("I-CUT2":{"size":3000017,"cut":1000000,"cut_again":true}})");
    const std::string folder = dir_.path() + "/downloads";
    // mkdir must create the folder, so it starts empty and every file found later came from a
    // download.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(file_->SetDownloadFolder(Wide(folder).c_str()), S_OK);

    struct Case {
        const WCHAR* item;
        HRESULT status;
        // 1 when the direct answer is whole, 2 when it is cut and the download URL is fetched as
        // well.
        size_t contentRequests; // GETs of ".../content" and of the download URL
    };
    const Case cases[] = {
        {L"/drives/D1/items/I-WHOLE", S_OK, 1},
        {L"/drives/D1/items/I-CUT1", S_OK, 2},
        {L"/drives/D1/items/I-CUT2", static_cast<HRESULT>(0x807A0660u), 2},
    };
    for (const Case& c : cases) {
        for (const bool toFile : {false, true}) {
            SCOPED_TRACE(Narrow(c.item) + (toFile ? " to a file" : " to memory"));
            // Each iteration is re-planned, so every case starts with a fresh run and an empty
            // log.
            Transfer(R"("content":{"I-WHOLE":{"size":3000017},"I-CUT1":{"size":3000017,)"
                     R"("cut":1000000},"I-CUT2":{"size":3000017,"cut":1000000,"cut_again":true}})");
            ForgetRequests();
            Delivered delivered;
            const HRESULT hr =
                toFile
                    ? file_->DownloadToFile(c.item, 7, 9, &Collect, nullptr, &delivered, nullptr)
                    : file_->DownloadToMemory(c.item, 7, 9, &Collect, nullptr, &delivered, nullptr);
            EXPECT_EQ(hr, c.status);
            // The transfer values reach the request object unchanged.
            const vyntest::QtHttpRequestRecord* record =
                vyntest::QtHttpRequestRecordOf(Impl()->m_request);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->window1, 7u);
            EXPECT_EQ(record->window2, 9u);
            size_t transfers = 0;
            for (const auto& r : SiteRequests()) {
                const std::string p = r.Text(L"path");
                // A path counts once if it holds either "/content" or "/download/".
                transfers += p.find("/content") != std::string::npos ||
                             p.find("/download/") != std::string::npos;
            }
            EXPECT_EQ(transfers, c.contentRequests);
            std::vector<std::string> left;
            for (const auto& name : ListDir(folder))
                left.push_back(name);
            // A failed download calls no callback and leaves the folder empty, whether it went to
            // memory or to a file.
            if (c.status != S_OK) {
                EXPECT_EQ(delivered.calls, 0);
                EXPECT_TRUE(left.empty()) << left.size() << " files left";
                continue;
            }
            ASSERT_EQ(delivered.calls, 1);
            // 11 is the kind both download paths deliver.
            EXPECT_EQ(delivered.kind, 11u);
            if (!toFile) {
                // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing two 3 MB
                // strings.
                EXPECT_TRUE(delivered.payload == expected);
                EXPECT_TRUE(left.empty());
                continue;
            }
            ASSERT_EQ(left.size(), 1u);
            // For a file download, the first item's webUrl carries the local path, which must be
            // the folder's only entry.
            const std::string local = Narrow(delivered.webUrl.c_str());
            EXPECT_EQ(local, folder + "/" + left[0]);
            std::ifstream in(local, std::ios::binary);
            const std::string got((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
            EXPECT_TRUE(got == expected) << got.size() << " bytes";
            struct stat info = {};
            ASSERT_EQ(stat(local.c_str(), &info), 0);
            // The file is readable and writable by its owner only.
            EXPECT_EQ(info.st_mode & 0777, 0600u);
            // The file is removed so the next case starts again with an empty folder.
            std::remove(local.c_str());
        }
    }
}

// Without a download folder the file is made in the user's private
// temporary folder (0700), never at a name taken from the shared one.
TEST_F(CloudTransfer, DownloadFileGoesToThePrivateFolder) {
    Transfer(R"("content":{"I-WHOLE":{"size":1000}})");
    Delivered delivered;
    ASSERT_EQ(file_->DownloadToFile(L"/drives/D1/items/I-WHOLE", 0, 0, &Collect, nullptr,
                                    &delivered, nullptr),
              S_OK);
    const std::string local = Narrow(delivered.webUrl.c_str());
    // The parent is the folder the client chose, taken from the last '/' of the delivered path.
    const std::string parent = local.substr(0, local.rfind('/'));
    // The file lies under the test directory because SetUp points TMP there, but in a subfolder of
    // it, not directly in it.
    EXPECT_EQ(local.rfind(dir_.path() + "/", 0), 0u) << local;
    EXPECT_NE(parent, dir_.path());
    struct stat info = {};
    ASSERT_EQ(stat(parent.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // lstat does not follow links, so a symbolic link at that name fails S_ISREG.
    ASSERT_EQ(lstat(local.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // All 1000 bytes are on disk.
    EXPECT_EQ(info.st_size, 1000);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// ---- Copies ----

TEST_F(CloudTransfer, CopyMonitorOutcomes) {
    struct Case {
        // copy lists the monitor's answers in order; with none, the site sends no Location and the
        // client does not poll.
        const char* copy; // the monitor's answers; null: no Location
        HRESULT status;
        int polls;
    };
    // nameAlreadyExists maps to E_FILE_EXISTS and itemNotFound to E_NOTFOUND. Any other failure,
    // with or without a reason, maps to kCopyFailed.
    const Case cases[] = {
        {nullptr, S_OK, 0},
        {R"(["completed"])", S_OK, 1},
        {R"(["notStarted","inProgress","inProgress","completed"])", S_OK, 4},
        {R"(["inProgress",""])", S_OK, 2},
        {R"(["inProgress","failed:nameAlreadyExists"])", E_FILE_EXISTS, 2},
        {R"(["failed:itemNotFound"])", E_NOTFOUND, 1},
        {R"(["failed:generalException"])", kCopyFailed, 1},
        {R"(["failed"])", kCopyFailed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copy != nullptr ? c.copy : "no Location");
        Transfer(c.copy != nullptr ? std::string("\"copy\":") + c.copy : "");
        ForgetRequests();
        // sleeps_ is reset for each case, since SetUp only resets it once per test.
        sleeps_ = 0;
        Delivered delivered;
        EXPECT_EQ(file_->CopyItem(L"/drives/D1/items/I-A", L"/drives/D1/items/I-SUB",
                                  L"Copy of \"A\".txt", 0, FALSE, &Collect, nullptr, &delivered),
                  c.status);
        // Every monitor GET comes after one pause, so the pauses and the GETs match the number of
        // answers consumed.
        EXPECT_EQ(sleeps_, c.polls);
        int monitorGets = 0;
        for (const auto& r : SiteRequests())
            monitorGets += r.Text(L"path") == "/_api/v2.0/monitor/copy";
        EXPECT_EQ(monitorGets, c.polls);
        const auto copies = Events("copy");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].Text(L"item"), "I-A");
        // The copy asks for an asynchronous answer. The body names the destination folder by drive
        // and item, both taken from its address.
        EXPECT_EQ(copies[0].Text(L"prefer"), "respond-async");
        EXPECT_EQ(BodyMember(copies[0], L"parentReference", L"driveId"), "D1");
        EXPECT_EQ(BodyMember(copies[0], L"parentReference", L"id"), "I-SUB");
        EXPECT_EQ(BodyMember(copies[0], L"name"), "Copy of \"A\".txt");
        // Only a successful copy calls the callback, with kind 7.
        EXPECT_EQ(delivered.calls, c.status == S_OK ? 1 : 0);
        if (c.status == S_OK) {
            EXPECT_EQ(delivered.kind, 7u);
        }
    }
}

// A copy that the site keeps reporting as running holds the client lock only
// for the monitor's limit on the client's clock, then gives up.
TEST_F(CloudTransfer, CopyMonitorGivesUpAfterItsLimit) {
    // The monitor answers "inProgress" on every poll, so only the limit can end the copy.
    Transfer(R"("copy":["inProgress"])");
    step_ = 60; // each pause moves the clock on a minute
    const uint64_t start = Now();
    const HRESULT hr = file_->CopyItem(L"/drives/D1/items/I-A", L"/drives/D1/items/I-SUB",
                                       L"copy.txt", 0, FALSE, nullptr, nullptr, nullptr);
    // step_ is reset right after the call, before any assertion, so later pauses return to the
    // round-up rule.
    step_ = 0;
    EXPECT_EQ(hr, E_TIMEOUT);
    // With 60 s per pause, the pauses equal the limit in minutes, rounded down by the integer
    // division.
    EXPECT_EQ(sleeps_, static_cast<int>(kCopyMonitorLimitMs / 60000));
    // Now is in seconds, so it is scaled to milliseconds to compare with the limit.
    EXPECT_GE((Now() - start) * 1000, kCopyMonitorLimitMs);
    // The lock is free again.
    EXPECT_EQ(file_->IsReady(), S_OK);
}

// With replace, the item holding the name is put aside under a temporary
// name, deleted once the copy is done, and given its name back when the
// copy fails. A target given by its path is resolved once, before the
// rename: after it the path names the new copy, which must not be deleted.
TEST_F(CloudTransfer, CopyReplacingAnItem) {
    // The same target is given once by item id and once by path, and both addresses hold "B.txt".
    for (const WCHAR* address : {L"/drives/D1/items/I-B", L"/drives/D1/root:/Sub/B.txt"}) {
        const CloudReplaceTarget target = {address, L"B.txt"};
        for (const bool succeeds : {true, false}) {
            SCOPED_TRACE(Narrow(address) + (succeeds ? " copy done" : " copy failed"));
            Transfer(succeeds ? R"("copy":["inProgress","completed"])" : R"("copy":["failed"])");
            ForgetRequests();
            EXPECT_EQ(file_->CopyItem(L"/drives/D1/items/I-A", L"/drives/D1/items/I-SUB", L"B.txt",
                                      0, TRUE, nullptr, nullptr,
                                      const_cast<CloudReplaceTarget*>(&target)),
                      succeeds ? S_OK : kCopyFailed);
            const auto patches = Events("patch");
            const auto deletes = Events("delete");
            // On success there is one PATCH, the rename aside. On failure a second PATCH gives the
            // name back.
            ASSERT_EQ(patches.size(), succeeds ? 1u : 2u);
            EXPECT_EQ(patches[0].Text(L"item"), "I-B");
            const std::string temporary = BodyMember(patches[0], L"name");
            // The temporary name begins with "~vq".
            EXPECT_EQ(temporary.rfind("~vq", 0), 0u) << temporary;
            if (succeeds) {
                ASSERT_EQ(deletes.size(), 1u);
                EXPECT_EQ(deletes[0].Text(L"item"), "I-B");
            } else {
                EXPECT_TRUE(deletes.empty());
                EXPECT_EQ(BodyMember(patches[1], L"name"), "B.txt");
            }
            int pathLookups = 0;
            for (const auto& r : SiteRequests())
                pathLookups += r.Text(L"path").find("root:") != std::string::npos;
            // The path form costs exactly one "root:" lookup in each case, made before the rename.
            // The id form costs none.
            EXPECT_EQ(pathLookups, wcsstr(address, L"root:") != nullptr ? 1 : 0);
        }
    }
}

// ---- Moves, renames, folders, deletes ----

TEST_F(CloudTransfer, MoveOntoATakenName) {
    // The target is I-B, which holds "A.txt" in the destination.
    const CloudReplaceTarget target = {L"/drives/D1/items/I-B", L"A.txt"};
    struct Case {
        const char* name;
        BOOL replace;
        bool withTarget;
        // nameFreed decides whether the mock lets I-B give up "A.txt". Without it, the repeated
        // move conflicts again.
        bool nameFreed; // renaming the existing item frees the name
        HRESULT status;
        std::vector<std::string> patched; // items PATCHed, in order
        bool deleted;
    };
    // Without a target, replace behaves like no replace. With one, the sequence is: move I-A,
    // which conflicts; rename I-B aside; move I-A again; then delete I-B on success, or on failure
    // rename I-B back.
    const Case cases[] = {
        {"no replace", FALSE, true, true, E_FILE_EXISTS, {"I-A"}, false},
        {"replace without a target", TRUE, false, true, E_FILE_EXISTS, {"I-A"}, false},
        {"replace", TRUE, true, true, S_OK, {"I-A", "I-B", "I-A"}, true},
        {"replace, the repeat fails",
         TRUE,
         true,
         false,
         E_FILE_EXISTS,
         {"I-A", "I-B", "I-A", "I-B"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // I-SUB already holds "A.txt", and I-A arrives under that same name, so the first move
        // always conflicts.
        Transfer(std::string(R"("names":{"I-SUB":["A.txt"]},"moving":{"I-A":"A.txt"})") +
                 (c.nameFreed ? R"(,"named":{"I-B":"A.txt"})" : ""));
        g_aside = Delivered();
        // delivered is a read-only view of g_aside, so the checks read as in the other tests.
        const Delivered& delivered = g_aside;
        EXPECT_EQ(
            file_->MoveItem(L"/drives/D1/items/I-A", L"/drives/D1/items/I-SUB", 0, c.replace,
                            &CollectAside, nullptr,
                            c.withTarget ? const_cast<CloudReplaceTarget*>(&target) : nullptr),
            c.status);
        std::vector<std::string> patched;
        for (const auto& p : Events("patch"))
            patched.push_back(p.Text(L"item"));
        EXPECT_EQ(patched, c.patched);
        const auto patches = Events("patch");
        // The first PATCH moves I-A by naming the new parent's drive and item.
        EXPECT_EQ(BodyMember(patches[0], L"parentReference", L"id"), "I-SUB");
        EXPECT_EQ(BodyMember(patches[0], L"parentReference", L"driveId"), "D1");
        if (patches.size() == 4) {
            // The fourth PATCH gives I-B its name back.
            EXPECT_EQ(BodyMember(patches[3], L"name"), "A.txt");
        }
        EXPECT_EQ(Events("delete").size(), c.deleted ? 1u : 0u);
        EXPECT_EQ(delivered.calls, c.status == S_OK ? 1 : 0);
        if (c.status == S_OK) {
            EXPECT_EQ(delivered.kind, 8u);
        }
    }
}

TEST_F(CloudTransfer, RenameCreateFolderAndDelete) {
    Transfer(R"("names":{"I-DOCS":["Existing"]})");
    Delivered renamed;
    EXPECT_EQ(
        file_->RenameItem(L"/drives/D1/items/I-A", L"x\", \"y.txt", 0, &Collect, nullptr, &renamed),
        S_OK);
    EXPECT_EQ(renamed.kind, 9u);
    EXPECT_EQ(renamed.name, L"x\", \"y.txt");
    auto patches = Events("patch");
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(BodyMember(patches[0], L"name"), "x\", \"y.txt");

    ForgetRequests();
    // "a:b" is refused with 0x807A0653u and "root" with E_INVALID_NAME, by both RenameItem and
    // CreateFolder, before any request.
    for (const WCHAR* name : {L"a:b", L"root"}) {
        EXPECT_EQ(file_->RenameItem(L"/drives/D1/items/I-A", name, 0, nullptr, nullptr, nullptr),
                  wcscmp(name, L"root") == 0 ? E_INVALID_NAME : static_cast<HRESULT>(0x807A0653u));
        EXPECT_EQ(file_->CreateFolder(kDocs, name, 0, nullptr, nullptr, nullptr),
                  wcscmp(name, L"root") == 0 ? E_INVALID_NAME : static_cast<HRESULT>(0x807A0653u));
    }
    EXPECT_TRUE(SiteRequests().empty());
    // Renaming an unknown item answers E_FILE_NOT_FOUND, while creating in an unknown folder
    // answers E_NOTFOUND, as asserted below.
    EXPECT_EQ(file_->RenameItem(L"/drives/D1/items/I-NOPE", L"n.txt", 0, nullptr, nullptr, nullptr),
              E_FILE_NOT_FOUND);

    Delivered created;
    // The body carries the name, conflictBehavior "fail" and an empty "folder" object, and the
    // callback reports kind 6.
    EXPECT_EQ(file_->CreateFolder(kDocs, L"New \"folder\"", 0, &Collect, nullptr, &created), S_OK);
    EXPECT_EQ(created.kind, 6u);
    const auto creates = Events("create");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].Text(L"folder"), "I-DOCS");
    EXPECT_EQ(BodyMember(creates[0], L"name"), "New \"folder\"");
    EXPECT_EQ(BodyMember(creates[0], L"@name.conflictBehavior"), "fail");
    EXPECT_NE(creates[0].Text(L"body").find("\"folder\":{}"), std::string::npos);
    EXPECT_EQ(file_->CreateFolder(kDocs, L"Existing", 0, nullptr, nullptr, nullptr), E_FILE_EXISTS);
    EXPECT_EQ(file_->CreateFolder(L"/drives/D1/items/I-NOPE", L"n", 0, nullptr, nullptr, nullptr),
              E_NOTFOUND);

    Delivered deleted;
    // The DELETE goes to the item's own address under /_api/v2.0, and the callback reports kind
    // 10.
    EXPECT_EQ(file_->DeleteItem(L"/drives/D1/items/I-B", 0, &Collect, nullptr, &deleted), S_OK);
    EXPECT_EQ(deleted.kind, 10u);
    const auto deletes = SiteWrites("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].Text(L"path"), "/_api/v2.0/drives/D1/items/I-B");
    EXPECT_EQ(deletes[0].Text(L"verdict"), "ok");
}

// Every operation answers E_NOT_INITIALIZED before Init and E_INVALIDARG for
// a missing required argument, without a request.
TEST_F(CloudTransfer, NotReadyAndMissingArguments) {
    ComRef<iVQCloudDrive> fresh;
    // The client is made directly and never initialised, unlike the fixture's client from
    // MakeClient.
    ASSERT_EQ(CreateCloudDrive(fresh.out()), S_OK);
    ComRef<iVQCloudFile> idle;
    ASSERT_EQ(fresh->QueryInterface(IID_iVQCloudFile, reinterpret_cast<void**>(idle.out())), S_OK);
    CountedString data = CountedStringAllocBytes("a", 1);
    // The idle client is given the same missing arguments, yet still answers E_NOT_INITIALIZED, so
    // readiness is checked before the arguments.
    for (iVQCloudFile* f : {idle.get(), file_.get()}) {
        const bool ready = f == file_.get();
        SCOPED_TRACE(ready ? "ready" : "not ready");
        const HRESULT expected = ready ? E_INVALIDARG : E_NOT_INITIALIZED;
        EXPECT_EQ(f->CreateFolder(nullptr, L"n", 0, nullptr, nullptr, nullptr), expected);
        EXPECT_EQ(f->MoveItem(kDocs, nullptr, 0, FALSE, nullptr, nullptr, nullptr), expected);
        EXPECT_EQ(f->CopyItem(kDocs, kDocs, nullptr, 0, FALSE, nullptr, nullptr, nullptr),
                  expected);
        EXPECT_EQ(f->RenameItem(kDocs, nullptr, 0, nullptr, nullptr, nullptr), expected);
        EXPECT_EQ(f->DeleteItem(nullptr, 0, nullptr, nullptr, nullptr), expected);
        EXPECT_EQ(f->DownloadToMemory(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), expected);
        EXPECT_EQ(f->DownloadToFile(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), expected);
        EXPECT_EQ(f->UploadFile(nullptr, kDocs, L"n", FALSE, nullptr, nullptr, nullptr, nullptr),
                  expected);
        EXPECT_EQ(f->UploadData(data, kDocs, nullptr, FALSE, nullptr, nullptr, nullptr, nullptr),
                  expected);
    }
    CountedStringFree(data);
    // Neither client sends anything for any of these calls.
    EXPECT_TRUE(SiteRequests().empty());
}

} // namespace
