// The facts that tests/mail/mail_oracle.py prints, one a line: a name, a tab,
// and the value as Base64.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/textformats.h"

namespace mailtest {

using Facts = std::multimap<std::string, std::string>;

// "name<TAB>base64" lines into name -> value, in order.
inline Facts ParseFacts(const std::string& output) {
    Facts facts;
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
        facts.emplace(line.substr(0, tab), bytes);
    }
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
