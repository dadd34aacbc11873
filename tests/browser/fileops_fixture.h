// What the tests of container file objects, the progress dialog and the file
// manager's operations share: the application on Qt's offscreen platform, a
// clock for the progress dialog whose time the tests drive, a progress relay
// that counts the dialog's signals, and open containers made by the engine
// through the container manager (over the module-backed crypto service),
// registered so that the file manager finds them by id.
#pragma once

#include <QAbstractButton>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/FileManager.h"
#include "browser/internal/ProgressClock.h"
#include "container/manager/VynManager.h"
#include "tests/access/module_service.h"
#include "tests/support/kfs_user.h"
#include "tests/support/modal_responder.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace browsertest {

// The application object of the test program, on the offscreen platform
// unless the program made one of its own first.
void EnsureGuiApp();

// A clock that stands still until the test moves it. Timers fire when their
// time comes within Advance or WaitEvents; ProcessEvents runs Qt's pending
// events and then the test's hook (one call per progress report).
class FakeClock : public ProgressClock {
public:
    FakeClock();
    ~FakeClock() override;
    void SingleShot(QObject* owner, int ms, std::function<void()> fire) override;
    void ProcessEvents(int maxMs) override;
    void WaitEvents(int maxMs) override;

    void Advance(int ms);
    long long now() const { return now_; }
    int reports() const { return reports_; }
    std::function<void()> onReport;

private:
    struct Timer {
        long long due;
        QPointer<QObject> owner;
        std::function<void()> fire;
    };
    void FireDue();
    long long now_ = 0;
    int reports_ = 0;
    std::vector<Timer> timers_;
    ProgressClock* previous_;
};

// Counts the progress dialogs' started and ended signals.
class Relay : public QObject {
    Q_OBJECT
public:
    int started = 0;
    int ended = 0;
public slots:
    void on_progressBarStarted() { ++started; }
    void on_progressBarEnded() { ++ended; }
};

// Containers made through the container manager and the environment they
// need: settings, the shipped catalogue over the source tree's resources,
// the module-backed crypto service and the scripted personal access.
class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new open container at dir_/<name>, registered with the handler; the
    // first one made is the current container.
    CVynManager* MakeContainer(const std::string& name);
    GUID IdOf(CVynManager* manager);
    std::wstring W(const std::string& text) const;

    vyntest::TempDir dir_;
    vyntest::ScopedSettingsOverride settings_;
    vyntest::ScriptedKfsUser user_;
    accesstest::ModuleService* service_ = nullptr;
    bool catalogue_ = false;
};

// ContainerTest with the file manager initialised over a window of the test's
// own and the relay, and the fake clock installed.
class FileManagerTest : public ContainerTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A file object of the kind for the path; the manager given when not null.
    std::unique_ptr<CAbstractFile> Object(const std::string& path, DWORD kind,
                                          CVynManager* manager = nullptr);
    // Whether the item exists in the container.
    bool InContainer(CVynManager* manager, const std::string& path);
    // The bytes of a container file (empty when it cannot be read).
    std::string ReadItem(CVynManager* manager, const std::string& path);
    // Writes a container file with the bytes.
    void WriteItem(CVynManager* manager, const std::string& path, const std::string& bytes);

    std::unique_ptr<QWidget> window_;
    Relay relay_;
    std::unique_ptr<FakeClock> clock_;
    CFileManager* files_ = nullptr;
};

// What one question showed.
struct Question {
    std::string title, text, informative;
    std::vector<std::string> buttons;
    QMessageBox::Icon icon;
};

// Whether a status box said the status in words (a status whose message
// takes no arguments): its caption holds no status code and its texts hold
// the status's own message. Empty when so, else what is wrong.
std::string StatusSaid(const std::string& caption, const std::string& shown, HRESULT status);
inline std::string StatusSaid(const Question& q, HRESULT status) {
    return StatusSaid(q.title, q.text + " " + q.informative, status);
}

// Whether a box shows a status code anywhere, whatever the status: "0x", the
// unknown error's text or eight hex digits in its caption or texts. Empty
// when none shows, else what does.
std::string CodeShown(const Question& q);

// Answers every message box with the next button text of the script (the
// Escape answer once the script is empty) and records what each showed.
class Answers {
public:
    explicit Answers(std::deque<std::string> script)
        : script_(std::move(script)), responder_([this](QWidget* modal) { Answer(modal); }) {}
    std::vector<Question> asked;
    std::function<void()> beforeAnswer;

private:
    void Answer(QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return;
        Question q{box->windowTitle().toStdString(),
                   box->text().toStdString(),
                   box->informativeText().toStdString(),
                   {},
                   box->icon()};
        for (QAbstractButton* button : box->buttons())
            q.buttons.push_back(button->text().toStdString());
        std::sort(q.buttons.begin(), q.buttons.end());
        asked.push_back(q);
        if (beforeAnswer)
            beforeAnswer();
        if (script_.empty()) {
            if (box->escapeButton())
                box->escapeButton()->click();
            else
                box->reject();
            return;
        }
        const std::string want = script_.front();
        script_.pop_front();
        for (QAbstractButton* button : box->buttons())
            if (button->text().toStdString() == want) {
                button->click();
                return;
            }
        ADD_FAILURE() << "no button " << want;
        box->reject();
    }
    std::deque<std::string> script_;
    vyntest::ModalResponder responder_;
};

// Hands the text to xclip, which keeps serving it under the target (an X
// selection target such as "text/uri-list") from the background until
// another program owns the clipboard; waits until the application sees it.
void SupplyClipboard(const std::string& target, const std::string& text);

// Runs the application's events until `done` holds or `ms` milliseconds have
// passed; false on the time-out.
bool WaitWithEvents(const std::function<bool()>& done, int ms = 10000);

} // namespace browsertest
