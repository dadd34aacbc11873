// The compound-file integrity check: reads a file's structure on its own,
// without the engine's caches, and tests every invariant the engine keeps, the
// way a database checks its own pages:
//   - the header: signature, sector and mini-sector sizes, cutoff, version and
//     byte order, the counts of FAT, DIFAT, mini FAT and directory sectors;
//   - every sector claimed exactly once (FAT and DIFAT sectors, the directory,
//     the mini FAT, each stream, the mini stream), every other sector free,
//     FAT and DIFAT sectors marked as such, nothing claimed beyond the file
//     (bytes behind the sectors the FAT covers lie outside the compound file);
//   - chains without loops, ending in the end-of-chain mark, of the length the
//     owner's size or the header's count says;
//   - the directory: entry 0 the root and nowhere else, every child link to a
//     storage or stream inside the directory, no entry reached twice, every
//     entry in use reachable, each storage's children a binary tree in name
//     order with distinct names, names within their field, colours red or
//     black and, on request, the tree balanced as a red-black tree;
//   - the mini stream: streams below the cutoff in mini sectors of the mini
//     stream (a stream of exactly the cutoff size there too, or in regular
//     sectors when its chains say so, as other writers put it), each mini
//     sector claimed once, the others free.
// It answers S_OK for a sound file, E_CF_CORRUPT (the engine's damaged-file
// status) with a description of the first fault, E_CF_NOT_COMPOUND_FILE for
// bytes that are no compound file at all, and the provider's failures.
#pragma once

#include <cstdint>

#include "runtime/types.h"
#include "storage/cfio.h"

// Flags of the check.
enum : uint32_t {
    // Each storage's children must also keep the red-black rules (no red entry
    // with a red child, as many black entries on every path down). The engine
    // keeps them in every tree it writes; other writers (libgsf) leave trees
    // unbalanced, which every reader accepts, so files from elsewhere are
    // checked without this flag.
    eCFCheckBalancedTrees = 0x01,
};

// The first fault found, as text for tests and traces ("" when none).
struct CFCheckReport {
    char fault[256];
    // Nonzero when that fault is a sector or mini sector claimed by two
    // owners (two streams, a stream and a table, ...): a file the engine must
    // not write into, as a change of one owner would change the other.
    uint32_t crossLinked;
    // Nonzero when that fault is a stream whose chain does not match its size
    // (longer or shorter, leaving the file or the mini stream, looping): a
    // file the engine must not write into either, as changing or destroying
    // the stream would free or overwrite units it does not own.
    uint32_t wrongChain;
};

// Checks the compound file behind a provider (only IoReadAt and IoGetSize are
// used). report may be null.
HRESULT CFCheckProvider(CFIoHandle provider, const CFIoTable* io, uint32_t flags,
                        CFCheckReport* report);
// Checks the compound file at path, opened read-only through "FILE".
HRESULT CFCheckPath(const WCHAR* path, uint32_t flags, CFCheckReport* report);
