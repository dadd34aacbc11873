// The information of one item, on the disk or inside a container, in value
// form: what the container manager reports of a container item and the file
// objects of the browser cache for either kind.
#pragma once

#include <cstdint>

#include "runtime/types.h"

// The information of one item in value form. The strings are heap strings
// owned by the record's holder (FreeFileItemInfo), or borrowed from an object
// (GetInfo without the copy flag). Times are file times (100 ns since 1601);
// for a local item the creation time is the inode change time.
struct FileItemInfo {
    WCHAR* path;
    WCHAR* parentPath;
    WCHAR* name;
    WCHAR* baseName; // the name before its first '.'; empty when it starts with '.'
    DWORD isFolder;
    uint64_t size; // a folder: the total of the files below it
    uint64_t lastAccessTime;
    uint64_t lastWriteTime;
    uint64_t creationTime;
};

// Frees the strings of a record that owns them and clears the whole record.
// Null is accepted.
void FreeFileItemInfo(FileItemInfo* info);

// The base name of a name: the characters before the first '.', the whole
// name when it holds none, empty when it starts with '.'. A heap copy.
HRESULT MakeBaseName(const WCHAR* name, WCHAR** baseName);
