// Temporary places (the temporary directory, temporary files, the private
// per-user directory that holds the application's working copies, unique
// names), directory listings, and small system services: the processes that
// use a file, shared libraries, lines of text, strings with environment
// variables expanded.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/checks.h"
#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/internal/filesimpl.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "runtime/tempfiles.h"
#include "runtime/wildcard.h"

// The calling process's environment, handed unchanged to the fuser child in ListFileUsers.
extern char** environ;

using namespace files_impl;

namespace {

// Compared against the low twelve mode bits, so a set-id or sticky bit counts as a mismatch just
// like wider permissions.
constexpr mode_t kPrivateMode = 0700;

// Frees only the first `count` entries and then the array itself, so callers pass the number
// actually filled; a null array does nothing.
void FreeNameArray(WCHAR** names, uint32_t count) {
    if (!names)
        return;
    for (uint32_t i = 0; i < count; ++i)
        free(names[i]);
    free(names);
}

// Makes sure one level of the private directory is a real directory of the
// user's own with mode 0700. A missing level is created (as the user, never
// as another directory's owner); one of the user's own with other permission
// bits is set to 0700 and kept, with whatever it holds; anything else (a link,
// a file, a directory of another user) is refused and left alone.
HRESULT EnsurePrivateLevel(const char* path) {
    struct stat st;
    // lstat, not stat: a symbolic link at this level is examined as the link itself, so it is
    // neither regular nor a directory and ends as E_DENIED.
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT)
            return LastErrnoStatus();
        // EEXIST is accepted because another process may create the level between the lstat and
        // the mkdir; the second lstat then checks whatever is there now. The umask can only narrow
        // 0700, and a narrower mode is repaired below.
        if (mkdir(path, kPrivateMode) != 0 && errno != EEXIST)
            return LastErrnoStatus();
        if (lstat(path, &st) != 0)
            return LastErrnoStatus();
    }
    // A regular file in the way gets its own status, E_EXISTS, distinct from the E_DENIED given to
    // links, other node types and other users' directories.
    if (S_ISREG(st.st_mode))
        return E_EXISTS;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return E_DENIED;
    // For example, a directory of the user's own with mode 0755 or 01700 fails this test and is
    // changed to 0700; exactly 0700 returns at once.
    if ((st.st_mode & 07777) == kPrivateMode)
        return S_OK;
    // Repaired through a descriptor of the directory examined, never a name
    // that may have been swapped for a link meanwhile.
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return LastErrnoStatus();
    HRESULT hr = S_OK;
    // The owner is checked again on the opened descriptor because the entry may have been replaced
    // between the lstat and the open; O_NOFOLLOW makes the open fail on a link.
    if (fstat(fd, &st) != 0)
        hr = LastErrnoStatus();
    else if (st.st_uid != geteuid())
        hr = E_DENIED;
    else if (fchmod(fd, kPrivateMode) != 0)
        hr = LastErrnoStatus();
    close(fd);
    return hr;
}

// Converts the wide path to the locale's code set first; a conversion failure is returned as it
// is, before anything on disk is touched.
HRESULT ConvertAndEnsure(const WCHAR* path) {
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    return EnsurePrivateLevel(native.c_str());
}

// Builds a mkstemp pattern in the temporary directory. For example, with TMP unset and kind 0, the
// pattern is "/tmp/~vqXXXXXX"; any nonzero kind uses the prefix "kc~". The file is created empty
// and left in place; the caller owns it and its name.
HRESULT TempFilePath(uint32_t kind, WCHAR** path) {
    WCHAR* directory = nullptr;
    HRESULT hr = GetTempDir(&directory);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> directoryHolder(directory);
    WCHAR* pattern = nullptr;
    hr = FormatAlloc(&pattern, L"%ls/%ls%ls", directory, kind ? L"kc~" : L"~vq", L"XXXXXX");
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> patternHolder(pattern);
    LocalePath native(pattern);
    if (FAILED(native.status()))
        return native.status();
    // mkstemp replaces the six X's in place in native's buffer and creates the file exclusively,
    // so c_str() afterwards gives the final name.
    const int fd = mkstemp(native.data());
    if (fd < 0)
        return LastErrnoStatus();
    close(fd);
    hr = LocaleToWide(native.c_str(), path, nullptr);
    // When the final name cannot be converted back to a wide string, the file is removed so that
    // no nameless temporary file is left behind.
    if (FAILED(hr))
        unlink(native.c_str());
    return hr;
}

// Reads the child's standard output up to its end, keeping the first line
// (at most kLineMax - 1 characters) in line, NUL-terminated. A fixed buffer:
// nothing here can fail for want of memory while the child still runs.
constexpr size_t kLineMax = 4096;
void ReadFirstLine(int fd, char (&line)[kLineMax]) {
    size_t used = 0;
    bool lineDone = false;
    char buffer[4096];
    // Reading continues after the first line is complete so that the pipe is drained to
    // end-of-file; otherwise a child writing more than the pipe holds would block and the later
    // waitpid would never return.
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Once lineDone is set, this loop does nothing, and later reads are discarded. For
        // example, output "123 456\n789" leaves line as "123 456".
        for (ssize_t i = 0; i < n && !lineDone; ++i) {
            if (buffer[i] == '\n' || used >= kLineMax - 1)
                lineDone = true;
            else
                line[used++] = buffer[i];
        }
    }
    line[used] = 0;
}

HRESULT AppendId(uint32_t** ids, uint32_t* count, uint32_t id) {
    // Grows the array by one element per call. On failure, *ids and *count are unchanged, and
    // freeing the array stays the caller's job.
    void* grown = realloc(*ids, (*count + 1) * sizeof(uint32_t));
    if (!grown)
        return E_OUTOFMEMORY;
    *ids = static_cast<uint32_t*>(grown);
    (*ids)[(*count)++] = id;
    return S_OK;
}

// Hands an allocated wide string over as a counted string; wide is freed.
HRESULT TakeAsCounted(WCHAR* wide, CountedString* counted) {
    // The wide string is freed whether or not the copy succeeds, so the caller never frees it
    // after this call.
    CountedString made = CountedStringDup(wide);
    free(wide);
    if (!made)
        return E_OUTOFMEMORY;
    *counted = made;
    return S_OK;
}

} // namespace

// ---- Temporary places ----

HRESULT GetTempDir(WCHAR** directory) {
    // A set TMP is converted and returned as it is, without checking that it names a directory;
    // only an unset TMP falls back to "/tmp".
    VQ_RUNTIME_CHECK(directory != nullptr);
    if (!directory)
        return E_INVALIDARG;
    const char* value = getenv("TMP");
    if (value)
        return LocaleToWide(value, directory, nullptr);
    return WideStrDup(L"/tmp", directory);
}

HRESULT GetTempDirCountedString(CountedString* directory) {
    VQ_RUNTIME_CHECK(directory != nullptr);
    if (!directory)
        return E_INVALIDARG;
    WCHAR* wide = nullptr;
    const HRESULT hr = GetTempDir(&wide);
    return FAILED(hr) ? hr : TakeAsCounted(wide, directory);
}

// The file exists, empty and closed, when this returns; removing it is the caller's job.
HRESULT CreateTempFile(WCHAR** path, uint32_t kind) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    return TempFilePath(kind, path);
}

HRESULT CreateTempFileCountedString(CountedString* path, uint32_t kind) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    WCHAR* wide = nullptr;
    const HRESULT hr = TempFilePath(kind, &wide);
    return FAILED(hr) ? hr : TakeAsCounted(wide, path);
}

// The base must already be an existing directory; only the levels below it are created or checked.
// With perUser, the chain is base, then the real user id in decimal, then "Tolva"; otherwise
// "Tolva" goes directly under base.
HRESULT EnsurePrivateDir(const WCHAR* base, BOOL perUser, WCHAR** directory) {
    VQ_RUNTIME_CHECK(base != nullptr && directory != nullptr);
    if (!base || !directory)
        return E_INVALIDARG;
    if (!IsExistingDir(base))
        return kStatusPathNotFound;
    HeapPtr<WCHAR> level;
    if (perUser) {
        WCHAR* uid = nullptr;
        HRESULT hr = FormatAlloc(&uid, L"%lu", static_cast<unsigned long>(getuid()));
        if (FAILED(hr))
            return hr;
        HeapPtr<WCHAR> uidHolder(uid);
        WCHAR* joined = nullptr;
        hr = MakeChildPath(base, uid, &joined);
        if (FAILED(hr))
            return hr;
        level.reset(joined);
        // Another user may have made this level first to read or swap the
        // working copies below it: only one of the user's own is used.
        hr = ConvertAndEnsure(level.get());
        if (FAILED(hr))
            return hr;
    }
    WCHAR* target = nullptr;
    HRESULT hr = MakeChildPath(level ? level.get() : base, L"Tolva", &target);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> targetHolder(target);
    hr = ConvertAndEnsure(target);
    if (FAILED(hr))
        return hr;
    *directory = targetHolder.release();
    return S_OK;
}

// Candidates are tried in order, and the first one that yields a private directory wins. An unset
// variable skips its candidate. When every candidate fails, the status of the last one tried is
// returned.
HRESULT GetPrivateTempDir(WCHAR** directory) {
    VQ_RUNTIME_CHECK(directory != nullptr);
    if (!directory)
        return E_INVALIDARG;
    struct Candidate {
        const char* variable; // or null for a fixed base
        const WCHAR* fixed;
        BOOL perUser;
    };
    static const Candidate kCandidates[] = {
        {"TMP", nullptr, TRUE},
        {"XDG_RUNTIME_DIR", nullptr, FALSE},
        {nullptr, L"/run/user/", TRUE},
        {nullptr, L"/tmp/", TRUE},
    };
    HRESULT hr = E_FAIL;
    for (const Candidate& candidate : kCandidates) {
        WCHAR* base = nullptr;
        if (candidate.variable) {
            hr = GetEnvVarWide(candidate.variable, &base);
            if (FAILED(hr))
                continue;
        }
        HeapPtr<WCHAR> baseHolder(base);
        // `base` holds the variable's value when the candidate has one; otherwise the fixed base
        // is used.
        hr = EnsurePrivateDir(base ? base : candidate.fixed, candidate.perUser, directory);
        if (SUCCEEDED(hr))
            return S_OK;
    }
    return hr;
}

// The name is split at its last dot, and numbers from 2 upward are inserted before the extension.
// For example, "report.txt" tries "report(2).txt", then "report(3).txt", and "notes" tries
// "notes(2)". The plain name itself is never tried. The winning file is created empty and closed.
// Allocation failure in std::wstring is caught below.
HRESULT CreateUniqueFile(const WCHAR* directory, const WCHAR* name, WCHAR** path) try {
    VQ_RUNTIME_CHECK(directory != nullptr && name != nullptr && path != nullptr);
    if (!directory || !name || !path)
        return E_INVALIDARG;
    WCHAR* copy = nullptr;
    if (FAILED(WideStrDup(name, &copy)))
        return E_OUTOFMEMORY;
    HeapPtr<WCHAR> copyHolder(copy);
    WCHAR* dot = wcsrchr(copy, L'.');
    const WCHAR* extension = nullptr;
    if (dot) {
        *dot = 0;
        extension = dot + 1;
    }
    WCHAR* stem = nullptr;
    HRESULT hr = PathJoin(directory, copy, &stem);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> stemHolder(stem);
    for (uint32_t n = 2; n != 0xFFFFFFFFu; ++n) {
        // The number is the only formatted part: names are taken literally.
        WCHAR number[16];
        // Sixteen wide characters hold any 32-bit number, ten digits at most, plus the terminator.
        swprintf(number, 16, L"%u", n);
        std::wstring candidate(stem);
        candidate += L'(';
        candidate += number;
        candidate += L')';
        if (extension) {
            candidate += L'.';
            candidate += extension;
        }
        FileHandle* handle = nullptr;
        hr = FileOpen(candidate.c_str(), eFileGenericWrite, 0, eFileCreateNew, eFileAttributeNormal,
                      &handle);
        if (SUCCEEDED(hr)) {
            FileClose(handle);
            return WideStrDup(candidate.c_str(), path);
        }
        // A taken name: E_FILE_EXISTS for a file, E_DENIED for a directory.
        const bool taken =
            hr == E_FILE_EXISTS || (hr == E_DENIED && FsGetInfo(candidate.c_str(), nullptr, nullptr,
                                                                nullptr, nullptr, nullptr) == S_OK);
        if (!taken)
            return hr;
    }
    return E_EXISTS;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// ---- Listings ----

HRESULT ListDirMatching(const WCHAR* directory, const WCHAR* pattern, BOOL fullPaths,
                        WCHAR*** names, uint32_t* count) {
    // A null pattern lists every entry. A pattern that does not compile gives E_INVALIDARG.
    VQ_RUNTIME_CHECK(directory != nullptr && names != nullptr && count != nullptr);
    if (!directory || !names || !count)
        return E_INVALIDARG;
    WildcardPattern* compiled = nullptr;
    if (pattern &&
        CompileWildcard(nullptr, nullptr, pattern, wcslen(pattern), &compiled) != eWildcardOk)
        return E_INVALIDARG;
    std::unique_ptr<WildcardPattern, void (*)(WildcardPattern*)> patternHolder(
        compiled, [](WildcardPattern* p) { FreeWildcard(nullptr, p); });
    DIR* dir = nullptr;
    HRESULT hr = OpenDirPath(directory, &dir);
    // A missing directory succeeds with *names and *count left untouched, so callers preset them.
    if (hr == E_FILE_NOT_FOUND)
        return S_OK;
    if (FAILED(hr))
        return hr;
    WCHAR** list = nullptr;
    uint32_t used = 0, capacity = 0;
    hr = ForEachEntry(dir, [&](const char* entry) -> HRESULT {
        WCHAR* name = nullptr;
        HRESULT step = LocaleToWide(entry, &name, nullptr);
        if (FAILED(step))
            return step;
        // A nonzero result from MatchWildcard means no match, so the entry is skipped.
        if (compiled && MatchWildcard(compiled, name, wcslen(name)) != 0) {
            free(name);
            return S_OK;
        }
        if (fullPaths) {
            WCHAR* full = nullptr;
            step = PathJoin(directory, name, &full);
            free(name);
            if (FAILED(step))
                return step;
            name = full;
        }
        // Capacity grows in steps of ten slots: 0, then 10, then 20, and so on.
        if (used == capacity) {
            void* grown = realloc(list, (capacity + 10) * sizeof(WCHAR*));
            if (!grown) {
                free(name);
                return E_OUTOFMEMORY;
            }
            list = static_cast<WCHAR**>(grown);
            capacity += 10;
        }
        list[used++] = name;
        return S_OK;
    });
    closedir(dir);
    // Trims the array to its used length; for example, 13 names in 20 slots are shrunk to 13. The
    // used > 0 guard keeps realloc from being called with size 0. An empty listing returns a null
    // array and a count of 0.
    if (SUCCEEDED(hr) && used > 0 && used < capacity) {
        void* shrunk = realloc(list, used * sizeof(WCHAR*));
        if (shrunk)
            list = static_cast<WCHAR**>(shrunk);
        else
            hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        // On any failure, every name gathered so far and the array are freed, and nothing is
        // written to the outputs.
        FreeNameArray(list, used);
        return hr;
    }
    *names = list;
    *count = used;
    return S_OK;
}

HRESULT ListDirNames(const WCHAR* directory, WCHAR*** names, uint32_t* count) {
    return ListDirMatching(directory, nullptr, FALSE, names, count);
}

HRESULT SplitExistingFiles(const WCHAR* const* paths, uint32_t count, uint32_t* fileCount,
                           WCHAR*** fileNames, WCHAR*** otherNames) {
    VQ_RUNTIME_CHECK(fileCount != nullptr && fileNames != nullptr && otherNames != nullptr);
    // Each path's last component goes into exactly one array: existing regular files into
    // fileNames, and everything else, including missing paths and directories, into otherNames. So
    // otherNames holds count minus *fileCount entries.
    if (!fileCount || !fileNames || !otherNames || (!paths && count > 0))
        return E_INVALIDARG;
    WCHAR** files = count ? static_cast<WCHAR**>(calloc(count, sizeof(WCHAR*))) : nullptr;
    WCHAR** others = count ? static_cast<WCHAR**>(calloc(count, sizeof(WCHAR*))) : nullptr;
    uint32_t nFiles = 0, nOthers = 0;
    HRESULT hr = count && (!files || !others) ? E_OUTOFMEMORY : S_OK;
    for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
        WCHAR* name = nullptr;
        hr = PathLastComponent(paths[i], &name);
        if (FAILED(hr))
            break;
        if (IsExistingFile(paths[i]))
            files[nFiles++] = name;
        else
            others[nOthers++] = name;
    }
    if (FAILED(hr)) {
        FreeNameArray(files, nFiles);
        FreeNameArray(others, nOthers);
        // Every failure, including one from PathLastComponent, is reported as E_OUTOFMEMORY after
        // freeing both arrays.
        return E_OUTOFMEMORY;
    }
    // An array that ends up empty is freed and returned as null; with count 0, both arrays are
    // null.
    if (nFiles == 0) {
        free(files);
        files = nullptr;
    }
    if (nOthers == 0) {
        free(others);
        others = nullptr;
    }
    *fileCount = nFiles;
    *fileNames = files;
    *otherNames = others;
    return S_OK;
}

// ---- System services ----

HRESULT ListFileUsers(const WCHAR* path, BOOL* inUse, uint32_t** ids, uint32_t* count) try {
    // Runs fuser on the path and parses process ids from the first line of its standard output.
    // Every output pointer is optional; when ids is given, the caller owns the returned array. The
    // child's exit status is not examined.
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    // The path is one element of the argument vector, so no shell ever reads
    // it. fuser takes no "--", so a name that starts with '-' is given as "./-...".
    std::string argument = native.c_str();
    if (!argument.empty() && argument[0] == '-')
        argument.insert(0, "./");
    char* argv[] = {const_cast<char*>("fuser"), argument.data(), nullptr};

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return E_INVALIDARG;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // fuser writes the path and every /proc entry it may not read to its error
    // stream; only its list of process ids matters here.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int rc = posix_spawnp(&child, "fuser", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    // Starts empty, so a spawn that fails parses nothing and reports no users.
    char line[kLineMax] = "";
    if (rc == 0) {
        ReadFirstLine(pipeFds[0], line);
        int status = 0;
        // Reaps the child, retrying when a signal interrupts the wait.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(pipeFds[0]);
    // A missing utility shows as a file that nobody uses.
    if (rc != 0 && rc != ENOENT)
        return E_INVALIDARG;

    uint32_t* list = nullptr;
    uint32_t found = 0;
    const char* p = line;
    while (*p) {
        char* end = nullptr;
        errno = 0;
        // strtoul skips leading blanks and stops at the first non-digit. For example, " 1234 5678"
        // yields 1234, then 5678; a token such as "1234c" still yields 1234. A token with no
        // digits is skipped up to the next space.
        const unsigned long id = strtoul(p, &end, 10);
        if (end != p && errno == 0 && id <= UINT32_MAX &&
            FAILED(AppendId(&list, &found, static_cast<uint32_t>(id)))) {
            free(list);
            return E_OUTOFMEMORY;
        }
        const char* space = strchr(end, ' ');
        if (!space)
            break;
        p = space + 1;
    }
    if (inUse)
        *inUse = found > 0 ? TRUE : FALSE;
    if (count)
        *count = found;
    if (ids)
        *ids = list;
    else
        free(list);
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// RTLD_NOW resolves every symbol at load time, so a library with unresolved symbols fails here
// rather than at first use. Every failure, including null arguments, gives E_FAIL.
HRESULT OpenSharedLibrary(const WCHAR* path, void** library) {
    VQ_RUNTIME_CHECK(path != nullptr && library != nullptr);
    if (!path || !library)
        return E_FAIL;
    LocalePath native(path);
    if (FAILED(native.status()))
        return E_FAIL;
    void* handle = dlopen(native.c_str(), RTLD_NOW);
    if (!handle)
        return E_FAIL;
    *library = handle;
    return S_OK;
}

HRESULT ReadLineLocale(WCHAR** line, int maximum, FILE* stream) {
    VQ_RUNTIME_CHECK(line != nullptr && stream != nullptr && maximum > 1);
    // Reads at most maximum - 1 bytes. The newline is kept when it fits; a longer line is split,
    // and its rest is returned by the next call. End-of-file before any byte gives E_HANDLE_EOF,
    // and an error with errno 0 gives E_READ_FAULT.
    if (!line || !stream || maximum < 2)
        return E_INVALIDARG;
    HeapPtr<char> buffer(static_cast<char*>(malloc(static_cast<size_t>(maximum))));
    if (!buffer)
        return E_OUTOFMEMORY;
    if (!fgets(buffer.get(), maximum, stream))
        return ferror(stream) ? (errno ? HResultFromErrno(errno) : E_READ_FAULT) : E_HANDLE_EOF;
    return LocaleToWide(buffer.get(), line, nullptr);
}

HRESULT ReadLineRaw(char** buffer, size_t* capacity, FILE* stream) {
    VQ_RUNTIME_CHECK(buffer != nullptr && capacity != nullptr && stream != nullptr);
    // getdelim grows *buffer with realloc and updates *capacity, so the buffer must be a heap
    // block or null with capacity 0. It remains the caller's even after a failure, and the newline
    // is kept.
    if (!buffer || !capacity || !stream)
        return E_INVALIDARG;
    if (getdelim(buffer, capacity, '\n', stream) < 0)
        return ferror(stream) ? (errno ? HResultFromErrno(errno) : E_READ_FAULT) : E_HANDLE_EOF;
    return S_OK;
}

// Always 0; the path is not examined.
uint32_t GetPathDriveType(const WCHAR* /*path*/) {
    return 0;
}

// Does nothing and reports success for any item and kind.
HRESULT NotifyItemChanged(const WCHAR* /*item*/, uint32_t /*kind*/) {
    return S_OK;
}

// ---- Strings with environment variables ----

HRESULT DupStringExpandEnv(const WCHAR* text, BOOL expand, WCHAR** copy) {
    VQ_RUNTIME_CHECK(text != nullptr && copy != nullptr);
    if (!text || !copy)
        return E_INVALIDARG;
    // Without expand, the text is copied literally, so any variable references stay as written.
    return expand ? ExpandEnvVars(text, 0, copy) : WideStrDup(text, copy);
}

// Capacity counts the terminator: a result of 5 characters needs a capacity of at least 6. On
// E_TOO_SMALL or an expansion failure, the buffer is left untouched.
HRESULT CopyStringExpandEnv(WCHAR* buffer, const WCHAR* text, size_t capacity, BOOL expand) {
    VQ_RUNTIME_CHECK(buffer != nullptr && text != nullptr);
    if (!buffer || !text)
        return E_INVALIDARG;
    WCHAR* expanded = nullptr;
    if (expand) {
        const HRESULT hr = ExpandEnvVars(text, 0, &expanded);
        if (FAILED(hr))
            return hr;
    }
    HeapPtr<WCHAR> holder(expanded);
    const WCHAR* source = expanded ? expanded : text;
    const size_t length = wcslen(source);
    if (length >= capacity)
        return E_TOO_SMALL;
    wmemcpy(buffer, source, length + 1);
    return S_OK;
}

HRESULT DupCountedStringExpandEnv(const WCHAR* text, BOOL expand, CountedString* copy) {
    VQ_RUNTIME_CHECK(text != nullptr && copy != nullptr);
    if (!text || !copy)
        return E_INVALIDARG;
    // Without expand, the text becomes a counted string as it is, and only a failed allocation is
    // reported.
    if (expand)
        return ExpandEnvVarsCountedString(text, 0, copy);
    CountedString made = CountedStringDup(text);
    if (!made)
        return E_OUTOFMEMORY;
    *copy = made;
    return S_OK;
}
