// The mail viewer from opening a mail to its first painted body, and the peak
// memory of doing so, on a 10 MB message with 20 inline JPEG photos of
// 4000 x 3000, against python's email package reading (and decoding) the
// same file in the same run. Prints the time ratio and both peaks.
//
// Each opening runs in a fresh process (this program started again with
// --open), so that its peak resident set is its own: the file is read,
// parsed into the mail model, the viewer built and shown on Qt's offscreen
// platform, and the clock stops at the first paint of the body. Python times
// its own step in its own process. The viewer's peak is given twice: at the
// first paint (the photos in view decoded) and once the whole body is laid
// out (photos are decoded when first painted, so laying the body out decodes
// none). The figures before that change are printed as constants beside.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QTextBrowser>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/bench_items.h"
#include "bench/ratio_reporter.h"
#include "mail/MHTMLEncoder.h"
#include "mail/MHTViewerWidget.h"
#include "mail/MailModel.h"
#include "runtime/catalogue.h"
#include "runtime/strings.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

constexpr int kPhotos = 20;
constexpr double kMB = 1 << 20;

std::string g_message; // path of message.mht
vyntest::TempDir* g_dir = nullptr;

std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// A photo-like picture: smooth colour fields with fine grain, so that JPEG
// gives some 370 KB, as a camera picture scaled down would.
QByteArray Photo(int index) {
    QImage image(4000, 3000, QImage::Format_RGB32);
    uint32_t seed = 12345u + index;
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            seed = seed * 1103515245u + 12345u;
            const int grain = static_cast<int>((seed >> 16) & 7);
            line[x] = qRgb((x / 16 + index * 10 + grain) & 255, (y / 12 + grain) & 255,
                           ((x + y) / 28 + grain) & 255);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 62);
    return bytes;
}

void Setup() {
    g_dir = new vyntest::TempDir;
    ComRef<iVQMHTEncoder> encoder;
    if (FAILED(CreateMHTMLEncoder(encoder.out())))
        exit(1);
    encoder->SetSubject("Holiday pictures");
    encoder->SetFrom("Ann Sender", "ann@example.org");
    encoder->AddRecipient("Bob", "bob@example.org", MHT_RECIPIENT_TO);
    std::string html = "<html><body><p>The pictures of our trip:</p>";
    size_t photoBytes = 0;
    for (int i = 0; i < kPhotos; ++i) {
        const QByteArray photo = Photo(i);
        photoBytes += photo.size();
        const std::string id = "photo" + std::to_string(i) + "@example.org";
        encoder->AddAttachment(("photo" + std::to_string(i) + ".jpg").c_str(),
                               reinterpret_cast<const BYTE*>(photo.constData()),
                               static_cast<uint32_t>(photo.size()), 1, id.c_str(), 0);
        html += "<p>Picture " + std::to_string(i + 1) + "</p><img src=\"cid:" + id + "\">";
    }
    html += "</body></html>";
    CountedString body = CountedStringAllocBytes(html.data(), html.size());
    encoder->SetBody(body, nullptr, 1);
    CountedStringFree(body);
    CountedString message = nullptr;
    if (FAILED(encoder->BuildParts(0, &message))) {
        fprintf(stderr, "the writer failed\n");
        exit(1);
    }
    g_message = g_dir->write("message.mht", std::string(reinterpret_cast<const char*>(message),
                                                        CountedStringByteLen(message) - 1));
    printf("message: %.1f MB with %d photos of 4000x3000 (%.1f MB of JPEG)\n",
           (CountedStringByteLen(message) - 1) / kMB, kPhotos, photoBytes / kMB);
    CountedStringFree(message);
}

// Stops the loop at the first paint of the body's viewport.
class FirstPaint : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted) {
            // Let the paint happen first, then stop.
            watched->removeEventFilter(this);
            QCoreApplication::sendEvent(watched, event);
            painted = true;
            return true;
        }
        return false;
    }
};

// The child: one opening, timed; prints "<seconds> <peak KiB> <base KiB>
// <peak KiB with the whole body laid out>".
int OpenOnce(const char* path, int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    QApplication app(argc, argv);
    if (CatalogOpenSimple(Wide(vyntest::SourceDir() + "/resources").c_str(),
                          Wide(VYN_BENCH_CATALOGUE).c_str(), nullptr) != S_OK)
        return 2;
    const long base = vynbench::ProcStatusKiB("VmHWM");
    QElapsedTimer clock;
    clock.start();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string text(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    CountedString message = CountedStringAllocBytes(text.data(), text.size());
    text = std::string();
    MailModel model;
    InitMailModel(&model);
    uint32_t undecoded = 0;
    if (parseMhtMessage(&model, message, &undecoded) != S_OK)
        return 3;
    CountedStringFree(message);
    CMHTViewerWidget viewer;
    if (viewer.Build(&model, {}, kViewerShowReply) != S_OK)
        return 4;
    FirstPaint first;
    auto* body = viewer.findChild<QTextBrowser*>();
    body->viewport()->installEventFilter(&first);
    viewer.resize(1024, 768);
    viewer.show();
    while (!first.painted)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double seconds = clock.nsecsElapsed() / 1e9;
    const long peak = vynbench::ProcStatusKiB("VmHWM");
    // The whole body laid out, as the viewer does 20 ms after showing: every
    // photo decoded.
    QMetaObject::invokeMethod(&viewer, "_ResizeTimeout");
    printf("%.6f %ld %ld %ld\n", seconds, peak, base, vynbench::ProcStatusKiB("VmHWM"));
    FreeMailModel(&model);
    CatalogClose();
    return 0;
}

std::string SelfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, n) : std::string();
}

void Report(benchmark::State& state, const std::string& output, bool* ok) {
    double seconds = 0;
    long peak = 0, base = 0, laidOut = 0;
    std::istringstream fields(output);
    fields >> seconds >> peak >> base >> laidOut;
    *ok = seconds > 0 && peak > 0;
    if (!*ok)
        return;
    state.SetIterationTime(seconds);
    state.counters["peak_MiB"] = peak / 1024.0;
    if (base > 0)
        state.counters["before_open_MiB"] = base / 1024.0;
    if (laidOut > 0)
        state.counters["all_laid_out_MiB"] = laidOut / 1024.0;
}

void Ours_OpenToFirstPaint(benchmark::State& state) {
    for (auto _ : state) {
        const auto result = vyntest::RunProgram({SelfPath(), "--open", g_message});
        bool ok = false;
        if (result.exitCode == 0)
            Report(state, result.output, &ok);
        if (!ok) {
            state.SkipWithError("the viewer did not open the mail");
            break;
        }
    }
}

void Python_OpenToFirstPaint(benchmark::State& state) {
    for (auto _ : state) {
        const auto result = vyntest::RunProgram(
            {vyntest::kPython, vyntest::SourceDir() + "/bench/viewer_bench.py", g_message});
        bool ok = false;
        if (result.exitCode == 0)
            Report(state, result.output, &ok);
        if (!ok) {
            state.SkipWithError("python failed");
            break;
        }
    }
}

BENCHMARK(Ours_OpenToFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(Python_OpenToFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--open")
        return OpenOnce(argv[2], argc, argv);
    benchmark::Initialize(&argc, argv);
    if (access(vyntest::kPython, X_OK) != 0) {
        fprintf(stderr, "python3 is needed (scripts/install-deps installs it)\n");
        return 1;
    }
    vynbench::PrintProcessors();
    {
        int qargc = 1;
        char name[] = "viewer_bench";
        char* qargv[] = {name, nullptr};
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
        QApplication app(qargc, qargv); // for the JPEG writer
        Setup();
    }
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("Python_", "python-email", 20);
    // Measured with this benchmark before each photo was decoded when first
    // painted, at its shown size (every photo was decoded in full before the
    // first paint).
    printf("earlier figures (2026-12-14, every photo decoded before the first paint): first paint "
           "20.0 s, peak 1078 MiB with 8 of 8 processors (python-email 1.9 s, ratio 10.4); "
           "29.0 s, 1078 MiB with 2 (taskset -c 0,1; python-email 1.3 s, ratio 22.3)\n");
    printf("goal: first paint within 2 s and peak under 300 MiB with two processors\n");
    delete g_dir;
    return 0;
}
