// The introduction page: a header banner and one text that the wizard
// prepares in the page's record. Every wizard shows it first (page id 200);
// some also close with it under another id, showing a text the wizard writes
// into the record just before the page is reached.
#pragma once

#include <QObject>

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/types.h"
#include "wizards/WizardTpl.h"

class CVQUI_WPG_CWPgIntro_Datas {
public:
    CVQUI_WPG_CWPgIntro_Datas() = default;
    virtual ~CVQUI_WPG_CWPgIntro_Datas() { free(text); }
    CVQUI_WPG_CWPgIntro_Datas(const CVQUI_WPG_CWPgIntro_Datas&) = delete;
    CVQUI_WPG_CWPgIntro_Datas& operator=(const CVQUI_WPG_CWPgIntro_Datas&) = delete;

    // Replaces the text by a copy (null clears it); E_OUTOFMEMORY leaves the
    // old text.
    HRESULT SetText(const WCHAR* value);

    WCHAR* text = nullptr;   // heap (malloc), owned
    uint32_t titleId = 0;    // 0 keeps the page's default title
    uint32_t subtitleId = 0; // 0 keeps the page's default subtitle
};

enum : uint32_t {
    kWPgIntroTitle = 393398,
    kWPgIntroSubtitle = 393399,
};
enum : int {
    kResFormWPgIntro = 138,
    kResImageWizardHeader = 83,
    kResImageWizardHeaderFiller = 85,
};

class VQUI_WPG_WPgIntroImpl
    : public CVQWizardPageTpl<CVQUI_WPG_CWPgIntro_Datas, kWPgIntroTitle, kWPgIntroSubtitle>,
      public virtual CVQInternalComRootTpl<VQUI_WPG_WPgIntroImpl> {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(VQUI_WPG_WPgIntroImpl)
    VQ_INTERFACE_MAP_BEGIN(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQWizPage)
    VQ_INTERFACE_MAP_END()

    HRESULT BuildPage() override;
    void initializePage() override;

private:
    HRESULT ShowText();
};

HRESULT CreateIntroPage(iVQWizPage** page);
