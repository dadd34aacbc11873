#pragma once
#ifndef VYN_INTERNAL_CONTAINER
#error "this header is internal to vyn_container"
#endif

// The groups of the current user by name, as the security-control policy
// matches its group filters against them.
#include <cstdint>

#include "runtime/types.h"

// The names of the groups of the effective user: the user database's list
// (getgrouplist of the user's name and primary group), or, for a user the
// database does not know, the process's own groups. Groups without a name, or
// whose name is not UTF-8, are left out. The array and each name are malloc
// blocks freed with FreeUserGroupNames. E_OUTOFMEMORY; a failure of the
// system calls gives its status.
HRESULT GetCurrentUserGroupNames(WCHAR*** names, uint32_t* count);
void FreeUserGroupNames(WCHAR** names, uint32_t count);
