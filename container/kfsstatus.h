// Status codes of the container format.
#pragma once

#include "runtime/types.h"

// A catalogue or seals record of a version this system does not read.
constexpr HRESULT E_VQ_KFS_UNSUPPORTED_VERSION = static_cast<HRESULT>(0x807B1197u);
// A seal hash type other than the one the container format allows.
constexpr HRESULT E_VQ_KFS_BAD_HASH_TYPE = static_cast<HRESULT>(0x807B1200u);
// The container's data does not match its seals (or lacks a seal it needs).
constexpr HRESULT E_VQ_KFS_INTEGRITY = static_cast<HRESULT>(0x807B1238u);
// A compound file that holds no control file: not a container. Only creating
// a container makes a control file; opening never writes one into a file.
constexpr HRESULT E_VQ_KFS_NO_CONTROL_FILE = static_cast<HRESULT>(0x807B1250u);
