// The certificate table of the add-access dialog's certificate and directory
// tabs: one row per certificate read from a file, access file, certificate
// found in the directory, or message, with a check box in its first column.
//
// CCertificateModel keeps the rows in display order and builds its columns
// from the rows it is given: each row kind names the column titles it fills,
// a title met for the first time appends a column, and a row shows nothing in
// a column it does not fill. A row in the error state (3) is never checked:
// its check box refuses the tick and the model announces the refusal
// (checkRefused), which the table answers with a box saying why the
// certificate cannot be used; its tool tip always names the reason.
//
// Every text shown comes from certificate, file or directory fields; the
// model hands it out as plain display data and the tool tips are escaped for
// Qt's rich-text detection, so markup in a subject name shows literally.
//
// CCertificateTableWidget adds the per-user default check state (the DWORD
// "CertCheckByDefault" under the caller's sub-key of the user's product key),
// the context menu, and the certificate properties on double-click.
// GUI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QPixmap>
#include <QStringList>
#include <QTableView>

#include <cstdint>

#include "net/ldapsearch.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct iCertApi;
struct iAccessFile;
class QContextMenuEvent;
class QMenu;

enum : uint32_t {
    kCertRowNotJudged = 0,
    kCertRowTrusted = 1,
    kCertRowWarning = 2,
    kCertRowError = 3,
};

enum : uint32_t {
    kCertRowFromFile = 0,
    kCertRowAccessFile = 1,
    kCertRowDirectory = 2,
    kCertRowMessage = 3,
};

// One line of the table; heap record made with new, owned by the model once
// added, freed with FreeCertificateRow.
struct CertificateRow {
    WCHAR* statusText = nullptr; // the tool tip (malloc)
    bool checked = false;
    uint32_t state = kCertRowNotJudged;
    uint32_t kind = kCertRowFromFile;
    CountedString path = nullptr;      // kinds 0, 1: the source file's full path
    iCertApi* certificate = nullptr;   // kinds 0, 2: one reference
    CountedString der = nullptr;       // kinds 0, 2: own copy of the DER
    uint32_t usable = 0;               // kinds 0, 2: CheckCertForEncryption accepted it
    uint32_t trustRequest = 0;         // kinds 0, 2: last trust evaluation, 0 none
    iAccessFile* accessFile = nullptr; // kind 1: one reference
    // kind 2: the entry's other attributes, a malloc array of malloc'ed pairs
    LdapAttributePair** attributes = nullptr;
    uint32_t attributeCount = 0;
    WCHAR* message = nullptr; // kind 3 (malloc)
};

// Frees the strings, the attribute pairs and the row, and releases the
// certificate or access file. Null does nothing.
void FreeCertificateRow(CertificateRow* row);

// Why an error row's certificate cannot be used: its status text or, without
// one, that its trust cannot be established.
QString CertificateRefusalReason(const CertificateRow* row);

class CCertificateModel : public QAbstractTableModel {
    Q_OBJECT

public:
    explicit CCertificateModel(QObject* parent = nullptr);
    // Frees the rows still present.
    ~CCertificateModel() override;

    // Takes the row on success: its column values are built by kind (new
    // titles appended as columns), then it is appended. An error row is
    // unchecked. E_INVALIDARG for null; the failure to read the certificate's
    // validity leaves the row with the caller.
    HRESULT AddRow(CertificateRow* row);
    // The row's fields changed (the values are not rebuilt): E_INVALIDARG for
    // null, E_NOTFOUND for a row not in the model.
    HRESULT UpdateRow(CertificateRow* row);
    HRESULT GetCheckedRows(QList<CertificateRow*>* rows) const;
    void CheckAll();
    void UncheckAll();
    void RemoveErrorRows();
    void RemoveUncheckedRows();
    void Clear();
    CertificateRow* GetRow(const QModelIndex& index) const;
    int RowCount() const { return rows_.size(); }
    // The column titles in order.
    const QStringList& Titles() const { return titles_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

signals:
    // A tick of an error row's check box was refused (column 0 of the row).
    void checkRefused(const QModelIndex& index);

private:
    using RowValues = QHash<QString, QString>;
    HRESULT BuildValues(const CertificateRow* row, QList<QPair<QString, QString>>* values) const;
    void SetAllChecked(bool checked);
    void RemoveRowsWhere(bool (*test)(const CertificateRow*));

    QList<CertificateRow*> rows_;
    QStringList titles_;
    QHash<const CertificateRow*, RowValues> values_;
    // The tiles of the image strip met so far, read from the strip once.
    mutable QHash<int, QPixmap> tiles_;
};

class CCertificateTableWidget : public QTableView {
    Q_OBJECT

public:
    explicit CCertificateTableWidget(QWidget* parent = nullptr);
    ~CCertificateTableWidget() override;

    // keyName: sub-key of the user's product key for "CertCheckByDefault";
    // directory: the table of the directory tab (no browse entry). Always S_OK.
    HRESULT Init(const WCHAR* keyName, bool directory);
    // The row takes the default check state, then goes to the model.
    HRESULT AddRow(CertificateRow* row);
    HRESULT UpdateRow(CertificateRow* row);
    HRESULT GetCheckedRows(QList<CertificateRow*>* rows) const;
    int RowCount() const;
    void Clear();
    void RemoveErrorRows();
    void RemoveUncheckedRows();
    // The row of the first selected index, null when nothing is selected.
    HRESULT GetCurrentRow(CertificateRow** row) const;
    // The names and reasons ("name: reason", one a line) of the error rows of
    // certificates; empty when there is none.
    QString RefusedCertificates() const;

    CCertificateModel* Model() const { return model_; }
    // The entries of the context menu for the current selection: about the
    // selected row, or (nothing selected, which it then makes sure of) the
    // general entries.
    void FillContextMenu(QMenu* menu);
    bool CheckByDefault() const { return checkByDefault_; }

signals:
    void browseFilesAsked();
    void reCheckAsked();

public slots:
    void _checkAll();
    void _uncheckAll();
    void _toggleCheckDefault();
    void _showProperties();
    // The box that says why the row's certificate cannot be ticked.
    void _explainRefusal(const QModelIndex& index);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    CCertificateModel* model_ = nullptr;
    bool checkByDefault_ = false;
    QString keyName_;
    bool directory_ = false;
};
