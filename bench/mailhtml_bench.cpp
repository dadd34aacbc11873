// The mail model's preparation of a 1 MB HTML body with 20,000 tags and 20
// inline images (images embedded as data URIs, tags closed, the body block
// read and written by Qt's DOM), against xmllint --html reading and writing
// the same HTML file, in the same run. xmllint is timed whole, start-up
// included; Xmllint_Start (an empty document) shows what its start-up costs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <QtGui/QGuiApplication>

#include "bench/ratio_reporter.h"
#include "mail/MailModel.h"
#include "runtime/strings.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

constexpr int kImages = 20;

struct Inputs {
    std::string html, message;
    size_t tags = 0;
    vyntest::TempDir dir;
};

Inputs* g_inputs = nullptr;

// Paragraphs as mail programs write them: unquoted attributes, bare "<br>",
// links, bold text, table cells; an image every 1/20 of the way.
void Setup() {
    Inputs& in = *g_inputs;
    std::string body = "<html><head><meta charset=utf-8></head><body bgcolor=white>\n";
    int image = 0;
    // Eight elements a paragraph, each paragraph 1 MB / 2,500 long: 20,000
    // elements in 1 MB.
    const std::string text =
        "Quarterly figures and the notes that go with them, with some more words "
        "to read. ";
    for (int block = 0; block < 2500 - 3; ++block) {
        std::string paragraph = "<div class=c><p style=\"margin:0\">" + text +
                                "<b>bold</b> <a href=http://example.org/" + std::to_string(block) +
                                ">link</a><br></p><table><tr><td width=100 class=x>" + text + text;
        paragraph.resize((1u << 20) / 2500 - 30, '.');
        body += paragraph + "</td></tr></table></div>\n";
        if (image < kImages && block % (2500 / kImages) == 60) {
            body += "<img src=\"cid:img" + std::to_string(image) + "\" width=40 height=30>\n";
            ++image;
        }
    }
    body += "</body></html>\n";
    size_t tags = 0;
    for (size_t i = 0; i + 1 < body.size(); ++i)
        if (body[i] == '<' && body[i + 1] >= 'a' && body[i + 1] <= 'z')
            ++tags;
    in.html = body;
    in.tags = tags;
    in.message =
        "Subject: Figures\r\nFrom: Ann <ann@example.org>\r\nContent-Type: multipart/related; "
        "boundary=\"=_vyn_=\"\r\n\r\n--=_vyn_=\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
        body + "\r\n";
    for (int i = 0; i < kImages; ++i) {
        std::string bytes(6000, '\0');
        for (size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = static_cast<char>((k * 131 + i * 7) & 0xff);
        in.message +=
            "--=_vyn_=\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Id: img" +
            std::to_string(i) + "\r\n\r\n" +
            QByteArray::fromStdString(bytes).toBase64().toStdString() + "\r\n";
    }
    in.message += "--=_vyn_=--\r\n";
    in.dir.write("body.html", in.html);
    in.dir.write("empty.html", "<html><body></body></html>\n");
    printf("HTML body: %zu bytes, %zu tags, %d images; message: %zu bytes\n", in.html.size(), tags,
           kImages, in.message.size());
}

void Ours_Html(benchmark::State& state) {
    CountedString message =
        CountedStringAllocBytes(g_inputs->message.data(), g_inputs->message.size());
    for (auto _ : state) {
        MailModel model;
        InitMailModel(&model);
        uint32_t flag = 0;
        if (parseMhtMessage(&model, message, &flag) != S_OK)
            state.SkipWithError("the mail model failed");
        const QString& shown = model.displayRecords.value(0).body;
        if (shown.count(QLatin1String("src=\"data:image/png;base64,")) != kImages ||
            shown == model.records.value(0).body)
            state.SkipWithError("the body was not prepared");
        FreeMailModel(&model);
    }
    CountedStringFree(message);
    state.SetBytesProcessed(state.iterations() * g_inputs->html.size());
}

void RunXmllint(benchmark::State& state, const std::string& file) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto result =
            vyntest::RunProgram({"xmllint", "--html", "--output", "/dev/null", file});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (result.exitCode != 0) {
            state.SkipWithError("xmllint failed");
            break;
        }
        state.SetIterationTime(took.count());
    }
}

void Xmllint_Html(benchmark::State& state) {
    RunXmllint(state, g_inputs->dir.file("body.html"));
    state.SetBytesProcessed(state.iterations() * g_inputs->html.size());
}

void Xmllint_Start(benchmark::State& state) {
    RunXmllint(state, g_inputs->dir.file("empty.html"));
}

BENCHMARK(Ours_Html)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(Xmllint_Html)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(Xmllint_Start)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!vyntest::HaveProgram("xmllint")) {
        fprintf(stderr, "xmllint is needed (scripts/install-deps installs libxml2-utils)\n");
        return 1;
    }
    // Image sizes are scaled to a screen: the offscreen one, the same everywhere.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int appArgc = 1;
    char name[] = "mailhtml_bench";
    char* appArgv[] = {name, nullptr};
    QGuiApplication app(appArgc, appArgv);
    vynbench::PrintProcessors();
    g_inputs = new Inputs;
    Setup();
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("Xmllint_", "xmllint --html", 6);
    delete g_inputs;
    benchmark::Shutdown();
    return 0;
}
