// The mandatory-access warning dialog and its run on the GUI thread.
#include "widgets/MandatoryWrnDlg.h"

#include <QAbstractButton>
#include <QByteArray>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QPalette>
#include <QTableWidget>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "access/accessfile.h"
#include "access/ctlobject.h"
#include "access/hashbuffer.h"
#include "config/settings.h"
#include "personal/MandatoryWarning.h"
#include "runtime/catalogue.h"
#include "runtime/comroot.h"
#include "runtime/interfaces.h"
#include "runtime/status.h"
#include "widgets/GuiThreadSafe.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/internal/UiHelpersInternal.h"

namespace {

// Catalogue ids for the dialog's title, labels, digest format and per-row notes.
enum : uint32_t {
    kTextTitle = 0x60095,
    kTextIntro = 0x60096,
    kTextBefore = 0x60097,
    kTextAfter = 0x60098,
    kTextQuestion = 0x60099,
    kTextDigest = 0x6009A,
    kTextNoMandatory = 0x6009C,
    kTextAdministrator = 0x6009D,
    kTextHelpdeskOnly = 0x6009E,
};

// Atomic because registration and the reads in the click handler may happen on different threads.
// Null means a click on a certificate row does nothing.
std::atomic<CertificatePropertiesFunction> g_certificateProperties{nullptr};

// Frees its CountedString with CountedStringFree on scope exit, covering every early return.
struct Counted {
    CountedString p = nullptr;
    ~Counted() { CountedStringFree(p); }
};

QString CatalogText(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

// Text 0x6009A with the digest as upper-case hex pairs separated by blanks.
QString DigestText(const BYTE* digest, uint32_t length) {
    // For the bytes 0x0A 0xFF, toHex(' ') gives "0a ff" and toUpper gives "0A FF". That string is
    // then put into the kTextDigest format.
    const QByteArray hex =
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length))
            .toHex(' ')
            .toUpper();
    const std::wstring wide = QString::fromLatin1(hex).toStdWString();
    WCHAR* formatted = FormatCatalogString(kTextDigest, wide.c_str());
    // If formatting returns null, the digest text is empty.
    const QString text = formatted != nullptr ? QString::fromWCharArray(formatted) : QString();
    FreeCatalogString(formatted);
    return text;
}

// The digest of the access file an indirect access refers to, when the file
// is attached to the access.
bool AccessFileDigest(iCtlWrapping* wrapping, uint32_t kind, QString* text) {
    // Fails quietly, leaving *text unchanged, if the wrapping has no control object, item 1 is
    // missing or lacks iAccessFile, or the file returns no digest.
    ComRef<iCtlObject> object;
    if (FAILED(wrapping->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(object.out()))))
        return false;
    ComRef<IUnknown> item(object->GetItem(1));
    ComRef<iAccessFile> file;
    if (item.p == nullptr ||
        FAILED(item->QueryInterface(IID_iAccessFile, reinterpret_cast<void**>(file.out()))))
        return false;
    Counted digest;
    if (FAILED(file->GetDigest(kind, &digest.p)) || digest.p == nullptr)
        return false;
    *text = DigestText(reinterpret_cast<const BYTE*>(digest.p), CountedStringByteLen(digest.p));
    return true;
}

HRESULT CertificateOf(iCtlWrapping* wrapping, CountedString* certificate) {
    ComRef<iCtlWrappingRSA> rsa;
    HRESULT hr = wrapping->QueryInterface(IID_iCtlWrappingRSA, reinterpret_cast<void**>(rsa.out()));
    if (SUCCEEDED(hr))
        hr = rsa->GetCertificate(certificate);
    // A certificate of zero bytes counts as not found, so callers never hash or display an empty
    // certificate.
    if (SUCCEEDED(hr) && CountedStringByteLen(*certificate) == 0)
        hr = E_NOTFOUND;
    return hr;
}

// Unlike AccessFileDigest, this hashes the certificate bytes itself with the policy's hash kind.
// The hash buffer is released with free().
bool CertificateDigest(iCtlWrapping* wrapping, uint32_t kind, QString* text) {
    Counted certificate;
    if (FAILED(CertificateOf(wrapping, &certificate.p)))
        return false;
    BYTE* digest = nullptr;
    uint32_t size = 0;
    if (FAILED(HashBufferByType(kind, reinterpret_cast<const BYTE*>(certificate.p),
                                CountedStringByteLen(certificate.p), &digest, &size)))
        return false;
    *text = DigestText(digest, size);
    free(digest);
    return true;
}

// The record pointer is stored as a void* in the item's Qt::UserRole data. Items without it, such
// as note rows and the "no mandatory" row, give null.
MandatoryWarningRow* RowOf(QTableWidgetItem* item) {
    if (item == nullptr)
        return nullptr;
    return static_cast<MandatoryWarningRow*>(item->data(Qt::UserRole).value<void*>());
}

// Returns the index of the new last row. For a table with 3 rows, a row is inserted at 3 and 3 is
// returned.
int AppendRow(QTableWidget* table) {
    const int row = table->rowCount();
    table->insertRow(row);
    return row;
}

// The object the GUI thread runs the dialog on; it only gives the request a home.
class CMandatoryWarningHost : public QObject {};

// Run hands the lambda to Request. The dialog's result travels out through *answer, while
// Request's own HRESULT reports the hand-over.
class CMandatoryWarningGuiThreadSafe : public CVQQtGuiThreadSafeTpl<CMandatoryWarningHost> {
public:
    HRESULT Run(const MandatoryWarningContext* context, HRESULT* answer) {
        return Request([&](CMandatoryWarningHost*) { *answer = RunHere(context); });
    }
    // The dialog object is local, so its destructor releases the row references and deletes the
    // QDialog as soon as the result is known.
    static HRESULT RunHere(const MandatoryWarningContext* context) {
        VQUI_CMandatoryWrnDlg dialog;
        const HRESULT hr = dialog.Init(context);
        return FAILED(hr) ? hr : dialog.Run();
    }
};

} // namespace

VQUI_CMandatoryWrnDlg::VQUI_CMandatoryWrnDlg() = default;

// Rows are released before dialog_ is deleted, because both tables are children of dialog_ and die
// with it.
VQUI_CMandatoryWrnDlg::~VQUI_CMandatoryWrnDlg() {
    ReleaseRows(before_);
    ReleaseRows(after_);
    delete dialog_;
}

// Only column-0 items carry a record. The data is cleared before the record is deleted, so no item
// keeps a dangling pointer, and each record's wrapping reference is dropped.
void VQUI_CMandatoryWrnDlg::ReleaseRows(QTableWidget* table) {
    if (table == nullptr)
        return;
    for (int row = 0; row < table->rowCount(); ++row) {
        QTableWidgetItem* item = table->item(row, 0);
        MandatoryWarningRow* record = RowOf(item);
        if (record == nullptr)
            continue;
        item->setData(Qt::UserRole, QVariant());
        if (record->wrapping != nullptr)
            record->wrapping->Release();
        delete record;
    }
}

// A second Init is refused because dialog_ is already set. If a later step fails, dialog_ stays
// and the destructor deletes it.
HRESULT VQUI_CMandatoryWrnDlg::Init(const MandatoryWarningContext* context) {
    if (context == nullptr || dialog_ != nullptr)
        return E_INVALIDARG;
    // context_ is read by FillTables during this call.
    context_ = context;
    dialog_ = new QDialog(nullptr);
    HRESULT hr = LoadUiById(kResFormMandatoryWrnDlg, dialog_);
    if (FAILED(hr))
        return hr;
    if (dialog_->layout() != nullptr)
        dialog_->layout()->setContentsMargins(9, 9, 9, 9);
    // setParent resets the window flags, so the current flags are passed back with Qt::Dialog
    // added. This keeps the dialog a top-level window over the parent.
    dialog_->setParent(context->parent, dialog_->windowFlags() | Qt::Dialog);
    dialog_->setWindowModality(Qt::WindowModal);
    dialog_->setModal(context->modal != FALSE);
    SetWindowTitleById(kTextTitle, dialog_);

    QDialogButtonBox* buttons = vynui::FindChildOf<QDialogButtonBox>(dialog_, "ButtonBox");
    before_ = vynui::FindChildOf<QTableWidget>(dialog_, "BeforeTableWidget");
    after_ = vynui::FindChildOf<QTableWidget>(dialog_, "AfterTableWidget");
    QLabel* beforeLabel = vynui::FindChildOf<QLabel>(dialog_, "BeforeLabel");
    QLabel* afterLabel = vynui::FindChildOf<QLabel>(dialog_, "AfterLabel");
    if (buttons == nullptr || before_ == nullptr || after_ == nullptr || beforeLabel == nullptr ||
        afterLabel == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // Catalogue texts for the four fixed labels. A failure on any of them aborts Init.
    const struct {
        uint32_t id;
        const char* name;
    } labels[] = {{kTextIntro, "IntroLabel"},
                  {kTextBefore, "BeforeLabel"},
                  {kTextAfter, "AfterLabel"},
                  {kTextQuestion, "QuestionLabel"}};
    for (const auto& label : labels) {
        hr = SetChildLabelTextById(label.id, dialog_, label.name, nullptr, Qt::ElideNone);
        if (FAILED(hr))
            return hr;
    }

    connect(buttons, &QDialogButtonBox::clicked, this,
            &VQUI_CMandatoryWrnDlg::_on_buttonBox_clicked);
    // Both labels and tables start hidden. FillTables shows only those that have something to
    // show.
    beforeLabel->hide();
    afterLabel->hide();
    for (QTableWidget* table : {before_, after_}) {
        table->hide();
        connect(table, &QTableWidget::itemClicked, this, &VQUI_CMandatoryWrnDlg::_on_item_clicked);
        // Mouse tracking makes cellEntered fire without a button held down, which the cursor
        // handler needs.
        table->setMouseTracking(true);
        connect(table, &QTableWidget::cellEntered, this,
                &VQUI_CMandatoryWrnDlg::_on_tableWidget_cellEntered);
    }
    hr = FillTables();
    if (FAILED(hr))
        return hr;
    // Unless keepPosition is set, the dialog is centred on centreWidget, or on the screen when
    // that is null.
    if (!context->keepPosition)
        CenterOnWidget(dialog_, context->centreWidget);
    return S_OK;
}

HRESULT VQUI_CMandatoryWrnDlg::FillTables() {
    for (QTableWidget* table : {before_, after_}) {
        QPalette palette = table->palette();
        // Setting the Base brush to the Window brush makes the table cells take the dialog's
        // background.
        palette.setBrush(QPalette::All, QPalette::Base, palette.brush(QPalette::Window));
        table->setPalette(palette);
    }
    HRESULT hr = FillTable(context_->before, before_);
    if (SUCCEEDED(hr))
        hr = FillTable(context_->after, after_);
    if (FAILED(hr))
        return hr;
    QLabel* beforeLabel = vynui::FindChildOf<QLabel>(dialog_, "BeforeLabel");
    QLabel* afterLabel = vynui::FindChildOf<QLabel>(dialog_, "AfterLabel");
    const bool haveBefore = before_->rowCount() > 0;
    const bool haveAfter = after_->rowCount() > 0;
    // Three cases follow. Both tables empty is an error. Only "before" filled means the change
    // drops every mandatory access, and the "after" table gets a single note row. Only "after"
    // filled leaves the "before" label and table hidden.
    if (!haveBefore && !haveAfter)
        return E_UNEXPECTED;
    if (haveBefore && !haveAfter) {
        // The change removes every mandatory access: say so in the after table.
        const int row = AppendRow(after_);
        after_->setItem(row, 0, new QTableWidgetItem(CatalogText(kTextNoMandatory)));
    }
    if (haveBefore) {
        beforeLabel->show();
        before_->show();
    }
    afterLabel->show();
    after_->show();
    before_->resizeColumnsToContents();
    after_->resizeColumnsToContents();
    // When both tables have access rows, column 0 gets the wider of the two widths so the columns
    // line up.
    if (haveBefore && haveAfter) {
        const int width = std::max(before_->columnWidth(0), after_->columnWidth(0));
        before_->setColumnWidth(0, width);
        after_->setColumnWidth(0, width);
    }
    return S_OK;
}

// A null collection adds nothing and succeeds. Positions are 1-based, from 1 to count, so a count
// of 0 adds no rows.
HRESULT VQUI_CMandatoryWrnDlg::FillTable(iCtlWrappings* wrappings, QTableWidget* table) {
    if (wrappings == nullptr)
        return S_OK;
    const uint32_t count = wrappings->GetCount();
    for (uint32_t position = 1; position <= count; ++position) {
        ComRef<iCtlWrapping> wrapping;
        HRESULT hr = wrappings->GetAt(position, wrapping.out());
        if (FAILED(hr))
            return hr;
        // Wrappings whose TestFlagBit2 is false get no row.
        if (!wrapping->TestFlagBit2())
            continue;
        hr = AddMandatoryRow(table, wrapping.p);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Indirect accesses show the access-file name and that file's digest. Certificate accesses show
// their name and the hash of the certificate, and are marked as links. Other kinds add no row and
// succeed. A name or digest that cannot be read leaves its cell empty, but the row is still added.
HRESULT VQUI_CMandatoryWrnDlg::AddMandatoryRow(QTableWidget* table, iCtlWrapping* wrapping) {
    const uint32_t kind = GetPolicyDword(kSettingHashAlgorithm);
    QString name, digest;
    bool haveDigest = false;
    uint32_t link = 0;
    if (wrapping->GetType() == kWrappingKindIndirect) {
        ComRef<iCtlWrappingInd> indirect;
        Counted fileName;
        if (SUCCEEDED(wrapping->QueryInterface(IID_iCtlWrappingInd,
                                               reinterpret_cast<void**>(indirect.out()))) &&
            SUCCEEDED(indirect->GetAccessFileName(&fileName.p)) && fileName.p != nullptr)
            name = QString::fromWCharArray(fileName.p);
        haveDigest = AccessFileDigest(wrapping, kind, &digest);
    } else if (wrapping->GetType() == kWrappingKindCertificate) {
        Counted label;
        if (SUCCEEDED(wrapping->GetName(&label.p)) && label.p != nullptr)
            name = QString::fromWCharArray(label.p);
        haveDigest = CertificateDigest(wrapping, kind, &digest);
        link = 1;
    } else {
        return S_OK;
    }
    MandatoryWarningRow* record = new (std::nothrow) MandatoryWarningRow{link, wrapping};
    if (record == nullptr)
        return E_OUTOFMEMORY;
    // This reference is held by the row record and is dropped in ReleaseRows.
    wrapping->AddRef();
    auto* first = new QTableWidgetItem(name);
    first->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(record)));
    if (link) {
        first->setForeground(QBrush(Qt::blue, Qt::SolidPattern));
        QFont font = first->font();
        font.setUnderline(true);
        first->setFont(font);
    }
    const int row = AppendRow(table);
    table->setItem(row, 0, first);
    if (haveDigest)
        table->setItem(row, 1, new QTableWidgetItem(digest));
    // The administrator flag takes precedence over rescue-mode-only. The note goes in column 1 of
    // an extra row, with no record, so clicks and hovering ignore it.
    const uint32_t flags = wrapping->GetFlags();
    uint32_t note = 0;
    if ((flags & kAccessFlagAdministrator) != 0)
        note = kTextAdministrator;
    else if ((flags & kAccessFlagRescueModeOnly) != 0)
        note = kTextHelpdeskOnly;
    if (note != 0) {
        const int extra = AppendRow(table);
        table->setItem(extra, 1, new QTableWidgetItem(CatalogText(note)));
    }
    return S_OK;
}

// Returns E_NOT_INITIALIZED only when Init never created the dialog.
HRESULT VQUI_CMandatoryWrnDlg::Run() {
    if (dialog_ == nullptr)
        return E_NOT_INITIALIZED;
    return dialog_->exec() == QDialog::Accepted ? S_OK : E_CANCEL;
}

void VQUI_CMandatoryWrnDlg::_on_buttonBox_clicked(QAbstractButton* button) {
    auto* buttons = qobject_cast<QDialogButtonBox*>(sender());
    if (buttons == nullptr || button == nullptr)
        return;
    // Only Yes and No close the dialog; other buttons are ignored. Escape or the window's close
    // button reject it, which Run reports as E_CANCEL.
    const QDialogButtonBox::StandardButton which = buttons->standardButton(button);
    if (which == QDialogButtonBox::Yes)
        dialog_->accept();
    else if (which == QDialogButtonBox::No)
        dialog_->reject();
}

void VQUI_CMandatoryWrnDlg::_on_item_clicked(QTableWidgetItem* item) {
    if (item == nullptr || item->column() != 0)
        return;
    MandatoryWarningRow* record = RowOf(item);
    const CertificatePropertiesFunction show = g_certificateProperties.load();
    // Acts only on column-0 certificate rows while a properties function is registered. The
    // certificate is fetched again on each click, and the function's result is ignored.
    if (record == nullptr || !record->link || record->wrapping == nullptr || show == nullptr ||
        record->wrapping->GetType() != kWrappingKindCertificate)
        return;
    Counted certificate;
    if (SUCCEEDED(CertificateOf(record->wrapping, &certificate.p)))
        show(dialog_, certificate.p);
}

void VQUI_CMandatoryWrnDlg::_on_tableWidget_cellEntered(int row, int column) {
    auto* table = qobject_cast<QTableWidget*>(sender());
    if (table == nullptr)
        return;
    // Every cell sets a cursor, so the pointing hand over a linked name goes back to an arrow as
    // soon as the mouse moves to another cell.
    const MandatoryWarningRow* record = column == 0 ? RowOf(table->item(row, 0)) : nullptr;
    table->setCursor(record != nullptr && record->link ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

HRESULT ShowMandatoryWarningDialog(iCtlWrappings* before, iCtlWrappings* after) {
    // No parent, not modal by flag (the dialog is window-modal and runs its
    // own event loop), centred on the screen.
    const MandatoryWarningContext context = {before, after, nullptr, FALSE, FALSE, nullptr};
    // On the GUI thread, the dialog runs directly. Otherwise answer keeps E_NOT_INITIALIZED unless
    // the handed-over lambda actually ran.
    if (CVQQtGuiThreadSafeBase::OnGuiThread())
        return CMandatoryWarningGuiThreadSafe::RunHere(&context);
    HRESULT answer = E_NOT_INITIALIZED;
    CMandatoryWarningGuiThreadSafe wrapper;
    const HRESULT hr = wrapper.Run(&context, &answer);
    return FAILED(hr) ? hr : answer;
}

void RegisterMandatoryWarningDialog() {
    RegisterMandatoryWarning(ShowMandatoryWarningDialog);
}

void RegisterCertificatePropertiesDialog(CertificatePropertiesFunction show) {
    g_certificateProperties.store(show);
}

CertificatePropertiesFunction GetCertificatePropertiesDialog() {
    return g_certificateProperties.load();
}
