// The personal access descriptor: one self-contained tagged record that
// carries a user's personal access (the personal access file itself, or the
// personal key blob) and the user's key file, from which an equal object is
// made again.
//
// Outer record: 16 kind (number: 1 access file, 2 personal key), 17 an access
// file reference record, 18 a personal key record, 19 a key file record.
// Access file reference: 0x8020 id (GUID), 0x8021 name (text), 0x8022 the
// whole access file, 0x8023 SHA-1 of its payload, 0x8024 further ids.
// Personal key record: 0x8030 key type, 0x8031 8-byte little-endian file time,
// 0x8032 the key blob, 0x8033 its SHA-1 (optional), 0x8034 history blobs.
// Key file record: 0x8040 the key file's path as written, 0x8041 its content.
//
// A key file restored from a descriptor is written into the target folder
// under the file-name part of 0x8040 only (a name that is empty, "." or ".."
// is refused), never over anything but a regular file, with mode 0600 and
// through a temporary file renamed into place.
//
// Buffers handed out are malloc'ed blocks (null and size 0 for an empty
// record) that the caller frees.
#pragma once

#include <cstdint>

#include "access/accessfile.h"
#include "personal/UserAccess.h"
#include "storage/record.h"

HRESULT BuildPersonalAccessDescriptor(const BYTE* reference, uint32_t referenceSize,
                                      const BYTE* keyRecord, uint32_t keyRecordSize,
                                      const BYTE* keyFile, uint32_t keyFileSize, BYTE** buffer,
                                      uint32_t* size);
HRESULT BuildAccessFileReference(iAccessFile* file, const WCHAR* name, BYTE** buffer,
                                 uint32_t* size);
// time null: now.
HRESULT BuildPersonalKeyRecord(uint32_t type, CountedString blob, const uint64_t* time,
                               const CountedString* history, uint32_t historyCount, BYTE** buffer,
                               uint32_t* size);
HRESULT BuildKeyFileRecord(const WCHAR* path, BYTE** buffer, uint32_t* size);

// The outer record of buffer parsed into a new reader (free with RecordFree).
// The buffer must outlive the reader.
HRESULT ParsePersonalAccessDescriptor(const void* buffer, uint32_t size, TaggedRecord** record);
// Readers of a parsed outer record; every output may be null and is written
// only when everything asked for was read.
HRESULT ReadAccessFileReference(TaggedRecord* record, iAccessFile** file, CountedString* name,
                                GUID* id, CountedString* digest);
HRESULT ReadPersonalKeyRecord(TaggedRecord* record, uint32_t* type, uint64_t* time,
                              CountedString* blob, CountedString* digest);
HRESULT RestoreKeyFileRecord(TaggedRecord* record, const WCHAR* folder);

// A loaded personal access object from a descriptor (kind 1 through the
// personal access file factory, UserAccess.h).
HRESULT CreateUserAccessFromDescriptor(const BYTE* buffer, uint32_t size, const WCHAR* folder,
                                       iVQUserAccess** userAccess);
// The reference items of a kind-1 descriptor; S_FALSE for an empty buffer or
// a reference that does not parse.
HRESULT GetDescriptorAccessFileInfo(CountedString buffer, CountedString* fileBytes, GUID* id,
                                    CountedString* name);
HRESULT OpenDescriptorAccessFile(const BYTE* buffer, uint32_t size, iAccessFile** file);
