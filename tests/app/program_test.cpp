// The real program under a private X server, driven with xdotool: the main
// window with its tool bar, start page, slide-in menu and about box; a later
// invocation handing its command line to the running instance; a container
// created from the command line with the personal key of a private hive and
// opened again from a later invocation through the prompt; the single-instance
// socket left behind by a crash; a main window that cannot be set up; and the
// window state the close-down keeps. Each run has its own HOME and TMPDIR (and
// its own /etc/tolva where a private mount namespace is allowed).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/registry.h"
#include "personal/PersonalKey.h"
#include "runtime/comroot.h"
#include "runtime/status.h"
#include "tests/support/background_process.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/desktop.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"
#include "tests/support/xvfb.h"

namespace {

constexpr int kTimeoutMs = 30000;
constexpr const char* kTitle = "RIRADIZ";

using vyntest::Eventually;

bool Eventually(const std::function<bool()>& condition) {
    return vyntest::Eventually(condition, kTimeoutMs);
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"Xvfb", "xdotool", "env", "openssl"})
            if (!vyntest::HaveProgram(program))
                GTEST_SKIP() << program << " is missing (scripts/install-deps installs it)";
        if (vyntest::RunProgram({vyntest::kPython, "-c", "from PIL import ImageGrab"}).exitCode !=
            0)
            GTEST_SKIP() << "python3-pil is missing (scripts/install-deps installs it)";
        vyntest::XvfbServer::Options options;
        options.screens = {"1280x1024x24"};
        std::string why;
        ASSERT_TRUE(xvfb_.Start(options, &why)) << why;
        env_.Set("DISPLAY", xvfb_.display().c_str());
        for (const char* sub : {"tmp", "work", "elsewhere", "runtime"})
            ASSERT_EQ(mkdir(dir_.file(sub).c_str(), 0700), 0);
        ASSERT_TRUE(hives_.ok());
        // A private /etc/tolva for the program, where a mount namespace is allowed.
        privateEtc_ = vyntest::CanReplaceEtcTolva();
    }

    // The program's command: its own HOME, TMPDIR and working folder.
    std::vector<std::string> Command(const std::vector<std::string>& args, const std::string& cwd,
                                     const std::string& program) {
        vyntest::ProgramEnvironment environment;
        environment.cwd = cwd;
        environment.home = hives_.home();
        environment.tmp = dir_.file("tmp");
        environment.runtime = dir_.file("runtime");
        if (privateEtc_)
            environment.etc = hives_.etc();
        return vyntest::ProgramCommand(environment, program, args);
    }
    bool Start(vyntest::BackgroundProcess* process, const std::vector<std::string>& args,
               const std::string& cwd = "", const std::string& program = VYN_PROGRAM) {
        return process->Start(Command(args, cwd.empty() ? dir_.file("work") : cwd, program));
    }
    // A later invocation: it must end by itself.
    int Invoke(const std::vector<std::string>& args, const std::string& cwd = "") {
        vyntest::BackgroundProcess later;
        if (!Start(&later, args, cwd))
            return -2;
        return later.Wait(kTimeoutMs);
    }

    std::vector<std::string> Xdo(const std::vector<std::string>& args) {
        return vyntest::Xdo(args);
    }
    std::vector<std::string> Visible(const std::string& name) {
        return vyntest::VisibleWindows(name);
    }
    std::string Geometry(const std::string& window) { return vyntest::WindowGeometry(window); }
    // The main window: the visible window of the main window's size whose
    // title matches (by default the title without a container).
    std::string MainWindow(const std::string& title = std::string("^") + kTitle + "$") {
        for (const std::string& window : Visible(title))
            if (Geometry(window) == "1024x768")
                return window;
        return std::string();
    }
    std::string WaitForMainWindow() {
        std::string window;
        if (!Eventually([&] { return !(window = MainWindow()).empty(); })) {
            // What the screen shows instead, for the failure's reader.
            for (const std::string& w : Visible(".")) {
                std::cerr << "visible window " << w << " \"" << vyntest::WindowName(w) << "\" "
                          << Geometry(w) << "\n";
            }
        }
        return window;
    }
    // Waits for a window besides the main window (the container-open
    // prompt), types the password into its focused field and confirms.
    bool AnswerPrompt(const std::string& mainWindow, const std::string& password) {
        std::string prompt;
        if (!Eventually([&] {
                for (const std::string& w : Visible("."))
                    if (w != mainWindow)
                        prompt = w;
                return !prompt.empty();
            }))
            return false;
        Xdo({"windowfocus", "--sync", prompt});
        Xdo({"type", "--delay", "20", password});
        Xdo({"key", "Return"});
        return Eventually([&] {
            const std::vector<std::string> visible = Visible(".");
            return std::find(visible.begin(), visible.end(), prompt) == visible.end();
        });
    }
    std::vector<std::string> Screen(const std::vector<std::string>& args) {
        return vyntest::X11Window(args);
    }
    // Closes the window as a window manager does; the program then ends.
    void Close(const std::string& window) { Screen({"close", window}); }
    std::string Digest(int x, int y, int w, int h) {
        const std::vector<std::string> out = Screen(
            {"digest", std::to_string(x), std::to_string(y), std::to_string(w), std::to_string(h)});
        return out.empty() ? std::string() : out[0];
    }
    void Origin(const std::string& window, int* x, int* y) { vyntest::WindowOrigin(window, x, y); }

    // The personal key: a PKCS #12 file made by openssl (password "pw"),
    // stored by the personal-key layer in the private hive, as the options
    // dialog would.
    void PreseedPersonalKey() {
        vyntest::TempDir certs;
        ASSERT_FALSE(vyntest::MakeSelfSignedCertificate(
                         certs, "alice", "/CN=Alice",
                         {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                          "keyUsage=critical,keyEncipherment,digitalSignature"})
                         .empty());
        const std::string pfx = certs.file("alice.p12");
        ASSERT_EQ(vyntest::RunProgram({"openssl", "x509", "-inform", "DER", "-in",
                                       certs.file("alice.der"), "-out", certs.file("alice.pem")})
                      .exitCode,
                  0);
        ASSERT_EQ(vyntest::RunProgram({"openssl", "pkcs12", "-export", "-legacy", "-inkey",
                                       certs.file("alice.key"), "-in", certs.file("alice.pem"),
                                       "-name", "alice", "-passout", "pass:pw", "-out", pfx})
                      .exitCode,
                  0);
        {
            vyntest::ScopedSettingsOverride settings;
            vyntest::CryptoService service;
            ASSERT_EQ(service.status(), S_OK);
            KEY_HANDLE* handles = nullptr;
            uint32_t count = 0;
            ASSERT_EQ(service->LoadKeyFile(vyntest::Wide(pfx).c_str(), L"pw", &handles, &count),
                      S_OK);
            ASSERT_EQ(count, 1u);
            const KEY_HANDLE handle = handles[0];
            free(handles);
            ComRef<iVQUserAccessKey> key;
            ASSERT_EQ(CreatePAK(nullptr, &key.p), S_OK);
            key->Init();
            ASSERT_EQ(key->ReplaceKey(service.get(), handle, nullptr, 0, FALSE), S_OK);
        }
    }

    DWORD UserValue(const WCHAR* key, const WCHAR* name) {
        RegKeyHandle handle;
        RegKeyInit(&handle);
        DWORD value = 0xFFFFFFFF;
        if (SUCCEEDED(RegKeyOpen(&handle, kRegRootUserProduct, key, kRegRead)))
            RegValueGetDword(&handle, name, &value);
        RegKeyClose(&handle);
        return value;
    }

    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::XvfbServer xvfb_;
    vyntest::ScopedEnv env_;
    bool privateEtc_ = false;
};

TEST_F(ProgramTest, TheMainWindowShowsItsPartsAndALaterInvocationOnlyRaisesIt) {
    vyntest::BackgroundProcess program;
    ASSERT_TRUE(Start(&program, {}));
    const std::string window = WaitForMainWindow();
    ASSERT_FALSE(window.empty()) << "no main window appeared";
    int x = 0, y = 0;
    Origin(window, &x, &y);

    // The left tool bar in its dark colour beside the light start page, whose
    // drop zone buttons show their pictures.
    const std::vector<std::string> pixels =
        Screen({"pixel", std::to_string(x + 10), std::to_string(y + 700), std::to_string(x + 600),
                std::to_string(y + 100)});
    ASSERT_EQ(pixels.size(), 2u);
    int r = 0, g = 0, b = 0;
    sscanf(pixels[0].c_str(), "%d,%d,%d", &r, &g, &b);
    EXPECT_LT(r + g + b, 3 * 128) << pixels[0];
    sscanf(pixels[1].c_str(), "%d,%d,%d", &r, &g, &b);
    EXPECT_GT(r + g + b, 3 * 200) << pixels[1];

    // The tool bar's second button slides the container menu in over the
    // start page, and a second click slides it out again.
    const std::string page = Digest(x + 110, y + 20, 300, 300);
    // (The pointer leaves the button at once, so that no tool tip covers the page.)
    Xdo({"mousemove", "--sync", std::to_string(x + 52), std::to_string(y + 120), "click", "1",
         "mousemove", std::to_string(x + 900), std::to_string(y + 700)});
    EXPECT_TRUE(Eventually([&] { return Digest(x + 110, y + 20, 300, 300) != page; }))
        << "no menu slid in";
    Xdo({"mousemove", "--sync", std::to_string(x + 52), std::to_string(y + 120), "click", "1",
         "mousemove", std::to_string(x + 900), std::to_string(y + 700)});
    EXPECT_TRUE(Eventually([&] { return Digest(x + 110, y + 20, 300, 300) == page; }))
        << "the menu did not slide out";

    // The about box (Ctrl+B) is a window of its own; Escape closes it.
    const size_t before = Visible(".").size();
    Xdo({"windowfocus", "--sync", window});
    Xdo({"key", "ctrl+b"});
    EXPECT_TRUE(Eventually([&] { return Visible(".").size() > before; })) << "no about box";
    Xdo({"key", "Escape"});
    EXPECT_TRUE(Eventually([&] { return Visible(".").size() == before; }));

    // A later invocation without arguments ends at once; nothing new opens.
    EXPECT_EQ(Invoke({}), 0);
    EXPECT_EQ(MainWindow(), window);

    Close(window);
    EXPECT_EQ(program.Wait(kTimeoutMs), 0);
    // The close-down kept the window's size.
    EXPECT_EQ(UserValue(L"KEP", L"OptWndWindowSize"), (1024u << 16) | 768u);
    EXPECT_EQ(UserValue(L"KEP", L"OptWndWindowMaximized"), 0u);
}

TEST_F(ProgramTest, ACreatedContainerOpensFromALaterInvocationThroughThePrompt) {
    PreseedPersonalKey();
    if (HasFatalFailure())
        return;

    {
        SCOPED_TRACE("vyn -n a.vyn");
        vyntest::BackgroundProcess program;
        ASSERT_TRUE(Start(&program, {"-n", "a.vyn"}));
        const std::string window = WaitForMainWindow();
        ASSERT_FALSE(window.empty());
        // The personal key's file asks for its password to make the access.
        EXPECT_TRUE(AnswerPrompt(window, "pw"));
        EXPECT_TRUE(Eventually([&] { return MainWindow("a\\.vyn") == window; }))
            << "the new container's tab did not open";
        Close(window);
        EXPECT_EQ(program.Wait(kTimeoutMs), 0);
    }
    // A compound file, as olefile reads it.
    const std::string container = dir_.file("work/a.vyn");
    ASSERT_EQ(access(container.c_str(), F_OK), 0);
    EXPECT_EQ(
        vyntest::RunProgram({vyntest::kPython, "-c",
                             "import olefile,sys; sys.exit(0 if olefile.isOleFile(sys.argv[1]) "
                             "else 1)",
                             container})
            .exitCode,
        0);

    {
        SCOPED_TRACE("vyn, then vyn -f a.vyn from another folder");
        vyntest::BackgroundProcess program;
        ASSERT_TRUE(Start(&program, {}, dir_.file("elsewhere")));
        const std::string window = WaitForMainWindow();
        ASSERT_FALSE(window.empty());
        EXPECT_EQ(Invoke({"-f", "a.vyn"}, dir_.file("work")), 0);
        EXPECT_TRUE(AnswerPrompt(window, "pw"));
        EXPECT_TRUE(Eventually([&] { return MainWindow("a\\.vyn") == window; }))
            << "the container did not open";
        Close(window);
        EXPECT_EQ(program.Wait(kTimeoutMs), 0);
    }
}

TEST_F(ProgramTest, ASocketLeftByACrashIsTakenOverByTheNextInstance) {
    {
        vyntest::BackgroundProcess crashed;
        ASSERT_TRUE(Start(&crashed, {}));
        ASSERT_FALSE(WaitForMainWindow().empty());
        crashed.Terminate(); // SIGTERM: no close-down, the socket file stays
    }
    const std::string socket = dir_.file("tmp") + "/\\Local\\Vyn-" + std::to_string(geteuid());
    ASSERT_EQ(access(socket.c_str(), F_OK), 0) << "the crash removed its socket";
    ASSERT_TRUE(Eventually([&] { return MainWindow().empty(); }));

    vyntest::BackgroundProcess program;
    ASSERT_TRUE(Start(&program, {}));
    const std::string window = WaitForMainWindow();
    ASSERT_FALSE(window.empty());
    // The later invocation reaches the new instance and ends.
    EXPECT_EQ(Invoke({"-f", dir_.file("work")}), 0);
    EXPECT_EQ(Visible(std::string("^") + kTitle + "$").size(), 1u);
    Close(window);
    EXPECT_EQ(program.Wait(kTimeoutMs), 0);
}

TEST_F(ProgramTest, AMainWindowThatCannotBeSetUpStopsWithAMessage) {
    // The program from a folder of its own whose resources lack the main form.
    const std::string bin = dir_.file("bin");
    const std::string fic = dir_.file("Fic");
    const std::string resources = vyntest::SourceDir() + "/resources";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    ASSERT_EQ(vyntest::RunProgram({"cp", VYN_PROGRAM, VYN_CATALOGUE, bin}).exitCode, 0);
    ASSERT_EQ(vyntest::RunProgram({"cp", "-r", resources, fic}).exitCode, 0);
    ASSERT_EQ(unlink((fic + "/ui/Vyn_MainWindow.ui").c_str()), 0);

    vyntest::BackgroundProcess program;
    ASSERT_TRUE(Start(&program, {}, "", bin + "/vyn"));
    std::vector<std::string> message;
    ASSERT_TRUE(Eventually([&] { return !(message = Visible(".")).empty(); }))
        << "no message appeared";
    EXPECT_TRUE(MainWindow().empty());
    Xdo({"windowfocus", "--sync", message[0]});
    Xdo({"key", "Return"});
    EXPECT_EQ(program.Wait(kTimeoutMs), 1);
}

} // namespace
