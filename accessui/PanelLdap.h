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
// the panel stops the request and cuts its signals; the request abandons the
// directory operation within a second and deletes itself once its thread has
// ended, so closing the dialog never waits for a slow directory and the
// thread never waits for a panel that is gone.
//
// GUI thread only, but for the request's run.
#pragma once

#include <cstdint>

#include <QList>
#include <QMutex>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWidget>

#include "accessui/AddAccessOptions.h"
#include "accessui/CertificateJudge.h"
#include "net/ldapsearch.h"
#include "net/ldapserver.h"
#include "net/ldapsession.h"
#include "pki/certapi.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

class QTimer;
class QComboBox;
class QLineEdit;
class QPushButton;
struct iVQTrustResult;
struct CertificateRow;
class CCertificateTableWidget;

enum : int { kResFormPanelLdap = 0x83, kResImageLdapServer = 0xAD };

enum : uint32_t {
    kTextLdapNothingCheckedCaption = 0x60072,
    kTextLdapNothingChecked = 0x60073,
    kTextLdapDirectoryLabel = 0x60074,
    kTextLdapNameLabel = 0x60075,
    kTextLdapSearch = 0x60076,
    kTextLdapStop = 0x60077,
    kTextLdapFailedCaption = 0x60079,
    kTextLdapFailedFallback = 0x6007A,
    kTextLdapSearching = 0x6007B,
    kTextLdapNothingFound = 0x6007C,
    kTextLdapResultsName = 0x60303, // the results table's name for a screen reader
};

// The add-certificate callback of the add-access request.
using LdapPanelAddCertificate = AddCertificateCallback;

// One search at a time on a worker thread.
class CThreadedLDAPRequest : public QThread {
    Q_OBJECT

public:
    explicit CThreadedLDAPRequest(QObject* parent = nullptr);
    // Stops a running search and waits for it: only for a request whose
    // thread cannot be blocked on this one (use Abandon from the receiver's
    // thread).
    ~CThreadedLDAPRequest() override;

    // Gathers from the server what the search needs (URL, base DN, attribute
    // names of the user-certificate search, certificate attribute, time-out,
    // credentials, prompting when needed) and keeps the filter.
    // E_BUSY while a search runs.
    HRESULT Setup(iVQLDAPServer* server, const WCHAR* filter);
    // Clears the stop flag and starts the thread.
    HRESULT Start();
    // Asks the search to end after the entry being handled; a search waiting
    // on the directory notices it within a second and abandons the operation.
    void Stop();
    // For the owner that goes away: stops the search, cuts every connection
    // of the request's signals and hands the request its own deletion, which
    // happens once the thread has ended (at once when none runs). The caller
    // must not use the pointer afterwards.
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
    HRESULT RunSearch(iVQOpenLDAPSearch* search);
    // Queues the entry and hands it over; false when the search must end.
    bool ProcessEntry(iVQOpenLDAPSearch* search, LDAPMessage* entry);
    bool StopAsked();

    LdapSession session_;
    CountedString filter_ = nullptr;

    QReadWriteLock queueLock_;
    QList<LdapResultEntry*> queue_;
    QReadWriteLock stopLock_;
    bool stop_ = false;
    // Whether a run is under way, and whether its owner left it to delete
    // itself at its end.
    QMutex lifeLock_;
    bool running_ = false;
    bool abandoned_ = false;
};

class CPanelLDAP : public QWidget {
    Q_OBJECT

public:
    explicit CPanelLDAP(QWidget* parent = nullptr);
    // Abandons the request (see CThreadedLDAPRequest::Abandon): the panel
    // never waits for the directory.
    ~CPanelLDAP() override;

    // Called once by the dialog: the trust engine, the form, the servers of
    // LDAPServers, the request, and the MaxLDAPResults limit.
    HRESULT Init(AddAccessOptions* options);
    // Shows the no-selection box and answers TRUE when no row is checked.
    BOOL HasNoCheckedRow();
    // Every checked row to onAddCertificate, in table order; what already
    // existed is reported once; *added (optional) the number added.
    HRESULT AddAccesses(LdapPanelAddCertificate onAddCertificate, void* context, uint32_t* added);

    // The names of a name text: ";" ends a name outside double quotes, a
    // double quote toggles quoting and is dropped; outside quotes a backslash
    // takes the next character literally, inside them only before a double
    // quote; empty names are dropped.
    static QStringList SplitNames(const QString& text);

    CCertificateTableWidget* table() const { return table_; }
    uint32_t maxResults() const { return maxResults_; }
    // The searching animation's text now.
    const QString& searchAnimationText() const { return searchAnimationText_; }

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
    // S_FALSE (no server) for an empty combo text.
    HRESULT GetServer(iVQLDAPServer** server);
    void AddDirectoryCertificate(CountedString value, LdapAttributePair* const* pairs,
                                 uint32_t count);
    void AddDirectoryRow(iCertApi* certificate, CountedString der, int usable, HRESULT status,
                         LdapAttributePair* const* pairs, uint32_t count);
    void AddMessageRow(const QString& text);

    AddAccessOptions* options_ = nullptr;
    CCertificateJudge judge_;
    uint32_t maxResults_ = 100;
    CThreadedLDAPRequest* request_ = nullptr;
    CCertificateTableWidget* table_ = nullptr;
    QTimer* timer_ = nullptr;
    QString searchAnimationText_;
    // The table's own resize precision, put back at the end of a search.
    int resizePrecision_ = 1000;
    QComboBox* directoryCombo_ = nullptr;
    QLineEdit* nameEdit_ = nullptr;
    QPushButton* searchButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
};
