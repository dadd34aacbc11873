// The options dialog's personal access page (app/internal/OptionsPages.h).
#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVariant>

#include <atomic>
#include <new>

#include "accessui/CertPropertiesDlg.h"
#include "app/OptionsDialog.h"
#include "app/internal/OptionsPages.h"
#include "config/product.h"
#include "container/kfs.h"
#include "personal/PersonalAccessFile.h"
#include "pki/certstoresetup.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/VQClickableLabel.h"
#include "wizards/WizAutoKey.h"
#include "wizards/WizReplaceAutoKey.h"

namespace {

constexpr uint32_t kTextCreate = 0x110131;
constexpr uint32_t kTextTitle = 0x110133;
constexpr uint32_t kTextChange = 0x110134;
constexpr uint32_t kTextGeneral = 0x110135;
constexpr uint32_t kTextIntroNoAccess = 0x110136;
constexpr uint32_t kTextIntro = 0x110137;
constexpr uint32_t kTextInfoCertificate = 0x110138;
constexpr uint32_t kTextInfoPassword = 0x110139;
constexpr uint32_t kTextCaption = 0x11013A;
constexpr uint32_t kTextFailed = 0x11013B;
constexpr uint32_t kTextReinitPassword = 0x11013C;
constexpr uint32_t kTextReinitCertificate = 0x11013D;
constexpr uint32_t kTextReinitCaption = 0x11013E;
constexpr uint32_t kTextReinitQuestion = 0x11013F;

constexpr int kIconKeys = 0x0F;
constexpr int kIconPassword = 0x10;
constexpr int kIconCertificate = 0x11;
constexpr int kIconSize = 24;

// The wizard's flags for the options page: prompts allowed.
constexpr uint32_t kWizardFlags = 6;

// Test overrides for the two wizards; while they are null, the real wizards run. Both are read and
// written atomically.
std::atomic<PersonalKeyWizardFn> g_wizard{nullptr};
std::atomic<ChangeAccessWizardFn> g_changeWizard{nullptr};

// Calls the override when one is set, otherwise the real create wizard. Either way, the wizard
// gets no parent window and receives the intro text.
HRESULT RunPersonalKeyWizard(const VQUI_Settings* settings, IVQCA* service,
                             const WCHAR* introText) {
    const PersonalKeyWizardFn wizard = g_wizard.load();
    if (wizard != nullptr)
        return wizard(settings, service, nullptr, introText);
    return ShowWizAutoKey(settings, service, nullptr, introText);
}

HRESULT RunChangeAccessWizard(const VQUI_Settings* settings, IVQCA* service,
                              const VQUI_stChangePersonalAccessParams* params) {
    const ChangeAccessWizardFn wizard = g_changeWizard.load();
    if (wizard != nullptr)
        return wizard(settings, service, nullptr, params, nullptr);
    return ShowWizReplaceAutoKey(settings, service, nullptr, params, nullptr);
}

// Owns one counted string and frees it on scope exit. Copying is deleted, so the string is freed
// exactly once.
struct CountedHolder {
    CountedString p = nullptr;
    CountedHolder() = default;
    CountedHolder(const CountedHolder&) = delete;
    CountedHolder& operator=(const CountedHolder&) = delete;
    ~CountedHolder() { CountedStringFree(p); }
};

// Finds the label by object name in page and shows it even when its icon could not be read.
HRESULT SetIcon(QWidget* page, const char* name, int iconId) {
    auto* label = page->findChild<QLabel*>(QLatin1String(name));
    if (label == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // An icon that cannot be read leaves the label empty; it is no failure.
    (void)SetLabelIconById(iconId, label, static_cast<int>(ScaleForScreen(kIconSize)));
    label->show();
    return S_OK;
}

} // namespace

// Passing null restores the real wizard.
void SetPersonalKeyWizardForTesting(PersonalKeyWizardFn wizard) {
    g_wizard.store(wizard);
}

void SetChangeAccessWizardForTesting(ChangeAccessWizardFn wizard) {
    g_changeWizard.store(wizard);
}

// Matches the change wizard's callback signature, and the unnamed arguments are ignored. A
// positive result from RewrapSafeStore is folded into S_OK, so the wizard sees only S_OK or a
// failure.
HRESULT RewrapSafeStoreCallback(void*, uint32_t, IVQCA* service, const GUID* oldId,
                                const GUID* newId, KEY_HANDLE newKey, uint64_t, uintptr_t) {
    // The safe storage takes the key handle's value itself, and the new id
    // as its pass-through argument.
    const HRESULT hr = RewrapSafeStore(service, oldId, const_cast<GUID*>(newId),
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(newKey)));
    return hr > 0 ? S_OK : hr;
}

CPersonalAccessPage::CPersonalAccessPage() : QWidget(nullptr) {}

// Releases the two references taken in Init; either one may be null when Init stopped early.
CPersonalAccessPage::~CPersonalAccessPage() {
    if (m_userAccess != nullptr)
        m_userAccess->Release();
    if (m_cryptoService != nullptr)
        m_cryptoService->Release();
}

// Every action button starts hidden, and the Show... method for the current state shows the ones
// that apply. Text id 0 leaves the text empty, which suits the re-initialise button, whose text
// depends on the key kind. Returns null when allocation fails.
QPushButton* CPersonalAccessPage::NewButton(uint32_t textId) {
    auto* button = new (std::nothrow) QPushButton(this);
    if (button == nullptr)
        return nullptr;
    if (textId != 0) {
        QString text;
        LoadResQString(textId, &text);
        button->setText(text);
    }
    button->setProperty("class", QStringLiteral("darkButton"));
    button->hide();
    return button;
}

// Order matters here. The crypto service comes first and is kept even if a later step fails. The
// form must be loaded before any child lookup. The labels and buttons must exist before Refresh
// shows or hides them. The options dialog ignores this result and shows whatever was built.
HRESULT CPersonalAccessPage::Init() {
    HRESULT hr = AcquireContainerCryptoService(&m_cryptoService);
    if (FAILED(hr))
        return hr;
    hr = LoadUiById(kResFormOptionsPersonalAccess, this);
    if (FAILED(hr))
        return hr;

    auto* title = findChild<QLabel*>(QStringLiteral("LabelTitle"));
    auto* general = findChild<QLabel*>(QStringLiteral("LabelGeneral"));
    auto* keys = findChild<QLabel*>(QStringLiteral("IconKeysLabel"));
    if (title == nullptr || general == nullptr || keys == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    SetLabelTextById(kTextTitle, title, nullptr, Qt::ElideNone);
    title->setProperty("class", QStringLiteral("optionSectionLabel"));
    SetLabelTextById(kTextGeneral, general, nullptr, Qt::ElideNone);
    (void)SetLabelIconById(kIconKeys, keys, static_cast<int>(ScaleForScreen(kIconSize)));

    auto* idLayout = findChild<QHBoxLayout*>(QStringLiteral("IDLayout"));
    if (idLayout == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    m_identityLabel = new (std::nothrow) QLabel(this);
    m_certificateLabel = new (std::nothrow) CVQClickableLabel(this);
    if (m_identityLabel == nullptr || m_certificateLabel == nullptr)
        return E_OUTOFMEMORY;
    // Labels of personal accesses are names, never markup.
    m_identityLabel->setTextFormat(Qt::PlainText);
    m_certificateLabel->setTextFormat(Qt::PlainText);
    m_identityLabel->hide();
    m_certificateLabel->hide();
    idLayout->addWidget(m_identityLabel);
    idLayout->addWidget(m_certificateLabel);
    connect(m_certificateLabel, &CVQClickableLabel::clicked, this,
            &CPersonalAccessPage::_on_showAccessInfoLabel_clicked);

    auto* changeLayout = findChild<QVBoxLayout*>(QStringLiteral("ChangeLayout"));
    if (changeLayout == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    m_createButton = NewButton(kTextCreate);
    m_changeButton = NewButton(kTextChange);
    m_reinitButton = NewButton(0);
    if (m_createButton == nullptr || m_changeButton == nullptr || m_reinitButton == nullptr)
        return E_OUTOFMEMORY;
    changeLayout->addWidget(m_createButton);
    changeLayout->addWidget(m_changeButton);
    changeLayout->addWidget(m_reinitButton);
    connect(m_createButton, &QPushButton::clicked, this,
            &CPersonalAccessPage::_on_createAccessLabel_clicked);
    connect(m_changeButton, &QPushButton::clicked, this,
            &CPersonalAccessPage::_on_changeAccessLabel_clicked);
    connect(m_reinitButton, &QPushButton::clicked, this,
            &CPersonalAccessPage::_on_reinitAccessLabel_clicked);

    hr = CreateUserAccess(&m_userAccess);
    if (FAILED(hr))
        return hr;
    return Refresh();
}

// Re-reads the user's access on every call, so it also runs after each wizard. With no access,
// only the create button shows. A password or certificate key shows its name plus the change and
// re-initialise buttons. A null name is reported as E_OUTOFMEMORY, and an unknown key kind leaves
// the page as it was.
HRESULT CPersonalAccessPage::Refresh() {
    if (m_userAccess == nullptr)
        return E_UNEXPECTED;
    HRESULT hr = m_userAccess->Init();
    if (FAILED(hr))
        return hr;
    if (!m_userAccess->IsPresent())
        return ShowNoAccess();
    CountedHolder name;
    hr = m_userAccess->GetKeyIdentity(&name.p, nullptr);
    if (FAILED(hr))
        return hr;
    if (name.p == nullptr)
        return E_OUTOFMEMORY;
    const QString label =
        QString::fromWCharArray(name.p, static_cast<int>(CountedStringLen(name.p)));
    switch (m_userAccess->GetKeyKind()) {
    case kPersonalKeyPassword:
        hr = ShowPasswordAccess(label);
        break;
    case kPersonalKeyCertificate:
        hr = ShowCertificateAccess(label);
        break;
    default:
        hr = S_OK;
        break;
    }
    return FAILED(hr) ? hr : S_OK;
}

// Shows the no-access warning with only the create button. It hides the intro, icon, identity and
// info labels.
HRESULT CPersonalAccessPage::ShowNoAccess() {
    auto* introNoAccess = findChild<QLabel*>(QStringLiteral("LabelIntroNoAccess"));
    auto* intro = findChild<QLabel*>(QStringLiteral("LabelIntro"));
    auto* icon = findChild<QLabel*>(QStringLiteral("IconAccessLabel"));
    auto* info = findChild<QLabel*>(QStringLiteral("LabelInfo"));
    if (introNoAccess == nullptr || intro == nullptr || icon == nullptr || info == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    SetLabelTextById(kTextIntroNoAccess, introNoAccess, nullptr, Qt::ElideNone);
    introNoAccess->setProperty("class", QStringLiteral("warningLabel"));
    introNoAccess->show();
    intro->hide();
    icon->hide();
    m_identityLabel->hide();
    info->hide();
    m_createButton->show();
    m_changeButton->hide();
    m_reinitButton->hide();
    return S_OK;
}

// The name goes in the plain identity label, and the clickable certificate label is hidden.
HRESULT CPersonalAccessPage::ShowPasswordAccess(const QString& label) {
    auto* introNoAccess = findChild<QLabel*>(QStringLiteral("LabelIntroNoAccess"));
    auto* intro = findChild<QLabel*>(QStringLiteral("LabelIntro"));
    auto* info = findChild<QLabel*>(QStringLiteral("LabelInfo"));
    if (introNoAccess == nullptr || intro == nullptr || info == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    introNoAccess->hide();
    SetLabelTextById(kTextIntro, intro, nullptr, Qt::ElideNone);
    intro->show();
    HRESULT hr = SetIcon(this, "IconAccessLabel", kIconPassword);
    if (FAILED(hr))
        return hr;
    m_identityLabel->setText(label);
    m_identityLabel->show();
    m_certificateLabel->hide();
    SetLabelTextById(kTextInfoPassword, info, nullptr, Qt::ElideNone);
    info->show();
    m_createButton->hide();
    m_changeButton->show();
    QString reinit;
    LoadResQString(kTextReinitPassword, &reinit);
    m_reinitButton->setText(reinit);
    m_reinitButton->show();
    return S_OK;
}

// The name goes in the clickable label, whose click opens the certificate's properties.
HRESULT CPersonalAccessPage::ShowCertificateAccess(const QString& label) {
    auto* introNoAccess = findChild<QLabel*>(QStringLiteral("LabelIntroNoAccess"));
    auto* intro = findChild<QLabel*>(QStringLiteral("LabelIntro"));
    auto* info = findChild<QLabel*>(QStringLiteral("LabelInfo"));
    if (introNoAccess == nullptr || intro == nullptr || info == nullptr ||
        findChild<QHBoxLayout*>(QStringLiteral("IDLayout")) == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    introNoAccess->hide();
    SetLabelTextById(kTextIntro, intro, nullptr, Qt::ElideNone);
    intro->show();
    HRESULT hr = SetIcon(this, "IconAccessLabel", kIconCertificate);
    if (FAILED(hr))
        return hr;
    m_identityLabel->hide();
    m_certificateLabel->setText(label);
    m_certificateLabel->show();
    SetLabelTextById(kTextInfoCertificate, info, nullptr, Qt::ElideNone);
    info->show();
    m_createButton->hide();
    m_changeButton->show();
    QString reinit;
    LoadResQString(kTextReinitCertificate, &reinit);
    m_reinitButton->setText(reinit);
    m_reinitButton->show();
    return S_OK;
}

// Runs the create wizard with the application's title as intro text and prompts allowed; the title
// string is freed as soon as the wizard returns. On success the page refreshes, a cancel stays
// silent, and any other failure shows an error box. The result is returned for the re-initialise
// path.
HRESULT CPersonalAccessPage::CreateAccess() {
    WCHAR* title = LoadCatalogString(GetAppTitleTextId());
    // The settings' parent is a message window of the runtime, not a Qt
    // widget; the wizard has no parent window anyway.
    const VQUI_Settings settings = {nullptr, nullptr, kWizardFlags};
    HRESULT hr = RunPersonalKeyWizard(&settings, m_cryptoService, title);
    FreeCatalogString(title);
    if (SUCCEEDED(hr))
        Refresh();
    else if (hr != E_CANCEL)
        ErrorBoxFormatted(this, hr, kTextCaption, kTextFailed);
    return hr;
}

void CPersonalAccessPage::_on_createAccessLabel_clicked() {
    CreateAccess();
}

void CPersonalAccessPage::_on_changeAccessLabel_clicked() {
    // The change-personal-access wizard replaces the user's access; its
    // callback wraps the protected certificate store again for the new key.
    // The page then shows whatever the access now is.
    const VQUI_Settings settings = {nullptr, nullptr, 0};
    // The parameters are zeroed except for the callback, and the settings carry no flags, unlike
    // the create wizard's.
    VQUI_stChangePersonalAccessParams params = {};
    params.callback = RewrapSafeStoreCallback;
    const HRESULT hr = RunChangeAccessWizard(&settings, m_cryptoService, &params);
    if (FAILED(hr) && hr != E_CANCEL)
        ErrorBoxFormatted(this, hr, kTextCaption, kTextFailed);
    Refresh();
}

// Asks first, and any answer but OK leaves the access alone. Re-initialising runs the same create
// wizard used for a new access.
void CPersonalAccessPage::_on_reinitAccessLabel_clicked() {
    if (MessageBoxById(this, kTextReinitQuestion, kTextReinitCaption, kMbOkCancel) != kIdOk)
        return;
    if (SUCCEEDED(CreateAccess()))
        Refresh();
}

// The holder owns the certificate and frees it after the properties dialog returns; nothing
// happens when the access has no certificate.
void CPersonalAccessPage::_on_showAccessInfoLabel_clicked() {
    if (m_userAccess == nullptr)
        return;
    CountedHolder der;
    if (SUCCEEDED(m_userAccess->GetCertificate(&der.p, nullptr)) && der.p != nullptr)
        ShowCertificateProperties(&der.p);
}
