// The accesses that policy makes mandatory (the list settings MandatoryMembers
// and MandatoryMembersForVyn, read by access/mandatoryaccess.h): access files
// and certificate files, each pinned by a SHA-256 or SHA-512 digest of the
// file, that every new container and every personal access file must hold.
//
// Two roads:
// - the manager (iVQKI_MAND_Manager): loads the list once, loads each named
//   file once (the copy folders first, then the location), tells whether a
//   wrapping collection holds exactly the mandatory accesses (CheckAccesses)
//   and makes it so (ApplyAccesses), first removing older mandatory accesses
//   unless the list says to keep them. ApplyMandatoryAccesses uses one manager
//   for one call.
// - the direct road (ApplyMandatoryPolicyList), used for new containers: each
//   entry is added in turn, and the first failure stops the walk.
//
// A file whose digest differs from the pinned one never gives an access.
#pragma once

#include <cstdint>

#include "access/enckey.h"
#include "access/mandatoryaccess.h"
#include "access/wrappings.h"
#include "crypto/servicerecords.h"
#include "personal/UserAccess.h"
#include "runtime/comroot.h"
#include "runtime/types.h"

// A wrapping collection lacks a mandatory access, holds one with other flags
// or another file name, or holds another number of mandatory accesses than the
// list gives.
constexpr HRESULT E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER = static_cast<HRESULT>(0x807A0272);

// The policy index of a manager before SetPolicyIndex.
constexpr uint32_t kMandatoryPolicyUnset = 0xFFFFFFFFu;

// IID_iVQKI_MAND_Manager (runtime/interfaces.h). Every method holds the
// manager's recursive mutex for its whole run.
struct iVQKI_MAND_Manager : public virtual IUnknown {
    // Drops the loaded entries and the list-loaded, filter-applied and
    // never-remove flags; the policy index and the filter stay.
    virtual HRESULT Reset() = 0;
    // Stores the index of the list setting and resets.
    virtual HRESULT SetPolicyIndex(uint32_t index) = 0;
    // The filter (null keeps every entry) is applied once, at the next use.
    virtual HRESULT SetFilter(MandatoryAccessFilter filter, void* context) = 0;
    // S_OK when wrappings holds exactly the mandatory accesses,
    // E_VQ_VQKI_MANDATORY_ACCESSES_DIFFER when it does not, else a failure
    // (E_VQ_VQKI_MANDATORY_HASH_MISSING for a rejected list,
    // E_VQ_VQKI_MANDATORY_HASH_CHECK_FAILED, E_VQ_VQKI_MANDATORY_MISSING).
    // expected (optional) gets the number of accesses the list asks for.
    virtual HRESULT CheckAccesses(iCtlWrappings* wrappings, uint32_t* expected) = 0;
    // S_FALSE (1) when wrappings already held the mandatory accesses, S_OK
    // when they were added, else a failure (never S_OK or S_FALSE when an
    // access could not be added). A failure leaves the collection as far as
    // the change got: change a copy and keep it only on success.
    virtual HRESULT ApplyAccesses(IVQCA* service, iCtlWrappings* wrappings,
                                  iEncryptionKey* key) = 0;
};

// A new manager (policy index unset) answering iid, with one reference.
// E_INVALIDARG without out.
HRESULT CreateMandatoryManager(const IID& iid, void** out);

// One manager for one ApplyAccesses of the list setting listSetting with the
// filter: S_FALSE when nothing had to change, S_OK when accesses were added,
// else a failure (the collection is then left as far as the change got).
HRESULT ApplyMandatoryAccesses(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                               uint32_t listSetting, MandatoryAccessFilter filter,
                               void* filterContext);

// Keeps an entry whose options have no "noaccesslist" or an empty one; drops
// it when the option has a value or the options cannot be read.
BOOL NoAccessListFilter(const MandatoryAccessEntry* entry, void* context);

// The direct road: every entry of the list setting policyIndex in order
// (helpdesk-only entries only with includeHelpdeskOnly); the first failure is
// returned. S_OK when an entry gave an access, S_FALSE when none did (also for
// an empty list).
HRESULT ApplyMandatoryPolicyList(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                 uint32_t policyIndex, BOOL includeHelpdeskOnly);
// One entry of the direct road: S_OK when its accesses are present afterwards,
// S_FALSE for a skipped helpdesk-only entry, else a failure.
HRESULT ApplyMandatoryPolicyEntry(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                                  const MandatoryAccessEntry* entry, BOOL includeHelpdeskOnly);
