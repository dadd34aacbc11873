// XML document layer: XPath selections and DTD verdicts against xmllint, text
// escaping and conversions, node ownership (leaks and double frees show under
// the sanitizer build), saving, and parsing of hostile input.
#include "config/xml.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/strings.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {
using vyntest::ReadFile;

// Converts UTF-8 to wide text with Utf8ToWide and frees the buffer. A null result becomes an empty
// string, and a failed conversion is recorded without stopping the test.
std::wstring W(const std::string& narrow) {
    WCHAR* wide = nullptr;
    EXPECT_EQ(Utf8ToWide(narrow.c_str(), &wide, nullptr), S_OK);
    std::wstring result = wide ? wide : L"";
    free(wide);
    return result;
}

// The reverse of W: wide text to UTF-8, with the same null and failure handling.
std::string N(const WCHAR* wide) {
    char* utf8 = nullptr;
    EXPECT_EQ(WideToUtf8(wide, &utf8, nullptr), S_OK);
    std::string result = utf8 ? utf8 : "";
    free(utf8);
    return result;
}

// A document object released at scope end.
struct Doc {
    // A document created per scope. doc stays null if creation failed, so the destructor checks
    // before Release.
    iVQXmlDoc* doc = nullptr;
    Doc() { EXPECT_EQ(CreateXmlDoc(&doc), S_OK); }
    ~Doc() {
        if (doc)
            doc->Release();
    }
    // The text is copied into a counted string with an explicit byte length, passed to LoadXml,
    // and freed right after the call.
    HRESULT LoadText(const std::string& text) {
        CountedString data = CountedStringAllocBytes(text.data(), text.size());
        HRESULT hr = doc->LoadXml(data);
        CountedStringFree(data);
        return hr;
    }
    // GetXml returns a counted string; the copy uses its byte length rather than stopping at a
    // NUL.
    std::string Xml() {
        CountedString xml = nullptr;
        EXPECT_EQ(doc->GetXml(&xml), S_OK);
        std::string result(reinterpret_cast<const char*>(xml), CountedStringByteLen(xml));
        CountedStringFree(xml);
        return result;
    }
    // The returned node is a new reference the caller must Release.
    iVQXmlNode* Root() {
        iVQXmlNode* root = nullptr;
        EXPECT_EQ(doc->GetRootElement(&root), S_OK);
        return root;
    }
};

std::string Attribute(iVQXmlNode* node, const WCHAR* name) {
    WCHAR* value = nullptr;
    if (node->GetAttribute(name, &value) != S_OK)
        return "<none>";
    std::string result = N(value);
    free(value);
    return result;
}

// A null text result reads as empty.
std::string Text(iVQXmlNode* node) {
    WCHAR* text = nullptr;
    EXPECT_EQ(node->GetText(&text), S_OK);
    std::string result = text ? N(text) : "";
    free(text);
    return result;
}

// Runs xmllint with the given arguments and optionally reports its exit code. Only one trailing
// line feed is removed, so output can be compared with expected text directly.
std::string Xmllint(const std::vector<std::string>& arguments, int* exitCode = nullptr) {
    std::vector<std::string> argv{"xmllint"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    vyntest::ProcessResult result = vyntest::RunProgram(argv);
    if (exitCode)
        *exitCode = result.exitCode;
    // xmllint ends a result it prints with a line feed.
    std::string output = result.output;
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// Expands to a bare if statement and is used as the first statement of a test. It skips the test
// when xmllint cannot be found.
#define NEED_XMLLINT()                                                                             \
    if (!vyntest::HaveProgram("xmllint"))                                                          \
    GTEST_SKIP() << "xmllint (Debian package libxml2-utils) is not installed"

// Every element carries an id, so matches from both sides are compared by id. k3 is nested inside
// k2. k2's name holds an apostrophe for quoting. Key with a capital K is a different element name
// for XPath.
const char kTree[] = R"(<?xml version="1.0"?>
<root id="root">
  <key id="k1" name="Software"><value id="v1" name="a">1</value><value id="v2" name="b">2</value></key>
  <key id="k2" name="it's"><key id="k3" name="inner"><value id="v3" name="a">3</value></key></key>
  <Key id="k4" name="Software"/>
  <other id="o1"/>
</root>
)";

// Selections in the order the layer hands them out (last match first),
// compared with the matches xmllint lists in document order.
TEST(XmlSelect, NodeSetsMatchXmllintInReverseDocumentOrder) {
    NEED_XMLLINT();
    vyntest::TempDir dir;
    const std::string file = dir.write("tree.xml", kTree);
    Doc doc;
    ASSERT_EQ(doc.doc->LoadFile(W(file).c_str()), S_OK);
    const char* expressions[] = {
        "//key",
        "//value[@name='a']",
        "/root/key[@name='Software']",
        "//key[@name=\"it's\"]/key",
        "//*[@id]",
        "/root/*",
        "//value[. > 1]",
        "//key[value]",
        "//nothing",
        "//key[@name='Software'][2]",
    };
    for (const char* expression : expressions) {
        SCOPED_TRACE(expression);
        // xmllint gives the match count. The id of the i-th match in document order is then
        // fetched with one call per position, starting at 1.
        const std::string count =
            Xmllint({"--xpath", std::string("count(") + expression + ")", file});
        const int expected = atoi(count.c_str());
        std::vector<std::string> ids;
        for (int i = 1; i <= expected; ++i)
            ids.push_back(
                Xmllint({"--xpath",
                         "string((" + std::string(expression) + ")[" + std::to_string(i) + "]/@id)",
                         file}));
        // Sentinel outputs show that a selection with no match leaves both outputs untouched.
        iVQXmlNode** nodes = reinterpret_cast<iVQXmlNode**>(0x1);
        uint32_t got = 12345;
        HRESULT hr = doc.doc->SelectNodes(W(expression).c_str(), &nodes, &got);
        if (expected == 0) {
            EXPECT_EQ(hr, E_NOTFOUND);
            EXPECT_EQ(nodes, reinterpret_cast<iVQXmlNode**>(0x1));
            EXPECT_EQ(got, 12345u);
            // With no match, SelectSingleNode also answers E_NOTFOUND, and a null output is
            // accepted.
            EXPECT_EQ(doc.doc->SelectSingleNode(W(expression).c_str(), nullptr), E_NOTFOUND);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        ASSERT_EQ(got, static_cast<uint32_t>(expected));
        for (uint32_t i = 0; i < got; ++i) {
            // The layer hands matches out last first, so nodes[i] pairs with ids[expected-1-i].
            // For //key, xmllint lists k1, k2, k3 and the layer gives k3, k2, k1.
            EXPECT_EQ(Attribute(nodes[i], L"id"), ids[expected - 1 - i]);
            nodes[i]->Release();
        }
        // Each node is released on its own; the array itself is then freed with free.
        free(nodes);
        iVQXmlNode* first = nullptr;
        ASSERT_EQ(doc.doc->SelectSingleNode(W(expression).c_str(), &first), S_OK);
        // SelectSingleNode gives the first match in document order, ids[0], not the first entry of
        // SelectNodes.
        EXPECT_EQ(Attribute(first, L"id"), ids[0]);
        first->Release();
        // With both outputs null, the call only reports whether anything matches.
        EXPECT_EQ(doc.doc->SelectNodes(W(expression).c_str(), nullptr, nullptr), S_OK);
    }
}

TEST(XmlSelect, NonNodeResultsAndBadExpressions) {
    Doc doc;
    ASSERT_EQ(doc.LoadText(kTree), S_OK);
    uint32_t count = 0;
    // Expressions giving a number or a string, not nodes, answer E_NOTFOUND. A syntax error
    // answers E_FAIL.
    EXPECT_EQ(doc.doc->SelectNodes(L"count(//key)", nullptr, &count), E_NOTFOUND);
    EXPECT_EQ(doc.doc->SelectNodes(L"string(/root/@id)", nullptr, &count), E_NOTFOUND);
    EXPECT_EQ(doc.doc->SelectNodes(L"//key[", nullptr, &count), E_FAIL);
    EXPECT_EQ(doc.doc->SelectNodes(L"//key", nullptr, &count), S_OK);
    // Three matches: k1, k2 and the nested k3. The capital-K Key is not counted.
    EXPECT_EQ(count, 3u);
}

TEST(XmlSelect, RemoveNodesFreesNestedSelections) {
    Doc doc;
    ASSERT_EQ(doc.LoadText(kTree), S_OK);
    // k2 holds k3: both are selected and freed without touching a freed node.
    EXPECT_EQ(doc.doc->RemoveNodes(L"//key"), S_OK);
    EXPECT_EQ(doc.doc->SelectNodes(L"//key", nullptr, nullptr), E_NOTFOUND);
    EXPECT_EQ(doc.doc->SelectNodes(L"//value", nullptr, nullptr), E_NOTFOUND);
    EXPECT_EQ(doc.doc->SelectNodes(L"//Key", nullptr, nullptr), S_OK);
    // A second removal finds nothing and reports E_NOTFOUND.
    EXPECT_EQ(doc.doc->RemoveNodes(L"//key"), E_NOTFOUND);
}

// The string a literal stands for, as xmllint's XPath engine reads it.
TEST(XmlXPathLiteral, LiteralsEvaluateToTheirTextInXmllint) {
    // XPath literals cannot hold both quote kinds, so text holding an apostrophe is built with
    // concat from pieces quoted the other way. xmllint then checks that each literal evaluates
    // back to its text.
    NEED_XMLLINT();
    vyntest::TempDir dir;
    const std::string file = dir.write("one.xml", "<r/>");
    struct Case {
        const char* text;
        const char* literal; // nullptr: not fixed here
    } cases[] = {
        {"plain", "'plain'"},
        {"", "''"},
        {"it's", "concat('it', \"'\",'s')"},
        {"say \"hi\"", "concat('say ', '\"','hi', '\"')"},
        {"\"a", "concat('\"','a')"},
        {"'", "concat(\"'\",'')"},
        {"\"", "concat('\"','')"},
        {"a'b\"c''d", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WCHAR* literal = nullptr;
        ASSERT_EQ(XPathStringLiteral(W(c.text).c_str(), &literal), S_OK);
        const std::string text = N(literal);
        free(literal);
        if (c.literal) {
            EXPECT_EQ(text, c.literal);
        }
        // Empty text is checked only against its fixed literal, without the xmllint round trip.
        if (*c.text) {
            EXPECT_EQ(Xmllint({"--xpath", "string(" + text + ")", file}), c.text);
        }
    }
}

// Verdicts of the same DTD, given to xmllint as a .dtd file and to the layer
// as the internal subset of a carrier document.
TEST(XmlValidate, VerdictsMatchXmllint) {
    // The same DTD text goes to xmllint as an external file and to the layer as the internal
    // subset of the carrier. So both judge each document against identical rules.
    NEED_XMLLINT();
    vyntest::TempDir dir;
    const std::string dtd = "<!ELEMENT store (cert*)>\n"
                            "<!ELEMENT cert (#PCDATA)>\n"
                            "<!ATTLIST cert id CDATA #REQUIRED kind (user|ca) \"user\">\n";
    const std::string dtdFile = dir.write("store.dtd", dtd);
    const std::string carrier =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE store [\n" + dtd + "]>\n<store/>\n";
    const std::string carrierFile = dir.write("carrier.xml", carrier);
    const char* documents[] = {
        "<store/>",
        "<store><cert id=\"1\">x</cert><cert id=\"2\" kind=\"ca\"/></store>",
        "<store><cert>no id</cert></store>",
        "<store><cert id=\"1\" kind=\"root\"/></store>",
        "<store><other/></store>",
        "<cert id=\"1\"/>",
        "<store>text</store>",
    };
    int index = 0;
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        const std::string file = dir.write("doc" + std::to_string(index++) + ".xml", text);
        int exitCode = -1;
        Xmllint({"--noout", "--dtdvalid", dtdFile, file}, &exitCode);
        // The expected verdict comes from xmllint's exit code: 0 means valid.
        const uint32_t expected = exitCode == 0 ? 1 : 0;
        Doc doc;
        ASSERT_EQ(doc.doc->LoadFile(W(file).c_str()), S_OK);
        // 7 is neither verdict, so the test sees that validation overwrote it with 0 or 1.
        uint32_t valid = 7;
        // The document loaded from file is validated against the carrier's DTD. The same check
        // then runs from the carrier held in memory.
        ASSERT_EQ(doc.doc->LoadFileValidated(W(carrierFile).c_str(), &valid), S_OK);
        EXPECT_EQ(valid, expected);
        valid = 7;
        ASSERT_EQ(doc.doc->LoadXmlValidated(carrier.data(), carrier.size(), &valid), S_OK);
        EXPECT_EQ(valid, expected);
    }
}

TEST(XmlValidate, CarrierWithoutDtdOrUnreadableFails) {
    vyntest::TempDir dir;
    Doc doc;
    uint32_t valid = 7;
    // Before any document is loaded, validation answers E_NOT_INITIALIZED.
    EXPECT_EQ(doc.doc->LoadFileValidated(W(dir.write("c.xml", "<store/>")).c_str(), &valid),
              E_NOT_INITIALIZED);
    ASSERT_EQ(doc.LoadText("<store/>"), S_OK);
    // With a document loaded, a carrier without a DOCTYPE, a missing carrier file and an
    // unparsable two-byte carrier each give E_FAIL. valid keeps 7 through all of them.
    EXPECT_EQ(doc.doc->LoadFileValidated(W(dir.file("c.xml")).c_str(), &valid), E_FAIL);
    EXPECT_EQ(doc.doc->LoadFileValidated(W(dir.file("missing.xml")).c_str(), &valid), E_FAIL);
    EXPECT_EQ(doc.doc->LoadXmlValidated("<a", 2, &valid), E_FAIL);
    EXPECT_EQ(valid, 7u);
}

TEST(XmlLoad, FailedLoadsLeaveNoDocument) {
    Doc doc;
    ASSERT_EQ(doc.LoadText("<r/>"), S_OK);
    // A failed load discards the document loaded before it. Later calls then answer
    // E_NOT_INITIALIZED, as after an unclosed element or a missing file.
    EXPECT_EQ(doc.LoadText(""), E_FAIL);
    CountedString xml = nullptr;
    EXPECT_EQ(doc.doc->GetXml(&xml), E_NOT_INITIALIZED);
    ASSERT_EQ(doc.LoadText("<r/>"), S_OK);
    EXPECT_EQ(doc.LoadText("<r><unclosed></r>"), E_FAIL);
    EXPECT_EQ(doc.doc->SelectNodes(L"/r", nullptr, nullptr), E_NOT_INITIALIZED);
    EXPECT_EQ(doc.doc->LoadFile(L"/nonexistent/dir/file.xml"), E_FAIL);
    iVQXmlNode* root = nullptr;
    EXPECT_EQ(doc.doc->GetRootElement(&root), E_NOT_INITIALIZED);
}

// Outside files must not pull in other files, the network or a named DTD.
TEST(XmlLoad, ExternalEntitiesAndDtdsAreNotLoaded) {
    vyntest::TempDir dir;
    const std::string secret = dir.write("secret.txt", "TOPSECRET");
    // evil.dtd declares the entity leak, and the internal subset declares x as a file entity
    // naming secret.txt. The test requires that neither replacement text appears anywhere.
    dir.write("evil.dtd", "<!ENTITY leak \"FROMDTD\">");
    const std::string text = "<?xml version=\"1.0\"?>\n"
                             "<!DOCTYPE r SYSTEM \"evil.dtd\" [\n"
                             "<!ENTITY x SYSTEM \"file://" +
                             secret +
                             "\">\n]>\n"
                             "<r><a>&x;</a><b>&leak;</b></r>\n";
    const std::string file = dir.write("hostile.xml", text);
    // Both loading paths are tried. In the LoadFile pass, evil.dtd lies beside the loaded file, so
    // its relative name could be resolved there.
    for (int fromFile = 0; fromFile < 2; ++fromFile) {
        Doc doc;
        if (fromFile) {
            ASSERT_EQ(doc.doc->LoadFile(W(file).c_str()), S_OK);
        } else {
            ASSERT_EQ(doc.LoadText(text), S_OK);
        }
        iVQXmlNode* root = doc.Root();
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(Text(root).find("TOPSECRET"), std::string::npos);
        EXPECT_EQ(Text(root).find("FROMDTD"), std::string::npos);
        root->Release();
        // The serialized document must not carry the secret either, not just the element text.
        EXPECT_EQ(doc.Xml().find("TOPSECRET"), std::string::npos);
    }
}

TEST(XmlText, EscapedTextRoundTripsAndSavesCarriageReturnAsReference) {
    NEED_XMLLINT();
    vyntest::TempDir dir;
    Doc doc;
    ASSERT_EQ(doc.doc->NewDocument(), S_OK);
    iVQXmlNode* root = nullptr;
    ASSERT_EQ(CreateXmlElement(L"r", &root), S_OK);
    ASSERT_EQ(doc.doc->SetRootElement(root), S_OK);
    // The text mixes markup characters, a CR LF pair, text that looks like an entity, and
    // non-ASCII letters. Reading it back unchanged shows SetText stores it as literal text.
    const std::wstring text = L"a<b & \"c\" 'd'\r\ne> &amp; \u00e9\u20ac";
    ASSERT_EQ(root->SetText(text.c_str()), S_OK);
    WCHAR* back = nullptr;
    ASSERT_EQ(root->GetText(&back), S_OK);
    EXPECT_EQ(std::wstring(back), text);
    free(back);
    root->Release();
    const std::string file = dir.file("out.xml");
    ASSERT_EQ(doc.doc->SaveFile(W(file).c_str()), S_OK);
    const std::string saved = ReadFile(file);
    // The CR must be saved as a character reference, in decimal or hex form, because a raw CR in
    // XML text is turned into a line feed when the file is parsed again.
    EXPECT_TRUE(saved.find("&#13;") != std::string::npos ||
                saved.find("&#xD;") != std::string::npos)
        << saved;
    // xmllint must read back exactly the original text in UTF-8, which holds only if the CR and
    // every escaped character survived saving.
    EXPECT_EQ(Xmllint({"--xpath", "string(/r)", file}), N(text.c_str()));
}

TEST(XmlText, EscapeTable) {
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"", L""},
        {L"plain 'text'", L"plain 'text'"},
        {L"<>&\"\r", L"&lt;&gt;&amp;&quot;&#13;"},
        {L"&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&", nullptr},
    };
    for (const Case& c : cases) {
        WCHAR* out = nullptr;
        ASSERT_EQ(XmlEscapeText(c.in, &out), S_OK);
        if (c.out) {
            EXPECT_EQ(std::wstring(out), c.out);
        } else {
            std::wstring expected;
            for (size_t i = 0; i < wcslen(c.in); ++i)
                expected += L"&amp;";
            EXPECT_EQ(std::wstring(out), expected);
        }
        free(out);
    }
}

TEST(XmlText, NumbersAndBlobs) {
    Doc doc;
    ASSERT_EQ(doc.LoadText("<r><n/></r>"), S_OK);
    iVQXmlNode* root = doc.Root();
    iVQXmlNode* n = nullptr;
    ASSERT_EQ(root->GetChild(L"n", &n), S_OK);
    // Signed text keeps its minus sign, and UINT64_MAX is written in full decimal with 20 digits.
    ASSERT_EQ(n->SetTextInt(-1), S_OK);
    EXPECT_EQ(Text(n), "-1");
    int32_t i = 0;
    ASSERT_EQ(n->GetTextInt(&i), S_OK);
    EXPECT_EQ(i, -1);
    ASSERT_EQ(n->SetTextUInt(UINT64_MAX), S_OK);
    EXPECT_EQ(Text(n), "18446744073709551615");
    uint64_t u = 0;
    ASSERT_EQ(n->GetTextUInt(&u), S_OK);
    EXPECT_EQ(u, UINT64_MAX);

    const unsigned char bytes[] = {0x00, 0xFF, 0x10, 0x3E, 0x3F};
    CountedString blob = CountedStringAllocBytes(bytes, sizeof bytes);
    // The blob is stored as base64. Five bytes give 8 characters, the last one padding. Reading it
    // back restores the same five bytes.
    ASSERT_EQ(n->SetTextBlob(blob), S_OK);
    CountedStringFree(blob);
    EXPECT_EQ(Text(n), "AP8QPj8=");
    CountedString back = nullptr;
    ASSERT_EQ(n->GetTextBlob(&back), S_OK);
    ASSERT_EQ(CountedStringByteLen(back), sizeof bytes);
    EXPECT_EQ(memcmp(back, bytes, sizeof bytes), 0);
    CountedStringFree(back);
    ASSERT_EQ(n->SetText(L"not base64!"), S_OK);
    // Text that is not base64 makes GetTextBlob fail with E_INVALID_DATA.
    EXPECT_EQ(n->GetTextBlob(&back), E_INVALID_DATA);
    n->Release();

    struct Hex {
        uint64_t value;
        bool wide;
        const char* text;
    } hexes[] = {{0, false, "0x0"},
                 {0xFFFFFFFFu, false, "0xffffffff"},
                 {0xABCu, false, "0xabc"},
                 {UINT64_MAX, true, "0xffffffffffffffff"},
                 {0x100000000ull, true, "0x100000000"}};
    for (const Hex& h : hexes) {
        iVQXmlNode* child = nullptr;
        if (h.wide) {
            ASSERT_EQ(root->AddChildHex64(L"h", h.value, &child), S_OK);
        } else {
            ASSERT_EQ(root->AddChildHex(L"h", static_cast<uint32_t>(h.value), &child), S_OK);
        }
        EXPECT_EQ(Text(child), h.text);
        child->Release();
    }
    // A null output node is accepted; the child is still added.
    ASSERT_EQ(root->AddChildInt(L"i", -42, nullptr), S_OK);
    EXPECT_NE(doc.Xml().find("<i>-42</i>"), std::string::npos);
    root->Release();
}

TEST(XmlNode, AddChildRefusesControlCharactersButSetTextTakesThem) {
    Doc doc;
    ASSERT_EQ(doc.LoadText("<r/>"), S_OK);
    iVQXmlNode* root = doc.Root();
    iVQXmlNode* child = reinterpret_cast<iVQXmlNode*>(0x1);
    // A line feed in AddChild text is refused with E_INVALIDARG. The output stays at its sentinel
    // and no child is added.
    EXPECT_EQ(root->AddChild(L"c", L"line\nfeed", &child), E_INVALIDARG);
    EXPECT_EQ(child, reinterpret_cast<iVQXmlNode*>(0x1));
    EXPECT_EQ(root->GetChild(L"c", nullptr), E_NOTFOUND);
    // Markup characters are accepted and read back literally. SetText then takes the line feed
    // that AddChild refused.
    ASSERT_EQ(root->AddChild(L"c", L"a <raw> & text", &child), S_OK);
    EXPECT_EQ(Text(child), "a <raw> & text");
    ASSERT_EQ(child->SetText(L"line\nfeed"), S_OK);
    EXPECT_EQ(Text(child), "line\nfeed");
    child->Release();
    root->Release();
}

TEST(XmlNode, SetAttributeReplacesAndMovesLast) {
    Doc doc;
    ASSERT_EQ(doc.LoadText("<r a=\"1\" b=\"2\"/>"), S_OK);
    iVQXmlNode* root = doc.Root();
    // The new value replaces a, and serialization shows a moved after b with & and quotes escaped.
    // GetAttribute with a null output only tests presence.
    ASSERT_EQ(root->SetAttribute(L"a", L"3 & \"q\""), S_OK);
    EXPECT_EQ(Attribute(root, L"a"), "3 & \"q\"");
    EXPECT_EQ(root->GetAttribute(L"b", nullptr), S_OK);
    EXPECT_EQ(root->GetAttribute(L"c", nullptr), E_NOTFOUND);
    EXPECT_NE(doc.Xml().find("<r b=\"2\" a=\"3 &amp; &quot;q&quot;\"/>"), std::string::npos);
    root->Release();
}

TEST(XmlNode, ChildrenMatchNamesIgnoringCase) {
    Doc doc;
    ASSERT_EQ(doc.LoadText("<r><Key n=\"1\"/><other/><KEY n=\"2\"/>text<key n=\"3\"/></r>"), S_OK);
    iVQXmlNode* root = doc.Root();
    iVQXmlNode** children = nullptr;
    uint32_t count = 0;
    // Names match ignoring case and come in document order, skipping other elements and text. That
    // gives n=1, 2, 3.
    ASSERT_EQ(root->GetChildren(L"key", &children, &count), S_OK);
    ASSERT_EQ(count, 3u);
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(Attribute(children[i], L"n"), std::to_string(i + 1));
        children[i]->Release();
    }
    free(children);
    children = reinterpret_cast<iVQXmlNode**>(0x1);
    count = 9;
    // No match still gives S_OK, with a count of 0 and a null array, unlike GetChild, which
    // answers E_NOTFOUND.
    ASSERT_EQ(root->GetChildren(L"none", &children, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(children, nullptr);
    iVQXmlNode* child = nullptr;
    // The first case-insensitive match is returned, and GetName gives its stored spelling, Key.
    ASSERT_EQ(root->GetChild(L"kEy", &child), S_OK);
    EXPECT_EQ(Attribute(child, L"n"), "1");
    WCHAR* name = nullptr;
    ASSERT_EQ(child->GetName(&name), S_OK);
    EXPECT_STREQ(name, L"Key");
    free(name);
    child->Release();
    root->Release();
}

TEST(XmlNode, OwnershipFollowsDetachAndAppend) {
    Doc doc;
    ASSERT_EQ(doc.LoadText("<r><a><b/></a><c/></r>"), S_OK);
    // A looked-up wrapper frees nothing; a detached one frees its subtree.
    iVQXmlNode* a = nullptr;
    ASSERT_EQ(doc.doc->SelectSingleNode(L"/r/a", &a), S_OK);
    a->Release();
    ASSERT_EQ(doc.doc->SelectSingleNode(L"/r/a", &a), S_OK);
    // After Detach, the wrapper owns a and its child b.
    ASSERT_EQ(a->Detach(), S_OK);
    // Moved under c: linked again, so releasing the wrapper keeps it.
    iVQXmlNode* c = nullptr;
    ASSERT_EQ(doc.doc->SelectSingleNode(L"/r/c", &c), S_OK);
    // AppendChild links a under c again, so releasing the wrappers frees nothing. The serialized
    // tree shows a moved under c.
    ASSERT_EQ(c->AppendChild(a), S_OK);
    a->Release();
    c->Release();
    EXPECT_NE(doc.Xml().find("<r><c><a><b/></a></c></r>"), std::string::npos);

    iVQXmlNode* root = doc.Root();
    iVQXmlNode* element = nullptr;
    // The arguments are element name, attribute name, attribute value and text. The text is
    // escaped, giving t&lt;.
    ASSERT_EQ(AppendXmlElement(root, L"e", L"k", L"v", L"t<", &element), S_OK);
    element->Release();
    const unsigned char bytes[] = {1, 2, 3};
    CountedString blob = CountedStringAllocBytes(bytes, sizeof bytes);
    ASSERT_EQ(AppendXmlElementBase64(root, L"b64", nullptr, nullptr, blob, nullptr), S_OK);
    CountedStringFree(blob);
    ASSERT_EQ(AppendXmlElementInt(root, L"n", L"k", nullptr, 7, nullptr), S_OK);
    root->Release();
    EXPECT_NE(doc.Xml().find("<e k=\"v\">t&lt;</e><b64>AQID</b64><n>7</n></r>"), std::string::npos);

    // A free-standing element never added is freed with its wrapper; a
    // replaced root element is freed by the document.
    iVQXmlNode* loose = nullptr;
    ASSERT_EQ(CreateXmlElement(L"loose", &loose), S_OK);
    ASSERT_EQ(loose->AddChild(L"x", L"y", nullptr), S_OK);
    loose->Release();
    iVQXmlNode* newRoot = nullptr;
    ASSERT_EQ(CreateXmlElement(L"n", &newRoot), S_OK);
    // Replacing the root hands the new element to the document, and the old root is freed. Only n
    // remains in the output.
    ASSERT_EQ(doc.doc->SetRootElement(newRoot), S_OK);
    newRoot->Release();
    EXPECT_NE(doc.Xml().find("<n/>"), std::string::npos);
}

TEST(XmlNode, InterfaceIdentities) {
    Doc doc;
    void* out = nullptr;
    // The document does not offer the internal node interface, but a node does.
    EXPECT_EQ(doc.doc->QueryInterface(IID_iVQNodeInternal, &out), E_NOINTERFACE);
    iVQXmlNode* node = nullptr;
    ASSERT_EQ(CreateXmlElement(L"x", &node), S_OK);
    iVQNodeInternal* internal = nullptr;
    ASSERT_EQ(node->QueryInterface(IID_iVQNodeInternal, reinterpret_cast<void**>(&internal)), S_OK);
    EXPECT_NE(internal->GetNode(), nullptr);
    // Attaching a node to the very node it already wraps is refused with E_INVALIDARG.
    EXPECT_EQ(internal->Attach(internal->GetNode()), E_INVALIDARG);
    // The interface from QueryInterface and the original node are released separately.
    internal->Release();
    node->Release();
}

TEST(XmlSave, WritesNewFilesAndReplacesOldOnesWhole) {
    NEED_XMLLINT();
    vyntest::TempDir dir;
    const std::string file = dir.file("hive.xml");
    Doc doc;
    ASSERT_EQ(doc.doc->NewDocument(), S_OK);
    // A new document without a root element cannot be saved and leaves no file behind.
    EXPECT_EQ(doc.doc->SaveFile(W(file).c_str()), E_NOT_INITIALIZED);
    EXPECT_NE(access(file.c_str(), F_OK), 0);

    ASSERT_EQ(doc.LoadText("<r><k n=\"1\"><v>\u00e9</v></k></r>"), S_OK);
    ASSERT_EQ(doc.doc->SaveFile(W(file).c_str()), S_OK);
    struct stat st;
    struct stat parent;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    ASSERT_EQ(stat(dir.path().c_str(), &parent), 0);
    // A newly created file gets the owner of its directory.
    EXPECT_EQ(st.st_uid, parent.st_uid);
    int exitCode = -1;
    const std::string formatted = Xmllint({"--format", file}, &exitCode);
    EXPECT_EQ(exitCode, 0);
    // Saved output matches xmllint's formatted form byte for byte. The added line feed stands for
    // the one the Xmllint helper removed.
    EXPECT_EQ(ReadFile(file), formatted + "\n"); // indented as xmllint indents

    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(doc.LoadText("<other/>"), S_OK);
    ASSERT_EQ(doc.doc->SaveFile(W(file).c_str()), S_OK);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Saving over an existing file keeps its mode 0600 while replacing the content whole.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(file), "<?xml version=\"1.0\"?>\n<other/>\n");
    // No temporaries left beside it.
    DIR* listing = opendir(dir.path().c_str());
    int entries = 0;
    while (dirent* entry = readdir(listing))
        if (entry->d_name[0] != '.')
            ++entries;
    closedir(listing);
    // Exactly one entry other than dot files remains, so no temporary file is left beside the
    // saved one.
    EXPECT_EQ(entries, 1);
    // A save that cannot complete keeps the old file.
    ASSERT_EQ(doc.doc->SaveFile(W(dir.file("missing/x.xml")).c_str()) < 0, true);
}

// A file created for another user's directory belongs to that user.
TEST(XmlSave, NewFileBelongsToTheDirectoryOwner) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a directory to another user";
    vyntest::TempDir dir;
    // Mode 0711 lets the other user pass through the directory to reach the subdirectory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0); // let the other user reach it
    const std::string sub = dir.file("user");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // The subdirectory is handed to another user and group. The new file must then belong to them.
    ASSERT_EQ(chown(sub.c_str(), 65534, 65534), 0);
    Doc doc;
    ASSERT_EQ(doc.LoadText("<r/>"), S_OK);
    ASSERT_EQ(doc.doc->SaveFile(W(sub + "/new.xml").c_str()), S_OK);
    struct stat st;
    ASSERT_EQ(stat((sub + "/new.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    // The effective user id is still 0 after the save.
    EXPECT_EQ(geteuid(), 0u);
}

TEST(XmlDoc, GetXmlIsLatin1WithReferences) {
    Doc doc;
    ASSERT_EQ(doc.LoadText("<r>\xc3\xa9\xe2\x82\xac</r>"), S_OK);
    // The output declares ISO-8859-1. A character Latin-1 can hold is written as one byte, and one
    // it cannot hold is written as a numeric character reference.
    EXPECT_EQ(doc.Xml(), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r>\xe9&#8364;</r>\n");
}

} // namespace
