// The directory tab of the add-access dialog: the user picks a configured
// directory server (or types a host), types one or more names, and searches;
// every certificate of the matching entries becomes a row of the panel's
// certificate table, judged for encryption and by the trust engine like a
// certificate read from a file, with the entry's other attributes as extra
// columns. OK hands every checked row to the add-certificate callback.
//
// The search runs on a worker thread (CThreadedLDAPRequest) that hands each
// entry to the panel through a blocking queued connection: it waits at every
// entry until the panel has taken it, so a stop asked while one entry is
// handled is seen right after it. The panel stops at MaxLDAPResults rows
// (machine setting, 100 by default).
//
// Lifetime: a request is never destroyed while its thread runs. Destroying
// the panel stops the request, cuts its signals, abandons the directory
// operation in progress and waits for the thread to end.
//
// GUI thread only, but for the request's run.
#pragma once

#include <atomic>
#include <cstdint>

#include <QList>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWidget>

#include "net/ldapsearch.h"
#include "net/ldapserver.h"
#include "pki/certapi.h"
#include "runtime/strings.h"
#include "runtime/types.h"

class QTimer;
class QComboBox;
class QLineEdit;
class QPushButton;
struct iVQTrust;
struct iVQTrustResult;
struct AddAccessOptions;
struct CertificateRow;
class CCertificateTableWidget;

enum : int { kResFormPanelLdap = 0x83, kResImageLdapServer = 0xAD };

// The add-certificate callback of the add-access request: 0 added, positive
// when the access exists already, a failure otherwise.
typedef HRESULT (*LdapPanelAddCertificate)(void* context, iCertApi* certificate, CountedString der,
                                           BOOL reserved);

// One search at a time on a worker thread.
class CThreadedLDAPRequest : public QThread {
    Q_OBJECT

public:
    explicit CThreadedLDAPRequest(QObject* parent = nullptr);
    // Waits for a running search to end (it is stopped and abandoned first).
    ~CThreadedLDAPRequest() override;

    // Gathers from the server what the search needs (URL, base DN, attribute
    // names of the user-certificate search, certificate attribute, time-out,
    // credentials, prompting when needed) and keeps the filter.
    // 0x800700AA while a search runs.
    HRESULT Setup(iVQLDAPServer* server, const WCHAR* filter);
    // Clears the stop flag and starts the thread.
    HRESULT Start();
    // Asks the search to end after the entry being handled.
    void Stop();
    // Stop, then abandon the directory operation in progress so that a
    // search waiting on the server ends at once. Any thread.
    void Abandon();
    // The oldest queued entry (the caller owns it; FreeLdapResultEntry), or
    // null when the queue is empty.
    LdapResultEntry* GetNextResult();
    // Frees what Setup gathered and the queued entries (wiping the password).
    void Reset();

signals:
    void ldapNewResult();
    void ldapRequestEnded(int status);

protected:
    void run() override;

private:
    HRESULT RunSearch();
    // Queues the entry and hands it over; false when the search must end.
    bool ProcessEntry(iVQOpenLDAPSearch* search, LDAPMessage* entry);
    bool StopAsked();
    void SetActiveSearch(iVQOpenLDAPSearch* search);

    iVQLDAPServer* server_ = nullptr;
    CountedString url_ = nullptr;
    CountedString baseDn_ = nullptr;
    CountedString filter_ = nullptr;
    CountedString* attributes_ = nullptr;
    uint32_t attributeCount_ = 0;
    CountedString certAttribute_ = nullptr;
    int32_t timeout_ = 0;
    CountedString login_ = nullptr;
    CountedString password_ = nullptr;

    QReadWriteLock queueLock_;
    QList<LdapResultEntry*> queue_;
    QReadWriteLock stopLock_;
    bool stop_ = false;
    // The search object of the run, for Abandon from another thread.
    QReadWriteLock activeLock_;
    iVQOpenLDAPSearch* active_ = nullptr;
};

class CPanelLDAP : public QWidget {
    Q_OBJECT

public:
    explicit CPanelLDAP(QWidget* parent = nullptr);
    ~CPanelLDAP() override;

    HRESULT Init(AddAccessOptions* options);
    // Shows the no-selection box and answers TRUE when no row is checked.
    BOOL HasNoCheckedRow();
    HRESULT AddAccesses(LdapPanelAddCertificate onAddCertificate, void* context, uint32_t* added);

    // The names of the name field, split at ";" outside double quotes.
    static QStringList SplitNames(const QString& text);

    CCertificateTableWidget* table() const { return table_; }
    CThreadedLDAPRequest* request() const { return request_; }
    uint32_t maxResults() const { return maxResults_; }

public slots:
    void setFocus();
    void _on_NameLE_textChanged(const QString& text);
    void _on_SearchPB_clicked();
    void _on_StopPB_clicked();
    void _on_qtimerSearch_timeout();
    void _on_ldapNewResult();
    void _on_ldapRequestEnded(int status);

private:
    HRESULT Setup();
    void FillServerCombo();
    HRESULT GetServer(iVQLDAPServer** server);
    void AddDirectoryCertificate(CountedString value, LdapAttributePair** pairs, uint32_t count);
    void AddDirectoryRow(iCertApi* certificate, CountedString der, int usable, HRESULT status,
                         LdapAttributePair** pairs, uint32_t count);
    void AddMessageRow(const QString& text);
    static void OnTrustResult(uint64_t panel, uint64_t row, uint32_t requestId,
                              iVQTrustResult* result);

    AddAccessOptions* options_ = nullptr;
    bool chainControlDisabled_ = false;
    iVQTrust* trust_ = nullptr;
    HRESULT trustStatus_ = 0;
    uint32_t maxResults_ = 100;
    CThreadedLDAPRequest* request_ = nullptr;
    CCertificateTableWidget* table_ = nullptr;
    QTimer* timer_ = nullptr;
    QString searchAnimationText_;
    QComboBox* directoryCombo_ = nullptr;
    QLineEdit* nameEdit_ = nullptr;
    QPushButton* searchButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
};
