// The container-open prompt: requests, the dialog's building, the choice of
// the first kind shown, the three ways to present a key, the token polling
// and the idle close.
#include "widgets/OpenWnd.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "crypto/memory.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/interfaces.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "widgets/FileDialog.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/SecureEdit.h"
#include "widgets/VQClickableLabel.h"
#include "widgets/internal/OpenWndParts.h"
#include "widgets/internal/UiHelpersInternal.h"

using openwnd::Interval;
using openwnd::IsAccessShown;
using openwnd::IsAccessUsable;

namespace {

// Resources: the form, the header, the rescue image and the two image strips.
constexpr int kFormOpenWnd = 128;
constexpr int kImageRescue = 182;
constexpr int kStripKinds = 187;
constexpr int kStripItems = 188;
// Tile positions in the 16x16 item strip, one per list: logins, key files and tokens.
constexpr int kItemLogin = 11;
constexpr int kItemKeyFile = 12;
constexpr int kItemToken = 13;

// Fixed texts: the missing key file (text, informative), the description of
// a status without a message of its own, the PIN-pad notice.
constexpr uint32_t kTextNoKeyFile = 0x60118;
constexpr uint32_t kTextNoKeyFileInfo = 0x60119;
constexpr uint32_t kTextStatusFallback = 0x60181;
constexpr uint32_t kTextPinPad = 0x602C6;

// Indices into the text table.
enum : unsigned {
    kTxAccessKey = 0,
    kTxLogin = 1,
    kTxKeyFile = 2,
    kTxToken = 3,
    kTxBrowseCaption = 4,
    kTxPassword = 5,
    kTxKeyPassword = 6,
    kTxTokenPassword = 7,
    kTxTipTitle = 8,
    kTxTipPassword = 9,
    kTxTipRsa = 10,
    kTxNoLogin = 11,
    kTxWrongPassword = 13,
    kTxNotKeyFile = 15,
    kTxWrongKeyFilePassword = 17,
    kTxNoTokenChosen = 19,
    kTxWrongPin = 21,
    kTxKeyFileNoKey = 25,
    kTxKeyFileExpired = 27,
    kTxTokenNoKey = 29,
    kTxTokenExpired = 31,
    kTxNoToken = 33,
    kTxFilterSecond = 34,
    kTxFilterFirst = 35,
    kTxSosText = 36,
    kTxSosLabel = 37,
    kTxSosTip = 38,
    kTxInfoTitle = 39,
    kTxInfoText = 40,
    kTxWarningTitle = 41,
    kTxWarningText = 42,
    kTxFailureCaption = 43,
    kTxFailureFormat = 44,
};

// The item data of the token list's placeholder item. An all-ones slot id that every token check
// treats as "no slot chosen".
constexpr uint32_t kNoTokenData = 0xFFFFFFFF;
constexpr uint32_t kSecureEditDuration = 300000;
constexpr uint32_t kPasswordQualityBase = 84;
// The idle close needs about 20 s for its two balloon stages, so any shorter timeout is raised to
// 30 s.
constexpr uint32_t kMinimumTimeoutMs = 30000;
// The LoginToken status that gets a message and a fresh try, instead of the failure box.
constexpr HRESULT kWrongPin = static_cast<HRESULT>(0x807900A0);
// Used when the policy value is 0, so the number of tries never drops to zero.
constexpr uint32_t kDefaultAttempts = 5;

// Atomic, so that a rescue function can be registered from one thread while the dialog reads it on
// another. _on_sosLabel_clicked loads it once into a local.
std::atomic<OpenPromptRescueFunction> g_rescue{nullptr};

// A password or PIN taken out of its field: wiped over its whole length and
// freed on every path.
struct Secret {
    CountedString text = nullptr;
    Secret() = default;
    Secret(const Secret&) = delete;
    ~Secret() {
        if (text != nullptr)
            ZeroBuffer(text, CountedStringByteLen(text));
        CountedStringFree(text);
    }
    // Hands an empty text to the service when the field gave no text.
    const WCHAR* get() const { return text != nullptr ? text : L""; }
};

// Owns only the array that the service returns. The destructor frees the array but not the keys,
// so a handle taken from it stays usable after it is freed.
struct KeyArray {
    KEY_HANDLE* keys = nullptr;
    uint32_t count = 0;
    KeyArray() = default;
    KeyArray(const KeyArray&) = delete;
    ~KeyArray() { free(keys); }
};

// Clears the record through ClearTokenInfo on every return path of the function that holds it.
struct TokenInfo {
    TokenListRecord record = {};
    TokenInfo() = default;
    TokenInfo(const TokenInfo&) = delete;
    ~TokenInfo() { ClearTokenInfo(&record); }
};

// A null text gives an empty QString.
QString Wide(const WCHAR* text) {
    return text != nullptr ? QString::fromWCharArray(text) : QString();
}

// The catalogue text of id used as a format with one text argument.
QString FormatWithText(uint32_t id, const QString& argument) {
    // The wide copy lives until the catalogue call returns. The catalogue result is copied into
    // the QString before it is freed.
    const std::wstring wide = argument.toStdWString();
    WCHAR* text = FormatCatalogString(id, wide.c_str());
    QString out = Wide(text);
    FreeCatalogString(text);
    return out;
}

bool SameId(const uint8_t* a, const uint8_t* b) {
    return memcmp(a, b, 16) == 0;
}

// A missing or failing tile gives an empty icon, so the item or button is still added, without a
// picture.
QIcon Tile(const CImageStrip& strip, int index) {
    QPixmap tile;
    if (FAILED(strip.GetTile(index, &tile)) || tile.isNull())
        return QIcon();
    return QIcon(tile);
}

} // namespace

void RegisterOpenPromptRescue(OpenPromptRescueFunction rescue) {
    g_rescue = rescue;
}

OpenPromptRescueFunction GetOpenPromptRescue() {
    return g_rescue;
}

// ===================================================================
// Life
// ===================================================================

COpenWnd::COpenWnd() : QDialog(nullptr), result_(E_CANCEL) {
    // All three timers are single-shot and share one slot, which tells them apart by sender().
    // Each restart is explicit, so a handler that returns early also stops its own timer.
    tokenTimer_ = new QTimer(this);
    idleTimer_ = new QTimer(this);
    balloonTimer_ = new QTimer(this);
    for (QTimer* timer : {tokenTimer_, idleTimer_, balloonTimer_}) {
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, &COpenWnd::_on_timer_timeout);
    }
}

// service2_ came from QueryInterface and holds its own reference, so it is released separately
// from service_.
COpenWnd::~COpenWnd() {
    ResetRequest();
    if (service2_ != nullptr)
        service2_->Release();
    if (service_ != nullptr)
        service_->Release();
    free(name_);
    free(tipText_);
    free(tipTitle_);
    delete infoBalloon_;
    delete warningBalloon_;
}

void COpenWnd::ResetRequest() {
    // The array is allocated for every request, also when no access was kept.
    if (accessCount_ != 0)
        FreeAccessInfoArray(accesses_, accessCount_);
    else
        free(accesses_);
    accesses_ = nullptr;
    accessCount_ = 0;
    free(presetKeys_);
    presetKeys_ = nullptr;
    presetCount_ = 0;
    FreeTokenInfoArray(tokens_, tokenCount_);
    tokens_ = nullptr;
    tokenCount_ = 0;
    resultKey_ = 0;
    memset(resultId_, 0, sizeof resultId_);
    passwordFailures_ = 0;
    keyFileFailures_ = 0;
    idleStage_ = 0;
    // Back to E_CANCEL, so that a dialog closed other than by Accept or an explicit status reports
    // a cancel.
    result_ = E_CANCEL;
}

// FindChildOf needs a non-const parent. It returns null for a name that the form lacks, and
// callers rely on the checks in BuildForm and SetupSecureEdits for that.
template <class T> T* COpenWnd::Child(const char* name) const {
    return vynui::FindChildOf<T>(const_cast<COpenWnd*>(this), name);
}

// index must lie below kOpenPromptTextCount, the size of the table that on_InitAsked copies.
QString COpenWnd::Text(unsigned index) const {
    QString text;
    LoadResQString(textIds_[index], &text);
    return text;
}

uint32_t COpenWnd::Attempts() const {
    const uint32_t attempts = GetPolicyDword(kSettingPasswordsAttempts);
    return attempts != 0 ? attempts : kDefaultAttempts;
}

// ===================================================================
// Requests
// ===================================================================

void COpenWnd::on_InitAsked(IVQCA* service, const unsigned* textIds, unsigned count,
                            unsigned headerImage, HRESULT* result) {
    HRESULT hr = S_OK;
    if (textIds == nullptr || count != kOpenPromptTextCount || service == nullptr) {
        hr = E_INVALIDARG;
    } else {
        // AddRef comes before the old service is released, so passing the same service again never
        // drops its count to zero in between.
        service->AddRef();
        if (service_ != nullptr)
            service_->Release();
        service_ = service;
        if (service2_ != nullptr) {
            service2_->Release();
            service2_ = nullptr;
        }
        void* second = nullptr;
        // The second interface is optional: FindKeyAtHand falls back to the first interface when
        // service2_ stays null.
        hr = service->QueryInterface(IID_IVQCA2, &second);
        if (SUCCEEDED(hr))
            service2_ = static_cast<IVQCA2*>(second);
        // on_InitAsked accepts only a count equal to kOpenPromptTextCount, so the copy fills the
        // whole table.
        memcpy(textIds_, textIds, sizeof textIds_);
        headerImage_ = headerImage != 0 ? headerImage : kOpenPromptDefaultHeader;
    }
    if (result != nullptr)
        *result = hr;
}

void COpenWnd::on_SetWndTexts(const WCHAR* title, const WCHAR* name, const WCHAR* tipText,
                              const WCHAR* tipTitle, BOOL, HRESULT* result) {
    HRESULT hr = S_OK;
    // A tip text needs its title; the title alone, without a text, is accepted.
    if (name == nullptr || (tipText != nullptr && tipTitle == nullptr)) {
        hr = E_INVALIDARG;
    } else {
        setWindowTitle(Wide(title));
        WCHAR* names[3] = {};
        const WCHAR* sources[3] = {name, tipText, tipTitle};
        // All copies are made before anything is replaced. A failed copy frees the ones already
        // made and leaves the earlier texts in place.
        for (int i = 0; i < 3 && SUCCEEDED(hr); ++i)
            if (sources[i] != nullptr)
                hr = WideStrDup(sources[i], &names[i]);
        if (SUCCEEDED(hr)) {
            free(name_);
            free(tipText_);
            free(tipTitle_);
            name_ = names[0];
            tipText_ = names[1];
            tipTitle_ = names[2];
            hr = S_OK;
        } else {
            for (WCHAR* made : names)
                free(made);
        }
    }
    if (result != nullptr)
        *result = hr;
}

void COpenWnd::on_StartWndSync(unsigned flags, VQCA_AccessInfo* accesses, unsigned count,
                               KEY_HANDLE* presetKeys, unsigned presetCount, unsigned timeoutMs,
                               GUID* accessId, KEY_HANDLE* key, HRESULT* result) {
    // The sequence is: reset, keep the accesses, check that one is usable, then search for a key
    // at hand. Only "key not found" from that search opens the prompt.
    HRESULT hr = E_INVALIDARG;
    if (accessId != nullptr && key != nullptr && count > 0 && accesses != nullptr &&
        service_ != nullptr) {
        ResetRequest();
        hr = KeepAccesses(flags, accesses, count, presetKeys, presetCount);
        if (SUCCEEDED(hr)) {
            timeoutMs_ = timeoutMs;
            hr = HasUsableAccess() ? S_OK : E_VQ_NO_ACCESS_MODE_AVAILABLE;
        }
        // Under kOpenOptNoSearch the prompt opens as soon as the accesses are kept.
        bool prompt = SUCCEEDED(hr);
        if (SUCCEEDED(hr) && (options_ & kOpenOptNoSearch) == 0) {
            hr = FindKeyAtHand(accessId, key);
            // Any other search result returns at once: a found key (S_VQ_VQUI_KA_EXISTS or
            // S_FALSE), with the outputs already written by FindKeyAtHand, or a failure.
            prompt = hr == E_VQ_ACCESSKEY_NOTFOUND;
        }
        if (prompt) {
            hr = StartPrompt();
            if (SUCCEEDED(hr))
                hr = RunPromptLoop();
            // The outputs are written only on S_OK, which only Accept sets; cancel, timeout and
            // the password limit leave them untouched.
            if (hr == S_OK) {
                memcpy(accessId, resultId_, sizeof *accessId);
                *key = resultKey_;
            }
        }
    }
    if (result != nullptr)
        *result = hr;
}

HRESULT COpenWnd::KeepAccesses(unsigned flags, const VQCA_AccessInfo* accesses, unsigned count,
                               const KEY_HANDLE* presetKeys, unsigned presetCount) {
    options_ = flags;
    // Sized for every access given; only the usable ones are copied, so accessCount_ can end below
    // count. For example, three accesses with one unusable leave accessCount_ at 2.
    accesses_ = static_cast<VQCA_AccessInfo*>(calloc(count, sizeof *accesses_));
    if (accesses_ == nullptr)
        return E_OUTOFMEMORY;
    for (unsigned i = 0; i < count; ++i) {
        if (!IsAccessUsable(accesses[i], options_, true))
            continue;
        const HRESULT hr = CopyAccessInfo(&accesses_[accessCount_], &accesses[i]);
        ++accessCount_; // a partial copy is cleared with the rest
        if (FAILED(hr))
            return hr;
    }
    // The preset keys are kept as given, for the search in FindKeyAtHand.
    if (presetKeys != nullptr && presetCount > 0) {
        presetKeys_ = static_cast<KEY_HANDLE*>(malloc(presetCount * sizeof *presetKeys_));
        if (presetKeys_ == nullptr)
            return E_OUTOFMEMORY;
        memcpy(presetKeys_, presetKeys, presetCount * sizeof *presetKeys_);
        presetCount_ = presetCount;
    }
    return S_OK;
}

// A password access counts only while passwords are allowed. A certificate access counts while a
// key file or a token is allowed.
bool COpenWnd::HasUsableAccess() const {
    for (uint32_t i = 0; i < accessCount_; ++i) {
        const VQCA_AccessInfo& access = accesses_[i];
        if (!IsAccessUsable(access, options_, true))
            continue;
        if (access.kind == kAccessKindPassword && (options_ & kOpenOptNoPassword) == 0)
            return true;
        if (access.kind == kAccessKindCertificate &&
            (options_ & (kOpenOptNoKeyFile | kOpenOptNoToken)) !=
                (kOpenOptNoKeyFile | kOpenOptNoToken))
            return true;
    }
    return false;
}

// kind 0 matches any kind. Returns the index of the first access whose id matches, or -1 when none
// does.
int COpenWnd::MatchAccess(const uint8_t id[16], uint32_t kind) const {
    for (uint32_t i = 0; i < accessCount_; ++i) {
        const VQCA_AccessInfo& access = accesses_[i];
        if ((kind == 0 || access.kind == kind) && SameId(access.accessId, id) &&
            IsAccessUsable(access, options_, false))
            return static_cast<int>(i);
    }
    return -1;
}

// The service first tries to open the key by the means already at hand. Through the second
// interface, kOpenOptSearchOption2 becomes search flag 2.
HRESULT COpenWnd::FindKeyAtHand(GUID* accessId, KEY_HANDLE* key) {
    KeyInfoRecord found = {};
    HRESULT hr;
    if (service2_ != nullptr)
        hr = service2_->OpenAccessKeyFlags(accesses_, accessCount_, presetKeys_, presetCount_,
                                           (options_ & kOpenOptSearchOption2) != 0 ? 2 : 0, 0,
                                           &found);
    else
        hr = service_->OpenAccessKeyEx2(accesses_, accessCount_, presetKeys_, presetCount_, 0, 0,
                                        &found);
    if (SUCCEEDED(hr)) {
        memcpy(accessId, found.keyId, sizeof *accessId);
        *key = found.keyHandle;
        ClearKeyInfo(&found);
        // The record is cleared only after the id and handle have been copied out of it.
        return S_VQ_VQUI_KA_EXISTS;
    }
    ClearKeyInfo(&found);
    // Only "not found" goes on to the token search; any other failure ends the request with that
    // status.
    if (hr != E_VQ_ACCESSKEY_NOTFOUND)
        return hr;
    return FindKeyOnLoggedInToken(accessId, key);
}

// A failed enumeration counts as "not found", so the prompt still opens. Only tokens whose present
// field is set are searched, and the first key whose id matches an access ends both loops with
// S_FALSE.
HRESULT COpenWnd::FindKeyOnLoggedInToken(GUID* accessId, KEY_HANDLE* key) {
    TokenListRecord* tokens = nullptr;
    uint32_t count = 0;
    if (FAILED(service_->EnumTokens(&tokens, &count)))
        return E_VQ_ACCESSKEY_NOTFOUND;
    HRESULT hr = E_VQ_ACCESSKEY_NOTFOUND;
    for (uint32_t t = 0; t < count && hr == E_VQ_ACCESSKEY_NOTFOUND; ++t) {
        if (tokens[t].present == 0)
            continue;
        KeyArray keys;
        if (FAILED(service_->LoadTokenKeys(tokens[t].slotId, &keys.keys, &keys.count)))
            continue;
        for (uint32_t k = 0; k < keys.count; ++k) {
            uint8_t id[16];
            if (FAILED(service_->GetKeyGuid(keys.keys[k], id)))
                continue;
            const int match = MatchAccess(id, 0);
            if (match >= 0) {
                memcpy(accessId, accesses_[match].accessId, sizeof *accessId);
                *key = keys.keys[k];
                hr = S_FALSE;
                break;
            }
        }
    }
    FreeTokenInfoArray(tokens, count);
    return hr;
}

// ===================================================================
// Building the dialog
// ===================================================================

HRESULT COpenWnd::ReadTokens() {
    // The old list is freed and the members cleared before the call, so the members never point at
    // records that have been freed.
    FreeTokenInfoArray(tokens_, tokenCount_);
    tokens_ = nullptr;
    tokenCount_ = 0;
    return service_->EnumTokens(&tokens_, &tokenCount_);
}

// Tokens are read before the dialog is built, because FillTokenList and ChooseInitialKind use
// them.
HRESULT COpenWnd::StartPrompt() {
    if ((options_ & kOpenOptNoToken) == 0) {
        const HRESULT hr = ReadTokens();
        if (FAILED(hr))
            return hr;
    }
    HRESULT hr = BuildPrompt();
    if (FAILED(hr))
        return hr;
    ChooseInitialKind();
    // The token list is only watched while tokens may be used.
    if ((options_ & kOpenOptNoToken) == 0)
        tokenTimer_->start(static_cast<int>(Interval(1000)));
    // The idle close comes about 20 s after the first timer: 18 s to the warning and 1.8 s to the
    // close. With a 10000 ms request the timeout becomes 30000 and the first stage comes at 10 s.
    // With 60000 the first stage comes at 40 s and the dialog closes near 59.8 s.
    uint32_t first;
    if (timeoutMs_ < kMinimumTimeoutMs) {
        timeoutMs_ = kMinimumTimeoutMs;
        first = 10000;
    } else {
        first = timeoutMs_ - 20000;
    }
    idleStage_ = 0;
    balloonTimer_->stop();
    idleTimer_->start(static_cast<int>(Interval(first)));
    return S_OK;
}

// Loads the form once and checks the named children it later uses without checks. It then wires
// the buttons, the rescue label and the dialog's finish.
HRESULT COpenWnd::BuildForm() {
    HRESULT hr = LoadUiById(kFormOpenWnd, this);
    if (FAILED(hr))
        return hr;
    setModal(true);
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    QFrame* header = Child<QFrame>("HeaderFrame");
    QDialogButtonBox* buttons = Child<QDialogButtonBox>("ValidationBB");
    QToolButton* browse = Child<QToolButton>("BrowseTB");
    QToolButton* sos = Child<QToolButton>("SosTB");
    QLayout* sosLayout = Child<QLayout>("SosLabelLayout");
    if (header == nullptr || buttons == nullptr || browse == nullptr || sos == nullptr ||
        sosLayout == nullptr || buttons->button(QDialogButtonBox::Ok) == nullptr ||
        buttons->button(QDialogButtonBox::Cancel) == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    SetBackgroundImage(static_cast<int>(headerImage_), header);
    hr = SetupKindButtons();
    if (SUCCEEDED(hr))
        hr = SetupSecureEdits();
    if (FAILED(hr))
        return hr;
    QWidget* cancel = buttons->button(QDialogButtonBox::Cancel);
    hr = CreateToolTipWidget(textIds_[kTxInfoTitle], textIds_[kTxInfoText],
                             QStyle::SP_MessageBoxInformation, cancel, &infoBalloon_);
    if (SUCCEEDED(hr))
        hr = CreateToolTipWidget(textIds_[kTxWarningTitle], textIds_[kTxWarningText],
                                 QStyle::SP_MessageBoxWarning, cancel, &warningBalloon_);
    if (FAILED(hr))
        return hr;
    hr = SetChildToolButtonStdIcon(QStyle::SP_DirOpenIcon, this, "BrowseTB");
    if (FAILED(hr))
        return hr;
    connect(browse, &QToolButton::clicked, this, &COpenWnd::_on_browse_clicked);
    connect(sos, &QToolButton::clicked, this, &COpenWnd::_on_sosTB_clicked);
    // The rescue label is made in code. Its object name lets SetupSosArea find it again by Child.
    CVQClickableLabel* rescue = new CVQClickableLabel(this);
    rescue->setObjectName("SosClickableLabel");
    sosLayout->addWidget(rescue);
    connect(rescue, &CVQClickableLabel::clicked, this, &COpenWnd::_on_sosLabel_clicked);
    connect(buttons->button(QDialogButtonBox::Ok), &QAbstractButton::clicked, this,
            &COpenWnd::_on_ok_clicked);
    connect(buttons->button(QDialogButtonBox::Cancel), &QAbstractButton::clicked, this,
            &COpenWnd::_on_cancel_clicked);
    connect(this, &QDialog::finished, this, &COpenWnd::_on_dialog_finished);
    // NoInsert keeps typed text as the current text without adding it to the list.
    for (const char* name : {"LoginCB", "KeyFileCB", "TokenCB"})
        Child<QComboBox>(name)->setInsertPolicy(QComboBox::NoInsert);
    // Set only at the end, so a build that fails is tried again on the next request.
    formBuilt_ = true;
    return S_OK;
}

HRESULT COpenWnd::BuildPrompt() {
    // The form is built once; a later request on the same prompt refills it.
    if (!formBuilt_) {
        const HRESULT hr = BuildForm();
        if (FAILED(hr))
            return hr;
    }
    // Each kind's button is enabled according to its option bit for this request.
    const char* const kinds[] = {"PasswordTB", "KeyTB", "TokenTB"};
    const uint32_t off[] = {kOpenOptNoPassword, kOpenOptNoKeyFile, kOpenOptNoToken};
    for (int i = 0; i < 3; ++i)
        Child<QToolButton>(kinds[i])->setEnabled((options_ & off[i]) == 0);
    QLabel* nameLabel = Child<QLabel>("VynNameLabel");
    if (nameLabel == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    nameLabel->setToolTip(Wide(name_));
    HRESULT hr = SetChildLabelTextById(textIds_[kTxAccessKey], this, "AccessKeyLabel", nullptr,
                                       Qt::ElideNone);
    if (SUCCEEDED(hr))
        hr = SetAccessTips();
    const std::pair<const char*, unsigned> labels[] = {
        {"LoginLabel", kTxLogin},     {"PasswordLabel", kTxPassword},
        {"KeyFileLabel", kTxKeyFile}, {"KeyPasswordLabel", kTxKeyPassword},
        {"TokenLabel", kTxToken},     {"TokenPasswordLabel", kTxTokenPassword},
    };
    for (const auto& label : labels)
        if (SUCCEEDED(hr))
            hr = SetChildLabelTextById(textIds_[label.second], this, label.first, nullptr,
                                       Qt::ElideNone);
    // The kind buttons show only a picture: a screen reader names each by the
    // field label of its kind, without the label's colon.
    const std::pair<const char*, unsigned> kindNames[] = {
        {"PasswordTB", kTxPassword}, {"KeyTB", kTxKeyFile}, {"TokenTB", kTxToken}};
    for (const auto& kind : kindNames) {
        QString name = Text(kind.second).trimmed();
        if (name.endsWith(QLatin1Char(':')))
            name.chop(1);
        Child<QToolButton>(kind.first)->setAccessibleName(name.trimmed());
    }
    // The fields are named by their labels (the labels' buddies); an
    // editable list's edit by its list's label. The browse button shows a
    // folder picture alone: it is named by the caption of the dialog it opens.
    for (const char* list : {"LoginCB", "KeyFileCB"})
        NameListEditByLabel(Child<QComboBox>(list));
    QToolButton* browse = Child<QToolButton>("BrowseTB");
    browse->setToolTip(Text(kTxBrowseCaption));
    browse->setAccessibleName(Text(kTxBrowseCaption));
    // The lists are refilled on every request from the accesses and tokens kept for it.
    if (SUCCEEDED(hr))
        hr = FillLoginList();
    if (SUCCEEDED(hr))
        hr = FillKeyFileList();
    if (SUCCEEDED(hr))
        hr = FillTokenList();
    if (SUCCEEDED(hr))
        hr = SetupSosArea();
    if (FAILED(hr))
        return hr;
    // The size is adjusted and the dialog centred after all texts are set, because the texts
    // change its size.
    adjustSize();
    CenterOnScreen(this);
    return S_OK;
}

// Strip tile i is the picture of kind i + 1. All three buttons share one slot, which tells them
// apart by sender().
HRESULT COpenWnd::SetupKindButtons() {
    CImageStrip strip;
    strip.Load(kStripKinds, 25, 25);
    const char* const names[] = {"PasswordTB", "KeyTB", "TokenTB"};
    for (int i = 0; i < 3; ++i) {
        QToolButton* button = Child<QToolButton>(names[i]);
        if (button == nullptr)
            return E_QT_OBJECT_NOT_FOUND;
        button->setIcon(Tile(strip, i));
        button->setCheckable(true);
        connect(button, &QToolButton::clicked, this, &COpenWnd::_on_accesTB_clicked);
    }
    return S_OK;
}

// Besides attaching the three password fields, it checks the lists and the stacked widget that
// later code dereferences without checks.
HRESULT COpenWnd::SetupSecureEdits() {
    for (const char* name : {"PaswordLE", "KeyPasswordLE", "TokenPasswordLE"}) {
        QLineEdit* edit = Child<QLineEdit>(name);
        if (edit == nullptr)
            return E_QT_OBJECT_NOT_FOUND;
        SecureEditAttach(edit, secureEditFlags_, kSecureEditDuration, edit, kPasswordQualityBase);
    }
    for (const char* name : {"LoginCB", "KeyFileCB", "TokenCB"})
        if (Child<QComboBox>(name) == nullptr)
            return E_QT_OBJECT_NOT_FOUND;
    if (Child<QStackedWidget>("stackedWidget") == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    return S_OK;
}

// Without a tip text, the tip and the accessible description are cleared, so that an earlier
// request's tip does not remain.
HRESULT COpenWnd::SetAccessTips() {
    QLabel* accessKey = Child<QLabel>("AccessKeyLabel");
    if (accessKey == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    HRESULT hr = S_OK;
    if (tipText_ != nullptr) {
        hr = SetToolTipWithTitle(accessKey, tipTitle_, tipText_);
    } else {
        accessKey->setToolTip(QString());
        accessKey->setAccessibleDescription(QString());
    }
    for (const char* name : {"LoginLabel", "KeyFileLabel", "TokenLabel"})
        if (SUCCEEDED(hr))
            hr = BuildAccessListTip(name);
    return hr;
}

// Builds one HTML list with an item per shown access, from its kind's format. With two password
// accesses "A" and "B" the tip is "<ul><li>…A…</li><li>…B…</li></ul>". With none, it is a single
// empty item.
HRESULT COpenWnd::BuildAccessListTip(const char* labelName) {
    QLabel* label = Child<QLabel>(labelName);
    if (label == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    QString tip = "<ul><li>";
    bool first = true;
    for (uint32_t i = 0; i < accessCount_; ++i) {
        const VQCA_AccessInfo& access = accesses_[i];
        if (!IsAccessShown(access, options_))
            continue;
        unsigned format;
        if (access.kind == kAccessKindPassword) {
            if ((options_ & kOpenOptNoPassword) != 0)
                continue;
            format = kTxTipPassword;
        } else if (access.kind == kAccessKindCertificate) {
            if ((options_ & (kOpenOptNoKeyFile | kOpenOptNoToken)) ==
                (kOpenOptNoKeyFile | kOpenOptNoToken))
                continue;
            format = kTxTipRsa;
        } else {
            continue;
        }
        if (!first)
            tip += "</li><li>";
        first = false;
        // Labels come from the container: shown as text, never as markup.
        tip += FormatWithText(textIds_[format], Wide(access.name).toHtmlEscaped());
    }
    tip += "</li></ul>";
    const std::wstring title = Text(kTxTipTitle).toStdWString();
    const std::wstring text = tip.toStdWString();
    return SetToolTipWithTitle(label, title.c_str(), text.c_str());
}

// The help area is hidden and its button unchecked on each request, so that it does not stay open
// from a previous request.
HRESULT COpenWnd::SetupSosArea() {
    QWidget* area = Child<QWidget>("SosWidget");
    QToolButton* sos = Child<QToolButton>("SosTB");
    CVQClickableLabel* rescue = Child<CVQClickableLabel>("SosClickableLabel");
    if (area == nullptr || sos == nullptr || rescue == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    area->hide();
    sos->setChecked(false);
    if ((options_ & kOpenOptNoRescue) != 0) {
        sos->hide();
        return S_OK;
    }
    sos->show();
    // The accessible name is copied from the tip even when setting the image or the tip failed.
    HRESULT hr = SetChildButtonImageById(kImageRescue, this, "SosTB");
    if (SUCCEEDED(hr))
        hr = SetChildToolTipById(textIds_[kTxSosTip], this, "SosTB");
    // A picture alone: a screen reader names it by its tip.
    sos->setAccessibleName(sos->toolTip());
    if (SUCCEEDED(hr))
        hr = SetChildLabelTextById(textIds_[kTxSosText], this, "SosTextLabel", nullptr,
                                   Qt::ElideNone);
    if (SUCCEEDED(hr))
        rescue->setText(Text(kTxSosLabel));
    return hr;
}

// Item data is the access's index in accesses_; ChooseInitialKind finds the remembered login
// through it.
HRESULT COpenWnd::FillLoginList() {
    QComboBox* list = Child<QComboBox>("LoginCB");
    CImageStrip strip;
    strip.Load(kStripItems, 16, 16);
    list->clear();
    for (uint32_t i = 0; i < accessCount_; ++i)
        if (accesses_[i].kind == kAccessKindPassword && IsAccessShown(accesses_[i], options_))
            list->addItem(Tile(strip, kItemLogin), Wide(accesses_[i].name), i);
    return S_OK;
}

// Lists only the key-file path remembered for each certificate access. A read failure other than
// "not found" ends the filling, and S_OK is still returned.
HRESULT COpenWnd::FillKeyFileList() {
    QComboBox* list = Child<QComboBox>("KeyFileCB");
    CImageStrip strip;
    strip.Load(kStripItems, 16, 16);
    list->clear();
    for (uint32_t i = 0; i < accessCount_; ++i) {
        const VQCA_AccessInfo& access = accesses_[i];
        if (access.kind != kAccessKindCertificate || !IsAccessShown(access, options_))
            continue;
        uint32_t found = 0;
        WCHAR* path = nullptr;
        const HRESULT hr =
            openwnd::ReadLastKas(access.accessId, openwnd::kLastKasKeyFile, &found, &path);
        if (hr == E_FILE_NOT_FOUND)
            continue;
        if (FAILED(hr))
            break;
        if (IsExistingFile(path))
            list->addItem(Tile(strip, kItemKeyFile), Wide(path), i);
        else // the file went: so does its memory
            openwnd::DeleteLastKas(access.accessId, openwnd::kLastKasKeyFile);
        free(path);
    }
    return S_OK;
}

// Item data is the slot id. An empty enumeration leaves only the placeholder item.
HRESULT COpenWnd::FillTokenList() {
    QComboBox* list = Child<QComboBox>("TokenCB");
    CImageStrip strip;
    strip.Load(kStripItems, 16, 16);
    list->clear();
    for (uint32_t i = 0; i < tokenCount_; ++i)
        list->addItem(Tile(strip, kItemToken), Wide(tokens_[i].label),
                      QVariant::fromValue<qulonglong>(tokens_[i].slotId));
    if (tokenCount_ == 0)
        list->addItem(Text(kTxNoToken), QVariant::fromValue<qulonglong>(kNoTokenData));
    return S_OK;
}

// ===================================================================
// The first kind shown
// ===================================================================

// Scores, lower is better: 2 a remembered value that can be used, 3 the
// first item of the kind's list, 4 an access of the kind without an item,
// 5 nothing for the kind.
uint32_t COpenWnd::ScoreKind(uint32_t kind, int* candidateIndex, QString* candidateText) {
    bool hasAccess = false;
    for (uint32_t i = 0; i < accessCount_; ++i) {
        const VQCA_AccessInfo& access = accesses_[i];
        if (!IsAccessUsable(access, options_, false))
            continue;
        if (kind == 1 ? access.kind == kAccessKindPassword : access.kind == kAccessKindCertificate)
            hasAccess = true;
        uint32_t found = 0;
        WCHAR* value = nullptr;
        const HRESULT hr =
            openwnd::ReadLastKas(access.accessId, openwnd::kLastKasAny, &found, &value);
        if (hr == E_FILE_NOT_FOUND)
            continue;
        if (FAILED(hr))
            return 5;
        const QString text = Wide(value);
        free(value);
        if (found != kind)
            continue;
        bool usable = true;
        if (kind == openwnd::kLastKasKeyFile) {
            const std::wstring path = text.toStdWString();
            usable = IsExistingFile(path.c_str()) != 0;
        } else if (kind == openwnd::kLastKasCard) {
            usable = Child<QComboBox>("TokenCB")->findText(text, Qt::MatchExactly |
                                                                     Qt::MatchCaseSensitive) >= 0;
        }
        if (usable) {
            *candidateIndex = static_cast<int>(i);
            *candidateText = text;
            return 2;
        }
    }
    if (!hasAccess)
        return 5;
    const char* const lists[] = {"LoginCB", "KeyFileCB", "TokenCB"};
    QComboBox* list = Child<QComboBox>(lists[kind - 1]);
    // The placeholder item is not a usable first item, so a token list holding only it scores 4.
    if (list->count() > 0 && list->itemData(0).toULongLong() != kNoTokenData) {
        *candidateIndex = list->itemData(0).toInt();
        *candidateText = list->itemText(0);
        return 3;
    }
    return 4;
}

// Scores each allowed kind, selects the remembered items in the lists, picks the kind with the
// best score and focuses a field on its page.
void COpenWnd::ChooseInitialKind() {
    int loginIndex = -1, unused = -1;
    QString keyPath, tokenName, unusedText;
    const uint32_t P =
        (options_ & kOpenOptNoPassword) != 0 ? 5 : ScoreKind(1, &loginIndex, &unusedText);
    const uint32_t K = (options_ & kOpenOptNoKeyFile) != 0 ? 5 : ScoreKind(2, &unused, &keyPath);
    const bool tokenOn = (options_ & kOpenOptNoToken) == 0;
    const uint32_t T = tokenOn ? ScoreKind(3, &unused, &tokenName) : 5;

    QComboBox* logins = Child<QComboBox>("LoginCB");
    QComboBox* keyFiles = Child<QComboBox>("KeyFileCB");
    QComboBox* tokens = Child<QComboBox>("TokenCB");
    if ((options_ & kOpenOptNoPassword) == 0 && loginIndex >= 0) {
        const int item = logins->findData(loginIndex);
        if (item >= 0)
            logins->setCurrentIndex(item);
    }
    if ((options_ & kOpenOptNoKeyFile) == 0 && !keyPath.isEmpty()) {
        const int item = keyFiles->findText(keyPath, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (item >= 0)
            keyFiles->setCurrentIndex(item);
    }
    if (tokenOn) {
        // One item stands for "no token": the list may hold it already.
        if (T == 5 && tokens->findData(QVariant::fromValue<qulonglong>(kNoTokenData)) < 0)
            tokens->addItem(Text(kTxNoToken), QVariant::fromValue<qulonglong>(kNoTokenData));
        if (!tokenName.isEmpty()) {
            const int item = tokens->findText(tokenName, Qt::MatchExactly | Qt::MatchCaseSensitive);
            if (item >= 0)
                tokens->setCurrentIndex(item);
        }
    }

    // For P=2, K=3 and T=4, K is not above 3, so the kind is password because 2 < 3. For P=5, K=5
    // and T=3, K >= T and P is not below T, so the kind is token. Ties go to key file or token,
    // never to password. With nothing usable the kind is password.
    uint32_t kind;
    if (tokenOn && T <= 4) {
        if (T == 4) {
            if (K > 3)
                kind = P <= 3 ? 1 : 3;
            else
                kind = P < K ? 1 : 2;
        } else if (K >= T) {
            kind = P < T ? 1 : 3;
        } else {
            kind = P < K ? 1 : 2;
        }
    } else if (K <= 4) {
        if (K == 4)
            kind = P <= 3 ? 1 : 2;
        else
            kind = P < K ? 1 : 2;
    } else {
        kind = 1;
    }
    kind_ = kind;

    // A score of 4 (an access but no item) focuses the list so that an item can be picked. A
    // better score focuses the secret field. A password score of 5 focuses nothing.
    QWidget* focus = nullptr;
    if (kind == 3)
        focus = T == 4 ? static_cast<QWidget*>(tokens) : Child<QLineEdit>("TokenPasswordLE");
    else if (kind == 2)
        focus = K == 4 ? static_cast<QWidget*>(keyFiles) : Child<QLineEdit>("KeyPasswordLE");
    else if (P == 4)
        focus = logins;
    else if (P < 4)
        focus = Child<QLineEdit>("PaswordLE");
    if (focus != nullptr)
        focus->setFocus();
    UpdateKindPage();
}

// The page index is kind_ - 1, so the stacked pages must be in the order password, key file,
// token. The PIN field is wiped and attached again each time, so that switching to a PIN-pad token
// drops any typed PIN.
HRESULT COpenWnd::UpdateKindPage() {
    const char* const kinds[] = {"PasswordTB", "KeyTB", "TokenTB"};
    for (uint32_t i = 0; i < 3; ++i)
        Child<QToolButton>(kinds[i])->setChecked(i + 1 == kind_);
    Child<QStackedWidget>("stackedWidget")->setCurrentIndex(static_cast<int>(kind_) - 1);
    if (kind_ != 3)
        return S_OK;
    QLineEdit* pin = Child<QLineEdit>("TokenPasswordLE");
    QComboBox* tokens = Child<QComboBox>("TokenCB");
    const qulonglong slot =
        tokens->currentIndex() >= 0 ? tokens->currentData().toULongLong() : kNoTokenData;
    uint32_t flags = secureEditFlags_;
    QString text;
    bool enabled = true;
    if (slot != kNoTokenData) {
        TokenInfo info;
        const HRESULT hr = service_->GetTokenInfo(slot, &info.record);
        // A failed info read returns after the buttons and the page have already switched.
        if (FAILED(hr))
            return hr;
        if (info.record.protectedAuthenticationPath != 0) {
            // The PIN is entered on the reader: the field only says so.
            flags = kSecureEditShowText;
            LoadResQString(kTextPinPad, &text);
            enabled = false;
        }
    }
    SecureEditClear(pin);
    SecureEditAttach(pin, flags, kSecureEditDuration, pin, kPasswordQualityBase);
    pin->setText(text);
    pin->setEnabled(enabled);
    if (enabled)
        pin->setFocus();
    return S_OK;
}

// ===================================================================
// Showing the dialog
// ===================================================================

HRESULT COpenWnd::RunPromptLoop() {
    // Shows the dialog and waits in a nested loop until _on_dialog_finished quits it, then returns
    // the status set by whichever path closed the dialog.
    show();
    raise();
    activateWindow();
    QLabel* nameLabel = Child<QLabel>("VynNameLabel");
    SetLabelTextElided(Wide(name_), nameLabel, nullptr, Qt::ElideMiddle);
    done_ = 0;
    // The request waits here without spinning: the dialog's finish ends the
    // loop, and until then the thread sleeps between events.
    QEventLoop loop;
    // Published before exec so that the finish handler can quit this loop. The done_ check skips
    // the wait when the finish has already come.
    loop_ = &loop;
    if (!done_)
        loop.exec();
    loop_ = nullptr;
    // Events still queued for the application object are dropped before the result goes back to
    // the request.
    QCoreApplication::removePostedEvents(QCoreApplication::instance());
    return result_;
}

// Every way out (accept, reject or close) emits finished. Stopping the timers here keeps the idle
// close and the polling from firing on a finished dialog.
void COpenWnd::_on_dialog_finished() {
    done_ = 1;
    tokenTimer_->stop();
    idleTimer_->stop();
    balloonTimer_->stop();
    if (infoBalloon_ != nullptr)
        infoBalloon_->hide();
    if (warningBalloon_ != nullptr)
        warningBalloon_->hide();
    if (loop_ != nullptr)
        loop_->quit();
}

// The result is stored before accept(), because accept() emits finished, which ends the loop that
// returns result_.
void COpenWnd::Accept(KEY_HANDLE key, const uint8_t id[16]) {
    resultKey_ = key;
    memcpy(resultId_, id, sizeof resultId_);
    result_ = S_OK;
    accept();
}

// ===================================================================
// The user's entries
// ===================================================================

void COpenWnd::_on_accesTB_clicked() {
    // Any other sender leaves kind_ unchanged, but the page is still refreshed.
    QObject* button = sender();
    if (button == Child<QToolButton>("PasswordTB"))
        kind_ = 1;
    else if (button == Child<QToolButton>("KeyTB"))
        kind_ = 2;
    else if (button == Child<QToolButton>("TokenTB"))
        kind_ = 3;
    UpdateKindPage();
}

// Any kind_ other than 1 or 2 is handled as a token. Handled refusals return S_FALSE, which keeps
// the dialog open for another try.
void COpenWnd::_on_ok_clicked() {
    HRESULT hr;
    switch (kind_) {
    case 1:
        hr = OnPasswordOk();
        break;
    case 2:
        hr = OnKeyFileOk();
        break;
    default:
        hr = OnTokenOk();
        break;
    }
    if (FAILED(hr))
        ReportPromptFailure(hr);
}

void COpenWnd::_on_cancel_clicked() {
    result_ = E_CANCEL;
    reject();
}

// At the password limit the dialog is closed with that status before the box is shown. Every
// failure shows the box, with its text formatted from the failure code.
void COpenWnd::ReportPromptFailure(HRESULT hr) {
    if (hr == E_VQ_PASSWORD_LIMIT) {
        result_ = E_VQ_PASSWORD_LIMIT;
        idleTimer_->stop();
        reject();
    }
    ErrorBoxWithHResult(this, textIds_[kTxFailureFormat], hr, textIds_[kTxFailureCaption],
                        kTextStatusFallback);
}

// Returns S_FALSE, so that _on_ok_clicked takes the refusal as handled and the dialog stays open.
HRESULT COpenWnd::ShowPromptError(uint32_t textId, uint32_t informativeId) {
    QString text, informative;
    LoadResQString(textId, &text);
    LoadResQString(informativeId, &informative);
    QMessageBox box(QMessageBox::Critical, windowTitle(), text, QMessageBox::Ok, this);
    box.setInformativeText(informative);
    box.exec();
    return S_FALSE;
}

HRESULT COpenWnd::ShowPromptErrorAt(unsigned textIndex, unsigned informativeIndex) {
    return ShowPromptError(textIds_[textIndex], textIds_[informativeIndex]);
}

// The typed login becomes an id through the service, and it is matched only against password
// accesses. On success the login is remembered, so that the next prompt scores it 2 in ScoreKind.
HRESULT COpenWnd::OnPasswordOk() {
    const QString login = Child<QComboBox>("LoginCB")->currentText();
    if (login.isEmpty())
        return ShowPromptErrorAt(kTxNoLogin, kTxNoLogin + 1);
    const std::wstring wideLogin = login.toStdWString();
    uint8_t id[16];
    HRESULT hr = service_->MakeNameGuid(wideLogin.c_str(), id);
    if (FAILED(hr))
        return hr;
    const int match = MatchAccess(id, kAccessKindPassword);
    if (match < 0)
        return ShowPromptErrorAt(kTxNoLogin, kTxNoLogin + 1);
    const VQCA_AccessInfo& access = accesses_[match];
    Secret password;
    hr = SecureEditTakeText(Child<QLineEdit>("PaswordLE"), &password.text);
    if (FAILED(hr))
        return hr;
    KEY_HANDLE key = 0;
    hr = service_->OpenPasswordKey(access.name, password.get(), 1, access.values[1],
                                   access.firstBytes, access.secondBytes,
                                   static_cast<uint32_t>(access.value), nullptr, &key);
    if (hr == E_VQ_CHECK_VECTOR_FAILED)
        return RefuseWrongSecret(&passwordFailures_, kTxWrongPassword);
    if (FAILED(hr))
        return hr;
    openwnd::WriteLastKas(access.accessId, openwnd::kLastKasLogin, wideLogin.c_str());
    Accept(key, access.accessId);
    return S_OK;
}

// With Attempts() at 5, failures 1 to 4 show the message and the 5th returns E_VQ_PASSWORD_LIMIT.
// Passwords and key-file passwords keep separate counters; a wrong PIN is not counted here.
HRESULT COpenWnd::RefuseWrongSecret(uint32_t* failures, unsigned textIndex) {
    if (++*failures < Attempts())
        return ShowPromptErrorAt(textIndex, textIndex + 1);
    return E_VQ_PASSWORD_LIMIT;
}

// Every loaded key's id is remembered with its source, also when it matches no access. The first
// matching key is accepted. A failed id read aborts with that failure. Without a match, an expired
// certificate gets its own message.
HRESULT COpenWnd::AcceptLoadedKeys(HRESULT loaded, const KEY_HANDLE* keys, uint32_t count,
                                   uint32_t lastKasKind, const QString& source,
                                   unsigned expiredText, unsigned noKeyText) {
    if (FAILED(loaded))
        return loaded;
    const std::wstring wideSource = source.toStdWString();
    int match = -1;
    KEY_HANDLE matchedKey = 0;
    for (uint32_t k = 0; k < count; ++k) {
        uint8_t id[16];
        const HRESULT hr = service_->GetKeyGuid(keys[k], id);
        if (FAILED(hr))
            return hr;
        if (match < 0) {
            match = MatchAccess(id, 0);
            if (match >= 0)
                matchedKey = keys[k];
        }
        openwnd::WriteLastKas(id, lastKasKind, wideSource.c_str());
    }
    if (match >= 0) {
        Accept(matchedKey, accesses_[match].accessId);
        return S_OK;
    }
    if (loaded == S_VQASN_CERT_NOT_VALID_ANYMORE)
        return ShowPromptErrorAt(expiredText, expiredText + 1);
    return ShowPromptErrorAt(noKeyText, noKeyText + 1);
}

HRESULT COpenWnd::OnKeyFileOk() {
    const QString path = Child<QComboBox>("KeyFileCB")->currentText();
    const std::wstring widePath = path.toStdWString();
    if (path.isEmpty() || !IsExistingFile(widePath.c_str()))
        return ShowPromptError(kTextNoKeyFile, kTextNoKeyFileInfo);
    KeyArray keys;
    HRESULT loaded;
    {
        // The inner scope wipes the password right after LoadKeyFile, before any message box is
        // shown.
        Secret password;
        HRESULT hr = SecureEditTakeText(Child<QLineEdit>("KeyPasswordLE"), &password.text);
        if (FAILED(hr))
            return hr;
        loaded = service_->LoadKeyFile(widePath.c_str(), password.get(), &keys.keys, &keys.count);
    }
    if (loaded == E_VQ_KEYFILE_NOT_KEYFILE)
        return ShowPromptErrorAt(kTxNotKeyFile, kTxNotKeyFile + 1);
    if (loaded == E_VQ_WRONG_KEYFILE_PASSWORD)
        return RefuseWrongSecret(&keyFileFailures_, kTxWrongKeyFilePassword);
    return AcceptLoadedKeys(loaded, keys.keys, keys.count, openwnd::kLastKasKeyFile, path,
                            kTxKeyFileExpired, kTxKeyFileNoKey);
}

// A placeholder or no selection gets a message. The token is logged in only when its present field
// is 0, and with a PIN pad a null PIN leaves the entry to the reader.
HRESULT COpenWnd::OnTokenOk() {
    QComboBox* tokens = Child<QComboBox>("TokenCB");
    if (tokens->currentIndex() < 0 || tokens->currentData().toULongLong() == kNoTokenData)
        return ShowPromptErrorAt(kTxNoTokenChosen, kTxNoTokenChosen + 1);
    const uint64_t slot = tokens->currentData().toULongLong();
    TokenInfo info;
    HRESULT hr = service_->GetTokenInfo(slot, &info.record);
    if (FAILED(hr))
        return hr;
    if (info.record.present == 0) {
        Secret pin;
        const bool pinPad = info.record.protectedAuthenticationPath != 0;
        if (!pinPad) {
            hr = SecureEditTakeText(Child<QLineEdit>("TokenPasswordLE"), &pin.text);
            if (FAILED(hr))
                return hr;
        }
        hr = service_->LoginToken(slot, pinPad ? nullptr : pin.get());
        if (hr == kWrongPin)
            return ShowPromptErrorAt(kTxWrongPin, kTxWrongPin + 1);
        if (FAILED(hr))
            return hr;
    }
    KeyArray keys;
    const HRESULT loaded = service_->LoadTokenKeys(slot, &keys.keys, &keys.count);
    return AcceptLoadedKeys(loaded, keys.keys, keys.count, openwnd::kLastKasCard,
                            tokens->currentText(), kTxTokenExpired, kTxTokenNoKey);
}

// A chosen path that is not yet in the list is added, then selected. Cancelling the file dialog or
// getting an empty path changes nothing.
void COpenWnd::_on_browse_clicked() {
    const QString caption = Text(kTxBrowseCaption);
    const QStringList filters = {Text(kTxFilterFirst), Text(kTxFilterSecond)};
    QString path;
    if (FAILED(GetOpenFileNameGuiThreadSafe(this, &caption, &filters, nullptr, nullptr, &path)) ||
        path.isEmpty())
        return;
    QComboBox* list = Child<QComboBox>("KeyFileCB");
    if (list->findText(path, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
        list->addItem(path);
    list->setCurrentIndex(list->findText(path, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

void COpenWnd::_on_sosTB_clicked(bool on) {
    Child<QWidget>("SosWidget")->setVisible(on);
}

// The timers stop while the rescue runs. Success accepts its key. Failure, or no registered
// function, restarts the idle countdown at the timeout less 20 s.
void COpenWnd::_on_sosLabel_clicked() {
    balloonTimer_->stop();
    idleTimer_->stop();
    OpenPromptRescueFunction rescue = g_rescue;
    GUID id = {};
    KEY_HANDLE key = 0;
    const HRESULT hr = rescue != nullptr ? rescue(this, service_, &id, &key) : E_NOTIMPL;
    if (SUCCEEDED(hr)) {
        Accept(key, reinterpret_cast<const uint8_t*>(&id));
        return;
    }
    idleTimer_->start(static_cast<int>(Interval(timeoutMs_ - 20000)));
}

// ===================================================================
// Timers: token polling and the idle close
// ===================================================================

void COpenWnd::_on_timer_timeout() {
    // A failed poll does not restart the token timer, so the list is no longer watched for the
    // rest of this dialog.
    QObject* timer = sender();
    if (timer == tokenTimer_) {
        if (SUCCEEDED(PollTokens()))
            tokenTimer_->start(static_cast<int>(Interval(1000)));
    } else if (timer == idleTimer_) {
        // Stage 0 shows the information balloon for 10 s and arms the warning 18 s later. Stage 1
        // shows the warning for 1.8 s. When the balloon timer ends stage 2, the dialog closes with
        // the user timeout.
        if (idleStage_ == 0) {
            idleStage_ = 1;
            idleTimer_->start(static_cast<int>(Interval(18000)));
            ShowBalloon(infoBalloon_, nullptr, 10000);
        } else if (idleStage_ == 1) {
            idleStage_ = 2;
            ShowBalloon(warningBalloon_, infoBalloon_, 1800);
        }
    } else if (timer == balloonTimer_) {
        if (infoBalloon_ != nullptr)
            infoBalloon_->hide();
        if (warningBalloon_ != nullptr)
            warningBalloon_->hide();
        if (idleStage_ == 2) {
            result_ = E_VQ_VQUI_USER_TIMEOUT;
            reject();
        }
    }
}

// The balloon hangs centred under the Cancel button, 2 pixels below it.
void COpenWnd::ShowBalloon(QWidget* balloon, QWidget* other, uint32_t ms) {
    // The balloon timer starts even when no balloon exists, so the idle close still happens
    // without balloons.
    if (other != nullptr)
        other->hide();
    if (balloon != nullptr) {
        QWidget* cancel = balloon->parentWidget();
        balloon->adjustSize();
        const QPoint anchor = cancel->mapToGlobal(QPoint(cancel->width() / 2, cancel->height()));
        balloon->move(anchor.x() - balloon->width() / 2, anchor.y() + 2);
        balloon->show();
    }
    balloonTimer_->start(static_cast<int>(Interval(ms)));
}

// A change is an unknown slot whose info can be read, or a known slot that has gone. A first such
// slot with id 0 ends the search without counting as a change.
HRESULT COpenWnd::PollTokens() {
    uint64_t* slotIds = nullptr;
    uint32_t count = 0;
    HRESULT hr = service_->EnumTokenSlots(&slotIds, &count);
    if (FAILED(hr))
        return hr;
    auto listed = [&](uint64_t slot) {
        for (uint32_t i = 0; i < count; ++i)
            if (slotIds[i] == slot)
                return true;
        return false;
    };
    auto known = [&](uint64_t slot) {
        for (uint32_t i = 0; i < tokenCount_; ++i)
            if (tokens_[i].slotId == slot)
                return true;
        return false;
    };
    bool changed = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (known(slotIds[i]))
            continue;
        TokenInfo info;
        if (FAILED(service_->GetTokenInfo(slotIds[i], &info.record)))
            continue;
        changed = slotIds[i] != 0;
        break;
    }
    if (!changed) {
        for (uint32_t i = 0; i < tokenCount_; ++i) {
            if (listed(tokens_[i].slotId))
                continue;
            changed = tokens_[i].slotId != 0;
            break;
        }
    }
    free(slotIds);
    // On a change the whole list is read again, refilled and the page refreshed; the selection
    // falls back to the list's first item.
    if (changed) {
        hr = ReadTokens();
        if (FAILED(hr))
            return hr;
        FillTokenList();
        return UpdateKindPage();
    }
    QComboBox* list = Child<QComboBox>("TokenCB");
    if (list->currentIndex() < 0 || list->currentData().toULongLong() == kNoTokenData)
        return S_OK;
    const uint64_t slot = list->currentData().toULongLong();
    // Without a change in the slots, only the chosen token's presence and PIN flags are refreshed,
    // and the page is rebuilt only when one of them differs.
    for (uint32_t i = 0; i < tokenCount_; ++i) {
        if (tokens_[i].slotId != slot)
            continue;
        TokenInfo info;
        hr = service_->GetTokenInfo(slot, &info.record);
        if (FAILED(hr))
            return hr;
        TokenListRecord& stored = tokens_[i];
        if (stored.present != info.record.present ||
            stored.userPinFinalTry != info.record.userPinFinalTry ||
            stored.userPinCountLow != info.record.userPinCountLow) {
            stored.present = info.record.present;
            stored.userPinFinalTry = info.record.userPinFinalTry;
            stored.userPinCountLow = info.record.userPinCountLow;
            return UpdateKindPage();
        }
        break;
    }
    return S_OK;
}
