// The X.690 runtime on small tables: malformed and oversized inputs refused
// with their error numbers, BER forms read and written back as DER, DER rules
// of the encoder, strings, times and constraints.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asn1/asncontext.h"
#include "asn1/internal/asnruntime.h"
#include "runtime/status.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns a spaced hex string into bytes. Whitespace is dropped first, then each pair of digits goes
// through strtoul in base 16, so "04 0A" gives {0x04, 0x0A}. The i + 1 bound drops an odd last
// digit instead of reading past the string.
Bytes H(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (!isspace(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// Writes bytes as uppercase two-digit hex with one space between octets, the same form as the
// expected DER strings, so results compare as plain strings. b needs four chars to hold " FF" and
// its terminator.
std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// ---- The test tables ----

struct Small {
    // Presence bits of the optional and defaulted components. The sequence type finds this field
    // through the offsetof passed to AsnSequenceType, and each field row names its own bit.
    uint32_t mask;
    int32_t a;
    AsnOctets b; // [0] IMPLICIT OPTIONAL, bit 1
    uint8_t c;   // DEFAULT TRUE, bit 2
};
// Each row gives name, type, offset in the value, tag override (0 keeps the type's own tag),
// flags, presence bit and default. c's default of 1 is why the DEFAULT round-trip case drops an
// explicit TRUE but keeps FALSE.
const AsnField kSmallFields[] = {
    {"a", &kAsnInt32Type, offsetof(Small, a), 0, 0, 0, 0},
    {"b", &kAsnOctetStringType, offsetof(Small, b), AsnCtxTag(0), kAsnFieldOptional, 1, 0},
    {"c", &kAsnBooleanType, offsetof(Small, c), 0, kAsnFieldDefault, 2, 1},
};
const AsnType kSmall =
    AsnSequenceType("Small", kSmallFields, 3, sizeof(Small), offsetof(Small, mask));
// Uses only the first row (count 1) and is marked extensible, so components after a are skipped on
// decode and are not written back. kSmall instead refuses an unknown trailing component with
// kAsnErrTrailing.
const AsnType kSmallExtensible = AsnSequenceType("SmallExt", kSmallFields, 1, sizeof(Small),
                                                 offsetof(Small, mask), kAsnTypeExtensible);

// The element is the open type, which keeps each element's BER as received, so even an indefinite
// constructed string inside comes back unchanged.
const AsnType kAnyList = AsnListType("AnyList", AsnKind::SequenceOf, &kAsnAnyType);
// A SET OF, which the encoder puts into DER order whatever order the input had.
const AsnType kOctetSet = AsnListType("OctetSet", AsnKind::SetOf, &kAsnOctetStringType);
// With named bits, trailing zero bits are removed on encode and the unused-bits count grows: A0 00
// with 0 unused becomes A0 with 5 unused, since A0 ends in five zero bits.
const AsnType kNamedBits =
    AsnSimpleType("KeyUsage", AsnKind::BitString, sizeof(AsnBits), 0, 0, 0, kAsnTypeNamedBits);
// A fixed array of 3 chars with size 2..2: two characters and a terminating zero. So "FR" decodes,
// while one or three characters are refused.
const AsnType kCountry =
    AsnSimpleType("Country", AsnKind::CharArray, 3, kAsnTagPrintableString, 2, 2);
// Up to 128 characters in 129 bytes, the last byte kept for the terminator. The minimum is 0, so
// an empty IA5String decodes to "".
const AsnType kEmail = AsnSimpleType("Email", AsnKind::CharArray, 129, kAsnTagIa5String, 0, 128);
// Held as counted octets rather than an array, with size 1..64, so a 65-character value is refused
// with kAsnErrConstraint.
const AsnType kCommonName =
    AsnSimpleType("CN", AsnKind::CharString, sizeof(AsnOctets), kAsnTagPrintableString, 1, 64);

struct HighTag {
    AsnOctets v;
};
// Context tag 31 is above 30, so it needs the high-tag-number form: 9F (context class, primitive,
// all five low bits set), then a second octet 1F carrying 31.
const AsnField kHighTagFields[] = {
    {"v", &kAsnOctetStringType, offsetof(HighTag, v), AsnCtxTag(31), 0, 0, 0},
};
const AsnType kHighTag = AsnSequenceType("HighTag", kHighTagFields, 1, sizeof(HighTag), kAsnNoMask);

struct Text {
    // Set to the 1-based index of the alternative present: 2 for bmp and 3 for uni, as decoded
    // below. A zeroed Text (choice 0) is refused by the encoder with kAsnErrBadValue.
    uint16_t choice;
    union {
        AsnOctets utf8;
        AsnBmp bmp;
        AsnUniversal uni;
    } u;
};
// All three rows share the offset of u because only one alternative is stored at a time. With no
// tag overrides they are told apart by their universal tags, so an OCTET STRING matches none of
// them.
const AsnField kTextFields[] = {
    {"utf8", &kAsnUtf8StringType, offsetof(Text, u), 0, 0, 0, 0},
    {"bmp", &kAsnBmpStringType, offsetof(Text, u), 0, 0, 0, 0},
    {"uni", &kAsnUniversalStringType, offsetof(Text, u), 0, 0, 0, 0},
};
const AsnType kText = AsnChoiceType("Text", kTextFields, 3, sizeof(Text), offsetof(Text, choice));

struct Wrapped { // [1] EXPLICIT Text, ANY
    Text text;
    AsnOpenType any;
};
// text carries [1] with kAsnFieldExplicit, so it is wrapped in a constructed A1 around the
// CHOICE's own tag. A primitive 81 there is refused, and a wrapper holding two values gives
// kAsnErrTrailing.
const AsnField kWrappedFields[] = {
    {"text", &kText, offsetof(Wrapped, text), AsnCtxTag(1), kAsnFieldExplicit, 0, 0},
    {"any", &kAsnAnyType, offsetof(Wrapped, any), 0, 0, 0, 0},
};
const AsnType kWrapped = AsnSequenceType("Wrapped", kWrappedFields, 2, sizeof(Wrapped), kAsnNoMask);

// Numbering starts at 1 because a PDU number of 0 makes AsnRtInit refuse the spec, as the zero[]
// case in RuntimeSpec checks.
enum Pdu : int32_t {
    kOctets = 1,
    kSmallPdu,
    kAnyListPdu,
    kOctetSetPdu,
    kBits,
    kNamedBitsPdu,
    kHuge,
    kInt,
    kGenTime,
    kUtcTime,
    kCountryPdu,
    kEmailPdu,
    kBmp,
    kUni,
    kBool,
    kNull,
    kOid,
    kHighTagPdu,
    kTextPdu,
    kSmallExtPdu,
    kWrappedPdu,
    kCommonNamePdu,
};
// Maps each PDU number to its type. AsnRtInit checks every entry, and a number absent from this
// table decodes to kAsnErrUnknownPdu.
const AsnPduEntry kEntries[] = {
    {kOctets, &kAsnOctetStringType},
    {kSmallPdu, &kSmall},
    {kAnyListPdu, &kAnyList},
    {kOctetSetPdu, &kOctetSet},
    {kBits, &kAsnBitStringType},
    {kNamedBitsPdu, &kNamedBits},
    {kHuge, &kAsnHugeIntType},
    {kInt, &kAsnInt32Type},
    {kGenTime, &kAsnGeneralizedTimeType},
    {kUtcTime, &kAsnUtcTimeType},
    {kCountryPdu, &kCountry},
    {kEmailPdu, &kEmail},
    {kBmp, &kAsnBmpStringType},
    {kUni, &kAsnUniversalStringType},
    {kBool, &kAsnBooleanType},
    {kNull, &kAsnNullType},
    {kOid, &kAsnOidType},
    {kHighTagPdu, &kHighTag},
    {kTextPdu, &kText},
    {kSmallExtPdu, &kSmallExtensible},
    {kWrappedPdu, &kWrapped},
    {kCommonNamePdu, &kCommonName},
};
// The entry count is taken from the array, so adding a row needs no other change.
const AsnSpec kSpec = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

// Gives each test its own world built from kSpec. TearDown requires AsnRtLiveValues to be zero, so
// every value a test decodes must go back through AsnRtFreeValue before the test ends, or the test
// fails.
class Runtime : public ::testing::Test {
protected:
    // ASSERT inside SetUp stops the test before any call can use a null world.
    void SetUp() override { ASSERT_EQ(AsnRtInit(&kSpec, &world_), kAsnOk); }
    void TearDown() override {
        EXPECT_EQ(AsnRtLiveValues(world_), 0u);
        AsnRtTerm(world_);
    }
    int Decode(int32_t pdu, const Bytes& in, void** value) {
        return AsnRtDecode(world_, pdu, in.data(), in.size(), value);
    }
    // Decodes, encodes back, gives the value back; the DER as hex or "error N".
    std::string RoundTrip(int32_t pdu, const Bytes& in) {
        void* v = nullptr;
        int err = Decode(pdu, in, &v);
        if (err)
            return "decode error " + std::to_string(err);
        std::string r = Encode(pdu, v);
        // The value is freed whether or not encoding worked, so a failed encode still leaves no
        // live value for TearDown to count.
        AsnRtFreeValue(world_, pdu, v);
        return r;
    }
    // The buffer comes from the runtime and goes back with AsnRtFreeMemory. An error becomes
    // "encode error N" so that expectations compare one string either way.
    std::string Encode(int32_t pdu, const void* v) {
        uint8_t* out = nullptr;
        size_t len = 0;
        int err = AsnRtEncode(world_, pdu, v, &out, &len);
        if (err)
            return "encode error " + std::to_string(err);
        std::string r = Hex(out, len);
        AsnRtFreeMemory(world_, out);
        return r;
    }
    AsnRtWorld* world_ = nullptr;
};

// Writes open levels times, then inner, then close levels times: ("30 80", 2, "", "00 00") gives
// 30 80 30 80 00 00 00 00. With 0 levels and empty open and close it only converts inner.
Bytes Nested(const std::string& open, int levels, const std::string& inner,
             const std::string& close) {
    Bytes out;
    for (int i = 0; i < levels; ++i) {
        Bytes b = H(open);
        out.insert(out.end(), b.begin(), b.end());
    }
    Bytes in = H(inner);
    out.insert(out.end(), in.begin(), in.end());
    for (int i = 0; i < levels; ++i) {
        Bytes b = H(close);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

struct BadCase {
    const char* what;
    int32_t pdu;
    Bytes input;
    int error;
};

// Each case breaks one decoding rule and must be refused with one specific error. Lengths or
// length octets that run past the input are truncation, the nine-length-octet case included. A
// 0xFF length and an indefinite length on a primitive are kAsnErrBadLength instead.
TEST_F(Runtime, MalformedInputsAreRefusedWithTheirErrorNumbers) {
    // The 65-character common name is 13 41 followed by 65 octets built from 130 hex digits, 0x41
    // being 65. A BIT STRING segment before the last must have 0 unused bits. The two nesting
    // cases put 80 indefinite levels around their content, beyond the runtime's depth limit, in
    // lists and in constructed strings alike.
    const BadCase cases[] = {
        {"empty input", kOctets, {}, kAsnErrTruncated},
        {"tag without length", kOctets, H("04"), kAsnErrTruncated},
        {"length past the input", kOctets, H("04 05 01 02"), kAsnErrTruncated},
        {"long length past the input", kOctets, H("04 84 FF FF FF FF 00"), kAsnErrTruncated},
        {"length octets past the input", kOctets, H("04 84 00 00"), kAsnErrTruncated},
        {"nine length octets", kOctets, H("04 89 01 00 00 00 00 00 00 00 01 00"), kAsnErrTruncated},
        {"reserved length 0xFF", kOctets, H("04 FF 00"), kAsnErrBadLength},
        {"indefinite primitive", kOctets, H("04 80 00 00"), kAsnErrBadLength},
        {"indefinite without end marker", kAnyListPdu, H("30 80 02 01 01"), kAsnErrTruncated},
        {"inner length past outer", kAnyListPdu, H("30 05 04 05 41 42 43"), kAsnErrTruncated},
        {"bytes after the PDU", kOctets, H("04 01 AA BB"), kAsnErrTrailing},
        {"other tag", kOctets, H("05 00"), kAsnErrBadTag},
        {"tag number of five octets", kOctets, H("1F 81 81 81 81 01 00"), kAsnErrBadTag},
        {"sequence given as primitive", kSmallPdu, H("10 03 02 01 01"), kAsnErrBadTag},
        {"required component missing", kSmallPdu, H("30 03 01 01 FF"), kAsnErrBadTag},
        {"empty sequence", kSmallPdu, H("30 00"), kAsnErrBadTag},
        {"unknown trailing component", kSmallPdu, H("30 06 02 01 01 05 00 00"), kAsnErrTrailing},
        {"INTEGER beyond 32 bits", kInt, H("02 05 01 00 00 00 00"), kAsnErrBadValue},
        {"empty INTEGER", kHuge, H("02 00"), kAsnErrBadValue},
        {"BOOLEAN of two octets", kBool, H("01 02 00 FF"), kAsnErrBadValue},
        {"NULL with contents", kNull, H("05 01 00"), kAsnErrBadValue},
        {"BIT STRING without unused-bits octet", kBits, H("03 00"), kAsnErrBadValue},
        {"BIT STRING with 8 unused bits", kBits, H("03 02 08 FF"), kAsnErrBadValue},
        {"unused bits of an empty BIT STRING", kBits, H("03 01 03"), kAsnErrBadValue},
        {"unused bits before the last segment", kBits, H("23 08 03 02 04 F0 03 02 00 FF"),
         kAsnErrBadValue},
        {"OID ending inside an arc", kOid, H("06 02 55 84"), kAsnErrBadValue},
        {"empty OID", kOid, H("06 00"), kAsnErrBadValue},
        {"string segment of another type", kOctets, H("24 03 0C 01 41"), kAsnErrBadTag},
        {"country of three characters", kCountryPdu, H("13 03 46 52 41"), kAsnErrConstraint},
        {"country of one character", kCountryPdu, H("13 01 46"), kAsnErrConstraint},
        {"common name of 65 characters", kCommonNamePdu,
         Nested("", 0, "13 41" + std::string(130, '4'), ""), kAsnErrConstraint},
        {"BMPString of odd length", kBmp, H("1E 03 00 41 00"), kAsnErrBadValue},
        {"UniversalString not of 4-octet characters", kUni, H("1C 02 00 41"), kAsnErrBadValue},
        {"UTCTime month 13", kUtcTime, H("17 0D 3439313333313233353935395A"), kAsnErrBadValue},
        {"UTCTime without zone", kUtcTime, H("17 0C 343931323331323335393539"), kAsnErrBadValue},
        {"GeneralizedTime with letters", kGenTime, H("18 0F 32303530303130315430303030305A"),
         kAsnErrBadValue},
        {"CHOICE without the alternative", kTextPdu, H("04 01 41"), kAsnErrBadTag},
        {"explicit tag holding two values", kWrappedPdu, H("30 0A A1 06 0C 01 41 0C 01 42 05 00"),
         kAsnErrTrailing},
        {"explicit tag given as primitive", kWrappedPdu, H("30 07 81 03 0C 01 41 05 00"),
         kAsnErrBadTag},
        {"unknown PDU number", 999, H("05 00"), kAsnErrUnknownPdu},
        {"indefinite nesting past the limit", kAnyListPdu, Nested("30 80", 80, "", "00 00"),
         kAsnErrTooDeep},
        {"constructed string nesting past the limit", kOctets,
         Nested("24 80", 80, "04 01 41", "00 00"), kAsnErrTooDeep},
    };
    for (const auto& c : cases) {
        // 0x1 is never a value the decoder could return, so finding it unchanged shows that a
        // failed decode did not write *value.
        void* v = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(Decode(c.pdu, c.input, &v), c.error) << c.what;
        EXPECT_EQ(v, reinterpret_cast<void*>(0x1)) << c.what << ": output touched on failure";
    }
}

TEST_F(Runtime, MemoryLimitRefusesOneDecodeThatWouldPassIt) {
    // 2000 empty elements each become a list node of an open type.
    Bytes in = H("30 82 0F A0");
    // The header 30 82 0F A0 gives a two-octet long-form length, 0x0FA0 = 4000, which matches the
    // 2000 two-octet NULL elements appended here.
    for (int i = 0; i < 2000; ++i) {
        in.push_back(0x05);
        in.push_back(0x00);
    }
    void* v = nullptr;
    // The tightened limits stay on the world until changed, which is why kAsnDefaultLimits is put
    // back before the decode that must pass. The refused decode must also leave nothing live for
    // TearDown.
    AsnRtSetLimits(world_, {64, 16 * 1024});
    EXPECT_EQ(Decode(kAnyListPdu, in, &v), kAsnErrTooBig);
    AsnRtSetLimits(world_, kAsnDefaultLimits);
    ASSERT_EQ(Decode(kAnyListPdu, in, &v), kAsnOk);
    size_t n = 0;
    // The decoded list value starts with the head of a singly linked list. Walking next until null
    // counts every element kept.
    for (AsnListNode* node = *static_cast<AsnListNode**>(v); node; node = node->next)
        ++n;
    EXPECT_EQ(n, 2000u);
    AsnRtFreeValue(world_, kAnyListPdu, v);
}

struct BerCase {
    const char* what;
    int32_t pdu;
    const char* input;
    const char* der;
};

// RoundTrip decodes each BER input and encodes it again, and the result must equal the DER form
// exactly. Long lengths shrink to short form, and constructed strings are joined into one
// primitive. Indefinite lengths become definite, and a given DEFAULT value is dropped. Extra
// leading INTEGER octets go unless needed for the sign, so 00 00 00 80 keeps 00 80. Unused bits
// are cleared, so FF with 4 unused becomes F0.
TEST_F(Runtime, BerFormsAreReadAndWrittenBackAsDer) {
    // For the constructed BIT STRING, the segment octets AA and B0 are joined and the last
    // segment's 4 unused bits apply to the whole. SET OF elements are sorted by their encodings,
    // length octets included, so 04 01 AA precedes 04 02 BB 00. Times lose trailing fraction zeros
    // (length 0x13 to 0x11), and a UTCTime gains missing seconds (0x0B to 0x0D).
    const BerCase cases[] = {
        {"long-form length", kOctets, "04 81 03 41 42 43", "04 03 41 42 43"},
        {"long form with leading zero", kOctets, "04 82 00 03 41 42 43", "04 03 41 42 43"},
        {"constructed OCTET STRING, indefinite", kOctets, "24 80 04 02 41 42 04 01 43 00 00",
         "04 03 41 42 43"},
        {"constructed OCTET STRING, nested", kOctets, "24 09 24 04 04 02 41 42 04 01 43",
         "04 03 41 42 43"},
        {"constructed BIT STRING", kBits, "23 80 03 02 00 AA 03 02 04 B0 00 00", "03 03 04 AA B0"},
        {"indefinite SEQUENCE", kSmallPdu, "30 80 02 01 05 00 00", "30 03 02 01 05"},
        {"DEFAULT value given", kSmallPdu, "30 06 02 01 05 01 01 01", "30 03 02 01 05"},
        {"BOOLEAN FALSE kept", kSmallPdu, "30 06 02 01 05 01 01 00", "30 06 02 01 05 01 01 00"},
        {"implicit optional", kSmallPdu, "30 07 02 01 05 80 02 41 42",
         "30 07 02 01 05 80 02 41 42"},
        {"non-minimal INTEGER", kHuge, "02 03 00 00 7F", "02 01 7F"},
        {"non-minimal negative INTEGER", kHuge, "02 03 FF FF 80", "02 01 80"},
        {"non-minimal small INTEGER", kInt, "02 04 00 00 00 80", "02 02 00 80"},
        {"SET OF out of order", kOctetSetPdu, "31 07 04 02 BB 00 04 01 AA",
         "31 07 04 01 AA 04 02 BB 00"},
        {"SET OF with a prefix", kOctetSetPdu, "31 08 04 02 AA 01 04 02 AA 00",
         "31 08 04 02 AA 00 04 02 AA 01"},
        {"unused bits set", kBits, "03 02 04 FF", "03 02 04 F0"},
        {"named bits trailing zeros", kNamedBitsPdu, "03 03 00 A0 00", "03 02 05 A0"},
        {"named bits, no bit set", kNamedBitsPdu, "03 02 00 00", "03 01 00"},
        {"GeneralizedTime fraction", kGenTime, "18 13 32303530303130313132303030302E3530305A",
         "18 11 32303530303130313132303030302E355A"},
        {"UTCTime without seconds", kUtcTime, "17 0B 343931323331323335395A",
         "17 0D 3439313233313233353930305A"},
        {"high tag number", kHighTagPdu, "30 04 9F 1F 01 41", "30 04 9F 1F 01 41"},
        {"open type keeps its BER", kAnyListPdu, "30 06 24 80 04 00 00 00",
         "30 06 24 80 04 00 00 00"},
        {"trailing components of an extensible type", kSmallExtPdu, "30 08 02 01 05 05 00 04 01 41",
         "30 03 02 01 05"},
        {"explicit CHOICE", kWrappedPdu, "30 80 A1 80 1E 02 00 41 00 00 05 00 00 00",
         "30 08 A1 04 1E 02 00 41 05 00"},
    };
    for (const auto& c : cases) {
        Bytes der = H(c.der);
        EXPECT_EQ(RoundTrip(c.pdu, H(c.input)), Hex(der.data(), der.size())) << c.what;
    }
}

TEST_F(Runtime, EncoderWritesMinimalIntegersAndLengths) {
    const struct {
        int32_t value;
        const char* der;
    } ints[] = {{0, "02 01 00"},
                {127, "02 01 7F"},
                {128, "02 02 00 80"},
                {-1, "02 01 FF"},
                {-128, "02 01 80"},
                {-129, "02 02 FF 7F"},
                {INT32_MIN, "02 04 80 00 00 00"},
                {INT32_MAX, "02 04 7F FF FF FF"}};
    // Integers are written as minimal two's complement. 128 needs 00 80 because 80 alone reads as
    // -128, and -129 needs FF 7F for the same reason.
    for (const auto& c : ints)
        EXPECT_EQ(Encode(kInt, &c.value), c.der) << c.value;

    // 200 is above 127, so the length takes the long form 81 C8, with 0xC8 = 200. 70000 = 0x011170
    // needs three length octets, 83 01 11 70. The substr lengths, 8 and 14 characters, keep only
    // tag and length as text.
    Bytes big(200, 0x41);
    AsnOctets os = {200, big.data()};
    EXPECT_EQ(Encode(kOctets, &os).substr(0, 8), "04 81 C8");
    Bytes huge(70000, 0x42);
    os = {70000, huge.data()};
    EXPECT_EQ(Encode(kOctets, &os).substr(0, 14), "04 83 01 11 70");

    // An empty INTEGER is refused on encode, as it is on decode.
    AsnOctets empty = {0, nullptr};
    EXPECT_EQ(Encode(kHuge, &empty), "encode error " + std::to_string(kAsnErrBadValue));
    Text none = {};
    EXPECT_EQ(Encode(kTextPdu, &none), "encode error " + std::to_string(kAsnErrBadValue));
    // Three characters with no terminator break the 2..2 size, so encoding stops with
    // kAsnErrConstraint.
    char country[3] = {'F', 'R', 'A'};
    EXPECT_EQ(Encode(kCountryPdu, country), "encode error " + std::to_string(kAsnErrConstraint));
    // The fields in order are year, month, day, hour, minute, second, milliseconds, minute offset
    // and utc flag. A GeneralizedTime carrying an offset of 60 with utc 0 is refused.
    AsnTime local = {2050, 1, 1, 12, 0, 0, 0, 60, 0};
    EXPECT_EQ(Encode(kGenTime, &local), "encode error " + std::to_string(kAsnErrBadValue));
    // A four-digit year that UTCTime can hold is written with two digits, giving 13 content
    // octets.
    AsnTime y2049 = {2049, 12, 31, 23, 59, 59, 0, 0, 1};
    EXPECT_EQ(Encode(kUtcTime, &y2049), "17 0D 34 39 31 32 33 31 32 33 35 39 35 39 5A");
}

TEST_F(Runtime, StringsReachTheirLayouts) {
    void* v = nullptr;
    // The CharArray layout is a zero-terminated char array inside the value, so the result reads
    // directly as the C string "FR".
    ASSERT_EQ(Decode(kCountryPdu, H("13 02 46 52"), &v), kAsnOk);
    EXPECT_STREQ(static_cast<char*>(v), "FR");
    AsnRtFreeValue(world_, kCountryPdu, v);

    // 16 81 80 uses a long-form length for 128 octets, the most kEmail allows. The decoded text
    // fills all but the last of its 129 bytes.
    Bytes email = H("16 81 80");
    email.insert(email.end(), 128, 'a');
    ASSERT_EQ(Decode(kEmailPdu, email, &v), kAsnOk);
    EXPECT_EQ(strlen(static_cast<char*>(v)), 128u);
    AsnRtFreeValue(world_, kEmailPdu, v);
    ASSERT_EQ(Decode(kEmailPdu, H("16 00"), &v), kAsnOk);
    EXPECT_STREQ(static_cast<char*>(v), "");
    AsnRtFreeValue(world_, kEmailPdu, v);

    // 1E 06 is a BMPString of 6 octets, so it holds 3 two-octet characters. value[1] is built from
    // 00 E9, and the alternative index is 2.
    ASSERT_EQ(Decode(kTextPdu, H("1E 06 00 41 00 E9 00 42"), &v), kAsnOk);
    auto* t = static_cast<Text*>(v);
    ASSERT_EQ(t->choice, 2);
    ASSERT_EQ(t->u.bmp.length, 3u);
    EXPECT_EQ(t->u.bmp.value[1], 0x00E9);
    AsnRtFreeValue(world_, kTextPdu, v);

    // UniversalString uses four octets per character, so 8 octets give 2 characters. value[1] is
    // 00 01 F6 00 read big-endian, which is 0x1F600.
    ASSERT_EQ(Decode(kTextPdu, H("1C 08 00 00 00 41 00 01 F6 00"), &v), kAsnOk);
    t = static_cast<Text*>(v);
    ASSERT_EQ(t->choice, 3);
    ASSERT_EQ(t->u.uni.length, 2u);
    EXPECT_EQ(t->u.uni.value[1], 0x1F600u);
    AsnRtFreeValue(world_, kTextPdu, v);
}

TEST_F(Runtime, TimesKeepTheirFields) {
    void* v = nullptr;
    // Decoding keeps the local hour and its offset as given: hour 12 with mindiff 60 and utc 0,
    // with no conversion to UTC.
    ASSERT_EQ(Decode(kGenTime, H("18 13 32303530303130313132303030302B30313030"), &v), kAsnOk);
    auto* t = static_cast<AsnTime*>(v);
    EXPECT_EQ(t->year, 2050);
    EXPECT_EQ(t->hour, 12);
    EXPECT_EQ(t->utc, 0);
    EXPECT_EQ(t->mindiff, 60);
    AsnRtFreeValue(world_, kGenTime, v);
    // mindiff counts minutes, so -150 is an offset of minus 2 hours 30 minutes.
    ASSERT_EQ(Decode(kUtcTime, H("17 11 3439313233313233353935392D30323330"), &v), kAsnOk);
    t = static_cast<AsnTime*>(v);
    EXPECT_EQ(t->year, 49); // a UTCTime keeps its two-digit year
    EXPECT_EQ(t->mindiff, -150);
    AsnRtFreeValue(world_, kUtcTime, v);
}

TEST_F(Runtime, OidTextBothWays) {
    // The first two arcs share one subidentifier, 40 × first + second: 2.5 gives 85 = 0x55 and 1.2
    // gives 42 = 0x2A. 2.999 gives 1079, written in base 128 with a continuation bit as 88 37. The
    // 2.25 row shows that an arc of 2^64 - 1 still converts both ways.
    const struct {
        const char* text;
        const char* hex;
    } good[] = {
        {"2.5.29.19", "55 1D 13"},
        {"1.2.840.113549.1.1.11", "2A 86 48 86 F7 0D 01 01 0B"},
        {"0.9.2342.19200300.100.1.25", "09 92 26 89 93 F2 2C 64 01 19"},
        {"2.999.3", "88 37 03"},
        {"1.3.6.1.4.1.311.17.1", "2B 06 01 04 01 82 37 11 01"},
        {"2.25.18446744073709551615", "69 81 FF FF FF FF FF FF FF FF 7F"},
    };
    for (const auto& g : good) {
        AsnEncodedOid oid = {};
        ASSERT_EQ(AsnRtOidFromText(world_, g.text, &oid), kAsnOk) << g.text;
        // Both the encoded value and the text come from the world and are released with
        // AsnRtFreeMemory.
        EXPECT_EQ(Hex(oid.value, oid.length), g.hex) << g.text;
        char* text = nullptr;
        ASSERT_EQ(AsnRtOidToText(world_, oid.value, oid.length, &text), kAsnOk);
        EXPECT_STREQ(text, g.text);
        AsnRtFreeMemory(world_, text);
        AsnRtFreeMemory(world_, oid.value);
    }
    // These texts are refused: an empty text, a single arc, a first arc above 2, a second arc of
    // 40 or more under first arc 1, an empty arc and a trailing dot. A leading zero, a non-digit
    // and an arc too large for 64 bits are refused as well.
    for (const char* bad :
         {"", "1", "3.1", "1.40", "1..2", "1.2.", "01.2", "1.2a", "1.2.99999999999999999999999"}) {
        AsnEncodedOid oid = {};
        EXPECT_EQ(AsnRtOidFromText(world_, bad, &oid), kAsnErrBadOid) << bad;
    }
    char* text = nullptr;
    // After 82, this arc runs through nine more continuation octets and holds more than 64 bits.
    // 2A 86 ends while its last octet still has the continuation bit set. Both give kAsnErrBadOid.
    Bytes wide = H("2A 82 80 80 80 80 80 80 80 80 80 01");
    EXPECT_EQ(AsnRtOidToText(world_, wide.data(), wide.size(), &text), kAsnErrBadOid);
    Bytes open = H("2A 86");
    EXPECT_EQ(AsnRtOidToText(world_, open.data(), open.size(), &text), kAsnErrBadOid);
}

// Tables that would make the interpreter step outside a value.
const AsnField kPastTheEnd[] = {{"a", &kAsnOctetStringType, 8, 0, 0, 0, 0}};
// Each table below breaks one rule AsnRtInit checks. Here it is a field at offset 8 of a value
// declared as 12 bytes.
const AsnType kPastTheEndType = AsnSequenceType("Bad", kPastTheEnd, 1, 12, kAsnNoMask);
// An optional field under kAsnNoMask has no bit in which to record presence.
const AsnField kOptionalWithoutMask[] = {{"a", &kAsnInt32Type, 0, 0, kAsnFieldOptional, 1, 0}};
const AsnType kOptionalWithoutMaskType =
    AsnSequenceType("Bad", kOptionalWithoutMask, 1, 8, kAsnNoMask);
// A CHOICE with no alternatives and a null field table.
const AsnType kEmptyChoice = AsnChoiceType("Bad", nullptr, 0, 8, 0);
// A list with no element type.
const AsnType kListWithoutElement = AsnListType("Bad", AsnKind::SetOf, nullptr);
// Two bytes with size 2..2 leave no byte for the terminator, unlike kCountry's three.
const AsnType kArrayTooSmall =
    AsnSimpleType("Bad", AsnKind::CharArray, 2, kAsnTagPrintableString, 2, 2);
// The list itself is well formed but holds kArrayTooSmall, so the check has to follow element
// types down.
const AsnType kNestedBad = AsnListType("Bad", AsnKind::SequenceOf, &kArrayTooSmall);
const AsnField kMaskOutside[] = {{"a", &kAsnInt32Type, 0, 0, kAsnFieldDefault, 1, 0}};
// A mask at offset 6 of an 8-byte value whose only field is at offset 0.
const AsnType kMaskOutsideType = AsnSequenceType("Bad", kMaskOutside, 1, 8, 6);

// Every bad specification must fail with kAsnErrBadSpec: duplicate PDU numbers, number 0, a null
// type, a null entry array with a count of 3, and each bad table above.
TEST(RuntimeSpec, InconsistentSpecificationsAreRefused) {
    const AsnPduEntry dup[] = {{5, &kAsnNullType}, {5, &kAsnOidType}};
    const AsnPduEntry zero[] = {{0, &kAsnNullType}};
    const AsnPduEntry noType[] = {{7, nullptr}};
    const AsnPduEntry badTables[][1] = {{{1, &kPastTheEndType}}, {{1, &kOptionalWithoutMaskType}},
                                        {{1, &kEmptyChoice}},    {{1, &kListWithoutElement}},
                                        {{1, &kArrayTooSmall}},  {{1, &kNestedBad}},
                                        {{1, &kMaskOutsideType}}};
    std::vector<AsnSpec> specs = {{dup, 2}, {zero, 1}, {noType, 1}, {nullptr, 3}};
    for (const auto& b : badTables)
        specs.push_back({b, 1});
    for (const auto& s : specs) {
        // The 0x1 sentinel shows that a refused init writes null into the world pointer rather
        // than leaving it untouched.
        AsnRtWorld* w = reinterpret_cast<AsnRtWorld*>(0x1);
        EXPECT_EQ(AsnRtInit(&s, &w), kAsnErrBadSpec);
        EXPECT_EQ(w, nullptr);
    }
}

} // namespace
