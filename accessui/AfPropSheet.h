// The access-file property sheet: a modal dialog with one page that shows an
// access file (".kaf"): its accesses in an accesses control, a description
// and the digest of the file. The user may change the accesses; Apply and OK
// write them back into the file and save it. A path that names no file yet
// may prepare a new access file with the policy's mandatory accesses.
// GUI thread only.
#pragma once

#include <cstdint>

#include "access/accessfile.h"
#include "crypto/servicerecords.h"
#include "runtime/types.h"

// Page options: the options argument of ShowAccessFileProperties.
enum : uint32_t {
    eAfPageCreateNew = 0x1,           // a path naming no file prepares a new access file
    eAfPageAdd = 0x2,                 // add is offered
    eAfPageRemove = 0x4,              // remove is offered
    eAfPageRoles = 0x8,               // role changes, when not read-only
    eAfPageReplacePassword = 0x10,    // password replacement, when not read-only
    eAfPageControlBit40000 = 0x40,    // control bit 0x40000, when not read-only
    eAfPageShowMandatory = 0x100,     // mandatory accesses are listed
    eAfPageShowRecovery = 0x200,      // recovery accesses are listed
    eAfPageNoControlBit8000 = 0x400,  // control bit 0x8000 is left out
    eAfPageAllowPassword = 0x1000,    // add dialog: password tab
    eAfPageAllowCertFiles = 0x2000,   // add dialog: certificate files
    eAfPageAllowCertStore = 0x4000,   // add dialog: certificate store
    eAfPageAllowDirectory = 0x8000,   // add dialog: directory tab
    eAfPageAllowAccessFile = 0x10000, // add dialog: the field after allowDirectory
    eAfPageHideList = 0x100000,       // the access list is hidden
    eAfPageHideAddRemove = 0x200000,  // the add and remove buttons are hidden
    eAfPageAdminForAll = 0x400000,    // new accesses are administrator accesses
};

// Shows the sheet modally for the access file at path, or for the given
// access file object (one of the two is needed). context is not used; the
// sheet has no parent window. Accepted: S_OK, and *changed (when not null)
// tells whether the file was written at least once. Rejected: E_CANCEL.
// A failure to set the sheet up is returned and nothing is shown: a path that
// names an existing file the loader refuses (truncated, tampered, not an
// access file) gives the loader's status and the file is never written; an
// absent path with the ".kaf" extension is the place of a new file (prepared
// only with eAfPageCreateNew), any other absent path E_VQ_VQKI_ACCFILE_INVALID.
// OK applies the changes and closes only when they were saved.
HRESULT ShowAccessFileProperties(void* context, IVQCA* crypto, const WCHAR* path, iAccessFile* file,
                                 uint32_t options, int value, int* changed);
