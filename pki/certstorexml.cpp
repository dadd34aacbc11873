// The XML index of a certificate store.
//
// Every query is built from fixed element and attribute names; a caller's text
// (folder name, file name, search text, digest) enters only as an XPath string
// literal made by XPathStringLiteral, so no text can change what a query
// selects.
#include "pki/certstorexml.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "config/xml.h"
#include "pki/asnobject.h"
#include "pki/certapi.h"
#include "runtime/checks.h"
#include "runtime/fileutil.h"
#include "runtime/heap.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/sysconf.h"

#include "pki/internal/pkiutil.h"

namespace {

// Resolved under the data root by CertStoreXmlFolder. OpenFile keeps each store's index in this
// folder as "<store>.xml".
constexpr const char kXmlFolder[] = "/VQ/XML_CertStore";
// Resolved under the data root by CertStoreDtdPath. Validate reads this file whole and wraps its
// declarations in a carrier document.
constexpr const char kDtdPath[] = "/usr/share/tolva/certstore/index.dtd";

// translate() alphabets: the same 26 letters in the same order, so that each
// ASCII capital maps to its small letter.
constexpr const WCHAR kUpper[] = L"AZERTYUIOPQSDFGHJKLMWXCVBN";
// Only SearchBySubject's inexact search uses these alphabets. Both the subject_name text and the
// search text pass through translate(), so "ACME" and "acme" meet. Letters outside A–Z are
// compared as they stand.
constexpr const WCHAR kLower[] = L"azertyuiopqsdfghjklmwxcvbn";

// The name must not leave the index folder and must name a file. The empty name, any name holding
// a slash, "." and ".." are refused. For example "root" passes, while "a/b" and ".." fail. Null is
// not handled here, so callers check Valid first.
bool IsPlainName(const WCHAR* name) {
    return name[0] != L'\0' && wcschr(name, L'/') == nullptr && wcscmp(name, L".") != 0 &&
           wcscmp(name, L"..") != 0;
}

// A null pointer is reported through the runtime check, and the function still returns false. Each
// public method then answers E_INVALIDARG instead of dereferencing the pointer.
template <class T> bool Valid(T* pointer) {
    VQ_RUNTIME_CHECK(pointer != nullptr);
    return pointer != nullptr;
}

// The text as an XPath string literal, appended to query.
HRESULT AppendLiteral(std::wstring* query, const WCHAR* text) {
    WCHAR* literal = nullptr;
    HRESULT hr = XPathStringLiteral(text, &literal);
    if (FAILED(hr))
        return hr;
    // holder owns the literal from here on, so it is freed on the success return and on the
    // out-of-memory return alike.
    HeapText holder(literal);
    try {
        query->append(literal);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Whether the text could stand in an XML document: no control character but
// tab, line feed and carriage return, no surrogate, no U+FFFE or U+FFFF.
bool IsXmlText(const WCHAR* text) {
    // Checking stops at the terminating zero, so the empty text is accepted. For example "a\tb"
    // passes, while a text holding U+0001 or a lone surrogate fails.
    for (const WCHAR* p = text; *p != 0; ++p) {
        const uint32_t c = static_cast<uint32_t>(*p);
        if ((c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || (c >= 0xD800 && c <= 0xDFFF) ||
            c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF)
            return false;
    }
    return true;
}

// A query made of fixed pieces and caller texts: pieces at even positions are
// written as they stand, texts at odd positions as string literals.
//
// A text that no XML document can hold matches nothing in the index, but the
// XPath parser refuses it in a literal; such a query becomes its first path
// with a predicate that is never true ("/certstore/store[false()]", or
// "[false()]" for a predicate alone), so that every caller answers as for any
// other text that matches nothing.
HRESULT BuildQuery(std::wstring* query, std::initializer_list<const WCHAR*> parts) {
    // The work runs in two passes. The first pass only checks each odd-position text, so a refused
    // text is found before any literal is built. The second pass writes the query. For example
    // {"/certstore/store[@name=", "trusted", "]"} gives the first piece, then the literal made
    // from "trusted", then "]".
    try {
        query->clear();
        bool literal = false;
        for (const WCHAR* part : parts) {
            if (literal && !IsXmlText(part)) {
                // The fallback keeps the first piece up to its first '['. So
                // "/certstore/store[@name=" becomes "/certstore/store", and "[contains(@filename,
                // " becomes the empty text, which leaves "[false()]" alone.
                const WCHAR* first = *parts.begin();
                query->assign(first, wcscspn(first, L"["));
                query->append(L"[false()]");
                return S_OK;
            }
            literal = !literal;
        }
        // literal restarts at false so that the first part is again written as it stands.
        query->clear();
        literal = false;
        for (const WCHAR* part : parts) {
            if (literal) {
                HRESULT hr = AppendLiteral(query, part);
                if (FAILED(hr))
                    return hr;
            } else {
                query->append(part);
            }
            literal = !literal;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The text is converted through the locale's encoding. wide takes ownership only on success; on
// failure it keeps what it held.
HRESULT NarrowPathToWide(const std::string& path, HeapText* wide) {
    WCHAR* text = nullptr;
    HRESULT hr = LocaleToWide(path.c_str(), &text, nullptr);
    if (FAILED(hr))
        return hr;
    wide->reset(text);
    return S_OK;
}

// "<folder>/<fileName>" of the side path.
HRESULT SidePath(const WCHAR* fileName, HeapText* path) {
    HeapText folder;
    HRESULT hr;
    try {
        // CertStoreXmlFolder builds a std::string, which can throw. The throw is turned into
        // E_OUTOFMEMORY so that no exception leaves a COM method.
        hr = NarrowPathToWide(CertStoreXmlFolder(), &folder);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (FAILED(hr))
        return hr;
    WCHAR* joined = nullptr;
    hr = PathJoin(folder.get(), fileName, &joined);
    if (FAILED(hr))
        return hr;
    path->reset(joined);
    return S_OK;
}

// Null slots are skipped, so an array filled only in part can be released. The array itself is
// freed with free.
void ReleaseNodes(iVQXmlNode** nodes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (nodes[i])
            nodes[i]->Release();
    free(nodes);
}

void ReleaseObjects(iAsnObject** objects, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (objects[i])
            objects[i]->Release();
    free(objects);
}

// Every slot up to count is passed to CountedStringFree, including slots that calloc left null
// when filling stopped early.
void FreeCountedArray(CountedString* names, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        CountedStringFree(names[i]);
    free(names);
}

// What a lookup reads of a certificate element into its object.
enum class SummaryRead {
    // The callers choose the kind: ListCertificates, SearchBySubject and FindByFileName read
    // kFull, ListCACertificates reads kCa and FindIssuerCandidates reads kIssuer.
    kFull,   // everything; aki and ski when present
    kCa,     // no key usages, no aki, no size; ski required
    kIssuer, // no key usages; aki and ski when present
};

// The text of the child (matched ignoring case); E_NOTFOUND without the child.
// A child without text reads as the empty text.
HRESULT ChildText(iVQXmlNode* parent, const WCHAR* name, WCHAR** text) {
    PkiRef<iVQXmlNode> child;
    HRESULT hr = parent->GetChild(name, child.put());
    if (FAILED(hr))
        return hr;
    hr = child->GetText(text);
    // A failed child lookup, E_NOTFOUND included, passes through unchanged. Only a child whose
    // GetText answers E_NOTFOUND is turned into a one-character zeroed buffer, which the caller
    // frees.
    if (hr == E_NOTFOUND) {
        *text = static_cast<WCHAR*>(calloc(1, sizeof(WCHAR)));
        return *text ? S_OK : E_OUTOFMEMORY;
    }
    return hr;
}

// The Base64 bytes of the child; E_NOTFOUND without the child.
HRESULT ChildBlob(iVQXmlNode* parent, const WCHAR* name, CountedString* bytes) {
    PkiRef<iVQXmlNode> child;
    HRESULT hr = parent->GetChild(name, child.put());
    if (FAILED(hr))
        return hr;
    return child->GetTextBlob(bytes);
}

// As ChildBlob; a missing child leaves a null value and succeeds.
HRESULT OptionalChildBlob(iVQXmlNode* parent, const WCHAR* name, CountedString* bytes) {
    // E_NOTFOUND becomes a null value and success, whether it came from a missing child or from
    // GetTextBlob. Every other failure passes through.
    HRESULT hr = ChildBlob(parent, name, bytes);
    if (hr == E_NOTFOUND) {
        *bytes = nullptr;
        return S_OK;
    }
    return hr;
}

// The whole text must be one decimal number that fits in 32 bits. "1234" gives 1234. "12x" stops
// before the end, and "4294967296" is too large; both give E_INVALID_DATA unless ParseUInt64 fails
// first.
HRESULT ParseDecimal(const WCHAR* text, uint32_t* value) {
    const WCHAR* end = nullptr;
    uint64_t parsed = 0;
    HRESULT hr = ParseUInt64(text, &end, 10, &parsed);
    if (FAILED(hr))
        return hr;
    if (end == text || *end != L'\0' || parsed > UINT32_MAX)
        return E_INVALID_DATA;
    *value = static_cast<uint32_t>(parsed);
    return S_OK;
}

// A new generic ASN.1 object carrying what the certificate element says.
HRESULT ElementToObject(iVQXmlNode* element, SummaryRead read, iAsnObject** out) {
    // s starts zeroed, so fields never read stay null. Each step runs only while hr succeeds, so
    // the first missing or bad child stops the read.
    CertSummary s = {};
    HRESULT hr = ChildText(element, L"subject_name", &s.subjectName);
    if (SUCCEEDED(hr))
        hr = ChildText(element, L"issuer_name", &s.issuerName);
    if (SUCCEEDED(hr) && read == SummaryRead::kFull) {
        PkiRef<iVQXmlNode> usages;
        hr = element->GetChild(L"keyusages", usages.put());
        // keyusages is required for kFull. Its integer is stored bit for bit as the unsigned mask,
        // so -1 becomes 0xFFFFFFFF.
        int32_t mask = 0;
        if (SUCCEEDED(hr))
            hr = usages->GetTextInt(&mask);
        s.keyUsage = static_cast<uint32_t>(mask);
    }
    if (SUCCEEDED(hr))
        hr = ChildBlob(element, L"serialnumber", &s.serialNumber);
    if (SUCCEEDED(hr))
        hr = ChildBlob(element, L"subject", &s.subjectDigest);
    if (SUCCEEDED(hr))
        hr = ChildBlob(element, L"issuer", &s.issuerDigest);
    // Every read kind requires validity and both of its dates. An element lacking any of them
    // makes the whole read fail.
    if (SUCCEEDED(hr)) {
        PkiRef<iVQXmlNode> validity;
        hr = element->GetChild(L"validity", validity.put());
        if (SUCCEEDED(hr))
            hr = ChildBlob(validity.get(), L"notbefore", &s.notBefore);
        if (SUCCEEDED(hr))
            hr = ChildBlob(validity.get(), L"notafter", &s.notAfter);
    }
    if (SUCCEEDED(hr) && read != SummaryRead::kCa)
        hr = OptionalChildBlob(element, L"aki", &s.authorityKeyId);
    // kCa requires ski, so a CA element without ski fails the whole ListCACertificates call. The
    // other kinds leave the value null.
    if (SUCCEEDED(hr))
        hr = read == SummaryRead::kCa ? ChildBlob(element, L"ski", &s.subjectKeyId)
                                      : OptionalChildBlob(element, L"ski", &s.subjectKeyId);

    HeapText fileName;
    if (SUCCEEDED(hr)) {
        WCHAR* value = nullptr;
        hr = element->GetAttribute(L"filename", &value);
        // Every read kind requires the filename attribute. fileName takes the value at once, so
        // the value is freed on every path.
        fileName.reset(value);
    }
    uint32_t size = 0;
    // kCa neither reads nor sets a size.
    if (SUCCEEDED(hr) && read != SummaryRead::kCa) {
        WCHAR* value = nullptr;
        hr = element->GetAttribute(L"size", &value);
        HeapText holder(value);
        if (SUCCEEDED(hr))
            hr = ParseDecimal(value, &size);
    }
    PkiRef<iAsnObject> object;
    // The object is made only after every read has succeeded, so a bad element never costs an
    // object.
    if (SUCCEEDED(hr))
        hr = CreateAsnObject(object.put());
    if (SUCCEEDED(hr))
        hr = object->SetSummary(s);
    if (SUCCEEDED(hr))
        hr = object->SetFileName(fileName.get());
    if (SUCCEEDED(hr) && read != SummaryRead::kCa)
        hr = object->SetSize(size);

    // This cleanup runs on success and on failure alike. Every field of s is released here after
    // SetSummary has been given it.
    free(s.subjectName);
    free(s.issuerName);
    for (CountedString c : {s.serialNumber, s.subjectDigest, s.issuerDigest, s.notBefore,
                            s.notAfter, s.authorityKeyId, s.subjectKeyId})
        CountedStringFree(c);
    // On failure PkiRef releases the object, so nothing is handed out. On success the single
    // reference passes to out.
    if (FAILED(hr))
        return hr;
    *out = object.detach();
    return S_OK;
}

// The object holds one open index at a time. OpenFile or Load fills m_document, m_root, m_store
// and m_path through Adopt and sets m_open. Until then every query and edit answers
// E_NOT_INITIALIZED; DeleteFile needs no open index. Opening again replaces the previous document.
class CCertStoreXML : public virtual CVQInternalComRootTpl<CCertStoreXML>,
                      public virtual iCertStoreXML {
public:
    VQ_COM_ROOT_IUNKNOWN(CCertStoreXML)
    VQ_INTERFACE_MAP_BEGIN(iCertStoreXML)
    VQ_INTERFACE_ENTRY(iCertStoreXML)
    VQ_INTERFACE_MAP_END()

    ~CCertStoreXML() override { Reset(); }

    // The index file is "<store>.xml" in the side folder. When the file is missing, or
    // kCertXmlReplace is given, an empty <certstore name=store> document is made, and nothing is
    // written until SaveFile. Otherwise the file is parsed and must have a certstore root. A
    // failure leaves the document adopted earlier open.
    HRESULT OpenFile(const WCHAR* store, uint32_t flags) override {
        if (!Valid(store))
            return E_INVALIDARG;
        if (!IsPlainName(store))
            return E_INVALIDARG;
        WCHAR* fileName = nullptr;
        HRESULT hr = FormatAlloc(&fileName, L"%ls.xml", store);
        if (FAILED(hr))
            return hr;
        HeapText fileNameHolder(fileName);
        HeapText path;
        hr = SidePath(fileName, &path);
        if (FAILED(hr))
            return hr;
        PkiRef<iVQXmlDoc> document;
        PkiRef<iVQXmlNode> root;
        if (!IsExistingFile(path.get()) || (flags & kCertXmlReplace) != 0)
            hr = NewDocument(store, document.put(), root.put());
        else
            hr = ParseDocument(path.get(), nullptr, document.put(), root.put());
        if (FAILED(hr))
            return hr;
        return Adopt(store, &document, &root, &path);
    }

    // Load adopts the document with no path, so SaveFile then answers E_NOT_INITIALIZED. The
    // caller takes the result back through GetText.
    HRESULT Load(const WCHAR* store, CountedString text) override {
        if (!Valid(store))
            return E_INVALIDARG;
        PkiRef<iVQXmlDoc> document;
        PkiRef<iVQXmlNode> root;
        // A store whose index was never written reads as no text (a directory
        // store's empty file) or as an empty text (a memory store).
        HRESULT hr = text == nullptr || CountedStringByteLen(text) == 0
                         ? NewDocument(store, document.put(), root.put())
                         : ParseDocument(nullptr, text, document.put(), root.put());
        if (FAILED(hr))
            return hr;
        HeapText noPath;
        return Adopt(store, &document, &root, &noPath);
    }

    // The whole document is written to the path kept by OpenFile. Only a document opened with
    // OpenFile has such a path.
    HRESULT SaveFile() override {
        if (!m_open || !m_path)
            return E_NOT_INITIALIZED;
        return m_document->SaveFile(m_path.get());
    }

    // The path is the side folder joined with the store name as given. When no such file exists
    // the answer is E_NOTFOUND, and any success status of the removal is reported as S_OK.
    HRESULT DeleteFile(const WCHAR* store) override {
        if (!Valid(store))
            return E_INVALIDARG;
        if (!IsPlainName(store))
            return E_INVALIDARG;
        HeapText path;
        HRESULT hr = SidePath(store, &path);
        if (FAILED(hr))
            return hr;
        if (!IsExistingFile(path.get()))
            return E_NOTFOUND;
        hr = RemoveFileIfExists(path.get());
        return FAILED(hr) ? hr : S_OK;
    }

    HRESULT GetText(CountedString* text) override {
        if (!Valid(text))
            return E_INVALIDARG;
        if (!m_open)
            return E_NOT_INITIALIZED;
        return m_document->GetXml(text);
    }

    HRESULT Validate(BOOL* valid) override {
        if (!Valid(valid))
            return E_INVALIDARG;
        if (!m_open)
            return E_NOT_INITIALIZED;
        HeapText dtdPath;
        HRESULT hr;
        try {
            hr = NarrowPathToWide(CertStoreDtdPath(), &dtdPath);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        if (FAILED(hr))
            return hr;
        void* dtd = nullptr;
        uint32_t dtdSize = 0;
        // A DTD file that cannot be read gives E_FAIL, whatever the reason.
        if (FAILED(ReadWholeFile(dtdPath.get(), &dtd, &dtdSize)))
            return E_FAIL;
        HeapPtr<void> dtdHolder(dtd);
        // The shipped file is a plain DTD (usable by any validator); the XML
        // layer validates against a document's internal subset, so the
        // declarations travel inside a small carrier document.
        std::string carrier;
        try {
            // The file's declarations end up between "<!DOCTYPE certstore [" and "]>". An empty
            // certstore element with an empty name attribute follows them.
            carrier = "<!DOCTYPE certstore [\n";
            carrier.append(static_cast<const char*>(dtd), dtdSize);
            carrier += "\n]>\n<certstore name=\"\"/>\n";
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        uint32_t result = 0;
        hr = m_document->LoadXmlValidated(carrier.data(), static_cast<uint32_t>(carrier.size()),
                                          &result);
        if (FAILED(hr))
            return hr;
        *valid = result != 0 ? TRUE : FALSE;
        return S_OK;
    }

    // A <store name=folder> element is added under the root. An existing folder gives E_EXISTS,
    // unless kCertXmlReplace is given; then the old folder is removed first, together with its
    // certificates. A lookup failure other than E_NOTFOUND is passed on.
    HRESULT AddFolder(const WCHAR* folder, uint32_t flags) override {
        if (!Valid(folder))
            return E_INVALIDARG;
        if (!m_open)
            return E_NOT_INITIALIZED;
        HRESULT hr = FindFolder(folder, nullptr);
        if (SUCCEEDED(hr)) {
            if ((flags & kCertXmlReplace) == 0)
                return E_EXISTS;
            hr = RemoveFolder(folder);
            if (FAILED(hr))
                return hr;
        } else if (hr != E_NOTFOUND) {
            return hr;
        }
        PkiRef<iVQXmlNode> element;
        return AppendXmlElement(m_root.get(), L"store", L"name", folder, nullptr, element.put());
    }

    // Only the one store element that FindFolder selects is detached, together with its
    // certificates. FindFolder's failure is passed on as it is.
    HRESULT RemoveFolder(const WCHAR* folder) override {
        if (!Valid(folder))
            return E_INVALIDARG;
        if (!m_open)
            return E_NOT_INITIALIZED;
        PkiRef<iVQXmlNode> element;
        HRESULT hr = FindFolder(folder, element.put());
        if (FAILED(hr))
            return hr;
        return element->Detach();
    }

    // A missing folder is created first, so E_EXISTS from AddFolder is the usual case. The element
    // is filled completely before it is appended, so a failed fill leaves the index unchanged. No
    // earlier element with the same file name is looked for, so adding the same certificate twice
    // gives two elements.
    HRESULT AddCertificate(iAsnObject* object, const WCHAR* folder, uint32_t flags) override {
        if (!Valid(object) || !Valid(folder))
            return E_INVALIDARG;
        if (!m_open)
            return E_NOT_INITIALIZED;
        HRESULT hr = AddFolder(folder, 0);
        if (FAILED(hr) && hr != E_EXISTS)
            return hr;
        PkiRef<iVQXmlNode> store;
        hr = FindFolder(folder, store.put());
        if (FAILED(hr))
            return hr;

        PkiRef<iVQXmlNode> element;
        hr = CreateXmlElement(L"certificate", element.put());
        if (FAILED(hr))
            return hr;
        hr = FillCertificate(object, flags, element.get());
        if (FAILED(hr))
            return hr;
        return store->AppendChild(element.get());
    }

    // Every certificate element of that folder with that filename attribute is removed. Whatever
    // RemoveNodes reports when nothing matches is passed on.
    HRESULT RemoveCertificate(const WCHAR* folder, const WCHAR* fileName) override {
        if (!Valid(folder) || !Valid(fileName))
            return E_INVALIDARG;
        if (!m_open)
            return E_NOT_INITIALIZED;
        std::wstring query;
        HRESULT hr = BuildQuery(&query, {L"/certstore/store[@name=", folder,
                                         L"]/certificate[@filename=", fileName, L"]"});
        if (FAILED(hr))
            return hr;
        return m_document->RemoveNodes(query.c_str());
    }

    HRESULT FindFoldersOfFile(const WCHAR* fileName, CountedString** names,
                              uint32_t* count) override {
        if (!Valid(fileName) || !Valid(names) || !Valid(count))
            return E_INVALIDARG;
        if (!m_open)
            return E_NOT_INITIALIZED;
        std::wstring query;
        // The "/.." step selects the store elements that hold a certificate with that file name,
        // and SelectNames reads their name attributes. A file in no folder gives S_OK, null and
        // zero.
        HRESULT hr =
            BuildQuery(&query, {L"/certstore/store/certificate[@filename=", fileName, L"]/.."});
        if (FAILED(hr))
            return hr;
        return SelectNames(query.c_str(), names, count);
    }

    HRESULT ListFolders(CountedString** names, uint32_t* count) override {
        if (!Valid(names) || !Valid(count))
            return E_INVALIDARG;
        if (!m_open)
            return E_NOT_INITIALIZED;
        return SelectNames(L"/certstore/store", names, count);
    }

    HRESULT ListCertificates(const WCHAR* folder, iAsnObject*** objects, uint32_t* count) override {
        if (!Valid(folder) || !Valid(objects) || !Valid(count))
            return E_INVALIDARG;
        if (!m_open)
            return E_NOT_INITIALIZED;
        std::wstring query;
        HRESULT hr = BuildQuery(&query, {L"/certstore/store[@name=", folder, L"]/certificate"});
        if (FAILED(hr))
            return hr;
        // No matching folder, or no certificate, gives S_OK with a null array and a zero count.
        // The caller releases each object and frees the array.
        return SelectObjects(query.c_str(), SummaryRead::kFull, objects, count);
    }

    // folder may be null to search every folder. exact means a case-sensitive substring test of
    // subject_name, not equality. Otherwise A–Z are lowered on both sides first. For example
    // "acme" finds "CN=ACME Root" only when exact is FALSE.
    HRESULT SearchBySubject(const WCHAR* folder, const WCHAR* text, BOOL exact,
                            iAsnObject*** objects, uint32_t* count) override {
        if (!Valid(text) || !Valid(objects) || !Valid(count))
            return E_INVALIDARG;
        if (!m_open)
            return E_NOT_INITIALIZED;
        std::wstring folderPart, condition, query;
        HRESULT hr = FolderStep(folder, &folderPart);
        if (SUCCEEDED(hr)) {
            if (exact)
                hr = BuildQuery(&condition, {L"[contains(subject_name, ", text, L")]"});
            else
                hr = BuildQuery(&condition,
                                {L"[contains(translate(subject_name, ", kUpper, L", ", kLower,
                                 L"), translate(", text, L", ", kUpper, L", ", kLower, L"))]"});
        }
        if (FAILED(hr))
            return hr;
        try {
            query = folderPart + L"/certificate" + condition;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return SelectObjects(query.c_str(), SummaryRead::kFull, objects, count);
    }

    // When nothing matches the answer is S_OK with a null object. With several matches only the
    // node that SelectSingleNode picks is returned. The test is a substring test, so "root" also
    // matches "myroot.der".
    HRESULT FindByFileName(const WCHAR* folder, const WCHAR* text, iAsnObject** object) override {
        if (!Valid(text) || !Valid(object))
            return E_INVALIDARG;
        if (!m_open)
            return E_NOT_INITIALIZED;
        *object = nullptr;
        std::wstring folderPart, condition, query;
        HRESULT hr = FolderStep(folder, &folderPart);
        if (SUCCEEDED(hr))
            hr = BuildQuery(&condition, {L"[contains(@filename, ", text, L")]"});
        if (FAILED(hr))
            return hr;
        try {
            query = folderPart + L"/certificate" + condition;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        PkiRef<iVQXmlNode> element;
        hr = m_document->SelectSingleNode(query.c_str(), element.put());
        if (hr == E_NOTFOUND)
            return S_OK;
        if (FAILED(hr))
            return hr;
        return ElementToObject(element.get(), SummaryRead::kFull, object);
    }

    HRESULT ListCACertificates(const WCHAR* folder, iAsnObject*** objects,
                               uint32_t* count) override {
        if (!Valid(folder) || !Valid(objects) || !Valid(count))
            return E_INVALIDARG;
        if (!m_open)
            return E_NOT_INITIALIZED;
        std::wstring query;
        HRESULT hr = BuildQuery(
            &query, {L"/certstore/store[@name=", folder, L"]/certificate/CA[@value=\"true\"]/.."});
        if (FAILED(hr))
            return hr;
        return SelectObjects(query.c_str(), SummaryRead::kCa, objects, count);
    }

    // subjectDigest and keyId are compared as text with the subject and ski children, which
    // FillCertificate writes in Base64. So the caller passes the same Base64 form. A null keyId
    // drops the ski test.
    HRESULT FindIssuerCandidates(const WCHAR* folder, const WCHAR* subjectDigest,
                                 const WCHAR* keyId, iAsnObject*** objects,
                                 uint32_t* count) override {
        if (!Valid(folder) || !Valid(subjectDigest) || !Valid(objects) || !Valid(count))
            return E_INVALIDARG;
        if (!m_open)
            return E_NOT_INITIALIZED;
        std::wstring query;
        HRESULT hr =
            keyId != nullptr
                ? BuildQuery(&query,
                             {L"/certstore/store[@name=", folder, L"]/certificate[subject=",
                              subjectDigest, L" and ski=", keyId, L"]/CA[@value=\"true\"]/.."})
                : BuildQuery(&query, {L"/certstore/store[@name=", folder, L"]/certificate[subject=",
                                      subjectDigest, L"]/CA[@value=\"true\"]/.."});
        if (FAILED(hr))
            return hr;
        hr = SelectObjects(query.c_str(), SummaryRead::kIssuer, objects, count);
        // Unlike the list methods, an empty result here is E_NOTFOUND.
        if (SUCCEEDED(hr) && *count == 0)
            return E_NOTFOUND;
        return hr;
    }

private:
    // The root is dropped before the document it belongs to, which is the same order Adopt keeps.
    void Reset() {
        m_root.reset();
        m_document.reset();
        m_store.reset();
        m_path.reset();
        m_open = false;
    }

    // The outputs are written only when every step has succeeded. The new root is <certstore
    // name=store> and has no folders.
    static HRESULT NewDocument(const WCHAR* store, iVQXmlDoc** document, iVQXmlNode** root) {
        PkiRef<iVQXmlDoc> doc;
        HRESULT hr = CreateXmlDoc(doc.put());
        if (SUCCEEDED(hr))
            hr = doc->NewDocument();
        PkiRef<iVQXmlNode> element;
        if (SUCCEEDED(hr))
            hr = CreateXmlElement(L"certstore", element.put());
        if (SUCCEEDED(hr))
            hr = element->SetAttribute(L"name", store);
        if (SUCCEEDED(hr))
            hr = doc->SetRootElement(element.get());
        if (FAILED(hr))
            return hr;
        *document = doc.detach();
        *root = element.detach();
        return S_OK;
    }

    // From a file (path) or from text.
    static HRESULT ParseDocument(const WCHAR* path, CountedString text, iVQXmlDoc** document,
                                 iVQXmlNode** root) {
        PkiRef<iVQXmlDoc> doc;
        HRESULT hr = CreateXmlDoc(doc.put());
        if (SUCCEEDED(hr))
            hr = path != nullptr ? doc->LoadFile(path) : doc->LoadXml(text);
        PkiRef<iVQXmlNode> element;
        if (SUCCEEDED(hr))
            hr = doc->GetRootElement(element.put());
        // A document of another kind is no index at all.
        WCHAR* rootName = nullptr;
        if (SUCCEEDED(hr))
            hr = element->GetName(&rootName);
        if (SUCCEEDED(hr) && wcscmp(rootName, L"certstore") != 0)
            hr = E_FAIL;
        free(rootName);
        // E_NOTFOUND from any step, such as a missing root element, is reported as E_FAIL, the
        // same as a root with another name.
        if (hr == E_NOTFOUND)
            hr = E_FAIL;
        if (FAILED(hr))
            return hr;
        *document = doc.detach();
        *root = element.detach();
        return S_OK;
    }

    HRESULT Adopt(const WCHAR* store, PkiRef<iVQXmlDoc>* document, PkiRef<iVQXmlNode>* root,
                  HeapText* path) {
        WCHAR* name = nullptr;
        // The name is copied first. If the copy fails, the open document and all state stay as
        // they were.
        HRESULT hr = WideStrDup(store, &name);
        if (FAILED(hr))
            return hr;
        // The old root wraps a node of the old document: drop it first.
        m_root.reset(root->detach());
        // document and root are detached into the members and path is moved, so the object now
        // owns all three.
        m_document.reset(document->detach());
        m_store.reset(name);
        m_path = std::move(*path);
        m_open = true;
        return S_OK;
    }

    // The folder's store element (node may be null to only test).
    HRESULT FindFolder(const WCHAR* folder, iVQXmlNode** node) {
        // With a refused folder name, BuildQuery gives "/certstore/store[false()]", so the answer
        // is the same as for an absent folder.
        std::wstring query;
        HRESULT hr = BuildQuery(&query, {L"/certstore/store[@name=", folder, L"]"});
        if (FAILED(hr))
            return hr;
        return m_document->SelectSingleNode(query.c_str(), node);
    }

    // "/certstore/store[@name=<folder>]", or every folder when folder is null.
    static HRESULT FolderStep(const WCHAR* folder, std::wstring* step) {
        // The null case needs no literal, but it goes through BuildQuery so that allocation
        // failures are caught the same way.
        if (folder == nullptr)
            return BuildQuery(step, {L"/certstore/store"});
        return BuildQuery(step, {L"/certstore/store[@name=", folder, L"]"});
    }

    // The name attributes of the selected nodes, in document order.
    HRESULT SelectNames(const WCHAR* query, CountedString** names, uint32_t* count) {
        iVQXmlNode** nodes = nullptr;
        uint32_t nodeCount = 0;
        HRESULT hr = m_document->SelectNodes(query, &nodes, &nodeCount);
        if (hr == E_NOTFOUND) {
            *names = nullptr;
            *count = 0;
            return S_OK;
        }
        if (FAILED(hr))
            return hr;
        // calloc leaves unfilled slots null, so FreeCountedArray can run after an early failure.
        auto* result = static_cast<CountedString*>(calloc(nodeCount, sizeof(CountedString)));
        if (result == nullptr)
            hr = E_OUTOFMEMORY;
        // The selection comes in reverse document order.
        for (uint32_t i = 0; SUCCEEDED(hr) && i < nodeCount; ++i) {
            WCHAR* name = nullptr;
            // Reading from the end puts the result in document order. With three nodes, result[0]
            // takes nodes[2] and result[2] takes nodes[0].
            hr = nodes[nodeCount - 1 - i]->GetAttribute(L"name", &name);
            if (SUCCEEDED(hr)) {
                result[i] = CountedStringDup(name);
                free(name);
                if (result[i] == nullptr)
                    hr = E_OUTOFMEMORY;
            }
        }
        // The nodes are released on both outcomes. The names are copies made by CountedStringDup,
        // so they outlive the nodes.
        ReleaseNodes(nodes, nodeCount);
        if (FAILED(hr)) {
            if (result != nullptr)
                FreeCountedArray(result, nodeCount);
            return hr;
        }
        *names = result;
        *count = nodeCount;
        return S_OK;
    }

    // One object per selected certificate element, in document order.
    HRESULT SelectObjects(const WCHAR* query, SummaryRead read, iAsnObject*** objects,
                          uint32_t* count) {
        iVQXmlNode** nodes = nullptr;
        uint32_t nodeCount = 0;
        HRESULT hr = m_document->SelectNodes(query, &nodes, &nodeCount);
        if (hr == E_NOTFOUND) {
            *objects = nullptr;
            *count = 0;
            return S_OK;
        }
        if (FAILED(hr))
            return hr;
        // calloc leaves unfilled slots null, so ReleaseObjects skips them after a failure part way
        // through.
        auto* result = static_cast<iAsnObject**>(calloc(nodeCount, sizeof(iAsnObject*)));
        if (result == nullptr)
            hr = E_OUTOFMEMORY;
        for (uint32_t i = 0; SUCCEEDED(hr) && i < nodeCount; ++i)
            hr = ElementToObject(nodes[nodeCount - 1 - i], read, &result[i]);
        ReleaseNodes(nodes, nodeCount);
        if (FAILED(hr)) {
            if (result != nullptr)
                ReleaseObjects(result, nodeCount);
            return hr;
        }
        *objects = result;
        *count = nodeCount;
        return S_OK;
    }

    // The attributes and children of a certificate element, from the object.
    static HRESULT FillCertificate(iAsnObject* object, uint32_t flags, iVQXmlNode* element) {
        WCHAR* fileName = nullptr;
        HRESULT hr = object->GetFileName(&fileName);
        HeapText fileNameHolder(fileName);
        // An object without a file name is refused, because the filename attribute is what
        // RemoveCertificate, FindFoldersOfFile and FindByFileName match on.
        if (SUCCEEDED(hr) && fileName == nullptr)
            hr = E_INVALIDARG;
        CountedString der = nullptr;
        if (SUCCEEDED(hr))
            hr = object->GetEncoded(&der);
        // size is the byte length of the DER encoding, or 0 when GetEncoded failed. The DER itself
        // is released at once.
        const uint32_t size = der != nullptr ? CountedStringByteLen(der) : 0;
        CountedStringFree(der);
        if (SUCCEEDED(hr))
            hr = element->SetAttribute(L"filename", fileName);
        // Sixteen characters hold any 32-bit decimal: at most 10 digits plus the terminator.
        WCHAR sizeText[16];
        swprintf(sizeText, 16, L"%u", size);
        if (SUCCEEDED(hr))
            hr = element->SetAttribute(L"size", sizeText);

        int decoded = 0;
        if (SUCCEEDED(hr))
            hr = object->IsDecoded(&decoded);
        // Decode runs only when the object is not yet decoded, so an object decoded earlier is not
        // decoded again.
        if (SUCCEEDED(hr) && !decoded)
            hr = object->Decode();
        iCertApi* certificate = nullptr; // the object's own, not counted
        if (SUCCEEDED(hr))
            hr = object->GetCertificate(&certificate);
        if (SUCCEEDED(hr) && certificate == nullptr)
            hr = E_INVALID_DATA;
        CertSummary* summary = nullptr;
        if (SUCCEEDED(hr))
            hr = object->GetSummary(&summary);
        // Every earlier return happens before summary exists. From here on summary is freed at the
        // end, on either outcome.
        if (FAILED(hr))
            return hr;

        int authority = 0, pathLength = 0;
        // The CA child is written whenever GetBasicConstraints succeeds; maxlength is added only
        // for an authority. For example an authority with pathLength 0 gets value "true" and
        // maxlength "0".
        hr = certificate->GetBasicConstraints(&authority, &pathLength);
        if (SUCCEEDED(hr)) {
            PkiRef<iVQXmlNode> child;
            hr = AppendXmlElement(element, L"CA", L"value", authority ? L"true" : L"false", nullptr,
                                  child.put());
            if (SUCCEEDED(hr) && authority) {
                WCHAR text[16];
                swprintf(text, 16, L"%d", pathLength);
                hr = child->SetAttribute(L"maxlength", text);
            }
        }
        const struct {
            const WCHAR* name;
            const WCHAR* text;
        } texts[] = {{L"subject_name", summary->subjectName},
                     {L"issuer_name", summary->issuerName}};
        for (const auto& t : texts) {
            if (FAILED(hr))
                break;
            PkiRef<iVQXmlNode> child;
            // A null name is written as an empty element, so ElementToObject later reads it as the
            // empty text.
            hr = AppendXmlElement(element, t.name, nullptr, nullptr, t.text ? t.text : L"",
                                  child.put());
        }
        PkiRef<iVQXmlNode> child;
        if (SUCCEEDED(hr))
            hr = AppendXmlElementBase64(element, L"serialnumber", nullptr, nullptr,
                                        summary->serialNumber, child.put());
        // keyusages is written whatever the flags. The unsigned mask goes in as a 32-bit int, and
        // ElementToObject casts it back.
        if (SUCCEEDED(hr))
            hr = AppendXmlElementInt(element, L"keyusages", nullptr, nullptr,
                                     static_cast<int32_t>(summary->keyUsage), child.put());
        if (SUCCEEDED(hr))
            hr = AppendXmlElementBase64(element, L"subject", nullptr, nullptr,
                                        summary->subjectDigest, child.put());
        if (SUCCEEDED(hr))
            hr = AppendXmlElementBase64(element, L"issuer", nullptr, nullptr, summary->issuerDigest,
                                        child.put());
        // validity is written only with kCertXmlAddValidity. ElementToObject requires validity for
        // every read kind, so elements meant to be read back need this flag.
        if (SUCCEEDED(hr) && (flags & kCertXmlAddValidity) != 0) {
            PkiRef<iVQXmlNode> validity, part;
            hr = AppendXmlElement(element, L"validity", nullptr, nullptr, nullptr, validity.put());
            if (SUCCEEDED(hr))
                hr = AppendXmlElementBase64(validity.get(), L"notbefore", nullptr, nullptr,
                                            summary->notBefore, part.put());
            if (SUCCEEDED(hr))
                hr = AppendXmlElementBase64(validity.get(), L"notafter", nullptr, nullptr,
                                            summary->notAfter, part.put());
        }
        // aki and ski each need both their flag and a value. ListCACertificates, and
        // FindIssuerCandidates with a keyId, find only elements written with kCertXmlAddSki.
        if (SUCCEEDED(hr) && (flags & kCertXmlAddAki) != 0 && summary->authorityKeyId != nullptr)
            hr = AppendXmlElementBase64(element, L"aki", nullptr, nullptr, summary->authorityKeyId,
                                        child.put());
        if (SUCCEEDED(hr) && (flags & kCertXmlAddSki) != 0 && summary->subjectKeyId != nullptr)
            hr = AppendXmlElementBase64(element, L"ski", nullptr, nullptr, summary->subjectKeyId,
                                        child.put());
        // hr carries the first failure, and summary is freed on both outcomes.
        FreeCertSummary(summary);
        return hr;
    }

    // m_open is set only by Adopt. m_path stays null for a document made by Load.
    bool m_open = false;
    HeapText m_store;
    HeapText m_path;
    // m_root is a node of m_document, and Reset and Adopt drop it before the document.
    PkiRef<iVQXmlDoc> m_document;
    PkiRef<iVQXmlNode> m_root;
};

} // namespace

// The path is resolved against the data root at each call. It returns a std::string, so it can
// throw std::bad_alloc; the callers in this file catch it.
std::string CertStoreXmlFolder() {
    return DataRootPath(kXmlFolder);
}
std::string CertStoreDtdPath() {
    return DataRootPath(kDtdPath);
}

// On success out receives a new object with one reference for the caller. Its index stays closed
// until OpenFile or Load is called.
HRESULT CreateCertStoreXML(iCertStoreXML** out) {
    VQ_RUNTIME_CHECK(out != nullptr);
    if (out == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CCertStoreXML>::CreateInstance(IID_iCertStoreXML,
                                                                reinterpret_cast<void**>(out));
}
