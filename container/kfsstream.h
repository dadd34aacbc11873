// What a container file stream tells about itself besides its data: the
// values of its two stream seals. The plain seal runs over the file's data as
// its readers and writers see it, the stored-data seal over the enciphered
// bytes as stored; each is the XOR of H(block number as 8 bytes LE || the
// file's 16-byte id || block) over the 512-byte blocks (the last one at its
// real length), H the seal hash (SHA-1, SHA-256 or SHA-512 for seal hash types
// 2, 3, 4). The catalogue keeps keyed tags of them (iKFSCat::SetEntrySealTags).
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct iKFSStreamInfo : public virtual IUnknown {
    // Every out may be null. A seal value: a copy when that seal is finished,
    // null when it is not; E_NOTFOUND for a stream without seals; E_INTERNAL
    // when finished with a block still pending.
    virtual HRESULT GetStreamInfo(CountedString* plainSeal, CountedString* storedSeal,
                                  uint32_t* hashType) = 0;
};
