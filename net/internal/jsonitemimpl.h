// The class behind iVQJSONItem, for the library and its tests.
#pragma once
#ifndef VYN_INTERNAL_NET
#error "this header is internal to vyn_net"
#endif

#include "net/internal/jsontree.h"
#include "net/jsonitem.h"

// Each instance wraps one node of a vynnet::JsonNode tree: either it owns the whole tree it
// adopted, or, after Disown, it is a view of a node that another item owns.
class CVQJSONItem : public virtual CVQInternalComRootTpl<CVQJSONItem>, public virtual iVQJSONItem {
public:
    VQ_COM_ROOT_IUNKNOWN(CVQJSONItem)
    VQ_INTERFACE_MAP_BEGIN(iVQJSONItem)
    VQ_INTERFACE_ENTRY(iVQJSONItem)
    VQ_INTERFACE_MAP_END()

    CVQJSONItem() = default;
    // Whether the node is freed here depends on owner_, which Disown clears for view items.
    ~CVQJSONItem() override;

    HRESULT ParseUtf8(const char* text, uint32_t size) override;
    HRESULT ParseText(const WCHAR* text) override;
    HRESULT PrintUtf8(char** text, BOOL formatted) override;
    HRESULT PrintText(WCHAR** text, BOOL formatted) override;
    uint32_t GetCount() override;
    HRESULT GetChild(const WCHAR* name, iVQJSONItem** child, BOOL recursive) override;
    HRESULT GetChildAt(int32_t index, iVQJSONItem** child) override;
    HRESULT GetName(WCHAR** name) override;
    HRESULT GetString(WCHAR** value) override;
    HRESULT GetDouble(double* value) override;
    HRESULT GetInt32(int32_t* value) override;
    HRESULT GetInt64(int64_t* value) override;
    HRESULT GetBool(BOOL* value) override;
    HRESULT GetKind(uint32_t* kind) override;
    HRESULT AddItem(const WCHAR* name, iVQJSONItem* other) override;
    HRESULT AddNull(const WCHAR* name) override;
    HRESULT AddString(const WCHAR* name, const WCHAR* value) override;
    HRESULT AddInt32(const WCHAR* name, int32_t value) override;
    HRESULT AddInt64(const WCHAR* name, int64_t value) override;
    HRESULT AddDouble(const WCHAR* name, double value) override;
    HRESULT AddBool(const WCHAR* name, BOOL value) override;
    HRESULT AddStringArray(const WCHAR* name, const WCHAR* const* values, uint32_t count) override;
    HRESULT AddInt32Array(const WCHAR* name, const int32_t* values, uint32_t count) override;
    HRESULT AddInt64Array(const WCHAR* name, const int64_t* values, uint32_t count) override;
    HRESULT AddDoubleArray(const WCHAR* name, const double* values, uint32_t count) override;
    HRESULT AddBoolArray(const WCHAR* name, const int32_t* values, uint32_t count) override;
    HRESULT AddArray(const WCHAR* name) override;
    HRESULT AppendNull(const WCHAR* arrayName) override;
    HRESULT AppendString(const WCHAR* arrayName, const WCHAR* value) override;
    HRESULT AppendInt32(const WCHAR* arrayName, int32_t value) override;
    HRESULT AppendInt64(const WCHAR* arrayName, int64_t value) override;
    HRESULT AppendDouble(const WCHAR* arrayName, double value) override;
    HRESULT AppendBool(const WCHAR* arrayName, BOOL value) override;
    HRESULT AppendItem(const WCHAR* arrayName, iVQJSONItem* other) override;

    // Makes the item own `root` (freeing a tree it owned before).
    void Adopt(vynnet::JsonNode* root);
    // Makes the item a view: it no longer frees its node.
    void Disown() { owner_ = FALSE; }
    // The node, or nullptr when the item holds none.
    const vynnet::JsonNode* Node() const { return valid_ ? node_ : nullptr; }

private:
    // Links a new node made by `make` (given the UTF-8 name) under `parent`.
    template <class Make> HRESULT AddMade(vynnet::JsonNode* parent, const WCHAR* name, Make make);
    // The direct member named arrayName, for the append operations.
    HRESULT FindArray(const WCHAR* arrayName, vynnet::JsonNode** array);
    // Generic over the element type T of the values array, with make supplying the node
    // construction, so the typed Add*Array methods can share one path for count values.
    template <class T, class Make>
    HRESULT AddArrayOf(const WCHAR* name, const T* values, uint32_t count, Make make);

    // FALSE until a node is held; Node() reports nullptr while it is FALSE even if node_ is set,
    // so valid_ rather than node_ tells whether the item has content.
    BOOL valid_ = FALSE;
    // TRUE by default, so an item frees the tree it adopts; Disown turns it off for items that
    // view a node inside a tree owned by another item.
    BOOL owner_ = TRUE;
    // The root the item adopted, or a node within another item's tree when the item is a view;
    // meaningful only while valid_ is TRUE.
    vynnet::JsonNode* node_ = nullptr;
};
