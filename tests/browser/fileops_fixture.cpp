/*
 * Supporting code for the browser file-operation tests: it makes sure a Qt application exists,
 * installs a progress clock whose timers fire only when the test moves it, and builds open
 * containers registered with the manager handler. FileManagerTest layers on ContainerTest: each
 * SetUp runs the base first and stops on a fatal failure, and each TearDown undoes its own part
 * before the base's. Free helpers feed the X clipboard through xclip, pump events until a
 * deadline, and judge what a message box showed about a status.
 */
#include "tests/browser/fileops_fixture.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QRegularExpression>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "container/internal/kfsobject.h"
#include "container/kfsapi.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace browsertest {

void EnsureGuiApp() {
    // The static lambda runs once per process; when another application already exists it yields
    // null and nothing is made.
    static QApplication* app = []() -> QApplication* {
        // A program that runs on a display of its own made the application
        // already.
        if (QCoreApplication::instance())
            return nullptr;
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
        // Kept static because QApplication holds references to argc and argv for its whole life.
        static int argc = 1;
        static char name[] = "browser_fileops_test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    (void)app;
}

// SetProgressClock installs this clock and hands back the one before it, which the destructor puts
// back, so clocks nest last-in first-out.
FakeClock::FakeClock() : previous_(SetProgressClock(this)) {}

FakeClock::~FakeClock() {
    SetProgressClock(previous_);
}

void FakeClock::SingleShot(QObject* owner, int ms, std::function<void()> fire) {
    // Due at the fake time now plus ms; nothing fires until Advance or WaitEvents moves time.
    timers_.push_back({now_ + ms, owner, std::move(fire)});
}

void FakeClock::ProcessEvents(int) {
    // Each call counts as one progress report; the time limit is ignored.
    ++reports_;
    QCoreApplication::processEvents();
    if (onReport)
        onReport();
}

void FakeClock::WaitEvents(int maxMs) {
    QCoreApplication::processEvents();
    Advance(maxMs);
}

// Fires timers in due order up to now plus ms: with now 100, timers at 150 and 300, Advance(100)
// fires the first at 150, stops at 300 and ends at 200. A timer is moved out and erased before it
// fires, and the earliest is searched again each round, so a callback may schedule timers, and
// those due by the end fire too.
void FakeClock::Advance(int ms) {
    const long long end = now_ + ms;
    for (;;) {
        auto next = std::min_element(timers_.begin(), timers_.end(),
                                     [](const Timer& a, const Timer& b) { return a.due < b.due; });
        if (next == timers_.end() || next->due > end)
            break;
        // std::max keeps time from going back when a timer was due before now.
        now_ = std::max(now_, next->due);
        Timer timer = std::move(*next);
        timers_.erase(next);
        // The QPointer turns null once its owner is destroyed, so such a timer is dropped unfired.
        if (timer.owner)
            timer.fire();
    }
    now_ = end;
}

void ContainerTest::SetUp() {
    EnsureGuiApp();
    // Remembered so TearDown closes the catalogue only when it was opened.
    catalogue_ = CatalogOpenSimple(W(vyntest::SourceDir() + "/resources").c_str(),
                                   W(std::string(VYN_TEST_CATALOGUE)).c_str(), nullptr) == S_OK;
    ASSERT_TRUE(catalogue_);
    service_ = accesstest::ModuleService::Create();
    ASSERT_NE(service_, nullptr);
    SetContainerCryptoServiceForTesting(static_cast<IVQCA*>(service_));
}

void ContainerTest::TearDown() {
    // Order matters: the handler and its managers go before the crypto service is unset and
    // released, and the catalogue closes last.
    CVynManagerHandler::DestroyInstance();
    SetContainerCryptoServiceForTesting(nullptr);
    if (service_)
        static_cast<IVQCA*>(service_)->Release();
    if (catalogue_)
        CatalogClose();
}

std::wstring ContainerTest::W(const std::string& text) const {
    return vyntest::Wide(text);
}

GUID ContainerTest::IdOf(CVynManager* manager) {
    GUID id = {};
    // On failure the expectation fails and the zero GUID is returned.
    EXPECT_EQ(CVynManagerHandler::Instance()->FindManagerId(manager, &id), S_OK);
    return id;
}

CVynManager* ContainerTest::MakeContainer(const std::string& name) {
    auto* manager = new CVynManager();
    const HRESULT hr = manager->Create(W(dir_.file(name)).c_str(), nullptr);
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr)) {
        delete manager;
        return nullptr;
    }
    // Registered as the program registers an opened container: under an id
    // of the registry's own, never the container's id, so that a caller that
    // names the container by the wrong one of the two finds nothing.
    GUID id = {};
    EXPECT_EQ(GenerateGuid(&id), S_OK);
    CVynManagerHandler* handler = CVynManagerHandler::Instance();
    EXPECT_EQ(handler->RegisterManager(manager, &id), S_OK);
    GUID current = {};
    handler->GetCurrentId(&current);
    // A zero current id means no container is current yet, so only the first one made becomes
    // current.
    static const GUID zero = {};
    if (memcmp(&current, &zero, sizeof zero) == 0)
        handler->SetCurrentId(id);
    return manager;
}

void FileManagerTest::SetUp() {
    ContainerTest::SetUp();
    // A fatal failure in the base SetUp leaves nothing for this layer to build on.
    if (HasFatalFailure())
        return;
    window_ = std::make_unique<QWidget>();
    files_ = CFileManager::Instance();
    ASSERT_EQ(files_->Init(window_.get(), &relay_), S_OK);
    clock_ = std::make_unique<FakeClock>();
}

void FileManagerTest::TearDown() {
    // Resetting the clock first puts the previous clock back before the window goes.
    clock_.reset();
    window_.reset();
    ContainerTest::TearDown();
}

std::unique_ptr<CAbstractFile> FileManagerTest::Object(const std::string& path, DWORD kind,
                                                       CVynManager* manager) {
    CAbstractFile* made = nullptr;
    EXPECT_EQ(files_->CreateFileObject(W(path).c_str(), kind, &made), S_OK) << path;
    // Takes ownership even when creation failed, in which case the pointer is empty.
    std::unique_ptr<CAbstractFile> object(made);
    if (object && manager)
        object->SetManager(manager);
    if (object) {
        DWORD exists = 0;
        // Only an item that exists is refreshed.
        if (SUCCEEDED(object->Exists(&exists)) && exists)
            object->Refresh();
    }
    return object;
}

bool FileManagerTest::InContainer(CVynManager* manager, const std::string& path) {
    DWORD exists = 0;
    EXPECT_EQ(manager->ItemExists(W(path).c_str(), &exists), S_OK);
    return exists != 0;
}

std::string FileManagerTest::ReadItem(CVynManager* manager, const std::string& path) {
    CountedString data = nullptr;
    // A failed read and an empty file both give an empty string.
    if (FAILED(manager->ReadFile(W(path).c_str(), &data)) || data == nullptr)
        return std::string();
    // The length comes from the counted string, so zero bytes inside the data survive.
    std::string bytes(reinterpret_cast<const char*>(data), CountedStringByteLen(data));
    CountedStringFree(data);
    return bytes;
}

void FileManagerTest::WriteItem(CVynManager* manager, const std::string& path,
                                const std::string& bytes) {
    ContainerHandle handle = nullptr;
    ASSERT_EQ(manager->GetHandle(&handle), S_OK);
    CountedString data = CountedStringAllocBytes(bytes.data(), bytes.size());
    ASSERT_EQ(WriteContainerFileFromMemory(handle, data, W(path).c_str(), kContainerReplace,
                                           nullptr, nullptr),
              S_OK);
    CountedStringFree(data);
}

void SupplyClipboard(const std::string& target, const std::string& text) {
    // The formats offered before are kept so the wait below can see when xclip's offer arrives.
    const QMimeData* before = QGuiApplication::clipboard()->mimeData();
    const QStringList beforeFormats = before ? before->formats() : QStringList();
    // Target and text reach the shell as positional parameters, never spliced into the script, and
    // printf '%s' passes the text without reading escapes.
    vyntest::RunProgram({"sh", "-c",
                         "printf '%s' \"$2\" | xclip -i -selection clipboard -t \"$1\" "
                         ">/dev/null 2>&1",
                         "sh", target, text});
    QElapsedTimer timer;
    timer.start();
    // Gives up silently after five seconds.
    while (timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const QMimeData* now = QGuiApplication::clipboard()->mimeData();
        if (now && !now->formats().isEmpty() && now->formats() != beforeFormats)
            break;
    }
}

bool WaitWithEvents(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // `done` is checked before the deadline, so a condition that already holds returns true at
    // once.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace browsertest

std::string browsertest::StatusSaid(const std::string& caption, const std::string& shown,
                                    HRESULT status) {
    char code[16];
    // Eight uppercase hex digits, such as 80070005 for status 0x80070005, looked for in the
    // caption in either case.
    snprintf(code, sizeof code, "%08X", static_cast<unsigned>(status));
    if (QString::fromStdString(caption).contains(QLatin1String(code), Qt::CaseInsensitive))
        return "the caption names the code: " + caption;
    WCHAR* message = FormatErrorMessage(static_cast<uint32_t>(status), L"");
    const std::string words = message != nullptr ? vyntest::Narrow(message) : std::string();
    FreeErrorMessage(message);
    // Without the catalogue's status table (some test programs run without
    // it) only the caption is judged.
    if (words.empty())
        return std::string();
    // The message must appear in the shown texts word for word.
    if (shown.find(words) == std::string::npos)
        return "the box does not say \"" + words + "\": " + shown;
    return std::string();
}

std::string browsertest::CodeShown(const Question& q) {
    // The match is case-sensitive, so only uppercase eight-digit hex words count, and \b keeps
    // longer hex runs from matching.
    static const QRegularExpression code(QStringLiteral("0x|Unknown error|\\b[0-9A-F]{8}\\b"));
    // Title, text and informative text are tried in that order and the first match is reported.
    for (const std::string* text : {&q.title, &q.text, &q.informative}) {
        const QRegularExpressionMatch match = code.match(QString::fromStdString(*text));
        if (match.hasMatch())
            return "\"" + match.captured().toStdString() + "\" in \"" + *text + "\"";
    }
    return std::string();
}
