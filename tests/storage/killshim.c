// The preloaded library of the kill tests (LD_PRELOAD): it counts the calls
// that write to or resize one file (write, pwrite, writev, pwritev, ftruncate
// and their 64-bit names, on a descriptor of the file named by VYN_KILL_PATH,
// known by device and inode, or of any file in the folder named by
// VYN_KILL_FOLDER, for writers that build files beside the one they replace;
// there a rename to a name in the folder counts too, as the step that puts a
// built file in place) and sends SIGKILL to its own process just before call
// number VYN_KILL_AT_WRITE (1 is the first; 0 or unset: count only).
// When the process exits normally, the count goes to the file named by
// VYN_KILL_REPORT. A kill point is thus a number of writes, the same on every
// run of the same program, whatever the machine's load.
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long g_killAt = 0;
static long g_count = 0;
static int g_haveFile = 0;
static dev_t g_device;
static ino_t g_inode;
static const char* g_folder = NULL; // with its final '/'

__attribute__((constructor)) static void KillShimStart(void) {
    const char* at = getenv("VYN_KILL_AT_WRITE");
    const char* path = getenv("VYN_KILL_PATH");
    struct stat st;
    const char* folder = getenv("VYN_KILL_FOLDER");
    g_killAt = at != NULL ? atol(at) : 0;
    if (folder != NULL && *folder != '\0') {
        char* withSlash = malloc(strlen(folder) + 2);
        if (withSlash != NULL) {
            strcpy(withSlash, folder);
            if (withSlash[strlen(withSlash) - 1] != '/')
                strcat(withSlash, "/");
            g_folder = withSlash;
        }
    }
    if (path != NULL && stat(path, &st) == 0) {
        g_device = st.st_dev;
        g_inode = st.st_ino;
        g_haveFile = 1;
    }
}

__attribute__((destructor)) static void KillShimEnd(void) {
    const char* report = getenv("VYN_KILL_REPORT");
    if (report == NULL)
        return;
    FILE* out = fopen(report, "w");
    if (out != NULL) {
        fprintf(out, "%ld\n", g_count);
        fclose(out);
    }
}

// Whether fd is open on a file right inside the folder (by its current name).
static int InFolder(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    const size_t length = strlen(g_folder);
    return strncmp(target, g_folder, length) == 0 && strchr(target + length, '/') == NULL;
}

static void Count(void) {
    if (++g_count == g_killAt) {
        kill(getpid(), SIGKILL);
        for (;;)
            pause();
    }
}

// Counts a rename whose new name is in the folder (given as an absolute
// name, as the writers of the kill tests give them).
static void BeforeRename(const char* to) {
    const size_t length = g_folder != NULL ? strlen(g_folder) : 0;
    if (length != 0 && to != NULL && strncmp(to, g_folder, length) == 0 &&
        strchr(to + length, '/') == NULL)
        Count();
}

// Counts a call on fd when it reaches the file; the chosen one never returns.
static void BeforeWrite(int fd) {
    struct stat st;
    if (g_folder != NULL) {
        if (!InFolder(fd))
            return;
    } else if (!g_haveFile || fstat(fd, &st) != 0 || st.st_dev != g_device ||
               st.st_ino != g_inode) {
        return;
    }
    Count();
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* data, size_t size) {
    BeforeWrite(fd);
    return NEXT(write)(fd, data, size);
}
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    BeforeWrite(fd);
    return NEXT(pwrite)(fd, data, size, offset);
}
ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    BeforeWrite(fd);
    return NEXT(pwrite64)(fd, data, size, offset);
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
    BeforeWrite(fd);
    return NEXT(writev)(fd, iov, count);
}
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
    BeforeWrite(fd);
    return NEXT(pwritev)(fd, iov, count, offset);
}
ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t offset) {
    BeforeWrite(fd);
    return NEXT(pwritev64)(fd, iov, count, offset);
}
int ftruncate(int fd, off_t size) {
    BeforeWrite(fd);
    return NEXT(ftruncate)(fd, size);
}
int ftruncate64(int fd, off64_t size) {
    BeforeWrite(fd);
    return NEXT(ftruncate64)(fd, size);
}
int rename(const char* from, const char* to) {
    BeforeRename(to);
    return NEXT(rename)(from, to);
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
    BeforeRename(to);
    return NEXT(renameat)(fromDir, from, toDir, to);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    BeforeRename(to);
    return NEXT(renameat2)(fromDir, from, toDir, to, flags);
}
