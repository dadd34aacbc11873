/*
 * Loads a header image and an optional tile from the resources and scales both for the primary
 * screen's device pixel ratio. It paints the image flush right and repeats the tile once for each
 * logical column to its left. SetHeaderImages sets both pixmaps and the band's size; until it
 * succeeds, both pixmaps are empty.
 */
#include "widgets/ResizeableHeader.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include "runtime/status.h"
#include "widgets/internal/UiHelpersInternal.h"

namespace {

// Decodes into a temporary first, so the caller's pixmap changes only on success; bytes that are
// not an image give E_UNEXPECTED.
HRESULT DecodeResourceImage(int resourceId, QPixmap* pixmap) {
    vynui::ResourceBytes bytes;
    HRESULT hr = vynui::ReadResource(resourceId, &bytes);
    if (FAILED(hr))
        return hr;
    QPixmap decoded;
    if (!decoded.loadFromData(bytes.data, bytes.size))
        return E_UNEXPECTED;
    *pixmap = decoded;
    return S_OK;
}

} // namespace

CResizeableHeader::CResizeableHeader(QWidget* parent) : QWidget(parent) {
    setContentsMargins(0, 0, 0, 0);
}

HRESULT CResizeableHeader::SetHeaderImages(int imageId, int tileId) {
    if (imageId == 0)
        return E_INVALIDARG;
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return E_UNEXPECTED;
    const qreal ratio = screens.first()->devicePixelRatio();
    QPixmap image;
    HRESULT hr = DecodeResourceImage(imageId, &image);
    if (FAILED(hr))
        return hr;
    QPixmap tile;
    if (tileId != 0) {
        hr = DecodeResourceImage(tileId, &tile);
        if (FAILED(hr))
            return hr;
    } else {
        // With no tile id, the tile is a white column `ratio` device pixels wide, which is one
        // logical pixel once the ratio is set below, and as tall as the image.
        tile = QPixmap(static_cast<int>(ratio), image.height());
        tile.fill(Qt::white);
    }
    image.setDevicePixelRatio(ratio);
    tile.setDevicePixelRatio(ratio);
    image_ = image;
    tile_ = tile;
    // Example: ratio 2 and a 600×120 image give a fixed height of 60 and a minimum width of 300
    // logical pixels.
    setFixedHeight(static_cast<int>(image_.height() / ratio));
    setMinimumWidth(static_cast<int>(image_.width() / ratio));
    return S_OK;
}

void CResizeableHeader::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Left edge of the right-aligned image in logical pixels: a band 500 wide and an image 300
    // logical pixels wide give 200, so columns 0 to 199 get a tile.
    const int imageLeft = static_cast<int>(width() - image_.width() / image_.devicePixelRatio());
    for (int x = 0; x < imageLeft; ++x)
        painter.drawPixmap(QRect(x, 0, tile_.width(), tile_.height()), tile_);
    painter.drawPixmap(imageLeft, 0, image_);
}
