// Decoding the whole ca-certificates bundle: the ASN.1 runtime through a codec
// context with the certificate-shaped tables (every field decoded, every value
// given back) against OpenSSL's d2i_X509 and X509_free, in the same run; prints
// the time ratio ours/OpenSSL at the end.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include "asn1/asncontext.h"
#include "runtime/status.h"
#include "tests/asn1/cabundle.h"
#include "tests/asn1/certspec.h"

namespace {

const std::vector<std::vector<uint8_t>>& Bundle() {
    static const std::vector<std::vector<uint8_t>> certs = certspec::LoadPemCertificates();
    return certs;
}

void Ours_DecodeBundle(benchmark::State& state) {
    const auto& certs = Bundle();
    AsnContextHolder holder;
    if (certs.empty() || OpenAsnContext(holder.get(), certspec::Spec(), nullptr, 0) != S_OK) {
        state.SkipWithError("no bundle or no context");
        return;
    }
    size_t bytes = 0;
    for (const auto& c : certs)
        bytes += c.size();
    for (auto _ : state) {
        for (const auto& c : certs) {
            AsnOpenType rec = {certspec::kPduFullCertificate, c.size(),
                               const_cast<uint8_t*>(c.data()), nullptr};
            if (DecodeAsnPdu(holder.get(), &rec) != S_OK) {
                state.SkipWithError("decode failed");
                return;
            }
            benchmark::DoNotOptimize(rec.decoded);
            FreeAsnPdu(holder.get(), rec.pdu, rec.decoded);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["certificates"] = double(certs.size());
}
BENCHMARK(Ours_DecodeBundle)->Unit(benchmark::kMicrosecond);

void OpenSsl_DecodeBundle(benchmark::State& state) {
    const auto& certs = Bundle();
    if (certs.empty()) {
        state.SkipWithError("no bundle");
        return;
    }
    size_t bytes = 0;
    for (const auto& c : certs)
        bytes += c.size();
    for (auto _ : state) {
        for (const auto& c : certs) {
            const unsigned char* p = c.data();
            X509* x = d2i_X509(nullptr, &p, long(c.size()));
            if (!x) {
                state.SkipWithError("d2i_X509 failed");
                return;
            }
            benchmark::DoNotOptimize(x);
            X509_free(x);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(OpenSsl_DecodeBundle)->Unit(benchmark::kMicrosecond);

// Remembers each benchmark's time per iteration (the median with
// --benchmark_repetitions) to print the ratio afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration)
                times_[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio() {
        for (const auto& m : medians_)
            times_[m.first] = m.second;
        auto ours = times_.find("Ours_DecodeBundle");
        auto theirs = times_.find("OpenSsl_DecodeBundle");
        if (ours == times_.end() || theirs == times_.end() || theirs->second <= 0)
            return;
        printf("\n%zu certificates; DecodeBundle ours/OpenSSL time ratio: %.3f (goal: at most 2)\n",
               Bundle().size(), ours->second / theirs->second);
    }

private:
    std::map<std::string, double> times_, medians_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    benchmark::Shutdown();
    return 0;
}
