// The extension map and the item slots of the access-control record objects:
// key order by raw bytes, the first-wins rules of adding and decoding, the
// record bytes built by hand from the wire layout, malformed and unknown
// extension records, must-understand tags, and the references held for
// run-time objects.
#include "access/ctlobject.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/record.h"
#include "tests/access/access_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using accesstest::Cat;
using accesstest::Item;

// Builds a GUID from raw bytes: first and second in bytes 0 and 1, 0x5A in byte 15 and zeros
// elsewhere, so the leading bytes decide how ids made here sort.
GUID Id(uint8_t first, uint8_t second = 0) {
    GUID id = {};
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&id);
    bytes[0] = first;
    bytes[1] = second;
    bytes[15] = 0x5A;
    return id;
}

// A stable pointer to Id(first).
const GUID* IdPtr(uint8_t first) {
    // One static slot per first byte, rewritten on each call, so the pointer outlives the call for
    // calls taking const GUID*; the second byte is always 0 here.
    static GUID table[256];
    table[first] = Id(first);
    return &table[first];
}

// The sixteen bytes of the GUID as stored in memory, the order in which the map walks its ids and
// the record writes them.
Bytes IdBytes(const GUID& id) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&id);
    return Bytes(bytes, bytes + 16);
}

// One extension record (inner) with optional id and value items.
Bytes Extension(const GUID* id, const Bytes* value) {
    // An outer item 194 of type BINARY6 holding an inner record with the id under 192 and the
    // value under 193; null for either leaves that item out, which builds the malformed records.
    Bytes inner;
    if (id != nullptr)
        inner = Item(192, RECORD_TYPE_GUID, IdBytes(*id));
    if (value != nullptr)
        inner = Cat({inner, Item(193, RECORD_TYPE_BINARY5, *value)});
    return Item(194, RECORD_TYPE_BINARY6, inner);
}

class Map {
public:
    Map() { EXPECT_EQ(CreateExtensionsContainer(&map_), S_OK); }
    ~Map() {
        if (map_ != nullptr)
            map_->Release();
    }
    iCtlExtensions* operator->() const { return map_; }
    iCtlExtensions* get() const { return map_; }
    // The base, for the record functions the embedding classes call.
    CVQCtlExtensionsBase* base() const { return dynamic_cast<CVQCtlExtensionsBase*>(map_); }

    // Wraps the raw bytes of value, not a terminated string, so empty values pass through; the
    // string is freed right after, so the map must keep its own copy.
    HRESULT Add(const GUID& id, const std::string& value) {
        CountedString counted = CountedStringAllocBytes(value.data(), value.size());
        HRESULT hr = map_->AddExtension(&id, counted);
        CountedStringFree(counted);
        return hr;
    }
    // Returns the stored bytes as a string, or the marker <absent> when GetExtension fails, which
    // the decode tests use to show an entry was never added.
    std::string Value(const GUID& id) {
        CountedString value = nullptr;
        if (FAILED(map_->GetExtension(&id, &value)))
            return "<absent>";
        std::string text(reinterpret_cast<const char*>(value), CountedStringByteLen(value));
        CountedStringFree(value);
        return text;
    }
    // The ids in walking order.
    std::vector<Bytes> Order() {
        std::vector<Bytes> out;
        // GetExtensionCount is read again on each round; null for the value asks for the id only.
        for (uint32_t i = 0; i < map_->GetExtensionCount(); ++i) {
            GUID id;
            EXPECT_EQ(map_->GetExtensionAt(i, &id, nullptr), S_OK);
            out.push_back(IdBytes(id));
        }
        return out;
    }
    // Bytes and size start as junk so the checks show that EncodeExtensions overwrites both and
    // that an empty result comes back as a null buffer.
    Bytes Encode() {
        BYTE* bytes = reinterpret_cast<BYTE*>(1);
        uint32_t size = 99;
        EXPECT_EQ(base()->EncodeExtensions(&bytes, &size), S_OK);
        Bytes out(bytes, bytes + size);
        if (size == 0) {
            EXPECT_EQ(bytes, nullptr);
        }
        free(bytes);
        return out;
    }
    HRESULT Decode(const Bytes& bytes) {
        return base()->DecodeExtensions(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }

private:
    iCtlExtensions* map_ = nullptr;
};

// A bare object that counts its references.
class Counter : public IUnknown {
public:
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    // Starts at 1 for the reference the test itself owns; Release never deletes, because these
    // objects live on the stack.
    std::atomic<uint32_t> refs{1};
};

TEST(ExtensionMap, WalksIdsInRawByteOrderNotTextOrder) {
    Map map;
    // As GUID text, {00000102-...} sorts before {00000201-...}; as stored
    // bytes the little-endian Data1 puts 01 02 before 02 01.
    GUID textFirst = {};
    textFirst.Data1 = 0x00000102;
    GUID bytesFirst = {};
    bytesFirst.Data1 = 0x00000201;
    ASSERT_EQ(map.Add(textFirst, "a"), S_OK);
    ASSERT_EQ(map.Add(bytesFirst, "b"), S_OK);
    // Id(0x01, 0x01) begins with 01 01, so the raw order is 01 01, then 01 02 from bytesFirst,
    // then 02 01 from textFirst.
    ASSERT_EQ(map.Add(Id(0x01, 0x01), "c"), S_OK);
    EXPECT_EQ(map.Order(), (std::vector<Bytes>{IdBytes(Id(0x01, 0x01)), IdBytes(bytesFirst),
                                               IdBytes(textFirst)}));
    // The record follows the same order.
    const Bytes a = {'a'}, b = {'b'}, c = {'c'};
    const GUID third = Id(0x01, 0x01);
    EXPECT_EQ(map.Encode(),
              Cat({Extension(&third, &c), Extension(&bytesFirst, &b), Extension(&textFirst, &a)}));
}

TEST(ExtensionMap, EncodesTheWireLayoutByHand) {
    Map map;
    const GUID a = Id(0x10), b = Id(0x20), empty = Id(0x30);
    // b, from Id(0x20), is added before a, from Id(0x10), to show that encoding sorts by id rather
    // than keeping insertion order.
    ASSERT_EQ(map.Add(b, "\x01\x02\x03"), S_OK);
    ASSERT_EQ(map.Add(a, "x"), S_OK);
    ASSERT_EQ(map.Add(empty, ""), S_OK);
    const Bytes valueA = {'x'}, valueB = {1, 2, 3};
    // Entries with an empty value are left out.
    EXPECT_EQ(map.Encode(), Cat({Extension(&a, &valueA), Extension(&b, &valueB)}));

    Map copy;
    // Decoding the encoded record restores only the two entries with a value; the empty one was
    // never written.
    ASSERT_EQ(copy.Decode(map.Encode()), S_OK);
    EXPECT_EQ(copy->GetExtensionCount(), 2u);
    EXPECT_EQ(copy.Value(b), "\x01\x02\x03");
}

TEST(ExtensionMap, OnlyEmptyValuesEncodeToNothingAndDecodeToNothing) {
    Map map;
    ASSERT_EQ(map.Add(Id(1), ""), S_OK);
    // A null value is accepted like an empty one and still counts as an entry.
    ASSERT_EQ(map->AddExtension(IdPtr(2), nullptr), S_OK);
    EXPECT_EQ(map->GetExtensionCount(), 2u);
    EXPECT_TRUE(map.Encode().empty());

    Map other;
    // A null buffer of length zero decodes to an empty map with S_OK.
    EXPECT_EQ(other.base()->DecodeExtensions(nullptr, 0), S_OK);
    EXPECT_EQ(other->GetExtensionCount(), 0u);
}

TEST(ExtensionMap, AddKeepsTheFirstValue) {
    Map map;
    ASSERT_EQ(map.Add(Id(7), "old"), S_OK);
    // A duplicate add still returns S_OK but leaves the first value in place.
    EXPECT_EQ(map.Add(Id(7), "new"), S_OK);
    EXPECT_EQ(map->GetExtensionCount(), 1u);
    EXPECT_EQ(map.Value(Id(7)), "old");
}

TEST(ExtensionMap, LookupsByPositionAndId) {
    Map map;
    GUID id = {};
    CountedString value = nullptr;
    // Position 0 of an empty map, and later an id never added, report E_NOTFOUND for lookup,
    // removal and object calls alike.
    EXPECT_EQ(map->GetExtensionAt(0, &id, &value), E_NOTFOUND);
    ASSERT_EQ(map.Add(Id(9), "nine"), S_OK);
    ASSERT_EQ(map->GetExtensionAt(0, &id, &value), S_OK);
    EXPECT_EQ(IdBytes(id), IdBytes(Id(9)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value), CountedStringByteLen(value)), "nine");
    CountedStringFree(value);
    EXPECT_EQ(map->GetExtensionAt(1, &id, nullptr), E_NOTFOUND);

    EXPECT_EQ(map->GetExtension(IdPtr(8), &value), E_NOTFOUND);
    EXPECT_EQ(map->RemoveExtension(IdPtr(8)), E_NOTFOUND);
    EXPECT_EQ(map->SetExtensionObject(IdPtr(8), nullptr), E_NOTFOUND);
    IUnknown* object = nullptr;
    EXPECT_EQ(map->GetExtensionObject(IdPtr(8), &object), E_NOTFOUND);
    EXPECT_EQ(map->RemoveExtension(IdPtr(9)), S_OK);
    EXPECT_EQ(map->GetExtensionCount(), 0u);
}

TEST(ExtensionMap, DecodingDropsBadRecordsAndKeepsWhatIsHeld) {
    const GUID held = Id(1), fresh = Id(2), twice = Id(3), idless = Id(4), blank = Id(5);
    const Bytes newValue = {'N'}, first = {'1'}, second = {'2'}, value = {'v'}, none = {};
    struct Case {
        const char* name;
        Bytes record;
    };
    // Each bad or duplicate extension is dropped on its own without failing the decode; the map
    // ends with only held, twice and fresh.
    const Case cases[] = {
        {"id already held", Extension(&held, &newValue)},
        {"no id", Extension(nullptr, &value)},
        {"no value", Extension(&idless, nullptr)},
        {"empty value", Extension(&blank, &none)},
        {"empty extension record", Item(194, RECORD_TYPE_BINARY6, {})},
        {"inner record running past its end",
         Item(194, RECORD_TYPE_BINARY6, {0x00, 0xC0, 0x03, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01})},
        {"inner id of the wrong type", Item(194, RECORD_TYPE_BINARY6,
                                            Cat({Item(192, RECORD_TYPE_BINARY5, IdBytes(idless)),
                                                 Item(193, RECORD_TYPE_BINARY5, value)}))},
    };
    Map map;
    // The held id is added before decoding, so the first case shows that decoding never overwrites
    // an entry already present.
    ASSERT_EQ(map.Add(held, "kept"), S_OK);
    Bytes record;
    for (const Case& c : cases)
        record = Cat({record, c.record});
    // twice appears with value 1 and then with value 2; the first one seen wins, as with
    // AddExtension.
    record = Cat(
        {record, Extension(&twice, &first), Extension(&fresh, &value), Extension(&twice, &second)});
    ASSERT_EQ(map.Decode(record), S_OK);
    EXPECT_EQ(map->GetExtensionCount(), 3u);
    EXPECT_EQ(map.Value(held), "kept");
    EXPECT_EQ(map.Value(twice), "1");
    EXPECT_EQ(map.Value(fresh), "v");
    EXPECT_EQ(map.Value(idless), "<absent>");
    EXPECT_EQ(map.Value(blank), "<absent>");
}

TEST(ExtensionMap, OuterRecordFailuresFollowTheCodec) {
    const GUID id = Id(1);
    const Bytes value = {'v'};
    struct Case {
        const char* name;
        Bytes record;
        HRESULT status;
        uint32_t count;
    };
    // The unknown tag 0x0100 is skipped, while 0x8100, which differs only by the 0x8000 bit,
    // fails; a failing outer record leaves the map with no entries, even when a good extension
    // follows.
    const Case cases[] = {
        {"unknown tag skipped",
         Cat({Item(0x0100, RECORD_TYPE_DWORD, {0, 0, 0, 1}), Extension(&id, &value)}), S_OK, 1},
        {"unknown must-understand tag",
         Cat({Item(0x8100, RECORD_TYPE_DWORD, {0, 0, 0, 1}), Extension(&id, &value)}),
         E_VQ_RECORD_MUST_UNDERSTAND, 0},
        {"list item of the wrong type", Item(194, RECORD_TYPE_BINARY5, {1}),
         E_VQ_RECORD_TYPE_MISMATCH, 0},
        {"item running past the end", Bytes{0x00, 0xC2, 0x06, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00},
         E_INVALID_DATA, 0},
        {"truncated item header", Bytes{0x00, 0xC2, 0x06}, E_INVALID_DATA, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Map map;
        EXPECT_EQ(map.Decode(c.record), c.status);
        EXPECT_EQ(map->GetExtensionCount(), c.count);
    }
}

TEST(ExtensionMap, RunTimeObjectsAreHeldAndReleased) {
    Counter first, second;
    {
        Map map;
        ASSERT_EQ(map.Add(Id(1), "a"), S_OK);
        ASSERT_EQ(map.Add(Id(2), "b"), S_OK);
        ASSERT_EQ(map->SetExtensionObject(IdPtr(1), &first), S_OK);
        ASSERT_EQ(map->SetExtensionObject(IdPtr(2), &second), S_OK);
        // The map takes one reference per object it holds: one owned by the test plus one held by
        // the map.
        EXPECT_EQ(first.refs, 2u);
        // Setting the same object again keeps exactly one reference.
        ASSERT_EQ(map->SetExtensionObject(IdPtr(1), &first), S_OK);
        EXPECT_EQ(first.refs, 2u);

        IUnknown* object = nullptr;
        ASSERT_EQ(map->GetExtensionObject(IdPtr(1), &object), S_OK);
        EXPECT_EQ(object, &first);
        // GetExtensionObject hands out an added reference, hence 3 until the Release below.
        EXPECT_EQ(first.refs, 3u);
        object->Release();

        // Objects never reach the record.
        Map copy;
        // The copy holds the entry, but its object is null, since only ids and values are encoded.
        ASSERT_EQ(copy.Decode(map.Encode()), S_OK);
        ASSERT_EQ(copy->GetExtensionObject(IdPtr(1), &object), S_OK);
        EXPECT_EQ(object, nullptr);

        ASSERT_EQ(map->RemoveExtension(IdPtr(1)), S_OK);
        // Removing the entry releases its object; second stays held until the map itself is
        // released.
        EXPECT_EQ(first.refs, 1u);
        EXPECT_EQ(second.refs, 2u);
    }
    EXPECT_EQ(second.refs, 1u); // released with the map
}

// A target whose second AddExtension fails.
class FailingTarget : public virtual CVQInternalComRootTpl<FailingTarget>,
                      public virtual CVQCtlExtensionsBase {
public:
    VQ_COM_ROOT_IUNKNOWN(FailingTarget)
    VQ_INTERFACE_MAP_BEGIN(iCtlExtensions)
    VQ_INTERFACE_ENTRY(iCtlExtensions)
    VQ_INTERFACE_MAP_END()
    HRESULT AddExtension(const GUID* id, CountedString value) override {
        // Counts every AddExtension call and fails the second with E_OUTOFMEMORY, so the copy test
        // can see where CopyExtensionsTo stops.
        if (++calls == 2)
            return E_OUTOFMEMORY;
        return CVQCtlExtensionsBase::AddExtension(id, value);
    }
    int calls = 0;
};

TEST(ExtensionMap, CopyStopsAtTheFirstFailure) {
    Map map;
    for (uint8_t i = 1; i <= 3; ++i)
        ASSERT_EQ(map.Add(Id(i), std::string(1, static_cast<char>('0' + i))), S_OK);

    Map target;
    ASSERT_EQ(target.Add(Id(2), "kept"), S_OK);
    // The target already holds Id(2) with its own value; that value survives the copy, as
    // AddExtension keeps the first, and the count 3 shows the other two were added.
    ASSERT_EQ(map->CopyExtensionsTo(target.get()), S_OK);
    EXPECT_EQ(target->GetExtensionCount(), 3u);
    EXPECT_EQ(target.Value(Id(2)), "kept");

    iCtlExtensions* failing = nullptr;
    ASSERT_EQ(CVQInternalComRootTpl<FailingTarget>::CreateInstance(
                  IID_iCtlExtensions, reinterpret_cast<void**>(&failing)),
              S_OK);
    // The copy walks ids 1, 2, 3; the failing second call ends it with E_OUTOFMEMORY, the count of
    // 2 calls shows Id(3) is never tried, and only Id(1) lands.
    EXPECT_EQ(map->CopyExtensionsTo(failing), E_OUTOFMEMORY);
    EXPECT_EQ(dynamic_cast<FailingTarget*>(failing)->calls, 2);
    EXPECT_EQ(failing->GetExtensionCount(), 1u);
    failing->Release();
}

TEST(ExtensionMap, ContainerObject) {
    // A null out pointer is refused with E_INVALIDARG.
    EXPECT_EQ(CreateExtensionsContainer(nullptr), E_INVALIDARG);
    Map map;
    void* out = nullptr;
    EXPECT_EQ(map->QueryInterface(IID_IUnknown, &out), S_OK);
    static_cast<IUnknown*>(out)->Release();
    // The container offers neither the object nor the codec interface; its record is reached
    // through base() instead.
    EXPECT_EQ(map->QueryInterface(IID_iCtlObject, &out), E_NOINTERFACE);
    EXPECT_EQ(map->QueryInterface(IID_iCtlEncoderDecoder, &out), E_NOINTERFACE);
}

TEST(ItemSlots, HoldOneReferencePerSlotAndIgnoreOtherIndexes) {
    Counter a, b;
    {
        CVQCtlItemSlots slots;
        EXPECT_EQ(slots.Get(1), nullptr);
        // Indexes 0 and 11 lie outside the slots: setting them takes no reference and getting them
        // returns null.
        slots.Set(0, &a);
        slots.Set(11, &a);
        EXPECT_EQ(a.refs, 1u);
        EXPECT_EQ(slots.Get(0), nullptr);
        EXPECT_EQ(slots.Get(11), nullptr);

        slots.Set(1, &a);
        slots.Set(10, &b);
        slots.Set(1, &a); // the same object again
        // Setting the same object again keeps one reference, so a stays at 2.
        EXPECT_EQ(a.refs, 2u);
        IUnknown* got = slots.Get(10);
        EXPECT_EQ(got, &b);
        // Get returns an added reference, so b is at 3 until it is released.
        EXPECT_EQ(b.refs, 3u);
        got->Release();

        // Setting null releases the held object and empties the slot.
        slots.Set(1, nullptr);
        EXPECT_EQ(a.refs, 1u);
        EXPECT_EQ(slots.Get(1), nullptr);
    }
    // b's slot is released when slots goes out of scope.
    EXPECT_EQ(b.refs, 1u);
}

} // namespace
