/*
 * Handles drag and drop on the container tabs and keeps each tab's close button tied to its
 * container. The tab bar takes two kinds of drag. Items dragged out of a container that a tab here
 * holds are moved into the current folder of another tab. Other data is copied there. Resting over
 * a tab for kHoverMs makes it current. The tab widget's empty strip beside the tabs, and the push
 * button, take only outside drags and open the dropped local files as containers in new tabs. A
 * drag's state lives in the bar from dragEnterEvent to dropEvent or dragLeaveEvent, and ResetDrag
 * clears it.
 */
#include "app/TabWidgets.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <cstdlib>
#include <memory>

#include "app/ContainerTabsWidget.h"
#include "browser/ContainerActionsWidget.h"
#include "browser/FileManager.h"
#include "browser/FileObjects.h"
#include "browser/ItemsWidget.h"
#include "browser/VynMimeData.h"
#include "container/manager/ContainerInstance.h"
#include "container/manager/VynManager.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"

namespace {

constexpr int kResIconClose = 0x2C;
// The widest a tab's title may be (at 96 dpi) before its middle is elided.
constexpr uint32_t kMaxTitleWidth = 240;
constexpr uint32_t kCaptionDrop = 0x110099; // "Drop%ls"
constexpr uint32_t kTextDrop = 0x11009A;

// A null payload counts as outside data.
bool IsInternal(const QMimeData* data) {
    return data && data->hasFormat(QLatin1String(kVynPathListFormat));
}

// The decoded objects of a drop, deleted when the handler ends.
struct Objects {
    // The objects are owned here, so every early return in a handler still frees them.
    QList<CAbstractFile*> list;
    ~Objects() { qDeleteAll(list); }
};

// A container tab's instance, its container id and its manager.
HRESULT TabContainer(CContainerTabsWidget* tabs, QWidget* page, GUID* id, CVynManager** manager) {
    CContainerInstance* instance = nullptr;
    HRESULT hr = tabs->GetTabContainerInstance(page, &instance);
    if (SUCCEEDED(hr))
        hr = instance->GetContainerId(id);
    if (SUCCEEDED(hr))
        hr = CVynManagerHandler::Instance()->FindManager(id, manager);
    // A lookup that succeeds but yields no manager is still a failure, so callers can use the
    // manager without checking it.
    if (SUCCEEDED(hr) && !*manager)
        hr = E_NOTFOUND;
    return hr;
}

} // namespace

bool OpenDroppedContainerFiles(CContainerTabsWidget* tabsWidget, QDropEvent* event) {
    const QMimeData* data = event->mimeData();
    // Container items are no container files; only files from the desktop
    // (local-file URLs) are opened. Each goes through the open flow, which
    // names a file that cannot be opened and why.
    if (!data || IsInternal(data) || !data->hasUrls())
        return false;
    QStringList paths;
    // A single remote URL refuses the whole drop before any file is opened.
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile())
            return false;
        paths.append(url.toLocalFile());
    }
    if (paths.isEmpty())
        return false;
    for (const QString& path : paths) {
        std::wstring wide = path.toStdWString();
        // The result of each open is not checked, so the drop counts as handled once every path
        // has been handed on.
        tabsWidget->openContainerInTab(0, wide.c_str(), -1, CContainerOpenMode::eOpenMail);
    }
    event->accept();
    return true;
}

// ---- _CTabBar ----

_CTabBar::_CTabBar(CContainerTabsWidget* tabsWidget, QWidget* parent)
    : QTabBar(parent), m_tabsWidget(tabsWidget) {
    setAcceptDrops(true);
    // Single-shot, so one hover switches tabs once and does not keep firing.
    m_hoverTimer.setSingleShot(true);
    m_hoverTimer.setInterval(kHoverMs);
    connect(&m_hoverTimer, &QTimer::timeout, this, &_CTabBar::_on_timeout);
}

void _CTabBar::_on_timeout() {
    // The tab may have been removed while the timer ran.
    if (m_hoveredTab >= 0 && m_hoveredTab < count())
        setCurrentIndex(m_hoveredTab);
}

void _CTabBar::ResetDrag() {
    m_externalDrag = FALSE;
    m_hoveredTab = -1;
    m_sourceTab = -1;
    m_hoverTimer.stop();
}

void _CTabBar::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* data = event->mimeData();
    m_externalDrag = IsInternal(data) ? FALSE : TRUE;
    m_sourceTab = -1;
    if (m_externalDrag) {
        // Outside data is accepted with no action yet, so move events keep coming and
        // dragMoveEvent picks the action per tab.
        m_dropAction = eDropNone;
        event->setDropAction(Qt::IgnoreAction);
        event->accept();
        return;
    }
    // Items from a container that no tab here holds (another process's) are
    // refused.
    Objects items;
    GUID id = {};
    int index = -1;
    if (SUCCEEDED(MimeDataToBoundFileList(data, &items.list, &id)) &&
        SUCCEEDED(m_tabsWidget->FindTabByContainerId(&id, &index))) {
        // Remembered so that dragMoveEvent refuses a drop back onto the tab the items came from,
        // and dropEvent can find their container.
        m_sourceTab = index;
        m_dropAction = eDropNone;
        event->setDropAction(Qt::IgnoreAction);
        event->accept();
        return;
    }
    event->ignore();
}

void _CTabBar::dragMoveEvent(QDragMoveEvent* event) {
    const int tab = tabAt(event->pos());
    QTabWidget* tabs = m_tabsWidget->GetTabWidget();
    // The last tab is never a target.
    if (tab < 0 || tab >= count() - 1 || !tabs) {
        event->ignore();
        return;
    }
    auto* page = qobject_cast<CContainerActionsWidget*>(tabs->widget(tab));
    CContainerItemsWidget* items = nullptr;
    CBrowseLocation* location = nullptr;
    if (!page || FAILED(page->GetItemsWidget(&items)) || !items ||
        FAILED(items->GetCurrentLocation(&location)) || !location) {
        event->ignore();
        return;
    }
    const DWORD mode = location->GetMode();
    // The timer restarts only when the pointer reaches a different tab that is not current. For
    // example, with tab 0 current and the pointer moving over tab 2, the first move starts the
    // timer and later moves over tab 2 leave it running, so tab 2 becomes current after kHoverMs.
    if (tab != currentIndex() && tab != m_hoveredTab)
        m_hoverTimer.start(kHoverMs);
    m_hoveredTab = tab;
    // A search location never takes a drop.
    if (mode != eLocationSearch && (m_externalDrag || tab != m_sourceTab)) {
        // Items of a mail would be copied; container tabs' items are moved.
        m_dropAction = m_externalDrag ? eDropCopy : eDropMove;
        event->setDropAction(m_dropAction == eDropCopy ? Qt::CopyAction : Qt::MoveAction);
        event->accept();
        return;
    }
    event->ignore();
}

void _CTabBar::dragLeaveEvent(QDragLeaveEvent* event) {
    m_externalDrag = FALSE;
    m_hoveredTab = -1;
    m_hoverTimer.stop();
    QTabBar::dragLeaveEvent(event);
}

void _CTabBar::dropEvent(QDropEvent* event) {
    const QMimeData* data = event->mimeData();
    const int tab = tabAt(event->pos());
    QTabWidget* tabs = m_tabsWidget->GetTabWidget();
    // The same range as dragMoveEvent, so the last tab or a point off the tabs leads to the error
    // path.
    QWidget* page = tabs && tab >= 0 && tab < count() - 1 ? tabs->widget(tab) : nullptr;
    GUID targetId = {};
    CVynManager* target = nullptr;
    HRESULT hr = page ? TabContainer(m_tabsWidget, page, &targetId, &target) : E_INVALID_DATA;
    auto* containerTab = qobject_cast<CContainerActionsWidget*>(page);
    // A tab with a container but no actions page drops nothing and shows no message.
    if (SUCCEEDED(hr) && !containerTab) {
        event->ignore();
        return;
    }
    std::unique_ptr<CAbstractFile> destination;
    if (SUCCEEDED(hr)) {
        WCHAR* folder = nullptr;
        hr = containerTab->GetCurrentFolderPath(&folder);
        CAbstractFile* made = nullptr;
        if (SUCCEEDED(hr))
            hr = CFileManager::Instance()->CreateFileObject(folder, eFileObjectContainer, &made);
        // The folder path is freed whether or not the file object was made.
        free(folder);
        destination.reset(made);
    }
    Objects objects;
    const bool internal = !m_externalDrag;
    if (SUCCEEDED(hr)) {
        // Container items are read from the container the data names: by the
        // time of the drop the hover has made the target the current
        // container, where the items are not.
        GUID sourceId = {};
        hr = internal ? MimeDataToBoundFileList(data, &objects.list, &sourceId)
                      : MimeDataToFileList(data, &objects.list);
    }
    if (SUCCEEDED(hr) && internal) {
        GUID sourceId = {};
        CVynManager* source = nullptr;
        QWidget* sourcePage = m_sourceTab >= 0 ? tabs->widget(m_sourceTab) : nullptr;
        // If the drag did not start from a tab here, m_sourceTab is -1 and the drop fails with
        // E_INVALID_DATA.
        hr = sourcePage ? TabContainer(m_tabsWidget, sourcePage, &sourceId, &source)
                        : E_INVALID_DATA;
        // Each item is bound to the source container's manager and refreshed, and the loop stops
        // at the first failure.
        for (CAbstractFile* item : objects.list) {
            if (FAILED(hr))
                break;
            hr = item->SetManager(source);
            if (SUCCEEDED(hr))
                hr = item->Refresh();
        }
    }
    if (SUCCEEDED(hr)) {
        CFileManager* files = CFileManager::Instance();
        if (m_dropAction == eDropCopy)
            hr = files->CopyItems(&objects.list, destination.get(), &targetId, FALSE);
        else if (m_dropAction == eDropMove)
            hr = files->MoveItems(&objects.list, destination.get(), &targetId, FALSE);
        else
            event->setDropAction(Qt::IgnoreAction);
    }
    if (SUCCEEDED(hr)) {
        event->accept();
        ResetDrag();
        return;
    }
    // A failed drop is accepted with no action, so the drag source sees that nothing was done.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
    ResetDrag();
    // The drag is reset first, which stops the hover timer before the modal message box opens.
    ShowHResultMessage(hr, this, kCaptionDrop, L"", kTextDrop);
}

// ---- _CTabWidget ----

_CTabWidget::_CTabWidget(CContainerTabsWidget* tabsWidget, QWidget* parent)
    : QTabWidget(parent), m_tabsWidget(tabsWidget), m_bar(new _CTabBar(tabsWidget, this)) {
    setTabBar(m_bar);
    // A squeezed tab keeps the start and the end (the extension) of its title.
    m_bar->setElideMode(Qt::ElideMiddle);
    setAcceptDrops(true);
    setContentsMargins(0, 0, 0, 0);
}

int _CTabWidget::InsertTabWithCloseButton(int index, QWidget* page, const QString& label,
                                          const QString& toolTip) {
    // Measured in the font the bar paints with, which its style sheet sets.
    m_bar->ensurePolished();
    const QString title = m_bar->fontMetrics().elidedText(
        label, Qt::ElideMiddle, static_cast<int>(ScaleForScreen(kMaxTitleWidth)));
    const int used = insertTab(index, page, title);
    auto* button = new QPushButton();
    const int side = static_cast<int>(ScaleForScreen(8));
    button->setFixedSize(side, side);
    button->setObjectName(QStringLiteral("closeButton"));
    HRESULT hr = SetButtonIconById(kResIconClose, button);
    CContainerInstance* instance = nullptr;
    GUID id = {};
    if (SUCCEEDED(hr))
        hr = m_tabsWidget->GetTabContainerInstance(page, &instance);
    if (SUCCEEDED(hr))
        hr = instance->GetContainerId(&id);
    // If the icon or the container id cannot be had, the tab stays without a close button or tool
    // tip, and its index is still returned.
    if (FAILED(hr)) {
        delete button;
        return used;
    }
    const QString text = QString::fromLatin1(FormatGuidStatic(&id));
    // The button carries the container id rather than the index, because the index shifts when
    // other tabs are inserted or removed.
    connect(button, &QPushButton::clicked, this, [this, text] { tabCloseRequestedWithGuid(text); });
    tabBar()->setTabButton(used, QTabBar::RightSide, button);
    setTabToolTip(used, toolTip);
    return used;
}

void _CTabWidget::tabCloseRequestedWithGuid(QString cqstrGuid) {
    const std::wstring text = cqstrGuid.toStdWString();
    GUID id = {};
    int index = -1;
    // A tab that is already gone, or an id that does not parse, emits nothing.
    if (SUCCEEDED(ParseGuid(text.c_str(), &id)) &&
        SUCCEEDED(m_tabsWidget->FindTabByContainerId(&id, &index)) && index >= 0)
        emit tabCloseRequested(index);
}

void _CTabWidget::dragEnterEvent(QDragEnterEvent* event) {
    // Container items are refused here and go to the tab bar.
    if (IsInternal(event->mimeData())) {
        event->ignore();
        return;
    }
    // Accepted with no action, so dragMoveEvent decides by position.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
}

void _CTabWidget::dragMoveEvent(QDragMoveEvent* event) {
    const int barWidth = tabBar()->width();
    // This is the area right of the tab bar, as tall as the bar. For example, with a bar 300
    // pixels wide and a widget 800 wide, it runs from x 300 to x 1099.
    const QRect strip(QPoint(barWidth, 0), QPoint(barWidth + width() - 1, tabBar()->height() - 1));
    if (strip.contains(event->pos())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
        return;
    }
    event->ignore();
}

void _CTabWidget::dropEvent(QDropEvent* event) {
    if (!OpenDroppedContainerFiles(m_tabsWidget, event))
        event->ignore();
}

// ---- _CPushButton ----

_CPushButton::_CPushButton(CContainerTabsWidget* tabsWidget, QWidget* parent)
    : QPushButton(parent), m_tabsWidget(tabsWidget) {
    setAcceptDrops(true);
}

void _CPushButton::dragEnterEvent(QDragEnterEvent* event) {
    if (IsInternal(event->mimeData())) {
        event->ignore();
        return;
    }
    // Unlike the tab widget, the button accepts outside data with a move action on entry, with no
    // check of position.
    event->setDropAction(Qt::MoveAction);
    event->accept();
}

void _CPushButton::dropEvent(QDropEvent* event) {
    if (!OpenDroppedContainerFiles(m_tabsWidget, event))
        event->ignore();
}
