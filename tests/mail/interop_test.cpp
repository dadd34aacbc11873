// The MHTML reader and writer against two readers we did not write: python's
// email package (BytesParser with policy.default, getaddresses,
// parsedate_to_datetime) and reformime (maildrop). Both ways: our messages
// through them, and python's messages (add_alternative, add_related,
// add_attachment, CRLF line ends) through our reader.
//
// Known differences of our reader from python's, each checked below
// (what the message holds: what python reads / what we read):
// - a Base64 or quoted-printable body: the decoded payload / the text as it
//   stands;
// - line ends of text bodies: LF / as written;
// - nested multiparts: a tree / a flat list of the leaves in text order.
// The generated corpus of corpus_test.cpp compares every field on a few
// hundred messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mail/MHTMLEncoder.h"
#include "mail/MHTMLParser.h"
#include "runtime/textformats.h"
#include "tests/mail/mail_support.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using mailtest::All;
using mailtest::BodyText;
using mailtest::Counted;
using mailtest::Facts;
using mailtest::Narrow;
using mailtest::ParseFacts;
using mailtest::Read;

namespace {

std::string Oracle() {
    return vyntest::SourceDir() + "/tests/mail/mail_oracle.py";
}

bool HavePython() {
    return vyntest::RunProgram({vyntest::kPython, "-c", "import email.policy"}).exitCode == 0;
}

// Python's parser hands out text with LF line ends.
std::string Lf(std::string text) {
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
        text.erase(at, 1);
    return text;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What our writer is given, and so what every reader must give back.
const char kSubject[] = "R\xC3\xA9union \"budget\" 2027";
const std::string kHtml =
    "<html><body><p>Caf\xC3\xA9 \xE2\x82\xAC</p><img src=\"cid:img1@vyn\"></body></html>";
const std::string kPlain = "Caf\xC3\xA9 \xE2\x82\xAC\r\nsecond line";

std::string ImageBytes() {
    std::string bytes;
    for (int i = 0; i < 300; ++i)
        bytes.push_back(static_cast<char>(i * 31));
    return bytes;
}

std::string AttachmentBytes() {
    std::string bytes(1000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i ^ (i >> 3));
    return bytes;
}

// Our message with the inputs above, written to a file.
std::string WriteOurMessage(const vyntest::TempDir& dir) {
    ComRef<iVQMHTEncoder> encoder;
    EXPECT_EQ(CreateMHTMLEncoder(encoder.out()), S_OK);
    encoder->SetSubject(kSubject);
    encoder->SetFrom("Ann Sender", "ann@example.org");
    encoder->AddRecipient("Zoe Last", "zoe@example.org", MHT_RECIPIENT_TO);
    encoder->AddRecipient("Adam First", "adam@example.org", MHT_RECIPIENT_TO);
    encoder->AddRecipient("Carl", "carl@example.org", MHT_RECIPIENT_CC);
    Counted html(kHtml), plain(kPlain);
    encoder->SetBody(html.p, nullptr, 1);
    encoder->SetBody(plain.p, nullptr, 0);
    const std::string image = ImageBytes(), data = AttachmentBytes();
    encoder->AddAttachment("pic.png", reinterpret_cast<const BYTE*>(image.data()),
                           static_cast<uint32_t>(image.size()), 1, "<img1@vyn>", 0);
    encoder->AddAttachment("my \"report\"; final.pdf", reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<uint32_t>(data.size()), 0, nullptr, 0);
    encoder->AddAttachment("reply.vyn", reinterpret_cast<const BYTE*>(data.data()), 10, 0, nullptr,
                           0);
    CountedString message = nullptr;
    EXPECT_EQ(encoder->BuildParts(0, &message), S_OK);
    std::string text(reinterpret_cast<const char*>(message), CountedStringByteLen(message) - 1);
    CountedStringFree(message);
    return dir.write("message.mht", text);
}

TEST(MailInterop, OurMessageThroughPython) {
    if (!HavePython())
        GTEST_SKIP() << "python3 with the email package is not installed";
    vyntest::TempDir dir;
    const std::string path = WriteOurMessage(dir);
    const auto result = vyntest::RunProgram({vyntest::kPython, Oracle(), "read", path});
    ASSERT_EQ(result.exitCode, 0);
    const Facts facts = ParseFacts(result.output);

    EXPECT_EQ(All(facts, "defect"), std::vector<std::string>{});
    EXPECT_EQ(All(facts, "subject"), std::vector<std::string>{kSubject});
    EXPECT_EQ(All(facts, "from"), std::vector<std::string>{"Ann Sender\nann@example.org"});
    EXPECT_EQ(All(facts, "to"), (std::vector<std::string>{"Adam First\nadam@example.org",
                                                          "Zoe Last\nzoe@example.org"}));
    EXPECT_EQ(All(facts, "cc"), std::vector<std::string>{"Carl\ncarl@example.org"});
    EXPECT_EQ(All(facts, "multipart"),
              (std::vector<std::string>{"multipart/related", "multipart/alternative"}));
    EXPECT_EQ(All(facts, "type"),
              (std::vector<std::string>{"text/html", "text/plain", "image/png",
                                        "application/octet-stream", "application/x-vyn"}));
    EXPECT_EQ(All(facts, "charset"), (std::vector<std::string>{"utf-8", "utf-8", "", "", ""}));
    EXPECT_EQ(All(facts, "cid"), (std::vector<std::string>{"", "", "<img1@vyn>", "", ""}));
    EXPECT_EQ(
        All(facts, "filename"),
        (std::vector<std::string>{"", "", "pic.png", "my \"report\"; final.pdf", "reply.vyn"}));
    EXPECT_EQ(All(facts, "payload"),
              (std::vector<std::string>{kHtml, Lf(kPlain), ImageBytes(), AttachmentBytes(),
                                        AttachmentBytes().substr(0, 10)}));

    // The date: python's reading equals ours.
    HRESULT hr;
    auto parser = Read(Slurp(path), &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(All(facts, "date"), std::vector<std::string>{std::to_string(parser->GetDate())});
}

TEST(MailInterop, OurMessageThroughReformime) {
    if (!vyntest::HaveProgram("reformime"))
        GTEST_SKIP() << "reformime (maildrop) is not installed";
    vyntest::TempDir dir;
    const std::string path = WriteOurMessage(dir);
    const std::string message = Slurp(path);
    const auto info = vyntest::RunProgram({"reformime", "-i"}, message);
    ASSERT_EQ(info.exitCode, 0);
    struct Section {
        const char* section;
        const char* type;
        std::string content;
    } sections[] = {
        {"1.1.1", "text/html", kHtml},
        {"1.1.2", "text/plain", kPlain},
        {"1.2", "image/png", ImageBytes()},
        {"1.3", "application/octet-stream", AttachmentBytes()},
        {"1.4", "application/x-vyn", AttachmentBytes().substr(0, 10)},
    };
    for (const Section& s : sections) {
        const std::string heading =
            std::string("section: ") + s.section + "\ncontent-type: " + s.type + "\n";
        EXPECT_NE(info.output.find(heading), std::string::npos) << heading << info.output;
        const auto body = vyntest::RunProgram({"reformime", "-e", "-s", s.section}, message);
        EXPECT_EQ(body.exitCode, 0) << s.section;
        EXPECT_EQ(body.output, s.content) << s.section;
    }
    EXPECT_NE(info.output.find("content-id: <img1@vyn>"), std::string::npos);
    EXPECT_NE(info.output.find("section: 1.1.1\ncontent-type: text/html\n"
                               "content-transfer-encoding: 8bit\ncharset: utf-8\n"),
              std::string::npos);
}

// python's message through our reader. Where we differ from python, the
// difference is one of the table at the top of this file.
TEST(MailInterop, PythonMessageThroughOurReader) {
    if (!HavePython())
        GTEST_SKIP() << "python3 with the email package is not installed";
    vyntest::TempDir dir;
    const std::string path = dir.file("python.eml");
    ASSERT_EQ(vyntest::RunProgram({vyntest::kPython, Oracle(), "make", path}).exitCode, 0);
    const auto result = vyntest::RunProgram({vyntest::kPython, Oracle(), "read", path});
    ASSERT_EQ(result.exitCode, 0);
    const Facts facts = ParseFacts(result.output);
    ASSERT_EQ(All(facts, "defect"), std::vector<std::string>{});

    HRESULT hr;
    auto parser = Read(Slurp(path), &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(All(facts, "subject"), std::vector<std::string>{"Caf\xC3\xA9 au lait"});
    EXPECT_EQ(Narrow(parser->GetSubject()), "Caf\xC3\xA9 au lait");
    EXPECT_EQ(All(facts, "date"), std::vector<std::string>{std::to_string(parser->GetDate())});
    ASSERT_NE(parser->GetFrom(), nullptr);
    EXPECT_EQ(All(facts, "from"),
              std::vector<std::string>{Narrow(parser->GetFrom()->GetName()) + "\n" +
                                       Narrow(parser->GetFrom()->GetAddress())});

    auto people = [](const QList<iVQMHTPerson*>& list) {
        std::vector<std::string> values;
        for (iVQMHTPerson* person : list)
            values.push_back(Narrow(person->GetName()) + "\n" + Narrow(person->GetAddress()));
        return values;
    };
    std::vector<std::string> to = All(facts, "to");
    ASSERT_EQ(to.size(), 3u);
    EXPECT_EQ(to.back(), "\ndora@example.org");
    EXPECT_EQ(people(parser->GetTo()), to);
    EXPECT_EQ(people(parser->GetCc()), All(facts, "cc"));

    const auto parts = parser->GetParts();
    const auto types = All(facts, "type"), charsets = All(facts, "charset"),
               ctes = All(facts, "cte"), raws = All(facts, "raw"), cids = All(facts, "cid");
    ASSERT_EQ(parts.size(), static_cast<int>(types.size()));
    for (int i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(types[i]);
        EXPECT_EQ(Narrow(parts[i]->GetContentType()), types[i]);
        EXPECT_EQ(Narrow(parts[i]->GetTransferEncoding()), ctes[i]);
        if (types[i].rfind("text/", 0) == 0) {
            EXPECT_EQ(Narrow(parts[i]->GetCharset()), charsets[i]);
        } else {
            EXPECT_EQ(parts[i]->GetCharset(), nullptr);
        }
        EXPECT_EQ(Narrow(parts[i]->GetContentId()), cids[i].empty() ? "<null>" : cids[i]);
        // The iso-8859-1 text reads as wide text, python's raw text as UTF-8 of the same.
        EXPECT_EQ(Lf(BodyText(parts[i])), raws[i]);
    }
    EXPECT_EQ(cids[2], "<img1@example.org>");
}

} // namespace

namespace {

// The Subject of a message holding only that header, as python reads it.
std::string PythonSubject(const vyntest::TempDir& dir, const std::string& subject) {
    const std::string path = dir.write("subject.eml", "Subject: " + subject + "\r\n\r\n");
    const auto result = vyntest::RunProgram({vyntest::kPython, Oracle(), "read", path});
    const auto subjects = All(ParseFacts(result.output), "subject");
    return subjects.size() == 1 ? subjects[0] : "<python failed>";
}

std::string OurSubject(const std::string& subject, HRESULT* status) {
    auto parser = Read("Subject: " + subject + "\r\n\r\n", status);
    return Narrow(parser->GetSubject());
}

std::string LowerCharsets(std::string text) {
    for (const char* name : {"ISO-8859-1", "ISO-8859-2"}) {
        std::string lower = name;
        for (char& c : lower)
            c = static_cast<char>(tolower(c));
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at))
            text.replace(at, lower.size(), lower);
    }
    return text;
}

// The examples of RFC 2047's section 8: python and our reader read each as
// the RFC displays it, with charset names in either case.
TEST(MailInterop, Rfc2047Examples) {
    if (!HavePython())
        GTEST_SKIP() << "python3 with the email package is not installed";
    std::ifstream data(vyntest::TestDataDir() + "/rfc2047-section8.txt");
    ASSERT_TRUE(data.good());
    std::vector<std::pair<std::string, std::string>> vectors; // encoded, displayed
    std::string line, subject;
    while (std::getline(data, line)) {
        if (line.rfind("   Subject: ", 0) == 0)
            subject = line.substr(12);
        else if (!subject.empty() && line.rfind("    =?", 0) == 0)
            subject += "\r\n" + line;
        const size_t open = line.find("   (");
        const size_t gap = line.find(")  ");
        const size_t shown = line.rfind(" (");
        if (open == 0 && gap != std::string::npos && shown > gap)
            vectors.emplace_back(line.substr(4, gap - 4),
                                 line.substr(shown + 2, line.size() - shown - 3));
    }
    ASSERT_EQ(vectors.size(), 6u); // the folded example is left out
    ASSERT_FALSE(subject.empty());

    vyntest::TempDir dir;
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector.first);
        EXPECT_EQ(PythonSubject(dir, vector.first), vector.second);
        HRESULT hr;
        EXPECT_EQ(OurSubject(vector.first, &hr), vector.second);
        EXPECT_EQ(hr, S_OK);
        const std::string lower = LowerCharsets(vector.first);
        EXPECT_EQ(OurSubject(lower, &hr), PythonSubject(dir, lower));
        EXPECT_EQ(hr, S_OK);
    }
    EXPECT_EQ(PythonSubject(dir, subject), "If you can read this you understand the example.");
    HRESULT hr;
    EXPECT_EQ(OurSubject(subject, &hr), "If you can read this you understand the example.");
    EXPECT_EQ(OurSubject(LowerCharsets(subject), &hr),
              "If you can read this you understand the example.");
}

} // namespace

namespace {

// Known differences (and two agreements) between python's reading of a header
// and ours, each shown on a message that python wrote with that one header
// and a plain body.
TEST(MailInterop, KnownHeaderDifferences) {
    if (!HavePython())
        GTEST_SKIP() << "python3 with the email package is not installed";
    struct Row {
        const char* name;
        const char* value;
        const char* pythonReads; // python's "Name: value" after parsing
        const char* field;       // what we read: subject, to or date
        const char* oursReads;
        HRESULT status;
    } rows[] = {
        // A long Subject is folded and read whole.
        {"Subject",
         "A rather long subject line that python folds because it is over the limit of "
         "seventy-eight",
         "Subject: A rather long subject line that python folds because it is over the limit of "
         "seventy-eight",
         "subject",
         "A rather long subject line that python folds because it is over the limit of "
         "seventy-eight",
         S_OK},
        // Encoded words and the text after them.
        {"Subject", "Caf\xC3\xA9 au lait", "Subject: Caf\xC3\xA9 au lait", "subject",
         "Caf\xC3\xA9 au lait", S_OK},
        // Header names are matched without regard to case.
        {"subject", "lower", "subject: lower", "subject", "lower", S_OK},
        // A display name quoted for its comma is one person.
        {"To", "\"Doe, John\" <j@example.org>", "To: \"Doe, John\" <j@example.org>", "to",
         "Doe, John j@example.org", S_OK},
        // A bare address is a person without a name.
        {"To", "j@example.org", "To: j@example.org", "to", " j@example.org", S_OK},
        // Dates agree; python writes a "GMT" zone as "+0000".
        {"Date", "Tue, 01 Dec 2026 10:00:30 GMT", "Date: Tue, 01 Dec 2026 10:00:30 +0000", "date",
         "1796119230", S_OK},
        {"Date", "Tue, 01 Dec 2026 10:00:30 -0000", "Date: Tue, 01 Dec 2026 10:00:30 -0000", "date",
         "1796119230", S_OK},
    };
    vyntest::TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        const std::string path = dir.file("header.eml");
        ASSERT_EQ(
            vyntest::RunProgram({vyntest::kPython, Oracle(), "header", path, row.name, row.value})
                .exitCode,
            0);
        const auto read = vyntest::RunProgram({vyntest::kPython, Oracle(), "read", path});
        const auto headers = All(ParseFacts(read.output), "header");
        EXPECT_NE(std::find(headers.begin(), headers.end(), row.pythonReads), headers.end());

        HRESULT hr;
        auto parser = Read(Slurp(path), &hr);
        EXPECT_EQ(hr, row.status);
        std::string ours;
        if (std::string(row.field) == "subject") {
            ours = Narrow(parser->GetSubject());
        } else if (std::string(row.field) == "date") {
            ours = std::to_string(parser->GetDate());
        } else {
            for (iVQMHTPerson* person : parser->GetTo())
                ours += Narrow(person->GetName()) + " " + Narrow(person->GetAddress());
        }
        EXPECT_EQ(ours, row.oursReads);
    }
}

} // namespace
