// The rescue wizard: a user who can no longer use his personal access gets at
// the key of his personal access file (or of an access file the caller
// names) with a helpdesk's help, through the file's rescue access ("**SOS**").
// Two ways are offered, as DisableSosAccess allows: the rescue password the
// helpdesk dictates (page 216), or a one-time response to a ticket the wizard
// draws (page 215). A password user whose file may be written then chooses a
// new password (page 217), which replaces his access in the file.
//
// Pages: 200 introduction, 218 mode, 216 or 215, 217 when offered, 201
// conclusion. The runner ShowWizSosHelp may be called on any thread; the
// wizard always runs on the GUI thread. On success it hands out the key that
// opens the rescued file (the rescue key, or the new password's key after
// page 217) and the id of the access that key opens.
//
// Keys: every key the pages opened and the caller does not receive is closed
// when the wizard ends, Cancel and failures included.
#pragma once

#include <QObject>

#include <cstdint>

#include "crypto/servicerecords.h"
#include "personal/PersonalAccessFile.h"
#include "personal/UserAccess.h"
#include "runtime/comroot.h"
#include "runtime/types.h"
#include "wizards/WizardTpl.h"

// Rescue modes.
enum : uint32_t {
    _eSHM_None = 0,
    _eSHM_SosPwd = 1, // the rescue password dictated by the helpdesk
    _eSHM_OtaPwd = 2, // the one-time response to a ticket
};

// What the runner hands to the wizard and reads back.
struct SosHelpParams {
    IVQCA* service;              // not referenced by the block
    BOOL offerNewPassword;       // the caller allows page 217
    uint32_t keyWanted;          // 1 when the caller takes the key
    const WCHAR* accessFilePath; // null: the personal access file at its default place
    KEY_HANDLE keyHandle;        // out
    GUID accessId;               // out
};

class CVQUI_WPG_Sos_SelectMode_Datas {
public:
    virtual ~CVQUI_WPG_Sos_SelectMode_Datas() {}
    uint32_t mode = _eSHM_None;
};

enum : uint32_t {
    kWizSosHelpTitle = 393442,
    kWizSosHelpErrorCaption = 393443,
    kWizSosHelpIntroTitle = 393444,
    kWizSosHelpIntroSubtitle = 393445,
    kWizSosHelpEndTitle = 393446,
    kWizSosHelpEndSubtitle = 393447,
    kWizSosHelpIntroPassword = 393448,    // the access's label
    kWizSosHelpIntroCertificate = 393449, // the certificate's name, its end of validity
    kWizSosHelpEndNewPassword = 393451,
    kWizSosHelpEndKept = 393450,
    kWizSosHelpEndNoNewPassword = 393452,
    kWizSosHelpEndBySosPwd = 393453,
    kWizSosHelpEndByOta = 393454,
    kWizSosHelpEndSosNewPassword = 393455,
    kWizSosHelpEndOtaNewPassword = 393456,
    kWizSosHelpEndCertificate = 393457,
    kWizSosHelpEndOtaNewPassword2 = 393458,
    kWPgSosSelectModeTitle = 393567,
    kWPgSosSelectModeSubtitle = 393568,
    kWPgSosSelectModeOta = 393569,
    kWPgSosSelectModeSos = 393570,
    kWizSosHelpErrorText = 393601,
};
enum : int {
    kResIconWizSosHelp = 181,
    kResFormWPgSosSelectMode = 147,
    kResImageSosOta = 180,
    kResImageSosPassword = 183,
};

// Page 218: the choice of the way, with the helpdesk's contact data below it.
// Only the ways the policy offers are shown; one of them is preselected (the
// one-time access when the helpdesk list has contact data, else the first
// shown), and a hidden way is never accepted.
class CWpgSosSelectMode
    : public CVQWizardPageTpl<CVQUI_WPG_Sos_SelectMode_Datas, kWPgSosSelectModeTitle,
                              kWPgSosSelectModeSubtitle>,
      public virtual CVQInternalComRootTpl<CWpgSosSelectMode> {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(CWpgSosSelectMode)
    VQ_INTERFACE_MAP_BEGIN(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQWizPage)
    VQ_INTERFACE_MAP_END()

    HRESULT BuildPage() override;
    bool validatePage() override;
};

HRESULT CreateSosSelectModePage(iVQWizPage** page);

class CVQUI_WPG_CWPgIntro_Datas;
class CVQUI_WPG_Sos_EnterPwd_Datas;
class CVQUI_WPG_Ota_EnterPwd_Datas;
class CVQUI_WPG_Sos_NewPwd_Datas;

class CWizSosHelp : public CVQWizardSheetTpl<CWizSosHelp, kResIconWizSosHelp, kWizSosHelpTitle, 0>,
                    public virtual CVQInternalComRootTpl<CWizSosHelp> {

public:
    VQ_COM_ROOT_IUNKNOWN(CWizSosHelp)
    VQ_INTERFACE_MAP_BEGIN(iVQWizSheet)
    VQ_INTERFACE_ENTRY(iVQWizSheet)
    VQ_INTERFACE_MAP_END()

    ~CWizSosHelp() override;

    HRESULT GetPageTable() override;
    HRESULT GetStartPage(int32_t* startPageId, uint32_t* reserved) override;
    HRESULT OnInitDone() override;
    int32_t GetNextPage(int32_t currentPageId) override;
    HRESULT OnPageInit(int32_t pageId) override;
    HRESULT OnEnd() override;

    // For tests: the state the wizard read at its start.
    uint32_t AccessKind() const { return m_accessKind; }
    uint32_t NewPasswordFlag() const { return m_newPassword; }

private:
    SosHelpParams* Params() const { return static_cast<SosHelpParams*>(m_params); }
    HRESULT PrepareIntro();
    HRESULT PrepareConclusion();
    CVQUI_WPG_Sos_EnterPwd_Datas* ChosenRecord() const;

    iVQUserAccess* m_userAccess = nullptr;
    iVQUserAccessFile* m_userAccessFile = nullptr;
    uint32_t m_accessKind = 0;
    uint32_t m_newPassword = 0;
    CVQUI_WPG_CWPgIntro_Datas* m_intro = nullptr;
    CVQUI_WPG_Sos_SelectMode_Datas* m_mode = nullptr;
    CVQUI_WPG_Sos_EnterPwd_Datas* m_sosPwd = nullptr;
    CVQUI_WPG_Ota_EnterPwd_Datas* m_otaPwd = nullptr;
    CVQUI_WPG_Sos_NewPwd_Datas* m_newPwd = nullptr;
    CVQUI_WPG_CWPgIntro_Datas* m_end = nullptr;
};

// The runner's body; see ShowWizSosHelp.
class CWizSosHelpGuiThreadSafe : public QObject {
    Q_OBJECT

public slots:
    void on_ShowWizHelpSos(const VQUI_Settings* settings, IVQCA* service, const WCHAR* path,
                           BOOL offerNewPassword, KEY_HANDLE* key, GUID* accessId, HRESULT* result);
};

// Runs the rescue wizard modally (from any thread) over the access file at
// path (null: the personal access file). The settings' parent field holds the
// parent widget (a QWidget*, or null); flags bit 2 (4) shows failures other
// than a cancellation in an error box. E_VQ_VQUI_SOS_ACCESS_DISABLED when
// DisableSosAccess is 1, E_CANCEL when the user cancelled. On success the key
// and the access id go where asked; a key not asked for is closed.
HRESULT ShowWizSosHelp(const VQUI_Settings* settings, IVQCA* service, const WCHAR* path,
                       BOOL offerNewPassword, KEY_HANDLE* key, GUID* accessId);
