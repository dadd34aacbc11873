// CRL reading: our CRL object (decode into the CRL PDU tree, IsRevoked)
// against OpenSSL's d2i_X509_CRL + X509_CRL_get0_by_serial on the same
// 100,000-entry CRL, made in memory with OpenSSL's API (every tenth entry
// with a reason code). Besides time, each decode reports the heap it holds
// afterwards ("held_bytes", mallinfo2) and the growth of the peak resident
// set while decoding ("peak_rss_kb", one decode in a forked child).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "bench/ratio_reporter.h"
#include "pki/crlapi.h"
#include "runtime/strings.h"

namespace {

constexpr int kEntries = 100000;

// Entry i has serial 0x10000 + 7 * i (three bytes, no sign byte).
uint32_t SerialOf(int i) {
    // For the last entry, i = 99,999, this gives 65,536 + 699,993 = 765,529 (0x0BAE59), still
    // three bytes with the top bit clear.
    return 0x10000u + 7u * static_cast<uint32_t>(i);
}

// Holds the signed DER of the CRL and the DER of its issuer name, which the lookup benchmark
// passes with each serial.
struct Made {
    std::vector<uint8_t> der;
    std::vector<uint8_t> issuer;
};

const Made& TheCrl() {
    // Built once on first use and shared by every benchmark, so key generation and signing stay
    // outside all timings.
    static Made made = [] {
        Made m;
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509_CRL* crl = X509_CRL_new();
        // Version value 1 makes a v2 CRL, the version that allows extensions such as the reason
        // codes below.
        X509_CRL_set_version(crl, 1);
        X509_NAME* name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Bench CA"), -1, -1, 0);
        X509_CRL_set_issuer_name(crl, name);
        ASN1_TIME* now = ASN1_TIME_set(nullptr, time(nullptr));
        X509_CRL_set1_lastUpdate(crl, now);
        X509_CRL_set1_nextUpdate(crl, now);
        for (int i = 0; i < kEntries; ++i) {
            X509_REVOKED* entry = X509_REVOKED_new();
            ASN1_INTEGER* serial = ASN1_INTEGER_new();
            ASN1_INTEGER_set_uint64(serial, SerialOf(i));
            X509_REVOKED_set_serialNumber(entry, serial);
            X509_REVOKED_set_revocationDate(entry, now);
            if (i % 10 == 0) {
                ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
                ASN1_ENUMERATED_set(reason, 1);
                // The reason is encoded into the extension, so the local object is freed right
                // away.
                X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, reason, 0, 0);
                ASN1_ENUMERATED_free(reason);
            }
            // add0 takes ownership of the entry, while the serial setter stored a copy, so only
            // the serial is freed here.
            X509_CRL_add0_revoked(crl, entry);
            ASN1_INTEGER_free(serial);
        }
        X509_CRL_sign(crl, key, EVP_sha256());
        unsigned char* out = nullptr;
        // With out null, i2d allocates a buffer, which is copied into the vector and then freed
        // with OPENSSL_free.
        int length = i2d_X509_CRL(crl, &out);
        m.der.assign(out, out + length);
        OPENSSL_free(out);
        // Reset so that the second i2d allocates a fresh buffer instead of writing into the one
        // just freed.
        out = nullptr;
        length = i2d_X509_NAME(name, &out);
        m.issuer.assign(out, out + length);
        OPENSSL_free(out);
        ASN1_TIME_free(now);
        X509_NAME_free(name);
        X509_CRL_free(crl);
        EVP_PKEY_free(key);
        return m;
    }();
    return made;
}

size_t HeapInUse() {
    struct mallinfo2 info = mallinfo2();
    // hblkhd adds the blocks that glibc serves by mmap, which large allocations get and which
    // uordblks leaves out.
    return info.uordblks + info.hblkhd;
}

long MaxRssKb() {
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in kilobytes.
    return usage.ru_maxrss;
}

// Runs one decode in a child and answers how far its peak RSS grew.
template <typename Decode> long PeakGrowthKb(Decode decode) {
    int pipes[2];
    if (pipe(pipes) != 0)
        return -1;
    // The child works on its own copy of the parent's memory, so the decode's peak is measured
    // without raising the parent's.
    pid_t pid = fork();
    if (pid == 0) {
        close(pipes[0]);
        // Give free heap back and reset the peak to the current resident set
        // (Linux clear_refs 5), so the parent's earlier peaks and its cached
        // free blocks do not hide this decode's.
        malloc_trim(0);
        if (FILE* f = fopen("/proc/self/clear_refs", "w")) {
            fputs("5", f);
            fclose(f);
        }
        long before = MaxRssKb();
        decode();
        long growth = MaxRssKb() - before;
        (void)!write(pipes[1], &growth, sizeof(growth));
        // _exit skips atexit handlers and stdio flushing, so the child does not repeat the
        // parent's teardown or output.
        _exit(0);
    }
    close(pipes[1]);
    long growth = -1;
    // A failed pipe, or a child that ends before writing all its bytes, both give -1.
    if (read(pipes[0], &growth, sizeof(growth)) != sizeof(growth))
        growth = -1;
    close(pipes[0]);
    waitpid(pid, nullptr, 0);
    return growth;
}

struct OurCrl {
    OurCrl() {
        const Made& m = TheCrl();
        encoding = CountedStringAllocBytes(m.der.data(), m.der.size());
        CreateCrlApi(&api);
        api->SetEncodedRef(&encoding);
    }
    ~OurCrl() {
        // The api is released before the encoding that was given to it is freed.
        api->Release();
        CountedStringFree(encoding);
    }
    CountedString encoding = nullptr;
    iCrlApi* api = nullptr;
};

void Ours_Decode(benchmark::State& state) {
    OurCrl crl;
    // The loop decodes the same object again and again; the held-heap figure comes from a fresh
    // object afterwards.
    for (auto _ : state)
        if (crl.api->Decode() != S_OK)
            state.SkipWithError("decode failed");
    size_t before = HeapInUse();
    {
        OurCrl held;
        held.api->Decode();
        // The reading is taken inside the scope, before `held` is destroyed, so it counts what one
        // decoded object keeps.
        state.counters["held_bytes"] = static_cast<double>(HeapInUse() - before);
    }
    // The child builds its own object, so its peak also includes copying the DER.
    state.counters["peak_rss_kb"] = static_cast<double>(PeakGrowthKb([] {
        OurCrl once;
        once.api->Decode();
    }));
}

void OpenSsl_Decode(benchmark::State& state) {
    const Made& m = TheCrl();
    for (auto _ : state) {
        const unsigned char* p = m.der.data();
        // d2i advances p past what it read, so p is reset from the DER each iteration.
        X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(m.der.size()));
        if (!crl)
            state.SkipWithError("d2i_X509_CRL failed");
        X509_CRL_free(crl);
    }
    size_t before = HeapInUse();
    const unsigned char* p = m.der.data();
    X509_CRL* held = d2i_X509_CRL(nullptr, &p, static_cast<long>(m.der.size()));
    state.counters["held_bytes"] = static_cast<double>(HeapInUse() - before);
    X509_CRL_free(held);
    state.counters["peak_rss_kb"] = static_cast<double>(PeakGrowthKb([&] {
        const unsigned char* q = m.der.data();
        X509_CRL_free(d2i_X509_CRL(nullptr, &q, static_cast<long>(m.der.size())));
    }));
}

// Lookups of listed and unlisted serials in turn, on a decoded CRL.
void Ours_Lookup(benchmark::State& state) {
    OurCrl crl;
    crl.api->Decode();
    const Made& m = TheCrl();
    CountedString issuer = CountedStringAllocBytes(m.issuer.data(), m.issuer.size());
    std::vector<CountedString> serials;
    for (int i = 0; i < 64; ++i) {
        // Here i * 1543 peaks at 97,209, below kEntries. Listed serials are 7 apart, so adding 1
        // never lands on one. For example, i = 1 gives SerialOf(1543) + 1 = 76,338, bytes 01 2A
        // 32.
        uint32_t v = SerialOf((i * 1543) % kEntries) + (i & 1); // odd i: not listed
        // Big-endian, as DER integer content is; three bytes hold every value here.
        uint8_t bytes[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        serials.push_back(CountedStringAllocBytes(bytes, 3));
    }
    size_t next = 0;
    int revoked = 0;
    for (auto _ : state) {
        // The 64 serials are taken in turn, so listed and unlisted lookups alternate.
        crl.api->IsRevoked(serials[next++ % serials.size()], issuer, &revoked);
        benchmark::DoNotOptimize(revoked);
    }
    // kIsRate divides the iteration count by the elapsed time.
    state.counters["lookups_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    for (CountedString s : serials)
        CountedStringFree(s);
    CountedStringFree(issuer);
}

void OpenSsl_Lookup(benchmark::State& state) {
    const Made& m = TheCrl();
    const unsigned char* p = m.der.data();
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(m.der.size()));
    std::vector<ASN1_INTEGER*> serials;
    for (int i = 0; i < 64; ++i) {
        ASN1_INTEGER* serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set_uint64(serial, SerialOf((i * 1543) % kEntries) + (i & 1));
        serials.push_back(serial);
    }
    X509_REVOKED* found = nullptr;
    // Done before the loop, so the sort is not timed.
    X509_CRL_get0_by_serial(crl, &found, serials[0]); // sorts the entries once
    size_t next = 0;
    for (auto _ : state) {
        int r = X509_CRL_get0_by_serial(crl, &found, serials[next++ % serials.size()]);
        benchmark::DoNotOptimize(r);
    }
    state.counters["lookups_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    for (ASN1_INTEGER* s : serials)
        ASN1_INTEGER_free(s);
    X509_CRL_free(crl);
}

BENCHMARK(Ours_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSsl_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_Lookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSsl_Lookup)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vynbench::PrintProcessors();
    // Runs go through RatioReporter, and PrintRatios is called only after every benchmark has
    // finished.
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("OpenSsl_", "OpenSSL", 8);
    benchmark::Shutdown();
    return 0;
}
