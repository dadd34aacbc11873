// The items widget of a container tab: the icon and detail views over the
// container's folder model or, while results are shown, a search model; the
// navigation history (back stack, current location, forward stack) as
// CBrowseLocation records; searches run on worker threads; and the tab's
// container file tracker, whose saved changes it writes back into the
// container.
//
// The widget never outlives a search it started: its destructor and Reset
// cancel the result and wait for every running search, so that no search
// reaches a container manager after the tab that owns it is gone.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QModelIndex>
#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <QStringList>
#include <QThread>

#include <memory>
#include <vector>

#include "browser/AbstractModel.h"
#include "browser/FileObjects.h"
#include "runtime/types.h"

class CListView;
class CTableView;
class CFileTracker;
class CVynManager;
class QAbstractItemView;
class QKeyEvent;

// Location modes.
enum : DWORD {
    eLocationFolder = 1,
    eLocationSearch = 2,
};

// One entry of the navigation history. A search location owns its model.
class CBrowseLocation {
public:
    CBrowseLocation(const WCHAR* path, const WCHAR* searchText, iAbstractModel* model, DWORD mode);
    ~CBrowseLocation();
    CBrowseLocation(const CBrowseLocation&) = delete;
    CBrowseLocation& operator=(const CBrowseLocation&) = delete;

    const WCHAR* GetPath() const { return m_path; }
    const WCHAR* GetSearchText() const { return m_searchText; }
    iAbstractModel* GetModel() const { return m_model; }
    DWORD GetMode() const { return m_mode; }
    // A search location deletes the model it held.
    void SetModel(iAbstractModel* model);
    HRESULT SetSearchText(const WCHAR* text);

private:
    WCHAR* m_path = nullptr;
    WCHAR* m_searchText = nullptr;
    iAbstractModel* m_model;
    DWORD m_mode;
};

class CContainerItemsWidget : public QStackedWidget {
    Q_OBJECT

public:
    explicit CContainerItemsWidget(QWidget* parent = nullptr);
    ~CContainerItemsWidget() override;

    HRESULT Init();
    // Installs the folder model (the widget owns it) of the container with
    // that id, and initialises the file tracker for it.
    HRESULT SetModel(iAbstractModel* folderModel, const GUID* containerId);
    HRESULT Reset();
    HRESULT GetCurrentLocation(CBrowseLocation** location);
    HRESULT GetViewMode(DWORD* mode) const;
    HRESULT SetViewMode(DWORD mode);
    // Sizes the detail view's columns for the model kind (1 folder, 2 search
    // results), once per kind; later switches keep the widths the user left.
    // The sizes and dates take the width of the widest text their formats
    // give, whatever rows are loaded. Widths set before the detail view was
    // first shown are fitted once more when it shows, to its real width and
    // its first rows.
    HRESULT AutoSizeColumns(int kind);
    // The background image of both views; a file that cannot be loaded shows
    // none, a resource that cannot be read changes nothing.
    HRESULT SetWatermarkFile(const WCHAR* path);
    HRESULT SetWatermarkResource(int resourceId);
    CListView* GetListView() const { return m_list; }
    CTableView* GetTableView() const { return m_table; }
    CFileTracker* GetFileTracker() const { return m_tracker; }
    HRESULT CanGoPrevious(DWORD* can);
    HRESULT CanGoNext(DWORD* can);
    HRESULT CanGoUp(DWORD* can);
    HRESULT GoPrevious();
    HRESULT GoNext();
    HRESULT GoUp();
    HRESULT BrowseInto(const QModelIndex& folder);
    // Goes to the folder that text names, as typed in the tab's location
    // bar: a container path from the root ("/a/b") or, without the leading
    // slash, one from the current folder's path; empty components, "." and
    // ".." are allowed, and names match without regard to case, as they do
    // in a container. A file's path shows its folder with the file selected.
    // *resolved (optional) receives the absolute path the text stands for.
    // E_INVALIDARG for blank text, kNotFound (0x80070002) when no item has
    // that path; nothing changes then.
    HRESULT BrowseToPath(const QString& text, QString* resolved = nullptr);
    const QModelIndex& CurrentFolderIndex() const { return m_folderIndex; }
    QMessageBox* NotificationBox() const { return m_notification; }
    // The last box that told of a save that did not go into the container
    // (it closes and deletes itself; null once gone).
    QMessageBox* NotSavedBox() const { return m_notSaved; }
    // Closes the file tracker while the container is open: saves of files
    // edited in place are checked and written back, then their copies wiped
    // (kept where a save did not go in). The tab calls it before closing its
    // container; the destructor calls it otherwise.
    HRESULT FinishEditing();
    size_t BackDepth() const { return m_back.size(); }
    size_t ForwardDepth() const { return m_forward.size(); }
    // Item operations. OpenFile opens a read-only extracted copy in the
    // container's temporary folder (reused while its time equals the item's);
    // EditFile hands the item to the file tracker.
    HRESULT OpenSelection();
    HRESULT OpenFile(const QModelIndex& folderIndex);
    HRESULT ModifySelection();
    HRESULT EditFile(const QModelIndex& folderIndex);
    HRESULT DeleteSelection();
    // A folder with the first free default name in the current folder, then
    // its renaming; a failure is shown to the user.
    HRESULT CreateNewFolder();
    // Starts the inline editor on the first selected item.
    HRESULT RenameSelection();
    HRESULT SelectAll();
    HRESULT ReverseSelection();
    // Column titles and type texts again, after a language change.
    HRESULT SetTexts();
    HRESULT GetSelectedPaths(QList<WCHAR*>* paths);
    HRESULT GetSelectedFileObjects(QList<CAbstractFile*>* files);
    HRESULT GetSelectedFolderIndexes(QList<QModelIndex>* indexes);
    // Waits for the searches still running (their results are dropped).
    void CancelSearches();
    // The searches started and not yet answered.
    int RunningSearches() const;

public slots:
    void on_actionSearch(const WCHAR* pcwzSearch, BOOL bRefresh = FALSE);
    void on_actionSearchEdit_canceled();

signals:
    void processing(BOOL bProcessing, uint ids);
    void folderChanged(QModelIndex index);
    void contentModified(BOOL bRenaming);
    void contextMenuAsked(const QContextMenuEvent* pEvent);
    // A write-back could not be done; status and the item's path.
    void writeBackFailed(HRESULT status, QString path);

protected:
    // Return and Enter open the first selected item as a double click would;
    // Backspace goes back. The views leave these keys to their parent.
    void keyPressEvent(QKeyEvent* event) override;
    // The detail view's first show fits its columns again.
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void _onDoubleClicked_triggered(const QModelIndex& index);
    void _on_searchItemRenamed(QString path, QString name);
    // Says why a new name was not taken.
    void _on_renameFailed(HRESULT hr);
    void _onItemHasBeenDeleted_triggered(const WCHAR* path);
    void _on_contentModified(BOOL bRenaming);
    void _on_CFileTracker_vynChanged(CAbstractFile* original, CAbstractFile* tempFile,
                                     CAbstractFile* backup, CAbstractFile* parentFolder,
                                     CAbstractFile* newItem, const GUID* containerId);
    void _on_folderRenamed(const WCHAR* pcwzNewPath);
    void _on_searchResult_triggered(HRESULT status, WCHAR* searchText, QList<WCHAR*>* results,
                                    BOOL refresh, quint64 generation);

private:
    using Stack = std::vector<std::unique_ptr<CBrowseLocation>>;
    static void Empty(Stack* stack);
    void SwitchModel(iAbstractModel* model);
    static int KindOf(iAbstractModel* model);
    void SaveWidths(int kind);
    // The fit of the kind's columns to the contents and the view's width.
    void FitColumns(int kind);
    // The width a cell needs for the widest text of the column's format
    // (1 size, 3 date); 0 for the other columns.
    int FormatWidth(int column) const;
    void ApplyWidths(int kind);
    HRESULT ShowSearchResults(const WCHAR* text, const QList<WCHAR*>& results, BOOL refresh);
    HRESULT IndexOfPath(const WCHAR* path, QModelIndex* index);
    HRESULT AfterHistoryMove();
    // Makes the folder (the root when invalid) the current location, after
    // the one shown now in the history; the folder shown already stays as it
    // is.
    HRESULT ShowFolder(const QModelIndex& folder);
    // The item of the folder model at the path's components, each matched
    // without regard to case (an exact match first); every folder on the way
    // has all its rows fetched. kNotFound when a component is missing or
    // lies below a file.
    HRESULT FindPathNoCase(const QStringList& components, QModelIndex* index);
    // A folder location of the folder model at `folder` (the root when invalid).
    HRESULT MakeFolderLocation(const QModelIndex& folder,
                               std::unique_ptr<CBrowseLocation>* location);
    CVynManager* Manager() const;
    HRESULT FolderIndexOf(const QModelIndex& index, QModelIndex* folderIndex);
    HRESULT ContainerObject(const QModelIndex& folderIndex, CAbstractFile** file);
    HRESULT MakeNewFolder();
    QAbstractItemView* ShownView() const;
    QModelIndex ShownRootIndex() const;
    // The selected indexes of the current location's model, in model order.
    HRESULT SelectedIndexes(QModelIndexList* indexes);
    bool ConfirmWriteBack();
    void ShowWrittenItem(std::unique_ptr<CAbstractFile> newItem);
    // Shows the notification box (no parent, not blocking) with the texts.
    void Notify(uint32_t titleId, uint32_t textId);
    void ShowNotSaved(HRESULT status, const QString& item, const QString& copy);
    void OfferRestoredCopies();

    CListView* m_list = nullptr;
    CTableView* m_table = nullptr;
    iAbstractModel* m_folderModel = nullptr;
    QModelIndex m_folderIndex;
    Stack m_back, m_forward;
    std::unique_ptr<CBrowseLocation> m_current;
    DWORD m_viewMode = 1;
    DWORD m_refreshPending = 0;
    iAbstractModel* m_shown = nullptr;
    int m_shownKind = 0;
    // Column widths of the detail view per model kind (index kind - 1), and
    // whether they were set once.
    int m_widths[2][5] = {};
    DWORD m_widthsDone[2] = {};
    // Kinds whose widths were fitted while the detail view was not shown.
    bool m_fitWhenShown[2] = {};
    CFileTracker* m_tracker = nullptr;
    GUID m_id = {};
    QList<QPointer<QThread>> m_searches;
    // The number of the newest search started; only its answer is shown.
    quint64 m_searchGeneration = 0;
    QMessageBox* m_notification = nullptr;
    QPointer<QMessageBox> m_notSaved;
};
