// The progress dialog: when it appears and how long it stays, on a clock the
// test drives (no real waiting); its bar, size label and cancel paths; a
// report beyond the total taken as the total.
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <memory>

#include <gtest/gtest.h>

#include "browser/ProgressBar.h"
#include "runtime/status.h"
#include "tests/browser/fileops_fixture.h"

namespace browsertest {
namespace {

// Notes the clock's time when the dialog is shown and hidden.
class Watch : public QObject {
public:
    explicit Watch(FakeClock* clock) : clock_(clock) {}
    long long shownAt = -1, hiddenAt = -1;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show && shownAt < 0)
            shownAt = clock_->now();
        if (event->type() == QEvent::Hide && shownAt >= 0 && hiddenAt < 0)
            hiddenAt = clock_->now();
        return false;
    }

private:
    FakeClock* clock_;
};

class ProgressDialog : public ContainerTest {
protected:
    void SetUp() override {
        ContainerTest::SetUp();
        window_ = std::make_unique<QWidget>();
        window_->resize(400, 300);
        window_->show();
    }
    void TearDown() override {
        window_.reset();
        ContainerTest::TearDown();
    }
    std::unique_ptr<CProgressBar> Started(uint64_t total) {
        auto dialog = std::make_unique<CProgressBar>();
        const ProgressBarParams params = {window_.get(), window_.get(), kProgressBarWindowModal};
        EXPECT_EQ(dialog->Start(&params, total), S_OK);
        return dialog;
    }
    QProgressBar* Bar(CProgressBar* dialog) {
        return dialog->findChild<QProgressBar*>("ProgressBar");
    }
    std::unique_ptr<QWidget> window_;
    FakeClock clock_;
};

TEST_F(ProgressDialog, ShortJobsNeverShowItAndShownOnesStayTwoSeconds) {
    struct Case {
        int jobMs;
        bool shown;
    };
    for (const Case& c : {Case{1000, false}, Case{1600, true}}) {
        SCOPED_TRACE(c.jobMs);
        const long long start = clock_.now();
        Watch watch(&clock_);
        {
            auto dialog = Started(100);
            dialog->installEventFilter(&watch);
            ASSERT_EQ(dialog->Update(1114211, L"item", 100, 10), S_OK);
            clock_.Advance(c.jobMs);
            EXPECT_EQ(dialog->isVisible(), c.shown);
        } // the job ends: the dialog goes
        if (!c.shown) {
            EXPECT_EQ(watch.shownAt, -1);
            EXPECT_EQ(clock_.now() - start, c.jobMs); // no waiting
        } else {
            EXPECT_EQ(watch.shownAt - start, 1500);
            EXPECT_GE(watch.hiddenAt - start, 3500);
            EXPECT_LT(watch.hiddenAt - start, 3500 + 200);
        }
    }
}

TEST_F(ProgressDialog, BarLabelsAndValuesBeyondTheTotal) {
    auto dialog = Started(200);
    QProgressBar* bar = Bar(dialog.get());
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->maximum(), 1000);
    auto* size = dialog->findChild<QLabel*>("SizeLabel");
    auto* source = dialog->findChild<QLabel*>("SrcLabel");
    ASSERT_TRUE(size && source);

    ASSERT_EQ(dialog->Update(1114211, L"<b>first</b>", 100, 50), S_OK);
    EXPECT_EQ(bar->value(), 250);
    EXPECT_EQ(source->text(), "<b>first</b>");
    EXPECT_FALSE(size->isHidden());
    EXPECT_FALSE(size->text().isEmpty());
    ASSERT_EQ(dialog->Update(1114211, L"first", 100, 100), S_OK);
    ASSERT_EQ(dialog->ItemDone(), S_OK);
    // The next item adds to the finished part; a 0-byte item hides the size.
    ASSERT_EQ(dialog->Update(1114212, L"empty", 0, 0), S_OK);
    EXPECT_TRUE(size->isHidden());
    EXPECT_EQ(bar->value(), 500);
    ASSERT_EQ(dialog->Update(1114212, L"second", 100, 60), S_OK);
    EXPECT_FALSE(size->isHidden());
    EXPECT_EQ(bar->value(), 800);
    // A source that grew since it was measured: the bar stops at its end and
    // the transfer goes on.
    ASSERT_EQ(dialog->Update(1114212, L"second", 100, 150), S_OK);
    EXPECT_EQ(bar->value(), 1000);

    // A total of 0 is a busy indicator.
    auto busy = Started(0);
    ASSERT_EQ(Bar(busy.get())->maximum(), 0);
    ASSERT_EQ(busy->Update(1114213, L"x", 5, 5), S_OK);
    EXPECT_EQ(Bar(busy.get())->value(), 0);
}

TEST_F(ProgressDialog, CancelAndTheCloseButtonStopAtTheNextReport) {
    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(way);
        auto dialog = Started(100);
        ASSERT_EQ(dialog->Update(1114211, L"item", 100, 1), S_OK);
        clock_.Advance(1500);
        ASSERT_TRUE(dialog->isVisible());
        if (way == 0) {
            auto* buttons = dialog->findChild<QDialogButtonBox*>("CancelPB");
            ASSERT_NE(buttons, nullptr);
            buttons->button(QDialogButtonBox::Cancel)->click();
        } else {
            dialog->close();
        }
        // The window stays until the operation notices.
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->Update(1114211, L"item", 100, 2), E_CANCEL);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(dialog->Update(1114211, L"item", 100, 3), E_CANCEL);
    }
}

} // namespace
} // namespace browsertest
