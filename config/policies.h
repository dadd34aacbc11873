// Policy files: XML files through which administrators give values to the
// settings of the settings table, one for the machine and one per user. A
// policy-file object keeps the parsed document in memory, re-reads the file
// when its modification time (whole seconds) is later than the last load, and
// takes an advisory flock on the file around every read (shared) and every
// read-modify-write (exclusive, held until the save is over) so that several
// processes can share it. Saves replace the file atomically.
//
// The object has no mutex: its callers serialise every call (the settings
// resolution holds its settings lock around each).
//
// Queries are built with XPath string literals, so setting ids and list-item
// names of any content (apostrophes and quotes included) are matched as text
// and never change the query. List-item names compare ignoring the case of
// ASCII letters only.
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/types.h"

struct PolicyListItem; // config/settings.h
struct iVQXmlDoc;

// Mode bits of a policy-file object.
// Refresh always parses the file again (no existence test, no time test, no
// lock); writes take no lock.
constexpr uint32_t ePolicyModeSnapshot = 0x1;
// Write operations only change the document; the caller saves.
constexpr uint32_t ePolicyModeDeferredSave = 0x2;
// Reads and writes take no lock.
constexpr uint32_t ePolicyModeNoLock = 0x4;

// The policy-file object (CVQmlPolicies). Call SetPath once, then Refresh (or
// NewExport) before any read or write. An index is a setting index of the
// settings table: it gives the XML id, the policy number and the type.
struct iVQXmlPolicies : public virtual IUnknown {
    // Stores a copy of the path and the mode. E_OUTOFMEMORY when the copy fails.
    virtual HRESULT SetPath(const WCHAR* path, uint32_t mode) = 0;
    // Loads the file on first use (a missing file gives an empty document) and
    // re-reads it when its modification time is later than the last load. A
    // parse failure keeps the document held so far and returns the XML status.
    virtual HRESULT Refresh() = 0;
    // Replaces the document by a new export document (root "export" with
    // "host", "date" and an empty "policies").
    virtual HRESULT NewExport() = 0;
    // Saves the document to the path. On failure the document stays as it is
    // in memory and the save's status is returned.
    virtual HRESULT Save() = 0;
    // 1 when a policy element with the setting's id exists, else 0.
    virtual uint32_t HasPolicy(uint32_t index) = 0;
    // Read operations: E_NOTFOUND when the policy or the value child is
    // missing; the out value is then left untouched.
    virtual HRESULT GetBool(uint32_t index, BOOL* value) = 0;
    virtual HRESULT GetInt(uint32_t index, int32_t* value) = 0;
    // A heap copy the caller frees.
    virtual HRESULT GetString(uint32_t index, WCHAR** text) = 0;
    // Every list item of the policy, last in the file first, with origin 0;
    // free with FreePolicyList. Items lacking a name or a value are skipped.
    virtual HRESULT GetList(uint32_t index, PolicyListItem** items, uint32_t* count) = 0;
    // The value of the first item in the file whose name equals name ignoring
    // ASCII case; a heap copy the caller frees.
    virtual HRESULT GetListValue(uint32_t index, const WCHAR* name, WCHAR** text) = 0;
    // Write operations: under the exclusive lock, re-read the file when it is
    // later than the last load, change the document and save it. With
    // ePolicyModeDeferredSave the document is neither re-read nor saved: the
    // caller owns its unsaved state. A failure keeps what was already changed
    // in memory; a failed save keeps the change in memory and the file intact.
    virtual HRESULT SetBool(uint32_t index, BOOL value) = 0;
    virtual HRESULT SetInt(uint32_t index, int32_t value) = 0;
    virtual HRESULT SetString(uint32_t index, const WCHAR* text) = 0;
    // Adds the item, or replaces every item of that name (which moves to the end).
    virtual HRESULT SetListItem(uint32_t index, const WCHAR* name, const WCHAR* value) = 0;
    // Removes every policy element with the setting's id.
    virtual HRESULT RemovePolicy(uint32_t index) = 0;
    // Removes the items of that name; the policy element stays, even empty.
    virtual HRESULT RemoveListItem(uint32_t index, const WCHAR* name) = 0;
    // Removes every "policies" element.
    virtual HRESULT RemoveAll() = 0;
    // Copies the policies of another policy file into this one, saving once.
    virtual HRESULT ImportFrom(const WCHAR* path) = 0;
    // Writes the current (resolved) values into a new export file at path:
    // every setting when all is nonzero, else those this file defines.
    virtual HRESULT ExportTo(const WCHAR* path, BOOL all) = 0;
    virtual HRESULT SetMode(uint32_t mode) = 0;
    virtual uint32_t GetMode() = 0;
};

// A new policy-file object with one reference. E_INVALIDARG for a null out.
HRESULT CreateXmlPolicies(iVQXmlPolicies** policies);

// The process-wide locking switch, on at start; while off no policy file is locked.
void SetPolicyFileLocking(BOOL on);

// One lock taken by an operation. Release it with PolicyFileUnlock on every path.
struct PolicyFileLock {
    int32_t locked = 0;
    int32_t fd = -1;
};
// Unlocks (a failure is ignored) and closes the descriptor.
void PolicyFileUnlock(PolicyFileLock* lock);

// Drops the object's document and parses the file into a new one, with no
// lock and no time test. Returns the XML layer's status; on failure the object
// holds no document, so that the next Refresh loads the file afresh.
HRESULT ReloadPolicyDocument(iVQXmlPolicies* policies);
