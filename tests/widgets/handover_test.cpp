// The end of a worker's question: a worker that asks the user through the
// GUI-thread wrapper may destroy the wrapper the moment its answer is back,
// while the GUI thread is still finishing the queued call that carried the
// question. A hook in the wrapper holds the GUI thread there until the worker
// has destroyed what it owns; nothing the GUI thread does afterwards may
// touch it. Built under AddressSanitizer too, where freed memory is
// scribbled over (see __asan_default_options below), so that a use of the
// destroyed wrapper by Qt's own code (not instrumented) still ends the run.
#include <QAbstractButton>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/accessops.h"
#include "config/settings.h"
#include "container/kfsapi.h"
#include "runtime/status.h"
#include "tests/support/crypto_service.h"
#include "tests/support/kfs_user.h"
#include "tests/support/modal_responder.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"
#include "widgets/FileDialog.h"
#include "widgets/GuiThreadSafe.h"
#include "widgets/MessageBox.h"
#include "widgets/OpenWnd.h"
#include "widgets/SimpleWait.h"
#include "widgets/UserInteraction.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HANDOVER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HANDOVER_ASAN 1
#endif

#ifdef HANDOVER_ASAN
// Freed blocks are filled with a pattern: a pointer read from a destroyed
// object by code the sanitizer does not see (Qt's) then points nowhere, and
// the sanitizer reports the crash it causes.
extern "C" const char* __asan_default_options() {
    return "max_free_fill_size=4096:free_fill_byte=190";
}
#endif

namespace {

using vyntest::ModalResponder;
using widgetstest::Wide;

// Holds the GUI thread at the end of each queued call of a worker until the
// worker says that what it owned is gone, for at most a short while (a call
// after which the worker still asks for more ends the wait by time). Every
// free-standing object that received a queued call on the GUI thread is
// noted as the call arrives (its requester is still waiting then); at the end
// of the hold each must still exist, since Qt goes on with the call's
// receiver after the slot.
class HoldAtCallEnd : public QObject {
public:
    HoldAtCallEnd() {
        QCoreApplication::instance()->installEventFilter(this);
        CVQQtGuiThreadSafeBase::SetHandOverEndHookForTesting([this] {
            ++holds_;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
            while (!released_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (const QPointer<QObject>& receiver : receivers_)
                if (receiver.isNull())
                    ++gone_;
            receivers_.clear();
        });
    }
    ~HoldAtCallEnd() override {
        CVQQtGuiThreadSafeBase::SetHandOverEndHookForTesting(nullptr);
        QCoreApplication::instance()->removeEventFilter(this);
    }
    // On the worker, once its wrapper is destroyed.
    void Release() { released_ = true; }
    int holds() const { return holds_; }
    // Receivers of queued calls destroyed while the GUI thread was still in the call.
    int gone() const { return gone_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Calls to a dialog's widgets and to the objects it owns are its own
        // business: those may come and go while it runs.
        if (event->type() == QEvent::MetaCall && !watched->isWidgetType() &&
            watched->parent() == nullptr)
            receivers_.emplace_back(watched);
        return false;
    }

private:
    std::atomic<bool> released_{false};
    std::atomic<int> holds_{0};
    int gone_ = 0; // GUI thread only
    std::vector<QPointer<QObject>> receivers_;
};

class HandOverTest : public ::testing::Test {
protected:
    void SetUp() override {
        widgetstest::EnsureApp();
        ASSERT_EQ(service_.status(), S_OK);
        settings_.Unfix(kSettingPBxIterationCount);
        settings_.SetDword(kSettingPBxIterationCount, 1000);
    }
    void TearDown() override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    widgetstest::CatalogueOver catalogue_{VYN_SOURCE_DIR "/resources"};
    vyntest::ScopedSettingsOverride settings_;
    vyntest::CryptoService service_;
    vyntest::TempDir dir_;
};

// A wrapper whose object cannot be built: its worker learns of the failure
// from the creation's call and destroys it at once.
class CFailingWrapper : public CVQQtGuiThreadSafeTpl<QWidget> {
protected:
    HRESULT BuildObject() override { return E_OUTOFMEMORY; }
};

void Click(QAbstractButton* button) {
    QTimer::singleShot(0, button, &QAbstractButton::click);
}

// Each question a worker asks through a wrapper it destroys as soon as the
// answer is back, answered while the GUI thread is held at the call's end.
TEST_F(HandOverTest, AWorkerDestroysItsWrapperWhileTheGuiThreadFinishesTheCall) {
    struct Case {
        const char* name;
        std::function<void()> ask;            // on the worker
        std::function<void(QWidget*)> answer; // on the GUI thread
    };
    QString chosen;
    const Case cases[] = {
        {"failed creation",
         [] {
             CFailingWrapper wrapper;
             EXPECT_EQ(wrapper.Create(), E_OUTOFMEMORY);
         },
         [](QWidget*) {}},
        {"message box",
         [] { EXPECT_EQ(MessageBoxThreadSafe(nullptr, L"Open it?", L"Question", 0x24), kIdYes); },
         [](QWidget* modal) {
             if (auto* box = qobject_cast<QMessageBox*>(modal))
                 Click(box->button(QMessageBox::Yes));
         }},
        {"status box", [] { ShowHResultMessage(E_DENIED, nullptr, 0x11008F, L"", 0); },
         [](QWidget* modal) {
             if (auto* box = qobject_cast<QMessageBox*>(modal))
                 Click(box->button(QMessageBox::Ok));
         }},
        {"file dialog",
         [&] {
             const QString caption = QStringLiteral("Pick");
             const QStringList filters = {QStringLiteral("All (*)")};
             const QString folder = QString::fromStdString(dir_.path());
             QString path;
             EXPECT_EQ(
                 GetOpenFileNameGuiThreadSafe(nullptr, &caption, &filters, &folder, nullptr, &path),
                 S_OK);
             chosen = path;
         },
         [&](QWidget* modal) {
             auto* dialog = qobject_cast<QFileDialog*>(modal);
             auto* edit = dialog ? dialog->findChild<QLineEdit*>("fileNameEdit") : nullptr;
             if (edit == nullptr)
                 return;
             edit->setText(QString::fromStdString(dir_.file("picked.txt")));
             QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
         }},
    };
    dir_.write("picked.txt", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoldAtCallEnd hold;
        ModalResponder responder(c.answer);
        widgetstest::OnWorker([&] {
            c.ask();
            hold.Release();
        });
        EXPECT_GE(hold.holds(), 1);
        EXPECT_EQ(hold.gone(), 0);
        // The GUI thread goes on with its loop after the worker's wrapper went.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_TRUE(chosen.endsWith("picked.txt")) << chosen.toStdString();
}

// The engine opens a container on a worker and asks for the password through
// the open prompt, whose last reference it releases right after the answer.
TEST_F(HandOverTest, TheOpenPromptReleasedRightAfterItsAnswerOnAWorker) {
    ASSERT_EQ(InitContainerApi(), S_OK);
    struct Api {
        ~Api() { ReleaseContainerApi(); }
    } api;
    vyntest::ScriptedKfsUser user;
    user.addWrappings =
        vyntest::ScriptedKfsUser::GenerateKeyWithPassword(L"bob", L"Correct horse 9!");
    const std::string path = dir_.file("figures.vyn");
    ContainerHandle handle = nullptr;
    ASSERT_EQ(CreateContainerHandle(Wide(path).c_str(), 0, nullptr, &handle), S_OK);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    RegisterGuiUserInteraction();
    // Cancelled first: once the password has opened it, the session asks no more.
    for (const bool right : {false, true}) {
        SCOPED_TRACE(right ? "the right password" : "cancelled");
        HoldAtCallEnd hold;
        int prompts = 0;
        ModalResponder responder([&](QWidget* modal) {
            auto* wnd = qobject_cast<COpenWnd*>(modal);
            if (wnd == nullptr)
                return;
            ++prompts;
            auto* buttons = wnd->findChild<QDialogButtonBox*>("ValidationBB");
            if (right) {
                wnd->findChild<QToolButton*>("PasswordTB")->click();
                wnd->findChild<QComboBox*>("LoginCB")->setCurrentText("bob");
                wnd->findChild<QLineEdit*>("PaswordLE")->setText("Correct horse 9!");
                Click(buttons->button(QDialogButtonBox::Ok));
            } else {
                Click(buttons->button(QDialogButtonBox::Cancel));
            }
        });
        HRESULT hr = E_FAIL;
        widgetstest::OnWorker([&] {
            hr = OpenContainerHandle(Wide(path).c_str(), kOpenInteractive | kOpenPromptAllowed,
                                     nullptr, nullptr, nullptr, nullptr, &handle);
            hold.Release();
        });
        EXPECT_EQ(prompts, 1);
        EXPECT_GE(hold.holds(), 1);
        EXPECT_EQ(hold.gone(), 0);
        if (right) {
            ASSERT_EQ(hr, S_OK);
            EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        } else {
            EXPECT_EQ(hr, E_CANCEL);
        }
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace
