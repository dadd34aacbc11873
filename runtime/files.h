// Files: path names as text; the file-system layer (file handles with
// Windows-style access masks, share modes, dispositions and attributes, path
// operations dispatched to file-system providers by prefix, directory
// enumeration); path-level file utilities over POSIX (existence tests, directory
// trees created as the owner of the nearest existing ancestor, whole-file reads
// and crash-safe writes, copies, backups, renames); temporary files, the private
// per-user temporary directory, directory listings and small system services;
// and the wildcard patterns ('*' and '?') with which listings and the container
// engine filter names.
//
// The five parts have headers of their own (paths.h, fslayer.h, fileutil.h,
// tempfiles.h, wildcard.h); this one gathers them.
//
// Paths are wide strings, converted to the locale's code set at the system
// call. Every function reports a status code; results handed out are new heap
// blocks that the caller frees (wide strings and arrays with free, counted
// strings with CountedStringFree). Out-parameters are left untouched on failure
// unless a function says otherwise.
#pragma once

#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/paths.h"
#include "runtime/tempfiles.h"
#include "runtime/wildcard.h"
