/*
 * Builds and runs the about dialog. SetupAboutDialog loads the form into a CAbout2Dlg and looks up
 * every named child it needs. It then fills in the title, product name, version, build, edition
 * and a clickable web link, returning at the first failure, so the dialog keeps whatever was
 * filled up to that point. ShowAboutDialog creates the dialog and runs the set-up whatever it
 * returns. It then centres, shows and reparents the dialog, runs its loop and deletes it. A click
 * on the link reaches _OnUrlClicked, which finds the label again by its object name and opens its
 * text.
 */
#include "widgets/About2Dlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QUrl>

#include <cstdlib>
#include <new>

#include "config/product.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/VQClickableLabel.h"
#include "widgets/internal/UiHelpersInternal.h"

const char kProductWebAddress[] = "https://vyn.tolva.eu/";

namespace {

constexpr uint32_t kTextTitle = 0x60183;
constexpr uint32_t kTextInstalledProducts = 0x60184;
constexpr uint32_t kTextBuild = 0x60187;
constexpr int kResIconProduct = 14;
constexpr uint32_t kMinimumWidth = 500;
constexpr uint32_t kVersionModeShort = kVersionMajor | kVersionMinor; // mode 3
constexpr uint32_t kVersionModeYear = kVersionYear;                   // mode 8

// Owns one buffer from the C-style text helpers and frees it on every return path. Copying is
// deleted so the buffer is never freed twice; free of a null pointer does nothing.
struct Heap {
    WCHAR* p = nullptr;
    Heap() = default;
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;
    ~Heap() { free(p); }
};

// A null buffer becomes a null QString instead of being handed to fromWCharArray.
QString FromWide(const WCHAR* text) {
    return text != nullptr ? QString::fromWCharArray(text) : QString();
}

} // namespace

// The dialog has no parent at construction; ShowAboutDialog sets one after showing it. centre_ is
// only stored.
CAbout2Dlg::CAbout2Dlg(QWidget* centreOn) : QDialog(nullptr), centre_(centreOn) {}

void CAbout2Dlg::_OnUrlClicked() {
    // The label is found by the object name that SetupAboutDialog gives it; before set-up there is
    // none, and the click does nothing. fromUserInput also accepts text without a scheme.
    CVQClickableLabel* link = vynui::FindChildOf<CVQClickableLabel>(this, "_url_");
    if (link == nullptr)
        return;
    QDesktopServices::openUrl(QUrl::fromUserInput(link->text()));
}

HRESULT SetupAboutDialog(CAbout2Dlg* dialog) {
    HRESULT hr = LoadUiById(kResFormAbout2Dlg, dialog);
    if (FAILED(hr))
        return hr;
    auto* buttons = vynui::FindChildOf<QDialogButtonBox>(dialog, "_buttonBox_");
    auto* image = vynui::FindChildOf<QLabel>(dialog, "_lblImg_");
    auto* product = vynui::FindChildOf<QLabel>(dialog, "_product_");
    auto* installed = vynui::FindChildOf<QGroupBox>(dialog, "_installedProductGB_");
    auto* versionRow = vynui::FindChildOf<QWidget>(dialog, "_versionWdgt_");
    auto* version = vynui::FindChildOf<QLabel>(dialog, "_versionNb_");
    auto* buildRow = vynui::FindChildOf<QWidget>(dialog, "_buildWdgt_");
    auto* build = vynui::FindChildOf<QLabel>(dialog, "_build_");
    auto* editionRow = vynui::FindChildOf<QWidget>(dialog, "_editionWdgt_");
    auto* edition = vynui::FindChildOf<QLabel>(dialog, "_edition_");
    auto* website = vynui::FindChildOf<QWidget>(dialog, "_websiteContainerWdgt_");
    // Every lookup is checked before any child is used, so a missing child leaves the dialog
    // unfilled. The website widget's layout is needed later to add the link.
    if (buttons == nullptr || image == nullptr || product == nullptr || installed == nullptr ||
        versionRow == nullptr || version == nullptr || buildRow == nullptr || build == nullptr ||
        editionRow == nullptr || edition == nullptr || website == nullptr ||
        website->layout() == nullptr)
        return E_QT_OBJECT_NOT_FOUND;

    // Any button in the box accepts the dialog, whatever its role.
    QObject::connect(buttons, &QDialogButtonBox::clicked, dialog, &QDialog::accept);
    dialog->setMinimumWidth(static_cast<int>(ScaleForScreen(kMinimumWidth)));
    // The icon side is the label's current width, scaled. A scaled value of zero or less falls
    // back to the unscaled width.
    const int side = static_cast<int>(ScaleForScreen(static_cast<uint32_t>(image->width())));
    SetLabelIconById(kResIconProduct, image, side > 0 ? side : image->width());

    Heap code, name, title;
    code.p = BuildProductCode();
    name.p = GetProductNameText();
    // Both buffers are already owned by a Heap, so this early return frees whichever one was made.
    if (code.p == nullptr || name.p == nullptr)
        return E_OUTOFMEMORY;
    // The title's result is not checked; a null title gives an empty window title through
    // FromWide.
    title.p = FormatCatalogString(kTextTitle, name.p);
    dialog->setWindowTitle(FromWide(title.p));
    // Names are shown as text, never as markup.
    product->setTextFormat(Qt::PlainText);
    product->setText(FromWide(name.p));
    hr = SetChildGroupBoxTitleById(kTextInstalledProducts, dialog, "_installedProductGB_");
    if (FAILED(hr))
        return hr;

    // These start at zero, so if GetAppVersion sets nothing the version is 0.0.0, which takes the
    // short mode. Its result is not checked.
    uint32_t major = 0, minor = 0, buildNumber = 0;
    GetAppVersion(code.p, &major, &minor, &buildNumber);
    Heap versionText;
    // For example, major 19 uses kVersionModeShort and later fills the build row; major 20 or more
    // uses the year mode and hides the build row.
    hr = FormatVersion(major, minor, buildNumber, major < 20 ? kVersionModeShort : kVersionModeYear,
                       &versionText.p);
    // Without a version text, the version row and every row after it is hidden, and set-up still
    // counts as a success.
    if (FAILED(hr) || versionText.p == nullptr) {
        versionRow->hide();
        buildRow->hide();
        editionRow->hide();
        website->hide();
        return S_OK;
    }
    version->setText(FromWide(versionText.p));
    if (major < 20) {
        const std::wstring buildText = std::to_wstring(buildNumber);
        Heap text;
        text.p = FormatCatalogString(kTextBuild, buildText.c_str());
        if (text.p == nullptr)
            return E_OUTOFMEMORY;
        build->setText(FromWide(text.p));
    } else {
        buildRow->hide();
    }
    Heap editionText;
    // Any failure here is reported as E_OUTOFMEMORY. The edition label then keeps its form text
    // and no link is added.
    if (FAILED(ProductCodeGetNames(code.p, nullptr, &editionText.p)))
        return E_OUTOFMEMORY;
    edition->setText(FromWide(editionText.p));

    // The label is a child of the website widget, so it is deleted with the dialog.
    CVQClickableLabel* link = new (std::nothrow) CVQClickableLabel(website);
    if (link == nullptr)
        return E_OUTOFMEMORY;
    // This name must match the one _OnUrlClicked looks up.
    link->setObjectName(QStringLiteral("_url_"));
    link->setTextFormat(Qt::PlainText);
    link->setText(QString::fromLatin1(kProductWebAddress));
    website->layout()->addWidget(link);
    QObject::connect(link, &CVQClickableLabel::clicked, dialog, &CAbout2Dlg::_OnUrlClicked);
    return S_OK;
}

HRESULT ShowAboutDialog(QWidget* parent, QWidget* centreOn, BOOL modal) {
    CAbout2Dlg* dialog = new (std::nothrow) CAbout2Dlg(centreOn);
    // A failed allocation still answers S_OK, and nothing is shown.
    if (dialog == nullptr)
        return S_OK;
    (void)SetupAboutDialog(dialog); // shown as far as it was filled
    CenterOnWidget(dialog, centreOn);
    ShowAndActivate(dialog);
    // Passing the current window flags keeps the dialog a window instead of embedding it in the
    // parent.
    dialog->setParent(parent, dialog->windowFlags());
    dialog->setWindowIcon(QApplication::windowIcon());
    dialog->setModal(modal != 0);
    dialog->exec();
    // Deleted once exec returns, taking the link label and every other child with it.
    delete dialog;
    return S_OK;
}
