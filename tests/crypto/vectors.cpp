#include "tests/crypto/vectors.h"

#include <fstream>

#include <sys/stat.h>

namespace cryptotest {

namespace {
std::string Trim(const std::string& s) {
    const size_t begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return "";
    const size_t end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}
} // namespace

std::string CryptographyVectorsDir() {
    const char* dir = "/usr/lib/python3/dist-packages/cryptography_vectors";
    struct stat st;
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) ? dir : "";
}

bool ReadVectorFile(const std::string& path, std::vector<VectorRecord>* records,
                    const std::string& startField) {
    std::ifstream in(path);
    if (!in)
        return false;
    records->clear();
    VectorRecord current;
    std::string line;
    auto flush = [&] {
        if (!current.fields.empty())
            records->push_back(current);
        current.fields.clear();
    };
    while (std::getline(in, line)) {
        const std::string text = Trim(line);
        if (text.empty()) {
            if (startField.empty())
                flush();
        } else if (text[0] == '#') {
            continue;
        } else if (text[0] == '[') {
            flush();
            current.section = text.substr(1, text.size() - 2);
        } else {
            const size_t equals = text.find('=');
            if (equals == std::string::npos)
                continue;
            const std::string name = Trim(text.substr(0, equals));
            if (name == startField)
                flush();
            current.fields[name] = Trim(text.substr(equals + 1));
        }
    }
    flush();
    return true;
}

} // namespace cryptotest
