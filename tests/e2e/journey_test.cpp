// The real program as a user meets it: its first start on a fresh home, a
// new container protected by a personal key made in the wizard (a password
// typed twice), a folder tree of files added through the file dialog, the
// container closed and, in the program's next run (the unlocked personal key
// opens the user's containers for the rest of a run), opened again through
// the prompt (a wrong, then the right password), a path typed into the
// location bar, a search, everything extracted and compared with the
// originals by sha256sum, a file edited in place ("Modify" of its context
// menu) by the desktop's editor (a stand-in xdg-open first in PATH that
// appends a line), its save taken back and found in the container after it
// was closed, a second "vyn -f" handing the container to the running
// program, a copy with a damaged catalogue that says it cannot be opened
// after the integrity question, and a copy with one flipped byte in a file's
// data, opened read-only after the integrity question, whose extraction names
// the damaged file. A mail container the program makes opens as a container and, handed
// over on the command line, as a mail whose link asks before it opens. The
// user manual, which does not ship, is said to be missing. A text file opened
// as a container is said, in words, not to be one.
//
// The program runs on a private Xvfb with openbox as its window manager, on a
// private session bus (its accessibility bus started from there), with its
// own HOME, TMPDIR and XDG_RUNTIME_DIR. It is driven only by xdotool's key,
// type and click events; what the user sees is read back as the window
// titles (xdotool) and the texts of the showing widgets (AT-SPI, the way a
// screen reader reads them). Every step checks the screen for catalogue
// placeholders ("[RESID"), raw status codes (but a failure box's own
// "[XXXXXXXX] <operation>" caption) and the names of working copies
// (".x.vyn.tmp"); a failed step leaves a screenshot in the test report
// folder and names it.
//
// VYN_E2E_FILES sets the number of files added (1,000 by default; 10,000
// runs in a few minutes by hand). VYN_E2E_TRACE prints how far into a step
// it got and how many screen readings were made; VYN_E2E_READER_SPAWN reads
// the screen with a fresh reader each time (pyatspi's own walk) instead of
// the running one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/background_process.h"
#include "tests/support/dbus_daemon.h"
#include "tests/support/desktop.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"
#include "tests/support/xvfb.h"

namespace {

constexpr int kTimeoutMs = 30000;
constexpr const char* kPassword = "Journey-pw-7";
constexpr const char* kEdit = "a line added by the outside editor\n";
// The mail's link: the address it shows and the one it goes to.
constexpr const char* kLinkShown = "https://bank.example/login";
constexpr const char* kLinkTarget = "https://evil.example/login";

// One widget a screen reader finds showing.
struct Widget {
    int depth = 0;
    std::string role, name, text;
    int x = 0, y = 0, w = 0, h = 0;
    bool focused = false;
    bool disabled = false;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};

std::string Unescaped(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            out.push_back(next == 't' ? '\t' : next == 'n' ? '\n' : next);
        } else {
            out.push_back(value[i]);
        }
    }
    return out;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteAll(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    return static_cast<bool>(out);
}

// The name of the i-th file of a folder of the tree.
std::string FileName(int i) {
    return "file" + std::to_string(i) + ".bin";
}

// A name as a whole-name pattern.
std::string Exactly(const std::string& name) {
    return "^" + std::regex_replace(name, std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&") + "$";
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// "<sha256>  <relative path>" of every file under the folder, sorted.
std::string Digests(const std::string& folder) {
    return vyntest::RunProgram({"sh", "-c",
                                "cd \"$0\" && find . -type f -print0 | sort -z | "
                                "xargs -0 -r sha256sum",
                                folder})
        .output;
}

// Everything one run of the journey shares: the private desktop and the
// program on it.
struct Desktop {
    vyntest::TempDir dir;
    vyntest::XvfbServer xvfb;
    vyntest::ScopedEnv env;
    std::unique_ptr<vyntest::PrivateSessionBus> bus;
    vyntest::WindowManager windowManager;
    vyntest::BackgroundProcess program;
    // The screen reader, kept running for the program's session bus: one
    // start-up of python instead of one a reading.
    vyntest::BackgroundProcess reader;
    vyntest::ProgramEnvironment environment;
    std::string skip; // why the journey cannot run here
    std::string stop; // the step after which it cannot go on
    std::string mainWindow;
    int files = 1000;
    std::string source, container, damaged, bigFile, editedFile;
    std::string mailContainer, mailFiles; // a container holding a mail, and its files
    std::map<std::string, double> timings;
    int buses = 0;
    int readings = 0;
    double readingSeconds = 0;
};

Desktop* desktop = nullptr;

class Journey : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        desktop = new Desktop;
        Desktop& d = *desktop;
        for (const char* program : {"Xvfb", "xdotool", "env", "sha256sum", "find", "xargs"})
            if (!vyntest::HaveProgram(program)) {
                d.skip = std::string(program) + " is missing (scripts/install-deps installs it)";
                return;
            }
        if (const char* count = getenv("VYN_E2E_FILES"))
            d.files = std::max(10, atoi(count));
        for (const char* sub :
             {"home", "tmp", "runtime", "work", "bin", "out", "out2", "out3", "out4"})
            mkdir(d.dir.file(sub).c_str(), 0700);
        vyntest::XvfbServer::Options options;
        options.screens = {"1280x1024x24"};
        std::string why;
        if (!d.xvfb.Start(options, &why)) {
            d.skip = why;
            return;
        }
        // The desktop's own processes (the accessibility bus, openbox) see the
        // test's folders, never the user's.
        d.env.Set("HOME", d.dir.file("home").c_str());
        d.env.Set("TMPDIR", d.dir.file("tmp").c_str());
        d.env.Set("XDG_RUNTIME_DIR", d.dir.file("runtime").c_str());
        d.env.Set("XDG_CONFIG_HOME", d.dir.file("home/.config").c_str());
        d.env.Set("XDG_DATA_DIRS", "/usr/share");
        NewSessionBus();
        if (!d.bus->missing().empty()) {
            d.skip = d.bus->missing();
            return;
        }
        if (!d.bus->ok()) {
            d.stop = "the session bus: " + d.bus->error();
            return;
        }
        // The screen reader's side. Its first question starts the
        // accessibility bus; that waits until the program runs (Qt joins a
        // bus already there without ever registering with it).
        if (vyntest::RunProgram({vyntest::kPython, "-c", "import pyatspi"}).exitCode != 0) {
            d.skip = "pyatspi is missing (python3-pyatspi, see scripts/install-deps)";
            return;
        }
        bool missing = false;
        if (!d.windowManager.Start(&why, &missing)) {
            if (missing)
                d.skip = why;
            else
                d.stop = why;
            return;
        }
        // The outside editor: appends a line to the file it is given (a
        // file:// URL, percent-encoded the way a desktop opener gets it) and
        // leaves a note of its path.
        d.editedFile = d.dir.file("edited-path");
        const std::string editor =
            d.dir.write("bin/xdg-open", "#!/bin/sh\nfile=$(" + std::string(vyntest::kPython) +
                                            " -c 'import sys, urllib.parse; "
                                            "print(urllib.parse.unquote("
                                            "urllib.parse.urlparse(sys.argv[1]).path))' \"$1\")\n"
                                            "printf '%s' '" +
                                            std::string(kEdit) + "' >> \"$file\" &&\n" +
                                            "printf '%s\\n' \"$file\" >> '" + d.editedFile + "'\n");
        chmod(editor.c_str(), 0755);
        d.environment.cwd = d.dir.file("work");
        d.environment.home = d.dir.file("home");
        d.environment.tmp = d.dir.file("tmp");
        d.environment.runtime = d.dir.file("runtime");
        if (vyntest::CanReplaceEtcTolva()) {
            mkdir(d.dir.file("etc").c_str(), 0755);
            d.environment.etc = d.dir.file("etc");
        }
        d.environment.extra = {
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
            "DBUS_SESSION_BUS_ADDRESS=" + d.bus->address(),
            "PATH=" + d.dir.file("bin") + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
            "XDG_CURRENT_DESKTOP=",
        };
        if (getenv("QT_LOGGING_RULES") != nullptr)
            d.environment.extra.push_back(std::string("QT_LOGGING_RULES=") +
                                          getenv("QT_LOGGING_RULES"));
        d.container = d.dir.file("work/journey.vyn");
        d.damaged = d.dir.file("work/damaged.vyn");
        d.source = d.dir.file("src/tree");
        MakeTree(&d);
        // A secure mail and a note, the files of a mail container: a
        // container that holds a "message.mht" is a mail container. The
        // mail's subject is encoded words with plain text between (two of
        // them next to each other), its sender's quoted name holds a comma,
        // its body's one link shows another address than it goes to. An old
        // program wrote a Cc name in ISO-8859-1 bytes; the HTML body is
        // windows-1252 in quoted-printable, as mail programs write it (its
        // euro sign "=80", a soft line break inside a word, "=3D" in the
        // head, and a NUL byte "=00" that must not cut the text after it).
        d.mailContainer = d.dir.file("work/mail.vyn");
        d.mailFiles = d.dir.file("src/mail");
        vyntest::RunProgram({"mkdir", "-p", d.mailFiles});
        WriteAll(d.mailFiles + "/message.mht",
                 "From: \"Doe, Jane\" <jane@example.org>\r\nTo: Bob <bob@example.org>\r\n"
                 "Subject: =?utf-8?q?Caf=C3=A9?= au lait =?utf-8?b?w6AgbGEg?=\r\n"
                 " =?utf-8?b?Y2FydGU=?=\r\n"
                 "Cc: J\xFCrgen <j@example.org>\r\n"
                 "MIME-Version: 1.0\r\n"
                 "Content-Type: text/html; charset=\"windows-1252\"\r\n"
                 "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                 "<html><head><meta http-equiv=3D\"Content-Type\" content=3D\"text/html; "
                 "charset=3Dwindows-1252\"></head><body><p><a href=3D\"" +
                     std::string(kLinkTarget) + "\">" + kLinkShown +
                     "</a></p><p>Sign in there to=\r\nday: =80 5.=00 Yours, Jane.</p></body></html>\r\n");
        WriteAll(d.mailFiles + "/notes.txt", "notes\n");
    }

    static void TearDownTestSuite() {
        if (desktop == nullptr)
            return;
        std::cerr << "Time of each step:\n";
        for (const auto& [step, seconds] : desktop->timings)
            fprintf(stderr, "  %-28s %6.1f s\n", step.c_str(), seconds);
        fprintf(stderr, "%d readings of the screen took %.1f s\n", desktop->readings,
                desktop->readingSeconds);
        if (desktop->program.running()) {
            if (!desktop->mainWindow.empty())
                vyntest::X11Window({"close", desktop->mainWindow});
            if (desktop->program.Wait(kTimeoutMs) != 0)
                desktop->program.Terminate();
        }
        delete desktop;
        desktop = nullptr;
    }

    void SetUp() override {
        start_ = std::chrono::steady_clock::now();
        if (!desktop->skip.empty())
            GTEST_SKIP() << desktop->skip;
        if (!desktop->stop.empty()) {
            stopped_ = true;
            FAIL() << "the journey stopped at " << desktop->stop;
        }
    }

    void TearDown() override {
        const std::string step = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (IsSkipped() || stopped_)
            return;
        desktop->timings[step] = Seconds(start_);
        if (HasFailure()) {
            const std::string shot = Screenshot(step);
            ADD_FAILURE() << "the screen at the end of the failed step: " << shot << "\n"
                          << ScreenText();
        }
        if (HasFatalFailure() && desktop->stop.empty())
            desktop->stop = step;
    }

    // A session bus of its own for the next run of the program, its
    // accessibility bus started later by the reader's first question: Qt
    // joins an accessibility bus that was there before the program without
    // ever registering with it, and (for root) one that names itself on the
    // X root window likewise. Hence no DISPLAY for the bus and its services,
    // and a runtime folder of their own each time.
    static void NewSessionBus() {
        Desktop& d = *desktop;
        d.reader.Terminate();
        d.bus.reset();
        const std::string runtime = d.dir.file("bus" + std::to_string(++d.buses));
        mkdir(runtime.c_str(), 0700);
        d.env.Set("XDG_RUNTIME_DIR", runtime.c_str());
        d.env.Set("DISPLAY", nullptr);
        d.bus = std::make_unique<vyntest::PrivateSessionBus>();
        d.env.Set("DISPLAY", d.xvfb.display().c_str());
        for (std::string& variable : d.environment.extra)
            if (variable.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0)
                variable = "DBUS_SESSION_BUS_ADDRESS=" + d.bus->address();
    }

    static std::string ReaderScript() {
        return vyntest::SourceDir() + "/tests/support/atspi_screen.py";
    }

    // The folders of the tree that holds the files of folder number n:
    // d<digit>/e<digit>/..., one letter a level, as many levels as the
    // number of folders needs.
    static std::vector<std::string> Folders(int n) {
        const int folders = (desktop->files + 9) / 10;
        size_t levels = 1;
        for (int span = 10; span < folders; span *= 10)
            ++levels;
        std::string digits = std::to_string(n);
        digits.insert(0, levels - digits.size(), '0');
        std::vector<std::string> names;
        for (size_t level = 0; level < levels; ++level)
            names.push_back(std::string(1, static_cast<char>('d' + level)) + digits[level]);
        return names;
    }
    static std::string Joined(const std::vector<std::string>& names) {
        std::string path;
        for (const std::string& name : names)
            path += "/" + name;
        return path;
    }

    // d0..d9/e0..e9/.../file0.bin..file9.bin: ten files a folder.
    static void MakeTree(Desktop* d) {
        const int folders = (d->files + 9) / 10;
        std::mt19937 random(20261214);
        for (int folder = 0; folder < folders; ++folder) {
            const std::string path = d->source + Joined(Folders(folder));
            vyntest::RunProgram({"mkdir", "-p", path});
            for (int file = 0; file < 10 && folder * 10 + file < d->files; ++file) {
                // The first file is large, the one the damage goes into; one
                // is empty; the others up to 2 KiB.
                size_t size = random() % 2048;
                if (folder == 0 && file == 0)
                    size = 1 << 20;
                else if (folder == 0 && file == 9)
                    size = 0;
                std::string content(size, '\0');
                for (char& c : content)
                    c = static_cast<char>(random());
                const std::string name = path + "/" + FileName(file);
                WriteAll(name, content);
                if (folder == 0 && file == 0)
                    d->bigFile = name.substr(d->source.size() + 1);
            }
        }
    }

    // ---- what the user sees ----

    // Every showing widget of the program, as a screen reader reads it.
    std::vector<Widget> Read() {
        std::vector<Widget> widgets;
        for (const std::string& line : ReaderLines()) {
            const std::vector<std::string> f = Fields(line);
            if (f.size() < 6)
                continue;
            Widget w;
            w.depth = atoi(f[0].c_str());
            w.role = f[1];
            w.name = Unescaped(f[2]);
            w.text = Unescaped(f[3]);
            sscanf(f[4].c_str(), "%d,%d,%d,%d", &w.x, &w.y, &w.w, &w.h);
            w.focused = f[5].find('F') != std::string::npos;
            w.disabled = f[5].find('D') != std::string::npos;
            widgets.push_back(w);
        }
        return widgets;
    }

    // The lines of one reading, from the running reader (started again once
    // when it fails), else from a reader of its own.
    static std::vector<std::string> ReaderLines() {
        Desktop& d = *desktop;
        const auto start = std::chrono::steady_clock::now();
        struct Count {
            std::chrono::steady_clock::time_point start;
            ~Count() {
                desktop->readings++;
                desktop->readingSeconds += Seconds(start);
            }
        } count{start};
        for (int attempt = 0; attempt < 2 && getenv("VYN_E2E_READER_SPAWN") == nullptr; ++attempt) {
            if (!d.reader.running() &&
                !d.reader.Start({vyntest::kPython, ReaderScript(), "--serve"}))
                break;
            if (d.reader.WriteLine("read")) {
                std::vector<std::string> lines;
                std::string line;
                while (d.reader.ReadLine(&line, kTimeoutMs)) {
                    if (line == "END")
                        return lines;
                    if (!line.empty())
                        lines.push_back(line);
                }
            }
            d.reader.Terminate();
        }
        return vyntest::Lines(vyntest::RunProgram({vyntest::kPython, ReaderScript()}).output);
    }

    // The running reader, which asks its questions over D-Bus itself, reads
    // what pyatspi's own walk reads (a reader of its own): the same widgets
    // in the same order, with the same roles, names, texts, places and
    // states. Read again while the screen still changes.
    void ExpectReadersAgree(const std::string& where) {
        std::vector<std::string> running, walked;
        const bool agree = vyntest::Eventually(
            [&] {
                running = ReaderLines();
                walked =
                    vyntest::Lines(vyntest::RunProgram({vyntest::kPython, ReaderScript()}).output);
                return !running.empty() && running == walked;
            },
            10000);
        size_t i = 0;
        while (i < running.size() && i < walked.size() && running[i] == walked[i])
            ++i;
        EXPECT_TRUE(agree) << where << ": the running reader read " << running.size()
                           << " widgets, pyatspi " << walked.size() << "; the first difference:\n  "
                           << (i < running.size() ? running[i] : "(none)") << "\n  "
                           << (i < walked.size() ? walked[i] : "(none)");
    }

    // The titles of the visible windows.
    std::vector<std::string> Titles() {
        std::vector<std::string> titles;
        for (const std::string& window : vyntest::VisibleWindows("."))
            titles.push_back(vyntest::WindowName(window));
        return titles;
    }

    std::string ScreenText() {
        std::string text = "window titles:";
        for (const std::string& title : Titles())
            text += " \"" + title + "\"";
        text += "\nwidgets:\n";
        for (const Widget& w : Read()) {
            if (w.name.empty() && w.text.empty())
                continue;
            text += std::string(static_cast<size_t>(w.depth) * 2, ' ') + "[" + w.role + "] " +
                    w.name + (w.text.empty() ? "" : " = \"" + w.text + "\"") + " at " +
                    std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.w) +
                    "x" + std::to_string(w.h) + "\n";
        }
        return text;
    }

    static std::string Screenshot(const std::string& name) {
        mkdir(VYN_TEST_REPORTS, 0755);
        const std::string path = std::string(VYN_TEST_REPORTS) + "/e2e-" + name + ".png";
        vyntest::X11Window({"grab", path});
        return path;
    }

    // What no screen may show: a catalogue placeholder, a raw status code
    // (in a title, a message box's caption included, or in a text: a status
    // is said in words, never as the unknown error of a code), the name of a
    // working copy.
    void CheckScreen(const std::string& where) {
        static const std::regex code(R"(\[[0-9A-F]{8}\]|Unknown error \(0x)");
        static const std::regex workingCopy(R"((^|[\s/"'])\.[^\s/]+\.tmp\b)");
        std::vector<std::string> faults;
        const std::vector<Widget> widgets = Read();
        for (const std::string& title : Titles()) {
            if (title.find("[RESID") != std::string::npos || std::regex_search(title, code) ||
                std::regex_search(title, workingCopy))
                faults.push_back("title \"" + title + "\"");
        }
        for (const Widget& w : widgets) {
            for (const std::string* text : {&w.name, &w.text})
                if (text->find("[RESID") != std::string::npos ||
                    std::regex_search(*text, workingCopy) || std::regex_search(*text, code))
                    faults.push_back(w.role + " \"" + *text + "\"");
        }
        if (!faults.empty()) {
            std::string list;
            for (const std::string& fault : faults)
                list += "\n  " + fault;
            ADD_FAILURE() << where << ": the screen shows what it must not (screenshot "
                          << Screenshot(
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 std::string("-") + std::to_string(++shots_))
                          << "):" << list;
        }
    }

    // The first showing widget of the role whose name matches, waited for.
    bool Find(const std::string& role, const std::string& pattern, Widget* found,
              int timeoutMs = kTimeoutMs) {
        const std::regex name(pattern);
        return vyntest::Eventually(
            [&] {
                for (const Widget& w : Read())
                    if ((role.empty() || w.role == role) && std::regex_search(w.name, name) &&
                        w.w > 0 && w.h > 0) {
                        *found = w;
                        return true;
                    }
                return false;
            },
            timeoutMs);
    }

    // The items the container's view shows: the cells of the details
    // table's name column, or else the icon view's items (the view that is
    // not on the screen still reports its items as showing).
    std::vector<Widget> Items() {
        const std::vector<Widget> widgets = Read();
        int nameColumn = -1;
        for (const Widget& w : widgets)
            if (w.role == "table column header" && w.name == "Name" && w.w > 0)
                nameColumn = w.x;
        std::vector<Widget> items;
        for (const Widget& w : widgets)
            if (w.w > 0 && (nameColumn >= 0 ? w.role == "table cell" && w.x == nameColumn
                                            : w.role == "list item"))
                items.push_back(w);
        return items;
    }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const Widget& w : Items())
            names.push_back(w.name);
        return names;
    }
    // The item of the view whose name matches, waited for.
    bool FindItem(const std::string& pattern, Widget* found, int timeoutMs = kTimeoutMs) {
        const std::regex name(pattern);
        return vyntest::Eventually(
            [&] {
                for (const Widget& w : Items())
                    if (std::regex_search(w.name, name)) {
                        *found = w;
                        return true;
                    }
                return false;
            },
            timeoutMs);
    }

    // ---- what the user does ----

    void Click(const Widget& w, int count = 1) {
        vyntest::MovePointer(w.cx(), w.cy());
        vyntest::Xdo({"click", "--repeat", std::to_string(count), "--delay", "80", "1"});
    }
    void Key(const std::string& keys) { vyntest::Xdo({"key", "--delay", "40", keys}); }
    void Type(const std::string& text) { vyntest::Xdo({"type", "--delay", "15", text}); }

    // Waits for a visible window besides the main window whose title matches.
    std::string WaitForWindow(const std::string& pattern, int timeoutMs = kTimeoutMs) {
        std::string window;
        vyntest::Eventually(
            [&] {
                window.clear();
                for (const std::string& w : vyntest::VisibleWindows(pattern))
                    if (w != desktop->mainWindow)
                        window = w;
                return !window.empty();
            },
            timeoutMs);
        return window;
    }
    bool WaitUntilGone(const std::string& window, int timeoutMs = kTimeoutMs) {
        return vyntest::Eventually(
            [&] {
                for (const std::string& w : vyntest::VisibleWindows("."))
                    if (w == window)
                        return false;
                return true;
            },
            timeoutMs);
    }
    // The windows besides the main window.
    std::vector<std::string> OtherWindows() {
        std::vector<std::string> others;
        for (const std::string& w : vyntest::VisibleWindows("."))
            if (w != desktop->mainWindow)
                others.push_back(w);
        return others;
    }
    // Waits until only the main window is left and its title matches, for
    // two seconds on end: what a finished action looks like. False at once
    // when a message shows instead.
    bool Settled(const std::string& title, int timeoutMs) {
        const std::regex pattern(title);
        auto since = std::chrono::steady_clock::now();
        bool calm = false, message = false;
        bool gone = false;
        vyntest::Eventually(
            [&] {
                // The program ended (a crash): nothing more to wait for.
                gone = vyntest::WindowGeometry(desktop->mainWindow).empty();
                if (gone)
                    return true;
                const bool now =
                    OtherWindows().empty() &&
                    std::regex_search(vyntest::WindowName(desktop->mainWindow), pattern);
                if (now && !calm)
                    since = std::chrono::steady_clock::now();
                calm = now;
                if (!now) {
                    for (const Widget& w : Read())
                        if (w.role == "alert")
                            message = true;
                    return message;
                }
                return Seconds(since) >= 2.0;
            },
            timeoutMs);
        EXPECT_FALSE(gone) << "the program's main window went away (did the program end?)";
        return calm && !message && !gone;
    }

    // Ctrl+W in the main window until the tab has closed and the window has
    // settled. A key pressed while a dialog that was just answered is still
    // giving the focus back can be lost (seen under load), so it is pressed
    // again once, never while a message box shows.
    // `title`: the main window's title once the tab has gone.
    bool CloseContainerTab(const std::string& title = "^RIRADIZ$") {
        for (int attempt = 0; attempt < 2; ++attempt) {
            vyntest::Xdo({"windowactivate", "--sync", desktop->mainWindow});
            Key("ctrl+w");
            if (Settled(title, attempt == 0 ? kTimeoutMs / 2 : kTimeoutMs))
                return true;
            if (!OtherWindows().empty())
                return false;
        }
        return false;
    }

    // Flips one bit of the byte 100 bytes into a stream of a compound file,
    // as a disk or another program might: `choose` is a python expression
    // over olefile's `ole` and the list of stream paths `streams` naming the
    // stream, which lives in regular sectors. Prints the stream and its size.
    static vyntest::ProcessResult FlipStoredByte(const std::string& file,
                                                 const std::string& choose) {
        return vyntest::RunProgram({vyntest::kPython, "-c",
                                    "import olefile, sys\n"
                                    "ole = olefile.OleFileIO(sys.argv[1])\n"
                                    "streams = ole.listdir(streams=True, storages=False)\n"
                                    "best = " +
                                        choose +
                                        "\n"
                                        "entry = ole.direntries[ole._find(best)]\n"
                                        "assert entry.size >= ole.minisectorcutoff\n"
                                        "offset = (entry.isectStart + 1) * ole.sectorsize + 100\n"
                                        "ole.close()\n"
                                        "with open(sys.argv[1], 'r+b') as f:\n"
                                        "    f.seek(offset); b = f.read(1); f.seek(offset); "
                                        "f.write(bytes([b[0] ^ 0x01]))\n"
                                        "print('/'.join(best), entry.size)\n",
                                    file});
    }

    // Flips one bit of the mini FAT link that starts the chain of a small
    // stream of a compound file (the first in olefile's order between 1,100
    // and 4,095 bytes): the file's own table is damaged, and with it that
    // stream's chain.
    static vyntest::ProcessResult FlipMiniFatLink(const std::string& file) {
        return vyntest::RunProgram(
            {vyntest::kPython, "-c",
             "import olefile, sys\n"
             "ole = olefile.OleFileIO(sys.argv[1])\n"
             "streams = [p for p in ole.listdir(streams=True, storages=False)\n"
             "           if not p[0].startswith('\\x05') and 1100 < ole.get_size(p) < 4096\n"
             "           and ole.direntries[ole._find(p)].isectStart < ole.sectorsize // 4]\n"
             "entry = ole.direntries[ole._find(streams[0])]\n"
             "offset = (ole.minifatsect + 1) * ole.sectorsize + 4 * entry.isectStart\n"
             "ole.close()\n"
             "with open(sys.argv[1], 'r+b') as f:\n"
             "    f.seek(offset); b = f.read(1); f.seek(offset); f.write(bytes([b[0] ^ 0x01]))\n"
             "print('/'.join(streams[0]), offset)\n",
             file});
    }

    // Where a screen reader places the middle of `needle` in the first
    // showing widget whose text holds it: the character's extents on the
    // screen, from the widget's text interface (a mail body's link has no
    // widget of its own). False when no widget shows it or the extents are
    // empty.
    bool TextPoint(const std::string& needle, int* x, int* y) {
        const vyntest::ProcessResult found = vyntest::RunProgram(
            {vyntest::kPython, "-c",
             "import sys, pyatspi\n"
             "needle = sys.argv[1]\n"
             "def walk(node, depth):\n"
             "    if depth > 0 and not node.getState().contains(pyatspi.STATE_SHOWING):\n"
             "        return None\n"
             "    try:\n"
             "        text = node.queryText()\n"
             "        at = text.getText(0, -1).find(needle)\n"
             "        if at >= 0:\n"
             "            return text.getCharacterExtents(at + len(needle) // 2,\n"
             "                                            pyatspi.DESKTOP_COORDS)\n"
             "    except NotImplementedError:\n"
             "        pass\n"
             "    for i in range(min(node.childCount, 400)):\n"
             "        child = node.getChildAtIndex(i)\n"
             "        extents = walk(child, depth + 1) if child is not None else None\n"
             "        if extents is not None:\n"
             "            return extents\n"
             "    return None\n"
             "desktop = pyatspi.Registry.getDesktop(0)\n"
             "for i in range(desktop.childCount):\n"
             "    e = walk(desktop.getChildAtIndex(i), 0)\n"
             "    if e is not None:\n"
             "        print(e[0], e[1], e[2], e[3])\n"
             "        break\n",
             needle});
        int w = 0, h = 0;
        if (sscanf(found.output.c_str(), "%d %d %d %d", x, y, &w, &h) != 4 || w <= 0 || h <= 0)
            return false;
        *x += w / 2;
        *y += h / 2;
        return true;
    }

    // Types a path into the focused field of a file dialog and confirms.
    void AnswerFileDialog(const std::string& titlePattern, const std::string& path) {
        const std::string dialog = WaitForWindow(titlePattern);
        ASSERT_FALSE(dialog.empty()) << "no file dialog \"" << titlePattern << "\"";
        CheckScreen("the file dialog");
        Widget field;
        ASSERT_TRUE(Find("text", "^(File name|Directory):$", &field)) << "no name field";
        Click(field);
        Key("ctrl+a");
        Type(path);
        Key("Return");
        ASSERT_TRUE(WaitUntilGone(dialog)) << "the file dialog stayed";
    }

    // Answers the open prompt of the container with the password.
    void AnswerOpenPrompt(const std::string& name, const std::string& password,
                          int timeoutMs = kTimeoutMs) {
        const std::string prompt = WaitForWindow("^Open " + name + "$", timeoutMs);
        ASSERT_FALSE(prompt.empty()) << "no open prompt for " << name;
        Widget field;
        ASSERT_TRUE(Find("password text", "", &field)) << "no password field";
        CheckScreen("the open prompt");
        Click(field);
        Key("ctrl+a");
        Type(password);
        Key("Return");
    }

    // The location bar: the widest text field of the container's view.
    bool LocationBar(Widget* bar) {
        bool found = false;
        for (const Widget& w : Read())
            if (w.role == "text" && w.w > 0 && (!found || w.w > bar->w)) {
                *bar = w;
                found = true;
            }
        return found;
    }
    std::string Location() {
        Widget bar;
        return LocationBar(&bar) ? bar.text : std::string();
    }

    // Types the path into the location bar and confirms.
    void GoTo(const std::string& path) {
        Widget bar;
        ASSERT_TRUE(LocationBar(&bar)) << "no location bar";
        Click(bar);
        Key("ctrl+a");
        Type(path);
        Key("Return");
    }

    // Back to the container's top folder by typing "/" into the location bar.
    void GoToTop() {
        if (Location() == "/")
            return;
        GoTo("/");
        ASSERT_TRUE(vyntest::Eventually([&] { return Location() == "/"; }, 10000))
            << "the location bar shows \"" << Location() << "\"";
    }

    // Opens the folders one in the other from the current one by
    // double-clicking them, each time until the next name is listed; `last`
    // is an item of the innermost folder.
    void OpenFolders(const std::vector<std::string>& names, const std::string& last) {
        for (size_t i = 0; i < names.size(); ++i) {
            Widget item;
            ASSERT_TRUE(FindItem(Exactly(names[i]), &item)) << "no folder " << names[i];
            Click(item, 2);
            const std::string next = i + 1 < names.size() ? names[i + 1] : last;
            ASSERT_TRUE(FindItem(Exactly(next), &item, 10000))
                << "the folder " << names[i] << " did not open";
        }
    }

    // Selects the items of the current folder and extracts them into `to`.
    void ExtractSelection(const std::string& to) {
        Widget extract;
        ASSERT_TRUE(Find("push button", "^Extract$", &extract));
        Click(extract);
        AnswerFileDialog(".", to);
    }

    static std::vector<std::string> Command(const std::vector<std::string>& args) {
        return vyntest::ProgramCommand(desktop->environment, VYN_PROGRAM, args);
    }

    // Starts the program and waits for its main window.
    bool StartProgram() {
        Desktop& d = *desktop;
        if (!d.program.Start(Command({})))
            return false;
        const bool shown = vyntest::Eventually(
            [&] {
                for (const std::string& w : vyntest::VisibleWindows("^RIRADIZ$"))
                    if (vyntest::WindowGeometry(w) == "1024x768")
                        d.mainWindow = w;
                return !d.mainWindow.empty();
            },
            kTimeoutMs);
        EXPECT_TRUE(shown) << "no main window";
        return shown;
    }

    // Starts a later invocation of the program with the arguments; its exit
    // status.
    int Invoke(const std::vector<std::string>& args) {
        vyntest::BackgroundProcess later;
        if (!later.Start(Command(args)))
            return -2;
        return later.Wait(kTimeoutMs);
    }

    // With VYN_E2E_TRACE set, how far into the step it got: where a slow
    // step spends its time.
    void Mark(const char* what) {
        if (getenv("VYN_E2E_TRACE") != nullptr)
            fprintf(stderr, "  %6.1f s  %s (%d readings)\n", Seconds(start_), what,
                    desktop->readings);
    }

    std::chrono::steady_clock::time_point start_;
    int shots_ = 0;
    bool stopped_ = false;
};

TEST_F(Journey, Step01_FirstStart) {
    Desktop& d = *desktop;
    ASSERT_TRUE(StartProgram());
    // The screen reader finds the main window and its tool bar.
    const vyntest::ProcessResult reader = vyntest::RunProgram({vyntest::kPython, ReaderScript()});
    if (reader.exitCode == 3) {
        d.skip = "the AT-SPI reader cannot start: no accessibility bus (at-spi2-core)";
        GTEST_SKIP() << d.skip;
    }
    Widget button;
    ASSERT_TRUE(Find("check box", "^Container$", &button))
        << "the program's widgets never reached the accessibility bus";
    EXPECT_TRUE(Find("frame", "^RIRADIZ$", &button));
    CheckScreen("the first start");
    ExpectReadersAgree("the first start");
}

TEST_F(Journey, Step02_CreateContainerWithANewPersonalKey) {
    Desktop& d = *desktop;
    vyntest::Xdo({"windowactivate", "--sync", d.mainWindow});
    Key("ctrl+n");
    AnswerFileDialog("^New container$", d.container);

    // A fresh home has no personal key: the wizard makes one.
    const std::string wizard = WaitForWindow("^Create your personal key$");
    ASSERT_FALSE(wizard.empty()) << "no personal-key wizard";
    Widget w;
    ASSERT_TRUE(Find("push button", "^Next >$", &w));
    CheckScreen("the wizard's first page");
    Key("Return");
    ASSERT_TRUE(Find("radio button", "^A password$", &w)) << "no choice of a password key";
    CheckScreen("the wizard's kind of key");
    Click(w);
    Key("Return");
    Widget password;
    ASSERT_TRUE(Find("password text", "", &password)) << "no password page";
    CheckScreen("the wizard's password page");
    std::vector<Widget> fields;
    for (const Widget& f : Read())
        if (f.role == "password text")
            fields.push_back(f);
    ASSERT_EQ(fields.size(), 2u) << "a password and its confirmation";
    for (const Widget& field : fields) {
        Click(field);
        Type(kPassword);
    }
    Key("Return");
    ASSERT_TRUE(Find("push button", "^Finish$", &w)) << "no last page";
    CheckScreen("the wizard's last page");
    // Return on the last page presses Finish, the page's default button.
    Key("Return");
    ASSERT_TRUE(WaitUntilGone(wizard, 10000)) << "Return did not press Finish on the last page";
    ASSERT_TRUE(Settled("^RIRADIZ - journey\\.vyn$", kTimeoutMs))
        << "the new container's tab did not open";
    EXPECT_EQ(access(d.container.c_str(), F_OK), 0);
    // The container's file view is announced by what it shows.
    EXPECT_TRUE(Find("", "^Files and folders$", &w)) << "the file view has no name";
    CheckScreen("the new container");
}

TEST_F(Journey, Step03_AddAFolderTree) {
    Desktop& d = *desktop;
    Widget add;
    ASSERT_TRUE(Find("push button", "^Add folder$", &add));
    Click(add);
    AnswerFileDialog("^Add a folder to the container$", d.source);
    // The progress shows and goes; then only the main window is left.
    const bool settled = Settled("journey\\.vyn", 10 * 60 * 1000);
    CheckScreen("after adding the folder");
    ASSERT_TRUE(settled) << "a window stayed after adding the folder";
    Widget tree;
    ASSERT_TRUE(FindItem("^tree$", &tree)) << "the added folder is not listed";
}

// Names typed into the container's view: a new folder's first name, then a
// new name by F2 and by the context menu's Rename (the menu's last entry for
// a folder; a popup menu is walked with the keyboard). Each shows at once;
// the next step finds the last one again in the reopened container, where
// it can only come from the container itself.
TEST_F(Journey, Step03a_NameANewFolderAndRenameIt) {
    // The details view: its name cells are where the user clicks.
    Widget button;
    ASSERT_TRUE(Find("push button", "^Details$", &button));
    Click(button);
    ASSERT_TRUE(Find("push button", "^New folder$", &button));
    Click(button);
    // The name editor opens on the new folder, its name selected (an item
    // view's editor is not on the accessibility bus: the typed name shows
    // whether it was there).
    Widget item;
    ASSERT_TRUE(FindItem("^New folder$", &item)) << "no new folder";
    // Types the name into the editor just asked for, and Return. The editor
    // opens a moment after its key or menu entry and is not on the
    // accessibility bus; on a busy machine the first letters may reach the
    // view before it: the item then holds the rest of the name, which shows
    // the editor did open, and the name is typed again after F2 (the item
    // stays selected), waiting longer each time.
    const auto typeName = [&](const std::string& name) {
        for (int attempt = 1; attempt <= 4; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300 * attempt));
            Type(name);
            Key("Return");
            if (FindItem("^" + name + "$", &item, 5000))
                return true;
            const std::vector<std::string> names = Names();
            const bool cut = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                return !n.empty() && n.size() < name.size() &&
                       name.compare(name.size() - n.size(), n.size(), n) == 0;
            });
            if (!cut)
                return false;
            Key("F2");
        }
        return false;
    };
    ASSERT_TRUE(typeName("papers")) << "the new folder did not take its name";
    CheckScreen("the new folder named");
    // The named folder stays selected: F2 renames it.
    Key("F2");
    ASSERT_TRUE(typeName("renamed-once")) << "F2 did not rename the folder";
    EXPECT_FALSE(FindItem("^papers$", &item, 500)) << "the old name is still listed";
    ASSERT_TRUE(FindItem("^renamed-once$", &item));
    EXPECT_EQ(Location(), "/") << "the Return that ended the name opened the folder";
    vyntest::MovePointer(item.cx(), item.cy());
    const auto shown = [] { return vyntest::Xdo({"search", "--onlyvisible", "--class", ""}); };
    const size_t before = shown().size();
    vyntest::Xdo({"click", "3"});
    ASSERT_TRUE(vyntest::Eventually([&] { return shown().size() > before; }, 5000))
        << "no context menu showed";
    vyntest::Xdo({"key", "--delay", "40", "Up", "Return"});
    EXPECT_TRUE(vyntest::Eventually([&] { return shown().size() == before; }, 5000))
        << "the context menu stayed";
    EXPECT_TRUE(typeName("renamed-twice")) << "Rename of the menu did not rename";
    CheckScreen("the renamed folder");
}

// The personal key, once unlocked, opens the user's containers for the rest
// of the program's run: the prompt shows in the next run.
TEST_F(Journey, Step04_CloseAndReopenWithAWrongThenTheRightPassword) {
    Desktop& d = *desktop;
    ASSERT_TRUE(CloseContainerTab()) << "the container did not close";
    Mark("closed");
    CheckScreen("the closed container");
    EXPECT_NE(access(d.dir.file("work/.journey.vyn.tmp").c_str(), F_OK), 0)
        << "the working copy stayed behind";
    vyntest::X11Window({"close", d.mainWindow});
    ASSERT_EQ(d.program.Wait(kTimeoutMs), 0) << "the program did not end normally";
    Mark("ended");
    d.mainWindow.clear();
    NewSessionBus();
    ASSERT_TRUE(d.bus->ok()) << d.bus->error();
    ASSERT_TRUE(StartProgram());
    Mark("started again");
    Widget button;
    ASSERT_TRUE(Find("check box", "^Container$", &button))
        << "the program's widgets never reached the accessibility bus";
    Mark("on the accessibility bus");

    vyntest::Xdo({"windowactivate", "--sync", d.mainWindow});
    Key("ctrl+o");
    AnswerFileDialog(".", d.container);
    AnswerOpenPrompt("journey\\.vyn", "not-the-password");
    Mark("wrong password typed");
    Widget refusal;
    ASSERT_TRUE(Find("label", "^Wrong password$", &refusal)) << "no refusal of the wrong password";
    Mark("refused");
    CheckScreen("the wrong password");
    Key("Return");
    AnswerOpenPrompt("journey\\.vyn", kPassword);
    ASSERT_TRUE(Settled("^RIRADIZ - journey\\.vyn$", kTimeoutMs)) << "the container did not open";
    Widget tree;
    EXPECT_TRUE(FindItem("^tree$", &tree)) << "the added folder is not listed";
    EXPECT_TRUE(FindItem("^renamed-twice$", &tree, 2000))
        << "the renamed folder did not come back from the container";
    CheckScreen("the reopened container");
}

TEST_F(Journey, Step05_BrowseByTypingAPath) {
    const std::string path = "/tree" + Joined(Folders(1));
    GoTo(path);
    EXPECT_TRUE(vyntest::Eventually([&] { return Location() == path; }, 10000))
        << "the location bar shows \"" << Location() << "\"";
    std::vector<std::string> names;
    EXPECT_TRUE(vyntest::Eventually(
        [&] {
            names = Names();
            return names.size() == 10;
        },
        10000))
        << names.size() << " items listed";
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(std::find(names.begin(), names.end(), FileName(i)), names.end())
            << FileName(i) << " is not listed";
    CheckScreen("the typed path");
    ExpectReadersAgree("a folder's items");
}

TEST_F(Journey, Step06_Search) {
    GoToTop();
    Mark("at the top");
    Key("ctrl+f");
    Type(FileName(7));
    Key("Return");
    // Every folder's seventh file, and nothing else.
    std::vector<std::string> names;
    EXPECT_TRUE(vyntest::Eventually(
        [&] {
            names = Names();
            return !names.empty() &&
                   std::all_of(names.begin(), names.end(),
                               [](const std::string& n) { return n == FileName(7); });
        },
        kTimeoutMs))
        << names.size() << " items, the first \"" << (names.empty() ? "" : names[0]) << "\"";
    Mark("found");
    CheckScreen("the search results");
    Mark("checked");
    // An emptied search field shows the folder again.
    Widget field;
    for (const Widget& w : Read())
        if (w.role == "text" && w.text == FileName(7))
            field = w;
    ASSERT_GT(field.w, 0) << "no search field holding the search";
    Click(field);
    Key("ctrl+a");
    Key("BackSpace");
    Key("Return");
    Widget tree;
    EXPECT_TRUE(FindItem("^tree$", &tree, 10000))
        << "the folder did not come back after the search was emptied";
}

TEST_F(Journey, Step07_ExtractAllAndCompare) {
    Desktop& d = *desktop;
    GoToTop();
    Widget tree;
    ASSERT_TRUE(FindItem("^tree$", &tree));
    Click(tree);
    ExtractSelection(d.dir.file("out"));
    const bool settled = Settled("journey\\.vyn", 10 * 60 * 1000);
    CheckScreen("after extracting");
    ASSERT_TRUE(settled) << "a window stayed after extracting";
    // The progress window may leave gaps between folders: the files are
    // counted until all are there and no partial file is left.
    const std::string count = "find \"$0\" -type f | grep -vc '[.]~vyn' ; "
                              "find \"$0\" -name '*.~vyn*' | wc -l";
    std::string counted;
    EXPECT_TRUE(vyntest::Eventually(
        [&] {
            counted = vyntest::RunProgram({"sh", "-c", count, d.dir.file("out")}).output;
            return vyntest::Lines(counted) ==
                   std::vector<std::string>{std::to_string(d.files), "0"};
        },
        120000))
        << "files and partial files extracted: " << counted;
    const std::string original = Digests(d.source);
    const std::string extracted = Digests(d.dir.file("out/tree"));
    EXPECT_EQ(vyntest::Lines(extracted).size(), static_cast<size_t>(d.files))
        << "extracted: "
        << vyntest::RunProgram({"sh", "-c", "find \"$0\" | head -5", d.dir.file("out")}).output;
    EXPECT_TRUE(original == extracted) << "the extracted files differ from the originals";
}

TEST_F(Journey, Step08_EditInPlaceWithTheOutsideEditor) {
    Desktop& d = *desktop;
    GoToTop();
    std::vector<std::string> folders = Folders(1);
    folders.insert(folders.begin(), "tree");
    OpenFolders(folders, FileName(1));
    // In-place editing: one file selected, "Modify" of its context menu,
    // the second item after "Open" in the default open mode. ("Open" gives
    // the editor a read-only copy that is never written back.) The shown
    // menu is on the accessibility bus, its entries read by a screen reader;
    // it is walked with the keyboard, and the write back checked in the next
    // step tells which item was chosen.
    Widget file;
    ASSERT_TRUE(FindItem(Exactly(FileName(1)), &file));
    Click(file);
    const auto shown = [] { return vyntest::Xdo({"search", "--onlyvisible", "--class", ""}); };
    const size_t before = shown().size();
    vyntest::Xdo({"click", "3"});
    EXPECT_TRUE(vyntest::Eventually([&] { return shown().size() > before; }, 5000))
        << "no context menu showed";
    {
        // A screen reader finds the menu's entries where they show.
        Widget modify;
        EXPECT_TRUE(Find("menu item", "^Modify$", &modify, 5000))
            << "the context menu is not on the accessibility bus:\n"
            << ScreenText();
    }
    vyntest::Xdo({"key", "--delay", "40", "Down", "Down", "Return"});
    // The desktop's editor got the tracked copy and changed it.
    ASSERT_TRUE(
        vyntest::Eventually([&] { return access(d.editedFile.c_str(), F_OK) == 0; }, kTimeoutMs))
        << "the outside editor was not started";
    const std::string copy = ReadAll(d.editedFile);
    EXPECT_NE(copy.find("/Tolva/FileTracker/"), std::string::npos)
        << "the editor got " << copy << ", not a tracked copy";
    CheckScreen("the file opened for a change");
    // The tracker finds the editor's save and asks whether it goes back
    // into the container.
    const std::string question = WaitForWindow("^Save changes back$");
    ASSERT_FALSE(question.empty()) << "the editor's save was not noticed";
    Widget yes;
    ASSERT_TRUE(Find("push button", "^&?Yes$", &yes)) << "no Yes in the question";
    CheckScreen("the question about the editor's save");
    Click(yes);
    ASSERT_TRUE(WaitUntilGone(question)) << "the question stayed";
    ASSERT_TRUE(CloseContainerTab()) << "the container did not close";
    CheckScreen("the closed container");
}

TEST_F(Journey, Step09_ALaterInvocationHandsTheContainerOver) {
    Desktop& d = *desktop;
    EXPECT_EQ(Invoke({"-f", d.container}), 0) << "the later vyn did not end by itself";
    // The personal key opened it in this run already: no prompt.
    ASSERT_TRUE(Settled("^RIRADIZ - journey\\.vyn$", kTimeoutMs)) << "the container did not open";
    CheckScreen("the handed-over container");
    // The edited file, extracted again, holds the editor's line.
    std::vector<std::string> folders = Folders(1);
    folders.insert(folders.begin(), "tree");
    OpenFolders(folders, FileName(1));
    Widget file;
    ASSERT_TRUE(FindItem(Exactly(FileName(1)), &file));
    Click(file);
    ExtractSelection(d.dir.file("out2"));
    ASSERT_TRUE(Settled("journey\\.vyn", kTimeoutMs));
    const std::string original = ReadAll(d.source + Joined(Folders(1)) + "/" + FileName(1));
    const std::string extracted = ReadAll(d.dir.file("out2/" + FileName(1)));
    EXPECT_TRUE(extracted == original + kEdit)
        << "the container's " << FileName(1) << " has " << extracted.size()
        << " bytes, the original " << original.size() << " and the edit " << strlen(kEdit);
    ASSERT_TRUE(CloseContainerTab()) << "the container did not close";
}

TEST_F(Journey, Step10_ADamagedContainerOpensReadOnlyAndNamesTheDamagedFile) {
    Desktop& d = *desktop;
    {
        // First a copy whose catalogue is damaged (a byte of its record's
        // head, in the root's property set): opened read-only at the
        // question, it still cannot be read, and the user is told so.
        const std::string unreadable = d.dir.file("work/unreadable.vyn");
        ASSERT_EQ(vyntest::RunProgram({"cp", d.container, unreadable}).exitCode, 0);
        const vyntest::ProcessResult changed = FlipStoredByte(
            unreadable, "[p for p in streams if len(p) == 1 and p[0].startswith('\\x05')][0]");
        ASSERT_EQ(changed.exitCode, 0) << changed.output;
        const std::string title = Exactly(vyntest::WindowName(d.mainWindow));
        EXPECT_EQ(Invoke({"-f", unreadable}), 0);
        Widget question;
        ASSERT_TRUE(Find("label", "seals do not match. Open it read-only", &question))
            << "no integrity question";
        Widget yes;
        if (Find("push button", "^&?Yes$", &yes, 2000))
            Click(yes);
        else
            Key("Return");
        Widget told;
        EXPECT_TRUE(Find("label", "cannot be opened|could not be opened", &told, kTimeoutMs))
            << "nothing says that the container did not open:\n"
            << ScreenText();
        CheckScreen("the container that cannot be read");
        for (int i = 0; i < 3 && !OtherWindows().empty(); ++i) {
            const std::vector<std::string> before = OtherWindows();
            Key("Return");
            vyntest::Eventually([&] { return OtherWindows() != before; }, 5000);
        }
        ASSERT_TRUE(Settled(title, kTimeoutMs)) << "a window stayed";
    }
    {
        // Then a copy whose compound file's own table is damaged: one bit of
        // the mini FAT link that starts the chain of one small file's stream.
        // The question says that the file is damaged; read-only, every other
        // file of the folder is extracted, the damaged one is named, and no
        // box shows a status code.
        const std::string tables = d.dir.file("work/tables.vyn");
        ASSERT_EQ(vyntest::RunProgram({"cp", d.container, tables}).exitCode, 0);
        const vyntest::ProcessResult changed = FlipMiniFatLink(tables);
        ASSERT_EQ(changed.exitCode, 0) << changed.output;
        const std::string title = Exactly(vyntest::WindowName(d.mainWindow));
        EXPECT_EQ(Invoke({"-f", tables}), 0);
        Widget question;
        ASSERT_TRUE(Find("label", "container file is damaged.*Open it read-only", &question))
            << "no question about the damaged file:\n"
            << ScreenText();
        CheckScreen("the question about the damaged container file");
        Widget yes;
        if (Find("push button", "^&?Yes$", &yes, 2000))
            Click(yes);
        else
            Key("Return");
        ASSERT_TRUE(Settled("tables\\.vyn", kTimeoutMs)) << "the damaged container did not open";
        Widget tree;
        ASSERT_TRUE(FindItem("^tree$", &tree));
        Click(tree);
        ExtractSelection(d.dir.file("out4"));
        std::string shown;
        vyntest::Eventually(
            [&] {
                shown.clear();
                if (!OtherWindows().empty())
                    for (const Widget& w : Read())
                        if (w.role == "label" || w.role == "text")
                            shown += w.name + " " + w.text + "\n";
                return shown.find("Not extracted") != std::string::npos;
            },
            kTimeoutMs);
        CheckScreen("the extraction from the container with a damaged table");
        for (int i = 0; i < 3 && !OtherWindows().empty(); ++i) {
            const std::vector<std::string> before = OtherWindows();
            Key("Return");
            vyntest::Eventually([&] { return OtherWindows() != before; }, 5000);
        }
        // Every file but one is extracted whole (the one edited in Step08 as
        // it was edited); that one is named.
        auto byPath = [](const std::string& folder) {
            std::map<std::string, std::string> digests;
            for (const std::string& line : vyntest::Lines(Digests(folder)))
                if (line.size() > 66)
                    digests[line.substr(66)] = line.substr(0, 64);
            return digests;
        };
        const std::map<std::string, std::string> original = byPath(d.source);
        const std::map<std::string, std::string> extracted = byPath(d.dir.file("out4/tree"));
        const std::string edited = "." + Joined(Folders(1)) + "/" + FileName(1);
        std::vector<std::string> lost;
        for (const auto& [path, digest] : original) {
            const auto found = extracted.find(path);
            if (found == extracted.end()) {
                lost.push_back(path);
            } else if (path != edited) {
                EXPECT_EQ(found->second, digest) << path;
            }
        }
        EXPECT_EQ(extracted.size() + 1, original.size());
        ASSERT_EQ(lost.size(), 1u) << shown;
        const std::string name = lost[0].substr(1);
        EXPECT_NE(shown.find(name), std::string::npos) << name << " is not named:\n" << shown;
        ASSERT_TRUE(CloseContainerTab(title)) << "the tab did not close";
    }
    // One byte flipped in the middle of the large file's data: its stream is
    // the one of the large file's size (with the stream's own head), found by
    // olefile.
    ASSERT_EQ(vyntest::RunProgram({"cp", d.container, d.damaged}).exitCode, 0);
    const vyntest::ProcessResult flipped =
        FlipStoredByte(d.damaged, "min((p for p in streams if ole.get_size(p) >= 1 << 20), "
                                  "key=ole.get_size)");
    ASSERT_EQ(flipped.exitCode, 0) << flipped.output;
    EXPECT_EQ(Invoke({"-f", d.damaged}), 0);
    // The integrity question: opened read-only.
    Widget question;
    ASSERT_TRUE(Find("label", "seals do not match", &question)) << "no integrity question";
    CheckScreen("the integrity question");
    Widget yes;
    if (Find("push button", "^(&?Yes|&?Read-only)$", &yes, 2000))
        Click(yes);
    else
        Key("Return");
    ASSERT_TRUE(Settled("damaged\\.vyn", kTimeoutMs)) << "the damaged container did not open";
    // Read-only: nothing can be added.
    Widget add;
    ASSERT_TRUE(Find("push button", "^Add folder$", &add));
    EXPECT_TRUE(add.disabled) << "Add folder is offered in a read-only container";
    {
        // The banner above the contents says why: a screen reader reads its
        // text, on the screen with the contents.
        Widget banner;
        EXPECT_TRUE(Find("label", "^This container is open read-only", &banner, 5000))
            << "no read-only banner to read:\n"
            << ScreenText();
        Widget close;
        EXPECT_TRUE(Find("push button", "^Close$", &close, 2000)) << "no named close button";
        EXPECT_LT(std::abs(close.cy() - banner.cy()), banner.h)
            << "the close button is not beside it";
    }
    CheckScreen("the damaged container");
    // Extracting everything names the damaged file.
    Widget tree;
    ASSERT_TRUE(FindItem("^tree$", &tree));
    Click(tree);
    ExtractSelection(d.dir.file("out3"));
    const std::string big = d.bigFile.substr(d.bigFile.rfind('/') + 1);
    bool named = false;
    std::string shown;
    vyntest::Eventually(
        [&] {
            shown.clear();
            const std::vector<Widget> widgets = Read();
            // A message besides the main window shows the name.
            if (!OtherWindows().empty())
                for (const Widget& w : widgets)
                    if (w.role == "label" || w.role == "text")
                        shown += w.name + " " + w.text + "\n";
            named = shown.find(big) != std::string::npos;
            return named;
        },
        kTimeoutMs);
    EXPECT_TRUE(named) << "no message names " << big << "; the screen shows:\n" << shown;
    CheckScreen("the extraction of the damaged container");
    // The message is answered.
    for (int i = 0; i < 5 && !OtherWindows().empty(); ++i) {
        const std::vector<std::string> before = OtherWindows();
        Key("Return");
        vyntest::Eventually([&] { return OtherWindows() != before; }, 5000);
    }
    EXPECT_TRUE(Settled("damaged\\.vyn", kTimeoutMs));
}

// A container in a folder whose path is 200 characters long, made by a later
// invocation ("vyn -n"), closed, and handed over again ("vyn -f"): its tab
// lists what it holds. Closing it leaves the window as it was before.
TEST_F(Journey, Step20_AContainerInADeepFolderOpensInATab) {
    Desktop& d = *desktop;
    std::string folder = d.dir.file("work/deep");
    mkdir(folder.c_str(), 0700);
    while (folder.size() < 200) {
        folder += "/" + std::string(std::min<size_t>(60, 200 - folder.size() - 1), 'p');
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    }
    const std::string container = folder + "/deep.vyn";
    mkdir(d.dir.file("src/near").c_str(), 0700);
    ASSERT_TRUE(WriteAll(d.dir.file("src/near/note.txt"), "a note\n"));
    ASSERT_TRUE(OtherWindows().empty()) << "a window besides the main window shows";
    // The title the window has again once the deep container's tab is closed.
    const std::string before = "^" +
                               std::regex_replace(vyntest::WindowName(d.mainWindow),
                                                  std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                               "$";
    auto closeTab = [&] {
        vyntest::Xdo({"windowactivate", "--sync", d.mainWindow});
        Key("ctrl+w");
        return Settled(before, kTimeoutMs);
    };

    EXPECT_EQ(Invoke({"-n", container}), 0) << "the later vyn did not end by itself";
    ASSERT_TRUE(Settled("^RIRADIZ - deep\\.vyn$", kTimeoutMs)) << "the new container did not open";
    Widget add;
    ASSERT_TRUE(Find("push button", "^Add folder$", &add));
    Click(add);
    AnswerFileDialog("^Add a folder to the container$", d.dir.file("src/near"));
    ASSERT_TRUE(Settled("^RIRADIZ - deep\\.vyn$", kTimeoutMs));
    Widget item;
    ASSERT_TRUE(FindItem("^near$", &item)) << "the added folder is not listed";
    ASSERT_TRUE(closeTab()) << "the new container did not close";
    EXPECT_NE(access((folder + "/.deep.vyn.tmp").c_str(), F_OK), 0)
        << "the working copy stayed behind";

    EXPECT_EQ(Invoke({"-f", container}), 0) << "the later vyn did not end by itself";
    ASSERT_TRUE(Settled("^RIRADIZ - deep\\.vyn$", kTimeoutMs))
        << "the container in the deep folder did not open";
    CheckScreen("the container in the deep folder");
    EXPECT_TRUE(FindItem("^near$", &item)) << "the container's folder is not listed";
    EXPECT_EQ(Names(), std::vector<std::string>{"near"});
    ASSERT_TRUE(closeTab()) << "the container did not close";
}

// A working copy that an earlier session left damaged beside a sound
// container (made here by hand: the container's first 4,096 bytes) never
// blocks the container: a later invocation with its path opens it, one
// message names the file the damaged copy is now kept in, Return dismisses
// it, and the tab shows the container's contents. The kept file holds the
// leftover's bytes.
TEST_F(Journey, Step30_ADamagedLeftoverWorkingCopyIsKeptAsideAndTheContainerOpens) {
    Desktop& d = *desktop;
    const std::string leftover = d.dir.file("work/.journey.vyn.tmp");
    const std::string asMade = d.dir.file("leftover-as-made");
    ASSERT_NE(access(leftover.c_str(), F_OK), 0) << "the container is still open";
    ASSERT_EQ(vyntest::RunProgram({"sh", "-c", "head -c 4096 \"$0\" > \"$1\" && cp \"$1\" \"$2\"",
                                   d.container, leftover, asMade})
                  .exitCode,
              0);
    EXPECT_EQ(Invoke({"-f", d.container}), 0) << "the later vyn did not end by itself";
    const std::string box = WaitForWindow("^Damaged working copy kept$");
    ASSERT_FALSE(box.empty()) << "no message about the damaged working copy";
    Widget message;
    ASSERT_TRUE(Find("label", "could not be read", &message)) << "the message shows no text";
    const std::string text = message.name;
    std::smatch kept;
    ASSERT_TRUE(
        std::regex_search(text, kept, std::regex(R"((/\S+/journey\.vyn\.damaged-copy-[0-9-]+))")))
        << "the message names no kept file: " << text;
    const std::string keptPath = kept[1].str();
    CheckScreen("the message about the damaged working copy");
    vyntest::Xdo({"windowactivate", "--sync", box});
    Key("Return");
    ASSERT_TRUE(WaitUntilGone(box)) << "Return did not dismiss the message";
    // The damaged copy of the container opened in Step10 is the same
    // container: the warning about it follows, and is answered too.
    const std::string already = WaitForWindow("^Container already open$", 5000);
    if (!already.empty()) {
        vyntest::Xdo({"windowactivate", "--sync", already});
        Key("Return");
        ASSERT_TRUE(WaitUntilGone(already)) << "Return did not dismiss the warning";
    }
    ASSERT_TRUE(Settled("^RIRADIZ - journey\\.vyn$", kTimeoutMs)) << "the container did not open";
    Widget tree;
    EXPECT_TRUE(FindItem("^tree$", &tree)) << "the container's folder is not listed";
    CheckScreen("the container opened beside its damaged working copy");
    EXPECT_EQ(vyntest::RunProgram({"cmp", keptPath, asMade}).exitCode, 0)
        << keptPath << " does not hold the leftover's bytes";
    EXPECT_EQ(keptPath.rfind(d.dir.file("work/"), 0), 0u) << keptPath;
    // Back to what came before: the damaged container's tab, if any.
    vyntest::Xdo({"windowactivate", "--sync", d.mainWindow});
    Key("ctrl+w");
    EXPECT_TRUE(Settled("^RIRADIZ( - damaged\\.vyn)?$", kTimeoutMs)) << "the tab did not close";
    EXPECT_NE(access(leftover.c_str(), F_OK), 0) << "the working copy stayed behind";
}

// The add tab's menu opens a container as a container, also one that holds
// a mail (opened for its mail, it would show as a mail): its tab lists every
// file of it. The mail container is made by the program itself first: a new
// container with the mail and a note added.
TEST_F(Journey, Step40_AMailContainerOpensAsAContainerFromTheAddTabMenu) {
    Desktop& d = *desktop;
    const std::string before = Exactly(vyntest::WindowName(d.mainWindow));
    vyntest::Xdo({"windowactivate", "--sync", d.mainWindow});
    Key("ctrl+n");
    AnswerFileDialog("^New container$", d.mailContainer);
    ASSERT_TRUE(Settled("^RIRADIZ - mail\\.vyn$", kTimeoutMs)) << "the new container did not open";
    Widget add;
    ASSERT_TRUE(Find("push button", "^Add files$", &add));
    Click(add);
    const std::string files =
        "\"" + d.mailFiles + "/message.mht\" \"" + d.mailFiles + "/notes.txt\"";
    AnswerFileDialog("^Add files to the container$", files);
    ASSERT_TRUE(Settled("mail\\.vyn", kTimeoutMs)) << "a window stayed after adding the files";
    Widget item;
    ASSERT_TRUE(FindItem("^message\\.mht$", &item)) << "the mail was not added";
    ASSERT_TRUE(FindItem("^notes\\.txt$", &item)) << "the note was not added";
    ASSERT_TRUE(CloseContainerTab(before)) << "the new container did not close";
    Mark("the mail container made");

    // The add tab: the last tab, without a title; its button fills it.
    Widget addTab;
    for (const Widget& w : Read())
        if (w.role == "page tab" && w.name.empty() && w.w > 0 && w.x >= addTab.x)
            addTab = w;
    ASSERT_GT(addTab.w, 0) << "no add tab";
    // Its menu is a popup: the first entry, "Open container", is chosen with
    // the keyboard once the menu shows.
    const auto shown = [] { return vyntest::Xdo({"search", "--onlyvisible", "--class", ""}); };
    const size_t windows = shown().size();
    Click(addTab);
    EXPECT_TRUE(vyntest::Eventually([&] { return shown().size() > windows; }, 5000))
        << "no menu showed";
    vyntest::Xdo({"key", "--delay", "80", "Down", "Return"});
    AnswerFileDialog(".", d.mailContainer);
    ASSERT_TRUE(Settled("^RIRADIZ - mail\\.vyn$", kTimeoutMs))
        << "the mail container did not open in a container tab";
    std::vector<std::string> names;
    EXPECT_TRUE(vyntest::Eventually(
        [&] {
            names = Names();
            std::sort(names.begin(), names.end());
            return names == std::vector<std::string>{"message.mht", "notes.txt"};
        },
        10000))
        << names.size() << " items listed";
    Widget location;
    EXPECT_TRUE(LocationBar(&location)) << "no container view";
    CheckScreen("the mail container as a container");
    ASSERT_TRUE(CloseContainerTab(before)) << "the mail container's tab did not close";
    EXPECT_NE(access(d.dir.file("work/.mail.vyn.tmp").c_str(), F_OK), 0)
        << "the working copy stayed behind";
}

// The mail container made in Step40, handed over by a later invocation,
// opens as a mail tab (the command line's way): its subject shows as one
// text made of the encoded words and the plain text between them, the
// sender's quoted name whole with its comma, a Cc name and the body written
// in other charsets do not refuse the mail, and the quoted-printable body
// shows the text it stands for (the euro sign, no "=" escapes, the text
// after a NUL byte). The body's link, clicked with
// the mouse, opens nothing by itself: a question names the address the link
// really goes to, not the one it shows, and No (the default, pressed with
// Return) leaves the desktop's opener uncalled and the mail shown. Yes, the
// second time, hands the real address to the opener (a stand-in xdg-open
// first in PATH that notes its arguments). Closing the tab leaves the window
// as it was.
TEST_F(Journey, Step50_AMailsSubjectSenderAndLinkShowAsTheyAre) {
    Desktop& d = *desktop;
    const std::string opened = d.dir.file("opened-links");
    const std::string opener =
        d.dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened + "'\n");
    ASSERT_EQ(chmod(opener.c_str(), 0755), 0);
    ASSERT_TRUE(OtherWindows().empty()) << "a window besides the main window shows";
    const std::string before = Exactly(vyntest::WindowName(d.mainWindow));
    const std::string subject = "Café au lait à la carte";

    EXPECT_EQ(Invoke({"-f", d.mailContainer}), 0) << "the later vyn did not end by itself";
    // The subject, read back as the window's title, the tab's name and the
    // subject line above the mail.
    ASSERT_TRUE(Settled("^RIRADIZ - " + Exactly(subject).substr(1), kTimeoutMs))
        << "the mail did not open in a mail tab named by its whole subject; the window shows \""
        << vyntest::WindowName(d.mainWindow) << "\"";
    Widget shown;
    EXPECT_TRUE(Find("page tab", Exactly(subject), &shown)) << "the tab is not named so";
    EXPECT_TRUE(Find("label", Exactly(subject), &shown, 2000)) << "the subject line is not whole";
    EXPECT_TRUE(Find("label", "^Doe, Jane$", &shown, 2000)) << "the sender's name is not whole";
    EXPECT_TRUE(Find("label", "^<jane@example\\.org>$", &shown, 2000))
        << "the sender's address is not shown";
    Widget body;
    for (const Widget& w : Read())
        if (w.text.find(kLinkShown) != std::string::npos && w.w > 0)
            body = w;
    ASSERT_GT(body.w, 0) << "no widget shows the mail's body";
    EXPECT_EQ(body.text.find(kLinkTarget), std::string::npos) << body.text;
    EXPECT_NE(body.text.find("Sign in there today: \u20AC 5."), std::string::npos)
        << "the body's quoted-printable windows-1252 is not read so: " << body.text;
    EXPECT_NE(body.text.find("Yours, Jane."), std::string::npos)
        << "the text after a NUL byte is not shown: " << body.text;
    EXPECT_EQ(body.text.find('='), std::string::npos)
        << "the body shows quoted-printable escapes: " << body.text;
    CheckScreen("the mail");
    Mark("the mail shown");

    // The link, clicked where the screen reader places its text.
    int x = 0, y = 0;
    ASSERT_TRUE(TextPoint(kLinkShown, &x, &y)) << "the screen reader cannot place the link";
    const auto clickLink = [&] {
        vyntest::MovePointer(x, y);
        vyntest::Xdo({"click", "1"});
        return WaitForWindow("^Open link$", 10000);
    };
    std::string question = clickLink();
    ASSERT_FALSE(question.empty()) << "clicking the link asked nothing";
    Widget text;
    ASSERT_TRUE(Find("label", "^Open this link\\?", &text)) << "the question shows no text";
    EXPECT_EQ(text.name, "Open this link?\n\n" + std::string(kLinkTarget) +
                             "\n\nOpen it only if you trust the sender and the address is the "
                             "one you expect.");
    CheckScreen("the question about the link");
    vyntest::Xdo({"windowactivate", "--sync", question});
    Key("Return");
    ASSERT_TRUE(WaitUntilGone(question)) << "Return did not answer the question";
    ASSERT_TRUE(Settled("^RIRADIZ - ", kTimeoutMs)) << "a window stayed after No";
    EXPECT_NE(access(opened.c_str(), F_OK), 0)
        << "the link was opened after No: " << ReadAll(opened);
    EXPECT_TRUE(vyntest::Eventually(
        [&] {
            for (const Widget& w : Read())
                if (w.text.find(kLinkShown) != std::string::npos && w.w > 0)
                    return true;
            return false;
        },
        5000))
        << "the mail's body went blank";
    Mark("No answered");

    question = clickLink();
    ASSERT_FALSE(question.empty()) << "the second click on the link asked nothing";
    Widget yes;
    ASSERT_TRUE(Find("push button", "^&?Yes$", &yes)) << "no Yes in the question";
    Click(yes);
    ASSERT_TRUE(WaitUntilGone(question)) << "the question stayed";
    EXPECT_TRUE(vyntest::Eventually(
        [&] { return ReadAll(opened) == std::string(kLinkTarget) + "\n"; }, 10000))
        << "the opener got \"" << ReadAll(opened) << "\"";

    ASSERT_TRUE(CloseContainerTab(before)) << "the mail tab did not close";
    EXPECT_NE(access(d.dir.file("work/.mail.vyn.tmp").c_str(), F_OK), 0)
        << "the working copy stayed behind";
}

// The container handed over again (the personal key opens it in this run):
// its properties dialog, read back from the screen, shows every value at a
// width of its own (none cut to nothing) and the whole path of the file.
TEST_F(Journey, Step60_PropertiesShowEveryValue) {
    Desktop& d = *desktop;
    ASSERT_TRUE(OtherWindows().empty()) << "a window besides the main window shows";
    EXPECT_EQ(Invoke({"-f", d.container}), 0) << "the later vyn did not end by itself";
    // A copy of the same container may still be open (Step10): the warning
    // about it is answered.
    const std::string already = WaitForWindow("^Container already open$", 3000);
    if (!already.empty()) {
        vyntest::Xdo({"windowactivate", "--sync", already});
        Key("Return");
        ASSERT_TRUE(WaitUntilGone(already)) << "Return did not dismiss the warning";
    }
    ASSERT_TRUE(Settled("^RIRADIZ - journey\\.vyn$", kTimeoutMs)) << "the container did not open";
    Widget button;
    ASSERT_TRUE(Find("push button", "^Properties$", &button)) << "no properties button";
    Click(button);
    const std::string dialog = WaitForWindow("^Container properties$");
    ASSERT_FALSE(dialog.empty()) << "no properties dialog";
    CheckScreen("the properties dialog");
    // Each caption's value: the label on its row to its right.
    const std::vector<Widget> widgets = Read();
    auto valueOf = [&](const std::string& caption, Widget* value) {
        for (const Widget& c : widgets)
            if (c.role == "label" && c.name == caption && c.w > 0)
                for (const Widget& v : widgets)
                    if (v.role == "label" && v.x > c.x + c.w - 1 && std::abs(v.cy() - c.cy()) < 4) {
                        *value = v;
                        return true;
                    }
        return false;
    };
    const struct {
        const char* caption;
        const char* value;
    } rows[] = {
        {"Size on disk", R"(^[0-9][0-9.,]* (bytes|KB|MB|GB)$)"},
        {"Created on", R"([0-9])"},
        {"Created by", R"(.)"},
        {"Encryption", R"([0-9]+ bits$)"},
    };
    for (const auto& row : rows) {
        Widget value;
        ASSERT_TRUE(valueOf(row.caption, &value)) << "no value beside \"" << row.caption << "\"";
        EXPECT_TRUE(std::regex_search(value.name, std::regex(row.value)))
            << row.caption << ": \"" << value.name << "\"";
        EXPECT_GT(value.w, 0) << row.caption << " \"" << value.name << "\" has no width";
        EXPECT_GT(value.h, 0) << row.caption;
    }
    Widget path;
    ASSERT_TRUE(Find("label", Exactly(d.container), &path, 2000))
        << "the path is not shown whole: " << ScreenText();
    EXPECT_GT(path.w, 0);
    vyntest::Xdo({"windowactivate", "--sync", dialog});
    Key("Return");
    ASSERT_TRUE(WaitUntilGone(dialog)) << "Return did not close the properties dialog";
    EXPECT_TRUE(Settled("^RIRADIZ - journey\\.vyn$", kTimeoutMs));
}

// A key file of openssl's own default kind (PBES2 with AES), offered as a new
// access of the container, is refused after its password: once the refusal
// is answered, the key-file password dialog is gone and the add-access
// dialog that asked for the file is usable again. Nothing is added.
TEST_F(Journey, Step61_ARefusedKeyFileLeavesTheAddAccessDialogUsable) {
    Desktop& d = *desktop;
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is missing (scripts/install-deps installs it)";
    const std::string key = d.dir.file("src/modern.key"), pem = d.dir.file("src/modern.pem"),
                      p12 = d.dir.file("src/modern.p12");
    ASSERT_EQ(
        vyntest::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                             key, "-out", pem, "-subj", "/CN=Modern key file", "-days", "30"})
            .exitCode,
        0);
    ASSERT_EQ(vyntest::RunProgram({"openssl", "pkcs12", "-export", "-inkey", key, "-in", pem,
                                   "-passout", "pass:secret", "-out", p12})
                  .exitCode,
              0);
    ASSERT_TRUE(Settled("^RIRADIZ - journey\\.vyn$", kTimeoutMs)) << "the container is not shown";
    Widget w;
    ASSERT_TRUE(Find("push button", "^Accesses$", &w)) << "no accesses button";
    Click(w);
    const std::string accesses = WaitForWindow("^Access$");
    ASSERT_FALSE(accesses.empty()) << "no accesses dialog";
    ASSERT_TRUE(Find("push button", "^Add\\.\\.\\.$", &w)) << "no Add button";
    Click(w);
    const std::string add = WaitForWindow("^Add access to journey\\.vyn$");
    ASSERT_FALSE(add.empty()) << "no add-access dialog";
    ASSERT_TRUE(Find("page tab", "^Certificate$", &w)) << "no certificate tab";
    Click(w);
    Widget browse;
    ASSERT_TRUE(Find("push button", "^Open certificates$", &browse)) << "no named folder button";
    CheckScreen("the add-access dialog's certificate tab");
    Click(browse);
    AnswerFileDialog("^Open certificates$", p12);
    const std::string password = WaitForWindow("^Key file password$");
    ASSERT_FALSE(password.empty()) << "no key-file password dialog";
    ASSERT_TRUE(Find("password text", "", &w)) << "no password field";
    Click(w);
    Type("secret");
    Key("Return");
    const std::string refusal = WaitForWindow("^The key file cannot be opened$");
    ASSERT_FALSE(refusal.empty()) << "no refusal of the key file";
    CheckScreen("the refusal of the key file");
    vyntest::Xdo({"windowactivate", "--sync", refusal});
    Key("Return");
    ASSERT_TRUE(WaitUntilGone(refusal)) << "Return did not dismiss the refusal";
    EXPECT_TRUE(WaitUntilGone(password, 5000)) << "the key-file password dialog stayed";
    // The page that asked for the file, usable: its folder button enabled.
    ASSERT_TRUE(Find("push button", "^Open certificates$", &browse, 5000));
    EXPECT_FALSE(browse.disabled) << "the folder button is disabled";
    EXPECT_EQ(OtherWindows().size(), 2u) << "the accesses and add-access dialogs only";
    CheckScreen("the add-access dialog after the refusal");
    for (const std::string& window : {add, accesses}) {
        vyntest::Xdo({"windowactivate", "--sync", window});
        Key("Escape");
        ASSERT_TRUE(WaitUntilGone(window)) << "Escape did not close a dialog";
    }
    ASSERT_TRUE(CloseContainerTab("^RIRADIZ( - damaged\\.vyn)?$")) << "the tab did not close";
}

// The user manual does not ship: Help > User manual says so in a box,
// instead of handing the desktop a file that is not there.
TEST_F(Journey, Step62_AUserManualThatIsNotInstalledIsSaid) {
    ASSERT_TRUE(Settled("^RIRADIZ", kTimeoutMs)) << "the main window is not alone";
    Widget w;
    ASSERT_TRUE(Find("check box", "^Help$", &w)) << "no help button";
    Click(w);
    ASSERT_TRUE(Find("push button", "^User manual$", &w)) << "no user manual button";
    Click(w);
    const std::string box = WaitForWindow("^User guide$", 10000);
    ASSERT_FALSE(box.empty()) << "nothing was said: " << ScreenText();
    EXPECT_TRUE(Find("label", "user guide is not installed", &w, 5000)) << ScreenText();
    CheckScreen("the box about the user manual");
    vyntest::Xdo({"windowactivate", "--sync", box});
    Key("Return");
    ASSERT_TRUE(WaitUntilGone(box)) << "Return did not dismiss the box";
    // The help menu closes again by its button.
    ASSERT_TRUE(Find("check box", "^Help$", &w));
    Click(w);
}

// A text file chosen in the program's own open dialog (Ctrl+O) is refused in
// one box: its text names the file and says that it is not a container, the
// reason in words, no status code in it or in its caption. Return closes it
// and the window is as it was.
TEST_F(Journey, Step63_ATextFileOpenedAsAContainerIsSaidToBeNone) {
    Desktop& d = *desktop;
    const std::string notes = d.dir.write("src/notes.txt", "a plain text file, no container\n");
    ASSERT_TRUE(Settled("^RIRADIZ", kTimeoutMs)) << "the main window is not alone";
    const std::string before = Exactly(vyntest::WindowName(d.mainWindow));
    vyntest::Xdo({"windowactivate", "--sync", d.mainWindow});
    Key("ctrl+o");
    AnswerFileDialog("^Open container$", notes);
    const std::string box = WaitForWindow("^Open container$", 10000);
    ASSERT_FALSE(box.empty()) << "nothing was said: " << ScreenText();
    Widget message;
    ASSERT_TRUE(Find("label", "is not a container", &message, 5000)) << ScreenText();
    EXPECT_NE(message.name.find(notes + " is not a container."), std::string::npos) << message.name;
    static const std::regex code(R"(0x|Unknown error|\b[0-9A-F]{8}\b)");
    EXPECT_FALSE(std::regex_search(message.name, code)) << message.name;
    const std::string caption = vyntest::WindowName(box);
    EXPECT_FALSE(std::regex_search(caption, code)) << caption;
    CheckScreen("the box about the text file");
    vyntest::Xdo({"windowactivate", "--sync", box});
    Key("Return");
    ASSERT_TRUE(WaitUntilGone(box)) << "Return did not dismiss the box";
    EXPECT_TRUE(Settled(before, kTimeoutMs)) << "the window is not as it was";
}

TEST_F(Journey, Step99_QuitFromTheWindowManager) {
    Desktop& d = *desktop;
    vyntest::X11Window({"close", d.mainWindow});
    // A question about open containers would show here; none is expected
    // for a read-only one.
    EXPECT_EQ(d.program.Wait(kTimeoutMs), 0);
    d.mainWindow.clear();
}

} // namespace
