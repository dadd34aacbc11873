// The file manager's copies and moves: planning (targets, sources that would
// land inside themselves, name collisions settled with the user), then the
// transfers one item after the other behind the progress dialog.
//
// A transfer that fails removes from its target only what it wrote itself: a
// target that did not exist before the transfer and exists afterwards. A file
// the user chose to replace is replaced by the container manager only once
// its new content is complete, so a failed transfer leaves it as it was; it
// is never deleted for a failure that happened before anything was written.
// An extraction that cannot extract some items (a damaged file) keeps what
// it extracted and the request goes on; the items are named in the report
// (GetExtractReport).
#include <QUrl>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "browser/FileManager.h"
#include "browser/ProgressBar.h"
#include "browser/internal/FileManagerInternal.h"
#include "container/kfsapi.h"
#include "container/manager/VynManager.h"
#include "runtime/catalogue.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/tempfiles.h"

using namespace vynbrowser;

namespace {

HRESULT Positive(HRESULT hr) {
    return FAILED(hr) ? hr : S_OK;
}

// The path of the folder that holds the item.
HRESULT ParentPathOf(CAbstractFile* item, HeapText* parent) {
    HeapText path;
    DWORD inContainer = 0;
    HRESULT hr = LocateItem(item, &path, &inContainer);
    if (FAILED(hr))
        return hr;
    WCHAR* raw = nullptr;
    hr = inContainer ? PathGetParentInternal(path.get(), &raw) : PathGetParent(path.get(), &raw);
    if (FAILED(hr))
        return hr;
    parent->reset(raw);
    return S_OK;
}

QUrl NormalisedUrl(const WCHAR* path) {
    return QUrl::fromLocalFile(
        QString::fromWCharArray(path).normalized(QString::NormalizationForm_C));
}

HRESULT EnsureInfo(CAbstractFile* item) {
    DWORD loaded = 0;
    HRESULT hr = item->IsInfoLoaded(&loaded);
    if (SUCCEEDED(hr) && !loaded)
        hr = item->Refresh();
    return hr;
}

bool IsFolderItem(CAbstractFile* item) {
    DWORD folder = 0;
    return SUCCEEDED(item->IsFolder(&folder)) && folder != 0;
}

} // namespace

HRESULT CFileManager::CopyItems(const QList<CAbstractFile*>* sources, CAbstractFile* destination,
                                const GUID* containerId, BOOL notify) {
    return Transfer(sources, destination, containerId, notify, false);
}

HRESULT CFileManager::MoveItems(const QList<CAbstractFile*>* sources, CAbstractFile* destination,
                                const GUID* containerId, BOOL notify) {
    return Transfer(sources, destination, containerId, notify, true);
}

HRESULT CFileManager::Transfer(const QList<CAbstractFile*>* sources, CAbstractFile* destination,
                               const GUID* containerId, BOOL notify, bool move) {
    // Made first, destroyed last: its destruction waits for its minimum
    // display time.
    std::unique_ptr<CProgressBar> dialog(new (std::nothrow) CProgressBar());
    if (!dialog)
        return E_OUTOFMEMORY;
    if (m_busy)
        return E_DENIED;
    if (!sources || !destination || !containerId)
        return E_INVALIDARG;
    HRESULT hr = EnterOperation();
    if (FAILED(hr))
        return hr;

    ConnectRelay(dialog.get());
    emit dialog->progressBarStarted();
    m_moveMode = move ? 1 : 0;
    m_replaceAllFiles = m_skipAllFiles = m_skipAllFolders = m_mergeAllFolders = 0;
    m_skipAllInsideSource = 0;
    m_collisions.clear();
    m_mergedFolders.clear();
    m_extractReport = CVynManager::ExtractReport();

    CVynManager* manager = nullptr;
    FilePairs candidates, work;
    hr = FindContainerManager(containerId, &manager);
    if (SUCCEEDED(hr))
        hr = BuildTargets(*sources, destination, manager, &candidates);
    if (SUCCEEDED(hr))
        hr = SortTargets(&candidates, manager, &work);
    if (SUCCEEDED(hr))
        hr = ResolveFileCollisions(&work);
    if (SUCCEEDED(hr))
        hr = TransferAll(&work, dialog.get(), manager);
    if (SUCCEEDED(hr) && notify) {
        for (FilePair& pair : work) {
            HeapText path;
            if (SUCCEEDED(PathOf(pair.target.get(), &path)))
                NotifyItemChanged(path.get(), 0);
        }
    }
    if (SUCCEEDED(hr) && move)
        hr = RemoveEmptiedMergedFolders(manager);

    candidates.clear();
    work.clear();
    m_collisions.clear();
    m_mergedFolders.clear();
    m_busy = 0;
    dialog.reset();
    return hr;
}

HRESULT CFileManager::BuildTargets(const QList<CAbstractFile*>& sources, CAbstractFile* destination,
                                   CVynManager* manager, FilePairs* candidates) {
    HeapText destinationPath;
    DWORD destinationInContainer = 0;
    HRESULT hr = LocateItem(destination, &destinationPath, &destinationInContainer);
    if (FAILED(hr))
        return hr;
    for (CAbstractFile* source : sources) {
        if (!source)
            return E_INVALIDARG;
        DWORD exists = 0, skip = 0;
        hr = source->Exists(&exists);
        if (FAILED(hr))
            return hr;
        if (!exists)
            continue;
        hr = CheckDestinationInsideSource(source, destination, manager, &skip);
        if (FAILED(hr))
            return hr;
        if (skip)
            continue;
        std::unique_ptr<CAbstractFile> clone(source->Clone());
        if (!clone)
            return E_OUTOFMEMORY;
        hr = EnsureInfo(clone.get());
        if (FAILED(hr))
            return hr;
        if (m_moveMode && destinationInContainer && ManagerOf(clone.get()) == manager) {
            // Already in the destination folder: nothing to move.
            HeapText parent;
            hr = ParentPathOf(clone.get(), &parent);
            if (FAILED(hr))
                return hr;
            if (wcscasecmp(parent.get(), destinationPath.get()) == 0)
                continue;
        }
        CAbstractFile* target = nullptr;
        hr = MakeTargetItem(clone.get(), destinationPath.get(), destinationInContainer, manager,
                            &target);
        if (FAILED(hr))
            return hr;
        candidates->push_back(FilePair{std::move(clone), std::unique_ptr<CAbstractFile>(target)});
    }
    return S_OK;
}

HRESULT CFileManager::CheckDestinationInsideSource(CAbstractFile* source,
                                                   CAbstractFile* destination, CVynManager* manager,
                                                   DWORD* skip) {
    *skip = 0;
    DWORD sourceInContainer = 0, destinationInContainer = 0;
    HRESULT hr = source->IsInContainer(&sourceInContainer);
    if (SUCCEEDED(hr))
        hr = destination->IsInContainer(&destinationInContainer);
    if (FAILED(hr))
        return hr;
    if (!destinationInContainer)
        return S_OK;
    HeapText sourcePath, otherPath;
    hr = PathOf(source, &sourcePath);
    if (FAILED(hr))
        return hr;
    if (sourceInContainer) {
        hr = PathOf(destination, &otherPath);
    } else {
        // A disk folder that holds the container's own file (the container
        // itself, not the working copy beside it that the manager works on).
        if (!manager)
            return kNoOpenContainer;
        WCHAR* containerPath = nullptr;
        hr = manager->GetDisplayPath(&containerPath, TRUE);
        otherPath.reset(containerPath);
        if (SUCCEEDED(hr) && !containerPath)
            return S_OK;
    }
    if (FAILED(hr))
        return hr;
    const QUrl sourceUrl = NormalisedUrl(sourcePath.get());
    const QUrl otherUrl = NormalisedUrl(otherPath.get());
    if (sourceUrl != otherUrl && !sourceUrl.isParentOf(otherUrl))
        return S_OK;
    if (m_skipAllInsideSource) {
        *skip = 1;
        return S_OK;
    }
    QString title, text, informative;
    CatalogueText(&title, kTextInsideSource);
    CatalogueText(&text, kTextInsideSource);
    CatalogueText(&informative, kTextInsideSourceWhy);
    enum { kCancel, kSkip, kSkipAll };
    const int answer = AskQuestion(m_dialogParent, QMessageBox::Critical, title, text, informative,
                                   {{kTextCancel, QMessageBox::RejectRole, kCancel},
                                    {kTextSkip, QMessageBox::NoRole, kSkip},
                                    {kTextSkipAll, QMessageBox::NoRole, kSkipAll}},
                                   kCancel);
    if (answer == kCancel)
        return E_CANCEL;
    if (answer == kSkipAll)
        m_skipAllInsideSource = 1;
    *skip = 1;
    return S_OK;
}

HRESULT CFileManager::MakeTargetItem(CAbstractFile* source, const WCHAR* destinationPath,
                                     DWORD destinationInContainer, CVynManager* manager,
                                     CAbstractFile** target) {
    *target = nullptr;
    DWORD sourceInContainer = 0;
    HRESULT hr = source->IsInContainer(&sourceInContainer);
    if (FAILED(hr))
        return hr;
    WCHAR* name = nullptr;
    hr = source->GetName(&name, FALSE);
    if (FAILED(hr))
        return hr;
    HeapText targetPath;
    bool ownFolder = false;
    if (sourceInContainer && destinationInContainer && manager && ManagerOf(source) == manager) {
        HeapText parent;
        hr = ParentPathOf(source, &parent);
        if (FAILED(hr))
            return hr;
        ownFolder = wcscasecmp(parent.get(), destinationPath) == 0;
    }
    if (ownFolder) {
        // A copy into the item's own folder gets a free name of its own.
        WCHAR* baseName = nullptr;
        hr = source->GetBaseName(&baseName, FALSE);
        if (FAILED(hr))
            return hr;
        const WCHAR* extension = IsFolderItem(source) ? L"" : PathExtensionPtr(name);
        for (unsigned n = 1; !targetPath; ++n) {
            if (n > 100000)
                return E_FILE_EXISTS;
            QString base;
            const bool made = n == 1 ? CatalogueText(&base, kTextCopyName, baseName)
                                     : CatalogueText(&base, kTextCopyNameNumbered, n, baseName);
            if (!made)
                return E_OUTOFMEMORY;
            const std::wstring wideBase = base.toStdWString();
            WCHAR* candidate = nullptr;
            hr = *extension ? FormatAlloc(&candidate, L"%ls.%ls", wideBase.c_str(), extension)
                            : WideStrDup(wideBase.c_str(), &candidate);
            if (FAILED(hr))
                return hr;
            HeapText candidateName(candidate);
            WCHAR* joined = nullptr;
            hr = PathJoin(destinationPath, candidateName.get(), &joined);
            if (FAILED(hr))
                return hr;
            HeapText candidatePath(joined);
            DWORD exists = 0;
            hr = manager->ItemExists(candidatePath.get(), &exists);
            if (FAILED(hr))
                return hr;
            if (!exists)
                targetPath = std::move(candidatePath);
        }
    } else {
        WCHAR* joined = nullptr;
        hr = PathJoin(destinationPath, name, &joined);
        if (FAILED(hr))
            return hr;
        targetPath.reset(joined);
    }
    CAbstractFile* made = nullptr;
    hr = CreateFileObject(targetPath.get(),
                          destinationInContainer ? eFileObjectContainer : eFileObjectDisk, &made);
    if (FAILED(hr))
        return hr;
    made->SetManager(manager);
    *target = made;
    return S_OK;
}

HRESULT CFileManager::SortTargets(FilePairs* candidates, CVynManager* manager, FilePairs* work) {
    for (FilePair& pair : *candidates) {
        DWORD exists = 0;
        HRESULT hr = pair.target->Exists(&exists);
        if (FAILED(hr))
            return hr;
        if (!exists)
            work->push_back(std::move(pair));
        else if (!IsFolderItem(pair.source.get()))
            m_collisions.push_back(std::move(pair));
        else if (FAILED(hr = AskFolderCollision(&pair, manager, work)))
            return hr;
    }
    return S_OK;
}

HRESULT CFileManager::AskFolderCollision(FilePair* pair, CVynManager* manager, FilePairs* work) {
    CAbstractFile* source = pair->source.get();
    CAbstractFile* existing = pair->target.get();
    if (!IsFolderItem(source))
        return E_UNEXPECTED;
    bool merge = m_mergeAllFolders != 0;
    if (!merge && m_skipAllFolders)
        return S_OK;
    if (!merge) {
        WCHAR* name = nullptr;
        HeapText existingPath;
        HRESULT hr = source->GetName(&name, FALSE);
        if (SUCCEEDED(hr))
            hr = PathOf(existing, &existingPath);
        if (FAILED(hr))
            return hr;
        QString title, text, informative;
        CatalogueText(&title, kTitleFolderCollision);
        CatalogueText(&text, kTextFolderCollision, name);
        CatalogueText(&informative, kTextFolderCollisionWhere, existingPath.get());
        enum { kCancel, kSkipAll, kMergeAll, kSkip, kMerge };
        const int answer =
            AskQuestion(m_dialogParent, QMessageBox::Warning, title, text, informative,
                        {{kTextCancel, QMessageBox::RejectRole, kCancel},
                         {kTextSkipAll, QMessageBox::NoRole, kSkipAll},
                         {kTextMergeAll, QMessageBox::YesRole, kMergeAll},
                         {kTextSkip, QMessageBox::NoRole, kSkip},
                         {kTextMerge, QMessageBox::YesRole, kMerge}},
                        kCancel);
        switch (answer) {
        case kCancel:
            return E_CANCEL;
        case kSkipAll:
            m_skipAllFolders = 1;
            return S_OK;
        case kSkip:
            return S_OK;
        case kMergeAll:
            m_mergeAllFolders = 1;
            break;
        default:
            break;
        }
    }
    // A folder cannot be merged into a file of its name; nothing is
    // transferred.
    HRESULT hr = existing->Refresh();
    if (FAILED(hr))
        return hr;
    if (!IsFolderItem(existing))
        return E_FILE_EXISTS;
    std::unique_ptr<CAbstractFile> merged(source->Clone());
    if (!merged)
        return E_OUTOFMEMORY;
    m_mergedFolders.insert(m_mergedFolders.begin(), std::move(merged));
    QList<CAbstractFile*> children;
    hr = source->ListChildren(&children);
    if (FAILED(hr))
        return hr;
    struct Owned {
        QList<CAbstractFile*>& list;
        ~Owned() { qDeleteAll(list); }
    } owned{children};
    FilePairs inner;
    hr = BuildTargets(children, existing, manager, &inner);
    if (SUCCEEDED(hr))
        hr = SortTargets(&inner, manager, work);
    return hr;
}

HRESULT CFileManager::ResolveFileCollisions(FilePairs* work) {
    const int count = static_cast<int>(m_collisions.size());
    for (FilePair& pair : m_collisions) {
        if (IsFolderItem(pair.source.get()))
            return E_UNEXPECTED;
        bool replace = false;
        if (m_replaceAllFiles) {
            replace = true;
        } else if (!m_skipAllFiles) {
            HeapText sourcePath, targetFolder;
            HRESULT hr = PathOf(pair.source.get(), &sourcePath);
            if (SUCCEEDED(hr))
                hr = ParentPathOf(pair.target.get(), &targetFolder);
            if (FAILED(hr))
                return hr;
            switch (AskFileCollision(m_dialogParent, sourcePath.get(), targetFolder.get(), count)) {
            case kCollisionSkip:
                break;
            case kCollisionReplace:
                replace = true;
                break;
            case kCollisionSkipAll:
                m_skipAllFiles = 1;
                break;
            case kCollisionReplaceAll:
                m_replaceAllFiles = 1;
                replace = true;
                break;
            default:
                return E_CANCEL;
            }
        }
        if (replace)
            work->push_back(std::move(pair));
    }
    return S_OK;
}

int CFileManager::AskFileCollision(QWidget* parent, const WCHAR* sourcePath,
                                   const WCHAR* destinationFolder, int collisions) {
    if (!sourcePath || !destinationFolder)
        return kCollisionCancel;
    WCHAR* raw = nullptr;
    if (FAILED(PathLastComponent(sourcePath, &raw)))
        return kCollisionCancel;
    HeapText name(raw);
    QString title, text, informative;
    if (!CatalogueText(&title, kTitleFileCollision) ||
        !CatalogueText(&text, kTextFileCollision, name.get()) ||
        !CatalogueText(&informative, kTextFileCollisionWhere, destinationFolder))
        return kCollisionCancel;
    std::vector<QuestionButton> buttons = {
        {kTextCancel, QMessageBox::RejectRole, kCollisionCancel},
        {kTextSkip, QMessageBox::NoRole, kCollisionSkip},
        {kTextReplace, QMessageBox::YesRole, kCollisionReplace},
    };
    if (collisions > 1) {
        buttons.push_back({kTextSkipAll, QMessageBox::NoRole, kCollisionSkipAll});
        buttons.push_back({kTextReplaceAll, QMessageBox::YesRole, kCollisionReplaceAll});
    }
    return AskQuestion(parent, QMessageBox::Warning, title, text, informative, buttons,
                       kCollisionCancel);
}

HRESULT CFileManager::SumSizes(const FilePairs& work, uint64_t* total) {
    uint64_t sum = 0;
    for (const FilePair& pair : work) {
        uint64_t size = 0;
        const HRESULT hr = pair.source->GetSize(&size);
        if (FAILED(hr))
            return hr;
        sum += size;
    }
    *total = sum;
    return S_OK;
}

HRESULT CFileManager::TransferAll(FilePairs* work, CProgressBar* dialog, CVynManager* manager) {
    uint64_t total = 0;
    HRESULT hr = SumSizes(*work, &total);
    if (FAILED(hr))
        return hr;
    const ProgressBarParams params = {m_dialogParent, m_dialogParent, kProgressBarWindowModal};
    hr = dialog->Start(&params, total);
    if (FAILED(hr))
        return hr;
    std::unique_ptr<CVynManager::Batch> batch = OpenRequestBatch(*work, manager);
    HRESULT first = S_OK;
    for (FilePair& pair : *work) {
        const int failedBefore = m_extractReport.failed.size();
        hr = m_moveMode ? MoveItem(pair.source.get(), pair.target.get(), dialog, manager)
                        : CopyItem(pair.source.get(), pair.target.get(), dialog, manager);
        // An extraction that could not extract some items (a damaged file)
        // did the rest: the request goes on with the next item, and ends
        // with the first such failure.
        if (FAILED(hr) && hr != E_CANCEL && m_extractReport.failed.size() > failedBefore) {
            if (SUCCEEDED(first))
                first = hr;
            hr = S_OK;
            continue;
        }
        if (FAILED(hr))
            break;
    }
    if (SUCCEEDED(hr))
        hr = first;
    // The batch ends whatever happened, so what was transferred before a
    // failure reaches the file. It ends on the container it began on, and
    // only while the manager still holds that one: a failed item's removal
    // may have emptied the container, which the manager then reopens (its
    // close committed the batch and released the old handle).
    if (batch) {
        const HRESULT ended = batch->End();
        if (SUCCEEDED(hr))
            hr = ended;
    }
    return hr;
}

std::unique_ptr<CVynManager::Batch> CFileManager::OpenRequestBatch(const FilePairs& work,
                                                                   CVynManager* manager) {
    // A request of several items writes the destination container's catalogue
    // once, at its end, instead of once per item. Not for a move out of the
    // disk or another container: its sources go as each item is done, so the
    // item must be in the destination's file by then. An extraction (a copy
    // onto the disk of items of one container) is one batch of its source
    // container too: reading writes nothing, but the key operations that
    // check each file's seal save the random seed state once, at the end,
    // instead of every few files.
    if (!manager || work.empty())
        return nullptr;
    DWORD intoContainer = 0;
    if (FAILED(work.front().target->IsInContainer(&intoContainer)))
        return nullptr;
    if (!intoContainer && m_moveMode)
        return nullptr;
    if (!intoContainer || m_moveMode) {
        for (const FilePair& pair : work)
            if (ManagerOf(pair.source.get()) != manager)
                return nullptr;
    }
    std::unique_ptr<CVynManager::Batch> batch(new (std::nothrow) CVynManager::Batch(manager));
    if (!batch || !batch->IsOpen())
        return nullptr;
    return batch;
}

namespace {

// Where a transfer goes, and the progress it reports.
struct TransferPlan {
    // Whether the target was there before anything happened, which decides
    // what a failure may remove; counted as there until that is known.
    DWORD targetExisted = 1;
    DWORD sourceInContainer = 0;
    DWORD targetInContainer = 0;
    CVynManager* sourceManager = nullptr;
    HeapText sourcePath, targetPath;
    ProgressContext context = {};
    ~TransferPlan() { free(context.itemText); }
};

// Whether following the links below a disk folder, as adding it to a
// container does, would come back to a folder already on the way down: a
// link to the folder itself or to one above it. Such a tree has no end (the
// add would copy it into itself until the system stops resolving the path),
// so it is refused with HResultFromErrno(ELOOP) before anything is written.
HRESULT CheckLinkLoops(const std::string& folder, std::vector<std::pair<dev_t, ino_t>>* way) {
    struct stat st = {};
    if (stat(folder.c_str(), &st) != 0)
        return errno == ELOOP ? HResultFromErrno(ELOOP) : S_OK;
    if (!S_ISDIR(st.st_mode))
        return S_OK;
    for (const auto& seen : *way)
        if (seen.first == st.st_dev && seen.second == st.st_ino)
            return HResultFromErrno(ELOOP);
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return S_OK; // the add reports what it cannot read
    way->emplace_back(st.st_dev, st.st_ino);
    HRESULT hr = S_OK;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
            continue;
        hr = CheckLinkLoops(folder + "/" + name, way);
        if (FAILED(hr))
            break;
    }
    closedir(dir);
    way->pop_back();
    return hr;
}

// Writes out the file system that holds the disk item (a file or a folder
// with everything below it), renames included.
HRESULT FlushDiskItems(const WCHAR* path) {
    char* native = nullptr;
    HRESULT hr = WideToLocale(path, &native, nullptr);
    if (FAILED(hr))
        return hr;
    const int fd = open(native, O_RDONLY | O_CLOEXEC);
    free(native);
    if (fd < 0)
        return HResultFromErrno(errno);
    hr = syncfs(fd) == 0 ? S_OK : HResultFromErrno(errno);
    close(fd);
    return hr;
}

HRESULT CheckDiskTree(const WCHAR* path) {
    char* native = nullptr;
    HRESULT hr = WideToLocale(path, &native, nullptr);
    if (FAILED(hr))
        return hr;
    const std::string folder = native;
    free(native);
    std::vector<std::pair<dev_t, ino_t>> way;
    return CheckLinkLoops(folder, &way);
}

// The common first steps of CopyItem and MoveItem. A target that exists must
// be of the source's kind: a file never replaces a folder, nor a folder a
// file (E_FILE_EXISTS, nothing changed).
HRESULT PlanTransfer(CAbstractFile* source, CAbstractFile* target, CProgressBar* dialog,
                     bool fullPathText, TransferPlan* plan) {
    DWORD targetExisted = 0;
    HRESULT hr = target->Exists(&targetExisted);
    if (FAILED(hr))
        return hr;
    plan->targetExisted = targetExisted;
    DWORD exists = 0;
    hr = source->Exists(&exists);
    if (FAILED(hr))
        return hr;
    if (!exists)
        return E_INVALIDARG;
    hr = source->IsInContainer(&plan->sourceInContainer);
    if (SUCCEEDED(hr))
        hr = target->IsInContainer(&plan->targetInContainer);
    if (SUCCEEDED(hr))
        hr = PathOf(source, &plan->sourcePath);
    if (SUCCEEDED(hr))
        hr = PathOf(target, &plan->targetPath);
    if (FAILED(hr))
        return hr;
    if (targetExisted) {
        hr = target->Refresh();
        if (FAILED(hr))
            return hr;
        if (IsFolderItem(target) != IsFolderItem(source))
            return E_FILE_EXISTS;
    }
    if (!plan->sourceInContainer && plan->targetInContainer && IsFolderItem(source)) {
        hr = CheckDiskTree(plan->sourcePath.get());
        if (FAILED(hr))
            return hr;
    }
    plan->sourceManager = ManagerOf(source);
    plan->context.dialog = dialog;
    if (fullPathText)
        hr = WideStrDup(plan->sourcePath.get(), &plan->context.itemText);
    else
        hr = source->GetName(&plan->context.itemText, TRUE);
    if (SUCCEEDED(hr))
        hr = source->GetSize(&plan->context.itemSize);
    if (FAILED(hr))
        return hr;
    plan->context.titleId =
        plan->sourceInContainer && !plan->targetInContainer ? kTitleExtracting : kTitleCopying;
    return S_OK;
}

} // namespace

HRESULT CFileManager::CopyItem(CAbstractFile* source, CAbstractFile* target, CProgressBar* dialog,
                               CVynManager* manager) {
    if (!m_dialogParent)
        return E_NOT_INITIALIZED;
    TransferPlan plan;
    bool partial = false;
    HRESULT hr = PlanTransfer(source, target, dialog, false, &plan);
    if (SUCCEEDED(hr)) {
        const WCHAR* from = plan.sourcePath.get();
        const WCHAR* to = plan.targetPath.get();
        void* context = &plan.context;
        if (plan.sourceInContainer && plan.targetInContainer) {
            if (!manager || !plan.sourceManager)
                hr = kNoOpenContainer;
            else if (plan.sourceManager == manager)
                hr = manager->CopyItemsWithin(from, to, onOperationProgress, context);
            else
                hr = manager->CopyItemsTo(plan.sourceManager, from, to, onOperationProgress,
                                          context);
        } else if (plan.sourceInContainer) {
            hr = plan.sourceManager ? Extract(plan.sourceManager, from, to, context, &partial)
                                    : kNoOpenContainer;
        } else if (plan.targetInContainer) {
            hr = manager ? manager->AddDiskItems(from, to, onOperationProgress, context)
                         : kNoOpenContainer;
        }
    }
    if (FAILED(hr) && !plan.targetExisted && !partial) {
        // Only what this transfer wrote goes: a target that was there before
        // it (a file the user chose to replace) is left as it is. What an
        // extraction did extract past items it could not stays.
        DWORD exists = 0;
        if (SUCCEEDED(target->Exists(&exists)) && exists)
            DeleteItem(target, manager);
    }
    return Positive(hr);
}

HRESULT CFileManager::MoveItem(CAbstractFile* source, CAbstractFile* target, CProgressBar* dialog,
                               CVynManager* manager) {
    if (!m_dialogParent)
        return E_NOT_INITIALIZED;
    TransferPlan plan;
    HRESULT hr = PlanTransfer(source, target, dialog, true, &plan);
    if (FAILED(hr))
        return hr;
    const WCHAR* from = plan.sourcePath.get();
    const WCHAR* to = plan.targetPath.get();
    void* context = &plan.context;
    if (plan.sourceInContainer && plan.targetInContainer) {
        if (!manager || !plan.sourceManager)
            return kNoOpenContainer;
        hr = plan.sourceManager == manager
                 ? manager->MoveItemsWithin(from, to)
                 : manager->MoveItemsTo(plan.sourceManager, from, to, onOperationProgress, context);
    } else if (plan.sourceInContainer) {
        // Out of a container onto the disk: extracted, flushed (extraction
        // leaves new files to the system to write out, their originals being
        // in the container), then deleted.
        if (!plan.sourceManager)
            return kNoOpenContainer;
        bool partial = false;
        hr = Extract(plan.sourceManager, from, to, context, &partial);
        if (SUCCEEDED(hr))
            hr = FlushDiskItems(to);
        if (SUCCEEDED(hr))
            hr = DeleteItem(source, plan.sourceManager);
    } else if (plan.targetInContainer) {
        if (!manager)
            return kNoOpenContainer;
        hr = manager->AddDiskItems(from, to, onOperationProgress, context);
        if (SUCCEEDED(hr))
            hr = DeleteItem(source, nullptr);
    }
    return Positive(hr);
}

HRESULT CFileManager::Extract(CVynManager* source, const WCHAR* from, const WCHAR* to,
                              void* context, bool* partial) {
    CVynManager::ExtractReport report;
    const HRESULT hr = source->ExtractItems(from, to, onOperationProgress, context, &report);
    m_extractReport.extracted += report.extracted;
    // Failed items without a stop: the others were extracted.
    *partial = FAILED(hr) && hr != E_CANCEL && !report.failed.isEmpty();
    if (*partial)
        m_extractReport.failed.append(report.failed);
    return hr;
}

HRESULT CFileManager::GetExtractReport(QStringList* failed, uint32_t* extracted) const {
    if (!failed || !extracted)
        return E_INVALIDARG;
    *failed = m_extractReport.failed;
    *extracted = m_extractReport.extracted;
    return S_OK;
}

HRESULT CFileManager::RemoveEmptiedMergedFolders(CVynManager* manager) {
    HRESULT first = S_OK;
    for (auto& folder : m_mergedFolders) {
        DWORD exists = 0;
        if (FAILED(folder->Exists(&exists)) || !exists)
            continue;
        QList<CAbstractFile*> children;
        HRESULT hr = folder->ListChildren(&children);
        const bool empty = SUCCEEDED(hr) && children.isEmpty();
        qDeleteAll(children);
        if (empty) {
            CVynManager* own = ManagerOf(folder.get());
            hr = DeleteItem(folder.get(), own ? own : manager);
        }
        if (FAILED(hr) && SUCCEEDED(first))
            first = hr;
    }
    return first;
}
