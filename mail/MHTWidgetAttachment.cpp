/*
 * Shows one attachment as a small tile with an icon, a name, a size and, when asked, a close
 * button. It turns clicks, a double click, a right-click menu and a drag into signals or a drag
 * carrying the tile's path. The tile's background colour is one of three colours held in its own
 * style sheet. Enter, press, release and leave swap one colour for the next by text replacement,
 * so the sheet's current colour is the tile's hover state.
 */
#include "mail/MHTWidgetAttachment.h"

#include <QApplication>
#include <QDrag>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>

#include <cstdlib>

#include "browser/VynMimeData.h"
#include "container/manager/VynManager.h"
#include "runtime/fileutil.h"
#include "runtime/status.h"
#include "widgets/QtUIHelpers.h"

namespace {

const char kRest[] = "#DFDFDF";
const char kHover[] = "#F4F4F4";
const char kPressed[] = "#FDFDFD";

// Context menu texts: open, extract.
const uint32_t kMsgMenuOpen = 0x110035;
const uint32_t kMsgMenuExtract = 0x110038;

} // namespace

CWidgetAttachment::CWidgetAttachment(QWidget* parent) : QFrame(parent) {}

HRESULT CWidgetAttachment::Setup(const MailAttachmentEntry* entry, uint32_t flags) {
    if (entry == nullptr)
        return E_INVALIDARG;
    m_flags = flags;
    setProperty("class", QStringLiteral("attachmentWidget"));
    setStyleSheet(QStringLiteral("background: ") + QLatin1String(kRest));
    setMouseTracking(true);

    auto* grid = new QGridLayout();
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setVerticalSpacing(0);
    grid->setHorizontalSpacing(2);

    // A square icon of 32 scaled for the screen, fixed at that side.
    const int side = static_cast<int>(ScaleForScreen(32));
    auto* icon = new QLabel(this);
    icon->setPixmap(entry->icon.pixmap(QSize(side, side), QIcon::Normal));
    icon->setMinimumSize(side, side);
    icon->setMaximumSize(side, side);
    icon->setProperty("class", QStringLiteral("attachmentIcon"));
    // The icon spans both rows, beside the name and size lines.
    grid->addWidget(icon, 0, 0, 2, 1);

    m_path = entry->path;
    m_name = entry->name;

    auto* name = new QLabel(entry->name, this);
    name->setProperty("class", QStringLiteral("attachmentName"));
    grid->addWidget(name, 0, 1);
    auto* size = new QLabel(entry->sizeText, this);
    size->setProperty("class", QStringLiteral("attachmentSize"));
    grid->addWidget(size, 1, 1);

    HRESULT hr = S_OK;
    if (flags & kAttachmentCloseButton) {
        auto* close = new QPushButton(this);
        const int iconSide = static_cast<int>(ScaleForScreen(8));
        hr = SetButtonIconById(kResAttachmentClose, close, QSize(iconSide, iconSide));
        // An icon that fails to load drops the close button; the layout is still installed, and
        // Setup returns that failure.
        if (FAILED(hr)) {
            delete close;
        } else {
            close->setObjectName(QStringLiteral("MailWriterTransparent"));
            close->setFixedSize(24, 24);
            grid->addWidget(close, 0, 2);
            connect(close, SIGNAL(clicked()), this, SLOT(_onCloseRequested()));
        }
    }
    setLayout(grid);
    return hr;
}

HRESULT CWidgetAttachment::GetName(QString* name) const {
    if (name == nullptr)
        return E_INVALIDARG;
    *name = m_name;
    return S_OK;
}

HRESULT CWidgetAttachment::GetPath(QString* path) const {
    if (path == nullptr)
        return E_INVALIDARG;
    *path = m_path;
    return S_OK;
}

void CWidgetAttachment::_onOpenRequested() {
    // The flag is sent as 1 or 0, however the flags combine.
    emit openRequested(m_path, (m_flags & kAttachmentReadOnly) ? 1 : 0);
}

void CWidgetAttachment::_onExtractRequested() {
    emit extractRequested(m_path);
}

void CWidgetAttachment::_onCloseRequested() {
    emit closeRequested(m_path);
}

void CWidgetAttachment::SwapColour(const char* from, const char* to) {
    QString sheet = styleSheet();
    // Replaces only when the sheet holds the from colour. A release without a press, or a leave
    // while pressed, changes nothing.
    if (!sheet.contains(QLatin1String(from)))
        return;
    sheet.replace(QLatin1String(from), QLatin1String(to));
    setStyleSheet(sheet);
}

HRESULT CWidgetAttachment::BuildContextMenu(QMenu** menu) {
    auto* made = new QMenu(this);
    made->setProperty("class", QStringLiteral("attachmentMenuRightClick"));
    HRESULT hr = AddMenuActionById(this, made, kMsgMenuOpen, SLOT(_onOpenRequested()), 0);
    if (SUCCEEDED(hr))
        hr = AddMenuActionById(this, made, kMsgMenuExtract, SLOT(_onExtractRequested()), 0);
    // On any failure the menu is deleted and *menu is left untouched.
    if (FAILED(hr)) {
        delete made;
        return hr;
    }
    *menu = made;
    return S_OK;
}

void CWidgetAttachment::mousePressEvent(QMouseEvent* event) {
    // The base class ignores the event; it runs first so that what the tile
    // handles stays accepted and does not travel on to the viewer.
    QFrame::mousePressEvent(event);
    if (event->button() == Qt::LeftButton) {
        SwapColour(kHover, kPressed);
        m_pressX = event->localPos().toPoint().x();
        m_pressY = event->localPos().toPoint().y();
        event->accept();
    } else if (event->button() == Qt::RightButton && (m_flags & kAttachmentReadOnly)) {
        QMenu* menu = nullptr;
        if (FAILED(BuildContextMenu(&menu)))
            return;
        // exec blocks until the menu closes, so deleting it right after is in order.
        menu->exec(event->globalPos());
        delete menu;
        event->accept();
    }
}

void CWidgetAttachment::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton) {
        SwapColour(kPressed, kHover);
        event->accept();
    }
}

void CWidgetAttachment::mouseDoubleClickEvent(QMouseEvent* event) {
    QFrame::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton) {
        emit openRequested(m_path, (m_flags & kAttachmentReadOnly) ? 1 : 0);
        event->accept();
    }
}

void CWidgetAttachment::mouseMoveEvent(QMouseEvent* event) {
    QFrame::mouseMoveEvent(event);
    if (event->buttons() & Qt::LeftButton) {
        const QPoint at = event->localPos().toPoint();
        // Distance is the sum of the x and y moves. For example, a press at (10,10) and a move to
        // (13,12) give 5, compared against the platform's drag distance.
        const int moved = std::abs(at.x() - m_pressX) + std::abs(at.y() - m_pressY);
        if (moved >= QApplication::startDragDistance())
            StartDrag();
    }
}

void CWidgetAttachment::StartDrag() {
    GUID id = {};
    if (FAILED(CVynManagerHandler::Instance()->GetCurrentId(&id)))
        return;
    // The receiver resolves the first URL to an open container; an all-zero
    // id names none, so there is nothing to drag.
    static const GUID kNoId = {};
    if (memcmp(&id, &kNoId, sizeof id) == 0)
        return;
    auto* data = new CVynMimeData();
    // The container's id URL comes first and the attachment's path second.
    data->setUrls({ContainerIdUrl(id), ContainerPathUrl(m_path)});
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    // Blocks until the drag ends; the tile offers only a copy.
    drag->exec(Qt::CopyAction);
}

void CWidgetAttachment::enterEvent(QEvent* event) {
    SwapColour(kRest, kHover);
    setCursor(Qt::PointingHandCursor);
    QFrame::enterEvent(event);
}

void CWidgetAttachment::leaveEvent(QEvent* event) {
    SwapColour(kHover, kRest);
    setCursor(Qt::ArrowCursor);
    QFrame::leaveEvent(event);
}

HRESULT MakeAttachmentReadOnly(const WCHAR* path) {
    if (path == nullptr)
        return E_INVALIDARG;
    const HRESULT hr = MakeReadOnly(path);
    // Any positive success code becomes S_OK, while failures pass through unchanged.
    return hr > 0 ? S_OK : hr;
}
