// Hex, Base64 and PEM text against RFC 4648's vectors, coreutils' base64 and
// basenc, and certificate and key files made by openssl; property lists
// parsed and formatted from tables of cases.
#include "runtime/textformats.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/checks.h"
#include "runtime/status.h"
#include "tests/support/bytes.h"
#include "tests/support/checkcounter.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {
using vyntest::CheckCounter;

using vyntest::ReadFile;

using Bytes = std::vector<BYTE>;

// Copies each char as one byte, so embedded NULs and high bytes survive; the PEM tests rely on
// this to turn whole DER files into byte vectors.
Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Encodes with the standard or, when url is set, the URL-safe alphabet into a string sized for
// padded output. The test expects the encoder's count to equal that size, so both encoders must
// always pad with "=". A count mismatch fails the test but the string is still returned.
std::string Encode(const Bytes& data, bool url = false) {
    // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 = 2 groups,
    // so 8 characters.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const size_t n = url ? Base64UrlEncode(data.data(), data.size(), &out[0])
                         : Base64Encode(data.data(), data.size(), &out[0]);
    EXPECT_EQ(n, out.size());
    return out;
}

// Decodes with the given decoder into a buffer of the documented size plus
// a guard; checks the decoder wrote nothing past its documented room.
template <typename Decoder>
Bytes Decode(Decoder decoder, const std::string& text, uint32_t* errors,
             size_t* written = nullptr) {
    // Three bytes for every started group of four characters: a 6-character text gives (6 + 3) / 4
    // = 2 groups, so 6 bytes of room. The 8 guard bytes after it are filled with 0xEE and must
    // still hold 0xEE after the call.
    const size_t room = 3 * ((text.size() + 3) / 4);
    Bytes out(room + 8, 0xEE);
    const size_t n = decoder(text.data(), text.size(), out.data(), errors);
    for (size_t i = room; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xEE) << "wrote past the room for " << text;
    if (written != nullptr)
        *written = n;
    // Only the n bytes the decoder counted are returned. Bytes it flushed from an incomplete last
    // group lie past n and are dropped here; the malformed-text test reads those bytes directly.
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

// Views the counted string as raw bytes, taking the length from CountedStringByteLen so that NULs
// inside the data are kept.
Bytes CountedBytes(CountedString counted) {
    const BYTE* data = reinterpret_cast<const BYTE*>(counted);
    return Bytes(data, data + CountedStringByteLen(counted));
}

// ---------------------------------------------------------------------------
// RFC 4648 test vectors (tests/data/rfc4648-vectors.txt, section 10 as published)
// ---------------------------------------------------------------------------

struct Vector {
    // The unencoded text between the first pair of quotes on a vector line.
    std::string input;
    // The encoded text between the second pair of quotes.
    std::string output;
};

// Collects every line of the vectors file of the form NAME("in") = "out" for the given name. Other
// lines are ignored, and a missing file gives an empty list, which the callers' size checks catch.
// The name is pasted into the pattern as it is, so it must not contain regex metacharacters.
std::vector<Vector> ReadRfcVectors(const std::string& encoding) {
    std::ifstream in(vyntest::TestDataDir() + "/rfc4648-vectors.txt");
    // Leading and trailing blanks are allowed; the quoted parts may not contain a quote.
    const std::regex line("^\\s*" + encoding + "\\(\"([^\"]*)\"\\) = \"([^\"]*)\"\\s*$");
    std::vector<Vector> vectors;
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, line))
            vectors.push_back({m[1].str(), m[2].str()});
    return vectors;
}

TEST(Base64, Rfc4648Vectors) {
    const std::vector<Vector> vectors = ReadRfcVectors("BASE64");
    // Checking the count catches a missing file or a changed line form, either of which would
    // silently yield fewer matches.
    ASSERT_EQ(vectors.size(), 7u);
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.input);
        const Bytes data = ToBytes(v.input);
        // The vectors hold neither "+" nor "/", so both alphabets agree.
        EXPECT_EQ(Encode(data), v.output);
        EXPECT_EQ(Encode(data, true), v.output);
        // Seeded with a nonzero value so the check below shows that the decoder really stores
        // zero.
        uint32_t errors = 99;
        EXPECT_EQ(Decode(Base64Decode, v.output, &errors), data);
        EXPECT_EQ(errors, 0u);
        // Unarmoured text on one line must decode through the PEM decoder just as it does through
        // the plain one.
        EXPECT_EQ(Decode(PemBase64Decode, v.output, &errors), data);
        EXPECT_EQ(errors, 0u);
    }
}

TEST(HexText, Rfc4648Base16Vectors) {
    const std::vector<Vector> vectors = ReadRfcVectors("BASE16");
    ASSERT_EQ(vectors.size(), 7u);
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.output);
        // Eight bytes hold the longest vector; count starts at 99 so a stored value is visible.
        Bytes out(8, 0);
        size_t count = 99;
        // The arguments are the text, its length in chars, the buffer capacity in bytes, the
        // buffer and the count of bytes produced.
        ASSERT_EQ(HexTextToBytesA(v.output.data(), v.output.size(), out.size(), out.data(), &count),
                  S_OK);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count)),
                  ToBytes(v.input));
    }
}

// ---------------------------------------------------------------------------
// Base64 against coreutils on random data
// ---------------------------------------------------------------------------

TEST(Base64, MatchesCoreutilsOnRandomData) {
    if (!vyntest::HaveProgram("base64") || !vyntest::HaveProgram("basenc"))
        GTEST_SKIP() << "coreutils base64/basenc not installed";
    // A fixed seed makes every run feed the same bytes to both implementations.
    std::mt19937 random(4648);
    std::vector<size_t> lengths;
    // Lengths 0 to 20 hit every remainder modulo 3 several times, so every padding form is
    // checked.
    for (size_t n = 0; n <= 20; ++n)
        lengths.push_back(n);
    // 48 bytes make 64 characters and 57 bytes make exactly 76, one full line of base64's default
    // wrapping; 58 spills one group onto a second line.
    for (size_t n : {47u, 48u, 57u, 58u, 1000u, 4097u})
        lengths.push_back(n);
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        Bytes data(n);
        // Only the low eight bits of each 32-bit draw are kept.
        for (BYTE& b : data)
            b = static_cast<BYTE>(random());
        const std::string input(data.begin(), data.end());

        // With -w0 the output is a single line with no line feed, so it must equal Encode's output
        // exactly.
        const vyntest::ProcessResult standard = vyntest::RunProgram({"base64", "-w0"}, input);
        const vyntest::ProcessResult url =
            vyntest::RunProgram({"basenc", "--base64url", "-w0"}, input);
        ASSERT_EQ(standard.exitCode, 0);
        ASSERT_EQ(url.exitCode, 0);
        EXPECT_EQ(Encode(data), standard.output);
        EXPECT_EQ(Encode(data, true), url.output);

        uint32_t errors = 99;
        EXPECT_EQ(Decode(Base64Decode, standard.output, &errors), data);
        EXPECT_EQ(errors, 0u);
        EXPECT_EQ(Decode(Base64UrlDecode, url.output, &errors), data);
        EXPECT_EQ(errors, 0u);

        // base64's own line-wrapped output (76 columns) through the PEM decoder.
        const vyntest::ProcessResult wrapped = vyntest::RunProgram({"base64"}, input);
        ASSERT_EQ(wrapped.exitCode, 0);
        EXPECT_EQ(Decode(PemBase64Decode, wrapped.output, &errors), data);
        EXPECT_EQ(errors, 0u);
    }
}

// ---------------------------------------------------------------------------
// Base64 decoding of malformed text
// ---------------------------------------------------------------------------

TEST(Base64, DecodesMalformedTextWithCountedErrors) {
    // Each case gives the decoder's returned count through counted and the bytes it left just past
    // that count through flushed. For "Zm9vY" the lone "Y" is digit 24, bits 011000, which
    // zero-filled make 0x60, a backquote. For "+/+/", digits 62 and 63 give 111110 111111 111110
    // 111111, which regroup as 0xFB 0xFF 0xBF. CR and LF each cost one error, and so does each
    // stray "=". "Zg==Zm8=" shows that padding closes a group and decoding goes on.
    struct Case {
        const char* text;
        const char* counted; // the complete bytes the result counts
        const char* flushed; // written after them from an incomplete end
        uint32_t errors;
    } cases[] = {
        {"Zm9vYmFy", "foobar", "", 0},
        {"Zm9vYg", "foo", "b", 1},       // last group lacks "=="
        {"Zm9vYmE", "foo", "ba", 1},     // last group lacks "="
        {"Zm9vY", "foo", "`", 1},        // a lone digit: its six bits, zero-filled
        {"Zm9v\nYmFy", "foobar", "", 1}, // a line feed between groups
        {"Zm9v\r\nYmFy\r\n", "foobar", "", 4},
        {"Zg==Zm8=", "ffo", "", 0}, // two padded texts joined
        {"Zm9v*YmFy", "foobar", "", 1},
        {"=Zm9v", "foo", "", 1}, // "=" before a group
        {"Z=m9v", "foo", "", 1}, // "=" as a second digit
        {"Zm=9=", "fo", "", 1},  // "9" after "Zm=" is taken as a third digit
        {"Zg=", "", "f", 1},     // the second "=" never came
        {"Zm9v====", "foo", "", 4},
        {"-_-_", "", "", 4}, // URL-safe digits are strangers to the standard alphabet
        {"+/+/", "\xfb\xff\xbf", "", 0},
        {"", "", "", 0},
        {"\n\n", "", "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        // The room for the text plus four bytes, so flushed bytes fit and the zero fill sets off
        // anything not written.
        Bytes out(3 * ((text.size() + 3) / 4) + 4, 0);
        uint32_t errors = 99;
        const size_t n = Base64Decode(text.data(), text.size(), out.data(), &errors);
        const std::string counted = c.counted;
        const std::string flushed = c.flushed;
        ASSERT_EQ(n, counted.size());
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), counted);
        EXPECT_EQ(std::string(out.begin() + static_cast<std::ptrdiff_t>(n),
                              out.begin() + static_cast<std::ptrdiff_t>(n + flushed.size())),
                  flushed);
        EXPECT_EQ(errors, c.errors);
        // errors may be null.
        EXPECT_EQ(Base64Decode(text.data(), text.size(), out.data(), nullptr), n);
    }
}

TEST(Base64, UrlAlphabet) {
    // The first three bytes give "+/+/" and the last three give "A9l+", so both alphabet-specific
    // digits appear in the standard output.
    const Bytes data = {0xFB, 0xFF, 0xBF, 0x14, 0xFB, 0x9C, 0x03, 0xD9, 0x7E};
    EXPECT_EQ(Encode(data), "+/+/FPucA9l+");
    EXPECT_EQ(Encode(data, true), "-_-_FPucA9l-");
    // The URL encoder still pads: 4 bytes give "FPucAw==".
    EXPECT_EQ(Encode({0x14, 0xFB, 0x9C, 0x03}, true), "FPucAw==");
    uint32_t errors = 99;
    EXPECT_EQ(Decode(Base64UrlDecode, "-_-_FPucA9l-", &errors), data);
    EXPECT_EQ(errors, 0u);
    // "+" and "/" are not URL-alphabet digits, so each of the four counts as an error and nothing
    // is produced.
    EXPECT_EQ(Decode(Base64UrlDecode, "+/+/", &errors), Bytes{});
    EXPECT_EQ(errors, 4u);
}

// The reference output comes from a single Base64Decode call. Every pair a <= b then cuts the
// 17-character text into three pieces, some of them empty (171 cuts in all), and feeds the pieces
// to the streaming decoder. The cuts fall inside groups, inside the padding and around the line
// feed, so the decoder must carry partial digits and padding across calls.
TEST(Base64, DecoderResumesAcrossAnySplit) {
    const std::string text = "Zm9vYmFy\nZg==Zm8=";
    Bytes whole(32);
    uint32_t wholeErrors = 0;
    const size_t n = Base64Decode(text.data(), text.size(), whole.data(), &wholeErrors);
    whole.resize(n);
    for (size_t a = 0; a <= text.size(); ++a) {
        for (size_t b = a; b <= text.size(); ++b) {
            Base64Decoder decoder;
            Base64DecoderInit(&decoder);
            Bytes out(32);
            // Each Update returns the bytes it wrote, so the next piece's output is appended at
            // out + got.
            size_t got = Base64DecoderUpdate(&decoder, text.data(), a, out.data());
            got += Base64DecoderUpdate(&decoder, text.data() + a, b - a, out.data() + got);
            got +=
                Base64DecoderUpdate(&decoder, text.data() + b, text.size() - b, out.data() + got);
            // The text ends on a complete padded group, so Final has nothing left to flush.
            EXPECT_EQ(Base64DecoderFinal(&decoder, out.data() + got), 0u);
            out.resize(got);
            EXPECT_EQ(out, whole) << a << "," << b;
            // The streaming error total must match the one-shot count, here the single line feed.
            EXPECT_EQ(Base64DecoderErrors(&decoder), wholeErrors);
        }
    }
}

TEST(Base64, DecoderFinalFlushesAnIncompleteGroup) {
    struct Case {
        const char* text;
        const char* flushed;
    } cases[] = {{"Zm9", "fo"}, {"Zg", "f"}, {"Zg=", "f"}, {"Y", "`"}, {"", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Base64Decoder decoder;
        Base64DecoderInit(&decoder);
        BYTE out[8] = {};
        EXPECT_EQ(Base64DecoderUpdate(&decoder, c.text, strlen(c.text), out), 0u);
        const size_t n = Base64DecoderFinal(&decoder, out);
        EXPECT_EQ(std::string(out, out + n), c.flushed);
        // A flush of a nonempty partial group counts one error; the empty text counts none.
        EXPECT_EQ(Base64DecoderErrors(&decoder), n ? 1u : 0u);
        // The decoder is ready for the next text.
        EXPECT_EQ(Base64DecoderUpdate(&decoder, "Zm9v", 4, out), 3u);
        EXPECT_EQ(std::string(out, out + 3), "foo");
    }
    // The URL-alphabet update runs on the same Base64Decoder state and Init as the standard one.
    Base64Decoder url;
    Base64DecoderInit(&url);
    BYTE out[8] = {};
    EXPECT_EQ(Base64UrlDecoderUpdate(&url, "-_-_", 4, out), 3u);
    EXPECT_EQ(Base64DecoderErrors(&url), 0u);
}

// ---------------------------------------------------------------------------
// Counted-string Base64
// ---------------------------------------------------------------------------

TEST(Base64CountedString, EncodesAndDecodes) {
    // The explicit length of 18 keeps the embedded NULs. Because 18 is a multiple of 3, the text
    // has 24 characters and no padding.
    const std::string raw("\x00\xff key material \x01\x00", 18);
    CountedString bytes = CountedStringAllocBytes(raw.data(), raw.size());
    CountedString text = nullptr;
    ASSERT_EQ(Base64EncodeCountedString(bytes, &text), S_OK);
    EXPECT_EQ(CountedStringLen(text), 24u);
    // The encoded text is compared as a wide string.
    EXPECT_EQ(std::wstring(text), L"AP8ga2V5IG1hdGVyaWFsIAEA");
    CountedString back = nullptr;
    ASSERT_EQ(Base64DecodeCountedString(text, &back), S_OK);
    EXPECT_EQ(CountedBytes(back), CountedBytes(bytes));
    CountedStringFree(back);
    CountedStringFree(text);
    CountedStringFree(bytes);

    // No bytes: an empty text that still is a string.
    for (CountedString empty : {CountedString{nullptr}, CountedStringAllocBytes(nullptr, 0)}) {
        CountedString t = nullptr;
        ASSERT_EQ(Base64EncodeCountedString(empty, &t), S_OK);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(CountedStringLen(t), 0u);
        EXPECT_EQ(t[0], 0);
        CountedStringFree(t);
        CountedStringFree(empty);
    }
}

TEST(Base64CountedString, RejectsAnyError) {
    // The counted-string decoder is stricter than Base64Decode. It rejects null and empty text,
    // padding alone, any line feed, blank or missing padding that the plain decoder would only
    // count as errors, characters outside ASCII, and URL-alphabet digits.
    const WCHAR* bad[] = {
        nullptr,
        L"",
        L"Zm9v\nYmFy",
        L"Zm9vYg",
        L"Zm9vYmE",
        L"====",
        L"Zm9v YmFy",
        L"Zm9v\u00e9Ymzy",
        L"Zm9v\u0141mFy", // outside ASCII, even where the
                          // low byte is a digit
        L"-_-_",
    };
    for (const WCHAR* text : bad) {
        SCOPED_TRACE(text ? testing::PrintToString(std::wstring(text)) : "null");
        // The sentinel shows that a rejected text leaves the output pointer unchanged.
        CountedString out = reinterpret_cast<CountedString>(0x1);
        EXPECT_EQ(Base64DecodeCountedString(text, &out), E_INVALID_DATA);
        EXPECT_EQ(out, reinterpret_cast<CountedString>(0x1));
    }
}

// ---------------------------------------------------------------------------
// PEM
// ---------------------------------------------------------------------------

class PemFiles : public testing::Test {
protected:
    void SetUp() override {
        // Every test in this fixture shells out to openssl, so all of them skip when it is absent.
        if (!vyntest::HaveProgram("openssl"))
            GTEST_SKIP() << "openssl not installed";
    }

    // A key made by genpkey, a self-signed certificate for it made by req -x509,
    // and both in DER.
    void MakeCertificate(const std::vector<std::string>& keyOptions) {
        certPem_ = dir_.file("cert.pem");
        keyPem_ = dir_.file("key.pem");
        // The key options are appended after the output path, for example -algorithm EC with a
        // curve option.
        std::vector<std::string> genpkey = {"openssl", "genpkey", "-quiet", "-out", keyPem_};
        genpkey.insert(genpkey.end(), keyOptions.begin(), keyOptions.end());
        ASSERT_EQ(vyntest::RunProgram(genpkey).exitCode, 0);
        // A self-signed certificate for the new key with a fixed subject and a short validity.
        ASSERT_EQ(vyntest::RunProgram({"openssl", "req", "-x509", "-key", keyPem_, "-out", certPem_,
                                       "-subj", "/CN=Base64 test", "-days", "2"})
                      .exitCode,
                  0);
        ASSERT_EQ(vyntest::RunProgram({"openssl", "x509", "-in", certPem_, "-outform", "DER",
                                       "-out", dir_.file("cert.der")})
                      .exitCode,
                  0);
        // The key goes to unencrypted PKCS#8 DER. The key test expects the PEM body written by
        // genpkey to decode to exactly these bytes.
        ASSERT_EQ(vyntest::RunProgram({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", keyPem_,
                                       "-outform", "DER", "-out", dir_.file("key.der")})
                      .exitCode,
                  0);
        certDer_ = ToBytes(ReadFile(dir_.file("cert.der")));
        keyDer_ = ToBytes(ReadFile(dir_.file("key.der")));
        // A size floor that catches empty or truncated outputs before any decoding is compared.
        ASSERT_GT(certDer_.size(), 100u);
        ASSERT_GT(keyDer_.size(), 100u);
    }

    // Replaces every occurrence of from. The search resumes just past the inserted text, so a
    // replacement that contains from, such as "\n" to "\r\n", is not expanded again.
    static std::string Replace(std::string text, const std::string& from, const std::string& to) {
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
        return text;
    }

    // The text without its armour lines.
    static std::string Unarmoured(const std::string& pem) {
        // Drops every line that starts with five dashes and ends each kept line with a line feed,
        // including a last line that had none.
        std::istringstream in(pem);
        std::string line, out;
        while (std::getline(in, line))
            if (line.rfind("-----", 0) != 0)
                out += line + "\n";
        return out;
    }

    vyntest::TempDir dir_;
    std::string certPem_, keyPem_;
    Bytes certDer_, keyDer_;
};

TEST_F(PemFiles, DecodesOpensslFiles) {
    const std::vector<std::vector<std::string>> keys = {
        {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"},
        {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"},
    };
    for (const std::vector<std::string>& key : keys) {
        SCOPED_TRACE(key[1]);
        // An ASSERT inside MakeCertificate only returns from the helper, so the test must check
        // for a fatal failure itself before using the files.
        MakeCertificate(key);
        if (HasFatalFailure())
            return;
        const std::string cert = ReadFile(certPem_);
        const std::string keyText = ReadFile(keyPem_);
        // The certificate with a text dump in front (openssl x509 -text).
        const vyntest::ProcessResult dump =
            vyntest::RunProgram({"openssl", "x509", "-in", certPem_, "-text"});
        ASSERT_EQ(dump.exitCode, 0);
        ASSERT_NE(dump.output.find("Certificate:"), std::string::npos);

        struct Case {
            const char* what;
            std::string text;
            // A reference to the fixture's DER bytes, which MakeCertificate has refreshed for this
            // key type before the array is built.
            const Bytes& expected;
        } cases[] = {
            {"certificate", cert, certDer_},
            {"private key", keyText, keyDer_},
            {"CR LF line ends", Replace(cert, "\n", "\r\n"), certDer_},
            {"indented lines", Replace(cert, "\n", "\n \t"), certDer_},
            {"text dump before the armour", dump.output, certDer_},
            {"no armour", Unarmoured(cert), certDer_},
            {"no end line", cert.substr(0, cert.find("-----END")), certDer_},
            {"only the first of two blocks", cert + keyText, certDer_},
            {"lower-case armour", Replace(cert, "BEGIN", "begin"), certDer_},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            uint32_t errors = 99;
            EXPECT_EQ(Decode(PemBase64Decode, c.text, &errors), c.expected);
            EXPECT_EQ(errors, 0u);
        }
        // The plain decoder sees the armour and line ends as errors.
        uint32_t errors = 0;
        // Only the error count matters here; the decoded bytes are discarded.
        Decode(Base64Decode, cert, &errors);
        EXPECT_GT(errors, 0u);
    }
}

TEST(Pem, EdgeCases) {
    // The case with "----" between the armour lines traces the URL alphabet: four dashes are digit
    // 62 four times, 111110 repeated, which regroup as 0xFB 0xEF 0xBE after the 0xFB 0xFF 0xFF
    // from "-___". The trailing "-___" after END is not read. A BEGIN line with nothing after it,
    // and an empty text, give no bytes and no errors.
    struct Case {
        const char* text;
        bool url;
        const char* expected;
        uint32_t errors;
    } cases[] = {
        // A last group of three digits without "=": both bytes counted, one error.
        {"-----BEGIN X-----\nZm9vYmE\n-----END X-----\n", false, "fooba", 1},
        {"-----BEGIN X-----\nZm9vYg\n-----END X-----\n", false, "foob", 1},
        // Lines after the end line are not read.
        {"-----BEGIN X-----\nZm9v\n-----END X-----\nYmFy\n", false, "foo", 0},
        // Without armour a dash line is skipped, not an end.
        {"- note\nZm9v\n--\nYmFy", false, "foobar", 0},
        {"junk before\n-----BEGIN X-----\nZm9v\nYmFy\n-----END X-----", false, "foobar", 0},
        // A dash line without BEGIN before the armour is only text.
        {"-- not armour\n-----BEGIN X-----\nZm9v\n-----END X-----", false, "foo", 0},
        {"\n\n  \nZm9v\n\n", false, "foo", 0},
        {"Zm 9v", false, "foo", 1}, // a blank inside a line
        {"-----BEGIN X-----\n-_-_\n-----END X-----", true, "\xfb\xff\xbf", 0},
        // URL-safe data lines may begin with "-": only five dashes make armour.
        {"-_-_\n-___\n", true, "\xfb\xff\xbf\xfb\xff\xff", 0},
        {"-BEGIN-_\n-___", true, "\xf8\x11\x06\x20\xdf\xbf\xfb\xff\xff", 0},
        {"-----BEGIN X-----\n-___\n----\n-----END X-----\n-___", true, "\xfb\xff\xff\xfb\xef\xbe",
         0},
        // In the standard alphabet any line that begins with "-" ends the data.
        {"-----BEGIN X-----\n-_-_\n-----END X-----", false, "", 0},
        {"-----BEGIN X-----", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t errors = 99;
        // Each case picks the URL or the standard PEM decoder.
        const Bytes got = c.url ? Decode(PemBase64UrlDecode, c.text, &errors)
                                : Decode(PemBase64Decode, c.text, &errors);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.expected);
        EXPECT_EQ(errors, c.errors);
    }
}

// ---------------------------------------------------------------------------
// Hexadecimal text
// ---------------------------------------------------------------------------

TEST(HexText, ParsesPairsOrRejects) {
    // Pairs may carry a "0x" or "0X" prefix and may be run together or split by blanks, line ends
    // or the control char 0x01. A blank inside a pair, an odd digit, a prefix without a pair or a
    // stray "x" rejects the whole text.
    struct Case {
        const char* text;
        HRESULT result;
        Bytes expected;
    } cases[] = {
        {"01abFF", S_OK, {0x01, 0xAB, 0xFF}},
        {"01 ab\tFF", S_OK, {0x01, 0xAB, 0xFF}},
        {"0x01 0xab 0XFF", S_OK, {0x01, 0xAB, 0xFF}},
        {"0x010xab0xff", S_OK, {0x01, 0xAB, 0xFF}},
        {"\r\n01\n\x01"
         "ab FF\n",
         S_OK,
         {0x01, 0xAB, 0xFF}},
        {"00", S_OK, {0x00}},
        {"", S_OK, {}},
        {"  \t\n", S_OK, {}},
        {"1", E_INVALID_DATA, {}},
        {"01 2", E_INVALID_DATA, {}},
        {"0 1", E_INVALID_DATA, {}}, // a blank inside a pair
        {"0x", E_INVALID_DATA, {}},
        {"0x1", E_INVALID_DATA, {}},
        {"0x 01", E_INVALID_DATA, {}},
        {"0g", E_INVALID_DATA, {}},
        {"01x", E_INVALID_DATA, {}},
        {"0xx1", E_INVALID_DATA, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        // Each char is widened as it is, so the W form sees the same code points as the A form.
        const std::wstring wide(text.begin(), text.end());
        Bytes out(8, 0xEE);
        size_t count = 99;
        EXPECT_EQ(HexTextToBytesA(text.data(), text.size(), out.size(), out.data(), &count),
                  c.result);
        if (c.result == S_OK) {
            ASSERT_EQ(count, c.expected.size());
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count)),
                      c.expected);
        }
        Bytes outW(8, 0xEE);
        size_t countW = 99;
        EXPECT_EQ(HexTextToBytesW(wide.data(), wide.size(), outW.size(), outW.data(), &countW),
                  c.result);
        // Both forms must leave identical buffers, including whatever they wrote before a failure.
        EXPECT_EQ(outW, out);
        if (c.result == S_OK) {
            EXPECT_EQ(countW, count);
        }
    }
}

TEST(HexText, WideCharactersBeyondLatinAreNoDigits) {
    // Each has a low byte that is a hexadecimal digit or a blank.
    for (const WCHAR* text : {L"0\u0661", L"\u0130\u0130", L"01\u0141",
                              L"\u0120"
                              L"01"}) {
        BYTE out[4];
        size_t count = 0;
        EXPECT_EQ(HexTextToBytesW(text, wcslen(text), sizeof out, out, &count), E_INVALID_DATA)
            << testing::PrintToString(std::wstring(text));
    }
}

TEST(HexText, ShortBufferCountsEveryByte) {
    BYTE out[2] = {0xEE, 0xEE};
    size_t count = 0;
    // Capacity 1 for two bytes: the call writes the byte that fits, leaves the rest of the buffer
    // alone and still reports the full count.
    EXPECT_EQ(HexTextToBytesA("0102", 4, 1, out, &count), E_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0xEE);
    // A null buffer with zero capacity acts as a size query, returning E_TOO_SMALL together with
    // the needed count.
    EXPECT_EQ(HexTextToBytesA("0102", 4, 0, nullptr, &count), E_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    // The length bounds the text: a digit after it is not read.
    EXPECT_EQ(HexTextToBytesA("0102", 2, 2, out, &count), S_OK);
    EXPECT_EQ(count, 1u);
}

TEST(HexText, HeapAndCountedForms) {
    BYTE* bytes = reinterpret_cast<BYTE*>(0x1);
    size_t count = 99;
    // One leading U+200E mark is skipped. The result array is released with free, so it must come
    // from a malloc-compatible allocator.
    ASSERT_EQ(HexTextToBytes(L"\u200E0a 0B", &bytes, &count), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0x0B);
    free(bytes);

    // Null or blank text succeeds with no array and a count of zero.
    ASSERT_EQ(HexTextToBytes(nullptr, &bytes, &count), S_OK);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(HexTextToBytes(L"  ", &bytes, &count), S_OK);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(count, 0u);

    // Only one mark is skipped; a failure hands out nothing.
    bytes = reinterpret_cast<BYTE*>(0x1);
    count = 99;
    EXPECT_EQ(HexTextToBytes(L"\u200E\u200E0a", &bytes, &count), E_INVALID_DATA);
    EXPECT_EQ(HexTextToBytes(L"0a0", &bytes, &count), E_INVALID_DATA);
    EXPECT_EQ(bytes, reinterpret_cast<BYTE*>(0x1));
    EXPECT_EQ(count, 99u);

    CountedString counted = nullptr;
    // The counted form accepts mixed-case digits but, unlike HexTextToBytes, rejects null, empty
    // and blank text, leaving the output null.
    ASSERT_EQ(HexTextToCountedString(L"DEADbeef", &counted), S_OK);
    EXPECT_EQ(CountedBytes(counted), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    CountedStringFree(counted);
    for (const WCHAR* bad : {static_cast<const WCHAR*>(nullptr), L"", L"  ", L"0", L"zz"}) {
        counted = nullptr;
        EXPECT_EQ(HexTextToCountedString(bad, &counted), E_INVALID_DATA);
        EXPECT_EQ(counted, nullptr);
    }
}

// ---------------------------------------------------------------------------
// Property lists
// ---------------------------------------------------------------------------

struct Item {
    std::wstring name;
    // Separates a name given alone ("b") from one with an empty value ("b="). ToItems takes this
    // from whether the parsed value pointer is null.
    bool hasValue;
    std::wstring value;
    bool operator==(const Item& o) const {
        return name == o.name && hasValue == o.hasValue && value == o.value;
    }
};

// Found by gtest for failure messages, so a mismatch prints as name=value, or just the name when
// there is no value.
void PrintTo(const Item& item, std::ostream* os) {
    *os << testing::PrintToString(item.name);
    if (item.hasValue)
        *os << "=" << testing::PrintToString(item.value);
}

Item V(const wchar_t* name, const wchar_t* value) {
    return Item{name, true, value};
}
Item N(const wchar_t* name) {
    return Item{name, false, L""};
}

// Copies the parsed items into comparable values. A null name is reported as a failure and
// replaced by an empty name.
std::vector<Item> ToItems(PropListItem* const* items, uint32_t count) {
    std::vector<Item> out;
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_NE(items[i]->name, nullptr);
        out.push_back(Item{items[i]->name ? items[i]->name : L"", items[i]->value != nullptr,
                           items[i]->value ? items[i]->value : L""});
    }
    return out;
}

// The output array is seeded with a sentinel. When nothing is parsed, the array must come back
// null. The items are freed here after copying, so callers get plain values.
std::vector<Item> Parse(const WCHAR* text, uint32_t flags = 0, WCHAR open = 0, WCHAR close = 0) {
    PropListItem** items = reinterpret_cast<PropListItem**>(0x1);
    uint32_t count = 99;
    EXPECT_EQ(PropListParse(text, &items, &count, flags, open, close), S_OK);
    if (count == 0) {
        EXPECT_EQ(items, nullptr);
    }
    std::vector<Item> out = ToItems(items, count);
    PropListFreeItems(items, count);
    return out;
}

// Items are split at ";" and each item at its first "=". Blanks at both ends of a name or value
// are trimmed but inner blanks stay. Empty segments are skipped, duplicates are kept in order, and
// an empty name is allowed.
TEST(PropList, Parses) {
    // A backslash takes the next char literally, and a backslash at the very end is dropped. With
    // PROPLIST_LITERAL_BACKSLASH the backslash is kept as text, so ";" splits again.
    struct Case {
        const WCHAR* text;
        // With PROPLIST_QUOTED, a value whose first non-blank char is the open char runs to the
        // first close char; there is no nesting, and an unclosed quote runs to the end. Inside the
        // quotes ";" and backslashes are plain text. A leading blank inside the quotes stays while
        // a trailing one is trimmed. Text after the close char up to ";" becomes an item of its
        // own.
        uint32_t flags;
        // The open char counts only at the start of a value: "x{y" and an escaped "\{" stay
        // literal. With PROPLIST_QUOTE_IS_BLANK, double quotes are trimmed like blanks; without it
        // they are kept.
        WCHAR open, close;
        std::vector<Item> expected;
    } cases[] = {
        {L"a=1;b=2", 0, 0, 0, {V(L"a", L"1"), V(L"b", L"2")}},
        {L"a=1;a=2", 0, 0, 0, {V(L"a", L"1"), V(L"a", L"2")}},
        {L" \t a  =  x y \t;  b  ", 0, 0, 0, {V(L"a", L"x y"), N(L"b")}},
        {L"a b=c d", 0, 0, 0, {V(L"a b", L"c d")}},
        {L"a;;b;", 0, 0, 0, {N(L"a"), N(L"b")}},
        {L"=v", 0, 0, 0, {V(L"", L"v")}},
        {L"a=b=c", 0, 0, 0, {V(L"a", L"b=c")}},
        {L"a=;b= ", 0, 0, 0, {V(L"a", L""), V(L"b", L"")}},
        {L"", 0, 0, 0, {}},
        {L" \t ", 0, 0, 0, {}},
        {L";; ;", 0, 0, 0, {}},
        // Escapes.
        {L"a=x\\;y;b=2", 0, 0, 0, {V(L"a", L"x;y"), V(L"b", L"2")}},
        {L"a\\=b=c\\\\d", 0, 0, 0, {V(L"a=b", L"c\\d")}},
        {L"a=x\\", 0, 0, 0, {V(L"a", L"x")}},
        {L"a=x\\ ;b", 0, 0, 0, {V(L"a", L"x "), N(L"b")}}, // an escaped blank is kept
        {L"a=x\\;y", PROPLIST_LITERAL_BACKSLASH, 0, 0, {V(L"a", L"x\\"), N(L"y")}},
        {L"p=C:\\dir\\f", PROPLIST_LITERAL_BACKSLASH, 0, 0, {V(L"p", L"C:\\dir\\f")}},
        // Quoted values.
        {L"opt={Value=1;Forced=0};next=2",
         PROPLIST_QUOTED,
         L'{',
         L'}',
         {V(L"opt", L"Value=1;Forced=0"), V(L"next", L"2")}},
        {L"opt= { a=1 } ; n", PROPLIST_QUOTED, L'{', L'}', {V(L"opt", L" a=1"), N(L"n")}},
        {L"a=x{y;z}", PROPLIST_QUOTED, L'{', L'}', {V(L"a", L"x{y"), N(L"z}")}},
        {L"{a=1", PROPLIST_QUOTED, L'{', L'}', {V(L"{a", L"1")}},
        {L"a={x;y", PROPLIST_QUOTED, L'{', L'}', {V(L"a", L"x;y")}},
        {L"a={x\\;y}", PROPLIST_QUOTED, L'{', L'}', {V(L"a", L"x\\;y")}},
        {L"a={x}b;c=1", PROPLIST_QUOTED, L'{', L'}', {V(L"a", L"x"), N(L"b"), V(L"c", L"1")}},
        {L"a={x={y}};b=1", PROPLIST_QUOTED, L'{', L'}', {V(L"a", L"x={y"), N(L"}"), V(L"b", L"1")}},
        {L"a=\\{x;y}", PROPLIST_QUOTED, L'{', L'}', {V(L"a", L"{x"), N(L"y}")}},
        {L"a=\"x;y\";b=1", PROPLIST_QUOTED, L'"', L'"', {V(L"a", L"x;y"), V(L"b", L"1")}},
        {L"a={}", PROPLIST_QUOTED, L'{', L'}', {V(L"a", L"")}},
        // Double quotes as blanks.
        {L"\"a\" = \"b c\";\"d\"", PROPLIST_QUOTE_IS_BLANK, 0, 0, {V(L"a", L"b c"), N(L"d")}},
        {L"\"a\"=\"b\"", 0, 0, 0, {V(L"\"a\"", L"\"b\"")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        EXPECT_EQ(Parse(c.text, c.flags, c.open, c.close), c.expected);
    }
}

TEST(PropList, ExpandsEnvironmentInValuesOnly) {
    // The third argument 1 overwrites any value already set.
    setenv("VYN_PROPLIST_DIR", "/srv/data", 1);
    // With PROPLIST_EXPAND_ENV, both $NAME and ${NAME} expand in values, but a name keeps the text
    // as written. Without the flag, values are not expanded. With literal backslashes, a backslash
    // before "$" does not stop expansion.
    EXPECT_EQ(
        Parse(L"p=$VYN_PROPLIST_DIR/x;$VYN_PROPLIST_DIR=${VYN_PROPLIST_DIR}", PROPLIST_EXPAND_ENV),
        (std::vector<Item>{V(L"p", L"/srv/data/x"), V(L"$VYN_PROPLIST_DIR", L"/srv/data")}));
    EXPECT_EQ(Parse(L"p=$VYN_PROPLIST_DIR"), (std::vector<Item>{V(L"p", L"$VYN_PROPLIST_DIR")}));
    EXPECT_EQ(Parse(L"p=\\x\\$VYN_PROPLIST_DIR", PROPLIST_EXPAND_ENV | PROPLIST_LITERAL_BACKSLASH),
              (std::vector<Item>{V(L"p", L"\\x\\/srv/data")}));
    // Removed so that no other test sees the variable.
    unsetenv("VYN_PROPLIST_DIR");
}

TEST(PropList, FindsTheLastMatchIgnoringCase) {
    // Lookups ignore case and take the last match, so "A=2" wins over "a=1". A name given without
    // a value has no value but is still found by name.
    PropList* list = PropListCreate(L"a=1;b;A=2", 0, 0, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(PropListGetValue(list, L"A"), L"2");
    EXPECT_STREQ(PropListGetValue(list, L"a"), L"2");
    EXPECT_EQ(PropListGetValue(list, L"b"), nullptr);
    EXPECT_EQ(PropListHasName(list, L"B"), 1);
    EXPECT_EQ(PropListHasName(list, L"c"), 0);
    EXPECT_EQ(PropListGetValue(list, L"c"), nullptr);
    // A null list, or a null array with no items, yields null or 0 rather than failing.
    EXPECT_EQ(PropListGetValue(nullptr, L"a"), nullptr);
    EXPECT_EQ(PropListHasName(nullptr, L"a"), 0);
    EXPECT_EQ(PropListFindValue(L"a", nullptr, 0), nullptr);
    EXPECT_EQ(PropListFindName(L"a", nullptr, 0), 0);
    PropListItem** items = nullptr;
    uint32_t count = 0;
    PropListGetItems(list, &items, &count);
    EXPECT_EQ(count, 3u);
    // The items are the list's own array, not a copy, so the caller must not free them.
    EXPECT_EQ(items, list->items);
    PropListGetItems(list, nullptr, &count);
    PropListDestroy(list);
    PropListDestroy(nullptr);
}

TEST(PropList, GetBool) {
    // The test expects "Yes", "y", "1" and " 1" (trimmed to "1") to be true. "true", "0", an empty
    // value, a missing value and a missing name all read as 0.
    PropList* list = PropListCreate(L"a=Yes;b=y;c=1;d=true;e=0;f=;g;h= 1", 0, 0, 0);
    ASSERT_NE(list, nullptr);
    const struct {
        const WCHAR* name;
        int expected;
    } cases[] = {{L"a", 1}, {L"b", 1}, {L"c", 1}, {L"d", 0}, {L"e", 0},
                 {L"f", 0}, {L"g", 0}, {L"h", 1}, {L"z", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(PropListGetBool(list, c.name), c.expected) << testing::PrintToString(c.name);
    PropListDestroy(list);
}

// Builds items by hand so that null names and values, which parsing never produces, can be fed to
// the formatter; PropListFreeItem later releases them.
PropListItem* MakeItem(const WCHAR* name, const WCHAR* value) {
    PropListItem* item = static_cast<PropListItem*>(malloc(sizeof(PropListItem)));
    item->name = name ? wcsdup(name) : nullptr;
    item->value = value ? wcsdup(value) : nullptr;
    return item;
}

TEST(PropList, FormatsAndParsesBack) {
    struct Case {
        std::vector<std::pair<const WCHAR*, const WCHAR*>> items;
        const WCHAR* text;
        std::vector<Item> reparsed;
    } cases[] = {
        {{{L"a", L"x;y"}, {L"b", nullptr}}, L"a=x\\;y;b=", {V(L"a", L"x;y"), V(L"b", L"")}},
        {{{L"b", nullptr}, {L"c", L"1"}}, L"b=;c=1", {V(L"b", L""), V(L"c", L"1")}},
        {{{L"n=a\\m;e", L"v\\=;"}}, L"n\\=a\\\\m\\;e=v\\\\\\=\\;", {V(L"n=a\\m;e", L"v\\=;")}},
        {{{L"", L"v"}}, L"=v", {V(L"", L"v")}},
        {{{nullptr, L"v"}, {L"a", L"1"}}, L"v;a=1", {N(L"v"), V(L"a", L"1")}},
        {{{nullptr, nullptr}, {L"a", L"1"}, {nullptr, nullptr}}, L"a=1", {V(L"a", L"1")}},
        {{{nullptr, nullptr}}, L"", {}},
        {{}, L"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        std::vector<PropListItem*> items;
        for (const auto& p : c.items)
            items.push_back(MakeItem(p.first, p.second));
        WCHAR* text = nullptr;
        ASSERT_EQ(PropListFormatItems(items.data(), static_cast<uint32_t>(items.size()), &text),
                  S_OK);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(Parse(text), c.reparsed);
        free(text);
        for (PropListItem* item : items)
            PropListFreeItem(item);
    }
}

TEST(PropList, LongTextsRoundTrip) {
    // Escaping doubles each value to 2000 chars and turns the name's "=\" into four, so the
    // formatted text runs to well over 100000 chars.
    const std::wstring value(1000, L';');
    const std::wstring name = std::wstring(300, L'n') + L"=\\";
    PropList list;
    PropListInit(&list);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(PropListAdd(&list, name.c_str(), value.c_str()), S_OK);
    WCHAR* text = nullptr;
    ASSERT_EQ(PropListFormat(&list, &text), S_OK);
    const std::vector<Item> back = Parse(text);
    ASSERT_EQ(back.size(), 50u);
    for (const Item& item : back)
        EXPECT_EQ(item, V(name.c_str(), value.c_str()));
    free(text);
    // Clearing frees every item and returns the list to the empty state Init set up.
    PropListClear(&list);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0u);
}

TEST(PropList, RecordBuilding) {
    PropList list;
    PropListInit(&list);
    WCHAR* text = reinterpret_cast<WCHAR*>(0x1);
    // An empty list does not format: both forms return E_NOT_INITIALIZED, and the text pointer
    // keeps its sentinel.
    EXPECT_EQ(PropListFormat(&list, &text), E_NOT_INITIALIZED);
    CountedString counted = nullptr;
    EXPECT_EQ(PropListFormatCountedString(&list, &counted), E_NOT_INITIALIZED);
    EXPECT_EQ(text, reinterpret_cast<WCHAR*>(0x1));

    // Add needs both a name and a value, although items elsewhere may hold a null value; a
    // rejected call adds nothing.
    EXPECT_EQ(PropListAdd(&list, L"a", nullptr), E_INVALIDARG);
    EXPECT_EQ(PropListAdd(&list, nullptr, L"v"), E_INVALIDARG);
    EXPECT_EQ(list.count, 0u);
    ASSERT_EQ(PropListAdd(&list, L"name", L"x=y"), S_OK);
    ASSERT_EQ(PropListAddInt(&list, L"n", -42), S_OK);
    ASSERT_EQ(PropListAddInt(&list, L"min", INT64_MIN), S_OK);
    const BYTE bytes[] = {0x01, 0xAB, 0xFF, 0x00};
    ASSERT_EQ(PropListAddHex(&list, L"key", bytes, sizeof bytes), S_OK);
    EXPECT_EQ(list.count, 4u);

    ASSERT_EQ(PropListFormat(&list, &text), S_OK);
    // Integers are written in signed decimal, INT64_MIN included, and bytes as upper-case pairs
    // with no separators, keeping the trailing 00.
    EXPECT_STREQ(text, L"name=x\\=y;n=-42;min=-9223372036854775808;key=01ABFF00");
    ASSERT_EQ(PropListFormatCountedString(&list, &counted), S_OK);
    EXPECT_STREQ(counted, text);
    EXPECT_EQ(CountedStringLen(counted), wcslen(text));
    CountedStringFree(counted);
    free(text);

    // The hex value reads back through a handle.
    PropListHandle handle;
    PropListHandleInit(&handle);
    ASSERT_EQ(PropListFormat(&list, &text), S_OK);
    ASSERT_EQ(PropListHandleParse(&handle, text, 0, 0, 0), S_OK);
    free(text);
    counted = nullptr;
    // The handle looks names up without regard to case, and the hex value decodes back to all four
    // bytes.
    ASSERT_EQ(PropListHandleGetHex(&handle, L"KEY", &counted), S_OK);
    EXPECT_EQ(CountedBytes(counted), Bytes(bytes, bytes + sizeof bytes));
    CountedStringFree(counted);
    PropListHandleFree(&handle);
    // Freeing also nulls the handle.
    EXPECT_EQ(handle, nullptr);
    PropListClear(&list);
}

TEST(PropList, DupAndCopyAreDeep) {
    PropList* list = PropListCreate(L"a=1;b", 0, 0, 0);
    ASSERT_NE(list, nullptr);
    PropList* copy = nullptr;
    ASSERT_EQ(PropListDup(list, &copy), S_OK);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->count, 2u);
    EXPECT_NE(copy->items[0], list->items[0]);
    EXPECT_NE(copy->items[0]->name, list->items[0]->name);
    // Changes the original only, so the copy shows that its strings are separate; the later item
    // copy sees the "9".
    list->items[0]->value[0] = L'9';
    EXPECT_STREQ(PropListGetValue(copy, L"a"), L"1");
    EXPECT_EQ(ToItems(copy->items, copy->count), (std::vector<Item>{V(L"a", L"1"), N(L"b")}));
    PropListDestroy(copy);

    PropListItem** items = PropListCopyItems(list->items, list->count);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(ToItems(items, 2), (std::vector<Item>{V(L"a", L"9"), N(L"b")}));
    PropListFreeItems(items, 2);
    // A zero count or a null array gives null rather than an empty array.
    EXPECT_EQ(PropListCopyItems(list->items, 0), nullptr);
    EXPECT_EQ(PropListCopyItems(nullptr, 3), nullptr);
    PropListDestroy(list);

    copy = reinterpret_cast<PropList*>(0x1);
    // Duplicating a null list succeeds and yields null, while an empty list duplicates to a
    // non-null list with no items.
    ASSERT_EQ(PropListDup(nullptr, &copy), S_OK);
    EXPECT_EQ(copy, nullptr);
    PropList* empty = PropListCreate(L"", 0, 0, 0);
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(PropListDup(empty, &copy), S_OK);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->count, 0u);
    PropListDestroy(copy);
    PropListDestroy(empty);
}

TEST(PropList, Handle) {
    PropListHandle handle;
    PropListHandleInit(&handle);
    // An initialized handle is null, and every query on it finds nothing.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(PropListHandleHasName(&handle, L"a"), 0);
    EXPECT_EQ(PropListHandleGetValue(&handle, L"a"), nullptr);
    CountedString counted = nullptr;
    EXPECT_EQ(PropListHandleGetHex(&handle, L"a", &counted), E_NOTFOUND);

    // The hex value may contain blanks between pairs. An empty value, a bad digit, an odd digit
    // count or a name with no value all give E_INVALID_DATA, and a missing name gives E_NOTFOUND.
    // Each failure leaves the output null.
    ASSERT_EQ(PropListHandleParse(&handle, L"k=0A 0B;e=;bad=0G;odd=abc;n", 0, 0, 0), S_OK);
    EXPECT_EQ(PropListHandleHasName(&handle, L"N"), 1);
    EXPECT_STREQ(PropListHandleGetValue(&handle, L"k"), L"0A 0B");
    ASSERT_EQ(PropListHandleGetHex(&handle, L"k", &counted), S_OK);
    EXPECT_EQ(CountedBytes(counted), (Bytes{0x0A, 0x0B}));
    CountedStringFree(counted);
    const struct {
        const WCHAR* name;
        HRESULT result;
    } cases[] = {{L"missing", E_NOTFOUND},
                 {L"e", E_INVALID_DATA},
                 {L"bad", E_INVALID_DATA},
                 {L"odd", E_INVALID_DATA},
                 {L"n", E_INVALID_DATA}};
    for (const auto& c : cases) {
        counted = nullptr;
        EXPECT_EQ(PropListHandleGetHex(&handle, c.name, &counted), c.result)
            << testing::PrintToString(c.name);
        EXPECT_EQ(counted, nullptr);
    }

    // A new parse replaces the list; a failed one leaves no list.
    ASSERT_EQ(PropListHandleParse(&handle, L"x=1", 0, 0, 0), S_OK);
    EXPECT_EQ(PropListHandleHasName(&handle, L"k"), 0);
    // A null text fails and leaves the handle null, even though it held a list before.
    EXPECT_EQ(PropListHandleParse(&handle, nullptr, 0, 0, 0), E_INVALID_DATA);
    EXPECT_EQ(handle, nullptr);
    PropListHandleFree(&handle);
}

TEST(PropList, MisuseIsReported) {
    // Counts the library's failed usage checks, so each misuse below must raise the count by
    // exactly one.
    CheckCounter checks;
    PropListItem** items = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(PropListParse(nullptr, &items, &count, 0, 0, 0), E_INVALIDARG);
    EXPECT_EQ(checks.count(), 1);
    // Quoting announced without its characters.
    ASSERT_EQ(PropListParse(L"a=1", &items, &count, PROPLIST_QUOTED, 0, 0), S_OK);
    EXPECT_EQ(checks.count(), 2);
    PropListFreeItems(items, count);
    // Using the separator as the quote char is reported as well, although the parse succeeds.
    ASSERT_EQ(PropListParse(L"a=1", &items, &count, 0, L';', L';'), S_OK);
    EXPECT_EQ(checks.count(), 3);
    PropListFreeItems(items, count);
    EXPECT_EQ(PropListCreate(nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(checks.count(), 4);
    size_t n = 0;
    // A null buffer with nonzero capacity is an argument error, unlike the zero-capacity size
    // query that returns E_TOO_SMALL.
    EXPECT_EQ(HexTextToBytesA("01", 2, 1, nullptr, &n), E_INVALIDARG);
    EXPECT_EQ(checks.count(), 5);
}

TEST(WideStringArraySort, ExactCharacterOrder) {
    // The order follows raw code units: "" first, capitals 0x41 and 0x42 before "a" (0x61), and
    // U+00E4 after "b" (0x62), with no locale folding.
    std::vector<std::wstring> texts = {L"b", L"\u00e4", L"B", L"a", L"A", L"ab", L""};
    std::vector<WCHAR*> strings;
    // The pointers aim into the strings of texts, which are never resized, so they stay valid
    // while the pointer array is sorted in place.
    for (std::wstring& t : texts)
        strings.push_back(&t[0]);
    WideStringArraySort(strings.data(), static_cast<uint32_t>(strings.size()));
    std::vector<std::wstring> sorted(strings.begin(), strings.end());
    EXPECT_EQ(sorted, (std::vector<std::wstring>{L"", L"A", L"B", L"a", L"ab", L"b", L"\u00e4"}));
    // An empty null array must be accepted.
    WideStringArraySort(nullptr, 0);
}

} // namespace
