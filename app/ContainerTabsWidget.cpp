#include "app/ContainerTabsWidget.h"

#include <QAbstractItemView>

#include <QAction>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "app/BrowserWorker.h"
#include "app/BusyTexts.h"
#include "app/TabWidgets.h"
#include "browser/AbstractModel.h"
#include "browser/ContainerActionsWidget.h"
#include "browser/FileManager.h"
#include "browser/ItemsWidget.h"
#include "browser/ListView.h"
#include "browser/TableView.h"
#include "config/product.h"
#include "config/settings.h"
#include "container/kfsstatus.h"
#include "container/manager/ContainerInstance.h"
#include "container/manager/VynManager.h"
#include "container/manager/workcopy.h"
#include "mail/MHTTabWidget.h"
#include "mail/VynMailController.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/trace.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"

namespace {

constexpr int kResStyleTabs = 0x71;
constexpr int kResIconAdd = 0x2D;
constexpr int kResIconOpen = 0x19;
constexpr int kResIconCreate = 0x1A;

constexpr uint32_t kTextOpenAction = 0x110034;
constexpr uint32_t kTextCreateAction = 0x11002F;
constexpr uint32_t kCaptionOpen = 0x11008F;      // "Open container%ls"
constexpr uint32_t kTextOpenNamed = 0x1101B1;    // "The container %ls could not be opened."
constexpr uint32_t kCaptionClose = 0x1101E0;     // "Close container%ls"
constexpr uint32_t kTextCloseNamed = 0x1101E1;   // the container (path), changes kept
constexpr uint32_t kTextIsFolder = 0x1101E2;     // the path is a folder
constexpr uint32_t kTextNotContainer = 0x1101E3; // the path is no container
constexpr uint32_t kTextDamaged = 0x1101E4;      // the path is a damaged container file

// What reading a file as a container answers for a file of another kind (no
// compound file at all; a compound file without control file), and for a
// compound file cut short or whose own tables do not hold together.
constexpr HRESULT kStorageNotCompoundFile = static_cast<HRESULT>(0x800300FBu);
constexpr HRESULT kStorageCutShort = static_cast<HRESULT>(0x8003001Bu);
constexpr HRESULT kStorageDamaged = static_cast<HRESULT>(0x80030109u);
// What the storage objects answer for an entry index beyond the directory.
constexpr HRESULT kStorageInvalidParameter = static_cast<HRESULT>(0x80030057u);
// The first bytes of every compound file, containers included.
constexpr unsigned char kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr off_t kCompoundHeaderSize = 512;

const GUID kZeroId = {};

struct FreeDeleter {
    void operator()(WCHAR* p) const { free(p); }
};
using HeapWide = std::unique_ptr<WCHAR, FreeDeleter>;

QString Q(const WCHAR* text) {
    return text ? QString::fromWCharArray(text) : QString();
}

// How a file that reading as a container refused is named: by what the
// reading reported, a file of another kind is no container and a compound
// file cut short or damaged is a damaged container file; any other failure
// (the file cannot be reached, a control file that cannot be read) is a
// container that could not be opened.
uint32_t RefusedFileText(HRESULT hr) {
    if (hr == kStorageNotCompoundFile || hr == E_VQ_KFS_NO_CONTROL_FILE)
        return kTextNotContainer;
    if (hr == kStorageCutShort || hr == kStorageDamaged)
        return kTextDamaged;
    return kTextOpenNamed;
}

// The status of a refused file that begins as a compound file: the engine
// calls a header cut short or unreadable "no compound file", and a directory
// entry that names one beyond the directory an invalid argument; such a file
// is a damaged one, not one of another kind. Other statuses stay as they are.
HRESULT StatusOfCompoundFile(const WCHAR* path, HRESULT hr) {
    if (hr != kStorageNotCompoundFile && hr != kStorageInvalidParameter)
        return hr;
    int fd = -1;
    if (FAILED(OpenFdPath(path, O_RDONLY | O_CLOEXEC, 0, &fd)))
        return hr;
    unsigned char head[sizeof kCompoundSignature] = {};
    struct stat info = {};
    const bool compound = read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
                          memcmp(head, kCompoundSignature, sizeof head) == 0;
    const bool wholeHeader = fstat(fd, &info) == 0 && info.st_size >= kCompoundHeaderSize;
    close(fd);
    if (!compound)
        return hr;
    return wholeHeader ? kStorageDamaged : kStorageCutShort;
}

// The box of a file the opening check refuses: the text names the file and
// the status follows in words. A status without a message of its own is left
// out: its code would tell the user nothing.
void ShowRefusedFile(QWidget* parent, HRESULT hr, uint32_t textId, const WCHAR* path) {
    WCHAR* message = FormatErrorMessage(static_cast<uint32_t>(hr), L"");
    const bool said = message != nullptr && message[0] != L'\0';
    FreeErrorMessage(message);
    if (said) {
        ShowHResultMessage(hr, parent, kCaptionOpen, L"", textId, path);
        return;
    }
    WCHAR* caption = FormatCatalogString(kCaptionOpen, L"");
    WCHAR* text = FormatCatalogString(textId, path);
    if (caption != nullptr && text != nullptr)
        MessageBoxThreadSafe(parent, text, caption, kMbIconCritical);
    FreeCatalogString(text);
    FreeCatalogString(caption);
}

// Whether the file at path can be opened as a container now: it exists, is
// no folder, has a container's control file and no other opening holds it.
// The reason goes to the user in one box that names the file.
HRESULT CheckContainerFile(QWidget* parent, const WCHAR* path) {
    BOOL folder = FALSE;
    HRESULT hr = FsIsDirectory(path, &folder);
    uint32_t textId = kTextOpenNamed;
    if (SUCCEEDED(hr) && folder) {
        hr = E_IS_DIRECTORY;
        textId = kTextIsFolder;
    }
    if (SUCCEEDED(hr)) {
        GUID id = {};
        hr = ReadContainerIdFromFile(path, &id);
        if (FAILED(hr))
            hr = StatusOfCompoundFile(path, hr);
        textId = RefusedFileText(hr);
    }
    if (SUCCEEDED(hr)) {
        int fd = -1;
        hr = LockContainerFile(path, &fd);
        if (SUCCEEDED(hr))
            UnlockContainerFile(&fd);
    }
    if (FAILED(hr))
        ShowRefusedFile(parent, hr, textId, path);
    return hr;
}

// A tab's container: closed (sealed, its working copy written back); a failure
// is shown with the file's name. The working copy of a failed close stays
// beside the container, as the instance leaves it.
HRESULT CloseInstance(QWidget* parent, CContainerInstance* instance) {
    const HRESULT hr = instance->Close();
    if (FAILED(hr)) {
        const WCHAR* path = nullptr;
        instance->GetPath(&path);
        if (TraceIsOpen())
            TraceWrite(TraceGetGlobal(), 1, L"Error, closing the container %ls failed: 0x%08X",
                       path ? path : L"", static_cast<unsigned>(hr));
        ShowHResultMessage(hr, parent, kCaptionClose, L"", kTextCloseNamed, path ? path : L"");
    }
    return hr;
}

// The files edited in place from the page are checked and written back, and
// their copies wiped, while its container is still open: before it closes.
void FinishEditing(QWidget* page) {
    auto* tab = qobject_cast<CContainerActionsWidget*>(page);
    CContainerItemsWidget* items = nullptr;
    if (tab && SUCCEEDED(tab->GetItemsWidget(&items)) && items)
        items->FinishEditing();
}

// Whether the instance's container is open (its manager registered).
bool IsInstanceOpen(CContainerInstance* instance) {
    GUID id = {};
    CVynManager* manager = nullptr;
    return SUCCEEDED(instance->GetContainerId(&id)) && memcmp(&id, &kZeroId, sizeof id) != 0 &&
           SUCCEEDED(CVynManagerHandler::Instance()->FindManager(&id, &manager)) && manager;
}

// Connects a signal of the views manager to a slot of a view, when the views
// manager has that signal.
void Relay(QObject* from, const char* signal, QObject* to, const char* slot) {
    if (!from || !to)
        return;
    const QByteArray normal = QMetaObject::normalizedSignature(signal + 1);
    if (from->metaObject()->indexOfSignal(normal.constData()) < 0)
        return;
    QObject::connect(from, signal, to, slot);
}

} // namespace

CContainerTabsWidget::CContainerTabsWidget(QWidget* parent) : QWidget(parent) {
    // The signals' types, for queued connections and their observers.
    qRegisterMetaType<HRESULT>("HRESULT");
    qRegisterMetaType<BOOL>("BOOL");
}

CContainerTabsWidget::~CContainerTabsWidget() {
    // An open job still uses its instance: it must not go with this widget.
    // Once the job has ended its model is dropped, the container closed and
    // the instance deleted.
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        CContainerInstance* instance = it.key();
        instance->setParent(nullptr);
        CBrowserWorker* worker = m_workers.value(instance);
        if (!worker || worker->isFinished()) {
            delete instance;
            continue;
        }
        connect(worker, &CBrowserWorker::containerOpeningResult, instance,
                [](HRESULT, void*, void* model, int, CContainerOpenMode::eOpenMode) {
                    delete static_cast<iAbstractModel*>(model);
                });
        connect(worker, &QThread::finished, instance, [instance] {
            if (IsInstanceOpen(instance))
                instance->Close();
            instance->deleteLater();
        });
    }
}

HRESULT CContainerTabsWidget::Setup(QWidget* mainWindow, QObject* viewsManager) {
    if (!mainWindow)
        return E_INVALIDARG;
    m_mainWindow = mainWindow;
    m_viewsManager = viewsManager;
    QString sheet;
    if (SUCCEEDED(LoadStyleSheetById(kResStyleTabs, &sheet)))
        setStyleSheet(sheet);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_tabs = new _CTabWidget(this, this);
    layout->addWidget(m_tabs);
    HRESULT hr = CreateAddTab();
    if (FAILED(hr))
        return hr;
    connect(m_tabs, &QTabWidget::currentChanged, this,
            &CContainerTabsWidget::_on_currentTabIndexChanged_triggered);
    connect(m_tabs, &QTabWidget::tabCloseRequested, this,
            &CContainerTabsWidget::_on_tabCloseRequested_triggered);
    connect(this, &CContainerTabsWidget::setWindowTitle, mainWindow, &QWidget::setWindowTitle);
    auto* shortcut = new QShortcut(QKeySequence(tr("Ctrl+W")), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, &CContainerTabsWidget::_on_currentTabClosed);
    if (viewsManager)
        return CFileManager::Instance()->Init(mainWindow, viewsManager);
    return S_OK;
}

HRESULT CContainerTabsWidget::CreateAddTab() {
    auto* page = new QLabel(m_tabs);
    const int index = m_tabs->addTab(page, QString());
    m_tabs->setTabEnabled(index, false);
    auto* button = new _CPushButton(this, m_tabs);
    button->setObjectName(QStringLiteral("addButton"));
    button->setProperty("class", QStringLiteral("addButton"));
    const int side = static_cast<int>(ScaleForScreen(12));
    HRESULT hr = SetButtonIconById(kResIconAdd, button, QSize(side, side));
    QIcon openIcon, createIcon;
    if (SUCCEEDED(hr))
        hr = LoadIconFromResource(kResIconOpen, &openIcon);
    if (SUCCEEDED(hr))
        hr = LoadIconFromResource(kResIconCreate, &createIcon);
    if (FAILED(hr)) {
        delete button;
        return hr;
    }
    auto* menu = new QMenu(button);
    QString text;
    LoadResQString(kTextOpenAction, &text);
    QAction* open = menu->addAction(openIcon, text);
    connect(open, &QAction::triggered, this,
            &CContainerTabsWidget::_on_openContainerAction_triggered);
    LoadResQString(kTextCreateAction, &text);
    QAction* create = menu->addAction(createIcon, text);
    connect(create, &QAction::triggered, this,
            &CContainerTabsWidget::_on_createContainerAction_triggered);
    button->setMenu(menu);
    m_tabs->tabBar()->setTabButton(index, QTabBar::LeftSide, button);
    m_addButton = button;
    return S_OK;
}

int CContainerTabsWidget::ContainerTabCount() const {
    return m_tabs ? m_tabs->count() - 1 : 0;
}

void CContainerTabsWidget::BeginBusy(uint32_t ids) {
    ++m_busy;
    emit processing(TRUE, ids);
}

void CContainerTabsWidget::EndBusy(bool started) {
    if (started && m_busy > 0)
        --m_busy;
    if (m_busy == 0)
        emit processing(FALSE, 0);
}

void CContainerTabsWidget::NoteIfLastTabRemoved() {
    if (m_tabs && m_tabs->count() == 1) {
        UpdateWindowTitle(nullptr);
        emit lastTabRemoved();
    }
}

HRESULT CContainerTabsWidget::openContainerInTab(int create, const WCHAR* path, int tabIndex,
                                                 CContainerOpenMode::eOpenMode openMode) {
    HRESULT hr = S_OK;
    HeapWide chosen;
    if (create != 0 && create != 1) {
        hr = E_INVALIDARG;
    } else if (path) {
        WCHAR* copy = nullptr;
        hr = WideStrDup(path, &copy);
        chosen.reset(copy);
    } else {
        WCHAR* picked = nullptr;
        hr = create ? ChooseNewContainerPath(m_mainWindow, &picked)
                    : ChooseContainerToOpen(m_mainWindow, &picked);
        chosen.reset(picked);
        if (SUCCEEDED(hr) && !picked)
            hr = E_CANCEL;
    }
    if (SUCCEEDED(hr) && !m_tabs)
        hr = E_NOT_INITIALIZED;
    if (SUCCEEDED(hr)) {
        BOOL open = FALSE;
        hr = IsPathOpen(chosen.get(), &open);
        if (SUCCEEDED(hr) && open) {
            const HRESULT selected = SelectTabForPath(chosen.get());
            hr = FAILED(selected) ? selected : E_FILE_EXISTS;
        } else if (SUCCEEDED(hr)) {
            // A job that opens it still runs: a second one would work on the
            // same working copy.
            const QString wanted = Q(chosen.get());
            for (const QString& pending : m_pending)
                if (pending == wanted)
                    hr = E_FILE_EXISTS;
        }
    }
    if (SUCCEEDED(hr) && create == 0)
        hr = CheckContainerFile(m_mainWindow, chosen.get());
    std::unique_ptr<CContainerInstance> instance;
    if (SUCCEEDED(hr)) {
        instance.reset(new (std::nothrow) CContainerInstance(this));
        hr = instance ? instance->Init(m_mainWindow, chosen.get()) : E_OUTOFMEMORY;
        if (SUCCEEDED(hr) && create == 1)
            hr = instance->CreateNew();
    }
    CBrowserWorker* worker = nullptr;
    if (SUCCEEDED(hr)) {
        worker = new (std::nothrow) CBrowserWorker();
        hr = worker ? worker->InitOpenContainer(instance.get(), tabIndex, openMode) : E_OUTOFMEMORY;
        if (FAILED(hr))
            delete worker;
    }
    if (FAILED(hr)) {
        FinishOpening(hr, nullptr, nullptr, -1, CContainerOpenMode::eOpenMail, false);
        return hr;
    }
    BeginBusy(kBusyOpening);
    qRegisterMetaType<CContainerOpenMode::eOpenMode>("CContainerOpenMode::eOpenMode");
    connect(worker, &CBrowserWorker::containerOpeningResult, this,
            &CContainerTabsWidget::_on_containerOpeningResult_triggered, Qt::QueuedConnection);
    connect(worker, &CBrowserWorker::processing, this,
            &CContainerTabsWidget::_on_processing_triggered, Qt::QueuedConnection);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    m_pending.insert(instance.get(), Q(chosen.get()));
    m_workers.insert(instance.get(), worker);
    instance.release();
    worker->start(QThread::InheritPriority);
    return S_OK;
}

void CContainerTabsWidget::_on_containerOpeningResult_triggered(
    HRESULT hrErr, void* pInstance, void* pModel, int iTabIndex,
    CContainerOpenMode::eOpenMode eOpenMode) {
    FinishOpening(hrErr, static_cast<CContainerInstance*>(pInstance), pModel, iTabIndex, eOpenMode,
                  true);
}

void CContainerTabsWidget::FinishOpening(HRESULT hr, CContainerInstance* instance, void* model,
                                         int tabIndex, CContainerOpenMode::eOpenMode openMode,
                                         bool fromJob) {
    if (instance) {
        m_pending.remove(instance);
        m_workers.remove(instance);
    }
    bool taken = false;
    if (SUCCEEDED(hr)) {
        GUID id = {};
        CVynManager* manager = nullptr;
        if (!instance || !model)
            hr = E_UNEXPECTED;
        if (SUCCEEDED(hr))
            hr = instance->GetContainerId(&id);
        if (SUCCEEDED(hr))
            hr = CVynManagerHandler::Instance()->FindManager(&id, &manager);
        if (SUCCEEDED(hr) && !manager)
            hr = E_NOTFOUND;
        if (SUCCEEDED(hr)) {
            // The tab takes the instance and the model, built or not.
            taken = true;
            // A container that holds a secure mail gets a mail tab instead,
            // unless it was asked for as a container: then every file of it
            // stays reachable, also when its mail cannot be read.
            BOOL isMail = FALSE;
            if (openMode == CContainerOpenMode::eOpenContainer ||
                FAILED(IsMailContainer(manager, &isMail)))
                isMail = FALSE;
            hr = isMail ? createMailTab(instance, model, tabIndex)
                        : createContainerTab(instance, model, tabIndex);
        }
    }
    if (!taken) {
        delete static_cast<iAbstractModel*>(model);
        if (instance) {
            // No tab holds it: its container is closed and the file released.
            if (IsInstanceOpen(instance))
                CloseInstance(m_mainWindow, instance);
            delete instance;
        }
    }
    EndBusy(fromJob);
    emit createTabResult(hr);
    NoteIfLastTabRemoved();
}

HRESULT CContainerTabsWidget::createContainerTab(CContainerInstance* instance, void* model,
                                                 int tabIndex) {
    auto* folderModel = static_cast<iAbstractModel*>(model);
    auto* page = new (std::nothrow) CContainerActionsWidget(this);
    if (!page) {
        delete folderModel;
        if (IsInstanceOpen(instance))
            CloseInstance(m_mainWindow, instance);
        delete instance;
        return E_OUTOFMEMORY;
    }
    HRESULT hr = page->Setup(m_mainWindow, instance, folderModel);
    const WCHAR* name = nullptr;
    const WCHAR* path = nullptr;
    if (SUCCEEDED(hr))
        hr = instance->GetFileName(&name);
    if (SUCCEEDED(hr))
        hr = instance->GetPath(&path);
    CContainerItemsWidget* items = nullptr;
    if (SUCCEEDED(hr))
        hr = page->GetItemsWidget(&items);
    if (SUCCEEDED(hr)) {
        connect(page, &CContainerActionsWidget::processing, this,
                &CContainerTabsWidget::processing);
        const int addTab = m_tabs->count() - 1;
        const int at = tabIndex < 0 || tabIndex > addTab ? addTab : tabIndex;
        const int used = m_tabs->InsertTabWithCloseButton(at, page, Q(name), Q(path));
        m_tabs->setCurrentIndex(used);
        UpdateWindowTitle(name);
        for (QObject* view : {static_cast<QObject*>(items->GetTableView()),
                              static_cast<QObject*>(items->GetListView())}) {
            Relay(m_viewsManager, SIGNAL(progressBarStarted()), view,
                  SLOT(on_progressBarStarted()));
            Relay(m_viewsManager, SIGNAL(progressBarEnded()), view, SLOT(on_progressBarEnded()));
        }
        // The first rows are laid out and painted before the busy display
        // goes: the user never sees an empty page after "Opening".
        if (auto* view = qobject_cast<QAbstractItemView*>(items->currentWidget());
            view && view->isVisible()) {
            if (view->model() && view->model()->canFetchMore(view->rootIndex()))
                view->model()->fetchMore(view->rootIndex());
            view->doItemsLayout();
            view->viewport()->repaint();
        }
        return S_OK;
    }
    // Setup took the instance: its container is closed before the page goes.
    CContainerInstance* held = nullptr;
    if (SUCCEEDED(page->GetContainerInstance(&held)) && held && IsInstanceOpen(held))
        CloseInstance(m_mainWindow, held);
    const int index = m_tabs->indexOf(page);
    if (index >= 0)
        m_tabs->removeTab(index);
    page->deleteLater();
    return hr;
}

HRESULT CContainerTabsWidget::createMailTab(CContainerInstance* instance, void* model,
                                            int tabIndex) {
    delete static_cast<iAbstractModel*>(model);
    auto* page = new (std::nothrow) CMHTTabWidget(this);
    if (!page) {
        if (IsInstanceOpen(instance))
            CloseInstance(m_mainWindow, instance);
        delete instance;
        return E_OUTOFMEMORY;
    }
    // The tab takes the instance; a failed build has shown its error and
    // closed the container.
    HRESULT hr =
        page->Build(m_mainWindow, instance, GetPolicyBool(kSettingVYN_DisableMailReply) ? 0 : 1);
    WCHAR* title = nullptr;
    if (SUCCEEDED(hr))
        hr = page->GetTitle(&title);
    HeapWide titleHolder(title);
    CContainerInstance* held = nullptr;
    const WCHAR* path = nullptr;
    if (SUCCEEDED(hr))
        hr = GetTabContainerInstance(page, &held);
    if (SUCCEEDED(hr))
        hr = held->GetPath(&path);
    if (FAILED(hr)) {
        if (SUCCEEDED(GetTabContainerInstance(page, &held)) && IsInstanceOpen(held))
            CloseInstance(m_mainWindow, held);
        delete page;
        return hr;
    }
    const int addTab = m_tabs->count() - 1;
    const int at = tabIndex < 0 || tabIndex > addTab ? addTab : tabIndex;
    const int used = m_tabs->InsertTabWithCloseButton(at, page, Q(title), Q(path));
    m_tabs->setCurrentIndex(used);
    UpdateWindowTitle(title);
    return S_OK;
}

void CContainerTabsWidget::on_processing_triggered(BOOL bProcessing, uint ids) {
    emit processing(bProcessing, ids);
}

void CContainerTabsWidget::_on_processing_triggered(uint ids) {
    emit processing(TRUE, ids);
}

void CContainerTabsWidget::_on_currentTabIndexChanged_triggered(int iIndex) {
    if (!m_tabs || iIndex < 0 || iIndex >= m_tabs->count() || m_tabs->count() <= 1)
        return;
    CContainerInstance* instance = nullptr;
    GUID id = {};
    const WCHAR* name = nullptr;
    if (FAILED(GetTabContainerInstance(m_tabs->widget(iIndex), &instance)) ||
        FAILED(instance->GetContainerId(&id)) || FAILED(instance->GetFileName(&name)))
        return;
    if (memcmp(&id, &kZeroId, sizeof id) == 0 ||
        FAILED(CVynManagerHandler::Instance()->SetCurrentId(id)))
        return;
    // A mail tab is titled by its mail's subject.
    WCHAR* title = nullptr;
    auto* mail = qobject_cast<CMHTTabWidget*>(m_tabs->widget(iIndex));
    if (mail && SUCCEEDED(mail->GetTitle(&title))) {
        UpdateWindowTitle(title);
        free(title);
        return;
    }
    UpdateWindowTitle(name);
}

void CContainerTabsWidget::_on_tabCloseRequested_triggered(int iIndex) {
    if (!m_tabs || iIndex < 0 || iIndex >= m_tabs->count() - 1)
        return;
    QWidget* page = m_tabs->widget(iIndex);
    if (!qobject_cast<CContainerActionsWidget*>(page) && !qobject_cast<CMHTTabWidget*>(page))
        return;
    BeginBusy(kBusyClosing);
    const int current = m_tabs->currentIndex();
    FinishEditing(page);
    CContainerInstance* instance = nullptr;
    if (SUCCEEDED(GetTabContainerInstance(page, &instance)))
        CloseInstance(m_mainWindow, instance);
    // Closed or not, the container is gone from its manager: the tab goes too.
    m_tabs->removeTab(iIndex);
    delete page;
    if (iIndex == current && iIndex > 0)
        m_tabs->setCurrentIndex(iIndex - 1);
    NoteIfLastTabRemoved();
    EndBusy(true);
}

void CContainerTabsWidget::_on_currentTabClosed() {
    if (m_tabs)
        _on_tabCloseRequested_triggered(m_tabs->currentIndex());
}

void CContainerTabsWidget::_on_openContainerAction_triggered() {
    openContainerInTab(0, nullptr, -1, CContainerOpenMode::eOpenContainer);
}

void CContainerTabsWidget::_on_createContainerAction_triggered() {
    openContainerInTab(1, nullptr, -1, CContainerOpenMode::eOpenContainer);
}

HRESULT CContainerTabsWidget::GetViewMode(DWORD* mode) {
    if (!mode)
        return E_INVALIDARG;
    *mode = 1;
    auto* page = m_tabs ? qobject_cast<CContainerActionsWidget*>(m_tabs->currentWidget()) : nullptr;
    CContainerItemsWidget* items = nullptr;
    if (page && SUCCEEDED(page->GetItemsWidget(&items)) && items)
        return items->GetViewMode(mode);
    return S_OK;
}

HRESULT CContainerTabsWidget::CloseAllTabs() {
    if (!m_tabs)
        return S_OK;
    if (m_addButton) {
        delete m_addButton->menu();
        m_addButton->setMenu(nullptr);
    }
    for (int i = m_tabs->count() - 2; i >= 0; --i) {
        QWidget* page = m_tabs->widget(i);
        FinishEditing(page);
        CContainerInstance* instance = nullptr;
        if (SUCCEEDED(GetTabContainerInstance(page, &instance)))
            CloseInstance(m_mainWindow, instance);
        page->deleteLater();
    }
    m_tabs->deleteLater();
    m_tabs = nullptr;
    m_addButton = nullptr;
    return S_OK;
}

HRESULT CContainerTabsWidget::RetranslateTabs() {
    QMenu* menu = m_addButton ? m_addButton->menu() : nullptr;
    if (!menu)
        return E_UNEXPECTED;
    const uint32_t texts[] = {kTextOpenAction, kTextCreateAction};
    const QList<QAction*> actions = menu->actions();
    for (int i = 0; i < actions.size() && i < 2; ++i) {
        QString text;
        LoadResQString(texts[i], &text);
        actions[i]->setText(text);
    }
    for (int i = 0; i < m_tabs->count() - 1; ++i) {
        if (auto* mail = qobject_cast<CMHTTabWidget*>(m_tabs->widget(i))) {
            const HRESULT hr = mail->ReloadTexts();
            if (FAILED(hr))
                return hr;
            continue;
        }
        auto* page = qobject_cast<CContainerActionsWidget*>(m_tabs->widget(i));
        if (!page)
            continue;
        const HRESULT hr = page->SetTexts();
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CContainerTabsWidget::GetTabContainerInstance(QWidget* page,
                                                      CContainerInstance** instance) {
    if (!instance)
        return E_INVALIDARG;
    *instance = nullptr;
    if (auto* mail = qobject_cast<CMHTTabWidget*>(page)) {
        // A mail tab's container is held by its mail controller.
        QObject* held = nullptr;
        HRESULT hr = mail->GetMailController(&held);
        auto* controller = qobject_cast<CVynMailController*>(held);
        if (SUCCEEDED(hr) && !controller)
            hr = E_INVALID_DATA;
        if (SUCCEEDED(hr))
            hr = controller->GetContainerInstance(instance);
        if (SUCCEEDED(hr) && !*instance)
            return E_INVALID_DATA;
        return hr;
    }
    auto* tab = qobject_cast<CContainerActionsWidget*>(page);
    if (!tab)
        return E_INVALID_DATA;
    const HRESULT hr = tab->GetContainerInstance(instance);
    if (SUCCEEDED(hr) && !*instance)
        return E_INVALID_DATA;
    return hr;
}

HRESULT CContainerTabsWidget::IsTabForPath(const WCHAR* path, QWidget* page, BOOL* isForPath) {
    if (!path || !isForPath)
        return E_INVALIDARG;
    *isForPath = FALSE;
    CContainerInstance* instance = nullptr;
    HRESULT hr = GetTabContainerInstance(page, &instance);
    const WCHAR* tabPath = nullptr;
    if (SUCCEEDED(hr))
        hr = instance->GetPath(&tabPath);
    if (FAILED(hr))
        return hr;
    *isForPath = tabPath && wcscmp(tabPath, path) == 0;
    return S_OK;
}

HRESULT CContainerTabsWidget::IsPathOpen(const WCHAR* path, BOOL* open) {
    if (!path || !open)
        return E_INVALIDARG;
    *open = FALSE;
    for (int i = 0; i < ContainerTabCount(); ++i) {
        const HRESULT hr = IsTabForPath(path, m_tabs->widget(i), open);
        if (FAILED(hr) || *open)
            return hr;
    }
    return S_OK;
}

HRESULT CContainerTabsWidget::SelectTabForPath(const WCHAR* path) {
    if (!path)
        return E_INVALIDARG;
    for (int i = 0; i < ContainerTabCount(); ++i) {
        BOOL match = FALSE;
        const HRESULT hr = IsTabForPath(path, m_tabs->widget(i), &match);
        if (FAILED(hr))
            return hr;
        if (match) {
            m_tabs->setCurrentIndex(i);
            return S_OK;
        }
    }
    return S_OK;
}

HRESULT CContainerTabsWidget::FindTabByContainerId(const GUID* id, int* index) {
    if (!id || !index)
        return E_INVALIDARG;
    *index = -1;
    const int count = m_tabs ? m_tabs->count() : 0;
    for (int i = 0; i < count; ++i) {
        *index = i;
        CContainerInstance* instance = nullptr;
        GUID tabId = {};
        HRESULT hr = GetTabContainerInstance(m_tabs->widget(i), &instance);
        if (SUCCEEDED(hr))
            hr = instance->GetContainerId(&tabId);
        if (FAILED(hr))
            return hr;
        if (memcmp(&tabId, &kZeroId, sizeof tabId) != 0 && memcmp(&tabId, id, sizeof tabId) == 0)
            return S_OK;
    }
    *index = -1;
    return E_NOTFOUND;
}

HRESULT CContainerTabsWidget::UpdateWindowTitle(const WCHAR* name) {
    WCHAR* code = nullptr;
    const HRESULT hr = GetProductCodeName(&code);
    if (FAILED(hr))
        return hr;
    const QString product = Q(code);
    free(code);
    emit setWindowTitle(name ? QStringLiteral("%1 - %2").arg(product, Q(name)) : product);
    return S_OK;
}

HRESULT CContainerTabsWidget::CollectModifiedContainerIds(GUID** ids, uint32_t* count) {
    if (!ids || !count)
        return E_INVALIDARG;
    *ids = nullptr;
    *count = 0;
    const int tabs = m_tabs ? m_tabs->count() : 0;
    auto* found =
        static_cast<GUID*>(malloc(sizeof(GUID) * static_cast<size_t>(tabs > 0 ? tabs : 1)));
    if (!found)
        return E_OUTOFMEMORY;
    uint32_t n = 0;
    for (int i = 0; i < ContainerTabCount(); ++i) {
        CContainerInstance* instance = nullptr;
        GUID id = {};
        CVynManager* manager = nullptr;
        BOOL modified = FALSE;
        HRESULT hr = GetTabContainerInstance(m_tabs->widget(i), &instance);
        if (SUCCEEDED(hr))
            hr = instance->GetContainerId(&id);
        if (SUCCEEDED(hr))
            hr = CVynManagerHandler::Instance()->FindManager(&id, &manager);
        if (SUCCEEDED(hr) && manager)
            hr = manager->IsModified(&modified);
        if (FAILED(hr)) {
            free(found);
            return hr;
        }
        if (manager && modified)
            found[n++] = id;
    }
    *ids = found;
    *count = n;
    return S_OK;
}

void CContainerTabsWidget::on_sealContainers_triggered() {
    GUID* ids = nullptr;
    uint32_t count = 0;
    if (FAILED(CollectModifiedContainerIds(&ids, &count)) || count == 0) {
        free(ids);
        emit sealingFinished();
        return;
    }
    auto* worker = new (std::nothrow) CBrowserWorker();
    if (!worker || FAILED(worker->InitSealContainers(ids, count))) {
        if (!worker)
            free(ids);
        delete worker;
        emit sealingFinished();
        return;
    }
    BeginBusy(kBusySealing);
    connect(worker, &CBrowserWorker::containersSealResult, this,
            &CContainerTabsWidget::_on_sealResult_Triggered, Qt::QueuedConnection);
    connect(worker, &CBrowserWorker::processing, this,
            &CContainerTabsWidget::_on_processing_triggered, Qt::QueuedConnection);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start(QThread::InheritPriority);
}

void CContainerTabsWidget::_on_sealResult_Triggered() {
    EndBusy(true);
    emit sealingFinished();
}
