/*
 * Gives the wizard tests one shared application and the helpers they use. EnsureApp tries once to
 * start a private X server and, if it starts, points DISPLAY and the platform variable at it
 * before the widget fixture's application is created. WizardTest builds the catalogue over the
 * source resources and a settings override for each test, and drops them in the reverse order. The
 * free helpers either observe a wizard (button row, readability, key count, catalogue text) or
 * drive it. WhenShown and OnWizard both hold a script back until the modal loop runs: the first
 * with a zero-delay timer, the second by polling the active modal window.
 */
#include "tests/wizards/wizard_fixture.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/support/accessibility.h"
#include "tests/support/xvfb.h"

namespace wizardtest {

void EnsureApp() {
    // A static holder, not a leaked one: its destructor stops the server when
    // the program ends.
    static vyntest::XvfbServer server;
    // The lambda runs only on the first call, so the environment is set before
    // widgetstest::EnsureApp creates the application. If the server does not start, this code
    // leaves both variables unset.
    static const bool started = [] {
        std::string why;
        if (server.Start(vyntest::XvfbServer::Options(), &why)) {
            setenv("DISPLAY", server.display().c_str(), 1);
            setenv("VYN_TEST_QPA", "xcb", 1);
            return true;
        }
        fprintf(stderr, "no X server (%s): the wizards run on the offscreen platform\n",
                why.c_str());
        return false;
    }();
    (void)started;
    // This runs on every call, after the server has had its one chance to start.
    widgetstest::EnsureApp();
}

void WizardTest::SetUp() {
    EnsureApp();
    catalogue_ = std::make_unique<widgetstest::CatalogueOver>(VYN_SOURCE_DIR "/resources");
    settings_ = std::make_unique<vyntest::ScopedSettingsOverride>();
    // An ASSERT in SetUp keeps the test body from running when the override did not take.
    ASSERT_EQ(settings_->status(), S_OK);
}

void WizardTest::TearDown() {
    // Teardown runs in the reverse order of SetUp.
    settings_.reset();
    catalogue_.reset();
}

std::string ButtonRow(QWizard* wizard) {
    std::string row;
    const QWizard::WizardButton buttons[] = {QWizard::BackButton, QWizard::NextButton,
                                             QWizard::FinishButton, QWizard::CancelButton};
    // letters[i] pairs with buttons[i]. A page showing only Next and Cancel gives "-N-C"; a null
    // button also gives '-'.
    const char letters[] = "BNFC";
    for (int i = 0; i < 4; ++i) {
        QAbstractButton* button = wizard->button(buttons[i]);
        row += button != nullptr && button->isVisible() ? letters[i] : '-';
    }
    return row;
}

void ExpectReadable(QWizard* wizard, std::vector<int>* read) {
    // The trace is opened before the check so a failure names the page. The id is recorded even
    // when the check fails.
    SCOPED_TRACE("page " + std::to_string(wizard->currentId()));
    EXPECT_EQ(vyntest::UnreadableWidgets(wizard), std::vector<std::string>{});
    if (read != nullptr)
        read->push_back(wizard->currentId());
}

void WhenShown(QWizard* wizard, std::function<void()> script) {
    // The zero-delay timer fires only once an event loop runs, which is the wizard's exec. Using
    // the wizard as the context object drops the call if the wizard is destroyed first.
    QTimer::singleShot(0, wizard, std::move(script));
}

void Click(QWizard* wizard, QWizard::WizardButton which) {
    QAbstractButton* button = wizard->button(which);
    // ASSERT_NE returns from this helper only, not from the calling test.
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
}

OnWizard::OnWizard(std::function<void(QWizard*)> script) : script_(std::move(script)) {
    // The lambda captures this, so the holder must outlive the wizard it waits for. Ticks before a
    // wizard is modal do nothing. The timer is stopped and done_ set before the script runs, so
    // the script runs at most once.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        auto* wizard = qobject_cast<QWizard*>(QApplication::activeModalWidget());
        if (wizard == nullptr || done_)
            return;
        done_ = true;
        timer_.stop();
        script_(wizard);
    });
    timer_.start(10);
}

const std::vector<std::string> kEndCertificate = {"-addext", "basicConstraints=critical,CA:FALSE",
                                                  "-addext",
                                                  "keyUsage=digitalSignature,keyEncipherment"};

uint32_t KeyCount(IVQCA* service) {
    KeyInfoRecord* records = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(service->EnumKeys(&records, &count), S_OK);
    // Only the count is kept; the records are freed at once.
    FreeKeyInfoArray(records, count);
    return count;
}

QString Catalogue(uint32_t id) {
    QString text;
    // The load status is ignored; an unknown id gives whatever text the loader left, empty if
    // untouched.
    LoadResQString(id, &text);
    return text;
}

} // namespace wizardtest
