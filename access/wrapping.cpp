// The three wrapping kinds over one shared core.
#include "access/wrapping.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "access/internal/recordutil.h"
#include "config/settings.h"
#include "runtime/checks.h"
#include "runtime/paths.h"
#include "storage/record.h"

using namespace accessrec;

namespace {

// Record tags shared by the kinds.
constexpr uint32_t kTagLabel = 0x8071;
// Required on decode, like the label.
constexpr uint32_t kTagId = 0x8072;
// One bool item per flag bit, for bits 0, 1, 2, 3, 6 and, in the indirect kind, 7. DecodeInto
// rebuilds flags from the items for bits 0 to 3 only when the flags dword is absent.
constexpr uint32_t kTagBit0 = 0x8073;
constexpr uint32_t kTagBit1 = 0x807E;
constexpr uint32_t kTagBit2 = 0x8081;
constexpr uint32_t kTagBit3 = 0x8082;
constexpr uint32_t kTagBit6 = 0x8090;
constexpr uint32_t kTagBit7 = 0x86;
// Written only when flags are non-zero.
constexpr uint32_t kTagFlags = 0x83;
// Written for every kind; decode requires it and rejects it when empty.
constexpr uint32_t kTagWrappedKey = 0x8074;
// Stored as 8 little-endian bytes. When absent, the creation time reads back as kNoAccessTime.
constexpr uint32_t kTagCreation = 0x84;
// Written only when it differs from the creation time; when absent, it reads back as the creation
// time.
constexpr uint32_t kTagModification = 0x85;
// Serialized extensions map; optional.
constexpr uint32_t kTagExtensions = 0x2;
// Used only by the password and certificate kinds; the indirect schema has no row for it.
constexpr uint32_t kTagOptionalId = 0x91;
// Password kind.
constexpr uint32_t kTagPbeAlgorithm = 0x8075;
constexpr uint32_t kTagPbeSalt = 0x8076;
constexpr uint32_t kTagPbeIterations = 0x8077;
// Password-check parameters, which GetSosPassword reads through GetPasswordCheck.
constexpr uint32_t kTagPbaAlgorithm = 0x8078;
constexpr uint32_t kTagVerifier = 0x8079;
constexpr uint32_t kTagPbaSalt = 0x807A;
constexpr uint32_t kTagPbaIterations = 0x807B;
// Has the same value as kTagScheme. The password schema lists only this tag, and the other two
// schemas only the other, so the two never share a record.
constexpr uint32_t kTagWrapAlgorithm = 0x807C;
// Certificate and indirect kinds.
constexpr uint32_t kTagScheme = 0x807C;
constexpr uint32_t kTagCertificate = 0x807D;
// When a method item is present, both the value and block items must be present and non-empty.
constexpr uint32_t kTagKeyCheckMethod = 0x87;
constexpr uint32_t kTagKeyCheckValue = 0x88;
constexpr uint32_t kTagKeyCheckBlock = 0x89;
// Indirect kind only; required and non-empty.
constexpr uint32_t kTagPublicKey = 0x80;
// Indirect kind only. Both SetAccessFileName and decoding pass it through CheckAccessFileName.
constexpr uint32_t kTagAccessFileName = 0x807F;

// Narrows the tag to 16 bits. The third argument is the minimum count: 1 for items every record of
// the kind carries, 0 for optional ones.
#define ROW(tag, type, minimum)                                                                    \
    { static_cast<uint16_t>(tag), 0, type, minimum, 1 }
// A row of zeros ends each schema.
const RecordSchemaEntry kPwdSchema[] = {
    ROW(kTagLabel, RECORD_TYPE_STRING, 1),        ROW(kTagId, RECORD_TYPE_GUID, 1),
    ROW(kTagBit0, RECORD_TYPE_BOOL, 0),           ROW(kTagBit1, RECORD_TYPE_BOOL, 0),
    ROW(kTagBit2, RECORD_TYPE_BOOL, 0),           ROW(kTagBit3, RECORD_TYPE_BOOL, 0),
    ROW(kTagFlags, RECORD_TYPE_DWORD, 0),         ROW(kTagWrappedKey, RECORD_TYPE_BINARY5, 1),
    ROW(kTagPbeAlgorithm, RECORD_TYPE_DWORD, 1),  ROW(kTagPbeSalt, RECORD_TYPE_BINARY5, 1),
    ROW(kTagPbeIterations, RECORD_TYPE_DWORD, 1), ROW(kTagPbaAlgorithm, RECORD_TYPE_DWORD, 1),
    ROW(kTagPbaSalt, RECORD_TYPE_BINARY5, 1),     ROW(kTagPbaIterations, RECORD_TYPE_DWORD, 1),
    ROW(kTagVerifier, RECORD_TYPE_BINARY5, 1),    ROW(kTagWrapAlgorithm, RECORD_TYPE_DWORD, 1),
    ROW(kTagCreation, RECORD_TYPE_BINARY5, 0),    ROW(kTagModification, RECORD_TYPE_BINARY5, 0),
    ROW(kTagBit6, RECORD_TYPE_BOOL, 0),           ROW(kTagExtensions, RECORD_TYPE_BINARY6, 0),
    ROW(kTagOptionalId, RECORD_TYPE_GUID, 0),     {0, 0, 0, 0, 0},
};
// Key-check items and the verifier are optional in this kind, while the certificate has minimum 1.
const RecordSchemaEntry kRsaSchema[] = {
    ROW(kTagLabel, RECORD_TYPE_STRING, 1),
    ROW(kTagId, RECORD_TYPE_GUID, 1),
    ROW(kTagBit0, RECORD_TYPE_BOOL, 0),
    ROW(kTagBit1, RECORD_TYPE_BOOL, 0),
    ROW(kTagBit2, RECORD_TYPE_BOOL, 0),
    ROW(kTagBit3, RECORD_TYPE_BOOL, 0),
    ROW(kTagFlags, RECORD_TYPE_DWORD, 0),
    ROW(kTagWrappedKey, RECORD_TYPE_BINARY5, 1),
    ROW(kTagScheme, RECORD_TYPE_DWORD, 1),
    ROW(kTagPbaAlgorithm, RECORD_TYPE_DWORD, 0),
    ROW(kTagVerifier, RECORD_TYPE_BINARY5, 0),
    ROW(kTagKeyCheckMethod, RECORD_TYPE_DWORD, 0),
    ROW(kTagKeyCheckBlock, RECORD_TYPE_BINARY5, 0),
    ROW(kTagKeyCheckValue, RECORD_TYPE_BINARY5, 0),
    ROW(kTagCertificate, RECORD_TYPE_BINARY5, 1),
    ROW(kTagCreation, RECORD_TYPE_BINARY5, 0),
    ROW(kTagModification, RECORD_TYPE_BINARY5, 0),
    ROW(kTagBit6, RECORD_TYPE_BOOL, 0),
    ROW(kTagExtensions, RECORD_TYPE_BINARY6, 0),
    ROW(kTagOptionalId, RECORD_TYPE_GUID, 0),
    {0, 0, 0, 0, 0},
};
// Has no rows for bits 0 and 1 or for the optional id. It adds the access-file name, the public
// key and the bit 7 item.
const RecordSchemaEntry kIndSchema[] = {
    ROW(kTagLabel, RECORD_TYPE_STRING, 1),
    ROW(kTagId, RECORD_TYPE_GUID, 1),
    ROW(kTagBit2, RECORD_TYPE_BOOL, 0),
    ROW(kTagBit3, RECORD_TYPE_BOOL, 0),
    ROW(kTagFlags, RECORD_TYPE_DWORD, 0),
    ROW(kTagAccessFileName, RECORD_TYPE_STRING, 1),
    ROW(kTagWrappedKey, RECORD_TYPE_BINARY5, 1),
    ROW(kTagScheme, RECORD_TYPE_DWORD, 1),
    ROW(kTagPublicKey, RECORD_TYPE_BINARY5, 1),
    ROW(kTagKeyCheckMethod, RECORD_TYPE_DWORD, 0),
    ROW(kTagKeyCheckBlock, RECORD_TYPE_BINARY5, 0),
    ROW(kTagKeyCheckValue, RECORD_TYPE_BINARY5, 0),
    ROW(kTagCreation, RECORD_TYPE_BINARY5, 0),
    ROW(kTagModification, RECORD_TYPE_BINARY5, 0),
    ROW(kTagBit7, RECORD_TYPE_BOOL, 0),
    ROW(kTagBit6, RECORD_TYPE_BOOL, 0),
    ROW(kTagExtensions, RECORD_TYPE_BINARY6, 0),
    {0, 0, 0, 0, 0},
};
#undef ROW

// Wipes the value and nulls the field, so clearing the same field again finds only null.
void Drop(CountedString* value) {
    WipeCountedString(*value);
    *value = nullptr;
}

// A copy of source into *destination: null stays null; false when out of memory.
bool DupOrNull(CountedString source, CountedString* destination) {
    *destination = nullptr;
    if (source == nullptr)
        return true;
    *destination = CopyCountedBytes(source);
    return *destination != nullptr;
}

// A copy for a getter: a non-null copy, empty when there is nothing.
HRESULT CopyOut(CountedString source, CountedString* out) {
    // *out is set only on success and left untouched when the copy fails.
    CountedString copy = CopyCountedBytes(source);
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    *out = copy;
    return S_OK;
}

HRESULT PutTime(TaggedRecord* writer, uint32_t tag, uint64_t time) {
    // Writes the time as 8 little-endian bytes. Example: 0x0102 is stored as 02 01 00 00 00 00 00
    // 00.
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(time >> (8 * i));
    return RecordPutBinary5(writer, tag, bytes, sizeof bytes);
}

// E_NOTFOUND (absent) leaves *time as it is.
HRESULT GetTime(TaggedRecord* reader, uint32_t tag, uint64_t* time) {
    const BYTE* data = nullptr;
    uint32_t length = 0;
    HRESULT hr = RecordGetBinary5(reader, tag, 1, &data, &length);
    if (FAILED(hr))
        return hr;
    // Only an exact 8-byte item is accepted. The loop reads from byte 7 down, so 02 01 00 ...
    // reads back as 0x0102.
    if (length != 8)
        return E_INVALID_DATA;
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | data[i];
    *time = value;
    return S_OK;
}

HRESULT PutCounted(TaggedRecord* writer, uint32_t tag, CountedString bytes) {
    // The item takes the value's byte length, not its character count.
    return RecordPutBinary5(writer, tag, bytes, CountedStringByteLen(bytes));
}

HRESULT PutText(TaggedRecord* writer, uint32_t tag, CountedString text) {
    // The item takes the character count; the matching read is GetText.
    return RecordPutString(writer, tag, text, CountedStringLen(text));
}

// A required (or present) byte item as a new counted string; empty gives
// E_INVALID_DATA.
HRESULT GetNonEmptyBytes(TaggedRecord* reader, uint32_t tag, CountedString* out) {
    // *out is left untouched on every failure.
    const BYTE* data = nullptr;
    uint32_t length = 0;
    HRESULT hr = RecordGetBinary5(reader, tag, 1, &data, &length);
    if (FAILED(hr))
        return hr;
    if (length == 0)
        return E_INVALID_DATA;
    *out = CountedStringAllocBytes(data, length);
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// The character count goes back to the caller, which DecodeInto uses to reject an empty label. The
// copy does not depend on the reader's buffer.
HRESULT GetText(TaggedRecord* reader, uint32_t tag, CountedString* out, uint32_t* length) {
    const WCHAR* text = nullptr;
    HRESULT hr = RecordGetString(reader, tag, 1, &text, length);
    if (FAILED(hr))
        return hr;
    *out = CountedStringAllocLen(text, *length);
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// The key-check block and value of a certificate or indirect record.
template <class Info> HRESULT PutKeyCheck(TaggedRecord* writer, const Info& info) {
    // A method of 0 means no key check, so nothing is written. ReadKeyCheck then finds no method
    // and leaves the fields zero.
    if (info.keyCheckMethod == 0)
        return S_OK;
    HRESULT hr = RecordPutDword(writer, kTagKeyCheckMethod, info.keyCheckMethod);
    if (SUCCEEDED(hr))
        hr = PutCounted(writer, kTagKeyCheckValue, info.keyCheckValue);
    if (SUCCEEDED(hr))
        hr = PutCounted(writer, kTagKeyCheckBlock, info.keyCheckBlock);
    return hr;
}

template <class Info> HRESULT ReadKeyCheck(TaggedRecord* reader, Info* info) {
    uint32_t method = 0;
    // An absent method is not an error. A present one requires both the value and the block,
    // non-empty, or decoding fails.
    HRESULT hr = RecordGetDword(reader, kTagKeyCheckMethod, 1, &method);
    if (hr == E_NOTFOUND)
        return S_OK;
    if (FAILED(hr))
        return hr;
    info->keyCheckMethod = method;
    hr = GetNonEmptyBytes(reader, kTagKeyCheckValue, &info->keyCheckValue);
    if (SUCCEEDED(hr))
        hr = GetNonEmptyBytes(reader, kTagKeyCheckBlock, &info->keyCheckBlock);
    return hr;
}

// Hands out copies of the key-check buffers only when every asked one succeeded.
template <class Info>
HRESULT KeyCheckOut(const Info& info, uint32_t* method, CountedString* block,
                    CountedString* value) {
    // The method is written whenever it was asked for, even if a copy later fails.
    if (method != nullptr)
        *method = info.keyCheckMethod;
    CountedString blockCopy = nullptr, valueCopy = nullptr;
    // If the block copy fails, the value copy is never attempted. Both locals are wiped, and
    // neither out pointer is written.
    if ((block != nullptr && !DupOrNull(info.keyCheckBlock, &blockCopy)) ||
        (value != nullptr && !DupOrNull(info.keyCheckValue, &valueCopy))) {
        WipeCountedString(blockCopy);
        WipeCountedString(valueCopy);
        return E_OUTOFMEMORY;
    }
    if (block != nullptr)
        *block = blockCopy;
    if (value != nullptr)
        *value = valueCopy;
    return S_OK;
}

} // namespace

// ---- Description records ----

void ClearPwdWrappingInfo(PwdWrappingInfo* info) {
    // A null pointer is ignored. Each owned buffer is wiped, then the whole record, including
    // scalars and the optional-id flag, is zeroed.
    if (info == nullptr)
        return;
    Drop(&info->label);
    Drop(&info->wrappedKey);
    Drop(&info->pbeSalt);
    Drop(&info->verifier);
    Drop(&info->pbaSalt);
    memset(info, 0, sizeof *info);
}

// Same pattern for the certificate kind: wipe the five buffers, then zero the record.
void ClearRsaWrappingInfo(RsaWrappingInfo* info) {
    if (info == nullptr)
        return;
    Drop(&info->label);
    Drop(&info->wrappedKey);
    Drop(&info->certificate);
    Drop(&info->keyCheckBlock);
    Drop(&info->keyCheckValue);
    memset(info, 0, sizeof *info);
}

// Same pattern for the indirect kind, including its name and public key.
void ClearIndWrappingInfo(IndWrappingInfo* info) {
    if (info == nullptr)
        return;
    Drop(&info->label);
    Drop(&info->wrappedKey);
    Drop(&info->publicKey);
    Drop(&info->accessFileName);
    Drop(&info->keyCheckBlock);
    Drop(&info->keyCheckValue);
    memset(info, 0, sizeof *info);
}

// Identical to clearing. The record's own storage stays with the caller; only the buffers it
// points to are released.
void FreePwdWrappingInfo(PwdWrappingInfo* info) {
    ClearPwdWrappingInfo(info);
}
void FreeRsaWrappingInfo(RsaWrappingInfo* info) {
    ClearRsaWrappingInfo(info);
}
void FreeIndWrappingInfo(IndWrappingInfo* info) {
    ClearIndWrappingInfo(info);
}

HRESULT CopyPwdWrappingInfo(const PwdWrappingInfo* source, PwdWrappingInfo* destination) {
    if (source == nullptr || destination == nullptr)
        return E_INVALIDARG;
    // The shallow copy brings the scalars. The pointer fields are then nulled, so cleanup after a
    // failure wipes only copies made here and never the source's buffers.
    PwdWrappingInfo copy = *source;
    copy.label = copy.wrappedKey = copy.pbeSalt = copy.verifier = copy.pbaSalt = nullptr;
    if (!DupOrNull(source->label, &copy.label) ||
        !DupOrNull(source->wrappedKey, &copy.wrappedKey) ||
        !DupOrNull(source->pbeSalt, &copy.pbeSalt) ||
        !DupOrNull(source->verifier, &copy.verifier) ||
        !DupOrNull(source->pbaSalt, &copy.pbaSalt)) {
        ClearPwdWrappingInfo(&copy);
        // Any buffers the destination held before are overwritten, not freed. Callers clear it
        // first, as SetInfo does through DestroyMembers.
        memset(destination, 0, sizeof *destination);
        return E_OUTOFMEMORY;
    }
    *destination = copy;
    return S_OK;
}

HRESULT CopyRsaWrappingInfo(const RsaWrappingInfo* source, RsaWrappingInfo* destination) {
    if (source == nullptr || destination == nullptr)
        return E_INVALIDARG;
    RsaWrappingInfo copy = *source;
    copy.label = copy.wrappedKey = copy.certificate = nullptr;
    copy.keyCheckBlock = copy.keyCheckValue = nullptr;
    bool ok = DupOrNull(source->label, &copy.label);
    if (ok) {
        // The wrapped key is copied with CopyCountedBytes directly, and a null result counts as
        // failure.
        copy.wrappedKey = CopyCountedBytes(source->wrappedKey);
        ok = copy.wrappedKey != nullptr;
    }
    // A certificate of zero byte length stays null in the copy.
    if (ok && CountedStringByteLen(source->certificate) != 0)
        ok = DupOrNull(source->certificate, &copy.certificate);
    // The chain stops at the first failed copy.
    ok = ok && DupOrNull(source->keyCheckBlock, &copy.keyCheckBlock) &&
         DupOrNull(source->keyCheckValue, &copy.keyCheckValue);
    if (!ok) {
        ClearRsaWrappingInfo(&copy);
        memset(destination, 0, sizeof *destination);
        return E_OUTOFMEMORY;
    }
    *destination = copy;
    return S_OK;
}

HRESULT CopyIndWrappingInfo(const IndWrappingInfo* source, IndWrappingInfo* destination) {
    if (source == nullptr || destination == nullptr)
        return E_INVALIDARG;
    IndWrappingInfo copy = *source;
    copy.label = copy.wrappedKey = copy.publicKey = copy.accessFileName = nullptr;
    copy.keyCheckBlock = copy.keyCheckValue = nullptr;
    if (!DupOrNull(source->label, &copy.label) ||
        !DupOrNull(source->wrappedKey, &copy.wrappedKey) ||
        !DupOrNull(source->publicKey, &copy.publicKey) ||
        !DupOrNull(source->accessFileName, &copy.accessFileName) ||
        !DupOrNull(source->keyCheckBlock, &copy.keyCheckBlock) ||
        !DupOrNull(source->keyCheckValue, &copy.keyCheckValue)) {
        ClearIndWrappingInfo(&copy);
        memset(destination, 0, sizeof *destination);
        return E_OUTOFMEMORY;
    }
    *destination = copy;
    return S_OK;
}

// ---- Access-file names ----

namespace accesswrap {

// The rule itself, with the reserved switch as an argument (tests use it).
HRESULT CheckAccessFileNameRule(const WCHAR* text, uint32_t length, bool checkDisabled) {
    // A zero length or null text gives E_INVALIDARG, even when the check is disabled.
    if (length == 0 || text == nullptr)
        return E_INVALIDARG;
    // Never relaxed: a name read from a container must not reach another folder.
    bool leavesFolder =
        (length == 1 && text[0] == L'.') || (length == 2 && text[0] == L'.' && text[1] == L'.');
    for (uint32_t i = 0; i < length && !leavesFolder; ++i)
        leavesFolder = text[i] == L'/' || text[i] == L'\\';
    if (leavesFolder)
        return E_INVALID_NAME;

    // Example: 256 characters, "notes." and "notes " all fail.
    bool bad = length > 255 || text[length - 1] == L' ' || text[length - 1] == L'.';
    for (uint32_t i = 0; i < length && !bad; ++i) {
        WCHAR c = text[i];
        // Control characters and the listed characters fail. The c != 0 test keeps wcschr from
        // matching the set's own terminator.
        bad = c < 0x20 || (c != 0 && wcschr(L"\"$%*/:<>?\\|", c) != nullptr);
    }
    // Uppercases only ASCII a to z, so device names are compared case-insensitively for ASCII
    // only.
    auto upper = [](WCHAR c) { return (c >= L'a' && c <= L'z') ? WCHAR(c - 32) : c; };
    auto equalsIgnoringCase = [&](const WCHAR* device) {
        for (uint32_t i = 0; i < length; ++i)
            if (upper(text[i]) != device[i])
                return false;
        return true;
    };
    // Only an exact length of 3 is compared: "nul" fails, while "nul.txt" (length 7) passes this
    // test.
    if (!bad && length == 3) {
        for (const WCHAR* device : {L"CON", L"PRN", L"AUX", L"NUL"})
            bad = bad || equalsIgnoringCase(device);
    }
    if (!bad && length == 4) {
        // Example: "com1" and "LPT9" fail, while "COM0" and "COMX" pass. The last character may be
        // 1 to 9 or one of the three further code points listed.
        WCHAR stem[4] = {upper(text[0]), upper(text[1]), upper(text[2]), 0};
        WCHAR last = text[3];
        bool deviceStem = wcscmp(stem, L"COM") == 0 || wcscmp(stem, L"LPT") == 0;
        bool deviceDigit =
            (last >= L'1' && last <= L'9') || last == 0x00B9 || last == 0x00B2 || last == 0x00B3;
        bad = deviceStem && deviceDigit;
    }
    if (!bad)
        return S_OK;
    // Only the rules from the length test onward are relaxed by checkDisabled.
    return checkDisabled ? S_OK : E_INVALID_NAME;
}

} // namespace accesswrap

HRESULT CheckAccessFileName(const WCHAR* text, uint32_t length) {
    // Read once and kept for the life of the process.
    static const bool disabled = GetReservedBool(kReservedDisableAfNameCheck) != FALSE;
    // CheckInfo, SetAccessFileName and DecodeAccessFileName all go through this function.
    return accesswrap::CheckAccessFileNameRule(text, length, disabled);
}

// ---- The wrapping classes ----

namespace {

// What the three kinds share. Self supplies the kind's parts:
//   kKind, kIid, Schema(), ClearInfo, CopyInfo, EncodeKind, DecodeKind, FillKind,
//   kHasOptionalId, kIndirect.
template <class Self, class Info, class KindInterface>
class WrappingCore : public virtual CVQInternalComRootTpl<Self>,
                     public virtual iCtlWrapping,
                     public virtual KindInterface,
                     public virtual iCtlEncoderDecoder,
                     public virtual iCtlObject,
                     public virtual CVQCtlExtensionsBase {
public:
    // QueryInterface answers iCtlWrapping, the kind's own interface under Self::kIid, and the
    // encoder, object and extensions interfaces. GetSosPassword relies on the kind entry to reach
    // the password interface.
    VQ_COM_ROOT_IUNKNOWN(Self)
    VQ_INTERFACE_MAP_BEGIN(iCtlWrapping)
    VQ_INTERFACE_ENTRY(iCtlWrapping)
    VQ_INTERFACE_ENTRY_IID(Self::kIid, KindInterface)
    VQ_INTERFACE_ENTRY(iCtlEncoderDecoder)
    VQ_INTERFACE_ENTRY(iCtlObject)
    VQ_INTERFACE_ENTRY(iCtlExtensions)
    VQ_INTERFACE_MAP_END()

    WrappingCore() { memset(&info_, 0, sizeof info_); }
    // Wipes the record's buffers and resets the description, extensions and item slots.
    ~WrappingCore() override { DestroyMembers(); }

    // ---- iCtlWrapping ----
    HRESULT GetAccessInfo(VQCA_AccessInfo* out) override {
        VQ_RUNTIME_CHECK(out != nullptr);
        // The explicit test returns E_POINTER for a null pointer.
        if (out == nullptr)
            return E_POINTER;
        // Built in a local and copied to out only when every duplicate succeeded. On failure
        // ClearAccessInfoFields frees the partial copies and out is left untouched.
        VQCA_AccessInfo info;
        memset(&info, 0, sizeof info);
        info.kind = Self::kKind;
        memcpy(info.accessId, &info_.id, 16);
        info.wrappingValue = info_.flags;
        // values[0] carries the description value, and lastValues carries the two times.
        info.values[0] = descriptionValue_;
        info.lastValues[0] = info_.creationTime;
        info.lastValues[1] = info_.modificationTime;
        bool ok = DupOrNull(info_.label, &info.name) &&
                  DupOrNull(descriptionText_, &info.secondText) && self()->FillKind(&info);
        if (!ok) {
            ClearAccessInfoFields(&info);
            return E_OUTOFMEMORY;
        }
        *out = info;
        return S_OK;
    }
    HRESULT GetName(CountedString* text) override {
        VQ_RUNTIME_CHECK(text != nullptr);
        if (text == nullptr)
            return E_POINTER;
        // Copied by byte length, so the copy matches the stored label exactly.
        CountedString copy =
            CountedStringAllocBytes(info_.label, CountedStringByteLen(info_.label));
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        *text = copy;
        return S_OK;
    }
    // Returns the internal pointer without copying. It stays valid only until SetInfo, Decode or
    // destruction replaces the label, and the caller must not free it.
    const WCHAR* GetNamePtr() override { return info_.label; }
    HRESULT GetId(GUID* id) override {
        VQ_RUNTIME_CHECK(id != nullptr);
        if (id == nullptr)
            return E_POINTER;
        *id = info_.id;
        return S_OK;
    }
    // The indirect kind reports 0 for bits 0 and 1 even when they are set in flags, which matches
    // Encode writing no items for them.
    uint32_t TestFlagBit0() override { return Self::kIndirect ? 0 : (info_.flags & 1); }
    uint32_t TestFlagBit1() override { return Self::kIndirect ? 0 : (info_.flags >> 1) & 1; }
    uint32_t TestFlagBit3() override { return (info_.flags >> 3) & 1; }
    uint32_t TestFlagBit2() override { return (info_.flags >> 2) & 1; }
    uint32_t GetFlags() override { return info_.flags; }
    // Not validated; the new flags take effect at the next Encode.
    void SetFlags(uint32_t flags) override { info_.flags = flags; }
    HRESULT GetWrappedKey(CountedString* bytes) override {
        VQ_RUNTIME_CHECK(bytes != nullptr);
        if (bytes == nullptr)
            return E_POINTER;
        // The caller owns the copy.
        return CopyOut(info_.wrappedKey, bytes);
    }
    uint32_t GetType() override { return Self::kKind; }
    HRESULT GetCreationTime(uint64_t* fileTime) override {
        VQ_RUNTIME_CHECK(fileTime != nullptr);
        if (fileTime == nullptr)
            return E_POINTER;
        *fileTime = info_.creationTime;
        return S_OK;
    }
    HRESULT GetModificationTime(uint64_t* fileTime) override {
        VQ_RUNTIME_CHECK(fileTime != nullptr);
        if (fileTime == nullptr)
            return E_POINTER;
        *fileTime = info_.modificationTime;
        return S_OK;
    }
    // The description is kept outside info_ and Encode never writes it, so it does not survive an
    // encode and decode. Clone does copy it. Example: SetDescription(nullptr, 5) clears the text
    // and keeps the value 5.
    HRESULT SetDescription(const WCHAR* text, uint32_t value) override {
        CountedStringFree(descriptionText_);
        descriptionText_ = nullptr;
        if (text != nullptr) {
            descriptionText_ = CountedStringDup(text);
            if (descriptionText_ == nullptr)
                return E_OUTOFMEMORY;
        }
        descriptionValue_ = value;
        return S_OK;
    }
    HRESULT GetDescription(CountedString* text, uint32_t* value) override {
        // When there is no description text, *text is left untouched rather than set to null.
        if (text != nullptr && descriptionText_ != nullptr) {
            CountedString copy =
                CountedStringAllocBytes(descriptionText_, CountedStringByteLen(descriptionText_));
            if (copy == nullptr)
                return E_OUTOFMEMORY;
            *text = copy;
        }
        if (value != nullptr)
            *value = descriptionValue_;
        return S_OK;
    }
    HRESULT GetOptionalId(GUID* id) override {
        VQ_RUNTIME_CHECK(id != nullptr);
        // What a null pointer gives depends on the kind: the password and certificate kinds return
        // E_POINTER, the indirect kind E_NOTFOUND.
        return self()->OptionalIdOut(id);
    }
    HRESULT SetOptionalId(const GUID* id) override {
        VQ_RUNTIME_CHECK(id != nullptr);
        if (id == nullptr)
            return E_POINTER;
        // The indirect kind ignores the id but still returns S_OK.
        self()->OptionalIdIn(id);
        return S_OK;
    }

    // ---- Kind interface: the record whole ----
    HRESULT SetInfo(const Info* info) override {
        VQ_RUNTIME_CHECK(info != nullptr);
        if (info == nullptr)
            return E_POINTER;
        // CheckInfo runs before anything is destroyed, so a rejected record leaves the object
        // unchanged. Once the record is accepted, the description, extensions and item slots are
        // also cleared, not only info_.
        HRESULT hr = self()->CheckInfo(info);
        if (FAILED(hr))
            return hr;
        DestroyMembers();
        // If copying fails, info_ is left zeroed, because the Copy functions zero their
        // destination.
        return Self::CopyInfo(info, &info_);
    }
    HRESULT GetInfo(Info* info) override {
        VQ_RUNTIME_CHECK(info != nullptr);
        if (info == nullptr)
            return E_POINTER;
        // The caller owns the copied buffers and frees them with the kind's Free function.
        return Self::CopyInfo(&info_, info);
    }

    // ---- iCtlEncoderDecoder ----
    HRESULT Encode(BYTE** bytes, uint32_t* size) override {
        VQ_RUNTIME_CHECK(bytes != nullptr && size != nullptr);
        if (bytes == nullptr || size == nullptr)
            return E_POINTER;
        RecordHolder writer;
        HRESULT hr = writer.Create(1, Self::Schema());
        TaggedRecord* w = writer.get();
        if (SUCCEEDED(hr))
            hr = PutText(w, kTagLabel, info_.label);
        if (SUCCEEDED(hr))
            hr = RecordPutGuid(w, kTagId, &info_.id);
        // Bool items for the flag bits, in the order readers of old records expect.
        struct BitTag {
            uint32_t bit;
            uint32_t tag;
        };
        static const BitTag kBits[] = {{0x001, kTagBit0},
                                       {0x002, kTagBit1},
                                       {0x008, kTagBit3},
                                       {0x004, kTagBit2},
                                       {0x040, kTagBit6}};
        for (const BitTag& b : kBits) {
            if (FAILED(hr))
                break;
            if (Self::kIndirect && (b.bit == 0x001 || b.bit == 0x002))
                continue;
            if (info_.flags & b.bit)
                hr = RecordPutBool(w, b.tag, TRUE);
        }
        // With zero flags, neither the dword nor any bool item is written.
        if (SUCCEEDED(hr) && info_.flags != 0)
            hr = RecordPutDword(w, kTagFlags, info_.flags);
        // Always written; decoding requires it and rejects it when empty.
        if (SUCCEEDED(hr))
            hr = PutCounted(w, kTagWrappedKey, info_.wrappedKey);
        if (SUCCEEDED(hr))
            hr = self()->EncodeKind(w);
        // Skipped when the time is kNoAccessTime, which DecodeInto restores when the item is
        // absent.
        if (SUCCEEDED(hr) && info_.creationTime != kNoAccessTime)
            hr = PutTime(w, kTagCreation, info_.creationTime);
        // Example: with creation and modification both T, only the creation item is written, and
        // decoding sets both back to T.
        if (SUCCEEDED(hr) && info_.modificationTime != info_.creationTime)
            hr = PutTime(w, kTagModification, info_.modificationTime);
        // Only the password and certificate kinds write an item here, and only when an optional id
        // is present.
        if (SUCCEEDED(hr))
            hr = self()->EncodeOptionalId(w);
        if (SUCCEEDED(hr)) {
            BYTE* map = nullptr;
            uint32_t mapSize = 0;
            hr = EncodeExtensions(&map, &mapSize);
            // The map item is written only when non-empty. The map buffer is zeroed and freed even
            // when writing failed.
            if (SUCCEEDED(hr) && mapSize != 0)
                hr = RecordPutBinary6(w, kTagExtensions, map, mapSize);
            if (map != nullptr) {
                memset(map, 0, mapSize);
                free(map);
            }
        }
        if (FAILED(hr))
            return hr;
        // Hands the finished record bytes to the caller.
        return HandOutFinished(w, bytes, size);
    }

    HRESULT Decode(const BYTE* bytes, uint32_t size) override {
        // Cleared before decoding and again after a failure, so a partly decoded record never
        // survives.
        DestroyMembers();
        HRESULT hr = DecodeInto(bytes, size);
        if (FAILED(hr))
            DestroyMembers();
        return hr;
    }

    // ---- iCtlObject ----
    HRESULT Clone(IUnknown** out) override {
        VQ_RUNTIME_CHECK(out != nullptr);
        if (out == nullptr)
            return E_POINTER;
        // The single reference taken here is the one handed out, and the Release on failure drops
        // it. Item slots are not copied into the clone.
        Self* copy = new (std::nothrow) Self();
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        copy->CVQInternalComRootTpl<Self>::AddRef();
        HRESULT hr = Self::CopyInfo(&info_, &copy->info_);
        if (SUCCEEDED(hr))
            hr = copy->SetDescription(descriptionText_, descriptionValue_);
        if (SUCCEEDED(hr))
            hr = CopyExtensionsTo(static_cast<iCtlExtensions*>(copy));
        if (FAILED(hr)) {
            copy->CVQInternalComRootTpl<Self>::Release();
            return hr;
        }
        *out = static_cast<IUnknown*>(static_cast<iCtlWrapping*>(copy));
        return S_OK;
    }
    void SetItem(uint32_t index, IUnknown* object) override {
        // Only the indirect kind keeps slots; the other kinds ignore SetItem and return null from
        // GetItem. UnlockInTree reads slot 1.
        if (Self::kIndirect)
            items_.Set(index, object);
    }
    IUnknown* GetItem(uint32_t index) override {
        return Self::kIndirect ? items_.Get(index) : nullptr;
    }

protected:
    Self* self() { return static_cast<Self*>(this); }

    // Resets every piece of per-record state. The destructor, SetInfo and Decode all use it.
    void DestroyMembers() {
        Self::ClearInfo(&info_);
        RemoveAllExtensions();
        CountedStringFree(descriptionText_);
        descriptionText_ = nullptr;
        descriptionValue_ = 0;
        items_.Clear();
    }

    HRESULT DecodeInto(const BYTE* bytes, uint32_t size) {
        RecordHolder reader;
        HRESULT hr = reader.Create(2, Self::Schema());
        if (FAILED(hr))
            return hr;
        TaggedRecord* r = reader.get();
        hr = RecordParse(r, bytes, size);
        if (FAILED(hr))
            return hr;
        uint32_t length = 0;
        hr = GetText(r, kTagLabel, &info_.label, &length);
        if (FAILED(hr))
            return hr;
        // The label must be non-empty as well as present.
        if (length == 0)
            return E_INVALID_DATA;
        hr = RecordGetGuid(r, kTagId, 1, &info_.id);
        if (FAILED(hr))
            return hr;
        uint32_t flags = 0;
        // When the flags dword is absent, flags are rebuilt from the bool items for bits 0 to 3;
        // bit 6 is not restored this way. Example: items for bits 0 and 2 give flags 0x5.
        hr = RecordGetDword(r, kTagFlags, 1, &flags);
        if (hr == E_NOTFOUND) {
            flags = 0;
            struct BitTag {
                uint32_t bit;
                uint32_t tag;
            };
            static const BitTag kBits[] = {
                {0x001, kTagBit0}, {0x002, kTagBit1}, {0x008, kTagBit3}, {0x004, kTagBit2}};
            for (const BitTag& b : kBits) {
                if (Self::kIndirect && (b.bit == 0x001 || b.bit == 0x002))
                    continue;
                uint32_t value = 0;
                // A bool item that fails to read counts as absent.
                if (SUCCEEDED(RecordGetBool(r, b.tag, 1, &value)) && value != 0)
                    flags |= b.bit;
            }
        } else if (FAILED(hr)) {
            return hr;
        }
        info_.flags = flags;
        hr = GetNonEmptyBytes(r, kTagWrappedKey, &info_.wrappedKey);
        if (FAILED(hr))
            return hr;
        // The kind's own items are read after flags are set, so the indirect kind can adjust flags
        // from its bit 7 item.
        hr = self()->DecodeKind(r);
        if (FAILED(hr))
            return hr;
        // Set before the optional read, because GetTime leaves the value unchanged when the item
        // is absent.
        info_.creationTime = kNoAccessTime;
        hr = GetTime(r, kTagCreation, &info_.creationTime);
        if (FAILED(hr) && hr != E_NOTFOUND)
            return hr;
        // The modification time defaults to the creation time, matching Encode, which omits it
        // when the two are equal.
        info_.modificationTime = info_.creationTime;
        hr = GetTime(r, kTagModification, &info_.modificationTime);
        if (FAILED(hr) && hr != E_NOTFOUND)
            return hr;
        hr = self()->DecodeOptionalId(r);
        if (FAILED(hr))
            return hr;
        const BYTE* map = nullptr;
        uint32_t mapSize = 0;
        hr = RecordGetBinary6(r, kTagExtensions, 1, &map, &mapSize);
        if (hr == E_NOTFOUND)
            return S_OK;
        if (FAILED(hr))
            return hr;
        return DecodeExtensions(map, mapSize);
    }

    // Owns every buffer it points to; the Clear and Copy functions of the kind manage it.
    Info info_;
    CountedString descriptionText_ = nullptr;
    uint32_t descriptionValue_ = 0;
    // Holds objects only for the indirect kind.
    CVQCtlItemSlots items_;
};

// Optional-id handling of the password and certificate kinds.
template <class Info> struct OptionalIdParts {
    static HRESULT Out(const Info& info, GUID* id) {
        // Returns E_NOTFOUND unless an id was set or decoded.
        if (id == nullptr)
            return E_POINTER;
        if (!info.optionalIdPresent)
            return E_NOTFOUND;
        *id = info.optionalId;
        return S_OK;
    }
    static void In(Info* info, const GUID* id) {
        // Marks the id as present; nothing here ever clears that mark except clearing the whole
        // record.
        info->optionalId = *id;
        info->optionalIdPresent = TRUE;
    }
    static HRESULT Encode(const Info& info, TaggedRecord* w) {
        return info.optionalIdPresent ? RecordPutGuid(w, kTagOptionalId, &info.optionalId) : S_OK;
    }
    static HRESULT Decode(Info* info, TaggedRecord* r) {
        // The present flag is set only when the item was actually read.
        HRESULT hr = RecordGetGuid(r, kTagOptionalId, 1, &info->optionalId);
        if (hr == E_NOTFOUND)
            return S_OK;
        if (FAILED(hr))
            return hr;
        info->optionalIdPresent = TRUE;
        return S_OK;
    }
};

class CWrappingPwd : public WrappingCore<CWrappingPwd, PwdWrappingInfo, iCtlWrappingPwd> {
public:
    static constexpr uint32_t kKind = kWrappingKindPassword;
    static constexpr bool kIndirect = false;
    static constexpr const IID& kIid = IID_iCtlWrappingPwd;
    static const RecordSchemaEntry* Schema() { return kPwdSchema; }
    static void ClearInfo(PwdWrappingInfo* info) { ClearPwdWrappingInfo(info); }
    static HRESULT CopyInfo(const PwdWrappingInfo* s, PwdWrappingInfo* d) {
        return CopyPwdWrappingInfo(s, d);
    }
    // Every password record is accepted as given.
    HRESULT CheckInfo(const PwdWrappingInfo*) { return S_OK; }

    HRESULT GetKeyDerivation(uint32_t* pbeAlgorithm, CountedString* pbeSalt,
                             uint32_t* pbeIterations) override {
        // Each scalar is written when its pointer is given. The salt is copied only when asked
        // for; DeriveOtaKey takes just its length.
        if (pbeAlgorithm != nullptr)
            *pbeAlgorithm = info_.pbeAlgorithm;
        if (pbeIterations != nullptr)
            *pbeIterations = info_.pbeIterations;
        return pbeSalt != nullptr ? CopyOut(info_.pbeSalt, pbeSalt) : S_OK;
    }
    HRESULT GetPasswordCheck(CountedString* verifier, uint32_t* pbaAlgorithm,
                             CountedString* pbaSalt, uint32_t* pbaIterations) override {
        if (pbaAlgorithm != nullptr)
            *pbaAlgorithm = info_.pbaAlgorithm;
        if (pbaIterations != nullptr)
            *pbaIterations = info_.pbaIterations;
        // All or nothing: if either asked copy fails, both are wiped and neither out pointer is
        // written.
        CountedString verifierCopy = nullptr, saltCopy = nullptr;
        if (verifier != nullptr)
            verifierCopy = CopyCountedBytes(info_.verifier);
        if (pbaSalt != nullptr)
            saltCopy = CopyCountedBytes(info_.pbaSalt);
        if ((verifier != nullptr && verifierCopy == nullptr) ||
            (pbaSalt != nullptr && saltCopy == nullptr)) {
            WipeCountedString(verifierCopy);
            WipeCountedString(saltCopy);
            return E_OUTOFMEMORY;
        }
        if (verifier != nullptr)
            *verifier = verifierCopy;
        if (pbaSalt != nullptr)
            *pbaSalt = saltCopy;
        return S_OK;
    }
    HRESULT GetWrapAlgorithm(uint32_t* wrapAlgorithm) override {
        VQ_RUNTIME_CHECK(wrapAlgorithm != nullptr);
        if (wrapAlgorithm == nullptr)
            return E_POINTER;
        *wrapAlgorithm = info_.wrapAlgorithm;
        return S_OK;
    }

    HRESULT EncodeKind(TaggedRecord* w) {
        // Every item is written unconditionally, matching the minimum of 1 for these tags in
        // kPwdSchema.
        HRESULT hr = RecordPutDword(w, kTagPbeAlgorithm, info_.pbeAlgorithm);
        if (SUCCEEDED(hr))
            hr = PutCounted(w, kTagPbeSalt, info_.pbeSalt);
        if (SUCCEEDED(hr))
            hr = RecordPutDword(w, kTagPbeIterations, info_.pbeIterations);
        if (SUCCEEDED(hr))
            hr = RecordPutDword(w, kTagPbaAlgorithm, info_.pbaAlgorithm);
        if (SUCCEEDED(hr))
            hr = PutCounted(w, kTagVerifier, info_.verifier);
        if (SUCCEEDED(hr))
            hr = PutCounted(w, kTagPbaSalt, info_.pbaSalt);
        if (SUCCEEDED(hr))
            hr = RecordPutDword(w, kTagPbaIterations, info_.pbaIterations);
        if (SUCCEEDED(hr))
            hr = RecordPutDword(w, kTagWrapAlgorithm, info_.wrapAlgorithm);
        return hr;
    }
    HRESULT DecodeKind(TaggedRecord* r) {
        // Every item is required, and the two salts and the verifier must be non-empty.
        HRESULT hr = RecordGetDword(r, kTagPbeAlgorithm, 1, &info_.pbeAlgorithm);
        if (SUCCEEDED(hr))
            hr = GetNonEmptyBytes(r, kTagPbeSalt, &info_.pbeSalt);
        if (SUCCEEDED(hr))
            hr = RecordGetDword(r, kTagPbeIterations, 1, &info_.pbeIterations);
        if (SUCCEEDED(hr))
            hr = RecordGetDword(r, kTagPbaAlgorithm, 1, &info_.pbaAlgorithm);
        if (SUCCEEDED(hr))
            hr = GetNonEmptyBytes(r, kTagVerifier, &info_.verifier);
        if (SUCCEEDED(hr))
            hr = GetNonEmptyBytes(r, kTagPbaSalt, &info_.pbaSalt);
        if (SUCCEEDED(hr))
            hr = RecordGetDword(r, kTagPbaIterations, 1, &info_.pbaIterations);
        if (SUCCEEDED(hr))
            hr = RecordGetDword(r, kTagWrapAlgorithm, 1, &info_.wrapAlgorithm);
        return hr;
    }
    bool FillKind(VQCA_AccessInfo* info) {
        // values[1] takes the check algorithm and value the iterations; firstBytes takes the
        // verifier and secondBytes the check salt.
        info->values[1] = info_.pbaAlgorithm;
        info->value = info_.pbaIterations;
        return DupOrNull(info_.verifier, &info->firstBytes) &&
               DupOrNull(info_.pbaSalt, &info->secondBytes);
    }
    HRESULT OptionalIdOut(GUID* id) { return OptionalIdParts<PwdWrappingInfo>::Out(info_, id); }
    void OptionalIdIn(const GUID* id) { OptionalIdParts<PwdWrappingInfo>::In(&info_, id); }
    HRESULT EncodeOptionalId(TaggedRecord* w) {
        return OptionalIdParts<PwdWrappingInfo>::Encode(info_, w);
    }
    HRESULT DecodeOptionalId(TaggedRecord* r) {
        return OptionalIdParts<PwdWrappingInfo>::Decode(&info_, r);
    }
};

class CWrappingRSA : public WrappingCore<CWrappingRSA, RsaWrappingInfo, iCtlWrappingRSA> {
public:
    static constexpr uint32_t kKind = kWrappingKindCertificate;
    static constexpr bool kIndirect = false;
    static constexpr const IID& kIid = IID_iCtlWrappingRSA;
    static const RecordSchemaEntry* Schema() { return kRsaSchema; }
    static void ClearInfo(RsaWrappingInfo* info) { ClearRsaWrappingInfo(info); }
    static HRESULT CopyInfo(const RsaWrappingInfo* s, RsaWrappingInfo* d) {
        return CopyRsaWrappingInfo(s, d);
    }
    // Every certificate record is accepted as given.
    HRESULT CheckInfo(const RsaWrappingInfo*) { return S_OK; }

    HRESULT GetKeyCheck(uint32_t* method, CountedString* block, CountedString* value) override {
        return KeyCheckOut(info_, method, block, value);
    }
    HRESULT GetScheme(uint32_t* scheme) override {
        VQ_RUNTIME_CHECK(scheme != nullptr);
        if (scheme == nullptr)
            return E_POINTER;
        *scheme = info_.scheme;
        return S_OK;
    }
    HRESULT GetCertificate(CountedString* bytes) override {
        VQ_RUNTIME_CHECK(bytes != nullptr);
        if (bytes == nullptr)
            return E_POINTER;
        *bytes = nullptr;
        // An empty certificate gives S_OK with *bytes null, so callers test for null.
        if (CountedStringByteLen(info_.certificate) == 0)
            return S_OK;
        return CopyOut(info_.certificate, bytes);
    }

    HRESULT EncodeKind(TaggedRecord* w) {
        HRESULT hr = RecordPutDword(w, kTagScheme, info_.scheme);
        if (SUCCEEDED(hr))
            hr = PutKeyCheck(w, info_);
        // The certificate item is written only when non-empty.
        if (SUCCEEDED(hr) && CountedStringByteLen(info_.certificate) != 0)
            hr = PutCounted(w, kTagCertificate, info_.certificate);
        return hr;
    }
    HRESULT DecodeKind(TaggedRecord* r) {
        HRESULT hr = RecordGetDword(r, kTagScheme, 1, &info_.scheme);
        // The certificate must be present and non-empty; the key-check items stay optional.
        if (SUCCEEDED(hr))
            hr = GetNonEmptyBytes(r, kTagCertificate, &info_.certificate);
        if (SUCCEEDED(hr))
            hr = ReadKeyCheck(r, &info_);
        return hr;
    }
    bool FillKind(VQCA_AccessInfo* info) {
        // firstBytes takes the key-check value and secondBytes the block. The certificate is
        // copied only when non-empty.
        info->values[1] = info_.keyCheckMethod;
        return DupOrNull(info_.keyCheckValue, &info->firstBytes) &&
               DupOrNull(info_.keyCheckBlock, &info->secondBytes) &&
               (CountedStringByteLen(info_.certificate) == 0 ||
                DupOrNull(info_.certificate, &info->certificate));
    }
    HRESULT OptionalIdOut(GUID* id) { return OptionalIdParts<RsaWrappingInfo>::Out(info_, id); }
    void OptionalIdIn(const GUID* id) { OptionalIdParts<RsaWrappingInfo>::In(&info_, id); }
    HRESULT EncodeOptionalId(TaggedRecord* w) {
        return OptionalIdParts<RsaWrappingInfo>::Encode(info_, w);
    }
    HRESULT DecodeOptionalId(TaggedRecord* r) {
        return OptionalIdParts<RsaWrappingInfo>::Decode(&info_, r);
    }
};

class CWrappingInd : public WrappingCore<CWrappingInd, IndWrappingInfo, iCtlWrappingInd> {
public:
    static constexpr uint32_t kKind = kWrappingKindIndirect;
    static constexpr bool kIndirect = true;
    static constexpr const IID& kIid = IID_iCtlWrappingInd;
    static const RecordSchemaEntry* Schema() { return kIndSchema; }
    static void ClearInfo(IndWrappingInfo* info) { ClearIndWrappingInfo(info); }
    static HRESULT CopyInfo(const IndWrappingInfo* s, IndWrappingInfo* d) {
        return CopyIndWrappingInfo(s, d);
    }
    HRESULT CheckInfo(const IndWrappingInfo* info) {
        // A record without a name is accepted; a present name must pass the name rule.
        if (info->accessFileName == nullptr)
            return S_OK;
        return CheckAccessFileName(info->accessFileName, CountedStringLen(info->accessFileName));
    }

    HRESULT GetKeyCheck(uint32_t* method, CountedString* block, CountedString* value) override {
        return KeyCheckOut(info_, method, block, value);
    }
    HRESULT GetScheme(uint32_t* scheme) override {
        VQ_RUNTIME_CHECK(scheme != nullptr);
        if (scheme == nullptr)
            return E_POINTER;
        *scheme = info_.scheme;
        return S_OK;
    }
    HRESULT GetAccessFileName(CountedString* text) override {
        VQ_RUNTIME_CHECK(text != nullptr);
        if (text == nullptr)
            return E_POINTER;
        return CopyOut(info_.accessFileName, text);
    }
    HRESULT SetAccessFileName(CountedString text) override {
        // The check comes before Drop, so a rejected name leaves the old one in place. If the copy
        // fails, the name ends up null.
        HRESULT hr = CheckAccessFileName(text, CountedStringLen(text));
        if (FAILED(hr))
            return hr;
        Drop(&info_.accessFileName);
        info_.accessFileName = CopyCountedBytes(text);
        return info_.accessFileName == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    HRESULT GetPublicKey(CountedString* bytes) override {
        VQ_RUNTIME_CHECK(bytes != nullptr);
        if (bytes == nullptr)
            return E_POINTER;
        return CopyOut(info_.publicKey, bytes);
    }
    // Only the indirect kind answers for bit 7.
    uint32_t TestFlagBit7() override { return (info_.flags >> 7) & 1; }

    HRESULT EncodeKind(TaggedRecord* w) {
        HRESULT hr = RecordPutDword(w, kTagScheme, info_.scheme);
        if (SUCCEEDED(hr))
            hr = PutCounted(w, kTagPublicKey, info_.publicKey);
        if (SUCCEEDED(hr))
            hr = PutText(w, kTagAccessFileName, info_.accessFileName);
        // The bool item is written only when kAccessFlagIndirectNotAdmin is set in flags.
        if (SUCCEEDED(hr) && (info_.flags & kAccessFlagIndirectNotAdmin))
            hr = RecordPutBool(w, kTagBit7, TRUE);
        if (SUCCEEDED(hr))
            hr = PutKeyCheck(w, info_);
        return hr;
    }
    HRESULT DecodeKind(TaggedRecord* r) {
        HRESULT hr = RecordGetDword(r, kTagScheme, 1, &info_.scheme);
        if (SUCCEEDED(hr))
            hr = GetNonEmptyBytes(r, kTagPublicKey, &info_.publicKey);
        if (SUCCEEDED(hr))
            hr = ReadKeyCheck(r, &info_);
        if (FAILED(hr))
            return hr;
        hr = DecodeAccessFileName(r);
        if (FAILED(hr))
            return hr;
        uint32_t bit7 = 0;
        // The bit 7 item overrides the flag: true sets it, false clears it, and an absent item
        // leaves flags as decoded.
        hr = RecordGetBool(r, kTagBit7, 1, &bit7);
        if (SUCCEEDED(hr)) {
            if (bit7 != 0)
                info_.flags |= kAccessFlagIndirectNotAdmin;
            else
                info_.flags &= ~kAccessFlagIndirectNotAdmin;
        } else if (hr != E_NOTFOUND) {
            return hr;
        }
        return S_OK;
    }
    // A stored name that fails the check is cut to its last path component,
    // which must pass on its own.
    HRESULT DecodeAccessFileName(TaggedRecord* r) {
        const WCHAR* text = nullptr;
        uint32_t length = 0;
        HRESULT hr = RecordGetString(r, kTagAccessFileName, 1, &text, &length);
        if (FAILED(hr))
            return hr;
        hr = CheckAccessFileName(text, length);
        if (FAILED(hr)) {
            CountedString whole = CountedStringAllocLen(text, length);
            if (whole == nullptr)
                return E_OUTOFMEMORY;
            const WCHAR* part = length == 0 ? nullptr : PathFileNamePart(whole);
            // Example: a zero length fails the rule with E_INVALIDARG, gives no part, and ends as
            // E_INVALID_DATA. A last component that fails with E_INVALID_NAME also gives
            // E_INVALID_DATA; other failures pass through unchanged.
            uint32_t partLength = part == nullptr ? 0 : static_cast<uint32_t>(wcslen(part));
            hr = part == nullptr ? E_INVALID_NAME : CheckAccessFileName(part, partLength);
            if (hr == E_INVALID_NAME || (part == nullptr)) {
                CountedStringFree(whole);
                return E_INVALID_DATA;
            }
            if (FAILED(hr)) {
                CountedStringFree(whole);
                return hr;
            }
            // Only that component is kept as the stored name.
            info_.accessFileName = CountedStringAllocLen(part, partLength);
            CountedStringFree(whole);
        } else {
            info_.accessFileName = CountedStringAllocLen(text, length);
        }
        return info_.accessFileName == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    bool FillKind(VQCA_AccessInfo* info) {
        // thirdText takes the access-file name and fourthBytes the public key, alongside the
        // key-check value and block.
        info->values[1] = info_.keyCheckMethod;
        return DupOrNull(info_.keyCheckValue, &info->firstBytes) &&
               DupOrNull(info_.keyCheckBlock, &info->secondBytes) &&
               DupOrNull(info_.accessFileName, &info->thirdText) &&
               DupOrNull(info_.publicKey, &info->fourthBytes);
    }
    // The indirect kind has no optional id: reading gives E_NOTFOUND, setting is ignored, and
    // nothing is encoded or decoded, matching kIndSchema.
    HRESULT OptionalIdOut(GUID*) { return E_NOTFOUND; }
    void OptionalIdIn(const GUID*) {}
    HRESULT EncodeOptionalId(TaggedRecord*) { return S_OK; }
    HRESULT DecodeOptionalId(TaggedRecord*) { return S_OK; }
};

template <class Self, class Interface> HRESULT CreateWrapping(const IID& iid, Interface** out) {
    // A null out gives E_INVALIDARG; iid selects the interface that CreateInstance returns.
    if (out == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<Self>::CreateInstance(iid, reinterpret_cast<void**>(out));
}

} // namespace

HRESULT CreateWrappingPwd(iCtlWrappingPwd** out) {
    // Each factory asks for the kind's own interface, so the returned pointer has that interface
    // type.
    return CreateWrapping<CWrappingPwd>(IID_iCtlWrappingPwd, out);
}
HRESULT CreateWrappingRSA(iCtlWrappingRSA** out) {
    return CreateWrapping<CWrappingRSA>(IID_iCtlWrappingRSA, out);
}
HRESULT CreateWrappingInd(iCtlWrappingInd** out) {
    return CreateWrapping<CWrappingInd>(IID_iCtlWrappingInd, out);
}
