/*
 * Implements the person and MIME-part value objects behind iVQMHTPerson and iVQMHTFile, with their
 * factories. A person copies its name and address once in Init. A part copies its header texts and
 * either copies a counted body or takes over one the caller hands in. The reader goes through
 * CreateMHTMLFileTakingBody, which sets the file name first and then fills the part, so the part
 * owns every buffer it holds and frees them on destruction. Get calls return the stored pointers;
 * Copy calls return fresh heap copies.
 */
#include "mail/MHTMLObjects.h"

#include <new>

#include "mail/internal/partbody.h"

#include <cstdlib>
#include <cwchar>

namespace {

// A heap copy of text, or null for null text or when memory runs out.
WCHAR* CopyText(const WCHAR* text) {
    // Null text gives null without calling WideStrDup, so the Copy getters return null for a field
    // that was never set.
    WCHAR* copy = nullptr;
    if (text != nullptr)
        WideStrDup(text, &copy);
    return copy;
}

// Copies source into *slot when given; false only when the copy failed.
bool CopyInto(const WCHAR* source, WCHAR** slot) {
    // A null source leaves *slot untouched and counts as success, so optional texts simply stay
    // null.
    if (source == nullptr)
        return true;
    return SUCCEEDED(WideStrDup(source, slot));
}

class CMHTMLPerson : public virtual CVQInternalComRootTpl<CMHTMLPerson>,
                     public virtual iVQMHTPerson {
public:
    VQ_COM_ROOT_IUNKNOWN(CMHTMLPerson)
    VQ_INTERFACE_MAP_BEGIN(iVQMHTPerson)
    VQ_INTERFACE_ENTRY(iVQMHTPerson)
    VQ_INTERFACE_MAP_END()

    ~CMHTMLPerson() override {
        free(m_name);
        free(m_address);
    }

    HRESULT Init(const WCHAR* name, const WCHAR* address) override {
        // Either text may be missing, but not both; a person with only an address or only a name
        // is accepted.
        if (name == nullptr && address == nullptr)
            return E_INVALIDARG;
        // If the address copy fails, the name already copied stays in m_name and is freed by the
        // destructor.
        if (!CopyInto(name, &m_name) || !CopyInto(address, &m_address))
            return E_OUTOFMEMORY;
        return S_OK;
    }
    const WCHAR* GetName() override { return m_name; }
    WCHAR* CopyName() override { return CopyText(m_name); }
    const WCHAR* GetAddress() override { return m_address; }
    WCHAR* CopyAddress() override { return CopyText(m_address); }

private:
    WCHAR* m_name = nullptr;
    WCHAR* m_address = nullptr;
};

class CMHTMLFile : public virtual CVQInternalComRootTpl<CMHTMLFile>, public virtual iVQMHTFile {
public:
    VQ_COM_ROOT_IUNKNOWN(CMHTMLFile)
    VQ_INTERFACE_MAP_BEGIN(iVQMHTFile)
    VQ_INTERFACE_ENTRY(iVQMHTFile)
    VQ_INTERFACE_MAP_END()

    ~CMHTMLFile() override {
        free(m_contentType);
        free(m_charset);
        free(m_transferEncoding);
        free(m_location);
        free(m_contentId);
        free(m_fileName);
        CountedStringFree(m_body);
    }

    HRESULT Init(const WCHAR* contentType, const WCHAR* charset, const WCHAR* transferEncoding,
                 const WCHAR* location, const WCHAR* contentId, const WCHAR* body,
                 uint32_t undecoded) override {
        // A filled part reports E_ALREADY_INITIALIZED even for a null body, so the state check
        // wins over the argument check.
        if (body == nullptr)
            return m_contentType != nullptr ? E_ALREADY_INITIALIZED : E_INVALIDARG;
        // Unused here: a non-null source makes Fill copy the body rather than take *owned.
        CountedString copy = nullptr;
        return Fill(contentType, charset, transferEncoding, location, contentId, body, &copy,
                    undecoded);
    }

    // Init that takes over *body (set to null then) instead of copying it; on
    // failure *body stays the caller's.
    HRESULT InitTakingBody(const WCHAR* contentType, const WCHAR* charset,
                           const WCHAR* transferEncoding, const WCHAR* location,
                           const WCHAR* contentId, CountedString* body, uint32_t undecoded) {
        if (body == nullptr || *body == nullptr)
            return m_contentType != nullptr ? E_ALREADY_INITIALIZED : E_INVALIDARG;
        // Passing null as source makes Fill take *body instead of copying it.
        return Fill(contentType, charset, transferEncoding, location, contentId, nullptr, body,
                    undecoded);
    }

    const WCHAR* GetContentType() override { return m_contentType; }
    WCHAR* CopyContentType() override { return CopyText(m_contentType); }
    const WCHAR* GetCharset() override { return m_charset; }
    WCHAR* CopyCharset() override { return CopyText(m_charset); }
    const WCHAR* GetTransferEncoding() override { return m_transferEncoding; }
    WCHAR* CopyTransferEncoding() override { return CopyText(m_transferEncoding); }
    const WCHAR* GetLocation() override { return m_location; }
    WCHAR* CopyLocation() override { return CopyText(m_location); }
    const WCHAR* GetContentId() override { return m_contentId; }
    WCHAR* CopyContentId() override { return CopyText(m_contentId); }
    const WCHAR* GetBody() override { return m_body; }
    CountedString CopyBody() override {
        // The byte count is kept, so both wide text and raw message bytes copy exactly, for
        // example 10 bytes copy as 10 bytes.
        return CountedStringAllocBytes(m_body, CountedStringByteLen(m_body));
    }
    uint32_t IsUndecoded() override { return m_undecoded; }
    const WCHAR* GetFileName() override { return m_fileName; }
    WCHAR* CopyFileName() override { return CopyText(m_fileName); }

    // Sets the file name (before the part is filled); false when the copy fails.
    bool SetFileName(const WCHAR* fileName) { return CopyInto(fileName, &m_fileName); }

private:
    // The texts are copied; the body is copied from source, or taken from
    // *owned when source is null.
    HRESULT Fill(const WCHAR* contentType, const WCHAR* charset, const WCHAR* transferEncoding,
                 const WCHAR* location, const WCHAR* contentId, const WCHAR* source,
                 CountedString* owned, uint32_t undecoded) {
        // Checked first so a second fill never overwrites or leaks the stored copies.
        if (m_contentType != nullptr)
            return E_ALREADY_INITIALIZED;
        if (contentType == nullptr)
            return E_INVALIDARG;
        // The chain stops at the first failed copy; the texts copied before it stay, and since
        // m_contentType is then set, any later Init gets E_ALREADY_INITIALIZED.
        if (!CopyInto(contentType, &m_contentType) || !CopyInto(charset, &m_charset) ||
            !CopyInto(transferEncoding, &m_transferEncoding) || !CopyInto(location, &m_location) ||
            !CopyInto(contentId, &m_contentId))
            return E_OUTOFMEMORY;
        if (source != nullptr) {
            m_body = CountedStringAllocBytes(source, CountedStringByteLen(source));
            if (m_body == nullptr)
                return E_OUTOFMEMORY;
        } else {
            // Nulling *owned hands ownership over, so a caller's holder that frees it later frees
            // nothing.
            m_body = *owned;
            *owned = nullptr;
        }
        m_undecoded = undecoded;
        return S_OK;
    }

    WCHAR* m_contentType = nullptr;
    WCHAR* m_charset = nullptr;
    WCHAR* m_transferEncoding = nullptr;
    WCHAR* m_location = nullptr;
    WCHAR* m_contentId = nullptr;
    WCHAR* m_fileName = nullptr;
    CountedString m_body = nullptr;
    uint32_t m_undecoded = 0;
};

} // namespace

HRESULT CreateMHTMLPerson(iVQMHTPerson** person) {
    return CVQInternalComRootTpl<CMHTMLPerson>::CreateInstance(IID_iVQMHTPerson,
                                                               reinterpret_cast<void**>(person));
}

HRESULT CreateMHTMLFileTakingBody(const WCHAR* contentType, const WCHAR* charset,
                                  const WCHAR* transferEncoding, const WCHAR* location,
                                  const WCHAR* contentId, const WCHAR* fileName,
                                  CountedString* body, uint32_t undecoded, iVQMHTFile** part) {
    if (part == nullptr)
        return E_INVALIDARG;
    // Built with new rather than CreateInstance so the class-only SetFileName and InitTakingBody
    // can be called before the interface is handed out.
    CMHTMLFile* made = new (std::nothrow) CMHTMLFile();
    if (made == nullptr)
        return E_OUTOFMEMORY;
    iVQMHTFile* face = made;
    // The one reference taken here either goes out through *part or is dropped by Release on
    // failure, which destroys the object and anything it already copied.
    face->AddRef();
    // When the name copy fails, InitTakingBody is never called, so *body stays the caller's to
    // free.
    HRESULT hr = made->SetFileName(fileName) ? S_OK : E_OUTOFMEMORY;
    if (SUCCEEDED(hr))
        hr = made->InitTakingBody(contentType, charset, transferEncoding, location, contentId, body,
                                  undecoded);
    if (FAILED(hr)) {
        // Fill only nulls *body on success, so on this path the caller still owns the body.
        face->Release();
        return hr;
    }
    *part = face;
    return S_OK;
}

HRESULT CreateMHTMLFile(iVQMHTFile** part) {
    return CVQInternalComRootTpl<CMHTMLFile>::CreateInstance(IID_iVQMHTFile,
                                                             reinterpret_cast<void**>(part));
}
