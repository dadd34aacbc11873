/*
 * Runs one job per worker thread and hands its outcome back through a queued signal. An Init
 * operation records the job's inputs and admits the worker into a process-wide live count, unless
 * close-down refuses new jobs. run() dispatches on the job kind to one Do operation, which always
 * emits its result signal, even on failure. The count is dropped after that emit, or in the
 * destructor for a worker that never ran.
 */
#include "app/BrowserWorker.h"

#include <QAbstractItemModel>
#include <QPersistentModelIndex>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "app/BusyTexts.h"
#include "app/UpdateCheck.h"
#include "browser/AbstractModel.h"
#include "container/manager/ContainerInstance.h"
#include "container/manager/VynManager.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/trace.h"

namespace {

// Positive informational results of the called operations are reported as 0.
HRESULT Reported(HRESULT hr) {
    // Only positive codes are mapped: S_FALSE (1) becomes S_OK (0), while any failure code, being
    // negative, passes through unchanged.
    return hr > 0 ? S_OK : hr;
}

} // namespace

CBrowserWorker::CBrowserWorker() {
    // Queued signals need the names of the types they carry; a worker may be
    // the first to send them.
    qRegisterMetaType<WCHAR*>("WCHAR *");
    // Both spellings of the pointer type are registered, so a signal signature written either way
    // finds its type.
    qRegisterMetaType<WCHAR*>("WCHAR*");
    qRegisterMetaType<HRESULT>("HRESULT");
    qRegisterMetaType<BOOL>("BOOL");
    qRegisterMetaType<QList<WCHAR*>*>("QList<WCHAR*>*");
    qRegisterMetaType<QList<QPersistentModelIndex>>("QList<QPersistentModelIndex>");
    qRegisterMetaType<QAbstractItemModel::LayoutChangeHint>("QAbstractItemModel::LayoutChangeHint");
    qRegisterMetaType<GUID>("GUID");
}

namespace {
// Shared by every worker and read from any thread: the number of admitted jobs not yet done, and
// whether Init operations must refuse.
std::atomic<int> g_liveJobs{0};
std::atomic<bool> g_refuseJobs{false};
} // namespace

void CBrowserWorker::RefuseNewJobs(BOOL refuse) {
    g_refuseJobs = refuse != FALSE;
}

int CBrowserWorker::LiveJobs() {
    return g_liveJobs.load();
}

HRESULT CBrowserWorker::Admit() {
    // A refused worker keeps m_counted false and adds nothing to the live count.
    if (g_refuseJobs)
        return E_CANCEL;
    // m_counted makes admission idempotent: a second Init on the same worker does not count it
    // twice.
    if (!m_counted) {
        m_counted = true;
        ++g_liveJobs;
    }
    return S_OK;
}

CBrowserWorker::~CBrowserWorker() {
    // This covers a worker that was admitted but destroyed without running; run() clears m_counted
    // when it ends.
    if (m_counted)
        --g_liveJobs;
    free(m_searchPattern);
    free(m_searchFolder);
    free(m_ids);
}

HRESULT CBrowserWorker::InitSearch(const WCHAR* pattern, const WCHAR* folder, CVynManager* manager,
                                   BOOL refresh) {
    if (!pattern || !folder || !manager)
        return E_INVALIDARG;
    if (g_refuseJobs)
        return E_CANCEL;
    WCHAR* patternCopy = nullptr;
    WCHAR* folderCopy = nullptr;
    // Both copies are made before the old strings are freed, so on failure the worker keeps its
    // previous texts. If the second copy fails, the first is released here.
    if (FAILED(WideStrDup(pattern, &patternCopy)) || FAILED(WideStrDup(folder, &folderCopy))) {
        free(patternCopy);
        return E_OUTOFMEMORY;
    }
    free(m_searchPattern);
    free(m_searchFolder);
    m_searchPattern = patternCopy;
    m_searchFolder = folderCopy;
    m_manager = manager;
    m_refresh = refresh;
    m_kind = eJobSearch;
    // The fields are set before admission. When Admit refuses, m_kind is already set, but the
    // worker is not counted.
    return Admit();
}

HRESULT CBrowserWorker::InitOpenContainer(CContainerInstance* instance, int tabIndex,
                                          CContainerOpenMode::eOpenMode openMode) {
    if (!instance)
        return E_INVALIDARG;
    if (g_refuseJobs)
        return E_CANCEL;
    // The mode travels through a queued signal.
    qRegisterMetaType<CContainerOpenMode::eOpenMode>("CContainerOpenMode::eOpenMode");
    m_instance = instance;
    m_tabIndex = tabIndex;
    m_openMode = openMode;
    m_kind = eJobOpenContainer;
    return Admit();
}

HRESULT CBrowserWorker::InitCheckForUpdate() {
    if (g_refuseJobs)
        return E_CANCEL;
    m_kind = eJobCheckForUpdate;
    return Admit();
}

HRESULT CBrowserWorker::InitSealContainers(GUID* ids, uint32_t count) {
    if (g_refuseJobs) {
        // Ownership of the array passes in even when refused, so the caller never frees it after
        // this call.
        free(ids);
        return E_CANCEL;
    }
    free(m_ids);
    m_ids = ids;
    // A null array forces a count of 0, so the sealing job then passes (nullptr, 0), which
    // SealContainers accepts as nothing to do.
    m_idCount = ids ? count : 0;
    m_kind = eJobSealContainers;
    return Admit();
}

void CBrowserWorker::run() {
    switch (m_kind) {
    case eJobSearch:
        DoSearch();
        break;
    case eJobOpenContainer:
        DoOpenContainer();
        break;
    case eJobCheckForUpdate:
        DoCheckForUpdate();
        break;
    case eJobSealContainers:
        DoSealContainers();
        break;
    default:
        break;
    }
    // The result is queued for the GUI thread by now.
    if (m_counted) {
        // The count drops only after the Do operation has emitted, so LiveJobs() reaching zero
        // means no job still touches its container.
        m_counted = false;
        --g_liveJobs;
    }
}

void CBrowserWorker::DoSearch() {
    HRESULT hr = E_INVALIDARG;
    QList<WCHAR*>* list = nullptr;
    // With any input missing, the signal still goes out with E_INVALIDARG and a null list.
    if (m_searchPattern && m_searchFolder && m_manager) {
        list = new (std::nothrow) QList<WCHAR*>();
        if (!list) {
            hr = E_OUTOFMEMORY;
        } else {
            try {
                // bad_alloc is caught so that no exception leaves the thread; the list, possibly
                // partly filled, still goes to the receiver.
                hr = Reported(m_manager->SearchItems(m_searchPattern, m_searchFolder, list));
            } catch (const std::bad_alloc&) {
                hr = E_OUTOFMEMORY;
            }
        }
    }
    WCHAR* pattern = m_searchPattern;
    m_searchPattern = nullptr; // the receiver owns it now
    emit searchResult(hr, pattern, list, m_refresh);
}

void CBrowserWorker::DoOpenContainer() {
    HRESULT hr = E_INVALIDARG;
    iAbstractModel* model = nullptr;
    if (m_instance) {
        // Each later step runs only if every earlier one succeeded. The processing text is shown
        // only once the container is open.
        hr = m_instance->Open();
        if (SUCCEEDED(hr)) {
            emit processing(kBusyOpeningContents);
            GUID id = {};
            CVynManager* manager = nullptr;
            hr = m_instance->GetContainerId(&id);
            if (SUCCEEDED(hr))
                hr = CVynManagerHandler::Instance()->FindManager(&id, &manager);
            if (SUCCEEDED(hr) && !manager)
                hr = E_NOTFOUND;
            if (SUCCEEDED(hr))
                hr = CreateFolderModel(manager, &model);
            if (SUCCEEDED(hr))
                hr = Reported(model->Refresh());
        }
    }
    // This is emitted on every path, so the receiver can always release the pending instance.
    emit containerOpeningResult(hr, m_instance, model, m_tabIndex, m_openMode);
}

void CBrowserWorker::DoCheckForUpdate() {
    BOOL newer = FALSE;
    WCHAR* version = nullptr;
    const HRESULT hr = checkForNewVersion(&newer, &version);
    emit checkForUpdateResult(Reported(hr), newer, version);
}

void CBrowserWorker::DoSealContainers() {
    emit processing(kBusySealing);
    // The id array is freed here, after sealing, instead of in the destructor.
    const HRESULT hr = SealContainers(m_ids, m_idCount);
    free(m_ids);
    m_ids = nullptr;
    m_idCount = 0;
    emit containersSealResult(Reported(hr));
}

HRESULT SealContainers(const GUID* ids, uint32_t count) {
    // A null array with a count of 0 is valid and yields S_OK.
    if (!ids && count != 0)
        return E_INVALIDARG;
    CVynManagerHandler* handler = CVynManagerHandler::Instance();
    for (uint32_t i = 0; i < count; ++i) {
        // Held: the tab may close while its container is sealed here.
        ManagerRef manager;
        HRESULT hr = handler->FindManager(&ids[i], &manager);
        if (FAILED(hr))
            return hr;
        // Closed since the ids were collected: nothing left to seal.
        if (!manager)
            continue;
        GUID containerId = {};
        hr = manager->GetContainerId(&containerId);
        WCHAR* path = nullptr;
        if (SUCCEEDED(hr))
            hr = handler->FindPathById(&containerId, &path, TRUE);
        if (FAILED(hr))
            return hr;
        // From here on, the path is freed on every exit from this iteration, including the failure
        // returns below.
        std::unique_ptr<WCHAR, decltype(&free)> held(path, &free);
        if (TraceIsOpen())
            TraceWrite(TraceGetGlobal(), 3, L"Starting inactivity sealing of container : %ls",
                       path ? path : L"");
        // The first failing seal ends the loop; containers already sealed stay sealed.
        hr = manager->Seal(nullptr, nullptr);
        if (FAILED(hr))
            return hr;
        if (TraceIsOpen())
            TraceWrite(TraceGetGlobal(), 3, L"Finished inactivity sealing of container : %ls",
                       path ? path : L"");
    }
    return S_OK;
}
