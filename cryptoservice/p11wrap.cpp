// One loaded PKCS #11 library behind iP11Wrapper: loading, the request
// records, the dispatcher, and every operation's copy rules.
#include "cryptoservice/internal/p11wrap.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dlfcn.h>

#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/status.h"
#include "runtime/strings.h"

// The command numbers: the interface order from C_Initialize on, 4 left out
// (the place of C_GetFunctionList in the function list), C_WaitForSlotEvent
// last.
#define VYN_P11_COMMANDS(X)                                                                        \
    X(1, C_Initialize)                                                                             \
    X(2, C_Finalize)                                                                               \
    X(3, C_GetInfo)                                                                                \
    X(5, C_GetSlotList)                                                                            \
    X(6, C_GetSlotInfo)                                                                            \
    X(7, C_GetTokenInfo)                                                                           \
    X(8, C_GetMechanismList)                                                                       \
    X(9, C_GetMechanismInfo)                                                                       \
    X(10, C_InitToken)                                                                             \
    X(11, C_InitPIN)                                                                               \
    X(12, C_SetPIN)                                                                                \
    X(13, C_OpenSession)                                                                           \
    X(14, C_CloseSession)                                                                          \
    X(15, C_CloseAllSessions)                                                                      \
    X(16, C_GetSessionInfo)                                                                        \
    X(17, C_GetOperationState)                                                                     \
    X(18, C_SetOperationState)                                                                     \
    X(19, C_Login)                                                                                 \
    X(20, C_Logout)                                                                                \
    X(21, C_CreateObject)                                                                          \
    X(22, C_CopyObject)                                                                            \
    X(23, C_DestroyObject)                                                                         \
    X(24, C_GetObjectSize)                                                                         \
    X(25, C_GetAttributeValue)                                                                     \
    X(26, C_SetAttributeValue)                                                                     \
    X(27, C_FindObjectsInit)                                                                       \
    X(28, C_FindObjects)                                                                           \
    X(29, C_FindObjectsFinal)                                                                      \
    X(30, C_EncryptInit)                                                                           \
    X(31, C_Encrypt)                                                                               \
    X(32, C_EncryptUpdate)                                                                         \
    X(33, C_EncryptFinal)                                                                          \
    X(34, C_DecryptInit)                                                                           \
    X(35, C_Decrypt)                                                                               \
    X(36, C_DecryptUpdate)                                                                         \
    X(37, C_DecryptFinal)                                                                          \
    X(38, C_DigestInit)                                                                            \
    X(39, C_Digest)                                                                                \
    X(40, C_DigestUpdate)                                                                          \
    X(41, C_DigestKey)                                                                             \
    X(42, C_DigestFinal)                                                                           \
    X(43, C_SignInit)                                                                              \
    X(44, C_Sign)                                                                                  \
    X(45, C_SignUpdate)                                                                            \
    X(46, C_SignFinal)                                                                             \
    X(47, C_VerifyInit)                                                                            \
    X(48, C_Verify)                                                                                \
    X(49, C_VerifyUpdate)                                                                          \
    X(50, C_VerifyFinal)                                                                           \
    X(51, C_WrapKey)                                                                               \
    X(52, C_UnwrapKey)                                                                             \
    X(53, C_GenerateKey)                                                                           \
    X(54, C_GenerateKeyPair)                                                                       \
    X(55, C_SeedRandom)                                                                            \
    X(56, C_GenerateRandom)                                                                        \
    X(57, C_CancelFunction)                                                                        \
    X(58, C_DigestEncryptUpdate)                                                                   \
    X(59, C_DecryptDigestUpdate)                                                                   \
    X(60, C_DecryptVerifyUpdate)                                                                   \
    X(61, C_DeriveKey)                                                                             \
    X(62, C_GetFunctionStatus)                                                                     \
    X(63, C_SignEncryptUpdate)                                                                     \
    X(64, C_SignRecoverInit)                                                                       \
    X(65, C_SignRecover)                                                                           \
    X(66, C_VerifyRecoverInit)                                                                     \
    X(67, C_VerifyRecover)                                                                         \
    X(68, C_WaitForSlotEvent)

namespace p11 {

// The numbers come from VYN_P11_COMMANDS, the same list HasEntry's switch is built from, so a
// number outside the list (0, 4 or anything above 68) never matches an entry and is refused as
// unsupported.
enum Command : uint32_t {
#define VYN_P11_ENUM(number, name) k##name = number,
    VYN_P11_COMMANDS(VYN_P11_ENUM)
#undef VYN_P11_ENUM
        kLastCommand = 68
};

// The most any operation adds is eight arguments (C_UnwrapKey and C_GenerateKeyPair), so this
// bound is exactly used; Plan::Add flags anything beyond it rather than writing past items_.
constexpr size_t kMaxArguments = 8;

// A request record: this header, then the copied and reserved buffers, all
// in one heap block of `size` bytes. Scalar outputs live in their argument
// slot; every pointer argument points into the block (or is null).
struct Request {
    // The command number the record was planned for; P11Dispatch switches on the number passed to
    // it, not on this field.
    uint32_t command;
    // Bytes of the whole block, header included, as summed by Build; Drop wipes exactly this many
    // bytes.
    uint32_t size;
    // Build starts it at two; whichever holder drops last wipes and frees the block.
    std::atomic<int32_t> references; // the caller's and the dispatcher's
    // Read only by the C_GetSlotList dispatch, which passes it as that call's first argument
    // instead of a slot.
    uint8_t tokenPresent;
    // How many slots Plan filled, in the order the operation added them; RunWithOutput relies on
    // it to find its trailing buffer and length.
    uint32_t argumentCount;
    // Each slot holds either a scalar value or the address of a region inside this same block (0
    // for a null source); output scalars are written by the library straight into their slot.
    CK_ULONG arguments[kMaxArguments];
};

namespace {

// A test hook that Drop calls just before freeing a block; null means no call.
std::atomic<P11RequestFreeObserver> g_freeObserver{nullptr};

// Every region in the block starts on an 8-byte boundary because each length is rounded up to this
// before it is summed.
constexpr uint64_t kAlign = 8;

// Checked 64-bit sums: a caller's lengths are 64-bit, and a sum that wrapped
// would reserve a short block and then copy the full length into it.
bool AddChecked(uint64_t& total, uint64_t amount) {
    // Rounds up to a multiple of kAlign, e.g. 13 becomes (13 + 7) & ~7 = 16; an amount within 7 of
    // the 64-bit maximum wraps to a smaller number, which the next test catches.
    const uint64_t rounded = (amount + (kAlign - 1)) & ~(kAlign - 1);
    if (rounded < amount)
        return false;
    // A wrapped sum is smaller than the old total; in that case total is left untouched and false
    // is returned.
    if (total + rounded < total)
        return false;
    total += rounded;
    return true;
}

// Used for count times element size, where a wrapped product would reserve far less than the copy
// later reads.
bool MulChecked(uint64_t a, uint64_t b, uint64_t& product) {
    return !__builtin_mul_overflow(a, b, &product);
}

// The plan of one request: its arguments in order, each with what is copied or
// reserved behind the slots. Build lays them out in one block.
class Plan {
public:
    // The command is only stored, for Build to put into the record.
    explicit Plan(uint32_t command) : command_(command) {}

    // A scalar's value rides in the length field, and Build writes it straight into the slot.
    void Scalar(CK_ULONG value) { Add(Item{kScalar, nullptr, value, 0, 0}); }
    // The pointer value itself goes into the slot; nothing behind it is copied, so the library
    // receives the caller's address unchanged.
    void Pointer(const void* value) { Scalar(reinterpret_cast<uintptr_t>(value)); }
    // Copied in; `zeros` zero bytes follow the copy. A null source stays null.
    void In(const void* source, CK_ULONG length, CK_ULONG zeros = 0) {
        // Build copies only length bytes; the zeros region stays zero because the block comes from
        // calloc. A 5-byte PIN with one zero takes 8 + 8 = 16 bytes.
        Add(Item{kIn, source, length, zeros, 0});
    }
    // Reserved for the library to fill; null stays null.
    void Out(const void* caller, CK_ULONG length) { Add(Item{kOut, caller, length, 0, 0}); }
    // An output structure, always reserved.
    void Struct(size_t size) { Add(Item{kOut, this, size, 0, 0}); }
    void Mechanism(const CK_MECHANISM* mechanism) {
        // The item's length is the parameter length; a null mechanism gives length 0 and, through
        // Measure, no bytes and a null slot.
        Add(Item{kMechanism, mechanism, mechanism ? mechanism->ulParameterLen : 0, 0, 0});
    }
    // An attribute array; with copyValues the values are copied, else only
    // reserved with each entry's length.
    void Template(const CK_ATTRIBUTE* attributes, CK_ULONG count, bool copyValues) {
        // Here length holds the attribute count, not bytes; Measure sizes the array and every
        // value from the entries themselves.
        Add(Item{copyValues ? kTemplateIn : kTemplateOut, attributes, count, 0, 0});
    }
    // Kept apart from the slots and copied into Request::tokenPresent by Build.
    void TokenPresent(CK_BBOOL value) { tokenPresent_ = value; }

    // Lays out the planned items in one block and hands back a record with two references, or
    // fails without allocating.
    HRESULT Build(Request** out);

private:
    // kScalar is stored in a slot; the others reserve a region in the block, copied (kIn,
    // kMechanism, kTemplateIn) or zero-filled (kOut, kTemplateOut).
    enum Kind { kScalar, kIn, kOut, kMechanism, kTemplateIn, kTemplateOut };
    struct Item {
        Kind kind;
        const void* source;
        // For templates this is the entry count; for every other kind it is a byte count or, for
        // kScalar, the value.
        uint64_t length; // bytes, or the attribute count
        uint64_t zeros;
        // Set by Measure during Build and reused there to advance the cursor, so Measure and the
        // layout loop have to agree region by region.
        uint64_t bytes; // computed by Build
    };
    // Items keep the order they were added, and that order is the slot order P11Dispatch reads
    // them in.
    void Add(const Item& item) {
        if (count_ < kMaxArguments)
            items_[count_++] = item;
        else
            overflow_ = true;
    }
    // Works out the rounded bytes an item takes behind the header; returns false when a sum would
    // wrap.
    static bool Measure(Item& item);

    uint32_t command_;
    CK_BBOOL tokenPresent_ = CK_FALSE;
    Item items_[kMaxArguments] = {};
    size_t count_ = 0;
    bool overflow_ = false;
};

bool Plan::Measure(Item& item) {
    // Reset first so a scalar or null item counts as zero bytes in Build's total.
    item.bytes = 0;
    if (item.source == nullptr || item.kind == kScalar)
        return true;
    switch (item.kind) {
    case kIn:
        // Length and trailing zeros are each rounded separately, matching Build, which places the
        // copy at the region's start.
        return AddChecked(item.bytes, item.length) && AddChecked(item.bytes, item.zeros);
    case kOut:
        return AddChecked(item.bytes, item.length);
    case kMechanism:
        // The structure's size is reserved; the parameter only when the mechanism has one, which
        // is the same test Build uses before copying it.
        return AddChecked(item.bytes, sizeof(CK_MECHANISM)) &&
               (static_cast<const CK_MECHANISM*>(item.source)->pParameter == nullptr ||
                AddChecked(item.bytes, item.length));
    case kTemplateIn:
    case kTemplateOut: {
        uint64_t arrayBytes = 0;
        // Array bytes are count times entry size, checked before being rounded into the item, e.g.
        // 3 entries take 3 * sizeof(CK_ATTRIBUTE) rounded up to 8.
        if (!MulChecked(item.length, sizeof(CK_ATTRIBUTE), arrayBytes) ||
            !AddChecked(item.bytes, arrayBytes))
            return false;
        const CK_ATTRIBUTE* attributes = static_cast<const CK_ATTRIBUTE*>(item.source);
        // Each value that has a buffer takes its own length rounded up to 8; entries with a null
        // pValue take nothing and stay null in the copy.
        for (uint64_t i = 0; i < item.length; ++i) {
            if (attributes[i].pValue != nullptr &&
                !AddChecked(item.bytes, attributes[i].ulValueLen))
                return false;
        }
        return true;
    }
    default:
        return true;
    }
}

HRESULT Plan::Build(Request** out) {
    *out = nullptr;
    // A plan with more than kMaxArguments items is refused before any allocation.
    if (overflow_)
        return E_UNEXPECTED;
    uint64_t total = 0;
    // The header is rounded like every region, so the first region begins on an 8-byte boundary.
    if (!AddChecked(total, sizeof(Request)))
        return E_OUTOFMEMORY;
    for (size_t i = 0; i < count_; ++i) {
        // A wrapped sum anywhere is reported as out of memory, the same answer as a failed
        // allocation.
        if (!Measure(items_[i]) || !AddChecked(total, items_[i].bytes))
            return E_OUTOFMEMORY;
    }
    // The record's size field is 32 bits: a request that does not fit is
    // refused rather than truncated.
    if (total > UINT32_MAX)
        return E_OUTOFMEMORY;
    // calloc zeroes the whole block, which gives the zero bytes after In copies and the empty
    // output regions without any extra writes.
    uint8_t* block = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(total)));
    if (block == nullptr)
        return E_OUTOFMEMORY;
    // The header is constructed in place at the start of the block; Drop destroys it explicitly
    // before freeing the memory.
    Request* request = new (block) Request();
    request->command = command_;
    request->size = static_cast<uint32_t>(total);
    // One reference for the caller of Run and one for P11Dispatch, which drops its own at the end
    // of every path.
    request->references.store(2, std::memory_order_relaxed);
    request->tokenPresent = tokenPresent_;
    request->argumentCount = static_cast<uint32_t>(count_);
    // Same rounding as the header's share in the total, so cursor and Measure's sums stay in step.
    uint8_t* cursor = block + ((sizeof(Request) + kAlign - 1) & ~(kAlign - 1));
    for (size_t i = 0; i < count_; ++i) {
        const Item& item = items_[i];
        CK_ULONG& slot = request->arguments[i];
        if (item.kind == kScalar) {
            slot = static_cast<CK_ULONG>(item.length);
            continue;
        }
        // A null source keeps its slot at 0, which the library reads as a null pointer; Measure
        // gave it no bytes.
        if (item.source == nullptr) {
            slot = 0;
            continue;
        }
        // The slot points at the region's start; the switch below fills it, and kOut regions stay
        // zero.
        slot = reinterpret_cast<uintptr_t>(cursor);
        switch (item.kind) {
        case kIn:
            memcpy(cursor, item.source, static_cast<size_t>(item.length));
            break;
        case kMechanism: {
            CK_MECHANISM* copy = reinterpret_cast<CK_MECHANISM*>(cursor);
            *copy = *static_cast<const CK_MECHANISM*>(item.source);
            // Only the parameter bytes themselves are copied and the pointer moved to them; any
            // pointers stored inside the parameter are copied as plain values.
            if (copy->pParameter != nullptr) {
                uint8_t* parameter = cursor + sizeof(CK_MECHANISM);
                memcpy(parameter, copy->pParameter, static_cast<size_t>(copy->ulParameterLen));
                copy->pParameter = parameter;
            }
            break;
        }
        case kTemplateIn:
        case kTemplateOut: {
            CK_ATTRIBUTE* copy = reinterpret_cast<CK_ATTRIBUTE*>(cursor);
            const CK_ATTRIBUTE* source = static_cast<const CK_ATTRIBUTE*>(item.source);
            // Values start right after the array, which Measure rounded up; the first value lands
            // at or before that rounded end.
            uint8_t* value = cursor + item.length * sizeof(CK_ATTRIBUTE);
            for (uint64_t a = 0; a < item.length; ++a) {
                copy[a] = source[a];
                if (source[a].pValue == nullptr)
                    continue;
                // For a template that only collects values, the region stays zero and the entry
                // keeps the caller's ulValueLen, so the library sees the caller's capacity for
                // each attribute.
                if (item.kind == kTemplateIn)
                    memcpy(value, source[a].pValue, static_cast<size_t>(source[a].ulValueLen));
                copy[a].pValue = value;
                // Advances by the rounded length, exactly as Measure counted it, so every value
                // region fits inside the item's bytes.
                value += (source[a].ulValueLen + kAlign - 1) & ~(kAlign - 1);
            }
            break;
        }
        default:
            break; // reserved outputs stay zero
        }
        // Scalars and null items skip this through continue, which matches the zero bytes Measure
        // gave them.
        cursor += item.bytes;
    }
    *out = request;
    return S_OK;
}

// Drops one reference; the last one wipes the block (it may hold PINs,
// plaintext or key bytes) and frees it.
void Drop(Request* request) {
    // A null record comes from a failed Build and has nothing to drop.
    if (request == nullptr)
        return;
    // fetch_sub returns the previous count, so only the holder that moved it from 1 to 0 goes on
    // to wipe and free.
    if (request->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // The size is read before the header is destroyed and wiped, because both erase the field.
    const size_t size = request->size;
    request->~Request();
    // explicit_bzero covers the whole block, header included, and is not removed as a dead store
    // before the free.
    explicit_bzero(request, size);
    // The observer sees the address and size after the wipe and just before free, so it can check
    // the bytes but must not keep the pointer.
    if (P11RequestFreeObserver observer = g_freeObserver.load(std::memory_order_acquire))
        observer(request, size);
    free(request);
}

// A slot of 0, left for a null source, comes back as nullptr.
template <class T> T* Arg(const Request* request, size_t index) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(request->arguments[index]));
}

// Outputs of a required pointer the caller left null: reported, and refused as
// the libraries themselves refuse a bad argument.
HRESULT RequiredMissing() {
    // The check reports the missing pointer; the call then fails before any request is built.
    VQ_RUNTIME_CHECK(false);
    return E_CKR_ARGUMENTS_BAD;
}

// Copies an output byte buffer back: the length whatever the result, the bytes
// on success (never more than the caller's capacity).
void CopyOutputBack(const Request* request, size_t bufferIndex, HRESULT hr, CK_BYTE_PTR out,
                    CK_ULONG capacity, CK_ULONG_PTR outLen) {
    // The length slot directly follows the buffer slot; the library wrote the returned or required
    // length there, and it reaches the caller even on failure.
    const CK_ULONG returned = request->arguments[bufferIndex + 1];
    *outLen = returned;
    // The copy is bounded by the capacity the caller gave, e.g. capacity 16 and a reported 32
    // copies 16 bytes, though *outLen says 32.
    if (SUCCEEDED(hr) && out != nullptr)
        memcpy(out, Arg<uint8_t>(request, bufferIndex),
               static_cast<size_t>(std::min(returned, capacity)));
}

// Copies the attribute values and lengths of a template back, whatever the
// result: a value only where the caller gave a buffer and the library reported
// a length, never more than the caller's buffer holds.
void CopyTemplateBack(const Request* request, size_t templateIndex, CK_ATTRIBUTE_PTR caller,
                      CK_ULONG count) {
    // The template slot is null when the caller passed a null template, and then nothing is copied
    // back.
    const CK_ATTRIBUTE* copy = Arg<CK_ATTRIBUTE>(request, templateIndex);
    if (caller == nullptr || copy == nullptr)
        return;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ULONG returned = copy[i].ulValueLen;
        // An entry the library marked unavailable gets its length but no bytes; an entry without a
        // caller buffer only learns its length.
        if (caller[i].pValue != nullptr && returned != CK_UNAVAILABLE_INFORMATION)
            memcpy(caller[i].pValue, copy[i].pValue,
                   static_cast<size_t>(std::min(returned, caller[i].ulValueLen)));
        caller[i].ulValueLen = returned;
    }
}

// The flags for the keep-alive session that C_Login opens: a serial session with no other flags.
constexpr CK_FLAGS kSerialSession = CKF_SERIAL_SESSION;

} // namespace
} // namespace p11

using p11::Request;

// Maps every non-OK return value into one failing HRESULT range that keeps the low 16 bits, e.g. 7
// becomes 0x80790007.
HRESULT P11StatusFromRv(CK_RV rv) {
    if (rv == CKR_OK)
        return S_OK;
    // The low 32 bits are read as signed, so values with the top bit set are negated before
    // masking: 0x80000001 gives 0x7FFFFFFF, then 0xFFFF, so 0x8079FFFF.
    const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(rv));
    const uint32_t low = value > 0 ? static_cast<uint32_t>(value)
                                   : static_cast<uint32_t>(0u - static_cast<uint32_t>(value));
    // The high bit is always set, so a return value that masks to 0 (such as 0x10000) still fails
    // and never reads as success.
    return static_cast<HRESULT>(0x80790000u + (low & 0xFFFFu));
}

// Release pairs with the acquire in Drop, so a Drop that sees the new observer also sees whatever
// was set up before it was installed.
void SetP11RequestFreeObserverForTesting(P11RequestFreeObserver observer) {
    p11::g_freeObserver.store(observer, std::memory_order_release);
}

namespace {

bool IsAbsolutePath(const WCHAR* path) {
    // Only a leading '/' counts, so an empty string or a relative path is refused.
    return path != nullptr && path[0] == L'/';
}

} // namespace

// Returns an object with one reference, or null with an error; a null path gives a wrapper with no
// library, which C_Initialize later refuses.
HRESULT CreateP11Wrap(iP11Wrapper** wrapper, const WCHAR* path, BOOL keepAlive) {
    VQ_RUNTIME_CHECK(wrapper != nullptr);
    if (wrapper == nullptr)
        return E_INVALIDARG;
    *wrapper = nullptr;
    // Only absolute paths: a bare name or a relative path would let the
    // loader's search path or the working directory choose the code.
    if (path != nullptr && !IsAbsolutePath(path))
        return E_INVALIDARG;
    // The probe checks that the library opens and exports C_GetFunctionList before any object is
    // made, so a bad path fails here and not at C_Initialize.
    if (path != nullptr) {
        void* probe = nullptr;
        HRESULT hr = OpenSharedLibrary(path, &probe);
        if (FAILED(hr))
            return hr;
        if (dlsym(probe, "C_GetFunctionList") == nullptr)
            return E_FAIL; // the probe stays mapped, as after a successful probe
    }
    // The nothrow new turns an allocation failure into E_OUTOFMEMORY instead of an exception.
    CP11Wrap* object = new (std::nothrow) CP11Wrap();
    if (object == nullptr)
        return E_OUTOFMEMORY;
    // The creation reference; on failure the Release below is the matching release.
    object->AddRef();
    if (path != nullptr) {
        HRESULT hr = object->SetLibrary(path, keepAlive);
        if (FAILED(hr)) {
            object->Release();
            return hr;
        }
    }
    *wrapper = object;
    return S_OK;
}

CP11Wrap::CP11Wrap() = default;

// A wrapper still initialised when destroyed is finalised first, which also closes a keep-alive
// session and stops through C_Finalize.
CP11Wrap::~CP11Wrap() {
    if (state_ == 1)
        C_Finalize(nullptr);
    // path_ comes from WideStrDup and is released here with free.
    free(path_);
}

// Records the path and keep-alive choice only; nothing is loaded until Load runs, and an earlier
// path is replaced only once the copy succeeds.
HRESULT CP11Wrap::SetLibrary(const WCHAR* path, BOOL keepAlive) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (path == nullptr)
        return E_INVALIDARG;
    WCHAR* copy = nullptr;
    if (FAILED(WideStrDup(path, &copy)) || copy == nullptr)
        return E_OUTOFMEMORY;
    free(path_);
    path_ = copy;
    // Stored as 0 or 1; C_Login, C_Logout and C_CloseAllSessions read it to decide whether to
    // manage keepAliveSession_.
    keepAlive_ = keepAlive ? 1 : 0;
    return S_OK;
}

// With no library set, *path is null and the call still succeeds; otherwise the caller gets a
// fresh duplicate of path_.
HRESULT CP11Wrap::GetLibraryPath(WCHAR** path) {
    if (path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    if (path_ == nullptr)
        return S_OK;
    return WideStrDup(path_, path);
}

// ---- Loading ----

HRESULT CP11Wrap::Load() {
    // The path is checked again at load time; every failure below also unloads, so a failed Load
    // leaves library_ and functions_ null.
    if (!IsAbsolutePath(path_)) {
        Unload();
        return E_INVALIDARG;
    }
    void* handle = nullptr;
    HRESULT hr = OpenSharedLibrary(path_, &handle);
    if (FAILED(hr)) {
        Unload();
        return hr;
    }
    // errno is cleared first so a failed lookup can be told apart from one that set no error and
    // reported with E_FAIL.
    errno = 0;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (getList == nullptr) {
        const int err = errno;
        dlclose(handle);
        Unload();
        return err != 0 ? HResultFromErrno(err) : E_FAIL;
    }
    // Cleared before the call so a library that writes nothing is caught by the null test below;
    // the function's own return value is not read.
    functions_ = nullptr;
    getList(&functions_);
    // A library that hands out no list cannot be used (its version could not
    // even be read).
    if (functions_ == nullptr) {
        dlclose(handle);
        Unload();
        return E_FAIL;
    }
    // Libraries reporting major version 0 or 1 are refused with E_VERSION.
    if (functions_->version.major <= 1) {
        dlclose(handle);
        Unload();
        return E_VERSION;
    }
    // The handle is kept only once every check has passed; until then it was closed on each
    // failure path.
    library_ = handle;
    return S_OK;
}

// Safe to call when nothing is loaded; it always leaves functions_ null, which P11Dispatch and
// HasEntry treat as no library.
void CP11Wrap::Unload() {
    if (library_ != nullptr) {
        dlclose(library_);
        library_ = nullptr;
    }
    functions_ = nullptr;
}

// Loading happens here, before any request reaches P11Dispatch.
HRESULT CP11Wrap::Init() {
    return Load();
}

// Both arguments are ignored; the library is simply closed.
void CP11Wrap::Exit(DWORD, BOOL) {
    Unload();
}

// The number passed in, not request->command, selects the library function.
HRESULT CP11Wrap::OnExecute(uint32_t command, Request* request, DWORD) {
    return P11Dispatch(command, request);
}

// True only when a library is loaded and its function list has the entry for this number; Run and
// P11Dispatch both ask before calling.
bool CP11Wrap::HasEntry(uint32_t command) const {
    if (functions_ == nullptr)
        return false;
    switch (command) {
#define VYN_P11_HAS(number, name)                                                                  \
    case number:                                                                                   \
        return functions_->name != nullptr;
        VYN_P11_COMMANDS(VYN_P11_HAS)
#undef VYN_P11_HAS
    default:
        return false;
    }
}

// ---- The dispatcher ----

HRESULT CP11Wrap::P11Dispatch(uint32_t command, Request* r) {
    // Read once so every case below calls through the same list.
    CK_FUNCTION_LIST_PTR f = functions_;
    // U reads a scalar slot, B, M and A turn a slot into a pointer into the block, and O hands the
    // library a slot's own address so an output scalar lands in that slot.
    auto U = [r](size_t i) { return r->arguments[i]; };
    auto B = [r](size_t i) { return p11::Arg<CK_BYTE>(r, i); };
    auto O = [r](size_t i) { return &r->arguments[i]; };
    auto M = [r](size_t i) { return p11::Arg<CK_MECHANISM>(r, i); };
    auto A = [r](size_t i) { return p11::Arg<CK_ATTRIBUTE>(r, i); };
    CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
    // The record still has to be dropped here, since this path owns the dispatcher's reference
    // just as the normal path does.
    if (f == nullptr || !HasEntry(command)) {
        p11::Drop(r);
        return E_CKR_FUNCTION_NOT_SUPPORTED;
    }
    using namespace p11;
    switch (command) {
    case kC_Initialize:
        // Initialise and finalise always pass null, matching C_Initialize's refusal of any init
        // arguments.
        rv = f->C_Initialize(nullptr);
        break;
    case kC_Finalize:
        rv = f->C_Finalize(nullptr);
        break;
    case kC_GetInfo:
        rv = f->C_GetInfo(Arg<CK_INFO>(r, 0));
        break;
    case kC_GetSlotList:
        // The slot count lives in slot 0 and the list in slot 1, the order C_GetSlotList adds them
        // in.
        rv = f->C_GetSlotList(r->tokenPresent, Arg<CK_SLOT_ID>(r, 1), O(0));
        break;
    case kC_GetSlotInfo:
        rv = f->C_GetSlotInfo(U(0), Arg<CK_SLOT_INFO>(r, 1));
        break;
    case kC_GetTokenInfo:
        rv = f->C_GetTokenInfo(U(0), Arg<CK_TOKEN_INFO>(r, 1));
        break;
    case kC_GetMechanismList:
        rv = f->C_GetMechanismList(U(0), Arg<CK_MECHANISM_TYPE>(r, 1), O(2));
        break;
    case kC_GetMechanismInfo:
        rv = f->C_GetMechanismInfo(U(0), U(1), Arg<CK_MECHANISM_INFO>(r, 2));
        break;
    case kC_InitToken:
        rv = f->C_InitToken(U(0), B(1), U(2), B(3));
        break;
    case kC_InitPIN:
        rv = f->C_InitPIN(U(0), B(1), U(2));
        break;
    case kC_SetPIN:
        rv = f->C_SetPIN(U(0), B(1), U(2), B(3), U(4));
        break;
    case kC_OpenSession:
        // The application pointer and the notify callback travel as plain slot values, so the
        // library gets the caller's own pointer and function.
        rv = f->C_OpenSession(U(0), U(1), Arg<void>(r, 2),
                              reinterpret_cast<CK_NOTIFY>(static_cast<uintptr_t>(U(3))), O(4));
        break;
    case kC_CloseSession:
        rv = f->C_CloseSession(U(0));
        break;
    case kC_CloseAllSessions:
        rv = f->C_CloseAllSessions(U(0));
        break;
    case kC_GetSessionInfo:
        rv = f->C_GetSessionInfo(U(0), Arg<CK_SESSION_INFO>(r, 1));
        break;
    case kC_GetOperationState:
        rv = f->C_GetOperationState(U(0), B(1), O(2));
        break;
    case kC_SetOperationState:
        rv = f->C_SetOperationState(U(0), B(1), U(2), U(3), U(4));
        break;
    case kC_Login:
        rv = f->C_Login(U(0), U(1), B(2), U(3));
        break;
    case kC_Logout:
        rv = f->C_Logout(U(0));
        break;
    case kC_CreateObject:
        rv = f->C_CreateObject(U(0), A(1), U(2), O(3));
        break;
    case kC_CopyObject:
        rv = f->C_CopyObject(U(0), U(1), A(2), U(3), O(4));
        break;
    case kC_DestroyObject:
        rv = f->C_DestroyObject(U(0), U(1));
        break;
    case kC_GetObjectSize:
        rv = f->C_GetObjectSize(U(0), U(1), O(2));
        break;
    case kC_GetAttributeValue:
        rv = f->C_GetAttributeValue(U(0), U(1), A(2), U(3));
        break;
    case kC_SetAttributeValue:
        rv = f->C_SetAttributeValue(U(0), U(1), A(2), U(3));
        break;
    case kC_FindObjectsInit:
        rv = f->C_FindObjectsInit(U(0), A(1), U(2));
        break;
    case kC_FindObjects:
        rv = f->C_FindObjects(U(0), Arg<CK_OBJECT_HANDLE>(r, 1), U(2), O(3));
        break;
    case kC_FindObjectsFinal:
        rv = f->C_FindObjectsFinal(U(0));
        break;
    case kC_EncryptInit:
        rv = f->C_EncryptInit(U(0), M(1), U(2));
        break;
    case kC_Encrypt:
        rv = f->C_Encrypt(U(0), B(1), U(2), B(3), O(4));
        break;
    case kC_EncryptUpdate:
        rv = f->C_EncryptUpdate(U(0), B(1), U(2), B(3), O(4));
        break;
    case kC_EncryptFinal:
        rv = f->C_EncryptFinal(U(0), B(1), O(2));
        break;
    case kC_DecryptInit:
        rv = f->C_DecryptInit(U(0), M(1), U(2));
        break;
    case kC_Decrypt:
        rv = f->C_Decrypt(U(0), B(1), U(2), B(3), O(4));
        break;
    case kC_DecryptUpdate:
        rv = f->C_DecryptUpdate(U(0), B(1), U(2), B(3), O(4));
        break;
    case kC_DecryptFinal:
        rv = f->C_DecryptFinal(U(0), B(1), O(2));
        break;
    case kC_DigestInit:
        rv = f->C_DigestInit(U(0), M(1));
        break;
    case kC_Digest:
        rv = f->C_Digest(U(0), B(1), U(2), B(3), O(4));
        break;
    case kC_DigestUpdate:
        rv = f->C_DigestUpdate(U(0), B(1), U(2));
        break;
    case kC_DigestKey:
        rv = f->C_DigestKey(U(0), U(1));
        break;
    case kC_DigestFinal:
        rv = f->C_DigestFinal(U(0), B(1), O(2));
        break;
    case kC_SignInit:
        rv = f->C_SignInit(U(0), M(1), U(2));
        break;
    case kC_Sign:
        rv = f->C_Sign(U(0), B(1), U(2), B(3), O(4));
        break;
    case kC_SignUpdate:
        rv = f->C_SignUpdate(U(0), B(1), U(2));
        break;
    case kC_SignFinal:
        rv = f->C_SignFinal(U(0), B(1), O(2));
        break;
    case kC_VerifyInit:
        rv = f->C_VerifyInit(U(0), M(1), U(2));
        break;
    case kC_Verify:
        // Both signature arguments are inputs here, so nothing is written back.
        rv = f->C_Verify(U(0), B(1), U(2), B(3), U(4));
        break;
    case kC_VerifyUpdate:
        rv = f->C_VerifyUpdate(U(0), B(1), U(2));
        break;
    case kC_VerifyFinal:
        rv = f->C_VerifyFinal(U(0), B(1), U(2));
        break;
    case kC_WrapKey:
        rv = f->C_WrapKey(U(0), M(1), U(2), U(3), B(4), O(5));
        break;
    case kC_UnwrapKey:
        rv = f->C_UnwrapKey(U(0), M(1), U(2), B(3), U(4), A(5), U(6), O(7));
        break;
    case kC_GenerateKey:
        rv = f->C_GenerateKey(U(0), M(1), A(2), U(3), O(4));
        break;
    case kC_GenerateKeyPair:
        rv = f->C_GenerateKeyPair(U(0), M(1), A(2), U(3), A(4), U(5), O(6), O(7));
        break;
    case kC_SeedRandom:
        rv = f->C_SeedRandom(U(0), B(1), U(2));
        break;
    case kC_GenerateRandom:
        rv = f->C_GenerateRandom(U(0), B(1), U(2));
        break;
    case kC_CancelFunction:
        rv = f->C_CancelFunction(U(0));
        break;
    case kC_DigestEncryptUpdate:
        rv = f->C_DigestEncryptUpdate(U(0), B(1), U(2), B(3), O(4));
        break;
    case kC_DecryptDigestUpdate:
        rv = f->C_DecryptDigestUpdate(U(0), B(1), U(2), B(3), O(4));
        break;
    case kC_DecryptVerifyUpdate:
        rv = f->C_DecryptVerifyUpdate(U(0), B(1), U(2), B(3), O(4));
        break;
    case kC_DeriveKey:
        rv = f->C_DeriveKey(U(0), M(1), U(2), A(3), U(4), O(5));
        break;
    case kC_GetFunctionStatus:
        rv = f->C_GetFunctionStatus(U(0));
        break;
    case kC_SignEncryptUpdate:
        rv = f->C_SignEncryptUpdate(U(0), B(1), U(2), B(3), O(4));
        break;
    case kC_SignRecoverInit:
        rv = f->C_SignRecoverInit(U(0), M(1), U(2));
        break;
    case kC_SignRecover:
        rv = f->C_SignRecover(U(0), B(1), U(2), B(3), O(4));
        break;
    case kC_VerifyRecoverInit:
        rv = f->C_VerifyRecoverInit(U(0), M(1), U(2));
        break;
    case kC_VerifyRecover:
        rv = f->C_VerifyRecover(U(0), B(1), U(2), B(3), O(4));
        break;
    case kC_WaitForSlotEvent:
        // The reserved argument is always null; the caller's own reserved pointer is never passed
        // on.
        rv = f->C_WaitForSlotEvent(U(0), O(1), nullptr);
        break;
    default:
        break;
    }
    // Every path that reaches the library drops exactly once here, after the call returns, so the
    // block outlives the call.
    p11::Drop(r);
    // A library return of CKR_OK is S_OK; anything else becomes a failing code in the 0x8079xxxx
    // range.
    return P11StatusFromRv(rv);
}

// ---- The frame of every operation ----

template <class Fill, class Back>
HRESULT CP11Wrap::Run(uint32_t command, Fill fill, Back back, DWORD timeoutMs) {
    // The object is its own mutex; everything from the state check to the drop happens under this
    // lock.
    CLockerScope lock(static_cast<CLockerMutex&>(*this));
    if (FAILED(lock.Status()))
        return lock.Status();
    // state_ becomes 1 only in C_Initialize and is reset by C_Finalize, so operations before
    // initialising or after finalising fail here.
    if (state_ != 1)
        return E_UNEXPECTED;
    if (!HasEntry(command))
        return E_CKR_FUNCTION_NOT_SUPPORTED;
    p11::Plan plan(command);
    // The fill checks required pointers and adds the arguments; a failure here returns before any
    // block is allocated.
    HRESULT hr = fill(plan);
    if (FAILED(hr))
        return hr;
    Request* request = nullptr;
    hr = plan.Build(&request);
    if (FAILED(hr))
        return hr;
    // The record goes on with its two references; this function keeps its own until the Drop
    // below, so back can still read the block whatever Execute returns.
    hr = Execute(command, request, timeoutMs);
    // Back runs on failure too, so each operation decides whether lengths or values still travel
    // back.
    back(static_cast<const Request*>(request), hr);
    p11::Drop(request);
    // A positive success code is reported as S_OK; failures pass through unchanged.
    return hr > 0 ? S_OK : hr;
}

namespace {
// For operations with nothing to copy back.
auto NoBack = [](const Request*, HRESULT) {};
} // namespace

template <class Fill>
HRESULT CP11Wrap::RunWithOutput(uint32_t command, Fill fill, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    // The caller's capacity is read once, before the call, because the library overwrites the
    // length slot and the caller's value is rewritten by back.
    const CK_ULONG capacity = outLen != nullptr ? *outLen : 0;
    size_t bufferIndex = 0;
    return Run(
        command,
        [&](p11::Plan& plan) {
            if (outLen == nullptr)
                return p11::RequiredMissing();
            const HRESULT hr = fill(plan, bufferIndex);
            // Added after the fill's own arguments, so buffer and length are always the last two
            // slots; C_Encrypt, for example, gets session 0, input 1, length 2, buffer 3 and
            // length slot 4.
            plan.Out(out, capacity);
            plan.Scalar(capacity);
            return hr;
        },
        [&](const Request* r, HRESULT hr) {
            // argumentCount minus two is the buffer slot added above, whatever the fill added
            // before it.
            p11::CopyOutputBack(r, r->argumentCount - 2, hr, out, capacity, outLen);
        });
}

// ---- Library-wide operations ----

HRESULT CP11Wrap::C_Initialize(CK_VOID_PTR pInitArgs) {
    // Only null init arguments are accepted, and the dispatcher always passes null to the library.
    if (pInitArgs != nullptr)
        return E_INVALIDARG;
    CLockerScope lock(static_cast<CLockerMutex&>(*this));
    if (FAILED(lock.Status()))
        return lock.Status();
    // A wrapper with no library path, or one already initialised, cannot be initialised again.
    if (path_ == nullptr || state_ == 1)
        return E_UNEXPECTED;
    HRESULT hr = Start();
    if (FAILED(hr))
        return hr;
    // From here on the library is in use, whatever C_Initialize answers: a
    // library initialised already by another user in the process still works.
    state_ = 1;
    if (!HasEntry(p11::kC_Initialize))
        return E_CKR_FUNCTION_NOT_SUPPORTED;
    // Run takes the same lock again; its own state check passes now that state_ is 1.
    return Run(
        p11::kC_Initialize, [](p11::Plan&) { return S_OK; }, NoBack);
}

HRESULT CP11Wrap::CloseKeepAlive() {
    // Through the public C_CloseSession, so it goes through Run like any other request; only a
    // successful close forgets the handle.
    const HRESULT hr = C_CloseSession(keepAliveSession_);
    if (SUCCEEDED(hr))
        keepAliveSession_ = 0;
    return hr;
}

HRESULT CP11Wrap::C_Finalize(CK_VOID_PTR) {
    CLockerScope lock(static_cast<CLockerMutex&>(*this));
    if (FAILED(lock.Status()))
        return lock.Status();
    HRESULT hr = E_UNEXPECTED;
    // The keep-alive session is closed before finalising; if that close fails, the library is not
    // finalised but the wrapper is still stopped and reset below.
    if (state_ == 1 && HasEntry(p11::kC_Finalize)) {
        hr = S_OK;
        if (keepAliveSession_ != 0 && HasEntry(p11::kC_CloseSession))
            hr = CloseKeepAlive();
        if (SUCCEEDED(hr))
            hr = Run(
                p11::kC_Finalize, [](p11::Plan&) { return S_OK; }, NoBack);
    } else if (state_ == 1) {
        hr = E_CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Stop and the resets run on every path, so after this call the wrapper is uninitialised
    // whatever the library answered.
    Stop(static_cast<DWORD>(5000), TRUE);
    state_ = 0;
    keepAliveSession_ = 0;
    return hr;
}

HRESULT CP11Wrap::C_GetInfo(CK_INFO_PTR pInfo) {
    return Run(
        p11::kC_GetInfo,
        [&](p11::Plan& p) {
            // Struct reserves a zeroed CK_INFO in slot 0, which the library fills and back copies
            // out on success.
            if (pInfo == nullptr)
                return p11::RequiredMissing();
            p.Struct(sizeof(CK_INFO));
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            if (SUCCEEDED(hr))
                *pInfo = *p11::Arg<CK_INFO>(r, 0);
        });
}

HRESULT CP11Wrap::C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                CK_ULONG_PTR pulCount) {
    // Captured before the call for the same reason as in RunWithOutput: the library overwrites
    // slot 0 with the count.
    const CK_ULONG capacity = pulCount != nullptr ? *pulCount : 0;
    return Run(
        p11::kC_GetSlotList,
        [&](p11::Plan& p) {
            if (pulCount == nullptr)
                return p11::RequiredMissing();
            uint64_t bytes = 0;
            // The capacity in entries becomes a byte length, refused if the product would wrap.
            if (__builtin_mul_overflow(static_cast<uint64_t>(capacity), sizeof(CK_SLOT_ID), &bytes))
                return E_OUTOFMEMORY;
            p.TokenPresent(tokenPresent);
            p.Scalar(capacity);
            // A null list gives a null slot, so the library only reports the count.
            p.Out(pSlotList, static_cast<CK_ULONG>(bytes));
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            *pulCount = r->arguments[0];
            // At most the caller's capacity is copied, e.g. capacity 4 and a count of 2 copies 2
            // entries.
            if (SUCCEEDED(hr) && pSlotList != nullptr)
                memcpy(pSlotList, p11::Arg<CK_SLOT_ID>(r, 1),
                       std::min(r->arguments[0], capacity) * sizeof(CK_SLOT_ID));
        });
}

HRESULT CP11Wrap::C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    return Run(
        p11::kC_GetSlotInfo,
        [&](p11::Plan& p) {
            if (pInfo == nullptr)
                return p11::RequiredMissing();
            p.Scalar(slotID);
            p.Struct(sizeof(CK_SLOT_INFO));
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            if (SUCCEEDED(hr))
                *pInfo = *p11::Arg<CK_SLOT_INFO>(r, 1);
        });
}

HRESULT CP11Wrap::C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    return Run(
        p11::kC_GetTokenInfo,
        [&](p11::Plan& p) {
            if (pInfo == nullptr)
                return p11::RequiredMissing();
            p.Scalar(slotID);
            p.Struct(sizeof(CK_TOKEN_INFO));
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            if (SUCCEEDED(hr))
                *pInfo = *p11::Arg<CK_TOKEN_INFO>(r, 1);
        });
}

HRESULT CP11Wrap::C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
    return Run(
        p11::kC_WaitForSlotEvent,
        [&](p11::Plan& p) {
            if (pSlot == nullptr)
                return p11::RequiredMissing();
            // The caller's current slot value is the initial content of slot 1, where the library
            // writes the slot that had the event.
            p.Scalar(flags);
            p.Scalar(*pSlot);
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            if (SUCCEEDED(hr))
                *pSlot = r->arguments[1];
        });
}

HRESULT CP11Wrap::C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                     CK_ULONG_PTR pulCount) {
    // Same pattern as C_GetSlotList, except the count sits in slot 2, after the slot ID and the
    // list.
    const CK_ULONG capacity = pulCount != nullptr ? *pulCount : 0;
    return Run(
        p11::kC_GetMechanismList,
        [&](p11::Plan& p) {
            if (pulCount == nullptr)
                return p11::RequiredMissing();
            uint64_t bytes = 0;
            if (__builtin_mul_overflow(static_cast<uint64_t>(capacity), sizeof(CK_MECHANISM_TYPE),
                                       &bytes))
                return E_OUTOFMEMORY;
            p.Scalar(slotID);
            p.Out(pMechanismList, static_cast<CK_ULONG>(bytes));
            p.Scalar(capacity);
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            *pulCount = r->arguments[2];
            if (SUCCEEDED(hr) && pMechanismList != nullptr)
                memcpy(pMechanismList, p11::Arg<CK_MECHANISM_TYPE>(r, 1),
                       std::min(r->arguments[2], capacity) * sizeof(CK_MECHANISM_TYPE));
        });
}

HRESULT CP11Wrap::C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                     CK_MECHANISM_INFO_PTR pInfo) {
    return Run(
        p11::kC_GetMechanismInfo,
        [&](p11::Plan& p) {
            if (pInfo == nullptr)
                return p11::RequiredMissing();
            p.Scalar(slotID);
            p.Scalar(type);
            p.Struct(sizeof(CK_MECHANISM_INFO));
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            if (SUCCEEDED(hr))
                *pInfo = *p11::Arg<CK_MECHANISM_INFO>(r, 2);
        });
}

// ---- PINs and sessions ----

HRESULT CP11Wrap::C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                              CK_UTF8CHAR_PTR pLabel) {
    // The label reaches the library as the 32-byte blank-padded field it reads,
    // with a terminator behind it: read from the caller up to its terminator
    // or 32 bytes, whichever comes first, so that neither a short string nor a
    // full unterminated field is read past its end.
    CK_UTF8CHAR label[33];
    if (pLabel != nullptr) {
        // strnlen stops at 32, so at most 32 bytes of the caller's label are read.
        const size_t length = strnlen(reinterpret_cast<const char*>(pLabel), 32);
        // Blanks first, then the label over them, e.g. a 5-byte label gives those 5 bytes, 27
        // blanks and the terminator in byte 32.
        memset(label, ' ', 32);
        memcpy(label, pLabel, length);
        label[32] = 0;
    }
    return Run(
        p11::kC_InitToken,
        [&](p11::Plan& p) {
            p.Scalar(slotID);
            // One zero byte follows the PIN copy in the block, so the library receives a
            // terminated PIN; the length slot carries the caller's length.
            p.In(pPin, ulPinLen, 1);
            p.Scalar(ulPinLen);
            // All 33 bytes, terminator included, are copied into the block.
            p.In(pLabel != nullptr ? label : nullptr, sizeof label);
            return S_OK;
        },
        NoBack);
}

HRESULT CP11Wrap::C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    return Run(
        p11::kC_InitPIN,
        [&](p11::Plan& p) {
            p.Scalar(hSession);
            p.In(pPin, ulPinLen, 1);
            p.Scalar(ulPinLen);
            return S_OK;
        },
        NoBack);
}

HRESULT CP11Wrap::C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                           CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    return Run(
        p11::kC_SetPIN,
        [&](p11::Plan& p) {
            p.Scalar(hSession);
            // Each PIN gets its own terminated copy and its own length slot.
            p.In(pOldPin, ulOldLen, 1);
            p.Scalar(ulOldLen);
            p.In(pNewPin, ulNewLen, 1);
            p.Scalar(ulNewLen);
            return S_OK;
        },
        NoBack);
}

HRESULT CP11Wrap::C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
    return Run(
        p11::kC_OpenSession,
        [&](p11::Plan& p) {
            if (phSession == nullptr)
                return p11::RequiredMissing();
            p.Scalar(slotID);
            p.Scalar(flags);
            // The application pointer is passed through unchanged, not copied into the block.
            p.Pointer(pApplication);
            p.Scalar(reinterpret_cast<uintptr_t>(Notify));
            // The caller's handle value is the slot's initial content; the library writes the new
            // handle into slot 4.
            p.Scalar(*phSession);
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            if (SUCCEEDED(hr))
                *phSession = r->arguments[4];
        });
}

// An operation whose arguments are all scalars.
#define VYN_P11_SCALAR_OPERATION(name, ...)                                                        \
    Run(                                                                                           \
        p11::k##name,                                                                              \
        [&](p11::Plan& p) {                                                                        \
            for (CK_ULONG value : {__VA_ARGS__})                                                   \
                p.Scalar(value);                                                                   \
            return S_OK;                                                                           \
        },                                                                                         \
        NoBack)

// The scalar macro adds each value as a slot in order, with nothing copied back.
HRESULT CP11Wrap::C_CloseSession(CK_SESSION_HANDLE hSession) {
    return VYN_P11_SCALAR_OPERATION(C_CloseSession, hSession);
}

HRESULT CP11Wrap::C_CloseAllSessions(CK_SLOT_ID slotID) {
    // The outer lock keeps the close-all and the keep-alive bookkeeping under one hold; Run takes
    // the same lock again inside.
    CLockerScope lock(static_cast<CLockerMutex&>(*this));
    if (FAILED(lock.Status()))
        return lock.Status();
    HRESULT hr = VYN_P11_SCALAR_OPERATION(C_CloseAllSessions, slotID);
    // The library closed the keep-alive session with the others; closing it
    // again only confirms that (an invalid handle counts as closed).
    if (SUCCEEDED(hr) && keepAlive_ && keepAliveSession_ != 0 && HasEntry(p11::kC_CloseSession)) {
        hr = CloseKeepAlive();
        // E_CKR_SESSION_HANDLE_INVALID is CKR_SESSION_HANDLE_INVALID through P11StatusFromRv.
        if (hr == E_CKR_SESSION_HANDLE_INVALID) {
            keepAliveSession_ = 0;
            hr = S_OK;
        }
    }
    return hr;
}

HRESULT CP11Wrap::C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return Run(
        p11::kC_GetSessionInfo,
        [&](p11::Plan& p) {
            if (pInfo == nullptr)
                return p11::RequiredMissing();
            p.Scalar(hSession);
            p.Struct(sizeof(CK_SESSION_INFO));
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            if (SUCCEEDED(hr))
                *pInfo = *p11::Arg<CK_SESSION_INFO>(r, 1);
        });
}

HRESULT CP11Wrap::C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                      CK_ULONG_PTR pulOperationStateLen) {
    // Only the session is added here; RunWithOutput appends the state buffer and its length as
    // slots 1 and 2.
    return RunWithOutput(
        p11::kC_GetOperationState,
        [&](p11::Plan& p, size_t&) {
            p.Scalar(hSession);
            return S_OK;
        },
        pOperationState, pulOperationStateLen);
}

HRESULT CP11Wrap::C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                      CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                      CK_OBJECT_HANDLE hAuthenticationKey) {
    return Run(
        p11::kC_SetOperationState,
        [&](p11::Plan& p) {
            p.Scalar(hSession);
            // The state bytes are copied into the block; a null state stays null with the caller's
            // length.
            p.In(pOperationState, ulOperationStateLen);
            p.Scalar(ulOperationStateLen);
            p.Scalar(hEncryptionKey);
            p.Scalar(hAuthenticationKey);
            return S_OK;
        },
        NoBack);
}

HRESULT CP11Wrap::C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                          CK_ULONG ulPinLen) {
    // The lock is held across the login and the keep-alive opening, so no other request comes in
    // between.
    CLockerScope lock(static_cast<CLockerMutex&>(*this));
    if (FAILED(lock.Status()))
        return lock.Status();
    HRESULT hr = Run(
        p11::kC_Login,
        [&](p11::Plan& p) {
            p.Scalar(hSession);
            p.Scalar(userType);
            // A null PIN (protected authentication path) reaches the library
            // as null, with the caller's length.
            p.In(pPin, ulPinLen, 1);
            p.Scalar(ulPinLen);
            return S_OK;
        },
        NoBack);
    // Keep-alive is skipped when it is off or when the library lacks either function it needs; the
    // login's own result is returned then.
    if (FAILED(hr) || !keepAlive_ || !HasEntry(p11::kC_GetSessionInfo) ||
        !HasEntry(p11::kC_OpenSession))
        return hr;
    // Expects no keep-alive session to be open yet at login.
    VQ_RUNTIME_CHECK(keepAliveSession_ == 0);
    CK_SESSION_INFO info = {};
    // Session info supplies the slot of the logged-in session, where the keep-alive session is
    // opened.
    hr = C_GetSessionInfo(hSession, &info);
    if (FAILED(hr))
        return hr;
    CK_SESSION_HANDLE session = 0;
    // With keep-alive on, the call's result is that of this opening, and the handle is kept only
    // when it succeeds.
    hr = C_OpenSession(info.slotID, p11::kSerialSession, nullptr, nullptr, &session);
    if (SUCCEEDED(hr))
        keepAliveSession_ = session;
    return hr;
}

HRESULT CP11Wrap::C_Logout(CK_SESSION_HANDLE hSession) {
    CLockerScope lock(static_cast<CLockerMutex&>(*this));
    if (FAILED(lock.Status()))
        return lock.Status();
    HRESULT hr = VYN_P11_SCALAR_OPERATION(C_Logout, hSession);
    if (FAILED(hr) || !keepAlive_ || !HasEntry(p11::kC_CloseSession))
        return hr;
    // Expects a keep-alive session from the earlier login.
    VQ_RUNTIME_CHECK(keepAliveSession_ != 0);
    // Without a keep-alive session (its opening failed at login) there is
    // nothing to close, and the logout itself succeeded.
    if (keepAliveSession_ == 0)
        return hr;
    // The result is the close's result; on success keepAliveSession_ is cleared by CloseKeepAlive.
    return CloseKeepAlive();
}

// ---- Objects ----

HRESULT CP11Wrap::C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
    return Run(
        p11::kC_CreateObject,
        [&](p11::Plan& p) {
            if (phObject == nullptr)
                return p11::RequiredMissing();
            p.Scalar(hSession);
            // Values are copied in, so the library reads the template from the block, not from
            // caller memory.
            p.Template(pTemplate, ulCount, true);
            p.Scalar(ulCount);
            // The library writes the new handle into slot 3, which back copies out on success.
            p.Scalar(*phObject);
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            if (SUCCEEDED(hr))
                *phObject = r->arguments[3];
        });
}

HRESULT CP11Wrap::C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phNewObject) {
    return Run(
        p11::kC_CopyObject,
        [&](p11::Plan& p) {
            if (phNewObject == nullptr)
                return p11::RequiredMissing();
            p.Scalar(hSession);
            p.Scalar(hObject);
            p.Template(pTemplate, ulCount, true);
            p.Scalar(ulCount);
            p.Scalar(*phNewObject);
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            if (SUCCEEDED(hr))
                *phNewObject = r->arguments[4];
        });
}

HRESULT CP11Wrap::C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    return VYN_P11_SCALAR_OPERATION(C_DestroyObject, hSession, hObject);
}

HRESULT CP11Wrap::C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                  CK_ULONG_PTR pulSize) {
    return Run(
        p11::kC_GetObjectSize,
        [&](p11::Plan& p) {
            if (pulSize == nullptr)
                return p11::RequiredMissing();
            p.Scalar(hSession);
            p.Scalar(hObject);
            p.Scalar(*pulSize);
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            if (SUCCEEDED(hr))
                *pulSize = r->arguments[2];
        });
}

HRESULT CP11Wrap::C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return Run(
        p11::kC_GetAttributeValue,
        [&](p11::Plan& p) {
            p.Scalar(hSession);
            p.Scalar(hObject);
            // Only space is reserved, sized by each entry's ulValueLen; the values are never sent
            // in.
            p.Template(pTemplate, ulCount, false);
            p.Scalar(ulCount);
            return S_OK;
        },
        [&](const Request* r, HRESULT) { p11::CopyTemplateBack(r, 2, pTemplate, ulCount); });
}

HRESULT CP11Wrap::C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return Run(
        p11::kC_SetAttributeValue,
        [&](p11::Plan& p) {
            p.Scalar(hSession);
            p.Scalar(hObject);
            p.Template(pTemplate, ulCount, true);
            p.Scalar(ulCount);
            return S_OK;
        },
        NoBack);
}

HRESULT CP11Wrap::C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                    CK_ULONG ulCount) {
    return Run(
        p11::kC_FindObjectsInit,
        [&](p11::Plan& p) {
            p.Scalar(hSession);
            p.Template(pTemplate, ulCount, true);
            p.Scalar(ulCount);
            return S_OK;
        },
        NoBack);
}

HRESULT CP11Wrap::C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    return Run(
        p11::kC_FindObjects,
        [&](p11::Plan& p) {
            uint64_t bytes = 0;
            // The caller's maximum count sizes the reserved handle array, refused if the byte
            // product would wrap.
            if (__builtin_mul_overflow(static_cast<uint64_t>(ulMaxObjectCount),
                                       sizeof(CK_OBJECT_HANDLE), &bytes))
                return E_OUTOFMEMORY;
            p.Scalar(hSession);
            p.Out(phObject, static_cast<CK_ULONG>(bytes));
            p.Scalar(ulMaxObjectCount);
            // A null count pointer sends 0 as the slot's initial value; the library writes the
            // found count into slot 3.
            p.Scalar(pulObjectCount != nullptr ? *pulObjectCount : 0);
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            // Nothing goes back on failure, not even the count.
            if (FAILED(hr))
                return;
            if (pulObjectCount != nullptr)
                *pulObjectCount = r->arguments[3];
            // The whole reserved array is copied, ulMaxObjectCount entries; entries past the found
            // count are whatever the library left there, zero from calloc if untouched.
            if (phObject != nullptr && ulMaxObjectCount != 0)
                memcpy(phObject, p11::Arg<CK_OBJECT_HANDLE>(r, 1),
                       ulMaxObjectCount * sizeof(CK_OBJECT_HANDLE));
        });
}

HRESULT CP11Wrap::C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return VYN_P11_SCALAR_OPERATION(C_FindObjectsFinal, hSession);
}

// ---- Cryptographic operations ----

// The initialising operations: session, mechanism (required), key.
#define VYN_P11_INIT_OPERATION(name, ...)                                                          \
    Run(                                                                                           \
        p11::k##name,                                                                              \
        [&](p11::Plan& p) {                                                                        \
            if (pMechanism == nullptr)                                                             \
                return p11::RequiredMissing();                                                     \
            p.Scalar(hSession);                                                                    \
            p.Mechanism(pMechanism);                                                               \
            for (CK_ULONG value : {__VA_ARGS__})                                                   \
                p.Scalar(value);                                                                   \
            return S_OK;                                                                           \
        },                                                                                         \
        NoBack)

// The operations with one input buffer and one output buffer.
#define VYN_P11_IN_OUT_OPERATION(name, in, inLen, out, outLen)                                     \
    RunWithOutput(                                                                                 \
        p11::k##name,                                                                              \
        [&](p11::Plan& p, size_t&) {                                                               \
            p.Scalar(hSession);                                                                    \
            p.In(in, inLen);                                                                       \
            p.Scalar(inLen);                                                                       \
            return S_OK;                                                                           \
        },                                                                                         \
        out, outLen)

// The operations with only an output buffer.
#define VYN_P11_OUT_OPERATION(name, out, outLen)                                                   \
    RunWithOutput(                                                                                 \
        p11::k##name,                                                                              \
        [&](p11::Plan& p, size_t&) {                                                               \
            p.Scalar(hSession);                                                                    \
            return S_OK;                                                                           \
        },                                                                                         \
        out, outLen)

// The operations with one input buffer.
#define VYN_P11_IN_OPERATION(name, in, inLen)                                                      \
    Run(                                                                                           \
        p11::k##name,                                                                              \
        [&](p11::Plan& p) {                                                                        \
            p.Scalar(hSession);                                                                    \
            p.In(in, inLen);                                                                       \
            p.Scalar(inLen);                                                                       \
            return S_OK;                                                                           \
        },                                                                                         \
        NoBack)

// The init macro refuses a null mechanism, then adds session, the copied mechanism and the key as
// slots 0, 1 and 2.
HRESULT CP11Wrap::C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_OBJECT_HANDLE hKey) {
    return VYN_P11_INIT_OPERATION(C_EncryptInit, hKey);
}

HRESULT CP11Wrap::C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                            CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    // The in-out macro adds session, input and input length; RunWithOutput adds output and length
    // as slots 3 and 4.
    return VYN_P11_IN_OUT_OPERATION(C_Encrypt, pData, ulDataLen, pEncryptedData,
                                    pulEncryptedDataLen);
}

HRESULT CP11Wrap::C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                  CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    return VYN_P11_IN_OUT_OPERATION(C_EncryptUpdate, pPart, ulPartLen, pEncryptedPart,
                                    pulEncryptedPartLen);
}

HRESULT CP11Wrap::C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                 CK_ULONG_PTR pulLastEncryptedPartLen) {
    // Only the session is added; output and length become slots 1 and 2.
    return VYN_P11_OUT_OPERATION(C_EncryptFinal, pLastEncryptedPart, pulLastEncryptedPartLen);
}

HRESULT CP11Wrap::C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_OBJECT_HANDLE hKey) {
    return VYN_P11_INIT_OPERATION(C_DecryptInit, hKey);
}

HRESULT CP11Wrap::C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                            CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                            CK_ULONG_PTR pulDataLen) {
    return VYN_P11_IN_OUT_OPERATION(C_Decrypt, pEncryptedData, ulEncryptedDataLen, pData,
                                    pulDataLen);
}

HRESULT CP11Wrap::C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                  CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                  CK_ULONG_PTR pulPartLen) {
    return VYN_P11_IN_OUT_OPERATION(C_DecryptUpdate, pEncryptedPart, ulEncryptedPartLen, pPart,
                                    pulPartLen);
}

HRESULT CP11Wrap::C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                 CK_ULONG_PTR pulLastPartLen) {
    return VYN_P11_OUT_OPERATION(C_DecryptFinal, pLastPart, pulLastPartLen);
}

HRESULT CP11Wrap::C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    // Written out in full because digest init takes no key, unlike the other init operations.
    return Run(
        p11::kC_DigestInit,
        [&](p11::Plan& p) {
            if (pMechanism == nullptr)
                return p11::RequiredMissing();
            p.Scalar(hSession);
            p.Mechanism(pMechanism);
            return S_OK;
        },
        NoBack);
}

HRESULT CP11Wrap::C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return VYN_P11_IN_OUT_OPERATION(C_Digest, pData, ulDataLen, pDigest, pulDigestLen);
}

HRESULT CP11Wrap::C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                 CK_ULONG ulPartLen) {
    // The in macro copies the part into the block and sends its length; nothing comes back.
    return VYN_P11_IN_OPERATION(C_DigestUpdate, pPart, ulPartLen);
}

HRESULT CP11Wrap::C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    return VYN_P11_SCALAR_OPERATION(C_DigestKey, hSession, hKey);
}

HRESULT CP11Wrap::C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                                CK_ULONG_PTR pulDigestLen) {
    return VYN_P11_OUT_OPERATION(C_DigestFinal, pDigest, pulDigestLen);
}

HRESULT CP11Wrap::C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hKey) {
    return VYN_P11_INIT_OPERATION(C_SignInit, hKey);
}

HRESULT CP11Wrap::C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return VYN_P11_IN_OUT_OPERATION(C_Sign, pData, ulDataLen, pSignature, pulSignatureLen);
}

HRESULT CP11Wrap::C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return VYN_P11_IN_OPERATION(C_SignUpdate, pPart, ulPartLen);
}

HRESULT CP11Wrap::C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                              CK_ULONG_PTR pulSignatureLen) {
    return VYN_P11_OUT_OPERATION(C_SignFinal, pSignature, pulSignatureLen);
}

HRESULT CP11Wrap::C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
    return VYN_P11_INIT_OPERATION(C_VerifyInit, hKey);
}

HRESULT CP11Wrap::C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    // Two inputs and no output, so it uses plain Run with NoBack.
    return Run(
        p11::kC_Verify,
        [&](p11::Plan& p) {
            p.Scalar(hSession);
            p.In(pData, ulDataLen);
            p.Scalar(ulDataLen);
            p.In(pSignature, ulSignatureLen);
            p.Scalar(ulSignatureLen);
            return S_OK;
        },
        NoBack);
}

HRESULT CP11Wrap::C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                 CK_ULONG ulPartLen) {
    return VYN_P11_IN_OPERATION(C_VerifyUpdate, pPart, ulPartLen);
}

HRESULT CP11Wrap::C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                CK_ULONG ulSignatureLen) {
    // The signature is an input here, so the in macro serves.
    return VYN_P11_IN_OPERATION(C_VerifyFinal, pSignature, ulSignatureLen);
}

HRESULT CP11Wrap::C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                            CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
    // Session, mechanism and both keys take slots 0 to 3; the wrapped key buffer and its length
    // follow as 4 and 5.
    return RunWithOutput(
        p11::kC_WrapKey,
        [&](p11::Plan& p, size_t&) {
            if (pMechanism == nullptr)
                return p11::RequiredMissing();
            p.Scalar(hSession);
            p.Mechanism(pMechanism);
            p.Scalar(hWrappingKey);
            p.Scalar(hKey);
            return S_OK;
        },
        pWrappedKey, pulWrappedKeyLen);
}

HRESULT CP11Wrap::C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                              CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    return Run(
        p11::kC_UnwrapKey,
        [&](p11::Plan& p) {
            // Both the mechanism and the handle pointer are required; the template may be null and
            // then stays null.
            if (pMechanism == nullptr || phKey == nullptr)
                return p11::RequiredMissing();
            p.Scalar(hSession);
            p.Mechanism(pMechanism);
            p.Scalar(hUnwrappingKey);
            p.In(pWrappedKey, ulWrappedKeyLen);
            p.Scalar(ulWrappedKeyLen);
            p.Template(pTemplate, ulAttributeCount, true);
            p.Scalar(ulAttributeCount);
            // The caller's handle value starts slot 7, where the library writes the unwrapped
            // key's handle.
            p.Scalar(*phKey);
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            if (SUCCEEDED(hr))
                *phKey = r->arguments[7];
        });
}

HRESULT CP11Wrap::C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                CK_OBJECT_HANDLE_PTR phKey) {
    return Run(
        p11::kC_GenerateKey,
        [&](p11::Plan& p) {
            if (pMechanism == nullptr || phKey == nullptr)
                return p11::RequiredMissing();
            p.Scalar(hSession);
            p.Mechanism(pMechanism);
            p.Template(pTemplate, ulCount, true);
            p.Scalar(ulCount);
            // The new key's handle comes back through slot 4.
            p.Scalar(*phKey);
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            if (SUCCEEDED(hr))
                *phKey = r->arguments[4];
        });
}

HRESULT CP11Wrap::C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                    CK_ULONG ulPublicKeyAttributeCount,
                                    CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                    CK_ULONG ulPrivateKeyAttributeCount,
                                    CK_OBJECT_HANDLE_PTR phPublicKey,
                                    CK_OBJECT_HANDLE_PTR phPrivateKey) {
    return Run(
        p11::kC_GenerateKeyPair,
        [&](p11::Plan& p) {
            // All three pointers are required; either template may be null.
            if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr)
                return p11::RequiredMissing();
            p.Scalar(hSession);
            p.Mechanism(pMechanism);
            p.Template(pPublicKeyTemplate, ulPublicKeyAttributeCount, true);
            p.Scalar(ulPublicKeyAttributeCount);
            p.Template(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, true);
            p.Scalar(ulPrivateKeyAttributeCount);
            // Slots 6 and 7 start with the caller's values and receive the two new handles, which
            // back copies out only on success.
            p.Scalar(*phPublicKey);
            p.Scalar(*phPrivateKey);
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            if (SUCCEEDED(hr)) {
                *phPublicKey = r->arguments[6];
                *phPrivateKey = r->arguments[7];
            }
        },
        200000);
}

HRESULT CP11Wrap::C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    return VYN_P11_IN_OPERATION(C_SeedRandom, pSeed, ulSeedLen);
}

HRESULT CP11Wrap::C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData,
                                   CK_ULONG ulRandomLen) {
    return Run(
        p11::kC_GenerateRandom,
        [&](p11::Plan& p) {
            p.Scalar(hSession);
            // The reserved region is zeroed and of the requested length; a null buffer gives a
            // null slot.
            p.Out(RandomData, ulRandomLen);
            p.Scalar(ulRandomLen);
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            // On success the full requested length is copied from the block into the caller's
            // buffer.
            if (SUCCEEDED(hr) && RandomData != nullptr)
                memcpy(RandomData, p11::Arg<uint8_t>(r, 1), static_cast<size_t>(ulRandomLen));
        });
}

HRESULT CP11Wrap::C_CancelFunction(CK_SESSION_HANDLE hSession) {
    return VYN_P11_SCALAR_OPERATION(C_CancelFunction, hSession);
}

HRESULT CP11Wrap::C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                        CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                        CK_ULONG_PTR pulEncryptedPartLen) {
    return VYN_P11_IN_OUT_OPERATION(C_DigestEncryptUpdate, pPart, ulPartLen, pEncryptedPart,
                                    pulEncryptedPartLen);
}

HRESULT CP11Wrap::C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                        CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                        CK_ULONG_PTR pulPartLen) {
    return VYN_P11_IN_OUT_OPERATION(C_DecryptDigestUpdate, pEncryptedPart, ulEncryptedPartLen,
                                    pPart, pulPartLen);
}

HRESULT CP11Wrap::C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                        CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                        CK_ULONG_PTR pulPartLen) {
    return VYN_P11_IN_OUT_OPERATION(C_DecryptVerifyUpdate, pEncryptedPart, ulEncryptedPartLen,
                                    pPart, pulPartLen);
}

HRESULT CP11Wrap::C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    return Run(
        p11::kC_DeriveKey,
        [&](p11::Plan& p) {
            // The mechanism and the handle pointer are required; the template is copied with its
            // values.
            if (pMechanism == nullptr || phKey == nullptr)
                return p11::RequiredMissing();
            p.Scalar(hSession);
            p.Mechanism(pMechanism);
            p.Scalar(hBaseKey);
            p.Template(pTemplate, ulAttributeCount, true);
            p.Scalar(ulAttributeCount);
            // The derived key's handle comes back through slot 5.
            p.Scalar(*phKey);
            return S_OK;
        },
        [&](const Request* r, HRESULT hr) {
            if (SUCCEEDED(hr))
                *phKey = r->arguments[5];
        });
}

HRESULT CP11Wrap::C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
    return VYN_P11_SCALAR_OPERATION(C_GetFunctionStatus, hSession);
}

HRESULT CP11Wrap::C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                      CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                      CK_ULONG_PTR pulEncryptedPartLen) {
    return VYN_P11_IN_OUT_OPERATION(C_SignEncryptUpdate, pPart, ulPartLen, pEncryptedPart,
                                    pulEncryptedPartLen);
}

HRESULT CP11Wrap::C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE hKey) {
    return VYN_P11_INIT_OPERATION(C_SignRecoverInit, hKey);
}

HRESULT CP11Wrap::C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    // Same layout as C_Sign: session, data and length, then the signature buffer and its length as
    // slots 3 and 4.
    return VYN_P11_IN_OUT_OPERATION(C_SignRecover, pData, ulDataLen, pSignature, pulSignatureLen);
}

HRESULT CP11Wrap::C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                      CK_OBJECT_HANDLE hKey) {
    return VYN_P11_INIT_OPERATION(C_VerifyRecoverInit, hKey);
}

HRESULT CP11Wrap::C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                  CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                  CK_ULONG_PTR pulDataLen) {
    // The signature is the input and the recovered data the output, in slots 1 and 3.
    return VYN_P11_IN_OUT_OPERATION(C_VerifyRecover, pSignature, ulSignatureLen, pData, pulDataLen);
}
