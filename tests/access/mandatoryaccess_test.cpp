// Mandatory-access policy list: items read from a real machine policy file
// (the shipped table fixes both list settings; these tests unfix them in their
// own copy), digests pinned with the output of sha256sum and sha512sum, the
// flags of each item, and the refusals that empty the whole list.
#include "access/mandatoryaccess.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "access/hashbuffer.h"
#include "config/settings.h"
#include "runtime/status.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/text.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// The entry flag bits as these tests expect them.
constexpr uint32_t kMandatory = 0x4, kRecovery = 0x1, kAdmin = 0x2, kRescueOnly = 0x40;

// Takes the text before the first space of a coreutils line and checks that every character is a
// hex digit.
std::string HexOf(const std::string& text) {
    std::string hex = text.substr(0, text.find(' '));
    for (char c : hex)
        EXPECT_TRUE(isxdigit(static_cast<unsigned char>(c))) << text;
    return hex;
}

// Reads two hex digits per byte. The loop needs i + 1 < size, so an odd trailing digit is dropped;
// for example, "a1b" gives {0xa1}.
std::vector<uint8_t> BytesOfHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Returns an entry's digest bytes, with the length taken from the counted string.
std::vector<uint8_t> HashOf(const MandatoryAccessEntry* entry) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(entry->hash);
    return std::vector<uint8_t>(bytes, bytes + CountedStringByteLen(entry->hash));
}

// Shows null as "<null>", so a missing field gives a readable mismatch instead of a crash.
std::wstring TextOf(const WCHAR* text) {
    return text != nullptr ? text : L"<null>";
}

class MandatoryAccessPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(settings_.status(), S_OK);
        // The file's values reach the parser only once both list settings are unfixed in this
        // test's copy.
        settings_.Unfix(kSettingMandatoryMembers);
        settings_.Unfix(kSettingMandatoryMembersForVyn);
        // An access file to pin: its digests come from coreutils.
        file_ = settings_.dir().write("helpdesk.kaf", std::string("VYN access file\0\x01\x02", 18));
        sha256_ = HexOf(vyntest::RunProgram({"sha256sum", file_}).output);
        sha512_ = HexOf(vyntest::RunProgram({"sha512sum", file_}).output);
        // 64 and 128 hex digits are digests of 32 and 64 bytes.
        ASSERT_EQ(sha256_.size(), 64u);
        ASSERT_EQ(sha512_.size(), 128u);
    }
    // Frees whatever list the last Parse left.
    void TearDown() override { FreeMandatoryAccessList(&list_); }

    // Writes the items under the setting's XML id as the machine policy file
    // and parses the list setting.
    HRESULT Parse(const Items& items, const char* xmlId = "MandatoryMembers",
                  uint32_t index = kSettingMandatoryMembers) {
        EXPECT_EQ(settings_.UseMachinePolicyFile(vyntest::PolicyListFileXml(xmlId, items)), S_OK);
        return ParseMandatoryAccessPolicy(&list_, index);
    }

    vyntest::ScopedSettingsOverride settings_;
    MandatoryAccessList list_ = {};
    std::string file_, sha256_, sha512_;
};

TEST(MandatoryAccessShipped, TheShippedTableFixesBothListsEmpty) {
    vyntest::ScopedSettingsOverride settings;
    // Without Unfix the fixed settings win, so both lists stay empty even though the file holds a
    // valid item.
    ASSERT_EQ(settings.UseMachinePolicyFile(vyntest::PolicyListFileXml(
                  "MandatoryMembers", {{"a.kaf", "sha256=" + std::string(64, '0')}})),
              S_OK);
    MandatoryAccessList list = {};
    EXPECT_EQ(ParseMandatoryAccessPolicy(&list, kSettingMandatoryMembers), S_OK);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.notEmpty, 0u);
    EXPECT_EQ(ParseMandatoryAccessPolicy(&list, kSettingMandatoryMembersForVyn), S_OK);
    EXPECT_EQ(list.count, 0u);
    FreeMandatoryAccessList(&list);
}

TEST_F(MandatoryAccessPolicy, PinnedDigestsAreTheFileDigests) {
    // Three spellings: a sha256 key with target and id; hash= with a 0x prefix and 128 digits; and
    // hash with spaces around '=' and a space inside the digest.
    ASSERT_EQ(Parse({{"helpdesk.kaf", "sha256=" + sha256_ + ";target=Helpdesk;id=42"},
                     {"backup.cer", "hash=0x" + sha512_},
                     {"upper.kaf", "hash = " + sha256_.substr(0, 32) + " " + sha256_.substr(32)}}),
              S_OK);
    ASSERT_EQ(list_.count, 3u);
    EXPECT_EQ(list_.notEmpty, 1u);
    // The list setting hands the file's items out last first.
    const MandatoryAccessEntry* spaced = list_.entries[0];
    const MandatoryAccessEntry* cer = list_.entries[1];
    const MandatoryAccessEntry* kaf = list_.entries[2];

    EXPECT_EQ(TextOf(kaf->name), L"helpdesk.kaf");
    EXPECT_EQ(kaf->hashKind, kHashTypeSha256);
    EXPECT_EQ(HashOf(kaf), BytesOfHex(sha256_));
    EXPECT_EQ(TextOf(kaf->value), vyntest::Wide("sha256=" + sha256_ + ";target=Helpdesk;id=42"));
    EXPECT_EQ(TextOf(kaf->target), L"Helpdesk");
    EXPECT_EQ(TextOf(kaf->id), L"42");
    // No recovery option is given, so the entry has mandatory and recovery, like the empty case in
    // FlagsOfEachItem.
    EXPECT_EQ(kaf->flags, kMandatory | kRecovery);

    // The same bytes as the digest our own hash gives the file.
    BYTE* ours = nullptr;
    uint32_t ourLength = 0;
    std::string content = std::string("VYN access file\0\x01\x02", 18);
    // The SHA-512 pin matches our own digest of the same bytes as well as the tool's.
    ASSERT_EQ(HashBufferByType(kHashTypeSha512, reinterpret_cast<const BYTE*>(content.data()),
                               static_cast<uint32_t>(content.size()), &ours, &ourLength),
              S_OK);
    EXPECT_EQ(HashOf(cer), std::vector<uint8_t>(ours, ours + ourLength));
    free(ours);
    EXPECT_EQ(cer->hashKind, kHashTypeSha512);
    EXPECT_EQ(HashOf(cer), BytesOfHex(sha512_));
    // Options that are absent leave target and id null.
    EXPECT_EQ(cer->target, nullptr);
    EXPECT_EQ(cer->id, nullptr);

    EXPECT_EQ(spaced->hashKind, kHashTypeSha256);
    EXPECT_EQ(HashOf(spaced), BytesOfHex(sha256_));
}

// One item value with SHA256/SHA512 placeholders, the status it must give, the digest kind and pin
// it must keep, and the sha1Seen it must set.
struct DigestCase {
    std::string value; // SHA256 and SHA512 stand for the file's digests
    HRESULT status;
    uint32_t kind;
    const char* digest; // "SHA256", "SHA512" or nothing
    uint32_t sha1Seen;
    const char* why;
};

// Lets gtest name each parameter by its why text in failure output.
void PrintTo(const DigestCase& c, std::ostream* os) {
    *os << c.why;
}

class MandatoryAccessDigests : public MandatoryAccessPolicy,
                               public ::testing::WithParamInterface<DigestCase> {};

TEST_P(MandatoryAccessDigests, KindsAndRefusals) {
    const DigestCase& c = GetParam();
    std::string value = c.value;
    // Every occurrence of each placeholder is replaced with the file's digest in hex.
    for (const auto& [key, hex] : {std::make_pair(std::string("SHA256"), sha256_),
                                   std::make_pair(std::string("SHA512"), sha512_)})
        for (size_t at; (at = value.find(key)) != std::string::npos;)
            value.replace(at, key.size(), hex);
    EXPECT_EQ(Parse({{"a.kaf", value}}), c.status);
    // sha1Seen is checked on refusal too; only the SHA-1 cases set it.
    EXPECT_EQ(list_.sha1Seen, c.sha1Seen);
    // A refused item leaves no entries array and a count of 0.
    if (FAILED(c.status)) {
        EXPECT_EQ(list_.count, 0u);
        EXPECT_EQ(list_.entries, nullptr);
        return;
    }
    ASSERT_EQ(list_.count, 1u);
    EXPECT_EQ(list_.entries[0]->hashKind, c.kind);
    EXPECT_EQ(HashOf(list_.entries[0]),
              BytesOfHex(std::string(c.digest) == "SHA256" ? sha256_ : sha512_));
}

const HRESULT kMissing = E_VQ_VQKI_MANDATORY_HASH_MISSING;

INSTANTIATE_TEST_SUITE_P(
    Cases, MandatoryAccessDigests,
    ::testing::Values(
        DigestCase{"hash=SHA512", S_OK, 4, "SHA512", 0, "64 pairs under hash: SHA-512"},
        DigestCase{"HASH=SHA256", S_OK, 3, "SHA256", 0, "32 pairs under hash: SHA-256"},
        DigestCase{"sha256=SHA256;sha512=SHA512", S_OK, 4, "SHA512", 0, "SHA-512 wins"},
        DigestCase{"sha512=SHA512;sha256=nonsense", S_OK, 4, "SHA512", 0,
                   "the SHA-256 value is not read when SHA-512 is there"},
        DigestCase{"sha256=0;sha256=SHA256", S_OK, 3, "SHA256", 0, "the last key counts"},
        DigestCase{"hash=" + std::string(40, 'a'), kMissing, 0, "", 1, "20 pairs: SHA-1 refused"},
        DigestCase{"sha1=" + std::string(40, 'a'), kMissing, 0, "", 1, "a sha1 key is refused"},
        DigestCase{"sha1", kMissing, 0, "", 1, "a sha1 key without value too"},
        DigestCase{"recovery=1", kMissing, 0, "", 0, "no digest"},
        DigestCase{"hash=" + std::string(48, 'a'), kMissing, 0, "", 0, "24 pairs: no such hash"},
        DigestCase{"hash=SHA25", kMissing, 0, "", 0, "an odd digit count"},
        DigestCase{"hash=zz", kMissing, 0, "", 0, "not hexadecimal"},
        DigestCase{"hash=", kMissing, 0, "", 0, "an empty digest"},
        DigestCase{"sha256=", kMissing, 0, "", 0, "an empty SHA-256 pin"},
        DigestCase{"sha256=SHA512", kMissing, 0, "", 0, "a SHA-256 pin of 64 bytes"},
        DigestCase{"sha512=SHA256", kMissing, 0, "", 0, "a SHA-512 pin of 32 bytes"}));

struct FlagCase {
    const char* options;
    uint32_t flags;
};

TEST_F(MandatoryAccessPolicy, FlagsOfEachItem) {
    const FlagCase cases[] = {
        {"", kMandatory | kRecovery},
        {"recovery=0", kMandatory},
        {"recovery=", kMandatory},
        {"recovery", kMandatory},
        {"recovery=FaLsE", kMandatory},
        {"recovery=no", kMandatory | kRecovery}, // only a capital N means no
        {"recovery=No", kMandatory},
        {"recovery=1;normal=1", kMandatory},
        {"normal=", kMandatory | kRecovery},
        {"admin=Yes", kMandatory | kAdmin},
        {"recovery=0;admin=true", kMandatory | kAdmin},
        {"admin=N", kMandatory | kRecovery},
        {"sosonly=1;helpdesk=0", kMandatory | kRecovery | kRescueOnly},
        {"sosonly=0;helpdesk=1", kMandatory | kRecovery}, // helpdesk not consulted
        {"helpdesk=1", kMandatory | kRecovery | kRescueOnly},
        {"admin=1;sosonly=1", kMandatory | kAdmin | kRescueOnly},
        {"Admin=0;ADMIN=1", kMandatory | kAdmin},
    };
    Items items;
    // Each case becomes one item named by its index, with a valid digest appended, so only the
    // options vary.
    for (size_t i = 0; i < std::size(cases); ++i)
        items.emplace_back("item" + std::to_string(i) + ".kaf",
                           std::string(cases[i].options) + ";sha256=" + sha256_);
    ASSERT_EQ(Parse(items), S_OK);
    ASSERT_EQ(list_.count, std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Last in the file first.
        const MandatoryAccessEntry* entry = list_.entries[std::size(cases) - 1 - i];
        EXPECT_EQ(TextOf(entry->name), vyntest::Wide("item" + std::to_string(i) + ".kaf"));
        EXPECT_EQ(entry->flags, cases[i].flags) << cases[i].options;
    }
    // None of the options sets NeverRemoveExisting.
    EXPECT_EQ(list_.neverRemoveExisting, 0u);
}

TEST_F(MandatoryAccessPolicy, OptionItemsGiveNoEntry) {
    // The items named "none" and "globaloptions" carry only options and give no entry. The result
    // is one entry with NeverRemoveExisting set.
    ASSERT_EQ(Parse({{"a.kaf", "sha256=" + sha256_},
                     {"none", "NeverRemoveExisting=1"},
                     {"globaloptions", "NeverRemoveExisting=0"}}),
              S_OK);
    EXPECT_EQ(list_.count, 1u);
    EXPECT_EQ(list_.notEmpty, 1u);
    EXPECT_EQ(list_.neverRemoveExisting, 1u);

    // An options-only list is not empty, though it gives no entry.
    ASSERT_EQ(Parse({{"None", ""}}), S_OK);
    EXPECT_EQ(list_.count, 0u);
    EXPECT_EQ(list_.notEmpty, 1u);
    EXPECT_EQ(list_.neverRemoveExisting, 1u); // never cleared

    // An empty item list leaves notEmpty at 0.
    ASSERT_EQ(Parse({}), S_OK);
    EXPECT_EQ(list_.notEmpty, 0u);
}

TEST_F(MandatoryAccessPolicy, OneBadItemEmptiesTheWholeList) {
    // In list order (last in the file first): two sound items, then one
    // without digest that still sets NeverRemoveExisting.
    EXPECT_EQ(Parse({{"third.kaf", "NeverRemoveExisting=yes"},
                     {"second.kaf", "sha512=" + sha512_},
                     {"first.kaf", "sha256=" + sha256_}}),
              kMissing);
    EXPECT_EQ(list_.count, 0u);
    EXPECT_EQ(list_.entries, nullptr);
    EXPECT_EQ(list_.notEmpty, 1u);
    EXPECT_EQ(list_.neverRemoveExisting, 1u);
}

TEST_F(MandatoryAccessPolicy, NamesThatLeaveTheFolderAreRefused) {
    const char* names[] = {"../helpdesk.kaf",   "keys/helpdesk.kaf", "/etc/passwd",  "..",
                           "DOM\\helpdesk.kaf", "bad:name.kaf",      "trailing.kaf."};
    for (const char* name : names) {
        // One bad name among good items fails the parse with E_INVALID_NAME and discards the good
        // item as well.
        EXPECT_EQ(Parse({{"good.kaf", "sha256=" + sha256_}, {name, "sha256=" + sha256_}}),
                  E_INVALID_NAME)
            << name;
        EXPECT_EQ(list_.count, 0u) << name;
    }
}

TEST_F(MandatoryAccessPolicy, EachListSettingReadsItsOwnItems) {
    ASSERT_EQ(Parse({{"vyn.kaf", "sha256=" + sha256_}}, "MandatoryMembersForVyn",
                    kSettingMandatoryMembersForVyn),
              S_OK);
    ASSERT_EQ(list_.count, 1u);
    EXPECT_EQ(TextOf(list_.entries[0]->name), L"vyn.kaf");
    // The same file holds nothing for the other setting; the earlier entries
    // are released, not kept.
    ASSERT_EQ(ParseMandatoryAccessPolicy(&list_, kSettingMandatoryMembers), S_OK);
    EXPECT_EQ(list_.count, 0u);
    EXPECT_EQ(list_.notEmpty, 0u);
}

TEST_F(MandatoryAccessPolicy, FreeKeepsTheFlagsAndTheReservedField) {
    ASSERT_EQ(Parse({{"a.kaf", "sha256=" + sha256_ + ";NeverRemoveExisting=1"}}), S_OK);
    // The address of list_ serves only as a recognisable pointer value.
    PropList* marker = reinterpret_cast<PropList*>(&list_); // never dereferenced
    list_.reserved = marker;
    // Free clears entries and count and leaves the flags and the reserved field as they were.
    FreeMandatoryAccessList(&list_);
    EXPECT_EQ(list_.entries, nullptr);
    EXPECT_EQ(list_.count, 0u);
    EXPECT_EQ(list_.notEmpty, 1u);
    EXPECT_EQ(list_.neverRemoveExisting, 1u);
    EXPECT_EQ(list_.reserved, marker);
    list_.reserved = nullptr;
    // Free accepts null, while Parse refuses a null list with E_INVALIDARG.
    FreeMandatoryAccessList(nullptr);
    EXPECT_EQ(ParseMandatoryAccessPolicy(nullptr, kSettingMandatoryMembers), E_INVALIDARG);
}

} // namespace
