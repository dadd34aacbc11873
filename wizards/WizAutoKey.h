// The personal-key wizard: the user chooses the key that becomes his personal
// key (a new password, a key in a key file, a key on a token); the page of
// that kind opens the key in the crypto service, and Finish records it as the
// personal key in the user's store through the personal key object. Which
// kinds are offered follows the machine policies; the whole wizard needs the
// personal key mode to be allowed.
//
// Pages: 200 introduction, 201 key kind, 202 new password, 203 key file,
// 204 token, 220 conclusion. The key opened by a page stays in that page's
// record until Finish takes it; the runner then hands it to the caller or
// closes it, and the pages close whatever else they opened when they die.
#pragma once

#include <QObject>

#include <cstdint>

#include "crypto/servicerecords.h"
#include "personal/UserAccess.h"
#include "pki/certapi.h"
#include "runtime/comroot.h"
#include "runtime/types.h"
#include "wizards/WizardTpl.h"

enum : uint32_t {
    kWizAutoKeyTitle = 393401,
    kWizAutoKeyHeading = 393402,
    kWizAutoKeySubheading = 393403,
    kWizAutoKeyIntroText = 393404,
    kWizAutoKeyConclusion = 393405,      // %ls: the chosen key, named as one of these
    kWizAutoKeyNewPassword = 393986,     // a password key, named by its kind
    kWizAutoKeyKeyFileKeyNamed = 393410, // %ls: the key's certificate subject
    kWizAutoKeyTokenKeyNamed = 393411,   // %ls: the key's certificate subject
};

// The runner's block, on the runner's stack for one run.
struct WizAutoKeyParams {
    IVQCA* service;         // the caller's; not referenced by the block
    uint32_t keyWanted;     // 1: the caller takes the key
    KEY_HANDLE key;         // out, when wanted
    const WCHAR* introText; // the caller's, may be null
};

class CVQUI_WPG_CWPgIntro_Datas;
class CVQUI_WPG_KeyType_Datas;
class CVQUI_WPG_NewPwd_Datas;
class CVQUI_WPG_KeyFile_Datas;
class CVQUI_WPG_TokenP11_Datas;

class CWizAutoKey : public CVQWizardSheetTpl<CWizAutoKey, 0, kWizAutoKeyTitle, 0>,
                    public virtual CVQInternalComRootTpl<CWizAutoKey> {
public:
    VQ_COM_ROOT_IUNKNOWN(CWizAutoKey)
    VQ_INTERFACE_MAP_BEGIN(iVQWizSheet)
    VQ_INTERFACE_ENTRY(iVQWizSheet)
    VQ_INTERFACE_MAP_END()

    ~CWizAutoKey() override;

    HRESULT GetPageTable() override;
    HRESULT OnInitDone() override;
    int32_t GetNextPage(int32_t currentPageId) override;
    HRESULT OnPageInit(int32_t pageId) override;
    HRESULT OnEnd() override;

    // For tests: what the policies left.
    uint32_t KindFixed() const { return m_kindFixed; }
    uint32_t KeyKind() const { return m_keyKind; }

private:
    WizAutoKeyParams* Params() const { return static_cast<WizAutoKeyParams*>(m_params); }
    void FetchDatas();
    uint32_t ChosenKind() const;
    // The key of the page of the chosen kind (0: none), and the address of
    // the record field that holds it.
    KEY_HANDLE* ChosenKeyField() const;
    HRESULT PrepareConclusion();

    iCertApi* m_conclusionCert = nullptr;
    uint32_t m_kindFixed = 0;
    uint32_t m_keyKind = 0;
    CVQUI_WPG_CWPgIntro_Datas* m_intro = nullptr;
    CVQUI_WPG_KeyType_Datas* m_keyType = nullptr;
    CVQUI_WPG_NewPwd_Datas* m_newPwd = nullptr;
    CVQUI_WPG_KeyFile_Datas* m_keyFile = nullptr;
    CVQUI_WPG_TokenP11_Datas* m_token = nullptr;
    CVQUI_WPG_CWPgIntro_Datas* m_end = nullptr;
};

// The runner's body; see ShowWizAutoKey.
class CWizAutoKeyGuiThreadSafe : public QObject {
    Q_OBJECT

public slots:
    void on_ShowWizAutoKey(const VQUI_Settings* pcUI, IVQCA* pIVQCA, KEY_HANDLE* phKa,
                           const WCHAR* pcwzIntroText, HRESULT* phrOut);
};

// Runs the personal-key wizard modally, from any thread (the settings are
// not used: the wizard has no parent). 0 on success: with both a service and
// key, *key is the new personal key, open in the service, for the caller to
// close; otherwise the wizard closed it. E_VQ_VQUA_PERSONAL_KEY_MODE_DISABLED
// when the personal key mode is not allowed, E_VQ_NO_ACCESS_MODE_AVAILABLE
// when no kind of key is, E_CANCEL when the user cancelled; the wizard shows
// no error box of its own.
HRESULT ShowWizAutoKey(const VQUI_Settings* settings, IVQCA* service, KEY_HANDLE* key,
                       const WCHAR* introText);

// Makes this wizard (with its own introduction text) the one the personal
// key object runs when no certificate settles the user's key
// (PersonalKeyCreationHooks::ShowWizAutoKey).
void RegisterPersonalKeyWizard();
