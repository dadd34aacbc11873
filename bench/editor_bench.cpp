// Pasting a 10 MB JPEG into the rich-text editor: the time of one paste (the
// picture's bytes taken as they are, turned into Base64, inlined as an image
// element, and the document laid out, which decodes the picture) and the
// process's peak resident memory above its level before the paste (the peak
// is reset through /proc/self/clear_refs before each run). The reference is
// Qt's own decoding of the same JPEG (QImage::loadFromData), measured the same
// way in the same run; the program prints both, their ratio and `nproc`.
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QMimeData>
#include <QRandomGenerator>
#include <QTextDocument>

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_items.h"
#include "bench/ratio_reporter.h"
#include "widgets/VQTextEdit.h"

namespace {

int Nproc() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// Resets the peak to the present size; false when the kernel does not allow it.
bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear);
}

// A JPEG of at least 10 MB: noise, which JPEG cannot squeeze, at quality 100.
QByteArray MakeJpeg() {
    for (int side = 2400;; side += 400) {
        QImage image(side, side, QImage::Format_RGB32);
        QRandomGenerator random(42);
        for (int y = 0; y < side; ++y) {
            auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
            for (int x = 0; x < side; ++x)
                line[x] = 0xFF000000u | (random.generate() & 0xFFFFFFu);
        }
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 100);
        if (bytes.size() >= 10 * 1000 * 1000)
            return bytes;
    }
}

QByteArray& Jpeg() {
    static QByteArray jpeg = MakeJpeg();
    return jpeg;
}

std::map<std::string, long> g_peakKb;

// Runs one measured operation: its wall time as the iteration's time and the
// peak resident memory above the level before it.
template <class Body> void Measure(benchmark::State& state, const char* name, Body body) {
    long peak = 0;
    for (auto _ : state) {
        const bool reset = ResetPeak();
        const long before = vynbench::ProcStatusKiB("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        body();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (reset)
            peak = std::max(peak, vynbench::ProcStatusKiB("VmHWM") - before);
    }
    g_peakKb[name] = peak;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
}

struct OpenEdit : VQTextImgEdit {
    using VQTextImgEdit::insertFromMimeData;
};

void Ours_Jpeg10MB(benchmark::State& state) {
    const QByteArray& jpeg = Jpeg();
    Measure(state, "Ours_Jpeg10MB", [&] {
        OpenEdit edit;
        QMimeData data;
        data.setData(QStringLiteral("image/jpeg"), jpeg);
        data.setData(QStringLiteral("application/x-qt-image"), QByteArray());
        edit.insertFromMimeData(&data);
        // Laying the document out decodes the inlined picture.
        const QSizeF size = edit.document()->documentLayout()->documentSize();
        benchmark::DoNotOptimize(size);
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * jpeg.size());
}

void QImage_Jpeg10MB(benchmark::State& state) {
    const QByteArray& jpeg = Jpeg();
    Measure(state, "QImage_Jpeg10MB", [&] {
        QImage image;
        image.loadFromData(jpeg, "JPEG");
        benchmark::DoNotOptimize(image.width());
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * jpeg.size());
}

} // namespace

BENCHMARK(Ours_Jpeg10MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(QImage_Jpeg10MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    printf("JPEG of %.1f MB (nproc %d)\n", Jpeg().size() / 1e6, Nproc());
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\n");
    reporter.PrintRatios("QImage_", "QImage decode", 10);
    for (const auto& peak : g_peakKb)
        printf("%-18s peak resident memory above the start: %.1f MB\n", peak.first.c_str(),
               peak.second / 1024.0);
    const auto ours = g_peakKb.find("Ours_Jpeg10MB");
    const auto ref = g_peakKb.find("QImage_Jpeg10MB");
    if (ours != g_peakKb.end() && ref != g_peakKb.end() && ref->second > 0)
        printf("paste / QImage decode peak memory ratio: %.2f\n",
               static_cast<double>(ours->second) / static_cast<double>(ref->second));
    benchmark::Shutdown();
    return 0;
}
