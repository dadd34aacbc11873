// The message catalogue and the resource files, and the small text services
// built on them. Every text shown to a user comes from a POSIX message
// catalogue (the format gencat writes, read with catopen/catgets), addressed by
// a 32-bit id: set id >> 16, message id & 0xFFFF. Texts are UTF-8 in the file
// and wide once loaded. Forms, style sheets, icons, images and Qt translations
// are files under the resource directory, addressed by a small resource id.
//
// Text operations never return null: a missing text shows as "[RESID<id>]"
// (id in decimal), and an exhausted heap as the static "MALLOCERROR", which
// the matching free function recognises and leaves alone.
//
// Also here: StrBuf, a growable wide-text buffer; hex dumps; byte sizes with
// their catalogue unit texts; local dates and times; host and login names; a
// GUID as a static text; and two helpers for paths inside a container.
//
// The catalogue state has no lock: it is written only by runtime start-up,
// language change and termination. Loading texts from several threads at once
// is safe. The "...Static" formatters share one buffer each and are not.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "runtime/types.h"

class QString;

// One row of an error-message table: a status code and the id of its message
// text. A table ends with a row whose message id is 0.
struct ErrorMessageEntry {
    uint32_t code;
    uint32_t messageId;
};

// The application's error-message table (516 rows and the end row).
const ErrorMessageEntry* GetErrorMessageTable();

// ---- Catalogue life ----

// Replaces the remembered resource directory with a copy of resourceDir. When
// a catalogue is already open returns S_FALSE and changes nothing else;
// otherwise opens cataloguePath and registers the tables (borrowed: they must
// outlive the catalogue). A failed open gives the status of its errno (E_FAIL
// when errno is 0) and leaves the catalogue closed.
HRESULT CatalogOpen(const WCHAR* resourceDir, const WCHAR* cataloguePath,
                    const ErrorMessageEntry* table, const ErrorMessageEntry* secondTable);
// CatalogOpen without a second table; S_FALSE becomes S_OK.
HRESULT CatalogOpenSimple(const WCHAR* resourceDir, const WCHAR* cataloguePath,
                          const ErrorMessageEntry* table);
// Closes the catalogue and forgets the resource directory; the tables stay
// registered until the next open (their texts then show as placeholders).
void CatalogClose();
int CatalogIsOpen();
// The file name of a language's catalogue, a wide format of its LCID.
extern const WCHAR kCatalogueFileNameFormat[];
// TRUE when the catalogue of the language lcid is installed beside the open
// catalogue; English (1033) always is. FALSE while no catalogue is open.
BOOL CatalogLanguageInstalled(uint32_t lcid);

// ---- Wide texts ----

WCHAR* LoadCatalogString(uint32_t id);
// The catalogue text used as a wide printf format ("%ls" wide, "%hs" narrow).
WCHAR* FormatCatalogString(uint32_t id, ...);
WCHAR* FormatCatalogStringV(uint32_t id, va_list arguments);
// As FormatCatalogStringV, but "MALLOCERROR" whenever formatting fails.
WCHAR* FormatCatalogMessageV(uint32_t id, va_list arguments);
void FreeCatalogString(WCHAR* text);
// "[RESID<id>]" as a heap text.
WCHAR* FormatResIdText(uint32_t id);

// The message of a status code from the registered table, the catalogue text
// filled with the extra arguments; a code not in the table gives the fallback
// (or "Error 0x%08X") filled with the code.
WCHAR* FormatErrorMessage(uint32_t code, const WCHAR* fallback, ...);
WCHAR* FormatErrorMessageV(uint32_t code, const WCHAR* fallback, va_list arguments);
void FreeErrorMessage(WCHAR* text);
// The same over the second table, always with the fallback "Error 0x%08X".
WCHAR* FormatErrorMessage2(uint32_t code, ...);
WCHAR* FormatErrorMessage2V(uint32_t code, va_list arguments);
void FreeErrorMessage2(WCHAR* text);

// The text that replaces "#PRODUCTNAME#" in marked texts (a copy is kept).
// Until it is set the marker stays in place.
HRESULT SetProductName(const WCHAR* name, uint32_t length);
// A text that begins with "#vq#" or "#VQ#" loses the marker and has each
// "#PRODUCTNAME#" replaced by the product name. text must be a heap block; it
// may be freed and a new block returned, so continue with the result.
WCHAR* ExpandProductNameMarker(WCHAR* text, uint32_t length);

// LoadCatalogString converted to a QString.
void LoadResQString(uint32_t id, QString* text);

// ---- Narrow (UTF-8) texts; no product-name expansion ----

char* LoadCatalogStringA(uint32_t id);
char* FormatCatalogStringA(uint32_t id, ...);
char* FormatCatalogStringAV(uint32_t id, va_list arguments);
char* FormatResIdTextA(uint32_t id);
void FreeCatalogStringA(char* text);

// ---- Resource files ----

// The resource directory joined with the relative path of id; E_NOTFOUND for
// an id without a file, E_NOT_INITIALIZED before CatalogOpen set a directory.
HRESULT GetResourcePath(int id, WCHAR** path);
// The whole file of id; outputs are written only on success.
HRESULT LoadResourceData(int id, BYTE** data, uint32_t* size);

// ===================================================================
// StrBuf: a growable wide-text buffer owning its text. The block grows
// geometrically, so appending many pieces costs amortised linear time.
// ===================================================================

struct StrBuf {
    WCHAR* text;       // NULL while nothing was appended
    uint32_t length;   // characters, without the terminator
    uint32_t capacity; // characters the block holds, terminator included
};

// Every operation returns S_OK or a failure; on failure the buffer is unchanged.
void StrBufInit(StrBuf* buf);
void StrBufFree(StrBuf* buf);
HRESULT StrBufAppend(StrBuf* buf, const WCHAR* text);
HRESULT StrBufAppendFormat(StrBuf* buf, const WCHAR* format, ...);
HRESULT StrBufAppendFormatV(StrBuf* buf, const WCHAR* format, va_list arguments);
HRESULT StrBufAppendCatalog(StrBuf* buf, uint32_t id);
HRESULT StrBufAppendCatalogFormat(StrBuf* buf, uint32_t id, ...);
// The text itself (not a copy); NULL when nothing was appended.
const WCHAR* StrBufText(const StrBuf* buf);
HRESULT StrBufCopyText(const StrBuf* buf, WCHAR** copy);
// Hands the text to the caller (free with free) and leaves the buffer empty.
WCHAR* StrBufDetach(StrBuf* buf);
int StrBufIsEmpty(const StrBuf* buf);

// ===================================================================
// Formatters
// ===================================================================

// Upper-case hex, `gap` blanks between bytes of a line, perLine bytes a line
// (0: all on one line), each line preceded by `indent` blanks; a short last
// line keeps the gap after its last byte. Free the text with free.
HRESULT FormatHexDumpCrLf(const BYTE* data, uint32_t length, uint32_t indent, uint32_t gap,
                          uint32_t perLine, WCHAR** text);
HRESULT FormatHexDumpLf(const BYTE* data, uint32_t length, uint32_t indent, uint32_t gap,
                        uint32_t perLine, WCHAR** text);

// Catalogue ids of the unit texts and of the whole-number size formats.
enum : uint32_t {
    kMsgUnitBytes = 0xC0002,
    kMsgUnitKB = 0xC0003,
    kMsgUnitMB = 0xC0004,
    kMsgUnitGB = 0xC0005,
    kMsgSizeBytes = 0x11000D,
    kMsgSizeKB = 0x11000E,
    kMsgSizeMB = 0x11000F,
    kMsgSizeGB = 0x110010,
};

// "%.1f" of the count in 1024-based units with the unit text; NULL when out
// of memory, otherwise free with free.
WCHAR* FormatByteSize(int64_t bytes);
// The same with 1000-based steps, in one static buffer.
const WCHAR* FormatByteSizeBase1000(uint64_t bytes);
// A whole number in the catalogue's size formats: bytes below 1 KB, otherwise
// the largest unit (KB below 1 MB, MB below 1 GB, then GB) with a partial
// unit rounded up: 1024 is "1 KB", 1025 "2 KB".
HRESULT FormatSizeText(uint64_t bytes, QString* text);

// "GMT%+d" or "GMT%+d:%02u" of the local offset from UTC; NULL on failure.
WCHAR* FormatGmtOffset();
// Local date and time texts of a file time (NULL for now). The static forms
// give "<Time read error>" when a step fails.
const WCHAR* FormatFileTimeStatic(const uint64_t* fileTime, int bracketed);
const WCHAR* FormatDateStatic(const uint64_t* fileTime);
const WCHAR* FormatNowStatic();
const WCHAR* FormatTodayStatic();
HRESULT FormatFileTimeAlloc(const uint64_t* fileTime, WCHAR** text);

// Empty on failure.
const WCHAR* GetMachineNameStatic();
const WCHAR* GetLoginNameStatic();
const WCHAR* FormatGuidWideStatic(GUID guid);

// Paths inside a container: absolute, '/'-separated.
HRESULT IsRootPath(const WCHAR* path, int* isRoot);
HRESULT PathGetParentInternal(const WCHAR* path, WCHAR** parent);
