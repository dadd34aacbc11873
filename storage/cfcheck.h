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
//     stream (a stream of exactly the cutoff size in regular sectors, or
//     there where the engine's older files put it and the tables say so; a
//     stream whose tables leave it open is a fault), each mini sector claimed
//     once, the others free.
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
    // Every stream of the cutoff size or more must lie in regular sectors, as
    // the published layout has it and as the engine writes since it follows
    // it. The engine's older files keep streams of exactly the cutoff size in
    // the mini stream and fail this; files of other writers, and any file the
    // engine has written since, pass it: a stream re-laid into the mini
    // stream is seen.
    eCFCheckCutoffInSectors = 0x02,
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
    // Nonzero when that fault lies in the file's tables, directory or chains
    // (cross-linked units and wrong chains among them; a FAT entry in use
    // beyond the file's end too), not in a header field the engine does not
    // interpret nor in units in use that nothing claims: a file the engine
    // opens for reading only, as tables written back over such a fault would
    // no longer describe the file.
    uint32_t damagedTables;
};

// Checks the compound file behind a provider (only IoReadAt and IoGetSize are
// used). report may be null.
HRESULT CFCheckProvider(CFIoHandle provider, const CFIoTable* io, uint32_t flags,
                        CFCheckReport* report);
// Checks the compound file at path, opened read-only through "FILE".
HRESULT CFCheckPath(const WCHAR* path, uint32_t flags, CFCheckReport* report);
