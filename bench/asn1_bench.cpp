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
#include "bench/ratio_reporter.h"
#include "runtime/status.h"
#include "tests/asn1/cabundle.h"
#include "tests/asn1/certmodel.h"

namespace {

// The certificates are loaded on the first call into a function-local static, so both benchmarks
// and the ratio line in main work on one list without loading it again.
const std::vector<std::vector<uint8_t>>& Bundle() {
    static const std::vector<std::vector<uint8_t>> certs = certmodel::LoadPemCertificates();
    return certs;
}

// Each timed iteration decodes every certificate of the bundle as the full-certificate PDU and
// gives each result back before the next one, so the time covers decoding plus release, as the
// OpenSSL loop below does with X509_free.
void Ours_DecodeBundle(benchmark::State& state) {
    const auto& certs = Bundle();
    AsnContextHolder holder;
    // An empty bundle or a context that does not open skips the benchmark, and then main finds no
    // time under this name and prints no ratio.
    if (certs.empty() || OpenAsnContext(holder.get(), certmodel::Spec(), nullptr, 0) != S_OK) {
        state.SkipWithError("no bundle or no context");
        return;
    }
    // The byte total is summed once, outside the timed loop, and turned into throughput by
    // SetBytesProcessed at the end.
    size_t bytes = 0;
    for (const auto& c : certs)
        bytes += c.size();
    for (auto _ : state) {
        for (const auto& c : certs) {
            // The record carries the PDU number, the certificate's size and its bytes; rec.pdu and
            // rec.decoded are read after the call and are what FreeAsnPdu is given back.
            AsnOpenType rec = {certmodel::kPduFullCertificate, c.size(),
                               const_cast<uint8_t*>(c.data()), nullptr};
            // One certificate that fails stops the whole benchmark, so any time it reports stands
            // for the full bundle decoded.
            if (DecodeAsnPdu(holder.get(), &rec) != S_OK) {
                state.SkipWithError("decode failed");
                return;
            }
            // DoNotOptimize keeps the decoded value observable, so the compiler cannot drop the
            // decode as unused.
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
            // d2i_X509 moves p past the DER it parsed; a null result stops the benchmark as a
            // failed decode does above.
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

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The reporter keeps each benchmark's time by name, which main reads back once every benchmark
    // has run.
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::map<std::string, double> times = reporter.Times();
    const auto ours = times.find("Ours_DecodeBundle");
    const auto theirs = times.find("OpenSsl_DecodeBundle");
    // The ratio is printed only when both names reported and OpenSSL's time is above zero, so
    // there is no division by zero; for example 300 against 200 prints 1.500.
    if (ours != times.end() && theirs != times.end() && theirs->second > 0)
        printf("\n%zu certificates; DecodeBundle ours/OpenSSL time ratio: %.3f (goal: at most 2)\n",
               Bundle().size(), ours->second / theirs->second);
    benchmark::Shutdown();
    return 0;
}
