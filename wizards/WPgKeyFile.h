// The key-file page (page 203): the user names a PKCS #12 key file and types
// its password; the crypto service opens the file and loads its keys, the
// keys that carry a certificate are listed with the trust engine's verdict on
// each, and Next hands the chosen key to the wizard through the page's
// record. The personal-key, change-personal-access, personal-access-file and
// RSA key replacement wizards use it.
//
// Two states: entering (path and password editable) and choosing (the keys
// listed, the password edit disabled). Any edit returns to entering and
// closes the listed keys. Keys are never left open by the page: every listed
// key is closed when the list is replaced or the page dies, except the chosen
// key once a wizard has taken it out of the record (set chosenKey to 0).
#pragma once

#include <QObject>

#include <cstdint>
#include <memory>

#include "crypto/servicerecords.h"
#include "personal/PasswordRules.h"
#include "pki/trust.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "wizards/PasswordTries.h"
#include "wizards/WizardTpl.h"

namespace wizkeys {
class CKeyList;
}

class CVQUI_WPG_KeyFile_Datas {
public:
    CVQUI_WPG_KeyFile_Datas() = default;
    // Frees the path and the excluded certificate, releases the service. The
    // chosen key is closed by the page, not here.
    virtual ~CVQUI_WPG_KeyFile_Datas();
    CVQUI_WPG_KeyFile_Datas(const CVQUI_WPG_KeyFile_Datas&) = delete;
    CVQUI_WPG_KeyFile_Datas& operator=(const CVQUI_WPG_KeyFile_Datas&) = delete;

    // Holds one reference on service (null releases the one held).
    void SetCryptoService(IVQCA* service);
    // Replaces the excluded certificate by a copy of der (null clears it).
    HRESULT SetExcludedCertificate(CountedString der);
    // Frees the key-file path.
    void ClearPath();

    int32_t keyUsageSetting = 37;                      // list setting of accepted key usages
    int32_t passwordPolicy = kPasswordRulesDialogBase; // first setting of the password rules
    uint32_t trustOptions = 256;                       // flags of CreateConfiguredTrust
    IVQCA* cryptoService = nullptr;                    // one reference held
    uint32_t chainCheckOff = 0;                        // no trust engine: every key usable
    uint32_t contextCode = 0;                          // 7: the text for an access control
    CountedString excludedCertificate = nullptr;       // DER of a key that is refused
    KEY_HANDLE chosenKey = 0;                          // out: the key accepted
    WCHAR* keyFilePath = nullptr;                      // out: its file (heap)
};

enum : uint32_t {
    kWPgKeyFileLabel = 393473,
    kWPgKeyFilePasswordLabel = 393474,
    kWPgKeyFilePadTip = 393475,
    kWPgKeyFileTitle = 393478,
    kWPgKeyFileSubtitle = 393479,
    kWPgKeyFileBrowseCaption = 393480,
    kWPgKeyFileBrowseTip = 393481,
    kWPgKeyFileFilters = 393482,
    kWPgKeyFileKeysLabel = 393483,
    kWPgKeyFileMissingCaption = 393496,
    kWPgKeyFileMissingText = 393497,
    kWPgKeyFileRefusedCaption = 393498,
    kWPgKeyFileWrongCaption = 393499,
    kWPgKeyFileWrongText = 393500,
    kWPgKeyFileExpiredCaption = 393501,
    kWPgKeyFileExpiredText = 393502,
    kWPgKeyFileNoKeyCaption = 393503,
    kWPgKeyFileNoKeyText = 393504,
    kWPgKeyFileWarningCaption = 393505,
    kWPgKeyFileWarningText = 393506,
};
enum : int {
    kResFormWPgKeyFile = 140,
};

class VQUI_WPG_KeyFileImpl
    : public CVQWizardPageTpl<CVQUI_WPG_KeyFile_Datas, kWPgKeyFileTitle, kWPgKeyFileSubtitle>,
      public virtual CVQInternalComRootTpl<VQUI_WPG_KeyFileImpl>,
      public virtual iVQTrustResponse {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(VQUI_WPG_KeyFileImpl)
    VQ_INTERFACE_MAP_BEGIN(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQTrustResponse)
    VQ_INTERFACE_MAP_END()

    VQUI_WPG_KeyFileImpl();
    ~VQUI_WPG_KeyFileImpl() override;

    HRESULT BuildPage() override;
    void initializePage() override;
    bool validatePage() override;
    bool isComplete() const override;
    void Respond(uint64_t cookie, uint32_t requestId, IUnknown* result) override;

private slots:
    void _on_browseTB_clicked();
    void _on_lineEdit_textChanged();

private:
    // 1 the page is left, 0 it stays; a failure status ends the wizard.
    HRESULT Validate();
    HRESULT LoadKeys();
    HRESULT Accept();

    std::unique_ptr<wizkeys::CKeyList> m_keys;
    ComRef<iVQTrust> m_trust;
    bool m_keysListed = false;
    CWizPasswordTries m_tries; // wrong passwords on this page, never reset
    uint32_t m_complete = 0;
};

HRESULT CreateKeyFilePage(iVQWizPage** page);
