// Checks and listings over the accesses of one wrappings collection: refusing
// a duplicate access, counting accesses by their flag bits, enforcing a
// minimum number of administrator-level accesses, picking the newest access,
// marking a replaced access as superseded (" OLD"), searching the access
// files that indirect accesses reach, comparing two collections, and texts
// that describe accesses and their changes.
//
// Terms: a user access has neither the rescue bit (4) nor the mandatory bit
// (2); an administrator-level access is a user access with the recovery bit
// (0) or the administrator bit (1); a superseded access has bit 8.
#pragma once

#include <cstdint>

#include "access/wrappings.h"
#include "crypto/servicerecords.h"
#include "runtime/status.h"
#include "runtime/types.h"

constexpr HRESULT E_VQ_VQKI_ADMIN_ACCESS_MISSING = static_cast<HRESULT>(0x807A0268);
constexpr HRESULT E_VQ_VQKI_ADMIN_ACCESSES_TOO_FEW = static_cast<HRESULT>(0x807A0269);
constexpr HRESULT E_VQ_VQKI_PLAIN_ACCESS_COUNT = static_cast<HRESULT>(0x807A0284);

// Message text ids of the access descriptions (kinds, lines, flag texts,
// headings of added and removed accesses, administrator and recovery changes).
constexpr uint32_t kMsgAccessKindPassword = 0xA0001;
constexpr uint32_t kMsgAccessKindCertificate = 0xA0002;
constexpr uint32_t kMsgAccessKindIndirect = 0xA0003;
constexpr uint32_t kMsgAccessKindOther = 0xA0004;
constexpr uint32_t kMsgAccessLabel = 0xA0005;
constexpr uint32_t kMsgAccessId = 0xA0006;
constexpr uint32_t kMsgAccessFlags = 0xA0007;
constexpr uint32_t kMsgFlagAdministrator = 0xA0008;
constexpr uint32_t kMsgFlagRecovery = 0xA0009;
constexpr uint32_t kMsgFlagRescue = 0xA000A;
constexpr uint32_t kMsgFlagRescueOnly = 0xA000B;
constexpr uint32_t kMsgFlagListed = 0xA000C;
constexpr uint32_t kMsgFlagMandatory = 0xA000D;
constexpr uint32_t kMsgFlagNone = 0xA000E;
constexpr uint32_t kMsgAccessFileName = 0xA000F;
constexpr uint32_t kMsgAccessCreated = 0xA0010;
constexpr uint32_t kMsgAccessModified = 0xA0011;
constexpr uint32_t kMsgAccessAddedOne = 0xA0013;
constexpr uint32_t kMsgAccessAddedSeveral = 0xA0014;
constexpr uint32_t kMsgAccessRemovedOne = 0xA0015;
constexpr uint32_t kMsgAccessRemovedSeveral = 0xA0016;
constexpr uint32_t kMsgAccessLine = 0xA0017;
constexpr uint32_t kMsgAdministratorGained = 0xA0018;
constexpr uint32_t kMsgAdministratorLost = 0xA0019;
constexpr uint32_t kMsgRecoveryGained = 0xA001A;
constexpr uint32_t kMsgRecoveryLost = 0xA001B;

// 0 when no wrapping has the id; otherwise the already-exists status of the
// found wrapping's kind (E_INTERNAL for an unknown kind).
HRESULT CheckAccessAbsent(iCtlWrappings* wrappings, const GUID* id);
// Over the password and certificate entries (unmerged): user accesses, and
// among them those with bit 1 and those with bit 0. Every count optional.
HRESULT CountAccessesByFlags(iCtlWrappings* wrappings, uint32_t* total, uint32_t* bit1,
                             uint32_t* bit0);
// S_OK when at least `required` administrator-level accesses exist, or when
// every user access is one (and there is at least one);
// E_VQ_VQKI_ADMIN_ACCESS_MISSING for a requirement of 1, else
// E_VQ_VQKI_ADMIN_ACCESSES_TOO_FEW.
HRESULT CheckAdminAccessCount(iCtlWrappings* wrappings, uint32_t required);
// The same with the requirement read from a 32-bit setting (index 0: 1;
// a setting value of 0 counts as 1).
HRESULT CheckAdminAccessCountPolicy(iCtlWrappings* wrappings, uint32_t settingIndex);
// The newest access of the kinds in kindMask (no rescue accesses; no
// mandatory ones with excludeMandatory); a superseded access only when no
// current one qualifies; ties keep the earlier one. E_NOTFOUND.
HRESULT FindLatestWrapping(iCtlWrappings* wrappings, uint32_t kindMask, BOOL excludeMandatory,
                           iCtlWrapping** wrapping);
// Marks a password or certificate access as superseded by successor: bit 8,
// the successor as its optional id, " OLD" after its label, modified now; a
// password access also takes the name id of its new label. E_INVALIDARG for
// other kinds.
HRESULT SupersedeAccess(iCtlWrapping* wrapping, const GUID* successor);
BOOL HasSupersededAccessFor(iCtlWrappings* wrappings, const GUID* successor);

// A singly linked list of 16-byte access-file ids (one walk's visited files).
struct VisitedNode {
    GUID id;
    VisitedNode* next;
};
bool IsVisited(const VisitedNode* list, const GUID* id);
// Pushes the id; E_OUTOFMEMORY.
HRESULT PushVisited(VisitedNode** list, const GUID* id);
void FreeVisitedList(VisitedNode** list);

// Finds the id in the collection, else in the access files attached to its
// indirect accesses (each file entered once). E_NOTFOUND.
HRESULT FindWrappingDeep(iCtlWrappings* wrappings, const GUID* id, iCtlWrapping** wrapping,
                         VisitedNode** visited);
HRESULT FindWrappingInTree(iCtlWrappings* wrappings, const GUID* id, iCtlWrapping** wrapping);

// Flags (each optional, written only on success): b holds an id a lacks; a
// holds an id b lacks; an access of both has other modification times.
HRESULT CompareWrappingSets(iCtlWrappings* a, iCtlWrappings* b, BOOL* bOnly, BOOL* aOnly,
                            BOOL* timeDiffers);
// The wrappings of a (in order, each referenced) whose id b lacks; a malloc
// array (release each, then free), null and 0 when there are none.
HRESULT ListWrappingsMissing(iCtlWrappings* a, iCtlWrappings* b, iCtlWrapping*** missing,
                             uint32_t* count);
// A heap text (free with free) of the accesses added and removed between
// before and after and of their administrator and recovery changes; empty
// when nothing changed.
HRESULT DescribeAccessChanges(iCtlWrappings* before, iCtlWrappings* after, WCHAR** text);
// A heap text (free with free) describing one access, on one line or on
// several.
HRESULT FormatAccessInfoText(const VQCA_AccessInfo* info, WCHAR** text, BOOL oneLine);
// A new heap text: first (freed) followed by text; a copy of text when first
// is null; first itself when text is null or empty. Null when memory runs out
// (first is then freed).
WCHAR* AppendWideString(WCHAR* first, const WCHAR* text);
// The first access (not rescue; in kindMask; not mandatory with
// excludeMandatory) labelled with the effective user's name, ignoring case.
// With onlyPasswords, any user access of another kind answers E_NOTFOUND.
HRESULT FindWrappingByUserName(iCtlWrappings* wrappings, uint32_t kindMask, BOOL excludeMandatory,
                               BOOL onlyPasswords, iCtlWrapping** wrapping);
// A password or certificate access with bit 1, or an indirect access without
// bit 7.
BOOL HasAdministratorAccess(iCtlWrappings* wrappings);
// S_OK when the password and certificate entries (merged) without bits 2, 3
// and 4 number exactly expected; E_VQ_VQKI_PLAIN_ACCESS_COUNT otherwise.
HRESULT CheckPlainAccessCount(iCtlWrappings* wrappings, uint32_t expected);
// Per kind and per flag bit (0, 1, 2) over the wrappings without bit 4.
HRESULT CountAccessesByKind(iCtlWrappings* wrappings, uint32_t* password, uint32_t* certificate,
                            uint32_t* indirect, uint32_t* bit1, uint32_t* bit0, uint32_t* bit2);
