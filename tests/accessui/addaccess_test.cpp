// The add-access dialog and its password tab on Qt's offscreen platform:
// the tabs the options ask for, the password rules at OK (login, pair,
// strength, in that order), the strength and confirmation pads, the fields
// emptied after every attempt that reached the callback, and whole modal runs
// answered by a responder, with the callbacks counted by a test double.
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accessui/AddAccessDialog.h"
#include "accessui/CertificateTable.h"
#include "accessui/PanelCertificate.h"
#include "accessui/PanelLdap.h"
#include "accessui/PanelPassword.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/accessui/addaccess_fixture.h"
#include "tests/support/accessibility.h"
#include "tests/support/certs.h"
#include "widgets/QtUIHelpers.h"

namespace {

using addaccesstest::AddAccessTest;
using addaccesstest::Boxes;
using addaccesstest::Callbacks;
using addaccesstest::Text;
using addaccesstest::ThePki;

// Passwords of each strength under the fixture's rules (six different
// characters wanted, ten points off for each one missing).
const char kWeak[] = "aa";
const char kMedium[] = "abc";
const char kStrong[] = "Tr0ub4dor&3-Horse";

// The colour of a pad, told by comparing its image with the three pads.
std::string PadColour(QWidget* pad) {
    const QImage shown = pad->palette().brush(pad->backgroundRole()).texture().toImage();
    const std::pair<const char*, QColor> colours[] = {
        {"red", QColor(255, 0, 0)}, {"orange", QColor(255, 128, 0)}, {"green", QColor(0, 255, 0)}};
    for (const auto& c : colours) {
        QWidget reference;
        PaintStrengthPad(c.second, &reference);
        if (reference.palette().brush(reference.backgroundRole()).texture().toImage() == shown)
            return c.first;
    }
    return "none";
}

template <class T> T* Child(QWidget* parent, const char* name) {
    T* child = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

QStringList TabTitles(QWidget* dialog) {
    QStringList titles;
    auto* tabs = Child<QTabWidget>(dialog, "tabWidget");
    for (int i = 0; tabs != nullptr && i < tabs->count(); ++i)
        titles << tabs->tabText(i);
    return titles;
}

class AddAccessDialogTest : public AddAccessTest {};

// The tabs follow the options, in the order password, certificates,
// directory; the browse button only when files are allowed. With no tab OK
// answers E_UNEXPECTED and the dialog stays open.
TEST_F(AddAccessDialogTest, TabsFollowTheOptions) {
    struct Case {
        bool password, files, store, directory;
        QStringList tabs;
    };
    const QString password = Text(0x60053), certificates = Text(0x60059), directory = Text(0x6005B);
    const Case cases[] = {
        {true, true, true, true, {password, certificates, directory}},
        {true, false, false, false, {password}},
        {false, true, false, false, {certificates}},
        {false, false, true, false, {certificates}},
        {false, false, false, true, {directory}},
        {true, false, true, true, {password, certificates, directory}},
        {false, false, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.password << c.files << c.store << c.directory);
        AddAccessOptions options = Options(c.password, c.files, c.store, c.directory);
        Callbacks callbacks;
        AddAccessRequest request = callbacks.Request(&options);
        CAddAccessDialog dialog;
        ASSERT_EQ(dialog.Init(&request), S_OK);
        EXPECT_EQ(TabTitles(&dialog), c.tabs);
        EXPECT_EQ(dialog.passwordPanel() != nullptr, c.password);
        EXPECT_EQ(dialog.certificatePanel() != nullptr, c.files || c.store);
        EXPECT_EQ(dialog.directoryPanel() != nullptr, c.directory);
        if (dialog.certificatePanel() != nullptr) {
            EXPECT_EQ(!Child<QToolButton>(dialog.certificatePanel(), "BrowseCertTB")->isHidden(),
                      c.files);
        }
        if (c.tabs.isEmpty()) {
            EXPECT_EQ(dialog.AddFromCurrentTab(), E_UNEXPECTED);
            auto* buttons = Child<QDialogButtonBox>(&dialog, "ButtonBox");
            dialog._on_ButtonBox_clicked(buttons->button(QDialogButtonBox::Ok));
            EXPECT_EQ(dialog.result(), QDialog::Rejected);
            EXPECT_EQ(callbacks.calls(), 0);
        }
    }
}

// Title, header and buttons come from the options; the header's argument (a
// file name the user chose) is shown as plain text.
TEST_F(AddAccessDialogTest, TitleHeaderAndButtons) {
    AddAccessOptions options = Options(true, false, false, false);
    options.headerArgument = const_cast<WCHAR*>(L"<b>team & co</b>.kaf");
    Callbacks callbacks;
    AddAccessRequest request = callbacks.Request(&options);
    CAddAccessDialog dialog;
    ASSERT_EQ(dialog.Init(&request), S_OK);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Accesses of the file"));
    auto* header = Child<QLabel>(&dialog, "HeaderLabel");
    EXPECT_EQ(header->textFormat(), Qt::PlainText);
    EXPECT_EQ(header->text(),
              Text(0x6004C).replace(QStringLiteral("%ls"), QStringLiteral("<b>team & co</b>.kaf")));
    auto* buttons = Child<QDialogButtonBox>(&dialog, "ButtonBox");
    EXPECT_EQ(buttons->button(QDialogButtonBox::Ok)->text(), Text(0x6004D));
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), Text(0x6004E));
    EXPECT_EQ(Child<QLabel>(dialog.passwordPanel(), "LoginLabel")->text(), Text(0x60054));
    EXPECT_EQ(Child<QLabel>(dialog.passwordPanel(), "Password1Label")->text(), Text(0x60055));
    EXPECT_EQ(Child<QLabel>(dialog.passwordPanel(), "Password2Label")->text(), Text(0x60056));
    EXPECT_FALSE(Child<QLabel>(dialog.passwordPanel(), "InformativeLabel")->text().isEmpty());
}

// Every field of the three tabs is named for a screen reader by the label
// beside it (the certificate table by the text above it, the directory's
// results table, which has none, by what it lists), and is reached from the
// dialog by a walk down its accessible children.
TEST_F(AddAccessDialogTest, FieldsAreNamedByTheirLabelsForScreenReaders) {
    AddAccessOptions options = Options(true, true, false, true);
    Callbacks callbacks;
    AddAccessRequest request = callbacks.Request(&options);
    CAddAccessDialog dialog;
    ASSERT_EQ(dialog.Init(&request), S_OK);
    ASSERT_NE(dialog.passwordPanel(), nullptr);
    ASSERT_NE(dialog.certificatePanel(), nullptr);
    ASSERT_NE(dialog.directoryPanel(), nullptr);
    const struct {
        QWidget* panel;
        const char* field;
        uint32_t textId;
    } fields[] = {
        {dialog.passwordPanel(), "LoginLE", 0x60054},
        {dialog.passwordPanel(), "PasswordLE1", 0x60055},
        {dialog.passwordPanel(), "PasswordLE2", 0x60056},
        {dialog.directoryPanel(), "DirectoryCB", kTextLdapDirectoryLabel},
        {dialog.directoryPanel(), "NameLE", kTextLdapNameLabel},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.field);
        QWidget* field = Child<QWidget>(f.panel, f.field);
        ASSERT_NE(field, nullptr);
        ASSERT_FALSE(Text(f.textId).isEmpty());
        EXPECT_EQ(vyntest::AccessibleName(field), Text(f.textId).toStdString());
        EXPECT_TRUE(vyntest::AccessiblyReached(field, &dialog));
    }
    const std::pair<QWidget*, uint32_t> tables[] = {
        {dialog.certificatePanel(), 0x6005C}, {dialog.directoryPanel(), kTextLdapResultsName}};
    for (const auto& t : tables) {
        auto* table = t.first->findChild<CCertificateTableWidget*>();
        ASSERT_NE(table, nullptr);
        ASSERT_FALSE(Text(t.second).isEmpty());
        EXPECT_EQ(vyntest::AccessibleName(table), Text(t.second).toStdString());
        EXPECT_TRUE(vyntest::AccessiblyReached(table, &dialog));
    }
}

// Shown, tab after tab: every field, button and table a screen reader finds
// has a name (the certificate tab's browse button among them), and no
// description is read as markup.
TEST_F(AddAccessDialogTest, EveryShownFieldOfEachTabIsNamed) {
    AddAccessOptions options = Options(true, true, true, true);
    Callbacks callbacks;
    AddAccessRequest request = callbacks.Request(&options);
    CAddAccessDialog dialog;
    ASSERT_EQ(dialog.Init(&request), S_OK);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto* tabs = Child<QTabWidget>(&dialog, "tabWidget");
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 3);
    for (int i = 0; i < tabs->count(); ++i) {
        SCOPED_TRACE(tabs->tabText(i).toStdString());
        tabs->setCurrentIndex(i);
        EXPECT_EQ(vyntest::UnreadableWidgets(&dialog), std::vector<std::string>{});
    }
    dialog.reject();
}

// ---- The password tab ----

class PasswordPanelTest : public AddAccessTest {
protected:
    void SetUp() override {
        AddAccessTest::SetUp();
        if (HasFatalFailure())
            return;
        options_ = Options(true, false, false, false);
        panel_ = std::make_unique<CPanelPassword>();
        ASSERT_EQ(panel_->Init(&options_), S_OK);
    }
    void TearDown() override {
        panel_.reset();
        AddAccessTest::TearDown();
    }
    QLineEdit* Edit(const char* name) { return Child<QLineEdit>(panel_.get(), name); }
    void Type(const char* login, const char* password, const char* confirmation) {
        Edit("LoginLE")->setText(QString::fromUtf8(login));
        Edit("PasswordLE1")->setText(QString::fromUtf8(password));
        Edit("PasswordLE2")->setText(QString::fromUtf8(confirmation));
    }

    AddAccessOptions options_ = {};
    std::unique_ptr<CPanelPassword> panel_;
};

// The checks at OK, in order: a login, then the pair, then the strength; a
// refused input stays as typed, and everything that reached the callback
// leaves empty fields whatever the callback answered.
TEST_F(PasswordPanelTest, RulesAtOk) {
    const std::pair<QString, QString> loginMissing = {Text(0x600FE), Text(0x600FF)};
    const std::pair<QString, QString> differ = {Text(0x9001F), Text(0x90020)};
    const std::pair<QString, QString> weak = {Text(0x9001D), Text(0x9001E)};
    const std::pair<QString, QString> exists = {Text(0x6004F), Text(0x60066)};
    struct Case {
        const char* login;
        const char* password;
        const char* confirmation;
        HRESULT result;
        BOOL added;
        std::vector<std::pair<QString, QString>> boxes;
        std::vector<std::string> handed;
    };
    const Case cases[] = {
        // An empty login is refused before the passwords are looked at.
        {"", "", "x", E_INVALID_DATA, FALSE, {loginMissing}, {}},
        {"", kStrong, kStrong, E_INVALID_DATA, FALSE, {loginMissing}, {}},
        // An empty pair differs; it is never "too weak".
        {"carol", "", "", E_INVALID_DATA, FALSE, {differ}, {}},
        {"carol", kStrong, "Tr0ub", E_INVALID_DATA, FALSE, {differ}, {}},
        {"carol", kStrong, "Tr0ub4dor&3-Horse!", E_INVALID_DATA, FALSE, {differ}, {}},
        {"carol", kWeak, kWeak, E_INVALID_DATA, FALSE, {weak}, {}},
        {"carol", kMedium, kMedium, E_INVALID_DATA, FALSE, {weak}, {}},
        {"carol", kStrong, kStrong, S_OK, TRUE, {}, {std::string("carol:") + kStrong}},
        {"dave", kStrong, kStrong, S_OK, FALSE, {exists}, {std::string("dave:") + kStrong}},
        {"erin", kStrong, kStrong, E_DENIED, FALSE, {}, {std::string("erin:") + kStrong}},
        {"Zoë", kStrong, kStrong, S_OK, TRUE, {}, {std::string("Zoë:") + kStrong}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.login << " / " << c.password << " / " << c.confirmation);
        Callbacks callbacks;
        callbacks.answers = {{"dave", 1}, {"erin", E_DENIED}};
        AddAccessRequest request = callbacks.Request(&options_);
        Type(c.login, c.password, c.confirmation);
        Boxes boxes;
        BOOL added = 7;
        EXPECT_EQ(panel_->AddAccess(request.onAddPassword, &callbacks, &added), c.result);
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(boxes.seen, c.boxes);
        EXPECT_EQ(callbacks.passwords, c.handed);
        const bool reached = !c.handed.empty();
        EXPECT_EQ(Edit("LoginLE")->text().isEmpty(), reached || c.login[0] == 0);
        EXPECT_EQ(Edit("PasswordLE1")->text().isEmpty(), reached || c.password[0] == 0);
        EXPECT_EQ(Edit("PasswordLE2")->text().isEmpty(), reached || c.confirmation[0] == 0);
    }
    // The fields start again from fresh state: the next entry works.
    Callbacks callbacks;
    AddAccessRequest request = callbacks.Request(&options_);
    Type("frank", kStrong, kStrong);
    Boxes boxes;
    EXPECT_EQ(panel_->AddAccess(request.onAddPassword, &callbacks, nullptr), S_OK);
    EXPECT_EQ(callbacks.passwords, std::vector<std::string>{std::string("frank:") + kStrong});
}

// The pads while typing: strength red, orange, green by level; the
// confirmation orange while it is a beginning of the password, green when
// equal, red when it differs or is longer.
TEST_F(PasswordPanelTest, PadsFollowTheTyping) {
    QWidget* pad1 = Child<QWidget>(panel_.get(), "Pad1Label");
    QWidget* pad2 = Child<QWidget>(panel_.get(), "Pad2Label");
    EXPECT_EQ(PadColour(pad1), "red");
    EXPECT_EQ(PadColour(pad2), "red");
    const std::pair<const char*, const char*> strengths[] = {
        {kWeak, "red"}, {kMedium, "orange"}, {kStrong, "green"}};
    for (const auto& [password, colour] : strengths) {
        Edit("PasswordLE1")->setText(QString::fromLatin1(password));
        EXPECT_EQ(PadColour(pad1), colour) << password;
    }
    Edit("PasswordLE1")->setText(QStringLiteral("Abc-12"));
    Edit("PasswordLE2")->clear();
    std::vector<std::string> lights;
    for (const char* letter : {"A", "b", "c", "-", "1", "2", "3"}) {
        QTest::keyClicks(Edit("PasswordLE2"), QString::fromLatin1(letter));
        lights.push_back(PadColour(pad2));
    }
    EXPECT_EQ(lights, (std::vector<std::string>{"orange", "orange", "orange", "orange", "orange",
                                                "green", "red"}));
    Edit("PasswordLE2")->setText(QStringLiteral("Abx"));
    EXPECT_EQ(PadColour(pad2), "red");
}

// ---- Whole modal runs ----

// What the user does in the dialog when it comes up; message boxes are
// answered with OK and collected.
struct DialogScript {
    std::function<void(CAddAccessDialog*)> act;
    std::set<CAddAccessDialog*> shown;
};

HRESULT RunDialog(AddAccessRequest* request, DialogScript* script, Boxes** boxesOut,
                  std::unique_ptr<Boxes>* holder) {
    *holder = std::make_unique<Boxes>([script](QWidget* modal) {
        auto* dialog = qobject_cast<CAddAccessDialog*>(modal);
        if (dialog == nullptr)
            return;
        // The responder answers a window again while it stays up: act once.
        if (!script->shown.insert(dialog).second)
            return;
        QTimer::singleShot(0, dialog, [script, dialog] { script->act(dialog); });
    });
    *boxesOut = holder->get();
    return ExecAddAccessDialog(nullptr, request);
}

void ClickOk(QDialog* dialog) {
    Child<QDialogButtonBox>(dialog, "ButtonBox")->button(QDialogButtonBox::Ok)->click();
}

void ClickCancel(QDialog* dialog) {
    Child<QDialogButtonBox>(dialog, "ButtonBox")->button(QDialogButtonBox::Cancel)->click();
}

void SelectTab(CAddAccessDialog* dialog, QWidget* page) {
    Child<QTabWidget>(dialog, "tabWidget")->setCurrentWidget(page);
}

// OK on each tab and Cancel, as the owner sees them: the result, the
// callbacks reached, the boxes shown, and whether the dialog closed at the
// first OK.
TEST_F(AddAccessDialogTest, ModalRuns) {
    const QString caption = Text(0x6004F);
    struct Case {
        const char* what;
        std::function<void(CAddAccessDialog*)> act;
        HRESULT result;
        std::vector<std::string> passwords, certificates;
        std::vector<std::pair<QString, QString>> boxes;
    };
    auto typePassword = [](CAddAccessDialog* dialog, const char* login, const char* password) {
        QWidget* panel = dialog->passwordPanel();
        SelectTab(dialog, panel);
        Child<QLineEdit>(panel, "LoginLE")->setText(QString::fromUtf8(login));
        Child<QLineEdit>(panel, "PasswordLE1")->setText(QString::fromLatin1(password));
        Child<QLineEdit>(panel, "PasswordLE2")->setText(QString::fromLatin1(password));
    };
    // Three checked certificates of which two already exist (Alice, Carol).
    auto checkThree = [](CAddAccessDialog* dialog) {
        CPanelCertificate* panel = dialog->certificatePanel();
        SelectTab(dialog, panel);
        panel->AddFiles({QString::fromStdString(ThePki().file("alice-sub.p7b")),
                         QString::fromStdString(ThePki().pki.pem("bob")),
                         QString::fromStdString(ThePki().pki.pem("carol"))});
        panel->table()->_checkAll();
    };
    // A self-signed certificate made by openssl: trust cannot be established
    // for it, so OK lists it with the reason its row gives.
    ASSERT_FALSE(vyntest::MakeSelfSignedCertificate(dir_, "selina", "/CN=Selina",
                                                    {"-addext", "keyUsage=keyEncipherment",
                                                     "-addext", "basicConstraints=CA:FALSE"})
                     .empty());
    const std::string selfSigned = dir_.file("selina.der");
    QString noneUsable;
    {
        CPanelCertificate probe;
        AddAccessOptions options = Options(true, true, false, true);
        ASSERT_EQ(probe.Init(&options), S_OK);
        ASSERT_EQ(probe.AddFile(QString::fromStdString(selfSigned)), S_OK);
        const CertificateRow* row =
            probe.table()->Model()->GetRow(probe.table()->Model()->index(0, 0));
        ASSERT_EQ(row->state, kCertRowError);
        const std::wstring line =
            (QStringLiteral("Selina: ") + CertificateRefusalReason(row)).toStdWString();
        WCHAR* text = FormatCatalogString(0x602FA, line.c_str());
        noneUsable = QString::fromWCharArray(text);
        FreeCatalogString(text);
    }
    WCHAR* two = FormatCatalogString(0x60068, 2u);
    const QString twoExist = QString::fromWCharArray(two);
    FreeCatalogString(two);
    const Case cases[] = {
        {"a new password access",
         [&](CAddAccessDialog* d) {
             typePassword(d, "carol", kStrong);
             ClickOk(d);
         },
         S_OK,
         {std::string("carol:") + kStrong},
         {},
         {}},
        {"a login that exists closes with its box",
         [&](CAddAccessDialog* d) {
             typePassword(d, "dave", kStrong);
             ClickOk(d);
         },
         S_OK,
         {std::string("dave:") + kStrong},
         {},
         {{caption, Text(0x60066)}}},
        {"a weak password keeps the dialog open",
         [&](CAddAccessDialog* d) {
             typePassword(d, "carol", kMedium);
             ClickOk(d);
             EXPECT_TRUE(d->isVisible());
             EXPECT_EQ(Child<QLineEdit>(d->passwordPanel(), "LoginLE")->text(), "carol");
             ClickCancel(d);
         },
         E_CANCEL,
         {},
         {},
         {{Text(0x9001D), Text(0x9001E)}}},
        {"a failing callback keeps the dialog open",
         [&](CAddAccessDialog* d) {
             typePassword(d, "erin", kStrong);
             ClickOk(d);
             EXPECT_TRUE(d->isVisible());
             d->reject();
         },
         E_CANCEL,
         {std::string("erin:") + kStrong},
         {},
         {}},
        {"three certificates, two exist",
         [&](CAddAccessDialog* d) {
             checkThree(d);
             ClickOk(d);
         },
         S_OK,
         {},
         {"Alice", "Bob", "Carol"},
         {{caption, twoExist}}},
        {"no certificate checked keeps the dialog open and says so",
         [&](CAddAccessDialog* d) {
             SelectTab(d, d->certificatePanel());
             ClickOk(d);
             EXPECT_TRUE(d->isVisible());
             ClickCancel(d);
         },
         E_CANCEL,
         {},
         {},
         {{Text(0x60072), Text(0x60073)}}},
        {"only a self-signed certificate: OK names it and why",
         [&](CAddAccessDialog* d) {
             CPanelCertificate* panel = d->certificatePanel();
             SelectTab(d, panel);
             ASSERT_EQ(panel->AddFile(QString::fromStdString(selfSigned)), S_OK);
             panel->table()->_checkAll();
             ClickOk(d);
             EXPECT_TRUE(d->isVisible());
             ClickCancel(d);
         },
         E_CANCEL,
         {},
         {},
         {{Text(0x602F8), noneUsable}}},
        {"no directory row checked keeps the dialog open",
         [&](CAddAccessDialog* d) {
             SelectTab(d, d->directoryPanel());
             ClickOk(d);
             EXPECT_TRUE(d->isVisible());
             ClickCancel(d);
         },
         E_CANCEL,
         {},
         {},
         {{Text(0x60072), Text(0x60073)}}},
        {"cancel", [&](CAddAccessDialog* d) { ClickCancel(d); }, E_CANCEL, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AddAccessOptions options = Options(true, true, false, true);
        Callbacks callbacks;
        callbacks.answers = {{"dave", 1}, {"erin", E_DENIED}, {"Alice", 1}, {"Carol", 1}};
        AddAccessRequest request = callbacks.Request(&options);
        DialogScript script;
        script.act = c.act;
        Boxes* boxes = nullptr;
        std::unique_ptr<Boxes> holder;
        EXPECT_EQ(RunDialog(&request, &script, &boxes, &holder), c.result);
        EXPECT_EQ(script.shown.size(), 1u);
        EXPECT_EQ(callbacks.passwords, c.passwords);
        EXPECT_EQ(callbacks.certificates, c.certificates);
        EXPECT_EQ(boxes->seen, c.boxes);
    }
}

} // namespace
