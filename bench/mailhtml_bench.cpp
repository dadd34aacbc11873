// The mail model's preparation of a 1 MB HTML body with 20,000 tags and 20
// inline images (images embedded as data URIs, tags closed, the body block
// rewritten in one streaming pass), against xmllint --html reading and writing
// the same HTML file, in the same run. xmllint is timed whole, start-up
// included; Xmllint_Start (an empty document) shows what its start-up costs.
//
// Three hostile mails, each against python's email package parsing (and
// decoding) the same file in the same run, each side in a process of its own
// that reports its peak resident set: a 1 MB body of 120,000 distinct tags
// that are never closed (Unclosed), 20,000 small image parts referred to
// from 2 MB of HTML (ManyImages), and one 48 MiB base64 line referred to
// four times (BigLine). Goal: each within 3x of python's time, with a peak
// within 4x of the file. And a mail as mail programs write one, decoded before
// it is shown (Encoded): 16 MB of HTML in windows-1252 quoted-printable (soft
// line breaks and escapes on every line) and 8 MB of plain text in UTF-16
// Base64, against python decoding the same parts (get_content): the same goal.
// And a mail of 5,200 small parts cycling koi8-r, iso-2022-jp, euc-kr and big5
// (ManyCharsets, some 250 KB, written by tests/mail/mail_corpus.py), against
// python decoding every part: goal within python's time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <QtGui/QGuiApplication>

#include "bench/bench_items.h"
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
    std::string unclosed, manyImages, bigLine, encoded, manyCharsets; // paths of the hostile mails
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

long FileSize(const std::string& path);

const char* const kHead = "Subject: Hostile\r\nFrom: Ann <ann@example.org>\r\n"
                          "Content-Type: multipart/related; boundary=\"=_vyn_=\"\r\n\r\n"
                          "--=_vyn_=\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";

std::string ImagePart(const std::string& id, const std::string& base64) {
    return "--=_vyn_=\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Id: " +
           id + "\r\n\r\n" + base64 + "\r\n";
}

void SetupHostile() {
    Inputs& in = *g_inputs;
    // 120,000 distinct tag names, none ever closed: some 1 MB.
    std::string body = "<html><body>";
    for (int i = 0; i < 120000; ++i)
        body += "<t" + std::to_string(i) + ">";
    body += "</body></html>";
    in.unclosed = in.dir.write("unclosed.mht", kHead + body + "\r\n--=_vyn_=--\r\n");
    printf("Unclosed: %zu bytes of HTML, 120000 tags never closed\n", body.size());

    // 20,000 small image parts, each referred to once from 2 MB of HTML.
    const std::string small = QByteArray(48, 'x').toBase64().toStdString();
    std::string html = "<html><body>";
    std::string parts;
    const std::string filler(2 * 1000 * 1000 / 20000 - 30, 'w');
    for (int i = 0; i < 20000; ++i) {
        const std::string id = "i" + std::to_string(i);
        html += "<p>" + filler + "<img src=\"cid:" + id + "\"></p>";
        parts += ImagePart(id, small);
    }
    html += "</body></html>";
    in.manyImages =
        in.dir.write("manyimages.mht", kHead + html + "\r\n" + parts + "--=_vyn_=--\r\n");
    printf("ManyImages: %zu bytes of HTML, 20000 image parts\n", html.size());

    // One base64 line of 48 MiB, referred to four times.
    std::string bytes(36u << 20, '\0');
    uint32_t seed = 7;
    for (char& c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    const std::string line = QByteArray::fromStdString(bytes).toBase64().toStdString();
    bytes = std::string();
    std::string refs = "<html><body>";
    for (int i = 0; i < 4; ++i)
        refs += "<p>Copy " + std::to_string(i) + "</p><img src=\"cid:big\">";
    refs += "</body></html>";
    in.bigLine = in.dir.write("bigline.mht",
                              kHead + refs + "\r\n" + ImagePart("big", line) + "--=_vyn_=--\r\n");
    printf("BigLine: one base64 line of %.1f MiB referred to 4 times\n", line.size() / 1048576.0);

    // Quoted-printable HTML and Base64 UTF-16 text, of many lines each.
    std::string qp = "<html><head><meta charset=3D\"windows-1252\"></head><body>\r\n";
    while (qp.size() < (16u << 20))
        qp += "<p>Sign in there today: =80 5, caf=E9 au lait, tartine beurr=E9e, =3D =\r\n"
              "the rest of the line.</p>\r\n";
    qp += "</body></html>\r\n";
    QString plain;
    while (plain.size() < (4 << 20))
        plain += QStringLiteral("Caf\u00e9 au lait \u20ac 5, \u65e5\u672c\u8a9e line\n");
    QByteArray utf16("\xFF\xFE");
    utf16.append(reinterpret_cast<const char*>(plain.utf16()), plain.size() * 2);
    const QByteArray base64 = utf16.toBase64();
    std::string lines;
    for (int at = 0; at < base64.size(); at += 76)
        lines += base64.mid(at, 76).toStdString() + "\r\n";
    in.encoded = in.dir.write(
        "encoded.mht", std::string("Subject: Encoded\r\nFrom: Ann <ann@example.org>\r\n"
                                   "Content-Type: multipart/alternative; boundary=\"=_vyn_=\"\r\n"
                                   "\r\n--=_vyn_=\r\nContent-Type: text/plain; charset=utf-16\r\n"
                                   "Content-Transfer-Encoding: base64\r\n\r\n") +
                           lines +
                           "--=_vyn_=\r\nContent-Type: text/html; charset=windows-1252\r\n"
                           "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                           qp + "--=_vyn_=--\r\n");
    printf("Encoded: %.1f MiB of quoted-printable HTML, %.1f MiB of Base64 UTF-16 text\n",
           qp.size() / 1048576.0, lines.size() / 1048576.0);

    in.manyCharsets = in.dir.file("manycharsets.mht");
    if (vyntest::RunProgram({vyntest::kPython, vyntest::SourceDir() + "/tests/mail/mail_corpus.py",
                             "charsets", in.manyCharsets, "5200"})
            .exitCode != 0)
        fprintf(stderr, "python could not write the many-charsets mail\n");
    printf("ManyCharsets: 5200 parts in 4 charsets, %ld bytes\n", FileSize(in.manyCharsets));
}

long FileSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<long>(in.tellg());
}

// The child: prepares one mail as the mail tab does (on this thread); prints
// "<seconds> <peak KiB> <KiB before the file was read>".
int PrepareOnce(const char* path) {
    const long base = vynbench::ProcStatusKiB("VmHWM");
    CountedString message = nullptr;
    {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        std::string text(static_cast<size_t>(in.tellg()), '\0');
        in.seekg(0);
        in.read(&text[0], static_cast<std::streamsize>(text.size()));
        message = CountedStringAllocBytes(text.data(), text.size());
    }
    const auto start = std::chrono::steady_clock::now();
    MailModel model;
    InitMailModel(&model);
    uint32_t flag = 0;
    const HRESULT hr = parseMhtMessage(&model, message, &flag);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (hr != S_OK || model.displayRecords.isEmpty() || flag != 0)
        return 3;
    printf("%.6f %ld %ld\n", took.count(), vynbench::ProcStatusKiB("VmHWM"), base);
    FreeMailModel(&model);
    CountedStringFree(message);
    return 0;
}

std::string SelfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, n) : std::string();
}

// Runs one side on one mail; its time as the iteration's, its peak over what
// it had before reading the file as a multiple of the file.
void RunSide(benchmark::State& state, const std::vector<std::string>& argv,
             const std::string& file) {
    for (auto _ : state) {
        const auto result = vyntest::RunProgram(argv);
        double seconds = 0;
        long peak = 0, base = 0;
        std::istringstream fields(result.output);
        fields >> seconds >> peak >> base;
        if (result.exitCode != 0 || seconds <= 0 || peak <= 0) {
            state.SkipWithError("the preparation failed");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["peak_MiB"] = peak / 1024.0;
        state.counters["peak_per_file"] = (peak - base) * 1024.0 / FileSize(file);
    }
}

void Ours(benchmark::State& state, const std::string& file) {
    RunSide(state, {SelfPath(), "--prepare", file}, file);
}

void Python(benchmark::State& state, const std::string& file) {
    RunSide(state, {vyntest::kPython, vyntest::SourceDir() + "/bench/mailhtml_bench.py", file},
            file);
}

void Ours_Unclosed(benchmark::State& state) {
    Ours(state, g_inputs->unclosed);
}
void Python_Unclosed(benchmark::State& state) {
    Python(state, g_inputs->unclosed);
}
void Ours_ManyImages(benchmark::State& state) {
    Ours(state, g_inputs->manyImages);
}
void Python_ManyImages(benchmark::State& state) {
    Python(state, g_inputs->manyImages);
}
void Ours_BigLine(benchmark::State& state) {
    Ours(state, g_inputs->bigLine);
}
void Python_BigLine(benchmark::State& state) {
    Python(state, g_inputs->bigLine);
}
void Ours_Encoded(benchmark::State& state) {
    Ours(state, g_inputs->encoded);
}
void Python_Encoded(benchmark::State& state) {
    Python(state, g_inputs->encoded);
}

void Ours_ManyCharsets(benchmark::State& state) {
    Ours(state, g_inputs->manyCharsets);
}
void Python_ManyCharsets(benchmark::State& state) {
    Python(state, g_inputs->manyCharsets);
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
BENCHMARK(Ours_Unclosed)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(Python_Unclosed)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(Ours_ManyImages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(Python_ManyImages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(Ours_BigLine)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(Python_BigLine)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(Ours_Encoded)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(Python_Encoded)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(Ours_ManyCharsets)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(Python_ManyCharsets)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--prepare") {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QGuiApplication app(argc, argv);
        return PrepareOnce(argv[2]);
    }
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
    SetupHostile();
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("Xmllint_", "xmllint --html", 10);
    reporter.PrintRatios("Python_", "python-email", 10);
    printf("goal: each hostile mail within 3x of python-email, peak_per_file within 4; "
           "ManyCharsets within python-email's time\n");
    delete g_inputs;
    benchmark::Shutdown();
    return 0;
}
