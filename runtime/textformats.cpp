// Hexadecimal, Base64 and PEM text, and property lists.
#include "runtime/textformats.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <strings.h>

#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/status.h"

namespace {

// Working copies of Base64 text and decoded bytes may hold keys. The crypto
// library's ZeroBuffer sits above the runtime, so the runtime wipes with
// glibc's explicit_bzero, a clear the compiler may not drop as a dead store.
void WipeCopy(void* buffer, size_t length) {
    // A null buffer or a zero length does nothing, so a failed allocation or an empty copy may be
    // passed straight through.
    if (buffer != nullptr && length != 0)
        explicit_bzero(buffer, length);
}

// Wipes the first length bytes and then frees the block; length must not exceed the allocation,
// and bytes past it are freed without being cleared.
void WipeAndFree(void* buffer, size_t length) {
    WipeCopy(buffer, length);
    free(buffer);
}

// ===================================================================
// Hexadecimal text
// ===================================================================

inline uint32_t CodeOf(char c) {
    // Going through unsigned char turns bytes 0x80-0xFF into 128-255, the same codes the WCHAR
    // overload gives, instead of sign-extended values.
    return static_cast<unsigned char>(c);
}
inline uint32_t CodeOf(WCHAR c) {
    return static_cast<uint32_t>(c);
}

// Reads hexadecimal pairs and skips any code up to 0x20 between them. Each pair may carry its own
// "0x" or "0X". The two digits of a pair must be adjacent: "1F a0" gives 0x1F, 0xA0, but "1 F"
// fails. Pairs past capacity are counted but not stored, so with capacity 1 the text "0x1F a0"
// stores 0x1F, sets count to 2 and returns E_TOO_SMALL. On E_INVALID_DATA or E_INVALIDARG, count
// is left unset.
template <typename Char>
HRESULT ParseHexPairs(const Char* text, size_t length, size_t capacity, BYTE* out, size_t* count) {
    VQ_RUNTIME_CHECK(count != nullptr);
    VQ_RUNTIME_CHECK(text != nullptr || length == 0);
    VQ_RUNTIME_CHECK(out != nullptr || capacity == 0);
    // The conditions checked above are tested again so the function itself returns E_INVALIDARG
    // for them.
    if (count == nullptr || (text == nullptr && length != 0) || (out == nullptr && capacity != 0))
        return E_INVALIDARG;
    size_t n = 0;
    size_t i = 0;
    while (i < length) {
        const uint32_t c = CodeOf(text[i]);
        // Space, tab, CR, LF and every other control code count as separators.
        if (c <= 0x20) {
            ++i;
            continue;
        }
        // "0x" is a prefix, never a pair: "x" is no hexadecimal digit.
        if (c == '0' && i + 1 < length && (CodeOf(text[i + 1]) | 0x20) == 'x')
            i += 2;
        // Reached with a lone last digit ("ABC" ends with "C") or a "0x" at the very end. It also
        // rejects a blank between the two digits of a pair, via the digit check below.
        if (length - i < 2)
            return E_INVALID_DATA;
        const int high = HexDigitValue(CodeOf(text[i]));
        const int low = HexDigitValue(CodeOf(text[i + 1]));
        if (high < 0 || low < 0)
            return E_INVALID_DATA;
        // Storing stops at capacity, but n keeps counting so the caller learns the full size
        // needed.
        if (n < capacity)
            out[n] = static_cast<BYTE>(high << 4 | low);
        ++n;
        i += 2;
    }
    *count = n;
    // With E_TOO_SMALL, out holds the first capacity bytes and count holds the total number of
    // pairs.
    return n > capacity ? E_TOO_SMALL : S_OK;
}

// ===================================================================
// Base64
// ===================================================================

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Same as the standard alphabet except that digits 62 and 63 are "-" and "_".
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both lie above the largest digit value 63, so "v < kPad" alone tests for a digit.
constexpr uint8_t kPad = 64;
constexpr uint8_t kOther = 65;

// 0-63 for a digit, 64 for "=", 65 for every other byte.
struct DecodeTable {
    uint8_t value[256];
};

// Runs at compile time. Every byte is first set to kOther, then the 64 digits get their values and
// "=" gets kPad.
constexpr DecodeTable MakeDecodeTable(const char* alphabet) {
    DecodeTable table{};
    for (int i = 0; i < 256; ++i)
        table.value[i] = kOther;
    for (int i = 0; i < 64; ++i)
        table.value[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
    table.value[static_cast<unsigned char>('=')] = kPad;
    return table;
}

// Every decoder below reads one of these two tables by reference; they are never changed.
constexpr DecodeTable kStandardTable = MakeDecodeTable(kStandardAlphabet);
constexpr DecodeTable kUrlTable = MakeDecodeTable(kUrlAlphabet);

// Writes four characters for each started group of three bytes, padding the last group with "=",
// and returns the count without a terminator. out needs EncodedLength(length) characters. Example:
// bytes 0x4D 0x61 form group 0x4D6100, whose 6-bit digits 19, 22 and 4 give "TWE=".
size_t EncodeWith(const char* alphabet, const void* bytes, size_t length, char* out) {
    VQ_RUNTIME_CHECK(bytes != nullptr || length == 0);
    VQ_RUNTIME_CHECK(out != nullptr || length == 0);
    // Empty or null input writes nothing and returns 0.
    if (length == 0 || bytes == nullptr || out == nullptr)
        return 0;
    const BYTE* in = static_cast<const BYTE*>(bytes);
    size_t o = 0;
    size_t i = 0;
    // Testing "length - i >= 3" rather than "i + 3 <= length" cannot overflow.
    for (; length - i >= 3; i += 3) {
        const uint32_t group = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        out[o++] = alphabet[group >> 18];
        out[o++] = alphabet[(group >> 12) & 63];
        out[o++] = alphabet[(group >> 6) & 63];
        out[o++] = alphabet[group & 63];
    }
    // One byte left gives two digits and "=="; two bytes give three digits and one "=".
    if (length - i == 1) {
        const uint32_t group = uint32_t{in[i]} << 16;
        out[o++] = alphabet[group >> 18];
        out[o++] = alphabet[(group >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (length - i == 2) {
        const uint32_t group = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
        out[o++] = alphabet[group >> 18];
        out[o++] = alphabet[(group >> 12) & 63];
        out[o++] = alphabet[(group >> 6) & 63];
        out[o++] = '=';
    }
    return o;
}

// The decoder walks each group through its phases (see Base64Decoder); a byte
// that does not fit the phase is an error and is skipped, except after "xx="
// where it is read again as a possible third digit.
size_t UpdateWith(const DecodeTable& table, Base64Decoder* decoder, const char* text, size_t length,
                  BYTE* out) {
    // acc holds the digits of the current group, six bits each, and phase tells what comes next: 0
    // to 3 wait for that digit, 4 waits for the second "=". Every byte that is not a digit
    // (including space and newline) counts as one error and is dropped, as does a misplaced "=".
    // State is written back at the end, so a group may span calls. out needs three bytes for every
    // group this call completes.
    VQ_RUNTIME_CHECK(decoder != nullptr);
    VQ_RUNTIME_CHECK(text != nullptr || length == 0);
    VQ_RUNTIME_CHECK(out != nullptr || length == 0);
    // On a null pointer the decoder is left as it was and nothing is written.
    if (decoder == nullptr || text == nullptr || out == nullptr)
        return 0;
    uint32_t acc = decoder->accumulator;
    uint32_t phase = decoder->phase;
    uint32_t errors = decoder->errors;
    size_t written = 0;
    size_t i = 0;
    while (i < length) {
        const uint8_t v = table.value[static_cast<unsigned char>(text[i])];
        switch (phase) {
        case 0:
            if (v < kPad) {
                // Assigning rather than shifting starts each group from zero, so bits of the
                // previous group never reach it.
                acc = v;
                phase = 1;
            } else {
                ++errors;
            }
            ++i;
            break;
        case 1:
            if (v < kPad) {
                acc = acc << 6 | v;
                phase = 2;
            } else {
                ++errors;
            }
            ++i;
            break;
        case 2:
            if (v < kPad) {
                acc = acc << 6 | v;
                phase = 3;
            } else if (v == kPad) {
                // After two digits acc holds 12 bits, of which the top 8 form the only byte; that
                // byte is written when the second "=" arrives.
                phase = 4;
            } else {
                ++errors;
            }
            ++i;
            break;
        case 3:
            if (v < kPad) {
                acc = acc << 6 | v;
                // Only the low 8 bits of each shift survive the BYTE cast, so the 24 bits give
                // three bytes from high to low.
                out[written++] = static_cast<BYTE>(acc >> 16);
                out[written++] = static_cast<BYTE>(acc >> 8);
                out[written++] = static_cast<BYTE>(acc);
                phase = 0;
            } else if (v == kPad) {
                // Three digits and "=": acc holds 18 bits, and the last two are padding. For
                // "TWE=", acc is 0x13584, so acc >> 10 gives 0x4D and the low byte of acc >> 2
                // gives 0x61.
                out[written++] = static_cast<BYTE>(acc >> 10);
                out[written++] = static_cast<BYTE>(acc >> 2);
                phase = 0;
            } else {
                ++errors;
            }
            ++i;
            break;
        default: // 4: "xx=" seen, a second "=" expected
            if (v == kPad) {
                out[written++] = static_cast<BYTE>(acc >> 4);
                phase = 0;
                ++i;
            } else {
                // i is not advanced: the byte is read again in phase 2. For "QQ=QQ", the "="
                // counts as one error and the last two "Q"s finish a full group of three bytes.
                ++errors;
                phase = 2;
            }
            break;
        }
    }
    // Saved so that the next Update, or Final, continues the same group.
    decoder->accumulator = acc;
    decoder->phase = phase;
    decoder->errors = errors;
    return written;
}

// Decodes one whole text with a fresh decoder. Final then flushes an unfinished group, which
// writes up to two bytes after the complete groups and adds one error. The errors total is
// reported when requested.
size_t DecodeWholeWith(const DecodeTable& table, const char* text, size_t length, BYTE* out,
                       uint32_t* errors) {
    Base64Decoder decoder;
    Base64DecoderInit(&decoder);
    const size_t complete = UpdateWith(table, &decoder, text, length, out);
    // With a null out, UpdateWith wrote nothing and left the decoder at phase 0, so Final has
    // nothing to flush.
    if (out != nullptr)
        Base64DecoderFinal(&decoder, out + complete);
    if (errors != nullptr)
        *errors = decoder.errors;
    return complete;
}

// CR counts as blank, so lines ending in CRLF are trimmed like lines ending in LF.
inline bool IsLineBlank(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

// Searches the whole line, not only its start, for "BEGIN" in any letter case. The "i + n <=
// length" bound keeps strncasecmp inside the line, which has no terminator of its own.
bool ContainsBegin(const char* line, size_t length) {
    static const char kWord[] = "BEGIN";
    const size_t n = sizeof kWord - 1;
    for (size_t i = 0; i + n <= length; ++i)
        if (strncasecmp(line + i, kWord, n) == 0)
            return true;
    return false;
}

// One line of text: [begin, end) with the blanks at both ends dropped; next is
// where the following line starts.
struct Line {
    size_t begin;
    size_t end;
    size_t next;
};

// pos must be below length. Example: in "ab \r\ncd" at pos 0, the newline sits at 4, so next is 5,
// and trimming " \r" makes end 2.
Line LineAt(const char* text, size_t length, size_t pos) {
    const void* lf = memchr(text + pos, '\n', length - pos);
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text) : length;
    const size_t next = lf ? end + 1 : length;
    size_t begin = pos;
    while (begin < end && IsLineBlank(text[begin]))
        ++begin;
    while (end > begin && IsLineBlank(text[end - 1]))
        --end;
    return Line{begin, end, next};
}

// An armour line begins with dashes. In the URL-safe alphabet "-" is a digit
// and one line in 64 of plain data begins with it, so there an armour line
// must begin with the five dashes of a real PEM boundary; otherwise decoding
// would stop early at such a line and lose the rest without any error.
bool IsDashLine(const char* text, const Line& line, size_t dashes) {
    // A line shorter than the required dashes, including an empty one, is never an armour line.
    if (line.end - line.begin < dashes)
        return false;
    for (size_t i = 0; i < dashes; ++i)
        if (text[line.begin + i] != '-')
            return false;
    return true;
}

// The first pass looks for a dash line containing "BEGIN". If one is found, decoding starts on the
// line after it and stops at the next dash line, the END boundary. If none is found, the whole
// text is decoded and every dash line is skipped. Lines are trimmed and fed one at a time to a
// shared decoder, so line breaks cause no errors and a group may span lines.
size_t PemDecodeWith(const DecodeTable& table, size_t dashes, const char* text, size_t length,
                     BYTE* out, uint32_t* errors) {
    VQ_RUNTIME_CHECK(text != nullptr || length == 0);
    VQ_RUNTIME_CHECK(out != nullptr || length == 0);
    // errors is still set to 0 here, so a caller never reads it uninitialised.
    if (text == nullptr || out == nullptr) {
        if (errors != nullptr)
            *errors = 0;
        return 0;
    }
    size_t start = 0;
    bool armoured = false;
    for (size_t pos = 0; pos < length;) {
        const Line line = LineAt(text, length, pos);
        if (IsDashLine(text, line, dashes) &&
            ContainsBegin(text + line.begin, line.end - line.begin)) {
            armoured = true;
            start = line.next;
            break;
        }
        pos = line.next;
    }
    Base64Decoder decoder;
    Base64DecoderInit(&decoder);
    size_t written = 0;
    for (size_t pos = start; pos < length;) {
        const Line line = LineAt(text, length, pos);
        pos = line.next;
        // Empty or all-blank lines are skipped and never count as errors.
        if (line.begin == line.end)
            continue;
        if (IsDashLine(text, line, dashes)) {
            if (armoured)
                break;
            continue;
        }
        written +=
            UpdateWith(table, &decoder, text + line.begin, line.end - line.begin, out + written);
    }
    // Unlike DecodeWholeWith, the bytes Final writes for an unfinished group are included in the
    // returned count.
    written += Base64DecoderFinal(&decoder, out + written);
    if (errors != nullptr)
        *errors = decoder.errors;
    return written;
}

// Four characters per started group of three bytes, without a terminator: 5 bytes give 8
// characters.
size_t EncodedLength(size_t length) {
    return (length + 2) / 3 * 4;
}
// Three bytes per started group of four characters: 6 characters give room for 6 bytes. This also
// covers the one or two bytes Final can add for a partial last group.
size_t DecodedCapacity(size_t length) {
    return (length + 3) / 4 * 3;
}

// ===================================================================
// Property lists
// ===================================================================

constexpr WCHAR kBackslash = L'\\';

// Newlines are not blank here, so they stay part of names and values.
bool IsListBlank(WCHAR c, uint32_t flags) {
    return c == L' ' || c == L'\t' || ((flags & PROPLIST_QUOTE_IS_BLANK) && c == L'"');
}

// Copies exactly length characters and adds a terminator; text is read only when length is not 0.
// The caller frees the copy with free.
WCHAR* CopyWide(const WCHAR* text, size_t length) {
    WCHAR* copy = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
    if (copy == nullptr)
        return nullptr;
    if (length != 0)
        wmemcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// A null name or value stays null in the item; otherwise it is copied. Both fields are set before
// any check, so on a failed copy PropListFreeItem frees only real copies and nulls.
PropListItem* NewItem(const WCHAR* name, size_t nameLength, const WCHAR* value,
                      size_t valueLength) {
    PropListItem* item = static_cast<PropListItem*>(malloc(sizeof(PropListItem)));
    if (item == nullptr)
        return nullptr;
    item->name = name ? CopyWide(name, nameLength) : nullptr;
    item->value = value ? CopyWide(value, valueLength) : nullptr;
    if ((name && !item->name) || (value && !item->value)) {
        PropListFreeItem(item);
        return nullptr;
    }
    return item;
}

// A deep copy: the new item owns its own name and value strings.
PropListItem* CopyItem(const PropListItem* item) {
    return NewItem(item->name, item->name ? wcslen(item->name) : 0, item->value,
                   item->value ? wcslen(item->value) : 0);
}

// Items collected while parsing; frees what it holds unless released.
class ItemCollector {
public:
    ItemCollector() = default;
    ItemCollector(const ItemCollector&) = delete;
    ItemCollector& operator=(const ItemCollector&) = delete;
    ~ItemCollector() { PropListFreeItems(items_, count_); }

    // Takes ownership of item in every case: on failure the item is freed, so the caller must not
    // touch it again. A null item, as NewItem returns on failure, gives false.
    bool Push(PropListItem* item) {
        if (item == nullptr)
            return false;
        if (count_ == capacity_) {
            // Capacity grows 8, 16, 32 and so on; the check below catches the doubling wrapping
            // around in uint32_t.
            const uint32_t grown = capacity_ ? capacity_ * 2 : 8;
            if (grown <= capacity_) {
                PropListFreeItem(item);
                return false;
            }
            void* bigger = realloc(items_, grown * sizeof(PropListItem*));
            if (bigger == nullptr) {
                PropListFreeItem(item);
                return false;
            }
            items_ = static_cast<PropListItem**>(bigger);
            capacity_ = grown;
        }
        items_[count_++] = item;
        return true;
    }

    // Hands out an array of exactly the right size (null for no item).
    void Release(PropListItem*** items, uint32_t* count) {
        // If shrinking fails, the larger array is handed out instead; it is still valid.
        if (count_ != 0 && count_ != capacity_) {
            void* exact = realloc(items_, count_ * sizeof(PropListItem*));
            if (exact != nullptr)
                items_ = static_cast<PropListItem**>(exact);
        }
        // A collector with no items hands out null rather than an empty allocation.
        if (count_ == 0) {
            free(items_);
            items_ = nullptr;
        }
        *items = items_;
        *count = count_;
        // Afterwards the collector owns nothing, so its destructor frees nothing the caller
        // received.
        items_ = nullptr;
        count_ = capacity_ = 0;
    }

private:
    PropListItem** items_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

// One pass over the text. A name or value is collected in a token buffer;
// trailing blanks are trimmed, but never below the last escaped character,
// which the "\" made ordinary.
class ListParser {
public:
    // text must be terminated; its length is measured once here.
    ListParser(const WCHAR* text, uint32_t flags, WCHAR openChar, WCHAR closeChar)
        : text_(text), length_(wcslen(text)), flags_(flags), open_(openChar), close_(closeChar) {}
    ~ListParser() {
        free(token_);
        free(name_);
    }
    ListParser(const ListParser&) = delete;
    ListParser& operator=(const ListParser&) = delete;

    // Splits items at ";" and the first "=" of an item into name and value; a later "=" is
    // ordinary. For example, a = "p;q" ; b=1 gives a with value p;q and then b with value 1. The
    // blank after the closing quote forms an empty item that is dropped. Every input character
    // adds at most one token character, so buffers of length_ + 1 never overflow. On failure items
    // and count are untouched, and the destructors free everything.
    HRESULT Run(PropListItem*** items, uint32_t* count) {
        token_ = static_cast<WCHAR*>(malloc((length_ + 1) * sizeof(WCHAR)));
        name_ = static_cast<WCHAR*>(malloc((length_ + 1) * sizeof(WCHAR)));
        if (token_ == nullptr || name_ == nullptr)
            return E_OUTOFMEMORY;
        // Leading blanks are skipped only at the start, after ";" and after "="; trailing blanks
        // are left to Trimmed.
        size_t i = SkipBlanks(0);
        while (i < length_) {
            const WCHAR c = text_[i];
            // Inside quotes every character up to closeChar is literal, including ";", "=" and
            // backslash. A missing close keeps collecting to the end of the text, and the last
            // FinishItem stores it.
            if (quoted_) {
                if (c == close_) {
                    quoted_ = false;
                    // The close character ends the item at once. Text after it up to the next ";"
                    // becomes a new item with a name and no value.
                    if (!FinishItem())
                        return E_OUTOFMEMORY;
                } else {
                    token_[tokenLength_++] = c;
                }
                ++i;
            } else if (c == L';') {
                if (!FinishItem())
                    return E_OUTOFMEMORY;
                i = SkipBlanks(i + 1);
            } else if (c == L'=' && !namePending_) {
                nameLength_ = Trimmed();
                if (nameLength_ != 0)
                    wmemcpy(name_, token_, nameLength_);
                namePending_ = true;
                // The value starts from an empty token, and no earlier escape protects any of it.
                tokenLength_ = protected_ = 0;
                i = SkipBlanks(i + 1);
            } else if (c == kBackslash && !(flags_ & PROPLIST_LITERAL_BACKSLASH)) {
                // A backslash as the last character is dropped, because i += 2 ends the loop.
                if (i + 1 < length_) {
                    token_[tokenLength_++] = text_[i + 1];
                    protected_ = tokenLength_;
                }
                i += 2;
            } else if (open_ != 0 && c == open_ && namePending_ && tokenLength_ == 0) {
                quoted_ = true;
                ++i;
            } else {
                token_[tokenLength_++] = c;
                ++i;
            }
        }
        if (!FinishItem())
            return E_OUTOFMEMORY;
        collected_.Release(items, count);
        return S_OK;
    }

private:
    size_t SkipBlanks(size_t i) const {
        while (i < length_ && IsListBlank(text_[i], flags_))
            ++i;
        return i;
    }

    // Drops trailing blanks but never below protected_, the end of the last escaped character.
    size_t Trimmed() const {
        size_t n = tokenLength_;
        while (n > protected_ && IsListBlank(token_[n - 1], flags_))
            --n;
        return n;
    }

    // Ends the current item: the token becomes the value when a name is
    // pending, else the name. An empty item adds nothing.
    bool FinishItem() {
        // Without a pending name, an item that trims to nothing is dropped; with one, even an
        // empty value is added.
        const size_t n = Trimmed();
        bool ok = true;
        if (namePending_)
            ok = AddItem(name_, nameLength_, token_, n);
        else if (n != 0)
            ok = AddItem(token_, n, nullptr, 0);
        namePending_ = false;
        tokenLength_ = protected_ = nameLength_ = 0;
        return ok;
    }

    // Returns false only when memory runs out: a failed copy or a failed Push.
    bool AddItem(const WCHAR* name, size_t nameLength, const WCHAR* value, size_t valueLength) {
        PropListItem* item = NewItem(name, nameLength, value, valueLength);
        if (item != nullptr && item->value != nullptr && (flags_ & PROPLIST_EXPAND_ENV)) {
            WCHAR* expanded = nullptr;
            // A value that cannot be expanded is kept as written.
            if (SUCCEEDED(ExpandEnvVars(item->value, 0, &expanded)) && expanded != nullptr) {
                free(item->value);
                item->value = expanded;
            }
        }
        return collected_.Push(item);
    }

    const WCHAR* text_;
    size_t length_;
    uint32_t flags_;
    WCHAR open_;
    WCHAR close_;
    WCHAR* token_ = nullptr;
    WCHAR* name_ = nullptr;
    size_t tokenLength_ = 0;
    size_t nameLength_ = 0;
    // Number of leading token characters that trimming may not remove.
    size_t protected_ = 0;
    // Set once "=" has been seen in the current item; name_ then holds its trimmed name.
    bool namePending_ = false;
    bool quoted_ = false;
    ItemCollector collected_;
};

// Growable text for the formatter; starts with room for 256 characters.
class TextBuilder {
public:
    TextBuilder() = default;
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;
    ~TextBuilder() { free(text_); }

    // Ensures at least extra free characters. The first allocation holds 256, and capacity then
    // doubles: length 250 at capacity 256 with extra 10 grows to 512. The limit check keeps the
    // byte count of the doubled size from overflowing.
    bool Reserve(size_t extra) {
        if (capacity_ - length_ >= extra && text_ != nullptr)
            return true;
        size_t wanted = capacity_ ? capacity_ : 256;
        while (wanted - length_ < extra) {
            if (wanted > SIZE_MAX / 2 / sizeof(WCHAR))
                return false;
            wanted *= 2;
        }
        void* bigger = realloc(text_, wanted * sizeof(WCHAR));
        if (bigger == nullptr)
            return false;
        text_ = static_cast<WCHAR*>(bigger);
        capacity_ = wanted;
        return true;
    }

    // Room for a doubled text, a separator and the terminator is reserved first.
    bool PutEscaped(const WCHAR* text) {
        const size_t n = wcslen(text);
        if (n > SIZE_MAX / 2 - 3 || !Reserve(2 * n + 3))
            return false;
        for (size_t i = 0; i < n; ++i) {
            if (text[i] == L';' || text[i] == L'=' || text[i] == kBackslash)
                text_[length_++] = kBackslash;
            text_[length_++] = text[i];
        }
        return true;
    }

    bool Put(WCHAR c) {
        // Reserves two so that the character and a later terminator always fit.
        if (!Reserve(2))
            return false;
        text_[length_++] = c;
        return true;
    }

    void DropLast() {
        if (length_ != 0)
            --length_;
    }

    bool EndsWith(WCHAR c) const { return length_ != 0 && text_[length_ - 1] == c; }

    // Adds the terminator and hands the buffer to the caller, who frees it. A builder that never
    // received text still allocates and returns an empty string.
    WCHAR* Detach() {
        if (!Reserve(1))
            return nullptr;
        text_[length_] = 0;
        WCHAR* text = text_;
        text_ = nullptr;
        length_ = capacity_ = 0;
        return text;
    }

private:
    WCHAR* text_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

// Writes "name=value;", or "name;" for an item without a value.
bool PutItem(TextBuilder* out, const PropListItem* item) {
    if (item->name != nullptr) {
        if (!out->PutEscaped(item->name) || !out->Put(L'='))
            return false;
    }
    if (item->value != nullptr && !out->PutEscaped(item->value))
        return false;
    return out->Put(L';');
}

} // namespace

// ===================================================================
// Hexadecimal text
// ===================================================================

HRESULT HexTextToBytesA(const char* text, size_t length, size_t capacity, BYTE* out,
                        size_t* count) {
    // Both overloads share ParseHexPairs; only the character type differs.
    return ParseHexPairs(text, length, capacity, out, count);
}

HRESULT HexTextToBytesW(const WCHAR* text, size_t length, size_t capacity, BYTE* out,
                        size_t* count) {
    return ParseHexPairs(text, length, capacity, out, count);
}

// Null text gives null bytes, count 0 and S_OK. One leading U+200E character is skipped before
// parsing.
HRESULT HexTextToBytes(const WCHAR* text, BYTE** bytes, size_t* count) {
    VQ_RUNTIME_CHECK(bytes != nullptr && count != nullptr);
    if (bytes == nullptr || count == nullptr)
        return E_INVALIDARG;
    if (text == nullptr) {
        *bytes = nullptr;
        *count = 0;
        return S_OK;
    }
    if (text[0] == 0x200E)
        ++text;
    const size_t length = wcslen(text);
    // Every byte takes at least two characters, so half the length always fits.
    const size_t capacity = length / 2;
    // At least one byte is requested, so a text shorter than two characters still gets a buffer to
    // pass.
    BYTE* buffer = static_cast<BYTE*>(malloc(capacity ? capacity : 1));
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    size_t n = 0;
    const HRESULT hr = HexTextToBytesW(text, length, capacity, buffer, &n);
    // The buffer may hold key bytes, so it is wiped before it is freed. Text with no pairs, such
    // as only blanks, gives S_OK with null bytes and count 0. E_TOO_SMALL cannot occur, since
    // capacity covers every pair.
    if (FAILED(hr) || n == 0) {
        WipeAndFree(buffer, capacity);
        if (FAILED(hr))
            return hr;
        buffer = nullptr;
    }
    *bytes = buffer;
    *count = n;
    return S_OK;
}

HRESULT HexTextToCountedString(const WCHAR* text, CountedString* counted) {
    VQ_RUNTIME_CHECK(counted != nullptr);
    if (counted == nullptr)
        return E_INVALIDARG;
    // Null or empty text, and text that decodes to no bytes, both give E_INVALID_DATA.
    if (text == nullptr || text[0] == 0)
        return E_INVALID_DATA;
    BYTE* bytes = nullptr;
    size_t n = 0;
    const HRESULT hr = HexTextToBytes(text, &bytes, &n);
    if (FAILED(hr))
        return hr;
    if (n == 0)
        return E_INVALID_DATA;
    CountedString result = CountedStringAllocBytes(bytes, n);
    // The temporary bytes are wiped once they are copied into the counted string, whether or not
    // that allocation succeeded.
    WipeAndFree(bytes, n);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *counted = result;
    return S_OK;
}

// ===================================================================
// Base64
// ===================================================================

size_t Base64Encode(const void* bytes, size_t length, char* out) {
    // out needs EncodedLength(length) characters; no terminator is added.
    return EncodeWith(kStandardAlphabet, bytes, length, out);
}

size_t Base64UrlEncode(const void* bytes, size_t length, char* out) {
    return EncodeWith(kUrlAlphabet, bytes, length, out);
}

// Any non-digit byte, including whitespace and newlines, counts in errors; use PemBase64Decode for
// text split into lines.
size_t Base64Decode(const char* text, size_t length, BYTE* out, uint32_t* errors) {
    return DecodeWholeWith(kStandardTable, text, length, out, errors);
}

size_t Base64UrlDecode(const char* text, size_t length, BYTE* out, uint32_t* errors) {
    return DecodeWholeWith(kUrlTable, text, length, out, errors);
}

size_t PemBase64Decode(const char* text, size_t length, BYTE* out, uint32_t* errors) {
    return PemDecodeWith(kStandardTable, 1, text, length, out, errors);
}

// URL-safe PEM needs five dashes to mark an armour line, since "-" is a digit here.
size_t PemBase64UrlDecode(const char* text, size_t length, BYTE* out, uint32_t* errors) {
    return PemDecodeWith(kUrlTable, 5, text, length, out, errors);
}

// Must run before the first Update; Final also leaves the decoder in this state.
void Base64DecoderInit(Base64Decoder* decoder) {
    VQ_RUNTIME_CHECK(decoder != nullptr);
    if (decoder == nullptr)
        return;
    decoder->accumulator = 0;
    decoder->phase = 0;
    decoder->errors = 0;
}

// For streaming: call Init, then Update for each chunk, then Final once; the errors keep adding up
// across chunks.
size_t Base64DecoderUpdate(Base64Decoder* decoder, const char* text, size_t length, BYTE* out) {
    return UpdateWith(kStandardTable, decoder, text, length, out);
}

size_t Base64UrlDecoderUpdate(Base64Decoder* decoder, const char* text, size_t length, BYTE* out) {
    return UpdateWith(kUrlTable, decoder, text, length, out);
}

// The missing digits of an incomplete group count as zero bits.
size_t Base64DecoderFinal(Base64Decoder* decoder, BYTE* out) {
    // Every unfinished group, even "xx=" still waiting for its second "=", writes its whole bytes
    // and adds one error. A finished group at phase 0 writes nothing and adds no error. The
    // decoder is reset afterwards, but errors is kept.
    VQ_RUNTIME_CHECK(decoder != nullptr && out != nullptr);
    if (decoder == nullptr || out == nullptr)
        return 0;
    const uint32_t acc = decoder->accumulator;
    size_t written = 0;
    switch (decoder->phase) {
    case 0:
        return 0;
    case 1:
        // A lone digit gives its six bits in the top of one byte.
        out[written++] = static_cast<BYTE>(acc << 2);
        break;
    case 2:
    case 4:
        out[written++] = static_cast<BYTE>(acc >> 4);
        break;
    default:
        out[written++] = static_cast<BYTE>(acc >> 10);
        out[written++] = static_cast<BYTE>(acc >> 2);
        break;
    }
    ++decoder->errors;
    decoder->phase = 0;
    decoder->accumulator = 0;
    return written;
}

uint32_t Base64DecoderErrors(const Base64Decoder* decoder) {
    VQ_RUNTIME_CHECK(decoder != nullptr);
    return decoder ? decoder->errors : 0;
}

// Base64 text is ASCII, so it is widened and narrowed character by character
// in place of a trip through iconv, whose buffers could not be wiped. A
// character outside ASCII is never a digit and counts as an error.
HRESULT Base64EncodeCountedString(const WCHAR* bytes, CountedString* text) {
    VQ_RUNTIME_CHECK(text != nullptr);
    if (text == nullptr)
        return E_INVALIDARG;
    // The byte length of the counted string; zero bytes give an empty counted string of zero
    // characters.
    const size_t n = CountedStringByteLen(bytes);
    const size_t textLength = EncodedLength(n);
    CountedString result = CountedStringAllocLen(nullptr, textLength);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    if (n != 0) {
        char* narrow = static_cast<char*>(malloc(textLength + 1));
        if (narrow == nullptr) {
            CountedStringFree(result);
            return E_OUTOFMEMORY;
        }
        Base64Encode(bytes, n, narrow);
        narrow[textLength] = 0;
        for (size_t i = 0; i < textLength; ++i)
            result[i] = static_cast<unsigned char>(narrow[i]);
        WipeAndFree(narrow, textLength + 1);
    }
    *text = result;
    return S_OK;
}

HRESULT Base64DecodeCountedString(const WCHAR* text, CountedString* bytes) {
    VQ_RUNTIME_CHECK(bytes != nullptr);
    if (bytes == nullptr)
        return E_INVALIDARG;
    const size_t m = text ? wcslen(text) : 0;
    if (m == 0)
        return E_INVALID_DATA;
    const size_t capacity = DecodedCapacity(m);
    char* narrow = static_cast<char*>(malloc(m));
    BYTE* decoded = static_cast<BYTE*>(malloc(capacity));
    if (narrow == nullptr || decoded == nullptr) {
        free(narrow);
        free(decoded);
        return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < m; ++i) {
        const uint32_t c = static_cast<uint32_t>(text[i]);
        // Characters from 0x80 up become byte 0x80, which both tables mark as a non-digit.
        narrow[i] = static_cast<char>(c < 0x80 ? c : 0x80);
    }
    uint32_t errors = 0;
    const size_t n = Base64Decode(narrow, m, decoded, &errors);
    HRESULT hr = S_OK;
    // Any error fails the whole text: a stray blank, an unfinished group, or output of zero bytes
    // gives E_INVALID_DATA.
    if (n == 0 || errors != 0) {
        hr = E_INVALID_DATA;
    } else {
        CountedString result = CountedStringAllocBytes(decoded, n);
        if (result == nullptr)
            hr = E_OUTOFMEMORY;
        else
            *bytes = result;
    }
    // Both working copies are wiped on success and on failure alike.
    WipeAndFree(narrow, m);
    WipeAndFree(decoded, capacity);
    return hr;
}

// ===================================================================
// Property lists: array form
// ===================================================================

HRESULT PropListParse(const WCHAR* text, PropListItem*** items, uint32_t* count, uint32_t flags,
                      WCHAR openChar, WCHAR closeChar) {
    VQ_RUNTIME_CHECK(text != nullptr && items != nullptr && count != nullptr);
    VQ_RUNTIME_CHECK(!(flags & PROPLIST_QUOTED) || (openChar != 0 && closeChar != 0));
    VQ_RUNTIME_CHECK(openChar != L';' && openChar != L'=' && openChar != kBackslash);
    if (text == nullptr || items == nullptr || count == nullptr)
        return E_INVALIDARG;
    // On failure, items and count keep their old values.
    ListParser parser(text, flags, openChar, closeChar);
    return parser.Run(items, count);
}

const WCHAR* PropListFindValue(const WCHAR* name, PropListItem* const* items, uint32_t count) {
    VQ_RUNTIME_CHECK(name != nullptr);
    if (name == nullptr || items == nullptr)
        return nullptr;
    // Searches from the end, so the last of several items with the same name wins. Names compare
    // case-insensitively. A name-only item returns null, the same as a name not found;
    // PropListFindName tells the two apart.
    for (uint32_t i = count; i-- > 0;) {
        const PropListItem* item = items[i];
        if (item != nullptr && item->name != nullptr && wcscasecmp(item->name, name) == 0)
            return item->value;
    }
    return nullptr;
}

int PropListFindName(const WCHAR* name, PropListItem* const* items, uint32_t count) {
    VQ_RUNTIME_CHECK(name != nullptr);
    if (name == nullptr || items == nullptr)
        return 0;
    // Returns 1 for any item with the name, including one without a value.
    for (uint32_t i = 0; i < count; ++i) {
        const PropListItem* item = items[i];
        if (item != nullptr && item->name != nullptr && wcscasecmp(item->name, name) == 0)
            return 1;
    }
    return 0;
}

void PropListFreeItem(PropListItem* item) {
    if (item == nullptr)
        return;
    free(item->name);
    free(item->value);
    free(item);
}

void PropListFreeItems(PropListItem** items, uint32_t count) {
    // Null entries in the array are fine, since PropListFreeItem ignores them.
    if (items == nullptr || count == 0)
        return;
    for (uint32_t i = 0; i < count; ++i)
        PropListFreeItem(items[i]);
    free(items);
}

PropListItem** PropListCopyItems(PropListItem* const* items, uint32_t count) {
    if (items == nullptr || count == 0)
        return nullptr;
    // calloc leaves the entries not yet filled null; null source entries stay null.
    PropListItem** copy = static_cast<PropListItem**>(calloc(count, sizeof(PropListItem*)));
    if (copy == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        copy[i] = items[i] ? CopyItem(items[i]) : nullptr;
        if (items[i] != nullptr && copy[i] == nullptr) {
            PropListFreeItems(copy, i);
            return nullptr;
        }
    }
    return copy;
}

// Skips null items and items with neither name nor value, and drops the final ";": items a=1 and b
// give "a=1;b". No items give an empty string.
HRESULT PropListFormatItems(PropListItem* const* items, uint32_t count, WCHAR** text) {
    VQ_RUNTIME_CHECK(text != nullptr);
    VQ_RUNTIME_CHECK(items != nullptr || count == 0);
    if (text == nullptr)
        return E_INVALIDARG;
    TextBuilder out;
    for (uint32_t i = 0; items != nullptr && i < count; ++i) {
        const PropListItem* item = items[i];
        if (item == nullptr || (item->name == nullptr && item->value == nullptr))
            continue;
        if (!PutItem(&out, item))
            return E_OUTOFMEMORY;
    }
    if (out.EndsWith(L';'))
        out.DropLast();
    WCHAR* result = out.Detach();
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *text = result;
    return S_OK;
}

// ===================================================================
// Property lists: list record
// ===================================================================

void PropListInit(PropList* list) {
    VQ_RUNTIME_CHECK(list != nullptr);
    if (list == nullptr)
        return;
    // Does not free anything already held; use PropListClear for a list in use.
    list->items = nullptr;
    list->count = 0;
}

void PropListClear(PropList* list) {
    VQ_RUNTIME_CHECK(list != nullptr);
    if (list == nullptr)
        return;
    PropListFreeItems(list->items, list->count);
    list->items = nullptr;
    list->count = 0;
}

HRESULT PropListAdd(PropList* list, const WCHAR* name, const WCHAR* value) {
    VQ_RUNTIME_CHECK(list != nullptr && name != nullptr && value != nullptr);
    if (list == nullptr || name == nullptr || value == nullptr)
        return E_INVALIDARG;
    // Stops before count would wrap.
    if (list->count == UINT32_MAX)
        return E_OUTOFMEMORY;
    PropListItem* item = NewItem(name, wcslen(name), value, wcslen(value));
    if (item == nullptr)
        return E_OUTOFMEMORY;
    // The array grows by exactly one entry on each add.
    void* bigger = realloc(list->items, (size_t{list->count} + 1) * sizeof(PropListItem*));
    if (bigger == nullptr) {
        PropListFreeItem(item);
        return E_OUTOFMEMORY;
    }
    list->items = static_cast<PropListItem**>(bigger);
    list->items[list->count++] = item;
    return S_OK;
}

HRESULT PropListAddInt(PropList* list, const WCHAR* name, int64_t number) {
    // 24 characters hold the longest int64 text, "-9223372036854775808" (20 characters), plus the
    // terminator.
    WCHAR digits[24];
    swprintf(digits, sizeof digits / sizeof digits[0], L"%lld", static_cast<long long>(number));
    return PropListAdd(list, name, digits);
}

HRESULT PropListAddHex(PropList* list, const WCHAR* name, const void* bytes, uint32_t length) {
    VQ_RUNTIME_CHECK(list != nullptr && name != nullptr);
    WCHAR* hex = nullptr;
    HRESULT hr = FormatHexDumpCrLf(static_cast<const BYTE*>(bytes), length, 0, 0, 0, &hex);
    if (FAILED(hr))
        return hr;
    // A null dump is stored as an empty value, so the item always has a non-null value.
    hr = PropListAdd(list, name, hex ? hex : L"");
    free(hex);
    return hr;
}

HRESULT PropListFormat(const PropList* list, WCHAR** text) {
    VQ_RUNTIME_CHECK(list != nullptr && text != nullptr);
    if (list == nullptr || text == nullptr)
        return E_INVALIDARG;
    // An empty list gives E_NOT_INITIALIZED rather than an empty text.
    if (list->count == 0)
        return E_NOT_INITIALIZED;
    return PropListFormatItems(list->items, list->count, text);
}

HRESULT PropListFormatCountedString(const PropList* list, CountedString* counted) {
    VQ_RUNTIME_CHECK(counted != nullptr);
    if (counted == nullptr)
        return E_INVALIDARG;
    WCHAR* text = nullptr;
    const HRESULT hr = PropListFormat(list, &text);
    if (FAILED(hr))
        return hr;
    // The intermediate text is freed whether or not the copy succeeds.
    CountedString result = CountedStringDup(text);
    free(text);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *counted = result;
    return S_OK;
}

PropList* PropListCreate(const WCHAR* text, uint32_t flags, WCHAR openChar, WCHAR closeChar) {
    VQ_RUNTIME_CHECK(text != nullptr);
    if (text == nullptr)
        return nullptr;
    // The list and its items are freed together with PropListDestroy.
    PropList* list = static_cast<PropList*>(malloc(sizeof(PropList)));
    if (list == nullptr)
        return nullptr;
    PropListInit(list);
    if (FAILED(PropListParse(text, &list->items, &list->count, flags, openChar, closeChar))) {
        free(list);
        return nullptr;
    }
    return list;
}

void PropListDestroy(PropList* list) {
    if (list == nullptr)
        return;
    PropListClear(list);
    free(list);
}

// Hands out the list's own array and count; the list keeps ownership. On a null list the outputs
// are untouched.
void PropListGetItems(const PropList* list, PropListItem*** items, uint32_t* count) {
    if (list == nullptr)
        return;
    if (items != nullptr)
        *items = list->items;
    if (count != nullptr)
        *count = list->count;
}

const WCHAR* PropListGetValue(const PropList* list, const WCHAR* name) {
    if (list == nullptr)
        return nullptr;
    return PropListFindValue(name, list->items, list->count);
}

int PropListHasName(const PropList* list, const WCHAR* name) {
    if (list == nullptr)
        return 0;
    return PropListFindName(name, list->items, list->count);
}

int PropListGetBool(const PropList* list, const WCHAR* name) {
    const WCHAR* value = PropListGetValue(list, name);
    // True only when the value starts with Y, y or 1: "yes" gives 1, "true" and a missing or empty
    // value give 0.
    return value != nullptr && (value[0] == L'Y' || value[0] == L'y' || value[0] == L'1');
}

HRESULT PropListDup(const PropList* list, PropList** copy) {
    VQ_RUNTIME_CHECK(copy != nullptr);
    if (copy == nullptr)
        return E_INVALIDARG;
    // A null list gives a null copy and S_OK.
    if (list == nullptr) {
        *copy = nullptr;
        return S_OK;
    }
    PropList* result = static_cast<PropList*>(malloc(sizeof(PropList)));
    if (result == nullptr)
        return E_OUTOFMEMORY;
    PropListInit(result);
    if (list->count != 0) {
        // A deep copy: every name and value is duplicated, so the two lists can be freed
        // separately.
        result->items = PropListCopyItems(list->items, list->count);
        if (result->items == nullptr) {
            free(result);
            return E_OUTOFMEMORY;
        }
        result->count = list->count;
    }
    *copy = result;
    return S_OK;
}

void WideStringArraySort(WCHAR** strings, uint32_t count) {
    VQ_RUNTIME_CHECK(strings != nullptr || count == 0);
    if (strings == nullptr || count < 2)
        return;
    // Null entries sort first. Other strings are compared case-sensitively by wcscmp, which gives
    // a strict weak ordering as std::sort requires.
    std::sort(strings, strings + count, [](const WCHAR* a, const WCHAR* b) {
        if (a == nullptr || b == nullptr)
            return a == nullptr && b != nullptr;
        return wcscmp(a, b) < 0;
    });
}

// ===================================================================
// Property lists: handle
// ===================================================================

void PropListHandleInit(PropListHandle* handle) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (handle != nullptr)
        *handle = nullptr;
}

void PropListHandleFree(PropListHandle* handle) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (handle == nullptr)
        return;
    // The handle is set to null afterwards, so freeing it again does nothing.
    PropListDestroy(*handle);
    *handle = nullptr;
}

HRESULT PropListHandleParse(PropListHandle* handle, const WCHAR* text, uint32_t flags,
                            WCHAR openChar, WCHAR closeChar) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (handle == nullptr)
        return E_INVALID_DATA;
    // The old list is freed first, so after a failed parse the handle is null, not the previous
    // list.
    PropListHandleFree(handle);
    *handle = PropListCreate(text, flags, openChar, closeChar);
    return *handle != nullptr ? S_OK : E_INVALID_DATA;
}

int PropListHandleHasName(const PropListHandle* handle, const WCHAR* name) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    return handle != nullptr ? PropListHasName(*handle, name) : 0;
}

const WCHAR* PropListHandleGetValue(const PropListHandle* handle, const WCHAR* name) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    return handle != nullptr ? PropListGetValue(*handle, name) : nullptr;
}

HRESULT PropListHandleGetHex(const PropListHandle* handle, const WCHAR* name,
                             CountedString* counted) {
    VQ_RUNTIME_CHECK(handle != nullptr && name != nullptr && counted != nullptr);
    // E_NOTFOUND when no item has the name. A matching item without a value gives E_INVALID_DATA,
    // and the value is taken from the last matching item.
    if (!PropListHandleHasName(handle, name))
        return E_NOTFOUND;
    return HexTextToCountedString(PropListHandleGetValue(handle, name), counted);
}
