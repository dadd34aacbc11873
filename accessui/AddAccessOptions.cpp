/*
 * Hands the checked rows of a certificate table to the owner's callbacks and tells the user, in
 * one error box, how many of those accesses already existed. AddCheckedTableRows collects the rows
 * in table order and dispatches each by its kind. Callbacks answering exactly S_OK count as added;
 * any other success value counts as existing. Both counts then go to ReportExistingAccesses.
 */
#include "accessui/AddAccessOptions.h"

#include <QList>

#include "accessui/CertificateTable.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"

namespace {

constexpr uint32_t kTextCaption = 0x6004F;
constexpr uint32_t kTextExistsNothingAdded = 0x60066;
constexpr uint32_t kTextExistsOthersAdded = 0x60067;
constexpr uint32_t kTextSomeExist = 0x60068;

// The last component of a '/'-separated path as a new counted string.
CountedString LastPathComponent(CountedString path) {
    // Scans the whole string and remembers the character after the last slash. "a/b/c" gives "c",
    // a path without a slash gives a copy of the whole path, and a trailing slash gives an empty
    // name.
    if (path == nullptr)
        return nullptr;
    const WCHAR* name = path;
    for (const WCHAR* p = path; *p != 0; ++p) {
        if (*p == L'/')
            name = p + 1;
    }
    return CountedStringDup(name);
}

} // namespace

HRESULT ReportExistingAccesses(QWidget* parent, uint32_t added, uint32_t existing) {
    if (existing == 0)
        return S_OK;
    // The text is chosen by the other count. With existing 1 and added 2, the "others added" text
    // is shown; with added 0, the "nothing added" text.
    if (existing == 1)
        return ErrorBoxById(parent, added > 0 ? kTextExistsOthersAdded : kTextExistsNothingAdded,
                            kTextCaption);
    // Two or more: the count is formatted into the text, so existing 3 shows the number 3.
    WCHAR* text = FormatCatalogString(kTextSomeExist, existing);
    const HRESULT hr = ErrorBoxCaptionId(parent, text, kTextCaption);
    FreeCatalogString(text);
    return hr;
}

HRESULT AddCheckedTableRows(QWidget* parent, CCertificateTableWidget* table,
                            AddCertificateCallback onAddCertificate,
                            AddAccessFileCallback onAddAccessFile, void* context, uint32_t* added) {
    if (table == nullptr)
        return E_INVALIDARG;
    QList<CertificateRow*> rows;
    HRESULT hr = table->GetCheckedRows(&rows);
    if (FAILED(hr))
        return hr;
    uint32_t addedCount = 0;
    uint32_t existing = 0;
    for (CertificateRow* row : rows) {
        if ((row->kind == kCertRowFromFile || row->kind == kCertRowDirectory) &&
            onAddCertificate != nullptr) {
            // Every row is handed on with FALSE as the flag.
            hr = onAddCertificate(context, row->certificate, row->der, FALSE);
        } else if (row->kind == kCertRowAccessFile && onAddAccessFile != nullptr) {
            CountedString name = LastPathComponent(row->path);
            hr = onAddAccessFile(context, row->accessFile, name, row->path, FALSE);
            // The name is freed right after the call, so a callback that keeps it has to copy it.
            CountedStringFree(name);
        } else {
            hr = E_UNEXPECTED;
        }
        if (FAILED(hr))
            return hr;
        // Only exactly S_OK counts as added; S_FALSE or any other positive status counts as
        // already existing.
        if (hr == S_OK)
            ++addedCount;
        else
            ++existing;
    }
    if (added != nullptr)
        *added = addedCount;
    return ReportExistingAccesses(parent, addedCount, existing);
}
