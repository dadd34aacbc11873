// Opening the key of an access file or of a wrapping collection with one of
// the keys its accesses accept: first the keys the crypto service already
// holds, and only when none fits by asking the user through the
// container-open prompt (unless the context forbids prompts). A held key
// that fails to open the key is not offered again and is dropped from the
// service at the end.
#pragma once

#include <cstdint>

#include "access/accessfile.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "container/kfsuser.h"
#include "crypto/servicerecords.h"
#include "personal/UserAccess.h"
#include "runtime/types.h"

// A prompt for these routines (title null: the default title) with one
// reference, and its option bits. Without openWindow only the bits are given.
HRESULT CreateAccessOpenWnd(IVQCA* service, const WCHAR* title, const WCHAR* text,
                            iKfsOpenPrompt** openWindow, uint32_t* windowFlags);

// One run of the prompt over the given accesses (tried keys are the handles
// that already failed). E_CANCEL when the user cancels; E_INVALIDARG without
// accessId or keyHandle. The handle handed out is the caller's.
HRESULT PromptAccessKey(IVQCA* service, const VQCA_AccessInfo* entries, uint32_t count,
                        const KEY_HANDLE* tried, uint32_t triedCount, const WCHAR* title,
                        const WCHAR* text, uint32_t windowFlags, const VQUI_Settings* context,
                        GUID* accessId, KEY_HANDLE* keyHandle);

// Gives key the value wrapped in wrappings. S_OK when it holds the key;
// keyHandle (optional) then gets the handle that opened it (the caller's).
// E_VQ_NO_ACCESS_MODE_AVAILABLE without a password or certificate access,
// E_VQ_VQUA_PROMPT_FORBIDDEN when no held key fits and the context forbids
// prompts, E_CANCEL when the user cancels. The collection is not changed; on
// failure the key stays closed.
HRESULT UnlockWrappingsKey(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                           const WCHAR* nameFilter, const WCHAR* title, const WCHAR* text,
                           uint32_t unwrapOptions, uint32_t windowFlags,
                           const VQUI_Settings* context, KEY_HANDLE* keyHandle);

// The same on an access file's own collection and key; the file's name is the
// prompt's title when title is null.
HRESULT UnlockAccessFile(IVQCA* service, iAccessFile* accessFile, const WCHAR* nameFilter,
                         const WCHAR* title, const WCHAR* text, uint32_t unwrapOptions,
                         uint32_t windowFlags, const VQUI_Settings* context, KEY_HANDLE* keyHandle);

// The command-log hook of the password pages (no log is written): S_OK, or
// E_UNEXPECTED when both flags are 0 and DisableFailedCommandLog is off.
HRESULT ReportCommandEvent(uint32_t kind, const WCHAR* subject, BOOL successFlag, BOOL failureFlag);
