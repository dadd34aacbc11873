// What the key-file and token pages share: the list of keys the crypto
// service loaded (one record per key that carries a decodable certificate,
// shown in the page's "AvailableKeyCB"), the trust verdicts that arrive for
// them, and the informative area ("InformativeLabelTitle",
// "InformativeLabelText", "InformativeIcon") that describes the current key.
//
// Ownership of the key handles: every handle the list holds is closed in the
// crypto service that loaded it when the list is replaced, reset or
// destroyed, except the one handed out through the page's chosen-key field
// and taken from there by the wizard (the field no longer holds it). A handle
// handed out but still in the field is closed too, and the field cleared, so
// that no key outlives the page unless a wizard took it.
//
// Everything here runs on the GUI thread.
#pragma once
#ifndef VYN_INTERNAL_WIZARDS
#error "this header is internal to vyn_wizards"
#endif

#include <QIcon>
#include <QWizardPage>

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/servicerecords.h"
#include "pki/certapi.h"
#include "pki/trust.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

class QComboBox;

namespace wizkeys {

enum : uint32_t {
    kKeyListItemFormat = 393484, // subject name, end of validity
    kInfoTitlePending = 393485,
    kInfoTitleTrusted = 393486,
    kInfoTitleReserved = 393487,
    kInfoTitleRefused = 393488,
    kInfoTextTrusted = 393489,
    kInfoTextTrustedAccessContext = 393492, // context code 7
    kInfoTextPending = 393495,
    kInfoErrorFallback = 393601,
};

enum : int {
    kResImageStrip16 = 188, // 16 x 16 tiles
    kTileBlank = 0,
    kTileTrusted = 31,
    kTileReserved = 32,
    kTileRefused = 34,
    kTilePending = 35,
};

// The context code that selects the alternative text of a trusted key.
constexpr uint32_t kContextAccessControl = 7;

// Trust levels as the verdicts give them.
enum : uint32_t { kVerdictTrusted = 1, kVerdictReserved = 2, kVerdictRefused = 3 };

// One listed key. Owns its strings and references; never closes the key.
struct KeyRecord {
    KeyRecord() = default;
    ~KeyRecord();
    KeyRecord(const KeyRecord&) = delete;
    KeyRecord& operator=(const KeyRecord&) = delete;

    KEY_HANDLE keyHandle = 0;
    CountedString certificate = nullptr; // DER, own copy
    iCertApi* certificateObject = nullptr;
    CountedString subjectName = nullptr;
    uint64_t expiry = 0; // file time, end of validity
    uint32_t usable = 0;
    uint32_t pendingRequest = 0; // trust request awaited, 0 none
    iVQTrustResult* trustResult = nullptr;
    bool handedOut = false; // the page stored it as its chosen key
};

// What the page using the list differs in.
struct KeyListStyle {
    // A child widget reset hides besides the list's own (null: none).
    const char* extraHidden = nullptr;
    // Without a verdict to show (no record, no certificate, no engine) hide
    // the informative area instead of showing it empty.
    bool hideAreaWithoutVerdict = false;
};

// How one trust answer was taken.
struct KeyListAnswer {
    bool matched = false; // a listed key awaited this request
    int index = -1;       // its combo index
    uint32_t level = 0;   // its verdict, 0 when unreadable
};

class CKeyList {
public:
    // page: the page holding the child widgets; chosenKey: the page record's
    // chosen-key field (outlives the list).
    CKeyList(QWizardPage* page, KEY_HANDLE* chosenKey, const KeyListStyle& style);
    // Closes every key not taken by a wizard (see the file comment).
    ~CKeyList();
    CKeyList(const CKeyList&) = delete;
    CKeyList& operator=(const CKeyList&) = delete;

    // The engine that judges the listed keys (borrowed; null: none, every
    // key usable at once) and the caller's context code.
    void SetTrust(iVQTrust* trust) { trust_ = trust; }
    iVQTrust* Trust() const { return trust_; }
    void SetContextCode(uint32_t code) { contextCode_ = code; }

    // Replaces the list by the keys loaded from service: closes the keys held
    // before, builds one record per key with a decodable certificate (the
    // others are closed and left out), makes the first current, updates the
    // informative area and shows the combo box. No verdict is asked yet
    // (RequestEvaluations). E_QT_OBJECT_NOT_FOUND without "AvailableKeyCB";
    // E_UNEXPECTED for a null service.
    HRESULT Fill(IVQCA* service, const KEY_HANDLE* handles, const CountedString* certificates,
                 uint32_t count, const QIcon& itemIcon, uint32_t* complete);
    // Asks the engine (if any) for a verdict on every listed key; answers
    // may come back through sink before this returns.
    HRESULT RequestEvaluations(iVQTrustResponse* sink);
    // Back to entering: hides the list and the informative area and closes
    // the listed keys.
    void Reset();
    // Closes the listed keys (as the file comment says) and empties the list.
    HRESULT ReleaseKeys();

    // Describes the current key in the informative area; *complete becomes
    // 1 when that key is usable. Emits the page's completeChanged.
    void UpdateInformativeArea(uint32_t* complete);
    // Takes a verdict (iVQTrustResponse::Respond): stores it on the key that
    // awaited it, marks the key usable unless refused or unreadable, and
    // moves the selection towards a trusted key and away from a refused one.
    KeyListAnswer Respond(uint32_t requestId, IUnknown* result, uint32_t* complete);

    // The current item's record, or null.
    KeyRecord* Current() const;
    KeyRecord* At(int index) const;
    int Count() const;
    // Records that key is now the page's chosen key (the previous one no
    // longer is).
    void MarkHandedOut(KeyRecord* key);

private:
    QComboBox* Combo() const;
    void CloseKey(KeyRecord* key);

    QWizardPage* page_;
    KEY_HANDLE* chosenKey_;
    KeyListStyle style_;
    iVQTrust* trust_ = nullptr;
    uint32_t contextCode_ = 0;
    ComRef<IVQCA> service_; // the service that loaded the listed keys
    std::vector<std::unique_ptr<KeyRecord>> keys_;
};

// The verdict of a result: its level, 0 when it cannot be read.
uint32_t VerdictLevel(iVQTrustResult* result);

} // namespace wizkeys
