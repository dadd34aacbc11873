#include "runtime/sysconf.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {
constexpr const char kDefaultDir[] = "/etc/tolva";
std::atomic<const char*> g_dir{kDefaultDir};
std::atomic<const char*> g_dataRoot{""};

// Every redirected directory is kept until the process ends: a reader on
// another thread may still hold the old pointer when a test changes it.
std::mutex g_keptLock;
std::vector<std::unique_ptr<std::string>>& KeptDirs() {
    static auto* kept = new std::vector<std::unique_ptr<std::string>>();
    return *kept;
}
} // namespace

const char* SystemConfigDir() { return g_dir.load(); }

std::string SystemConfigPath(const char* fileName) {
    return std::string(SystemConfigDir()) + "/" + fileName;
}

void SetSystemConfigDirForTesting(const char* dir) {
    if (dir == nullptr) {
        g_dir.store(kDefaultDir);
        return;
    }
    std::lock_guard<std::mutex> lock(g_keptLock);
    KeptDirs().push_back(std::make_unique<std::string>(dir));
    g_dir.store(KeptDirs().back()->c_str());
}

std::string DataRootPath(const char* fixedPath) {
    return std::string(g_dataRoot.load()) + fixedPath;
}

void SetDataRootForTesting(const char* root) {
    if (root == nullptr) {
        g_dataRoot.store("");
        return;
    }
    std::lock_guard<std::mutex> lock(g_keptLock);
    KeptDirs().push_back(std::make_unique<std::string>(root));
    g_dataRoot.store(KeptDirs().back()->c_str());
}
