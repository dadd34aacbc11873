// Icons and images by resource id, decoded by Qt's image plug-ins from files
// that netpbm and icotool made; the desktop's file-type icons; and icon files
// written by SaveIconFile, listed by icotool.
#include "widgets/QtUIHelpers.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>

#include <fstream>
#include <memory>

#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/trace.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"
#include "widgets/internal/UiHelpersInternal.h"

using widgetstest::GuiTest;
using widgetstest::Netpbm;
using widgetstest::ResourceFolder;
using widgetstest::TwoColourPpm;

namespace {

// Each id is tied to the resource path in its comment; a test writes its file at that path in its
// own resource folder.
constexpr int kIcoId = 0x0F;      // "icons/Vyn_Keys.ico"
constexpr int kPngId = 0x48;      // "images/Vyn_Icon.png"
constexpr int kBmpId = 0x44;      // "images/Vyn_OpenHeader.bmp"
constexpr int kJpegId = 0x49;     // "images/Vyn_Header.jpg"
constexpr int kOtherPngId = 0xA4; // "images/AddAccess.png"
constexpr int kStripId = 0xBD;    // "images/ImageList24.png"
// No resource is listed for this id, so lookups of it fail with E_NOTFOUND.
constexpr int kUnlistedId = 0x59;

// Encodes the image as PNG in memory, so that resources and expected sizes can be made without
// touching the disk.
QByteArray PngOf(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QImage Filled(int width, int height, QRgb colour) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// One colour per size, so that the image shown tells which one was chosen.
QRgb ColourFor(int size) {
    // Worked values: size 16 gives qRgb(80, 239, 40), size 32 gives qRgb(160, 223, 40) and size 48
    // gives qRgb(240, 207, 40), so the entries of one icon differ in red and green.
    return qRgb(size * 5 % 256, 255 - size, 40);
}

// A multi-size icon packed by icotool from PNGs of the given sizes.
std::string IcotoolIcon(const vyntest::TempDir& work, const std::vector<int>& sizes) {
    // Each size becomes its own PNG file, named by size, and is added to icotool's argument list;
    // icotool then packs them all into made.ico.
    std::vector<std::string> argv = {"icotool", "-c", "-o", work.file("made.ico")};
    for (int size : sizes) {
        const std::string png = work.file("s" + std::to_string(size) + ".png");
        std::ofstream(png, std::ios::binary)
            << PngOf(Filled(size, size, ColourFor(size))).toStdString();
        argv.push_back(png);
    }
    vyntest::ProcessResult r = vyntest::RunProgram(argv);
    // An empty string stands for icotool's failure, and the later ASSERTs on size or content catch
    // it.
    return r.exitCode == 0 ? widgetstest::ReadFile(work.file("made.ico")) : std::string();
}

QList<int> IconSizes(const QIcon& icon) {
    QList<int> sizes;
    for (const QSize& s : icon.availableSizes())
        sizes.append(s.width());
    // The widths are sorted, so comparisons do not depend on the order in which the icon lists its
    // sizes.
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

class IconFileTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // Every test of this fixture needs icotool to make or list icons, so the tests are skipped
        // rather than failed without it.
        if (!vyntest::HaveProgram("icotool"))
            GTEST_SKIP() << "icotool is missing (Debian package icoutils)";
    }
};

TEST_F(IconFileTest, MultiSizeIcoGivesEverySizeAndTheLabelTheMatchingOne) {
    ResourceFolder resources;
    vyntest::TempDir work;
    resources.put("icons/Vyn_Keys.ico", IcotoolIcon(work, {16, 32, 48}));
    QIcon icon;
    ASSERT_EQ(LoadIconFromResource(kIcoId, &icon), S_OK);
    EXPECT_EQ(IconSizes(icon), (QList<int>{16, 32, 48}));
    QLabel label;
    ASSERT_EQ(SetLabelIconById(kIcoId, &label, 32), S_OK);
    const QPixmap shown = label.pixmap(Qt::ReturnByValue);
    EXPECT_EQ(shown.size(), QSize(32, 32));
    // This colour belongs only to the 32-pixel entry, so the check proves that entry was picked
    // rather than a scaled 16 or 48.
    EXPECT_EQ(shown.toImage().pixel(5, 5), ColourFor(32));
    // Minimum and maximum are both 32, so the label is fixed at the requested size.
    EXPECT_EQ(label.minimumSize(), QSize(32, 32));
    EXPECT_EQ(label.maximumSize(), QSize(32, 32));
    QPushButton button;
    EXPECT_EQ(SetButtonIconById(kIcoId, &button, QSize(48, 48)), S_OK);
    EXPECT_EQ(IconSizes(button.icon()), (QList<int>{16, 32, 48}));
    EXPECT_EQ(button.iconSize(), QSize(48, 48));
}

TEST_F(IconFileTest, DamagedImageIsLeftOutAndTraced) {
    ResourceFolder resources;
    vyntest::TempDir work;
    std::string ico = IcotoolIcon(work, {16, 32, 48});
    // The file must hold at least the 6-byte header and three 16-byte directory entries before an
    // entry is patched.
    ASSERT_GT(ico.size(), 6u + 3 * 16);
    // The second directory entry's data offset (bytes 12..15 of the entry)
    // points far past the end of the file.
    const size_t offsetField = 6 + 16 + 12;
    ico.replace(offsetField, 4, std::string("\x00\x00\x00\x70", 4));
    resources.put("icons/Vyn_Keys.ico", ico);

    vyntest::ScopedEnv env;
    env.Set("TMP", work.path().c_str());
    ASSERT_EQ(TraceOpen(kTraceNoTime, widgetstest::Wide(work.file("imagetest")).c_str()), S_OK);
    WCHAR* tracePath = nullptr;
    ASSERT_EQ(TraceGetPath(TraceGetGlobal(), &tracePath), S_OK);
    HeapText pathHolder(tracePath);
    QIcon icon;
    HRESULT hr = LoadIconFromResource(kIcoId, &icon);
    // The trace is closed before the ASSERT, so a failed load does not leave it open when the test
    // returns.
    TraceClose();
    ASSERT_EQ(hr, S_OK);
    // Only the patched 32-pixel entry is dropped, and the other two still load.
    EXPECT_EQ(IconSizes(icon), (QList<int>{16, 48}));
    const std::string bytes =
        widgetstest::ReadFile(QString::fromWCharArray(tracePath).toStdString());
    // The trace file is read as UCS-4, four bytes per character, and any trailing partial
    // character is ignored.
    const QString text = QString::fromUcs4(reinterpret_cast<const uint*>(bytes.data()),
                                           static_cast<int>(bytes.size() / 4));
    EXPECT_EQ(text.count(QStringLiteral("Error while loading image : ")), 1) << text.toStdString();
}

TEST_F(GuiTest, ImagesDecodeThroughQtsPluginsWhateverTheirNameSays) {
    ResourceFolder resources;
    const std::string ppm = TwoColourPpm(8, 4);
    const struct {
        const char* program;
        const char* path;
        int id;
        bool lossy;
    } cases[] = {
        {"pnmtopng", "images/Vyn_Icon.png", kPngId, false},
        {"ppmtobmp", "images/Vyn_OpenHeader.bmp", kBmpId, false},
        {"pnmtojpeg", "images/Vyn_Header.jpg", kJpegId, true},
        // A GIF under a ".png" name: the readers go by the content.
        {"pamtogif", "images/AddAccess.png", kOtherPngId, false},
    };
    // All programs are checked before any case runs, so a missing one skips the whole test instead
    // of leaving it half done.
    for (const auto& c : cases)
        if (!vyntest::HaveProgram(c.program))
            GTEST_SKIP() << c.program << " is missing (Debian package netpbm)";
    for (const auto& c : cases) {
        const std::string bytes = Netpbm(c.program, ppm);
        ASSERT_FALSE(bytes.empty()) << c.program;
        resources.put(c.path, bytes);
        QLabel label;
        ASSERT_EQ(SetLabelImageById(c.id, &label), S_OK) << c.program;
        const QImage shown = label.pixmap(Qt::ReturnByValue).toImage();
        ASSERT_EQ(shown.size(), QSize(8, 4)) << c.program;
        // In the 8 x 4 picture, columns 0 to 3 are red and 4 to 7 blue, so (1, 1) lies in the red
        // half and (6, 2) in the blue half.
        const QColor left = shown.pixelColor(1, 1);
        const QColor right = shown.pixelColor(6, 2);
        // JPEG may shift the colours, so its channels may be off by up to 40 (red at least 215,
        // blue at most 40); the lossless formats must match exactly.
        const int slack = c.lossy ? 40 : 0;
        EXPECT_GE(left.red(), 255 - slack) << c.program;
        EXPECT_LE(left.blue(), slack) << c.program;
        EXPECT_GE(right.blue(), 255 - slack) << c.program;
        EXPECT_LE(right.red(), slack) << c.program;
    }
}

TEST_F(GuiTest, ReadFailuresChangeNothingAndUndecodableImagesShowEmpty) {
    ResourceFolder resources;
    resources.put("images/Vyn_Icon.png", std::string("not an image"));
    QPushButton button;
    const QIcon before(QPixmap::fromImage(Filled(4, 4, qRgb(1, 2, 3))));
    button.setIcon(before);
    EXPECT_EQ(SetButtonIconById(kUnlistedId, &button), E_NOTFOUND);
    // An unchanged cache key shows that the failed lookup left the button's icon as it was.
    EXPECT_EQ(button.icon().cacheKey(), before.cacheKey());
    // This id is listed, but the fresh folder has no file for it, so reading fails.
    EXPECT_TRUE(FAILED(SetButtonIconById(kIcoId, &button))); // listed, no file
    EXPECT_EQ(button.icon().cacheKey(), before.cacheKey());
    EXPECT_EQ(SetButtonIconById(kIcoId, nullptr), E_INVALIDARG);

    QLabel label;
    label.setPixmap(QPixmap::fromImage(Filled(4, 4, qRgb(1, 2, 3))));
    EXPECT_EQ(SetLabelImageById(kUnlistedId, &label), E_NOTFOUND);
    EXPECT_FALSE(label.pixmap(Qt::ReturnByValue).isNull());
    // A listed file that reads but does not decode still succeeds, and it replaces the pixmap with
    // a null one.
    EXPECT_EQ(SetLabelImageById(kPngId, &label), S_OK);
    EXPECT_TRUE(label.pixmap(Qt::ReturnByValue).isNull());
    QIcon icon;
    EXPECT_EQ(LoadIconFromResource(kPngId, &icon), S_OK);
    // Decoding failure in the same way gives an icon with no sizes rather than an error.
    EXPECT_TRUE(icon.availableSizes().isEmpty());
}

TEST_F(GuiTest, ChildImageSettersFindTheirChild) {
    ResourceFolder resources;
    resources.put("images/Vyn_Icon.png", PngOf(Filled(6, 6, qRgb(0, 200, 0))));
    QWidget parent;
    auto* label = new QLabel(&parent);
    label->setObjectName("picture");
    auto* button = new QPushButton(&parent);
    button->setObjectName("button");
    auto* action = new QAction(&parent);
    action->setObjectName("action");
    // Each setter looks for the child by object name; the widget types differ so that the
    // mismatches below can be checked.
    EXPECT_EQ(SetChildLabelImageById(kPngId, &parent, "picture"), S_OK);
    EXPECT_EQ(label->pixmap(Qt::ReturnByValue).size(), QSize(6, 6));
    EXPECT_EQ(SetChildButtonImageById(kPngId, &parent, "button"), S_OK);
    EXPECT_EQ(IconSizes(button->icon()), QList<int>{6});
    EXPECT_EQ(SetChildActionImageById(kPngId, &parent, "action"), S_OK);
    EXPECT_EQ(IconSizes(action->icon()), QList<int>{6});
    // The name exists, but the child is not of the kind this setter wants, so the lookup fails.
    EXPECT_EQ(SetChildLabelImageById(kPngId, &parent, "button"), E_QT_OBJECT_NOT_FOUND);
    EXPECT_EQ(SetChildButtonImageById(kPngId, &parent, "picture"), E_QT_OBJECT_NOT_FOUND);
    EXPECT_EQ(SetChildLabelImageById(kPngId, nullptr, "picture"), E_INVALIDARG);
    EXPECT_EQ(SetChildBackgroundImage(kPngId, nullptr, "picture"), E_INVALIDARG);
    // A null first argument still sets the application-wide window icon, checked through
    // QApplication.
    EXPECT_EQ(SetApplicationIconById(nullptr, kPngId), S_OK);
    EXPECT_EQ(IconSizes(QApplication::windowIcon()), QList<int>{6});
}

TEST_F(GuiTest, OverlayIsDrawnOverTheLabelsPixmapAndCutToIt) {
    ResourceFolder resources;
    resources.put("images/Vyn_Icon.png", PngOf(Filled(4, 16, qRgb(0, 0, 255))));
    QLabel label;
    label.setPixmap(QPixmap::fromImage(Filled(8, 8, qRgb(255, 0, 0))));
    // A 4 x 16 blue overlay is drawn on an 8 x 8 red pixmap.
    ASSERT_EQ(SetLabelOverlayById(kPngId, &label), S_OK);
    const QImage shown = label.pixmap(Qt::ReturnByValue).toImage();
    // The result keeps the pixmap's 8 x 8 size, so the lower half of the tall overlay is cut off.
    EXPECT_EQ(shown.size(), QSize(8, 8));
    // (1, 7) lies inside the overlay's 4 columns and is blue; (6, 1) lies to its right and keeps
    // the pixmap's red.
    EXPECT_EQ(shown.pixel(1, 7), qRgb(0, 0, 255));
    EXPECT_EQ(shown.pixel(6, 1), qRgb(255, 0, 0));
    // Without a pixmap it is a plain image.
    QLabel empty;
    ASSERT_EQ(SetLabelOverlayById(kPngId, &empty), S_OK);
    EXPECT_EQ(empty.pixmap(Qt::ReturnByValue).size(), QSize(4, 16));
    QLabel none;
    // An unlisted id still returns S_OK here.
    EXPECT_EQ(SetLabelOverlayById(kUnlistedId, &none),
              S_OK); // as SetLabelImageById, whatever it said
}

TEST_F(GuiTest, StripTilesAreCutToTheStrip) {
    ResourceFolder resources;
    QImage strip(100, 16, QImage::Format_ARGB32);
    // Four 25-wide tiles with red set to tile * 60 (0, 60, 120, 180), so each tile's first pixel
    // tells which tile was cut.
    for (int tile = 0; tile < 4; ++tile)
        for (int x = tile * 25; x < tile * 25 + 25; ++x)
            for (int y = 0; y < 16; ++y)
                strip.setPixel(x, y, qRgb(tile * 60, 10, 10));
    resources.put("images/ImageList24.png", PngOf(strip));
    CImageStrip images;
    ASSERT_EQ(images.Load(kStripId, 25, 16), S_OK);
    const struct {
        int index;
        QSize size;
        int firstRed;
    } cases[] = {{0, QSize(25, 16), 0},
                 {3, QSize(25, 16), 180},
                 {4, QSize(0, 0), -1},
                 {-1, QSize(0, 0), -1}};
    for (const auto& c : cases) {
        QPixmap tile;
        ASSERT_EQ(images.GetTile(c.index, &tile), S_OK);
        EXPECT_EQ(tile.size(), c.size) << c.index;
        if (c.firstRed >= 0) {
            EXPECT_EQ(qRed(tile.toImage().pixel(0, 0)), c.firstRed) << c.index;
        }
    }
    // Tiles of 30: the fourth starts at 90 and keeps the strip's last 10 columns.
    ASSERT_EQ(images.Load(kStripId, 30, 16), S_OK);
    QPixmap partial;
    images.GetTile(3, &partial);
    EXPECT_EQ(partial.size(), QSize(10, 16));
    // A failed load keeps the strip.
    EXPECT_EQ(images.Load(kUnlistedId, 25, 16), E_NOTFOUND);
    images.GetTile(3, &partial);
    EXPECT_EQ(partial.size(), QSize(10, 16));

    QWidget widget;
    // Tile index 2 has red 120; its 25 x 16 pixmap becomes the widget's background brush texture.
    ASSERT_EQ(SetBackgroundTile(kStripId, 25, 16, 2, &widget), S_OK);
    const QBrush brush = widget.palette().brush(QPalette::Inactive, widget.backgroundRole());
    EXPECT_EQ(brush.texture().size(), QSize(25, 16));
    EXPECT_EQ(qRed(brush.texture().toImage().pixel(3, 3)), 120);
}

TEST_F(GuiTest, BackgroundImageWantsAutoFillAndIsSetAnyway) {
    ResourceFolder resources;
    resources.put("images/Vyn_Icon.png", PngOf(Filled(5, 7, qRgb(9, 9, 9))));
    // These are static so that the captureless lambdas, which stand in for plain function pointers
    // in the sink, can count reports.
    static int reports = 0;
    static const RuntimeCheckSinkForTesting sink = {[](const char*) { ++reports; },
                                                    [](const char*) { return 11; }}; // Continue
    SetRuntimeCheckSinkForTesting(&sink);
    RuntimeCheckForce(false);
    QWidget widget;
    EXPECT_EQ(SetBackgroundImage(kPngId, &widget), S_OK);
    // Without autoFillBackground the call reports once through the sink, yet it still sets the
    // image and returns S_OK.
    EXPECT_EQ(reports, 1);
    widget.setAutoFillBackground(true);
    EXPECT_EQ(SetBackgroundImage(kPngId, &widget), S_OK);
    // With autoFillBackground on, the second call adds no report.
    EXPECT_EQ(reports, 1);
    RuntimeCheckUnforce();
    // The check override and the sink are undone before the last check, so later tests run without
    // them.
    SetRuntimeCheckSinkForTesting(nullptr);
    EXPECT_EQ(widget.palette().brush(widget.backgroundRole()).textureImage().size(), QSize(5, 7));
}

TEST_F(GuiTest, StrengthPadIsALitDiscInTheColour) {
    QWidget widget;
    ASSERT_EQ(PaintStrengthPad(QColor(0, 160, 0), &widget), S_OK);
    const QImage pad = widget.palette().brush(widget.backgroundRole()).texture().toImage();
    // The pad is a 20 x 20 texture; its corner stays transparent, and the colour runs from a light
    // spot near the top left to the plain green near the rim.
    ASSERT_EQ(pad.size(), QSize(20, 20));
    EXPECT_EQ(qAlpha(pad.pixel(0, 0)), 0);         // outside the disc
    const QColor highlight = pad.pixelColor(6, 6); // the focal point
    EXPECT_GT(highlight.red(), 200);
    const QColor rim = pad.pixelColor(15, 15); // near the edge
    EXPECT_LT(rim.red(), 80);
    EXPECT_GT(rim.green(), 100);
}

TEST_F(GuiTest, CornerImageIsPaintedFiftyPixelsInFromTheCorner) {
    ResourceFolder resources;
    resources.put("images/Vyn_Icon.png", PngOf(Filled(10, 10, qRgb(255, 0, 255))));
    // Paints the corner image from the viewport's paint handling, as callers do.
    class Area : public QAbstractScrollArea {
    public:
        HRESULT painted = E_FAIL;

    protected:
        // The image is painted from the area's own paintEvent, which grab() below triggers.
        void paintEvent(QPaintEvent*) override { painted = PaintCornerImage(kPngId, this); }
    };
    Area area;
    // With no frame, the grabbed image's coordinates are the same as the area's.
    area.setFrameShape(QFrame::NoFrame);
    area.resize(200, 150);
    const QImage shot = area.grab().toImage();
    EXPECT_EQ(area.painted, S_OK);
    // The 10 x 10 image ends 50 pixels from the 200 x 150 corner, so its first pixel is at (140,
    // 90).
    EXPECT_EQ(shot.pixel(200 - 10 - 50, 150 - 10 - 50), qRgb(255, 0, 255));
    // Just past that distance, (150, 100) shows the same untouched background as (5, 5).
    EXPECT_EQ(shot.pixel(200 - 50, 150 - 50), shot.pixel(5, 5));
}

// ---- File-type icons ----

class FileTypeIconTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // TMP is set before GetPrivateTempDir is asked, so the private folder lies under this
        // test's own directory.
        env_.Set("TMP", tmp_.path().c_str());
        WCHAR* dir = nullptr;
        ASSERT_EQ(GetPrivateTempDir(&dir), S_OK);
        HeapText holder(dir);
        icons_ = QString::fromWCharArray(dir) + QStringLiteral("/VQIcons");
    }
    // Hidden files are listed too, so that no dummy file escapes the count.
    QStringList Dummies() const { return QDir(icons_).entryList(QDir::Files | QDir::Hidden); }
    vyntest::TempDir tmp_;
    vyntest::ScopedEnv env_;
    QString icons_;
};

TEST(FileTypeIconKey, SuffixOfTheFileNameCleanedAndCapped) {
    const QString longSuffix(300, QLatin1Char('x'));
    const struct {
        QString path;
        int isFile;
        QString key;
    } cases[] = {
        {"report.TXT", 1, "TXT"},
        {"dir/archive.tar.gz", 1, "gz"},
        {"README", 1, ""},
        {"folder.d/README", 1, ""},
        {"a.b\\..\\..\\evil", 1, ""},
        {"a.b\\c.sh", 1, "sh"},
        {QStringLiteral("file.t") + QChar(0) + QStringLiteral("xt"), 1, "txt"},
        {"name." + longSuffix, 1, QString(kMaxIconSuffixLength, QLatin1Char('x'))},
        {"any/folder", 0, "___FOLDER___"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vynui::FileTypeIconKey(c.path, c.isFile), c.key) << c.path.toStdString();
}

TEST_F(FileTypeIconTest, OneDummyFilePerSuffixInThePrivateFolder) {
    QIcon icon;
    EXPECT_EQ(LoadFileTypeIcon(L"x/report.Ftia", 1, 1, &icon), S_OK);
    EXPECT_EQ(LoadFileTypeIcon(L"other.ftia", 1, 1, &icon), S_OK);
    EXPECT_EQ(LoadFileTypeIcon(L"README", 1, 0, &icon), S_OK);
    // Suffixes differing only in case get separate files, and a name with no suffix gets
    // "IconFile." with nothing after the dot.
    EXPECT_EQ(Dummies(), (QStringList{"IconFile.", "IconFile.Ftia", "IconFile.ftia"}));
    // The dummy files are empty; only their names matter.
    EXPECT_EQ(QFileInfo(icons_ + "/IconFile.ftia").size(), 0);
    EXPECT_EQ(LoadFileTypeIcon(nullptr, 1, 1, &icon), E_INVALIDARG);
    EXPECT_EQ(LoadFileTypeIcon(L"a.b", 1, 1, nullptr), E_INVALIDARG);
}

TEST_F(FileTypeIconTest, ItemNamesFromAContainerNameNothingElse) {
    // A suffix longer than any file name may be, and separators that would
    // lead elsewhere: neither reaches the file system as such.
    const std::wstring longName = L"payload." + std::wstring(300, L'q');
    QIcon icon;
    EXPECT_EQ(LoadFileTypeIcon(longName.c_str(), 1, 0, &icon), S_OK);
    EXPECT_EQ(LoadFileTypeIcon(L"evil.x\\..\\..\\..\\bashrc", 1, 0, &icon), S_OK);
    // The long suffix is cut to the cap, and the name with backslashes has no suffix after its
    // last separator, so it lands on "IconFile.".
    EXPECT_EQ(Dummies(),
              (QStringList{"IconFile.", "IconFile." + QString(kMaxIconSuffixLength, 'q')}));
    // Nothing is written directly in TMP itself; the files stay inside the private icon folder.
    EXPECT_EQ(QDir(tmp_.path().c_str()).entryList(QDir::Files), QStringList());
}

TEST_F(FileTypeIconTest, TheCacheAsksOncePerSuffixAndOnceForAllFolders) {
    QIcon first;
    ASSERT_EQ(LoadFileTypeIcon(L"a.cachedsfx", 1, 1, &first), S_OK);
    // Removing the dummy file shows whether the provider is asked again, since asking it makes the
    // file anew.
    ASSERT_TRUE(QFile::remove(icons_ + "/IconFile.cachedsfx"));
    QIcon second;
    ASSERT_EQ(LoadFileTypeIcon(L"b.cachedsfx", 1, 1, &second), S_OK);
    EXPECT_FALSE(QFile::exists(icons_ + "/IconFile.cachedsfx")); // the provider was not asked
    EXPECT_EQ(second.cacheKey(), first.cacheKey());
    // With the third argument 0 the cache is bypassed: the dummy file comes back.
    ASSERT_EQ(LoadFileTypeIcon(L"b.cachedsfx", 1, 0, &second), S_OK);
    EXPECT_TRUE(QFile::exists(icons_ + "/IconFile.cachedsfx"));

    const std::string one = tmp_.file("one"), two = tmp_.file("two");
    QDir().mkpath(one.c_str());
    QDir().mkpath(two.c_str());
    QIcon folderA, folderB, folderC;
    ASSERT_EQ(LoadFileTypeIcon(widgetstest::Wide(one).c_str(), 0, 1, &folderA), S_OK);
    ASSERT_EQ(LoadFileTypeIcon(widgetstest::Wide(two).c_str(), 0, 1, &folderB), S_OK);
    EXPECT_EQ(folderA.cacheKey(), folderB.cacheKey());
    ASSERT_EQ(LoadFileTypeIcon(widgetstest::Wide(two).c_str(), 0, 0, &folderC), S_OK);
    // Passing 0 for the folder likewise gives an icon that is not the cached one.
    EXPECT_NE(folderC.cacheKey(), folderA.cacheKey());
}

// ---- Icon files ----

struct IcoEntry {
    int width, height, depth;
    uint32_t size, offset;
};

std::vector<IcoEntry> ParseIco(const std::string& bytes, int* count) {
    // ICO fields are little-endian: u16 joins two bytes low first, and u32 joins two u16 values.
    auto u16 = [&](size_t at) { return uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8; };
    auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
    std::vector<IcoEntry> entries;
    *count = u16(4);
    EXPECT_EQ(u16(0), 0);
    EXPECT_EQ(u16(2), 1);
    for (int i = 0; i < *count; ++i) {
        const size_t at = 6 + 16 * i;
        entries.push_back(
            {uint8_t(bytes[at]), uint8_t(bytes[at + 1]), u16(at + 6), u32(at + 8), u32(at + 12)});
    }
    return entries;
}

TEST_F(IconFileTest, SavedIconFileListsWithIcotoolAndReadsBack) {
    vyntest::TempDir work;
    const QList<QPixmap> pixmaps = {QPixmap::fromImage(Filled(16, 16, ColourFor(16))),
                                    QPixmap::fromImage(Filled(300, 300, ColourFor(300))),
                                    QPixmap::fromImage(Filled(32, 32, ColourFor(32))),
                                    QPixmap::fromImage(Filled(256, 256, ColourFor(256)))};
    const std::string path = work.file("saved.ico");
    ASSERT_EQ(SaveIconFile(pixmaps, widgetstest::Wide(path).c_str()), S_OK);

    const std::string bytes = widgetstest::ReadFile(path);
    int count = 0;
    const std::vector<IcoEntry> entries = ParseIco(bytes, &count);
    // Of the four pixmaps only the 300-pixel one is left out, as larger than the 256 that the
    // format allows; the rest keep their order.
    ASSERT_EQ(count, 3);
    // The data starts right after the header and three entries, at 6 + 48 = 54, and each block
    // follows the one before it.
    EXPECT_EQ(entries[0].offset, 6u + 16 * 3);
    EXPECT_EQ(entries[1].offset, entries[0].offset + entries[0].size);
    // A width byte of 0 stands for 256 in the format.
    EXPECT_EQ(entries[2].width, 0); // 256
    EXPECT_EQ(entries[2].offset + entries[2].size, bytes.size());
    for (const IcoEntry& e : entries)
        EXPECT_EQ(bytes.compare(e.offset, 4, "\x89PNG"), 0);

    vyntest::ProcessResult listed = vyntest::RunProgram({"icotool", "-l", path});
    ASSERT_EQ(listed.exitCode, 0);
    QStringList widths;
    QRegularExpression width(QStringLiteral("--width=(\\d+) --height=(\\d+)"));
    for (auto it = width.globalMatch(QString::fromStdString(listed.output)); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // Each listed image becomes "WxH", built from icotool's --width and --height options.
        widths << m.captured(1) + "x" + m.captured(2);
    }
    EXPECT_EQ(widths, (QStringList{"16x16", "32x32", "256x256"})) << listed.output;

    // icotool takes the images back out, and Qt's reader sees the same three.
    vyntest::ProcessResult extracted =
        vyntest::RunProgram({"icotool", "-x", "-o", work.path(), path});
    EXPECT_EQ(extracted.exitCode, 0);
    QImageReader reader(QString::fromStdString(path));
    QList<int> sizes;
    do {
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull());
        sizes << image.width();
        EXPECT_EQ(image.pixel(3, 3), ColourFor(image.width()));
    } while (reader.jumpToNextImage());
    EXPECT_EQ(sizes, (QList<int>{16, 32, 256}));
}

TEST_F(GuiTest, IconFileErrors) {
    vyntest::TempDir work;
    EXPECT_EQ(SaveIconFile({}, nullptr), E_INVALIDARG);
    EXPECT_EQ(SaveIconFile({}, widgetstest::Wide(work.file("no/such/dir.ico")).c_str()), E_FAIL);
    // A null pixmap has no PNG form: the file keeps only its header.
    const std::string path = work.file("null.ico");
    // The header is written before the images, so a failed image still leaves those 6 bytes on
    // disk.
    EXPECT_EQ(SaveIconFile({QPixmap()}, widgetstest::Wide(path).c_str()), E_FAIL);
    EXPECT_EQ(widgetstest::ReadFile(path).size(), 6u);
    uint32_t size = 0;
    EXPECT_EQ(GetPngSize(QPixmap::fromImage(Filled(3, 3, 0)), nullptr), E_INVALIDARG);
    EXPECT_EQ(GetPngSize(QPixmap::fromImage(Filled(3, 3, 0)), &size), S_OK);
    // The reported size equals the byte length of Qt's own PNG encoding of the same pixels.
    EXPECT_EQ(size, static_cast<uint32_t>(PngOf(Filled(3, 3, 0)).size()));
}

} // namespace
