// The content of one container tab: a navigation bar (four labelled groups of
// tool buttons, previous / next / parent, the location bar with the current
// path, where a folder's path can be typed, and a search field) above the items widget, the tab's
// keyboard shortcuts and context menu, and the handlers of every action they trigger (adding,
// extracting, emptying, compacting, the watermark, cut, copy and paste, view modes and searches).
//
// The tab owns its open-container instance and works on that container's own
// manager, found by the instance's id, never on whichever container happens
// to be current: a tab that is not in front (the watermark is re-applied on
// every tab when its setting changes) still shows and changes its own
// container. The read-only flag is fixed once Setup has run.
#pragma once

#include <QModelIndex>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>

#include "browser/AbstractModel.h"
#include "browser/FileObjects.h"
#include "runtime/types.h"

class CContainerInstance;
class CContainerItemsWidget;
class CVynManager;
class QContextMenuEvent;
class QLineEdit;
class QPushButton;

// Resources of the tab.
enum : int {
    kResFormContainerActions = 0x6C,
    kResStyleContainerActions = 0x72,
    kResDefaultWatermark = 81,
};

// The dialogs a tab opens that belong to the application above the browser
// (the accesses dialog, the container properties, how to send a container).
// The application registers them at start-up; an action without one does
// nothing. Each gets the tab's parent window.
struct ContainerTabDialogs {
    void (*accessList)(QWidget* parentWindow);
    void (*properties)(QWidget* parentWindow);
    void (*share)(QWidget* parentWindow);
};
void RegisterContainerTabDialogs(const ContainerTabDialogs* dialogs);

class CContainerActionsWidget;

// Opens the container file through a new open-container instance and builds
// its tab (a child of tabParent): all or nothing. Any failure (a damaged file,
// a container another opener holds, an access that does not open it) frees
// everything made so far and shows an error box over parentWindow that names
// the file and the reason; a cancelled prompt shows nothing.
HRESULT OpenContainerTab(QWidget* parentWindow, QWidget* tabParent, const WCHAR* path,
                         CContainerActionsWidget** tab);

class CContainerActionsWidget : public QWidget {
    Q_OBJECT

public:
    explicit CContainerActionsWidget(QWidget* parent = nullptr);
    // Deletes the items widget first (it waits for its searches), then the
    // container instance.
    ~CContainerActionsWidget() override;

    // Builds the tab over the container instance (taken over on success and on
    // failure alike) and its folder model (taken over once the items widget
    // exists). E_INVALIDARG for a null argument, E_QT_OBJECT_NOT_FOUND for a
    // child the form lacks.
    HRESULT Setup(QWidget* parentWindow, CContainerInstance* instance, iAbstractModel* folderModel);
    HRESULT GetItemsWidget(CContainerItemsWidget** widget);
    HRESULT GetContainerInstance(CContainerInstance** instance);
    // A heap copy (free with free) of the current location's folder path.
    HRESULT GetCurrentFolderPath(WCHAR** path);
    HRESULT SetTexts();
    HRESULT UpdateWatermark();
    HRESULT UpdateNavigationButtons();
    BOOL IsReadOnly() const { return m_readOnly != 0; }

public slots:
    void on_updateWatermark_triggered();

signals:
    void processing(BOOL bProcessing, uint ids);

private slots:
    void _on_buttonCloseClicked_triggered(QWidget* banner);
    void _on_actionOpenWith_triggered();
    void _on_actionModifyWith_triggered();
    void _on_actionBrowse_triggered();
    void _on_actionNewFolder_triggered();
    void _on_actionAdd_triggered();
    void _on_actionAddFolder_triggered();
    void _on_actionExtractAll_triggered();
    void _on_actionExtract_triggered();
    void _on_actionEmptyContainer_triggered();
    void _on_actionCompactContainer_triggered();
    void _on_actionAccessList_triggered();
    void _on_actionBrandImage_triggered();
    void _on_actionProperties_triggered();
    void _on_actionDelete_triggered();
    void _on_actionRename_triggered();
    void _on_actionCut_triggered();
    void _on_actionCopy_triggered();
    void _on_actionPaste_triggered();
    void _on_actionSelectAll_triggered();
    void _on_actionSelectionReverse_triggered();
    void _on_actionViewList_triggered();
    void _on_actionViewIcons_triggered();
    void _on_actionShare_triggered();
    void _on_actionPrevious_triggered();
    void _on_actionNext_triggered();
    void _on_actionUpper_triggered();
    void _on_dataModified_triggered(const WCHAR* pcwzPath);
    void _on_contextMenuAsked_triggered(const QContextMenuEvent* pEvent);
    void _on_searchLineEditTextEdited(QString text);
    void _on_searchLineEditReturnPressed();
    void _on_searchLineEditCancelPressed();
    void _on_searchLineEditFocus();
    void _on_folderChanged_triggered(QModelIndex index);
    // Enter in the location bar: goes to the folder typed, or says that the
    // container has none at that path.
    void _on_pathLineEditReturnPressed();

private:
    HRESULT SetupButtons();
    HRESULT CreateItemsWidget();
    HRESULT SetupSearchField();
    void CreateShortcuts();
    HRESULT ApplyStyleSheet();
    HRESULT SetGroupLabels();
    // The tab's own container manager.
    HRESULT Manager(CVynManager** manager) const;
    HRESULT ExtractFiles(const QList<CAbstractFile*>* files);
    HRESULT AddSources(const QList<CAbstractFile*>* sources);
    HRESULT ContainerObject(const WCHAR* path, BOOL refresh, CAbstractFile** file);
    HRESULT ContainerObjects(const QList<WCHAR*>& paths, QList<CAbstractFile*>* files);
    HRESULT LocalObject(const QString& path, BOOL refresh, CAbstractFile** file);
    HRESULT AddFiles();
    HRESULT AddFolder();
    HRESULT ExtractSelection();
    HRESULT ExtractAll();
    // The extraction's failure box: the items it could not extract named,
    // and the rest said to be extracted, when it went on past some.
    void ShowExtractResult(HRESULT hr);
    HRESULT EmptyContainer();
    HRESULT BrandImage();
    // Copies (or, after a cut in the application, moves) the clipboard's
    // items into the folder shown, as a drop does: container items, or the
    // files and folders of a URL list another program put there. S_FALSE
    // when the clipboard holds none; S_OK and nothing done over search
    // results.
    HRESULT Paste();
    void SetAddButtonsEnabled(bool enabled);
    void ShowClearButton();

    CContainerItemsWidget* m_items = nullptr;
    CContainerInstance* m_instance = nullptr;
    QPointer<QWidget> m_parentWindow;
    QLineEdit* m_search = nullptr;
    QPushButton* m_searchButton = nullptr;
    QPushButton* m_clearButton = nullptr;
    GUID m_id = {};
    // What the last extraction could not extract, and the files it did.
    QStringList m_extractFailed;
    uint32_t m_extracted = 0;
    DWORD m_readOnly = 0;
};
