// The container tabs: one tab per open container (a container browser tab or
// a mail tab), followed by the permanent add tab whose button offers opening
// and creating a container. The widget runs the GUI side of opening: it
// selects the existing tab when the path is already open (or being opened),
// else prepares an open-container instance, shows the busy state and opens
// the container in a worker job whose result builds the tab. It closes tabs
// (closing their containers), keeps the window title and the current
// container id up to date, and seals the modified open containers when asked
// after inactivity.
//
// Busy state: processing(TRUE, text id) when a job starts or a tab closes,
// processing(FALSE, 0) once every operation that started one has ended (a
// count, so an attempt that ends at once never ends the busy display of a job
// still running). Paths whose open job still runs count as open, so one file
// is never opened twice over one working copy.
//
// A container that holds a secure mail is shown in a mail tab when it is
// opened in the mail mode (the open-mail action, drops, the command line);
// the container mode (the add tab's menu and the open-container action)
// always shows a container tab, so every file of a mail container, and of a
// container whose mail does not parse, can be reached.
#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>

#include "app/BrowserWorker.h"
#include "app/ContainerOpenMode.h"
#include "runtime/types.h"

class CContainerInstance;
class QPushButton;
class _CTabWidget;

class CContainerTabsWidget : public QWidget {
    Q_OBJECT

public:
    explicit CContainerTabsWidget(QWidget* parent = nullptr);
    ~CContainerTabsWidget() override;

    // mainWindow parents the dialogs of the open and create flows and takes
    // setWindowTitle. viewsManager (optional) relays progressBarStarted() and
    // progressBarEnded() into each tab's views and follows the file manager's
    // progress dialogs through its on_progressBarStarted()/on_progressBarEnded()
    // slots. E_INVALIDARG without a main window.
    HRESULT Setup(QWidget* mainWindow, QObject* viewsManager);

    // create: 0 open, 1 create. path: null asks the user. tabIndex: -1 puts the
    // tab before the add tab. openMode: eOpenMail shows a container that
    // holds a secure mail as a mail tab, eOpenContainer always as a container
    // tab. 0 when a job was started; 0x80070050 when the path is open or being
    // opened (its tab, if any, becomes current); else the failure (a file that
    // cannot be a container is refused before any job with one message naming
    // it and the reason).
    HRESULT openContainerInTab(int create, const WCHAR* path, int tabIndex,
                               CContainerOpenMode::eOpenMode openMode);

    // 1 list, 2 icons: the current container tab's; 1 without one.
    HRESULT GetViewMode(DWORD* mode);
    // Close-down: closes every open container (first the files edited in
    // place from its tab are written back, then the container is sealed and
    // its working copy written back) and schedules the tabs for deletion.
    HRESULT CloseAllTabs();
    HRESULT RetranslateTabs();

    // 0x8007000D for a page that is not a container tab.
    HRESULT GetTabContainerInstance(QWidget* page, CContainerInstance** instance);
    // Whether the page's container file (not its working copy) is the path
    // (case-sensitive).
    HRESULT IsTabForPath(const WCHAR* path, QWidget* page, BOOL* isForPath);
    HRESULT IsPathOpen(const WCHAR* path, BOOL* open);
    HRESULT SelectTabForPath(const WCHAR* path);
    // The first tab whose container id is non-zero and equal. A page without
    // an instance ends the search with that failure (so no match ends at the
    // add tab with 0x8007000D); -1 only when there is no tab.
    HRESULT FindTabByContainerId(const GUID* id, int* index);
    HRESULT UpdateWindowTitle(const WCHAR* name);
    // A malloc'ed array of the ids of the modified open containers.
    HRESULT CollectModifiedContainerIds(GUID** ids, uint32_t* count);

    _CTabWidget* GetTabWidget() const { return m_tabs; }
    QPushButton* GetAddButton() const { return m_addButton; }
    // Operations that started the busy state and have not ended.
    int BusyCount() const { return m_busy; }
    // Paths whose open job still runs.
    int PendingCount() const { return m_pending.size(); }

signals:
    void createTabResult(HRESULT hrRes);
    void processing(BOOL bProcessing, uint ids);
    void lastTabRemoved();
    void setWindowTitle(QString qstrTitle);
    void sealingFinished();

public slots:
    void on_processing_triggered(BOOL bProcessing, uint ids);
    void on_sealContainers_triggered();

private slots:
    void _on_currentTabIndexChanged_triggered(int iIndex);
    void _on_tabCloseRequested_triggered(int iIndex);
    void _on_currentTabClosed();
    void _on_openContainerAction_triggered();
    void _on_createContainerAction_triggered();
    void _on_containerOpeningResult_triggered(HRESULT hrErr, void* pInstance, void* pModel,
                                              int iTabIndex,
                                              CContainerOpenMode::eOpenMode eOpenMode);
    void _on_processing_triggered(uint ids);
    void _on_sealResult_Triggered();

private:
    HRESULT CreateAddTab();
    HRESULT createContainerTab(CContainerInstance* instance, void* model, int tabIndex);
    // The mail tab of a container that holds a secure mail; the folder model
    // is not used.
    HRESULT createMailTab(CContainerInstance* instance, void* model, int tabIndex);
    // The end of an open attempt, with the open mode it was asked with;
    // fromJob: the attempt had started the busy state.
    void FinishOpening(HRESULT hr, CContainerInstance* instance, void* model, int tabIndex,
                       CContainerOpenMode::eOpenMode openMode, bool fromJob);
    void BeginBusy(uint32_t ids);
    void EndBusy(bool started);
    // Only the add tab is left: the title without a name, lastTabRemoved.
    void NoteIfLastTabRemoved();
    int ContainerTabCount() const;

    _CTabWidget* m_tabs = nullptr;
    QWidget* m_mainWindow = nullptr;
    QObject* m_viewsManager = nullptr;
    QPushButton* m_addButton = nullptr;
    int m_busy = 0;
    // The instances whose open job runs, with their container paths.
    QHash<CContainerInstance*, QString> m_pending;
    // Their workers, while they run.
    QHash<CContainerInstance*, QPointer<CBrowserWorker>> m_workers;
};
