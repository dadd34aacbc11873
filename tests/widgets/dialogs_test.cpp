// Message boxes, file dialogs and wait dialogs run on the GUI thread for the
// GUI thread itself and for worker threads, answered by a modal auto-responder
// on Qt's offscreen platform; the file dialogs' memory is read back from the
// user hive with xmllint.
#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include "container/kfsuser.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/support/modal_responder.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"
#include "tests/support/xvfb.h"
#include "tests/widgets/gui_fixture.h"
#include "widgets/FileDialog.h"
#include "widgets/MessageBox.h"
#include "widgets/SimpleWait.h"
#include "widgets/UserInteraction.h"
#include "widgets/WaitProcessDialog.h"

namespace {

using widgetstest::EnsureApp;
using widgetstest::OnWorker;

using vyntest::ModalResponder;

// Runs the event loop for ms milliseconds.
void Spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override { EnsureApp(); }
    widgetstest::CatalogueOver catalogue_{VYN_SOURCE_DIR "/resources"};
};

// ---- The wrapper ----

TEST_F(DialogsTest, WrapperBuildsOnTheGuiThreadAndLeavesDeletionToItsLoop) {
    const uint64_t guiThread = static_cast<uint64_t>(gettid());
    for (bool fromWorker : {false, true}) {
        QPointer<CMessageBox> box;
        uint64_t builtOn = 0;
        auto make = [&] {
            CMessageBoxWndGuiThreadSafe wrapper;
            EXPECT_EQ(wrapper.Create(), S_OK);
            EXPECT_EQ(wrapper.Create(), S_OK); // built once only
            builtOn = wrapper.GuiThreadId();
            if (!fromWorker)
                box = wrapper.Object();
        };
        if (fromWorker) {
            OnWorker(make);
        } else {
            make();
            // Still there after the wrapper went, until the loop's next pass.
            ASSERT_FALSE(box.isNull());
        }
        EXPECT_EQ(builtOn, guiThread) << fromWorker;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(box.isNull()) << fromWorker;
    }
}

// ---- Message boxes ----

struct BoxCase {
    unsigned type;
    QMessageBox::StandardButton click;
    int result;
    QMessageBox::Icon icon;
    QMessageBox::StandardButton defaultButton;
};

TEST_F(DialogsTest, TypeWordGivesButtonsIconDefaultAndResult) {
    const BoxCase cases[] = {
        {0x24, QMessageBox::Yes, kIdYes, QMessageBox::Question, QMessageBox::Yes},
        {0x24, QMessageBox::No, kIdNo, QMessageBox::Question, QMessageBox::Yes},
        {0x124, QMessageBox::Yes, kIdYes, QMessageBox::Question, QMessageBox::No},
        {0x213, QMessageBox::Cancel, kIdCancel, QMessageBox::Critical, QMessageBox::Cancel},
        {0x204, QMessageBox::No, kIdNo, QMessageBox::NoIcon, QMessageBox::Yes},
        {0x232, QMessageBox::Ignore, kIdIgnore, QMessageBox::Warning, QMessageBox::Ignore},
        {0x102, QMessageBox::Retry, kIdRetry, QMessageBox::NoIcon, QMessageBox::Retry},
        {0x2, QMessageBox::Abort, kIdAbort, QMessageBox::NoIcon, QMessageBox::Abort},
        {0x41, QMessageBox::Ok, kIdOk, QMessageBox::Information, QMessageBox::Ok},
        {0x105, QMessageBox::Cancel, kIdCancel, QMessageBox::NoIcon, QMessageBox::Cancel},
        {0x200, QMessageBox::Ok, kIdOk, QMessageBox::NoIcon, QMessageBox::NoButton},
        // A set no caller uses still gets a button that closes the box.
        {0x9, QMessageBox::Ok, kIdOk, QMessageBox::NoIcon, QMessageBox::NoButton},
    };
    for (const BoxCase& c : cases) {
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        ModalResponder responder([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            defaultButton = box->defaultButton() ? box->standardButton(box->defaultButton())
                                                 : QMessageBox::NoButton;
            ASSERT_NE(box->button(c.click), nullptr) << std::hex << c.type;
            box->button(c.click)->click();
        });
        EXPECT_EQ(MessageBoxThreadSafe(nullptr, L"Body", L"Title", c.type), c.result)
            << std::hex << c.type;
        EXPECT_EQ(title, "Title");
        EXPECT_EQ(text, "Body");
        EXPECT_EQ(icon, c.icon) << std::hex << c.type;
        EXPECT_EQ(defaultButton, c.defaultButton) << std::hex << c.type;
    }
}

TEST_F(DialogsTest, WorkerBlocksUntilTheBoxIsClosed) {
    std::atomic<bool> clicked{false};
    ModalResponder responder([&](QWidget* modal) {
        QTimer::singleShot(200, modal, [modal, &clicked] {
            clicked = true;
            qobject_cast<QMessageBox*>(modal)->button(QMessageBox::No)->click();
        });
    });
    int result = 0;
    bool returnedAfterClick = false;
    OnWorker([&] {
        result = MessageBoxThreadSafe(nullptr, nullptr, nullptr, kMbYesNo);
        returnedAfterClick = clicked;
    });
    EXPECT_EQ(result, kIdNo);
    EXPECT_TRUE(returnedAfterClick);
    EXPECT_TRUE(responder.onGuiThread());
}

TEST_F(DialogsTest, ErrorBoxFromAWorkerSetsTheArrowCursorOnTheGuiThread) {
    Qt::CursorShape during = Qt::BlankCursor;
    QString caption, text;
    ModalResponder responder([&](QWidget* modal) {
        const QCursor* cursor = QApplication::overrideCursor();
        during = cursor ? cursor->shape() : Qt::BlankCursor;
        caption = modal->windowTitle();
        text = qobject_cast<QMessageBox*>(modal)->text();
        qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Ok)->click();
    });
    HRESULT hr = E_FAIL;
    OnWorker([&] { hr = ShowHResultMessage(E_DENIED, nullptr, 0x1000B, nullptr, 0x10011); });
    EXPECT_EQ(hr, 0);
    EXPECT_EQ(during, Qt::ArrowCursor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    QString expectedCaption;
    LoadResQString(0x1000B, &expectedCaption);
    // The caption names the operation; no status code shows in it.
    EXPECT_EQ(caption, expectedCaption);
    QString body;
    LoadResQString(0x10011, &body);
    // No error table is registered here: the catalogue's fallback describes the code.
    EXPECT_EQ(text, body + "\n[Unknown error (0x80070005).]");
}

struct StatusCase {
    HRESULT code;
    bool codeAfter;
    uint32_t captionId;
    uint32_t textId;
    HRESULT result;
    const char* caption; // null: no box
    const char* text;
};

TEST_F(DialogsTest, StatusBoxesComposeCaptionAndText) {
    // 0x1000B and 0x10011 are plain catalogue texts; 0x7A0099 has no message.
    QString cap, body;
    LoadResQString(0x1000B, &cap);
    LoadResQString(0x10011, &body);
    const std::string c = cap.toStdString(), b = body.toStdString();
    const std::string unknown = "Unknown error (0x807A0099).";
    const StatusCase cases[] = {
        {E_CANCEL, false, 0x1000B, 0x10011, 1, nullptr, nullptr},
        {S_OK, false, 0x1000B, 0x10011, 1, nullptr, nullptr},
        {S_FALSE, false, 0x1000B, 0x10011, 1, nullptr, nullptr},
        {S_PARTIAL, false, 0x1000B, 0x10011, 0, c.c_str(), b.c_str()},
        {static_cast<HRESULT>(0x807A0099), false, 0, 0, 0, "Error 0x807A0099", nullptr},
        {static_cast<HRESULT>(0x807A0099), true, 0x1000B, 0, 0, nullptr, "[[807A0099]]"},
        {E_CANCEL, true, 0x1000B, 0, 1, nullptr, nullptr},
    };
    for (const StatusCase& s : cases) {
        QString caption, text;
        ModalResponder responder([&](QWidget* modal) {
            caption = modal->windowTitle();
            text = qobject_cast<QMessageBox*>(modal)->text();
            qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Ok)->click();
        });
        HRESULT hr = s.codeAfter
                         ? ShowHResultMessageCodeAfter(s.code, nullptr, nullptr, s.captionId,
                                                       nullptr, s.textId)
                         : ShowHResultMessage(s.code, nullptr, s.captionId, nullptr, s.textId);
        EXPECT_EQ(hr, s.result) << std::hex << s.code;
        const bool shown = s.result == 0;
        EXPECT_EQ(responder.seen(), shown ? 1 : 0) << std::hex << s.code;
        if (s.caption != nullptr) {
            EXPECT_EQ(caption.toStdString(), s.caption);
        }
        if (s.text != nullptr) {
            EXPECT_EQ(text.toStdString(), s.text);
        }
        if (s.codeAfter && shown) {
            EXPECT_EQ(caption.toStdString(), c);
        }
        if (!s.codeAfter && shown && s.captionId == 0) {
            EXPECT_EQ(text.toStdString(), "[" + unknown + "]");
        }
    }
}

struct WrapperCase {
    const char* name;
    std::function<int()> call;
    int result;
    bool shown;
    QMessageBox::Icon icon;
    const char* caption;
    const char* text;
};

TEST_F(DialogsTest, CatalogueWrappersTakeTheirTextsById) {
    // 0x1000B, 0x10011 and 0x30007 ("Error 0x%08X") are shipped catalogue texts.
    const std::string denied = "Access to the storage was denied.";
    const std::string invalid = "The file name is not valid.";
    const WrapperCase cases[] = {
        {"MessageBoxById", [] { return MessageBoxById(nullptr, 0x10011, 0x1000B, 0x21); }, kIdOk,
         true, QMessageBox::Question, denied.c_str(), invalid.c_str()},
        {"ErrorBoxById", [] { return int(ErrorBoxById(nullptr, 0x10011, 0x1000B)); }, 0, true,
         QMessageBox::Critical, denied.c_str(), invalid.c_str()},
        {"ErrorBoxCaptionId", [] { return int(ErrorBoxCaptionId(nullptr, L"Plain", 0x1000B)); }, 0,
         true, QMessageBox::Critical, denied.c_str(), "Plain"},
        {"ErrorBoxFormatted",
         [] { return int(ErrorBoxFormatted(nullptr, 0x807A0099, 0x1000B, 0x30007)); }, 0, true,
         QMessageBox::Critical, denied.c_str(), "Error 0x807A0099"},
        {"ErrorBoxFormattedText",
         [] { return int(ErrorBoxFormattedText(nullptr, 0x807A0099, L"Cap", L"<%08X>")); }, 0, true,
         QMessageBox::Critical, "Cap", "<807A0099>"},
        {"ShowSuccessMessage",
         [] { return int(ShowSuccessMessage(S_FALSE, nullptr, 0x1000B, nullptr, 0x10011)); }, 0,
         true, QMessageBox::Information, denied.c_str(), invalid.c_str()},
        {"ShowSuccessMessage failure",
         [] { return int(ShowSuccessMessage(E_DENIED, nullptr, 0x1000B, nullptr, 0x10011)); }, 1,
         false, QMessageBox::NoIcon, nullptr, nullptr},
    };
    for (const WrapperCase& c : cases) {
        QString caption, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        ModalResponder responder([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            box->button(QMessageBox::Ok)->click();
        });
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_EQ(responder.seen(), c.shown ? 1 : 0) << c.name;
        if (!c.shown)
            continue;
        EXPECT_EQ(icon, c.icon) << c.name;
        EXPECT_EQ(caption.toStdString(), c.caption) << c.name;
        EXPECT_EQ(text.toStdString(), c.text) << c.name;
    }
}

// ---- File dialogs ----

class FileDialogTest : public DialogsTest {
protected:
    void SetUp() override {
        DialogsTest::SetUp();
        ASSERT_TRUE(hives_.ok());
        if (!vyntest::HaveProgram("xmllint"))
            GTEST_SKIP() << "xmllint (Debian package libxml2-utils) is not installed";
        a_ = QString::fromStdString(dir_.file("a"));
        b_ = QString::fromStdString(dir_.file("b"));
        QDir().mkpath(a_);
        QDir().mkpath(b_);
        for (const QString& f : {a_ + "/one.vyn", a_ + "/two.vyn", b_ + "/three.txt"}) {
            QFile file(f);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }
    // A value of the caller's key in the user hive, read by xmllint.
    std::string Stored(const char* key, const char* element, const char* name) const {
        const std::string xpath = std::string("string(//regkey[@name='") + key + "']/" + element +
                                  "[@name='" + name + "'])";
        std::string out =
            vyntest::RunProgram({"xmllint", "--xpath", xpath, hives_.userHive()}).output;
        // xmllint ends what it prints with a line feed.
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    QString a_, b_;
    const QStringList filters_{"Containers (*.vyn)", "Text (*.txt)", "All files (*)"};
};

// What the dialog showed, and how the responder answers it.
struct Seen {
    QString directory;
    QString filter;
    QString name;
};

std::function<void(QWidget*)> Choose(Seen* seen, QStringList files, QString filter) {
    return [=](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        seen->directory = dialog->directory().absolutePath();
        seen->filter = dialog->selectedNameFilter();
        if (QLineEdit* edit = dialog->findChild<QLineEdit*>("fileNameEdit"))
            seen->name = edit->text();
        if (files.isEmpty()) {
            dialog->reject();
            return;
        }
        if (!filter.isEmpty())
            dialog->selectNameFilter(filter);
        // Typed into the name field and accepted at once: a selection made
        // through selectFile may be cleared while the dialog reads the folder.
        QLineEdit* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(edit, nullptr);
        if (files.size() == 1) {
            edit->setText(files.first());
        } else {
            dialog->setDirectory(QFileInfo(files.first()).absolutePath());
            QStringList quoted;
            for (const QString& f : files)
                quoted << "\"" + QFileInfo(f).fileName() + "\"";
            edit->setText(quoted.join(' '));
        }
        QMetaObject::invokeMethod(dialog, "accept");
    };
}

TEST_F(FileDialogTest, OpenRemembersFolderAndFilterForTheNextDialog) {
    Seen first, second;
    QString path;
    {
        ModalResponder responder(Choose(&first, {b_ + "/three.txt"}, filters_[1]));
        const QString caption = "Open";
        HRESULT hr = E_FAIL;
        OnWorker([&] {
            hr =
                GetOpenFileNameGuiThreadSafe(nullptr, &caption, &filters_, &a_, L"OpenTest", &path);
        });
        ASSERT_EQ(hr, S_OK);
        EXPECT_TRUE(responder.onGuiThread());
    }
    EXPECT_EQ(first.directory, a_);
    EXPECT_EQ(first.filter, filters_[0]);
    EXPECT_EQ(path, b_ + "/three.txt");
    EXPECT_EQ(Stored("OpenTest", "regsz", "LastDirectory"), b_.toStdString());
    EXPECT_EQ(Stored("OpenTest", "regdword", "LastFileIndex"), "1");

    // The next dialog of the same caller starts there; cancelling changes nothing.
    ModalResponder responder(Choose(&second, {}, QString()));
    const QString caption = "Open";
    EXPECT_EQ(GetOpenFileNameGuiThreadSafe(nullptr, &caption, &filters_, &a_, L"OpenTest", &path),
              E_CANCEL);
    EXPECT_EQ(second.directory, b_);
    EXPECT_EQ(second.filter, filters_[1]);
    EXPECT_EQ(path, b_ + "/three.txt");
    EXPECT_EQ(Stored("OpenTest", "regsz", "LastDirectory"), b_.toStdString());
}

TEST_F(FileDialogTest, RememberedIndexOutsideTheListPreselectsTheFirstFilter) {
    const QStringList two{filters_[0], filters_[1]};
    for (int stored : {3, -1}) {
        ASSERT_EQ(SaveFileDialogMemory(L"IndexTest", &b_, stored), S_OK);
        Seen seen;
        ModalResponder responder(Choose(&seen, {}, QString()));
        const QString caption = "Open";
        QString path;
        EXPECT_EQ(GetOpenFileNameGuiThreadSafe(nullptr, &caption, &two, &a_, L"IndexTest", &path),
                  E_CANCEL);
        EXPECT_EQ(seen.filter, two[0]) << stored;
        EXPECT_EQ(seen.directory, b_);
    }
}

TEST_F(FileDialogTest, SeveralFilesFromOneFolderStoreThatFolder) {
    Seen seen;
    ModalResponder responder(Choose(&seen, {a_ + "/one.vyn", a_ + "/two.vyn"}, QString()));
    const QString caption = "Add";
    QStringList paths;
    HRESULT hr = E_FAIL;
    OnWorker([&] {
        hr = GetOpenFileNamesGuiThreadSafe(nullptr, &caption, &filters_, &b_, L"MultiTest", &paths);
    });
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(paths, (QStringList{a_ + "/one.vyn", a_ + "/two.vyn"}));
    EXPECT_EQ(Stored("MultiTest", "regsz", "LastDirectory"), a_.toStdString());
    EXPECT_EQ(Stored("MultiTest", "regdword", "LastFileIndex"), "0");
}

TEST_F(FileDialogTest, SaveStartsAtTheDefaultFolderWithTheProposedName) {
    ASSERT_EQ(SaveFileDialogMemory(L"SaveTest", &b_, 2), S_OK);
    Seen seen;
    ModalResponder responder(Choose(&seen, {a_ + "/new.vyn"}, QString()));
    const QString caption = "Save", name = "new.vyn";
    QString path;
    ASSERT_EQ(
        GetSaveFileNameGuiThreadSafe(nullptr, &caption, &name, &filters_, &a_, L"SaveTest", &path),
        S_OK);
    EXPECT_EQ(seen.directory, a_);
    EXPECT_EQ(seen.name, name);
    EXPECT_EQ(seen.filter, filters_[2]);
    EXPECT_EQ(path, a_ + "/new.vyn");
    EXPECT_EQ(Stored("SaveTest", "regsz", "LastDirectory"), a_.toStdString());
}

// The GUI form of the container layer's way of asking the user: its file
// choice is the file dialog (a save starting at the default folder with the
// proposed name, an open remembering its folder, a cancel giving E_CANCEL),
// its boxes are the message boxes.
TEST_F(FileDialogTest, GuiFormChoosesThroughTheDialogs) {
    ClearKfsUserInteraction();
    RegisterGuiUserInteraction();
    const KfsUserInteraction* user = GetKfsUserInteraction();
    ASSERT_NE(user->ChooseFile, nullptr);
    EXPECT_NE(user->CreateOpenWnd, nullptr);
    EXPECT_NE(user->GetOpenWndFlags, nullptr);
    const std::wstring folder = a_.toStdWString();
    const WCHAR* const filters[] = {L"Containers (*.vyn)", L"All files (*)"};
    {
        Seen seen;
        ModalResponder responder(Choose(&seen, {a_ + "/new.vyn"}, QString()));
        WCHAR* path = nullptr;
        HRESULT hr = E_FAIL;
        OnWorker([&] {
            hr = user->ChooseFile(nullptr, kKfsChooseSave, L"Save", filters, 2, L"new.vyn",
                                  folder.c_str(), L"GuiFormSave", &path);
        });
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(seen.directory, a_);
        EXPECT_EQ(seen.name, "new.vyn");
        EXPECT_EQ(QString::fromWCharArray(path), a_ + "/new.vyn");
        free(path);
    }
    {
        Seen seen;
        ModalResponder responder(Choose(&seen, {b_ + "/three.txt"}, QString()));
        WCHAR* path = nullptr;
        ASSERT_EQ(user->ChooseFile(nullptr, kKfsChooseOpen, L"Open", filters, 2, nullptr,
                                   folder.c_str(), L"GuiFormOpen", &path),
                  S_OK);
        EXPECT_EQ(QString::fromWCharArray(path), b_ + "/three.txt");
        free(path);
        EXPECT_EQ(Stored("GuiFormOpen", "regsz", "LastDirectory"), b_.toStdString());
    }
    {
        Seen seen;
        ModalResponder cancel(Choose(&seen, {}, QString()));
        WCHAR* path = nullptr;
        EXPECT_EQ(user->ChooseFile(nullptr, kKfsChooseOpen, L"Open", filters, 2, nullptr, nullptr,
                                   nullptr, &path),
                  E_CANCEL);
        EXPECT_EQ(path, nullptr);
        EXPECT_EQ(
            user->ChooseFile(nullptr, 7, L"Open", filters, 2, nullptr, nullptr, nullptr, &path),
            E_INVALIDARG);
    }

    QString title;
    ModalResponder yes([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        title = box->windowTitle();
        box->button(QMessageBox::Yes)->click();
    });
    // A window that is no widget: the box is shown without a parent.
    QObject notAWidget;
    EXPECT_EQ(user->MessageBoxForWindow(&notAWidget, L"Text", L"Caption", kKfsBoxYesNoWarning),
              kKfsAnswerYes);
    EXPECT_EQ(title, "Caption");
    EXPECT_EQ(user->MessageBoxThreadSafe(nullptr, L"Text", L"Engine", kKfsBoxYesNoWarning),
              kKfsAnswerYes);
    EXPECT_EQ(title, "Engine");
    ClearKfsUserInteraction();
}

TEST_F(FileDialogTest, FolderChooserWithoutKeyLeavesTheStoreAlone) {
    const std::string before = widgetstest::ReadFile(hives_.userHive());
    Seen seen;
    ModalResponder responder(Choose(&seen, {b_}, QString()));
    const QString caption = "Folder";
    QString folder;
    HRESULT hr = E_FAIL;
    OnWorker(
        [&] { hr = GetExistingDirectoryGuiThreadSafe(nullptr, &caption, &a_, nullptr, &folder); });
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(folder, b_);
    EXPECT_EQ(seen.directory, a_);
    EXPECT_EQ(widgetstest::ReadFile(hives_.userHive()), before);

    // With a key the folder alone is remembered.
    ModalResponder again(Choose(&seen, {b_}, QString()));
    ASSERT_EQ(GetExistingDirectoryGuiThreadSafe(nullptr, &caption, &a_, L"FolderTest", &folder),
              S_OK);
    EXPECT_EQ(Stored("FolderTest", "regsz", "LastDirectory"), b_.toStdString());
    EXPECT_EQ(Stored("FolderTest", "regdword", "LastFileIndex"), "");
}

TEST_F(FileDialogTest, NullCaptionOrFiltersAreRefused) {
    const QString caption = "x";
    QString path;
    QStringList paths;
    EXPECT_EQ(GetOpenFileNameGuiThreadSafe(nullptr, nullptr, &filters_, &a_, nullptr, &path),
              E_INVALIDARG);
    EXPECT_EQ(GetOpenFileNamesGuiThreadSafe(nullptr, &caption, nullptr, &a_, nullptr, &paths),
              E_INVALIDARG);
    EXPECT_EQ(GetExistingDirectoryGuiThreadSafe(nullptr, nullptr, &a_, nullptr, &path),
              E_INVALIDARG);
}

// ---- The process-wide wait dialog ----

class WaitDialogTest : public DialogsTest {
protected:
    WaitProcessDialog* Dialog() {
        ThreadSafeWaitProcessDialog* wrapper = nullptr;
        GetWaitDialog(&wrapper);
        return wrapper != nullptr ? wrapper->Object() : nullptr;
    }
};

TEST_F(WaitDialogTest, BuiltFromItsFormWithTheDefaultMessage) {
    WaitProcessDialog* dialog = Dialog();
    ASSERT_NE(dialog, nullptr);
    QLabel* label = dialog->findChild<QLabel*>("_lblMsg_");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Please wait...");
    EXPECT_TRUE(dialog->windowFlags() & Qt::SplashScreen);
    WaitDialogSetStyleSheet(kResStyleWaitProcessDialog);
    EXPECT_EQ(dialog->styleSheet().toStdString(),
              widgetstest::ReadFile(VYN_SOURCE_DIR "/resources/ui/Vyn_WaitProcessDialog.css"));
}

TEST_F(WaitDialogTest, CloseWithinTheMinimumTimeWaitsForIt) {
    WaitDialogShowAfterDelay(0, 300, FALSE);
    BOOL visible = FALSE;
    WaitDialogIsVisible(&visible);
    EXPECT_TRUE(visible);
    const auto start = std::chrono::steady_clock::now();
    Spin(50);
    WaitDialogClose();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(280));
    WaitDialogIsVisible(&visible);
    EXPECT_FALSE(visible);
}

TEST_F(WaitDialogTest, CloseDuringTheDelayNeverShowsIt) {
    WaitProcessDialog* dialog = Dialog();
    ASSERT_NE(dialog, nullptr);
    WaitDialogShowAfterDelay(400, 400, TRUE);
    Spin(150);
    WaitDialogClose();
    bool everShown = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] { everShown |= dialog->isVisible(); });
    watch.start(5);
    Spin(600);
    EXPECT_FALSE(everShown);
    // Close on a dialog that is not showing does nothing visible either.
    WaitDialogClose();
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(WaitDialogTest, WorkersShareTheInstanceWhileTheGuiThreadUsesItToo) {
    // A worker's Close waits on the GUI thread for the minimum time; the GUI
    // thread meanwhile makes requests of its own, and another worker queues.
    WaitDialogShowAfterDelay(0, 300, FALSE);
    std::atomic<int> guiRequests{0};
    QTimer gui;
    QObject::connect(&gui, &QTimer::timeout, [&] {
        WaitDialogSetText(0x60009);
        ++guiRequests;
    });
    gui.start(20);
    std::thread closer([&] { WaitDialogClose(); });
    std::thread other([&] {
        for (int i = 0; i < 20; ++i) {
            BOOL visible;
            WaitDialogIsVisible(&visible);
            WaitDialogSetText(i % 2 ? 0x60009 : 0x1000B);
        }
    });
    OnWorker([&] {
        closer.join();
        other.join();
    });
    EXPECT_GT(guiRequests.load(), 3);
    BOOL visible = TRUE;
    WaitDialogIsVisible(&visible);
    EXPECT_FALSE(visible);
}

TEST_F(WaitDialogTest, DestroyedInstanceIsReplacedOnNextUse) {
    QPointer<WaitProcessDialog> old = Dialog();
    ASSERT_FALSE(old.isNull());
    WaitDialogDestroy();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the wrapper
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // then its dialog
    EXPECT_TRUE(old.isNull());
    WaitProcessDialog* fresh = Dialog();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh->findChild<QLabel*>("_lblMsg_"), nullptr);
}

// ---- The task wait dialog ----

struct TaskArgs {
    std::atomic<bool> release{false};
    std::atomic<bool> ended{false};
    HRESULT answer = S_OK;
    int sleepMs = 0;
};

HRESULT Task(void* argument) {
    auto* args = static_cast<TaskArgs*>(argument);
    if (args->sleepMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(args->sleepMs));
    while (!args->release)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    args->ended = true;
    return args->answer;
}

TEST_F(DialogsTest, TaskWaitReturnsTheTaskStatus) {
    const HRESULT answers[][2] = {{E_DENIED, E_DENIED}, {1, S_OK}, {S_OK, S_OK}};
    for (const auto& a : answers) {
        TaskArgs args;
        args.release = true;
        args.answer = a[0];
        EXPECT_EQ(RunWithSimpleWaitDialog(nullptr, 0, 0, L"Title", L"Text", Task, &args), a[1]);
    }
}

TEST_F(DialogsTest, CancelledTaskWaitReturnsOnlyWhenTheTaskHasEnded) {
    for (bool fromWorker : {false, true}) {
        TaskArgs args;
        args.answer = S_OK;
        QString title, text;
        bool guiThread = false;
        ModalResponder responder([&](QWidget* modal) {
            title = modal->windowTitle();
            if (QLabel* label = modal->findChild<QLabel*>("TextLabel"))
                text = label->text();
            guiThread = modal->thread() == QApplication::instance()->thread();
            auto* cancel = modal->findChild<QDialogButtonBox*>("CancelButton");
            ASSERT_NE(cancel, nullptr);
            cancel->button(QDialogButtonBox::Cancel)->click();
            // The task ends a while after the user cancelled.
            QTimer::singleShot(300, [&args] { args.release = true; });
        });
        HRESULT hr = E_FAIL;
        bool endedBeforeReturn = false;
        auto run = [&] {
            hr = RunWithSimpleWaitDialog(nullptr, 0, 0, L"Title", L"Working", Task, &args);
            endedBeforeReturn = args.ended;
        };
        if (fromWorker)
            OnWorker(run);
        else
            run();
        EXPECT_EQ(hr, S_OK) << fromWorker;
        EXPECT_TRUE(endedBeforeReturn) << fromWorker;
        EXPECT_TRUE(guiThread) << fromWorker;
        EXPECT_EQ(title, "Title");
        EXPECT_EQ(text, "Working");
    }
}

TEST_F(DialogsTest, TaskWaitWithoutCancelShowsNoCancelOrCloseButton) {
    TaskArgs args;
    bool cancelVisible = true;
    Qt::WindowFlags flags;
    ModalResponder responder([&](QWidget* modal) {
        cancelVisible = modal->findChild<QDialogButtonBox*>("CancelButton")->isVisible();
        flags = modal->windowFlags();
        modal->close(); // the window manager's close, which must not end the wait
        QTimer::singleShot(100, [&args] { args.release = true; });
    });
    args.answer = E_DENIED;
    EXPECT_EQ(
        RunWithSimpleWaitDialog(nullptr, 0, kSimpleWaitNotCancellable, L"T", L"x", Task, &args),
        E_DENIED);
    EXPECT_FALSE(cancelVisible);
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
}

TEST_F(DialogsTest, TaskWaitSleepsInsteadOfSpinning) {
    TaskArgs args;
    args.release = true;
    args.sleepMs = 1000;
    timespec before{}, after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    EXPECT_EQ(RunWithSimpleWaitDialog(nullptr, 0, 0, L"T", L"x", Task, &args), S_OK);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const double cpu = (after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_LT(cpu, 0.5) << "the wait used " << cpu << " s of processor time in 1 s";
}

TEST(SimpleWaitFormTest, FormWithoutCancelButtonFailsWithoutRunningTheTask) {
    EnsureApp();
    widgetstest::ResourceFolder folder;
    folder.put("ui/SimpleWait.ui", std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>SimpleWait</class><widget class="QWidget" name="SimpleWait">
<layout class="QVBoxLayout" name="l"><item><widget class="QLabel" name="TextLabel"/></item>
<item><widget class="QWidget" name="IconWidget" native="true"/></item></layout></widget></ui>)"));
    TaskArgs args;
    args.release = true;
    EXPECT_EQ(RunWithSimpleWaitDialog(nullptr, 0, 0, L"T", L"x", Task, &args),
              E_QT_OBJECT_NOT_FOUND);
    EXPECT_FALSE(args.ended);
}

// The worker paths once more on a real X server: this program runs again under
// Xvfb with Qt's X11 platform and its plain (non-desktop) dialogs.
TEST(DialogsUnderXvfb, WorkerDialogsOnARealXServer) {
#if defined(VYN_TEST_TSAN)
    GTEST_SKIP() << "Qt's X11 plug-in hands events over in libxcb, which ThreadSanitizer "
                    "cannot follow; the offscreen runs cover the threads";
#endif
    if (qEnvironmentVariableIsSet("VYN_TEST_QPA"))
        GTEST_SKIP() << "this is the run under Xvfb";
    vyntest::XvfbServer server;
    std::string why;
    if (!server.Start(vyntest::XvfbServer::Options(), &why))
        GTEST_SKIP() << why;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    vyntest::ScopedEnv env;
    env.Set("DISPLAY", server.display().c_str());
    env.Set("VYN_TEST_QPA", "xcb");
    env.Set("QT_QPA_PLATFORMTHEME", "generic");
    const vyntest::ProcessResult run = vyntest::RunProgram(
        {self, "--gtest_filter=DialogsTest.WorkerBlocks*:DialogsTest.ErrorBox*:"
               "DialogsTest.Cancelled*:FileDialogTest.Open*:FileDialogTest.Several*:"
               "WaitDialogTest.*"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ]"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
}

} // namespace
