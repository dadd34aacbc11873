// Text in tests: UTF-8 to wide and back through Qt (not through the code under
// test), and heap strings that the code under test hands out (malloc blocks),
// taken into standard strings and freed; a null pointer reads "<null>", so
// that a failure prints plainly instead of crashing the test.
#pragma once

#include <cstdlib>
#include <string>

#include "runtime/types.h"

namespace vyntest {

std::wstring Wide(const std::string& utf8);
std::string Narrow(const std::wstring& wide);
// Null gives the empty string.
std::string Narrow(const WCHAR* wide);

inline std::wstring Take(WCHAR* text) {
    std::wstring value = text != nullptr ? text : L"<null>";
    free(text);
    return value;
}

inline std::string TakeNarrow(char* text) {
    std::string value = text != nullptr ? text : "<null>";
    free(text);
    return value;
}

} // namespace vyntest
