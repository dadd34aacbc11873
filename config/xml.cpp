// XML document layer over libxml2: documents, node wrappers and their ownership,
// XPath selection, DTD validation and whole-file saving.
#include "config/xml.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/status.h"
#include "runtime/textformats.h"
#include "runtime/trace.h"

namespace {

// Outside input never reaches the network, never has external entities
// substituted and never has a DTD it names loaded: no XML_PARSE_NOENT, no
// XML_PARSE_DTDLOAD, no XML_PARSE_DTDATTR.
constexpr int kParseOptions = XML_PARSE_NONET;

// Name given to libxml2 as the URL of documents parsed from memory.
const char kBufferName[] = "VQXML";

// Callers reset libxml2's last error just before the call that failed, so the error traced here
// belongs to that call. The result is always E_FAIL, and the trace is written only when a trace is
// open.
HRESULT LibraryFailure() {
    const xmlError* error = xmlGetLastError();
    if (error != nullptr && TraceIsOpen())
        TraceWrite(TraceGetGlobal(), 3, L"xml: libxml2 error %d: %hs", error->code,
                   error->message ? error->message : "");
    return E_FAIL;
}

// A heap UTF-8 copy of a wide text, freed with the holder.
class Utf8Text {
public:
    Utf8Text() = default;
    ~Utf8Text() { free(m_text); }
    Utf8Text(const Utf8Text&) = delete;
    Utf8Text& operator=(const Utf8Text&) = delete;
    // Replaces any earlier text; the length is the one WideToUtf8 reports.
    HRESULT Set(const WCHAR* wide) {
        free(m_text);
        m_text = nullptr;
        m_length = 0;
        return WideToUtf8(wide, &m_text, &m_length);
    }
    // x() serves the libxml2 calls that take xmlChar, and c() those that take char.
    const xmlChar* x() const { return reinterpret_cast<const xmlChar*>(m_text); }
    const char* c() const { return m_text; }
    size_t length() const { return m_length; }

private:
    char* m_text = nullptr;
    size_t m_length = 0;
};

// The caller frees *out; the length output is not requested.
HRESULT LibraryToWide(const xmlChar* utf8, WCHAR** out) {
    return Utf8ToWide(reinterpret_cast<const char*>(utf8), out, nullptr);
}

// Returns two references to one new node object, one per interface, and the caller must release
// both. If the query fails, the new object is released and *node is left alone.
HRESULT NewNodeWrapper(iVQXmlNode** node, iVQNodeInternal** internal) {
    iVQXmlNode* created = nullptr;
    HRESULT hr = CVQInternalComRootTpl<CVQXmlNode>::CreateInstance(
        IID_iVQXmlNode, reinterpret_cast<void**>(&created));
    if (FAILED(hr))
        return hr;
    hr = created->QueryInterface(IID_iVQNodeInternal, reinterpret_cast<void**>(internal));
    if (FAILED(hr)) {
        created->Release();
        return hr;
    }
    *node = created;
    return S_OK;
}

// A new wrapper attached to a node of a tree.
HRESULT AttachedWrapper(xmlNodePtr node, iVQXmlNode** out) {
    // Attach marks the node linked, so the tree keeps ownership and the wrapper's destructor
    // leaves the node alone. The internal interface is released at once, leaving the caller with
    // the only remaining reference.
    iVQXmlNode* wrapper = nullptr;
    iVQNodeInternal* internal = nullptr;
    HRESULT hr = NewNodeWrapper(&wrapper, &internal);
    if (FAILED(hr))
        return hr;
    hr = internal->Attach(node);
    internal->Release();
    if (FAILED(hr)) {
        wrapper->Release();
        return hr;
    }
    *out = wrapper;
    return S_OK;
}

// Releases each wrapper, then the array; a NULL array with count 0 is accepted.
void ReleaseWrappers(iVQXmlNode** array, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        array[i]->Release();
    free(array);
}

// Grows by one element per call; keeps the array valid on failure.
HRESULT AppendWrapper(iVQXmlNode*** array, uint32_t* count, iVQXmlNode* wrapper) {
    // On failure the array and count are unchanged and the wrapper is not stored, so the caller
    // must release it.
    void* grown = realloc(*array, (static_cast<size_t>(*count) + 1) * sizeof(iVQXmlNode*));
    if (grown == nullptr)
        return E_OUTOFMEMORY;
    *array = static_cast<iVQXmlNode**>(grown);
    (*array)[(*count)++] = wrapper;
    return S_OK;
}

// Hands a built array to the caller, or releases it when the caller did not ask
// for the nodes.
HRESULT HandOutWrappers(iVQXmlNode** array, uint32_t built, iVQXmlNode*** nodes, uint32_t* count) {
    // With no match, the array is NULL and *count is 0, and the result is still S_OK.
    if (nodes != nullptr)
        *nodes = array;
    else
        ReleaseWrappers(array, built);
    if (count != nullptr)
        *count = built;
    return S_OK;
}

HRESULT InternalOf(iVQXmlNode* node, iVQNodeInternal** internal) {
    return node->QueryInterface(IID_iVQNodeInternal, reinterpret_cast<void**>(internal));
}

// The XPath result's node set, or E_NOTFOUND / E_FAIL; the caller frees *result.
HRESULT EvaluateXPath(xmlDocPtr document, const WCHAR* xpath, xmlXPathObjectPtr* result) {
    Utf8Text expression;
    HRESULT hr = expression.Set(xpath);
    if (FAILED(hr))
        return hr;
    xmlResetLastError();
    xmlXPathContextPtr context = xmlXPathNewContext(document);
    if (context == nullptr)
        return LibraryFailure();
    xmlResetLastError();
    // The context is freed right after evaluation; the result object does not depend on it.
    xmlXPathObjectPtr object = xmlXPathEvalExpression(expression.x(), context);
    xmlXPathFreeContext(context);
    if (object == nullptr)
        return LibraryFailure();
    // A result that is not a node set, such as a number or a string, counts as not found, just
    // like an empty set.
    if (object->type != XPATH_NODESET || xmlXPathNodeSetIsEmpty(object->nodesetval)) {
        xmlXPathFreeObject(object);
        return E_NOTFOUND;
    }
    *result = object;
    return S_OK;
}

// Reads the node's text and hands it to `parse`, which fills the caller's value.
template <typename Parse> HRESULT ParseNodeText(iVQXmlNode* node, Parse parse) {
    // The text is freed after parse returns, so parse must not keep the pointer.
    WCHAR* text = nullptr;
    HRESULT hr = node->GetText(&text);
    if (FAILED(hr))
        return hr;
    hr = parse(text);
    free(text);
    return hr;
}

} // namespace

// ===================================================================
// CVQXmlDoc
// ===================================================================

CVQXmlDoc::~CVQXmlDoc() {
    FreeDocument();
}

void CVQXmlDoc::FreeDocument() {
    if (m_document != nullptr)
        xmlFreeDoc(m_document);
    m_document = nullptr;
}

HRESULT CVQXmlDoc::NewDocument() {
    // Any loaded document is freed first; the new one has no root until SetRootElement.
    FreeDocument();
    xmlResetLastError();
    m_document = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    return m_document ? S_OK : LibraryFailure();
}

HRESULT CVQXmlDoc::LoadFile(const WCHAR* path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (path == nullptr)
        return E_INVALIDARG;
    // The old document is dropped before anything can fail, so a failed load leaves no document
    // and later calls return E_NOT_INITIALIZED.
    FreeDocument();
    Utf8Text name;
    HRESULT hr = name.Set(path);
    if (FAILED(hr))
        return hr;
    xmlResetLastError();
    m_document = xmlReadFile(name.c(), nullptr, kParseOptions);
    return m_document ? S_OK : LibraryFailure();
}

HRESULT CVQXmlDoc::LoadXml(CountedString data) {
    VQ_RUNTIME_CHECK(data != nullptr);
    if (data == nullptr)
        return E_INVALIDARG;
    FreeDocument();
    xmlResetLastError();
    // The encoding is left to libxml2's detection, and the length comes from the counted string
    // rather than a terminator.
    m_document = xmlReadMemory(reinterpret_cast<const char*>(data),
                               static_cast<int>(CountedStringByteLen(data)), kBufferName, nullptr,
                               kParseOptions);
    return m_document ? S_OK : LibraryFailure();
}

HRESULT CVQXmlDoc::SaveFile(const WCHAR* path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (path == nullptr)
        return E_INVALIDARG;
    // A document without a root element is treated as not loaded, and nothing is written.
    if (m_document == nullptr || xmlDocGetRootElement(m_document) == nullptr)
        return E_NOT_INITIALIZED;
    // Serialised first and then written beside the file and renamed over it
    // (as the directory's owner), so that a failure half-way never leaves a
    // truncated hive or policy file behind.
    xmlChar* bytes = nullptr;
    int size = 0;
    xmlResetLastError();
    // The document's own encoding; none (a new document) is UTF-8 without an
    // encoding in the declaration.
    xmlDocDumpFormatMemoryEnc(m_document, &bytes, &size,
                              reinterpret_cast<const char*>(m_document->encoding), 1);
    if (bytes == nullptr || size < 0) {
        xmlFree(bytes);
        return LibraryFailure();
    }
    // The replacement is a new file: it is made with the old one's permission
    // bits before any byte goes in, so that saving never widens who may read
    // a hive, not even for a moment.
    char* native = nullptr;
    struct stat old;
    bool existed = false;
    // When the path cannot be converted, does not exist or is not a regular file, the file is
    // written with the default mode instead. Masking with 07777 keeps the permission, setuid,
    // setgid and sticky bits and drops the file type.
    if (SUCCEEDED(WideToLocale(path, &native, nullptr)))
        existed = stat(native, &old) == 0 && S_ISREG(old.st_mode);
    free(native);
    const HRESULT hr =
        existed ? WriteWholeFileWithMode(path, bytes, static_cast<uint32_t>(size),
                                         static_cast<uint32_t>(old.st_mode & 07777))
                : WriteWholeFile(path, bytes, static_cast<uint32_t>(size));
    xmlFree(bytes);
    return hr;
}

HRESULT CVQXmlDoc::GetXml(CountedString* xml) {
    VQ_RUNTIME_CHECK(xml != nullptr);
    if (xml == nullptr)
        return E_INVALIDARG;
    if (m_document == nullptr)
        return E_NOT_INITIALIZED;
    xmlChar* bytes = nullptr;
    int size = 0;
    xmlResetLastError();
    // Serialised without indentation and always in ISO-8859-1, whatever the document's own
    // encoding. The caller owns the counted string.
    xmlDocDumpMemoryEnc(m_document, &bytes, &size, "ISO-8859-1");
    if (bytes == nullptr || size < 0) {
        xmlFree(bytes);
        return LibraryFailure();
    }
    CountedString copy = CountedStringAllocBytes(bytes, static_cast<size_t>(size));
    xmlFree(bytes);
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    *xml = copy;
    return S_OK;
}

HRESULT CVQXmlDoc::SetRootElement(iVQXmlNode* node) {
    VQ_RUNTIME_CHECK(node != nullptr);
    if (node == nullptr)
        return E_INVALIDARG;
    if (m_document == nullptr)
        return E_NOT_INITIALIZED;
    iVQNodeInternal* internal = nullptr;
    HRESULT hr = InternalOf(node, &internal);
    if (FAILED(hr))
        return hr;
    xmlNodePtr element = internal->GetNode();
    VQ_RUNTIME_CHECK(element != nullptr);
    if (element == nullptr) {
        internal->Release();
        return E_INVALIDARG;
    }
    // From here the document owns element, so the wrapper is marked linked and will not free it.
    xmlNodePtr old = xmlDocSetRootElement(m_document, element);
    // The replaced root is unlinked by the library and no tree owns it any more;
    // a wrapper of it would have been linked, so nothing else frees it.
    if (old != nullptr && old != element)
        xmlFreeNode(old);
    internal->SetLinked(1);
    internal->Release();
    return S_OK;
}

HRESULT CVQXmlDoc::GetRootElement(iVQXmlNode** node) {
    VQ_RUNTIME_CHECK(node != nullptr);
    if (node == nullptr)
        return E_INVALIDARG;
    if (m_document == nullptr)
        return E_NOT_INITIALIZED;
    xmlNodePtr root = xmlDocGetRootElement(m_document);
    if (root == nullptr)
        return E_NOTFOUND;
    // The wrapper points into the document's tree, which keeps ownership of the node.
    return AttachedWrapper(root, node);
}

HRESULT CVQXmlDoc::SelectNodes(const WCHAR* xpath, iVQXmlNode*** nodes, uint32_t* count) {
    VQ_RUNTIME_CHECK(xpath != nullptr);
    if (xpath == nullptr)
        return E_INVALIDARG;
    if (m_document == nullptr)
        return E_NOT_INITIALIZED;
    xmlXPathObjectPtr result = nullptr;
    HRESULT hr = EvaluateXPath(m_document, xpath, &result);
    if (FAILED(hr))
        return hr;
    // With both outputs NULL, the call only tests whether the expression matches anything.
    if (nodes == nullptr && count == nullptr) {
        xmlXPathFreeObject(result);
        return S_OK;
    }
    iVQXmlNode** array = nullptr;
    uint32_t built = 0;
    const xmlNodeSetPtr set = result->nodesetval;
    // Last node first: the registry store takes element 0 as the match, so the
    // element that comes last in the file wins.
    for (int i = set->nodeNr - 1; i >= 0 && SUCCEEDED(hr); --i) {
        iVQXmlNode* wrapper = nullptr;
        hr = AttachedWrapper(set->nodeTab[i], &wrapper);
        if (SUCCEEDED(hr)) {
            hr = AppendWrapper(&array, &built, wrapper);
            if (FAILED(hr))
                wrapper->Release();
        }
    }
    // The result is freed before the wrappers are handed out; the wrappers point at tree nodes,
    // not into the result.
    xmlXPathFreeObject(result);
    // If a failure occurs part-way, the wrappers already built are released and nothing is handed
    // out.
    if (FAILED(hr)) {
        ReleaseWrappers(array, built);
        return hr;
    }
    return HandOutWrappers(array, built, nodes, count);
}

HRESULT CVQXmlDoc::SelectSingleNode(const WCHAR* xpath, iVQXmlNode** node) {
    VQ_RUNTIME_CHECK(xpath != nullptr);
    if (xpath == nullptr)
        return E_INVALIDARG;
    if (m_document == nullptr)
        return E_NOT_INITIALIZED;
    xmlXPathObjectPtr result = nullptr;
    HRESULT hr = EvaluateXPath(m_document, xpath, &result);
    if (FAILED(hr))
        return hr;
    // Element 0 of the set is taken here, the element that SelectNodes puts last. node may be NULL
    // to test for a match only.
    if (node != nullptr)
        hr = AttachedWrapper(result->nodesetval->nodeTab[0], node);
    xmlXPathFreeObject(result);
    return hr;
}

HRESULT CVQXmlDoc::RemoveNodes(const WCHAR* xpath) {
    iVQXmlNode** nodes = nullptr;
    uint32_t count = 0;
    // A selection with no match returns E_NOTFOUND and removes nothing.
    HRESULT hr = SelectNodes(xpath, &nodes, &count);
    if (FAILED(hr))
        return hr;
    // Detach every node before any is freed: a selected node may lie inside
    // another selected node, and freeing the outer one first would free the
    // inner one under its wrapper.
    for (uint32_t i = 0; i < count; ++i)
        nodes[i]->Detach();
    // Each wrapper now holds an unlinked node, so dropping the last reference frees the node
    // through the wrapper's destructor.
    ReleaseWrappers(nodes, count);
    return S_OK;
}

// Takes ownership of carrier and frees it on every path. The current document is validated against
// the carrier's internal DTD subset; a carrier without one gives E_FAIL.
HRESULT CVQXmlDoc::ValidateAgainst(xmlDocPtr carrier, uint32_t* valid) {
    xmlDtdPtr dtd = xmlGetIntSubset(carrier);
    if (dtd == nullptr) {
        xmlFreeDoc(carrier);
        return E_FAIL;
    }
    xmlResetLastError();
    xmlValidCtxtPtr context = xmlNewValidCtxt();
    if (context == nullptr) {
        xmlFreeDoc(carrier);
        return LibraryFailure();
    }
    // Verdicts only; the messages would go to stderr.
    context->error = nullptr;
    context->warning = nullptr;
    // xmlValidateDtd returns 1 for valid, 0 for invalid and -1 on an internal error; both non-1
    // outcomes report 0.
    const int ok = xmlValidateDtd(context, m_document, dtd);
    xmlFreeValidCtxt(context);
    xmlFreeDoc(carrier);
    *valid = ok == 1 ? 1 : 0;
    return S_OK;
}

HRESULT CVQXmlDoc::LoadFileValidated(const WCHAR* dtdCarrierPath, uint32_t* valid) {
    VQ_RUNTIME_CHECK(dtdCarrierPath != nullptr && valid != nullptr);
    if (dtdCarrierPath == nullptr || valid == nullptr)
        return E_INVALIDARG;
    // The document to check must already be loaded. The file at dtdCarrierPath only supplies the
    // DTD and is parsed with the same restricted options.
    if (m_document == nullptr)
        return E_NOT_INITIALIZED;
    Utf8Text name;
    HRESULT hr = name.Set(dtdCarrierPath);
    if (FAILED(hr))
        return hr;
    xmlResetLastError();
    xmlDocPtr carrier = xmlReadFile(name.c(), nullptr, kParseOptions);
    if (carrier == nullptr)
        return LibraryFailure();
    return ValidateAgainst(carrier, valid);
}

HRESULT CVQXmlDoc::LoadXmlValidated(const void* xml, uint32_t length, uint32_t* valid) {
    VQ_RUNTIME_CHECK(xml != nullptr && valid != nullptr);
    if (xml == nullptr || valid == nullptr)
        return E_INVALIDARG;
    // Same as above, with the DTD carrier parsed from a buffer of length bytes.
    if (m_document == nullptr)
        return E_NOT_INITIALIZED;
    xmlResetLastError();
    xmlDocPtr carrier = xmlReadMemory(static_cast<const char*>(xml), static_cast<int>(length),
                                      kBufferName, nullptr, kParseOptions);
    if (carrier == nullptr)
        return LibraryFailure();
    return ValidateAgainst(carrier, valid);
}

// ===================================================================
// CVQXmlNode
// ===================================================================

#define VQ_XML_NEED_NODE()                                                                         \
    do {                                                                                           \
        VQ_RUNTIME_CHECK(m_node != nullptr);                                                       \
        if (m_node == nullptr)                                                                     \
            return E_INVALIDARG;                                                                   \
    } while (0)

CVQXmlNode::~CVQXmlNode() {
    // Only a node that no tree owns is freed here: one made by Create and never added, or one
    // detached. xmlFreeNode frees its whole subtree.
    if (m_node != nullptr && m_linked == 0)
        xmlFreeNode(m_node);
}

HRESULT CVQXmlNode::GetName(WCHAR** name) {
    VQ_XML_NEED_NODE();
    VQ_RUNTIME_CHECK(name != nullptr);
    if (name == nullptr)
        return E_INVALIDARG;
    if (m_node->name == nullptr)
        return E_NOTFOUND;
    return LibraryToWide(m_node->name, name);
}

HRESULT CVQXmlNode::SetText(const WCHAR* text) {
    VQ_XML_NEED_NODE();
    VQ_RUNTIME_CHECK(text != nullptr);
    if (text == nullptr)
        return E_INVALIDARG;
    // The text is escaped first because xmlNodeSetContent reads it for entity references; after
    // escaping, a literal ampersand or angle bracket survives. The new text replaces all children
    // of the node.
    WCHAR* escaped = nullptr;
    HRESULT hr = XmlEscapeText(text, &escaped);
    if (FAILED(hr))
        return hr;
    Utf8Text content;
    hr = content.Set(escaped);
    free(escaped);
    if (FAILED(hr))
        return hr;
    xmlResetLastError();
    xmlNodeSetContent(m_node, content.x());
    return S_OK;
}

HRESULT CVQXmlNode::GetText(WCHAR** text) {
    VQ_XML_NEED_NODE();
    VQ_RUNTIME_CHECK(text != nullptr);
    if (text == nullptr)
        return E_INVALIDARG;
    xmlResetLastError();
    // xmlNodeGetContent gives the text of the node and all its descendants joined together; the
    // caller frees the wide copy.
    xmlChar* content = xmlNodeGetContent(m_node);
    if (content == nullptr)
        return E_NOTFOUND;
    HRESULT hr = LibraryToWide(content, text);
    xmlFree(content);
    return hr;
}

HRESULT CVQXmlNode::SetTextInt(int32_t value) {
    WCHAR* text = nullptr;
    // Written as decimal text through SetText.
    HRESULT hr = IntToWideStr(value, 10, &text);
    if (FAILED(hr))
        return hr;
    hr = SetText(text);
    free(text);
    return hr;
}

HRESULT CVQXmlNode::GetTextInt(int32_t* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (value == nullptr)
        return E_INVALIDARG;
    return ParseNodeText(this, [value](const WCHAR* text) { return ParseInt(text, value); });
}

HRESULT CVQXmlNode::SetTextUInt(uint64_t value) {
    // A decimal uint64_t needs at most 20 digits, well inside the buffer.
    WCHAR buffer[72];
    HRESULT hr = FormatUInt64Radix(value, buffer, 10);
    if (FAILED(hr))
        return hr;
    return SetText(buffer);
}

HRESULT CVQXmlNode::GetTextUInt(uint64_t* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (value == nullptr)
        return E_INVALIDARG;
    return ParseNodeText(
        this, [value](const WCHAR* text) { return ParseUInt64(text, nullptr, 10, value); });
}

HRESULT CVQXmlNode::SetTextBlob(CountedString bytes) {
    VQ_RUNTIME_CHECK(bytes != nullptr);
    if (bytes == nullptr)
        return E_INVALIDARG;
    CountedString text = nullptr;
    // The bytes are stored as Base64 text through SetText; GetTextBlob below decodes the same
    // form.
    HRESULT hr = Base64EncodeCountedString(bytes, &text);
    if (FAILED(hr))
        return hr;
    hr = SetText(text);
    CountedStringFree(text);
    return hr;
}

HRESULT CVQXmlNode::GetTextBlob(CountedString* bytes) {
    VQ_RUNTIME_CHECK(bytes != nullptr);
    if (bytes == nullptr)
        return E_INVALIDARG;
    return ParseNodeText(
        this, [bytes](const WCHAR* text) { return Base64DecodeCountedString(text, bytes); });
}

HRESULT CVQXmlNode::SetAttribute(const WCHAR* name, const WCHAR* value) {
    VQ_XML_NEED_NODE();
    VQ_RUNTIME_CHECK(name != nullptr && value != nullptr);
    if (name == nullptr || value == nullptr)
        return E_INVALIDARG;
    Utf8Text name8, value8;
    HRESULT hr = name8.Set(name);
    if (SUCCEEDED(hr))
        hr = value8.Set(value);
    if (FAILED(hr))
        return hr;
    xmlResetLastError();
    // An existing attribute is removed and a new one added, so a replaced attribute moves to the
    // end of the node's attribute list.
    xmlAttrPtr existing = xmlHasProp(m_node, name8.x());
    if (existing != nullptr) {
        xmlResetLastError();
        if (xmlRemoveProp(existing) != 0)
            return LibraryFailure();
    }
    xmlResetLastError();
    if (xmlNewProp(m_node, name8.x(), value8.x()) == nullptr)
        return LibraryFailure();
    return S_OK;
}

HRESULT CVQXmlNode::GetAttribute(const WCHAR* name, WCHAR** value) {
    VQ_XML_NEED_NODE();
    VQ_RUNTIME_CHECK(name != nullptr);
    if (name == nullptr)
        return E_INVALIDARG;
    Utf8Text name8;
    HRESULT hr = name8.Set(name);
    if (FAILED(hr))
        return hr;
    xmlResetLastError();
    xmlChar* found = xmlGetProp(m_node, name8.x());
    if (found == nullptr)
        return E_NOTFOUND;
    // value may be NULL to test whether the attribute exists.
    if (value != nullptr)
        hr = LibraryToWide(found, value);
    xmlFree(found);
    return hr;
}

HRESULT CVQXmlNode::GetChildren(const WCHAR* name, iVQXmlNode*** children, uint32_t* count) {
    VQ_XML_NEED_NODE();
    VQ_RUNTIME_CHECK(name != nullptr);
    if (name == nullptr)
        return E_INVALIDARG;
    Utf8Text name8;
    HRESULT hr = name8.Set(name);
    if (FAILED(hr))
        return hr;
    iVQXmlNode** array = nullptr;
    uint32_t built = 0;
    // Only direct children are scanned. Names are compared without regard to case, and matches
    // keep document order.
    for (xmlNodePtr child = m_node->children; child != nullptr; child = child->next) {
        if (xmlStrcasecmp(child->name, name8.x()) != 0)
            continue;
        iVQXmlNode* wrapper = nullptr;
        hr = AttachedWrapper(child, &wrapper);
        if (SUCCEEDED(hr)) {
            hr = AppendWrapper(&array, &built, wrapper);
            if (FAILED(hr))
                wrapper->Release();
        }
        if (FAILED(hr)) {
            ReleaseWrappers(array, built);
            return hr;
        }
    }
    return HandOutWrappers(array, built, children, count);
}

HRESULT CVQXmlNode::GetChild(const WCHAR* name, iVQXmlNode** child) {
    VQ_XML_NEED_NODE();
    VQ_RUNTIME_CHECK(name != nullptr);
    if (name == nullptr)
        return E_INVALIDARG;
    Utf8Text name8;
    HRESULT hr = name8.Set(name);
    if (FAILED(hr))
        return hr;
    for (xmlNodePtr node = m_node->children; node != nullptr; node = node->next) {
        // Returns the first matching direct child, compared without regard to case; child may be
        // NULL to test for presence.
        if (xmlStrcasecmp(node->name, name8.x()) == 0)
            return child ? AttachedWrapper(node, child) : S_OK;
    }
    return E_NOTFOUND;
}

HRESULT CVQXmlNode::Detach() {
    VQ_XML_NEED_NODE();
    // After unlinking, this wrapper owns the node, and its destructor frees it unless it is added
    // to a tree again.
    xmlUnlinkNode(m_node);
    m_linked = 0;
    return S_OK;
}

HRESULT CVQXmlNode::AddChild(const WCHAR* name, const WCHAR* text, iVQXmlNode** child) {
    VQ_XML_NEED_NODE();
    VQ_RUNTIME_CHECK(name != nullptr);
    if (name == nullptr)
        return E_INVALIDARG;
    iVQXmlNode* wrapper = nullptr;
    iVQNodeInternal* internal = nullptr;
    HRESULT hr = NewNodeWrapper(&wrapper, &internal);
    if (FAILED(hr))
        return hr;
    // The node is marked linked only after xmlAddChild succeeds, so on any failure the wrapper's
    // release frees the new node. With child NULL, the wrapper is released but the node stays in
    // the tree.
    hr = internal->Create(name, text);
    if (SUCCEEDED(hr)) {
        xmlResetLastError();
        if (xmlAddChild(m_node, internal->GetNode()) == nullptr)
            hr = LibraryFailure();
        else
            internal->SetLinked(1);
    }
    internal->Release();
    if (FAILED(hr) || child == nullptr) {
        wrapper->Release();
        return hr;
    }
    *child = wrapper;
    return S_OK;
}

HRESULT CVQXmlNode::AddChildInt(const WCHAR* name, int32_t value, iVQXmlNode** child) {
    WCHAR* text = nullptr;
    // Written as decimal text.
    HRESULT hr = IntToWideStr(value, 10, &text);
    if (FAILED(hr))
        return hr;
    hr = AddChild(name, text, child);
    free(text);
    return hr;
}

HRESULT CVQXmlNode::AddChildHex(const WCHAR* name, uint32_t value, iVQXmlNode** child) {
    // Widened to 64 bits, which gives the same text as the 32-bit value.
    return AddChildHex64(name, value, child);
}

HRESULT CVQXmlNode::AddChildHex64(const WCHAR* name, uint64_t value, iVQXmlNode** child) {
    static const char kDigits[] = "0123456789abcdef";
    // Two characters for the prefix, at most sixteen hex digits, and one for the terminator.
    WCHAR text[2 + 16 + 1];
    WCHAR digits[16];
    int used = 0;
    // Digits are produced lowest first and written out in reverse, in lower case with no leading
    // zeros. Example: 255 gives the digits f, f and the text 0xff; 0 still gives one digit, 0x0.
    do {
        digits[used++] = static_cast<WCHAR>(kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    int at = 0;
    text[at++] = L'0';
    text[at++] = L'x';
    while (used > 0)
        text[at++] = digits[--used];
    text[at] = 0;
    return AddChild(name, text, child);
}

HRESULT CVQXmlNode::AppendChild(iVQXmlNode* node) {
    VQ_XML_NEED_NODE();
    VQ_RUNTIME_CHECK(node != nullptr);
    if (node == nullptr)
        return E_INVALIDARG;
    iVQNodeInternal* internal = nullptr;
    HRESULT hr = InternalOf(node, &internal);
    if (FAILED(hr))
        return hr;
    // On success the receiving tree owns the node, and the wrapper is marked linked so it will not
    // free it; on failure ownership does not change.
    xmlNodePtr appended = internal->GetNode();
    VQ_RUNTIME_CHECK(appended != nullptr);
    xmlResetLastError();
    if (appended == nullptr)
        hr = E_INVALIDARG;
    else if (xmlAddChild(m_node, appended) == nullptr)
        hr = LibraryFailure();
    else
        internal->SetLinked(1);
    internal->Release();
    return hr;
}

HRESULT CVQXmlNode::Attach(xmlNodePtr node) {
    // A wrapper can be attached only once, and only while it is empty; the node stays owned by its
    // tree.
    VQ_RUNTIME_CHECK(node != nullptr && m_node == nullptr);
    if (node == nullptr || m_node != nullptr)
        return E_INVALIDARG;
    m_node = node;
    m_linked = 1;
    return S_OK;
}

HRESULT CVQXmlNode::Create(const WCHAR* name, const WCHAR* text) {
    VQ_RUNTIME_CHECK(name != nullptr && m_node == nullptr);
    if (name == nullptr || m_node != nullptr)
        return E_INVALIDARG;
    Utf8Text name8, text8;
    HRESULT hr = name8.Set(name);
    if (FAILED(hr))
        return hr;
    if (text != nullptr) {
        hr = text8.Set(text);
        if (FAILED(hr))
            return hr;
        // Text that is not printable UTF-8 is refused before any node is made.
        if (!IsPrintableUtf8(text8.c(), text8.length()))
            return E_INVALIDARG;
    }
    xmlResetLastError();
    xmlNodePtr element = xmlNewNode(nullptr, name8.x());
    if (element == nullptr)
        return LibraryFailure();
    if (text != nullptr) {
        xmlResetLastError();
        // Added as a text node, so the content is taken literally and not read for references,
        // unlike in SetText.
        xmlNodePtr content = xmlNewText(text8.x());
        if (content == nullptr || xmlAddChild(element, content) == nullptr) {
            if (content != nullptr)
                xmlFreeNode(content);
            // On failure the element is freed and the wrapper stays empty.
            xmlFreeNode(element);
            return LibraryFailure();
        }
    }
    m_node = element;
    // The new element is owned by this wrapper until a tree takes it.
    m_linked = 0;
    return S_OK;
}

HRESULT CVQXmlNode::SetLinked(uint32_t linked) {
    m_linked = linked;
    return S_OK;
}

xmlNodePtr CVQXmlNode::GetNode() {
    return m_node;
}

// ===================================================================
// Free functions
// ===================================================================

HRESULT CreateXmlDoc(iVQXmlDoc** doc) {
    if (doc == nullptr)
        return E_INVALIDARG;
    // The new object holds no document; calls that need one return E_NOT_INITIALIZED until
    // NewDocument, LoadFile or LoadXml succeeds.
    return CVQInternalComRootTpl<CVQXmlDoc>::CreateInstance(IID_iVQXmlDoc,
                                                            reinterpret_cast<void**>(doc));
}

HRESULT CreateXmlElement(const WCHAR* name, iVQXmlNode** element) {
    VQ_RUNTIME_CHECK(name != nullptr && element != nullptr);
    if (name == nullptr || element == nullptr)
        return E_INVALIDARG;
    iVQXmlNode* wrapper = nullptr;
    iVQNodeInternal* internal = nullptr;
    HRESULT hr = NewNodeWrapper(&wrapper, &internal);
    if (FAILED(hr))
        return hr;
    // Creates an unlinked element with no text; it is freed with the wrapper unless it is appended
    // somewhere.
    hr = internal->Create(name, nullptr);
    internal->Release();
    if (FAILED(hr)) {
        wrapper->Release();
        return hr;
    }
    *element = wrapper;
    return S_OK;
}

namespace {

enum class ContentKind { kText, kBlob, kInt };

HRESULT AppendElement(iVQXmlNode* parent, const WCHAR* name, const WCHAR* attributeName,
                      const WCHAR* attributeValue, ContentKind kind, const WCHAR* text,
                      CountedString bytes, int32_t value, iVQXmlNode** out) {
    VQ_RUNTIME_CHECK(parent != nullptr && name != nullptr);
    if (parent == nullptr || name == nullptr)
        return E_INVALIDARG;
    iVQXmlNode* element = nullptr;
    HRESULT hr = CreateXmlElement(name, &element);
    if (FAILED(hr))
        return hr;
    // The attribute is set only when both its name and its value are given.
    if (attributeName != nullptr && attributeValue != nullptr)
        hr = element->SetAttribute(attributeName, attributeValue);
    if (SUCCEEDED(hr)) {
        // kText with NULL text and kBlob with NULL bytes leave the element empty; kInt always
        // writes the value.
        if (kind == ContentKind::kText && text != nullptr)
            hr = element->SetText(text);
        else if (kind == ContentKind::kBlob && bytes != nullptr)
            hr = element->SetTextBlob(bytes);
        else if (kind == ContentKind::kInt)
            hr = element->SetTextInt(value);
    }
    if (SUCCEEDED(hr))
        hr = parent->AppendChild(element);
    // If any step fails, the element is still unlinked, so releasing it frees the node. When out
    // is NULL, the wrapper is released but the appended element stays in the parent's tree.
    if (FAILED(hr) || out == nullptr) {
        element->Release();
        return hr;
    }
    *out = element;
    return S_OK;
}

} // namespace

HRESULT AppendXmlElement(iVQXmlNode* parent, const WCHAR* name, const WCHAR* attributeName,
                         const WCHAR* attributeValue, const WCHAR* text, iVQXmlNode** element) {
    return AppendElement(parent, name, attributeName, attributeValue, ContentKind::kText, text,
                         nullptr, 0, element);
}

HRESULT AppendXmlElementBase64(iVQXmlNode* parent, const WCHAR* name, const WCHAR* attributeName,
                               const WCHAR* attributeValue, CountedString bytes,
                               iVQXmlNode** element) {
    return AppendElement(parent, name, attributeName, attributeValue, ContentKind::kBlob, nullptr,
                         bytes, 0, element);
}

HRESULT AppendXmlElementInt(iVQXmlNode* parent, const WCHAR* name, const WCHAR* attributeName,
                            const WCHAR* attributeValue, int32_t value, iVQXmlNode** element) {
    return AppendElement(parent, name, attributeName, attributeValue, ContentKind::kInt, nullptr,
                         nullptr, value, element);
}

HRESULT XmlEscapeText(const WCHAR* text, WCHAR** out) {
    VQ_RUNTIME_CHECK(text != nullptr && out != nullptr);
    if (text == nullptr || out == nullptr)
        return E_INVALIDARG;
    // Twenty spare characters at the start, and before each input character at least ten free
    // slots are kept, more than the longest reference plus the terminator need. Example: a<b
    // becomes a&lt;b.
    size_t capacity = wcslen(text) + 21;
    size_t used = 0;
    WCHAR* buffer = static_cast<WCHAR*>(malloc(capacity * sizeof(WCHAR)));
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    for (const WCHAR* p = text; *p != 0; ++p) {
        if (capacity - used < 10) {
            WCHAR* grown = static_cast<WCHAR*>(realloc(buffer, (capacity + 20) * sizeof(WCHAR)));
            if (grown == nullptr) {
                free(buffer);
                return E_OUTOFMEMORY;
            }
            buffer = grown;
            capacity += 20;
        }
        const WCHAR* reference = nullptr;
        switch (*p) {
        case L'>':
            reference = L"&gt;";
            break;
        case L'<':
            reference = L"&lt;";
            break;
        case L'&':
            reference = L"&amp;";
            break;
        case L'"':
            reference = L"&quot;";
            break;
        // A carriage return is written as a character reference so that parsing does not turn it
        // into a line feed.
        case L'\r':
            reference = L"&#13;";
            break;
        default:
            break;
        }
        if (reference == nullptr) {
            buffer[used++] = *p;
        } else {
            for (const WCHAR* r = reference; *r != 0; ++r)
                buffer[used++] = *r;
        }
    }
    // The caller frees the result.
    buffer[used] = 0;
    *out = buffer;
    return S_OK;
}

// Builds an XPath expression that yields text unchanged. An XPath literal cannot contain its own
// quote character, so text with quotes becomes a concat of pieces.
HRESULT XPathStringLiteral(const WCHAR* text, WCHAR** out) {
    VQ_RUNTIME_CHECK(text != nullptr && out != nullptr);
    if (text == nullptr || out == nullptr)
        return E_INVALIDARG;
    // Text without any quote is simply wrapped in single quotes.
    if (wcschr(text, L'\'') == nullptr && wcschr(text, L'"') == nullptr)
        return FormatAlloc(out, L"'%ls'", text);
    WCHAR* result = nullptr;
    HRESULT hr = FormatAlloc(&result, L"concat(");
    bool first = true;
    const WCHAR* p = text;
    while (SUCCEEDED(hr) && *p != 0) {
        WCHAR* piece = nullptr;
        if (*p == L'"' || *p == L'\'') {
            // A double quote is wrapped in single quotes, and a single quote in double quotes.
            const WCHAR* quoted = *p == L'"' ? L"'\"'" : L"\"'\"";
            hr = FormatAlloc(&piece, first ? L"%ls%ls" : L"%ls, %ls", result, quoted);
            ++p;
        } else {
            // The longest run without quotes becomes one single-quoted piece. Example: it's gives
            // concat('it', "'",'s').
            size_t run = wcscspn(p, L"'\"");
            hr = FormatAlloc(&piece, first ? L"%ls'%.*ls'" : L"%ls,'%.*ls'", result,
                             static_cast<int>(run), p);
            p += run;
        }
        // Each step builds a new string from the previous one, which is then freed.
        free(result);
        result = piece;
        first = false;
    }
    if (SUCCEEDED(hr)) {
        // concat() takes at least two arguments: a text that is one quote
        // character alone gets an empty second piece.
        const bool onePiece = wcslen(text) == 1;
        WCHAR* closed = nullptr;
        hr = FormatAlloc(&closed, onePiece ? L"%ls,'')" : L"%ls)", result);
        free(result);
        result = closed;
    }
    if (FAILED(hr)) {
        free(result);
        return hr;
    }
    *out = result;
    return S_OK;
}
