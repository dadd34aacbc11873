// The container-backed safe storage (kind 0 of the certificate stores): each
// store is one container file <directory>/<store name>; its folders are
// container folders at the root, its entries container files folder/entry,
// its index the container file "index.xml". Opening a store unlocks the
// container with the user's own means (no prompt of its own: the silent and
// interactive unlock of the container API). It is the one kind whose Rewrap
// does work: the access of the old personal key is rewritten for the new one.
//
// Rewrap's key handle argument carries the crypto-service KEY_HANDLE value
// itself (not a pointer to one).
#pragma once

#include "pki/safestorage.h"
#include "runtime/types.h"

// A new object with nothing set; E_INVALIDARG for a null out.
HRESULT CreateVynStorage(iSafeStorage** out);
// The same with SetPath done to the certificate-store root; E_OUTOFMEMORY
// (and no object) when the root is not set up.
HRESULT CreateVynStorageAtRoot(iSafeStorage** out);
// Makes the certificate-store resources use CreateVynStorageAtRoot for the
// container kind (InitContainerApi calls it).
void RegisterVynStorage();
