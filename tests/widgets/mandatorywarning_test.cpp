// The mandatory-access warning dialog on the offscreen platform, asked from a
// worker thread and answered by a modal responder on the GUI thread: which
// tables and rows it shows, the digests of certificates made by openssl and
// of a saved access file against sha256sum and sha512sum, Yes, No and
// closing, and the question through the personal-access layer's registration.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include <string>
#include <vector>

#include "access/accessfile.h"
#include "access/ctlobject.h"
#include "access/wrapping.h"
#include "access/wrappings.h"
#include "config/settings.h"
#include "personal/MandatoryWarning.h"
#include "runtime/catalogue.h"
#include "runtime/comroot.h"
#include "runtime/interfaces.h"
#include "runtime/status.h"
#include "tests/access/access_fixtures.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/modal_responder.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"
#include "widgets/MandatoryWrnDlg.h"

namespace {

using vyntest::ModalResponder;

// "Digest: AB CD ..." from a sha*sum line.
QString DigestRow(const std::string& tool, const std::string& path) {
    const std::string line = vyntest::RunProgram({tool, path}).output;
    QString pairs;
    for (size_t i = 0; i + 1 < line.find(' '); i += 2)
        pairs += (pairs.isEmpty() ? "" : " ") + QString::fromStdString(line.substr(i, 2)).toUpper();
    WCHAR* text = FormatCatalogString(0x6009A, pairs.toStdWString().c_str());
    const QString row = QString::fromWCharArray(text);
    FreeCatalogString(text);
    return row;
}

QString Text(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

// What the dialog showed.
struct Shown {
    bool beforeVisible = false, afterVisible = false;
    std::vector<std::vector<QString>> before, after; // cells of each row
    std::vector<bool> afterLinks;                    // blue and underlined first cells
    bool onGuiThread = false;
};

std::vector<std::vector<QString>> Cells(QTableWidget* table, std::vector<bool>* links = nullptr) {
    std::vector<std::vector<QString>> rows;
    for (int row = 0; row < table->rowCount(); ++row) {
        std::vector<QString> cells;
        for (int column = 0; column < 2; ++column)
            cells.push_back(table->item(row, column) ? table->item(row, column)->text() : "");
        rows.push_back(cells);
        if (links != nullptr) {
            QTableWidgetItem* first = table->item(row, 0);
            links->push_back(first != nullptr && first->font().underline() &&
                             first->foreground().color() == QColor(Qt::blue));
        }
    }
    return rows;
}

class MandatoryWarningTest : public widgetstest::GuiTest {
protected:
    void SetUp() override {
        widgetstest::GuiTest::SetUp();
        if (!vyntest::HaveProgram("openssl") || !vyntest::HaveProgram("sha256sum"))
            GTEST_SKIP() << "openssl or coreutils missing (scripts/install-deps installs them)";
        ASSERT_EQ(settings_.Unfix(kSettingHashAlgorithm), S_OK);
        ASSERT_EQ(CreateWrappings(before_.out()), S_OK);
        ASSERT_EQ(CreateWrappings(after_.out()), S_OK);
        for (const char* name : {"alice", "bob"})
            ASSERT_FALSE(vyntest::MakeSelfSignedCertificate(dir_, name, "/CN=x").empty());
    }
    void TearDown() override {
        RegisterMandatoryWarning(nullptr);
        RegisterCertificatePropertiesDialog(nullptr);
    }

    void AddCertificate(iCtlWrappings* to, const std::string& name, uint32_t flags) {
        ComRef<iCtlWrapping> wrapping;
        ASSERT_EQ(to->CreateWrapping(kWrappingKindCertificate, wrapping.out()), S_OK);
        ComRef<iCtlWrappingRSA> rsa;
        ASSERT_EQ(
            wrapping->QueryInterface(IID_iCtlWrappingRSA, reinterpret_cast<void**>(rsa.out())),
            S_OK);
        const vyntest::Bytes der = vyntest::ReadFileBytes(dir_.file(name + ".der"));
        RsaWrappingInfo info = {};
        info.label = CountedStringDup(QString::fromStdString(name).toStdWString().c_str());
        info.id = accesstest::IdOf(static_cast<uint32_t>(name.size() + flags));
        info.flags = flags;
        info.certificate = CountedStringAllocBytes(der.data(), der.size());
        ASSERT_EQ(rsa->SetInfo(&info), S_OK);
        CountedStringFree(info.label);
        CountedStringFree(info.certificate);
        ASSERT_EQ(to->Add(wrapping.p), S_OK);
    }
    // An indirect access to a saved access file, attached to it.
    void AddAccessFile(iCtlWrappings* to) {
        ComRef<iAccessFile> file(accesstest::NewSavableAccessFile(L"Admins", accesstest::IdOf(5)));
        ASSERT_EQ(file->SaveToPath(widgetstest::Wide(dir_.file("admins.kaf")).c_str()), S_OK);
        ComRef<iCtlWrapping> wrapping(
            accesstest::MakeIndirectWrapping(L"admins.kaf", accesstest::IdOf(5), 4));
        ComRef<iCtlObject> object;
        ASSERT_EQ(wrapping->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(object.out())),
                  S_OK);
        object->SetItem(1, file.p);
        ASSERT_EQ(to->Add(wrapping.p), S_OK);
    }

    // Runs the question on a worker; the responder reads the dialog and
    // presses `button` (NoButton: closes the window).
    HRESULT AskFromWorker(QDialogButtonBox::StandardButton button, Shown* shown,
                          bool throughPersonal = false) {
        ModalResponder responder([&](QWidget* modal) {
            shown->onGuiThread = modal->thread() == QApplication::instance()->thread();
            auto* before = modal->findChild<QTableWidget*>("BeforeTableWidget");
            auto* after = modal->findChild<QTableWidget*>("AfterTableWidget");
            ASSERT_NE(before, nullptr);
            ASSERT_NE(after, nullptr);
            shown->beforeVisible = before->isVisible();
            shown->afterVisible = after->isVisible();
            EXPECT_EQ(modal->findChild<QLabel*>("BeforeLabel")->isVisible(), before->isVisible());
            EXPECT_EQ(modal->findChild<QLabel*>("AfterLabel")->isVisible(), after->isVisible());
            shown->before = Cells(before);
            shown->after = Cells(after, &shown->afterLinks);
            if (button == QDialogButtonBox::NoButton)
                modal->close();
            else
                modal->findChild<QDialogButtonBox*>("ButtonBox")->button(button)->click();
        });
        HRESULT hr = E_FAIL;
        widgetstest::OnWorker([&] {
            hr = throughPersonal ? ShowMandatoryWarning(before_.p, after_.p)
                                 : ShowMandatoryWarningDialog(before_.p, after_.p);
        });
        seen_ = responder.seen();
        return hr;
    }

    vyntest::TempDir dir_;
    widgetstest::CatalogueOver catalogue_{VYN_SOURCE_DIR "/resources"};
    vyntest::ScopedSettingsOverride settings_;
    ComRef<iCtlWrappings> before_, after_;
    int seen_ = 0;
};

// Two certificates added to a file without mandatory accesses: only the after
// table, blue underlined rows with the certificates' digests in the hash the
// settings name, the administrator and helpdesk notes under their rows; Yes
// lets the change go ahead.
TEST_F(MandatoryWarningTest, AddedCertificatesAndYes) {
    const struct {
        uint32_t hashAlgorithm;
        const char* tool;
    } cases[] = {{3, "sha256sum"}, {4, "sha512sum"}};
    AddCertificate(after_.p, "alice", 6);
    AddCertificate(after_.p, "bob", 0x44);
    AddCertificate(after_.p, "bob", 0); // not mandatory: no row
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        settings_.SetDword(kSettingHashAlgorithm, c.hashAlgorithm);
        Shown shown;
        EXPECT_EQ(AskFromWorker(QDialogButtonBox::Yes, &shown), S_OK);
        EXPECT_TRUE(shown.onGuiThread);
        EXPECT_FALSE(shown.beforeVisible);
        EXPECT_TRUE(shown.afterVisible);
        const std::vector<std::vector<QString>> expected = {
            {"alice", DigestRow(c.tool, dir_.file("alice.der"))},
            {"", Text(0x6009D)},
            {"bob", DigestRow(c.tool, dir_.file("bob.der"))},
            {"", Text(0x6009E)},
        };
        EXPECT_EQ(shown.after, expected);
        EXPECT_EQ(shown.afterLinks, (std::vector<bool>{true, false, true, false}));
    }
}

// A change that removes the only mandatory access (an access file): both
// tables, the after table with the single "none" row; No and closing the
// window both refuse.
TEST_F(MandatoryWarningTest, RemovedAccessFileAndNoOrClose) {
    AddAccessFile(before_.p);
    for (QDialogButtonBox::StandardButton button :
         {QDialogButtonBox::No, QDialogButtonBox::NoButton}) {
        Shown shown;
        EXPECT_EQ(AskFromWorker(button, &shown), E_CANCEL);
        EXPECT_TRUE(shown.beforeVisible);
        EXPECT_TRUE(shown.afterVisible);
        EXPECT_EQ(shown.before,
                  (std::vector<std::vector<QString>>{
                      {"admins.kaf", DigestRow("sha256sum", dir_.file("admins.kaf"))}}));
        EXPECT_EQ(shown.after, (std::vector<std::vector<QString>>{{Text(0x6009C), ""}}));
    }
}

// Nothing mandatory on either side: no dialog, a failure. Without a
// registered dialog the personal-access layer never hears Yes; with it, the
// question reaches the dialog on the GUI thread.
TEST_F(MandatoryWarningTest, NothingToShowAndTheRegistration) {
    Shown shown;
    EXPECT_EQ(AskFromWorker(QDialogButtonBox::Yes, &shown), E_UNEXPECTED);
    EXPECT_EQ(seen_, 0);

    AddCertificate(after_.p, "alice", 4);
    EXPECT_EQ(AskFromWorker(QDialogButtonBox::Yes, &shown, true), E_NOTIMPL);
    EXPECT_EQ(seen_, 0);
    RegisterMandatoryWarningDialog();
    EXPECT_EQ(AskFromWorker(QDialogButtonBox::Yes, &shown, true), S_OK);
    EXPECT_EQ(seen_, 1);
    EXPECT_TRUE(shown.onGuiThread);
    EXPECT_EQ(AskFromWorker(QDialogButtonBox::No, &shown, true), E_CANCEL);
}

// A click on a certificate's name shows that certificate; a click on an
// access file's name or on a digest does nothing. The pointing hand appears
// over certificate names only.
TEST_F(MandatoryWarningTest, CertificateRowsAreLinks) {
    static std::vector<vyntest::Bytes> shownCertificates;
    shownCertificates.clear();
    RegisterCertificatePropertiesDialog([](QWidget*, CountedString der) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(der);
        shownCertificates.emplace_back(bytes, bytes + CountedStringByteLen(der));
        return S_OK;
    });
    AddAccessFile(before_.p);
    AddCertificate(after_.p, "alice", 4);
    const MandatoryWarningContext context = {before_.p, after_.p, nullptr, FALSE, FALSE, nullptr};
    VQUI_CMandatoryWrnDlg dialog;
    ASSERT_EQ(dialog.Init(&context), S_OK);
    auto* before = dialog.dialog()->findChild<QTableWidget*>("BeforeTableWidget");
    auto* after = dialog.dialog()->findChild<QTableWidget*>("AfterTableWidget");
    emit before->itemClicked(before->item(0, 0));
    emit after->itemClicked(after->item(0, 1));
    EXPECT_TRUE(shownCertificates.empty());
    emit after->itemClicked(after->item(0, 0));
    ASSERT_EQ(shownCertificates.size(), 1u);
    EXPECT_EQ(shownCertificates[0], vyntest::ReadFileBytes(dir_.file("alice.der")));

    emit after->cellEntered(0, 0);
    EXPECT_EQ(after->cursor().shape(), Qt::PointingHandCursor);
    emit after->cellEntered(0, 1);
    EXPECT_EQ(after->cursor().shape(), Qt::ArrowCursor);
    emit before->cellEntered(0, 0);
    EXPECT_EQ(before->cursor().shape(), Qt::ArrowCursor);
}

} // namespace
