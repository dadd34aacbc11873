// The catalogue.
#include "container/catalogue.h"

#include <strings.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <set>
#include <unordered_map>

#include "access/binaryseal.h"
#include "config/settings.h"
#include "container/internal/kfscat.h"
#include "container/kfsstatus.h"
#include "crypto/ids.h"
#include "runtime/catalogue.h"
#include "runtime/interfaces.h"

namespace {

// Outer record.
constexpr uint16_t kTagVersion = 0x8010;
constexpr uint16_t kTagEntry = 0x8011;
constexpr uint16_t kTagMaskNames = 18;
constexpr uint16_t kTagNoExtension = 19;
constexpr uint16_t kTagHashType = 20;
constexpr uint16_t kTagSealMode2 = 21;
// Entry record.
constexpr uint16_t kTagId = 0x8030;
constexpr uint16_t kTagName = 0x8031;
constexpr uint16_t kTagFolder = 0x8032;
constexpr uint16_t kTagSize = 0x8033;
constexpr uint16_t kTagCreated = 0x8034;
constexpr uint16_t kTagWritten = 0x8035;
constexpr uint16_t kTagAccessed = 0x8036;
constexpr uint16_t kTagParent = 55;
constexpr uint16_t kTagEnciphered = 56;
constexpr uint16_t kTagRewrite = 57;
constexpr uint16_t kTagSeal1 = 64;
constexpr uint16_t kTagSeal2 = 65;

const RecordSchemaEntry kOuterSchema[] = {
    {kTagVersion, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagEntry, 0, RECORD_TYPE_BINARY6, 0, RECORD_COUNT_UNLIMITED},
    {kTagMaskNames, 0, RECORD_TYPE_BOOL, 0, 1},
    {kTagNoExtension, 0, RECORD_TYPE_BOOL, 0, 1},
    {kTagHashType, 0, RECORD_TYPE_DWORD, 0, 1},
    {kTagSealMode2, 0, RECORD_TYPE_BOOL, 0, 1},
    {0, 0, 0, 0, 0},
};

const RecordSchemaEntry kEntrySchema[] = {
    {kTagId, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagName, 0, RECORD_TYPE_STRING, 1, 1},
    {kTagFolder, 0, RECORD_TYPE_BOOL, 0, 1},
    {kTagSize, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagCreated, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagWritten, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagAccessed, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagParent, 0, RECORD_TYPE_BINARY5, 0, 1},
    {kTagEnciphered, 0, RECORD_TYPE_BINARY5, 0, 1},
    {kTagRewrite, 0, RECORD_TYPE_BINARY5, 0, 1},
    {kTagSeal1, 0, RECORD_TYPE_BINARY5, 0, 1},
    {kTagSeal2, 0, RECORD_TYPE_BINARY5, 0, 1},
    {0, 0, 0, 0, 0},
};

// Catalogue message texts: the bases of fake file and folder names.
constexpr uint32_t kMsgFakeFileName = 0x110109;
constexpr uint32_t kMsgFakeFolderName = 0x11010A;

constexpr uint32_t kStreamNameLength = 30;

using Key = std::array<uint8_t, 16>;

Key KeyOf(const GUID* id) {
    Key key;
    memcpy(key.data(), id, 16);
    return key;
}

GUID GuidOf(const Key& key) {
    GUID id;
    memcpy(&id, key.data(), 16);
    return id;
}

bool IsZero(const Key& key) {
    for (uint8_t b : key)
        if (b != 0)
            return false;
    return true;
}

// The text lower-cased character by character, as the name comparison needs.
std::wstring Lower(const WCHAR* text, size_t length) {
    std::wstring out(text, length);
    for (wchar_t& c : out)
        c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
    return out;
}
std::wstring Lower(const std::wstring& text) {
    return Lower(text.data(), text.size());
}

// An item name that can name nothing outside its folder once extracted.
bool IsSafeItemName(const WCHAR* name, size_t length) {
    if (length == 0)
        return false;
    if (length == 1 && name[0] == L'.')
        return false;
    if (length == 2 && name[0] == L'.' && name[1] == L'.')
        return false;
    for (size_t i = 0; i < length; ++i)
        if (name[i] == L'/' || name[i] == 0)
            return false;
    return true;
}

// The UTF-16 units a text takes.
uint32_t Utf16Units(const WCHAR* text, size_t length) {
    uint32_t units = 0;
    for (size_t i = 0; i < length; ++i)
        units += static_cast<uint32_t>(text[i]) > 0xFFFF ? 2 : 1;
    return units;
}

uint64_t ReadLe64(const BYTE* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

void WriteLe64(uint64_t value, BYTE* bytes) {
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<BYTE>(value >> (8 * i));
}

struct RecordHolder {
    TaggedRecord* record = nullptr;
    ~RecordHolder() { RecordFree(record); }
};

} // namespace

struct KfsEntry {
    std::vector<uint8_t> cache; // the entry's record as last read or written
    bool cached = false;
    Key id = {};
    std::wstring stored;
    std::wstring plain;
    bool hasPlain = false;
    bool nameTried = false; // deciphered once (the result may have been unusable)
    std::vector<uint8_t> enciphered;
    uint32_t isFolder = 0;
    uint64_t size = 0, created = 0, written = 0, accessed = 0;
    Key parent = {};
    uint32_t subfolders = 0;
    // Children in link order (by link number), and their lower-cased names.
    std::map<uint64_t, KfsEntry*> children;
    std::unordered_multimap<std::wstring, KfsEntry*> names;
    // Fake-name numbers below which every number is known to be taken, by
    // fake-name base and suffix; forgotten whenever a child leaves.
    std::map<std::wstring, uint32_t> fakeHints;
    std::vector<uint8_t> tag1, tag2;
    uint64_t link = 0;
    bool linked = false;

    bool Pending() const { return linked && !enciphered.empty() && !hasPlain && !nameTried; }
};

// ---- Free functions ----

void FreeKfsEntryInfo(KfsEntryInfo* info) {
    if (info == nullptr)
        return;
    free(info->storedName);
    CountedStringFree(info->plainName);
    CountedStringFree(info->encipheredName);
    memset(info, 0, sizeof *info);
}

void FreeKfsEntryInfoArray(KfsEntryInfo* array, uint32_t count) {
    if (array == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        FreeKfsEntryInfo(&array[i]);
    free(array);
}

HRESULT FormatStreamName(const GUID* id, WCHAR** name) {
    if (id == nullptr || name == nullptr)
        return E_INVALIDARG;
    *name = nullptr;
    WCHAR text[kStreamNameLength + 1];
    swprintf(text, kStreamNameLength + 1, L"%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X",
             static_cast<unsigned>(id->Data1), id->Data2, id->Data3, id->Data4[0], id->Data4[1],
             id->Data4[2], id->Data4[3], id->Data4[4], id->Data4[5], id->Data4[6]);
    HRESULT hr = WideStrDup(text, name);
    return hr == E_INVALIDARG ? E_OUTOFMEMORY : hr;
}

HRESULT ParseStreamName(const WCHAR* name, GUID* id) {
    if (name == nullptr || id == nullptr || wcslen(name) != kStreamNameLength)
        return E_INVALIDARG;
    uint8_t digits[kStreamNameLength];
    for (uint32_t i = 0; i < kStreamNameLength; ++i) {
        WCHAR c = name[i];
        if (c >= L'0' && c <= L'9')
            digits[i] = static_cast<uint8_t>(c - L'0');
        else if (c >= L'A' && c <= L'F')
            digits[i] = static_cast<uint8_t>(c - L'A' + 10);
        else if (c >= L'a' && c <= L'f')
            digits[i] = static_cast<uint8_t>(c - L'a' + 10);
        else
            return E_INVALIDARG;
    }
    auto field = [&](int at, int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value = (value << 4) | digits[at + i];
        return value;
    };
    GUID out = {};
    out.Data1 = field(0, 8);
    out.Data2 = static_cast<uint16_t>(field(8, 4));
    out.Data3 = static_cast<uint16_t>(field(12, 4));
    for (int i = 0; i < 7; ++i)
        out.Data4[i] = static_cast<uint8_t>(field(16 + 2 * i, 2));
    out.Data4[7] = 0;
    *id = out;
    return S_OK;
}

HRESULT ComputeEntrySealTag(IVQCA* service, const GUID* id, KEY_HANDLE sealKey, uint32_t hashType,
                            const BYTE* data, uint32_t length, CountedString* tag) {
    if (id == nullptr || tag == nullptr || (data == nullptr && length != 0))
        return E_INVALIDARG;
    if (length > UINT32_MAX - 16)
        return E_INVALIDARG;
    CountedString buffer = CountedStringAllocBytes(nullptr, size_t(length) + 16);
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    BYTE* bytes = reinterpret_cast<BYTE*>(buffer);
    memcpy(bytes, id, 16);
    if (length != 0)
        memcpy(bytes + 16, data, length);
    HRESULT hr = ComputeSealTag(service, sealKey, hashType, buffer, tag);
    CountedStringFree(buffer);
    return hr;
}

// ---- Life cycle ----

CKfsCat::CKfsCat() : root_(new KfsEntry) {
    uint32_t version = GetPolicyDword(kSettingVynFormatVersion);
    if (version > 2)
        version = GetSettingDefaultDword(kSettingVynFormatVersion);
    version_ = version;
    sealMode_ = version >= 2 ? 2 : 0;
    root_->linked = true;
}

CKfsCat::~CKfsCat() {
    Clear();
    // The writers' buffers held the last record: wiped as they go.
    RecordFree(outer_);
    RecordFree(inner_);
    if (service_ != nullptr)
        service_->Release();
}

HRESULT CKfsCat::Create(CKfsCat** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    try {
        CKfsCat* object = new CKfsCat;
        object->AddRef();
        *out = object;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CKfsCat::Init(iKfsCatOwner* owner, IVQCA* service) {
    HRESULT hr = FillCryptoFunctionList(&table_);
    if (FAILED(hr))
        return hr;
    owner_ = owner;
    if (service != nullptr)
        service->AddRef();
    if (service_ != nullptr)
        service_->Release();
    service_ = service;
    return S_OK;
}

void CKfsCat::SetKey(iEncryptionKey* key) {
    CLockerScope lock(*this);
    if (key != nullptr)
        key->AddRef();
    if (key_ != nullptr)
        key_->Release();
    key_ = key;
}

void CKfsCat::Clear() {
    entries_.clear();
    root_.reset(new (std::nothrow) KfsEntry);
    if (root_)
        root_->linked = true;
    undeciphered_ = 0;
    memset(&table_, 0, sizeof table_);
    if (key_ != nullptr)
        key_->Release();
    key_ = nullptr;
}

bool CKfsCat::KeyLoaded() {
    return key_ != nullptr && key_->HasKeyHandle();
}

bool CKfsCat::Writable() {
    return owner_ == nullptr || !owner_->IsReadOnly();
}

KfsEntry* CKfsCat::Lookup(const GUID* id) {
    if (id == nullptr)
        return nullptr;
    auto it = entries_.find(KeyOf(id));
    return it == entries_.end() ? nullptr : it->second.get();
}

KfsEntry* CKfsCat::NodeOf(const Key& parent) {
    if (IsZero(parent))
        return root_.get();
    auto it = entries_.find(parent);
    return it == entries_.end() ? nullptr : it->second.get();
}

// ---- Lists and the name index ----

void CKfsCat::IndexName(KfsEntry* node, KfsEntry* child, bool add) {
    std::wstring keys[2] = {Lower(child->stored), std::wstring()};
    int count = 1;
    if (child->hasPlain) {
        keys[1] = Lower(child->plain);
        if (keys[1] != keys[0])
            count = 2;
    }
    for (int i = 0; i < count; ++i) {
        if (add) {
            node->names.emplace(keys[i], child);
            continue;
        }
        auto range = node->names.equal_range(keys[i]);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == child) {
                node->names.erase(it);
                break;
            }
    }
}

void CKfsCat::Append(KfsEntry* node, KfsEntry* child) {
    child->link = ++nextLink_;
    node->children.emplace(child->link, child);
    IndexName(node, child, true);
    if (child->isFolder)
        ++node->subfolders;
    child->linked = true;
    if (child->Pending())
        ++undeciphered_;
}

void CKfsCat::Detach(KfsEntry* child) {
    if (!child->linked)
        return;
    if (child->Pending())
        --undeciphered_;
    KfsEntry* node = NodeOf(child->parent);
    if (node != nullptr && node->children.erase(child->link) != 0) {
        IndexName(node, child, false);
        if (child->isFolder && node->subfolders > 0)
            --node->subfolders;
        node->fakeHints.clear();
    }
    child->linked = false;
}

void CKfsCat::LinkTree() {
    for (auto& pair : entries_) {
        KfsEntry* entry = pair.second.get();
        if (!IsZero(entry->parent)) {
            auto parent = entries_.find(entry->parent);
            if (parent != entries_.end() && parent->second.get() != entry) {
                Append(parent->second.get(), entry);
                continue;
            }
            // A parent that is not in the catalogue: the entry moves to the root.
            entry->parent = Key{};
            entry->cached = false;
            entry->cache.clear();
        }
        Append(root_.get(), entry);
    }
}

void CKfsCat::Relink() {
    auto reset = [](KfsEntry* node) {
        node->children.clear();
        node->names.clear();
        node->fakeHints.clear();
        node->subfolders = 0;
    };
    reset(root_.get());
    for (auto& pair : entries_) {
        reset(pair.second.get());
        pair.second->linked = false;
    }
    undeciphered_ = 0;
    nextLink_ = 0;
    LinkTree();
}

// ---- Reading ----

HRESULT CKfsCat::Parse(const BYTE* blob, uint32_t size, BOOL* rewrite) {
    if (blob == nullptr || size == 0)
        return E_INVALID_DATA;
    RecordHolder outer, inner;
    HRESULT hr = RecordCreate(RECORD_MODE_READ, kOuterSchema, nullptr, nullptr, &outer.record);
    if (SUCCEEDED(hr))
        hr = RecordCreate(RECORD_MODE_READ, kEntrySchema, nullptr, nullptr, &inner.record);
    if (FAILED(hr))
        return hr;
    hr = RecordParse(outer.record, blob, size);
    if (FAILED(hr))
        return hr;
    uint32_t version = 0;
    hr = RecordGetDword(outer.record, kTagVersion, 1, &version);
    if (FAILED(hr))
        return hr;
    if (version > 2)
        return E_VQ_KFS_UNSUPPORTED_VERSION;
    version_ = version;
    uint32_t flag = 0;
    hr = RecordGetBool(outer.record, kTagMaskNames, 1, &flag);
    if (SUCCEEDED(hr))
        maskNames_ = flag ? 1 : 0;
    else if (hr != E_NOTFOUND)
        return hr;
    hr = RecordGetBool(outer.record, kTagNoExtension, 1, &flag);
    if (SUCCEEDED(hr))
        noExtension_ = flag ? 1 : 0;
    else if (hr != E_NOTFOUND)
        return hr;
    hashType_ = 3;
    uint32_t hashType = 0;
    hr = RecordGetDword(outer.record, kTagHashType, 1, &hashType);
    if (hr == E_NOTFOUND) {
        if (version >= 2)
            return E_VQ_KFS_INTEGRITY;
    } else if (FAILED(hr)) {
        return hr;
    } else if (hashType != 3) {
        return E_VQ_KFS_BAD_HASH_TYPE;
    }
    hr = RecordGetBool(outer.record, kTagSealMode2, 1, &flag);
    if (hr == E_NOTFOUND)
        sealMode_ = version >= 2 ? 1 : 0;
    else if (FAILED(hr))
        return hr;
    else
        sealMode_ = flag ? 2 : 1;

    for (uint32_t occurrence = 1;; ++occurrence) {
        const BYTE* item = nullptr;
        uint32_t length = 0;
        hr = RecordGetBinary6(outer.record, kTagEntry, occurrence, &item, &length);
        if (hr == E_NOTFOUND)
            break;
        if (FAILED(hr))
            return hr;
        TaggedRecord* r = inner.record;
        RecordReset(r);
        if (length == 0 || FAILED(RecordParse(r, item, length))) {
            ++skipped_;
            continue;
        }
        const BYTE* data = nullptr;
        uint32_t n = 0;
        if (FAILED(RecordGetBinary5(r, kTagId, 1, &data, &n)) || n != 16) {
            ++skipped_;
            continue;
        }
        Key id;
        memcpy(id.data(), data, 16);
        if (entries_.count(id) != 0) {
            ++skipped_;
            continue;
        }
        Key parent = {};
        hr = RecordGetBinary5(r, kTagParent, 1, &data, &n);
        if (SUCCEEDED(hr)) {
            if (n != 16) {
                ++skipped_;
                continue;
            }
            memcpy(parent.data(), data, 16);
        } else if (hr != E_NOTFOUND) {
            return hr;
        }
        const WCHAR* name = nullptr;
        uint32_t nameLength = 0;
        hr = RecordGetString(r, kTagName, 1, &name, &nameLength);
        if (FAILED(hr))
            return hr;
        // Empty and unsafe names are skipped: such an entry could name a
        // path outside the folder a file is extracted to. So is a name that
        // holds a NUL, which would be served cut short.
        uint32_t storedUnits = 0;
        hr = RecordGetStringUnits(r, kTagName, 1, &storedUnits);
        if (FAILED(hr))
            return hr;
        if (!IsSafeItemName(name, nameLength) || Utf16Units(name, nameLength) != storedUnits) {
            ++skipped_;
            continue;
        }
        uint32_t isFolder = 0;
        hr = RecordGetBool(r, kTagFolder, 1, &isFolder);
        if (FAILED(hr) && hr != E_NOTFOUND)
            return hr;
        uint64_t values[4];
        const uint16_t valueTags[4] = {kTagSize, kTagCreated, kTagWritten, kTagAccessed};
        bool good = true;
        for (int i = 0; i < 4 && good; ++i) {
            good = SUCCEEDED(RecordGetBinary5(r, valueTags[i], 1, &data, &n)) && n == 8;
            if (good)
                values[i] = ReadLe64(data);
        }
        if (!good) {
            ++skipped_;
            continue;
        }
        std::unique_ptr<KfsEntry> entry(new KfsEntry);
        entry->id = id;
        entry->parent = parent;
        entry->stored.assign(name, nameLength);
        entry->isFolder = isFolder ? 1 : 0;
        entry->size = values[0];
        entry->created = values[1];
        entry->written = values[2];
        entry->accessed = values[3];
        entry->cache.assign(item, item + length);
        entry->cached = true;
        if (SUCCEEDED(RecordGetBinary5(r, kTagEnciphered, 1, &data, &n)) && n != 0)
            entry->enciphered.assign(data, data + n);
        if (SUCCEEDED(RecordGetBinary5(r, kTagRewrite, 1, &data, &n)) && n != 0 &&
            !(n == 1 && data[0] == 0)) {
            entry->cached = false;
            entry->cache.clear();
            *rewrite = TRUE;
        }
        hr = RecordGetBinary5(r, kTagSeal1, 1, &data, &n);
        bool hasTag1 = SUCCEEDED(hr) && n != 0;
        if (!entry->isFolder && !hasTag1 && version >= 2 && sealMode_ != 2)
            return E_VQ_KFS_INTEGRITY;
        if (hasTag1)
            entry->tag1.assign(data, data + n);
        hr = RecordGetBinary5(r, kTagSeal2, 1, &data, &n);
        if (!entry->isFolder && hr == E_NOTFOUND && sealMode_ == 2)
            return E_VQ_KFS_INTEGRITY;
        if (SUCCEEDED(hr) && n != 0)
            entry->tag2.assign(data, data + n);
        entries_.emplace(id, std::move(entry));
    }
    LinkTree();
    return S_OK;
}

// STATSTG's type of a stream.
constexpr DWORD kStreamElement = 2;

HRESULT CKfsCat::ListRootElements(IStorage* root, std::vector<RootElement>* elements) {
    IEnumSTATSTG* enumerator = nullptr;
    HRESULT hr = root->EnumElements(0, nullptr, 0, &enumerator);
    if (FAILED(hr))
        return hr;
    for (;;) {
        STATSTG stat = {};
        DWORD fetched = 0;
        hr = enumerator->Next(1, &stat, &fetched);
        if (FAILED(hr) || fetched == 0)
            break;
        elements->push_back({stat.pwcsName != nullptr ? stat.pwcsName : L"", stat.type});
        free(stat.pwcsName);
    }
    enumerator->Release();
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CKfsCat::DropEntriesWithoutStream(IStorage* root, const std::vector<RootElement>& elements,
                                          BOOL* changed) {
    *changed = FALSE;
    // Stream names hold the first 15 id bytes only.
    std::set<Key> present;
    for (const RootElement& element : elements) {
        GUID id;
        if (element.type == kStreamElement && SUCCEEDED(ParseStreamName(element.name.c_str(), &id)))
            present.insert(KeyOf(&id));
    }
    std::vector<Key> gone;
    for (auto& pair : entries_) {
        KfsEntry* entry = pair.second.get();
        if (entry->isFolder)
            continue;
        Key key = pair.first;
        key[15] = 0;
        if (present.count(key) != 0)
            continue;
        // Not named by the listing: asked for once by its name, and only a
        // stream that is not there drops its entry; one that cannot be
        // opened now (in use, an I/O error, no memory) keeps it.
        GUID id = GuidOf(entry->id);
        WCHAR* name = nullptr;
        HRESULT hr = FormatStreamName(&id, &name);
        if (FAILED(hr))
            return hr;
        IStream* stream = nullptr;
        hr = root->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream);
        free(name);
        if (SUCCEEDED(hr)) {
            stream->Release();
            continue;
        }
        if (hr == STG_E_FILENOTFOUND)
            gone.push_back(pair.first);
    }
    for (const Key& key : gone)
        entries_.erase(key);
    for (auto& pair : entries_) {
        KfsEntry* entry = pair.second.get();
        if (!IsZero(entry->parent) && entries_.count(entry->parent) == 0) {
            entry->parent = Key{};
            entry->cached = false;
            entry->cache.clear();
            gone.push_back(pair.first);
        }
    }
    if (!gone.empty()) {
        Relink();
        *changed = TRUE;
    }
    return S_OK;
}

HRESULT CKfsCat::DestroyOrphanStreams(IStorage* root, const std::vector<RootElement>& elements,
                                      BOOL* destroyed) {
    *destroyed = FALSE;
    // Stream names hold the first 15 id bytes only.
    std::set<Key> owned;
    for (auto& pair : entries_) {
        Key key = pair.first;
        key[15] = 0;
        owned.insert(key);
    }
    for (const RootElement& element : elements) {
        const WCHAR* name = element.name.c_str();
        bool keep = name[0] == 0x0005;
        if (!keep && wcslen(name) > 4) {
            keep = towlower(name[0]) == L'~' && towlower(name[1]) == L'v' &&
                   towlower(name[2]) == L'y' && towlower(name[3]) == L'n';
        }
        GUID id;
        if (!keep && SUCCEEDED(ParseStreamName(name, &id)))
            keep = owned.count(KeyOf(&id)) != 0;
        if (keep)
            continue;
        const HRESULT hr = root->DestroyElement(name);
        if (FAILED(hr))
            return hr;
        *destroyed = TRUE;
    }
    return S_OK;
}

HRESULT CKfsCat::Load(const BYTE* blob, uint32_t size, IStorage* root, BOOL repair,
                      BOOL* rewrite) try {
    CLockerScope lock(*this);
    if (repair && root == nullptr)
        return E_INVALIDARG;
    skipped_ = 0;
    BOOL parseRewrite = FALSE;
    HRESULT hr = Parse(blob, size, &parseRewrite);
    if (FAILED(hr))
        return hr;
    if (!repair) {
        if (parseRewrite && rewrite != nullptr)
            *rewrite = TRUE;
        return S_OK;
    }
    if (rewrite != nullptr)
        *rewrite = FALSE;
    BOOL changed = FALSE;
    std::vector<RootElement> elements;
    hr = ListRootElements(root, &elements);
    if (SUCCEEDED(hr))
        hr = DropEntriesWithoutStream(root, elements, &changed);
    if (FAILED(hr))
        return hr;
    // After a read that skipped malformed entries, a stream without an entry
    // may still be one of theirs: nothing is destroyed then.
    BOOL destroyed = FALSE;
    if (skipped_ == 0) {
        hr = DestroyOrphanStreams(root, elements, &destroyed);
        if (FAILED(hr))
            return hr;
    }
    if (changed && rewrite != nullptr)
        *rewrite = TRUE;
    if (changed || destroyed) {
        hr = root->Commit(0);
        if (FAILED(hr))
            return hr;
    }
    if (parseRewrite && rewrite != nullptr)
        *rewrite = TRUE;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// ---- Writing ----

HRESULT CKfsCat::EncodeEntry(KfsEntry* entry, TaggedRecord* w) {
    BYTE value[8];
    HRESULT hr = RecordPutBinary5(w, kTagId, entry->id.data(), 16);
    if (SUCCEEDED(hr))
        hr = RecordPutBinary5(w, kTagParent, entry->parent.data(), 16);
    if (SUCCEEDED(hr))
        hr = RecordPutString(w, kTagName, entry->stored.c_str(),
                             static_cast<uint32_t>(entry->stored.size()));
    if (SUCCEEDED(hr) && entry->isFolder)
        hr = RecordPutBool(w, kTagFolder, TRUE);
    const uint64_t values[4] = {entry->size, entry->created, entry->written, entry->accessed};
    const uint16_t tags[4] = {kTagSize, kTagCreated, kTagWritten, kTagAccessed};
    for (int i = 0; i < 4 && SUCCEEDED(hr); ++i) {
        WriteLe64(values[i], value);
        hr = RecordPutBinary5(w, tags[i], value, 8);
    }
    if (SUCCEEDED(hr))
        hr = RecordPutBinary5(w, kTagEnciphered, entry->enciphered.data(),
                              static_cast<uint32_t>(entry->enciphered.size()));
    if (SUCCEEDED(hr) && !entry->isFolder && version_ >= 2) {
        const BYTE zero = 0;
        hr = RecordPutBinary5(w, kTagRewrite, &zero, 1);
        if (SUCCEEDED(hr)) {
            if (entry->tag1.empty())
                return E_INTERNAL;
            hr = RecordPutBinary5(w, kTagSeal1, entry->tag1.data(),
                                  static_cast<uint32_t>(entry->tag1.size()));
        }
        if (SUCCEEDED(hr) && sealMode_ == 2) {
            if (entry->tag2.empty() && entry->size != 0)
                return E_INTERNAL;
            hr = RecordPutBinary5(w, kTagSeal2, entry->tag2.data(),
                                  static_cast<uint32_t>(entry->tag2.size()));
        }
    }
    return hr;
}

HRESULT CKfsCat::SaveInPlace(const BYTE** bytes, uint32_t* size) try {
    if (bytes == nullptr || size == nullptr)
        return E_INVALIDARG;
    *bytes = nullptr;
    *size = 0;
    CLockerScope lock(*this);
    // Both writers live as long as the catalogue: the whole record is written
    // at every commit, and growing it from nothing each time cost more than
    // encoding it. The outer one starts at the last record's size and a little.
    HRESULT hr = S_OK;
    if (outer_ == nullptr)
        hr = RecordCreate(RECORD_MODE_WRITE, kOuterSchema, nullptr, nullptr, &outer_);
    if (SUCCEEDED(hr) && inner_ == nullptr)
        hr = RecordCreate(RECORD_MODE_WRITE, kEntrySchema, nullptr, nullptr, &inner_);
    if (SUCCEEDED(hr))
        hr = RecordRewind(outer_);
    if (SUCCEEDED(hr))
        hr = RecordReserve(outer_, lastSize_ + lastSize_ / 16 + 4096);
    if (SUCCEEDED(hr))
        hr = RecordPutDword(outer_, kTagVersion, version_);
    if (SUCCEEDED(hr))
        hr = RecordPutBool(outer_, kTagMaskNames, maskNames_);
    if (SUCCEEDED(hr))
        hr = RecordPutBool(outer_, kTagNoExtension, noExtension_);
    if (SUCCEEDED(hr) && version_ >= 2) {
        hr = RecordPutDword(outer_, kTagHashType, hashType_);
        if (SUCCEEDED(hr))
            hr = RecordPutBool(outer_, kTagSealMode2, sealMode_ == 2);
    }
    for (auto it = entries_.begin(); it != entries_.end() && SUCCEEDED(hr); ++it) {
        KfsEntry* entry = it->second.get();
        if (!entry->cached) {
            hr = RecordRewind(inner_);
            if (SUCCEEDED(hr))
                hr = EncodeEntry(entry, inner_);
            const BYTE* encoded = nullptr;
            uint32_t length = 0;
            if (SUCCEEDED(hr))
                hr = RecordFinish(inner_, &encoded, &length);
            if (SUCCEEDED(hr)) {
                entry->cache.assign(encoded, encoded + length);
                entry->cached = true;
            }
            if (FAILED(hr))
                break;
        }
        hr = RecordPutBinary6(outer_, kTagEntry, entry->cache.data(),
                              static_cast<uint32_t>(entry->cache.size()));
    }
    if (SUCCEEDED(hr))
        hr = RecordFinish(outer_, bytes, size);
    if (FAILED(hr)) {
        *bytes = nullptr;
        *size = 0;
        return hr;
    }
    lastSize_ = *size;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CKfsCat::Save(CountedString* blob) {
    if (blob == nullptr)
        return E_INVALIDARG;
    *blob = nullptr;
    CLockerScope lock(*this);
    const BYTE* bytes = nullptr;
    uint32_t length = 0;
    HRESULT hr = SaveInPlace(&bytes, &length);
    if (FAILED(hr))
        return hr;
    CountedString copy = CountedStringAllocBytes(bytes, length);
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    *blob = copy;
    return S_OK;
}

// ---- Names ----

HRESULT CKfsCat::MakeVector(const GUID& id, std::vector<uint8_t>* vector) {
    const BYTE* bytes = key_->GetKeyBytesPtr();
    uint32_t length = key_->GetKeyLength();
    vector->assign(bytes, bytes + (bytes != nullptr ? length : 0));
    if (version_ >= 2) {
        // Bytes past the 16th stay the key's own.
        const uint8_t* idBytes = reinterpret_cast<const uint8_t*>(&id);
        for (size_t i = 0; i < vector->size() && i < 16; ++i)
            (*vector)[i] ^= idBytes[i];
    }
    return S_OK;
}

HRESULT CKfsCat::EncipherName(const WCHAR* name, const GUID& id, std::vector<uint8_t>* cipher) {
    if (!KeyLoaded() || table_.CryptEncrypt == nullptr)
        return E_VQ_CRYPTO_KEY_INVALID;
    uint16_t* units = nullptr;
    size_t count = 0;
    HRESULT hr = WideToUtf16(name, &units, &count);
    if (FAILED(hr))
        return hr;
    std::vector<uint8_t> vector;
    MakeVector(id, &vector);
    uint32_t length = static_cast<uint32_t>(count * 2);
    cipher->assign(length, 0);
    hr = table_.CryptEncrypt(key_->GetMechanism(), key_->GetKeyHandle(), 0, vector.data(),
                             static_cast<uint32_t>(vector.size()),
                             reinterpret_cast<const uint8_t*>(units), length, cipher->data(),
                             &length);
    free(units);
    if (SUCCEEDED(hr) && length != cipher->size())
        hr = E_INTERNAL;
    return hr;
}

HRESULT CKfsCat::DecipherName(KfsEntry* entry) {
    if (entry->hasPlain)
        return S_OK;
    if (entry->enciphered.empty())
        return S_FALSE;
    if (!KeyLoaded() || table_.CryptDecrypt == nullptr)
        return E_VQ_CRYPTO_KEY_INVALID;
    std::vector<uint8_t> vector;
    MakeVector(GuidOf(entry->id), &vector);
    uint32_t length = static_cast<uint32_t>(entry->enciphered.size());
    std::vector<uint8_t> plain(length + 2, 0);
    HRESULT hr = table_.CryptDecrypt(key_->GetMechanism(), key_->GetKeyHandle(), vector.data(),
                                     static_cast<uint32_t>(vector.size()), entry->enciphered.data(),
                                     length, plain.data(), &length);
    if (FAILED(hr))
        return hr;
    size_t units = length / 2;
    std::vector<uint16_t> text(units + 1, 0);
    memcpy(text.data(), plain.data(), units * 2);
    WCHAR* wide = nullptr;
    size_t count = 0;
    hr = Utf16NToWide(text.data(), units, &wide, &count);
    if (FAILED(hr))
        return hr;
    bool pending = entry->Pending();
    KfsEntry* node = entry->linked ? NodeOf(entry->parent) : nullptr;
    // A name that is empty or could leave its folder is not taken: the entry
    // keeps showing its stored name.
    if (wide != nullptr && IsSafeItemName(wide, wcslen(wide)) && wcslen(wide) == count) {
        if (node != nullptr)
            IndexName(node, entry, false);
        entry->plain.assign(wide, count);
        entry->hasPlain = true;
        if (node != nullptr)
            IndexName(node, entry, true);
        entry->cached = false;
        entry->cache.clear();
    }
    free(wide);
    entry->nameTried = true;
    if (pending)
        --undeciphered_;
    return S_OK;
}

HRESULT CKfsCat::FindChildByName(const WCHAR* name, const Key& parent, KfsEntry** found) {
    return FindChildOfKind(name, parent, -1, found);
}

HRESULT CKfsCat::FindChildOfKind(const WCHAR* name, const Key& parent, int kind, KfsEntry** found) {
    *found = nullptr;
    KfsEntry* node = NodeOf(parent);
    if (node == nullptr)
        return E_FILE_NOT_FOUND;
    const std::wstring wanted = Lower(name, wcslen(name));
    // An item answers to the name it shows: its plain name once known, its
    // stored name otherwise. A masked item's stored name is a fake name made
    // from a counter ("File1.txt"); were it matched too, a user's file of that
    // name ("file1.txt") would collide with an unrelated item.
    auto matches = [&](KfsEntry* child) {
        if (kind >= 0 && child->isFolder != static_cast<uint32_t>(kind))
            return false;
        return Lower(child->hasPlain ? child->plain : child->stored) == wanted;
    };
    if (maskNames_ && undeciphered_ != 0 && KeyLoaded()) {
        // Names not yet deciphered: walk the folder in link order,
        // deciphering on the way, as a plain scan would.
        for (auto& pair : node->children) {
            KfsEntry* child = pair.second;
            if (child->Pending()) {
                HRESULT hr = DecipherName(child);
                if (FAILED(hr) && hr != E_VQ_CRYPTO_KEY_INVALID)
                    return hr;
            }
            if (matches(child)) {
                *found = child;
                return S_OK;
            }
        }
        return E_FILE_NOT_FOUND;
    }
    auto range = node->names.equal_range(wanted);
    KfsEntry* best = nullptr;
    for (auto it = range.first; it != range.second; ++it) {
        KfsEntry* child = it->second;
        if (!matches(child))
            continue;
        if (best == nullptr || child->link < best->link)
            best = child;
    }
    if (best == nullptr)
        return E_FILE_NOT_FOUND;
    *found = best;
    return S_OK;
}

HRESULT CKfsCat::MakeFakeName(const WCHAR* name, const Key& parent, BOOL isFolder,
                              std::wstring* fake) {
    WCHAR* base = LoadCatalogString(isFolder ? kMsgFakeFolderName : kMsgFakeFileName);
    if (base == nullptr)
        return E_OUTOFMEMORY;
    std::wstring prefix(base);
    FreeCatalogString(base);
    std::wstring suffix;
    if (!isFolder && !noExtension_) {
        const WCHAR* dot = wcsrchr(name, L'.');
        if (dot != nullptr)
            suffix = dot;
    }
    KfsEntry* node = NodeOf(parent);
    if (node == nullptr)
        return E_NOTFOUND;
    // Every number below the hint is known to be taken in this folder.
    const std::wstring hintKey = prefix + L'\n' + suffix + (isFolder ? L"/" : L"");
    uint32_t n = 1;
    auto hint = node->fakeHints.find(hintKey);
    if (hint != node->fakeHints.end())
        n = hint->second;
    // A fake name is free when no child holds it, neither as its stored name
    // nor as its plain name: the index holds both.
    for (;; ++n) {
        std::wstring candidate = prefix + std::to_wstring(n) + suffix;
        if (node->names.count(Lower(candidate)) == 0) {
            node->fakeHints[hintKey] = n + 1;
            *fake = candidate;
            return S_OK;
        }
    }
}

HRESULT CKfsCat::FillInfo(KfsEntry* entry, KfsEntryInfo* info) {
    memset(info, 0, sizeof *info);
    info->id = GuidOf(entry->id);
    HRESULT hr = WideStrDup(entry->stored.c_str(), &info->storedName);
    if (FAILED(hr))
        return E_OUTOFMEMORY;
    if (entry->hasPlain) {
        info->plainName = CountedStringAllocLen(entry->plain.c_str(), entry->plain.size());
        if (info->plainName == nullptr) {
            FreeKfsEntryInfo(info);
            return E_OUTOFMEMORY;
        }
    }
    if (!entry->enciphered.empty()) {
        info->encipheredName =
            CountedStringAllocBytes(entry->enciphered.data(), entry->enciphered.size());
        if (info->encipheredName == nullptr) {
            FreeKfsEntryInfo(info);
            return E_OUTOFMEMORY;
        }
    }
    info->isFolder = entry->isFolder;
    info->size = entry->size;
    info->created = entry->created;
    info->written = entry->written;
    info->accessed = entry->accessed;
    info->parentId = GuidOf(entry->parent);
    info->subfolderCount = entry->subfolders;
    return S_OK;
}

// ---- iKFSCat ----

HRESULT CKfsCat::GetFormat(uint32_t* version, uint32_t* hashType) {
    if (version != nullptr)
        *version = version_;
    if (hashType != nullptr)
        *hashType = hashType_;
    return S_OK;
}

HRESULT CKfsCat::CreateEntry(const WCHAR* name, const GUID* parentId, BOOL isFolder,
                             const uint64_t* size, const uint64_t* created, const uint64_t* written,
                             const uint64_t* accessed, BOOL failIfExists, GUID* newId,
                             GUID* replacedId) try {
    if (name == nullptr || parentId == nullptr)
        return E_INVALIDARG;
    if (!IsSafeItemName(name, wcslen(name)))
        return E_INVALIDARG;
    CLockerScope lock(*this);
    if (!Writable() || (!isFolder && !KeyLoaded()))
        return E_DENIED;
    const Key parent = KeyOf(parentId);
    KfsEntry* node = NodeOf(parent);
    if (node == nullptr)
        return E_NOTFOUND;
    KfsEntry* replaced = nullptr;
    HRESULT hr = FindChildOfKind(name, parent, isFolder ? 1 : 0, &replaced);
    if (FAILED(hr) && hr != E_FILE_NOT_FOUND)
        return hr;
    if (replaced != nullptr && failIfExists)
        return E_EXISTS;
    // The record holds at most this many entries: refused here, a full
    // catalogue could never be saved again.
    if (replaced == nullptr && entries_.size() >= kCatalogMaxEntries)
        return E_VQ_RECORD_TOO_MANY;
    GUID id = {};
    do {
        hr = GenerateGuid(&id);
        if (FAILED(hr))
            return hr;
        id.Data4[7] = 0;
    } while (entries_.count(KeyOf(&id)) != 0 || IsZero(KeyOf(&id)));
    std::unique_ptr<KfsEntry> entry(new KfsEntry);
    entry->id = KeyOf(&id);
    entry->parent = parent;
    entry->isFolder = isFolder ? 1 : 0;
    if (maskNames_) {
        hr = EncipherName(name, id, &entry->enciphered);
        if (FAILED(hr))
            return hr;
        hr = MakeFakeName(name, parent, isFolder, &entry->stored);
        if (FAILED(hr))
            return hr;
        entry->plain = name;
        entry->hasPlain = true;
        entry->nameTried = true;
    } else {
        entry->stored = name;
    }
    entry->size = size ? *size : replaced ? replaced->size : 0;
    entry->created = created ? *created : replaced ? replaced->created : 0;
    entry->written = written ? *written : replaced ? replaced->written : 0;
    entry->accessed = accessed ? *accessed : replaced ? replaced->accessed : 0;
    KfsEntry* added = entry.get();
    entries_.emplace(added->id, std::move(entry));
    Append(node, added);
    if (newId != nullptr)
        *newId = id;
    if (replaced == nullptr)
        return S_OK;
    Key old = replaced->id;
    Detach(replaced);
    entries_.erase(old);
    if (replacedId != nullptr)
        *replacedId = GuidOf(old);
    return S_FALSE;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CKfsCat::DeleteEntry(const GUID* id) {
    CLockerScope lock(*this);
    if (!Writable())
        return E_DENIED;
    KfsEntry* entry = Lookup(id);
    if (entry == nullptr)
        return E_FILE_NOT_FOUND;
    if (NodeOf(entry->parent) == nullptr)
        return E_NOTFOUND;
    Detach(entry);
    entries_.erase(entry->id);
    return S_OK;
}

bool CKfsCat::LiesWithin(const Key& folder, const Key& ancestor) {
    // At most one step per entry: a parent chain that a damaged catalogue
    // closed into a ring still ends.
    Key current = folder;
    for (size_t steps = 0; !IsZero(current) && steps <= entries_.size(); ++steps) {
        if (current == ancestor)
            return true;
        const KfsEntry* node = NodeOf(current);
        if (node == nullptr)
            return false;
        current = node->parent;
    }
    return !IsZero(current); // a ring: treated as inside, so nothing moves into it
}

HRESULT CKfsCat::MoveEntry(const GUID* id, const GUID* newParentId, const WCHAR* newName) try {
    CLockerScope lock(*this);
    if (!Writable())
        return E_DENIED;
    KfsEntry* entry = Lookup(id);
    if (entry == nullptr)
        return E_FILE_NOT_FOUND;
    if (newName != nullptr && !IsSafeItemName(newName, wcslen(newName)))
        return E_INVALIDARG;
    const Key target = newParentId != nullptr ? KeyOf(newParentId) : entry->parent;
    KfsEntry* targetNode = NodeOf(target);
    if (targetNode == nullptr || NodeOf(entry->parent) == nullptr)
        return E_NOTFOUND;
    if (newParentId != nullptr && LiesWithin(target, entry->id))
        return E_VQ_TARGET_NESTED_IN_SOURCE;
    HRESULT hr = S_OK;
    if (maskNames_ && entry->Pending()) {
        hr = DecipherName(entry);
        if (FAILED(hr) && hr != E_VQ_CRYPTO_KEY_INVALID)
            return hr;
    }
    // The name the entry will show in the target folder.
    const std::wstring targetName = newName != nullptr ? std::wstring(newName)
                                    : entry->hasPlain  ? entry->plain
                                                       : entry->stored;
    KfsEntry* existing = nullptr;
    hr = FindChildByName(targetName.c_str(), target, &existing);
    if (SUCCEEDED(hr))
        return E_EXISTS;
    if (hr != E_FILE_NOT_FOUND)
        return hr;
    std::vector<uint8_t> cipher;
    if (newName != nullptr && maskNames_) {
        hr = EncipherName(newName, GuidOf(entry->id), &cipher);
        if (FAILED(hr))
            return hr;
    }
    entry->cached = false;
    entry->cache.clear();
    if (newParentId != nullptr) {
        Detach(entry);
        entry->parent = target;
        // A masked entry's fake name must stay unique among the stored names
        // of its new folder, which a reader without the key shows.
        if (!entry->enciphered.empty() && targetNode->names.count(Lower(entry->stored)) != 0) {
            std::wstring fake;
            if (SUCCEEDED(MakeFakeName(targetName.c_str(), target, entry->isFolder, &fake)))
                entry->stored = fake;
        }
        Append(targetNode, entry);
    }
    if (newName != nullptr) {
        KfsEntry* node = entry->linked ? NodeOf(entry->parent) : nullptr;
        bool pending = entry->Pending();
        if (node != nullptr)
            IndexName(node, entry, false);
        if (maskNames_) {
            entry->plain = newName;
            entry->hasPlain = true;
            entry->nameTried = true;
            entry->enciphered.swap(cipher);
        } else {
            entry->stored = newName;
        }
        if (pending && !entry->Pending())
            --undeciphered_;
        if (node != nullptr)
            IndexName(node, entry, true);
    }
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CKfsCat::GetEntryInfo(const GUID* id, KfsEntryInfo* info) try {
    if (info == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    KfsEntry* entry = Lookup(id);
    if (entry == nullptr)
        return E_FILE_NOT_FOUND;
    if (maskNames_) {
        HRESULT hr = DecipherName(entry);
        if (FAILED(hr) && hr != E_VQ_CRYPTO_KEY_INVALID)
            return hr;
    }
    return FillInfo(entry, info);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CKfsCat::GetEntrySealTags(const GUID* id, CountedString* tag1, CountedString* tag2) {
    CLockerScope lock(*this);
    KfsEntry* entry = Lookup(id);
    if (entry == nullptr)
        return E_FILE_NOT_FOUND;
    if ((tag1 != nullptr && entry->tag1.empty()) || (tag2 != nullptr && entry->tag2.empty()))
        return E_NOTFOUND;
    CountedString first = nullptr, second = nullptr;
    if (tag1 != nullptr &&
        (first = CountedStringAllocBytes(entry->tag1.data(), entry->tag1.size())) == nullptr)
        return E_OUTOFMEMORY;
    if (tag2 != nullptr &&
        (second = CountedStringAllocBytes(entry->tag2.data(), entry->tag2.size())) == nullptr) {
        CountedStringFree(first);
        return E_OUTOFMEMORY;
    }
    if (tag1 != nullptr)
        *tag1 = first;
    if (tag2 != nullptr)
        *tag2 = second;
    return S_OK;
}

HRESULT CKfsCat::SetEntrySize(const GUID* id, uint64_t size) {
    CLockerScope lock(*this);
    if (!Writable() || !KeyLoaded())
        return E_DENIED;
    KfsEntry* entry = Lookup(id);
    if (entry == nullptr)
        return E_FILE_NOT_FOUND;
    entry->size = size;
    entry->cached = false;
    entry->cache.clear();
    return S_OK;
}

HRESULT CKfsCat::SetEntrySealTags(const GUID* id, KEY_HANDLE sealKey, CountedString seal1,
                                  CountedString seal2) try {
    CLockerScope lock(*this);
    if (version_ < 2)
        return S_FALSE;
    KfsEntry* entry = Lookup(id);
    if (entry == nullptr)
        return E_FILE_NOT_FOUND;
    if (seal1 == nullptr || (sealMode_ == 2 && seal2 == nullptr))
        return E_INTERNAL;
    GUID entryId = GuidOf(entry->id);
    CountedString tag1 = nullptr, tag2 = nullptr;
    HRESULT hr = ComputeEntrySealTag(service_, &entryId, sealKey, hashType_,
                                     reinterpret_cast<const BYTE*>(seal1),
                                     CountedStringByteLen(seal1), &tag1);
    if (SUCCEEDED(hr) && seal2 != nullptr)
        hr = ComputeEntrySealTag(service_, &entryId, sealKey, hashType_,
                                 reinterpret_cast<const BYTE*>(seal2), CountedStringByteLen(seal2),
                                 &tag2);
    if (FAILED(hr)) {
        CountedStringFree(tag1);
        return hr;
    }
    const BYTE* bytes = reinterpret_cast<const BYTE*>(tag1);
    entry->tag1.assign(bytes, bytes + CountedStringByteLen(tag1));
    if (tag2 != nullptr) {
        bytes = reinterpret_cast<const BYTE*>(tag2);
        entry->tag2.assign(bytes, bytes + CountedStringByteLen(tag2));
    }
    CountedStringFree(tag1);
    CountedStringFree(tag2);
    entry->cached = false;
    entry->cache.clear();
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CKfsCat::SetEntryTimes(const GUID* id, const uint64_t* created, const uint64_t* written,
                               const uint64_t* accessed) {
    CLockerScope lock(*this);
    if (!Writable() || !KeyLoaded())
        return E_DENIED;
    KfsEntry* entry = Lookup(id);
    if (entry == nullptr)
        return E_FILE_NOT_FOUND;
    if (created != nullptr)
        entry->created = *created;
    if (written != nullptr)
        entry->written = *written;
    if (accessed != nullptr)
        entry->accessed = *accessed;
    entry->cached = false;
    entry->cache.clear();
    return S_OK;
}

HRESULT CKfsCat::GetEntryCount(uint32_t* count) {
    if (count == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    *count = static_cast<uint32_t>(entries_.size());
    return S_OK;
}

HRESULT CKfsCat::GetEntryIdByIndex(uint32_t index, GUID* id) {
    if (id == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    if (index >= entries_.size())
        return E_NOTFOUND;
    *id = GuidOf(std::next(entries_.begin(), index)->first);
    return S_OK;
}

HRESULT CKfsCat::ListEntries(uint32_t kinds, const GUID* parentId, KfsEntryInfo** array,
                             uint32_t* count) try {
    if (array == nullptr || count == nullptr)
        return E_INVALIDARG;
    *array = nullptr;
    *count = 0;
    CLockerScope lock(*this);
    if (entries_.empty())
        return S_OK;
    const Key parent = parentId != nullptr ? KeyOf(parentId) : Key{};
    // The entries to list, in the order of their ids. A folder's entries come
    // from its child list (every linked entry is in its parent's), so that
    // listing one folder costs its own entries, not the whole catalogue; only
    // a parent that is not in the catalogue is looked for by a full walk.
    std::vector<KfsEntry*> chosen;
    auto take = [&](KfsEntry* entry) {
        const bool selected =
            entry->isFolder ? (kinds & kKfsListFolders) != 0 : (kinds & kKfsListFiles) != 0;
        if (selected && (parentId == nullptr || entry->parent == parent))
            chosen.push_back(entry);
    };
    const KfsEntry* node = parentId != nullptr ? NodeOf(parent) : nullptr;
    if (node != nullptr) {
        chosen.reserve(node->children.size());
        for (const auto& pair : node->children)
            take(pair.second);
        std::sort(chosen.begin(), chosen.end(),
                  [](const KfsEntry* a, const KfsEntry* b) { return a->id < b->id; });
    } else {
        for (auto& pair : entries_)
            take(pair.second.get());
    }
    if (chosen.empty())
        return S_OK;
    KfsEntryInfo* items = static_cast<KfsEntryInfo*>(malloc(chosen.size() * sizeof(KfsEntryInfo)));
    if (items == nullptr)
        return E_OUTOFMEMORY;
    uint32_t taken = 0;
    for (KfsEntry* entry : chosen) {
        HRESULT hr = S_OK;
        if (maskNames_) {
            hr = DecipherName(entry);
            if (hr == E_VQ_CRYPTO_KEY_INVALID)
                hr = S_OK;
        }
        if (SUCCEEDED(hr))
            hr = FillInfo(entry, &items[taken]);
        if (FAILED(hr)) {
            FreeKfsEntryInfoArray(items, taken);
            return hr;
        }
        ++taken;
    }
    if (taken == 0) {
        free(items);
        return S_OK;
    }
    KfsEntryInfo* shrunk = static_cast<KfsEntryInfo*>(realloc(items, taken * sizeof *items));
    *array = shrunk != nullptr ? shrunk : items;
    *count = taken;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CKfsCat::FindChild(const WCHAR* name, const GUID* parentId, GUID* id) try {
    if (name == nullptr)
        return E_INVALIDARG;
    CLockerScope lock(*this);
    KfsEntry* found = nullptr;
    HRESULT hr = FindChildByName(name, parentId != nullptr ? KeyOf(parentId) : Key{}, &found);
    if (FAILED(hr))
        return hr;
    if (id != nullptr)
        *id = GuidOf(found->id);
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CKfsCat::ResolvePath(const WCHAR* path, GUID* id) try {
    if (path == nullptr || path[0] == 0) {
        if (id != nullptr)
            *id = GUID{};
        return S_FALSE;
    }
    CLockerScope lock(*this);
    if (path[0] == L'/')
        ++path;
    Key current = {};
    for (;;) {
        const WCHAR* slash = wcschr(path, L'/');
        std::wstring component =
            slash != nullptr ? std::wstring(path, slash - path) : std::wstring(path);
        KfsEntry* found = nullptr;
        HRESULT hr = FindChildByName(component.c_str(), current, &found);
        if (FAILED(hr))
            return hr;
        current = found->id;
        if (slash == nullptr)
            break;
        path = slash + 1;
    }
    if (id != nullptr)
        *id = GuidOf(current);
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}
