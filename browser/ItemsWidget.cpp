/*
 * Hosts a list view and a table view on a stacked widget, both browsing the folders of one
 * container identified by m_id, and keeps back and forward stacks of CBrowseLocation entries, each
 * a folder or a search result. Every navigation builds a new location, pushes the current one onto
 * m_back, clears m_forward and emits folderChanged so both views move their root together.
 * Searches run on CSearchThread and answer through a queued signal tagged with a generation
 * number; only the newest answer becomes a search location, which owns its model. Column widths
 * are kept per model kind and swapped along with the model. A CFileTracker watches edited copies,
 * and each save it reports is confirmed, written back and handed to the folder model's item.
 */
#include "browser/ItemsWidget.h"

#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QHeaderView>
#include <QKeyEvent>
#include <QListView>
#include <QMessageBox>
#include <QMetaType>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <QUrl>

#include <cstdarg>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "browser/FileManager.h"
#include "browser/FileTracker.h"
#include "browser/ListView.h"
#include "browser/Model.h"
#include "browser/ModelSearch.h"
#include "browser/TableView.h"
#include "browser/internal/ColumnWidths.h"
#include "browser/internal/SearchStartHook.h"
#include "config/appsettings.h"
#include "container/manager/VynManager.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"

namespace {

// Id sent with processing(TRUE, ...) while a search runs; processing(FALSE, 0) from the answer of
// the newest search ends that state.
constexpr uint kSearchingText = 1114126;
// Returned when no container manager is found for m_id, when a path component has no match, or
// when a tracked save has no original; ShowNotSaved picks the gone title and text for this status.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);
// Set when the user cancels the file collision question in OpenFile; neither OpenFile nor
// _on_renameFailed shows an error box for it.
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);
// Caption and text of the box ShowHResultMessage shows when OpenFile fails for any reason other
// than a cancel.
constexpr uint32_t kOpenCaption = (17u << 16) | 141;
constexpr uint32_t kOpenText = (17u << 16) | 142;
// A write-back that returns this status gets the reusable Notify box with the busy texts instead
// of a not-saved box.
constexpr HRESULT kBusy = static_cast<HRESULT>(0x80070005);
constexpr uint32_t kBusyText = (17u << 16) | 274;
constexpr uint32_t kBusyTitle = (17u << 16) | 275;
constexpr uint32_t kGoneTitle = (17u << 16) | 276;
constexpr uint32_t kNewFolderName = (17u << 16) | 80;
constexpr uint32_t kNewFolderCaption = (17u << 16) | 147;
constexpr uint32_t kNewFolderText = (17u << 16) | 148;
constexpr uint32_t kNewFolderNumbered = (17u << 16) | 260;
constexpr uint32_t kRenameCaption = (17u << 16) | 137;
constexpr uint32_t kRenameText = (17u << 16) | 138;
constexpr uint32_t kReintegrateCaption = (17u << 16) | 278;
constexpr uint32_t kReintegrateText = (17u << 16) | 279;
constexpr uint32_t kNotSavedText = (17u << 16) | 520;
constexpr uint32_t kGoneText = (17u << 16) | 521;
constexpr uint32_t kKeptText = (17u << 16) | 524;
constexpr uint32_t kRestoredCaption = (17u << 16) | 522;
constexpr uint32_t kRestoredText = (17u << 16) | 523;
constexpr uint32_t kViewsName = 0x1102DB; // (17 << 16) | 731

// Gives an empty string for a null file, a failed GetPath or a null path, so messages about an
// item never fail just because its name is missing.
QString PathOf(CAbstractFile* file) {
    WCHAR* path = nullptr;
    return file && SUCCEEDED(file->GetPath(&path, FALSE)) && path ? QString::fromWCharArray(path)
                                                                  : QString();
}

// A catalogue text formatted with the arguments.
QString FormatText(uint32_t id, ...) {
    // The variable arguments are forwarded as a va_list, and the catalogue string is copied into
    // the QString before FreeCatalogString releases it, so the caller keeps no raw buffer.
    va_list arguments;
    va_start(arguments, id);
    WCHAR* text = FormatCatalogStringV(id, arguments);
    va_end(arguments);
    const QString out = QString::fromWCharArray(text);
    FreeCatalogString(text);
    return out;
}

// Two null pointers count as equal and one null as unequal. Characters are compared after
// towlower, and both strings must end together, so "/Docs" matches "/docs" while "/doc" and
// "/docs" do not.
bool SamePathNoCase(const WCHAR* a, const WCHAR* b) {
    if (!a || !b)
        return a == b;
    for (; *a && *b; ++a, ++b)
        if (towlower(*a) != towlower(*b))
            return false;
    return *a == *b;
}

// Releases a search answer: the text and every result string with free, then the list with delete.
// A null list is skipped; whoever holds the answer last (the receiving slot, or the thread itself
// when cancelled) calls this.
void FreeResults(WCHAR* text, QList<WCHAR*>* results) {
    free(text);
    if (results) {
        for (WCHAR* r : *results)
            free(r);
        delete results;
    }
}

// When set, each search thread calls it at the start of run with its text and refresh flag, on
// that thread rather than the GUI thread.
SearchStartHook g_searchStartHook;

} // namespace

// Each search thread reads the hook once, at the start of its run.
void SetSearchStartHookForTesting(SearchStartHook hook) {
    g_searchStartHook = std::move(hook);
}

// One search on its own thread. It reaches the container manager only while
// it runs; the widget that started it waits for it before the manager can go.
class CSearchThread : public QThread {
    Q_OBJECT

public:
    // A null folder means the root "/". The pattern, folder and text are copied into std::wstring,
    // so the caller's buffers need not outlive the thread.
    CSearchThread(CVynManager* manager, const WCHAR* pattern, const WCHAR* folder,
                  const WCHAR* text, BOOL refresh, quint64 generation)
        : m_manager(manager), m_pattern(pattern), m_folder(folder ? folder : L"/"), m_text(text),
          m_refresh(refresh), m_generation(generation) {}
    // The release store pairs with loadAcquire in run. The flag is read only after SearchItems
    // returns, so a cancel does not shorten the search itself; it only stops the answer from being
    // emitted.
    void Cancel() { m_cancelled.storeRelease(1); }

signals:
    // Ownership of searchText and results passes to the receiver, which must free both with
    // FreeResults.
    void searchResult(HRESULT status, WCHAR* searchText, QList<WCHAR*>* results, BOOL refresh,
                      quint64 generation);

protected:
    void run() override {
        if (g_searchStartHook)
            g_searchStartHook(m_text, m_refresh);
        // The list lives on the heap because it crosses to the GUI thread as a pointer through a
        // queued connection.
        auto* results = new QList<WCHAR*>;
        const HRESULT hr = m_manager->SearchItems(m_pattern.c_str(), m_folder.c_str(), results);
        WCHAR* text = nullptr;
        // The text is duplicated with WideStrDup, so the receiver frees it with free like the
        // result strings.
        WideStrDup(m_text.c_str(), &text);
        // Nobody will receive a cancelled answer, so the thread frees its own results and text.
        if (m_cancelled.loadAcquire()) {
            FreeResults(text, results);
            return;
        }
        emit searchResult(hr, text, results, m_refresh, m_generation);
    }

private:
    // Used only inside run; the widget waits for every thread in CancelSearches before the manager
    // can go.
    CVynManager* m_manager;
    std::wstring m_pattern, m_folder, m_text;
    BOOL m_refresh;
    quint64 m_generation;
    QAtomicInt m_cancelled;
};

// A null path or search text is not copied. The model belongs to this location only in search
// mode; folder locations share the widget's m_folderModel.
CBrowseLocation::CBrowseLocation(const WCHAR* path, const WCHAR* searchText, iAbstractModel* model,
                                 DWORD mode)
    : m_model(model), m_mode(mode) {
    if (path)
        WideStrDup(path, &m_path);
    if (searchText)
        WideStrDup(searchText, &m_searchText);
}

// Only a search location deletes its model, because every folder location points at the widget's
// folder model, which the widget deletes itself.
CBrowseLocation::~CBrowseLocation() {
    free(m_path);
    free(m_searchText);
    if (m_mode == eLocationSearch)
        delete m_model;
}

// Setting the model a search location already holds does not free it; any other model replaces and
// deletes the previous one.
void CBrowseLocation::SetModel(iAbstractModel* model) {
    if (m_mode == eLocationSearch && m_model != model)
        delete m_model;
    m_model = model;
}

// The copy is made before the old text is freed, so an allocation failure leaves the old text in
// place. A null text clears it.
HRESULT CBrowseLocation::SetSearchText(const WCHAR* text) {
    WCHAR* copy = nullptr;
    if (text && FAILED(WideStrDup(text, &copy)))
        return E_OUTOFMEMORY;
    free(m_searchText);
    m_searchText = copy;
    return S_OK;
}

// Registers the types that the queued searchResult connection carries between threads; without
// them the queued call could not pack its arguments.
CContainerItemsWidget::CContainerItemsWidget(QWidget* parent) : QStackedWidget(parent) {
    qRegisterMetaType<HRESULT>("HRESULT");
    qRegisterMetaType<BOOL>("BOOL");
    qRegisterMetaType<WCHAR*>("WCHAR*");
    qRegisterMetaType<const WCHAR*>("const WCHAR*");
    qRegisterMetaType<QList<WCHAR*>*>("QList<WCHAR*>*");
}

// Searches are cancelled and waited for first, since they use the container manager and could
// still deliver answers. The history goes next, and with it the search models it owns. The folder
// model, which folder locations only point at, is deleted last.
CContainerItemsWidget::~CContainerItemsWidget() {
    CancelSearches();
    Empty(&m_back);
    Empty(&m_forward);
    m_current.reset();
    if (m_tracker) {
        m_tracker->Close();
        delete m_tracker;
    }
    delete m_folderModel;
    delete m_notification;
}

// The tracker's Close result is returned; with no tracker there is nothing to finish.
HRESULT CContainerItemsWidget::FinishEditing() {
    return m_tracker ? m_tracker->Close() : S_OK;
}

// A second call does nothing, because m_list is already set. The list goes on page 0 and the table
// on page 1, matching SetViewMode and ShownView. The table's event filter fits columns on the
// first show.
HRESULT CContainerItemsWidget::Init() {
    if (m_list)
        return S_OK;
    m_widthsDone[0] = m_widthsDone[1] = 0;
    m_list = new CListView(this);
    m_tracker = new CFileTracker;
    connect(CFileManager::Instance(), &CFileManager::itemHasBeenDeleted, this,
            &CContainerItemsWidget::_onItemHasBeenDeleted_triggered);
    insertWidget(0, m_list);
    // folderChanged is the one signal that moves the root of both views.
    connect(this, &CContainerItemsWidget::folderChanged, m_list, &QListView::setRootIndex);
    connect(m_list, &QAbstractItemView::doubleClicked, this,
            &CContainerItemsWidget::_onDoubleClicked_triggered);
    connect(m_list, &CListView::contextMenuAsked, this, &CContainerItemsWidget::contextMenuAsked);
    m_table = new CTableView(this);
    insertWidget(1, m_table);
    m_table->installEventFilter(this);
    connect(this, &CContainerItemsWidget::folderChanged, m_table, &CTableView::iOnFolderChanged);
    connect(m_table, &QAbstractItemView::doubleClicked, this,
            &CContainerItemsWidget::_onDoubleClicked_triggered);
    connect(m_table, &CTableView::contextMenuAsked, this, &CContainerItemsWidget::contextMenuAsked);
    connect(this, &CContainerItemsWidget::contentModified, this,
            &CContainerItemsWidget::_on_contentModified);
    // No label stands beside either view, and Qt names a list or a table by
    // its accessible name alone: a screen reader says what both show.
    QString name;
    LoadResQString(kViewsName, &name);
    m_list->setAccessibleName(name);
    m_table->setAccessibleName(name);
    return S_OK;
}

// The lookup by m_id runs on every call; callers treat a null result as the container being gone.
CVynManager* CContainerItemsWidget::Manager() const {
    CVynManager* manager = nullptr;
    CFileManager::FindContainerManager(&m_id, &manager);
    return manager;
}

// Clearing m_current makes GetCurrentLocation build a fresh root location on the new model. The
// old folder model is deleted unless the same pointer is passed again. Both views and the widths
// switch before any check that can fail, so a missing manager returns kNotFound with the new model
// already shown.
HRESULT CContainerItemsWidget::SetModel(iAbstractModel* folderModel, const GUID* containerId) {
    if (!folderModel || !containerId)
        return E_INVALIDARG;
    if (!m_list)
        return E_NOT_INITIALIZED;
    m_folderIndex = QModelIndex();
    m_current.reset();
    if (m_folderModel != folderModel)
        delete m_folderModel;
    m_folderModel = folderModel;
    m_id = *containerId;
    m_list->SetAbstractModel(folderModel);
    m_table->SetAbstractModel(folderModel);
    m_shown = folderModel;
    m_shownKind = eModelFolder;
    ApplyWidths(eModelFolder);
    QAbstractItemModel* qt = nullptr;
    // UniqueConnection keeps a repeat SetModel with the same model from connecting the rename
    // signals twice.
    if (SUCCEEDED(folderModel->GetModel(&qt)))
        if (auto* model = qobject_cast<CModel*>(qt)) {
            connect(model, &CModel::folderRenamed, this, &CContainerItemsWidget::_on_folderRenamed,
                    Qt::UniqueConnection);
            connect(model, &CModel::renameFailed, this, &CContainerItemsWidget::_on_renameFailed,
                    Qt::UniqueConnection);
        }
    SetViewMode(m_viewMode);
    setEnabled(true);
    CBrowseLocation* location = nullptr;
    // With m_current and m_folderIndex just cleared, this builds the root "/" location for the new
    // model.
    HRESULT hr = GetCurrentLocation(&location);
    if (FAILED(hr))
        return hr;
    emit folderChanged(m_folderIndex);
    AutoSizeColumns(eModelFolder);
    CVynManager* manager = Manager();
    if (!manager)
        return kNotFound;
    // The manager's own container id is passed only when it reports one; otherwise the tracker
    // gets null.
    GUID own = {};
    const bool haveOwn = SUCCEEDED(manager->GetContainerId(&own));
    hr = m_tracker->Init(&m_id, haveOwn ? &own : nullptr);
    if (FAILED(hr))
        return hr;
    connect(m_tracker, &CFileTracker::on_vynChanged, this,
            &CContainerItemsWidget::_on_CFileTracker_vynChanged, Qt::UniqueConnection);
    // Runs after the tracker's Init, since the restored copies are asked of the tracker.
    OfferRestoredCopies();
    return S_OK;
}

// Copies an earlier run kept because their saves did not go in: the user
// saves them back now, lets them go, or keeps them for a later opening.
void CContainerItemsWidget::OfferRestoredCopies() {
    QStringList items, copies;
    if (FAILED(m_tracker->RestoredCopies(&items, &copies)) || items.isEmpty())
        return;
    // The item names become a single formatted argument, one name per line.
    const std::wstring list = items.join(QLatin1Char('\n')).toStdWString();
    const QString text = FormatText(kRestoredText, list.c_str());
    QString caption;
    LoadResQString(kRestoredCaption, &caption);
    const std::wstring wideText = text.toStdWString(), wideCaption = caption.toStdWString();
    const int answer = MessageBoxThreadSafe(this, wideText.c_str(), wideCaption.c_str(),
                                            kMbYesNoCancel | kMbIconQuestion);
    // The single answer applies to every listed item, and items and copies are paired by index.
    for (int i = 0; i < items.size(); ++i) {
        const std::wstring item = items[i].toStdWString(), copy = copies[i].toStdWString();
        if (answer == kIdYes)
            m_tracker->DeliverRestored(item.c_str(), copy.c_str());
        else if (answer == kIdNo)
            m_tracker->DiscardRestored(item.c_str());
    }
}

// The stacks hold owning pointers, so clearing destroys the locations and any search models they
// own.
void CContainerItemsWidget::Empty(Stack* stack) {
    stack->clear();
}

// Both views are detached before the folder model is deleted, so neither keeps a pointer to it. A
// kind of 0 means the next SwitchModel saves no widths.
HRESULT CContainerItemsWidget::Reset() {
    CancelSearches();
    Empty(&m_back);
    Empty(&m_forward);
    m_current.reset();
    m_folderIndex = QModelIndex();
    if (m_list) {
        m_list->SetAbstractModel(nullptr);
        m_table->SetAbstractModel(nullptr);
    }
    m_shown = nullptr;
    m_shownKind = 0;
    delete m_folderModel;
    m_folderModel = nullptr;
    return S_OK;
}

// Builds a folder location for m_folderIndex when none exists yet. The returned pointer stays
// owned by the widget and is valid until m_current is replaced.
HRESULT CContainerItemsWidget::GetCurrentLocation(CBrowseLocation** location) {
    if (!location)
        return E_INVALIDARG;
    if (!m_current) {
        if (!m_folderModel)
            return E_NOT_INITIALIZED;
        const HRESULT hr = MakeFolderLocation(m_folderIndex, &m_current);
        if (FAILED(hr))
            return hr;
    }
    *location = m_current.get();
    return S_OK;
}

HRESULT CContainerItemsWidget::GetViewMode(DWORD* mode) const {
    if (!mode)
        return E_INVALIDARG;
    *mode = m_viewMode;
    return S_OK;
}

// A mode of 1 shows the table page. Any other value is stored as 2, but only exactly 2 sets up the
// list as wrapping icons and shows page 0; for example, SetViewMode(5) records 2 and leaves the
// page unchanged. The icon and grid sizes of 32 and 96 are scaled for the screen.
HRESULT CContainerItemsWidget::SetViewMode(DWORD mode) {
    if (mode == 1) {
        m_viewMode = 1;
        if (m_table)
            setCurrentIndex(1);
        return S_OK;
    }
    m_viewMode = 2;
    if (mode != 2 || !m_list)
        return S_OK;
    m_list->setFlow(QListView::LeftToRight);
    m_list->setViewMode(QListView::IconMode);
    const int icon = static_cast<int>(ScaleForScreen(32));
    const int grid = static_cast<int>(ScaleForScreen(96));
    m_list->setIconSize(QSize(icon, icon));
    m_list->setGridSize(QSize(grid, grid));
    m_list->setWrapping(true);
    setCurrentIndex(0);
    return S_OK;
}

// Maps a null model, a failed GetKind or any kind other than folder or search to 0. Kind minus one
// indexes the width arrays, so the width functions all refuse a kind of 0.
int CContainerItemsWidget::KindOf(iAbstractModel* model) {
    int kind = 0;
    if (!model || FAILED(model->GetKind(&kind)) || (kind != eModelFolder && kind != eModelSearch))
        return 0;
    return kind;
}

// Widths are saved only for a kind whose columns have been fitted at least once, and only up to
// kMaxColumns columns.
void CContainerItemsWidget::SaveWidths(int kind) {
    if (!kind || !m_widthsDone[kind - 1])
        return;
    QHeaderView* header = m_table->header();
    for (int column = 0; column < header->count() && column < vynbrowser::kMaxColumns; ++column)
        m_widths[kind - 1][column] = header->sectionSize(column);
}

// Applies widths only once they have been fitted for that kind, so an unfitted kind keeps the
// header's defaults.
void CContainerItemsWidget::ApplyWidths(int kind) {
    if (!kind || !m_widthsDone[kind - 1])
        return;
    QHeaderView* header = m_table->header();
    for (int column = 0; column < header->count() && column < vynbrowser::kMaxColumns; ++column)
        header->resizeSection(column, m_widths[kind - 1][column]);
}

// A new model gives the header new sections at their default size: the
// widths of the kind shown are kept, those of the kind to show come back.
void CContainerItemsWidget::SwitchModel(iAbstractModel* model) {
    // Passing the model already shown does nothing, so its widths are not saved and reapplied for
    // no reason.
    if (!model || model == m_shown)
        return;
    // The model shown may be gone already (a search location just deleted):
    // only its kind, kept aside, is used.
    SaveWidths(m_shownKind);
    // The list and the table always get the same model.
    m_list->SetAbstractModel(model);
    m_table->SetAbstractModel(model);
    m_shown = model;
    m_shownKind = KindOf(model);
    ApplyWidths(m_shownKind);
}

// Columns are fitted only the first time for each kind; later calls keep whatever widths the user
// has set since.
HRESULT CContainerItemsWidget::AutoSizeColumns(int kind) {
    if (kind != eModelFolder && kind != eModelSearch)
        return E_INVALIDARG;
    if (!m_table)
        return E_NOT_INITIALIZED;
    if (m_widthsDone[kind - 1])
        return S_OK;
    FitColumns(kind);
    // Before its first show the view has neither its width nor its rows.
    m_fitWhenShown[kind - 1] = !m_table->isVisible();
    return S_OK;
}

// Measures columns 1 up to 3 for folders and up to 4 for search results; contents[0] stays 0. Each
// column gets the larger of its current contents and the widest formatted sample, so a size column
// showing only "3 KB" still gets room for the widest unit.
void CContainerItemsWidget::FitColumns(int kind) {
    const int count = kind == eModelFolder ? 4 : 5;
    int contents[vynbrowser::kMaxColumns] = {};
    for (int column = 1; column < count; ++column) {
        m_table->resizeColumnToContents(column);
        contents[column] = qMax(m_table->columnWidth(column), FormatWidth(column));
    }
    // The fitted widths are marked done before ApplyWidths, which returns early for a kind that is
    // not done.
    vynbrowser::FitColumnWidths(m_table->viewport()->width(), contents, count, m_widths[kind - 1]);
    m_widthsDone[kind - 1] = 1;
    ApplyWidths(kind);
}

// Only column 1 (sizes) and column 3 (dates) have samples; every other column returns 0.
int CContainerItemsWidget::FormatWidth(int column) const {
    QVariantList samples;
    if (column == 1) {
        // The longest count of each unit.
        for (uint64_t bytes :
             {uint64_t(1023), uint64_t(0xFFFFF), uint64_t(0x3FFFFFFF), uint64_t(1023) << 30}) {
            QString text;
            if (SUCCEEDED(FormatSizeText(bytes, &text)))
                samples.append(text);
        }
    } else if (column == 3) {
        // Dates show as the view's delegate writes them in the view's locale:
        // every month's name, two-digit days and hours, morning and evening.
        for (int month = 1; month <= 12; ++month)
            for (int hour : {10, 22})
                samples.append(QDateTime(QDate(2000, month, 28), QTime(hour, 58, 58)));
    }
    // Without a styled delegate the texts cannot be formatted as the view would show them, so the
    // result is 0.
    auto* delegate = qobject_cast<QStyledItemDelegate*>(m_table->itemDelegate());
    if (samples.isEmpty() || !delegate)
        return 0;
    // The option is set up as the view sets up an item, so sizeFromContents includes the style's
    // padding around the text.
    QStyleOptionViewItem option;
    option.initFrom(m_table);
    option.font = m_table->font();
    option.features = QStyleOptionViewItem::HasDisplay;
    int widest = 0;
    for (const QVariant& sample : samples) {
        option.text = delegate->displayText(sample, m_table->locale());
        const QSize size =
            m_table->style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), m_table);
        widest = qMax(widest, size.width());
    }
    return widest;
}

// Handles the deferred fit: on the table's show, the pending fit for the shown kind runs once. The
// flag is cleared before fitting, and the event is always passed on.
bool CContainerItemsWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_table && event->type() == QEvent::Show && m_shownKind &&
        m_fitWhenShown[m_shownKind - 1]) {
        m_fitWhenShown[m_shownKind - 1] = false;
        // The rows the view would fetch first, so that their texts count.
        if (QAbstractItemModel* model = m_table->model())
            if (model->canFetchMore(m_table->rootIndex()))
                model->fetchMore(m_table->rootIndex());
        FitColumns(m_shownKind);
    }
    return QStackedWidget::eventFilter(watched, event);
}

// An image that does not load leaves an empty pixmap, which both views receive, so a bad path
// clears the watermark and still returns S_OK.
HRESULT CContainerItemsWidget::SetWatermarkFile(const WCHAR* path) {
    if (!path)
        return E_INVALIDARG;
    if (!m_list)
        return E_NOT_INITIALIZED;
    QPixmap watermark;
    if (!watermark.load(QString::fromWCharArray(path)))
        watermark = QPixmap();
    m_list->SetWatermark(watermark);
    m_table->SetWatermark(watermark);
    return S_OK;
}

// The resource bytes are freed after decoding. Data that does not decode clears the watermark,
// just as a bad file does.
HRESULT CContainerItemsWidget::SetWatermarkResource(int resourceId) {
    if (!m_list)
        return E_NOT_INITIALIZED;
    BYTE* data = nullptr;
    uint32_t size = 0;
    const HRESULT hr = LoadResourceData(resourceId, &data, &size);
    if (FAILED(hr))
        return hr;
    QPixmap watermark;
    if (!watermark.loadFromData(data, size))
        watermark = QPixmap();
    free(data);
    m_list->SetWatermark(watermark);
    m_table->SetWatermark(watermark);
    return S_OK;
}

// A null path or "/" maps to the invalid root index without asking the model; any other path is
// looked up in the folder model.
HRESULT CContainerItemsWidget::IndexOfPath(const WCHAR* path, QModelIndex* index) {
    if (!path || !wcscmp(path, L"/")) {
        *index = QModelIndex();
        return S_OK;
    }
    return m_folderModel->FindIndex(path, index);
}

// Going back needs the target to still exist in the container. It is also refused when the current
// folder location has the same path, compared without case. A missing manager or a failed
// existence check gives 0 with S_OK.
HRESULT CContainerItemsWidget::CanGoPrevious(DWORD* can) {
    if (!can)
        return E_INVALIDARG;
    *can = 0;
    if (m_back.empty())
        return S_OK;
    CVynManager* manager = Manager();
    DWORD exists = 0;
    if (!manager || FAILED(manager->ItemExists(m_back.back()->GetPath(), &exists)))
        return S_OK;
    *can = exists && !(m_current && m_current->GetMode() == eLocationFolder &&
                       SamePathNoCase(m_current->GetPath(), m_back.back()->GetPath()));
    return S_OK;
}

// Going forward needs only that the forward target still exists; there is no same-path check.
HRESULT CContainerItemsWidget::CanGoNext(DWORD* can) {
    if (!can)
        return E_INVALIDARG;
    *can = 0;
    if (m_forward.empty())
        return S_OK;
    CVynManager* manager = Manager();
    DWORD exists = 0;
    if (manager && SUCCEEDED(manager->ItemExists(m_forward.back()->GetPath(), &exists)))
        *can = exists ? 1 : 0;
    return S_OK;
}

// The root (an invalid index) gives 0.
HRESULT CContainerItemsWidget::CanGoUp(DWORD* can) {
    if (!can)
        return E_INVALIDARG;
    *can = m_folderModel && m_folderIndex.isValid() && m_folderIndex.row() >= 0 &&
           m_folderIndex.column() >= 0;
    return S_OK;
}

// GetCurrentLocation is called so that m_current exists to be pushed. Leaving a search first
// switches the views back to the folder model. Forward history is cleared because a new branch
// starts here.
HRESULT CContainerItemsWidget::BrowseInto(const QModelIndex& folder) {
    if (!m_folderModel)
        return E_NOT_INITIALIZED;
    BOOL isFolder = FALSE;
    if (FAILED(m_folderModel->IsFolder(&folder, &isFolder)) || !isFolder)
        return E_INVALIDARG;
    WCHAR* path = nullptr;
    HRESULT hr = m_folderModel->GetPath(&folder, &path);
    if (FAILED(hr))
        return hr;
    CBrowseLocation* current = nullptr;
    GetCurrentLocation(&current);
    if (m_current) {
        if (m_current->GetMode() == eLocationSearch)
            SwitchModel(m_folderModel);
        m_back.push_back(std::move(m_current));
    }
    Empty(&m_forward);
    m_current = std::make_unique<CBrowseLocation>(path, nullptr, m_folderModel, eLocationFolder);
    // The location has copied the path, so the model's buffer is freed here.
    free(path);
    m_folderIndex = folder;
    emit folderChanged(m_folderIndex);
    return S_OK;
}

// Resolves typed text against the current location. For example, at "/a/b" the text "../c/./d"
// starts from [a, b], drops b, adds c and d, and resolves to "/a/c/d". A leading "/" starts from
// the root, and ".." at the root stays there.
HRESULT CContainerItemsWidget::BrowseToPath(const QString& text, QString* resolved) {
    if (!m_folderModel)
        return E_NOT_INITIALIZED;
    const QString typed = text.trimmed();
    if (typed.isEmpty())
        return E_INVALIDARG;
    CBrowseLocation* current = nullptr;
    HRESULT hr = GetCurrentLocation(&current);
    if (FAILED(hr))
        return hr;
    // Text without the leading slash goes on from the folder shown (a
    // search's folder while results are shown).
    QStringList components;
    if (!typed.startsWith(QLatin1Char('/')) && current->GetPath())
        components =
            QString::fromWCharArray(current->GetPath()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : typed.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (!components.isEmpty())
                components.removeLast();
            continue;
        }
        components.append(part);
    }
    if (resolved)
        *resolved = QLatin1Char('/') + components.join(QLatin1Char('/'));
    QModelIndex index;
    hr = FindPathNoCase(components, &index);
    if (FAILED(hr))
        return hr;
    // The root counts as a folder. An index whose IsFolder check fails is treated as a file, so
    // its parent is shown and the index is made current.
    BOOL folder = TRUE;
    if (index.isValid() && FAILED(m_folderModel->IsFolder(&index, &folder)))
        folder = FALSE;
    hr = ShowFolder(folder ? index : index.parent());
    if (FAILED(hr) || folder)
        return hr;
    // Both views share the selection model: selecting in the one shown
    // selects in the other too.
    if (QAbstractItemView* view = ShownView()) {
        view->setCurrentIndex(index);
        view->scrollTo(index);
    }
    return S_OK;
}

// Walks the components from the root, and each step must start from a folder. An exact name match
// wins over a case-insensitive one, and among case-insensitive matches the first row wins: with
// children "Doc" and "doc", "doc" finds "doc" and "DOC" finds "Doc". An empty list returns the
// root index with S_OK.
HRESULT CContainerItemsWidget::FindPathNoCase(const QStringList& components, QModelIndex* index) {
    QAbstractItemModel* qt = nullptr;
    HRESULT hr = m_folderModel->GetModel(&qt);
    if (FAILED(hr))
        return hr;
    if (!qt)
        return E_NOT_INITIALIZED;
    QModelIndex at;
    for (const QString& name : components) {
        BOOL folder = TRUE;
        if (at.isValid() && (FAILED(m_folderModel->IsFolder(&at, &folder)) || !folder))
            return kNotFound;
        // The rows of a folder are offered in batches: all of them are
        // needed to look for the name.
        while (qt->canFetchMore(at))
            qt->fetchMore(at);
        QModelIndex exact, folded;
        const int rows = qt->rowCount(at);
        for (int row = 0; row < rows && !exact.isValid(); ++row) {
            const QModelIndex child = qt->index(row, 0, at);
            const QString childName = qt->data(child, Qt::EditRole).toString();
            if (childName == name)
                exact = child;
            else if (!folded.isValid() && childName.compare(name, Qt::CaseInsensitive) == 0)
                folded = child;
        }
        at = exact.isValid() ? exact : folded;
        if (!at.isValid())
            return kNotFound;
    }
    *index = at;
    return S_OK;
}

// Asking for the folder already shown only re-emits folderChanged and adds no history. Otherwise
// the new location is built before the stacks are touched, so a failure leaves the history
// unchanged.
HRESULT CContainerItemsWidget::ShowFolder(const QModelIndex& folder) {
    CBrowseLocation* current = nullptr;
    HRESULT hr = GetCurrentLocation(&current);
    if (FAILED(hr))
        return hr;
    if (current->GetMode() == eLocationFolder && folder == m_folderIndex) {
        emit folderChanged(m_folderIndex);
        return S_OK;
    }
    std::unique_ptr<CBrowseLocation> next;
    hr = MakeFolderLocation(folder, &next);
    if (FAILED(hr))
        return hr;
    // This is read before m_current is moved away, since current points into it.
    const bool otherModel = current->GetModel() != m_folderModel;
    m_back.push_back(std::move(m_current));
    Empty(&m_forward);
    m_current = std::move(next);
    m_folderIndex = folder;
    if (otherModel)
        SwitchModel(m_folderModel);
    emit folderChanged(m_folderIndex);
    return S_OK;
}

// At the root only folderChanged is re-emitted. From a search location, m_folderIndex still holds
// the folder the search was started from, so Up goes to that folder's parent and switches back to
// the folder model.
HRESULT CContainerItemsWidget::GoUp() {
    if (!m_folderModel)
        return E_NOT_INITIALIZED;
    if (!m_folderIndex.isValid()) {
        emit folderChanged(m_folderIndex);
        return S_OK;
    }
    CBrowseLocation* current = nullptr;
    GetCurrentLocation(&current);
    const bool otherModel = current && current->GetModel() != m_folderModel;
    const QModelIndex parent = m_folderIndex.parent();
    std::unique_ptr<CBrowseLocation> up;
    const HRESULT hr = MakeFolderLocation(parent, &up);
    if (FAILED(hr))
        return hr;
    m_back.push_back(std::move(m_current));
    Empty(&m_forward);
    m_folderIndex = parent;
    m_current = std::move(up);
    if (otherModel)
        SwitchModel(m_folderModel);
    emit folderChanged(m_folderIndex);
    return S_OK;
}

// An invalid index gives a location for "/"; the path buffer is freed once the location has copied
// it.
HRESULT CContainerItemsWidget::MakeFolderLocation(const QModelIndex& folder,
                                                  std::unique_ptr<CBrowseLocation>* location) {
    WCHAR* path = nullptr;
    if (folder.isValid()) {
        const HRESULT hr = m_folderModel->GetPath(&folder, &path);
        if (FAILED(hr))
            return hr;
    }
    *location = std::make_unique<CBrowseLocation>(path ? path : L"/", nullptr, m_folderModel,
                                                  eLocationFolder);
    free(path);
    return S_OK;
}

// Needs a non-null m_current. A search location keeps the path of the folder it searched, so
// m_folderIndex points there while the views get the invalid root of the flat result list.
HRESULT CContainerItemsWidget::AfterHistoryMove() {
    SwitchModel(m_current->GetModel());
    QModelIndex index;
    const HRESULT hr = IndexOfPath(m_current->GetPath(), &index);
    if (FAILED(hr))
        return hr;
    m_folderIndex = index;
    emit folderChanged(m_current->GetMode() == eLocationSearch ? QModelIndex() : m_folderIndex);
    return S_OK;
}

// The location being left goes onto the forward stack, except a search with no rows, which is
// dropped and destroyed with its model when old goes out of scope. Folder locations keep rows at 1
// and are always kept. The pending refresh check runs even when nothing was popped.
HRESULT CContainerItemsWidget::GoPrevious() {
    HRESULT hr = S_OK;
    if (!m_back.empty()) {
        std::unique_ptr<CBrowseLocation> old = std::move(m_current);
        m_current = std::move(m_back.back());
        m_back.pop_back();
        int rows = 1;
        if (old && old->GetMode() == eLocationSearch)
            old->GetModel()->GetRowCount(&rows);
        if (old && rows > 0)
            m_forward.push_back(std::move(old));
        hr = AfterHistoryMove();
    }
    // A change made while elsewhere re-runs the search now shown, as a refresh that keeps forward
    // history.
    if (m_current && m_current->GetMode() == eLocationSearch && m_refreshPending) {
        m_refreshPending = 0;
        on_actionSearch(m_current->GetSearchText(), TRUE);
    }
    return hr;
}

// Unlike GoPrevious, every location left here is kept on the back stack.
HRESULT CContainerItemsWidget::GoNext() {
    HRESULT hr = S_OK;
    if (!m_forward.empty()) {
        if (m_current)
            m_back.push_back(std::move(m_current));
        m_current = std::move(m_forward.back());
        m_forward.pop_back();
        hr = AfterHistoryMove();
    }
    if (m_current && m_current->GetMode() == eLocationSearch && m_refreshPending) {
        m_refreshPending = 0;
        on_actionSearch(m_current->GetSearchText(), TRUE);
    }
    return hr;
}

// Empty text is ignored. Text without '*' is wrapped, so "rep" searches "*rep*", while "*.txt" is
// used as typed. The search runs in the current location's folder, which for a search location is
// the folder it was started in.
void CContainerItemsWidget::on_actionSearch(const WCHAR* pcwzSearch, BOOL bRefresh) {
    if (!pcwzSearch || !*pcwzSearch)
        return;
    const std::wstring text = pcwzSearch;
    const std::wstring pattern = wcschr(pcwzSearch, L'*') ? text : L"*" + text + L"*";
    CVynManager* manager = Manager();
    CBrowseLocation* location = nullptr;
    if (!manager || FAILED(GetCurrentLocation(&location)))
        return;
    // Only the answer of the newest generation ends this processing state; a cancelled thread
    // sends nothing.
    emit processing(TRUE, kSearchingText);
    // Only the newest search may show its answer: a re-run after a change
    // that answers after a search the user started since is dropped.
    auto* thread = new CSearchThread(manager, pattern.c_str(), location->GetPath(), text.c_str(),
                                     bRefresh, ++m_searchGeneration);
    connect(thread, &CSearchThread::searchResult, this,
            &CContainerItemsWidget::_on_searchResult_triggered, Qt::QueuedConnection);
    // Each thread deletes itself when it finishes, and m_searches holds QPointers that become null
    // when that happens.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    m_searches.append(thread);
    thread->start();
}

// Counts threads that still exist and have not finished.
int CContainerItemsWidget::RunningSearches() const {
    int running = 0;
    for (const QPointer<QThread>& t : m_searches)
        running += t && !t->isFinished();
    return running;
}

// Blocks until the run of every live thread returns. The cast holds for the threads that
// on_actionSearch appends.
void CContainerItemsWidget::CancelSearches() {
    // An answer already on its way is dropped too.
    ++m_searchGeneration;
    for (const QPointer<QThread>& t : m_searches) {
        if (!t)
            continue;
        static_cast<CSearchThread*>(t.data())->Cancel();
        t->wait();
    }
    m_searches.clear();
}

// Runs on the GUI thread through the queued connection, and frees the answer on every path. A
// failed status still ends processing but shows nothing.
void CContainerItemsWidget::_on_searchResult_triggered(HRESULT status, WCHAR* searchText,
                                                       QList<WCHAR*>* results, BOOL refresh,
                                                       quint64 generation) {
    if (generation != m_searchGeneration) {
        // A newer search runs: its own answer ends the processing state.
        FreeResults(searchText, results);
        return;
    }
    emit processing(FALSE, 0);
    if (SUCCEEDED(status) && results && m_folderModel)
        ShowSearchResults(searchText, *results, refresh);
    FreeResults(searchText, results);
}

// Maps every result path to its item in the folder model; a single path that cannot be found
// aborts the whole display. The new search model stays under a unique_ptr until a location takes
// it.
HRESULT CContainerItemsWidget::ShowSearchResults(const WCHAR* text, const QList<WCHAR*>& results,
                                                 BOOL refresh) {
    QAbstractItemModel* qt = nullptr;
    HRESULT hr = m_folderModel->GetModel(&qt);
    auto* folder = qobject_cast<CModel*>(qt);
    if (FAILED(hr) || !folder)
        return E_UNEXPECTED;
    QList<CVynItem*> items;
    for (const WCHAR* path : results) {
        CVynItem* item = nullptr;
        hr = folder->FindItem(path, &item);
        if (FAILED(hr))
            return hr;
        items.append(item);
    }
    iAbstractModel* made = nullptr;
    hr = CreateSearchModel(&made);
    if (FAILED(hr))
        return hr;
    std::unique_ptr<iAbstractModel> search(made);
    search->GetModel(&qt);
    auto* searchModel = qobject_cast<CModelSearch*>(qt);
    if (!searchModel)
        return E_UNEXPECTED;
    hr = searchModel->SetResults(&items);
    if (FAILED(hr))
        return hr;
    connect(searchModel, &CModelSearch::itemRenamed, this,
            &CContainerItemsWidget::_on_searchItemRenamed);
    // The views move to the new model before SetModel below deletes the old search model, so they
    // never show a deleted model.
    SwitchModel(search.get());
    AutoSizeColumns(eModelSearch);
    CBrowseLocation* current = nullptr;
    GetCurrentLocation(&current);
    // A refresh of the search shown replaces its model and text in place; from a folder, a new
    // search location is pushed, keeping the folder's path.
    if (current->GetMode() == eLocationSearch) {
        current->SetModel(search.release());
        current->SetSearchText(text);
    } else {
        std::wstring path = current->GetPath() ? current->GetPath() : L"/";
        m_back.push_back(std::move(m_current));
        m_current = std::make_unique<CBrowseLocation>(path.c_str(), text, search.release(),
                                                      eLocationSearch);
    }
    // A re-run after a change keeps forward history; a new search clears it.
    if (!refresh)
        Empty(&m_forward);
    emit folderChanged(QModelIndex());
    return S_OK;
}

// Returns to the location the search came from without putting the search on the forward stack, so
// the search and its model are destroyed. It does nothing unless a search is shown and there is
// somewhere to go back to.
void CContainerItemsWidget::on_actionSearchEdit_canceled() {
    if (!m_current || m_current->GetMode() != eLocationSearch || m_back.empty())
        return;
    m_current = std::move(m_back.back());
    m_back.pop_back();
    SwitchModel(m_current->GetModel());
    QModelIndex index;
    if (SUCCEEDED(IndexOfPath(m_current->GetPath(), &index)))
        m_folderIndex = index;
    emit folderChanged(m_folderIndex);
}

// Always marks a refresh as pending. It re-runs at once only when a search is shown and no rename
// is starting; otherwise GoPrevious or GoNext re-runs it on landing on a search.
void CContainerItemsWidget::_on_contentModified(BOOL bRenaming) {
    m_refreshPending = 1;
    if (!bRenaming && m_current && m_current->GetMode() == eLocationSearch) {
        m_refreshPending = 0;
        on_actionSearch(m_current->GetSearchText(), TRUE);
    }
}

// Forward entries keep paths as strings, which a rename can make stale. They are cleared unless
// the next one already has the new path.
void CContainerItemsWidget::_on_folderRenamed(const WCHAR* pcwzNewPath) {
    if (!m_forward.empty() && !SamePathNoCase(m_forward.back()->GetPath(), pcwzNewPath)) {
        Empty(&m_forward);
        emit folderChanged(ShownRootIndex());
    }
}

// Only a search model drops the deleted item here.
void CContainerItemsWidget::_onItemHasBeenDeleted_triggered(const WCHAR* path) {
    if (path && m_current && m_current->GetMode() == eLocationSearch)
        m_current->GetModel()->RemoveItem(path);
}

// In a folder location the view's index already belongs to the folder model. In a search it is
// mapped through its path.
HRESULT CContainerItemsWidget::FolderIndexOf(const QModelIndex& index, QModelIndex* folderIndex) {
    if (!m_folderModel)
        return E_NOT_INITIALIZED;
    if (!m_current || m_current->GetMode() != eLocationSearch) {
        *folderIndex = index;
        return S_OK;
    }
    WCHAR* path = nullptr;
    HRESULT hr = m_current->GetModel()->GetPath(&index, &path);
    if (FAILED(hr))
        return hr;
    hr = m_folderModel->FindIndex(path, folderIndex);
    free(path);
    return hr;
}

// On success the caller owns *file; on any failure it stays null. The object gets the manager and
// a Refresh before it is handed over.
HRESULT CContainerItemsWidget::ContainerObject(const QModelIndex& folderIndex,
                                               CAbstractFile** file) {
    *file = nullptr;
    WCHAR* path = nullptr;
    HRESULT hr = m_folderModel->GetPath(&folderIndex, &path);
    if (FAILED(hr))
        return hr;
    CAbstractFile* made = nullptr;
    hr = CFileManager::Instance()->CreateFileObject(path, eFileObjectContainer, &made);
    free(path);
    if (FAILED(hr))
        return hr;
    std::unique_ptr<CAbstractFile> object(made);
    object->SetManager(Manager());
    hr = object->Refresh();
    if (FAILED(hr))
        return hr;
    *file = object.release();
    return S_OK;
}

// Appends to indexes without clearing it. One index that cannot be mapped fails the call, with
// earlier ones already appended.
HRESULT CContainerItemsWidget::GetSelectedFolderIndexes(QList<QModelIndex>* indexes) {
    if (!indexes)
        return E_INVALIDARG;
    CBrowseLocation* location = nullptr;
    HRESULT hr = GetCurrentLocation(&location);
    if (FAILED(hr))
        return hr;
    QModelIndexList selected;
    hr = location->GetModel()->GetSelectedIndexes(&selected);
    if (FAILED(hr))
        return hr;
    for (const QModelIndex& index : selected) {
        QModelIndex folderIndex;
        hr = FolderIndexOf(index, &folderIndex);
        if (FAILED(hr))
            return hr;
        indexes->append(folderIndex);
    }
    return S_OK;
}

// The caller frees the appended strings. It stops at the first failure and keeps the paths already
// appended.
HRESULT CContainerItemsWidget::GetSelectedPaths(QList<WCHAR*>* paths) {
    if (!paths)
        return E_INVALIDARG;
    CBrowseLocation* location = nullptr;
    HRESULT hr = GetCurrentLocation(&location);
    if (FAILED(hr))
        return hr;
    QModelIndexList selected;
    hr = location->GetModel()->GetSelectedIndexes(&selected);
    for (int i = 0; SUCCEEDED(hr) && i < selected.size(); ++i) {
        WCHAR* path = nullptr;
        hr = location->GetModel()->GetPath(&selected[i], &path);
        if (SUCCEEDED(hr))
            paths->append(path);
    }
    return hr;
}

// The caller deletes the appended objects, as DeleteSelection does with qDeleteAll.
HRESULT CContainerItemsWidget::GetSelectedFileObjects(QList<CAbstractFile*>* files) {
    if (!files)
        return E_INVALIDARG;
    QList<QModelIndex> indexes;
    HRESULT hr = GetSelectedFolderIndexes(&indexes);
    for (int i = 0; SUCCEEDED(hr) && i < indexes.size(); ++i) {
        CAbstractFile* file = nullptr;
        hr = ContainerObject(indexes[i], &file);
        if (SUCCEEDED(hr))
            files->append(file);
    }
    return hr;
}

// Extracts a file into the manager's temp folder at its container path, with the leading slash
// dropped: temp "/t" and item "/docs/a.txt" give "/t/docs/a.txt". Then it opens the copy with the
// desktop's handler. Folders are refused with E_INVALIDARG. Each step runs only while the previous
// ones succeeded.
HRESULT CContainerItemsWidget::OpenFile(const QModelIndex& folderIndex) {
    CAbstractFile* made = nullptr;
    HRESULT hr = ContainerObject(folderIndex, &made);
    std::unique_ptr<CAbstractFile> item(made);
    DWORD folder = 0;
    if (SUCCEEDED(hr))
        hr = item->IsFolder(&folder);
    if (SUCCEEDED(hr) && folder)
        hr = E_INVALIDARG;
    CVynManager* manager = Manager();
    WCHAR* tempFolder = nullptr;
    WCHAR* target = nullptr;
    if (SUCCEEDED(hr))
        hr = manager ? manager->GetTempFolder(&tempFolder, TRUE) : kNotFound;
    WCHAR* itemPath = nullptr;
    if (SUCCEEDED(hr))
        hr = item->GetPath(&itemPath, FALSE);
    if (SUCCEEDED(hr))
        hr = PathJoin(tempFolder, itemPath[0] == L'/' ? itemPath + 1 : itemPath, &target);
    std::unique_ptr<CAbstractFile> local;
    if (SUCCEEDED(hr)) {
        hr = CFileManager::Instance()->CreateFileObject(target, eFileObjectDisk, &made);
        local.reset(made);
    }
    // Equal times reuse the copy already there. A newer local copy asks the user: cancel aborts,
    // skip opens the existing copy, and any other answer replaces it. An older local copy is
    // replaced without asking.
    bool extract = true;
    DWORD exists = 0;
    if (SUCCEEDED(hr))
        hr = local->Exists(&exists);
    if (SUCCEEDED(hr) && exists) {
        uint64_t localTime = 0, itemTime = 0;
        hr = local->Refresh();
        if (SUCCEEDED(hr))
            hr = local->GetLastWriteTime(&localTime);
        if (SUCCEEDED(hr))
            hr = item->GetLastWriteTime(&itemTime);
        if (SUCCEEDED(hr)) {
            const int order = FileTimeCompare(&localTime, &itemTime);
            if (order == 0) {
                extract = false;
            } else if (order > 0) {
                const int answer = CFileManager::AskFileCollision(this, itemPath, tempFolder, 1);
                if (answer == kCollisionCancel)
                    hr = kCancelled;
                else if (answer == kCollisionSkip)
                    extract = false;
            }
            if (SUCCEEDED(hr) && extract)
                hr = RemovePathRecursive(target);
        }
    }
    // The parent folders are created, the item is copied into them, and the copy is made read-only
    // before it is opened.
    if (SUCCEEDED(hr) && extract) {
        CAbstractFile* parent = nullptr;
        hr = local->GetParent(&parent, TRUE);
        std::unique_ptr<CAbstractFile> parentObject(parent);
        WCHAR* parentPath = nullptr;
        if (SUCCEEDED(hr))
            hr = parentObject->GetPath(&parentPath, FALSE);
        if (SUCCEEDED(hr))
            hr = EnsureDirTree(parentPath);
        if (SUCCEEDED(hr)) {
            QList<CAbstractFile*> sources{item.get()};
            hr = CFileManager::Instance()->CopyItems(&sources, parentObject.get(), &m_id, FALSE);
        }
        if (SUCCEEDED(hr))
            hr = MakeReadOnly(target);
    }
    if (SUCCEEDED(hr))
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromWCharArray(target)));
    free(tempFolder);
    free(target);
    // A cancel ends quietly; every other failure gets the open error box.
    if (FAILED(hr) && hr != kCancelled)
        ShowHResultMessage(hr, this, kOpenCaption, nullptr, kOpenText);
    return hr;
}

// The item object is deleted when this returns.
HRESULT CContainerItemsWidget::EditFile(const QModelIndex& folderIndex) {
    if (!m_tracker)
        return static_cast<HRESULT>(0x8007054F);
    CAbstractFile* made = nullptr;
    const HRESULT hr = ContainerObject(folderIndex, &made);
    std::unique_ptr<CAbstractFile> item(made);
    if (FAILED(hr))
        return hr;
    return m_tracker->OpenItem(item.get());
}

// Folders in the selection are skipped; it stops at the first failure.
HRESULT CContainerItemsWidget::ModifySelection() {
    QList<QModelIndex> indexes;
    HRESULT hr = GetSelectedFolderIndexes(&indexes);
    for (int i = 0; SUCCEEDED(hr) && i < indexes.size(); ++i) {
        BOOL folder = FALSE;
        hr = m_folderModel->IsFolder(&indexes[i], &folder);
        if (SUCCEEDED(hr) && !folder)
            hr = EditFile(indexes[i]);
    }
    return hr;
}

// With files only, each one is opened in turn. Once any folder is selected, only the first item is
// acted on, browsed into if a folder and opened if a file: selecting [a.txt, B] opens a.txt only.
HRESULT CContainerItemsWidget::OpenSelection() {
    QList<QModelIndex> indexes;
    HRESULT hr = GetSelectedFolderIndexes(&indexes);
    if (FAILED(hr) || indexes.isEmpty())
        return hr;
    QList<BOOL> folders;
    int folderCount = 0;
    for (const QModelIndex& index : indexes) {
        BOOL folder = FALSE;
        hr = m_folderModel->IsFolder(&index, &folder);
        if (FAILED(hr))
            return hr;
        folders.append(folder);
        folderCount += folder ? 1 : 0;
    }
    if (folderCount == 0) {
        for (const QModelIndex& index : indexes) {
            hr = OpenFile(index);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }
    return folders[0] ? BrowseInto(indexes[0]) : OpenFile(indexes[0]);
}

// The objects are deleted whether or not the delete ran, including those made before a later one
// failed.
HRESULT CContainerItemsWidget::DeleteSelection() {
    QList<CAbstractFile*> files;
    HRESULT hr = GetSelectedFileObjects(&files);
    if (SUCCEEDED(hr))
        hr = CFileManager::Instance()->DeleteItems(&files, FALSE, FALSE, &m_id);
    qDeleteAll(files);
    return hr;
}

// The root the views show: search results are a flat list under the invalid
// index, and a folder-model index given to views that show them would reset
// their layout to nothing.
QModelIndex CContainerItemsWidget::ShownRootIndex() const {
    return m_current && m_current->GetMode() == eLocationSearch ? QModelIndex() : m_folderIndex;
}

// Page 0 is the list and page 1 the table, as set up in Init.
QAbstractItemView* CContainerItemsWidget::ShownView() const {
    return currentIndex() == 0 ? static_cast<QAbstractItemView*>(m_list)
                               : static_cast<QAbstractItemView*>(m_table);
}

// Indexes come from the current location's model, so during a search they are search-model
// indexes.
HRESULT CContainerItemsWidget::SelectedIndexes(QModelIndexList* indexes) {
    CBrowseLocation* location = nullptr;
    const HRESULT hr = GetCurrentLocation(&location);
    if (FAILED(hr))
        return hr;
    return location->GetModel()->GetSelectedIndexes(indexes);
}

HRESULT CContainerItemsWidget::SelectAll() {
    if (QAbstractItemView* view = ShownView())
        view->selectAll();
    return S_OK;
}

// Selects all rows in the shown view, then deselects the rows that were selected before.
HRESULT CContainerItemsWidget::ReverseSelection() {
    QModelIndexList selected;
    HRESULT hr = SelectedIndexes(&selected);
    if (FAILED(hr))
        return hr;
    QItemSelectionModel* selection = nullptr;
    hr = m_current->GetModel()->GetSelectionModel(&selection);
    if (FAILED(hr))
        return hr;
    if (!selection)
        return E_NOT_INITIALIZED;
    SelectAll();
    for (const QModelIndex& index : selected)
        selection->select(index, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    return S_OK;
}

// Only the first selected item is edited. contentModified(TRUE) marks a refresh as pending without
// re-running a search while the editor is open.
HRESULT CContainerItemsWidget::RenameSelection() {
    QModelIndexList selected;
    const HRESULT hr = SelectedIndexes(&selected);
    if (FAILED(hr) || selected.isEmpty())
        return hr;
    QAbstractItemView* view = ShownView();
    if (!view)
        return E_NOT_INITIALIZED;
    view->scrollTo(selected.first(), QAbstractItemView::EnsureVisible);
    view->edit(selected.first());
    emit folderChanged(ShownRootIndex());
    emit contentModified(TRUE);
    return S_OK;
}

HRESULT CContainerItemsWidget::CreateNewFolder() {
    const HRESULT hr = MakeNewFolder();
    if (FAILED(hr))
        ShowHResultMessage(hr, this, kNewFolderCaption, nullptr, kNewFolderText);
    return hr;
}

// Takes the base name if it is free, then the numbered format with 1, 2, and so on: when the base
// name and number 1 both exist, number 2 is used. The loop also ends on the first failure.
HRESULT CContainerItemsWidget::MakeNewFolder() {
    CVynManager* manager = Manager();
    if (!manager)
        return kNotFound;
    CBrowseLocation* location = nullptr;
    HRESULT hr = GetCurrentLocation(&location);
    if (FAILED(hr))
        return hr;
    const std::wstring folder = location->GetPath() ? location->GetPath() : L"/";
    WCHAR* name = LoadCatalogString(kNewFolderName);
    WCHAR* format = LoadCatalogString(kNewFolderNumbered);
    WCHAR* candidate = nullptr;
    hr = name && format ? PathJoin(folder.c_str(), name, &candidate) : E_OUTOFMEMORY;
    for (unsigned number = 1; SUCCEEDED(hr); ++number) {
        DWORD exists = 0;
        hr = manager->ItemExists(candidate, &exists);
        if (FAILED(hr) || !exists)
            break;
        free(name);
        name = nullptr;
        free(candidate);
        candidate = nullptr;
        hr = FormatAlloc(&name, format, number);
        if (SUCCEEDED(hr))
            hr = PathJoin(folder.c_str(), name, &candidate);
    }
    FreeCatalogString(format);
    free(name);
    std::unique_ptr<CAbstractFile> object;
    if (SUCCEEDED(hr)) {
        CAbstractFile* made = nullptr;
        hr = CFileManager::Instance()->CreateFileObject(candidate, eFileObjectContainer, &made);
        object.reset(made);
    }
    if (SUCCEEDED(hr)) {
        object->SetManager(manager);
        // The tab's own container, which the free name was checked in.
        hr = CFileManager::Instance()->CreateFolder(object.get(), &m_id);
    }
    QModelIndex index;
    if (SUCCEEDED(hr))
        hr = m_folderModel->FindIndex(candidate, &index);
    free(candidate);
    if (FAILED(hr))
        return hr;
    // A folder added to the model is a row only once the views fetched it.
    QAbstractItemModel* qt = nullptr;
    QItemSelectionModel* selection = nullptr;
    hr = m_folderModel->GetModel(&qt);
    if (SUCCEEDED(hr))
        hr = m_folderModel->GetSelectionModel(&selection);
    if (FAILED(hr))
        return hr;
    if (!qt || !selection)
        return E_NOT_INITIALIZED;
    // Fetches batches until the new row falls inside the loaded rows, so selecting and editing
    // reach a real row.
    while (index.row() >= qt->rowCount(index.parent()) && qt->canFetchMore(index.parent()))
        qt->fetchMore(index.parent());
    // The selection becomes just the new folder's row, which RenameSelection then opens for
    // editing.
    selection->clearSelection();
    selection->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    return RenameSelection();
}

// Reloads texts in the folder model and, during a search, in the search model too, and updates
// every item's type. It announces a header change over every column and repaints both views. The
// first model that fails stops it.
HRESULT CContainerItemsWidget::SetTexts() {
    if (!m_folderModel)
        return E_NOT_INITIALIZED;
    std::vector<iAbstractModel*> models{m_folderModel};
    if (m_current && m_current->GetMode() == eLocationSearch)
        models.push_back(m_current->GetModel());
    for (iAbstractModel* model : models) {
        QAbstractItemModel* qt = nullptr;
        QModelIndexList indexes;
        HRESULT hr = model->ReloadTexts();
        if (SUCCEEDED(hr))
            hr = model->GetModel(&qt);
        if (SUCCEEDED(hr))
            hr = model->GetAllIndexes(&indexes, QModelIndex());
        if (FAILED(hr))
            return hr;
        auto* folder = qobject_cast<CModel*>(qt);
        auto* search = qobject_cast<CModelSearch*>(qt);
        for (const QModelIndex& index : indexes) {
            CVynItem* item = nullptr;
            if (folder)
                folder->GetItem(index, &item);
            else if (search)
                search->GetItem(index, &item);
            if (item)
                item->UpdateType();
        }
        const int columns = qt->columnCount();
        emit qt->headerDataChanged(Qt::Horizontal, 0, columns - 1);
    }
    m_list->viewport()->update();
    m_table->viewport()->update();
    return S_OK;
}

// Enter acts as a double-click on the first selected item, and Backspace goes back when
// CanGoPrevious allows it. Both keys are consumed even when nothing happens.
void CContainerItemsWidget::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        QModelIndexList selected;
        if (SUCCEEDED(SelectedIndexes(&selected)) && !selected.isEmpty())
            _onDoubleClicked_triggered(selected.first());
        event->accept();
        return;
    }
    case Qt::Key_Backspace: {
        DWORD can = 0;
        if (SUCCEEDED(CanGoPrevious(&can)) && can)
            GoPrevious();
        event->accept();
        return;
    }
    default:
        QStackedWidget::keyPressEvent(event);
    }
}

void CContainerItemsWidget::_on_renameFailed(HRESULT hr) {
    // A taken name was already said by the file manager; a cancel needs no word.
    if (hr == E_FILE_EXISTS || hr == kCancelled)
        return;
    ShowHResultMessage(hr, this, kRenameCaption, nullptr, kRenameText);
}

// The rename is applied to the folder model's item, found by path. The search is then re-run as a
// refresh so the results reflect the new name. A failed rename goes through the same message path
// as other renames.
void CContainerItemsWidget::_on_searchItemRenamed(QString path, QString name) {
    QAbstractItemModel* qt = nullptr;
    auto* folder = m_folderModel && SUCCEEDED(m_folderModel->GetModel(&qt))
                       ? qobject_cast<CModel*>(qt)
                       : nullptr;
    const std::wstring wide = path.toStdWString();
    CVynItem* item = nullptr;
    if (!folder || FAILED(folder->FindItem(wide.c_str(), &item)))
        return;
    const QVariant value(name);
    const HRESULT hr = item->SetName(0, &value, Qt::EditRole);
    if (FAILED(hr)) {
        _on_renameFailed(hr);
        return;
    }
    if (m_current && m_current->GetMode() == eLocationSearch) {
        // A null search text becomes empty, which on_actionSearch ignores.
        const std::wstring text = m_current->GetSearchText() ? m_current->GetSearchText() : L"";
        on_actionSearch(text.c_str(), TRUE);
    }
    emit folderChanged(ShownRootIndex());
}

// The open mode is read from settings on every double-click and is 0 when they do not load.
// Folders are browsed into. Files open as copies under modes 0 and 1 or in a read-only container,
// and are edited under modes 2 and 3. Any other mode does nothing for a file.
void CContainerItemsWidget::_onDoubleClicked_triggered(const QModelIndex& index) {
    AppSettings settings;
    AppSettingsInit(&settings);
    AppSettingsLoad(&settings);
    const uint32_t mode = settings.loaded ? AppSettingsGetOpenMode(&settings) : 0;
    AppSettingsFree(&settings);
    QModelIndex folderIndex;
    BOOL folder = FALSE;
    if (FAILED(FolderIndexOf(index, &folderIndex)) ||
        FAILED(m_folderModel->IsFolder(&folderIndex, &folder)))
        return;
    // A read-only container cannot take edits back: its files open read-only
    // whatever the open mode.
    CVynManager* manager = Manager();
    const bool readOnly = manager && manager->IsReadOnly();
    if (folder)
        BrowseInto(folderIndex);
    else if (mode == 0 || mode == 1 || readOnly)
        OpenFile(folderIndex);
    else if (mode == 2 || mode == 3)
        EditFile(folderIndex);
}

// One box is created on first use and reused for every notification. It is shown without blocking
// and deleted in the destructor.
void CContainerItemsWidget::Notify(uint32_t titleId, uint32_t textId) {
    if (!m_notification) {
        m_notification = new QMessageBox;
        m_notification->setIcon(QMessageBox::Warning);
        m_notification->setWindowModality(Qt::ApplicationModal);
    }
    QString title, text;
    LoadResQString(titleId, &title);
    LoadResQString(textId, &text);
    m_notification->setWindowTitle(title);
    m_notification->setText(text);
    m_notification->show();
}

// Whether the user lets a saved edit go back into the container: asked only
// when the setting "NotifyUserOnReintegration" is on.
bool CContainerItemsWidget::ConfirmWriteBack() {
    AppSettings settings;
    AppSettingsInit(&settings);
    AppSettingsLoad(&settings);
    const bool ask = settings.loaded && AppSettingsGetNotifyOnReintegration(&settings);
    AppSettingsFree(&settings);
    if (!ask)
        return true;
    QApplication::alert(window(), 0);
    return MessageBoxById(this, kReintegrateText, kReintegrateCaption,
                          kMbYesNo | kMbIconQuestion) == kIdYes;
}

// After a write-back the folder model's item still holds the object of the
// item it replaced: it takes the new one, so that it shows the new size and
// time.
void CContainerItemsWidget::ShowWrittenItem(std::unique_ptr<CAbstractFile> newItem) {
    QAbstractItemModel* qt = nullptr;
    auto* model = m_folderModel && SUCCEEDED(m_folderModel->GetModel(&qt))
                      ? qobject_cast<CModel*>(qt)
                      : nullptr;
    WCHAR* path = nullptr;
    CVynItem* item = nullptr;
    if (!model || FAILED(newItem->Refresh()) || FAILED(newItem->GetPath(&path, FALSE)) ||
        FAILED(model->FindItem(path, &item)))
        return;
    if (SUCCEEDED(item->SetFile(newItem.get())))
        newItem.release();
}

// Takes ownership of all five objects, deleted on return unless newItem is passed on to
// ShowWrittenItem. Every exit path resumes the tracker. A declined save is let go. A missing
// original is reported as kNotFound. Otherwise the write-back result picks the busy box, the
// not-saved box, or the model update, and any failure also emits writeBackFailed.
void CContainerItemsWidget::_on_CFileTracker_vynChanged(CAbstractFile* original,
                                                        CAbstractFile* tempFile,
                                                        CAbstractFile* backup,
                                                        CAbstractFile* parentFolder,
                                                        CAbstractFile* newItem, const GUID*) {
    std::unique_ptr<CAbstractFile> a(original), b(tempFile), c(backup), d(parentFolder), e(newItem);
    // Further saves wait while the user is asked or the copy goes in: they
    // are delivered, each once, when this one is done.
    m_tracker->Suspend();
    // The item's name comes from the original, or from the new item when the original is null.
    const QString item = PathOf(original ? original : newItem);
    if (!ConfirmWriteBack()) {
        // This save is not wanted in the container: its copy may go.
        m_tracker->LetGo(item.toStdWString().c_str());
        m_tracker->Resume();
        return;
    }
    if (!original) {
        ShowNotSaved(kNotFound, item, PathOf(tempFile));
        emit writeBackFailed(kNotFound, item);
        m_tracker->Resume();
        return;
    }
    const HRESULT hr = m_tracker->WriteBack(original, tempFile, backup, parentFolder, newItem);
    if (hr == kBusy)
        Notify(kBusyTitle, kBusyText);
    else if (FAILED(hr))
        ShowNotSaved(hr, item, PathOf(tempFile));
    if (FAILED(hr))
        emit writeBackFailed(hr, item);
    else
        ShowWrittenItem(std::move(e));
    m_tracker->Resume();
}

// A box of its own (it outlives the tab, as a failure may come at its close)
// that names the item and the copy, when the tracker keeps it, that holds
// the changes.
void CContainerItemsWidget::ShowNotSaved(HRESULT status, const QString& item, const QString& copy) {
    const std::wstring itemText = item.toStdWString(), copyText = copy.toStdWString();
    QString title, text;
    LoadResQString(status == kNotFound ? kGoneTitle : kBusyTitle, &title);
    if (status == kNotFound)
        text = FormatText(kGoneText, itemText.c_str());
    else
        text = FormatText(kNotSavedText, itemText.c_str(), static_cast<unsigned>(status));
    if (m_tracker->HasUnsavedCopy(itemText.c_str()))
        text += QLatin1Char(' ') + FormatText(kKeptText, copyText.c_str());
    auto* box = new QMessageBox;
    box->setObjectName(QStringLiteral("writeBackFailedBox"));
    // The box deletes itself when closed, so it needs no owner and can outlive this widget.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowModality(Qt::ApplicationModal);
    box->setWindowTitle(title);
    box->setText(text);
    box->show();
    // Refers to the latest box only; earlier ones stay open until the user closes them.
    m_notSaved = box;
}

#include "ItemsWidget.moc"
