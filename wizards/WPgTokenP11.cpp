/*
 * Drives a wizard page through token selection, PIN login, key listing and key acceptance.
 * BuildPage creates the trust engine (unless the chain check is off), the key list and the widget
 * wiring. initializePage brings the trust engine in line with the record and starts a single-shot
 * timer, whose handler reads the token list again and restarts itself after each successful read.
 * Choosing another token drops the listed keys and resets the PIN edit. The first Next logs in and
 * lists the token's keys. A later Next accepts the current key, and trust verdicts arriving
 * through Respond may move the wizard on by themselves. The tokenpage hooks let tests replace the
 * timer interval and the trust factory.
 */
#include "wizards/WPgTokenP11.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QString>
#include <QToolButton>
#include <QVariant>
#include <QWizard>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "accessui/CertPropertiesDlg.h"
#include "pki/certfiles.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/SecureEdit.h"
#include "wizards/internal/keylist.h"
#include "wizards/internal/passwordpages.h"
#include "wizards/internal/tokenpage.h"

namespace tokenpage {

namespace {
// Null means the default: intervals are used unchanged and trust comes from CreateConfiguredTrust.
// Atomics let a test set a hook while pages run.
std::atomic<IntervalFunction> g_interval{nullptr};
std::atomic<TrustFactory> g_trustFactory{nullptr};
} // namespace

void SetIntervalFunctionForTesting(IntervalFunction function) {
    g_interval.store(function);
}

// With no hook set, the value passes through. For example, Interval(kRefreshPeriodMs) returns
// kRefreshPeriodMs.
uint32_t Interval(uint32_t ms) {
    const IntervalFunction function = g_interval.load();
    return function != nullptr ? function(ms) : ms;
}

void SetTrustFactoryForTesting(TrustFactory factory) {
    g_trustFactory.store(factory);
}

HRESULT CreateTrust(iVQTrust** out, uint32_t flags, uint32_t ekuSetting) {
    const TrustFactory factory = g_trustFactory.load();
    return factory != nullptr ? factory(out, flags, ekuSetting)
                              : CreateConfiguredTrust(out, flags, ekuSetting);
}

} // namespace tokenpage

namespace {

constexpr int kTileSize = 16;

const char kTokenCB[] = "TokenCB";
const char kPinLE[] = "PinLE";
const char kKeyCB[] = "AvailableKeyCB";
const char kCertButton[] = "CertPropButton";

// Returns null when no child has that name, so every caller checks the result.
template <class T> T* Child(QObject* page, const char* name) {
    return page->findChild<T*>(QString::fromLatin1(name));
}

// The token id a combo item carries (0 for the no-token item).
uint64_t ItemTokenId(const QComboBox* combo, int index) {
    // An index of -1 (empty combo) gives 0. So does the no-token item, which is added without
    // data, because an invalid QVariant converts to 0.
    return index < 0 ? 0 : combo->itemData(index).toULongLong();
}

} // namespace

// The record holds one reference to the service, handed in by the wizard, and releases it here.
CVQUI_WPG_TokenP11_Datas::~CVQUI_WPG_TokenP11_Datas() {
    if (service != nullptr)
        service->Release();
    CountedStringFree(excludedCertificate);
}

CWPgTokenP11Impl::CWPgTokenP11Impl() = default;

CWPgTokenP11Impl::~CWPgTokenP11Impl() {
    // The timer is stopped first, so no refresh runs while the members below are torn down.
    m_timer.stop();
    m_keys.reset(); // closes every listed key the wizard did not take
    if (m_trust != nullptr)
        m_trust->Release();
    FreeTokenInfoArray(m_tokens, m_tokenCount);
}

HRESULT CWPgTokenP11Impl::BuildPage() {
    HRESULT hr = S_OK;
    // With the chain check off, m_trust stays null and the key list gets a null trust engine.
    if (m_datas.chainCheckOff == 0) {
        hr = tokenpage::CreateTrust(&m_trust, m_datas.trustOptions,
                                    static_cast<uint32_t>(m_datas.keyUsageSetting));
        if (FAILED(hr)) {
            EndWizard(hr);
            return hr;
        }
    }
    wizkeys::KeyListStyle style;
    style.extraHidden = kCertButton;
    style.hideAreaWithoutVerdict = true;
    // The key list gets the address of the record's chosen key.
    m_keys.reset(new wizkeys::CKeyList(this, &m_datas.chosenKey, style));
    m_keys->SetTrust(m_trust);
    m_keys->SetContextCode(m_datas.contextCode);
    hr = LoadUiById(kResFormWPgTokenP11, this);
    // The PIN edit is looked up even if loading failed. It is only judged missing when the load
    // succeeded.
    QLineEdit* pin = Child<QLineEdit>(this, kPinLE);
    if (SUCCEEDED(hr) && pin == nullptr)
        hr = E_QT_OBJECT_NOT_FOUND;
    if (SUCCEEDED(hr)) {
        CImageStrip strip;
        // One 16 x 16 strip provides both icons, and the same pixmap is reused for each tile.
        strip.Load(kResImageKeyList16, kTileSize, kTileSize);
        QPixmap tile;
        strip.GetTile(kTokenIconTile, &tile);
        m_tokenIcon = QIcon(tile);
        strip.GetTile(kKeyIconTile, &tile);
        m_keyIcon = QIcon(tile);
        QToolButton* cert = Child<QToolButton>(this, kCertButton);
        if (cert == nullptr) {
            hr = E_QT_OBJECT_NOT_FOUND;
        } else {
            cert->setIcon(m_keyIcon);
            SetChildToolTipById(kWPgTokenCertTip, this, kCertButton);
            // A key picture alone: a screen reader names it by its tip.
            cert->setAccessibleName(cert->toolTip());
            connect(cert, &QToolButton::clicked, this, &CWPgTokenP11Impl::_on_certTB_clicked);
        }
    }
    // The PIN is rated by the rules starting at the record's passwordRuleSetting. It has no
    // partner edit.
    if (SUCCEEDED(hr))
        hr = SecureEditAttach(pin, 0, wizpwd::kSecureEditDuration, nullptr,
                              static_cast<uint32_t>(m_datas.passwordRuleSetting));
    if (SUCCEEDED(hr))
        hr = SetChildLabelTextById(kWPgTokenLabel, this, "TokenLabel", nullptr, Qt::ElideNone);
    if (SUCCEEDED(hr))
        hr = SetChildLabelTextById(kWPgTokenPinLabel, this, "PinLabel", nullptr, Qt::ElideNone);
    // The key widgets stay hidden until ListKeys shows them. Each hide runs only while every
    // earlier step succeeded.
    for (const char* name : {"AvailableKeyLabel", "InformativeLabelTitle", "InformativeLabelText",
                             "InformativeIcon", kKeyCB, kCertButton}) {
        if (SUCCEEDED(hr))
            hr = SetChildVisible(this, name, 0);
    }
    QComboBox* tokens = Child<QComboBox>(this, kTokenCB);
    if (SUCCEEDED(hr) && tokens == nullptr)
        hr = E_QT_OBJECT_NOT_FOUND;
    if (SUCCEEDED(hr)) {
        connect(tokens, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                &CWPgTokenP11Impl::_on_tokenCB_currentIndexChanged);
        connect(&m_timer, &QTimer::timeout, this, &CWPgTokenP11Impl::_onTimeOut);
        // Single-shot, so polling continues only while _onTimeOut keeps restarting it.
        m_timer.setSingleShot(true);
    }
    // Any failure both ends the wizard and is returned to the caller.
    if (FAILED(hr))
        EndWizard(hr);
    return hr;
}

// A wizard fills the record of a page that is not its first only when the
// page is reached, after BuildPage: the engine follows the record as it is
// now, so that a chain check switched off by the wizard is off.
void CWPgTokenP11Impl::initializePage() {
    QWizardPage::initializePage();
    // Nothing is set up when BuildPage failed before the key list existed.
    if (!m_keys)
        return;
    // The trust engine follows the record: it is released when the chain check is now off and
    // created when the check is on but none is held.
    if (m_datas.chainCheckOff != 0 && m_trust != nullptr) {
        m_trust->Release();
        m_trust = nullptr;
    } else if (m_datas.chainCheckOff == 0 && m_trust == nullptr) {
        const HRESULT hr = tokenpage::CreateTrust(&m_trust, m_datas.trustOptions,
                                                  static_cast<uint32_t>(m_datas.keyUsageSetting));
        if (FAILED(hr)) {
            m_trust = nullptr;
            EndWizard(hr);
            return;
        }
    }
    m_keys->SetTrust(m_trust);
    m_keys->SetContextCode(m_datas.contextCode);
    // The first read of the token list comes after kFirstRefreshMs. Later reads come every
    // kRefreshPeriodMs.
    m_timer.start(static_cast<int>(tokenpage::Interval(tokenpage::kFirstRefreshMs)));
}

// Back out of the page: the listing stops and the keys it holds are closed,
// so the service holds no key of a page the user has left.
void CWPgTokenP11Impl::cleanupPage() {
    m_timer.stop();
    if (m_keysListed)
        ResetKeys();
    QWizardPage::cleanupPage();
}

bool CWPgTokenP11Impl::isComplete() const {
    return m_complete != 0;
}

void CWPgTokenP11Impl::_onTimeOut() {
    // A failed read does not restart the timer, so polling stops until initializePage starts it
    // again.
    if (SUCCEEDED(RefreshTokenList()))
        m_timer.start(static_cast<int>(tokenpage::Interval(tokenpage::kRefreshPeriodMs)));
}

const TokenListRecord* CWPgTokenP11Impl::FindToken(uint64_t id) const {
    // An id of 0 never runs the loop, so the no-token item finds no record.
    for (uint32_t i = 0; id != 0 && i < m_tokenCount; ++i)
        if (m_tokens[i].slotId == id)
            return &m_tokens[i];
    return nullptr;
}

uint64_t CWPgTokenP11Impl::CurrentTokenId() const {
    const QComboBox* tokens =
        const_cast<CWPgTokenP11Impl*>(this)->findChild<QComboBox*>(QString::fromLatin1(kTokenCB));
    return tokens == nullptr ? 0 : ItemTokenId(tokens, tokens->currentIndex());
}

HRESULT CWPgTokenP11Impl::RefreshTokenList() {
    QComboBox* combo = Child<QComboBox>(this, kTokenCB);
    if (combo == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    if (m_datas.service == nullptr)
        return E_UNEXPECTED;
    // Removing, adding and reselecting items below fire currentIndexChanged. The slot returns
    // early while this flag is set, and the destructor clears the flag on every early return.
    struct Refreshing {
        bool& flag;
        explicit Refreshing(bool& f) : flag(f) { flag = true; }
        ~Refreshing() { flag = false; }
    } refreshing(m_refreshing);

    TokenListRecord* list = nullptr;
    uint32_t count = 0;
    HRESULT hr = m_datas.service->EnumTokens(&list, &count);
    if (FAILED(hr))
        return hr;
    // A lone no-token item is removed before tokens are merged. It is added again below if the
    // service now lists none.
    if (combo->count() == 1 && ItemTokenId(combo, 0) == 0)
        combo->clear();
    const uint64_t current = ItemTokenId(combo, combo->currentIndex());
    bool currentPresent = false;
    auto inList = [](const TokenListRecord* records, uint32_t n, uint64_t id) {
        for (uint32_t i = 0; i < n; ++i)
            if (records[i].slotId == id)
                return true;
        return false;
    };
    // Drops combo items of tokens that have vanished and notes whether the selected one remains.
    // For example, old {A, B}, new {B, C} and selection B remove A and set currentPresent.
    for (uint32_t i = 0; i < m_tokenCount; ++i) {
        const uint64_t id = m_tokens[i].slotId;
        if (!inList(list, count, id)) {
            const int index = combo->findData(QVariant::fromValue<qulonglong>(id), Qt::UserRole,
                                              Qt::MatchExactly);
            if (index >= 0)
                combo->removeItem(index);
        } else if (id == current) {
            currentPresent = true;
        }
    }
    // Only tokens absent from the previous list are added, labelled "label (manufacturer #serial)"
    // with missing fields left empty.
    for (uint32_t i = 0; i < count; ++i) {
        const TokenListRecord& token = list[i];
        if (inList(m_tokens, m_tokenCount, token.slotId))
            continue;
        WCHAR* text = nullptr;
        hr = FormatAlloc(&text, L"%ls (%ls #%ls)", token.label != nullptr ? token.label : L"",
                         token.manufacturer != nullptr ? token.manufacturer : L"",
                         token.serialNumber != nullptr ? token.serialNumber : L"");
        if (FAILED(hr)) {
            // On a formatting failure the new array is freed and m_tokens keeps the previous list.
            FreeTokenInfoArray(list, count);
            return hr;
        }
        combo->addItem(m_tokenIcon, QString::fromWCharArray(text),
                       QVariant::fromValue<qulonglong>(token.slotId));
        free(text);
    }
    if (count == 0) {
        QString none;
        LoadResQString(kWPgTokenNone, &none);
        combo->addItem(QIcon(), none);
    }
    // Cleared before reselecting, so the slot run below is not skipped.
    refreshing.flag = false;
    // The old array is freed only now, because the two loops above compared against it.
    FreeTokenInfoArray(m_tokens, m_tokenCount);
    m_tokens = list;
    m_tokenCount = count;
    if (currentPresent) {
        // When the selected token remains, only its PIN state is renewed, since its flags may have
        // changed. Otherwise the first item is chosen and the slot is called directly, because
        // setCurrentIndex emits nothing when the index is already 0.
        ApplyPinState();
    } else {
        combo->setCurrentIndex(0);
        _on_tokenCB_currentIndexChanged();
    }
    UpdateLibraryTooltip();
    return S_OK;
}

HRESULT CWPgTokenP11Impl::UpdateLibraryTooltip() {
    TokenDetailRecord* libraries = nullptr;
    uint32_t count = 0;
    // The service is not checked here; its only caller, RefreshTokenList, has already returned
    // when it is null.
    HRESULT hr = m_datas.service->EnumP11Libraries(&libraries, &count);
    if (FAILED(hr))
        return hr;
    QString tip;
    // The loop stops at the first formatting failure. Each library gives a two-line entry, and
    // entries are joined by a newline.
    for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
        const TokenDetailRecord& library = libraries[i];
        WCHAR* line = nullptr;
        hr = FormatAlloc(&line, L"%ls \n\t%ls %ls - %ls",
                         library.manufacturer != nullptr ? library.manufacturer : L"",
                         library.description != nullptr ? library.description : L"",
                         library.versionText != nullptr ? library.versionText : L"",
                         library.libraryPath != nullptr ? library.libraryPath : L"");
        if (SUCCEEDED(hr)) {
            if (i > 0)
                tip += QLatin1Char('\n');
            tip += QString::fromWCharArray(line);
        }
        free(line);
    }
    FreeP11LibraryInfoArray(libraries, count);
    if (FAILED(hr))
        return hr;
    // With no PKCS #11 library found, the label gets the resource tip instead.
    if (count == 0)
        return SetChildToolTipById(kWPgTokenNoLibrary, this, "TokenLabel");
    QLabel* label = Child<QLabel>(this, "TokenLabel");
    if (label == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    label->setToolTip(tip);
    return S_OK;
}

void CWPgTokenP11Impl::_on_tokenCB_currentIndexChanged() {
    // Selection changes made by RefreshTokenList are ignored here; it calls this slot itself when
    // needed.
    if (m_refreshing)
        return;
    QLineEdit* pin = Child<QLineEdit>(this, kPinLE);
    QComboBox* tokens = Child<QComboBox>(this, kTokenCB);
    if (pin == nullptr || tokens == nullptr)
        return;
    // Any change of selection drops the listed keys, so the next Next starts again from login.
    if (m_keysListed)
        ResetKeys();
    const uint64_t id = ItemTokenId(tokens, tokens->currentIndex());
    // The PIN is cleared only when the token really changed, so reselecting the same token keeps
    // what was typed.
    if (id != m_lastTokenId) {
        SecureEditClear(pin);
        ApplyPinState();
        pin->setFocus();
        m_lastTokenId = id;
    }
    emit completeChanged();
}

void CWPgTokenP11Impl::ApplyPinState() {
    QComboBox* tokens = Child<QComboBox>(this, kTokenCB);
    QLineEdit* pin = Child<QLineEdit>(this, kPinLE);
    if (tokens == nullptr || pin == nullptr)
        return;
    const uint64_t id = ItemTokenId(tokens, tokens->currentIndex());
    uint32_t complete = 0;
    // The no-token item leaves the PIN edit usable but the page incomplete.
    if (id == 0) {
        pin->setEnabled(true);
    } else {
        const TokenListRecord* token = FindToken(id);
        uint32_t placeholder = 0;
        // A token with present set is not logged in again by validatePage, and a protected
        // authentication path takes the PIN elsewhere. In both cases no text is taken from the
        // edit, so it is emptied and disabled.
        if (token != nullptr && token->present != 0)
            placeholder = kWPgTokenLoggedIn;
        else if (token != nullptr && token->protectedAuthenticationPath != 0)
            placeholder = kWPgTokenPinPad;
        if (placeholder != 0) {
            SecureEditClear(pin);
            if (FAILED(SetChildPlaceholderById(placeholder, this, kPinLE)))
                return;
            pin->setEnabled(false);
        } else {
            pin->setEnabled(true);
        }
        // Any real token completes the page even with an empty PIN; the login result is judged in
        // validatePage.
        complete = 1;
    }
    // With keys listed, Next follows the current key (a refused key keeps it
    // unavailable, as the informative area says), not the token alone.
    if (m_keysListed)
        m_keys->UpdateInformativeArea(&complete);
    // completeChanged is emitted only when the value changed.
    const bool changed = m_complete != complete;
    m_complete = complete;
    if (changed)
        emit completeChanged();
}

void CWPgTokenP11Impl::_on_certTB_clicked() {
    if (!m_keysListed)
        return;
    const wizkeys::KeyRecord* record = m_keys->Current();
    if (record != nullptr && record->certificate != nullptr)
        ShowCertificatePropertiesOver(this, record->certificate);
}

bool CWPgTokenP11Impl::validatePage() {
    QComboBox* tokens = Child<QComboBox>(this, kTokenCB);
    QComboBox* keys = Child<QComboBox>(this, kKeyCB);
    QLineEdit* pin = Child<QLineEdit>(this, kPinLE);
    if (tokens == nullptr || keys == nullptr || pin == nullptr) {
        EndWizard(E_QT_OBJECT_NOT_FOUND);
        return false;
    }
    // Keys are already listed: Next accepts the current key. A missing or unusable key ends the
    // wizard.
    if (m_keysListed) {
        wizkeys::KeyRecord* record = m_keys->Current();
        if (record == nullptr || record->usable == 0) {
            EndWizard(E_INTERNAL);
            return false;
        }
        return Accept(record);
    }
    // Stops polling, so the combo cannot change under the login and listing below.
    m_timer.stop();
    const uint64_t id = ItemTokenId(tokens, tokens->currentIndex());
    const TokenListRecord* token = FindToken(id);
    if (token == nullptr) {
        EndWizard(E_INTERNAL);
        return false;
    }
    // A token whose present flag is set skips login entirely.
    if (token->present == 0) {
        wizpwd::Taken code;
        if (token->protectedAuthenticationPath == 0) {
            const HRESULT taken = SecureEditTakeText(pin, &code.text);
            if (FAILED(taken)) {
                EndWizard(taken);
                return false;
            }
        }
        const HRESULT login = m_datas.service->LoginToken(id, code.text);
        // A wrong PIN shows a box and keeps the page, so the user can type it again.
        if (login == E_CKR_PIN_INCORRECT) {
            ErrorBoxById(this, kWPgTokenWrongPinText, kWPgTokenWrongPinCaption);
            return false;
        }
        // This failure shows a box with the code and keeps the page; any other failed login ends
        // the wizard.
        if (login == E_CKR_FUNCTION_FAILED) {
            ErrorBoxFormatted(this, login, kWPgTokenErrorCaption, kWPgTokenErrorCaption);
            return false;
        }
        if (FAILED(login)) {
            EndWizard(login);
            return false;
        }
    }
    // Read again after login, so the token's flags and the PIN state reflect the new session. The
    // result is not checked.
    RefreshTokenList();
    ApplyPinState();

    // Marks the listing for Respond, which then queues its move on instead of calling it directly.
    m_validating = true;
    const int listed = ListKeys(id);
    m_validating = false;
    if (listed == 0)
        return false; // a box was shown; the timer stays stopped
    bool accepted = false;
    // With keys listed, Next normally stays on the page so the user can pick one. With no trust
    // engine and exactly one key, that key is accepted at once. With a trust engine and one key, a
    // trusted verdict may move on through Respond.
    if (keys->count() > 0) {
        keys->setFocus();
        m_keysListed = true;
        if (m_trust == nullptr && keys->count() == 1) {
            accepted = Accept(m_keys->Current());
            if (!accepted)
                return false;
        }
    }
    // Polling resumes whether or not a key was accepted.
    m_timer.start(static_cast<int>(tokenpage::Interval(tokenpage::kRefreshPeriodMs)));
    setTitle(title());
    return accepted;
}

int CWPgTokenP11Impl::ListKeys(uint64_t token) {
    KEY_HANDLE* handles = nullptr;
    uint32_t count = 0;
    CountedString* certificates = nullptr;
    CountedString* names = nullptr;
    const HRESULT hr =
        m_datas.service->LoadTokenKeysEx(token, &handles, &count, &certificates, &names);
    // The arrays are freed on every path; the handles belong to the list
    // once it was filled.
    struct Arrays {
        KEY_HANDLE* handles;
        CountedString* certificates;
        CountedString* names;
        uint32_t count;
        // Frees each certificate and name string and the three arrays, but not the keys their
        // handles name; those are the list's once Fill ran.
        ~Arrays() {
            for (uint32_t i = 0; i < count; ++i) {
                if (certificates != nullptr)
                    CountedStringFree(certificates[i]);
                if (names != nullptr)
                    CountedStringFree(names[i]);
            }
            free(handles);
            free(certificates);
            free(names);
        }
    } arrays{handles, certificates, names, count};
    // No keys, or a failed load, shows a box chosen by the returned code, with the no-key box for
    // every other code.
    if (FAILED(hr) || count == 0) {
        if (hr == S_VQASN_CERT_NOT_VALID_ANYMORE)
            ErrorBoxById(this, kWPgTokenExpiredText, kWPgTokenExpiredCaption);
        else if (hr == S_VQTRUST_CERT_WARNING)
            ErrorBoxById(this, kWPgTokenWarningText, kWPgTokenWarningCaption);
        else
            ErrorBoxById(this, kWPgTokenNoKeyText, kWPgTokenNoKeyCaption);
        return 0;
    }
    uint32_t complete = 0;
    // The names array is not passed to the list.
    const HRESULT filled =
        m_keys->Fill(m_datas.service, handles, certificates, count, m_keyIcon, &complete);
    if (FAILED(filled)) {
        EndWizard(filled);
        return 0;
    }
    m_complete = complete;
    const int listed = m_keys->Count();
    // Zero or one key gets the fixed text. For example, three keys format kWPgTokenKeysFormat with
    // 3.
    if (listed < 2) {
        SetChildLabelTextById(kWPgTokenOneKey, this, "AvailableKeyLabel", nullptr, Qt::ElideNone);
    } else {
        WCHAR* text = FormatCatalogString(kWPgTokenKeysFormat, static_cast<uint32_t>(listed));
        SetChildLabelText(text, this, "AvailableKeyLabel", nullptr, Qt::ElideNone);
        FreeCatalogString(text);
    }
    // The informative area may lower m_complete for the selected key.
    m_keys->UpdateInformativeArea(&m_complete);
    SetChildVisible(this, "AvailableKeyLabel", 1);
    SetChildVisible(this, kCertButton, 1);
    SetChildVisible(this, kKeyCB, 1);
    ComRef<iVQTrustResponse> sink;
    // The page's own iVQTrustResponse is the sink, so verdicts come back through Respond.
    if (SUCCEEDED(QueryInterface(IID_iVQTrustResponse, reinterpret_cast<void**>(sink.out()))))
        m_keys->RequestEvaluations(sink.get());
    return 1;
}

bool CWPgTokenP11Impl::Accept(wizkeys::KeyRecord* key) {
    if (key == nullptr)
        return false;
    // The excluded certificate is refused with E_VQ_SAME_KEYS, and the page stays.
    if (m_datas.excludedCertificate != nullptr &&
        CompareBlobs(m_datas.excludedCertificate, key->certificate) == 0) {
        ErrorBoxFormatted(this, E_VQ_SAME_KEYS, kWPgTokenErrorCaption, kWPgTokenErrorCaption);
        return false;
    }
    m_datas.chosenKey = key->keyHandle;
    // Marks the key as handed out, so the list does not close it with the keys it still owns.
    m_keys->MarkHandedOut(key);
    return true;
}

void CWPgTokenP11Impl::ResetKeys() {
    m_keys->Reset();
    // The record no longer names a chosen key once the list is reset.
    m_datas.chosenKey = 0;
    m_keysListed = false;
}

void CWPgTokenP11Impl::Respond(uint64_t context, uint32_t requestId, IUnknown* result) {
    (void)context;
    if (!m_keys)
        return;
    // The key list updates m_complete from the verdict.
    const wizkeys::KeyListAnswer answer = m_keys->Respond(requestId, result, &m_complete);
    // Only a matched answer with a trusted verdict for a sole listed key goes on; anything else
    // only updates the page.
    if (!answer.matched || answer.level != wizkeys::kVerdictTrusted || m_keys->Count() != 1)
        return;
    // A single trusted key needs no second click. An answer that arrives while
    // Next lists the keys waits until that listing has ended.
    if (m_validating)
        QMetaObject::invokeMethod(this, &CWPgTokenP11Impl::MoveOn, Qt::QueuedConnection);
    else
        MoveOn();
}

void CWPgTokenP11Impl::MoveOn() {
    QWizard* sheet = wizard();
    // A queued call may run after the user left the page or the keys were reset, so the page must
    // still be current and listed.
    if (sheet != nullptr && sheet->currentPage() == this && m_keysListed)
        sheet->next();
}

HRESULT CreateTokenPage(iVQWizPage** page) {
    return CreateWizPage<CWPgTokenP11Impl>(page);
}
