// The temporary directory of the storage tests: when it goes, every compound
// file left in it must pass the integrity check (storage/cfcheck.h), unless
// the test made it damaged on purpose and said so.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "storage/cfcheck.h"
#include "tests/support/tempdir.h"

namespace cftest {

// True when the file starts with a compound-file signature (either variant).
inline bool LooksCompound(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[8] = {};
    if (!in.read(head, sizeof head))
        return false;
    static const char kSignature[7] = {'\xD0', '\xCF', '\x11', '\xE0', '\xA1', '\xB1', '\x1A'};
    return memcmp(head, kSignature, sizeof kSignature) == 0 &&
           (head[7] == '\xE1' || head[7] == '\xE2');
}

// The fault the integrity check finds in the file at path ("" when sound).
inline std::string CheckFault(const std::string& path, uint32_t flags = eCFCheckBalancedTrees,
                              HRESULT* result = nullptr) {
    std::wstring wide(path.begin(), path.end());
    CFCheckReport report;
    HRESULT hr = CFCheckPath(wide.c_str(), flags, &report);
    if (result != nullptr)
        *result = hr;
    return SUCCEEDED(hr) ? std::string() : report.fault;
}

class CheckedTempDir : public vyntest::TempDir {
public:
    CheckedTempDir() = default;
    ~CheckedTempDir() { CheckAll(); }

    // The file at path is left damaged on purpose (a crafted file, a write
    // made to fail half-way): it is not checked.
    void damaged(const std::string& path) { damaged_.insert(path); }
    // The file at path comes from another writer (or was changed by this one
    // after another wrote it): its trees need not be balanced, and its streams
    // of the cutoff size or more must lie in regular sectors, where the other
    // writer put them.
    void foreign(const std::string& path) { foreign_.insert(path); }

    void CheckAll() const {
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(path(), error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            const std::string file = it->path().string();
            if (!it->is_regular_file() || damaged_.count(file) || !LooksCompound(file))
                continue;
            HRESULT hr = S_OK;
            std::string fault = CheckFault(file,
                                           foreign_.count(file) ? uint32_t{eCFCheckCutoffInSectors}
                                                                : uint32_t{eCFCheckBalancedTrees},
                                           &hr);
            if (FAILED(hr))
                ADD_FAILURE() << "integrity check of " << file << ": " << fault;
        }
    }

private:
    std::set<std::string> damaged_;
    std::set<std::string> foreign_;
};

} // namespace cftest
