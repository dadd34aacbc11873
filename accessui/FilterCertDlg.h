// The choice of one of the user's certificates among several candidates, the
// one to encrypt keys for: the candidates that may wrap a key are ordered
// newest first (by start of validity), handed one after another to a trust
// engine, and the first one judged trusted (level 1) is taken, else the first
// one trusted with reservations (level 2). A candidate judged not trusted
// (level 3), or whose judgement failed, is passed over.
//
// The verdicts come back through iVQTrustResponse; while they are awaited the
// selection runs its own event loop and, should the judging outlast the show
// timer (3 ms), shows a small wait dialog (form "FilterCertDlg"). A wait
// dialog that has been shown stays up at least 3 whole seconds before the
// choice is handed back, so that it never merely flickers; closing it cancels
// the selection. Nothing is shown on failure: the caller decides.
//
// With the machine policy DisableCertChainControl on, no engine is made and
// the newest usable candidate is taken without judging.
//
// GUI thread only.
#pragma once

#include <cstdint>

#include "pki/certapi.h"
#include "runtime/strings.h"
#include "runtime/types.h"

class QWidget;

enum : int {
    kResFormFilterCertDlg = 0x7D,
    kResImageStripList16 = 0xBC, // 16 x 16 tiles
    kFilterCertInfoTile = 35,
};

// Flags of SelectTrustedCertificate and ListUsableCertificates.
enum : uint32_t {
    kFilterCertTrustOptions = 0x00000FFF,  // handed to CreateConfiguredTrust
    kFilterCertKeepUnusable = 0x00001000,  // keep candidates that may not wrap a key
    kFilterCertListOnly = 0x00002000,      // the list step: no trust judging
    kFilterCertNoWaitDialog = 0x00008000,  // never show the wait dialog
    kFilterCertNoLocalStores = 0x00010000, // judge without the local certificate stores
};

// Chooses among count DER candidates. parent and centreOn may be null (the
// wait dialog then is a top-level window centred on the screen); modal is
// QDialog::setModal's flag. title and information are the wait dialog's
// texts. trustSetting is the index of the list setting of required extended
// key usages that the trust engine is configured with.
//
// On S_OK the chosen DER (a copy, CountedStringFree) and its decoded object
// (one reference) go to the out pointers; either may be null, and what is not
// handed out is freed. Failures: E_NOTFOUND when no candidate is usable or
// every usable one was judged not trusted; E_CANCEL when the user closed the
// wait dialog; E_QT_OBJECT_NOT_FOUND for a form without "InfoLabel" or
// "InfoIcon"; the engine's status when it cannot be made or refuses to judge.
HRESULT SelectTrustedCertificate(QWidget* parent, QWidget* centreOn, uint32_t modal,
                                 const WCHAR* title, const WCHAR* information,
                                 const CountedString* candidates, uint32_t count, uint32_t flags,
                                 uint32_t trustSetting, CountedString* chosen,
                                 iCertApi** chosenCertificate);

// The list step: every candidate that decodes and has a validity and, unless
// kFilterCertKeepUnusable is set, passes CheckCertForEncryption, as a copy of
// its DER with its decoded object (each holding its own copy), ordered by
// start of validity, newest first (equal starts keep the input order). The
// arrays are malloc'ed with count entries: free each encoding with
// CountedStringFree, release each object, then free both arrays
// (FreeUsableCertificates does all of it). E_NOTFOUND when nothing is kept
// (nothing handed out); E_INVALIDARG for null out pointers or a null array
// with a count.
HRESULT ListUsableCertificates(const CountedString* candidates, uint32_t count, uint32_t flags,
                               uint32_t trustSetting, CountedString** encodings,
                               iCertApi*** certificates, uint32_t* kept);
void FreeUsableCertificates(CountedString* encodings, iCertApi** certificates, uint32_t count);

// SelectTrustedCertificate as the user-certificate finder asks it, from any
// thread: no parent, nothing to centre on, modal, run on the GUI thread while
// the calling thread waits. E_NOT_INITIALIZED when the process has no
// QApplication (no GUI to run it on).
HRESULT FilterUserCertificates(const WCHAR* title, const WCHAR* prompt,
                               const CountedString* certificates, uint32_t count, uint32_t flags,
                               uint32_t ekuSetting, CountedString* der, iCertApi** certificate);
