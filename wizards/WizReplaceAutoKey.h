// The change-personal-access wizard: the user replaces the key of his
// personal access by another one. The first page tells what the personal
// access is now (a password, or a certificate and its end of validity); the
// user then chooses the new key (a new password, or a replacement password
// when the current access is a password; a key in a key file; a key on a
// token), or, when a certificate for the user is known (handed in by the
// caller, or found by the user-certificate search the settings ask for), the
// wizard proposes that certificate, asks for its key and goes straight to the
// last page. The last page (601, WPgChangeAutoKey.h) shows the old and the
// new access side by side and makes the change at Finish; the wizard then
// hands the new key and, for a key file, its path to the caller.
//
// Pages: 200 introduction, 201 key kind, 202 new password, 206 replacement
// password, 203 key file, 204 token, 601 change; 210 is a final page a caller
// may supply instead of 601 (none does). Which kinds are offered follows the
// machine policies. The personal access is the user's own
// (CreateUserAccess): the personal key, or the personal access file when
// that is switched on.
#pragma once

#include <QObject>

#include <cstdint>

#include "crypto/servicerecords.h"
#include "personal/UserAccess.h"
#include "pki/certapi.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "wizards/WPgChangeAutoKey.h"
#include "wizards/WPgReplacePwd.h"
#include "wizards/WizardTpl.h"

// The DER bytes of a certificate, as a counted string.
typedef CountedString BINBSTR;

enum : uint32_t {
    kWizReplaceAutoKeySearchFailed = 393220, // warning: the search failed
    kWizReplaceAutoKeyNotUsable = 393221,    // warning: the certificate found is not usable
    kWizReplaceAutoKeyTitle = 393406,        // window title, caption of the warnings
    kWizReplaceAutoKeyHeading = 393407,      // headings without a proposed certificate
    kWizReplaceAutoKeySubheading = 393408,
    kWizReplaceAutoKeyErrorCaption = 393409,
    kWizReplaceAutoKeyPromptText = 393412,      // the open window asking for the proposed key
    kWizReplaceAutoKeyProposedHeading = 393413, // headings with a proposed certificate
    kWizReplaceAutoKeyProposedSubheading = 393414,
    kWizReplaceAutoKeyPasswordAccess = 393417,    // %ls: the label
    kWizReplaceAutoKeyCertificateAccess = 393418, // %ls name, %ls end of validity
    kWizReplaceAutoKeyIntro = 393419,             // %ls: the current access
    kWizReplaceAutoKeyIntroFound = 393420,        // %ls access, %ls name, %ls date
    kWizReplaceAutoKeyIntroHandedIn = 393421,     // the same, for a caller's certificate
    kWizReplaceAutoKeyChangeSubheading = 393422,
    kWizReplaceAutoKeyErrorText = 393601, // the status as argument
};

// Where a proposed certificate comes from.
enum : uint32_t {
    kProposedBySearch = 1,
    kProposedByCaller = 2,
};

// The caller's block; every field may be zero, the whole block may be absent.
struct VQUI_stChangePersonalAccessParams {
    uint32_t reserved[2];                       // not read
    void* callbackContext;                      // handed back to the callback
    ChangePersonalAccessCallback callback;      // told once the access was changed
    VQWizPageFactory customFinalPage;           // page 210 instead of 601; no caller has one
    WizRefusalNotification refusalNotification; // for the replacement-password page
};

// The runner's record, on the runner's stack for one run.
struct WizReplaceAutoKeyParams {
    uint32_t customFinalPage;                // 1: the block names a custom final page
    IVQCA* service;                          // the caller's; not referenced by the record
    BINBSTR newCertificate;                  // the caller's, may be null
    VQUI_stChangePersonalAccessParams block; // a copy; zeros when absent
    uint32_t keyWanted;                      // 1: the caller takes the key
    KEY_HANDLE key;                          // out, when wanted
    WCHAR* keyFilePath; // out: heap copy of the chosen key file's path, or null
};

class CVQUI_WPG_CWPgIntro_Datas;
class CVQUI_WPG_KeyType_Datas;
class CVQUI_WPG_NewPwd_Datas;
class CVQUI_WPG_ReplacePwd_Datas;
class CVQUI_WPG_KeyFile_Datas;
class CVQUI_WPG_TokenP11_Datas;

class CWizReplaceAutoKey
    : public CVQWizardSheetTpl<CWizReplaceAutoKey, 0, kWizReplaceAutoKeyTitle, 0>,
      public virtual CVQInternalComRootTpl<CWizReplaceAutoKey> {
public:
    VQ_COM_ROOT_IUNKNOWN(CWizReplaceAutoKey)
    VQ_INTERFACE_MAP_BEGIN(iVQWizSheet)
    VQ_INTERFACE_ENTRY(iVQWizSheet)
    VQ_INTERFACE_MAP_END()

    ~CWizReplaceAutoKey() override;

    HRESULT GetPageTable() override;
    HRESULT GetStartPage(int32_t* startPageId, uint32_t* reserved) override;
    HRESULT OnInitDone() override;
    int32_t GetNextPage(int32_t currentPageId) override;
    HRESULT OnPageInit(int32_t pageId) override;
    HRESULT OnEnd() override;

    // For tests: what the policies left, and the proposed certificate.
    uint32_t KindFixed() const { return m_kindFixed; }
    uint32_t KeyKind() const { return m_keyKind; }
    uint32_t ProposedOrigin() const { return m_newCertOrigin; }

private:
    WizReplaceAutoKeyParams* Params() const {
        return static_cast<WizReplaceAutoKeyParams*>(m_params);
    }
    IVQCA* Service() const { return Params() != nullptr ? Params()->service : nullptr; }
    HRESULT LoadPersonalKeyState();
    void FetchDatas();
    uint32_t ChosenKind() const;
    int32_t PageOfKind(uint32_t kind) const;
    int32_t FinalPage() const { return m_customFinalPage != 0 ? 210 : 601; }
    // The key of the page of the chosen kind, and the record field that holds it.
    KEY_HANDLE* ChosenKeyField() const;
    HRESULT OpenProposedKey();
    HRESULT PrepareIntroduction();

    uint32_t m_customFinalPage = 0;
    uint32_t m_kindFixed = 0;
    uint32_t m_keyKind = 0;
    iVQUserAccess* m_userAccess = nullptr; // one reference
    uint32_t m_currentIsPassword = 0;
    GUID m_currentId{};
    uint32_t m_newCertOrigin = 0;
    CountedString m_newCert = nullptr; // owned
    iCertApi* m_newCertObject = nullptr;
    KEY_HANDLE m_newCertKey = 0;
    CVQUI_WPG_CWPgIntro_Datas* m_intro = nullptr;
    CVQUI_WPG_NewPwd_Datas* m_newPwd = nullptr;
    CVQUI_WPG_ReplacePwd_Datas* m_replacePwd = nullptr;
    CVQUI_WPG_KeyType_Datas* m_keyType = nullptr;
    CVQUI_WPG_KeyFile_Datas* m_keyFile = nullptr;
    CVQUI_WPG_TokenP11_Datas* m_token = nullptr;
    void* m_custom = nullptr;
    _CWPgChangeAutoKey_Datas* m_change = nullptr;
};

// The runner's body; see ShowWizReplaceAutoKeyWithBlob.
class CWizReplaceAutoKeyThreadSafe : public QObject {
    Q_OBJECT

public slots:
    void on_ShowWizReplaceAutoKey(const VQUI_Settings* pcuiset, IVQCA* pIVQCA, BINBSTR bbNewCert,
                                  KEY_HANDLE* phKa,
                                  const VQUI_stChangePersonalAccessParams* pParams, WCHAR** ppwzPfx,
                                  HRESULT* phrOut);
};

// Runs the change-personal-access wizard modally, from any thread. newCert
// (may be null) is the DER of a certificate to propose as the new key. 0 on
// success: with a key out-argument, *key is the new key, open in the service,
// for the caller to close (otherwise the wizard closed it); for a key from a
// key file *keyFilePath (when asked) receives a heap copy of its path, for the
// caller to free. E_CANCEL when the user cancelled,
// E_VQ_NO_ACCESS_MODE_AVAILABLE when policy allows no kind of key. Failures
// other than E_CANCEL are shown in an error box on the settings' parent when
// the settings' flags hold 4.
HRESULT ShowWizReplaceAutoKeyWithBlob(const VQUI_Settings* settings, IVQCA* service,
                                      BINBSTR newCert, KEY_HANDLE* key,
                                      const VQUI_stChangePersonalAccessParams* params,
                                      WCHAR** keyFilePath);
// The same without a proposed certificate.
HRESULT ShowWizReplaceAutoKey(const VQUI_Settings* settings, IVQCA* service, KEY_HANDLE* key,
                              const VQUI_stChangePersonalAccessParams* params, WCHAR** keyFilePath);
