// The container's access-control part (iKFSCtl): owns the container's control
// file (iEncryptedFile) and hands out what it holds. The container object
// parses the stored control file through it and encodes it again for every
// write of the blobs.
//
// This face holds the reading operations; the operations that unlock the
// container and change its accesses join the same interface and class.
#pragma once

#include <cstdint>

#include "access/encfile.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/messages.h"
#include "runtime/types.h"

// The accesses of a new container: the user's personal access and those that
// policy makes mandatory, added as wrappings of the new container key (which
// has its handle). The layer that owns them registers the function at
// start-up. Without one no access is added, and creating a container fails
// with E_VQ_VQKI_WRAPPINGS_EMPTY: a container that nobody could open again is
// never written.
typedef HRESULT (*NewContainerAccessFn)(void* context, IVQCA* service, iEncryptionKey* key,
                                        iCtlWrappings* wrappings, HWND parent);
// Null removes the function. Not locked: registered before containers are made.
void SetNewContainerAccessFunction(NewContainerAccessFn function, void* context);

struct iKFSCtl : public virtual IUnknown {
    // The 16-byte ids of the accesses in collection order, as a new malloc
    // array (free with free); null and 0 when there are none.
    virtual HRESULT GetAccessIds(GUID** ids, uint32_t* count) = 0;
    // The description of the access with that id (clear it with
    // ClearAccessInfoFields).
    virtual HRESULT GetAccessInfo(const GUID* id, VQCA_AccessInfo* info) = 0;
    // A deep copy of the accesses.
    virtual HRESULT GetWrappingsCopy(iCtlWrappings** wrappings) = 0;
    virtual HRESULT SetWrappings(iCtlWrappings* wrappings) = 0;
    // The control file's key object, referenced.
    virtual HRESULT GetKey(iEncryptionKey** key) = 0;
    // The control file, referenced.
    virtual HRESULT GetEncFile(iEncryptedFile** file) = 0;
    // The access that opened the container and whether it counts as an
    // administrator access; either out may be null. Always 0.
    virtual HRESULT GetOpeningAccess(GUID* id, uint32_t* administrator) = 0;
    // The control file's version (0 without control file).
    virtual uint32_t GetVersion() = 0;
};
