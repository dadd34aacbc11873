// The token page: the user designates an RSA key held on a PKCS #11 token.
// The page lists the tokens the crypto service sees and keeps that list
// current (read again about once a second while the page lives), lets the
// user pick a token and type its PIN, logs in, lists the token's keys that
// carry a certificate, has a trust engine judge each certificate, shows the
// verdict of the selected key and hands the chosen key's handle to the wizard
// in its data record. It shares the key list, the informative area and the
// trust handling of the key-file page.
//
// Key handles: every key the page lists belongs to the page until it is
// accepted; the page closes the others when the list is replaced and when it
// is destroyed. The accepted key (the record's chosen key) is the wizard's.
#pragma once

#include <QIcon>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <memory>

#include "crypto/servicerecords.h"
#include "pki/trust.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "wizards/WizardTpl.h"

namespace wizkeys {
class CKeyList;
struct KeyRecord;
} // namespace wizkeys

// The page's data record. The wizard fills the input fields before the page
// shows; the record releases the service and frees the excluded certificate.
class CVQUI_WPG_TokenP11_Datas {
public:
    CVQUI_WPG_TokenP11_Datas() = default;
    virtual ~CVQUI_WPG_TokenP11_Datas();
    CVQUI_WPG_TokenP11_Datas(const CVQUI_WPG_TokenP11_Datas&) = delete;
    CVQUI_WPG_TokenP11_Datas& operator=(const CVQUI_WPG_TokenP11_Datas&) = delete;

    int32_t keyUsageSetting = 37;     // in: list setting of the accepted extended key usages
    int32_t passwordRuleSetting = 84; // in: first setting of the rules the PIN is rated by
    uint32_t trustOptions = 256;      // in: flags of CreateConfiguredTrust
    IVQCA* service = nullptr;         // in: one reference, released with the record
    uint32_t chainCheckOff = 0;       // in: non-zero: no trust engine, every key usable
    uint32_t contextCode = 0;         // in: 7 selects the other text of a trusted key
    CountedString excludedCertificate = nullptr; // in, owned: DER of a refused certificate
    KEY_HANDLE chosenKey = 0;                    // out: the accepted key
};

enum : uint32_t {
    kWPgTokenTitle = 393507,
    kWPgTokenSubtitle = 393508,
    kWPgTokenLabel = 393509,
    kWPgTokenPinLabel = 393510,
    kWPgTokenNone = 393511,
    kWPgTokenKeysFormat = 393512, // the number of keys as argument
    kWPgTokenOneKey = 393513,
    kWPgTokenWrongPinCaption = 393515,
    kWPgTokenWrongPinText = 393516,
    kWPgTokenNoKeyCaption = 393519,
    kWPgTokenNoKeyText = 393520,
    kWPgTokenExpiredCaption = 393521,
    kWPgTokenExpiredText = 393522,
    kWPgTokenNoLibrary = 393523,
    kWPgTokenLoggedIn = 393524,
    kWPgTokenPinPad = 393525,
    kWPgTokenWarningCaption = 393526,
    kWPgTokenWarningText = 393527,
    kWPgTokenCertTip = 393529,
    kWPgTokenErrorCaption = 393498, // shared with the key-file page
};
enum : int {
    kResFormWPgTokenP11 = 143,
    kResImageKeyList16 = 188, // 16 x 16 tiles
    kTokenIconTile = 13,
    kKeyIconTile = 31,
};

class CWPgTokenP11Impl
    : public CVQWizardPageTpl<CVQUI_WPG_TokenP11_Datas, kWPgTokenTitle, kWPgTokenSubtitle>,
      public virtual CVQInternalComRootTpl<CWPgTokenP11Impl>,
      public virtual iVQTrustResponse {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(CWPgTokenP11Impl)
    VQ_INTERFACE_MAP_BEGIN(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQTrustResponse)
    VQ_INTERFACE_MAP_END()

    CWPgTokenP11Impl();
    ~CWPgTokenP11Impl() override;

    HRESULT BuildPage() override;
    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;
    bool isComplete() const override;

    void Respond(uint64_t context, uint32_t requestId, IUnknown* result) override;

private slots:
    void _onTimeOut();
    void _on_tokenCB_currentIndexChanged();
    void _on_certTB_clicked();

private:
    HRESULT RefreshTokenList();
    void ApplyPinState();
    const TokenListRecord* FindToken(uint64_t id) const;
    uint64_t CurrentTokenId() const;
    HRESULT UpdateLibraryTooltip();
    // Loads and lists the token's keys: 1 listed (maybe none), 0 after a box.
    int ListKeys(uint64_t token);
    // Stores the key as the chosen one, unless it is the excluded certificate.
    bool Accept(wizkeys::KeyRecord* key);
    void ResetKeys();
    void MoveOn();

    iVQTrust* m_trust = nullptr;
    std::unique_ptr<wizkeys::CKeyList> m_keys; // the listed keys, from BuildPage on
    QTimer m_timer;
    TokenListRecord* m_tokens = nullptr;
    uint32_t m_tokenCount = 0;
    bool m_keysListed = false;
    uint64_t m_lastTokenId = 0;
    uint32_t m_complete = 0;
    QIcon m_tokenIcon;
    QIcon m_keyIcon;
    bool m_refreshing = false;
    bool m_validating = false; // inside validatePage: a move on is deferred
};

HRESULT CreateTokenPage(iVQWizPage** page);
