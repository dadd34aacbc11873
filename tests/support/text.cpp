#include "tests/support/text.h"

#include <QString>

namespace vyntest {

std::wstring Wide(const std::string& utf8) {
    return QString::fromStdString(utf8).toStdWString();
}

std::string Narrow(const std::wstring& wide) {
    return QString::fromStdWString(wide).toStdString();
}

std::string Narrow(const WCHAR* wide) {
    return wide != nullptr ? Narrow(std::wstring(wide)) : std::string();
}

} // namespace vyntest
