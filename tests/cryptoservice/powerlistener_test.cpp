// The power-event listener against a real dbus-daemon started by the test
// with a private system-bus configuration. Signals come from dbus-python and
// dbus-send, as root and as an ordinary user (setpriv), so the listener's
// reading of the bus and its judgement of senders are checked against
// programs we did not write.
#include <dbus/dbus.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cryptoservice/internal/powerlistener.h"
#include "cryptoservice/internal/vqca.h"
#include "tests/cryptoservice/fake_service.h"
#include "tests/cryptoservice/service_support.h"
#include "tests/support/background_process.h"
#include "tests/support/dbus_daemon.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"

namespace {

using vqca::_PowerEvtListenerThread;
using vyntest::BackgroundProcess;
using vyntest::PrivateSystemBus;

constexpr int kWaitMs = 10000;
const std::string kSender = std::string(VYN_SOURCE_DIR) + "/tests/cryptoservice/power_signal.py";
// An ordinary user for senders that must not be trusted.
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

bool NobodyCanEnter(const std::string& directory) {
    std::vector<std::string> argv = kAsNobody;
    argv.insert(argv.end(), {"test", "-x", directory});
    return vyntest::RunProgram(argv).exitCode == 0;
}

// The sender script copied where the ordinary user can read it: the checkout
// may lie under a directory only its owner can enter (a clone in a 0700 home),
// and so may TMPDIR, in which case the copy goes under /tmp.
class StagedSender {
public:
    StagedSender() {
        dir_ = std::make_unique<vyntest::TempDir>();
        chmod(dir_->path().c_str(), 0755);
        if (!NobodyCanEnter(dir_->path())) {
            vyntest::ScopedEnv env;
            env.Set("TMPDIR", "/tmp");
            dir_ = std::make_unique<vyntest::TempDir>();
            chmod(dir_->path().c_str(), 0755);
            if (!NobodyCanEnter(dir_->path())) {
                error_ = "the ordinary user can enter no temporary directory";
                return;
            }
        }
        script_ = dir_->file("power_signal.py");
        if (vyntest::RunProgram({"cp", kSender, script_}).exitCode != 0 ||
            chmod(script_.c_str(), 0644) != 0)
            error_ = "cannot copy " + kSender;
    }
    const std::string& script() const { return script_; }
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<vyntest::TempDir> dir_;
    std::string script_;
    std::string error_;
};

// The codes a listener reported, in order.
class EventLog {
public:
    static void Record(void* context, uint32_t event) {
        EventLog* log = static_cast<EventLog*>(context);
        std::lock_guard<std::mutex> hold(log->mutex_);
        log->events_.push_back(event);
        log->changed_.notify_all();
    }
    // True once at least `count` events arrived.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                                 [&] { return events_.size() >= count; });
    }
    std::vector<uint32_t> events() {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint32_t> events_;
};

// A dbus-python sender that keeps its connection until it goes.
class Sender {
public:
    explicit Sender(const StagedSender& staged) : script_(staged.script()) {}
    // Sends the members in order; asUser runs it as the ordinary user.
    bool Send(const std::vector<std::string>& members, bool asUser = false,
              const std::string& own = "", const std::string& interface = "") {
        std::vector<std::string> argv;
        if (asUser)
            argv = kAsNobody;
        argv.push_back(vyntest::kPython);
        argv.push_back(script_);
        if (!own.empty())
            argv.insert(argv.end(), {"--own", own});
        if (!interface.empty())
            argv.insert(argv.end(), {"--interface", interface});
        argv.insert(argv.end(), members.begin(), members.end());
        std::string line;
        return process_.Start(argv) && process_.ReadLine(&line, kWaitMs) && line == "sent";
    }
    ~Sender() {
        process_.CloseInput();
        process_.Wait(kWaitMs);
    }

private:
    std::string script_;
    BackgroundProcess process_;
};

// Until the listener's match rule is in place (false when it never is).
bool WaitUntilListening(_PowerEvtListenerThread* thread) {
    for (int i = 0; i < kWaitMs / 10; ++i) {
        if (thread->listening())
            return true;
        if (thread->ended())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The listener a service started, found by wrapping the start hook.
class ServiceListener {
public:
    ServiceListener() : saved_(vqca::Hooks()) {
        vqca::Hooks().startPowerEventListener = [](CVQCA* service, void** listener) {
            const HRESULT hr = vqca::DefaultHooks().startPowerEventListener(service, listener);
            started_ = static_cast<_PowerEvtListenerThread*>(*listener);
            return hr;
        };
    }
    ~ServiceListener() { vqca::Hooks() = saved_; }
    static _PowerEvtListenerThread* started() { return started_; }

private:
    vqca::ServiceHooks saved_;
    static _PowerEvtListenerThread* started_;
};
_PowerEvtListenerThread* ServiceListener::started_ = nullptr;

class Listener {
public:
    explicit Listener(EventLog* log) {
        status_ = vqca::StartPowerEventListener(log != nullptr ? EventLog::Record : nullptr, log,
                                                &thread_);
    }
    ~Listener() { vqca::StopPowerEventListener(thread_); }
    HRESULT status() const { return status_; }
    _PowerEvtListenerThread* get() const { return thread_; }

private:
    _PowerEvtListenerThread* thread_ = nullptr;
    HRESULT status_;
};

// What the bus tests need besides the daemon.
std::string MissingSenderTools() {
    for (const char* program : {"setpriv", "dbus-send"})
        if (!vyntest::HaveProgram(program))
            return std::string(program) + " is not installed";
    if (vyntest::RunProgram({vyntest::kPython, "-c", "import dbus"}).exitCode != 0)
        return "dbus-python is not installed (Debian package python3-dbus)";
    return "";
}

class PowerBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus_.missing().empty())
            GTEST_SKIP() << bus_.missing();
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        const std::string missing = MissingSenderTools();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        ASSERT_EQ(sender_.error(), "");
    }
    PrivateSystemBus bus_;
    StagedSender sender_;
};

DBusMessage* Signal(const char* interface, const char* member) {
    return dbus_message_new_signal("/eu/tolva/hibernate", interface, member);
}

TEST(PowerEventCode, OnlyTheTwoSignalsOfTheInterfaceCount) {
    struct Case {
        const char* what;
        DBusMessage* message;
        uint32_t code;
    } cases[] = {
        {"Hibernate", Signal("eu.tolva.hibernate", "Hibernate"), 4},
        {"Thaw", Signal("eu.tolva.hibernate", "Thaw"), 7},
        {"other member", Signal("eu.tolva.hibernate", "Suspend"), 0},
        {"member in other case", Signal("eu.tolva.hibernate", "hibernate"), 0},
        {"other interface", Signal("eu.tolva.hibernate2", "Hibernate"), 0},
        {"parent interface", Signal("eu.tolva", "Thaw"), 0},
        {"method call",
         dbus_message_new_method_call(nullptr, "/eu/tolva/hibernate", "eu.tolva.hibernate",
                                      "Hibernate"),
         0},
        {"error", dbus_message_new(DBUS_MESSAGE_TYPE_ERROR), 0},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.message, nullptr) << c.what;
        EXPECT_EQ(vqca::PowerEventCode(c.message), c.code) << c.what;
        dbus_message_unref(c.message);
    }
    EXPECT_EQ(vqca::PowerEventCode(nullptr), 0u);
}

TEST(PowerListener, WithoutABusTheThreadEndsAndStopReturnsAtOnce) {
    // The program's environment points the system bus at nothing.
    EventLog log;
    _PowerEvtListenerThread* thread = nullptr;
    ASSERT_EQ(vqca::StartPowerEventListener(EventLog::Record, &log, &thread), S_OK);
    ASSERT_NE(thread, nullptr);
    for (int i = 0; i < 500 && !thread->ended(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(thread->ended());
    EXPECT_EQ(thread->result(), E_FAIL);
    const auto start = std::chrono::steady_clock::now();
    vqca::StopPowerEventListener(thread);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    vqca::StopPowerEventListener(nullptr);
    EXPECT_EQ(vqca::StartPowerEventListener(EventLog::Record, &log, nullptr), E_INVALIDARG);
}

TEST_F(PowerBus, SignalsArriveInOrderOthersAreIgnored) {
    EventLog log;
    Listener listener(&log);
    ASSERT_EQ(listener.status(), S_OK);
    Listener silent(nullptr); // takes and drops the same signals
    ASSERT_EQ(silent.status(), S_OK);
    ASSERT_TRUE(WaitUntilListening(listener.get()));
    ASSERT_TRUE(WaitUntilListening(silent.get()));
    {
        // The same member names on another interface first...
        Sender other(sender_);
        ASSERT_TRUE(other.Send({"Hibernate", "Thaw"}, false, "", "eu.tolva.hibernate.other"));
        // ... then the real ones, all sent at once, so that they queue up
        // between two polls.
        Sender trusted(sender_);
        ASSERT_TRUE(trusted.Send({"Hibernate", "Thaw", "Resume", "Hibernate"}));
        ASSERT_TRUE(log.WaitFor(3));
    }
    EXPECT_EQ(log.events(), (std::vector<uint32_t>{4, 7, 4}));
    EXPECT_FALSE(listener.get()->ended());
    EXPECT_FALSE(silent.get()->ended());
}

TEST_F(PowerBus, SignalsOfOrdinaryUsersAreIgnored) {
    EventLog log;
    Listener listener(&log);
    ASSERT_EQ(listener.status(), S_OK);
    ASSERT_TRUE(WaitUntilListening(listener.get()));
    {
        // A connection of another user, still on the bus when it is asked about.
        Sender ordinary(sender_);
        ASSERT_TRUE(ordinary.Send({"Hibernate"}, true));
        // dbus-send as that user.
        std::vector<std::string> argv = kAsNobody;
        argv.insert(argv.end(), {"dbus-send", "--system", "--type=signal", "/eu/tolva/hibernate",
                                 "eu.tolva.hibernate.Hibernate"});
        ASSERT_EQ(vyntest::RunProgram(argv).exitCode, 0);
        // The super-user's signal, sent last, arrives last.
        Sender root(sender_);
        ASSERT_TRUE(root.Send({"Thaw"}));
        ASSERT_TRUE(log.WaitFor(1));
    }
    EXPECT_EQ(log.events(), (std::vector<uint32_t>{7}));
}

TEST_F(PowerBus, TheOwnerOfTheSenderNameIsTrustedWhoeverItIs) {
    EventLog log;
    Listener listener(&log);
    ASSERT_EQ(listener.status(), S_OK);
    ASSERT_TRUE(WaitUntilListening(listener.get()));
    {
        Sender owner(sender_);
        ASSERT_TRUE(owner.Send({"Hibernate"}, true, "eu.tolva.hibernate"));
        ASSERT_TRUE(log.WaitFor(1));
        // Another ordinary connection while the name is taken is still no one.
        Sender ordinary(sender_);
        ASSERT_TRUE(ordinary.Send({"Thaw"}, true));
        Sender marker(sender_);
        ASSERT_TRUE(marker.Send({"Hibernate"}));
        ASSERT_TRUE(log.WaitFor(2));
    }
    EXPECT_EQ(log.events(), (std::vector<uint32_t>{4, 4}));
}

CVQCA* Object(IVQCA* service) {
    return dynamic_cast<CVQCA*>(service);
}

KEY_HANDLE OpenKey(IVQCA* service, const WCHAR* name) {
    KEY_HANDLE handle = 0;
    EXPECT_EQ(
        service->OpenPasswordKey(name, L"secret", 1, 0, nullptr, nullptr, 0, nullptr, &handle),
        S_OK);
    return handle;
}

bool WaitForKeyCount(IVQCA* service, size_t count) {
    for (int i = 0; i < kWaitMs / 10; ++i) {
        {
            CLockerScope lock(*Object(service));
            if (Object(service)->keyCount() == count)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(PowerBus, ASuspendReleasesTheServicesSuspendCategory) {
    ServiceListener started;
    cstest::Service service;
    ASSERT_EQ(service.status(), S_OK);
    OpenKey(service.get(), L"dropped");
    const KEY_HANDLE kept = OpenKey(service.get(), L"kept");
    ASSERT_EQ(service->SetKeyReleaseMask(kept, ~(1u << 8)), S_OK);
    ASSERT_TRUE(WaitUntilListening(ServiceListener::started()));
    Sender ordinary(sender_);
    ASSERT_TRUE(ordinary.Send({"Hibernate"}, true));
    Sender root(sender_);
    ASSERT_TRUE(root.Send({"Hibernate"}));
    ASSERT_TRUE(WaitForKeyCount(service.get(), 1));
    uint8_t guid[16];
    EXPECT_EQ(service->GetKeyGuid(kept, guid), S_OK);
}

TEST_F(PowerBus, ASuspendDuringShutdownNeitherStallsNorOutlivesTheService) {
    ServiceListener started;
    IVQCA* service = nullptr;
    ASSERT_EQ(CreateVynCA(&service), S_OK);
    ASSERT_EQ(service->Initialize(), S_OK);
    OpenKey(service, L"key");
    ASSERT_TRUE(WaitUntilListening(ServiceListener::started()));
    // The suspend arrives while the service, under its lock, shuts its parent
    // down; the handler of the event would wait for that lock.
    Sender root(sender_);
    bool sent = false;
    cstest::FakeService* parent = cstest::FakeService::Create();
    parent->onCall = [&](const char* name) {
        if (std::string(name) != "Shutdown")
            return;
        sent = root.Send({"Hibernate"});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    };
    ASSERT_EQ(service->SetParentService(parent), S_OK);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service->Shutdown(), S_OK);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    EXPECT_TRUE(sent);
    // Waiting for the listener under the lock would have given up on it
    // after 5 s and left it running into the freed service.
    EXPECT_LT(took, 4000);
    EXPECT_EQ(Object(service)->keyCount(), 0u);
    EXPECT_EQ(service->Release(), 0u);
    EXPECT_EQ(parent->Release(), 0u);
}

} // namespace
