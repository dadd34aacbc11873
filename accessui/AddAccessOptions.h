// What the owner of an accesses list hands the add-access dialog and its
// panels: the options of the add action (which tabs, texts, trust mode,
// password rules, per-user key), the three callbacks through which the
// dialog's input becomes accesses, and the shared rule by which the
// certificate and directory tabs hand their checked rows to those callbacks
// and tell the user what already existed.
//
// Every callback answers 0 when the access was added, a positive value when
// an access of that kind already exists, and a failure status otherwise.
// GUI thread only.
#pragma once

#include <cstdint>

#include "crypto/servicerecords.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct iCertApi;
struct iAccessFile;
class QWidget;
class CCertificateTableWidget;

// The 16 text ids of the dialog and its password tab (entries 3 to 6, 11, 12
// and 14 are carried but not read).
struct AddAccessTexts {
    uint32_t ids[16];
};

enum : uint32_t {
    kAddAccessTextHeader = 0,
    kAddAccessTextOk = 1,
    kAddAccessTextCancel = 2,
    kAddAccessTextPasswordTab = 7,
    kAddAccessTextLogin = 8,
    kAddAccessTextPassword1 = 9,
    kAddAccessTextPassword2 = 10,
    kAddAccessTextCertificateTab = 13,
    kAddAccessTextDirectoryTab = 15,
};

// The trust modes of AddAccessOptions::trustMode.
enum : uint32_t { kAddAccessTrustAccessFile = 2, kAddAccessTrustContainer = 5 };

struct AddAccessOptions {
    WCHAR* title;
    WCHAR* headerArgument; // the one argument of the header text format
    IVQCA* cryptoService;  // opens PKCS#12 key files for the certificate tab
    uint64_t reserved1[3];
    const AddAccessTexts* texts; // static, not owned
    uint32_t textCount;
    const WCHAR* keyName; // sub-key of the user's product key for per-user values
    uint32_t reserved2;
    uint32_t secureEditFlags; // of both password fields
    BOOL allowPassword;
    BOOL allowCertificateFiles;
    BOOL allowCertificateStore;
    BOOL allowDirectory;
    uint32_t reserved3[3];
    uint32_t trustMode;            // kAddAccessTrust*
    uint32_t passwordPolicyBaseId; // first policy id of the password rules
};

typedef HRESULT (*AddPasswordCallback)(void* context, CountedString login, void* reserved,
                                       CountedString password);
typedef HRESULT (*AddCertificateCallback)(void* context, iCertApi* certificate, CountedString der,
                                          BOOL flag);
typedef HRESULT (*AddAccessFileCallback)(void* context, iAccessFile* accessFile, CountedString name,
                                         CountedString path, BOOL flag);

// One run of the dialog; the dialog owns nothing in it.
struct AddAccessRequest {
    AddAccessOptions* options;
    AddPasswordCallback onAddPassword;
    AddCertificateCallback onAddCertificate;
    AddAccessFileCallback onAddAccessFile;
    void* context; // first argument of every callback
};

// The OK action of a certificate or directory tab: every checked row of the
// table, in table order, goes to its callback (certificates from files and
// from the directory to onAddCertificate, access files to onAddAccessFile; a
// row of another kind, or one whose callback is null, stops with
// E_UNEXPECTED). A failure stops the loop at once and is returned without a
// message (rows already handed on stay added). Afterwards the accesses that
// already existed are reported in one error box over parent; *added (optional)
// receives the number added. S_OK, or the error box's failure.
HRESULT AddCheckedTableRows(QWidget* parent, CCertificateTableWidget* table,
                            AddCertificateCallback onAddCertificate,
                            AddAccessFileCallback onAddAccessFile, void* context, uint32_t* added);

// The report alone: nothing for no existing access; one existing access is
// reported with a text that depends on whether anything else was added; two or
// more with their count.
HRESULT ReportExistingAccesses(QWidget* parent, uint32_t added, uint32_t existing);
