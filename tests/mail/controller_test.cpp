// The mail controller over real mail containers: made by the container
// engine around a "message.mht" that python's email package wrote, opened
// through an open-container instance as a mail tab opens them. Opened
// attachments go to a stand-in of the desktop that records their URLs;
// copies are compared with sha256sum, permissions read with GNU stat, and the
// container file listed by python's olefile before and after. The viewer
// shows such a mail with the controller's list and asks it to open a tile.
#include <QAbstractButton>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container/manager/ContainerInstance.h"
#include "mail/MHTViewerWidget.h"
#include "mail/MailModel.h"
#include "mail/VynMailController.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/browser/fileops_fixture.h"
#include "tests/container/container_fixture.h"
#include "tests/mail/mail_container_fixture.h"
#include "tests/support/crypto_service.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace {

// Stands in for the desktop's default applications: records each URL.
class DesktopStandIn : public QObject {
    Q_OBJECT
public:
    // Registers this object for every file URL, so QDesktopServices::openUrl on a local file calls
    // the open slot by name instead of starting a program. The destructor removes the handler
    // again, so the registration never points at a destroyed object.
    DesktopStandIn() { QDesktopServices::setUrlHandler("file", this, "open"); }
    ~DesktopStandIn() override { QDesktopServices::unsetUrlHandler("file"); }
    // Holds local paths in the order they were opened. Tests compare whole vectors, so one extra
    // or one missing open fails them.
    std::vector<std::string> opened;
public slots:
    // Turns the file URL back into a local path, so entries compare directly with the paths the
    // tests build from TempFolder.
    void open(const QUrl& url) { opened.push_back(url.toLocalFile().toStdString()); }
};

// A desktop on which nothing opens files: the handler has no such method,
// so QDesktopServices reports failure.
class NoApplication : public QObject {
    Q_OBJECT
public:
    NoApplication() { QDesktopServices::setUrlHandler("file", this, "missing"); }
    ~NoApplication() override { QDesktopServices::unsetUrlHandler("file"); }
};

// Answers the controller's windows in turn: a folder path for a folder
// chooser ("" cancels it), a button text for a message box; records what the
// boxes said.
class Script {
public:
    // answers_ is declared before responder_, so the deque is already filled when the callback
    // into Answer is made. Answers are used front to back, one for each chooser or box, in the
    // order the windows appear.
    explicit Script(std::deque<std::string> answers)
        : answers_(std::move(answers)), responder_([this](QWidget* modal) { Answer(modal); }) {}
    // Each entry is "window title | text", so a find call matches words from either part.
    std::vector<std::string> boxes;
    // Counts folder choosers only; message boxes are not counted here.
    int dialogs = 0;
    // True once every scripted answer was used, which shows that all the expected windows
    // appeared.
    bool done() const { return answers_.empty(); }

private:
    // When the script runs out it answers "". That cancels a chooser, and for a box it matches no
    // named button, so the box is rejected.
    std::string Next() {
        if (answers_.empty())
            return "";
        std::string next = answers_.front();
        answers_.pop_front();
        return next;
    }
    void Answer(QWidget* modal) {
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            ++dialogs;
            const std::string choice = Next();
            // An empty answer stands for Cancel: reject closes the chooser without a selection.
            if (choice.empty()) {
                dialog->reject();
            } else {
                // Selects the scripted path and then accepts the dialog, so the controller gets
                // that path as the chosen folder.
                dialog->selectFile(QString::fromStdString(choice));
                QMetaObject::invokeMethod(dialog, "accept");
            }
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            boxes.push_back(box->windowTitle().toStdString() + " | " + box->text().toStdString());
            const std::string want = Next();
            for (QAbstractButton* button : box->buttons())
                if (button->text().remove(QLatin1Char('&')).toStdString() == want) {
                    button->click();
                    return;
                }
            // No button has the scripted text, so the box is rejected, the same as closing it.
            box->reject();
        }
    }
    std::deque<std::string> answers_;
    vyntest::ModalResponder responder_;
};

// The first 64 characters of sha256sum's output are the hex digest. On failure the result names
// the path, so it never equals a digest, and failures for two different files do not equal each
// other.
std::string Sha256(const std::string& path) {
    const vyntest::ProcessResult result = vyntest::RunProgram({"sha256sum", "-b", path});
    return result.exitCode == 0 ? result.output.substr(0, 64) : "failed: " + path;
}

// Returns stat's output with its trailing newline, which is why callers expect strings like
// "400\n". The "failed" result never matches an expected mode or size.
std::string Stat(const std::string& format, const std::string& path) {
    const vyntest::ProcessResult result = vyntest::RunProgram({"stat", "-c", format, path});
    return result.exitCode == 0 ? result.output : "failed";
}

// Deterministic filler: each byte is bits 16 to 23 of the next state of a linear congruential
// step. The same count and seed always give the same bytes, so Original can rebuild and hash the
// expected content; Bytes(70000, 1) is the standard mail's data.bin.
std::string Bytes(size_t count, unsigned seed) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// One item of a test container: a path ending in "/" is a folder.
using mailtest::Item;

class MailControllerTest : public mailtest::MailContainerTest {
protected:
    void SetUp() override {
        // Calls FileManagerTest's setup directly. An ASSERT that fails there only ends that
        // function, so HasFatalFailure is checked to stop this setup too.
        FileManagerTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(hives_.ok());
        // Containers are reopened through their instances: kLogin's password
        // access on each new container, and its key held by the service, so
        // that opening needs no prompt.
        crypto_ = std::make_unique<vyntest::CryptoService>();
        ASSERT_EQ(crypto_->status(), S_OK);
        containertest::UseFastPasswordKeys(settings_);
        SetContainerCryptoServiceForTesting(crypto_->get());
        containertest::GivePasswordAccess(user_);
        // The GUID made from kLogin's name is passed to OpenPasswordKey as raw bytes; the
        // resulting handle is kept in key_.
        const GUID bob = containertest::NameId(containertest::kLogin);
        ASSERT_EQ((*crypto_)->OpenPasswordKey(containertest::kLogin, containertest::kPassword, 0, 0,
                                              nullptr, nullptr, 0,
                                              reinterpret_cast<const uint8_t*>(&bob), &key_),
                  S_OK);
        // The python oracle's "make" command writes the mail, which is read back as bytes into
        // message_. The assertion below catches both a missing file and an empty one, since
        // ReadDisk returns "" for either.
        const std::string mht = dir_.file("made.mht");
        ASSERT_EQ(
            vyntest::RunProgram({vyntest::kPython,
                                 vyntest::SourceDir() + "/tests/mail/mail_oracle.py", "make", mht})
                .exitCode,
            0);
        message_ = ReadDisk(mht);
        ASSERT_FALSE(message_.empty());
    }
    void TearDown() override {
        controller_.reset();
        FileManagerTest::TearDown();
    }

    // Reads the whole file in 4096-byte chunks. A file that cannot be opened gives "", the same
    // result as an empty file.
    std::string ReadDisk(const std::string& path) {
        FILE* file = fopen(path.c_str(), "rb");
        if (!file)
            return "";
        std::string bytes;
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
            bytes.append(buffer, got);
        fclose(file);
        return bytes;
    }

    // The container made with the items, closed, then opened as a mail tab
    // opens it and made the current container.
    CVynMailController* OpenMail(const std::string& name, const std::vector<Item>& items) {
        // The previous controller is dropped before the next container is opened, so at most one
        // controller exists at any time.
        controller_.reset();
        CContainerInstance* instance = OpenThroughInstance(name, items);
        // A container that failed to open gives nullptr, which callers assert on. A failing Init
        // is only an EXPECT, so the controller is still returned in that case.
        if (!instance)
            return nullptr;
        controller_ = std::make_unique<CVynMailController>();
        EXPECT_EQ(controller_->Init(window_.get(), instance), S_OK);
        return controller_.get();
    }
    // The standard mail: the message and three attachments, a folder with a
    // file, which is no attachment.
    CVynMailController* OpenStandardMail() {
        // data.bin holds 70000 bytes from seed 1 and empty.txt holds none. The tests rebuild these
        // bytes through Bytes and Original to compare them.
        return OpenMail("mail.vyn", {{"message.mht", message_},
                                     {"data.bin", Bytes(70000, 1)},
                                     {"notes.txt", "first notes\n"},
                                     {"sub/", ""},
                                     {"sub/inner.txt", "inside"},
                                     {"empty.txt", ""}});
    }
    // Asks the current manager for its temporary folder, the place where opened attachments are
    // copied. Tests build expected paths as this folder, then "/", then the attachment name.
    std::string TempFolder() {
        CVynManager* manager = nullptr;
        CVynManagerHandler::Instance()->GetCurrentManager(&manager);
        WCHAR* folder = nullptr;
        EXPECT_EQ(manager->GetTempFolder(&folder, FALSE), S_OK);
        return vyntest::Narrow(folder);
    }
    // Writes the expected bytes to dir_ under an "original-" prefix and hashes that file. Both
    // sides of a comparison then go through sha256sum in the same way.
    std::string Original(const std::string& name, const std::string& bytes) {
        return Sha256(dir_.write("original-" + name, bytes));
    }

    // Declared before hives_, so its path already exists when hives_ is built from it.
    vyntest::TempDir hivesDir_;
    vyntest::ScopedPrivateHives hives_{hivesDir_.path()};
    std::unique_ptr<vyntest::CryptoService> crypto_;
    KEY_HANDLE key_ = 0;
    std::string message_;
    std::unique_ptr<CVynMailController> controller_;
};

TEST_F(MailControllerTest, WhatMakesAMail) {
    struct Case {
        const char* name;
        std::vector<Item> items;
        HRESULT status;
        std::vector<std::string> attachments;
    };
    // Each case gives the items, the status ReadMessage should return and the sorted attachment
    // names. The list holds only files directly in the root, other than the message. It is filled
    // even when ReadMessage fails, as the "none" case shows with a.txt.
    const std::vector<Case> cases = {
        {"one in the root",
         {{"message.mht", "M"}, {"b.txt", "b"}, {"a.txt", "a"}},
         S_OK,
         {"a.txt", "b.txt"}},
        {"none", {{"a.txt", "a"}}, E_INVALID_DATA, {"a.txt"}},
        {"one in a folder",
         {{"sub/", ""}, {"sub/message.mht", "M"}, {"a.txt", "a"}},
         S_OK,
         {"a.txt"}},
        {"a second in a folder",
         {{"message.mht", "M"}, {"sub/", ""}, {"sub/message.mht", "N"}, {"a.txt", "a"}},
         E_INVALID_DATA,
         {"a.txt"}},
        // Names compare without regard to case, for the search and the list.
        {"upper case", {{"MESSAGE.Mht", "M"}, {"a.txt", "a"}}, S_OK, {"a.txt"}},
        {"a folder of that name",
         {{"message.mht/", ""}, {"a.txt", "a"}},
         E_INVALID_DATA,
         {"a.txt"}},
        {"no attachments", {{"message.mht", "M"}, {"f/", ""}, {"f/g.txt", "g"}}, S_OK, {}},
    };
    // made numbers the container files case0.vyn, case1.vyn and so on, so every case gets its own
    // container.
    int made = 0;
    for (const Case& c : cases) {
        CVynMailController* controller =
            OpenMail("case" + std::to_string(made++) + ".vyn", c.items);
        ASSERT_NE(controller, nullptr) << c.name;
        CountedString message = nullptr;
        // On success the message's bytes are exactly "M"; on failure the out value stays nullptr.
        EXPECT_EQ(controller->ReadMessage(&message), c.status) << c.name;
        if (c.status == S_OK) {
            EXPECT_EQ(
                std::string(reinterpret_cast<const char*>(message), CountedStringByteLen(message)),
                "M")
                << c.name;
        } else {
            EXPECT_EQ(message, nullptr) << c.name;
        }
        CountedStringFree(message);
        QList<MailAttachmentEntry> list;
        ASSERT_EQ(controller->ListAttachments(&list), S_OK) << c.name;
        std::vector<std::string> names;
        for (const MailAttachmentEntry& entry : list) {
            names.push_back(entry.name.toStdString());
            // Each entry's path is its name under the root, for example "/a.txt".
            EXPECT_EQ(entry.path, QLatin1Char('/') + entry.name);
            EXPECT_FALSE(entry.sizeText.isEmpty());
        }
        // Sorted because the expectations do not depend on the list's order.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.attachments) << c.name;
    }
}

TEST_F(MailControllerTest, ReadsTheMessageAndListsTheAttachments) {
    CVynMailController* controller = OpenStandardMail();
    ASSERT_NE(controller, nullptr);
    CountedString message = nullptr;
    ASSERT_EQ(controller->ReadMessage(&message), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message), CountedStringByteLen(message)),
              message_);
    CountedStringFree(message);
    // A null out pointer is refused with E_INVALIDARG, and GetContainerInstance is checked the
    // same way below.
    EXPECT_EQ(controller->ReadMessage(nullptr), E_INVALIDARG);
    QList<MailAttachmentEntry> list;
    ASSERT_EQ(controller->ListAttachments(&list), S_OK);
    ASSERT_EQ(list.size(), 3);
    for (const MailAttachmentEntry& entry : list) {
        if (entry.name != QStringLiteral("data.bin"))
            continue;
        QString size;
        // The size text must match what FormatSizeText gives for data.bin's 70000 bytes.
        ASSERT_EQ(FormatSizeText(70000, &size), S_OK);
        EXPECT_EQ(entry.sizeText, size);
    }
    CContainerInstance* instance = nullptr;
    EXPECT_EQ(controller->GetContainerInstance(&instance), S_OK);
    EXPECT_NE(instance, nullptr);
    EXPECT_EQ(controller->GetContainerInstance(nullptr), E_INVALIDARG);

    // A controller without a container fails and leaves the list alone.
    CVynMailController empty;
    // Init accepts a null instance; the failures only come when the controller is used.
    EXPECT_EQ(empty.Init(window_.get(), nullptr), S_OK);
    EXPECT_TRUE(FAILED(empty.ListAttachments(&list)));
    // The list still holds the three entries from the standard mail, so a failing ListAttachments
    // does not clear its output.
    EXPECT_EQ(list.size(), 3);
    EXPECT_TRUE(FAILED(empty.ReadMessage(&message)));
}

TEST_F(MailControllerTest, OpensPrivateCopiesWithoutChangingTheContainer) {
    CVynMailController* controller = OpenStandardMail();
    ASSERT_NE(controller, nullptr);
    // Lists every stream and storage of the container, sorted, with each stream's size and -1 for
    // anything else. unicode_escape keeps non-ASCII names printable, so two listings compare as
    // plain text.
    const char* kList = "import sys, olefile\n"
                        "ole = olefile.OleFileIO(sys.argv[1])\n"
                        "for entry in sorted(ole.listdir(streams=True, storages=True)):\n"
                        "    name = '/'.join(entry)\n"
                        "    size = ole.get_size(name) if ole.get_type(name) == 2 else -1\n"
                        "    print(name.encode('unicode_escape').decode(), size)\n";
    const vyntest::ProcessResult listed =
        vyntest::RunProgram({vyntest::kPython, "-c", kList, containerPath_});
    ASSERT_EQ(listed.exitCode, 0);
    // Hash of the whole container file before anything is opened; it is compared again after the
    // controller closes the container.
    const std::string sealed = Sha256(containerPath_);

    DesktopStandIn desktop;
    const std::string folder = TempFolder();
    const std::string data = folder + "/data.bin";
    // The second argument 1 asks for a read-only open. The copy lands in the temp folder with mode
    // 400, and the folder itself has mode 700.
    controller->on_attachmentOpenRequested(QStringLiteral("/data.bin"), 1);
    ASSERT_EQ(desktop.opened, std::vector<std::string>{data});
    EXPECT_EQ(Sha256(data), Original("data.bin", Bytes(70000, 1)));
    EXPECT_EQ(Stat("%a", data), "400\n");
    EXPECT_EQ(Stat("%a", folder), "700\n");
    // Unchanged, the copy is opened again as it is, read-only or not.
    const std::string identity = Stat("%i %Y", data);
    controller->on_attachmentOpenRequested(QStringLiteral("/data.bin"), 1);
    controller->on_attachmentOpenRequested(QStringLiteral("/data.bin"), 0);
    EXPECT_EQ(desktop.opened, (std::vector<std::string>{data, data, data}));
    EXPECT_EQ(Stat("%i %Y", data), identity);

    const std::string notes = folder + "/notes.txt";
    // A writable open gives mode 600. A zero-byte attachment still becomes a zero-byte file.
    controller->on_attachmentOpenRequested(QStringLiteral("/notes.txt"), 0);
    EXPECT_EQ(desktop.opened.back(), notes);
    EXPECT_EQ(Stat("%a", notes), "600\n");
    controller->on_attachmentOpenRequested(QStringLiteral("/empty.txt"), 0);
    EXPECT_EQ(Stat("%s %a", folder + "/empty.txt"), "0 600\n");

    // Nothing went back into the mail: closing leaves the file as it was,
    // and olefile lists the same streams.
    controller_.reset();
    EXPECT_EQ(Sha256(containerPath_), sealed);
    const vyntest::ProcessResult after =
        vyntest::RunProgram({vyntest::kPython, "-c", kList, containerPath_});
    EXPECT_EQ(after.output, listed.output);
}

// The mail as a mail tab shows it: the viewer built on the model of the
// container's message and on the controller's list, its tiles' requests
// carried out by the controller.
TEST_F(MailControllerTest, TheViewerShowsTheContainersMail) {
    CVynMailController* controller = OpenStandardMail();
    ASSERT_NE(controller, nullptr);
    CountedString message = nullptr;
    ASSERT_EQ(controller->ReadMessage(&message), S_OK);
    // The model is parsed from the container's own message bytes; undecoded receives a count that
    // the test does not check.
    MailModel model;
    InitMailModel(&model);
    uint32_t undecoded = 0;
    ASSERT_EQ(parseMhtMessage(&model, message, &undecoded), S_OK);
    CountedStringFree(message);
    QList<MailAttachmentEntry> list;
    ASSERT_EQ(controller->ListAttachments(&list), S_OK);
    {
        // The viewer sits in its own scope, so it is destroyed before FreeMailModel releases the
        // model it was built on.
        CMHTViewerWidget viewer;
        ASSERT_EQ(viewer.Build(&model, list, 0), S_OK);
        // This connection carries a tile's request to the controller, the same slot the other
        // tests call directly.
        QObject::connect(&viewer, &CMHTViewerWidget::AttachmentOpenRequested, controller,
                         &CVynMailController::on_attachmentOpenRequested);
        std::vector<std::string> tiles, listed;
        for (const MailAttachmentEntry& entry : list)
            listed.push_back(entry.name.toStdString());
        CWidgetAttachment* data = nullptr;
        for (CWidgetAttachment* tile : viewer.findChildren<CWidgetAttachment*>()) {
            QString name;
            tile->GetName(&name);
            tiles.push_back(name.toStdString());
            if (name == QStringLiteral("data.bin"))
                data = tile;
        }
        // Tiles are compared in findChildren order, which must equal the order of the controller's
        // list.
        EXPECT_EQ(tiles, listed);
        ASSERT_NE(data, nullptr);
        // Open from the tile: a read-only copy of the attachment's bytes.
        DesktopStandIn desktop;
        // The mode 400 expected below shows that a tile asks for a read-only open.
        data->_onOpenRequested();
        const std::string copy = TempFolder() + "/data.bin";
        ASSERT_EQ(desktop.opened, std::vector<std::string>{copy});
        EXPECT_EQ(Sha256(copy), Original("data.bin", Bytes(70000, 1)));
        EXPECT_EQ(Stat("%a", copy), "400\n");
    }
    FreeMailModel(&model);
}

TEST_F(MailControllerTest, EditedOrStaleCopies) {
    CVynMailController* controller = OpenStandardMail();
    ASSERT_NE(controller, nullptr);
    DesktopStandIn desktop;
    // Every case first extracts a fresh writable copy, overwrites it with "edited", and moves its
    // time by shift before opening it again.
    const std::string notes = TempFolder() + "/notes.txt";
    const std::string original = Original("notes.txt", "first notes\n");
    struct Case {
        const char* name;
        long shift; // seconds added to the copy's time after editing it
        BOOL readOnly;
        const char* answer; // to the collision question; "" when none is asked
        bool opened;
        bool restored;
    };
    // A copy whose time was moved an hour ahead raises one collision question, unless the open is
    // read-only. The last case moves the time back by 3600*24*365*30 = 946080000 seconds, and that
    // copy is extracted again without a question.
    const Case cases[] = {
        {"newer, kept", 3600, 0, "Skip", true, false},
        {"newer, replaced", 3600, 0, "Replace", true, true},
        {"newer, cancelled", 3600, 0, "Cancel", false, false},
        {"newer, read-only open keeps it", 3600, 1, "", true, false},
        {"older, extracted again", -3600 * 24 * 365 * 30L, 0, "", true, true},
    };
    for (const Case& c : cases) {
        controller->on_attachmentOpenRequested(QStringLiteral("/notes.txt"), 0);
        ASSERT_EQ(Sha256(notes), original) << c.name;
        {
            FILE* file = fopen(notes.c_str(), "wb");
            ASSERT_NE(file, nullptr) << c.name;
            fputs("edited\n", file);
            fclose(file);
        }
        struct stat st = {};
        ASSERT_EQ(stat(notes.c_str(), &st), 0);
        // Keeps the access time and moves only the modification time by the case's shift.
        const utimbuf times = {st.st_atime, st.st_mtime + c.shift};
        ASSERT_EQ(utime(notes.c_str(), &times), 0);
        const std::string edited = Sha256(notes);
        const size_t opened = desktop.opened.size();
        // With no scripted answer, any box that still appears is rejected and then fails the count
        // check below.
        Script script(c.answer[0] ? std::deque<std::string>{c.answer} : std::deque<std::string>{});
        controller->on_attachmentOpenRequested(QStringLiteral("/notes.txt"), c.readOnly);
        EXPECT_EQ(script.boxes.size(), c.answer[0] ? 1u : 0u) << c.name;
        EXPECT_EQ(desktop.opened.size(), opened + (c.opened ? 1 : 0)) << c.name;
        // A restored copy holds the original bytes again; otherwise the edit survived.
        EXPECT_EQ(Sha256(notes), c.restored ? original : edited) << c.name;
        // Back to a fresh copy for the next case.
        chmod(notes.c_str(), 0600);
        unlink(notes.c_str());
    }
}

TEST_F(MailControllerTest, RefusedPathsShowTheErrorBox) {
    CVynMailController* controller = OpenStandardMail();
    ASSERT_NE(controller, nullptr);
    DesktopStandIn desktop;
    const std::string folder = TempFolder();
    // The paths are a folder, a missing file, a nested file, two paths that climb out of the root,
    // and one without the leading slash. Each must show exactly one box, answered OK, whose title
    // or text mentions "Open file".
    for (const char* path : {"/sub", "/missing.txt", "/sub/inner.txt", "/../data.bin",
                             "/sub/../../data.bin", "data.bin"}) {
        Script script({"OK"});
        controller->on_attachmentOpenRequested(QString::fromUtf8(path), 0);
        ASSERT_EQ(script.boxes.size(), 1u) << path;
        EXPECT_NE(script.boxes[0].find("Open file"), std::string::npos) << script.boxes[0];
    }
    // A folder, and a path that is more than one name below the root.
    for (const char* path : {"/sub", "/sub/inner.txt"}) {
        Script script({"OK"});
        controller->on_attachmentOpenRequested(QString::fromUtf8(path), 0);
        // For these two paths the box text must also carry this status code; the other refused
        // paths are not checked for it.
        EXPECT_NE(script.boxes.at(0).find("80070057"), std::string::npos) << script.boxes[0];
    }
    // No refused path opened anything, and no copy of data.bin was written anywhere under the test
    // folder. find with -mindepth 1 shows the temp folder stayed empty.
    EXPECT_TRUE(desktop.opened.empty());
    EXPECT_EQ(vyntest::RunProgram({"find", dir_.path(), "-name", "data.bin"}).output, "");
    EXPECT_EQ(vyntest::RunProgram({"find", folder, "-mindepth", "1"}).output, "");
}

TEST_F(MailControllerTest, ExtractsToTheChosenFolder) {
    CVynMailController* controller = OpenStandardMail();
    ASSERT_NE(controller, nullptr);
    // The target folder exists before the chooser hands it back.
    const std::string out = dir_.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    {
        // The viewer's "all" sends names; one tile sends its path.
        Script script({out});
        // A bare name and a root path both name an attachment here. The single chooser shows that
        // both are extracted in one go into the same folder.
        controller->on_attachmentsExtractRequested(
            {QStringLiteral("data.bin"), QStringLiteral("/notes.txt")});
        EXPECT_EQ(script.dialogs, 1);
        EXPECT_TRUE(script.boxes.empty());
    }
    EXPECT_EQ(Sha256(out + "/data.bin"), Original("data.bin", Bytes(70000, 1)));
    EXPECT_EQ(Sha256(out + "/notes.txt"), Original("notes.txt", "first notes\n"));
    {
        // A cancelled chooser ends it silently.
        Script script({""});
        controller->on_attachmentsExtractRequested({QStringLiteral("/empty.txt")});
        EXPECT_EQ(script.dialogs, 1);
        EXPECT_TRUE(script.boxes.empty());
    }
    // The cancelled extraction wrote nothing into the folder.
    EXPECT_NE(access((out + "/empty.txt").c_str(), F_OK), 0);
    {
        // A missing item fails before the chooser.
        Script script({"OK"});
        controller->on_attachmentsExtractRequested({QStringLiteral("/missing.txt")});
        EXPECT_EQ(script.dialogs, 0);
        ASSERT_EQ(script.boxes.size(), 1u);
        EXPECT_NE(script.boxes[0].find("Extract"), std::string::npos) << script.boxes[0];
    }
}

TEST_F(MailControllerTest, NoApplicationOffersTheExtraction) {
    CVynMailController* controller = OpenStandardMail();
    ASSERT_NE(controller, nullptr);
    const std::string out = dir_.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    // Every open on this desktop fails, so each request below leads to the offer box.
    NoApplication desktop;
    {
        // Declining the offer ends it with no folder chooser, and notes.txt is never extracted, as
        // the last check confirms.
        Script script({"No"});
        controller->on_attachmentOpenRequested(QStringLiteral("/notes.txt"), 1);
        ASSERT_EQ(script.boxes.size(), 1u);
        EXPECT_EQ(script.boxes[0], "Open attachment | No application could open the attachment "
                                   "notes.txt. Do you want to extract it to a folder instead?");
        EXPECT_EQ(script.dialogs, 0);
    }
    {
        // Accepting the offer makes the controller take the second answer as the folder; done
        // shows that both answers were used.
        Script script({"Yes", out});
        controller->on_attachmentOpenRequested(QStringLiteral("/data.bin"), 1);
        EXPECT_EQ(script.dialogs, 1);
        EXPECT_TRUE(script.done());
    }
    EXPECT_EQ(Sha256(out + "/data.bin"), Original("data.bin", Bytes(70000, 1)));
    EXPECT_NE(access((out + "/notes.txt").c_str(), F_OK), 0);
}

} // namespace

#include "controller_test.moc"
