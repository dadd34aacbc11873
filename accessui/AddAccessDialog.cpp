/*
 * Builds and runs the modal add-access dialog. Init checks the request, loads the form, sets the
 * title, header and button texts, and adds one tab for each kind the options allow. Run executes
 * the dialog. An OK click goes through _on_ButtonBox_clicked to AddFromCurrentTab, which hands the
 * current tab's input to the request's callbacks. The dialog is accepted only when that call
 * returns S_OK. ExecAddAccessDialog ties Init and Run together on a dialog that lives on the
 * stack. Only the request pointer is kept, so the request and its options must outlive the run.
 */
#include "accessui/AddAccessDialog.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>

#include "accessui/PanelCertificate.h"
#include "accessui/PanelLdap.h"
#include "accessui/PanelPassword.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"

CAddAccessDialog::CAddAccessDialog(QWidget* parent) : QDialog(parent) {}

CAddAccessDialog::~CAddAccessDialog() = default;

HRESULT CAddAccessDialog::Init(AddAccessRequest* request) {
    // The request, its options and their text table are all dereferenced below, so a null at any
    // of the three levels is refused before any widget is built.
    if (request == nullptr || request->options == nullptr || request->options->texts == nullptr)
        return E_INVALIDARG;
    request_ = request;
    AddAccessOptions* options = request->options;
    // Indexed by the kAddAccessText* constants; the table holds 16 entries.
    const uint32_t* ids = options->texts->ids;
    // The form must be loaded into this dialog first: every findChild below looks for its children
    // by object name.
    HRESULT hr = LoadUiById(kResFormAddAccessDialog, this);
    if (FAILED(hr))
        return hr;
    setWindowTitle(QString::fromWCharArray(options->title != nullptr ? options->title : L""));
    // The header is a format whose argument is a name chosen by the user: the
    // label shows it as plain text.
    WCHAR* header =
        FormatCatalogString(ids[kAddAccessTextHeader],
                            options->headerArgument != nullptr ? options->headerArgument : L"");
    SetChildLabelText(header, this, "HeaderLabel", nullptr, Qt::ElideNone);
    FreeCatalogString(header);
    SetChildBackgroundImage(kResImageAddAccess, this, "iconLabel");

    auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("ButtonBox"));
    QPushButton* ok = buttons != nullptr ? buttons->button(QDialogButtonBox::Ok) : nullptr;
    QPushButton* cancel = buttons != nullptr ? buttons->button(QDialogButtonBox::Cancel) : nullptr;
    // Both buttons are required because their texts are set from the catalogue right below.
    if (ok == nullptr || cancel == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // Connected once Init reaches this point. clicked fires for every button, and the handler
    // decides by the button's role.
    connect(buttons, &QDialogButtonBox::clicked, this, &CAddAccessDialog::_on_ButtonBox_clicked);
    QString text;
    LoadResQString(ids[kAddAccessTextOk], &text);
    ok->setText(text);
    LoadResQString(ids[kAddAccessTextCancel], &text);
    cancel->setText(text);

    auto* tabs = findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    if (tabs == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // A panel whose own set-up fails is still shown: the other tabs stay usable.
    if (options->allowPassword) {
        password_ = new CPanelPassword(this);
        password_->Init(options);
        LoadResQString(ids[kAddAccessTextPasswordTab], &text);
        tabs->addTab(password_, text);
    }
    // One tab serves both certificate sources: either flag alone creates it.
    if (options->allowCertificateFiles || options->allowCertificateStore) {
        certificate_ = new CPanelCertificate(this);
        certificate_->Init(options);
        LoadResQString(ids[kAddAccessTextCertificateTab], &text);
        tabs->addTab(certificate_, text);
    }
    if (options->allowDirectory) {
        directory_ = new CPanelLDAP(this);
        directory_->Init(options);
        LoadResQString(ids[kAddAccessTextDirectoryTab], &text);
        tabs->addTab(directory_, text);
        // Every change of the current tab, to any tab, calls the directory panel's setFocus.
        connect(tabs, &QTabWidget::currentChanged, directory_, &CPanelLDAP::setFocus);
    }
    return S_OK;
}

HRESULT CAddAccessDialog::Run() {
    const int result = exec();
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), 0);
    // Any result other than Accepted, including a close through the window frame, maps to
    // E_CANCEL.
    return result == QDialog::Accepted ? S_OK : E_CANCEL;
}

HRESULT CAddAccessDialog::AddFromCurrentTab() {
    auto* tabs = findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    // The current page is matched against the three panel pointers. A page that matches none of
    // them keeps hr at E_UNEXPECTED.
    if (tabs == nullptr || request_ == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    QWidget* page = tabs->currentWidget();
    HRESULT hr = E_UNEXPECTED;
    if (page != nullptr && page == password_) {
        hr = password_->AddAccess(request_->onAddPassword, request_->context, nullptr);
    } else if (page != nullptr && page == certificate_) {
        // No checked row returns S_FALSE, which is not S_OK, so the click handler leaves the
        // dialog open without calling a callback.
        if (certificate_->HasNoCheckedRow())
            return S_FALSE;
        uint32_t added = 0;
        hr = certificate_->AddAccesses(request_->onAddCertificate, request_->onAddAccessFile,
                                       request_->context, &added);
    } else if (page != nullptr && page == directory_) {
        if (directory_->HasNoCheckedRow())
            return S_FALSE;
        uint32_t added = 0;
        hr = directory_->AddAccesses(request_->onAddCertificate, request_->context, &added);
    }
    // A positive status from a panel folds into S_OK so the dialog closes (for example 1 becomes
    // S_OK); failures pass through unchanged and keep it open.
    return hr > 0 ? S_OK : hr;
}

void CAddAccessDialog::_on_ButtonBox_clicked(QAbstractButton* button) {
    auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("ButtonBox"));
    // A button without the accept role, or a missing box, rejects the dialog. Only the accept role
    // goes on to add.
    if (buttons == nullptr || buttons->buttonRole(button) != QDialogButtonBox::AcceptRole) {
        reject();
        return;
    }
    // A refused or failed add leaves the dialog open, so the user can correct the input.
    if (AddFromCurrentTab() == S_OK)
        accept();
}

HRESULT ExecAddAccessDialog(QWidget* parent, AddAccessRequest* request) {
    // The dialog lives on the stack, so it and its panels are destroyed when this function
    // returns.
    CAddAccessDialog dialog(parent);
    const HRESULT hr = dialog.Init(request);
    if (FAILED(hr))
        return hr;
    return dialog.Run();
}
