// Between raw certificate material and the certificate object: what kind of
// PKI blob a buffer or file holds, blob and identity comparison, reading a
// certificate file into certificate objects, and the usability checks with
// the grace period for certificates that have run out of date.
#pragma once

#include <cstdint>

#include "runtime/strings.h"
#include "runtime/types.h"

struct iCertApi;

// What a blob holds; the even values are the Base64/PEM forms.
enum : uint32_t {
    kPkiBlobUnknown = 0,
    kPkiBlobPkcs12 = 1,
    kPkiBlobPkcs12Text = 2,
    kPkiBlobPkcs7 = 3,
    kPkiBlobPkcs7Text = 4,
    kPkiBlobCertificate = 5,
    kPkiBlobCertificateText = 6,
};

// The out-of-date policy for private use (forPrivUse 1) or not; outs optional.
HRESULT GetOutOfDatePolicy(int forPrivUse, int* canUse, uint32_t* delayDays);

// The certificate object's usability check, then the grace period: while
// out-of-date certificates are allowed, one that is not yet valid passes and
// an expired one passes for the policy's number of days after it expired.
HRESULT CheckCertForEncryption(iCertApi* certificate, int forPrivUse, int* usable);
HRESULT CheckCertForSignature(iCertApi* certificate, int forPrivUse, int* usable);

// Re-judge a check's outcome against the grace period; notBefore is unused.
// The NoLimit form treats a delay of 0 days as a grace without end.
HRESULT CheckExpiredCertGrace(HRESULT previousStatus, int forPrivUse, const uint64_t* notBefore,
                              const uint64_t* notAfter, int* usable);
HRESULT CheckExpiredCertGraceNoLimit(HRESULT previousStatus, int forPrivUse,
                                     const uint64_t* notBefore, const uint64_t* notAfter,
                                     int* usable);

// decoded (optional) receives the DER of a text form, else null; the caller
// frees it with CountedStringFree.
HRESULT DetectPkiBlobType(CountedString blob, uint32_t* type, CountedString* decoded);
// content (optional): the DER of a text form, else the file's bytes.
HRESULT DetectPkiFileType(const WCHAR* path, uint32_t* type, CountedString* content);

// 0 when equal (also when one is the other plus one NUL byte), else 1.
int CompareBlobs(CountedString a, CountedString b);

HRESULT CompareCertIdentity(iCertApi* certificate, iCertApi* other, int* equal);

// flags bit 0: keep every certificate without the encryption check. Every out
// is optional; certificates is a malloc array of references (Release each,
// then free), encodings a malloc array of counted strings.
enum : uint32_t { kReadCertKeepAll = 1 };
HRESULT ReadCertificateFile(const WCHAR* path, uint32_t flags, iCertApi*** certificates,
                            CountedString** encodings, uint32_t* count, CountedString* fileBytes);

// The access-file search that resolves a certificate file's name lives in the
// access layer above this one; it registers itself here at start-up. It
// returns the full path (malloc, the caller frees it) or a failure status,
// 0x80070002 when no file is found. Without a registered search
// LoadCertificateFile answers E_NOTIMPL.
using CertFileSearchFunction = HRESULT (*)(const WCHAR* name, const WCHAR* baseFolder,
                                           uint32_t resolveFlags, BOOL alternateSearch,
                                           WCHAR** fullPath);
void SetCertFileSearchFunction(CertFileSearchFunction search);
// The registered search, or null.
CertFileSearchFunction GetCertFileSearchFunction();

// Resolves the name with the registered search, reads the file as
// ReadCertificateFile does (flags alike), and hands out, as asked, the digest
// of the file's raw bytes with the hash of hashIndex (1 MD5, 2 SHA-1,
// 3 SHA-256, 4 SHA-512; 0 for none; another index fails with
// E_VQ_CRYPTO_MECH_INVALID) and the full path (malloc). Every out is optional;
// nothing is handed out on a failure.
HRESULT LoadCertificateFile(const WCHAR* name, const WCHAR* baseFolder, uint32_t flags,
                            uint32_t resolveFlags, BOOL alternateSearch, uint32_t hashIndex,
                            iCertApi*** certificates, CountedString** encodings, uint32_t* count,
                            WCHAR** fullPath, CountedString* fileHash);
