// The certificate tab of the add-access dialog: the user picks files, each an
// X.509 certificate (DER or PEM), a PKCS#12 key file, a PKCS#7 certificate
// bundle or an access file, and every certificate or access file found
// becomes a row of the tab's certificate table. Each certificate is checked
// for its fitness to wrap a key and judged by the trust engine (see
// CCertificateJudge); an authority read from a file is given to the engine
// before the file's other certificates are judged, so that their chains can
// be built from the file alone. OK hands every checked row to the request's
// callbacks; with no row checked it says why nothing can be added and keeps
// the dialog open. GUI thread only.
#pragma once

#include <QWidget>

#include <cstdint>

#include "accessui/AddAccessOptions.h"
#include "accessui/CertificateJudge.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct iCertApi;
struct iAccessFile;
class CCertificateTableWidget;

enum : int { kResFormPanelCertificate = 0x82 };

class CPanelCertificate : public QWidget {
    Q_OBJECT

public:
    explicit CPanelCertificate(QWidget* parent = nullptr);
    ~CPanelCertificate() override;

    // Reads the chain-control policy, makes the trust engine and builds the
    // form; the dialog does not look at the result.
    HRESULT Init(AddAccessOptions* options);
    // The OK action: every checked row to its callback, then the report of
    // the accesses that already existed. *added receives the number added.
    HRESULT AddAccesses(AddCertificateCallback onAddCertificate,
                        AddAccessFileCallback onAddAccessFile, void* context, uint32_t* added);
    // Before OK: TRUE, after a box that says why, when no row is checked: the
    // certificates that cannot be used with their reasons when there are
    // any, otherwise that a certificate must be checked.
    BOOL HasNoCheckedRow();

    // Drops the unchecked rows, then adds the files in order; a file that
    // fails is skipped.
    void AddFiles(const QStringList& paths);
    // One file: its certificates or its access file as rows.
    // E_VQ_UNKNOWN_ASN_FILE_FORMAT for a file of no known kind.
    HRESULT AddFile(const QString& path);

    CCertificateTableWidget* table() const { return table_; }
    const CCertificateJudge& judge() const { return judge_; }

public slots:
    void _browseCert();
    void _reCheckCert();

private:
    HRESULT Setup();
    HRESULT AddCertificateList(CountedString path, const CountedString* encodings, uint32_t count);
    HRESULT AddCertificateRow(iCertApi* certificate, CountedString der, CountedString path,
                              int usable, HRESULT status);
    HRESULT AddAccessFileRow(iAccessFile* accessFile, CountedString path);

    AddAccessOptions* options_ = nullptr;
    CCertificateJudge judge_;
    CCertificateTableWidget* table_ = nullptr;
};
