/*
 * Searches an LDAP directory for certificates on a worker thread and shows them as rows of the
 * LDAP tab's certificate table. The search button turns the typed names into a filter, readies
 * CThreadedLDAPRequest with the chosen server and starts it. The thread binds, reads answers in
 * slices, queues each processed entry under a lock and signals the panel, which drains the queue
 * on the GUI thread, loads and judges each certificate and adds it. Both signals use blocking
 * queued connections, so the thread waits until the panel has handled each one. A panel that
 * closes during a run abandons the request, which deletes itself when its run ends.
 */
#include "accessui/PanelLdap.h"

#include <cstdlib>
#include <cwchar>
#include <vector>

#include <QComboBox>
#include <QHeaderView>
#include <QIcon>
#include <QLayout>
#include <QLineEdit>
#include <QMutexLocker>
#include <QPushButton>
#include <QReadLocker>
#include <QTimer>
#include <QVBoxLayout>
#include <QWriteLocker>

#include "accessui/CertificateTable.h"
#include "config/registry.h"
#include "config/settings.h"
#include "net/credentials.h"
#include "pki/certfiles.h"
#include "runtime/catalogue.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"

// ---- The request ----

namespace {

// The longest wait for a directory answer before the stop flag is read again.
constexpr int32_t kStopPollSeconds = 1;

} // namespace

CThreadedLDAPRequest::CThreadedLDAPRequest(QObject* parent) : QThread(parent) {}

// Stops the run and waits for the thread before freeing, so Reset never races the worker over the
// session or the queue.
CThreadedLDAPRequest::~CThreadedLDAPRequest() {
    Stop();
    wait();
    Reset();
}

// Runs only while no thread runs: Setup checks isRunning and the destructor waits first. The
// queued entries are freed because nothing will drain them.
void CThreadedLDAPRequest::Reset() {
    session_.Clear();
    CountedStringFree(filter_);
    filter_ = nullptr;
    QWriteLocker locker(&queueLock_);
    for (LdapResultEntry* entry : queue_)
        FreeLdapResultEntry(entry);
    queue_.clear();
}

// Reset comes before the argument check, so even a refused Setup clears the previous search. When
// the server reports missing credentials it prompts for them, and a failed prompt fails the Setup.
// The filter is copied, so the caller may free its own filter at once.
HRESULT CThreadedLDAPRequest::Setup(iVQLDAPServer* server, const WCHAR* filter) {
    if (isRunning())
        return E_BUSY;
    Reset();
    if (server == nullptr || filter == nullptr)
        return E_INVALIDARG;
    filter_ = CountedStringDup(filter);
    if (filter_ == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = session_.Gather(server);
    if (SUCCEEDED(hr) && server->EnsureCredentials() != S_OK)
        hr = server->PromptCredentials(S_OK);
    if (FAILED(hr))
        return hr;
    session_.Attach(server);
    return session_.TakeCredentials(server);
}

// The stop flag is cleared and running_ is set before the thread starts. An Abandon arriving in
// between then sees a run under way and leaves the deletion to run().
HRESULT CThreadedLDAPRequest::Start() {
    if (session_.server == nullptr)
        return E_NOT_INITIALIZED;
    if (isRunning())
        return E_BUSY;
    {
        QWriteLocker locker(&stopLock_);
        stop_ = false;
    }
    {
        QMutexLocker locker(&lifeLock_);
        running_ = true;
    }
    start(QThread::InheritPriority);
    return S_OK;
}

// The blocking signals are disconnected first, so a run that emits after the panel has gone never
// waits on a receiver that is gone. The parent is dropped so that the panel's destruction does not
// delete the request along with its children.
void CThreadedLDAPRequest::Abandon() {
    Stop();
    disconnect(this, &CThreadedLDAPRequest::ldapNewResult, nullptr, nullptr);
    disconnect(this, &CThreadedLDAPRequest::ldapRequestEnded, nullptr, nullptr);
    setParent(nullptr);
    bool running;
    {
        QMutexLocker locker(&lifeLock_);
        abandoned_ = true;
        running = running_;
    }
    // A run under way deletes the request at its end (run); the destructor
    // then waits only for the thread's last steps.
    if (!running)
        delete this;
}

void CThreadedLDAPRequest::Stop() {
    QWriteLocker locker(&stopLock_);
    stop_ = true;
}

// Read by the worker between slices and entries, written by the GUI thread through Stop.
bool CThreadedLDAPRequest::StopAsked() {
    QReadLocker locker(&stopLock_);
    return stop_;
}

// Hands the oldest entry to the caller, who frees it with FreeLdapResultEntry. Returns null when
// the queue is empty.
LdapResultEntry* CThreadedLDAPRequest::GetNextResult() {
    QWriteLocker locker(&queueLock_);
    return queue_.isEmpty() ? nullptr : queue_.takeFirst();
}

// An entry that fails processing is dropped without a signal. Because the emit blocks until the
// panel has drained the queue, a Stop issued there, for example at the result limit, is already
// visible to the StopAsked just after it.
bool CThreadedLDAPRequest::ProcessEntry(iVQOpenLDAPSearch* search, LDAPMessage* entry) {
    LdapResultEntry* record = nullptr;
    if (SUCCEEDED(ProcessLdapEntry(search, entry, session_.certAttribute, &record))) {
        {
            QWriteLocker locker(&queueLock_);
            queue_.append(record);
        }
        emit ldapNewResult();
    }
    return !StopAsked();
}

// The directory is waited for in slices so that a stop (the panel closing)
// ends a search that waits on a slow or silent server within a slice; the
// configured time-out still bounds the wait between two answers.
HRESULT CThreadedLDAPRequest::RunSearch(iVQOpenLDAPSearch* search) {
    // The wait between two answers is counted in slices. With a time-out of 30 and one-second
    // slices, thirty timed-out reads in a row leave E_TIMEOUT in hr, and the loop ends with it. A
    // time-out of zero or less never ends the wait, and only a stop does.
    const int32_t timeout = session_.timeout;
    const int32_t slice = timeout > 0 && timeout < kStopPollSeconds ? timeout : kStopPollSeconds;
    HRESULT hr = search->SetSearchTimeout(slice);
    if (SUCCEEDED(hr))
        hr = search->Search(session_.baseDn, kLdapScopeSubtree, filter_, session_.attributes,
                            session_.attributeCount);
    int32_t waited = 0;
    while (SUCCEEDED(hr)) {
        if (StopAsked())
            return S_OK;
        LDAPMessage* message = nullptr;
        hr = search->GetResult(&message);
        // A timed-out read is turned back into success while the time-out allows. Otherwise hr
        // stays E_TIMEOUT, and the loop condition then ends the search with it.
        if (hr == E_TIMEOUT) {
            waited += slice;
            if (timeout <= 0 || waited < timeout)
                hr = S_OK;
            continue;
        }
        // A successful read with no message ends the search with success.
        if (FAILED(hr) || message == nullptr)
            break;
        // Each answer restarts the time-out count.
        waited = 0;
        LDAPMessage* entry = nullptr;
        search->FirstEntry(message, &entry);
        bool goOn = true;
        while (entry != nullptr && goOn) {
            goOn = ProcessEntry(search, entry);
            // Called after every entry, including the one after which a stop was seen.
            search->EndAttributes();
            if (goOn)
                search->NextEntry(&entry);
        }
        // The message is freed before a stop returns, so no answer leaks on either path.
        search->FreeMessage(message);
        if (!goOn)
            return S_OK;
    }
    return hr;
}

// Runs on the worker thread. The search object is closed before the end is signalled. The end
// signal carries S_OK for any success code.
void CThreadedLDAPRequest::run() {
    ComRef<iVQOpenLDAPSearch> search;
    // A stop ends the retries of refused credentials too.
    HRESULT hr = session_.Bind(
        &search, [](void* self) { return static_cast<CThreadedLDAPRequest*>(self)->StopAsked(); },
        this);
    if (SUCCEEDED(hr))
        hr = RunSearch(search.get());
    if (search.get() != nullptr) {
        search->Close();
        search.reset();
    }
    emit ldapRequestEnded(SUCCEEDED(hr) ? S_OK : hr);
    // running_ and abandoned_ are checked under the same lock that Abandon uses, so exactly one
    // side deletes the request. deleteLater posts the deletion to the thread the request lives in,
    // and the destructor's wait then covers only the rest of run().
    QMutexLocker locker(&lifeLock_);
    running_ = false;
    if (abandoned_)
        deleteLater();
}

// ---- The panel ----

namespace {

// Heap copy of one attribute pair; null when memory runs out.
LdapAttributePair* CopyPair(const LdapAttributePair* pair) {
    // Calloc'ed so that a missing name or value stays null. On any failed copy the partial copy is
    // freed and null is returned.
    auto* copy = static_cast<LdapAttributePair*>(calloc(1, sizeof(LdapAttributePair)));
    if (copy == nullptr)
        return nullptr;
    if (pair->name != nullptr)
        copy->name = CountedStringAllocBytes(pair->name, CountedStringByteLen(pair->name));
    if (pair->value != nullptr)
        copy->value = CountedStringAllocBytes(pair->value, CountedStringByteLen(pair->value));
    if ((pair->name != nullptr && copy->name == nullptr) ||
        (pair->value != nullptr && copy->value == nullptr)) {
        CountedStringFree(copy->name);
        CountedStringFree(copy->value);
        free(copy);
        return nullptr;
    }
    return copy;
}

QString TextOf(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

} // namespace

CPanelLDAP::CPanelLDAP(QWidget* parent) : QWidget(parent) {}

// A search may still run, so the request is abandoned instead of deleted: it is deleted at once
// when idle, otherwise at the end of its run.
CPanelLDAP::~CPanelLDAP() {
    if (request_ != nullptr)
        request_->Abandon();
    request_ = nullptr;
}

// The form's result is returned only after the limits are read, which happens even when the form
// failed. A non-empty reserved item is read last and overrides the registry value.
HRESULT CPanelLDAP::Init(AddAccessOptions* options) {
    options_ = options;
    judge_.Init(options != nullptr ? options->trustMode : 0);
    const HRESULT hr = Setup();
    // The administrator's limit: the MaxLDAPResults value of the machine
    // product key, or the item of the Reserved list setting.
    DWORD limit = 0;
    if (SUCCEEDED(RegReadDword(kRegRootMachineProduct, nullptr, L"MaxLDAPResults", &limit)))
        maxResults_ = limit;
    HeapText reserved(GetReservedValue(kReservedMaxLDAPResults));
    if (reserved && reserved.get()[0] != 0)
        maxResults_ = GetReservedDword(kReservedMaxLDAPResults);
    return hr;
}

HRESULT CPanelLDAP::Setup() {
    HRESULT hr = LoadUiById(kResFormPanelLdap, this);
    if (FAILED(hr))
        return hr;
    if (layout() != nullptr)
        layout()->setContentsMargins(9, 9, 9, 9);
    SetChildLabelTextById(kTextLdapDirectoryLabel, this, "DirectoryLabel", nullptr, Qt::ElideNone);
    SetChildLabelTextById(kTextLdapNameLabel, this, "NameLabel", nullptr, Qt::ElideNone);
    SetChildButtonTextById(kTextLdapSearch, this, "SearchPB");
    SetChildButtonTextById(kTextLdapStop, this, "StopPB");
    directoryCombo_ = findChild<QComboBox*>("DirectoryCB");
    nameEdit_ = findChild<QLineEdit*>("NameLE");
    searchButton_ = findChild<QPushButton*>("SearchPB");
    stopButton_ = findChild<QPushButton*>("StopPB");
    auto* central = findChild<QVBoxLayout*>("CentralLayout");
    if (directoryCombo_ == nullptr || nameEdit_ == nullptr || searchButton_ == nullptr ||
        stopButton_ == nullptr || central == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // Applied to the directory combo once its children are found and before it is filled.
    NameListEditByLabel(directoryCombo_);

    table_ = new CCertificateTableWidget(this);
    // The panel's table is made with the options' key name, or none when there are no options.
    table_->Init(options_ != nullptr ? options_->keyName : nullptr, true);
    // No label stands above the table, and Qt names a table by its
    // accessible name alone.
    table_->setAccessibleName(TextOf(kTextLdapResultsName));
    central->addWidget(table_);
    FillServerCombo();

    // Search stays off until a name is typed, as _on_NameLE_textChanged decides; stop stays off
    // until a search starts.
    searchButton_->setEnabled(false);
    stopButton_->setEnabled(false);
    connect(searchButton_, &QPushButton::clicked, this, &CPanelLDAP::_on_SearchPB_clicked);
    connect(stopButton_, &QPushButton::clicked, this, &CPanelLDAP::_on_StopPB_clicked);
    connect(nameEdit_, &QLineEdit::textChanged, this, &CPanelLDAP::_on_NameLE_textChanged);
    searchButton_->setAutoDefault(true);
    QPushButton* search = searchButton_;
    // Return in the name field moves focus to the auto-default search button.
    connect(nameEdit_, &QLineEdit::returnPressed, search, [search] { search->setFocus(); });

    // One request serves every search: Setup and Start refuse with E_BUSY while it runs.
    request_ = new CThreadedLDAPRequest(this);
    connect(request_, &CThreadedLDAPRequest::ldapNewResult, this, &CPanelLDAP::_on_ldapNewResult,
            Qt::BlockingQueuedConnection);
    connect(request_, &CThreadedLDAPRequest::ldapRequestEnded, this,
            &CPanelLDAP::_on_ldapRequestEnded, Qt::BlockingQueuedConnection);
    timer_ = new QTimer(this);
    // The period of the searching animation, in milliseconds.
    timer_->setInterval(500);
    connect(timer_, &QTimer::timeout, this, &CPanelLDAP::_on_qtimerSearch_timeout);
    return S_OK;
}

// Each item carries its index in the configured server list. A failed listing leaves the combo
// empty without any message.
void CPanelLDAP::FillServerCombo() {
    CountedString* names = nullptr;
    uint32_t count = 0;
    if (FAILED(ListLdapServerNames(kSettingLDAPServers, &names, &count)))
        return;
    QIcon icon;
    LoadIconFromResource(kResImageLdapServer, &icon);
    for (uint32_t i = 0; i < count; ++i) {
        if (names[i] != nullptr)
            directoryCombo_->addItem(icon, QString::fromWCharArray(names[i]),
                                     QVariant(static_cast<int>(i)));
    }
    FreeLdapTextArray(names, count);
    // The combo starts empty: the user picks a server or types a host.
    directoryCombo_->setCurrentIndex(-1);
    directoryCombo_->setEditText(QString());
}

// Focus goes to the first place that needs the user: the results when there are any, then the
// empty directory field, then the empty name field, then the search button.
void CPanelLDAP::setFocus() {
    if (table_ == nullptr)
        return;
    if (table_->RowCount() > 0)
        table_->setFocus();
    else if (directoryCombo_->currentText().isEmpty())
        directoryCombo_->setFocus();
    else if (nameEdit_->text().isEmpty())
        nameEdit_->setFocus();
    else
        searchButton_->setFocus();
}

void CPanelLDAP::_on_NameLE_textChanged(const QString& text) {
    if (searchButton_ != nullptr)
        searchButton_->setEnabled(!text.isEmpty());
}

// Splits the name field at unquoted semicolons. Double quotes toggle quoting and are dropped.
// Outside quotes a backslash takes the next character literally, and a trailing backslash is
// dropped. Inside quotes a backslash escapes only a quote. Empty names are skipped. For example
// a;"b;c";d\;e gives a, b;c and d;e, and ;; gives nothing.
QStringList CPanelLDAP::SplitNames(const QString& text) {
    QStringList names;
    QString name;
    bool quoted = false;
    const int length = text.size();
    for (int i = 0; i < length; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
            continue;
        }
        if (!quoted && c == QLatin1Char(';')) {
            if (!name.isEmpty())
                names.append(name);
            name.clear();
            continue;
        }
        if (c == QLatin1Char('\\') && i + 1 < length &&
            (!quoted || text.at(i + 1) == QLatin1Char('"'))) {
            name.append(text.at(++i));
            continue;
        }
        if (c == QLatin1Char('\\') && !quoted)
            continue; // a last backslash has nothing to take
        name.append(c);
    }
    if (!name.isEmpty())
        names.append(name);
    return names;
}

// S_FALSE for an empty directory field, with *out left null. A name found in the configured list
// loads that server's settings. Any other text becomes the name of a server loaded without a name.
// The reference leaves the ComRef by clearing its pointer, so the caller owns it.
HRESULT CPanelLDAP::GetServer(iVQLDAPServer** out) {
    *out = nullptr;
    const QString text = directoryCombo_->currentText();
    if (text.isEmpty())
        return S_FALSE;
    WCHAR* wide = nullptr;
    HRESULT hr = QStringToWide(text, &wide);
    if (FAILED(hr))
        return hr;
    bool configured = false;
    CountedString* names = nullptr;
    uint32_t count = 0;
    if (SUCCEEDED(ListLdapServerNames(kSettingLDAPServers, &names, &count))) {
        for (uint32_t i = 0; i < count && !configured; ++i)
            configured = names[i] != nullptr && wcscmp(names[i], wide) == 0;
        FreeLdapTextArray(names, count);
    }
    ComRef<iVQLDAPServer> server;
    hr = CreateLdapServer(server.out());
    if (SUCCEEDED(hr)) {
        server->SetSettingId(kSettingLDAPServers);
        if (configured) {
            hr = server->Load(wide, FALSE);
        } else {
            hr = server->Load(nullptr, FALSE);
            if (SUCCEEDED(hr))
                hr = server->SetName(wide);
        }
    }
    free(wide);
    if (FAILED(hr))
        return hr;
    *out = server.p;
    server.p = nullptr;
    return S_OK;
}

// The table is cleared before anything else, so a search with no names or no server leaves it
// empty. The name strings are freed whether or not the filter was built. The filter is freed after
// Setup, which keeps its own copy. A failure at any step leaves the buttons as they were.
void CPanelLDAP::_on_SearchPB_clicked() {
    if (table_ == nullptr)
        return;
    table_->Clear();
    const QStringList names = SplitNames(nameEdit_->text());
    if (names.isEmpty())
        return;
    ComRef<iVQLDAPServer> server;
    if (GetServer(server.out()) != S_OK)
        return;
    std::vector<WCHAR*> values;
    HRESULT hr = S_OK;
    for (const QString& name : names) {
        WCHAR* value = nullptr;
        hr = QStringToWide(name, &value);
        if (FAILED(hr))
            break;
        values.push_back(value);
    }
    CountedString filter = nullptr;
    if (SUCCEEDED(hr))
        hr = server->ExpandLdapFilter(1, values.data(), static_cast<uint32_t>(values.size()), 0,
                                      &filter);
    for (WCHAR* value : values)
        free(value);
    if (SUCCEEDED(hr))
        hr = request_->Setup(server.get(), filter);
    CountedStringFree(filter);
    if (SUCCEEDED(hr))
        hr = request_->Start();
    if (FAILED(hr))
        return;
    searchButton_->setEnabled(false);
    stopButton_->setEnabled(true);
    setCursor(Qt::BusyCursor);
    timer_->start();
    // While rows arrive, each resize measures only the rows in view: measuring
    // every row after every addition made a long answer cost quadratic time.
    // The resize at the end measures them all again.
    QHeaderView* header = table_->horizontalHeader();
    // The precision is saved only when it is not already zero, so the zero set here never replaces
    // the saved value that _on_ldapRequestEnded restores.
    if (header->resizeContentsPrecision() != 0) {
        resizePrecision_ = header->resizeContentsPrecision();
        header->setResizeContentsPrecision(0);
    }
    AddMessageRow(TextOf(kTextLdapSearching));
}

// Message rows take the error state. They are freed here when the text cannot be converted or the
// table refuses them.
void CPanelLDAP::AddMessageRow(const QString& text) {
    auto* row = new CertificateRow;
    row->kind = kCertRowMessage;
    row->state = kCertRowError;
    if (FAILED(QStringToWide(text, &row->message)) || FAILED(table_->AddRow(row)))
        FreeCertificateRow(row);
}

// Each tick replaces the previous message with the searching text and one more dot, wrapping after
// three. With two dots the text gets three, and with three it gets none. Every dot in the text
// counts, wherever it stands.
void CPanelLDAP::_on_qtimerSearch_timeout() {
    table_->RemoveErrorRows();
    if (searchAnimationText_.isEmpty())
        searchAnimationText_ = TextOf(kTextLdapSearching);
    const int dots = searchAnimationText_.count(QLatin1Char('.'));
    searchAnimationText_.remove(QLatin1Char('.'));
    if (dots < 3)
        searchAnimationText_.append(QString(dots + 1, QLatin1Char('.')));
    AddMessageRow(searchAnimationText_);
}

// The animation stops at the first results and the message rows go. The queue is drained whole.
// Once the row count reaches maxResults_, the worker is asked to stop, but the entries already
// queued are still added. With no rows at all, the nothing-found message takes their place.
void CPanelLDAP::_on_ldapNewResult() {
    timer_->stop();
    table_->RemoveErrorRows();
    while (LdapResultEntry* entry = request_->GetNextResult()) {
        for (uint32_t i = 0; i < entry->certificateCount; ++i) {
            if (entry->certificates[i] == nullptr)
                continue;
            AddDirectoryCertificate(entry->certificates[i], entry->attributes,
                                    entry->attributeCount);
            if (static_cast<uint32_t>(table_->RowCount()) >= maxResults_)
                request_->Stop();
        }
        FreeLdapResultEntry(entry);
    }
    if (table_->RowCount() == 0)
        AddMessageRow(TextOf(kTextLdapNothingFound));
}

// Only values detected as a certificate, binary or text, become rows. When detection produced a
// decoded form, that form is used instead of the raw value. The load's reference is released once
// the row holds its own.
void CPanelLDAP::AddDirectoryCertificate(CountedString value, LdapAttributePair* const* pairs,
                                         uint32_t count) {
    uint32_t type = kPkiBlobUnknown;
    CountedString decoded = nullptr;
    if (FAILED(DetectPkiBlobType(value, &type, &decoded)) ||
        (type != kPkiBlobCertificate && type != kPkiBlobCertificateText)) {
        CountedStringFree(decoded);
        return;
    }
    const CountedString der = decoded != nullptr ? decoded : value;
    iCertApi* certificate = nullptr;
    int usable = 0;
    HRESULT status = S_OK;
    if (SUCCEEDED(CCertificateJudge::LoadCertificate(der, &certificate, &usable, &status))) {
        AddDirectoryRow(certificate, der, usable, status, pairs, count);
        certificate->Release();
    }
    CountedStringFree(decoded);
}

// The row copies the encoding and each non-null attribute pair and adds its own certificate
// reference. Null pairs are skipped, so attributeCount counts only the copies. Any failed
// allocation frees the whole row and adds nothing.
void CPanelLDAP::AddDirectoryRow(iCertApi* certificate, CountedString der, int usable,
                                 HRESULT status, LdapAttributePair* const* pairs, uint32_t count) {
    auto* row = new CertificateRow;
    row->kind = kCertRowDirectory;
    row->certificate = certificate;
    certificate->AddRef();
    row->der = CountedStringAllocBytes(der, CountedStringByteLen(der));
    row->usable = usable ? 1 : 0;
    bool ok = row->der != nullptr;
    if (ok && count != 0) {
        row->attributes = static_cast<LdapAttributePair**>(calloc(count, sizeof(*row->attributes)));
        ok = row->attributes != nullptr;
        for (uint32_t i = 0; ok && i < count; ++i) {
            if (pairs[i] == nullptr)
                continue;
            LdapAttributePair* copy = CopyPair(pairs[i]);
            ok = copy != nullptr;
            if (ok)
                row->attributes[row->attributeCount++] = copy;
        }
    }
    if (!ok) {
        FreeCertificateRow(row);
        return;
    }
    // The judge sets the row's state before the table adds it, as in the certificate panel.
    judge_.JudgeNewRow(row, status, table_);
    if (FAILED(table_->AddRow(row))) {
        FreeCertificateRow(row);
        return;
    }
    table_->resizeColumnsToContents();
}

// Only raises the flag; the worker sees it within one slice or after the current entry, and the
// buttons change when the end signal arrives.
void CPanelLDAP::_on_StopPB_clicked() {
    if (request_ != nullptr)
        request_->Stop();
}

// The results still queued are drained first. The busy state is undone, and the saved precision is
// restored before a full resize measures every row. A cancel ends silently and other failures show
// a box. A successful search records the directory text as LastLDAPServer under the options' key,
// or under no key when there is none.
void CPanelLDAP::_on_ldapRequestEnded(int status) {
    timer_->stop();
    _on_ldapNewResult();
    searchButton_->setEnabled(true);
    stopButton_->setEnabled(false);
    setCursor(Qt::ArrowCursor);
    table_->horizontalHeader()->setResizeContentsPrecision(resizePrecision_);
    table_->resizeColumnsToContents();
    setFocus();
    const HRESULT hr = static_cast<HRESULT>(status);
    if (FAILED(hr)) {
        if (hr != E_CANCEL)
            ErrorBoxFormatted(this, hr, kTextLdapFailedCaption, kTextLdapFailedFallback);
        return;
    }
    WCHAR* server = nullptr;
    if (SUCCEEDED(QStringToWide(directoryCombo_->currentText(), &server))) {
        const WCHAR* key =
            options_ != nullptr && options_->keyName != nullptr ? options_->keyName : nullptr;
        RegWriteString(kRegRootUserProduct, key, L"LastLDAPServer", server);
        free(server);
    }
}

// Unlike the certificate panel, no refused certificates are listed; only the nothing-checked box
// is shown.
BOOL CPanelLDAP::HasNoCheckedRow() {
    QList<CertificateRow*> rows;
    if (table_ != nullptr)
        table_->GetCheckedRows(&rows);
    if (!rows.isEmpty())
        return FALSE;
    ErrorBoxById(this, kTextLdapNothingChecked, kTextLdapNothingCheckedCaption);
    return TRUE;
}

// The count is zeroed before any check. Directory rows are all certificates, so no access file
// callback is given.
HRESULT CPanelLDAP::AddAccesses(LdapPanelAddCertificate onAddCertificate, void* context,
                                uint32_t* added) {
    if (added != nullptr)
        *added = 0;
    if (table_ == nullptr)
        return E_NOT_INITIALIZED;
    return AddCheckedTableRows(this, table_, onAddCertificate, nullptr, context, added);
}
