// The launcher's single-instance channel against python's socket module as the
// other end: the command line as the running instance receives it, reading
// until the sender closes (long messages, the length cap, a sender that never
// finishes), the peer's user id, the sending, and listening over a socket file
// that a crashed instance left behind. Also the language tables.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLibraryInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Launcher.h"
#include "app/internal/InstanceChannel.h"
#include "app/internal/LauncherLanguages.h"
#include "runtime/status.h"
#include "tests/support/background_process.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

// Builds a single QCoreApplication for the whole process on first call and never deletes it; argc
// and argv are static because Qt keeps referring to them for as long as the application object
// lives.
void EnsureApplication() {
    static QCoreApplication* app = [] {
        static int argc = 1;
        static char name[] = "app_launcher_test";
        static char* argv[] = {name, nullptr};
        return new QCoreApplication(argc, argv);
    }();
    (void)app;
}

// The python end lives in the source tree and is run by path, so the tests need the checkout and
// not only the build directory.
std::string Script() {
    return vyntest::SourceDir() + "/tests/app/instance_peer.py";
}

// The bytes instance_peer.py sends.
QByteArray Pattern(int size) {
    // Each byte is (i*7+3)%251+1, always in 1..251 and never zero: i=0 gives 4, i=1 gives 11, i=36
    // gives 5. The formula must stay the same as the script's, because received messages are
    // compared byte for byte.
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) % 251 + 1);
    return bytes;
}

// Each test gets a fresh temporary directory, so the socket file of one test never meets
// another's.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureApplication();
        // Without an executable interpreter the python end cannot run, so the test is skipped
        // rather than failed.
        if (access(vyntest::kPython, X_OK) != 0)
            GTEST_SKIP() << "python3 is not installed (scripts/install-deps installs it)";
        path_ = QString::fromStdString(dir_.file("channel"));
    }
    // Resets the peer-uid hook so that an override set by one test never reaches the next.
    void TearDown() override { SetInstancePeerUidForTesting(nullptr); }

    // Starts the python end in a mode; its first line when it prints one.
    bool Peer(vyntest::BackgroundProcess* peer, const std::vector<std::string>& args) {
        // The command line is interpreter, script, then the mode and its arguments as given.
        std::vector<std::string> argv = {vyntest::kPython, Script()};
        argv.insert(argv.end(), args.begin(), args.end());
        return peer->Start(argv);
    }

    vyntest::TempDir dir_;
    QString path_;
};

// With base directory /work/here, relative file arguments become absolute ("../b.vyn" turns into
// /work/b.vyn), an "@" prefix is kept in front of the resolved path, flags and absolute paths pass
// unchanged, and the first argument stays as given.
TEST(InstanceMessage, CarriesTheCommandLineWithAbsolutePaths) {
    struct Case {
        std::vector<std::wstring> argv;
        QString expected;
    } cases[] = {
        {{L"/usr/bin/vyn", L"-f", L"a.vyn"}, "/usr/bin/vyn[#]-f[#]/work/here/a.vyn"},
        {{L"vyn", L"-new", L"../b.vyn"}, "vyn[#]-new[#]/work/b.vyn"},
        {{L"vyn", L"/abs/c.vyn"}, "vyn[#]/abs/c.vyn"},
        {{L"vyn", L"@args.txt", L"-c"}, "vyn[#]@/work/here/args.txt[#]-c"},
        {{L"vyn", L"", L"-f", L"dir/ä €𝄞.vyn"}, "vyn[#][#]-f[#]/work/here/dir/ä €𝄞.vyn"},
    };
    for (const Case& c : cases) {
        // The pointers point into the strings of c.argv, which live for the whole iteration; the
        // cast only fits the non-const parameter type.
        std::vector<WCHAR*> argv;
        for (const std::wstring& arg : c.argv)
            argv.push_back(const_cast<WCHAR*>(arg.c_str()));
        const QStringList arguments =
            InstanceArguments(static_cast<int>(argv.size()), argv.data(), "/work/here");
        // Arguments are joined with "[#]" and encoded as UTF-8, so the empty argument becomes two
        // adjacent separators and the non-ASCII name must come back unchanged.
        const QByteArray message = BuildInstanceMessage(arguments);
        EXPECT_EQ(message, c.expected.toUtf8());
        // The receiver gets the same list back, empty arguments included.
        EXPECT_EQ(SplitInstanceMessage(message), arguments);
    }
}

// Splitting keeps empty parts, including trailing ones, treats only "[#]" as a separator, and
// stops at the first zero byte, so the "[#]junk" after it is dropped.
TEST(InstanceMessage, SplitsAtEverySeparatorAndEndsAtAZeroByte) {
    struct Case {
        QByteArray message;
        QStringList parts;
    } cases[] = {
        {"vyn[#]a[#]b", {"vyn", "a", "b"}},
        // An argument holding the separator arrives as two.
        {"vyn[#]x[#]y.vyn", {"vyn", "x", "y.vyn"}},
        {"vyn[#][#]", {"vyn", "", ""}},
        {"vyn[#]-f[#]a.vyn" + QByteArray(1, '\0') + "[#]junk", {"vyn", "-f", "a.vyn"}},
        {"vyn[X]a[#]B", {"vyn[X]a", "B"}},
        {QString::fromUtf8("v[#]\xc3\xa4").toUtf8(), {"v", QString::fromUtf8("\xc3\xa4")}},
    };
    // constData stops at an embedded zero byte, so a failure message shows only the part before
    // it.
    for (const Case& c : cases)
        EXPECT_EQ(SplitInstanceMessage(c.message), c.parts) << c.message.constData();
}

// Both names end in the effective uid, so each user gets their own server and semaphore: uid 1000
// gives "\\Local\\Vyn-1000".
TEST(InstanceNames, ArePerUser) {
    const QString uid = QString::number(geteuid());
    EXPECT_EQ(InstanceServerName(), "\\Local\\Vyn-" + uid);
    EXPECT_EQ(InstanceSemaphoreKey(), "_Vyn_Locker_-" + uid);
}

// Messages up to the cap arrive whole however the sender splits them; one
// byte over is refused; a sender that stops without closing times out.
TEST_F(ChannelTest, ReadsUntilTheSenderClosesWithinTheCapAndTime) {
    // "close" means the sender closes after sending and "hold" means it stays connected. Exactly
    // kMaxInstanceMessage bytes must pass and one more is refused. The held connection must time
    // out after 300 ms.
    struct Case {
        int size;
        const char* end;
        int timeoutMs;
        HRESULT expected;
    } cases[] = {
        {0, "close", 10000, S_OK},
        {37, "close", 10000, S_OK},
        {300 * 1024, "close", 10000, S_OK},
        {static_cast<int>(kMaxInstanceMessage), "close", 20000, S_OK},
        {static_cast<int>(kMaxInstanceMessage) + 1, "close", 20000, E_INVALID_DATA},
        {4096, "hold", 300, E_TIMEOUT},
    };
    // One listening server serves every case; each case takes its own connection from it.
    QLocalServer server;
    ASSERT_TRUE(ListenForInstances(&server, path_));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, then " + c.end);
        vyntest::BackgroundProcess peer;
        ASSERT_TRUE(Peer(&peer, {"send", path_.toStdString(), std::to_string(c.size), c.end}));
        ASSERT_TRUE(server.waitForNewConnection(20000));
        std::unique_ptr<QLocalSocket> connection(server.nextPendingConnection());
        ASSERT_TRUE(connection);
        // The python peer runs as the same user as the test, so the real uid check must accept it.
        EXPECT_TRUE(IsPeerSameUser(connection.get()));
        // Prefilled so the test shows that a failed read empties the output and a successful one
        // replaces it.
        QByteArray message("left over");
        EXPECT_EQ(ReadInstanceMessage(connection.get(), c.timeoutMs, &message), c.expected);
        if (c.expected == S_OK)
            EXPECT_TRUE(message == Pattern(c.size)) << message.size() << " bytes arrived";
        else
            EXPECT_TRUE(message.isEmpty());
        // The connection is dropped first, then the peer is released by closing its input; exit
        // status 0 means the script itself saw no error.
        connection.reset();
        peer.CloseInput();
        EXPECT_EQ(peer.Wait(20000), 0);
    }
}

// The hook replaces the uid lookup for a socket descriptor. A different uid is refused, and a
// lookup that fails is refused as well.
TEST_F(ChannelTest, APeerOfAnotherUserIsRefused) {
    QLocalServer server;
    ASSERT_TRUE(ListenForInstances(&server, path_));
    vyntest::BackgroundProcess peer;
    // "hold" keeps the connection open while the hook is swapped.
    ASSERT_TRUE(Peer(&peer, {"send", path_.toStdString(), "10", "hold"}));
    ASSERT_TRUE(server.waitForNewConnection(20000));
    std::unique_ptr<QLocalSocket> connection(server.nextPendingConnection());
    ASSERT_TRUE(connection);
    EXPECT_TRUE(IsPeerSameUser(connection.get()));
    SetInstancePeerUidForTesting([](qintptr, uid_t* uid) {
        *uid = geteuid() + 1;
        return true;
    });
    EXPECT_FALSE(IsPeerSameUser(connection.get()));
    SetInstancePeerUidForTesting([](qintptr, uid_t*) { return false; });
    EXPECT_FALSE(IsPeerSameUser(connection.get()));
    peer.CloseInput();
    EXPECT_EQ(peer.Wait(20000), 0);
}

// Here the python end listens and prints "ready"; after reading, it prints the length and SHA-256
// hex of what arrived, so matching both shows that every byte was delivered.
TEST_F(ChannelTest, TheSenderDeliversEveryByteAndCloses) {
    for (int size : {1, 700 * 1024}) {
        SCOPED_TRACE(size);
        vyntest::BackgroundProcess peer;
        ASSERT_TRUE(Peer(&peer, {"receive", path_.toStdString()}));
        std::string line;
        // Connecting before "ready" could fail because the server might not be listening yet.
        ASSERT_TRUE(peer.ReadLine(&line, 20000));
        ASSERT_EQ(line, "ready");
        QLocalSocket socket;
        socket.connectToServer(path_);
        ASSERT_TRUE(socket.waitForConnected(10000));
        // The uid check also works on the connecting side, against the listening process.
        EXPECT_TRUE(IsPeerSameUser(&socket));
        const QByteArray message = Pattern(size);
        EXPECT_EQ(SendInstanceMessage(&socket, message, 20000), S_OK);
        ASSERT_TRUE(peer.ReadLine(&line, 20000));
        EXPECT_EQ(line, std::to_string(size) + " " +
                            QCryptographicHash::hash(message, QCryptographicHash::Sha256)
                                .toHex()
                                .toStdString());
        EXPECT_EQ(peer.Wait(20000), 0);
    }
}

// "stale" leaves a socket file with no listener behind, as a crashed instance would.
TEST_F(ChannelTest, ASocketLeftByACrashIsReplaced) {
    {
        vyntest::BackgroundProcess stale;
        ASSERT_TRUE(Peer(&stale, {"stale", path_.toStdString()}));
        ASSERT_EQ(stale.Wait(20000), 0);
    }
    ASSERT_TRUE(QFile::exists(path_));
    auto connects = [&] {
        vyntest::BackgroundProcess probe;
        std::string line;
        EXPECT_TRUE(Peer(&probe, {"connect", path_.toStdString()}));
        EXPECT_TRUE(probe.ReadLine(&line, 20000));
        // The probe's exit status is ignored; only its printed line is checked.
        probe.Wait(20000);
        return line;
    };
    // Before listening, the leftover file exists but refuses connections.
    EXPECT_EQ(connects(), "refused");
    QLocalServer server;
    ASSERT_TRUE(ListenForInstances(&server, path_));
    EXPECT_EQ(connects(), "connected");
    // Only the owner may connect.
    struct stat info = {};
    ASSERT_EQ(stat(path_.toLocal8Bit().constData(), &info), 0);
    // No permission bits for group or others on the socket file.
    EXPECT_EQ(info.st_mode & 077, 0u);
}

// Languages without a shipped translation fall back to LCID 1033 and "en_US"; for them the
// resource lookup returns S_FALSE.
TEST(LauncherLanguages, MapLanguagesToLcidsResourcesAndQtLocales) {
    struct Case {
        QLocale::Language language;
        uint32_t lcid;
        int resource; // 0: none
        const char* qtLocale;
    } cases[] = {
        {QLocale::German, 1031, 0x04, "de_DE"},     {QLocale::Spanish, 1034, 0x05, "es_ES"},
        {QLocale::French, 1036, 0x06, "fr_FR"},     {QLocale::Italian, 1040, 0x07, "it_IT"},
        {QLocale::Korean, 1042, 0x09, "ko_KR"},     {QLocale::Dutch, 1043, 0x0A, "nl_NL"},
        {QLocale::Portuguese, 2070, 0x0B, "pt_PT"}, {QLocale::English, 1033, 0, "en_US"},
        {QLocale::Japanese, 1033, 0, "en_US"},      {QLocale::Russian, 1033, 0, "en_US"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qtLocale);
        const uint32_t lcid = LcidForQtLanguage(c.language);
        EXPECT_EQ(lcid, c.lcid);
        // Starts at -1 so the test can check that S_FALSE leaves the output untouched.
        int resource = -1;
        EXPECT_EQ(GetQtTranslationResourceId(lcid, &resource), c.resource ? S_OK : S_FALSE);
        EXPECT_EQ(resource, c.resource ? c.resource : -1);
        EXPECT_EQ(QtLocaleNameForLcid(lcid), c.qtLocale);
    }
    // The second Spanish and Portuguese LCIDs have a translation too.
    int resource = 0;
    // The second Spanish LCID shares the first one's resource id.
    EXPECT_EQ(GetQtTranslationResourceId(3082, &resource), S_OK);
    EXPECT_EQ(resource, 0x05);
    EXPECT_EQ(GetQtTranslationResourceId(1046, &resource), S_OK);
    EXPECT_EQ(resource, 0x0B);
    EXPECT_EQ(QtLocaleNameForLcid(1046), "pt_PT");
}

// The translators of a language other than English: Qt's own texts (here a
// standard button's) come from the system's Qt translations although the
// program ships no translation file of its own; English removes them, and
// where the system has none, Qt's texts stay in English.
TEST(LauncherLanguages, QtsOwnTextsComeFromTheSystemsTranslations) {
    EnsureApplication();
    // Qt's own catalogues are looked up in the system's Qt translations directory; the test skips
    // if the German or French files are absent.
    const QString dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    if (!QFile::exists(dir + "/qtbase_de.qm") || !QFile::exists(dir + "/qtbase_fr.qm"))
        GTEST_SKIP() << "Qt's German and French translations are not installed "
                        "(scripts/install-deps installs qttranslations5-l10n)";
    // "Cancel" in context QPlatformTheme is a standard button's text from Qt's own catalogue, not
    // the program's.
    auto cancel = [] { return QCoreApplication::translate("QPlatformTheme", "Cancel"); };
    QObject owner;
    CLanguageTranslators translators(&owner);
    // Install takes a resource id and an LCID; (0x04, 1031) is the German row of the table above.
    translators.Install(0x04, 1031);
    EXPECT_FALSE(translators.HasProgramTranslator()); // "ui/qt_de.qm" does not ship
    EXPECT_TRUE(translators.HasQtTranslator());
    EXPECT_EQ(cancel(), QStringLiteral("Abbrechen"));
    translators.Install(0x06, 1036);
    EXPECT_EQ(cancel(), QStringLiteral("Annuler"));
    // Resource 0 with the English LCID removes the Qt translator, so the text returns to English.
    translators.Install(0, 1033);
    EXPECT_FALSE(translators.HasQtTranslator());
    EXPECT_EQ(cancel(), QStringLiteral("Cancel"));

    vyntest::TempDir empty;
    // In a directory without qtbase files, German installs no Qt translator and this is not
    // treated as an error.
    translators.SetQtTranslationsDir(QString::fromStdString(empty.path()));
    translators.Install(0x04, 1031);
    EXPECT_FALSE(translators.HasQtTranslator());
    EXPECT_EQ(cancel(), QStringLiteral("Cancel"));
}

} // namespace
