// The wizard framework. Every wizard of the application is a modal QWizard
// made of two templates:
//
// - CVQWizardSheetTpl<T, icon id, title id, b>, the window: it owns a table
//   of page entries (page id, factory, page object, next page id, options),
//   creates every page through its factory in Init, decides where Next leads
//   and sets each page's button row from that page's options. The concrete
//   wizard T derives from it, adds CVQInternalComRootTpl<T> as a virtual base
//   and overrides the hooks it needs (GetPageTable at least).
// - CVQWizardPageTpl<Datas, title id, subtitle id>, one page: it embeds the
//   page's data record, through which the wizard hands input in and reads
//   the result out, registers itself with the sheet and takes its title and
//   subtitle from the catalogue.
//
// Sheet and pages reach each other only through iVQWizSheet and iVQWizPage,
// so one page class serves several wizards, even twice in one wizard under
// two page ids. The wizard alone decides the page order: no page overrides
// QWizardPage::nextId.
//
// References: the table holds one on each page; each page holds one on the
// sheet from its Init until it is destroyed. ReleasePages breaks that cycle,
// after which the runner's release of the sheet is the last one. A page is
// deleted when its last reference goes even though the wizard still lists
// it: the wizard is always released right after ReleasePages, on the same
// thread and without an event loop in between, and never shows a page again.
//
// Everything here runs on the GUI thread.
#pragma once

#include <QCoreApplication>
#include <QIcon>
#include <QList>
#include <QMetaObject>
#include <QPushButton>
#include <QString>
#include <QWizard>
#include <QWizardPage>

#include <cstdint>
#include <cstdlib>

#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/comroot.h"
#include "runtime/status.h"
#include "runtime/types.h"
#include "widgets/QtUIHelpers.h"

struct iVQWizPage;

struct iVQWizSheet : public virtual IUnknown {
    ~iVQWizSheet() override {}
    // Prepares and populates the wizard; params stays the caller's and is
    // kept for the hooks.
    virtual HRESULT Init(QWidget* parent, void* params) = 0;
    // Releases every entry's page and empties the table.
    virtual void ReleasePages() = 0;
    // Closes the wizard (rejects it) with the status as its result. Called
    // before the dialog shows (from the start page's initializePage), the
    // rejection happens as soon as the wizard's modal loop runs.
    virtual void EndWizard(HRESULT status) = 0;
    // The entry's options; an id outside the table is a caller's error
    // (reported by the runtime checks) and reads 0.
    virtual int32_t GetPageOption(int32_t pageId) = 0;
    // Stores the options and rebuilds the button row from them at once.
    virtual void SetPageOption(int32_t pageId, int32_t options) = 0;
    virtual void AddPage(int32_t pageId, QWizardPage* page) = 0;
};

struct iVQWizPage : public virtual IUnknown {
    ~iVQWizPage() override {}
    virtual HRESULT Init(iVQWizSheet* sheet, int32_t pageId) = 0;
    // The page's embedded data record; the wizard knows its type by page id.
    virtual void* GetDatas() = 0;
};

// Makes a page and stores its iVQWizPage (one reference) in *page.
typedef HRESULT (*VQWizPageFactory)(iVQWizPage** page);

// One page of a wizard. Constant tables leave `page` null; Init fills it.
struct VQWizPageEntry {
    int32_t pageId;
    VQWizPageFactory factory; // null: the entry gets no page
    iVQWizPage* page;
    int32_t nextPageId; // kWizNextFollowing, kWizNextAsk or a page id
    int32_t options;    // a kWizOpt* bit set, or kWizOptAuto / kWizOptAutoNext
};

enum : int32_t {
    kWizOptBack = 1,
    kWizOptNext = 2,
    kWizOptFinal = 4,     // a final page: Finish
    kWizOptLastEntry = 8, // the last entry of an automatic-with-Next table: Finish
    // Back unless start; Finish on the last entry, Next elsewhere.
    kWizOptAuto = -1,
    // Back unless start; always Next, and kWizOptLastEntry on the last entry.
    kWizOptAutoNext = -2,

    kWizNextFollowing = 0, // the page of the following entry
    kWizNextAsk = -2,      // asked from the wizard's GetNextPage hook
};

// The options Init stores for an entry: the automatic values resolved, bit 0
// cleared on the start entry.
int32_t ResolveWizPageOptions(int32_t options, bool isStart, bool isLast);
// The button row of a page with these options: stretch, Back, Next, Finish,
// Cancel, each but the stretch and Cancel only when its bit asks for it.
QList<QWizard::WizardButton> WizButtonLayout(int32_t options);

// The page factory of page class Page (a CVQWizardPageTpl with its object
// root): E_INVALIDARG for a null out; the new page's iVQWizPage otherwise. A
// page that does not answer the interface is deleted again.
template <class Page> HRESULT CreateWizPage(iVQWizPage** page) {
    if (page == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<Page>::CreateInstance(IID_iVQWizPage,
                                                       reinterpret_cast<void**>(page));
}

// ---------------------------------------------------------------------------
// The sheet template. IconId is a resource id of an icon file (0: none);
// TitleId the catalogue text of the window title; B is not used.
// ---------------------------------------------------------------------------
template <class T, int IconId, uint32_t TitleId, int B>
class CVQWizardSheetTpl : public QWizard, public virtual iVQWizSheet {
public:
    CVQWizardSheetTpl() : QWizard(nullptr) {}
    ~CVQWizardSheetTpl() override { free(m_pages); }
    CVQWizardSheetTpl(const CVQWizardSheetTpl&) = delete;
    CVQWizardSheetTpl& operator=(const CVQWizardSheetTpl&) = delete;

    // ---- iVQWizSheet ----
    HRESULT Init(QWidget* parent, void* params) override {
        setWizardStyle(QWizard::ModernStyle);
        if (parent != nullptr)
            setParent(parent, windowFlags());
        QString title;
        LoadResQString(TitleId, &title);
        setWindowTitle(title);
        m_params = params;

        HRESULT hr = GetPageTable();
        if (FAILED(hr))
            return hr;
        int32_t startId = 0;
        uint32_t reserved = 0;
        hr = GetStartPage(&startId, &reserved);
        if (FAILED(hr))
            return hr;
        m_start = 0;
        if (startId != 0) {
            for (uint32_t i = 0; i < m_count; ++i) {
                if (m_pages[i].pageId == startId) {
                    m_start = static_cast<int32_t>(i);
                    break;
                }
            }
        }

        ComRef<iVQWizSheet> self;
        hr = static_cast<iVQWizSheet*>(this)->QueryInterface(IID_iVQWizSheet,
                                                             reinterpret_cast<void**>(self.out()));
        if (FAILED(hr))
            return hr;
        if (IconId != 0) {
            QIcon icon;
            if (SUCCEEDED(LoadIconFromResource(IconId, &icon)))
                setWindowIcon(icon);
        }
        for (uint32_t i = 0; i < m_count; ++i) {
            VQWizPageEntry& entry = m_pages[i];
            if (entry.factory == nullptr)
                continue;
            hr = entry.factory(&entry.page);
            if (FAILED(hr))
                return hr;
            const bool isStart = static_cast<int32_t>(i) == m_start;
            if (isStart) {
                hr = OnPageInit(entry.pageId);
                if (FAILED(hr))
                    return hr;
            }
            entry.options = ResolveWizPageOptions(entry.options, isStart, i + 1 == m_count);
            hr = entry.page->Init(self.get(), entry.pageId);
            if (FAILED(hr))
                return hr;
            if (isStart)
                setStartId(entry.pageId);
        }
        if (m_count > 1)
            m_nextPageId = m_pages[1].pageId;
        // After QWizard chose its default button for the new page.
        QObject::connect(this, &QWizard::currentIdChanged, this,
                         [this] { DefaultFinishOnFinalPage(); });
        hr = OnInitDone();
        return hr > 0 ? S_OK : hr;
    }

    void ReleasePages() override {
        for (uint32_t i = 0; m_pages != nullptr && i < m_count; ++i) {
            if (m_pages[i].page != nullptr) {
                iVQWizPage* page = m_pages[i].page;
                m_pages[i].page = nullptr;
                page->Release();
            }
        }
        m_count = 0;
    }

    void EndWizard(HRESULT status) override {
        m_status = status;
        if (isVisible()) {
            reject();
            return;
        }
        // Not shown yet: the start page is initialised inside exec(), while
        // the dialog is being shown and before its modal loop runs, so a
        // rejection now would close nothing and leave exec() waiting. Reject
        // from the loop instead (posted to the wizard itself, which Run's
        // purge of the application object's events leaves alone).
        QMetaObject::invokeMethod(
            this, [this] { reject(); }, Qt::QueuedConnection);
    }

    int32_t GetPageOption(int32_t pageId) override {
        const VQWizPageEntry* entry = FindEntry(pageId);
        VQ_RUNTIME_CHECK(entry != nullptr);
        return entry != nullptr ? entry->options : 0;
    }

    void SetPageOption(int32_t pageId, int32_t options) override {
        VQWizPageEntry* entry = FindEntry(pageId);
        VQ_RUNTIME_CHECK(entry != nullptr);
        if (entry == nullptr)
            return;
        entry->options = options;
        setButtonLayout(WizButtonLayout(options));
        DefaultFinishOnFinalPage();
    }

    void AddPage(int32_t pageId, QWizardPage* page) override {
        setPage(pageId, page);
        // QWizard chooses its default button again whenever a page's
        // completeness changes; this runs after it.
        QObject::connect(page, &QWizardPage::completeChanged, this,
                         [this] { DefaultFinishOnFinalPage(); });
    }

    // ---- hooks ----
    // Sets m_count and allocates m_pages as a copy of the wizard's table
    // (E_OUTOFMEMORY when that fails).
    virtual HRESULT GetPageTable() = 0;
    // *startPageId 0 selects the first entry. May also adjust the table
    // (SetPageFactory) and load the wizard's state; a failure stops Init.
    virtual HRESULT GetStartPage(int32_t* startPageId, uint32_t* reserved) {
        (void)startPageId;
        (void)reserved;
        return S_OK;
    }
    // After every page exists; a positive result counts as success.
    virtual HRESULT OnInitDone() { return S_OK; }
    // For entries whose next page id is kWizNextAsk. Returning a visited page
    // (or one without a page) keeps the user where he is.
    virtual int32_t GetNextPage(int32_t currentPageId) { return currentPageId; }
    // Before a page is initialised, to fill its data record; a failure
    // leaves the page as it was.
    virtual HRESULT OnPageInit(int32_t pageId) {
        (void)pageId;
        return S_OK;
    }
    // After the dialog ended; after Finish its result is the wizard's.
    virtual HRESULT OnEnd() { return S_OK; }
    // Replaces the factory of the entry with that id (nothing without one);
    // only before Init creates the pages.
    virtual void SetPageFactory(int32_t pageId, VQWizPageFactory factory) {
        VQWizPageEntry* entry = FindEntry(pageId);
        if (entry != nullptr)
            entry->factory = factory;
    }
    // Shows the wizard modally. Cancel gives E_CANCEL without OnEnd; Finish
    // gives OnEnd's status; a page's EndWizard error stays after OnEnd ran.
    virtual HRESULT Run() {
        const int result = exec();
        QCoreApplication::removePostedEvents(QCoreApplication::instance(), 0);
        if (result == QDialog::Rejected && SUCCEEDED(m_status)) {
            m_status = E_CANCEL;
            return m_status;
        }
        if (result == QDialog::Accepted)
            m_status = S_OK;
        const HRESULT end = OnEnd();
        if (SUCCEEDED(m_status))
            m_status = end;
        return m_status;
    }

    // ---- page order ----
    bool validateCurrentPage() override {
        if (!QWizard::validateCurrentPage())
            return false;
        const int32_t current = currentId();
        for (uint32_t i = 0; i < m_count; ++i) {
            const VQWizPageEntry& entry = m_pages[i];
            if (entry.pageId != current)
                continue;
            if (entry.nextPageId == kWizNextAsk)
                m_nextPageId = GetNextPage(current);
            else if (entry.nextPageId != kWizNextFollowing)
                m_nextPageId = entry.nextPageId;
            else // the last entry leads to itself: a visited page, so Next stays
                m_nextPageId = i + 1 < m_count ? m_pages[i + 1].pageId : current;
            break;
        }
        return true;
    }

    int nextId() const override { return m_nextPageId; }

    void initializePage(int id) override {
        if (FAILED(OnPageInit(id)))
            return;
        QWizard::initializePage(id);
        if (const VQWizPageEntry* entry = FindEntry(id))
            setButtonLayout(WizButtonLayout(entry->options));
    }

    void cleanupPage(int id) override {
        QWizard::cleanupPage(id);
        const QList<int> visited = visitedIds();
        if (visited.size() < 2) // the start page has no page to return to
            return;
        if (const VQWizPageEntry* entry = FindEntry(visited.at(visited.size() - 2)))
            setButtonLayout(WizButtonLayout(entry->options));
    }

protected:
    // A page that shows Finish without Next: QWizard leaves the (hidden) Next
    // button the default, as the page still names a next page; Finish is made
    // the default instead, so that Return finishes there.
    void DefaultFinishOnFinalPage() {
        const VQWizPageEntry* entry = FindEntry(currentId());
        if (entry == nullptr || (entry->options & kWizOptFinal) == 0 ||
            (entry->options & kWizOptNext) != 0)
            return;
        auto* finish = qobject_cast<QPushButton*>(button(QWizard::FinishButton));
        if (finish == nullptr)
            return;
        finish->setDefault(true);
        // A focused push button takes Return for itself.
        QWidget* focus = focusWidget();
        if (focus == nullptr || (focus != finish && qobject_cast<QPushButton*>(focus) != nullptr))
            finish->setFocus();
    }

    VQWizPageEntry* FindEntry(int32_t pageId) const {
        for (uint32_t i = 0; m_pages != nullptr && i < m_count; ++i)
            if (m_pages[i].pageId == pageId)
                return &m_pages[i];
        return nullptr;
    }

    // The record of the sheet's page pageId (null without that page).
    template <class Datas> Datas* PageDatas(int32_t pageId) const {
        const VQWizPageEntry* entry = FindEntry(pageId);
        return entry != nullptr && entry->page != nullptr
                   ? static_cast<Datas*>(entry->page->GetDatas())
                   : nullptr;
    }

    VQWizPageEntry* m_pages = nullptr; // malloc'd by GetPageTable, freed here
    uint32_t m_count = 0;
    int32_t m_start = 0;
    int32_t m_nextPageId = -1;
    void* m_params = nullptr;
    HRESULT m_status = S_OK;
};

// ---------------------------------------------------------------------------
// The page template. Datas is the page's data record (a class with a virtual
// destructor that releases what it owns).
// ---------------------------------------------------------------------------
template <class Datas, uint32_t TitleId, uint32_t SubtitleId>
class CVQWizardPageTpl : public QWizardPage, public virtual iVQWizPage {
public:
    CVQWizardPageTpl() = default;
    ~CVQWizardPageTpl() override {
        if (m_sheet != nullptr)
            m_sheet->Release();
    }
    CVQWizardPageTpl(const CVQWizardPageTpl&) = delete;
    CVQWizardPageTpl& operator=(const CVQWizardPageTpl&) = delete;

    // ---- iVQWizPage ----
    HRESULT Init(iVQWizSheet* sheet, int32_t pageId) override {
        VQ_RUNTIME_CHECK(sheet != nullptr);
        VQ_RUNTIME_CHECK(m_sheet == nullptr);
        if (sheet == nullptr)
            return E_INVALIDARG;
        sheet->AddRef();
        if (m_sheet != nullptr)
            m_sheet->Release();
        m_sheet = sheet;
        m_pageId = pageId;
        QString text;
        LoadResQString(TitleId, &text);
        setTitle(text);
        LoadResQString(SubtitleId, &text);
        setSubTitle(text);
        const HRESULT hr = BuildPage();
        if (FAILED(hr))
            return hr;
        m_sheet->AddPage(pageId, this);
        if ((m_sheet->GetPageOption(pageId) & (kWizOptFinal | kWizOptLastEntry)) != 0)
            setFinalPage(true);
        return S_OK;
    }

    void* GetDatas() override { return &m_datas; }

    // Builds the page's widgets: loads its form, finds its children,
    // connects its signals.
    virtual HRESULT BuildPage() { return S_OK; }
    // Ends the wizard with the status (see iVQWizSheet::EndWizard).
    virtual void EndWizard(HRESULT status) {
        if (m_sheet != nullptr)
            m_sheet->EndWizard(status);
    }

    // The title and subtitle a wizard chose for the page, as catalogue ids
    // (0 keeps the page's own).
    void ShowChosenHeadings(uint32_t titleId, uint32_t subtitleId) {
        QString text;
        if (titleId != 0) {
            LoadResQString(titleId, &text);
            setTitle(text);
        }
        if (subtitleId != 0) {
            LoadResQString(subtitleId, &text);
            setSubTitle(text);
        }
    }

protected:
    int32_t m_pageId = 0;
    iVQWizSheet* m_sheet = nullptr;
    Datas m_datas;
};
