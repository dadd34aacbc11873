// Small helpers of the mail tests: counted strings from and to std::string,
// a reader run over a message text, and the facts that mail_oracle.py prints.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mail/MHTMLEncoder.h"
#include "mail/MHTMLParser.h"
#include "runtime/strings.h"
#include "runtime/textformats.h"

namespace mailtest {

// Owns a counted string.
struct Counted {
    CountedString p = nullptr;
    Counted() = default;
    explicit Counted(const std::string& bytes)
        : p(CountedStringAllocBytes(bytes.data(), bytes.size())) {}
    ~Counted() { CountedStringFree(p); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    std::string bytes() const {
        return std::string(reinterpret_cast<const char*>(p), CountedStringByteLen(p));
    }
};

inline std::string Narrow(const WCHAR* text) {
    if (text == nullptr)
        return "<null>";
    char* utf8 = nullptr;
    if (FAILED(WideToUtf8(text, &utf8, nullptr)))
        return "<bad>";
    std::string result = utf8;
    free(utf8);
    return result;
}

// Wide characters as UTF-8, all of them (a NUL too).
inline std::string Utf8Of(const WCHAR* wide, size_t count) {
    std::string utf8;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t c = static_cast<uint32_t>(wide[i]);
        if (c < 0x80) {
            utf8.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            utf8.push_back(static_cast<char>(0xC0 | c >> 6));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            utf8.push_back(static_cast<char>(0xE0 | c >> 12));
            utf8.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c <= 0x10FFFF) {
            utf8.push_back(static_cast<char>(0xF0 | c >> 18));
            utf8.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            utf8 += "<bad>";
        }
    }
    return utf8;
}

// A part's body as UTF-8: wide text when its charset was converted, else its bytes.
inline std::string BodyText(iVQMHTFile* part) {
    const WCHAR* body = part->GetBody();
    const uint32_t bytes = CountedStringByteLen(body);
    if (part->GetCharset() != nullptr && !part->IsUndecoded())
        return Utf8Of(body, bytes / sizeof(WCHAR));
    return std::string(reinterpret_cast<const char*>(body), bytes);
}

// The reader after BuildFile of text; the status in *status.
inline ComRef<iVQMHTParser> Read(const std::string& text, HRESULT* status) {
    ComRef<iVQMHTParser> parser;
    *status = CreateMHTMLParser(parser.out());
    if (SUCCEEDED(*status)) {
        Counted message(text);
        *status = parser->BuildFile(message.p);
    }
    return parser;
}

// mail_oracle.py's "name<TAB>base64" lines as (name, value) pairs, in order.
using FactList = std::vector<std::pair<std::string, std::string>>;

inline FactList ParseFactList(const std::string& output) {
    FactList facts;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string text = line.substr(tab + 1);
        std::string bytes(text.size(), '\0');
        bytes.resize(
            Base64Decode(text.data(), text.size(), reinterpret_cast<BYTE*>(&bytes[0]), nullptr));
        facts.emplace_back(line.substr(0, tab), bytes);
    }
    return facts;
}

// The same lines into name -> value, in order.
using Facts = std::multimap<std::string, std::string>;

inline Facts ParseFacts(const std::string& output) {
    Facts facts;
    for (auto& fact : ParseFactList(output))
        facts.emplace(std::move(fact.first), std::move(fact.second));
    return facts;
}

inline std::vector<std::string> All(const Facts& facts, const std::string& name) {
    std::vector<std::string> values;
    auto range = facts.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        values.push_back(it->second);
    return values;
}

} // namespace mailtest
