// The header band of wizard pages: an image drawn right-aligned, with a tile
// one logical pixel wide repeated to its left so the band fills any width.
#pragma once

#include <QPixmap>
#include <QWidget>

#include "runtime/types.h"

class CResizeableHeader : public QWidget {
public:
    explicit CResizeableHeader(QWidget* parent = nullptr);

    // Loads the image (and the tile, or a white one without a tile id) for the
    // device pixel ratio of the primary screen and fixes the band's height.
    // E_INVALIDARG for image id 0; E_UNEXPECTED without a screen or when a
    // resource is not an image; a read failure of the resource.
    HRESULT SetHeaderImages(int imageId, int tileId);

    const QPixmap& image() const { return image_; }
    const QPixmap& tile() const { return tile_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap image_;
    QPixmap tile_;
};
