/*
 * Runs the access-file property sheet as a modal dialog. ShowAccessFileProperties builds the sheet
 * on the stack and calls Init, which loads the form, titles the window after the path or the
 * file's name, creates the page and places the page's widget in the central layout; exec then runs
 * it. Button clicks go through _on_ButtonBox_clicked to the page's Apply. SetChanged records a
 * save in saved_, which is reported through *changed only once the dialog is accepted.
 */
#include "accessui/AfPropSheet.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QLayout>
#include <QPushButton>

#include <cstdlib>

#include "accessui/internal/AfPropSheet.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "widgets/QtUIHelpers.h"

namespace {

// Margin in pixels, used for both the dialog's own layout and the central layout.
constexpr int kMargin = 9;

} // namespace

// No parent, so the sheet is a top-level window.
CVQAF_AfSheet::CVQAF_AfSheet() : QDialog(nullptr) {}

CVQAF_AfSheet::~CVQAF_AfSheet() {
    if (page_ != nullptr) {
        // The page is a child widget of the dialog: taken out before its last
        // reference goes, so that the dialog never deletes it a second time.
        // The control holds the page as its callback: closed first, so that
        // this release is the page's last.
        if (auto* page = dynamic_cast<CVQAF_AfPage*>(page_))
            page->Close();
        QWidget* widget = nullptr;
        if (SUCCEEDED(page_->GetWidget(&widget)) && widget != nullptr)
            widget->setParent(nullptr);
        page_->Release();
        page_ = nullptr;
    }
    // title_ is still null when Init failed before setting it, and free accepts null.
    free(title_);
}

HRESULT CVQAF_AfSheet::Init(IVQCA* crypto, const WCHAR* path, iAccessFile* file, uint32_t options,
                            int value) {
    if (path == nullptr && file == nullptr)
        return E_INVALIDARG;
    HRESULT hr = LoadUiById(kResFormAfPropSheet, this);
    if (FAILED(hr))
        return hr;
    auto* central = findChild<QLayout*>(QStringLiteral("CentralLayout"));
    auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("ButtonBox"));
    if (central == nullptr || buttons == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    if (layout() != nullptr)
        layout()->setContentsMargins(kMargin, kMargin, kMargin, kMargin);

    // The path gives the title when both are given; otherwise the file's name does, and a null or
    // empty name fails with E_INVALIDARG.
    if (path != nullptr) {
        hr = WideStrDup(path, &title_);
    } else {
        CountedString name = nullptr;
        hr = file->GetName(&name);
        if (SUCCEEDED(hr))
            hr = name != nullptr && CountedStringLen(name) != 0
                     ? QStringToWide(
                           QString::fromWCharArray(name, static_cast<int>(CountedStringLen(name))),
                           &title_)
                     : E_INVALIDARG;
        // Called on every branch, including after a failed GetName.
        CountedStringFree(name);
    }
    if (FAILED(hr))
        return hr;
    setWindowTitle(QString::fromWCharArray(title_));

    // A failure from here returns with page_ possibly set; the destructor closes and releases it.
    hr = CreateAfPage(&page_);
    if (SUCCEEDED(hr))
        hr = page_->Init(crypto, path, file, this, options, value);
    QWidget* widget = nullptr;
    if (SUCCEEDED(hr))
        hr = page_->GetWidget(&widget);
    if (FAILED(hr))
        return hr;
    central->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    central->addWidget(widget);
    // Apply starts disabled until EnableApply turns it on.
    if (QPushButton* apply = buttons->button(QDialogButtonBox::Apply))
        apply->setEnabled(false);
    // Connected last: after any earlier failure the buttons stay unconnected.
    connect(buttons, &QDialogButtonBox::clicked, this, &CVQAF_AfSheet::_on_ButtonBox_clicked);
    return S_OK;
}

HRESULT CVQAF_AfSheet::EnableApply() {
    auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("ButtonBox"));
    QPushButton* apply = buttons != nullptr ? buttons->button(QDialogButtonBox::Apply) : nullptr;
    if (apply != nullptr)
        apply->setEnabled(true);
    return S_OK;
}

// Both arguments are ignored. Every call marks the sheet as saved, and saved_ is never reset, so
// *changed reports whether at least one save happened.
HRESULT CVQAF_AfSheet::SetChanged(const WCHAR*, iAccessFile*) {
    saved_ = 1;
    return S_OK;
}

void CVQAF_AfSheet::_on_ButtonBox_clicked(QAbstractButton* button) {
    auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("ButtonBox"));
    // Ignores clicks that arrive before Init has created the page.
    if (buttons == nullptr || page_ == nullptr)
        return;
    switch (buttons->standardButton(button)) {
    case QDialogButtonBox::Apply:
        // After a failed Apply the button stays enabled, so the user may try again.
        if (SUCCEEDED(page_->Apply()))
            button->setEnabled(false);
        break;
    case QDialogButtonBox::Ok: {
        // A failed Apply has shown its error; the sheet stays open with the
        // edited accesses so that nothing is lost. E_UNEXPECTED: nothing to
        // apply (no file, or no list shown).
        const HRESULT hr = page_->Apply();
        if (SUCCEEDED(hr) || hr == E_UNEXPECTED)
            accept();
        break;
    }
    case QDialogButtonBox::Cancel:
        reject();
        break;
    default:
        break;
    }
}

HRESULT ShowAccessFileProperties(void* /*context*/, IVQCA* crypto, const WCHAR* path,
                                 iAccessFile* file, uint32_t options, int value, int* changed) {
    if (path == nullptr && file == nullptr)
        return E_INVALIDARG;
    // The sheet lives on the stack, so its destructor closes and releases the page on every return
    // path.
    CVQAF_AfSheet sheet;
    const HRESULT hr = sheet.Init(crypto, path, file, options, value);
    if (FAILED(hr))
        return hr;
    // Closing the window counts as rejected too; *changed is then left untouched even if an
    // earlier Apply saved.
    if (sheet.exec() != QDialog::Accepted)
        return E_CANCEL;
    if (changed != nullptr)
        *changed = sheet.saved() ? 1 : 0;
    return S_OK;
}
