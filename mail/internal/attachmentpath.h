// Where an attachment's local copy goes: a name taken from a mail or a
// container names a local file only as one file-name part directly inside a
// folder of ours, never as a path.
#pragma once
#ifndef VYN_INTERNAL_MAIL
#error "this header is internal to vyn_mail"
#endif

#include "runtime/types.h"

// Whether name is usable as one file-name part: not empty, no '/' or '\'
// and neither "." nor "..".
bool IsSingleFileNamePart(const WCHAR* name);

// folder joined with the name of a root item's container path ("/" + one
// file-name part), as a heap string the caller frees. E_INVALIDARG for any
// other container path, and when the joined path would not lie directly
// inside folder.
HRESULT AttachmentLocalPath(const WCHAR* folder, const WCHAR* containerPath, WCHAR** localPath);
