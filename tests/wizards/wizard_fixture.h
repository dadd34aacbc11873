// What the wizard tests share: the application on a private X server (or on
// the offscreen platform when none starts), the shipped catalogue over the
// source tree's resources, and the settings override, for every test.
#pragma once

#include <QAbstractButton>
#include <QTimer>
#include <QWizard>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/settings_override.h"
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

} // namespace wizardtest
