// The worker jobs on real containers: a search and its results, the opening of
// a container with its folder model (and of one that cannot be opened), the
// inactivity sealing of modified containers, one of which was closed before
// the job reached it, and every worker deleting itself once its job ended.
#include <QPointer>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "app/BrowserWorker.h"
#include "app/BusyTexts.h"
#include "app/internal/UpdateCheckSeams.h"
#include "browser/AbstractModel.h"
#include "config/registry.h"
#include "runtime/strings.h"
#include "tests/app/tabs_fixture.h"
#include "tests/support/https_server.h"
#include "tests/support/scopedenv.h"
#include "tests/support/trace_capture.h"

namespace apptest {
namespace {

using WorkerTest = AppTest;

// Splits on '\n' only, so a '\r' stays in its line; a trailing newline adds no empty last element,
// two newlines in a row give an empty string, and empty text gives an empty vector.
std::vector<std::wstring> Lines(const std::wstring& text) {
    std::vector<std::wstring> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Starts the worker and runs events until it has finished and been deleted.
void RunToEnd(CBrowserWorker* worker) {
    // The guarded pointer turns null only when the worker object is actually destroyed, so the
    // wait below ends after deleteLater has run, not merely after the thread has stopped.
    QPointer<CBrowserWorker> alive(worker);
    // Connected before start so that a quickly finished job cannot emit finished unseen; the
    // deletion is then delivered through the event loop that WaitWithEvents pumps.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start(QThread::InheritPriority);
    // EXPECT rather than ASSERT, so a worker that never ends is reported and the test still checks
    // what it did receive.
    EXPECT_TRUE(WaitWithEvents([&] { return alive.isNull(); }));
}

TEST_F(WorkerTest, SearchReportsTheMatchesAndHandsOverThePattern) {
    CVynManager* manager = MakeContainer("s.vyn");
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->CreateFolderPath(L"/d"), S_OK);
    ASSERT_EQ(manager->CreateFolderPath(L"/e/f"), S_OK);
    // With the pattern *.txt, g.TXT must match despite its case, while c.doc must not.
    for (const char* item : {"/a.txt", "/d/b.txt", "/d/c.doc", "/e/f/g.TXT"})
        WriteItem(manager, item, "x");
    // A missing input is refused before any job is set.
    struct Case {
        const WCHAR* pattern;
        const WCHAR* folder;
        CVynManager* manager;
    };
    // Each case leaves out exactly one of the three inputs: pattern, folder, then manager.
    for (const Case& c :
         {Case{nullptr, L"/", manager}, Case{L"*", nullptr, manager}, Case{L"*", L"/", nullptr}}) {
        // A worker on the stack that is never started, so nothing here needs deleteLater.
        CBrowserWorker refused;
        EXPECT_EQ(refused.InitSearch(c.pattern, c.folder, c.manager, TRUE), E_INVALIDARG);
        EXPECT_EQ(refused.GetJobKind(), CBrowserWorker::eJobNone);
    }
    auto* worker = new CBrowserWorker();
    ASSERT_EQ(worker->InitSearch(L"*.txt", L"/", manager, TRUE), S_OK);
    // Starts as a failure so that a result signal that never arrives fails the S_OK check.
    HRESULT status = E_FAIL;
    std::vector<std::string> found;
    std::string pattern;
    BOOL refresh = FALSE;
    // With window_ as context the lambda runs on the window's thread, so the locals it writes are
    // touched only while RunToEnd pumps events; the handler takes the pattern and the list and
    // releases them itself, the strings with free and the list with delete.
    QObject::connect(worker, &CBrowserWorker::searchResult, window_.get(),
                     [&](HRESULT hr, WCHAR* search, QList<WCHAR*>* list, BOOL again) {
                         status = hr;
                         pattern = vyntest::Narrow(search);
                         free(search);
                         for (WCHAR* item : *list)
                             found.push_back(vyntest::Narrow(item));
                         FreeWideStrQList(list);
                         delete list;
                         refresh = again;
                     });
    RunToEnd(worker);
    EXPECT_EQ(status, S_OK);
    EXPECT_EQ(pattern, "*.txt");
    // The flag comes back as the TRUE that was given to InitSearch.
    EXPECT_EQ(refresh, TRUE);
    // Without regard to case, a folder's matches before its subfolders'.
    ASSERT_FALSE(found.empty());
    // Only the first entry's place is pinned; the rest are sorted before they are compared, so the
    // order among subfolders is not checked.
    EXPECT_EQ(found[0], "/a.txt");
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"/a.txt", "/d/b.txt", "/e/f/g.TXT"}));
}

TEST_F(WorkerTest, OpeningGivesTheModelOrTheFailureWithWhatItWasGiven) {
    // A null instance is refused before any worker is started.
    EXPECT_EQ(CBrowserWorker().InitOpenContainer(nullptr, 0, CContainerOpenMode::eOpenMail),
              E_INVALIDARG);
    // The container holds one file and one folder, which are the two rows expected at the root.
    const std::string good = MakeClosed("good.vyn", {"/one.txt", "/sub/"});
    // Bytes of a single repeated character, so Init on the path succeeds while the open job fails.
    const std::string damaged = dir_.write("damaged.vyn", std::string(4096, 'D'));
    struct Case {
        std::string path;
        bool opens;
    };
    for (const Case& c : {Case{good, true}, Case{damaged, false}}) {
        SCOPED_TRACE(c.path);
        // The test keeps ownership of the instance; the worker gets only its raw pointer, and the
        // signal must give that same pointer back.
        auto instance = std::make_unique<CContainerInstance>(window_.get());
        ASSERT_EQ(instance->Init(window_.get(), W(c.path).c_str()), S_OK);
        auto* worker = new CBrowserWorker();
        // The index 3 is an arbitrary value that must come back unchanged in the result.
        ASSERT_EQ(worker->InitOpenContainer(instance.get(), 3, CContainerOpenMode::eOpenContainer),
                  S_OK);
        HRESULT status = E_FAIL;
        void* instanceOut = nullptr;
        iAbstractModel* model = nullptr;
        int index = -1;
        // Starts at -1 so that a result that never sets the mode cannot pass by chance.
        int mode = -1;
        std::vector<uint> busy;
        QObject::connect(worker, &CBrowserWorker::processing, window_.get(),
                         [&](uint ids) { busy.push_back(ids); });
        QObject::connect(
            worker, &CBrowserWorker::containerOpeningResult, window_.get(),
            [&](HRESULT hr, void* in, void* m, int i, CContainerOpenMode::eOpenMode om) {
                status = hr;
                instanceOut = in;
                model = static_cast<iAbstractModel*>(m);
                index = i;
                mode = om;
            });
        RunToEnd(worker);
        EXPECT_EQ(instanceOut, instance.get());
        EXPECT_EQ(index, 3);
        EXPECT_EQ(mode, CContainerOpenMode::eOpenContainer);
        if (c.opens) {
            EXPECT_EQ(status, S_OK);
            ASSERT_NE(model, nullptr);
            QAbstractItemModel* qt = nullptr;
            ASSERT_EQ(model->GetModel(&qt), S_OK);
            // The model is built by the worker, yet its Qt model must belong to the window's
            // thread by the time it is handed over.
            EXPECT_EQ(qt->thread(), window_->thread());
            // Fetches until nothing is left, so that rowCount counts every child and not only a
            // first batch.
            while (qt->canFetchMore(QModelIndex()))
                qt->fetchMore(QModelIndex());
            EXPECT_EQ(qt->rowCount(), 2);
            // Exactly one busy notice, and only on success; a failed open emits none.
            EXPECT_EQ(busy, std::vector<uint>{kBusyOpeningContents});
            // The receiver owns the model it was handed and deletes it before the container is
            // closed.
            delete model;
            EXPECT_EQ(instance->Close(), S_OK);
        } else {
            EXPECT_TRUE(FAILED(status));
            EXPECT_EQ(model, nullptr);
            EXPECT_TRUE(busy.empty());
        }
    }
}

TEST_F(WorkerTest, SealingSealsTheModifiedContainersAndPassesOverAClosedOne) {
    // Capture has to begin before the job runs so that the sealing messages are recorded.
    vyntest::ScopedTraceCapture trace;
    ASSERT_EQ(trace.status(), S_OK);
    CVynManager* first = MakeContainer("first.vyn");
    CVynManager* second = MakeContainer("second.vyn");
    CVynManager* third = MakeContainer("third.vyn");
    ASSERT_TRUE(first && second && third);
    // The ids are taken before the second container is unregistered, because afterwards its
    // manager can no longer be used.
    const GUID ids[] = {IdOf(first), IdOf(second), IdOf(third)};
    // Only the first and third containers get an item, so these two are the modified ones the job
    // must seal.
    WriteItem(first, "/1.txt", "one");
    WriteItem(third, "/3.txt", "three");
    BOOL modified = FALSE;
    ASSERT_EQ(first->IsModified(&modified), S_OK);
    ASSERT_TRUE(modified);
    WCHAR* firstPath = nullptr;
    WCHAR* thirdPath = nullptr;
    ASSERT_EQ(first->GetContainerPath(&firstPath, TRUE), S_OK);
    ASSERT_EQ(third->GetContainerPath(&thirdPath, TRUE), S_OK);
    // The second path is missing on purpose: each sealed container logs a start line and a finish
    // line, and they must come in order.
    const std::wstring expected =
        std::wstring(L"Starting inactivity sealing of container : ") + firstPath + L"\n" +
        L"Finished inactivity sealing of container : " + firstPath + L"\n" +
        L"Starting inactivity sealing of container : " + thirdPath + L"\n" +
        L"Finished inactivity sealing of container : " + thirdPath + L"\n";
    free(firstPath);
    free(thirdPath);
    // The second container closes before the job reaches it.
    CVynManagerHandler::Instance()->UnregisterManager(&ids[1]);
    auto* worker = new CBrowserWorker();
    // The id array is allocated with malloc and is not freed here; it is handed to the worker
    // together with its count of 3.
    auto* copy = static_cast<GUID*>(malloc(sizeof ids));
    memcpy(copy, ids, sizeof ids);
    ASSERT_EQ(worker->InitSealContainers(copy, 3), S_OK);
    HRESULT status = E_FAIL;
    std::vector<uint> busy;
    QObject::connect(worker, &CBrowserWorker::processing, window_.get(),
                     [&](uint text) { busy.push_back(text); });
    QObject::connect(worker, &CBrowserWorker::containersSealResult, window_.get(),
                     [&](HRESULT hr) { status = hr; });
    RunToEnd(worker);
    EXPECT_EQ(status, S_OK);
    // One busy notice for the whole job, not one for each container.
    EXPECT_EQ(busy, std::vector<uint>{kBusySealing});
    // Each modified container sealed in order; the closed one passed over.
    std::wstring lines;
    // Keeps only the sealing lines and cuts off whatever the trace puts in front of "Starting" or
    // "Finished", so that only the message text is compared.
    for (const std::wstring& line : Lines(trace.Finish()))
        if (line.find(L"inactivity sealing") != std::wstring::npos)
            lines +=
                line.substr(line.find(L"Starting") != std::wstring::npos ? line.find(L"Starting")
                                                                         : line.find(L"Finished")) +
                L"\n";
    EXPECT_EQ(vyntest::Narrow(lines), vyntest::Narrow(expected));
    // Nothing to seal at all, and ids of which none is open.
    EXPECT_EQ(SealContainers(nullptr, 0), S_OK);
    // Only the unregistered id is given, so there is nothing to seal, and the result is still
    // S_OK.
    EXPECT_EQ(SealContainers(&ids[1], 1), S_OK);
}

TEST_F(WorkerTest, TwoUpdateChecksRunInTwoWorkersThatEachDeleteThemselves) {
    vyntest::TempDir serviceDir;
    vyntest::HttpsServer service;
    // The script reads answer.json for its reply and writes to requests.jsonl, which is counted
    // below at one line per request.
    const std::string why =
        service.Start(vyntest::SourceDir() + "/tests/app/update_service.py",
                      {serviceDir.file("answer.json"), serviceDir.file("requests.jsonl")});
    // A missing tool skips the test; any other reason in why fails the ASSERT that follows.
    if (service.toolMissing())
        GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    // Every proxy variable is cleared so that the request goes straight to the local server;
    // ScopedEnv restores them when the test ends.
    vyntest::ScopedEnv env;
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.Set(name, nullptr);
    // The address and port in the registry point the update check at the loopback server.
    ASSERT_EQ(RegWriteString(kRegRootMachineProduct, L"KEP", L"UpdateServiceAddress",
                             L"https://127.0.0.1"),
              S_OK);
    ASSERT_EQ(RegWriteDword(kRegRootMachineProduct, L"KEP", L"UpdateServicePort",
                            static_cast<DWORD>(service.port())),
              S_OK);
    // The server's CA is added so that its certificate is accepted; the setting is cleared again
    // once both workers are gone.
    ASSERT_TRUE(SetUpdateCheckExtraCaFileForTesting(QString::fromStdString(service.caFile())));
    // The answer is written before any worker starts, and the version it gives is far above any
    // real one, so an update is reported as available.
    serviceDir.write("answer.json",
                     "{\"status\": 200, \"body\": \"<?xml version=\\\"1.0\\\"?>"
                     "<Response><State>Success</State><Data><Version>2999.1</Version>"
                     "<Ver_Maj>2999</Ver_Maj><Ver_Min>1</Ver_Min></Data></Response>\"}");
    struct Result {
        HRESULT hr = E_FAIL;
        BOOL available = FALSE;
        std::string version;
    };
    Result results[2];
    QPointer<CBrowserWorker> workers[2];
    for (int i = 0; i < 2; ++i) {
        auto* worker = new CBrowserWorker();
        ASSERT_EQ(worker->InitCheckForUpdate(), S_OK);
        workers[i] = worker;
        // Each lambda captures a pointer to its own slot, so the two workers never write the same
        // Result.
        Result* result = &results[i];
        QObject::connect(worker, &CBrowserWorker::checkForUpdateResult, window_.get(),
                         [result](HRESULT hr, BOOL available, WCHAR* version) {
                             result->hr = hr;
                             result->available = available;
                             result->version = version ? vyntest::Narrow(version) : "(null)";
                             free(version);
                         });
        QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        worker->start(QThread::InheritPriority);
    }
    // Both workers must have been deleted, not just finished, within the 30-second limit.
    EXPECT_TRUE(WaitWithEvents([&] { return workers[0].isNull() && workers[1].isNull(); }, 30000));
    SetUpdateCheckExtraCaFileForTesting(QString());
    // Each worker asked the service once.
    std::ifstream requests(serviceDir.file("requests.jsonl"));
    int asked = 0;
    for (std::string line; std::getline(requests, line);)
        ++asked;
    EXPECT_EQ(asked, 2);
    for (const Result& result : results) {
        EXPECT_EQ(result.hr, S_OK);
        EXPECT_EQ(result.available, TRUE);
        EXPECT_EQ(result.version, "2999.1");
    }
}

} // namespace
} // namespace apptest
