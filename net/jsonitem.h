// The JSON item: the system's one JSON value type. The web authenticators and
// the cloud client read server answers with it and build request bodies with
// it. An item is a handle on one node of a JSON tree: it either owns the whole
// tree (it was parsed or made empty) or is a view of one node of a tree that
// another item owns (it came from a child lookup). A view holds no reference
// on the owner and is usable only while the owner lives. Names and texts cross
// the interface as wide strings and live in the tree as UTF-8. No lock: an
// item and its tree are used by one thread at a time.
//
// Numbers are kept as a double and as its truncation toward zero, and printed
// as that 64-bit integer when it stands for the double (3.0 as 3), otherwise
// "%.0f" for other integral values below 1e60, "%f" from 1e-6 to 1e9 (2.5 as
// 2.500000) and "%e" beyond (1e-7 as 1.000000e-07), whatever the locale.
//
// Statuses: E_NOT_INITIALIZED (0x807A0002) for an item that holds no node,
// E_INVALID_DATA (0x8007000D) for a text that is not JSON (the item keeps its
// state), E_NOTFOUND (0x80070490) for a missing member or index,
// E_OUTOFMEMORY, E_INVALIDARG for a null argument, and the runtime's text
// conversion statuses.
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/types.h"

// GetKind's answers.
enum : uint32_t {
    kJsonKindNull = 0, // and any kind not listed
    kJsonKindBool = 1,
    kJsonKindNumber = 2,
    kJsonKindString = 3,
    kJsonKindArray = 4,
    kJsonKindObject = 5,
};

struct iVQJSONItem : public virtual IUnknown {
    // Parses text[0..size) up to its first NUL; white space before the value
    // is skipped and anything after the first complete value ignored. On
    // success the item owns the new tree (a tree it owned before is freed).
    virtual HRESULT ParseUtf8(const char* text, uint32_t size) = 0;
    virtual HRESULT ParseText(const WCHAR* text) = 0;
    // The node and its subtree as JSON, compact or indented with tabs; a heap
    // copy the caller frees. E_OUTOFMEMORY when the item holds no node.
    virtual HRESULT PrintUtf8(char** text, BOOL formatted) = 0;
    virtual HRESULT PrintText(WCHAR** text, BOOL formatted) = 0;

    // The number of children (array elements or object members); 0 for an
    // item without a node.
    virtual uint32_t GetCount() = 0;
    // A new view of the first member whose name equals `name` byte by byte
    // with letters folded to lower case by the locale. With recursive set and
    // no direct match, each child's subtree is searched in order the same way.
    virtual HRESULT GetChild(const WCHAR* name, iVQJSONItem** child, BOOL recursive) = 0;
    // A new view of the child at index (an index below 0 gives the first).
    virtual HRESULT GetChildAt(int32_t index, iVQJSONItem** child) = 0;
    // The member name; null and S_OK for a node without one.
    virtual HRESULT GetName(WCHAR** name) = 0;
    // The text of a string; null and S_OK for any other kind.
    virtual HRESULT GetString(WCHAR** value) = 0;
    // The number getters do not look at the kind: every node that is not a
    // number gives 0, except that a true read by a parse gives 1 as an integer.
    virtual HRESULT GetDouble(double* value) = 0;
    virtual HRESULT GetInt32(int32_t* value) = 0; // the low 32 bits of GetInt64
    virtual HRESULT GetInt64(int64_t* value) = 0;
    virtual HRESULT GetBool(BOOL* value) = 0; // 1 for true, 0 for anything else
    virtual HRESULT GetKind(uint32_t* kind) = 0;

    // Each appends one new member named `name` after the node's last child
    // (the node's kind is not checked; duplicate names are allowed).
    virtual HRESULT AddItem(const WCHAR* name, iVQJSONItem* other) = 0; // a deep copy
    virtual HRESULT AddNull(const WCHAR* name) = 0;
    virtual HRESULT AddString(const WCHAR* name, const WCHAR* value) = 0;
    virtual HRESULT AddInt32(const WCHAR* name, int32_t value) = 0;
    // Made through a double: beyond 2^53 the low bits are lost.
    virtual HRESULT AddInt64(const WCHAR* name, int64_t value) = 0;
    virtual HRESULT AddDouble(const WCHAR* name, double value) = 0;
    virtual HRESULT AddBool(const WCHAR* name, BOOL value) = 0;
    virtual HRESULT AddStringArray(const WCHAR* name, const WCHAR* const* values,
                                   uint32_t count) = 0;
    virtual HRESULT AddInt32Array(const WCHAR* name, const int32_t* values, uint32_t count) = 0;
    virtual HRESULT AddInt64Array(const WCHAR* name, const int64_t* values, uint32_t count) = 0;
    virtual HRESULT AddDoubleArray(const WCHAR* name, const double* values, uint32_t count) = 0;
    virtual HRESULT AddBoolArray(const WCHAR* name, const int32_t* values, uint32_t count) = 0;
    virtual HRESULT AddArray(const WCHAR* name) = 0;

    // Each appends one element to the direct member named arrayName (found
    // as GetChild finds it without recursion).
    virtual HRESULT AppendNull(const WCHAR* arrayName) = 0;
    virtual HRESULT AppendString(const WCHAR* arrayName, const WCHAR* value) = 0;
    virtual HRESULT AppendInt32(const WCHAR* arrayName, int32_t value) = 0;
    virtual HRESULT AppendInt64(const WCHAR* arrayName, int64_t value) = 0;
    virtual HRESULT AppendDouble(const WCHAR* arrayName, double value) = 0;
    virtual HRESULT AppendBool(const WCHAR* arrayName, BOOL value) = 0;
    virtual HRESULT AppendItem(const WCHAR* arrayName, iVQJSONItem* other) = 0;
};

// A new owning item whose node is an empty object.
HRESULT CreateJsonObject(iVQJSONItem** item);
// A new item filled by ParseUtf8 / ParseText; on failure nothing is handed out.
HRESULT ParseJson(const char* text, uint32_t size, iVQJSONItem** item);
HRESULT ParseJsonText(const WCHAR* text, iVQJSONItem** item);
// A new empty item (holds no node): CVQInternalComRootTpl<CVQJSONItem>::CreateInstance.
HRESULT CreateJsonItem(const IID& iid, void** out);
