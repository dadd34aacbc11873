// Wildcard patterns ('*' and '?'), with which directory listings and the
// container engine filter names.
//
// A pattern is compiled once into a literal prefix, a chain of segments (one per
// wildcard, each carrying the literal text that follows it) and a suffix, then
// matched against many names. Matching compares code points exactly; callers that
// want case-insensitive matching case-fold the pattern and the names first.
//
// '*' matches any run of characters except '/', '?' any one character except '/'.
// A pattern ending in "*." matches a final run without '/' and without '.', and a
// pattern ending in "*.*" behaves as one ending in "*" (so "*.*" matches "readme").
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/types.h"

// Results of CompileWildcard (plain numbers, not status codes).
enum : int {
    eWildcardOk = 0,
    eWildcardNoMemory = 2,
    eWildcardMalformed = 3,
};

// Compile flags; every caller in the system passes 0.
enum : uint32_t {
    eWildcardStarCrossesSlash = 0x1, // '*' also matches '/'
    eWildcardSlashSeparator = 0x2,   // record '/' rather than '\' as the separator
};

// Segment kinds.
enum : uint32_t {
    eWildcardStar = 1,         // '*' not crossing '/'
    eWildcardStarNoDot = 2,    // a final "*.": crosses neither '/' nor '.'
    eWildcardAnyChar = 3,      // '?'
    eWildcardStarAnything = 4, // '*' crossing anything
};

typedef void* (*WildcardAllocFn)(size_t size);
typedef void (*WildcardFreeFn)(void* block);

struct WildcardSegment {
    WildcardSegment* next;
    uint32_t kind;
    uint32_t separator; // recorded for callers, not used by matching
    // Characters that this segment's literal and all later segments need (each
    // literal's length, plus 1 for every '?'), this segment's own included.
    uint32_t reserve;
    uint32_t literalLength;
    const WCHAR* literal; // stored in the segment's own block, not NUL-terminated
};

struct WildcardPattern {
    WildcardSegment* segments; // null when the pattern has no wildcard
    uint32_t minLength;        // shortest text that can match
    uint32_t suffixLength;     // the last segment's literal, or 0
    const WCHAR* suffix;
    uint32_t prefixLength; // the literal text before the first wildcard
    const WCHAR* prefix;   // stored in the pattern's own block
};

// Compiles `length` characters of `pattern` (which need not be NUL-terminated).
// `allocFn` and `freeFn` default to malloc and free; the header and every
// segment are separate blocks from `allocFn`. Returns eWildcardOk, eWildcardNoMemory
// (nothing is left allocated) or eWildcardMalformed (empty pattern, or "**").
int CompileWildcard(WildcardAllocFn allocFn, WildcardFreeFn freeFn, const WCHAR* pattern,
                    size_t length, WildcardPattern** compiled);
// The same with compile flags (eWildcardStarCrossesSlash, eWildcardSlashSeparator).
int CompileWildcardEx(WildcardAllocFn allocFn, WildcardFreeFn freeFn, const WCHAR* pattern,
                      size_t length, uint32_t flags, WildcardPattern** compiled);

// 0 when the first `length` characters of `text` match, 1 when they do not.
// A compiled pattern is immutable, so threads may match against it concurrently.
// Time grows with pattern length x text length, never faster, so patterns may
// come from users. A text longer than 511 characters needs two heap rows of
// its length; without them it does not match.
int MatchWildcard(const WildcardPattern* compiled, const WCHAR* text, size_t length);

// Frees every segment, then the header, with `freeFn` (free when null); the
// free function must fit the allocate function given to CompileWildcard.
void FreeWildcard(WildcardFreeFn freeFn, WildcardPattern* compiled);

// The length of the pattern text a compiled wildcard stands for, and that text
// written into `buffer` (which holds at least WildcardTextLength + 1 characters;
// the text is NUL-terminated). WildcardToText returns the length written.
uint32_t WildcardTextLength(const WildcardPattern* compiled);
uint32_t WildcardToText(const WildcardPattern* compiled, WCHAR* buffer);
