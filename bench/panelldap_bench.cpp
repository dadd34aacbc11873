// The directory tab of the add-access dialog listing 1,000 entries, each with
// a certificate judged by the trust engine, from a private slapd on
// 127.0.0.1: a new panel (MaxLDAPResults raised above the entries) searches
// and every row is shown, against `ldapsearch -x -LLL` of the same filter and
// attributes followed by one `openssl verify` of the same 1,000 certificates
// (written out as PEM) against the same root, in the same run. The
// certificates come from a small PKI made by `openssl ca`; ten of them take
// turns over the entries.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "accessui/AddAccessOptions.h"
#include "accessui/CertificateTable.h"
#include "accessui/PanelLdap.h"
#include "bench/ratio_reporter.h"
#include "config/settings.h"
#include "cryptoservice/cryptoservice.h"
#include "pki/certstoreroot.h"
#include "pki/trust.h"
#include "runtime/catalogue.h"
#include "tests/support/certs.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/slapd.h"
#include "tests/support/tempdir.h"

namespace {

constexpr int kEntries = 1000;
constexpr int kDistinctCertificates = 10;

vyntest::Slapd* g_slapd = nullptr;
vyntest::TestPki* g_pki = nullptr;
vyntest::TempDir* g_work = nullptr;

// Converts through QString, so the UTF-8 text comes out as the wide string that the settings,
// store-root and catalogue calls take.
std::wstring Wide(const std::string& text) {
    return QString::fromStdString(text).toStdWString();
}

// Builds one inetOrgPerson record per entry, with uid bulk00000 to bulk00999. Every cn starts with
// "Bulk Person", so the search prefix matches all 1,000 entries.
std::string MakeLdif(const std::vector<std::string>& certificates) {
    std::string ldif;
    char uid[32];
    for (int i = 0; i < kEntries; ++i) {
        // %05d pads to five digits. The longest uid, "bulk00999", is 9 characters, well inside the
        // 32-byte buffer.
        snprintf(uid, sizeof uid, "bulk%05d", i);
        ldif += std::string("dn: uid=") + uid + ",ou=people,dc=example,dc=org\n";
        ldif += "objectClass: inetOrgPerson\n";
        ldif += std::string("uid: ") + uid + "\n";
        ldif += std::string("cn: Bulk Person ") + uid + "\n";
        ldif += std::string("sn: ") + uid + "\n";
        ldif += std::string("mail: ") + uid + "@example.org\n";
        // Certificates cycle by index. Entry 999 gets certificates[999 % 10], which is the one
        // made as "end9".
        ldif += vyntest::LdifLine("userCertificate;binary", certificates[i % certificates.size()]) +
                "\n";
    }
    return ldif;
}

// Sixteen text ids, the count that options.textCount declares below.
const AddAccessTexts kTexts = {{0x6004C, 0x6004D, 0x6004E, 0x6004F, 0x60050, 0x60051, 0x60052,
                                0x60053, 0x60054, 0x60055, 0x60056, 0x60057, 0x60058, 0x60059,
                                0x6005A, 0x6005B}};

// Each iteration builds a fresh panel, so no earlier result carries over. The timed work is setup,
// search and the wait until every row is in the table.
void Ours_PanelListing(benchmark::State& state) {
    AddAccessOptions options = {};
    options.texts = &kTexts;
    options.textCount = 16;
    options.keyName = L"KEP";
    options.allowDirectory = TRUE;
    options.trustMode = kAddAccessTrustAccessFile;
    for (auto _ : state) {
        CPanelLDAP panel;
        if (FAILED(panel.Init(&options))) {
            state.SkipWithError("the panel could not be set up");
            return;
        }
        // Shown, as in the dialog: the table sizes its columns from the rows
        // in view.
        panel.resize(640, 480);
        panel.show();
        // Selects the server that main registers under the label "Bench" and enters the name that
        // both benchmarks search for.
        panel.findChild<QComboBox*>("DirectoryCB")->setEditText("Bench");
        panel.findChild<QLineEdit*>("NameLE")->setText("Bulk Person");
        auto* stop = panel.findChild<QPushButton*>("StopPB");
        panel.findChild<QPushButton*>("SearchPB")->click();
        // The request object is looked up only after the click, once the search has been started.
        auto* request = panel.findChild<CThreadedLDAPRequest*>();
        QElapsedTimer timer;
        timer.start();
        // Pumps events in 10 ms slices so that results posted by the worker reach the table. The
        // loop ends when the worker has finished and the Stop button is disabled, or after 120,000
        // ms.
        while ((request->isRunning() || stop->isEnabled()) && timer.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Only the row count and the state of the last row are checked. Either mismatch skips the
        // benchmark with an error instead of reporting a time.
        CCertificateModel* model = panel.table()->Model();
        if (model->rowCount() != kEntries ||
            model->GetRow(model->index(kEntries - 1, 0))->state != kCertRowWarning) {
            state.SkipWithError("the panel did not list every entry as judged");
            return;
        }
    }
}

// Runs ldapsearch with the same base, filter and attributes. Each returned certificate is written
// out as a PEM file, and all of them are checked by a single openssl verify run.
void Reference_PanelListing(benchmark::State& state) {
    // Passed to -CAfile, so it names a file holding the root.
    const std::string root = g_pki->pem("root");
    for (auto _ : state) {
        vyntest::ProcessResult search = vyntest::RunProgram(
            {"ldapsearch", "-x", "-LLL", "-H", g_slapd->url(), "-b", "ou=people,dc=example,dc=org",
             "(|(cn=Bulk Person*)(mail=Bulk Person*))", "userCertificate;binary", "cn", "mail"});
        if (search.exitCode != 0) {
            state.SkipWithError("ldapsearch failed");
            return;
        }
        // The CA options come first. Each certificate path is appended below, so one process
        // verifies the whole set.
        std::vector<std::string> argv = {"openssl", "verify", "-CAfile", root};
        // Counts the certificate values and names their files c0.pem, c1.pem and so on. It
        // restarts at 0 on every iteration, so the same files are rewritten each time.
        int n = 0;
        for (const vyntest::LdifRecord& record : vyntest::ParseLdif(search.output)) {
            for (const auto& value : record.values) {
                if (value.first != "userCertificate;binary")
                    continue;
                // PEM wants base64 in lines of 64 characters. A 1,000-byte certificate gives 1,336
                // characters, which makes 20 full lines and one of 56.
                const QByteArray base64 =
                    QByteArray(value.second.data(), static_cast<int>(value.second.size()))
                        .toBase64();
                std::string pem = "-----BEGIN CERTIFICATE-----\n";
                for (int at = 0; at < base64.size(); at += 64)
                    pem += base64.mid(at, 64).toStdString() + "\n";
                pem += "-----END CERTIFICATE-----\n";
                const std::string path = g_work->file("c" + std::to_string(n++) + ".pem");
                FILE* file = fopen(path.c_str(), "wb");
                if (file == nullptr) {
                    state.SkipWithError("cannot write a certificate");
                    return;
                }
                fwrite(pem.data(), 1, pem.size(), file);
                fclose(file);
                argv.push_back(path);
            }
        }
        vyntest::ProcessResult verify = vyntest::RunProgram(argv);
        // Fails if the search returned a different number of certificates or if openssl rejected
        // any of them.
        if (n != kEntries || verify.exitCode != 0) {
            state.SkipWithError("openssl verify did not accept every certificate");
            return;
        }
    }
}

} // namespace

// The order matters. The PKI needs openssl, the LDIF needs the certificates, slapd's port is
// needed for the server setting, and every setting and store is in place before the benchmarks are
// registered.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vynbench::PrintProcessors();
    if (!vyntest::HaveProgram("openssl")) {
        fprintf(stderr, "openssl is not installed\n");
        return 1;
    }
    // Must be set before QApplication is constructed, so that show() needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt gets its own one-element argument list instead of the benchmark's command line.
    int qtArgc = 1;
    char name[] = "panelldap_bench";
    char* qtArgv[] = {name, nullptr};
    QApplication app(qtArgc, qtArgv);

    vyntest::TempDir dir;
    vyntest::TempDir work;
    g_work = &work;
    vyntest::TestPki pki(dir);
    g_pki = &pki;
    vyntest::PkiCertOptions ca;
    ca.extensions = vyntest::TestPki::CaExtensions();
    const vyntest::Bytes root = pki.Make("root", "", ca);
    std::vector<std::string> certificates;
    for (int i = 0; i < kDistinctCertificates; ++i) {
        vyntest::PkiCertOptions end;
        end.extensions = {"basicConstraints=critical,CA:FALSE",
                          "keyUsage=critical,keyEncipherment,digitalSignature",
                          "extendedKeyUsage=emailProtection"};
        const vyntest::Bytes der = pki.Make("end" + std::to_string(i), "root", end);
        // Stops at the first certificate that could not be made. The count check below then
        // reports the failure.
        if (der.empty())
            break;
        certificates.emplace_back(der.begin(), der.end());
    }
    if (root.empty() || certificates.size() != kDistinctCertificates) {
        fprintf(stderr, "openssl could not make the certificates\n");
        return 1;
    }
    vyntest::SlapdOptions slapdOptions;
    slapdOptions.ldif = MakeLdif(certificates);
    vyntest::Slapd slapd(slapdOptions);
    if (!slapd.unavailable().empty()) {
        fprintf(stderr, "no directory server: %s\n", slapd.unavailable().c_str());
        return 1;
    }
    g_slapd = &slapd;

    // A private machine configuration, home and certificate-store root; the
    // root trusted by policy; the verifying crypto service's power listener
    // pointed at no bus; the forms and texts of the source tree.
    vyntest::TempDir hivesDir;
    vyntest::ScopedPrivateHives hives(hivesDir.path());
    vyntest::ScopedEnv env;
    env.Set("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str());
    vyntest::ScopedSettingsOverride settings;
    settings.Unfix(kSettingTrustedCertificates);
    settings.Unfix(kSettingLDAPServers);
    // The root's DER goes into the trusted-certificates list as base64 inside a {content=...}
    // item.
    const QByteArray rootBase64 =
        QByteArray(reinterpret_cast<const char*>(root.data()), static_cast<int>(root.size()))
            .toBase64();
    settings.AddListItem(kSettingTrustedCertificates, L"bench root",
                         (L"{content=" + Wide(rootBase64.toStdString()) + L"}").c_str());
    // The label "Bench" is the text the panel's DirectoryCB is set to. The port is the one the
    // private slapd listens on.
    settings.AddListItem(kSettingLDAPServers, L"Bench",
                         Wide("Label=Bench;Name=127.0.0.1;Port=" + std::to_string(slapd.port()) +
                              ";BaseDN=ou=people,dc=example,dc=org;Timeout=60")
                             .c_str());
    // Raised well above kEntries, so the panel lists all 1,000 rows rather than stopping at a cap.
    settings.SetReserved(kReservedMaxLDAPResults, L"100000");
    const std::string storeDir = dir.file("stores");
    char self[4096];
    // readlink does not terminate its output, so the length is used instead. If the call fails,
    // the string is empty, rfind returns npos, and npos + 1 wraps to 0. The catalogue path then
    // becomes just "vqml0409.mdb".
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string catalogue = length > 0 ? std::string(self, static_cast<size_t>(length)) : "";
    catalogue = catalogue.substr(0, catalogue.rfind('/') + 1) + "vqml0409.mdb";
    if (!hives.ok() || FAILED(InitCertStoreRoot(Wide(storeDir).c_str(), L"x")) ||
        FAILED(CatalogOpenSimple(Wide(VYN_SOURCE_DIR "/resources").c_str(), Wide(catalogue).c_str(),
                                 nullptr))) {
        fprintf(stderr, "cannot set up the private configuration\n");
        return 1;
    }
    SetTrustServiceFactory(CreateVynCAChecked);
    printf("entries: %d, distinct certificates: %d\n", kEntries, kDistinctCertificates);

    benchmark::RegisterBenchmark("Ours_PanelListing", Ours_PanelListing)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // openssl was required at startup. Only ldapsearch decides whether the reference runs.
    if (vyntest::HaveProgram("ldapsearch"))
        benchmark::RegisterBenchmark("Reference_PanelListing", Reference_PanelListing)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    else
        printf("ldapsearch is not installed: no reference\n");
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("Reference_", "ldapsearch+openssl verify", 12);
    // Closes what setup opened, before main's locals such as slapd and the hives go out of scope.
    CatalogClose();
    FreeCertStoreRoot();
    benchmark::Shutdown();
    return 0;
}
