// The MHTML writer and reader on a 50 MB message (HTML and plain text, four
// inline images, three attachments), against python's email package (its
// generator and BytesParser with policy.default) and reformime (maildrop),
// all in the same run. Prints MB/s per benchmark and the time ratios.
//
// The outside programs run as child processes: python times its own step
// (the inputs are read before), reformime is timed whole (its start-up is
// negligible next to 50 MB).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "mail/MHTMLEncoder.h"
#include "mail/MHTMLParser.h"
#include "runtime/strings.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

constexpr size_t kMB = 1 << 20;

struct Inputs {
    std::string html, plain;
    std::vector<std::string> images, files;
    std::string ourMessage; // what our writer made of them
    vyntest::TempDir dir;
};

Inputs* g_inputs = nullptr;

// Repeatable pseudo-random bytes from a linear congruential step: each byte is bits 16 to 23 of
// the state after one step, so the same seed always gives the same image or file, and the
// different seeds Setup uses give different contents.
std::string Pseudo(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// Repeats the line until the text reaches or passes size, so the result can overrun by less than
// one line: a 60-byte line and 4 MiB (4,194,304) take 69,906 copies, 4,194,360 bytes.
std::string Text(size_t size, const char* line) {
    std::string text;
    while (text.size() < size)
        text += line;
    return text;
}

// Counts the processors in this process's affinity mask, or -1 when the mask can't be read; under
// taskset this is smaller than the online count.
int UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

HRESULT WriteOurs(const Inputs& in, CountedString* message) {
    ComRef<iVQMHTEncoder> encoder;
    HRESULT hr = CreateMHTMLEncoder(encoder.out());
    if (FAILED(hr))
        return hr;
    encoder->SetSubject("Quarterly report");
    encoder->SetFrom("Ann Sender", "ann@example.org");
    encoder->AddRecipient("Bob", "bob@example.org", MHT_RECIPIENT_TO);
    encoder->AddRecipient("Carl", "carl@example.org", MHT_RECIPIENT_TO);
    CountedString html = CountedStringAllocBytes(in.html.data(), in.html.size());
    CountedString plain = CountedStringAllocBytes(in.plain.data(), in.plain.size());
    encoder->SetBody(html, nullptr, 1);
    encoder->SetBody(plain, nullptr, 0);
    CountedStringFree(html);
    CountedStringFree(plain);
    for (size_t i = 0; i < in.images.size(); ++i) {
        const std::string id = "<img" + std::to_string(i) + "@example.org>";
        encoder->AddAttachment(("image" + std::to_string(i) + ".png").c_str(),
                               reinterpret_cast<const BYTE*>(in.images[i].data()),
                               static_cast<uint32_t>(in.images[i].size()), 1, id.c_str(), 0);
    }
    for (size_t i = 0; i < in.files.size(); ++i)
        encoder->AddAttachment(("file" + std::to_string(i) + ".bin").c_str(),
                               reinterpret_cast<const BYTE*>(in.files[i].data()),
                               static_cast<uint32_t>(in.files[i].size()), 0, nullptr, 0);
    return encoder->BuildParts(0, message);
}

// Raw inputs come to 4 MiB of HTML, 4 MiB of text, 4 images of 2.5 MiB and 3 files of 7 MiB, 39
// MiB in all; every input is also written to dir for python's write step.
void Setup() {
    g_inputs = new Inputs;
    Inputs& in = *g_inputs;
    in.html = Text(4 * kMB, "<p>Quarterly figures: <b>caf\xC3\xA9</b> and \xE2\x82\xAC "
                            "amounts, see the chart below.</p>\r\n");
    in.plain = Text(4 * kMB, "Quarterly figures: caf\xC3\xA9 and \xE2\x82\xAC amounts.\r\n");
    for (uint32_t i = 0; i < 4; ++i)
        in.images.push_back(Pseudo(2 * kMB + 512 * 1024, i + 1));
    for (uint32_t i = 0; i < 3; ++i)
        in.files.push_back(Pseudo(7 * kMB, i + 100));
    in.dir.write("body.html", in.html);
    in.dir.write("body.txt", in.plain);
    for (size_t i = 0; i < in.images.size(); ++i)
        in.dir.write("image" + std::to_string(i) + ".png", in.images[i]);
    for (size_t i = 0; i < in.files.size(); ++i)
        in.dir.write("file" + std::to_string(i) + ".bin", in.files[i]);
    CountedString message = nullptr;
    // Every benchmark needs the message, so the run can't go on without it.
    if (FAILED(WriteOurs(in, &message))) {
        fprintf(stderr, "the writer failed\n");
        exit(1);
    }
    // Keeps one byte fewer than CountedStringByteLen reports; this string is what each reader gets
    // and its size is the byte count behind every MB/s.
    in.ourMessage.assign(reinterpret_cast<const char*>(message), CountedStringByteLen(message) - 1);
    CountedStringFree(message);
    in.dir.write("message.mht", in.ourMessage);
    printf("message: %.1f MB\n", static_cast<double>(in.ourMessage.size()) / kMB);
}

std::string Script() {
    return vyntest::SourceDir() + "/bench/mhtml_bench.py";
}

// Timed on the library's own clock, encoder creation included; bytes are counted as the output
// message, the same as Python_Write, so their MB/s compare.
void Ours_Write(benchmark::State& state) {
    for (auto _ : state) {
        CountedString message = nullptr;
        if (FAILED(WriteOurs(*g_inputs, &message)))
            state.SkipWithError("the writer failed");
        CountedStringFree(message);
    }
    state.SetBytesProcessed(state.iterations() * g_inputs->ourMessage.size());
}

// Manual time is the seconds python prints for its own step, read with atof, so interpreter
// start-up and reading the inputs stay out; output that isn't a number gives 0.
void Python_Write(benchmark::State& state) {
    for (auto _ : state) {
        const auto result =
            vyntest::RunProgram({vyntest::kPython, Script(), "write", g_inputs->dir.path()});
        if (result.exitCode != 0) {
            state.SkipWithError("python failed");
            break;
        }
        state.SetIterationTime(atof(result.output.c_str()));
    }
    state.SetBytesProcessed(state.iterations() * g_inputs->ourMessage.size());
}

// The message is copied once, outside the loop, so only parser creation and parsing are timed.
void Ours_Read(benchmark::State& state) {
    CountedString message =
        CountedStringAllocBytes(g_inputs->ourMessage.data(), g_inputs->ourMessage.size());
    for (auto _ : state) {
        ComRef<iVQMHTParser> parser;
        CreateMHTMLParser(parser.out());
        // Besides success, the part count must be 9, matching what WriteOurs puts in.
        if (parser->BuildFile(message) != S_OK || parser->GetParts().size() != 9)
            state.SkipWithError("the reader failed");
    }
    CountedStringFree(message);
    state.SetBytesProcessed(state.iterations() * g_inputs->ourMessage.size());
}

void Python_Read(benchmark::State& state) {
    const std::string path = g_inputs->dir.file("message.mht");
    for (auto _ : state) {
        const auto result = vyntest::RunProgram({vyntest::kPython, Script(), "read", path});
        if (result.exitCode != 0) {
            state.SkipWithError("python failed");
            break;
        }
        state.SetIterationTime(atof(result.output.c_str()));
    }
    state.SetBytesProcessed(state.iterations() * g_inputs->ourMessage.size());
}

// The message goes to reformime on standard input, and the wall clock around the whole child
// counts its start-up as well.
void Reformime_Read(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = vyntest::RunProgram({"reformime", "-i"}, g_inputs->ourMessage);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (result.exitCode != 0) {
            state.SkipWithError("reformime failed");
            break;
        }
        state.SetIterationTime(took.count());
    }
    state.SetBytesProcessed(state.iterations() * g_inputs->ourMessage.size());
}

BENCHMARK(Ours_Write)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Python_Write)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(Ours_Read)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Python_Read)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(Reformime_Read)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Checked before Setup, so nothing of the 50 MB is built when a program is missing.
    if (!vyntest::HaveProgram("reformime") || access(vyntest::kPython, X_OK) != 0) {
        fprintf(stderr, "python3 and reformime are needed (scripts/install-deps installs them)\n");
        return 1;
    }
    // Prints both the online processors and those this process may use, which differ when the run
    // is pinned.
    printf("nproc: %ld (online processors; the run is pinned when started under taskset: "
           "%d usable)\n",
           sysconf(_SC_NPROCESSORS_ONLN), UsableCpus());
    Setup();
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("Python_", "python", 8);
    reporter.PrintRatios("Reformime_", "reformime", 8);
    // Freed only after every benchmark and the ratios have run, since they all read g_inputs.
    delete g_inputs;
    benchmark::Shutdown();
    return 0;
}
