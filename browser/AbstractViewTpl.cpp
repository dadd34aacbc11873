// The shared behaviour of both container item views, instantiated for
// QListView and QTreeView.
#include "browser/AbstractViewTpl.h"

#include <QApplication>
#include <QDrag>
#include <QItemSelectionModel>
#include <QListView>
#include <QPainter>
#include <QTreeView>

#include <memory>
#include <new>

#include "browser/FileManager.h"
#include "browser/FileObjects.h"
#include "browser/VynMimeData.h"
#include "browser/internal/DragRunner.h"
#include "browser/internal/ModelTexts.h"
#include "container/manager/VynManager.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"

using namespace vynbrowser;

namespace {

// This is the default runner: exec blocks until the drag ends and offers both copy and move.
void RunDrag(QDrag* drag) {
    drag->exec(Qt::CopyAction | Qt::MoveAction);
}

DragRunner g_dragRunner = RunDrag;

// The file objects that Drop collects are deleted on every return path, including failures partway
// through.
struct OwnedFiles {
    QList<CAbstractFile*> list;
    ~OwnedFiles() { qDeleteAll(list); }
};

} // namespace

// A null runner restores RunDrag. The previous runner is returned so that the caller can put it
// back.
DragRunner SetDragRunner(DragRunner runner) {
    const DragRunner previous = g_dragRunner;
    g_dragRunner = runner ? runner : RunDrag;
    return previous;
}

// Static per instantiation, so every QListView-based view shares one flag and every
// QTreeView-based view another. It is set on a left press and cleared on release and when a drag
// starts, so one press starts at most one drag.
template <class T> int CAbstractViewTpl<T>::s_pressed = 0;
// Written by dragMoveEvent and read by Drop, so a drop uses the action chosen at the last move
// over any view of the same type.
template <class T> int CAbstractViewTpl<T>::s_lastDropAction = 0;

template <class T> CAbstractViewTpl<T>::CAbstractViewTpl() : T(nullptr) {}

// Both getters must succeed before the view changes. setModel gives the view a fresh selection
// model, so the shared one is set afterwards; if it is null, the fresh one stays.
template <class T> HRESULT CAbstractViewTpl<T>::SetAbstractModel(iAbstractModel* model) {
    if (!model)
        return E_INVALIDARG;
    QAbstractItemModel* qt = nullptr;
    QItemSelectionModel* selection = nullptr;
    HRESULT hr = model->GetModel(&qt);
    if (SUCCEEDED(hr))
        hr = model->GetSelectionModel(&selection);
    if (FAILED(hr))
        return hr;
    m_model = model;
    T::setModel(qt);
    if (selection)
        T::setSelectionModel(selection);
    return S_OK;
}

template <class T> void CAbstractViewTpl<T>::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        s_pressed = 1;
        m_pressX = qRound(event->localPos().x());
        m_pressY = qRound(event->localPos().y());
        event->accept();
    }
    T::mousePressEvent(event);
}

template <class T> void CAbstractViewTpl<T>::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    s_pressed = 0;
    T::mouseReleaseEvent(event);
}

template <class T> void CAbstractViewTpl<T>::mouseMoveEvent(QMouseEvent* event) {
    // The base view's handling (rubber band, selection by dragging, hover) is
    // never run.
    if (!m_model)
        return;
    int kind = 0;
    QAbstractItemModel* qt = nullptr;
    if (FAILED(m_model->GetKind(&kind)) || FAILED(m_model->GetModel(&qt)) || !qt)
        return;
    const QPoint at(qRound(event->localPos().x()), qRound(event->localPos().y()));
    const QModelIndex under = T::indexAt(at);
    if (!under.isValid() || !(event->buttons() & Qt::LeftButton))
        return;
    QModelIndexList selected;
    if (FAILED(m_model->GetSelectedIndexes(&selected)))
        return;
    // The distance is the sum of the horizontal and vertical offsets: a press at (10,10) and a
    // move to (14,13) give 7, which starts no drag while the drag distance is 10.
    const int distance = qAbs(at.x() - m_pressX) + qAbs(at.y() - m_pressY);
    if (distance < QApplication::startDragDistance() || selected.isEmpty() || !s_pressed)
        return;
    s_pressed = 0;

    GUID id = {};
    if (FAILED(CVynManagerHandler::Instance()->GetCurrentId(&id)))
        return;
    // The list starts with the current container's URL, then adds each selected path once; one
    // path that cannot be read abandons the whole drag.
    QList<QUrl> urls = {ContainerIdUrl(id)};
    for (const QModelIndex& index : selected) {
        if (!index.isValid())
            continue;
        WCHAR* path = nullptr;
        if (FAILED(m_model->GetPath(&index, &path)) || !path)
            return;
        HeapText owned(path);
        const QUrl url = ContainerPathUrl(QString::fromWCharArray(path));
        if (!urls.contains(url))
            urls.append(url);
    }
    auto* data = new (std::nothrow) CVynMimeData();
    if (!data)
        return;
    data->setUrls(urls);
    QDrag drag(this);
    // QDrag takes ownership of the mime data.
    drag.setMimeData(data);
    g_dragRunner(&drag);
}

// A right click on empty space clears the selection, so the menu that is asked for concerns no
// items. The base handler is not called.
template <class T> void CAbstractViewTpl<T>::contextMenuEvent(QContextMenuEvent* event) {
    if (!T::indexAt(event->pos()).isValid() && T::selectionModel())
        T::selectionModel()->clear();
    EmitContextMenuAsked(event);
}

template <class T> bool CAbstractViewTpl<T>::AcceptsDrops() const {
    int kind = 0;
    return m_model && SUCCEEDED(m_model->GetKind(&kind)) && kind == eModelFolder && !m_busy;
}

template <class T> void CAbstractViewTpl<T>::dragEnterEvent(QDragEnterEvent* event) {
    if (AcceptsDrops())
        event->accept();
    else
        event->ignore();
}

template <class T> void CAbstractViewTpl<T>::dragMoveEvent(QDragMoveEvent* event) {
    if (!AcceptsDrops()) {
        event->ignore();
        return;
    }
    // The selection is cleared at every move, so only the folder currently under the cursor stays
    // marked.
    QItemSelectionModel* selection = T::selectionModel();
    if (selection) {
        selection->clear();
        // Only the name column of a folder's row marks it as the target.
        const QModelIndex under = T::indexAt(event->pos());
        BOOL folder = FALSE;
        if (under.isValid() && under.column() == 0 &&
            SUCCEEDED(m_model->IsFolder(&under, &folder)) && folder)
            selection->select(under, QItemSelectionModel::Select);
    }
    const Qt::KeyboardModifiers modifiers = event->keyboardModifiers();
    int action;
    // Our own path lists move unless copy is proposed or exactly Ctrl is held. Other data copies
    // unless exactly Shift is held, so external files with Ctrl+Shift are copied.
    if (event->mimeData() && event->mimeData()->hasFormat(QString::fromLatin1(kVynPathListFormat)))
        action = event->proposedAction() == Qt::CopyAction || modifiers == Qt::ControlModifier
                     ? eClipboardCopy
                     : eClipboardCut;
    else
        action = modifiers == Qt::ShiftModifier ? eClipboardCut : eClipboardCopy;
    s_lastDropAction = action;
    event->setDropAction(action == eClipboardCopy ? Qt::CopyAction : Qt::MoveAction);
    event->accept();
}

template <class T> HRESULT CAbstractViewTpl<T>::Drop(QDropEvent* event) {
    // The target: the folder under the drop, else the folder the view shows.
    QModelIndex target = T::indexAt(event->pos());
    BOOL folder = FALSE;
    // A drop on a file, on a column other than the name, or on empty space goes to the folder the
    // view shows.
    if (!target.isValid() || FAILED(m_model->IsFolder(&target, &folder)) || !folder)
        target = T::rootIndex();
    WCHAR* path = nullptr;
    HRESULT hr = m_model->GetPath(&target, &path);
    if (FAILED(hr))
        return hr;
    HeapText targetPath(path);
    CFileManager* files = CFileManager::Instance();
    CAbstractFile* made = nullptr;
    hr = files->CreateFileObject(targetPath.get(), eFileObjectContainer, &made);
    if (FAILED(hr))
        return hr;
    std::unique_ptr<CAbstractFile> destination(made);

    const QMimeData* data = event->mimeData();
    if (!data)
        return E_INVALIDARG;
    OwnedFiles sources;
    GUID sourceId = {};
    hr = data->hasFormat(QString::fromLatin1(kVynPathListFormat))
             ? MimeDataToBoundFileList(data, &sources.list, &sourceId)
             : MimeDataToFileList(data, &sources.list);
    if (FAILED(hr))
        return hr;
    static const GUID current = {};
    // Any other value, such as 0 when no move event came first, turns the drop into IgnoreAction
    // without touching any file.
    switch (s_lastDropAction) {
    case eClipboardCut:
        event->accept();
        return files->MoveItems(&sources.list, destination.get(), &current, FALSE);
    case eClipboardCopy:
        event->accept();
        return files->CopyItems(&sources.list, destination.get(), &current, FALSE);
    default:
        event->setDropAction(Qt::IgnoreAction);
        event->accept();
        return S_OK;
    }
}

template <class T> void CAbstractViewTpl<T>::dropEvent(QDropEvent* event) {
    if (!AcceptsDrops()) {
        event->ignore();
        return;
    }
    const HRESULT hr = Drop(event);
    // On failure the drag source is told IgnoreAction before the message is shown.
    if (FAILED(hr)) {
        event->setDropAction(Qt::IgnoreAction);
        event->accept();
        ShowHResultMessage(hr, this, kCaptionDropFailed, L"", kTextDropFailed);
    }
}

// The pixmap is drawn at the viewport's bottom-right corner in logical pixels. A 200x100 pixmap at
// ratio 2 in an 800x600 viewport covers 100x50 and is drawn at (700,550). Qt paints on a widget
// only during its paint event, so this must be called from the view's painting.
template <class T> void CAbstractViewTpl<T>::PaintWatermark(const QPixmap& watermark) {
    if (watermark.isNull())
        return;
    const int ratio = T::devicePixelRatio();
    QPixmap pixmap = watermark;
    pixmap.setDevicePixelRatio(ratio);
    QWidget* viewport = T::viewport();
    const int x = viewport->width() - static_cast<int>(pixmap.width() / ratio);
    const int y = viewport->height() - static_cast<int>(pixmap.height() / ratio);
    QPainter painter(viewport);
    painter.drawPixmap(x, y, pixmap);
}

// The members are defined in this file, so only these two instantiations exist for the rest of the
// program.
template class CAbstractViewTpl<QListView>;
template class CAbstractViewTpl<QTreeView>;
