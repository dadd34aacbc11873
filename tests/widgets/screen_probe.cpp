// Run by the screen tests on a private X server: reports, one "key=value" a
// line, what the UI helpers make of the screens the server offers.
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/catalogue.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/ResizeableHeader.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QList<QScreen*> screens = QGuiApplication::screens();
    printf("screens=%d\n", static_cast<int>(screens.size()));
    for (QScreen* screen : screens) {
        const QRect g = screen->geometry();
        printf("screen=%d,%d,%d,%d\n", g.x(), g.y(), g.width(), g.height());
    }
    if (!screens.isEmpty()) {
        printf("dpi=%.3f\n", screens.first()->physicalDotsPerInchX());
        printf("ratio=%.3f\n", screens.first()->devicePixelRatio());
    }
    for (uint32_t size : {10u, 16u, 32u, 100u})
        printf("scale%u=%u\n", size, ScaleForScreen(size));
    QWidget window;
    window.resize(300, 200);
    HRESULT hr = CenterOnScreen(&window);
    printf("center=0x%08X,%d,%d,%d,%d\n", static_cast<unsigned>(hr), window.geometry().x(),
           window.geometry().y(), window.width(), window.height());
    // With a resource folder and a catalogue: the application icon and a
    // header band of the image whose id comes third.
    if (argc > 2) {
        const std::wstring dir = QString::fromLocal8Bit(argv[1]).toStdWString();
        const std::wstring catalogue = QString::fromLocal8Bit(argv[2]).toStdWString();
        if (FAILED(CatalogOpenSimple(dir.c_str(), catalogue.c_str(), nullptr)))
            return 2;
        // The application icon at a 16-pixel size scaled for the screen.
        QLabel label;
        const uint32_t side = ScaleForScreen(16);
        hr = SetLabelIconById(0x01, &label, static_cast<int>(side));
        const QImage shown = label.pixmap(Qt::ReturnByValue).toImage();
        printf("icon=0x%08X,%d,%d,%08X\n", static_cast<unsigned>(hr), shown.width(), shown.height(),
               shown.isNull() ? 0u : shown.pixel(shown.width() / 2, shown.height() / 2));
        CResizeableHeader header;
        hr = header.SetHeaderImages(atoi(argc > 3 ? argv[3] : "0"), 0);
        printf("header=0x%08X,%d,%d,%d,%.3f,%d\n", static_cast<unsigned>(hr), header.height(),
               header.minimumWidth(), header.tile().width(), header.tile().devicePixelRatio(),
               header.tile().toImage().pixel(0, 0) == qRgb(255, 255, 255) ? 1 : 0);
        CatalogClose();
    }
    return 0;
}
