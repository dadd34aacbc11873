/*
 * Test helpers for the widget tests: one QApplication made on first use, a catalogue opened over a
 * fresh temporary resource folder or over a given one, and helpers that make test input (wide
 * strings, whole-file reads, PPM images and their netpbm conversions). ResourceFolder and
 * CatalogueOver open the catalogue in their constructors and close it in their destructors, so
 * each object's lifetime brackets the open catalogue. OnWorker runs a job on another thread while
 * this thread keeps handling events.
 */
#include "tests/widgets/gui_fixture.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/support/process.h"

namespace widgetstest {

void EnsureApp() {
    // The lambda runs once, on the first call. The platform variable must be set before
    // QApplication is built, because the platform is chosen at construction.
    static QApplication* app = [] {
        // Offscreen: the same screen (800 x 600) wherever the tests run; a
        // test program that re-runs itself on an X server names "xcb" here.
        const QByteArray platform = qgetenv("VYN_TEST_QPA");
        qputenv("QT_QPA_PLATFORM", platform.isEmpty() ? QByteArray("offscreen") : platform);
        // These are static because QApplication keeps the argc reference and argv for its whole
        // life.
        static int argc = 1;
        static char name[] = "widgets_uihelpers_test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    (void)app;
}

std::wstring Wide(const std::string& text) {
    return QString::fromStdString(text).toStdWString();
}

std::wstring ShippedCatalogue() {
    char self[4096];
    // readlink adds no terminator, so one byte is kept free for it. On failure readlink returns -1
    // and the buffer becomes an empty string.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    return Wide(QFileInfo(QString::fromLocal8Bit(self)).absolutePath().toStdString() +
                "/vqml0409.mdb");
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ResourceFolder::ResourceFolder() {
    EXPECT_EQ(CatalogOpenSimple(Wide(dir_.path()).c_str(), ShippedCatalogue().c_str(), nullptr),
              S_OK);
}

ResourceFolder::~ResourceFolder() {
    CatalogClose();
}

std::string ResourceFolder::put(const std::string& relative, const std::string& content) const {
    const std::string path = dir_.file(relative);
    // The parent folders are made first because ofstream does not create them; an existing file is
    // truncated and rewritten.
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string ResourceFolder::put(const std::string& relative, const QByteArray& content) const {
    return put(relative, content.toStdString());
}

CatalogueOver::CatalogueOver(const std::string& resourceDir) {
    EXPECT_EQ(CatalogOpenSimple(Wide(resourceDir).c_str(), ShippedCatalogue().c_str(), nullptr),
              S_OK);
}

CatalogueOver::~CatalogueOver() {
    CatalogClose();
}

std::string TwoColourPpm(int width, int height) {
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            ppm += x < width / 2 ? std::string("\xFF\x00\x00", 3) : std::string("\x00\x00\xFF", 3);
    return ppm;
}

void OnWorker(const std::function<void()>& job) {
    std::atomic<bool> done{false};
    // The by-reference captures rely on join below waiting for the thread before the locals go
    // away.
    std::thread worker([&] {
        job();
        done = true;
    });
    QEventLoop loop;
    QTimer poll;
    // The check runs every 5 ms, so the loop quits on the first tick after the job ends, even if
    // the job ended before exec started.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    worker.join();
}

std::string Netpbm(const std::string& program, const std::string& ppm) {
    if (!vyntest::HaveProgram(program))
        return std::string();
    vyntest::ProcessResult r = vyntest::RunProgram({program}, ppm);
    // A non-zero exit gives the same empty string as a missing program, which callers treat as
    // failure.
    return r.exitCode == 0 ? r.output : std::string();
}

} // namespace widgetstest
