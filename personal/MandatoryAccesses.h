// The accesses that policy makes mandatory on every new container (the list
// settings MandatoryMembers and MandatoryMembersForVyn; access/mandatoryaccess.h
// reads them).
//
// Adding the listed accesses needs the mandatory-accesses manager, which this
// library does not hold yet: until it does, an empty list succeeds and a list
// with entries refuses the container (E_NOTIMPL), so that no container is made
// without an access the administrator required.
#pragma once

#include <cstdint>

#include "personal/UserAccess.h"

// Adds to wrappings, for key, the accesses of the list setting listSetting
// that the filter keeps (a null filter keeps every entry).
HRESULT ApplyMandatoryAccesses(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                               uint32_t listSetting, MandatoryAccessFilter filter,
                               void* filterContext);
