// The container-open prompt: the dialog in which the user unlocks one of a
// set of accesses with a password, a key file (PKCS #12) and its password, or
// a PKCS #11 token and its PIN. The crypto service turns the entry into a key
// handle; the prompt accepts a key only when its id is the id of one of the
// accesses it was given, and hands out that key and the id of the access.
// Before it shows anything it asks the service for a key already at hand (a
// held key, or a key on a token that is already logged in).
//
// The dialog lives on the GUI thread and is reached through three request
// slots, called in this order by the thread-safe face (widgets/OpenWndService.h):
// on_InitAsked, on_SetWndTexts, on_StartWndSync. on_StartWndSync may be called
// again on the same object; each call is one showing of the dialog.
//
// Invariants:
// - Passwords and PINs leave their fields once (the field is emptied), live
//   only as counted strings and are wiped with ZeroBuffer before they are
//   freed, on every path.
// - While the dialog is shown the request slot waits in an event loop that
//   the dialog's finish ends: the GUI thread sleeps between events.
// - An untouched prompt closes by itself with E_VQ_VQUI_USER_TIMEOUT about
//   200 ms before its time-out, after an information and a warning balloon.
// - The dialog's result is E_CANCEL until something else is decided.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <cstdint>

#include "crypto/servicerecords.h"
#include "runtime/types.h"

class QComboBox;
class QEventLoop;
class QLineEdit;
class QTimer;
class QToolButton;

// The number of message ids in a prompt's text table.
constexpr unsigned kOpenPromptTextCount = 46;
// The header image shown when the caller names none.
constexpr unsigned kOpenPromptDefaultHeader = 175;

// Option bits of a request.
enum : uint32_t {
    kOpenOptNoPassword = 0x1,
    kOpenOptNoKeyFile = 0x2,
    kOpenOptNoToken = 0x4,
    kOpenOptNoCsp = 0x8,
    kOpenOptAdministrator = 0x100,
    kOpenOptPlain = 0x200,
    kOpenOptRecovery = 0x400,
    kOpenOptShowRecovery = 0x1000,
    kOpenOptNoRescue = 0x2000,
    kOpenOptShowMandatory = 0x8000,
    kOpenOptNoSearch = 0x200000,
    kOpenOptSearchOption2 = 0x400000,
};

// The rescue wizard, run from the prompt's rescue label: on success it hands
// out the key and the id of the access it opens. The wizards layer registers
// it; while none is registered the label answers E_NOTIMPL.
typedef HRESULT (*OpenPromptRescueFunction)(QWidget* parent, IVQCA* service, GUID* accessId,
                                            KEY_HANDLE* key);
void RegisterOpenPromptRescue(OpenPromptRescueFunction rescue);
// The registered rescue, or null.
OpenPromptRescueFunction GetOpenPromptRescue();

class COpenWnd : public QDialog {
    Q_OBJECT

public:
    COpenWnd();
    ~COpenWnd() override;
    COpenWnd(const COpenWnd&) = delete;
    COpenWnd& operator=(const COpenWnd&) = delete;

    // The kind shown: 1 password, 2 key file, 3 token.
    uint32_t SelectedKind() const { return kind_; }

public slots:
    void on_InitAsked(IVQCA* service, const unsigned* textIds, unsigned count, unsigned headerImage,
                      HRESULT* result);
    void on_SetWndTexts(const WCHAR* title, const WCHAR* name, const WCHAR* tipText,
                        const WCHAR* tipTitle, BOOL constantTitle, HRESULT* result);
    void on_StartWndSync(unsigned flags, VQCA_AccessInfo* accesses, unsigned count,
                         KEY_HANDLE* presetKeys, unsigned presetCount, unsigned timeoutMs,
                         GUID* accessId, KEY_HANDLE* key, HRESULT* result);

    void _on_ok_clicked();
    void _on_cancel_clicked();
    void _on_accesTB_clicked();
    void _on_sosTB_clicked(bool on);
    void _on_sosLabel_clicked();
    void _on_browse_clicked();
    void _on_timer_timeout();
    void _on_dialog_finished();

private:
    // One request's state, dropped at the start of the next request.
    void ResetRequest();
    HRESULT KeepAccesses(unsigned flags, const VQCA_AccessInfo* accesses, unsigned count,
                         const KEY_HANDLE* presetKeys, unsigned presetCount);
    bool HasUsableAccess() const;
    HRESULT FindKeyAtHand(GUID* accessId, KEY_HANDLE* key);
    HRESULT FindKeyOnLoggedInToken(GUID* accessId, KEY_HANDLE* key);
    // The first kept access with the id that is usable without special
    // accesses; -1 when there is none. kind 0 accepts any kind.
    int MatchAccess(const uint8_t id[16], uint32_t kind) const;

    HRESULT StartPrompt();
    HRESULT BuildPrompt();
    HRESULT BuildForm();
    HRESULT SetupKindButtons();
    HRESULT SetupSecureEdits();
    HRESULT SetAccessTips();
    HRESULT BuildAccessListTip(const char* labelName);
    HRESULT SetupSosArea();
    HRESULT FillLoginList();
    HRESULT FillKeyFileList();
    HRESULT FillTokenList();
    HRESULT ReadTokens();
    uint32_t ScoreKind(uint32_t kind, int* candidateIndex, QString* candidateText);
    void ChooseInitialKind();
    HRESULT UpdateKindPage();
    HRESULT RunPromptLoop();

    HRESULT OnPasswordOk();
    HRESULT OnKeyFileOk();
    HRESULT OnTokenOk();
    // A wrong password counted against the attempts: its error (the texts at
    // textIndex) while attempts are left, then E_VQ_PASSWORD_LIMIT.
    HRESULT RefuseWrongSecret(uint32_t* failures, unsigned textIndex);
    // The end of a key load that answered `loaded`: a failure is returned;
    // else the keys are matched against the kept accesses and the source is
    // remembered under every key's id. A match is accepted; without one the
    // error at expiredText shows when the load found an expired certificate,
    // else the one at noKeyText.
    HRESULT AcceptLoadedKeys(HRESULT loaded, const KEY_HANDLE* keys, uint32_t count,
                             uint32_t lastKasKind, const QString& source, unsigned expiredText,
                             unsigned noKeyText);
    void ReportPromptFailure(HRESULT hr);
    HRESULT ShowPromptError(uint32_t textId, uint32_t informativeId);
    HRESULT ShowPromptErrorAt(unsigned textIndex, unsigned informativeIndex);
    HRESULT PollTokens();
    void ShowBalloon(QWidget* balloon, QWidget* other, uint32_t ms);
    void Accept(KEY_HANDLE key, const uint8_t id[16]);

    template <class T> T* Child(const char* name) const;
    QString Text(unsigned index) const;
    uint32_t Attempts() const;

    IVQCA* service_ = nullptr;
    IVQCA2* service2_ = nullptr;
    uint32_t secureEditFlags_ = 0;
    unsigned headerImage_ = kOpenPromptDefaultHeader;
    unsigned textIds_[kOpenPromptTextCount] = {};
    WCHAR* name_ = nullptr;
    WCHAR* tipText_ = nullptr;
    WCHAR* tipTitle_ = nullptr;
    uint32_t options_ = 0;
    VQCA_AccessInfo* accesses_ = nullptr;
    uint32_t accessCount_ = 0;
    KEY_HANDLE* presetKeys_ = nullptr;
    uint32_t presetCount_ = 0;
    uint32_t timeoutMs_ = 60000;
    KEY_HANDLE resultKey_ = 0;
    uint8_t resultId_[16] = {};
    uint32_t kind_ = 1;
    uint32_t passwordFailures_ = 0;
    uint32_t keyFileFailures_ = 0;
    TokenListRecord* tokens_ = nullptr;
    uint32_t tokenCount_ = 0;
    QTimer* tokenTimer_ = nullptr;
    QTimer* idleTimer_ = nullptr;
    QTimer* balloonTimer_ = nullptr;
    uint32_t idleStage_ = 0;
    QWidget* infoBalloon_ = nullptr;
    QWidget* warningBalloon_ = nullptr;
    int done_ = 0;
    HRESULT result_;

    bool formBuilt_ = false;
    QEventLoop* loop_ = nullptr;
};
