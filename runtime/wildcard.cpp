/*
 * Compiles '*' and '?' patterns into a header block that holds the literal prefix and a linked
 * chain of segments, one per wildcard plus the literal that follows it, and matches texts against
 * that form. CompileWildcardEx scans the pattern once. It allocates each segment with the caller's
 * allocator and adds the segment's required length to every earlier segment's reserve and to the
 * header's minLength. MatchWildcard rejects on length, suffix and prefix first, then runs
 * MatchSegments over the text after the prefix using two rows of position flags. FreeWildcard must
 * be given a free function that fits the allocator, and WildcardTextLength and WildcardToText
 * rebuild pattern text from the chain.
 */
#include "runtime/wildcard.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "runtime/heap.h"

// ---- Wildcard patterns ----

namespace {

bool IsWildcardChar(WCHAR c) {
    return c == L'*' || c == L'?';
}

// Block layouts: [WildcardPattern][prefix + NUL] and [WildcardSegment][literal].
WCHAR* PatternPrefixStorage(WildcardPattern* pattern) {
    // The prefix characters and their NUL sit right after the header in the same allocation, so
    // freeing the header releases them too; CompileWildcardEx sizes the block for this.
    return reinterpret_cast<WCHAR*>(pattern + 1);
}
WCHAR* SegmentLiteralStorage(WildcardSegment* segment) {
    // A segment's literal is placed the same way but has no NUL, so the block holds exactly
    // literalLength characters after the struct.
    return reinterpret_cast<WCHAR*>(segment + 1);
}

// Serves both the failure paths of compilation and FreeWildcard; next is read before each free
// because the segment's memory is gone afterwards.
void FreeSegmentsAndHeader(WildcardFreeFn freeFn, WildcardPattern* pattern) {
    WildcardSegment* segment = pattern->segments;
    while (segment) {
        WildcardSegment* next = segment->next;
        freeFn(segment);
        segment = next;
    }
    freeFn(pattern);
}

// Whether a star of `kind` may not consume `c`.
bool StarStopsAt(uint32_t kind, WCHAR c) {
    switch (kind) {
    case eWildcardStar:
        return c == L'/';
    case eWildcardStarNoDot:
        return c == L'/' || c == L'.';
    default:
        return false;
    }
}

bool LiteralAt(const WCHAR* text, const WildcardSegment* segment) {
    // An empty literal matches at any position, including the very end of the text, without
    // reading it, which lets a trailing star or '?' with no literal finish exactly at m.
    return segment->literalLength == 0 ||
           wmemcmp(text, segment->literal, segment->literalLength) == 0;
}

// Matches the segments against the `m` characters at `text`, one segment at a
// time over the set of positions the segments so far can end at (`reach`,
// m + 1 flags; `next` is scratch of the same size). Every position is visited
// once per segment, so a match costs O(pattern length x m) whatever the stars:
// trying every split of every star in turn, as a backtracking matcher would,
// takes exponential time on patterns such as "*a*a*a*a*a*a*a*a*a*ab".
bool MatchSegments(const WildcardSegment* segment, const WCHAR* text, size_t m, uint8_t* reach,
                   uint8_t* next) {
    memset(reach, 0, m + 1);
    // Offset 0 of the text after the prefix is the one place the first segment may start.
    reach[0] = 1;
    for (; segment; segment = segment->next) {
        // reserve counts this segment's characters and those of all later ones, so a shorter text
        // cannot finish the chain.
        if (segment->reserve > m)
            return false;
        memset(next, 0, m + 1);
        const size_t literalLength = segment->literalLength;
        // The last start that leaves room for this segment and the later ones.
        const size_t lastStart = m - segment->reserve;
        bool any = false;
        if (segment->kind == eWildcardAnyChar) {
            for (size_t i = 0; i <= lastStart; ++i) {
                // The '?' takes text[i] and its literal must follow at i + 1; in the example,
                // reach[3] with text[3] = 'Y' and "e" at 4 sets next[5], and reach[5] = reach[m]
                // means a match.
                if (reach[i] && text[i] != L'/' && LiteralAt(text + i + 1, segment)) {
                    next[i + 1 + literalLength] = 1;
                    any = true;
                }
            }
        } else {
            // open: a star that began at a reachable position can still end at i.
            bool open = false;
            for (size_t i = 0; i <= lastStart; ++i) {
                // The character consumed at i - 1 closes the run if this star kind may not cross
                // it; this happens before reach[i] is tested, so a star beginning exactly at i can
                // still start there.
                if (i > 0 && StarStopsAt(segment->kind, text[i - 1]))
                    open = false;
                if (reach[i])
                    open = true;
                // Trying the literal at every position the open run reaches covers every split of
                // the star in one pass; in the example, i = 1 finds "cd" and sets next[3].
                if (open && LiteralAt(text + i, segment)) {
                    next[i + literalLength] = 1;
                    any = true;
                }
            }
        }
        // With no end position, no later segment can start, so the text is rejected at once.
        if (!any)
            return false;
        // The rows trade roles, so the end positions of this segment become the start set of the
        // next without copying.
        uint8_t* swap = reach;
        reach = next;
        next = swap;
    }
    // The whole text must be consumed; ending short of m is no match even when every segment
    // matched somewhere.
    return reach[m] != 0;
}

} // namespace

int CompileWildcard(WildcardAllocFn allocFn, WildcardFreeFn freeFn, const WCHAR* pattern,
                    size_t length, WildcardPattern** compiled) {
    return CompileWildcardEx(allocFn, freeFn, pattern, length, 0, compiled);
}

int CompileWildcardEx(WildcardAllocFn allocFn, WildcardFreeFn freeFn, const WCHAR* pattern,
                      size_t length, uint32_t flags, WildcardPattern** compiled) {
    if (!allocFn)
        allocFn = malloc;
    if (!freeFn)
        freeFn = free;
    if (!compiled)
        return eWildcardMalformed;
    *compiled = nullptr;
    // Lengths are kept as uint32_t in the header and segments, hence the upper bound; an empty
    // pattern is rejected too.
    if (!pattern || length == 0 || length > UINT32_MAX)
        return eWildcardMalformed;

    size_t prefixLength = 0;
    // The prefix runs up to the first '*' or '?', or over the whole pattern when there is none, in
    // which case the segment loop below does nothing.
    while (prefixLength < length && !IsWildcardChar(pattern[prefixLength]))
        ++prefixLength;

    auto* header = static_cast<WildcardPattern*>(
        allocFn(sizeof(WildcardPattern) + (prefixLength + 1) * sizeof(WCHAR)));
    if (!header)
        return eWildcardNoMemory;
    WCHAR* prefix = PatternPrefixStorage(header);
    wmemcpy(prefix, pattern, prefixLength);
    prefix[prefixLength] = 0;
    header->segments = nullptr;
    // minLength starts at the prefix and grows by each segment's need; suffix stays null until a
    // last segment exists.
    header->minLength = static_cast<uint32_t>(prefixLength);
    header->suffixLength = 0;
    header->suffix = nullptr;
    header->prefixLength = static_cast<uint32_t>(prefixLength);
    header->prefix = prefix;

    const uint32_t starKind =
        (flags & eWildcardStarCrossesSlash) ? eWildcardStarAnything : eWildcardStar;
    const uint32_t separator = (flags & eWildcardSlashSeparator) ? L'/' : L'\\';
    WildcardSegment** link = &header->segments;
    WildcardSegment* last = nullptr;
    size_t pos = prefixLength;
    // pos always sits on a '*' or '?' here, because the prefix and literal scans stop only at one
    // or at the end.
    while (pos < length) {
        uint32_t kind;
        size_t literalStart;
        const size_t rest = length - pos;
        if (pattern[pos] == L'?') {
            kind = eWildcardAnyChar;
            literalStart = pos + 1;
        } else if (rest == 2 && pattern[pos + 1] == L'.') {
            // A final "*." becomes a no-dot star with an empty literal; '?' was tested first, so
            // pattern[pos] is a star in this branch and the following ones.
            kind = eWildcardStarNoDot;
            literalStart = length;
        } else if (rest == 3 && pattern[pos + 1] == L'.' && pattern[pos + 2] == L'*') {
            // A final "*.*" compiles as a plain star with an empty literal, so WildcardToText
            // writes it back as "*".
            kind = starKind;
            literalStart = length;
        } else if (rest >= 2 && pattern[pos + 1] == L'*') {
            // Two adjacent stars are rejected, and everything allocated so far, including the
            // segments already linked, is freed.
            FreeSegmentsAndHeader(freeFn, header);
            return eWildcardMalformed;
        } else {
            kind = starKind;
            literalStart = pos + 1;
        }
        size_t literalEnd = literalStart;
        while (literalEnd < length && !IsWildcardChar(pattern[literalEnd]))
            ++literalEnd;
        const size_t literalLength = literalEnd - literalStart;

        auto* segment = static_cast<WildcardSegment*>(
            allocFn(sizeof(WildcardSegment) + literalLength * sizeof(WCHAR)));
        if (!segment) {
            FreeSegmentsAndHeader(freeFn, header);
            return eWildcardNoMemory;
        }
        WCHAR* literal = SegmentLiteralStorage(segment);
        wmemcpy(literal, pattern + literalStart, literalLength);
        // A '?' needs one character more than its literal, so for "?e" need is 2.
        const uint32_t need =
            static_cast<uint32_t>(literalLength) + (kind == eWildcardAnyChar ? 1 : 0);
        segment->next = nullptr;
        segment->kind = kind;
        segment->separator = separator;
        segment->reserve = need;
        segment->literalLength = static_cast<uint32_t>(literalLength);
        segment->literal = literal;
        // Each earlier segment must leave room for this one, so its need is added to all their
        // reserves; the new segment is linked only after this loop, so it is not counted twice,
        // and because it is complete when linked, a later failed allocation frees only whole
        // segments.
        for (WildcardSegment* earlier = header->segments; earlier; earlier = earlier->next)
            earlier->reserve += need;
        header->minLength += need;
        *link = segment;
        link = &segment->next;
        last = segment;
        pos = literalEnd;
    }
    if (last) {
        // suffix points into the last segment's own block and stays valid as long as the compiled
        // pattern does.
        header->suffixLength = last->literalLength;
        header->suffix = last->literal;
    }
    *compiled = header;
    return eWildcardOk;
}

int MatchWildcard(const WildcardPattern* compiled, const WCHAR* text, size_t length) {
    // Null text is accepted only with length 0, and every rejection reads as no match.
    if (!compiled || (!text && length))
        return 1;
    // Length, suffix and prefix reject most names before any backtracking.
    if (length < compiled->minLength)
        return 1;
    // length >= minLength, and minLength includes the last literal, so the suffix compare never
    // starts before text.
    if (compiled->suffixLength && wmemcmp(text + length - compiled->suffixLength, compiled->suffix,
                                          compiled->suffixLength) != 0)
        return 1;
    if (compiled->prefixLength && wmemcmp(text, compiled->prefix, compiled->prefixLength) != 0)
        return 1;
    // A pattern without wildcards is a pure literal and matches only at its exact length.
    if (!compiled->segments)
        return length == compiled->prefixLength ? 0 : 1;
    const size_t m = length - compiled->prefixLength;
    // File names fit the stack buffer; longer texts take two heap rows, and a
    // text that memory cannot be found for does not match.
    constexpr size_t kStackPositions = 512;
    // Two rows of 512 flags cover up to 511 characters after the prefix, one flag per position
    // 0..m.
    uint8_t stackRows[2 * kStackPositions];
    uint8_t* rows = stackRows;
    HeapPtr<uint8_t> heapRows;
    if (m + 1 > kStackPositions) {
        // Keeps 2 * (m + 1) from overflowing size_t, since m <= (SIZE_MAX - 2) / 2 bounds it by
        // SIZE_MAX.
        if (m > (SIZE_MAX - 2) / 2)
            return 1;
        heapRows.reset(static_cast<uint8_t*>(malloc(2 * (m + 1))));
        if (!heapRows)
            return 1;
        rows = heapRows.get();
    }
    // The second row starts m + 1 bytes in, so each row has exactly one flag per position.
    return MatchSegments(compiled->segments, text + compiled->prefixLength, m, rows, rows + m + 1)
               ? 0
               : 1;
}

void FreeWildcard(WildcardFreeFn freeFn, WildcardPattern* compiled) {
    if (!compiled)
        return;
    FreeSegmentsAndHeader(freeFn ? freeFn : free, compiled);
}

uint32_t WildcardTextLength(const WildcardPattern* compiled) {
    if (!compiled)
        return 0;
    uint32_t length = compiled->prefixLength;
    // Each star or '?' counts one character, a no-dot star two for "*.", plus its literal.
    for (const WildcardSegment* s = compiled->segments; s; s = s->next)
        length += (s->kind == eWildcardStarNoDot ? 2 : 1) + s->literalLength;
    return length;
}

uint32_t WildcardToText(const WildcardPattern* compiled, WCHAR* buffer) {
    if (!buffer)
        return 0;
    if (!compiled) {
        buffer[0] = 0;
        return 0;
    }
    WCHAR* out = buffer;
    // wmemcpy returns its destination, so adding the copied length leaves out just past what was
    // written.
    out = wmemcpy(out, compiled->prefix, compiled->prefixLength) + compiled->prefixLength;
    for (const WildcardSegment* s = compiled->segments; s; s = s->next) {
        if (s->kind == eWildcardAnyChar) {
            *out++ = L'?';
        } else {
            *out++ = L'*';
            if (s->kind == eWildcardStarNoDot)
                *out++ = L'.';
        }
        out = wmemcpy(out, s->literal, s->literalLength) + s->literalLength;
    }
    *out = 0;
    return static_cast<uint32_t>(out - buffer);
}
