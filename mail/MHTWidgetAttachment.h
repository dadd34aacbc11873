// A mail's attachment as a tile: its file-type icon, name and size, and in
// the reply writer a close button. A tile never touches a container: it
// reports what the user asks (open, extract, remove, drag out) with its
// attachment's path, which the viewer or the writer passes on.
//
// The tile's background follows the mouse through its style sheet: "#DFDFDF"
// at rest, "#F4F4F4" under the mouse, "#FDFDFD" while the left button is down.
#pragma once

#include <QFrame>
#include <QIcon>
#include <QString>

#include <cstdint>

#include "runtime/types.h"

class QMenu;

// One attachment as a mail tab lists it.
struct MailAttachmentEntry {
    QString name;     // the file name shown on the tile
    QString path;     // "/" + name in the mail's container, or the composer's copy
    QString sizeText; // FormatSizeText of the file's size
    QIcon icon;       // the desktop's icon for the file type
};

// The tile's flags.
enum : uint32_t {
    kAttachmentReadOnly = 0x1,    // the viewer's tiles: context menu, read-only opens
    kAttachmentCloseButton = 0x2, // the writer's tiles: a button that removes it
};

// Resource id of the close button's icon.
enum : int { kResAttachmentClose = 0x2C };

class CWidgetAttachment : public QFrame {
    Q_OBJECT

public:
    explicit CWidgetAttachment(QWidget* parent = nullptr);

    // Builds the tile once. E_INVALIDARG for a null entry (no child widgets
    // then). A close-button icon that cannot be set is returned; the tile
    // keeps its labels without the button.
    HRESULT Setup(const MailAttachmentEntry* entry, uint32_t flags);
    HRESULT GetName(QString* name) const;
    HRESULT GetPath(QString* path) const;

signals:
    void openRequested(QString qstrName, BOOL bReadOnly);
    void extractRequested(QString qstrName);
    void closeRequested(QString qstrPath);

public slots:
    void _onOpenRequested();
    void _onExtractRequested();
    void _onCloseRequested();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // One colour text of the style sheet replaced by another; nothing when
    // the first is not there.
    void SwapColour(const char* from, const char* to);
    HRESULT BuildContextMenu(QMenu** menu);
    void StartDrag();

    QString m_path;
    QString m_name;
    int32_t m_pressX = 0;
    int32_t m_pressY = 0;
    uint32_t m_flags = 0;
};

// Leaves only the read permission bits on a file (the copy of an attachment
// opened read-only). E_INVALIDARG for a null path.
HRESULT MakeAttachmentReadOnly(const WCHAR* path);
