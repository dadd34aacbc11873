// The JSON tree: parser, printer, copies and freeing, all without recursion.
#include "net/internal/jsontree.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/status.h"

namespace vynnet {

namespace {

// 2 to the power 63, exactly representable as a double. Values at or above it, or below its
// negation, lie outside int64_t range, so JsonIntegerView saturates there and JsonFormatNumber
// skips the integer form.
constexpr double kTwoTo63 = 9223372036854775808.0;

// A growing malloc buffer; a failed growth is remembered and every later
// append is dropped, so callers test once at the end.
struct Buffer {
    // Owned block, freed by the destructor unless Detach has handed it on.
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    bool failed = false;

    ~Buffer() { free(data); }

    // Makes room for `more` bytes past length by doubling from at least 256 until the free space
    // fits. For example, capacity 256, length 250 and more 300 go 256 (6 free), then 512 (262
    // free), then 1024 (774 free), and realloc to 1024. Doubling stops and marks the buffer failed
    // once wanted passes SIZE_MAX/2. A failed realloc leaves the old block in data for the
    // destructor.
    bool Reserve(size_t more) {
        if (failed)
            return false;
        // length never exceeds capacity, so this subtraction cannot wrap.
        if (capacity - length >= more)
            return true;
        size_t wanted = capacity < 256 ? 256 : capacity;
        while (wanted - length < more) {
            if (wanted > (SIZE_MAX >> 1)) {
                failed = true;
                return false;
            }
            wanted <<= 1;
        }
        char* grown = static_cast<char*>(realloc(data, wanted));
        if (grown == nullptr) {
            failed = true;
            return false;
        }
        data = grown;
        capacity = wanted;
        return true;
    }
    void Append(const char* bytes, size_t count) {
        if (count != 0 && Reserve(count)) {
            memcpy(data + length, bytes, count);
            length += count;
        }
    }
    void Put(char c) {
        // Writes directly while room remains; only a full buffer goes through Reserve.
        if (length < capacity || Reserve(1))
            data[length++] = c;
    }
    void Repeat(char c, size_t count) {
        if (count != 0 && Reserve(count)) {
            memset(data + length, c, count);
            length += count;
        }
    }
    // The caller takes the block and frees it with free(). The fields are cleared so the
    // destructor frees nothing.
    char* Detach() {
        char* block = data;
        data = nullptr;
        length = capacity = 0;
        return block;
    }
};

// Only the four JSON whitespace bytes count.
bool IsWhite(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int HexNibble(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // Setting bit 0x20 folds ASCII 'A'-'F' onto 'a'-'f', since digits were handled above. For
    // example, 'C' (0x43) becomes 'c' (0x63), which gives 12.
    c |= 0x20;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Encodes a code point as 1 to 4 UTF-8 bytes. For example, U+20AC takes the three-byte branch:
// 0xE2, 0x82, 0xAC. Callers pass at most U+10FFFF, since paired surrogates top out there.
void PutUtf8(Buffer& out, uint32_t cp) {
    char bytes[4];
    size_t n;
    if (cp < 0x80) {
        bytes[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
        bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.Append(bytes, n);
}

// The length of the well-formed UTF-8 sequence at p (shortest form, no
// surrogates, at most U+10FFFF), or 0.
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    size_t n;
    uint32_t cp;
    // Also rejects ASCII bytes, which callers never pass here, and the 0xC0/0xC1 leads, whose
    // two-byte forms would be below 0x80.
    if (c < 0xC2)
        return 0; // continuation byte or overlong two-byte lead
    if (c < 0xE0) {
        n = 2;
        cp = c & 0x1F;
    } else if (c < 0xF0) {
        n = 3;
        cp = c & 0x0F;
    } else if (c < 0xF5) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - p) < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // For example, E0 80 80 decodes to 0 (overlong), ED A0 80 decodes to 0xD800 (a surrogate), and
    // F4 90 80 80 decodes to 0x110000 (too large). All three give 0.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

// The four hex digits at p as a value, or -1.
int32_t ReadHex4(const unsigned char* p, const unsigned char* end) {
    // A valid result lies in 0..0xFFFF, so -1 cannot be confused with a value.
    if (end - p < 4)
        return -1;
    int32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const int nibble = HexNibble(p[i]);
        if (nibble < 0)
            return -1;
        value = (value << 4) | nibble;
    }
    return value;
}

// Builds the tree in one pass over the text. Instead of recursing, it keeps current_ at the
// innermost open container and links each new node there at once. The parse ends when current_ is
// back to null.
class Parser {
public:
    Parser(const char* text, size_t length)
        : p_(reinterpret_cast<const unsigned char*>(text)),
          end_(reinterpret_cast<const unsigned char*>(text) + length) {}

    // On failure the partial tree is freed from root_, since every node is linked under it as soon
    // as it is made; *out is then left as the caller set it.
    HRESULT Run(JsonNode** out) {
        const HRESULT hr = Parse();
        if (FAILED(hr)) {
            JsonFreeTree(root_);
            return hr;
        }
        *out = root_;
        return S_OK;
    }

private:
    // Layout of the loop: `current` is the innermost open array or object;
    // after each complete value the loop reads a separator or a closing
    // bracket, and a member's name is read before its value.
    HRESULT Parse() {
        SkipWhite();
        bool haveName = false;
        for (;;) {
            // A value, named by name_ when haveName.
            if (p_ >= end_)
                return E_INVALID_DATA;
            bool opened = false;
            HRESULT hr = Value(haveName, opened);
            if (hr != S_OK)
                return hr;
            if (opened)
                continue; // the first member of a new array or object is next
            // After a value: close brackets and read a separator.
            for (;;) {
                // A null current_ means the value just finished was the root, or it closed the
                // root.
                if (current_ == nullptr)
                    return S_OK;
                SkipWhite();
                if (p_ >= end_)
                    return E_INVALID_DATA;
                const unsigned char c = *p_++;
                if (c == ',') {
                    SkipWhite();
                    break;
                }
                // A closer must match the innermost container. It pops to the parent, and the loop
                // goes on because the parent may close next. For example, with "[[1]]" after 1,
                // the first ']' closes the inner array and the second closes the outer one;
                // current_ is then null and the parse succeeds.
                if ((c == ']' && current_->kind == JsonKind::Array) ||
                    (c == '}' && current_->kind == JsonKind::Object)) {
                    current_ = current_->parent;
                    --depth_;
                    continue;
                }
                return E_INVALID_DATA;
            }
            // After a comma, an object needs a member name before its next value, while an array
            // goes straight to the value.
            haveName = current_->kind == JsonKind::Object;
            if (haveName && (hr = MemberName()) != S_OK)
                return hr;
        }
    }

    // Reads one value at p_. A non-empty container is left open with `opened`
    // set: its first member is the next value of the loop, named when the
    // container is an object.
    HRESULT Value(bool& haveName, bool& opened) {
        // These point into name_. JsonNewNode copies them, so name_ may be overwritten by the next
        // MemberName.
        const char* name = haveName ? name_.data : nullptr;
        const size_t nameLength = haveName ? name_.length : 0;
        const unsigned char c = *p_;
        JsonNode* node = nullptr;
        switch (c) {
        case '{':
        case '[': {
            // The limit is checked before opening, so depth_ never exceeds kJsonNestingLimit.
            if (depth_ >= kJsonNestingLimit)
                return E_INVALID_DATA;
            ++p_;
            node = JsonNewNode(c == '{' ? JsonKind::Object : JsonKind::Array, name, nameLength,
                               nullptr, 0);
            if (node == nullptr)
                return E_OUTOFMEMORY;
            // Linking before current_ moves makes the container a child of the enclosing one, or
            // the root.
            Link(node);
            current_ = node;
            ++depth_;
            SkipWhite();
            // An empty container closes at once and is not reported as opened. The caller's
            // closing loop then runs with current_ back at the parent.
            if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
                ++p_;
                current_ = node->parent;
                --depth_;
                return S_OK; // empty: the caller reads what follows it
            }
            // The first member's name is read here, so the next loop turn creates that member with
            // haveName set.
            if (c == '{') {
                const HRESULT hr = MemberName();
                if (hr != S_OK)
                    return hr;
                haveName = true;
            } else {
                haveName = false;
            }
            opened = true;
            return S_OK;
        }
        case '"': {
            ++p_;
            // The scratch buffer keeps its capacity; only its length is reset.
            text_.length = 0;
            const HRESULT hr = String(text_);
            if (hr != S_OK)
                return hr;
            node = JsonNewNode(JsonKind::String, name, nameLength,
                               text_.data != nullptr ? text_.data : "", text_.length);
            break;
        }
        case 't':
            if (!Literal("true"))
                return E_INVALID_DATA;
            node = JsonNewNode(JsonKind::True, name, nameLength, nullptr, 0);
            // True nodes carry integer 1; False keeps 0 from the zeroing in JsonNewNode.
            if (node != nullptr)
                node->integer = 1;
            break;
        case 'f':
            if (!Literal("false"))
                return E_INVALID_DATA;
            node = JsonNewNode(JsonKind::False, name, nameLength, nullptr, 0);
            break;
        case 'n':
            if (!Literal("null"))
                return E_INVALID_DATA;
            node = JsonNewNode(JsonKind::Null, name, nameLength, nullptr, 0);
            break;
        // Any other byte goes to Number, which rejects anything that does not start with '-' or a
        // digit.
        default: {
            double value;
            const HRESULT hr = Number(&value);
            if (hr != S_OK)
                return hr;
            node = JsonNewNumber(name, nameLength, value);
            break;
        }
        }
        if (node == nullptr)
            return E_OUTOFMEMORY;
        Link(node);
        return S_OK;
    }

    // The first node made becomes the root; later nodes append in text order.
    void Link(JsonNode* node) {
        if (current_ == nullptr)
            root_ = node;
        else
            JsonAppendChild(current_, node);
    }

    // A member's name and its colon, leaving p_ at the value.
    HRESULT MemberName() {
        if (p_ >= end_ || *p_ != '"')
            return E_INVALID_DATA;
        ++p_;
        name_.length = 0;
        HRESULT hr = String(name_);
        if (hr != S_OK)
            return hr;
        // The terminator is written and then dropped from length. For "ab", data holds "ab\0" and
        // length is 2. The failed test must come before the decrement, because a failed Put added
        // nothing.
        name_.Put('\0'); // names are handed on NUL-terminated
        if (name_.failed)
            return E_OUTOFMEMORY;
        --name_.length;
        SkipWhite();
        if (p_ >= end_ || *p_ != ':')
            return E_INVALID_DATA;
        ++p_;
        SkipWhite();
        return S_OK;
    }

    // The body of a string after its opening quote, decoded into out.
    HRESULT String(Buffer& out) {
        for (;;) {
            const unsigned char* run = p_;
            // Copies each run of printable ASCII in one Append. The run stops at the end, a quote,
            // a backslash, a control byte or any byte at or above 0x80.
            while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\')
                ++p_;
            out.Append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
            if (p_ >= end_)
                return E_INVALID_DATA;
            const unsigned char c = *p_;
            if (c == '"') {
                ++p_;
                // Appends before this may have failed silently; the failure is reported once,
                // here.
                return out.failed ? E_OUTOFMEMORY : S_OK;
            }
            if (c < 0x20)
                return E_INVALID_DATA; // control characters must be escaped
            // Non-ASCII bytes must form one well-formed UTF-8 sequence, which is copied as is.
            if (c >= 0x80) {
                const size_t n = Utf8SequenceLength(p_, end_);
                if (n == 0)
                    return E_INVALID_DATA;
                out.Append(reinterpret_cast<const char*>(p_), n);
                p_ += n;
                continue;
            }
            // A backslash.
            if (end_ - p_ < 2)
                return E_INVALID_DATA;
            const unsigned char e = p_[1];
            p_ += 2;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out.Put(static_cast<char>(e));
                break;
            case 'b':
                out.Put('\b');
                break;
            case 'f':
                out.Put('\f');
                break;
            case 'n':
                out.Put('\n');
                break;
            case 'r':
                out.Put('\r');
                break;
            case 't':
                out.Put('\t');
                break;
            case 'u': {
                int32_t unit = ReadHex4(p_, end_);
                if (unit < 0)
                    return E_INVALID_DATA;
                p_ += 4;
                uint32_t cp = static_cast<uint32_t>(unit);
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return E_INVALID_DATA; // a low surrogate alone
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u')
                        return E_INVALID_DATA;
                    const int32_t low = ReadHex4(p_ + 2, end_);
                    if (low < 0xDC00 || low > 0xDFFF)
                        return E_INVALID_DATA;
                    p_ += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
                }
                PutUtf8(out, cp);
                break;
            }
            default:
                return E_INVALID_DATA;
            }
        }
    }

    bool Literal(const char* word) {
        const size_t n = strlen(word);
        if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, word, n) != 0)
            return false;
        p_ += n;
        return true;
    }

    // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
    HRESULT Number(double* value) {
        // Checks the JSON number grammar by hand, so only a span matching it reaches from_chars.
        // from_chars then converts exactly that span.
        const unsigned char* start = p_;
        if (p_ < end_ && *p_ == '-')
            ++p_;
        if (p_ >= end_ || *p_ < '0' || *p_ > '9')
            return E_INVALID_DATA;
        // A leading zero ends the integer part: in "012" only "0" is consumed.
        if (*p_ == '0')
            ++p_;
        else
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ >= end_ || *p_ < '0' || *p_ > '9')
                return E_INVALID_DATA;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        }
        // Records the exponent's sign so that an out-of-range result can be told apart. For
        // example, "1e400" becomes +HUGE_VAL and "-1e-400" becomes -0.0.
        bool negativeExponent = false;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
                negativeExponent = *p_++ == '-';
            if (p_ >= end_ || *p_ < '0' || *p_ > '9')
                return E_INVALID_DATA;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        }
        const char* first = reinterpret_cast<const char*>(start);
        const char* last = reinterpret_cast<const char*>(p_);
        const auto result = std::from_chars(first, last, *value);
        if (result.ec == std::errc::result_out_of_range) {
            // What strtod gives: an infinity for overflow, zero for underflow.
            const bool negative = *start == '-';
            *value = negativeExponent ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
        } else if (result.ec != std::errc() || result.ptr != last) {
            return E_INVALID_DATA;
        }
        return S_OK;
    }

    void SkipWhite() {
        while (p_ < end_ && IsWhite(*p_))
            ++p_;
    }

    // The read cursor and one past the last byte, which is the first NUL or the given length.
    const unsigned char* p_;
    const unsigned char* end_;
    // root_ is the first node made; current_ is the innermost open container, or null at the top
    // level.
    JsonNode* root_ = nullptr;
    JsonNode* current_ = nullptr;
    // Counts the open containers that are checked against kJsonNestingLimit.
    uint32_t depth_ = 0;
    // name_ holds the latest member name, and text_ is scratch for string values. Both are reused
    // across the whole parse.
    Buffer name_;
    Buffer text_;
};

void PutEscapedString(Buffer& out, const char* text, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    out.Put('"');
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    while (p < end) {
        const unsigned char* run = p;
        while (p < end && *p >= 0x20 && *p != '"' && *p != '\\')
            ++p;
        out.Append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (p >= end)
            break;
        // Only '"', '\\' or a control byte below 0x20 reach here.
        const unsigned char c = *p++;
        char escape[6] = {'\\', 0, 0, 0, 0, 0};
        size_t n = 2;
        switch (c) {
        case '"':
            escape[1] = '"';
            break;
        case '\\':
            escape[1] = '\\';
            break;
        case '\b':
            escape[1] = 'b';
            break;
        case '\f':
            escape[1] = 'f';
            break;
        case '\n':
            escape[1] = 'n';
            break;
        case '\r':
            escape[1] = 'r';
            break;
        case '\t':
            escape[1] = 't';
            break;
        default:
            escape[1] = 'u';
            escape[2] = '0';
            escape[3] = '0';
            escape[4] = kHex[c >> 4];
            escape[5] = kHex[c & 15];
            n = 6;
            break;
        }
        out.Append(escape, n);
    }
    out.Put('"');
}

// Writes a node as a single token. Containers reaching here are printed empty, and Null and any
// other kind print as null.
void PutScalar(Buffer& out, const JsonNode* node) {
    switch (node->kind) {
    case JsonKind::False:
        out.Append("false", 5);
        break;
    case JsonKind::True:
        out.Append("true", 4);
        break;
    case JsonKind::Number: {
        // 80 bytes is the size JsonFormatNumber assumes for its buffer.
        char digits[80];
        out.Append(digits, JsonFormatNumber(node->number, node->integer, digits));
        break;
    }
    case JsonKind::String:
        PutEscapedString(out, node->text, node->textLength);
        break;
    case JsonKind::Array:
        out.Append("[]", 2);
        break;
    case JsonKind::Object:
        out.Append("{}", 2);
        break;
    default:
        out.Append("null", 4);
        break;
    }
}

} // namespace

// Truncates toward zero and saturates, with NaN giving 0. For example, -3.7 gives -3 and 1e19
// gives INT64_MAX. The cast is reached only in range, where it is defined.
int64_t JsonIntegerView(double value) {
    if (std::isnan(value))
        return 0;
    if (value >= kTwoTo63)
        return std::numeric_limits<int64_t>::max();
    if (value < -kTwoTo63)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// Makes one malloc block holding the node, then the name, then the text, each NUL-terminated, so a
// single free releases all three. A null name or text takes no bytes and leaves its fields zero.
// For example, name "id" and text "x" need sizeof(JsonNode) + 3 + 2 bytes.
JsonNode* JsonNewNode(JsonKind kind, const char* name, size_t nameLength, const char* text,
                      size_t textLength) {
    // Keeps both lengths storable in the node's uint32_t length fields.
    if (nameLength > UINT32_MAX - 2 || textLength > UINT32_MAX - 2)
        return nullptr;
    const size_t nameBytes = name != nullptr ? nameLength + 1 : 0;
    const size_t textBytes = text != nullptr ? textLength + 1 : 0;
    char* block = static_cast<char*>(malloc(sizeof(JsonNode) + nameBytes + textBytes));
    if (block == nullptr)
        return nullptr;
    JsonNode* node = reinterpret_cast<JsonNode*>(block);
    // Zeroes the links, child count and number fields, so callers set only what differs.
    memset(node, 0, sizeof *node);
    node->kind = kind;
    char* strings = block + sizeof(JsonNode);
    if (name != nullptr) {
        memcpy(strings, name, nameLength);
        strings[nameLength] = '\0';
        node->name = strings;
        node->nameLength = static_cast<uint32_t>(nameLength);
        strings += nameBytes;
    }
    if (text != nullptr) {
        memcpy(strings, text, textLength);
        strings[textLength] = '\0';
        node->text = strings;
        node->textLength = static_cast<uint32_t>(textLength);
    }
    return node;
}

// Stores the double and its saturated integer view; for example, 2.5 stores integer 2.
JsonNode* JsonNewNumber(const char* name, size_t nameLength, double value) {
    JsonNode* node = JsonNewNode(JsonKind::Number, name, nameLength, nullptr, 0);
    if (node != nullptr) {
        node->number = value;
        node->integer = JsonIntegerView(value);
    }
    return node;
}

// Appends in constant time through lastChild. The child's parent and next links are overwritten,
// so it must not sit in another sibling list.
void JsonAppendChild(JsonNode* parent, JsonNode* child) {
    child->parent = parent;
    child->next = nullptr;
    if (parent->lastChild != nullptr)
        parent->lastChild->next = child;
    else
        parent->firstChild = child;
    parent->lastChild = child;
    ++parent->childCount;
}

// Frees root and all its descendants. Clearing root->next keeps root's own siblings out of the
// list.
void JsonFreeTree(JsonNode* root) {
    if (root == nullptr)
        return;
    // Every node's children are spliced onto the end of one list, which is
    // walked once: no stack, whatever the depth.
    root->next = nullptr;
    // tail is always the list's last node, whose next is null. For example, take root A with
    // children B and C, and B's child D. At A, the list becomes A B C; at B, D is added after C.
    // The nodes are then freed in the order A, B, C, D.
    JsonNode* tail = root;
    for (JsonNode* node = root; node != nullptr;) {
        if (node->firstChild != nullptr) {
            tail->next = node->firstChild;
            tail = node->lastChild;
        }
        JsonNode* next = node->next;
        free(node);
        node = next;
    }
}

// Copies node and its subtree; the top copy takes the given name instead of node's. The walk goes
// down to a first child, or else climbs until a node has a next sibling. `to` is kept as the copy
// of from's parent, so each twin appends where it belongs. node's siblings are never visited. On
// allocation failure the partial copy is freed and null is returned.
JsonNode* JsonCopyTree(const JsonNode* node, const char* name, size_t nameLength) {
    JsonNode* copy = JsonNewNode(node->kind, name, nameLength, node->text, node->textLength);
    if (copy == nullptr)
        return nullptr;
    copy->number = node->number;
    copy->integer = node->integer;
    // Pre-order walk of the source with its twin in the copy.
    const JsonNode* from = node;
    JsonNode* to = copy;
    for (;;) {
        if (from->firstChild != nullptr) {
            from = from->firstChild;
        } else {
            while (from != node && from->next == nullptr) {
                from = from->parent;
                to = to->parent;
            }
            if (from == node)
                return copy;
            from = from->next;
            to = to->parent;
        }
        JsonNode* twin =
            JsonNewNode(from->kind, from->name, from->nameLength, from->text, from->textLength);
        if (twin == nullptr) {
            JsonFreeTree(copy);
            return nullptr;
        }
        twin->number = from->number;
        twin->integer = from->integer;
        JsonAppendChild(to, twin);
        to = twin;
    }
}

// *root is nulled first so that it is null on every failure. A NUL within length ends the text
// there.
HRESULT JsonParse(const char* text, size_t length, JsonNode** root) {
    *root = nullptr;
    const void* nul = memchr(text, '\0', length);
    if (nul != nullptr)
        length = static_cast<size_t>(static_cast<const char*>(nul) - text);
    return Parser(text, length).Run(root);
}

// Writes at most 80 bytes with no terminator and returns the count. Zero (also -0.0) gives "0",
// and NaN or infinity gives "null". If the in-range integer view matches, integer digits are
// written, so 42.0 gives "42". Other whole values below 1e60 print with no decimals, so 1e20 gives
// 21 digits. Values from 1e-6 to 1e9 get six decimals, so 2.5 gives "2.500000". Anything else is
// scientific, so 1e-7 gives "1.000000e-07".
size_t JsonFormatNumber(double value, int64_t integer, char* buffer) {
    char* const end = buffer + 80;
    if (value == 0.0) {
        buffer[0] = '0';
        return 1;
    }
    if (!std::isfinite(value)) {
        memcpy(buffer, "null", 4);
        return 4;
    }
    std::to_chars_result result;
    const double magnitude = std::fabs(value);
    // The range test excludes saturated views. For example, 1e19 carries INT64_MAX, fails here and
    // prints through the fixed branch.
    if (value >= -kTwoTo63 && value < kTwoTo63 &&
        std::fabs(static_cast<double>(integer) - value) <= 0x1p-52) {
        result = std::to_chars(buffer, end, static_cast<long long>(integer));
    } else if (magnitude < 1e60 && value == std::trunc(value)) {
        result = std::to_chars(buffer, end, value, std::chars_format::fixed, 0);
    } else if (magnitude >= 1e-6 && magnitude <= 1e9) {
        result = std::to_chars(buffer, end, value, std::chars_format::fixed, 6);
    } else {
        result = std::to_chars(buffer, end, value, std::chars_format::scientific, 6);
    }
    return static_cast<size_t>(result.ptr - buffer);
}

// Prints node and its subtree into a malloc string that the caller frees; length excludes the NUL.
// The walk is iterative pre-order: it descends into non-empty containers and then climbs, writing
// separators and closers. In formatted mode each object member gets its own line, indented by
// `depth` tabs. For example, {"a":[1,2]} prints as "{\n\t\"a\":\t[1, 2]\n}".
HRESULT JsonPrint(const JsonNode* node, bool formatted, char** text, size_t* length) {
    Buffer out;
    // Arrays and objects open around the current node: the indentation of an
    // object's members (arrays themselves stay on one line).
    size_t depth = 0;
    const JsonNode* at = node;
    for (;;) {
        // Write the member name of `at`, then open it or write it whole.
        if (at != node && at->parent->kind == JsonKind::Object) {
            if (formatted)
                out.Repeat('\t', depth);
            PutEscapedString(out, at->name != nullptr ? at->name : "", at->nameLength);
            out.Put(':');
            if (formatted)
                out.Put('\t');
        }
        const bool object = at->kind == JsonKind::Object;
        if ((object || at->kind == JsonKind::Array) && at->firstChild != nullptr) {
            out.Put(object ? '{' : '[');
            ++depth;
            if (object && formatted)
                out.Put('\n');
            at = at->firstChild;
            continue;
        }
        // A formatted empty object prints as "{\n", tabs for the current depth, then "}". Empty
        // arrays, and empty objects in unformatted mode, print through PutScalar as "[]" or "{}".
        if (object && formatted) {
            out.Append("{\n", 2);
            out.Repeat('\t', depth);
            out.Put('}');
        } else {
            PutScalar(out, at);
        }
        // Stops a long print early once growth has failed.
        if (out.failed)
            return E_OUTOFMEMORY;
        // Climb: a separator before the next sibling, or close the parent.
        for (;;) {
            // Reaching the starting node ends the walk, so its siblings and parent are never
            // printed.
            if (at == node)
                goto done;
            const bool inObject = at->parent->kind == JsonKind::Object;
            if (at->next != nullptr) {
                out.Put(',');
                if (formatted)
                    out.Put(inObject ? '\n' : ' ');
                at = at->next;
                break;
            }
            if (formatted && inObject)
                out.Put('\n');
            at = at->parent;
            --depth;
            if (inObject) {
                if (formatted)
                    out.Repeat('\t', depth);
                out.Put('}');
            } else {
                out.Put(']');
            }
        }
    }
done:
    out.Put('\0');
    if (out.failed)
        return E_OUTOFMEMORY;
    // The text, without its NUL, must stay below UINT32_MAX bytes.
    if (out.length - 1 > UINT32_MAX - 1)
        return E_INVALID_DATA;
    if (length != nullptr)
        *length = out.length - 1;
    *text = out.Detach();
    return S_OK;
}

} // namespace vynnet
