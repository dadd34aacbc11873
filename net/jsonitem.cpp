// The JSON item over the tree of net/internal/jsontree.h.
#include "net/jsonitem.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "net/internal/jsonitemimpl.h"
#include "runtime/checks.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"

using vynnet::JsonKind;
using vynnet::JsonNode;

namespace {

// A wide text as UTF-8 for the tree.
struct Utf8Text {
    HeapPtr<char> bytes;
    size_t length = 0;
    // The buffer is taken over even when the conversion fails, so whatever it produced is freed
    // with the holder. The length is the byte count without the terminator: ParseText adds one for
    // it.
    HRESULT From(const WCHAR* wide) {
        char* utf8 = nullptr;
        const HRESULT hr = WideToUtf8(wide, &utf8, &length);
        bytes.reset(utf8);
        return hr;
    }
};

// Names are equal when their byte counts match and each byte agrees after the locale's tolower. So
// "Id" matches "id" but not "ids". A node without a name, such as an array element, never matches.
bool NameEquals(const JsonNode* node, const char* name, size_t length) {
    if (node->name == nullptr || node->nameLength != length)
        return false;
    // Each byte goes through unsigned char because tolower on a negative char, which is what a
    // UTF-8 byte above 0x7F becomes, is undefined.
    for (size_t i = 0; i < length; ++i)
        if (tolower(static_cast<unsigned char>(node->name[i])) !=
            tolower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// Only the direct children are searched, in list order. With duplicate names the member added or
// parsed first is the one returned.
const JsonNode* FindDirect(const JsonNode* parent, const char* name, size_t length) {
    for (const JsonNode* child = parent->firstChild; child != nullptr; child = child->next)
        if (NameEquals(child, name, length))
            return child;
    return nullptr;
}

// The recursive lookup: a level's own children first, then each child's
// subtree in order. The pre-order walk over the nodes whose children are
// looked at gives exactly that order without recursion.
const JsonNode* FindDeep(const JsonNode* top, const char* name, size_t length) {
    // Trace for "c" in {a:{x:1},b:{c:2}}: the top's children fail, then a's children (x) fail. x
    // has no children and no next sibling, so the walk climbs to a and moves on to b, whose
    // children hold c.
    const JsonNode* at = top;
    for (;;) {
        if (const JsonNode* found = FindDirect(at, name, length))
            return found;
        // Descending makes this child's children the next level searched, before any of its
        // siblings' children.
        if (at->firstChild != nullptr) {
            at = at->firstChild;
            continue;
        }
        // The climb stops at top, so the walk never leaves the subtree it was asked about.
        while (at != top && at->next == nullptr)
            at = at->parent;
        // Climbing all the way back to top means every node below it has had its children
        // searched.
        if (at == top)
            return nullptr;
        at = at->next;
    }
}

// A new view of node: valid, not owner, one reference.
HRESULT NewView(JsonNode* node, iVQJSONItem** out) {
    // AddRef gives the caller the one reference. Adopt sets node_ and valid_, and Disown then
    // clears ownership, so this view's destructor leaves the tree to the item that owns it.
    CVQJSONItem* view = new (std::nothrow) CVQJSONItem();
    if (view == nullptr)
        return E_OUTOFMEMORY;
    view->AddRef();
    view->Adopt(node);
    view->Disown();
    *out = view;
    return S_OK;
}

// The node behind another item, or nullptr when it is no JSON item of ours
// or holds no node.
const JsonNode* NodeOf(iVQJSONItem* other) {
    // The reference QueryInterface takes is dropped at once. The returned node stays usable only
    // while the other item's tree lives.
    void* object = nullptr;
    if (other == nullptr || FAILED(other->QueryInterface(IID{}, &object)))
        return nullptr;
    CVQJSONItem* item = static_cast<CVQJSONItem*>(object);
    const JsonNode* node = item->Node();
    item->Release();
    return node;
}

} // namespace

CVQJSONItem::~CVQJSONItem() {
    // Only an owning item frees its tree; a view leaves it to its owner.
    if (owner_)
        vynnet::JsonFreeTree(node_);
}

void CVQJSONItem::Adopt(JsonNode* root) {
    // A tree owned before is freed first, so a second parse replaces the first without leaking. A
    // null root leaves the item owning nothing, with valid_ false.
    if (owner_)
        vynnet::JsonFreeTree(node_);
    node_ = root;
    owner_ = TRUE;
    valid_ = root != nullptr;
}

HRESULT CVQJSONItem::ParseUtf8(const char* text, uint32_t size) {
    if (text == nullptr || size == 0)
        return E_INVALIDARG;
    JsonNode* root = nullptr;
    const HRESULT hr = vynnet::JsonParse(text, size, &root);
    // A parse failure returns before Adopt, so the item keeps the tree and state it had.
    if (FAILED(hr))
        return hr;
    Adopt(root);
    return S_OK;
}

HRESULT CVQJSONItem::ParseText(const WCHAR* text) {
    if (text == nullptr)
        return E_INVALIDARG;
    Utf8Text utf8;
    const HRESULT hr = utf8.From(text);
    if (FAILED(hr))
        return hr;
    // With its terminator, so that an empty text is refused as JSON, not as
    // an argument.
    if (utf8.length + 1 > UINT32_MAX)
        return E_INVALID_DATA;
    // The size must fit in uint32_t together with the terminator, which is why texts of 4 GiB and
    // more are refused above.
    return ParseUtf8(utf8.bytes.get(), static_cast<uint32_t>(utf8.length + 1));
}

HRESULT CVQJSONItem::PrintUtf8(char** text, BOOL formatted) {
    if (text == nullptr)
        return E_INVALIDARG;
    *text = nullptr;
    // An item without a node reports E_OUTOFMEMORY here, not E_NOT_INITIALIZED as the getters do.
    if (!valid_)
        return E_OUTOFMEMORY;
    // The printed length is not asked for; the caller gets the NUL-terminated block only.
    return vynnet::JsonPrint(node_, formatted != 0, text, nullptr);
}

HRESULT CVQJSONItem::PrintText(WCHAR** text, BOOL formatted) {
    if (text == nullptr)
        return E_INVALIDARG;
    *text = nullptr;
    if (!valid_)
        return E_OUTOFMEMORY;
    char* utf8 = nullptr;
    size_t length = 0;
    HRESULT hr = vynnet::JsonPrint(node_, formatted != 0, &utf8, &length);
    if (FAILED(hr))
        return hr;
    // hold frees the UTF-8 text once the conversion has read it, whether or not the conversion
    // succeeds.
    HeapPtr<char> hold(utf8);
    return Utf8NToWide(utf8, length, text, nullptr);
}

uint32_t CVQJSONItem::GetCount() {
    // A nodeless item counts as empty instead of failing.
    return valid_ ? node_->childCount : 0;
}

HRESULT CVQJSONItem::GetChild(const WCHAR* name, iVQJSONItem** child, BOOL recursive) {
    if (child == nullptr)
        return E_INVALIDARG;
    *child = nullptr;
    // *child is cleared before any check, so a caller sees null on every failure.
    if (!valid_)
        return E_NOT_INITIALIZED;
    if (name == nullptr)
        return E_INVALIDARG;
    Utf8Text utf8;
    const HRESULT hr = utf8.From(name);
    if (FAILED(hr))
        return hr;
    const JsonNode* found = recursive ? FindDeep(node_, utf8.bytes.get(), utf8.length)
                                      : FindDirect(node_, utf8.bytes.get(), utf8.length);
    if (found == nullptr)
        return E_NOTFOUND;
    // The view is handed a non-const node only because the item keeps one; the tree stays owned by
    // this item or by its owner.
    return NewView(const_cast<JsonNode*>(found), child);
}

HRESULT CVQJSONItem::GetChildAt(int32_t index, iVQJSONItem** child) {
    if (child == nullptr)
        return E_INVALIDARG;
    *child = nullptr;
    if (!valid_)
        return E_NOT_INITIALIZED;
    // Only a non-negative index is checked against the count: with 3 children, index 3 gives
    // E_NOTFOUND. A negative index skips the check, and the loop below runs zero times, giving the
    // first child.
    if (index >= 0 && static_cast<uint32_t>(index) >= node_->childCount)
        return E_NOTFOUND;
    JsonNode* at = node_->firstChild;
    for (int32_t i = 0; at != nullptr && i < index; ++i)
        at = at->next;
    // Reached only when the node has no children and the index is negative.
    if (at == nullptr)
        return E_NOTFOUND;
    return NewView(at, child);
}

HRESULT CVQJSONItem::GetName(WCHAR** name) {
    if (name == nullptr)
        return E_INVALIDARG;
    *name = nullptr;
    if (!valid_)
        return E_NOT_INITIALIZED;
    if (node_->name == nullptr)
        return S_OK;
    // The stored length is passed, so the conversion reads exactly the name's bytes.
    return Utf8NToWide(node_->name, node_->nameLength, name, nullptr);
}

HRESULT CVQJSONItem::GetString(WCHAR** value) {
    if (value == nullptr)
        return E_INVALIDARG;
    *value = nullptr;
    if (!valid_)
        return E_NOT_INITIALIZED;
    // Any kind other than a string gives a null text with S_OK.
    if (node_->kind != JsonKind::String)
        return S_OK;
    return Utf8NToWide(node_->text, node_->textLength, value, nullptr);
}

HRESULT CVQJSONItem::GetDouble(double* value) {
    if (value == nullptr)
        return E_INVALIDARG;
    if (!valid_)
        return E_NOT_INITIALIZED;
    *value = node_->number;
    return S_OK;
}

HRESULT CVQJSONItem::GetInt32(int32_t* value) {
    if (value == nullptr)
        return E_INVALIDARG;
    if (!valid_)
        return E_NOT_INITIALIZED;
    *value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(node_->integer)));
    return S_OK;
}

HRESULT CVQJSONItem::GetInt64(int64_t* value) {
    if (value == nullptr)
        return E_INVALIDARG;
    if (!valid_)
        return E_NOT_INITIALIZED;
    *value = node_->integer;
    return S_OK;
}

HRESULT CVQJSONItem::GetBool(BOOL* value) {
    if (value == nullptr)
        return E_INVALIDARG;
    if (!valid_)
        return E_NOT_INITIALIZED;
    *value = node_->kind == JsonKind::True ? TRUE : FALSE;
    return S_OK;
}

HRESULT CVQJSONItem::GetKind(uint32_t* kind) {
    if (kind == nullptr)
        return E_INVALIDARG;
    if (!valid_)
        return E_NOT_INITIALIZED;
    switch (node_->kind) {
    // False and True share one answer; Null falls to the default branch.
    case JsonKind::False:
    case JsonKind::True:
        *kind = kJsonKindBool;
        break;
    case JsonKind::Number:
        *kind = kJsonKindNumber;
        break;
    case JsonKind::String:
        *kind = kJsonKindString;
        break;
    case JsonKind::Array:
        *kind = kJsonKindArray;
        break;
    case JsonKind::Object:
        *kind = kJsonKindObject;
        break;
    default:
        *kind = kJsonKindNull;
        break;
    }
    return S_OK;
}

// `make` (UTF-8 name, its length) returns a new detached node or nullptr
// when memory runs out, or sets a status through its third argument.
template <class Make> HRESULT CVQJSONItem::AddMade(JsonNode* parent, const WCHAR* name, Make make) {
    Utf8Text utf8;
    const char* bytes = nullptr;
    // A null name is accepted here for array elements. It leaves bytes null and utf8.length 0.
    if (name != nullptr) {
        const HRESULT hr = utf8.From(name);
        if (FAILED(hr))
            return hr;
        bytes = utf8.bytes.get();
    }
    HRESULT hr = S_OK;
    JsonNode* node = make(bytes, utf8.length, &hr);
    // The status is checked before the null node, so a failed text conversion inside make is
    // reported as itself rather than as out of memory.
    if (FAILED(hr))
        return hr;
    if (node == nullptr)
        return E_OUTOFMEMORY;
    // The node is linked only once it is fully built, so any failure leaves the parent's children
    // as they were.
    vynnet::JsonAppendChild(parent, node);
    return S_OK;
}

namespace {

JsonNode* MakeKind(JsonKind kind, const char* name, size_t length) {
    return vynnet::JsonNewNode(kind, name, length, nullptr, 0);
}

JsonNode* MakeString(const WCHAR* value, const char* name, size_t length, HRESULT* hr) {
    // The value's conversion status goes back through hr, and null then tells AddMade to return
    // it.
    Utf8Text utf8;
    *hr = utf8.From(value);
    if (FAILED(*hr))
        return nullptr;
    return vynnet::JsonNewNode(JsonKind::String, name, length, utf8.bytes.get(), utf8.length);
}

JsonNode* MakeBool(BOOL value, const char* name, size_t length) {
    // Any non-zero BOOL makes a true node.
    return MakeKind(value ? JsonKind::True : JsonKind::False, name, length);
}

} // namespace

#define VQ_JSON_ADD_PROLOGUE(name)                                                                 \
    if (!valid_)                                                                                   \
        return E_NOT_INITIALIZED;                                                                  \
    if ((name) == nullptr)                                                                         \
        return E_INVALIDARG;

HRESULT CVQJSONItem::AddItem(const WCHAR* name, iVQJSONItem* other) {
    VQ_JSON_ADD_PROLOGUE(name)
    if (other == nullptr)
        return E_INVALIDARG;
    // A null result means other is not an item of this kind or holds no node.
    const JsonNode* source = NodeOf(other);
    if (source == nullptr)
        return E_NOT_INITIALIZED;
    return AddMade(node_, name, [source](const char* n, size_t l, HRESULT*) {
        // The copy takes the new name; the source's own name is not carried over.
        return vynnet::JsonCopyTree(source, n, l);
    });
}

HRESULT CVQJSONItem::AddNull(const WCHAR* name) {
    VQ_JSON_ADD_PROLOGUE(name)
    return AddMade(node_, name, [](const char* n, size_t l, HRESULT*) {
        return MakeKind(JsonKind::Null, n, l);
    });
}

HRESULT CVQJSONItem::AddString(const WCHAR* name, const WCHAR* value) {
    VQ_JSON_ADD_PROLOGUE(name)
    if (value == nullptr)
        return E_INVALIDARG;
    return AddMade(node_, name, [value](const char* n, size_t l, HRESULT* hr) {
        return MakeString(value, n, l, hr);
    });
}

HRESULT CVQJSONItem::AddInt32(const WCHAR* name, int32_t value) {
    // Every int32_t fits a double exactly, so nothing is lost here.
    return AddDouble(name, static_cast<double>(value));
}

HRESULT CVQJSONItem::AddInt64(const WCHAR* name, int64_t value) {
    return AddDouble(name, static_cast<double>(value));
}

HRESULT CVQJSONItem::AddDouble(const WCHAR* name, double value) {
    VQ_JSON_ADD_PROLOGUE(name)
    return AddMade(node_, name, [value](const char* n, size_t l, HRESULT*) {
        return vynnet::JsonNewNumber(n, l, value);
    });
}

HRESULT CVQJSONItem::AddBool(const WCHAR* name, BOOL value) {
    VQ_JSON_ADD_PROLOGUE(name)
    return AddMade(node_, name,
                   [value](const char* n, size_t l, HRESULT*) { return MakeBool(value, n, l); });
}

// An array member whose elements `make` (value, HRESULT*) makes, unnamed.
template <class T, class Make>
HRESULT CVQJSONItem::AddArrayOf(const WCHAR* name, const T* values, uint32_t count, Make make) {
    VQ_JSON_ADD_PROLOGUE(name)
    if (values == nullptr && count != 0)
        return E_INVALIDARG;
    return AddMade(node_, name, [&](const char* n, size_t l, HRESULT* hr) -> JsonNode* {
        JsonNode* array = MakeKind(JsonKind::Array, n, l);
        if (array == nullptr)
            return nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            JsonNode* element = make(values[i], hr);
            // On a failed element the whole detached array is freed. The parent therefore never
            // receives a partial array, and any status set by make reaches AddMade.
            if (element == nullptr) {
                vynnet::JsonFreeTree(array);
                return nullptr;
            }
            vynnet::JsonAppendChild(array, element);
        }
        return array;
    });
}

HRESULT CVQJSONItem::AddStringArray(const WCHAR* name, const WCHAR* const* values, uint32_t count) {
    // Null elements are refused before anything is built. The loop skips a null array, leaving
    // that case to AddArrayOf's check.
    for (uint32_t i = 0; values != nullptr && i < count; ++i)
        if (values[i] == nullptr)
            return E_INVALIDARG;
    return AddArrayOf(name, values, count, [](const WCHAR* value, HRESULT* hr) {
        return MakeString(value, nullptr, 0, hr);
    });
}

HRESULT CVQJSONItem::AddInt32Array(const WCHAR* name, const int32_t* values, uint32_t count) {
    return AddArrayOf(name, values, count, [](int32_t value, HRESULT*) {
        return vynnet::JsonNewNumber(nullptr, 0, static_cast<double>(value));
    });
}

HRESULT CVQJSONItem::AddInt64Array(const WCHAR* name, const int64_t* values, uint32_t count) {
    return AddArrayOf(name, values, count, [](int64_t value, HRESULT*) {
        return vynnet::JsonNewNumber(nullptr, 0, static_cast<double>(value));
    });
}

HRESULT CVQJSONItem::AddDoubleArray(const WCHAR* name, const double* values, uint32_t count) {
    return AddArrayOf(name, values, count, [](double value, HRESULT*) {
        return vynnet::JsonNewNumber(nullptr, 0, value);
    });
}

HRESULT CVQJSONItem::AddBoolArray(const WCHAR* name, const int32_t* values, uint32_t count) {
    // Any non-zero int32_t element becomes true.
    return AddArrayOf(name, values, count,
                      [](int32_t value, HRESULT*) { return MakeBool(value, nullptr, 0); });
}

HRESULT CVQJSONItem::AddArray(const WCHAR* name) {
    VQ_JSON_ADD_PROLOGUE(name)
    return AddMade(node_, name, [](const char* n, size_t l, HRESULT*) {
        return MakeKind(JsonKind::Array, n, l);
    });
}

HRESULT CVQJSONItem::FindArray(const WCHAR* arrayName, JsonNode** array) {
    if (!valid_)
        return E_NOT_INITIALIZED;
    if (arrayName == nullptr)
        return E_INVALIDARG;
    Utf8Text utf8;
    const HRESULT hr = utf8.From(arrayName);
    if (FAILED(hr))
        return hr;
    *array = const_cast<JsonNode*>(FindDirect(node_, utf8.bytes.get(), utf8.length));
    return *array != nullptr ? S_OK : E_NOTFOUND;
}

#define VQ_JSON_APPEND(arrayName, makeExpression)                                                  \
    JsonNode* array = nullptr;                                                                     \
    HRESULT found = FindArray(arrayName, &array);                                                  \
    if (FAILED(found))                                                                             \
        return found;                                                                              \
    return AddMade(array, nullptr, [&](const char*, size_t, HRESULT* hr) -> JsonNode* {            \
        (void)hr;                                                                                  \
        return makeExpression;                                                                     \
    });

HRESULT CVQJSONItem::AppendNull(const WCHAR* arrayName){
    VQ_JSON_APPEND(arrayName, MakeKind(JsonKind::Null, nullptr, 0))}

HRESULT CVQJSONItem::AppendString(const WCHAR* arrayName, const WCHAR* value) {
    // The null value is refused before the array lookup, so it gives E_INVALIDARG even when the
    // array is missing.
    if (value == nullptr)
        return E_INVALIDARG;
    VQ_JSON_APPEND(arrayName, MakeString(value, nullptr, 0, hr))
}

HRESULT CVQJSONItem::AppendInt32(const WCHAR* arrayName, int32_t value){
    VQ_JSON_APPEND(arrayName, vynnet::JsonNewNumber(nullptr, 0, static_cast<double>(value)))}

HRESULT CVQJSONItem::AppendInt64(const WCHAR* arrayName, int64_t value){
    VQ_JSON_APPEND(arrayName, vynnet::JsonNewNumber(nullptr, 0, static_cast<double>(value)))}

HRESULT CVQJSONItem::AppendDouble(const WCHAR* arrayName, double value){
    VQ_JSON_APPEND(arrayName, vynnet::JsonNewNumber(nullptr, 0, value))}

HRESULT CVQJSONItem::AppendBool(const WCHAR* arrayName,
                                BOOL value){VQ_JSON_APPEND(arrayName, MakeBool(value, nullptr, 0))}

HRESULT CVQJSONItem::AppendItem(const WCHAR* arrayName, iVQJSONItem* other) {
    if (other == nullptr)
        return E_INVALIDARG;
    // other is resolved before this item's validity is checked. Both an invalid item and a
    // nodeless other give E_NOT_INITIALIZED.
    const JsonNode* source = NodeOf(other);
    if (!valid_)
        return E_NOT_INITIALIZED;
    if (source == nullptr)
        return E_NOT_INITIALIZED;
    VQ_JSON_APPEND(arrayName, vynnet::JsonCopyTree(source, nullptr, 0))
}

HRESULT CreateJsonItem(const IID& iid, void** out) {
    return CVQInternalComRootTpl<CVQJSONItem>::CreateInstance(iid, out);
}

HRESULT CreateJsonObject(iVQJSONItem** item) {
    VQ_RUNTIME_CHECK(item != nullptr);
    if (item == nullptr)
        return E_INVALIDARG;
    *item = nullptr;
    // The root is made before the object, and freed if the object cannot be made, so nothing leaks
    // on either failure.
    JsonNode* root = vynnet::JsonNewNode(JsonKind::Object, nullptr, 0, nullptr, 0);
    if (root == nullptr)
        return E_OUTOFMEMORY;
    CVQJSONItem* object = new (std::nothrow) CVQJSONItem();
    if (object == nullptr) {
        vynnet::JsonFreeTree(root);
        return E_OUTOFMEMORY;
    }
    // AddRef gives the caller the only reference, and Adopt marks the new item as the owner of the
    // empty object.
    object->AddRef();
    object->Adopt(root);
    *item = object;
    return S_OK;
}

namespace {

template <class Fill> HRESULT NewFilledItem(iVQJSONItem** item, Fill fill) {
    if (item == nullptr)
        return E_INVALIDARG;
    *item = nullptr;
    CVQJSONItem* object = new (std::nothrow) CVQJSONItem();
    if (object == nullptr)
        return E_OUTOFMEMORY;
    object->AddRef();
    const HRESULT hr = fill(object);
    // Release drops the only reference, destroying the object; *item stays null, so nothing is
    // handed out.
    if (FAILED(hr)) {
        object->Release();
        return hr;
    }
    *item = object;
    return S_OK;
}

} // namespace

HRESULT ParseJson(const char* text, uint32_t size, iVQJSONItem** item) {
    VQ_RUNTIME_CHECK(item != nullptr);
    VQ_RUNTIME_CHECK(text != nullptr && size != 0);
    // ParseUtf8 repeats the null and zero-size test and returns E_INVALIDARG for it after the
    // runtime check.
    return NewFilledItem(item, [&](CVQJSONItem* object) { return object->ParseUtf8(text, size); });
}

HRESULT ParseJsonText(const WCHAR* text, iVQJSONItem** item) {
    VQ_RUNTIME_CHECK(item != nullptr);
    // A null text reaches ParseText, which refuses it with E_INVALIDARG.
    return NewFilledItem(item, [&](CVQJSONItem* object) { return object->ParseText(text); });
}
