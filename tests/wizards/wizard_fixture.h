// What the wizard tests share: the application on a private X server (or on
// the offscreen platform when none starts), the shipped catalogue over the
// source tree's resources, and the settings override, for every test; the
// scripted-window helpers and the observations many tests make.
#pragma once

#include <QAbstractButton>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <QWizard>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "container/kfsuser.h"
#include "crypto/servicerecords.h"
#include "tests/support/crypto_service.h"
#include "tests/support/modal_responder.h"
#include "tests/support/settings_override.h"
#include "tests/support/startup.h"
#include "tests/widgets/gui_fixture.h"

namespace wizardtest {

// Starts the X server once per program, then the application.
void EnsureApp();

class WizardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<widgetstest::CatalogueOver> catalogue_;
    std::unique_ptr<vyntest::ScopedSettingsOverride> settings_;
};

// Which of Back, Next, Finish and Cancel the wizard shows, as "BNFC" with
// '-' for a hidden button.
std::string ButtonRow(QWizard* wizard);

// The wizard's current page as a screen reader finds it: every field,
// button, box and list named and no description in markup (checked, with the
// page's id in the failure); the id is added to *read when given, so that a
// walk can say which pages it read.
void ExpectReadable(QWizard* wizard, std::vector<int>* read = nullptr);

// Runs `script` on the GUI thread as soon as the wizard's modal loop runs.
void WhenShown(QWizard* wizard, std::function<void()> script);

// Clicks the wizard's button with QTest.
void Click(QWizard* wizard, QWizard::WizardButton which);

// Runs `script` once on the wizard a runner shows, as soon as it is the
// active modal window (polled every 10 ms while the holder lives).
class OnWizard {
public:
    explicit OnWizard(std::function<void(QWizard*)> script);
    bool ran() const { return done_; }

private:
    std::function<void(QWizard*)> script_;
    QTimer timer_;
    bool done_ = false;
};

// The extensions of a user's certificate (openssl makes a CA certificate
// without them).
extern const std::vector<std::string> kEndCertificate;

// Starts the system with the test options and these personal services
// (*started), then a crypto service (*service).
// (Inline: only the programs that start the system link the start-up.)
inline ::testing::AssertionResult
StartWithPersonal(const KfsPersonalServices* personal,
                  std::unique_ptr<vyntest::StartedVyn>* started,
                  std::unique_ptr<vyntest::CryptoService>* service) {
    VynStartOptions options = vyntest::StartedVyn::TestOptions();
    options.personalServices = personal;
    started->reset(new vyntest::StartedVyn(options));
    if ((*started)->status() != S_OK)
        return ::testing::AssertionFailure() << "start: 0x" << std::hex << (*started)->status();
    service->reset(new vyntest::CryptoService);
    if ((*service)->status() != S_OK)
        return ::testing::AssertionFailure()
               << "crypto service: 0x" << std::hex << (*service)->status();
    return ::testing::AssertionSuccess();
}

// The number of keys the service holds open.
uint32_t KeyCount(IVQCA* service);

// The catalogue text of an id.
QString Catalogue(uint32_t id);

// The child of the wizard's current page named name (null without one).
template <class T> T* ChildOf(QWizard* wizard, const char* name) {
    return wizard->currentPage()->findChild<T*>(QString::fromLatin1(name));
}

// The (caption, text) of every message box, each answered with OK.
struct Boxes {
    std::vector<std::pair<QString, QString>> seen;
    vyntest::ModalResponder responder{[this](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr)
            return; // the wizard itself
        seen.emplace_back(box->windowTitle(), box->text());
        box->button(QMessageBox::Ok)->click();
    }};
    // Whether a box with these catalogue texts was seen.
    bool Saw(uint32_t captionId, uint32_t textId) const {
        for (const auto& box : seen)
            if (box.first == Catalogue(captionId) && box.second == Catalogue(textId))
                return true;
        return false;
    }
};

} // namespace wizardtest
