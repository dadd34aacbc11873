// The RSA key replacement wizard: one RSA access of an open container (an
// access that opens it with the key of a certificate held in a key file or on
// a token) gives way to an access for a new key the user designates, with the
// same access flags.
//
// Pages: 200 introduction (names the old certificate and its expiry), 201 key
// kind (key file or token only), 203 key file or 204 token (the new key; the
// old certificate is refused there), 205 summary. Finish on the summary page
// first asks, through the container-open prompt, for the key of the access
// being replaced (the user proves he holds it), unwraps the container key
// with it into the caller's key object and replaces the access in the
// caller's wrappings (in memory: the caller stores them). The page then
// offers Finish alone, which closes the wizard. Any failure of that sequence
// leaves the wrappings as they were and the page open.
//
// Keys: the new key belongs to its page until the wizard ends; it is then
// handed to the caller when asked for, else closed. Every other key a page
// listed is closed with its page. The runner releases the pages and the
// wizard before it returns, so that nothing it took (the crypto service, the
// wrappings, the container key, the listed keys) outlives the run.
//
// GUI thread only: the caller runs the wizard modally there.
#pragma once

#include <QObject>

#include <cstdint>

#include "access/enckey.h"
#include "access/wrappings.h"
#include "crypto/servicerecords.h"
#include "pki/certapi.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "wizards/WizardTpl.h"

enum : uint32_t {
    kWizReplaceRsaKeyTitle = 393397,
    kWizReplaceRsaKeyHeading = 393398,
    kWizReplaceRsaKeySubheading = 393399,
    kWizReplaceRsaKeyIntroText = 393400, // old subject name, old end of validity
    kWPgReplaceRsaKeyOldGroup = 393560,
    kWPgReplaceRsaKeyNewGroup = 393561,
    kWPgReplaceRsaKeyBefore = 393563,
    kWPgReplaceRsaKeyDone = 393564,
    kWPgReplaceRsaKeyPromptTitle = 393565,
    kWPgReplaceRsaKeyClose = 393566,
};
enum : int {
    kResFormWPgReplaceRsaKey = 137,
    kResImageRsaAccess = 178,
};

// The caller's block, handed to Init as its parameters; the caller owns it
// and the interfaces it names.
struct VQUI_stReplaceRSAKeyParams {
    int32_t keyUsageSetting;      // list setting of the accepted extended key usages
    int32_t passwordRuleSetting;  // first setting of the rules a password is rated by
    IVQCA* service;               // required
    int32_t contextCode;          // 5: a container's accesses
    iCtlWrappings* wrappings;     // required: the accesses changed
    iEncryptionKey* containerKey; // receives the container key at Finish
    GUID accessId;                // the access replaced
    uint32_t wantKey;             // 1: the caller takes the new key
    KEY_HANDLE newKey;            // out
};

// The summary page's record: what the wizard hands it before it shows.
class CVQUI_WPG_CWPgReplaceRSAKey_Datas {
public:
    CVQUI_WPG_CWPgReplaceRSAKey_Datas() = default;
    virtual ~CVQUI_WPG_CWPgReplaceRSAKey_Datas() { Clear(); }
    CVQUI_WPG_CWPgReplaceRSAKey_Datas(const CVQUI_WPG_CWPgReplaceRSAKey_Datas&) = delete;
    CVQUI_WPG_CWPgReplaceRSAKey_Datas& operator=(const CVQUI_WPG_CWPgReplaceRSAKey_Datas&) = delete;

    // Releases the interfaces held and forgets the key (not closed: the
    // key's page owns it).
    void Clear();
    // Takes one reference on each interface given (the key object may be
    // null).
    void Fill(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* containerKey,
              const GUID* accessId, KEY_HANDLE newKey);

    IVQCA* service = nullptr;
    iCtlWrappings* wrappings = nullptr;
    iEncryptionKey* containerKey = nullptr;
    GUID accessId = {};
    KEY_HANDLE newKey = 0;
    uint32_t titleId = 0;    // 0 keeps the page's default title
    uint32_t subtitleId = 0; // 0 keeps the page's default subtitle
};

// Page 205: the old and the new access side by side; Finish performs the
// replacement and stays, a second Finish closes the wizard.
class VQUI_WPG_ReplaceRSAKeyImpl
    : public CVQWizardPageTpl<CVQUI_WPG_CWPgReplaceRSAKey_Datas, kWizReplaceRsaKeyHeading,
                              kWizReplaceRsaKeySubheading>,
      public virtual CVQInternalComRootTpl<VQUI_WPG_ReplaceRSAKeyImpl> {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(VQUI_WPG_ReplaceRSAKeyImpl)
    VQ_INTERFACE_MAP_BEGIN(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQWizPage)
    VQ_INTERFACE_MAP_END()

    ~VQUI_WPG_ReplaceRSAKeyImpl() override;

    HRESULT BuildPage() override;
    void initializePage() override;
    bool validatePage() override;

    // For tests: 1 once the access was replaced.
    uint32_t Done() const { return m_done; }

private:
    void FreeAccesses();
    HRESULT LoadAccesses();
    HRESULT Replace();

    uint32_t m_done = 0;
    CountedString m_oldName = nullptr;
    CountedString m_oldCert = nullptr;
    iCertApi* m_oldCertObject = nullptr;
    uint64_t m_oldExpiry = 0;
    CountedString m_newName = nullptr;
    CountedString m_newCert = nullptr;
    iCertApi* m_newCertObject = nullptr;
    uint64_t m_newExpiry = 0;
};

HRESULT CreateReplaceRsaKeyPage(iVQWizPage** page);

class CVQUI_WPG_CWPgIntro_Datas;
class CVQUI_WPG_KeyType_Datas;
class CVQUI_WPG_KeyFile_Datas;
class CVQUI_WPG_TokenP11_Datas;

class CWizardReplaceRSAKey
    : public CVQWizardSheetTpl<CWizardReplaceRSAKey, 0, kWizReplaceRsaKeyTitle, 0>,
      public virtual CVQInternalComRootTpl<CWizardReplaceRSAKey> {
public:
    VQ_COM_ROOT_IUNKNOWN(CWizardReplaceRSAKey)
    VQ_INTERFACE_MAP_BEGIN(iVQWizSheet)
    VQ_INTERFACE_ENTRY(iVQWizSheet)
    VQ_INTERFACE_MAP_END()

    ~CWizardReplaceRSAKey() override;

    HRESULT GetPageTable() override;
    HRESULT GetStartPage(int32_t* startPageId, uint32_t* reserved) override;
    HRESULT OnInitDone() override;
    int32_t GetNextPage(int32_t currentPageId) override;
    HRESULT OnPageInit(int32_t pageId) override;
    HRESULT OnEnd() override;

    // For tests: the kind the policies force (0: the user chooses).
    uint32_t ForcedKind() const { return m_kindForced != 0 ? m_forcedKind : 0; }

private:
    VQUI_stReplaceRSAKeyParams* Params() const {
        return static_cast<VQUI_stReplaceRSAKeyParams*>(m_params);
    }
    void FetchDatas();
    uint32_t KindInForce() const;
    // The record field that holds the new key of the kind in force.
    KEY_HANDLE* NewKeyField() const;
    HRESULT PrepareKeyPage(uint32_t kind);

    uint32_t m_kindForced = 0;
    uint32_t m_forcedKind = 0;
    CountedString m_oldCert = nullptr;
    iCertApi* m_oldCertObject = nullptr;
    CountedString m_oldSubject = nullptr;
    uint64_t m_oldExpiry = 0;
    GUID m_accessId = {};
    CVQUI_WPG_CWPgIntro_Datas* m_intro = nullptr;
    CVQUI_WPG_KeyType_Datas* m_keyType = nullptr;
    CVQUI_WPG_KeyFile_Datas* m_keyFile = nullptr;
    CVQUI_WPG_TokenP11_Datas* m_token = nullptr;
    CVQUI_WPG_CWPgReplaceRSAKey_Datas* m_summary = nullptr;
};

// Runs the wizard modally on the GUI thread over the access accessId of
// wrappings (contextCode 5 for a container's accesses). 0 once the access is
// replaced in wrappings (the container key then sits in containerKey); with a
// service and newKey given, *newKey is the new key, open in the service, for
// the caller to close; otherwise the wizard closed it. E_CANCEL when the user
// cancelled; E_NOTFOUND, E_UNEXPECTED (no certificate) or the certificate's
// status when the access cannot be replaced, and E_VQ_NO_ACCESS_MODE_AVAILABLE
// when the policies disable both key files and tokens, all before anything is
// shown. The pages and the wizard are released before it returns.
HRESULT RunReplaceRsaKeyWizard(QWidget* parent, IVQCA* service, int contextCode,
                               iCtlWrappings* wrappings, iEncryptionKey* containerKey,
                               const GUID* accessId, KEY_HANDLE* newKey, int keyUsageSetting,
                               int passwordRuleSetting);
