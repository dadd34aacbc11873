// Rescue access: a way back into an access file whose owner lost every other
// means of opening it, with a helpdesk's help.
//
// The rescue wrapping is a password access labelled "**SOS**" (or the
// caller's label) with flags 0x12 (administrator, rescue) and a random
// password nobody sees: 18 random bytes as 24 characters of standard Base64.
// A copy of that password, enciphered under the access file's own key, sits
// in the file's rescue control, so that whoever opens the file through
// another access (the helpdesk) can recover it.
//
// Two ways lead back in:
// - rescue password: the helpdesk recovers it (GetSosPassword) and dictates
//   it; the user's program opens the rescue wrapping with it.
// - one-time ticket: the user's program draws 6 random bytes (the ticket),
//   the user reads them to the helpdesk, which enciphers the rescue password
//   under a key derived from the ticket and the access file's id
//   (BuildOtaAnswer); the user types that answer and the program recovers the
//   password from it (UnlockWithOtaAnswer). The password never travels in
//   clear.
//
// A two-digit control number over a typed text lets both sides check it.
// The policy DisableSosAccess says which ways are offered.
#pragma once

#include <cstdint>

#include "access/accessfile.h"
#include "access/ctlsos.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "crypto/servicerecords.h"
#include "runtime/status.h"
#include "runtime/types.h"

// The default label of the rescue wrapping.
extern const WCHAR kSosLabel[];       // "**SOS**"
extern const WCHAR kOtaTicketLabel[]; // "** OTA Ticket **"

constexpr uint32_t kSosWrappingFlags = 0x12;
constexpr uint32_t kOtaTicketLength = 6;

// The rescue policy (DisableSosAccess): 1 offers nothing, 2 only the rescue
// password, 3 only the one-time ticket, anything else both.
BOOL IsSosAvailable();
BOOL IsSosPasswordAllowed();
BOOL IsOtaAllowed();

// 1..99 over the text's UTF-16LE form (SHA-1, the first four digest bytes as
// a little-endian number, mod 99, plus 1); 0 when byteLength is 0, not a
// multiple of 4, or the character at that offset is not the terminator.
uint32_t ComputeControlNumber(const WCHAR* text, uint32_t byteLength);

// Adds the rescue wrapping (key must hold its handle) and its entry. label
// null means kSosLabel; password null draws one, handed out through
// generated (a wide counted string the caller wipes and frees) when asked.
// E_EXISTS when an entry exists and replace is not set.
HRESULT AddSosWrapping(IVQCA* service, iCtlWrappings* wrappings, iCtlSos* sos, iEncryptionKey* key,
                       BOOL replace, const WCHAR* label, const WCHAR* password,
                       CountedString* generated);
// S_OK when removed, S_FALSE (1) when there is no rescue wrapping.
HRESULT RemoveSosWrapping(IVQCA* service, iCtlWrappings* wrappings, iCtlSos* sos,
                          const WCHAR* label);
// The rescue password (a wide counted string; wipe and free it), checked
// against the wrapping's verifier. Without an out pointer only checks that
// wrapping and entry exist.
HRESULT GetSosPassword(IVQCA* service, iCtlWrappings* wrappings, iCtlSos* sos, iEncryptionKey* key,
                       const WCHAR* label, CountedString* password);
// Opens key (without a handle yet) through the rescue wrapping in rescue
// mode. The password key and the wrapping id go out when asked.
HRESULT UnlockWithSosPassword(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                              const WCHAR* password, const WCHAR* label, KEY_HANDLE* handle,
                              GUID* id);
// 6 random bytes as a byte counted string.
HRESULT GenerateOtaTicket(IVQCA* service, CountedString* ticket);
// The helpdesk's answer (a wide counted string of Base64) for a ticket; key is
// the access file's opened key and fileId its id.
HRESULT BuildOtaAnswer(IVQCA* service, iCtlWrappings* wrappings, iCtlSos* sos, iEncryptionKey* key,
                       const GUID* fileId, CountedString ticket, CountedString* answer,
                       const WCHAR* label);
// The user's side: recovers the rescue password from the answer and unlocks
// as UnlockWithSosPassword. An answer that is not Base64 gives
// E_VQ_CHECK_VECTOR_FAILED.
HRESULT UnlockWithOtaAnswer(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                            const GUID* fileId, const WCHAR* answer, CountedString ticket,
                            const WCHAR* label, KEY_HANDLE* handle, GUID* id);
// UnlockWithOtaAnswer on the access file, else on the access files attached
// to its indirect accesses (each once, each with its own id). The file whose
// key was opened goes out (referenced) when asked. The status of the first
// attempt when none opens.
HRESULT UnlockWithOtaAnswerInTree(IVQCA* service, iAccessFile* file, const WCHAR* answer,
                                  CountedString ticket, const WCHAR* label, KEY_HANDLE* handle,
                                  GUID* id, iAccessFile** opened);

// Called by the rescue wizard after a successful unlock, one per way; they
// do nothing.
HRESULT OnSosPasswordUnlocked();
HRESULT OnOtaAnswerUnlocked();
