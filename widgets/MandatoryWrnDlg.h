// The question asked before the mandatory accesses change a personal access
// file: a dialog that lists the mandatory accesses the file holds now and
// those it will hold afterwards, each with the digest of its access file or
// certificate, and asks Yes or No. Only Yes lets the change go ahead.
//
// The dialog is built and run on the GUI thread whatever thread asks: a
// worker's request is handed to the GUI thread and the worker waits for the
// answer. RegisterMandatoryWarningDialog makes it the personal-access layer's
// question (personal/MandatoryWarning.h); the start-up module calls it with
// the GUI form of the user interaction.
#pragma once

#include <QObject>

#include <cstdint>

#include "access/wrapping.h"
#include "access/wrappings.h"
#include "runtime/strings.h"
#include "runtime/types.h"

class QAbstractButton;
class QDialog;
class QTableWidget;
class QTableWidgetItem;
class QWidget;

enum : int { kResFormMandatoryWrnDlg = 127 };

// Filled by the caller; fields not set stay zero.
struct MandatoryWarningContext {
    iCtlWrappings* before; // the collection now
    iCtlWrappings* after;  // the same with the mandatory accesses applied
    QWidget* parent;       // may be null
    BOOL modal;            // handed to QDialog::setModal (the dialog is window-modal anyway)
    BOOL keepPosition;     // not centred
    QWidget* centreWidget; // null: centred on the screen
};

// The user data of the first cell of an access row.
struct MandatoryWarningRow {
    uint32_t link;          // 1: a certificate access (a click opens the certificate)
    iCtlWrapping* wrapping; // with a reference, released with the dialog
};

class VQUI_CMandatoryWrnDlg : public QObject {
    Q_OBJECT

public:
    VQUI_CMandatoryWrnDlg();
    ~VQUI_CMandatoryWrnDlg() override;
    VQUI_CMandatoryWrnDlg(const VQUI_CMandatoryWrnDlg&) = delete;
    VQUI_CMandatoryWrnDlg& operator=(const VQUI_CMandatoryWrnDlg&) = delete;

    // Builds the dialog from its form and fills both tables. E_QT_OBJECT_NOT_FOUND
    // for a missing child, E_UNEXPECTED when neither collection holds a
    // mandatory access, a failure while walking a collection as it comes.
    HRESULT Init(const MandatoryWarningContext* context);
    // Runs the dialog: S_OK for Yes, E_CANCEL for any other way of closing it.
    HRESULT Run();
    QDialog* dialog() const { return dialog_; }

private slots:
    void _on_buttonBox_clicked(QAbstractButton* button);
    void _on_item_clicked(QTableWidgetItem* item);
    void _on_tableWidget_cellEntered(int row, int column);

private:
    HRESULT FillTables();
    HRESULT FillTable(iCtlWrappings* wrappings, QTableWidget* table);
    HRESULT AddMandatoryRow(QTableWidget* table, iCtlWrapping* wrapping);
    void ReleaseRows(QTableWidget* table);

    QDialog* dialog_ = nullptr;
    const MandatoryWarningContext* context_ = nullptr;
    QTableWidget* before_ = nullptr;
    QTableWidget* after_ = nullptr;
};

// The dialog for the two collections, centred on the screen, on the GUI
// thread; callable from any thread (a worker waits for the answer). S_OK for
// Yes, E_CANCEL otherwise, or the initialisation's failure.
HRESULT ShowMandatoryWarningDialog(iCtlWrappings* before, iCtlWrappings* after);
// Makes it the personal-access layer's question (ShowMandatoryWarning there).
void RegisterMandatoryWarningDialog();

// Shows the properties of a certificate (its DER bytes) over parent; the
// access management GUI registers it. Without one a click on a certificate
// row does nothing.
typedef HRESULT (*CertificatePropertiesFunction)(QWidget* parent, CountedString certificate);
void RegisterCertificatePropertiesDialog(CertificatePropertiesFunction show);
// The function registered there, or null.
CertificatePropertiesFunction GetCertificatePropertiesDialog();
