/*
 * Manages the keys offered in a page's "AvailableKeyCB" combo box. Each key is backed by a
 * KeyRecord holding its handle, a copy and decoded object of its certificate, and a trust verdict.
 * Fill takes over a set of handles, lists one record per usable certificate with the record's
 * address as item data, and releases the rest. RequestEvaluations starts an asynchronous trust
 * request per listed key. Respond matches each answer by its request id, stores the verdict, may
 * move the selection, and refreshes the informative area, which also reports completeness and
 * emits the page's completeChanged. ReleaseKeys clears the combo box before destroying records, so
 * no item keeps a pointer to a freed record.
 */
#include "wizards/internal/keylist.h"

#include <QComboBox>
#include <QLabel>
#include <QString>
#include <QVariant>

#include <new>

#include "pki/certfiles.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/QtUIHelpers.h"

namespace wizkeys {

namespace {

// Object names of the informative-area widgets, looked up on the page at each use.
const char kTitleName[] = "InformativeLabelTitle";
const char kTextName[] = "InformativeLabelText";
const char kIconName[] = "InformativeIcon";

QString FromWide(const WCHAR* text) {
    return text != nullptr ? QString::fromWCharArray(text) : QString();
}

// The result's description of the given kind (0 short, 1 detailed), empty
// when it has none.
QString VerdictText(iVQTrustResult* result, BOOL detailed) {
    WCHAR* text = nullptr;
    // A failed call and a null text both give an empty string. Callers test isEmpty before
    // appending punctuation.
    if (FAILED(result->GetText(&text, detailed)) || text == nullptr)
        return QString();
    // The catalogue string is copied into a QString before it is freed, so the result stays valid.
    const QString copy = FromWide(text);
    FreeCatalogString(text);
    return copy;
}

// A record for one loaded key, or null when its certificate cannot be had.
std::unique_ptr<KeyRecord> MakeRecord(KEY_HANDLE handle, CountedString certificate) {
    // A zero-length certificate is treated the same as a missing one.
    if (certificate == nullptr || CountedStringByteLen(certificate) == 0)
        return nullptr;
    std::unique_ptr<KeyRecord> key(new (std::nothrow) KeyRecord);
    if (!key)
        return nullptr;
    key->keyHandle = handle;
    // The record keeps its own copy of the certificate. The certificate object is pointed at the
    // address of this copy, so the copy must outlive the object.
    key->certificate = CountedStringAllocBytes(certificate, CountedStringByteLen(certificate));
    if (key->certificate == nullptr)
        return nullptr;
    HRESULT hr = CreateCertApi(&key->certificateObject);
    if (SUCCEEDED(hr))
        hr = key->certificateObject->SetEncodedRef(&key->certificate);
    if (SUCCEEDED(hr))
        hr = key->certificateObject->Decode();
    if (SUCCEEDED(hr))
        hr = key->certificateObject->GetSubjectDisplayName(&key->subjectName);
    if (SUCCEEDED(hr))
        hr = key->certificateObject->GetValidity(nullptr, &key->expiry);
    // An early return destroys the partial record, whose destructor releases whatever was set. The
    // key handle is not closed here; Fill releases it.
    if (FAILED(hr))
        return nullptr;
    return key;
}

} // namespace

// The certificate object is released before the certificate bytes it was pointed at are freed. The
// key handle is not closed here; CloseKey does that.
KeyRecord::~KeyRecord() {
    if (trustResult != nullptr)
        trustResult->Release();
    if (certificateObject != nullptr)
        certificateObject->Release();
    CountedStringFree(subjectName);
    CountedStringFree(certificate);
}

// Zero stands for both "no result" and "query failed", and Respond treats that as no verdict.
uint32_t VerdictLevel(iVQTrustResult* result) {
    uint32_t level = 0;
    if (result == nullptr || FAILED(result->GetTrustLevel(&level)))
        return 0;
    return level;
}

CKeyList::CKeyList(QWizardPage* page, KEY_HANDLE* chosenKey, const KeyListStyle& style)
    : page_(page), chosenKey_(chosenKey), style_(style) {}

// Clearing the combo box first removes the item pointers to records before ReleaseKeys destroys
// them.
CKeyList::~CKeyList() {
    if (QComboBox* combo = Combo())
        combo->clear();
    ReleaseKeys();
}

// The combo box is found by object name on every call. Every caller tolerates a null result.
QComboBox* CKeyList::Combo() const {
    return page_->findChild<QComboBox*>(QStringLiteral("AvailableKeyCB"));
}

void CKeyList::CloseKey(KeyRecord* key) {
    // A zero handle marks the key as already closed, so a second call does nothing.
    if (key->keyHandle == 0)
        return;
    // A key handed out and taken by the wizard is the wizard's now.
    const bool taken = key->handedOut && *chosenKey_ != key->keyHandle;
    // Example: a handed-out key whose handle still sits in *chosenKey_ is cleared from there and
    // released. One whose handle no longer sits there is left open.
    if (!taken) {
        if (key->handedOut)
            *chosenKey_ = 0;
        service_->ReleaseKey(key->keyHandle);
    }
    key->keyHandle = 0;
}

HRESULT CKeyList::ReleaseKeys() {
    if (QComboBox* combo = Combo())
        combo->clear();
    // Without a service the handles cannot be released, so the records are dropped and
    // E_UNEXPECTED is returned.
    if (!keys_.empty() && !service_) {
        keys_.clear();
        return E_UNEXPECTED;
    }
    for (auto& key : keys_)
        CloseKey(key.get());
    keys_.clear();
    // The service is dropped only after every handle has been released through it.
    service_.reset();
    return S_OK;
}

// Fill owns all count handles from the moment it is called. Each one is either listed or released,
// including on early failure. *complete is set through UpdateInformativeArea.
HRESULT CKeyList::Fill(IVQCA* service, const KEY_HANDLE* handles, const CountedString* certificates,
                       uint32_t count, const QIcon& itemIcon, uint32_t* complete) {
    QComboBox* combo = Combo();
    if (combo == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // The previous set is released first, so the combo box only ever holds the new keys.
    HRESULT hr = ReleaseKeys();
    if (service == nullptr)
        hr = E_UNEXPECTED;
    if (FAILED(hr)) {
        for (uint32_t i = 0; service != nullptr && i < count; ++i)
            service->ReleaseKey(handles[i]);
        return hr;
    }
    // Fill adds its own reference before storing the service, so the caller keeps theirs.
    service->AddRef();
    service_.reset(service);
    for (uint32_t i = 0; i < count; ++i) {
        std::unique_ptr<KeyRecord> key =
            MakeRecord(handles[i], certificates != nullptr ? certificates[i] : nullptr);
        QString text;
        if (key) {
            WCHAR* formatted = FormatCatalogString(kKeyListItemFormat, key->subjectName,
                                                   FormatDateStatic(&key->expiry));
            // The item text combines the subject name and expiry date. If formatting fails, the
            // key is dropped like one without a certificate.
            if (formatted == nullptr)
                key.reset();
            text = FromWide(formatted);
            FreeCatalogString(formatted);
        }
        if (!key) {
            // Left out of the list: nobody else will close it.
            service->ReleaseKey(handles[i]);
            continue;
        }
        // Without a trust evaluator every key is usable at once. With one, a key stays unusable
        // until Respond stores a verdict that is neither 0 nor refused.
        key->usable = trust_ == nullptr ? 1 : 0;
        // The item data is a raw pointer into keys_. At casts it back, and the pointer is only
        // valid until the next ReleaseKeys.
        combo->addItem(itemIcon, text, QVariant::fromValue(static_cast<void*>(key.get())));
        keys_.push_back(std::move(key));
    }
    // Selecting the first key makes the informative area and *complete reflect that key.
    if (combo->count() > 0)
        combo->setCurrentIndex(0);
    UpdateInformativeArea(complete);
    combo->setVisible(true);
    return S_OK;
}

HRESULT CKeyList::RequestEvaluations(iVQTrustResponse* sink) {
    // Without an evaluator there is nothing to request, and success is returned.
    if (trust_ == nullptr)
        return S_OK;
    QComboBox* combo = Combo();
    if (combo == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // Snapshot: an answer may move the selection but never changes the list.
    const int count = combo->count();
    for (int i = 0; i < count; ++i) {
        KeyRecord* key = At(i);
        if (key == nullptr)
            continue;
        // The request id is written into the record so that Respond can match the answer to this
        // key.
        const HRESULT hr = trust_->EvaluateWithResponse(key->certificate, nullptr, sink, 0,
                                                        &key->pendingRequest, TRUE);
        if (FAILED(hr))
            key->pendingRequest = 0; // no answer will come: the key stays unusable
    }
    return S_OK;
}

void CKeyList::Reset() {
    // The icon is set to the blank tile before it is hidden, so no old verdict tile shows if it is
    // shown again.
    if (QWidget* icon = page_->findChild<QWidget*>(QLatin1String(kIconName))) {
        SetBackgroundTile(kResImageStrip16, 16, 16, kTileBlank, icon);
        icon->setVisible(false);
    }
    // extraHidden is optional; a null entry is skipped.
    for (const char* name : {"AvailableKeyCB", kTitleName, kTextName, style_.extraHidden})
        if (name != nullptr)
            SetChildVisible(page_, name, 0);
    ReleaseKeys();
}

KeyRecord* CKeyList::At(int index) const {
    QComboBox* combo = Combo();
    // Out-of-range indexes, including -1 for no selection, give null.
    if (combo == nullptr || index < 0 || index >= combo->count())
        return nullptr;
    return static_cast<KeyRecord*>(combo->itemData(index, Qt::UserRole).value<void*>());
}

KeyRecord* CKeyList::Current() const {
    QComboBox* combo = Combo();
    return combo != nullptr ? At(combo->currentIndex()) : nullptr;
}

int CKeyList::Count() const {
    QComboBox* combo = Combo();
    return combo != nullptr ? combo->count() : 0;
}

void CKeyList::MarkHandedOut(KeyRecord* key) {
    // At most one record ends up flagged, and passing null clears every flag.
    for (auto& listed : keys_)
        listed->handedOut = listed.get() == key;
}

// *complete must be non-null; it is set to 0 first. If any informative widget is missing, it stays
// 0 and no signal is emitted.
void CKeyList::UpdateInformativeArea(uint32_t* complete) {
    *complete = 0;
    QComboBox* combo = Combo();
    QLabel* title = page_->findChild<QLabel*>(QLatin1String(kTitleName));
    QLabel* text = page_->findChild<QLabel*>(QLatin1String(kTextName));
    QWidget* icon = page_->findChild<QWidget*>(QLatin1String(kIconName));
    if (combo == nullptr || title == nullptr || text == nullptr || icon == nullptr)
        return;
    KeyRecord* key = Current();
    // Usability is taken from the current key whatever the area shows, and becomes the final
    // *complete.
    const uint32_t usable = key != nullptr ? key->usable : 0;
    if (key != nullptr && key->certificateObject != nullptr && trust_ != nullptr) {
        uint32_t titleId = kInfoTitlePending;
        QString body;
        QString tip;
        int tile = kTilePending;
        bool boldBody = false;
        // No stored verdict yet means the request is still pending, so the pending title and tile
        // stay.
        if (key->trustResult == nullptr) {
            LoadResQString(kInfoTextPending, &body);
        } else {
            uint32_t level = 0;
            const HRESULT hr = key->trustResult->GetTrustLevel(&level);
            if (FAILED(hr)) {
                titleId = kInfoTitleRefused;
                tile = kTileRefused;
                WCHAR* fallback = LoadCatalogString(kInfoErrorFallback);
                // The failing HRESULT is formatted into the body, with the catalogue fallback text
                // used when no message exists for it.
                WCHAR* message = FormatErrorMessage(static_cast<uint32_t>(hr), fallback,
                                                    static_cast<uint32_t>(hr));
                body = FromWide(message);
                FreeErrorMessage(message);
                FreeCatalogString(fallback);
            } else if (level == kVerdictTrusted) {
                titleId = kInfoTitleTrusted;
                tile = kTileTrusted;
                boldBody = true;
                // A trusted verdict in the access-control context gets its own text.
                LoadResQString(contextCode_ == kContextAccessControl ? kInfoTextTrustedAccessContext
                                                                     : kInfoTextTrusted,
                               &body);
            } else {
                // Any other level is shown as refused. The short description plus a full stop
                // becomes the body, and the detailed one becomes the tooltip of both labels.
                const bool reserved = level == kVerdictReserved;
                titleId = reserved ? kInfoTitleReserved : kInfoTitleRefused;
                tile = reserved ? kTileReserved : kTileRefused;
                body = VerdictText(key->trustResult, FALSE);
                if (!body.isEmpty())
                    body += QLatin1Char('.');
                tip = VerdictText(key->trustResult, TRUE);
            }
        }
        QString heading;
        LoadResQString(titleId, &heading);
        title->setText(heading);
        title->setStyleSheet(QStringLiteral("font-weight : bold;"));
        text->setText(body);
        text->setStyleSheet(boldBody ? QStringLiteral("font-weight : bold;") : QString());
        title->setToolTip(tip);
        text->setToolTip(tip);
        SetBackgroundTile(kResImageStrip16, 16, 16, tile, icon);
        for (QWidget* widget : {static_cast<QWidget*>(title), static_cast<QWidget*>(text), icon})
            widget->setVisible(true);
    } else {
        // With no key, no decoded certificate or no evaluator, no verdict can be shown. The style
        // decides whether the area is hidden, and shown widgets keep their earlier content.
        const bool show = !style_.hideAreaWithoutVerdict;
        for (QWidget* widget : {static_cast<QWidget*>(title), static_cast<QWidget*>(text), icon})
            widget->setVisible(show);
    }
    *complete = usable != 0 ? 1 : 0;
    emit page_->completeChanged();
}

KeyListAnswer CKeyList::Respond(uint32_t requestId, IUnknown* result, uint32_t* complete) {
    // The default answer means "not matched". Every early return below hands it back unchanged.
    KeyListAnswer answer;
    QComboBox* combo = Combo();
    // A zero id is never matched, because zero marks a record with no request outstanding.
    if (combo == nullptr || combo->count() == 0 || result == nullptr || requestId == 0)
        return answer;
    int index = -1;
    KeyRecord* key = nullptr;
    for (int i = 0; i < combo->count(); ++i) {
        KeyRecord* listed = At(i);
        if (listed != nullptr && listed->pendingRequest == requestId) {
            index = i;
            key = listed;
            break;
        }
    }
    if (key == nullptr)
        return answer;
    ComRef<iVQTrustResult> verdict;
    // A result without the trust-result interface is ignored and the key keeps waiting.
    if (FAILED(result->QueryInterface(IID_iVQTrustResult, reinterpret_cast<void**>(verdict.out()))))
        return answer;
    if (key->trustResult != nullptr)
        key->trustResult->Release();
    key->trustResult = verdict.detach();
    // Clearing the id makes a repeated answer with the same id unmatched.
    key->pendingRequest = 0;
    answer.matched = true;
    answer.index = index;

    KeyRecord* current = Current();
    const bool isCurrent = current == key;
    // This is read after the verdict is stored. When the answered key is current, it already holds
    // the new level.
    const uint32_t currentLevel = current != nullptr && current->trustResult != nullptr
                                      ? VerdictLevel(current->trustResult)
                                      : 0;
    answer.level = VerdictLevel(key->trustResult);
    // A missing or refused verdict leaves the key unusable. The area is refreshed only if that key
    // is shown.
    if (answer.level == 0 || answer.level == kVerdictRefused) {
        if (isCurrent)
            UpdateInformativeArea(complete);
        return answer;
    }
    key->usable = 1;
    if (isCurrent) {
        UpdateInformativeArea(complete);
        return answer;
    }
    // Example: the current key is refused and a reserved verdict arrives for another key, so the
    // selection moves to it. If the current key is still pending, a reserved verdict does not move
    // it. A trusted verdict moves the selection unless the current key is already trusted.
    bool move = false;
    if (answer.level == kVerdictTrusted)
        move = combo->count() > 1 && currentLevel != kVerdictTrusted;
    else if (answer.level == kVerdictReserved)
        move = current != nullptr && current->pendingRequest == 0 &&
               (currentLevel == 0 || currentLevel == kVerdictRefused);
    if (move) {
        combo->setCurrentIndex(index);
        UpdateInformativeArea(complete);
    }
    return answer;
}

} // namespace wizkeys
