// The worker jobs: one long operation run on a thread of its own, its outcome
// reported through a queued signal. A search inside an open container, the
// opening of a container with the building of its folder model, the check for
// a newer version and the sealing of modified containers after inactivity.
//
// Each job uses a fresh worker: the caller creates it, sets one job with an
// Init operation, connects the result signal and finished() to deleteLater(),
// and starts it. The worker runs the job once, emits, ends and is deleted in
// its owner's thread; it is never reused. No field is read by another thread
// once it has started.
#pragma once

#include <QList>
#include <QThread>

#include <cstdint>

#include "app/ContainerOpenMode.h"
#include "runtime/types.h"

class CVynManager;
class CContainerInstance;

class CBrowserWorker : public QThread {
    Q_OBJECT

public:
    enum JobKind : uint32_t {
        eJobNone = 0,
        eJobSearch = 1,
        eJobOpenContainer = 2,
        eJobCheckForUpdate = 3,
        eJobSealContainers = 4,
    };

    CBrowserWorker();
    ~CBrowserWorker() override;
    CBrowserWorker(const CBrowserWorker&) = delete;
    CBrowserWorker& operator=(const CBrowserWorker&) = delete;

    // Copies both texts; the manager is not owned.
    HRESULT InitSearch(const WCHAR* pattern, const WCHAR* folder, CVynManager* manager,
                       BOOL refresh);
    // The instance stays with its owner.
    HRESULT InitOpenContainer(CContainerInstance* instance, int tabIndex,
                              CContainerOpenMode::eOpenMode openMode);
    HRESULT InitCheckForUpdate();
    // Takes the array (malloc'ed), also on failure.
    HRESULT InitSealContainers(GUID* ids, uint32_t count);

    uint32_t GetJobKind() const { return m_kind; }

    // Close-down: while refused, every Init operation fails with 0x800704C7
    // (cancelled, which no message reports) and sets no job.
    static void RefuseNewJobs(BOOL refuse);
    // Workers whose job was set and has not finished running: the close-down
    // waits for them before it closes the containers they use.
    static int LiveJobs();

signals:
    void processing(uint ids);
    // pwzSearch and pqlistResult (heap wide strings) pass to the receiver.
    void searchResult(HRESULT hrRes, WCHAR* pwzSearch, QList<WCHAR*>* pqlistResult, BOOL bRefresh);
    // pModel (an iAbstractModel) passes to the receiver, which deletes it unless
    // a tab takes it; pInstance stays with its owner.
    void containerOpeningResult(HRESULT hrRes, void* pInstance, void* pModel, int iTabIndex,
                                CContainerOpenMode::eOpenMode eOpenMode);
    // pwzVersion passes to the receiver, which frees it.
    void checkForUpdateResult(HRESULT hrRes, BOOL bAvailable, WCHAR* pwzVersion);
    void containersSealResult(HRESULT hrRes);

protected:
    void run() override;

private:
    // E_CANCEL while jobs are refused; else counts this worker as live.
    HRESULT Admit();
    void DoSearch();
    void DoOpenContainer();
    void DoCheckForUpdate();
    void DoSealContainers();

    uint32_t m_kind = eJobNone;
    WCHAR* m_searchPattern = nullptr;
    WCHAR* m_searchFolder = nullptr;
    CVynManager* m_manager = nullptr;
    BOOL m_refresh = FALSE;
    CContainerInstance* m_instance = nullptr;
    int m_tabIndex = -1;
    CContainerOpenMode::eOpenMode m_openMode = CContainerOpenMode::eOpenMail;
    GUID* m_ids = nullptr;
    uint32_t m_idCount = 0;
    // Counted in LiveJobs: from the job's Init until run() ends (or the
    // worker goes without running).
    bool m_counted = false;
};

// Seals, in order, the open containers with these ids (those modified,
// writable and of the current format; see CVynManager::Seal), stopping at the
// first failure. An id whose container is no longer open is passed over.
// Callable from any thread.
HRESULT SealContainers(const GUID* ids, uint32_t count);
