// Password-quality rules: the record read from the settings, the two ratings,
// the two rule texts and the two generators.
//
// The ratings run on every keystroke of a password field: they work in place
// on the caller's characters, in fixed-point integers (one floating
// comparison in the policy rule) and allocate nothing.
#include "personal/PasswordRules.h"

#include <cstring>
#include <new>

#include "config/settings.h"
#include "container/kfsuser.h"
#include "crypto/memory.h"
#include "crypto/random.h"
#include "personal/internal/passwordrules.h"
#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/status.h"
#include "runtime/textformats.h"

// Ninety-five entries: 26 lower-case letters, 26 upper-case letters, the 33 printable ASCII
// characters that are neither letters nor digits (space included), then the ten digits. The policy
// generator copies this table and draws each class from its own slice of the copy.
const WCHAR PasswordAlphabet[kPasswordAlphabetSize] = {
    L'a', L'b', L'c', L'd',  L'e', L'f', L'g',  L'h', L'i', L'j', L'k', L'l', L'm', L'n',
    L'o', L'p', L'q', L'r',  L's', L't', L'u',  L'v', L'w', L'x', L'y', L'z', L'A', L'B',
    L'C', L'D', L'E', L'F',  L'G', L'H', L'I',  L'J', L'K', L'L', L'M', L'N', L'O', L'P',
    L'Q', L'R', L'S', L'T',  L'U', L'V', L'W',  L'X', L'Y', L'Z', L' ', L'!', L'"', L'#',
    L'$', L'%', L'&', L'\'', L'(', L')', L'*',  L'+', L',', L'-', L'.', L'/', L':', L';',
    L'<', L'=', L'>', L'?',  L'@', L'[', L'\\', L']', L'^', L'_', L'`', L'{', L'|', L'}',
    L'~', L'0', L'1', L'2',  L'3', L'4', L'5',  L'6', L'7', L'8', L'9',
};

namespace {

// Record elements: 0 the rule kind, then the settings base + 0 .. base + 10.
enum : uint32_t {
    // A nonzero kind selects the policy rule and generator, zero the entropy rule and generator.
    // The quality element is a score to reach for the policy rule and a number of whole bits for
    // the entropy rule. Each malus sits directly after its target, which PasswordPolicyScore
    // relies on with target[k] + 1.
    kKind = 0,
    kMinimalQuality = 1,
    kLengthTarget = 2,
    kLengthMalus = 3,
    kLowerTarget = 4,
    kLowerMalus = 5,
    kUpperTarget = 6,
    kUpperMalus = 7,
    kSymbolTarget = 8,
    kSymbolMalus = 9,
    kDigitTarget = 10,
    kDigitMalus = 11,
};

// Indices into PasswordCounts::perClass, as PasswordCharClass returns them; the kFull table in
// PasswordBitsPerChar follows this order.
enum : uint32_t {
    kClassLower = 0,
    kClassUpper = 1,
    kClassDigit = 2,
    kClassHigh = 3,
    kClassOther = 4
};

// Characters at positions before `end` equal to password[end], counted up to
// `cap`: the rules only need to know "at least cap".
uint32_t EarlierCopies(const WCHAR* password, uint32_t end, uint32_t cap) {
    // Scans from the start, so every earlier copy is counted up to the cap. With cap 1 it only
    // asks whether the character occurred before.
    const WCHAR c = password[end];
    uint32_t copies = 0;
    for (uint32_t j = 0; j < end; ++j)
        if (password[j] == c && ++copies == cap)
            break;
    return copies;
}

} // namespace

uint32_t PasswordCharClass(WCHAR c) {
    const uint32_t code = static_cast<uint32_t>(c);
    // Only ASCII letters and digits have classes of their own. Every code unit of 128 or above is
    // high; the rest of ASCII, space and control characters included, is other.
    if (code >= 'a' && code <= 'z')
        return kClassLower;
    if (code >= 'A' && code <= 'Z')
        return kClassUpper;
    if (code >= '0' && code <= '9')
        return kClassDigit;
    return code >= 128 ? kClassHigh : kClassOther;
}

// Each character counts once, at its first occurrence, so distinct is the number of different code
// units and perClass splits them by class. The scan is quadratic in length and allocates nothing.
// Example: "aAa1" gives distinct 3, with one lower, one upper and one digit.
void CountDistinctCharacters(const WCHAR* password, uint32_t length, PasswordCounts* counts) {
    memset(counts, 0, sizeof *counts);
    for (uint32_t i = 0; i < length; ++i) {
        if (EarlierCopies(password, i, 1) != 0)
            continue;
        ++counts->distinct;
        ++counts->perClass[PasswordCharClass(password[i])];
    }
}

// ===================================================================
// Policy rule
// ===================================================================

uint32_t PasswordPolicyScore(const WCHAR* password, uint32_t length,
                             const PasswordPolicyRecord* record) {
    // An empty password scores 0, which RatePasswordByPolicy rates 1 for any quality above 0.
    if (length == 0)
        return 0;
    PasswordCounts counts;
    CountDistinctCharacters(password, length, &counts);
    const uint32_t* v = record->values;
    uint32_t score = 100;
    // The length target is met by distinct characters, not by length: "aaaaaaaa" has one. Example:
    // target 8, malus 5 and 3 distinct characters cost 25, leaving 75.
    if (counts.distinct < v[kLengthTarget]) {
        const uint32_t malus = (v[kLengthTarget] - counts.distinct) * v[kLengthMalus];
        score -= malus < 100 ? malus : 100;
    }
    // Lower, upper, symbols (classes 3 and 4 together), digits, in this order.
    const uint32_t have[4] = {counts.perClass[kClassLower], counts.perClass[kClassUpper],
                              counts.perClass[kClassHigh] + counts.perClass[kClassOther],
                              counts.perClass[kClassDigit]};
    const uint32_t target[4] = {kLowerTarget, kUpperTarget, kSymbolTarget, kDigitTarget};
    // Each class malus is clipped to what is left, so the score never wraps below 0, and the loop
    // stops once the score reaches 0. Example: score 75, upper target 1 with malus 10 and no upper
    // case gives 65.
    for (int k = 0; k < 4 && score != 0; ++k) {
        if (have[k] >= v[target[k]])
            continue;
        const uint32_t malus = (v[target[k]] - have[k]) * v[target[k] + 1];
        score -= malus < score ? malus : score;
    }
    return score;
}

uint32_t RatePasswordByPolicy(const WCHAR* password, uint32_t length,
                              const PasswordPolicyRecord* record) {
    const uint32_t score = PasswordPolicyScore(password, length, record);
    const uint32_t quality = record->values[kMinimalQuality];
    // Example with quality 80: scores below 60 rate 1, 60 to 79 rate 2, and 80 or more rate 3.
    // Quality 0 rates every password 3.
    if (static_cast<double>(score) < 0.75 * static_cast<double>(quality))
        return 1;
    return score >= quality ? 3 : 2;
}

// ===================================================================
// Entropy rule
// ===================================================================

uint32_t PasswordBitsPerChar(const PasswordCounts& counts) {
    // Per class: the full alphabet once enough distinct characters show it is
    // in use, else about five per character.
    struct Full {
        // threshold is the number of distinct characters of the class needed before the whole
        // class alphabet is credited; value is that alphabet size in 16.16 fixed point.
        uint32_t threshold, value;
    };
    static const Full kFull[5] = {
        {6, 26u << 16}, // lower case
        {6, 26u << 16}, // upper case
        {2, 10u << 16}, // digits
        {4, 20u << 16}, // non-ASCII
        {7, 34u << 16}, // other ASCII
    };
    uint32_t alphabet = 0;
    for (int k = 0; k < 5; ++k) {
        const uint32_t n = counts.perClass[k];
        // Below the threshold, each distinct character adds 2^32 / 13107, about 5 x 2^16. Example:
        // two distinct digits reach threshold 2 and add 10, and two lower-case letters add about
        // 10. The sum stays under 117 x 2^16.
        alphabet += n >= kFull[k].threshold
                        ? kFull[k].value
                        : static_cast<uint32_t>((static_cast<uint64_t>(n) << 32) / 13107);
    }
    return alphabet;
}

// Returns log2 of a 16.16 alphabet size, rounded down to a quarter bit, as 16.16. Squaring twice
// makes y = A^4 x 2^32, so floor(log2 y) - 32 is floor(4 log2 A), and 16384 is a quarter of 2^16.
// Example: A = 26 gives 4 log2 26 ≈ 18.8, so 18 x 16384 is 4.5 bits.
uint32_t FixedLog2(uint32_t alphabet) {
    const uint64_t x = (static_cast<uint64_t>(alphabet) * alphabet) >> 16;
    const uint64_t y = x * x;
    if (y == 0)
        return 0;
    const int bits = 63 - __builtin_clzll(y); // floor(log2 y)
    // Alphabets of 1 or less give 0 bits.
    return bits > 32 ? static_cast<uint32_t>(bits - 32) * 16384u : 0;
}

// Sums the per-character bits in 16.16, each scaled by a weight in percent. The first character
// counts fully. Each later one loses 20 for every earlier copy (counted up to five), and 20 more
// when its class equals the previous character's. Example: "aab" has weights 100, 60 and 80.
uint64_t PasswordEntropySum(const WCHAR* password, uint32_t length, uint32_t bitsPerChar) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t weight = 100;
        if (i != 0) {
            // Five earlier copies already cost the whole weight.
            uint32_t penalty = 20 * EarlierCopies(password, i, 5);
            if (PasswordCharClass(password[i]) == PasswordCharClass(password[i - 1]))
                penalty += 20;
            // Only five earlier copies plus a repeated class exceed 100. A penalty of exactly 100
            // still passes and adds a weight of 0.
            if (penalty > 100)
                continue;
            weight = 100 - penalty;
        }
        // FixedLog2 stays below 2^19 for the alphabets PasswordBitsPerChar returns, so 100 times
        // it fits in 32 bits.
        const uint32_t product = weight * bitsPerChar; // W x 2^16 x B / 2^16
        sum += product / 100;
    }
    return sum;
}

uint32_t RatePasswordByEntropy(const WCHAR* password, uint32_t length,
                               const PasswordPolicyRecord* record) {
    // Unlike the policy rule, an empty password is rated 1 whatever quality is required.
    if (length == 0)
        return 1;
    PasswordCounts counts;
    CountDistinctCharacters(password, length, &counts);
    const uint32_t bits = FixedLog2(PasswordBitsPerChar(counts));
    const uint64_t sum = PasswordEntropySum(password, length, bits);
    const uint64_t needed = record->values[kMinimalQuality];
    uint32_t level;
    // sum >> 16 is the entropy in whole bits. The full rating needs the required bits, and rating
    // 2 needs half of them. Example: with 60 required, 60 bits or more rate 3, 30 to 59 rate 2,
    // and fewer rate 1.
    if ((sum >> 16) >= needed)
        level = 3;
    else if (((2 * sum) >> 16) >= needed)
        level = 2;
    else
        return 1;
    // Diversity: the mean weight (a 16.16 fraction of 1.0) against (K - 1) / 3.
    // The products are 64-bit: a 32-bit n x B wraps for long pasted texts (and
    // reaches 0 for 2^18 characters).
    const uint64_t full = static_cast<uint64_t>(length) * bits;
    const unsigned __int128 mean =
        full == 0 ? 0 : (static_cast<unsigned __int128>(sum) << 16) / full;
    // least is (K - 1) / 3 in 16.16, with K the length-target element. For K of 0 or 1 it is not
    // positive, so no diversity check is made. A mean below least lowers 3 to 2 or 2 to 1. It
    // never goes below 1, because level 1 has already returned.
    const int64_t least = (static_cast<int64_t>(record->values[kLengthTarget]) - 1) * 65536 / 3;
    if (least > 0 && mean < static_cast<unsigned __int128>(least))
        --level;
    return level;
}

// ===================================================================
// The face
// ===================================================================

BOOL IsPasswordPolicyActive(uint32_t reserved) {
    // Always TRUE once the reserved check passes.
    VQ_RUNTIME_CHECK(reserved == 0);
    return TRUE;
}

PasswordPolicyRecord* ReadPasswordPolicy(uint32_t base, uint32_t reserved) {
    VQ_RUNTIME_CHECK(reserved == 0);
    // The caller gets a pointer to the record inside this object. FreePasswordPolicy recovers the
    // whole object from that pointer, so only FreePasswordPolicy may release it. The result is
    // nullptr when allocation fails.
    KfsPasswordPolicy* policy = new (std::nothrow) KfsPasswordPolicy;
    if (policy == nullptr)
        return nullptr;
    // Kind 1, so every record read here takes the policy rule and the policy generator.
    policy->record.values[kKind] = 1;
    for (uint32_t i = 0; i < 11; ++i)
        policy->record.values[1 + i] = GetPolicyDword(base + i);
    return &policy->record;
}

void FreePasswordPolicy(PasswordPolicyRecord* record) {
    // Every record is the one member of a KfsPasswordPolicy (ReadPasswordPolicy).
    delete reinterpret_cast<KfsPasswordPolicy*>(record);
}

HRESULT RatePasswordStrength(const WCHAR* password, uint32_t length,
                             const PasswordPolicyRecord* record, uint32_t* level) {
    // A null password is accepted only with length 0, which both rules rate without reading it.
    if (record == nullptr || level == nullptr || (password == nullptr && length != 0))
        return E_INVALIDARG;
    *level = record->values[kKind] != 0 ? RatePasswordByPolicy(password, length, record)
                                        : RatePasswordByEntropy(password, length, record);
    return S_OK;
}

// Returns 1 for equal texts, 2 when a is a proper prefix of b, and 3 when b is a proper prefix of
// a. It returns 0 when the common part differs, or when a is null or empty. Example: "ab" against
// "abc" gives 2; "ab" against "ax" gives 0.
int CompareCountedWide(const WCHAR* a, uint32_t lengthA, const WCHAR* b, uint32_t lengthB) {
    if (a == nullptr || lengthA == 0 || (b == nullptr && lengthB != 0))
        return 0;
    const uint32_t common = lengthA < lengthB ? lengthA : lengthB;
    if (common != 0 && memcmp(a, b, common * sizeof(WCHAR)) != 0)
        return 0;
    if (lengthA == lengthB)
        return 1;
    return lengthA < lengthB ? 2 : 3;
}

// ===================================================================
// Rule texts
// ===================================================================

namespace {

// Catalogue texts of the rule and explanation texts (set 9).
enum : uint32_t {
    // Catalogue identifiers. The composers append them with StrBufAppendCatalog, or with
    // StrBufAppendCatalogFormat when the text takes one number.
    kMsgAnd = 0x90001,
    kMsgItemSeparator = 0x90002,
    kMsgRuleLength = 0x90003,
    kMsgRuleUpper = 0x90004,
    kMsgRuleLower = 0x90005,
    kMsgRuleDigits = 0x90006,
    kMsgRuleSymbols = 0x90007,
    kMsgRuleNone = 0x90008,
    kMsgExplainQuality = 0x90009,
    kMsgExplainLength = 0x9000A,
    kMsgExplainLengthOne = 0x9000B,
    kMsgExplainUpper = 0x9000C,
    kMsgExplainUpperOne = 0x9000D,
    kMsgExplainLower = 0x9000E,
    kMsgExplainLowerOne = 0x9000F,
    kMsgExplainSymbols = 0x90010,
    kMsgExplainSymbolsOne = 0x90011,
    kMsgExplainDigits = 0x90012,
    kMsgExplainDigitsOne = 0x90013,
    kMsgExplainSeveralKinds = 0x90014,
    kMsgExplainCloseSeveral = 0x90015,
    kMsgExplainCloseOne = 0x90016,
    kMsgExplainNone = 0x90017,
};

// The settings the texts describe, read by GetPasswordPolicyTexts from base, base + 1, base + 3,
// base + 5, base + 7 and base + 9. A zero target leaves its part out of both texts.
struct Targets {
    uint32_t quality, length, lower, upper, symbols, digits;
    bool anyClass() const { return lower != 0 || upper != 0 || symbols != 0 || digits != 0; }
};

HRESULT ComposeRuleText(const Targets& t, StrBuf* buf) {
    // Without any target, only the no-rule text is written. Otherwise it writes the length text,
    // then the joining text when a class follows, then the upper, lower, symbol and digit texts
    // for each nonzero target, in that order. The first failure skips the rest and is returned.
    if (t.length == 0 && !t.anyClass())
        return StrBufAppendCatalog(buf, kMsgRuleNone);
    HRESULT hr = S_OK;
    if (t.length != 0) {
        hr = StrBufAppendCatalogFormat(buf, kMsgRuleLength, t.length);
        if (SUCCEEDED(hr) && t.anyClass())
            hr = StrBufAppendCatalog(buf, kMsgAnd);
    }
    const struct {
        uint32_t target, id;
    } items[] = {{t.upper, kMsgRuleUpper},
                 {t.lower, kMsgRuleLower},
                 {t.symbols, kMsgRuleSymbols},
                 {t.digits, kMsgRuleDigits}};
    for (const auto& item : items)
        if (SUCCEEDED(hr) && item.target != 0)
            hr = StrBufAppendCatalogFormat(buf, item.id, item.target);
    return hr;
}

HRESULT ComposeExplanationText(const Targets& t, StrBuf* buf) {
    if (t.length == 0 && !t.anyClass())
        return StrBufAppendCatalog(buf, kMsgExplainNone);
    // The quality text comes first. For the length and each class, the one-form text is used when
    // the target is exactly 1, and the numbered text otherwise.
    HRESULT hr = StrBufAppendCatalogFormat(buf, kMsgExplainQuality, t.quality);
    if (SUCCEEDED(hr) && t.length != 0) {
        hr = t.length == 1 ? StrBufAppendCatalog(buf, kMsgExplainLengthOne)
                           : StrBufAppendCatalogFormat(buf, kMsgExplainLength, t.length);
        if (SUCCEEDED(hr) && t.anyClass())
            hr = StrBufAppendCatalog(buf, kMsgAnd);
    }
    const struct {
        uint32_t target, one, several;
    } items[] = {{t.upper, kMsgExplainUpperOne, kMsgExplainUpper},
                 {t.lower, kMsgExplainLowerOne, kMsgExplainLower},
                 {t.symbols, kMsgExplainSymbolsOne, kMsgExplainSymbols},
                 {t.digits, kMsgExplainDigitsOne, kMsgExplainDigits}};
    uint32_t written = 0;
    for (const auto& item : items) {
        if (FAILED(hr) || item.target == 0)
            continue;
        // Class texts after the first are preceded by the separator text; written counts the class
        // texts.
        if (written++ != 0)
            hr = StrBufAppendCatalog(buf, kMsgItemSeparator);
        if (SUCCEEDED(hr))
            hr = item.target == 1 ? StrBufAppendCatalog(buf, item.one)
                                  : StrBufAppendCatalogFormat(buf, item.several, item.target);
    }
    if (FAILED(hr))
        return hr;
    // Two or more classes add the several-kinds text and the several closing. One class after a
    // length also takes the several closing. The length alone, or one class alone, takes the one
    // closing. Example: length 8 and upper 1 give quality, length, and, upper-one, several
    // closing.
    if (written >= 2) {
        hr = StrBufAppendCatalog(buf, kMsgExplainSeveralKinds);
        return SUCCEEDED(hr) ? StrBufAppendCatalog(buf, kMsgExplainCloseSeveral) : hr;
    }
    return StrBufAppendCatalog(buf, written == 1 && t.length != 0 ? kMsgExplainCloseSeveral
                                                                  : kMsgExplainCloseOne);
}

// The string setting when it holds a text, else null.
WCHAR* HelpTextSetting(uint32_t index) {
    // An empty string counts as unset, so the text is composed from the targets instead. The
    // caller frees a returned text with free.
    WCHAR* text = GetPolicyString(index, 1, 0);
    if (text != nullptr && text[0] == L'\0') {
        free(text);
        text = nullptr;
    }
    return text;
}

// The buffer is freed on every path; text is set only when composing and copying both succeed.
HRESULT Composed(HRESULT (*compose)(const Targets&, StrBuf*), const Targets& t, WCHAR** text) {
    StrBuf buf;
    StrBufInit(&buf);
    HRESULT hr = compose(t, &buf);
    if (SUCCEEDED(hr))
        hr = StrBufCopyText(&buf, text);
    StrBufFree(&buf);
    return hr;
}

} // namespace

HRESULT GetPasswordPolicyTexts(uint32_t base, uint32_t reserved, WCHAR** ruleText,
                               WCHAR** explanationText) {
    VQ_RUNTIME_CHECK(reserved == 0);
    // The outputs are cleared first, so a failure leaves them null. Each setting text is read only
    // for a requested output.
    if (ruleText != nullptr)
        *ruleText = nullptr;
    if (explanationText != nullptr)
        *explanationText = nullptr;
    WCHAR* rule = ruleText != nullptr ? HelpTextSetting(base + 11) : nullptr;
    WCHAR* explanation = explanationText != nullptr ? HelpTextSetting(base + 12) : nullptr;
    HRESULT hr = S_OK;
    // The targets are read only when a requested text has no setting of its own. A failure
    // composing the rule skips the explanation.
    if ((ruleText != nullptr && rule == nullptr) ||
        (explanationText != nullptr && explanation == nullptr)) {
        const Targets t = {GetPolicyDword(base),     GetPolicyDword(base + 1),
                           GetPolicyDword(base + 3), GetPolicyDword(base + 5),
                           GetPolicyDword(base + 7), GetPolicyDword(base + 9)};
        if (ruleText != nullptr && rule == nullptr)
            hr = Composed(ComposeRuleText, t, &rule);
        if (SUCCEEDED(hr) && explanationText != nullptr && explanation == nullptr)
            hr = Composed(ComposeExplanationText, t, &explanation);
    }
    // On failure neither text is handed out, not even one already read from the settings.
    if (FAILED(hr)) {
        free(rule);
        free(explanation);
        return hr;
    }
    if (ruleText != nullptr)
        *ruleText = rule;
    if (explanationText != nullptr)
        *explanationText = explanation;
    return S_OK;
}

// ===================================================================
// Generators
// ===================================================================

namespace {

// Uniform draws below a modulus from the random source's bytes: a byte at or
// above the largest multiple of the modulus not above 256 would favour the
// small values and is passed over. The first bytes are those of the first
// request; more are asked for as draws use them up.
class UniformDraws {
public:
    // next_ starts at the pool size with nothing filled, so Fill must come before the first Draw.
    // GeneratePasswordByPolicy calls Fill(2 * n) first.
    UniformDraws(PasswordRandomSource random, uint8_t* pool, uint32_t poolSize)
        : random_(random), pool_(pool), size_(poolSize), next_(poolSize) {}
    // Zeroes the whole pool when the draws end, rejected bytes included.
    ~UniformDraws() { ZeroBuffer(pool_, size_); }
    UniformDraws(const UniformDraws&) = delete;
    UniformDraws& operator=(const UniformDraws&) = delete;

    HRESULT Fill(uint32_t count) {
        next_ = 0;
        // Asks for count bytes, at most the pool size, and restarts reading at the pool's start.
        filled_ = count < size_ ? count : size_;
        return random_(pool_, filled_);
    }
    // A value in [0, modulus), modulus 1 to 256.
    HRESULT Draw(uint32_t modulus, uint32_t* value) {
        // Example: modulus 26 gives limit 234, so bytes 234 to 255 are passed over and each of
        // 0..25 comes from nine byte values. A modulus of 256, or any divisor of 256, rejects
        // nothing.
        const uint32_t limit = 256 - 256 % modulus;
        for (;;) {
            if (next_ == filled_) {
                // A refill takes the whole pool. A failure of the source is returned, and value is
                // left unset.
                const HRESULT hr = Fill(size_);
                if (FAILED(hr))
                    return hr;
            }
            const uint32_t byte = pool_[next_++];
            if (byte < limit) {
                *value = byte % modulus;
                return S_OK;
            }
        }
    }

private:
    PasswordRandomSource random_;
    uint8_t* pool_;
    uint32_t size_;
    uint32_t next_;
    uint32_t filled_ = 0;
};

// Takes the entry at `start` of table[first .. first + size), or the next one
// not yet taken (wrapping); 0 when every entry is taken.
WCHAR TakeFromSlice(WCHAR* table, uint32_t first, uint32_t size, uint32_t start) {
    // A taken entry is zeroed, so a character never repeats until the table is copied afresh.
    // Because a start can land on a taken entry and move on, only the start needs to be uniform
    // over the slice.
    for (uint32_t step = 0; step < size; ++step) {
        WCHAR& entry = table[first + (start + step) % size];
        if (entry != 0) {
            const WCHAR c = entry;
            entry = 0;
            return c;
        }
    }
    return 0;
}

// True when every entry of the slice has been taken.
bool SliceEmpty(const WCHAR* table, uint32_t first, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i)
        if (table[first + i] != 0)
            return false;
    return true;
}

// The longest policy password. It also sizes the drawn characters and half of the byte pool, and
// keeps Draw(n) within its 256 limit.
constexpr uint32_t kMaxPolicyLength = 256;

} // namespace

HRESULT GeneratePasswordByPolicy(PasswordRandomSource random, const PasswordPolicyRecord* record,
                                 WCHAR* output, uint32_t* length) {
    const uint32_t* v = record->values;
    // Each class count is capped at its slice size, so the class loop never empties a slice and
    // never takes a 0.
    const uint32_t counts[4] = {
        v[kLowerTarget] < 26 ? v[kLowerTarget] : 26, v[kUpperTarget] < 26 ? v[kUpperTarget] : 26,
        v[kSymbolTarget] < 33 ? v[kSymbolTarget] : 33, v[kDigitTarget] < 10 ? v[kDigitTarget] : 10};
    const uint32_t slices[4][2] = {{kAlphabetLowerStart, 26},
                                   {kAlphabetUpperStart, 26},
                                   {kAlphabetSymbolStart, 33},
                                   {kAlphabetDigitStart, 10}};
    // The length is the larger of the summed class targets (uncapped, summed in 64 bits) and the
    // length target, at most 256. Example: lower 2, upper 1, digits 1 and length 8 give 8, with
    // four class characters and four more from the tail.
    uint64_t wanted = static_cast<uint64_t>(v[kLowerTarget]) + v[kUpperTarget] + v[kSymbolTarget] +
                      v[kDigitTarget];
    if (wanted < v[kLengthTarget])
        wanted = v[kLengthTarget];
    const uint32_t n = wanted < kMaxPolicyLength ? static_cast<uint32_t>(wanted) : kMaxPolicyLength;

    uint8_t bytes[2 * kMaxPolicyLength];
    WCHAR table[kPasswordAlphabetSize];
    WCHAR drawn[kMaxPolicyLength];
    UniformDraws draws(random, bytes, sizeof bytes);
    struct Wipe {
        WCHAR* table;
        WCHAR* drawn;
        ~Wipe() {
            ZeroBuffer(table, sizeof(WCHAR) * kPasswordAlphabetSize);
            ZeroBuffer(drawn, sizeof(WCHAR) * kMaxPolicyLength);
        }
    } wipe{table, drawn};
    // 2n bytes cover about one draw per character and one per position; rejected bytes trigger
    // refills of the full pool. With every target 0, n is 0 and the result is empty.
    HRESULT hr = draws.Fill(2 * n);
    if (FAILED(hr))
        return hr;
    memcpy(table, PasswordAlphabet, sizeof table);

    // The class characters, slice by slice, without repetition.
    uint32_t made = 0;
    for (int k = 0; k < 4; ++k) {
        for (uint32_t i = 0; i < counts[k] && made < n; ++i) {
            uint32_t start = 0;
            hr = draws.Draw(slices[k][1], &start);
            if (FAILED(hr))
                return hr;
            drawn[made++] = TakeFromSlice(table, slices[k][0], slices[k][1], start);
        }
    }
    // The remaining positions: from the table's last 26 entries; once those
    // are taken, from whatever the table still holds; once that is empty too,
    // from a fresh copy of the table (only past 95 characters).
    while (made < n) {
        uint32_t first = kAlphabetTailStart, size = kPasswordAlphabetSize - kAlphabetTailStart;
        // Each check ensures the chosen slice still holds an entry, so TakeFromSlice never returns
        // 0 here. That matters because 0 marks a free place in the output below.
        if (SliceEmpty(table, first, size)) {
            first = 0;
            size = kPasswordAlphabetSize;
            if (SliceEmpty(table, 0, size))
                memcpy(table, PasswordAlphabet, sizeof table);
        }
        uint32_t start = 0;
        hr = draws.Draw(size, &start);
        if (FAILED(hr))
            return hr;
        drawn[made++] = TakeFromSlice(table, first, size, start);
    }
    // Placing: character m at a uniformly drawn position, or the next free
    // one (wrapping). The positions take draws of their own: one byte for
    // both the character and its place would tie the two together.
    for (uint32_t i = 0; i < n; ++i)
        output[i] = 0;
    // Fewer than n places are filled when character m is placed, so the wrapping probe always
    // finds a free one. No terminating null is written; *length gives the count.
    for (uint32_t m = 0; m < n; ++m) {
        uint32_t position = 0;
        hr = draws.Draw(n, &position);
        if (FAILED(hr))
            return hr;
        while (output[position] != 0)
            position = (position + 1) % n;
        output[position] = drawn[m];
    }
    *length = n;
    return S_OK;
}

// 64 random bytes are base64-encoded. While the text rates 3, it is cut from the end three
// characters at a time, and the cutting stops at the first cut that would no longer rate 3. The
// text never gets shorter than 2. A full text that does not rate 3 is kept whole. output needs
// room for the text plus a terminating null.
HRESULT GeneratePasswordByEntropy(PasswordRandomSource random, const PasswordPolicyRecord* record,
                                  WCHAR* output, uint32_t* length) {
    uint8_t bytes[64];
    char text[88];
    WCHAR wide[88];
    struct Wipe {
        uint8_t* bytes;
        char* text;
        WCHAR* wide;
        ~Wipe() {
            ZeroBuffer(bytes, 64);
            ZeroBuffer(text, 88);
            ZeroBuffer(wide, sizeof(WCHAR) * 88);
        }
    } wipe{bytes, text, wide};
    HRESULT hr = random(bytes, sizeof bytes);
    if (FAILED(hr))
        return hr;
    const size_t encoded = Base64Encode(bytes, sizeof bytes, text);
    if (encoded == 0 || encoded > sizeof text)
        return E_FAIL;
    // Base64 characters are ASCII, so widening byte by byte keeps them unchanged.
    for (size_t i = 0; i < encoded; ++i)
        wide[i] = static_cast<unsigned char>(text[i]);
    uint32_t n = static_cast<uint32_t>(encoded);
    if (RatePasswordByEntropy(wide, n, record) == 3) {
        while (n > 4 && RatePasswordByEntropy(wide, n - 3, record) == 3)
            n -= 3;
    }
    memcpy(output, wide, n * sizeof(WCHAR));
    output[n] = L'\0';
    *length = n;
    return S_OK;
}

HRESULT GeneratePassword(PasswordRandomSource random, const PasswordPolicyRecord* record,
                         WCHAR* output, uint32_t* length) {
    if (random == nullptr || record == nullptr || output == nullptr || length == nullptr)
        return E_INVALIDARG;
    // Records from ReadPasswordPolicy have kind 1, so they always go to the policy generator.
    return record->values[kKind] != 0 ? GeneratePasswordByPolicy(random, record, output, length)
                                      : GeneratePasswordByEntropy(random, record, output, length);
}

// Has the PasswordRandomSource form, so it can be passed to GeneratePassword.
HRESULT SystemPasswordRandom(uint8_t* buffer, uint32_t byteCount) {
    return GenerateRandomBytes(nullptr, nullptr, 0, byteCount, buffer);
}

// ===================================================================
// The container layer's entries
// ===================================================================

namespace {

KfsPasswordPolicy* ReadPolicyForEngine(uint32_t base, uint32_t reserved) {
    PasswordPolicyRecord* record = ReadPasswordPolicy(base, reserved);
    // The record comes from ReadPasswordPolicy, so it is the member of a KfsPasswordPolicy. The
    // cast recovers that object, as FreePasswordPolicy does.
    return record != nullptr ? reinterpret_cast<KfsPasswordPolicy*>(record) : nullptr;
}

void FreePolicyForEngine(KfsPasswordPolicy* policy) {
    // A null policy is ignored.
    if (policy != nullptr)
        FreePasswordPolicy(&policy->record);
}

HRESULT RateForEngine(const WCHAR* password, uint32_t length, const KfsPasswordPolicy* policy,
                      uint32_t* level) {
    // A null policy becomes a null record, which RatePasswordStrength answers with E_INVALIDARG.
    return RatePasswordStrength(password, length, policy != nullptr ? &policy->record : nullptr,
                                level);
}

} // namespace

void RegisterPasswordRules() {
    // Zero-initialized, so entries not set here stay null when registered.
    KfsPersonalServices entries = {};
    entries.ReadPasswordPolicy = ReadPolicyForEngine;
    entries.FreePasswordPolicy = FreePolicyForEngine;
    entries.RatePasswordStrength = RateForEngine;
    RegisterKfsPersonalServices(&entries);
}
