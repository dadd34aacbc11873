// Status codes of the container format.
#pragma once

#include "runtime/types.h"

// A catalogue or seals record of a version this system does not read.
constexpr HRESULT E_VQ_KFS_UNSUPPORTED_VERSION = static_cast<HRESULT>(0x807B1197u);
// A seal hash type other than the one the container format allows.
constexpr HRESULT E_VQ_KFS_BAD_HASH_TYPE = static_cast<HRESULT>(0x807B1200u);
// The container's data does not match its seals (or lacks a seal it needs).
constexpr HRESULT E_VQ_KFS_INTEGRITY = static_cast<HRESULT>(0x807B1238u);
