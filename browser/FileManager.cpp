// The file manager's instance, its factory, folder creation, deletion,
// renaming, the progress callback of transfers and what its units share.
#include "browser/FileManager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QPushButton>

#include <cstdarg>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <new>

#include "browser/ProgressBar.h"
#include "browser/internal/FileManagerInternal.h"
#include "container/manager/VynManager.h"
#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace vynbrowser {

// Looks up the catalogue format by id, formats it with the variable arguments into a heap string,
// and frees both buffers. On any failure the text is left empty and false is returned; most
// callers ignore the result and show the empty text.
bool CatalogueText(QString* text, uint32_t id, ...) {
    text->clear();
    WCHAR* format = LoadCatalogString(id);
    if (!format)
        return false;
    va_list arguments;
    va_start(arguments, id);
    WCHAR* formatted = nullptr;
    const HRESULT hr = FormatAllocV(&formatted, format, arguments);
    va_end(arguments);
    FreeCatalogString(format);
    // The catalogue format is freed before this check, so it is released on both the success and
    // the failure path.
    if (FAILED(hr) || !formatted)
        return false;
    *text = QString::fromWCharArray(formatted);
    free(formatted);
    return true;
}

// Shows a modal question with one button per entry, each labelled from the catalogue. Returns the
// answer of the button that was clicked, or escapeAnswer when the click matches none of them. If
// several buttons have RejectRole, the last one becomes the Escape button.
int AskQuestion(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                const QString& informative, const std::vector<QuestionButton>& buttons,
                int escapeAnswer) {
    QMessageBox box(parent);
    box.setIcon(icon);
    // Plain text, so file names and catalogue strings are never read as rich text.
    box.setTextFormat(Qt::PlainText);
    box.setWindowTitle(title);
    box.setText(text);
    box.setInformativeText(informative);
    std::vector<std::pair<QAbstractButton*, int>> answers;
    for (const QuestionButton& button : buttons) {
        QString label;
        CatalogueText(&label, button.textId);
        QPushButton* made = box.addButton(label, button.role);
        answers.emplace_back(made, button.answer);
        if (button.role == QMessageBox::RejectRole)
            box.setEscapeButton(made);
    }
    // The arrow cursor is forced while the box is open so that a wait cursor set by a running
    // operation does not show over it; it is restored right after.
    QApplication::setOverrideCursor(QCursor(Qt::ArrowCursor));
    box.exec();
    QApplication::restoreOverrideCursor();
    for (const auto& answer : answers)
        if (box.clickedButton() == answer.first)
            return answer.second;
    return escapeAnswer;
}

// Returns null for an item outside any container, or when that cannot be checked. Otherwise it
// returns the item's own manager, and falls back to the handler's current manager only when the
// item gives none.
CVynManager* ManagerOf(CAbstractFile* item) {
    DWORD inContainer = 0;
    if (FAILED(item->IsInContainer(&inContainer)) || !inContainer)
        return nullptr;
    CVynManager* manager = nullptr;
    if (SUCCEEDED(item->GetManager(&manager)) && manager)
        return manager;
    manager = nullptr;
    CVynManagerHandler::Instance()->GetCurrentManager(&manager);
    return manager;
}

// GetPath with TRUE gives a heap copy, which the HeapText takes over. On failure the path is left
// as it was.
HRESULT PathOf(CAbstractFile* item, HeapText* path) {
    WCHAR* copy = nullptr;
    const HRESULT hr = item->GetPath(&copy, TRUE);
    if (FAILED(hr))
        return hr;
    path->reset(copy);
    return S_OK;
}

// Gets the path first, then the in-container flag, and stops at the first failure.
HRESULT LocateItem(CAbstractFile* item, HeapText* path, DWORD* inContainer) {
    const HRESULT hr = PathOf(item, path);
    return FAILED(hr) ? hr : item->IsInContainer(inContainer);
}

} // namespace vynbrowser

using namespace vynbrowser;

namespace {

// Turns every success code, such as S_FALSE, into S_OK and passes failures through unchanged.
HRESULT Positive(HRESULT hr) {
    return FAILED(hr) ? hr : S_OK;
}

// The all-zero id is how FindContainerManager is told to use the current container rather than
// search by id.
bool IsZeroId(const GUID* id) {
    static const GUID zero = {};
    return memcmp(id, &zero, sizeof zero) == 0;
}

} // namespace

CFileManager::CFileManager() : QObject(nullptr) {}

// Function-local statics, so the instance and the thread move are each set up once, on the first
// call.
CFileManager* CFileManager::Instance() {
    static CFileManager instance;
    // Made on a worker (the container manager may ask first, from an opening
    // job), the object would belong to a thread that ends; later queued
    // signals to it would never arrive. The creating thread may push it over.
    static const bool placed = [] {
        QCoreApplication* application = QCoreApplication::instance();
        // Nothing is moved when no application exists yet, or when the instance is already on the
        // application's thread.
        if (application && instance.thread() != application->thread())
            instance.moveToThread(application->thread());
        return true;
    }();
    (void)placed;
    return &instance;
}

// Must run before any operation: EnterOperation refuses with E_NOT_INITIALIZED until a dialog
// parent is set. It also clears any leftover busy flag.
HRESULT CFileManager::Init(QWidget* dialogParent, QObject* progressRelay) {
    if (!dialogParent || !progressRelay)
        return E_INVALIDARG;
    m_dialogParent = dialogParent;
    m_progressRelay = progressRelay;
    m_busy = 0;
    return S_OK;
}

// The kind picks a disk object or a container object. On success the caller owns the object. If
// Init fails, the unique_ptr deletes the half-made object and *file stays null.
HRESULT CFileManager::CreateFileObject(const WCHAR* path, DWORD kind, CAbstractFile** file) {
    VQ_RUNTIME_CHECK(path != nullptr && file != nullptr);
    if (!file)
        return E_INVALIDARG;
    *file = nullptr;
    if (!path)
        return E_INVALIDARG;
    std::unique_ptr<CAbstractFile> made;
    switch (kind) {
    case eFileObjectDisk:
        made.reset(new (std::nothrow) CFSFile(TRUE));
        break;
    case eFileObjectContainer:
        made.reset(new (std::nothrow) CVynFile(TRUE));
        break;
    default:
        return E_INVALIDARG;
    }
    if (!made)
        return E_OUTOFMEMORY;
    const HRESULT hr = made->Init(path, nullptr);
    if (FAILED(hr))
        return hr;
    *file = made.release();
    return S_OK;
}

// A zero id selects the current manager and any other id is looked up. Either call may succeed and
// still leave *manager null, so callers must check for that.
HRESULT CFileManager::FindContainerManager(const GUID* containerId, CVynManager** manager) {
    if (!containerId || !manager)
        return E_INVALIDARG;
    *manager = nullptr;
    CVynManagerHandler* handler = CVynManagerHandler::Instance();
    return IsZeroId(containerId) ? handler->GetCurrentManager(manager)
                                 : handler->FindManager(containerId, manager);
}

// Lets only one operation run at a time: a second call while the flag is set gets E_DENIED.
HRESULT CFileManager::EnterOperation() {
    if (m_busy)
        return E_DENIED;
    if (!m_dialogParent)
        return E_NOT_INITIALIZED;
    m_busy = 1;
    return S_OK;
}

// String-based connections, so the relay must have slots with exactly these names; a mismatch is
// found only at run time.
void CFileManager::ConnectRelay(CProgressBar* dialog) {
    if (!m_progressRelay)
        return;
    connect(dialog, SIGNAL(progressBarStarted()), m_progressRelay, SLOT(on_progressBarStarted()));
    connect(dialog, SIGNAL(progressBarEnded()), m_progressRelay, SLOT(on_progressBarEnded()));
}

namespace {

// Clears the busy flag however the operation ends.
struct BusyScope {
    // Built only after EnterOperation has succeeded, so a caller that was refused with E_DENIED
    // never clears the flag of the operation that is running.
    uint8_t* flag;
    ~BusyScope() { *flag = 0; }
};

// The first steps on an item: whether it exists (refused with ifExists when it
// does, with ifMissing when it does not; S_OK lets it pass), then its path and
// whether it lies inside a container.
HRESULT ExamineItem(CAbstractFile* item, HRESULT ifExists, HRESULT ifMissing, HeapText* path,
                    DWORD* inContainer) {
    // For example, CreateFolder passes E_FILE_EXISTS and S_OK so that an existing folder is
    // refused, while DeleteItem passes S_OK and E_INVALIDARG so that a missing item is refused.
    DWORD exists = 0;
    HRESULT hr = item->Exists(&exists);
    if (FAILED(hr))
        return hr;
    hr = exists ? ifExists : ifMissing;
    if (FAILED(hr))
        return hr;
    return LocateItem(item, path, inContainer);
}

// The manager of the open container the id names (see FindContainerManager);
// kNoOpenContainer when there is none.
HRESULT OpenContainerManager(const GUID* containerId, CVynManager** manager) {
    const HRESULT hr = CFileManager::FindContainerManager(containerId, manager);
    if (FAILED(hr))
        return hr;
    return *manager ? S_OK : kNoOpenContainer;
}

} // namespace

// A disk folder is made with its whole missing parent chain. A container folder is made through
// the manager the id selects. In both cases success codes are reduced to S_OK.
HRESULT CFileManager::CreateFolder(CAbstractFile* folder, const GUID* containerId) {
    HRESULT hr = EnterOperation();
    if (FAILED(hr))
        return hr;
    BusyScope busy{&m_busy};
    if (!folder)
        return E_INVALIDARG;
    HeapText path;
    DWORD inContainer = 0;
    hr = ExamineItem(folder, E_FILE_EXISTS, S_OK, &path, &inContainer);
    if (FAILED(hr))
        return hr;
    if (!inContainer)
        return Positive(EnsureDirTree(path.get()));
    CVynManager* manager = nullptr;
    hr = OpenContainerManager(containerId, &manager);
    if (FAILED(hr))
        return hr;
    return Positive(manager->CreateFolderPath(path.get()));
}

// Does not call EnterOperation, so DeleteItems can call it for each item while its own busy flag
// is set. Container items use the given manager or, if that is null, their own. The deletion
// signal carries the path and is sent only on success.
HRESULT CFileManager::DeleteItem(CAbstractFile* item, CVynManager* manager) {
    if (!m_dialogParent)
        return E_NOT_INITIALIZED;
    if (!item)
        return E_INVALIDARG;
    HeapText path;
    DWORD inContainer = 0;
    HRESULT hr = ExamineItem(item, S_OK, E_INVALIDARG, &path, &inContainer);
    if (FAILED(hr))
        return hr;
    if (inContainer) {
        if (!manager)
            manager = ManagerOf(item);
        if (!manager)
            return kNoOpenContainer;
        hr = manager->DeleteItem(path.get());
    } else {
        hr = RemovePathRecursive(path.get());
    }
    if (FAILED(hr))
        return hr;
    emit itemHasBeenDeleted(path.get());
    return S_OK;
}

HRESULT CFileManager::DeleteItems(const QList<CAbstractFile*>* items, BOOL noConfirmation,
                                  BOOL stopOnError, const GUID* containerId) {
    // The dialog is made before the busy check; the unique_ptr frees it on every return.
    std::unique_ptr<CProgressBar> dialog(new (std::nothrow) CProgressBar());
    if (!dialog)
        return E_OUTOFMEMORY;
    HRESULT hr = EnterOperation();
    if (FAILED(hr))
        return hr;
    BusyScope busy{&m_busy};
    if (!items || !containerId)
        return E_INVALIDARG;
    if (items->isEmpty())
        return E_NO_MORE_ITEMS;

    if (!noConfirmation) {
        QString title, text, informative;
        // For a single item, the question names it. When IsFolder fails on an item whose info is
        // not loaded, the item is refreshed once and asked again. If that still fails, the folder
        // flag stays 0 and the file title is used.
        if (items->size() == 1) {
            CAbstractFile* item = items->front();
            HeapText path, name;
            DWORD folder = 0;
            hr = PathOf(item, &path);
            WCHAR* raw = nullptr;
            if (SUCCEEDED(hr))
                hr = PathLastComponent(path.get(), &raw);
            if (FAILED(hr))
                return hr;
            name.reset(raw);
            if (FAILED(item->IsFolder(&folder))) {
                DWORD loaded = 0;
                if (SUCCEEDED(item->IsInfoLoaded(&loaded)) && !loaded && SUCCEEDED(item->Refresh()))
                    item->IsFolder(&folder);
            }
            CatalogueText(&text, kTextDeleteOne, name.get());
            CatalogueText(&title, folder ? kTitleDeleteFolder : kTitleDeleteFile);
        } else {
            CatalogueText(&text, kTextDeleteMany, static_cast<unsigned>(items->size()));
            CatalogueText(&title, kTitleDeleteItems);
        }
        CatalogueText(&informative, kTextDeleteNotice);
        QMessageBox box(m_dialogParent);
        box.setIcon(QMessageBox::Warning);
        box.setTextFormat(Qt::PlainText);
        box.setWindowTitle(title);
        box.setText(text);
        box.setInformativeText(informative);
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        QApplication::setOverrideCursor(QCursor(Qt::ArrowCursor));
        const int answer = box.exec();
        QApplication::restoreOverrideCursor();
        // Any answer but Yes, including closing the box, cancels before anything is deleted.
        if (answer != QMessageBox::Yes)
            return E_CANCEL;
    }

    // Sums the sizes of all items for the bar, loading info first where needed. If any size fails,
    // the whole batch is abandoned before the first deletion.
    uint64_t total = 0;
    for (CAbstractFile* item : *items) {
        uint64_t size = 0;
        DWORD loaded = 0;
        if (SUCCEEDED(item->IsInfoLoaded(&loaded)) && !loaded)
            item->Refresh();
        hr = item->GetSize(&size);
        if (FAILED(hr))
            return hr;
        total += size;
    }
    // Looked up once for the batch. If it comes back null, DeleteItem falls back to each item's
    // own manager.
    CVynManager* manager = nullptr;
    hr = FindContainerManager(containerId, &manager);
    if (FAILED(hr))
        return hr;
    ConnectRelay(dialog.get());
    emit dialog->progressBarStarted();
    const ProgressBarParams params = {m_dialogParent, m_dialogParent, kProgressBarWindowModal};
    hr = dialog->Start(&params, total);
    if (FAILED(hr))
        return hr;
    // Bytes of the items already handled. For sizes 10 and 30 the updates are (size 10, before 0)
    // and then (size 30, before 10), out of a total of 40.
    uint64_t before = 0;
    for (CAbstractFile* item : *items) {
        WCHAR* name = nullptr;
        uint64_t size = 0;
        hr = item->GetName(&name, TRUE);
        if (SUCCEEDED(hr))
            hr = item->GetSize(&size);
        if (SUCCEEDED(hr))
            hr = dialog->Update(kTitleDeleting, name, size, before);
        free(name);
        if (FAILED(hr))
            return hr;
        // Without stopOnError a failed item is passed over: the loop goes on, still advances the
        // bar, and the batch returns S_OK.
        hr = DeleteItem(item, manager);
        if (FAILED(hr) && stopOnError)
            return hr;
        before += size;
    }
    return S_OK;
}

HRESULT CFileManager::RenameItem(CAbstractFile* item, CAbstractFile* newItem,
                                 const GUID* containerId) {
    HRESULT hr = EnterOperation();
    if (FAILED(hr))
        return hr;
    BusyScope busy{&m_busy};
    if (!item || !newItem)
        return E_INVALIDARG;
    DWORD exists = 0, inContainer = 0;
    HeapText newPath, oldPath;
    hr = newItem->Exists(&exists);
    if (SUCCEEDED(hr))
        hr = PathOf(newItem, &newPath);
    if (SUCCEEDED(hr))
        hr = PathOf(item, &oldPath);
    if (FAILED(hr))
        return hr;
    // Container names match without regard to case: a new name that differs
    // from the item's own in letter case alone names the item itself.
    if (exists && wcscasecmp(oldPath.get(), newPath.get()) != 0) {
        WCHAR* raw = nullptr;
        hr = PathLastComponent(newPath.get(), &raw);
        if (FAILED(hr))
            return hr;
        HeapText name(raw);
        QString title, text, informative;
        CatalogueText(&title, kTitleRename);
        CatalogueText(&text, kTextRenameExists);
        CatalogueText(&informative, kTextRenameTaken, name.get());
        QMessageBox box(m_dialogParent);
        box.setIcon(QMessageBox::Critical);
        box.setTextFormat(Qt::PlainText);
        box.setWindowTitle(title);
        box.setText(text);
        box.setInformativeText(informative);
        box.setStandardButtons(QMessageBox::Ok);
        QApplication::setOverrideCursor(QCursor(Qt::ArrowCursor));
        box.exec();
        QApplication::restoreOverrideCursor();
        return E_FILE_EXISTS;
    }
    // Only container items are renamed; an item on disk gets E_INVALIDARG after the name check.
    hr = item->IsInContainer(&inContainer);
    if (FAILED(hr))
        return hr;
    if (!inContainer)
        return E_INVALIDARG;
    CVynManager* manager = nullptr;
    hr = OpenContainerManager(containerId, &manager);
    if (FAILED(hr))
        return hr;
    // The manager is chosen by containerId, not by the item's own manager as DeleteItem does.
    return Positive(manager->RenameItem(oldPath.get(), newPath.get()));
}

// The callback for a transfer's progress, with its context being the ProgressContext of the
// transfer. The remembered value is kept across every transfer in the process. For example,
// reports 0, 50, 50, 100 with a total of 100 update the bar at 50 and at 100, and close the item
// at 100. The first 0 is skipped because it equals the starting value.
HRESULT CFileManager::onOperationProgress(void* context, uint64_t itemTotal, uint64_t itemDone) {
    // One remembered value for the process: the container manager may repeat
    // a report, which must not move the bar twice.
    static uint64_t s_lastDone = 0;
    if (!context)
        return E_INVALIDARG;
    if (itemDone == s_lastDone)
        return S_OK;
    auto* progress = static_cast<ProgressContext*>(context);
    if (progress->dialog) {
        const HRESULT hr = progress->dialog->Update(progress->titleId, progress->itemText,
                                                    progress->itemSize, itemDone);
        if (FAILED(hr))
            return hr;
        // Reaching the item's total marks the item complete on the dialog.
        if (itemDone == itemTotal)
            progress->dialog->ItemDone();
    }
    // Recorded even when no dialog is attached, so the next identical report is still skipped.
    s_lastDone = itemDone;
    return S_OK;
}
