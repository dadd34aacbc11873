// The wizard framework on a wizard of the tests' own (page order, button
// rows, results, the page-table allocation), the five wizards' page tables
// row by row, and the runner from a real worker thread.
#include <QApplication>
#include <QLabel>
#include <QMetaType>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/status.h"
#include "tests/support/modal_responder.h"
#include "tests/wizards/wizard_fixture.h"
#include "wizards/WPgChangeAutoKey.h"
#include "wizards/WPgGenPaf.h"
#include "wizards/WPgIntro.h"
#include "wizards/WPgKeyFile.h"
#include "wizards/WPgKeyType.h"
#include "wizards/WPgNewPwd.h"
#include "wizards/WPgOtaEnterPwd.h"
#include "wizards/WPgReplacePwd.h"
#include "wizards/WPgSosEnterPwd.h"
#include "wizards/WPgSosNewPwd.h"
#include "wizards/WPgTokenP11.h"
#include "wizards/WizReplaceRsaKey.h"
#include "wizards/WizSosHelp.h"
#include "wizards/WizardPageTables.h"
#include "wizards/WizardRunner.h"
#include "wizards/WizardTpl.h"

using wizardtest::ButtonRow;
using wizardtest::Click;
using wizardtest::WhenShown;

namespace {

// Counts every CTestPage constructed over the whole run. Tests read it before and after a step, so
// FailedTableAllocationCreatesNoPage can show that no factory ran when the table allocation
// failed.
std::atomic<int> g_pagesMade{0};
// Rises in the CTestPage constructor and falls in its destructor.
// InitResolvesOptionsAndCreatesAPagePerFactory expects it to be four higher while the holder
// lives, one for each of the four entries of kTestPages with a factory. It must be back to its old
// value once the holder is gone.
std::atomic<int> g_pagesAlive{0};

// The record each test page holds as m_datas, reached from a test through CTestWizard::Datas and
// GetDatas. The two counters show how often the framework called initializePage and cleanupPage.
// The flags let a test make a page refuse Next or end the wizard.
class TestDatas {
public:
    virtual ~TestDatas() {}
    // Incremented by each initializePage call. NavigationAndButtonRows expects 2 for page 103,
    // which is reached twice.
    int initialised = 0;
    // Incremented by each cleanupPage call. Back cleans the page being left, so Back from 101
    // leaves 1 here.
    int cleaned = 0;
    bool refuse = false;      // validatePage refuses
    HRESULT endOnInit = S_OK; // initializePage ends the wizard with this status
    // When true, initializePage calls EndWizard with endOnInit.
    // PageEndingTheWizardAsItIsInitialised sets this for the start page and for a later page.
    bool endsOnInit = false;
};

// A minimal page built on the intro page's title strings, which is why page(100)->title() reads
// "Welcome". It counts itself in the two globals and routes each hook through its TestDatas
// record.
class CTestPage : public CVQWizardPageTpl<TestDatas, kWPgIntroTitle, kWPgIntroSubtitle>,
                  public virtual CVQInternalComRootTpl<CTestPage> {
public:
    // Gives the page COM reference counting and exposes iVQWizPage through the interface map. The
    // page factory returns the page through that interface.
    VQ_COM_ROOT_IUNKNOWN(CTestPage)
    VQ_INTERFACE_MAP_BEGIN(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQWizPage)
    VQ_INTERFACE_MAP_END()

    CTestPage() {
        ++g_pagesMade;
        ++g_pagesAlive;
    }
    ~CTestPage() override { --g_pagesAlive; }
    // The page gets a single label in a vertical layout. Both are parented to the page, so Qt
    // deletes them with it.
    HRESULT BuildPage() override {
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel(QStringLiteral("page"), this));
        return S_OK;
    }
    // Each initialisation is counted before the optional EndWizard call. The count therefore stays
    // 1 even for a page that ends the wizard, which is what PageEndingTheWizardAsItIsInitialised
    // checks.
    void initializePage() override {
        ++m_datas.initialised;
        if (m_datas.endsOnInit)
            EndWizard(m_datas.endOnInit);
    }
    void cleanupPage() override { ++m_datas.cleaned; }
    // A refusal keeps the wizard on its current page. NextStaysOnVisitedOrMissingPages shows that
    // in that case GetNextPage is not asked.
    bool validatePage() override { return !m_datas.refuse; }
    using CVQWizardPageTpl::EndWizard;
};

// Has the factory signature that VQWizPageEntry takes. CreateWizPage builds a CTestPage and hands
// it back through page as iVQWizPage.
HRESULT CreateTestPage(iVQWizPage** page) {
    return CreateWizPage<CTestPage>(page);
}

// 100 asks the wizard; 101 goes to the following entry; 102 names 103; 103 is
// final; 104 has no page.
const VQWizPageEntry kTestPages[] = {
    {100, CreateTestPage, nullptr, kWizNextAsk, kWizOptAuto},
    {101, CreateTestPage, nullptr, kWizNextFollowing, kWizOptAutoNext},
    {102, CreateTestPage, nullptr, 103, kWizOptAutoNext},
    {103, CreateTestPage, nullptr, 103, kWizOptBack | kWizOptFinal},
    {104, nullptr, nullptr, 104, kWizOptBack | kWizOptFinal},
};

// A sheet over kTestPages whose hooks are steered by public fields. nextFrom100 answers
// GetNextPage, endResult is OnEnd's status, and failInitFor makes OnPageInit fail for one id. The
// asked and ended fields record what the framework called, so tests can check both navigation and
// ending.
class CTestWizard : public CVQWizardSheetTpl<CTestWizard, 0, kWPgIntroTitle, 0>,
                    public virtual CVQInternalComRootTpl<CTestWizard> {
public:
    VQ_COM_ROOT_IUNKNOWN(CTestWizard)
    VQ_INTERFACE_MAP_BEGIN(iVQWizSheet)
    VQ_INTERFACE_ENTRY(iVQWizSheet)
    VQ_INTERFACE_MAP_END()

    HRESULT GetPageTable() override { return BuildWizPageTable(kTestPages, 5, &m_pages, &m_count); }
    // Called for the entry that asks, 100 in this table. Each call appends the current id, so
    // NavigationAndButtonRows can expect exactly {100, 100} after two Next presses from 100.
    int32_t GetNextPage(int32_t current) override {
        asked.push_back(current);
        return nextFrom100;
    }
    // Counts each call and returns endResult. Finish returns that status from Run, so S_FALSE
    // comes back unchanged in FinishGivesOnEndStatus. An error passed to a page's EndWizard is
    // returned instead, although OnEnd still runs.
    HRESULT OnEnd() override {
        ++ended;
        return endResult;
    }
    // failInitFor starts at 0, which no entry uses, so no page fails unless a test sets an id.
    HRESULT OnPageInit(int32_t id) override { return id == failInitFor ? E_FAIL : S_OK; }

    // Returns null for an unknown id and for an entry without a page object, such as 104.
    // Otherwise it casts the page's record back to TestDatas.
    TestDatas* Datas(int32_t id) {
        VQWizPageEntry* entry = FindEntry(id);
        return entry != nullptr && entry->page != nullptr
                   ? static_cast<TestDatas*>(entry->page->GetDatas())
                   : nullptr;
    }
    // Options and HasPageObject dereference FindEntry directly, so callers pass only ids present
    // in kTestPages.
    int32_t Options(int32_t id) { return FindEntry(id)->options; }
    bool HasPageObject(int32_t id) { return FindEntry(id)->page != nullptr; }

    // With the default of 101, Next on 100 goes to 101, and ButtonRow then shows "BN-C" for that
    // page.
    int32_t nextFrom100 = 101;
    int32_t failInitFor = 0;
    HRESULT endResult = S_OK;
    int ended = 0;
    std::vector<int32_t> asked;
};

// The wizard as a runner's slot holds it: one reference, released after
// ReleasePages.
struct WizardHolder {
    // Holds the single reference from CreateInstance. wizard is the same object seen as
    // CTestWizard, so tests can set its fields.
    ComRef<iVQWizSheet> sheet;
    CTestWizard* wizard = nullptr;
    // A failed CreateInstance is reported as a test failure rather than thrown. dynamic_cast on a
    // null pointer yields null, so wizard is then null too.
    WizardHolder() {
        void* out = nullptr;
        EXPECT_EQ(CVQInternalComRootTpl<CTestWizard>::CreateInstance(IID_iVQWizSheet, &out), S_OK);
        sheet.p = static_cast<iVQWizSheet*>(out);
        wizard = dynamic_cast<CTestWizard*>(sheet.p);
    }
    // The destructor body runs before the sheet member is destroyed, so the pages are released
    // while the sheet is still held. A holder whose creation failed skips the call.
    ~WizardHolder() {
        if (sheet)
            sheet->ReleasePages();
    }
};

// The fixture adds only the allocator reset.
class FrameworkTest : public wizardtest::WizardTest {
protected:
    // TearDown runs even when a test stops at a failed ASSERT. A failing allocator installed
    // mid-test therefore cannot reach the next test.
    void TearDown() override {
        SetWizPageTableAllocatorForTesting(nullptr);
        wizardtest::WizardTest::TearDown();
    }
};

// Besides the options, this checks that entry 104, which has no factory, gets no QWizardPage.
// pageIds thus lists only the four ids that have pages.
TEST_F(FrameworkTest, InitResolvesOptionsAndCreatesAPagePerFactory) {
    const int before = g_pagesAlive;
    {
        WizardHolder h;
        ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
        // 100 is the start entry and has no Back button, so its automatic options resolve to Next
        // alone.
        EXPECT_EQ(h.wizard->Options(100), kWizOptNext);
        EXPECT_EQ(h.wizard->Options(101), kWizOptBack | kWizOptNext);
        EXPECT_EQ(h.wizard->Options(102), kWizOptBack | kWizOptNext);
        EXPECT_EQ(h.wizard->Options(103), kWizOptBack | kWizOptFinal);
        EXPECT_EQ(h.wizard->Options(104), kWizOptBack | kWizOptFinal);
        EXPECT_FALSE(h.wizard->HasPageObject(104));
        EXPECT_EQ(h.wizard->page(104), nullptr);
        EXPECT_EQ(h.wizard->pageIds(), (QList<int>{100, 101, 102, 103}));
        EXPECT_EQ(h.wizard->startId(), 100);
        EXPECT_EQ(h.wizard->nextId(), 101); // the second entry until a page is left
        EXPECT_TRUE(h.wizard->page(103)->isFinalPage());
        EXPECT_FALSE(h.wizard->page(102)->isFinalPage());
        EXPECT_EQ(h.wizard->page(100)->title(), QStringLiteral("Welcome"));
        EXPECT_EQ(h.wizard->windowTitle(), QStringLiteral("Welcome"));
        EXPECT_EQ(h.wizard->wizardStyle(), QWizard::ModernStyle);
        // Four of the five entries have factories, so four pages exist while the holder lives.
        EXPECT_EQ(g_pagesAlive, before + 4);
    }
    EXPECT_EQ(g_pagesAlive, before); // ReleasePages and the last release free them all
}

// The automatic values and the start entry's Back bit.
TEST(WizardOptions, Resolution) {
    // Each case gives the raw options, whether the entry is the start and whether it is the last,
    // and the value expected after resolution. The automatic values depend on position.
    // kWizOptAutoNext on the last entry adds kWizOptLastEntry. Explicit values pass unchanged,
    // except that the start entry drops the Back bit, as the row with 5 shows.
    const struct {
        int32_t options;
        bool start, last;
        int32_t expected;
    } cases[] = {
        {kWizOptAuto, true, false, kWizOptNext},
        {kWizOptAuto, false, false, kWizOptBack | kWizOptNext},
        {kWizOptAuto, false, true, kWizOptBack | kWizOptFinal},
        {kWizOptAuto, true, true, kWizOptFinal},
        {kWizOptAutoNext, true, false, kWizOptNext},
        {kWizOptAutoNext, false, false, kWizOptBack | kWizOptNext},
        {kWizOptAutoNext, false, true, kWizOptBack | kWizOptNext | kWizOptLastEntry},
        {5, true, false, kWizOptFinal},
        {5, false, true, 5},
        {3, false, false, 3},
    };
    // Each failure message names its case, since one loop covers ten rows.
    for (const auto& c : cases)
        EXPECT_EQ(ResolveWizPageOptions(c.options, c.start, c.last), c.expected)
            << c.options << " start " << c.start << " last " << c.last;
    // kWizOptLastEntry puts Finish where Next would otherwise stand. Even with no bits set, the
    // row keeps the leading stretch and Cancel.
    EXPECT_EQ(WizButtonLayout(kWizOptBack | kWizOptLastEntry),
              (QList<QWizard::WizardButton>{QWizard::Stretch, QWizard::BackButton,
                                            QWizard::FinishButton, QWizard::CancelButton}));
    EXPECT_EQ(WizButtonLayout(0),
              (QList<QWizard::WizardButton>{QWizard::Stretch, QWizard::CancelButton}));
}

// First, middle and final rows; Back restores the row of the page returned to
// and Next afterwards asks the wizard again; Finish gives OnEnd's status.
TEST_F(FrameworkTest, NavigationAndButtonRows) {
    WizardHolder h;
    CTestWizard* w = h.wizard;
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    // An error code distinct from every framework status, so the value Run returns can only have
    // come from OnEnd.
    w->endResult = static_cast<HRESULT>(0x80070005);
    std::vector<std::pair<int, std::string>> seen;
    // The script runs once the wizard is shown. Each note records the current id and the ButtonRow
    // string, whose letters stand for Back, Next, Finish and Cancel in that order, with a dash for
    // a button not shown.
    WhenShown(w, [&] {
        auto note = [&] { seen.emplace_back(w->currentId(), ButtonRow(w)); };
        note();
        Click(w, QWizard::NextButton); // 100 asks: 101
        note();
        Click(w, QWizard::BackButton);
        note();
        // Changing the answer after Back shows it is not cached: the next press from 100 asks
        // again and lands on 102.
        w->nextFrom100 = 102; // the choice changed
        Click(w, QWizard::NextButton);
        note();
        // 102's next id is fixed at 103, so this press does not add to asked.
        Click(w, QWizard::NextButton); // 102 names 103
        note();
        Click(w, QWizard::BackButton);
        note();
        Click(w, QWizard::NextButton);
        Click(w, QWizard::FinishButton);
    });
    // Finish from 103 ends the wizard with OnEnd's status, and OnEnd runs exactly once.
    EXPECT_EQ(w->Run(), static_cast<HRESULT>(0x80070005));
    EXPECT_EQ(w->ended, 1);
    const std::vector<std::pair<int, std::string>> expected = {
        {100, "-N-C"}, {101, "BN-C"}, {100, "-N-C"}, {102, "BN-C"}, {103, "B-FC"}, {102, "BN-C"}};
    EXPECT_EQ(seen, expected);
    // Only the two presses made from 100 asked the wizard. The moves 102 to 103 used the fixed
    // next id.
    EXPECT_EQ(w->asked, (std::vector<int32_t>{100, 100}));
    // Back cleans the page left; Next initialises a page each time it is reached.
    EXPECT_EQ(w->Datas(101)->cleaned, 1);
    EXPECT_EQ(w->Datas(103)->cleaned, 1);
    // 103 was reached twice. 102 was initialised only once, because Back from 103 returns to 102
    // without initialising it again.
    EXPECT_EQ(w->Datas(103)->initialised, 2);
    EXPECT_EQ(w->Datas(102)->initialised, 1);
}

// A next page id naming a visited page, or one without a page, keeps the
// user on the current page; a page that refuses keeps him there too.
TEST_F(FrameworkTest, NextStaysOnVisitedOrMissingPages) {
    // 100 is the page already shown and 104 is an entry without a page; either answer must leave
    // the wizard on 100.
    for (int32_t target : {100, 104}) {
        WizardHolder h;
        CTestWizard* w = h.wizard;
        ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
        w->nextFrom100 = target;
        int after = 0;
        int afterRefusal = 0;
        WhenShown(w, [&] {
            Click(w, QWizard::NextButton);
            after = w->currentId();
            // The second press has a valid answer, so only the refusal set on the next line can
            // keep the wizard on 100.
            w->nextFrom100 = 101;
            w->Datas(100)->refuse = true;
            Click(w, QWizard::NextButton);
            afterRefusal = w->currentId();
            Click(w, QWizard::CancelButton);
        });
        EXPECT_EQ(w->Run(), E_CANCEL);
        EXPECT_EQ(after, 100) << target;
        EXPECT_EQ(afterRefusal, 100);
        EXPECT_EQ(w->asked.size(), 1u); // the refused press asked nothing
    }
}

// Cancel on every page gives E_CANCEL and never runs OnEnd.
TEST_F(FrameworkTest, CancelOnAnyPage) {
    // With nextFrom100 set to 102, zero, one and two presses cancel on 100, 102 and 103 in turn.
    for (int steps = 0; steps < 3; ++steps) {
        WizardHolder h;
        CTestWizard* w = h.wizard;
        ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
        w->nextFrom100 = 102;
        WhenShown(w, [&] {
            for (int i = 0; i < steps; ++i)
                Click(w, QWizard::NextButton);
            Click(w, QWizard::CancelButton);
        });
        EXPECT_EQ(w->Run(), E_CANCEL) << steps;
        // Cancel never reaches OnEnd, whatever page it comes from.
        EXPECT_EQ(w->ended, 0);
    }
}

// A page ending the wizard with an error: OnEnd runs, the error stays.
TEST_F(FrameworkTest, EndWizardErrorSurvivesOnEnd) {
    WizardHolder h;
    CTestWizard* w = h.wizard;
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    WhenShown(w, [&] {
        Click(w, QWizard::NextButton);
        // The page ends the wizard from outside its own hooks after it has been shown, while
        // endResult is still S_OK.
        static_cast<CTestPage*>(w->page(101))->EndWizard(static_cast<HRESULT>(0x8007054F));
    });
    // The page's error wins over OnEnd's S_OK, yet OnEnd still runs.
    EXPECT_EQ(w->Run(), static_cast<HRESULT>(0x8007054F));
    EXPECT_EQ(w->ended, 1);
}

// A page that ends the wizard from its initializePage: the start page does so
// while exec() is still showing the dialog, before its modal loop runs. The
// wizard must close all the same, with the result a later page gets. A
// watchdog closes a wizard that stays open and fails the case.
TEST_F(FrameworkTest, PageEndingTheWizardAsItIsInitialised) {
    // A page that ends the wizard with a success status gives E_CANCEL and OnEnd does not run;
    // with an error status, OnEnd runs and the error is returned. Each status is tried on the
    // start page and on a page reached by Next.
    const struct {
        int32_t page;
        HRESULT status;
        HRESULT expected;
        int ended; // OnEnd calls
    } cases[] = {
        {100, static_cast<HRESULT>(0x8007054F), static_cast<HRESULT>(0x8007054F), 1},
        {100, S_OK, E_CANCEL, 0},
        {101, static_cast<HRESULT>(0x8007054F), static_cast<HRESULT>(0x8007054F), 1},
        {101, S_OK, E_CANCEL, 0},
    };
    for (const auto& c : cases) {
        WizardHolder h;
        CTestWizard* w = h.wizard;
        ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
        w->Datas(c.page)->endsOnInit = true;
        w->Datas(c.page)->endOnInit = c.status;
        // For page 100 the wizard ends from its first initializePage with no script; for 101 a
        // single Next reaches it.
        if (c.page != 100)
            WhenShown(w, [&] { Click(w, QWizard::NextButton); });
        bool stuck = false;
        QTimer watchdog;
        watchdog.setSingleShot(true);
        // The lambda runs only if Run has not returned within five seconds. It rejects the dialog
        // so the loop cannot hang, and marks the case as failed.
        QObject::connect(&watchdog, &QTimer::timeout, w, [&] {
            stuck = true;
            w->reject();
        });
        watchdog.start(5000);
        const HRESULT hr = w->Run();
        watchdog.stop();
        // ASSERT leaves the test at the first stuck case, since later cases would share the same
        // event loop.
        ASSERT_FALSE(stuck) << "the wizard stayed open after page " << c.page << " ended it";
        EXPECT_EQ(hr, c.expected) << c.page << " " << c.status;
        EXPECT_EQ(w->ended, c.ended) << c.page << " " << c.status;
        // The page that ended the wizard is not initialised a second time while the wizard closes.
        EXPECT_EQ(w->Datas(c.page)->initialised, 1) << c.page;
        EXPECT_FALSE(w->isVisible()) << c.page;
    }
}

// Finish with OnEnd's success.
TEST_F(FrameworkTest, FinishGivesOnEndStatus) {
    WizardHolder h;
    CTestWizard* w = h.wizard;
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    w->nextFrom100 = 102;
    // S_FALSE is a success code other than S_OK, so this shows Run hands back OnEnd's status
    // exactly as given.
    w->endResult = S_FALSE;
    WhenShown(w, [&] {
        Click(w, QWizard::NextButton);
        Click(w, QWizard::NextButton);
        Click(w, QWizard::FinishButton);
    });
    EXPECT_EQ(w->Run(), S_FALSE);
}

// A page whose OnPageInit fails is shown as it was: its own initializePage
// does not run and the button row stays that of the page left.
TEST_F(FrameworkTest, FailedOnPageInitLeavesThePageAlone) {
    WizardHolder h;
    CTestWizard* w = h.wizard;
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    // OnPageInit fails for 101, so the press moves the current id to 101 but the page's hooks are
    // not run.
    w->failInitFor = 101;
    std::string row;
    int current = 0;
    WhenShown(w, [&] {
        Click(w, QWizard::NextButton);
        current = w->currentId();
        row = ButtonRow(w);
        Click(w, QWizard::CancelButton);
    });
    EXPECT_EQ(w->Run(), E_CANCEL);
    EXPECT_EQ(current, 101);
    EXPECT_EQ(w->Datas(101)->initialised, 0);
    // The row is still the start page's "-N-C" rather than the "BN-C" that 101 would show.
    EXPECT_EQ(row, "-N-C");
}

// SetPageOption changes the shown row at once.
TEST_F(FrameworkTest, SetPageOptionRebuildsTheRow) {
    WizardHolder h;
    CTestWizard* w = h.wizard;
    ASSERT_EQ(h.sheet->Init(nullptr, nullptr), S_OK);
    std::string row;
    WhenShown(w, [&] {
        Click(w, QWizard::NextButton);
        // Called while 101 is on screen. The shown row must change without any navigation.
        h.sheet->SetPageOption(101, kWizOptBack);
        row = ButtonRow(w);
        Click(w, QWizard::CancelButton);
    });
    EXPECT_EQ(w->Run(), E_CANCEL);
    // kWizOptBack alone gives Back and Cancel. GetPageOption returns the stored value as given,
    // with no further resolution.
    EXPECT_EQ(row, "B--C");
    EXPECT_EQ(h.sheet->GetPageOption(101), kWizOptBack);
}

// Returns null for every size, so a table builder sees its allocation fail.
void* FailingAlloc(size_t) {
    return nullptr;
}

// With allocation failing, Init returns E_OUTOFMEMORY before any factory runs, and the sheet adds
// no QWizardPage.
TEST_F(FrameworkTest, FailedTableAllocationCreatesNoPage) {
    SetWizPageTableAllocatorForTesting(FailingAlloc);
    const int made = g_pagesMade;
    WizardHolder h;
    EXPECT_EQ(h.sheet->Init(nullptr, nullptr), E_OUTOFMEMORY);
    EXPECT_EQ(g_pagesMade, made);
    EXPECT_TRUE(h.wizard->pageIds().isEmpty());
}

// ---- the five wizards' tables ----

enum Factory {
    // The order must match the factories array in FiveWizardTablesRowByRow, which row.factory
    // indexes. kNone maps to the null factory of an entry without a page.
    kNone,
    kIntro,
    kKeyType,
    kNewPwd,
    kReplacePwd,
    kSosMode,
    kSosPwd,
    kOtaPwd,
    kSosNewPwd,
    kKeyFile,
    kToken,
    kReplaceRsaKey,
    kChangeAutoKey,
    kGenPaf
};

// One entry as a build function must return it, followed by the options Init leaves in the sheet's
// copy.
struct Row {
    int32_t id;
    Factory factory;
    int32_t next;
    int32_t options;
    int32_t resolved; // after Init; unchanged for an entry without a page
};

// Holds a name for traces, the wizard's build function, its fixed table (the built copy must match
// it byte for byte), and the rows expected in order.
struct Table {
    const char* name;
    HRESULT (*build)(VQWizPageEntry**, uint32_t*);
    const VQWizPageEntry* fixed;
    std::vector<Row> rows;
};

// A function-local static, built on first use and shared by both table tests.
const std::vector<Table>& Tables() {
    static const std::vector<Table> tables = {
        {"CWizGenPaf",
         BuildWizGenPafPageTable,
         kWizGenPafPages,
         {{200, kIntro, -2, -1, 2},
          {201, kKeyType, -2, -1, 3},
          {202, kNewPwd, 211, -2, 3},
          {203, kKeyFile, 211, -2, 3},
          {204, kToken, 211, -2, 3},
          {211, kGenPaf, 211, 5, 5}}},
        {"CWizAutoKey",
         BuildWizAutoKeyPageTable,
         kWizAutoKeyPages,
         {{200, kIntro, -2, -1, 2},
          {201, kKeyType, -2, -1, 3},
          {202, kNewPwd, 220, -2, 3},
          {203, kKeyFile, 220, -2, 3},
          {204, kToken, 220, -2, 3},
          {220, kIntro, 220, 5, 5}}},
        {"CWizSosHelp",
         BuildWizSosHelpPageTable,
         kWizSosHelpPages,
         {{200, kIntro, 0, -1, 2},
          {218, kSosMode, -2, -1, 3},
          {216, kSosPwd, -2, -2, 3},
          {215, kOtaPwd, -2, -2, 3},
          {217, kSosNewPwd, 0, -2, 3},
          {201, kIntro, 201, 5, 5}}},
        {"CWizReplaceAutoKey",
         BuildWizReplaceAutoKeyPageTable,
         kWizReplaceAutoKeyPages,
         {{200, kIntro, -2, -1, 2},
          {201, kKeyType, -2, -1, 3},
          {202, kNewPwd, -2, -2, 3},
          {206, kReplacePwd, -2, -2, 3},
          {203, kKeyFile, -2, -2, 3},
          {204, kToken, -2, -2, 3},
          {210, kNone, 210, 5, 5},
          {601, kChangeAutoKey, 601, 5, 5}}},
        {"CWizardReplaceRSAKey",
         BuildWizardReplaceRSAKeyPageTable,
         kWizardReplaceRSAKeyPages,
         {{200, kIntro, 0, -1, 2},
          {201, kKeyType, -2, -1, 3},
          {203, kKeyFile, 205, -2, 3},
          {204, kToken, 205, -2, 3},
          {205, kReplaceRsaKey, 0, 5, 5}}},
    };
    return tables;
}

// Selects which table CTableWizard::GetPageTable builds. It is set for each table in
// FiveWizardTablesUnderTheSheet and reset at its end.
const Table* g_table = nullptr;

// A sheet that builds whatever table g_table names, so each wizard's table can be run under the
// sheet template without that wizard's own next-page logic.
class CTableWizard : public CVQWizardSheetTpl<CTableWizard, 0, kWPgIntroTitle, 0>,
                     public virtual CVQInternalComRootTpl<CTableWizard> {
public:
    VQ_COM_ROOT_IUNKNOWN(CTableWizard)
    VQ_INTERFACE_MAP_BEGIN(iVQWizSheet)
    VQ_INTERFACE_ENTRY(iVQWizSheet)
    VQ_INTERFACE_MAP_END()

    HRESULT GetPageTable() override { return g_table->build(&m_pages, &m_count); }
    // 200 leads to 201, 201 to the last entry.
    int32_t GetNextPage(int32_t current) override {
        // From 201, Next jumps straight to the table's final entry, so three presses cover the
        // first, middle and final rows.
        return current == 200 ? 201 : m_pages[m_count - 1].pageId;
    }
    // Exposes the sheet's table after Init, so the options resolved in place can be compared with
    // Row::resolved.
    const VQWizPageEntry* Entries(uint32_t* count) const {
        *count = m_count;
        return m_pages;
    }
};

// Each build function's output is checked against the expected rows and the fixed table, then the
// build is repeated with allocation failing.
TEST_F(FrameworkTest, FiveWizardTablesRowByRow) {
    for (const Table& table : Tables()) {
        SCOPED_TRACE(table.name);
        VQWizPageEntry* built = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(table.build(&built, &count), S_OK);
        ASSERT_EQ(count, table.rows.size());
        for (uint32_t i = 0; i < count; ++i) {
            const Row& row = table.rows[i];
            const VQWizPageEntry& entry = built[i];
            SCOPED_TRACE(row.id);
            EXPECT_EQ(entry.pageId, row.id);
            EXPECT_EQ(entry.nextPageId, row.next);
            EXPECT_EQ(entry.options, row.options);
            // A freshly built table carries no page objects; pages exist only after a sheet's
            // Init.
            EXPECT_EQ(entry.page, nullptr);
            const VQWizPageFactory factories[] = {nullptr,
                                                  CreateIntroPage,
                                                  CreateKeyTypePage,
                                                  CreateNewPwdPage,
                                                  CreateReplacePwdPage,
                                                  CreateSosSelectModePage,
                                                  CreateSosEnterPwdPage,
                                                  CreateOtaEnterPwdPage,
                                                  CreateSosNewPwdPage,
                                                  CreateKeyFilePage,
                                                  CreateTokenPage,
                                                  CreateReplaceRsaKeyPage,
                                                  CreateChangeAutoKeyPage,
                                                  CreateGenPafPage};
            const VQWizPageFactory expected = factories[row.factory];
            EXPECT_EQ(entry.factory, expected);
            // The byte comparison shows the built table is a copy of the wizard's fixed table,
            // entry by entry.
            EXPECT_EQ(memcmp(&entry, &table.fixed[i], sizeof entry), 0);
        }
        // The table is freed with free. built is then reused as the out-parameter of the failing
        // build, which must set it back to null.
        free(built);

        // The same table failing its allocation.
        SetWizPageTableAllocatorForTesting(FailingAlloc);
        EXPECT_EQ(table.build(&built, &count), E_OUTOFMEMORY);
        EXPECT_EQ(built, nullptr);
        // The allocator is restored before the next table, so only this one build fails.
        SetWizPageTableAllocatorForTesting(nullptr);
    }
}

// Each table under the sheet template: the pages that exist, their options
// after Init, and where the rows of first, middle and final page show.
TEST_F(FrameworkTest, FiveWizardTablesUnderTheSheet) {
    for (const Table& table : Tables()) {
        SCOPED_TRACE(table.name);
        g_table = &table;
        void* out = nullptr;
        ASSERT_EQ(CVQInternalComRootTpl<CTableWizard>::CreateInstance(IID_iVQWizSheet, &out), S_OK);
        ComRef<iVQWizSheet> sheet(static_cast<iVQWizSheet*>(out));
        auto* w = dynamic_cast<CTableWizard*>(sheet.p);
        // Init builds the table through g_table, resolves each entry's options and creates a page
        // for each factory.
        ASSERT_EQ(sheet->Init(nullptr, nullptr), S_OK);
        uint32_t count = 0;
        const VQWizPageEntry* entries = w->Entries(&count);
        for (uint32_t i = 0; i < count; ++i) {
            const Row& row = table.rows[i];
            SCOPED_TRACE(row.id);
            EXPECT_EQ(entries[i].options, row.resolved);
            // page returns null for an entry whose factory is kNone, so the switch expects null
            // there.
            QWizardPage* page = w->page(row.id);
            switch (row.factory) {
            case kNone:
                EXPECT_EQ(page, nullptr);
                break;
            case kIntro:
                EXPECT_NE(dynamic_cast<VQUI_WPG_WPgIntroImpl*>(page), nullptr);
                break;
            case kKeyType:
                EXPECT_NE(dynamic_cast<VQUI_WPG_KeyTypeImpl*>(page), nullptr);
                break;
            case kNewPwd:
                EXPECT_NE(dynamic_cast<CWPgNewPwdImpl*>(page), nullptr);
                break;
            case kReplacePwd:
                EXPECT_NE(dynamic_cast<CWPgReplacePwdImpl*>(page), nullptr);
                break;
            case kSosMode:
                EXPECT_NE(dynamic_cast<CWpgSosSelectMode*>(page), nullptr);
                break;
            case kSosPwd:
                EXPECT_NE(dynamic_cast<CWPgSosEnterPwd*>(page), nullptr);
                break;
            case kOtaPwd:
                EXPECT_NE(dynamic_cast<CWPgOtaEnterPwd*>(page), nullptr);
                break;
            case kSosNewPwd:
                EXPECT_NE(dynamic_cast<CWPgSosNewPwd*>(page), nullptr);
                break;
            case kKeyFile:
                EXPECT_NE(dynamic_cast<VQUI_WPG_KeyFileImpl*>(page), nullptr);
                break;
            case kToken:
                EXPECT_NE(dynamic_cast<CWPgTokenP11Impl*>(page), nullptr);
                break;
            case kReplaceRsaKey:
                EXPECT_NE(dynamic_cast<VQUI_WPG_ReplaceRSAKeyImpl*>(page), nullptr);
                break;
            case kChangeAutoKey:
                EXPECT_NE(dynamic_cast<CWPgChangeAutoKeyImpl*>(page), nullptr);
                break;
            case kGenPaf:
                EXPECT_NE(dynamic_cast<CWPgGenPafImpl*>(page), nullptr);
                break;
            }
        }
        // The pages this tree has: the intro, then the key-type page where the
        // table has one, then the last entry when it has a page.
        // The creation page of the personal-access-file wizard, reached with
        // no key in its record, ends the wizard with E_INTERNAL.
        const bool endsWithoutKey = table.rows.back().factory == kGenPaf;
        // Records up to three (id, row) pairs. The script stops early once the wizard has closed.
        std::vector<std::pair<int, std::string>> seen;
        WhenShown(w, [&] {
            for (int i = 0; i < 3; ++i) {
                seen.emplace_back(w->currentId(), ButtonRow(w));
                // A page that ended the wizard on reaching it leaves nothing more to click, and
                // Cancel is skipped.
                if (!w->isVisible())
                    return;
                Click(w, QWizard::NextButton);
            }
            Click(w, QWizard::CancelButton);
        });
        // The last pages of the RSA key replacement and of the change of
        // personal access show what their wizards put in their records;
        // reached with this test's empty records, they end the wizard.
        const bool lastEndsWizard = table.rows.back().factory == kReplaceRsaKey ||
                                    table.rows.back().factory == kChangeAutoKey;
        EXPECT_EQ(w->Run(), lastEndsWizard   ? E_UNEXPECTED
                            : endsWithoutKey ? E_INTERNAL
                                             : E_CANCEL);
        // The pages are released before the sheet reference goes out of scope, in the same order
        // WizardHolder uses.
        sheet->ReleasePages();
        ASSERT_FALSE(seen.empty());
        // Every table starts on 200 with the start row, whatever it holds later.
        EXPECT_EQ(seen[0], (std::pair<int, std::string>{200, "-N-C"}));
        // Tables with a key-type page at 201 follow 200 to 201 to the final entry. The others stop
        // earlier, as the branches below check.
        const bool hasKeyType = table.rows[1].factory == kKeyType;
        const bool lastHasPage = table.rows.back().factory != kNone;
        if (hasKeyType) {
            EXPECT_EQ(seen[1], (std::pair<int, std::string>{201, "BN-C"}));
            if (lastEndsWizard || endsWithoutKey) // closed: no current page, no buttons
                EXPECT_EQ(seen[2], (std::pair<int, std::string>{-1, "----"}));
            else if (lastHasPage)
                EXPECT_EQ(seen[2], (std::pair<int, std::string>{table.rows.back().id, "B-FC"}));
            else
                EXPECT_EQ(seen[2].first, 201); // a next id without a page is ignored
        } else if (table.rows[1].factory == kNone) {
            // The following entry has no page, so Next stays on 200.
            EXPECT_EQ(seen[1].first, 200); // the following entry has no page yet
        } else {
            // The rescue wizard's mode page, with both ways off by the
            // default policy, keeps the user.
            EXPECT_EQ(seen[1], (std::pair<int, std::string>{table.rows[1].id, "BN-C"}));
            // The mode page keeps the user, so the third press also leaves the wizard on it.
            EXPECT_EQ(seen[2].first, table.rows[1].id);
        }
    }
    // Reset so no later code builds a table from a pointer into this loop.
    g_table = nullptr;
}

// ---- the runner ----

struct Unregistered {};

// The object whose slots the runner calls by name. onGuiThread is atomic because the slot writes
// it on the GUI thread while RunTestWizard may read it on a worker.
class CTestWizGuiThreadSafe : public QObject {
    Q_OBJECT

public:
    std::atomic<bool> onGuiThread{false};

public slots:
    // Builds and runs its own wizard. With nextFrom100 at 102 the responder's two Nexts reach 103.
    // The endResult value gives a recognisable status, so runs from the GUI thread and from a
    // worker can be compared.
    void on_ShowTestWizard(int finish, HRESULT* phrOut) {
        onGuiThread = QThread::currentThread() == QApplication::instance()->thread();
        WizardHolder h;
        HRESULT hr = h.sheet->Init(nullptr, nullptr);
        h.wizard->nextFrom100 = 102;
        h.wizard->endResult = static_cast<HRESULT>(0x00000007);
        if (SUCCEEDED(hr))
            hr = h.wizard->Run();
        (void)finish;
        *phrOut = hr;
    }
    // Has a parameter type that is never registered with Qt, for the refusal check in
    // RunnerTypeNamesAreRegistered.
    void on_Unregistered(Unregistered* value, HRESULT* phrOut) {
        (void)value;
        *phrOut = S_OK;
    }
};

// Set by FinishWizard just before Finish. The worker reads it as soon as the runner returns, to
// show the call waited for the wizard.
std::atomic<bool> g_closed{false};

// On the GUI thread, calls the slot directly. Elsewhere, calls it by name through
// InvokeWizardSlotBlocking with Q_ARG arguments. A failed invocation returns its own status and
// leaves guiThread untouched.
HRESULT RunTestWizard(bool* guiThread) {
    CTestWizGuiThreadSafe object;
    // Starts as E_UNEXPECTED, so a slot that never ran cannot pass for a finished wizard.
    HRESULT result = E_UNEXPECTED;
    int finish = 1;
    if (WizIsGuiThread()) {
        object.on_ShowTestWizard(finish, &result);
    } else {
        const HRESULT hr = InvokeWizardSlotBlocking(&object, "on_ShowTestWizard",
                                                    {Q_ARG(int, finish), Q_ARG(HRESULT*, &result)});
        if (FAILED(hr))
            return hr;
    }
    *guiThread = object.onGuiThread;
    return result;
}

// Drives every wizard that appears to Finish through 100, 102, 103.
void FinishWizard(QWidget* modal) {
    // Modals other than a QWizard are left alone. For a wizard, the two Nexts go from 100 to 102
    // (nextFrom100 is 102) and then to 103, where Finish is shown.
    auto* w = qobject_cast<QWizard*>(modal);
    if (w == nullptr)
        return;
    Click(w, QWizard::NextButton);
    Click(w, QWizard::NextButton);
    // Set before the click, because Finish ends the modal loop and the worker may read the flag as
    // soon as the runner returns.
    g_closed = true;
    Click(w, QWizard::FinishButton);
}

// The same wizard is run first from the GUI thread and then from a worker, and the two must give
// the same status.
TEST_F(FrameworkTest, RunnerFromWorkerWaitsForTheWizard) {
    vyntest::ModalResponder responder(FinishWizard);
    bool gui = false;
    g_closed = false;
    // On the GUI thread the slot is called directly, so it must report the GUI thread and return
    // the endResult value.
    const HRESULT onGui = RunTestWizard(&gui);
    EXPECT_TRUE(gui);
    EXPECT_TRUE(g_closed);
    EXPECT_EQ(onGui, static_cast<HRESULT>(7));

    g_closed = false;
    HRESULT onWorker = E_FAIL;
    bool closedAtReturn = false;
    bool workerGui = false;
    widgetstest::OnWorker([&] {
        onWorker = RunTestWizard(&workerGui);
        // Read immediately after RunTestWizard returns. True shows the blocking call did not
        // return before Finish.
        closedAtReturn = g_closed;
    });
    EXPECT_EQ(onWorker, onGui);
    EXPECT_TRUE(closedAtReturn);
    EXPECT_TRUE(workerGui); // the slot ran on the GUI thread
    // One modal for each of the two runs.
    EXPECT_EQ(responder.seen(), 2);
}

TEST_F(FrameworkTest, RunnerTypeNamesAreRegistered) {
    // Every name in kWizardRunnerTypeNames must resolve to a known Qt type after registration.
    RegisterWizardMetaTypes();
    for (size_t i = 0; i < kWizardRunnerTypeNameCount; ++i)
        EXPECT_NE(QMetaType::type(kWizardRunnerTypeNames[i]), QMetaType::UnknownType)
            << kWizardRunnerTypeNames[i];
    // Two spellings of the same type resolve to the same id, since Qt normalises the name before
    // the lookup.
    EXPECT_EQ(QMetaType::type("WCHAR const *"), QMetaType::type("const WCHAR*"));

    // An argument under a name Qt does not know is refused before the call.
    HRESULT result = E_UNEXPECTED;
    // Starts as S_OK, so the E_UNEXPECTED checked below can only come from
    // InvokeWizardSlotBlocking.
    HRESULT invoked = S_OK;
    // Unregistered is never given to Qt's type system, so its Q_ARG names a type Qt cannot queue.
    Unregistered value;
    CTestWizGuiThreadSafe object;
    widgetstest::OnWorker([&] {
        invoked = InvokeWizardSlotBlocking(
            &object, "on_Unregistered", {Q_ARG(Unregistered*, &value), Q_ARG(HRESULT*, &result)});
    });
    EXPECT_EQ(invoked, E_UNEXPECTED);
    // result keeps its starting value, which shows the refusal came before the call.
    EXPECT_EQ(result, E_UNEXPECTED); // the slot never ran
    // On the GUI thread the runner calls the slot itself.
    EXPECT_EQ(InvokeWizardSlotBlocking(&object, "on_Unregistered", {Q_ARG(HRESULT*, &result)}),
              E_UNEXPECTED);
}

} // namespace

#include "framework_test.moc"
