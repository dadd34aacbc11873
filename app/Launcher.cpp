// The launcher (see app/Launcher.h).
#include "app/Launcher.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSystemSemaphore>
#include <QTranslator>
#include <QWidget>

#include <cstdlib>
#include <new>
#include <string>

#include "app/MainWindow.h"
#include "app/internal/InstanceChannel.h"
#include "app/internal/LauncherLanguages.h"
#include "config/product.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/runtimeinit.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/sysconf.h"
#include "runtime/trace.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"

namespace {

// The reading of a later invocation's message, and its sending.
constexpr int kChannelTimeoutMs = 30000;
constexpr int kApplicationIconId = 0x0E;
// The start that cannot set up its main window: caption, text, and the
// reason when the status has no description.
constexpr uint32_t kTextSetupFailedCaption = 0x110200;
constexpr uint32_t kTextSetupFailed = 0x110201;
constexpr uint32_t kTextSetupFailedCode = 0x110202;

// The LCID the program runs in: 0 until StartRuntime succeeds, then updated at every language
// change.
uint32_t g_currentLanguage = 0;

// Ties an LCID to the program's translation resource and the Qt locale name used for Qt's own
// translations.
struct LanguageEntry {
    uint32_t lcid;
    int resourceId;
    const char* qtLocale;
};

// Spanish and Portuguese have a second LCID that only the translation
// mapping accepts.
const LanguageEntry kLanguages[] = {
    {1031, 0x04, "de_DE"}, {1034, 0x05, "es_ES"}, {3082, 0x05, "es_ES"},
    {1036, 0x06, "fr_FR"}, {1040, 0x07, "it_IT"}, {1042, 0x09, "ko_KR"},
    {1043, 0x0A, "nl_NL"}, {2070, 0x0B, "pt_PT"}, {1046, 0x0B, "pt_PT"},
};

// Linear search for the first matching entry; null for any unlisted LCID, English 1033 among them.
const LanguageEntry* FindLanguage(uint32_t lcid) {
    for (const LanguageEntry& entry : kLanguages)
        if (entry.lcid == lcid)
            return &entry;
    return nullptr;
}

void Trace(const WCHAR* text, HRESULT hr) {
    if (TraceIsOpen())
        TraceWrite(TraceGetGlobal(), 2, L"[LAUNCHER] %ls: 0x%08X", text, static_cast<unsigned>(hr));
}

// Owns a string the product-name getters allocate, so it is freed on every return path of
// StartRuntime; free of a null pointer does nothing.
struct HeapWide {
    WCHAR* text = nullptr;
    ~HeapWide() { free(text); }
};

// The installed layout (data under /usr/local/share/tolva or /usr/share/tolva)
// when the product's data directory is there; else the program runs from its
// build tree, with the catalogue beside it and the resources in "../Fic".
int IsInstalledLayout(const WCHAR* shortId) {
    // 1 as soon as one root holds the product's directory; a root whose path cannot be converted
    // is skipped, and running out of memory falls back to 0, the build-tree layout.
    try {
        const QString product = QString::fromWCharArray(shortId);
        for (const char* root : {"/usr/local/share/tolva", "/usr/share/tolva"}) {
            const QString dir =
                QString::fromStdString(DataRootPath(root)) + QLatin1Char('/') + product;
            WCHAR* wide = nullptr;
            if (FAILED(QStringToWide(dir, &wide)))
                continue;
            const int exists = IsExistingDir(wide);
            free(wide);
            if (exists)
                return 1;
        }
    } catch (const std::bad_alloc&) {
    }
    return 0;
}

// Holds the system semaphore from acquisition to release on every path.
class SemaphoreHold {
public:
    // acquire blocks until another launcher of this user releases; on failure Run goes on without
    // the hold.
    explicit SemaphoreHold(QSystemSemaphore* semaphore) : semaphore_(semaphore) {
        held_ = semaphore_->acquire();
        if (!held_)
            Trace(L"the single-instance semaphore could not be acquired", E_FAIL);
    }
    ~SemaphoreHold() { Release(); }
    // Safe to call more than once: the semaphore is released at most once, and the destructor's
    // call after an early Release does nothing.
    void Release() {
        if (held_)
            semaphore_->release();
        held_ = false;
    }

private:
    QSystemSemaphore* semaphore_;
    bool held_ = false;
};

} // namespace

// Portuguese maps to 2070 (pt_PT) and Spanish to 1034; every other language, English included,
// gives 1033.
uint32_t LcidForQtLanguage(QLocale::Language language) {
    switch (language) {
    case QLocale::German:
        return 1031;
    case QLocale::Spanish:
        return 1034;
    case QLocale::French:
        return 1036;
    case QLocale::Italian:
        return 1040;
    case QLocale::Korean:
        return 1042;
    case QLocale::Dutch:
        return 1043;
    case QLocale::Portuguese:
        return 2070;
    default:
        return 1033;
    }
}

// Unlisted LCIDs, 1033 among them, get "en_US".
QString QtLocaleNameForLcid(uint32_t lcid) {
    const LanguageEntry* entry = FindLanguage(lcid);
    return QString::fromLatin1(entry ? entry->qtLocale : "en_US");
}

HRESULT GetSystemLanguageId(uint32_t* lcid) {
    if (!lcid)
        return E_INVALIDARG;
    *lcid = LcidForQtLanguage(QLocale::system().language());
    return S_OK;
}

uint32_t GetCurrentLanguageId() {
    return g_currentLanguage;
}

// S_FALSE for an unlisted LCID leaves *resourceId untouched; Run starts it at 0, which Install
// reads as no program translation.
HRESULT GetQtTranslationResourceId(uint32_t lcid, int* resourceId) {
    if (!resourceId)
        return E_INVALIDARG;
    const LanguageEntry* entry = FindLanguage(lcid);
    if (!entry)
        return S_FALSE;
    *resourceId = entry->resourceId;
    return S_OK;
}

class CLauncher : public QWidget,
                  public virtual CVQInternalComRootTpl<CLauncher>,
                  public virtual iManager {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(CLauncher)
    VQ_INTERFACE_MAP_BEGIN(iManager)
    VQ_INTERFACE_ENTRY(iManager)
    VQ_INTERFACE_MAP_END()

    CLauncher() = default;
    ~CLauncher() override;

    HRESULT Run(int argc, WCHAR** argv) override;
    HRESULT Shutdown() override { return S_OK; }

    // Must be set before Run, since StartRuntime calls m_start->start; CreateLauncher sets it
    // right after creation.
    void SetRuntimeStart(const LauncherRuntimeStart* start) { m_start = start; }

private slots:
    void _onNewConnection_triggered();
    void _onLanguageChange_triggered(uint iddataLang, uint nLangCode);

private:
    // Hands the command line to a running instance of this user: true when
    // one answered (the command line then went to it).
    bool HandOver(int argc, WCHAR** argv);
    HRESULT StartRuntime();

    const LauncherRuntimeStart* m_start = nullptr;
    CMainWindow* m_mainWindow = nullptr;
    // Translators are parented to the launcher and removed both at the end of Run and in the
    // destructor.
    CLanguageTranslators m_translators{this};
    QLocalServer m_server;
};

// The main window has no parent, so the launcher deletes it here.
CLauncher::~CLauncher() {
    m_translators.Remove();
    delete m_mainWindow;
}

// Rejects a null out pointer, a null start or a start without its function before anything is
// created.
HRESULT CreateLauncher(iManager** manager, const LauncherRuntimeStart* start) {
    if (!manager || !start || !start->start)
        return E_INVALIDARG;
    HRESULT hr = CVQInternalComRootTpl<CLauncher>::CreateInstance(
        IID_iManager, reinterpret_cast<void**>(manager));
    if (FAILED(hr))
        return hr;
    dynamic_cast<CLauncher*>(*manager)->SetRuntimeStart(start);
    return S_OK;
}

// No connection within the timeout means no instance is running. With fewer than two arguments an
// empty message is sent, so the running instance only comes to the front. True even when sending
// fails: an instance answered, and starting another would compete for the same name.
bool CLauncher::HandOver(int argc, WCHAR** argv) {
    QLocalSocket socket;
    socket.connectToServer(InstanceServerName(), QIODevice::ReadWrite);
    if (socket.state() == QLocalSocket::ConnectingState)
        socket.waitForConnected(kChannelTimeoutMs);
    if (socket.state() != QLocalSocket::ConnectedState)
        return false;
    // A server under this user's name that another user runs gets nothing.
    if (!IsPeerSameUser(&socket)) {
        Trace(L"the single-instance server belongs to another user", E_DENIED);
        socket.abort();
        return false;
    }
    const QByteArray message =
        argc >= 2 ? BuildInstanceMessage(InstanceArguments(argc, argv, QDir::currentPath()))
                  : QByteArray();
    const HRESULT hr = SendInstanceMessage(&socket, message, kChannelTimeoutMs);
    if (FAILED(hr))
        Trace(L"the command line could not be handed to the running instance", hr);
    return true;
}

// An unsupported system language falls back to 1033 before the runtime starts; the layout flag
// chooses between installed data and the build tree.
HRESULT CLauncher::StartRuntime() {
    HeapWide shortName;
    HRESULT hr = GetProductShortName(&shortName.text);
    if (FAILED(hr))
        return hr;
    uint32_t lcid = 0;
    GetSystemLanguageId(&lcid);
    if (!IsSupportedLcid(lcid))
        lcid = 1033;
    HeapWide codeName;
    hr = GetProductCodeName(&codeName.text);
    if (FAILED(hr))
        return hr;
    hr = m_start->start(IsInstalledLayout(shortName.text), 0, shortName.text, codeName.text, lcid,
                        GetVersionMajor(), GetVersionMinor());
    if (FAILED(hr))
        return hr;
    // The runtime starts in English when the language's catalogue is not
    // installed.
    GetRuntimeLcid(&lcid);
    g_currentLanguage = lcid;
    return S_OK;
}

// The semaphore is held across HandOver and listening, so two launchers started together cannot
// both find no server and both start; it is released once the server listens, so the next
// launcher's HandOver can reach it. E_ALREADY_INITIALIZED reports that the command line went to
// another instance.
HRESULT CLauncher::Run(int argc, WCHAR** argv) {
    QSystemSemaphore semaphore(InstanceSemaphoreKey(), 1, QSystemSemaphore::Open);
    SemaphoreHold hold(&semaphore);
    if (HandOver(argc, argv))
        return E_ALREADY_INITIALIZED;

    HRESULT hr = StartRuntime();
    if (FAILED(hr)) {
        Trace(L"the runtime could not be started", hr);
        return hr;
    }
    const uint32_t lcid = g_currentLanguage;
    int resourceId = 0;
    // Runs after StartRuntime, so the translation matches the language the runtime actually chose.
    GetQtTranslationResourceId(lcid, &resourceId);
    SetApplicationIconById(qApp, kApplicationIconId);

    m_mainWindow = new (std::nothrow) CMainWindow(nullptr);
    if (!m_mainWindow)
        return E_OUTOFMEMORY;
    hr = m_mainWindow->Setup();
    if (FAILED(hr)) {
        // Without its window the application could do nothing but hold the
        // single-instance name: say why and stop.
        Trace(L"the main window could not be set up", hr);
        // Released before the error box, so a launcher started while the box is open is not kept
        // waiting on it.
        hold.Release();
        ErrorBoxWithHResult(nullptr, kTextSetupFailed, hr, kTextSetupFailedCaption,
                            kTextSetupFailedCode);
        return hr;
    }
    connect(m_mainWindow, SIGNAL(changeLanguage(uint, uint)), this,
            SLOT(_onLanguageChange_triggered(uint, uint)));
    // The first translator installation goes through the same slot as later changes from the
    // window.
    _onLanguageChange_triggered(static_cast<uint>(resourceId), lcid);
    qApp->installEventFilter(m_mainWindow);
    // When listening fails the program still runs; only later invocations cannot hand their
    // command lines to it.
    if (ListenForInstances(&m_server, InstanceServerName()))
        connect(&m_server, &QLocalServer::newConnection, this,
                &CLauncher::_onNewConnection_triggered);
    hold.Release();

    // S_HELP_SHOWN, like a failure, returns without entering the event loop.
    hr = m_mainWindow->StartUp(argc, argv);
    if (FAILED(hr) || hr == S_HELP_SHOWN)
        return hr;
    QApplication::exec();
    // A later invocation now starts an instance of its own instead of
    // handing its command line to a window that is closing.
    m_server.close();
    hr = m_mainWindow->CloseDown();
    if (FAILED(hr))
        return hr;
    m_translators.Remove();
    return S_OK;
}

// Nothing is accepted until the main window exists. The window is raised before the message is
// read, so even an empty message brings it forward; the read is synchronous, within
// kChannelTimeoutMs.
void CLauncher::_onNewConnection_triggered() {
    QWidget* window = nullptr;
    if (!m_server.hasPendingConnections() || FAILED(m_mainWindow->GetWindow(&window)) || !window)
        return;
    QLocalSocket* connection = m_server.nextPendingConnection();
    if (!connection)
        return;
    if (!IsPeerSameUser(connection)) {
        Trace(L"a connection from another user was refused", E_DENIED);
        delete connection;
        return;
    }
    window->raise();
    window->activateWindow();
    QByteArray message;
    const HRESULT hr = ReadInstanceMessage(connection, kChannelTimeoutMs, &message);
    delete connection;
    if (FAILED(hr) || message.isEmpty())
        return;
    const QStringList parts = SplitInstanceMessage(message);
    // parts holds at least one element, since splitting a non-empty message always gives one.
    WCHAR** args = static_cast<WCHAR**>(calloc(static_cast<size_t>(parts.size()), sizeof(WCHAR*)));
    if (!args)
        return;
    int converted = 0;
    // All or nothing: the arguments reach the window only when every part converted, and only the
    // converted strings are freed.
    for (; converted < parts.size(); ++converted)
        if (FAILED(QStringToWide(parts[converted], &args[converted])))
            break;
    if (converted == parts.size())
        m_mainWindow->HandleInstanceArguments(converted, args);
    for (int i = 0; i < converted; ++i)
        free(args[i]);
    free(args);
}

// Installs the translators for the new language first, then records it as current.
void CLauncher::_onLanguageChange_triggered(uint iddataLang, uint nLangCode) {
    m_translators.Install(static_cast<int>(iddataLang), nLangCode);
    g_currentLanguage = nLangCode;
    if (!m_translators.HasProgramTranslator() && !m_translators.HasQtTranslator() && m_mainWindow) {
        // No translator was installed (English, or a language whose
        // translations are not installed), so Qt sends nothing: the window
        // still has to reload its texts from the catalogue.
        QEvent event(QEvent::LanguageChange);
        QCoreApplication::sendEvent(m_mainWindow, &event);
    }
}

// The program translator is removed before its data is freed, because a QTranslator loaded from
// memory uses that buffer without copying it.
void CLanguageTranslators::Remove() {
    if (appTranslator_) {
        QCoreApplication::removeTranslator(appTranslator_);
        delete appTranslator_;
        appTranslator_ = nullptr;
        free(translationData_);
        translationData_ = nullptr;
    }
    if (qtTranslator_) {
        QCoreApplication::removeTranslator(qtTranslator_);
        delete qtTranslator_;
        qtTranslator_ = nullptr;
    }
}

// Always clears the previous translators first, so switching to English (1033) leaves none
// installed.
void CLanguageTranslators::Install(int resourceId, uint32_t lcid) {
    Remove();
    if (lcid == 1033)
        return;
    // The program's own translation file, when one ships.
    BYTE* data = nullptr;
    uint32_t size = 0;
    if (resourceId != 0 && SUCCEEDED(LoadResourceData(resourceId, &data, &size))) {
        translationData_ = data;
        appTranslator_ = new QTranslator(parent_);
        if (appTranslator_->load(translationData_, static_cast<int>(size))) {
            QCoreApplication::installTranslator(appTranslator_);
        } else {
            delete appTranslator_;
            appTranslator_ = nullptr;
            free(translationData_);
            translationData_ = nullptr;
        }
    }
    // Qt's own texts (the standard dialogs' buttons among them) from the
    // system's Qt translations.
    const QString dir =
        qtDir_.isEmpty() ? QLibraryInfo::location(QLibraryInfo::TranslationsPath) : qtDir_;
    const QString locale = QtLocaleNameForLcid(lcid);
    qtTranslator_ = new QTranslator(parent_);
    if (qtTranslator_->load(QStringLiteral("qt_") + locale, dir) ||
        qtTranslator_->load(QStringLiteral("qtbase_") + locale, dir)) {
        QCoreApplication::installTranslator(qtTranslator_);
    } else {
        Trace(L"Qt's translations of this language are not installed", E_FILE_NOT_FOUND);
        delete qtTranslator_;
        qtTranslator_ = nullptr;
    }
}

#include "Launcher.moc"
