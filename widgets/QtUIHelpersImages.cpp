// Icons and images of QtUIHelpers: resource files decoded by Qt's image
// readers (the plug-ins of the installation for ICO, JPEG and GIF), the
// desktop's file-type icons, the strength-pad light and the icon-file writer.
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QRadialGradient>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/trace.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/internal/UiHelpersInternal.h"

using vynui::FindChildOf;
using vynui::ReadResource;
using vynui::ResourceBytes;

namespace {

// fromRawData does not copy, so the array borrows the ResourceBytes buffer, which its destructor
// frees; the array and any buffer or reader on it must go first.
QByteArray RawBytes(const ResourceBytes& bytes) {
    return QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data),
                                   static_cast<int>(bytes.size));
}

// The first image the readers find in the data; null when none decodes.
QImage DecodeFirstImage(const ResourceBytes& bytes) {
    QByteArray raw = RawBytes(bytes);
    QBuffer device(&raw);
    if (!device.open(QIODevice::ReadOnly))
        return QImage();
    // No format is named, so the reader detects it from the content of the data.
    QImageReader reader(&device);
    return reader.read();
}

// A resource that reads but does not decode still returns S_OK, with a null pixmap; callers then
// set an empty image rather than fail.
HRESULT ReadFirstPixmap(int resourceId, QPixmap* pixmap) {
    ResourceBytes bytes;
    HRESULT hr = ReadResource(resourceId, &bytes);
    if (FAILED(hr))
        return hr;
    *pixmap = QPixmap::fromImage(DecodeFirstImage(bytes));
    return S_OK;
}

// A fresh (application default) palette with the brush for the widget's
// background role in every colour group.
void SetBackgroundBrush(QWidget* widget, const QBrush& brush) {
    QPalette palette;
    palette.setBrush(widget->backgroundRole(), brush);
    widget->setPalette(palette);
}

// Only the Normal/Off pixmap is given; QIcon derives the other modes, such as the disabled look,
// from it.
QIcon SinglePixmapIcon(const QPixmap& pixmap) {
    QIcon icon;
    icon.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    return icon;
}

} // namespace

// Gathers every image of the resource into one QIcon, so later pixmap(size) calls pick the closest
// stored size. Images that fail to decode are traced and skipped, so an undecodable file gives an
// empty icon with S_OK.
HRESULT LoadIconFromResource(int resourceId, QIcon* icon) {
    if (icon == nullptr)
        return E_INVALIDARG;
    ResourceBytes bytes;
    HRESULT hr = ReadResource(resourceId, &bytes);
    if (FAILED(hr))
        return hr;
    // raw, device and reader are all locals of this scope, so the borrowed bytes outlive every
    // read.
    QByteArray raw = RawBytes(bytes);
    QBuffer device(&raw);
    if (!device.open(QIODevice::ReadOnly))
        return E_FAIL;
    QImageReader reader(&device);
    QIcon result;
    // An ".ico" holds one image per size; a reader that keeps offering a next
    // image is cut off well past any real icon file.
    for (int n = 0; n < 1024; ++n) {
        const QImage image = reader.read();
        if (image.isNull()) {
            // The error text is converted only when a trace is open to receive it.
            if (TraceIsOpen()) {
                const std::wstring reason = reader.errorString().toStdWString();
                TraceWrite(TraceGetGlobal(), kTracePlain, L"Error while loading image : %d, <%ls>",
                           static_cast<int>(reader.error()), reason.c_str());
            }
        } else {
            result.addPixmap(QPixmap::fromImage(image), QIcon::Normal, QIcon::Off);
        }
        // Single-image formats such as PNG refuse a next image, so they leave the loop after one
        // read.
        if (!reader.jumpToNextImage())
            break;
    }
    *icon = result;
    return S_OK;
}

HRESULT SetButtonIconById(int resourceId, QAbstractButton* button) {
    if (button == nullptr)
        return E_INVALIDARG;
    QIcon icon;
    HRESULT hr = LoadIconFromResource(resourceId, &icon);
    if (FAILED(hr))
        return hr;
    button->setIcon(icon);
    return S_OK;
}

// A null button is caught by the first overload; the icon size is set only after the icon loaded,
// so a failure leaves the button as it was.
HRESULT SetButtonIconById(int resourceId, QAbstractButton* button, const QSize& iconSize) {
    HRESULT hr = SetButtonIconById(resourceId, button);
    if (FAILED(hr))
        return hr;
    button->setIconSize(iconSize);
    return S_OK;
}

// QIcon::pixmap never returns more than size×size; fixing both minimum and maximum pins the label
// to that square whatever its layout offers.
HRESULT SetLabelIconById(int resourceId, QLabel* label, int size) {
    if (label == nullptr)
        return E_INVALIDARG;
    QIcon icon;
    HRESULT hr = LoadIconFromResource(resourceId, &icon);
    if (FAILED(hr))
        return hr;
    label->setPixmap(icon.pixmap(size, size, QIcon::Normal, QIcon::Off));
    label->setMinimumSize(size, size);
    label->setMaximumSize(size, size);
    return S_OK;
}

// A pixmap brush tiles; with the widget fixed at size×size, an icon image of exactly that size
// shows once.
HRESULT SetWidgetIconBackground(int resourceId, QWidget* widget, int size) {
    if (widget == nullptr)
        return E_INVALIDARG;
    QIcon icon;
    HRESULT hr = LoadIconFromResource(resourceId, &icon);
    if (FAILED(hr))
        return hr;
    SetBackgroundBrush(widget, QBrush(icon.pixmap(size, size, QIcon::Normal, QIcon::Off)));
    widget->setMinimumSize(size, size);
    widget->setMaximumSize(size, size);
    return S_OK;
}

// Unlike the icon routines, only the first image is used, at its own size, with no scaling.
HRESULT SetLabelImageById(int resourceId, QLabel* label) {
    if (label == nullptr)
        return E_INVALIDARG;
    QPixmap pixmap;
    HRESULT hr = ReadFirstPixmap(resourceId, &pixmap);
    if (FAILED(hr))
        return hr;
    label->setPixmap(pixmap);
    return S_OK;
}

HRESULT SetChildLabelImageById(int resourceId, QObject* parent, const char* name) {
    if (parent == nullptr)
        return E_INVALIDARG;
    QLabel* label = FindChildOf<QLabel>(parent, name);
    if (label == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    return SetLabelImageById(resourceId, label);
}

// With no current pixmap the overlay is simply set as the image, and that result is ignored
// (always S_OK). Otherwise both are drawn from the top-left onto a canvas the size of the current
// pixmap, clipping the overlay. Example: a 32×32 image with a 16×16 overlay gets its top-left
// quarter covered.
HRESULT SetLabelOverlayById(int resourceId, QLabel* label) {
    if (label == nullptr)
        return E_INVALIDARG;
    const QPixmap current = label->pixmap(Qt::ReturnByValue);
    if (current.isNull()) {
        (void)SetLabelImageById(resourceId, label);
        return S_OK;
    }
    QPixmap overlay;
    HRESULT hr = ReadFirstPixmap(resourceId, &overlay);
    if (FAILED(hr))
        return hr;
    QPixmap result(current.width(), current.height());
    // A new QPixmap holds undefined pixels; filling it keeps the parts the current image leaves
    // transparent clear.
    result.fill(Qt::transparent);
    {
        // The painter lives in its own block so that painting has ended before the result is
        // handed to the label.
        QPainter painter(&result);
        painter.drawPixmap(0, 0, current);
        painter.drawPixmap(0, 0, overlay);
    }
    label->setPixmap(result);
    return S_OK;
}

HRESULT SetChildLabelOverlayById(int resourceId, QObject* parent, const char* name) {
    if (parent == nullptr)
        return E_INVALIDARG;
    QLabel* label = FindChildOf<QLabel>(parent, name);
    if (label == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    return SetLabelOverlayById(resourceId, label);
}

// The image is read and decoded before the child is looked up, so a bad resource is reported ahead
// of a missing child.
HRESULT SetChildButtonImageById(int resourceId, QObject* parent, const char* name) {
    QPixmap pixmap;
    HRESULT hr = ReadFirstPixmap(resourceId, &pixmap);
    if (FAILED(hr))
        return hr;
    QAbstractButton* button = FindChildOf<QAbstractButton>(parent, name);
    if (button == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    button->setIcon(SinglePixmapIcon(pixmap));
    return S_OK;
}

HRESULT SetChildActionImageById(int resourceId, QObject* parent, const char* name) {
    QPixmap pixmap;
    HRESULT hr = ReadFirstPixmap(resourceId, &pixmap);
    if (FAILED(hr))
        return hr;
    QAction* action = FindChildOf<QAction>(parent, name);
    if (action == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    action->setIcon(SinglePixmapIcon(pixmap));
    return S_OK;
}

// The owner is not used; the icon is set application-wide, as the default for every window without
// an icon of its own.
HRESULT SetApplicationIconById(QObject* /*owner*/, int resourceId) {
    QPixmap pixmap;
    HRESULT hr = ReadFirstPixmap(resourceId, &pixmap);
    if (FAILED(hr))
        return hr;
    QApplication::setWindowIcon(SinglePixmapIcon(pixmap));
    return S_OK;
}

// Builds the brush from the decoded QImage directly, not through ReadFirstPixmap; a resource that
// does not decode still sets a null-image brush and returns S_OK.
HRESULT SetBackgroundImage(int resourceId, QWidget* widget) {
    if (widget == nullptr)
        return E_INVALIDARG;
    ResourceBytes bytes;
    HRESULT hr = ReadResource(resourceId, &bytes);
    if (FAILED(hr))
        return hr;
    // Without automatic filling the brush never shows: a caller's mistake,
    // reported, while the brush is set all the same.
    VQ_RUNTIME_CHECK(widget->autoFillBackground());
    SetBackgroundBrush(widget, QBrush(DecodeFirstImage(bytes)));
    return S_OK;
}

HRESULT SetChildBackgroundImage(int resourceId, QObject* parent, const char* name) {
    if (parent == nullptr)
        return E_INVALIDARG;
    QWidget* widget = FindChildOf<QWidget>(parent, name);
    if (widget == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    return SetBackgroundImage(resourceId, widget);
}

// Picks one tile of a horizontal strip as the background; an index outside the strip yields a null
// pixmap, and that brush is set all the same.
HRESULT SetBackgroundTile(int resourceId, int tileWidth, int tileHeight, int tileIndex,
                          QWidget* widget) {
    VQ_RUNTIME_CHECK(widget != nullptr);
    if (widget == nullptr)
        return E_INVALIDARG;
    CImageStrip strip;
    HRESULT hr = strip.Load(resourceId, tileWidth, tileHeight);
    if (FAILED(hr))
        return hr;
    QPixmap tile;
    strip.GetTile(tileIndex, &tile);
    SetBackgroundBrush(widget, QBrush(tile));
    return S_OK;
}

// Places the pixmap 50 pixels in from the bottom-right corner, measured on the area's outer size.
// Example: a 400×300 area and a 64×64 pixmap draw at (286, 186).
HRESULT PaintCornerImage(int resourceId, QAbstractScrollArea* area) {
    if (area == nullptr)
        return E_INVALIDARG;
    QPixmap pixmap;
    HRESULT hr = ReadFirstPixmap(resourceId, &pixmap);
    if (FAILED(hr))
        return hr;
    QPainter painter(area->viewport());
    painter.drawPixmap(area->width() - pixmap.width() - 50, area->height() - pixmap.height() - 50,
                       pixmap);
    painter.end();
    return S_OK;
}

// ---- CImageStrip ----

CImageStrip::CImageStrip() = default;
CImageStrip::~CImageStrip() = default;

// The members change only after the image read succeeded, so a failed Load keeps the earlier
// strip. Tile sizes are not checked here; GetTile clips to the strip.
HRESULT CImageStrip::Load(int resourceId, int tileWidth, int tileHeight) {
    QPixmap strip;
    HRESULT hr = ReadFirstPixmap(resourceId, &strip);
    if (FAILED(hr))
        return hr;
    strip_ = strip;
    tileWidth_ = tileWidth;
    tileHeight_ = tileHeight;
    return S_OK;
}

HRESULT CImageStrip::GetTile(int tileIndex, QPixmap* tile) const {
    if (tile == nullptr)
        return E_INVALIDARG;
    // QPixmap::copy would pad a rectangle outside the strip with transparent
    // pixels (or copy the whole strip for an empty one): cut it to the strip.
    const qint64 left = static_cast<qint64>(tileIndex) * tileWidth_;
    QRect area;
    // Example, a 40-pixel-wide strip with 16-pixel tiles: index 0 gives x 0–15, index 2 starts at
    // 32 and is clipped to 8 pixels, index 3 starts at 48 and gives a null pixmap, as does any
    // negative index. The product is taken in 64 bits so a huge index cannot wrap to a valid left
    // edge.
    if (left >= 0 && left <= strip_.width())
        area = QRect(static_cast<int>(left), 0, tileWidth_, tileHeight_).intersected(strip_.rect());
    *tile = area.isEmpty() ? QPixmap() : strip_.copy(area);
    return S_OK;
}

// ---- The strength pad ----

HRESULT PaintStrengthPad(const QColor& colour, QWidget* widget) {
    if (widget == nullptr)
        return E_INVALIDARG;
    // A 20×20 lamp: the circle of 18 pixels leaves a one-pixel margin so the antialiased 1-pixel
    // outline is not cut at the edge.
    QPixmap pad(20, 20);
    pad.fill(Qt::transparent);
    {
        QPainter painter(&pad);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(QBrush(Qt::black), 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        // The focal point (6,6) sits up and left of the centre (7,7): white there fades to the
        // given colour at radius 8, giving the lamp a highlight.
        QRadialGradient gradient(QPointF(7, 7), 8, QPointF(6, 6));
        gradient.setColorAt(0.0, QColor(255, 255, 255, 255));
        gradient.setColorAt(1.0, colour);
        painter.setBrush(gradient);
        painter.drawEllipse(QRect(1, 1, 18, 18));
    }
    // The brush tiles, so a widget larger than 20×20 shows the lamp repeated.
    SetBackgroundBrush(widget, QBrush(pad));
    return S_OK;
}

// ---- File-type icons ----

namespace {

// Read by worker jobs while the GUI thread adds to it, so every use of the
// table (and of the pointer) is under g_iconCacheMutex; the icon provider is
// asked, and icons are destroyed, outside it. Emptied when the application
// object goes, so that no icon outlives it.
std::mutex g_iconCacheMutex;
// Created on first CacheIcon and deleted by DropIconCache; a later CacheIcon creates a fresh table
// and registers the drop routine again.
QHash<QString, QIcon>* g_iconCache = nullptr;

// The table is unhooked under the lock and deleted after it, so its icons are destroyed outside
// the mutex.
void DropIconCache() {
    QHash<QString, QIcon>* gone = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_iconCacheMutex);
        gone = g_iconCache;
        g_iconCache = nullptr;
    }
    delete gone;
}

// The icon is copied under the lock and assigned outside it, so the caller's previous icon is
// released without holding the mutex.
bool FindCachedIcon(const QString& key, QIcon* icon) {
    QIcon found;
    {
        std::lock_guard<std::mutex> lock(g_iconCacheMutex);
        if (g_iconCache == nullptr)
            return false;
        auto at = g_iconCache->constFind(key);
        if (at == g_iconCache->constEnd())
            return false;
        found = at.value();
    }
    *icon = found;
    return true;
}

// made records that this call created the table, so the drop routine is registered once for each
// table, after the lock is released.
void CacheIcon(const QString& key, const QIcon& icon) {
    bool made = false;
    {
        std::lock_guard<std::mutex> lock(g_iconCacheMutex);
        if (g_iconCache == nullptr) {
            g_iconCache = new (std::nothrow) QHash<QString, QIcon>;
            if (g_iconCache == nullptr)
                return; // not cached; the icon is still given
            made = true;
        }
        // A thread that asked the provider at the same time keeps the icon
        // cached first; none is destroyed under the lock.
        if (!g_iconCache->contains(key))
            g_iconCache->insert(key, icon);
    }
    if (made)
        qAddPostRoutine(DropIconCache);
}

} // namespace

namespace vynui {

// Folders share one key; files are keyed by the text after the last dot of the last path element,
// with case kept. Examples: "C:\docs\a.tar.gz" gives "gz", "dir.v1/readme" gives an empty key
// because the dot lies before the name, and ".TXT" and ".txt" are cached apart.
QString FileTypeIconKey(const QString& path, int isFile) {
    if (!isFile)
        return QStringLiteral("___FOLDER___");
    // The name comes from a container: whatever it holds must not reach
    // another folder through the dummy file's name, nor cut that name short.
    const int nameStart =
        qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\'))) + 1;
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    QString suffix = dot >= nameStart ? path.mid(dot + 1) : QString();
    suffix.remove(QLatin1Char('/'));
    suffix.remove(QLatin1Char('\\'));
    suffix.remove(QChar(0));
    return suffix.left(kMaxIconSuffixLength);
}

} // namespace vynui

// For files, the provider is asked about an empty dummy file named "IconFile." plus the key in a
// private temp folder, so the icon depends on the extension alone. Example: "report.pdf" asks
// about ".../VQIcons/IconFile.pdf". Folders are asked by their real path, but under the shared
// folder key the first folder's icon is cached for all.
HRESULT LoadFileTypeIcon(const WCHAR* path, int isFile, int useCache, QIcon* icon) {
    if (path == nullptr || icon == nullptr)
        return E_INVALIDARG;
    const QString key = vynui::FileTypeIconKey(QString::fromWCharArray(path), isFile);
    if (useCache && FindCachedIcon(key, icon))
        return S_OK;
    WCHAR* temp = nullptr;
    HRESULT hr = GetPrivateTempDir(&temp);
    if (FAILED(hr))
        return hr;
    HeapText tempHolder(temp);
    WCHAR* folder = nullptr;
    hr = PathJoin(temp, L"VQIcons", &folder);
    if (FAILED(hr))
        return hr;
    HeapText folderHolder(folder);
    if (!IsExistingDir(folder)) {
        hr = EnsureDirTree(folder);
        if (FAILED(hr))
            return hr;
    }
    QString asked;
    if (isFile) {
        asked = QString::fromWCharArray(folder) + QStringLiteral("/IconFile.") + key;
        WCHAR* dummy = nullptr;
        hr = QStringToWide(asked, &dummy);
        if (FAILED(hr))
            return hr;
        HeapText dummyHolder(dummy);
        // The dummy is created once, left empty and reused by later calls for the same extension.
        if (!IsExistingFile(dummy)) {
            FILE* file = nullptr;
            hr = OpenStdioFile(dummy, "w", &file);
            if (FAILED(hr))
                return hr;
            fclose(file);
        }
    } else {
        asked = QString::fromWCharArray(path);
    }
    // The provider is asked with no lock held; two threads may both ask, and CacheIcon keeps
    // whichever stores first.
    const QIcon found = QFileIconProvider().icon(QFileInfo(asked));
    // A zero useCache skips both the lookup and the store.
    if (useCache)
        CacheIcon(key, found);
    *icon = found;
    return S_OK;
}

// ---- Icon files ----

namespace {

HRESULT EncodePng(const QPixmap& pixmap, QByteArray* png) {
    QBuffer device(png);
    if (!device.open(QIODevice::ReadWrite))
        return E_FAIL;
    // A pixmap that does not encode would leave a zero-length image in an
    // icon file: a failure, not a size.
    if (!pixmap.save(&device, "PNG"))
        return E_FAIL;
    return S_OK;
}

// Low byte first, and only the low 16 bits count. Example: 0x0102 writes 02 01.
void PutLe16(QByteArray* out, uint32_t value) {
    out->append(static_cast<char>(value & 0xFF));
    out->append(static_cast<char>((value >> 8) & 0xFF));
}

// Example: 0x00010203 writes 03 02 01 00.
void PutLe32(QByteArray* out, uint32_t value) {
    PutLe16(out, value & 0xFFFF);
    PutLe16(out, value >> 16);
}

// An empty array counts as written without calling fwrite.
bool WriteAll(FILE* file, const QByteArray& bytes) {
    return bytes.isEmpty() || fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()),
                                     file) == static_cast<size_t>(bytes.size());
}

} // namespace

// Encodes the whole image just to count its bytes, the same count SaveIconFile writes for that
// pixmap.
HRESULT GetPngSize(const QPixmap& pixmap, uint32_t* size) {
    if (size == nullptr)
        return E_INVALIDARG;
    QByteArray png;
    HRESULT hr = EncodePng(pixmap, &png);
    if (FAILED(hr))
        return hr;
    *size = static_cast<uint32_t>(png.size());
    return S_OK;
}

// Layout, little-endian: a 6-byte header {0, 1 (icon), count}, one 16-byte
// entry per image {width, height (0 = 256), 0 colours, 0, 1 plane, bits per
// pixel, data size, data offset from the file start}, then the PNG images.
HRESULT SaveIconFile(const QList<QPixmap>& pixmaps, const WCHAR* path) {
    if (path == nullptr)
        return E_INVALIDARG;
    FILE* file = nullptr;
    if (FAILED(OpenStdioFile(path, "wb", &file)))
        return E_FAIL;
    // Pixmaps wider or taller than 256 are dropped without notice, and the header count covers
    // only the kept ones.
    QList<QPixmap> written;
    for (const QPixmap& pixmap : pixmaps)
        if (pixmap.width() <= 256 && pixmap.height() <= 256)
            written.append(pixmap);
    QByteArray header;
    PutLe16(&header, 0);
    PutLe16(&header, 1);
    PutLe16(&header, static_cast<uint32_t>(written.size()));
    bool ok = WriteAll(file, header);
    QList<QByteArray> images;
    for (const QPixmap& pixmap : written) {
        QByteArray png;
        HRESULT hr = EncodePng(pixmap, &png);
        if (FAILED(hr)) {
            fclose(file);
            return hr;
        }
        images.append(png);
    }
    QByteArray directory;
    // Images start right after the directory. Example: with two images the first begins at 6 + 32
    // = 38 and the second at 38 plus the first PNG's size.
    uint32_t offset = 6 + 16 * static_cast<uint32_t>(written.size());
    for (int i = 0; i < written.size(); ++i) {
        const QPixmap& pixmap = written.at(i);
        // Masking with 0xFF turns a width or height of 256 into 0, the value the layout reserves
        // for 256.
        directory.append(static_cast<char>(pixmap.width() & 0xFF));
        directory.append(static_cast<char>(pixmap.height() & 0xFF));
        directory.append('\0');
        directory.append('\0');
        PutLe16(&directory, 1);
        PutLe16(&directory, static_cast<uint32_t>(pixmap.depth()));
        PutLe32(&directory, static_cast<uint32_t>(images.at(i).size()));
        PutLe32(&directory, offset);
        offset += static_cast<uint32_t>(images.at(i).size());
    }
    // Once a write has failed, ok stays false and the remaining writes are skipped, but the file
    // is still closed.
    ok = ok && WriteAll(file, directory);
    for (const QByteArray& png : images)
        ok = ok && WriteAll(file, png);
    // Buffered bytes are flushed by fclose, so its failure also means the file is incomplete.
    if (fclose(file) != 0)
        ok = false;
    return ok ? S_OK : E_FAIL;
}
