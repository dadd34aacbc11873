// A directory search that gives 10,000 entries, each with a certificate, a
// name and a mail address, from a private slapd on 127.0.0.1: the LDAP request
// (connect, search, every entry built into a record and handed to the
// callback) against `ldapsearch -x -LLL` of the same filter and attributes,
// its LDIF read whole through a pipe, in the same run.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "net/ldaprequest.h"
#include "net/ldapserver.h"
#include "tests/support/certs.h"
#include "tests/support/process.h"
#include "tests/support/slapd.h"

namespace {

// The entry count is used both to build the LDIF and to check what the search returned.
constexpr int kEntries = 10000;
// Points at main's stack-allocated Slapd and is set before any benchmark runs.
vyntest::Slapd* g_slapd = nullptr;

// Builds uids bulk00000 to bulk09999 through `%05d`, so all of them match the filter (uid=bulk*).
// The certificate line is built once and added to every entry.
std::string MakeLdif(const std::string& certificate) {
    std::string ldif;
    const std::string certLine = vyntest::LdifLine("userCertificate;binary", certificate);
    char uid[32];
    for (int i = 0; i < kEntries; ++i) {
        snprintf(uid, sizeof uid, "bulk%05d", i);
        ldif += std::string("dn: uid=") + uid + ",ou=people,dc=example,dc=org\n";
        ldif += "objectClass: inetOrgPerson\n";
        ldif += std::string("uid: ") + uid + "\n";
        ldif += std::string("cn: Bulk Person ") + uid + "\n";
        ldif += std::string("sn: ") + uid + "\n";
        ldif += std::string("mail: ") + uid + "@example.org\n";
        ldif += certLine + "\n";
    }
    return ldif;
}

struct Counter {
    size_t entries = 0;
    size_t certificateBytes = 0;
    HRESULT end = E_FAIL;
    // Counts each entry and adds up the byte lengths of its certificates.
    static HRESULT OnEntry(void* context, LdapResultEntry* entry) {
        auto* counter = static_cast<Counter*>(context);
        ++counter->entries;
        for (uint32_t i = 0; i < entry->certificateCount; ++i)
            counter->certificateBytes += CountedStringByteLen(entry->certificates[i]);
        return S_OK;
    }
    // The end field starts at E_FAIL, so a search that never reports its end fails the check.
    static HRESULT OnEnd(void* context, HRESULT status) {
        static_cast<Counter*>(context)->end = status;
        return S_OK;
    }
};

void Ours_Search(benchmark::State& state) {
    ComRef<iVQLDAPServer> server;
    // Builds the server's configuration text with the port that the private slapd listens on.
    std::wstring text =
        L"Label=bench;Name=127.0.0.1;Timeout=60;Port=" + std::to_wstring(g_slapd->port());
    if (FAILED(CreateLdapServer(server.out())) ||
        FAILED(server->LoadFromText(text.c_str(), FALSE)) ||
        FAILED(server->SetBaseDN(L"ou=people,dc=example,dc=org"))) {
        state.SkipWithError("no server configuration");
        return;
    }
    for (auto _ : state) {
        Counter counter;
        ComRef<iVQLDAPRequest> request;
        CreateLdapRequest(request.out());
        request->Init(server.get(), L"(uid=bulk*)", Counter::OnEntry, Counter::OnEnd, &counter);
        request->Execute();
        // The pass stops unless the search ended with S_OK and gave exactly kEntries entries.
        if (counter.end != S_OK || counter.entries != kEntries) {
            state.SkipWithError("the search did not give every entry");
            return;
        }
        benchmark::DoNotOptimize(counter.certificateBytes);
    }
}

void Ldapsearch_Search(benchmark::State& state) {
    for (auto _ : state) {
        // -x uses a simple bind, and -LLL prints plain LDIF with no comments or version line. The
        // output is read whole through the pipe.
        vyntest::ProcessResult result = vyntest::RunProgram(
            {"ldapsearch", "-x", "-LLL", "-H", g_slapd->url(), "-b", "ou=people,dc=example,dc=org",
             "(uid=bulk*)", "userCertificate;binary", "cn", "mail"});
        if (result.exitCode != 0) {
            state.SkipWithError("ldapsearch failed");
            return;
        }
        benchmark::DoNotOptimize(result.output.size());
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vyntest::TempDir certDir;
    const vyntest::Bytes der = vyntest::MakeSelfSignedCertificate(certDir, "bulk", "/CN=Bulk");
    if (der.empty()) {
        fprintf(stderr, "openssl could not make the certificate\n");
        return 1;
    }
    vyntest::SlapdOptions options;
    // The DER bytes are copied into a std::string for LdifLine.
    options.ldif = MakeLdif(std::string(der.begin(), der.end()));
    vyntest::Slapd slapd(options);
    if (!slapd.unavailable().empty()) {
        fprintf(stderr, "no directory server: %s\n", slapd.unavailable().c_str());
        return 1;
    }
    g_slapd = &slapd;
    printf("entries: %d, certificate: %zu bytes\n", kEntries, der.size());
    vynbench::PrintProcessors();

    benchmark::RegisterBenchmark("Ours_Search", Ours_Search)->Unit(benchmark::kMillisecond);
    // The reference is registered only when ldapsearch is found; otherwise only Ours_Search runs.
    if (vyntest::HaveProgram("ldapsearch"))
        benchmark::RegisterBenchmark("Ldapsearch_Search", Ldapsearch_Search)
            ->Unit(benchmark::kMillisecond);
    else
        printf("ldapsearch is not installed: no reference\n");
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("Ldapsearch_", "ldapsearch", 8);
    benchmark::Shutdown();
    return 0;
}
