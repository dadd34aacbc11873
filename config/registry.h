// The registry-style store: machine, users and current-user hives kept as XML
// files, with typed values in nested keys, and the handle-based key and value
// functions the rest of the system reads and writes its persistent state with.
// Several processes share a hive file: every change re-reads the file under an
// exclusive lock on a separate lock file and replaces the file atomically.
#pragma once

#include <cstdint>

#include "runtime/strings.h"
#include "runtime/types.h"

// Hive handles and the pseudo-roots that stand for the product key of a hive.
constexpr uint64_t kRegHiveMachine = 1;
constexpr uint64_t kRegHiveCurrentUser = 2;
constexpr uint64_t kRegHiveUsers = 3;
constexpr uint64_t kRegRootUserProduct = 257;
constexpr uint64_t kRegRootMachineProduct = 258;
constexpr uint64_t kRegRootUsersProduct = 259;

// Value types.
constexpr DWORD kRegTypeString = 1;
constexpr DWORD kRegTypeBinary = 3;
constexpr DWORD kRegTypeDword = 4;
constexpr DWORD kRegTypeQword = 11;

// Access rights.
constexpr DWORD kRegQueryValue = 0x1;
constexpr DWORD kRegSetValue = 0x2;
constexpr DWORD kRegCreateSubKey = 0x4;
constexpr DWORD kRegEnumerateSubKeys = 0x8;
constexpr DWORD kRegDelete = 0x10000;
constexpr DWORD kRegRead = 0x20019;
constexpr DWORD kRegWrite = 0x20006;
constexpr DWORD kRegReadWrite = 0x2001F;
constexpr DWORD kRegAllAccess = 0xF003F;

// A key handle: 0 (empty), a hive handle (1 to 3) or a key object it owns.
typedef uint64_t RegKeyHandle;

// The default hive files: the machine and users hives in the system
// configuration directory, the current-user hive under $HOME/.tolva (NULL
// without $HOME). Heap strings the caller frees.
HRESULT RegistryDefaultHivePaths(WCHAR** machine, WCHAR** currentUser, WCHAR** users);

// ---- Set-up ----
// The store keeps copies of the paths.
HRESULT RegistrySetHives(const WCHAR* machine, const WCHAR* currentUser, const WCHAR* users);
HRESULT RegistrySetProductKey(const WCHAR* keyPath);
void RegistrySetHiveLocking(BOOL on);
// Drops every loaded document and enumeration cache of the hives.
void RegistryResetHives();

// ---- Hive file lock ----
// The lock is an flock on "<hive>.lock" beside the hive file: saves replace the
// hive by rename, which a lock on the hive file itself would not survive.
struct RegistryHiveFileLock {
    int locked = 0;
    int fd = -1;
};
// 0 when locked or when locking is off; 1 when the hive file does not exist
// (nothing locked); E_INVALIDARG when the hive has no path; else the mapped
// errno. Waits as long as it takes. Release with RegistryHiveUnlock on every path.
HRESULT RegistryHiveLock(RegistryHiveFileLock* lock, uint64_t hiveOrKey, BOOL exclusive);
void RegistryHiveUnlock(RegistryHiveFileLock* lock);

// Load the machine or current-user hive now instead of at first use.
HRESULT RegistryLoadMachineHive();
HRESULT RegistryLoadUserHive();
// Parses the machine hive file again whatever its time stamp: E_FILE_NOT_FOUND
// without a machine path, 0 when no file exists; on failure the document held
// so far stays.
HRESULT RegistryReloadMachineHive();
// Brings a hive (kRegHiveMachine, kRegHiveCurrentUser or kRegHiveUsers) up to
// date with its file, which costs one stat when the file has not changed, and
// gives a number that changes whenever what the hive answers may have: a
// re-read of a changed file, a write through the store, new hive paths or a
// new product key. A reader can keep a value it derived from the hive for as
// long as the number stays the same. On failure *generation still holds the
// hive's current number.
HRESULT RegistryHiveGeneration(uint64_t hive, uint64_t* generation);

// ---- Core operations (each under the store's mutex) ----
// Key arguments take a hive handle (1 to 3) or a key object as a handle value.
HRESULT RegistryOpenKey(uint64_t parent, const WCHAR* subPath, DWORD access, uint64_t* key);
HRESULT RegistryCreateKey(uint64_t parent, const WCHAR* subPath, DWORD access, uint64_t* key);
HRESULT RegistryDeleteKey(uint64_t key, const WCHAR* subPath);
HRESULT RegistryDeleteValue(uint64_t key, const WCHAR* name);
HRESULT RegistryQueryValue(uint64_t key, const WCHAR* name, void* reserved, DWORD* type, void* data,
                           DWORD* size);
HRESULT RegistryEnumSubKey(uint64_t key, DWORD index, WCHAR* name, DWORD* nameSize);
HRESULT RegistryEnumValue(uint64_t key, DWORD index, WCHAR* name, DWORD* nameSize, void* reserved,
                          DWORD* type, void* data, DWORD* dataSize);
HRESULT RegistrySetValue(uint64_t key, const WCHAR* name, void* reserved, DWORD type,
                         const void* data, DWORD size);
HRESULT RegistryOpenUserHiveRoot(DWORD access, uint64_t* key);
HRESULT RegistryFreeKey(uint64_t key);

// ---- Handles ----
void RegKeyInit(RegKeyHandle* handle);
HRESULT RegKeyClose(RegKeyHandle* handle);
HRESULT RegKeyRelease(RegKeyHandle* handle);
void RegKeyMove(RegKeyHandle* destination, RegKeyHandle* source);
uint64_t RegKeyDetach(RegKeyHandle* handle);
void RegKeyAttach(RegKeyHandle* handle, uint64_t key);
uint64_t RegKeyGet(const RegKeyHandle* handle);
void FreeAndClear(void* pointerToHeapPointer);

// ---- Opening and creating ----
HRESULT RegKeyOpen(RegKeyHandle* handle, uint64_t parent, const WCHAR* subPath, DWORD access);
HRESULT RegKeyOpenIn(RegKeyHandle* handle, const RegKeyHandle* parent, const WCHAR* subPath,
                     DWORD access);
HRESULT RegKeyOpenSub(RegKeyHandle* handle, const WCHAR* subPath, DWORD access);
HRESULT RegKeyCreate(RegKeyHandle* handle, uint64_t parent, const WCHAR* subPath, DWORD access);
HRESULT RegKeyCreateIn(RegKeyHandle* handle, const RegKeyHandle* parent, const WCHAR* subPath,
                       DWORD access);
HRESULT RegKeyCreateSub(RegKeyHandle* handle, const WCHAR* subPath, DWORD access);
HRESULT RegKeyOpenUserRoot(RegKeyHandle* handle, DWORD access, BOOL hiveRootOnly);
HRESULT RegKeyOpenPredefined(RegKeyHandle* handle, uint64_t root, BOOL useUserProductKey,
                             DWORD access);

// ---- Deleting ----
HRESULT RegKeyDeleteSubKey(RegKeyHandle* handle, const WCHAR* subPath);
HRESULT RegKeyDeleteValue(RegKeyHandle* handle, const WCHAR* name);
HRESULT RegKeyDeleteTree(RegKeyHandle* handle, const WCHAR* subPath);
HRESULT RegDeleteValueAt(uint64_t root, const WCHAR* keyPath, const WCHAR* name);

// ---- Reading values ----
HRESULT RegValueGetBinary(RegKeyHandle* handle, const WCHAR* name, DWORD* type, void** data,
                          DWORD* size);
HRESULT RegValueGetDword(RegKeyHandle* handle, const WCHAR* name, DWORD* value);
HRESULT RegValueGetQword(RegKeyHandle* handle, const WCHAR* name, uint64_t* value);
HRESULT RegValueGetString(RegKeyHandle* handle, const WCHAR* name, WCHAR** text, DWORD* type);
HRESULT RegValueRead(RegKeyHandle* handle, const WCHAR* name, void* data, DWORD* size);
HRESULT RegValueGetGuid(RegKeyHandle* handle, const WCHAR* name, GUID* guid);

// Open the key with read access into the handle, which stays open, then read.
HRESULT RegKeyOpenGetBinary(RegKeyHandle* handle, uint64_t root, const WCHAR* keyPath,
                            const WCHAR* name, DWORD* type, void** data, DWORD* size);
HRESULT RegKeyOpenGetDword(RegKeyHandle* handle, uint64_t root, const WCHAR* keyPath,
                           const WCHAR* name, DWORD* value);
HRESULT RegKeyOpenGetString(RegKeyHandle* handle, uint64_t root, const WCHAR* keyPath,
                            const WCHAR* name, WCHAR** text, DWORD* type);
HRESULT RegKeyOpenRead(RegKeyHandle* handle, uint64_t root, const WCHAR* keyPath, const WCHAR* name,
                       void* data, DWORD* size);
HRESULT RegKeyOpenGetGuid(RegKeyHandle* handle, uint64_t root, const WCHAR* keyPath,
                          const WCHAR* name, GUID* guid);

// ---- Enumerating ----
HRESULT RegKeyEnumSubKey(RegKeyHandle* handle, DWORD index, WCHAR** name);
HRESULT RegKeyEnumValue(RegKeyHandle* handle, DWORD index, WCHAR** name, DWORD* type);

// ---- Writing values ----
HRESULT RegValueSet(RegKeyHandle* handle, const WCHAR* name, DWORD type, const void* data,
                    DWORD size);
HRESULT RegValueSetDword(RegKeyHandle* handle, const WCHAR* name, DWORD value);
HRESULT RegValueSetQword(RegKeyHandle* handle, const WCHAR* name, uint64_t value);
HRESULT RegValueSetString(RegKeyHandle* handle, const WCHAR* name, const WCHAR* text);
HRESULT RegValueSetBinary(RegKeyHandle* handle, const WCHAR* name, const void* data, DWORD size);
HRESULT RegValueSetGuid(RegKeyHandle* handle, const WCHAR* name, const GUID& guid);
HRESULT RegKeyCopyTree(RegKeyHandle* destination, RegKeyHandle* source);

// ---- One-shot reads and writes ----
HRESULT RegReadDword(uint64_t root, const WCHAR* keyPath, const WCHAR* name, DWORD* value);
HRESULT RegWriteDword(uint64_t root, const WCHAR* keyPath, const WCHAR* name, DWORD value);
HRESULT RegReadString(uint64_t root, const WCHAR* keyPath, const WCHAR* name, WCHAR** text);
HRESULT RegWriteString(uint64_t root, const WCHAR* keyPath, const WCHAR* name, const WCHAR* text);
HRESULT RegReadStringCounted(uint64_t root, const WCHAR* keyPath, const WCHAR* name,
                             CountedString* value);
HRESULT RegWriteBinary(uint64_t root, const WCHAR* keyPath, const WCHAR* name, const void* data,
                       DWORD size);
HRESULT RegReadBinary64(uint64_t root, const WCHAR* keyPath, const WCHAR* name, uint64_t* value);
HRESULT RegWriteBinary64(uint64_t root, const WCHAR* keyPath, const WCHAR* name, uint64_t value);

// ---- Multi-strings ----
// A list of strings, each with its terminator, ended by an empty string.
// Size in bytes including the final empty string; a NULL list has size 0.
HRESULT MultiStringByteSize(const WCHAR* list, size_t* size);
// A new heap list (free()) holding list's strings followed by text. An empty
// text cannot be held (it would end the list) and gives E_INVALIDARG.
HRESULT MultiStringAppend(const WCHAR* text, const WCHAR* list, WCHAR** newList);
// Points into list at the string at index; E_FILE_NOT_FOUND past the end; a
// NULL list gives NULL and 0.
HRESULT MultiStringGetAt(DWORD index, const WCHAR* list, const WCHAR** item);
