// What the units of QtUIHelpers share among themselves, and the pure steps
// that their tests reach without a screen or a desktop.
#pragma once
#ifndef VYN_INTERNAL_WIDGETS
#error "this header is internal to vyn_widgets"
#endif

#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>

#include "runtime/types.h"

namespace vynui {

// The first descendant of parent (direct children first, then each child's
// own descendants, child by child) named `name` that is a T; null when there
// is none, or without a parent or a name.
template <typename T> T* FindChildOf(QObject* parent, const char* name) {
    if (parent == nullptr || name == nullptr)
        return nullptr;
    return parent->findChild<T*>(QString::fromUtf8(name), Qt::FindChildrenRecursively);
}

// Where CenterOnScreen puts a widget of `size` on a screen of `geometry`: the
// size clamped to the screen, centred within the screen's own rectangle (a
// screen right of or below the primary one has its origin away from (0, 0)).
QRect CenteredOnScreenRect(const QRect& geometry, const QSize& size);

// The cache key and dummy-file suffix of LoadFileTypeIcon: the text after the
// last dot of the file name (after the last '/' or '\'), without separators or
// NUL, at most kMaxIconSuffixLength characters; "___FOLDER___" for a folder.
QString FileTypeIconKey(const QString& path, int isFile);

// The file bytes of a resource, freed with free.
struct ResourceBytes {
    BYTE* data = nullptr;
    uint32_t size = 0;
    ~ResourceBytes();
};
HRESULT ReadResource(int resourceId, ResourceBytes* bytes);

} // namespace vynui
