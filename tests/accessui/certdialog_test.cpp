// The certificate properties dialog on Qt's offscreen platform: its title and
// two tabs, every way of closing it answers S_OK, events posted to the
// application meanwhile are gone afterwards, bytes that are not a
// certificate give the decoder's status with no window, and the hook of the
// mandatory-access warning opens it.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QKeyEvent>
#include <QTabWidget>
#include <QTest>

#include <functional>

#include <gtest/gtest.h>

#include "accessui/CertPages.h"
#include "accessui/CertPropertiesDlg.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/accessui/certdialog_fixture.h"
#include "tests/support/modal_responder.h"
#include "widgets/MandatoryWrnDlg.h"

namespace {

using accessuitest::CertDialogTest;
using accessuitest::Text;
using vyntest::ModalResponder;

// An event type of the tests' own, posted to the application object.
const QEvent::Type kProbeEvent = static_cast<QEvent::Type>(QEvent::User + 79);

class Counter : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() == kProbeEvent)
            ++seen;
        return QObject::event(e);
    }
    int seen = 0;
};

// What the dialog looked like when the responder met it.
struct Seen {
    QString title;
    QStringList tabs;
    int dialogs = 0;
};

class CertPropertiesDialogTest : public CertDialogTest {
protected:
    // Shows the DER bytes; `close` answers the dialog once it was looked at.
    HRESULT Show(const vyntest::Bytes& der, const std::function<void(QDialog*)>& close,
                 Seen* seen) {
        ModalResponder responder([&](QWidget* modal) {
            auto* dialog = qobject_cast<QDialog*>(modal);
            if (dialog == nullptr)
                return;
            ++seen->dialogs;
            seen->title = dialog->windowTitle();
            seen->tabs.clear();
            if (auto* tabs = dialog->findChild<QTabWidget*>())
                for (int i = 0; i < tabs->count(); ++i)
                    seen->tabs << tabs->tabText(i);
            close(dialog);
        });
        CountedString encoding = CountedStringAllocBytes(der.data(), der.size());
        const HRESULT hr = ShowCertificateProperties(&encoding);
        CountedStringFree(encoding);
        return hr;
    }
};

// Titled "Certificate", the general page first and the details second;
// the OK button, Escape and the window's close all answer S_OK.
TEST_F(CertPropertiesDialogTest, EveryWayOfClosingAnswersOk) {
    const struct {
        const char* how;
        std::function<void(QDialog*)> close;
    } closings[] = {
        {"button",
         [](QDialog* d) {
             auto* box = d->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
             if (box && !box->buttons().isEmpty())
                 box->buttons().first()->click();
         }},
        {"escape", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }},
        {"window", [](QDialog* d) { d->close(); }},
    };
    for (const auto& c : closings) {
        SCOPED_TRACE(c.how);
        Seen seen;
        EXPECT_EQ(Show(Der("end"), c.close, &seen), S_OK);
        EXPECT_EQ(seen.dialogs, 1);
        EXPECT_EQ(seen.title, Text(0x40001));
        EXPECT_EQ(seen.tabs, QStringList({Text(0x40002), Text(0x40007)}));
    }
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Events posted to the application while the dialog ran are dropped when it
// closes; one posted to another object is delivered.
TEST_F(CertPropertiesDialogTest, EventsPostedToTheApplicationAreDropped) {
    // Counts the probes that reach the application object.
    class Filter : public QObject {
    public:
        bool eventFilter(QObject* target, QEvent* e) override {
            if (target == QCoreApplication::instance() && e->type() == kProbeEvent)
                ++delivered;
            return false;
        }
        int delivered = 0;
    } filter;
    QCoreApplication::instance()->installEventFilter(&filter);
    Counter other;
    Seen seen;
    EXPECT_EQ(Show(
                  Der("ca"),
                  [&](QDialog* d) {
                      QCoreApplication::postEvent(QCoreApplication::instance(),
                                                  new QEvent(kProbeEvent));
                      QCoreApplication::postEvent(&other, new QEvent(kProbeEvent));
                      d->accept();
                  },
                  &seen),
              S_OK);
    QCoreApplication::processEvents();
    QCoreApplication::instance()->removeEventFilter(&filter);
    EXPECT_EQ(seen.dialogs, 1);
    EXPECT_EQ(filter.delivered, 0);
    EXPECT_EQ(other.seen, 1);
}

// Bytes that are not a certificate: the decoder's status and no window.
TEST_F(CertPropertiesDialogTest, NotACertificateShowsNothing) {
    vyntest::Bytes der = Der("end");
    const struct {
        const char* what;
        vyntest::Bytes bytes;
    } cases[] = {
        {"text", vyntest::Bytes({'h', 'e', 'l', 'l', 'o'})},
        {"cut short", vyntest::Bytes(der.begin(), der.begin() + der.size() / 2)},
        {"a sequence of nothing", vyntest::Bytes({0x30, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        const HRESULT hr = Show(
            c.bytes, [](QDialog* d) { d->reject(); }, &seen);
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        EXPECT_EQ(seen.dialogs, 0);
    }
    Seen seen;
    EXPECT_EQ(
        Show(
            vyntest::Bytes({0x04, 0x03, 'a', 'b', 'c'}), [](QDialog* d) { d->reject(); }, &seen),
        static_cast<HRESULT>(0x807A0041));
    EXPECT_EQ(ShowCertificateProperties(nullptr), E_INVALIDARG);
}

// The mandatory-access warning's hook, once registered, opens the dialog on
// the certificate it is given.
TEST_F(CertPropertiesDialogTest, TheWarningsHookOpensTheDialog) {
    RegisterCertificatePropertiesHook();
    const CertificatePropertiesFunction show = GetCertificatePropertiesDialog();
    RegisterCertificatePropertiesDialog(nullptr);
    ASSERT_EQ(show, &ShowCertificatePropertiesOver);
    vyntest::Bytes der = Der("allkeys");
    CountedString encoding = CountedStringAllocBytes(der.data(), der.size());
    int dialogs = 0;
    {
        ModalResponder responder([&](QWidget* modal) {
            if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                ++dialogs;
                dialog->accept();
            }
        });
        EXPECT_EQ(show(nullptr, encoding), S_OK);
    }
    CountedStringFree(encoding);
    EXPECT_EQ(dialogs, 1);
}

} // namespace
