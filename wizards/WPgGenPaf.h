// The creation page of the personal-access-file wizard (page 211): it shows
// where the personal access file will be written and with which key, and the
// first Finish creates the file through the personal access, proves that it
// opens with that key, and keeps the page with Finish as its only button; the
// second Finish ends the wizard. A failure removes what was written and ends
// the wizard with its status.
//
// Creation state: 0 not started, 1 creating, 2 created. State 1 refuses
// every Finish (the event loop runs once while it lasts, so that the
// "creating" text shows); state 2 accepts, and the wizard can then only be
// finished.
#pragma once

#include <QObject>

#include <cstdint>

#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "wizards/WizardTpl.h"

class CVQUI_WPG_GenPaf_Datas {
public:
    CVQUI_WPG_GenPaf_Datas() = default;
    // Releases the service and frees the path; the key is not the record's.
    virtual ~CVQUI_WPG_GenPaf_Datas();
    CVQUI_WPG_GenPaf_Datas(const CVQUI_WPG_GenPaf_Datas&) = delete;
    CVQUI_WPG_GenPaf_Datas& operator=(const CVQUI_WPG_GenPaf_Datas&) = delete;

    // Holds one reference on service (null releases the one held).
    void SetCryptoService(IVQCA* service);
    // Replaces the path by a copy (null clears it); E_OUTOFMEMORY keeps the old one.
    HRESULT SetPath(const WCHAR* value);

    IVQCA* cryptoService = nullptr; // one reference held
    KEY_HANDLE keyHandle = 0;       // the chosen key, owned by the page that made it
    CountedString path = nullptr;   // in: the proposed path (null: the default one); out: written
};

enum : uint32_t {
    kWPgGenPafTitle = 393552,
    kWPgGenPafSubtitle = 393553,
    kWPgGenPafKeyGroup = 393554,
    kWPgGenPafFileGroup = 393555,
    kWPgGenPafReady = 393556,
    kWPgGenPafCreating = 393557,
    kWPgGenPafCreated = 393558,
    kWPgGenPafPasswordTip = 393559,
    kWPgGenPafFinish = 393566,
};
enum : int {
    kResFormWPgGenPaf = 139,
    kResImageAccessFiles24 = 189, // 24 x 24 tiles
    kAccessFileTile = 2,
};

class CWPgGenPafImpl
    : public CVQWizardPageTpl<CVQUI_WPG_GenPaf_Datas, kWPgGenPafTitle, kWPgGenPafSubtitle>,
      public virtual CVQInternalComRootTpl<CWPgGenPafImpl> {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(CWPgGenPafImpl)
    VQ_INTERFACE_MAP_BEGIN(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQWizPage)
    VQ_INTERFACE_MAP_END()

    HRESULT BuildPage() override;
    void initializePage() override;
    bool validatePage() override;

    uint32_t CreationState() const { return m_state; }

private:
    HRESULT ShowSummary();
    // Creates and proves the file; *written gets the path written (also on a
    // failed proof, so that the caller can remove it).
    HRESULT Create(CountedString* written);
    void SetButtonsEnabled(bool enabled);

    uint32_t m_state = 0;
};

HRESULT CreateGenPafPage(iVQWizPage** page);
