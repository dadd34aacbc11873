// The index of one certificate store: an XML document that lists, per folder,
// every certificate file the store holds, with what lookups need of each
// certificate (names, serial number, key usages, name digests, validity, key
// identifiers), so that certificates are found without decoding their files.
//
//   <certstore name="cache">
//     <store name="trusted">
//       <certificate filename="{GUID}.cer" size="1234">
//         <CA value="true" maxlength="0"/> <subject_name/> <issuer_name/>
//         <serialnumber/> <keyusages/> <subject/> <issuer/>
//         <validity><notbefore/><notafter/></validity> <aki/> <ski/>
//       </certificate>
//     </store>
//   </certstore>
//
// The document lives in memory; the certificate-store resources read it from
// and write it to a safe storage's index as text (Load, GetText). A side path
// keeps a store's document as a file "<store>.xml" in the index folder
// (OpenFile, SaveFile, DeleteFile) and checks a document against the shipped
// DTD (Validate).
//
// Caller texts (folder names, file names, search texts) never become part of a
// query's syntax: they enter every query as quoted string literals, so a quote
// in them is matched as a character. Store names used for the side path must
// be plain file names (no "/", not "", "." or ".."): E_INVALIDARG otherwise.
//
// Name arrays hold Counted strings (each freed with CountedStringFree, the
// array with free). Object arrays hold new generic ASN.1 objects carrying the
// certificate's summary, file name and, where read, size (Release each, free
// the array). An empty result is a null array, count 0 and S_OK, except for
// FindIssuerCandidates (E_NOTFOUND). No locks: one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct iAsnObject;

// Flag bits of iCertStoreXML::AddCertificate: which optional children to write.
inline constexpr uint32_t kCertXmlAddSki = 2;
inline constexpr uint32_t kCertXmlAddAki = 4;
inline constexpr uint32_t kCertXmlAddValidity = 8;
inline constexpr uint32_t kCertXmlAddAll = 15;

// Flag bit of OpenFile and AddFolder: start afresh (a new document; an empty
// folder in place of an existing one).
inline constexpr uint32_t kCertXmlReplace = 1;

// Every operation but OpenFile, Load and DeleteFile needs an open document,
// else E_NOT_INITIALIZED. A query without match is E_NOTFOUND where no empty
// result is stated; a document that cannot be parsed is E_FAIL.
struct iCertStoreXML : public virtual IUnknown {
    // The document of "<index folder>/<store>.xml", or a new one rooted at a
    // certstore element named store when that file is missing or flags has
    // kCertXmlReplace.
    virtual HRESULT OpenFile(const WCHAR* store, uint32_t flags) = 0;
    // The document parsed from the text (the root's name attribute is not
    // compared), or a new one named store when text is null or empty. E_FAIL
    // for a text that does not parse or whose root element is not certstore.
    virtual HRESULT Load(const WCHAR* store, CountedString text) = 0;
    // Writes the document, indented and atomically, to the file OpenFile
    // named. E_NOT_INITIALIZED for a document that came from Load.
    virtual HRESULT SaveFile() = 0;
    // Deletes "<index folder>/<store>" (the name as given, no ".xml").
    // E_NOTFOUND when no such file exists.
    virtual HRESULT DeleteFile(const WCHAR* store) = 0;
    // The document serialised in ISO-8859-1.
    virtual HRESULT GetText(CountedString* text) = 0;
    // Whether the document matches the shipped DTD. E_FAIL when the DTD file
    // cannot be read or parsed.
    virtual HRESULT Validate(BOOL* valid) = 0;
    // E_EXISTS for an existing folder unless flags has kCertXmlReplace, which
    // drops it first (the new one goes to the end).
    virtual HRESULT AddFolder(const WCHAR* folder, uint32_t flags) = 0;
    // Removes the folder with its certificates; E_NOTFOUND when absent.
    virtual HRESULT RemoveFolder(const WCHAR* folder) = 0;
    // Adds a certificate element for the object (its file name and DER must be
    // set; it is decoded when it is not yet) to the folder, adding the folder
    // when missing. flags: kCertXmlAdd*. Nothing is added on failure.
    virtual HRESULT AddCertificate(iAsnObject* object, const WCHAR* folder, uint32_t flags) = 0;
    // Removes the folder's certificate elements of that file name; E_NOTFOUND
    // when there is none.
    virtual HRESULT RemoveCertificate(const WCHAR* folder, const WCHAR* fileName) = 0;
    // The folders that list the file name.
    virtual HRESULT FindFoldersOfFile(const WCHAR* fileName, CountedString** names,
                                      uint32_t* count) = 0;
    virtual HRESULT ListFolders(CountedString** names, uint32_t* count) = 0;
    virtual HRESULT ListCertificates(const WCHAR* folder, iAsnObject*** objects,
                                     uint32_t* count) = 0;
    // Certificates whose subject display name contains text; exact FALSE
    // ignores the case of A-Z only. folder null searches every folder (a
    // certificate listed in two folders comes twice).
    virtual HRESULT SearchBySubject(const WCHAR* folder, const WCHAR* text, BOOL exact,
                                    iAsnObject*** objects, uint32_t* count) = 0;
    // The first certificate whose file name contains text; none: a null
    // object and S_OK.
    virtual HRESULT FindByFileName(const WCHAR* folder, const WCHAR* text, iAsnObject** object) = 0;
    // The folder's authority certificates; each must have a subject key
    // identifier (E_NOTFOUND otherwise). Sizes and key usages are not read.
    virtual HRESULT ListCACertificates(const WCHAR* folder, iAsnObject*** objects,
                                       uint32_t* count) = 0;
    // Authority certificates of the folder whose subject digest (Base64 text)
    // and, when keyId is given, subject key identifier (Base64 text) match.
    // E_NOTFOUND when none does. Key usages are not read.
    virtual HRESULT FindIssuerCandidates(const WCHAR* folder, const WCHAR* subjectDigest,
                                         const WCHAR* keyId, iAsnObject*** objects,
                                         uint32_t* count) = 0;
};

// A new index object with nothing open; null out: E_INVALIDARG.
HRESULT CreateCertStoreXML(iCertStoreXML** out);

// The folder of the side path's index files ("/VQ/XML_CertStore") and the
// shipped DTD ("/usr/share/tolva/certstore/index.dtd"), both fixed paths seen
// through DataRootPath, so that SetDataRootForTesting redirects them.
std::string CertStoreXmlFolder();
std::string CertStoreDtdPath();
