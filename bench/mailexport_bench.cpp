// Exporting a reply with 200 MB of attachments (four files of random data,
// attached to the composer of a mail tab): the whole export action, as the
// send button starts it, from the click until the composer is back on the
// viewer: the mail container copied, the copy opened with a new id, emptied
// and filled with the message and the four copies (enciphered), the reply
// container copied as "msg.vyn" into the chosen folder, the composer reset
// (the writer folder wiped). The folder chooser and the closing information
// box are answered by a responder that looks for them every 10 ms, so up to
// some 20 ms of each round are waiting for it.
//
// The reference in the same run is `7z a -p -mhe=on -mx=1` of the same four
// files into a new archive, run as a child process and timed by its wall
// time. The composer's attaching (copies into the writer folder) is done
// before each round, untimed.
//
// VYN_BENCH_BYTES sets another total size (a multiple of 4 MiB).
#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "access/accessops.h"
#include "bench/container_world.h"
#include "bench/ratio_reporter.h"
#include "config/settings.h"
#include "container/kfsapi.h"
#include "container/manager/ContainerInstance.h"
#include "container/manager/VynManager.h"
#include "crypto/cryptofunctions.h"
#include "crypto/servicerecords.h"
#include "mail/MHTTabWidget.h"
#include "mail/MHTWriterWidget.h"
#include "runtime/catalogue.h"
#include "tests/support/crypto_service.h"
#include "tests/support/kfs_user.h"
#include "tests/support/modal_responder.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

const WCHAR kLogin[] = L"bob";
const WCHAR kPassword[] = L"Correct horse 9!";
constexpr int kFiles = 4;
constexpr uint64_t kPiece = 1 << 20;

uint64_t TotalBytes() {
    return vynbench::BenchBytes(uint64_t(200) << 20, kFiles * kPiece);
}

const char kMessage[] = "From: Ann Sender <ann@example.org>\r\n"
                        "To: Bob <bob@example.org>\r\n"
                        "Subject: Plans\r\n"
                        "MIME-Version: 1.0\r\n"
                        "Content-Type: multipart/alternative; boundary=\"BB\"\r\n\r\n"
                        "--BB\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                        "The plans.\r\n--BB--\r\n";

// Private hives, settings and temporary folder, the crypto module and the
// stand-in service holding bob's password key (so that opening needs no
// prompt), new containers given bob's password access, the catalogue over the
// source tree's resources, the application on the offscreen platform, the
// mail container and the attachments.
class World {
public:
    World() {
        // The export action writes the user's hive, so its folder must be there.
        mkdir(dir_.file("config").c_str(), 0700);
        hives_ = std::make_unique<vyntest::ScopedPrivateHives>(dir_.file("config"));
        env_.Set("TMP", dir_.path().c_str());
        const std::string noBus = "unix:path=" + dir_.file("no-system-bus");
        env_.Set("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str());
        catalogue_ =
            SUCCEEDED(CatalogOpenSimple(vyntest::Wide(VYN_BENCH_RESOURCES).c_str(),
                                        vyntest::Wide(VYN_BENCH_CATALOGUE).c_str(), nullptr));
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
        app_ = std::make_unique<QApplication>(argc_, argv_);
        settings_ = std::make_unique<vyntest::ScopedSettingsOverride>();
        settings_->Unfix(kSettingPBxIterationCount);
        settings_->SetDword(kSettingPBxIterationCount, 1000);
        FillCryptoFunctionList(&table_);
        started_ = SUCCEEDED(InitCryptoModule(&table_));
        if (!started_ || !catalogue_)
            return;
        service_ = std::make_unique<vyntest::CryptoService>();
        if (service_->status() != S_OK)
            return;
        IVQCA* service = service_->get();
        SetContainerCryptoServiceForTesting(service);
        user_ = std::make_unique<vyntest::ScriptedKfsUser>();
        user_->addWrappings = [](IVQCA* s, iEncryptionKey* key, iCtlWrappings* wrappings) {
            key->SetId(nullptr);
            HRESULT hr = key->Generate(s, TRUE);
            if (SUCCEEDED(hr))
                hr =
                    AddPasswordAccess(s, wrappings, key, kLogin, 0, kPassword, nullptr, 0, nullptr);
            return hr;
        };
        GUID bob = {};
        ComputeNameGuid(kLogin, reinterpret_cast<uint8_t*>(&bob));
        KEY_HANDLE held = 0;
        ok_ = SUCCEEDED(service->OpenPasswordKey(kLogin, kPassword, 0, 0, nullptr, nullptr, 0,
                                                 reinterpret_cast<const uint8_t*>(&bob), &held));
        window_ = std::make_unique<QWidget>();
        ok_ = ok_ && MakeMail() && MakeAttachments();
        mkdir(Out().c_str(), 0700);
    }
    ~World() {
        window_.reset();
        CVynManagerHandler::DestroyInstance();
        user_.reset();
        SetContainerCryptoServiceForTesting(nullptr);
        service_.reset();
        if (started_)
            table_.CryptFinalize();
        if (catalogue_)
            CatalogClose();
    }
    bool ok() const { return ok_; }
    std::string File(const std::string& name) const { return dir_.file(name); }
    QWidget* window() const { return window_.get(); }
    const std::string& Mail() const { return mail_; }
    const std::vector<std::string>& Attachments() const { return attachments_; }
    std::string Out() const { return dir_.file("out"); }

private:
    bool MakeMail() {
        mail_ = dir_.file("mail.vyn");
        ContainerHandle handle = nullptr;
        HRESULT hr = CreateContainerHandle(vyntest::Wide(mail_).c_str(), 1, nullptr, &handle);
        if (SUCCEEDED(hr)) {
            CountedString data = CountedStringAllocBytes(kMessage, sizeof kMessage - 1);
            hr = WriteContainerFileFromMemory(handle, data, L"/message.mht", 0, nullptr, nullptr);
            CountedStringFree(data);
            const HRESULT closed = CloseContainerHandle(handle, nullptr, nullptr);
            if (SUCCEEDED(hr))
                hr = closed;
        }
        if (FAILED(hr))
            fprintf(stderr, "making the mail container: 0x%08X\n", unsigned(hr));
        return SUCCEEDED(hr);
    }
    bool MakeAttachments() {
        std::mt19937_64 random(5);
        std::vector<uint64_t> piece(kPiece / 8);
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = dir_.file("attachment-" + std::to_string(i) + ".bin");
            FILE* f = fopen(path.c_str(), "wb");
            if (f == nullptr)
                return false;
            for (uint64_t at = 0; at < TotalBytes() / kFiles; at += kPiece) {
                for (uint64_t& word : piece)
                    word = random();
                fwrite(piece.data(), 1, kPiece, f);
            }
            fclose(f);
            attachments_.push_back(path);
        }
        return true;
    }

    vyntest::TempDir dir_;
    std::unique_ptr<vyntest::ScopedPrivateHives> hives_;
    vyntest::ScopedEnv env_;
    int argc_ = 1;
    char name_[24] = "mailexport_bench";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<vyntest::ScopedSettingsOverride> settings_;
    std::unique_ptr<vyntest::ScriptedKfsUser> user_;
    CryptoFunctionList table_ = {};
    bool started_ = false, catalogue_ = false, ok_ = false;
    std::unique_ptr<vyntest::CryptoService> service_;
    std::unique_ptr<QWidget> window_;
    std::string mail_;
    std::vector<std::string> attachments_;
};

std::unique_ptr<World> g_world;

void Report(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TotalBytes()));
}

// A mail tab over the mail container showing its composer with the
// attachments; null when one step failed.
std::unique_ptr<CMHTTabWidget> ComposerWithAttachments() {
    auto* instance = new CContainerInstance(nullptr);
    HRESULT hr = instance->Init(g_world->window(), vyntest::Wide(g_world->Mail()).c_str());
    if (SUCCEEDED(hr))
        hr = instance->Open();
    if (FAILED(hr)) {
        delete instance;
        return nullptr;
    }
    auto tab = std::make_unique<CMHTTabWidget>();
    if (FAILED(tab->Build(g_world->window(), instance, 1)) || tab->Writer() == nullptr)
        return nullptr;
    tab->on_modeSwitch();
    CMHTWriterWidget* writer = tab->Writer();
    const std::wstring folder = writer->WriterFolder().toStdWString();
    for (const std::string& path : g_world->Attachments())
        if (FAILED(writer->AddAttachmentFile(vyntest::Wide(path).c_str(), folder.c_str())))
            return nullptr;
    return tab;
}

void Ours_ExportReply(benchmark::State& state) {
    const std::string exported = g_world->Out() + "/msg.vyn";
    for (auto _ : state) {
        state.PauseTiming();
        remove(exported.c_str());
        std::unique_ptr<CMHTTabWidget> tab = ComposerWithAttachments();
        if (!tab)
            return state.SkipWithError("the composer could not be prepared");
        // The chooser gets the output folder, the information box its OK.
        std::string said;
        vyntest::ModalResponder responder([&said](QWidget* modal) {
            if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
                dialog->selectFile(QString::fromStdString(g_world->Out()));
                QMetaObject::invokeMethod(dialog, "accept");
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                said = box->windowTitle().toStdString() + ": " + box->text().toStdString();
                if (!box->buttons().isEmpty())
                    box->buttons().first()->click();
            }
        });
        state.ResumeTiming();
        tab->Writer()->_onExportPressed();
        state.PauseTiming();
        const bool done = tab->currentIndex() == 0 && access(exported.c_str(), F_OK) == 0;
        tab.reset();
        CVynManagerHandler::DestroyInstance();
        state.ResumeTiming();
        if (!done) {
            fprintf(stderr, "the export failed: %s\n", said.c_str());
            return state.SkipWithError("the export failed");
        }
    }
    Report(state);
}

void SevenZip_ExportReply(benchmark::State& state) {
    const std::string archive = g_world->Out() + "/reply.7z";
    std::vector<std::string> argv = {"7z",      "a",     std::string("-p") + vynbench::kPassphrase,
                                     "-mhe=on", "-mx=1", archive};
    argv.insert(argv.end(), g_world->Attachments().begin(), g_world->Attachments().end());
    for (auto _ : state) {
        state.PauseTiming();
        remove(archive.c_str());
        state.ResumeTiming();
        if (!vynbench::RunOrStop(state, argv))
            return;
    }
    remove(archive.c_str());
    Report(state);
}

BENCHMARK(Ours_ExportReply)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(SevenZip_ExportReply)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!vyntest::HaveProgram("7z")) {
        fprintf(stderr, "7z is needed (scripts/install-deps installs it)\n");
        return 1;
    }
    g_world = std::make_unique<World>();
    if (!g_world->ok()) {
        fprintf(stderr, "the run's world could not be set up\n");
        return 1;
    }
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("SevenZip_", "7z", 14);
    vynbench::PrintProcessors();
    g_world.reset();
    benchmark::Shutdown();
    return 0;
}
