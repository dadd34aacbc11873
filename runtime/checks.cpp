#include "runtime/checks.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <dlfcn.h>
#include <glib.h>
#include <link.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "runtime/strings.h"
#include "runtime/sysconf.h"

std::atomic<uint8_t> RuntimeChecksEnabled{0};

namespace {

constexpr const char kConfigFileName[] = "tolva.ini";
constexpr const char kNoProduct[] = "(NoProduct)";
constexpr const char kGlobalGroup[] = "Global";
constexpr const char kSyslogIdent[] = "Tolva runtime check";
// An absolute path: the dialog must not be whatever "xmessage" comes first on
// the search path of the process being checked.
constexpr const char kDialogProgram[] = "/usr/bin/xmessage";
constexpr int kDialogContinue = 11;
constexpr int kDialogIgnore = 12;
constexpr size_t kReportMax = 1024; // 1023 bytes and the terminator

std::atomic<uint8_t> g_testPlatform{0};
std::atomic<uint8_t> g_globallyDisabled{0};
std::atomic<uint8_t> g_forced{0};
std::atomic<uint8_t> g_noDialog{0};

// Guards the product name and the module information; never held while a
// dialog is open, nor across calls into code that may itself report.
std::mutex g_mutex;
bool g_productSet = false;
std::string g_productName = kNoProduct;
bool g_moduleKnown = false;
std::string g_modulePath;
uintptr_t g_moduleBase = 0;

// The ignore list is read without a lock. A new entry is pushed at the head; a
// configuration read swaps in a whole new list. A report on another thread may
// still be walking a list that was swapped out, so swapped-out lists are kept
// on a retired list instead of being freed (they are few: one per re-read).
struct IgnoreEntry {
    uint32_t id;
    IgnoreEntry* next;
};
std::atomic<IgnoreEntry*> g_ignoreHead{nullptr};
std::atomic<IgnoreEntry*> g_retired{nullptr};

std::atomic<const RuntimeCheckSinkForTesting*> g_sink{nullptr};

void FreeList(IgnoreEntry* entry) {
    while (entry) {
        IgnoreEntry* next = entry->next;
        delete entry;
        entry = next;
    }
}

void Retire(IgnoreEntry* list) {
    if (!list)
        return;
    IgnoreEntry* tail = list;
    while (tail->next)
        tail = tail->next;
    IgnoreEntry* retired = g_retired.load();
    do {
        tail->next = retired;
    } while (!g_retired.compare_exchange_weak(retired, list));
}

bool IsIgnored(uint32_t id) {
    for (IgnoreEntry* e = g_ignoreHead.load(std::memory_order_acquire); e; e = e->next)
        if (e->id == id)
            return true;
    return false;
}

void PushIgnored(uint32_t id) {
    IgnoreEntry* entry = new (std::nothrow) IgnoreEntry{id, nullptr};
    if (!entry)
        return;
    IgnoreEntry* head = g_ignoreHead.load();
    do {
        entry->next = head;
    } while (!g_ignoreHead.compare_exchange_weak(head, entry));
}

// Installs `list` in place of the list that was current when `expected` was
// read; when another thread changed the head meanwhile, `list` is dropped.
void ReplaceIgnoreList(IgnoreEntry* expected, IgnoreEntry* list) {
    if (g_ignoreHead.compare_exchange_strong(expected, list))
        Retire(expected);
    else
        FreeList(list);
}

const char* FileNameOf(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Hash of a module's file name, over its bytes from the last back to the first.
uint32_t ModuleNameHash(const char* path) {
    const char* name = FileNameOf(path);
    uint32_t hash = 0;
    for (size_t i = strlen(name); i-- > 0;)
        hash = hash * 4001u + static_cast<uint32_t>(static_cast<unsigned char>(name[i])) * 67u;
    return hash;
}

// The module holding `address` and its load address. For the main program the
// loader reports only argv[0] (possibly relative, or the name of a symlink), so
// the program's real file is taken from /proc/self/exe: the path in reports is
// then absolute, and ids and the module key do not depend on how the program
// was started. When no module holds the address, the path is empty and the
// load address 0, so offsets are absolute addresses.
void ResolveModule(const void* address, std::string* path, uintptr_t* base) {
    path->clear();
    *base = 0;
    Dl_info info;
    struct link_map* map = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP))
        return;
    *base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    if (map && map->l_name && map->l_name[0] == '\0') {
        char buffer[4096];
        ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (n > 0) {
            path->assign(buffer, static_cast<size_t>(n));
            return;
        }
    }
    if (info.dli_fname)
        path->assign(info.dli_fname);
}

void RecordModuleInfoLocked() {
    ResolveModule(reinterpret_cast<const void*>(&RuntimeCheckModuleInfo), &g_modulePath,
                  &g_moduleBase);
    g_moduleKnown = true;
}

// Frees a GKeyFile on every path.
struct KeyFile {
    GKeyFile* file = g_key_file_new();
    ~KeyFile() { g_key_file_free(file); }
    KeyFile() = default;
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;

    // 0 for a missing key or one that is not an integer.
    int Integer(const char* group, const char* key) const {
        GError* error = nullptr;
        int value = g_key_file_get_integer(file, group, key, &error);
        if (error) {
            g_error_free(error);
            return 0;
        }
        return value;
    }
};

// Every key of `group` that has exactly eight characters and reads wholly as a
// nonzero hexadecimal number names a check id to leave unreported.
IgnoreEntry* BuildIgnoreList(const KeyFile& keyFile, const char* group) {
    gsize count = 0;
    gchar** keys = g_key_file_get_keys(keyFile.file, group, &count, nullptr);
    IgnoreEntry* list = nullptr;
    for (gsize i = 0; keys && i < count; ++i) {
        if (strlen(keys[i]) != 8)
            continue;
        char* end = nullptr;
        unsigned long value = strtoul(keys[i], &end, 16);
        if (*end != '\0' || value == 0)
            continue;
        IgnoreEntry* entry = new (std::nothrow) IgnoreEntry{static_cast<uint32_t>(value), list};
        if (entry)
            list = entry;
    }
    g_strfreev(keys);
    return list;
}

void ConfigureLocked(const std::string& productName) {
    const bool again = g_productSet;
    // The name is stored whatever the file says.
    g_productName = productName;
    g_productSet = true;

    if (again) {
        if (g_forced.load() || !g_testPlatform.load() || g_globallyDisabled.load())
            return;
        Retire(g_ignoreHead.exchange(nullptr));
    }

    KeyFile keyFile;
    const std::string path = SystemConfigPath(kConfigFileName);
    if (!g_key_file_load_from_file(keyFile.file, path.c_str(), G_KEY_FILE_NONE, nullptr))
        return;

    if (!again) {
        if (keyFile.Integer(kGlobalGroup, "TestPlatform") == 0)
            return;
        g_testPlatform.store(1);
        if (keyFile.Integer(kGlobalGroup, "DisableRuntimeChecks") != 0) {
            g_globallyDisabled.store(1);
            return;
        }
    }

    if (!g_moduleKnown)
        RecordModuleInfoLocked();
    const char* group = productName.c_str();
    if (!g_key_file_has_group(keyFile.file, group)) {
        RuntimeChecksEnabled.store(1);
        return;
    }
    const char* moduleName = FileNameOf(g_modulePath.c_str());
    if (keyFile.Integer(group, "DisableRuntimeChecks") != 0 ||
        (*moduleName && keyFile.Integer(group, moduleName) != 0)) {
        RuntimeChecksEnabled.store(0);
        return;
    }
    RuntimeChecksEnabled.store(1);
    IgnoreEntry* expected = g_ignoreHead.load();
    ReplaceIgnoreList(expected, BuildIgnoreList(keyFile, group));
}

std::string ProductNameUtf8(const WCHAR* productName) {
    if (!productName)
        return kNoProduct;
    char* utf8 = nullptr;
    if (FAILED(WideToUtf8(productName, &utf8, nullptr)) || !utf8)
        return kNoProduct;
    std::string name(utf8);
    free(utf8);
    return name;
}

// Raises the core-file limit so that the abort leaves a core file, whatever
// SIGABRT handler the program installed.
[[noreturn]] void AbortWithCore() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_CORE, &limit);
    }
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
    abort(); // SIGABRT was blocked: abort unblocks it
}

void LogReport(const char* text) {
    openlog(kSyslogIdent, LOG_PID | LOG_NDELAY, LOG_USER);
    syslog(LOG_ERR, "%s", text);
}

// Shows the report in xmessage and waits for the answer: the dialog's exit
// status, or -1 when it could not be shown or did not exit normally.
int ShowDialog(const char* text) {
    // Built before fork: the child of a threaded process may only make
    // async-signal-safe calls.
    const char* argv[] = {kSyslogIdent, "-center",  "-buttons", "Coredump:10,Continue:11,Ignore:12",
                          "-default",   "Coredump", text,       nullptr};
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        for (int fd = 0; fd < 100; ++fd)
            close(fd);
        execv(kDialogProgram, const_cast<char* const*>(argv));
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RuntimeCheckReport(const void* location, const char* information) {
    std::string product;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_productSet)
            ConfigureLocked(kNoProduct);
        product = g_productName;
    }
    if (!g_testPlatform.load())
        return;

    std::string modulePath;
    uintptr_t base = 0;
    ResolveModule(location, &modulePath, &base);
    const uintptr_t offset = reinterpret_cast<uintptr_t>(location) - base;
    const uint32_t id = static_cast<uint32_t>(offset) + ModuleNameHash(modulePath.c_str());
    if (IsIgnored(id))
        return;

    char text[kReportMax];
    const bool badUse = information || !RuntimeChecksEnabled.load();
    snprintf(text, sizeof text,
             badUse ? "Location: %p\nProduct: %s\nModule: [pid=%u] %s\nCheckId: %08X\n"
                      "Information: <%s>\n\nBad use"
                    : "Location: %p\nProduct: %s\nModule: [pid=%u] %s\nCheckId: %08X\n"
                      "Information: <%s>",
             reinterpret_cast<void*>(offset), product.c_str(), static_cast<unsigned>(getpid()),
             modulePath.c_str(), id, information ? information : "");

    const RuntimeCheckSinkForTesting* sink = g_sink.load();
    if (sink)
        sink->log(text);
    else
        LogReport(text);
    if (g_noDialog.load())
        AbortWithCore();
    const int answer = sink ? sink->dialog(text) : ShowDialog(text);
    if (answer == kDialogContinue)
        return;
    if (answer == kDialogIgnore) {
        PushIgnored(id);
        return;
    }
    AbortWithCore();
}

} // namespace

// The functions below keep the product and module names in std:: strings. A
// report or configuration that runs out of memory is dropped: a check never
// ends the program for want of memory, and every lock is scoped.
void RuntimeCheckFail(const char* information) try {
    RuntimeCheckReport(__builtin_return_address(0), information);
} catch (const std::bad_alloc&) {
}

void RuntimeCheckConfig(const WCHAR* productName) try {
    // Converted before the lock is taken: the converter has check sites of its own.
    const std::string name = ProductNameUtf8(productName);
    std::lock_guard<std::mutex> lock(g_mutex);
    ConfigureLocked(name);
} catch (const std::bad_alloc&) {
}

void RuntimeCheckReset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_productName = kNoProduct;
}

void RuntimeCheckForce(bool noDialog) try {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_productSet)
        ConfigureLocked(kNoProduct);
    RecordModuleInfoLocked();
    g_testPlatform.store(1);
    RuntimeChecksEnabled.store(1);
    g_forced.store(1);
    g_noDialog.store(noDialog ? 1 : 0);
} catch (const std::bad_alloc&) {
}

void RuntimeCheckUnforce() {
    if (!g_forced.load())
        return;
    g_testPlatform.store(0);
    RuntimeChecksEnabled.store(0);
}

void RuntimeCheckModuleInfo() try {
    std::lock_guard<std::mutex> lock(g_mutex);
    RecordModuleInfoLocked();
} catch (const std::bad_alloc&) {
}

void SetRuntimeCheckSinkForTesting(const RuntimeCheckSinkForTesting* sink) {
    g_sink.store(sink);
}

void RuntimeCheckResetForTesting() {
    std::lock_guard<std::mutex> lock(g_mutex);
    RuntimeChecksEnabled.store(0);
    g_testPlatform.store(0);
    g_globallyDisabled.store(0);
    g_forced.store(0);
    g_noDialog.store(0);
    g_productSet = false;
    g_productName = kNoProduct;
    g_moduleKnown = false;
    g_modulePath.clear();
    g_moduleBase = 0;
    FreeList(g_ignoreHead.exchange(nullptr));
    FreeList(g_retired.exchange(nullptr));
}
