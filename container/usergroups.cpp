/*
 * Lists the names of the effective user's groups. The list comes from the user database through
 * getpwuid_r and getgrouplist; when the database has no entry for the user, the process's own
 * groups are used. Duplicate ids are skipped, and each remaining group name is converted to a wide
 * string. Groups without a name or with a name that is not UTF-8 are left out. Only running out of
 * memory aborts the list, including a std::bad_alloc from the vectors, which
 * GetCurrentUserGroupNames turns into E_OUTOFMEMORY.
 */
#include "container/internal/usergroups.h"

#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <new>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

// The user database's group list of the effective user; ENOENT when the
// database has no entry for the user.
int DatabaseGroups(std::vector<gid_t>* gids) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no limit, hence the 16384-byte fallback. ERANGE means the
    // buffer was too small, so it is doubled and the call retried.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    int err;
    while ((err = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (err != 0)
        return err;
    if (found == nullptr)
        return ENOENT;
    int n = 32;
    for (;;) {
        gids->resize(static_cast<size_t>(n));
        int wanted = n;
        // On a short array getgrouplist returns -1 and stores the count it needs in wanted;
        // growing n to that count, or doubling it, and retrying ends the loop.
        if (getgrouplist(entry.pw_name, entry.pw_gid, gids->data(), &wanted) >= 0) {
            gids->resize(static_cast<size_t>(wanted));
            return 0;
        }
        // wanted now holds the number needed (glibc); grow at least twofold.
        n = wanted > n ? wanted : n * 2;
    }
}

int ProcessGroups(std::vector<gid_t>* gids) {
    // The first call with size 0 only counts the groups. Slot 0 is set aside for the effective
    // gid, which the list may not contain. Example: 3 groups give [egid, g1, g2, g3].
    int n = getgroups(0, nullptr);
    if (n < 0)
        return errno;
    gids->resize(static_cast<size_t>(n) + 1);
    n = getgroups(n, gids->data() + 1);
    if (n < 0)
        return errno;
    (*gids)[0] = getegid();
    // The second call may return fewer groups than the first counted, so the vector is trimmed to
    // match.
    gids->resize(static_cast<size_t>(n) + 1);
    return 0;
}

// A new wide copy of the group's name; NULL when it has none, is not UTF-8 or
// memory runs out (told apart by *hr).
WCHAR* GroupName(gid_t gid, HRESULT* hr) {
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct group entry;
    struct group* found = nullptr;
    int err;
    while ((err = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (err != 0 || found == nullptr || entry.gr_name == nullptr)
        return nullptr;
    WCHAR* name = nullptr;
    HRESULT decoded = Utf8ToWide(entry.gr_name, &name, nullptr);
    if (decoded == E_OUTOFMEMORY)
        *hr = E_OUTOFMEMORY;
    return SUCCEEDED(decoded) ? name : nullptr;
}

HRESULT CollectNames(WCHAR*** names, uint32_t* count) {
    std::vector<gid_t> gids;
    int err = DatabaseGroups(&gids);
    if (err == ENOENT)
        err = ProcessGroups(&gids);
    if (err != 0)
        return HResultFromErrno(err);
    WCHAR** array = static_cast<WCHAR**>(calloc(gids.size() + 1, sizeof *array));
    if (array == nullptr)
        return E_OUTOFMEMORY;
    uint32_t n = 0;
    HRESULT hr = S_OK;
    for (size_t i = 0; i < gids.size() && SUCCEEDED(hr); ++i) {
        bool seen = false; // the primary group may be listed twice
        // A quadratic scan over earlier ids is enough for a group list, and it keeps the first
        // occurrence of each id.
        for (size_t j = 0; j < i && !seen; ++j)
            seen = gids[j] == gids[i];
        if (seen)
            continue;
        WCHAR* name = GroupName(gids[i], &hr);
        if (name != nullptr)
            array[n++] = name;
    }
    if (FAILED(hr)) {
        // Only the n names stored so far are freed with the array; the loop stopped at the first
        // failure.
        FreeUserGroupNames(array, n);
        return hr;
    }
    *names = array;
    *count = n;
    return S_OK;
}

} // namespace

HRESULT GetCurrentUserGroupNames(WCHAR*** names, uint32_t* count) {
    if (names == nullptr || count == nullptr)
        return E_INVALIDARG;
    *names = nullptr;
    *count = 0;
    // Converts std::bad_alloc from the vectors into E_OUTOFMEMORY, so no exception leaves this
    // function.
    try {
        return CollectNames(names, count);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Frees each name and then the array; a null array is accepted, so callers can free without
// checking.
void FreeUserGroupNames(WCHAR** names, uint32_t count) {
    if (names == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        free(names[i]);
    free(names);
}
