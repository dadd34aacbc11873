// The MHTML reader against python's email package on messages that python
// wrote: a generated corpus of a few hundred mails (mail_corpus.py: charsets,
// transfer encodings, address forms and groups, nested multiparts,
// attachments with non-ASCII names, CR LF, LF and CR line ends), and a table
// of hand-written messages with lone CRs. Every field the reader hands out -
// subject, each person's name and address, date, each part's type, file name,
// transfer encoding, content id and body - must equal python's reading
// (BytesParser, policy.default).
//
// The reader does not decode transfer encodings: a Base64 or quoted-printable
// body is compared with python's body as it stands, then decoded here and
// compared with python's payload (not quoted-printable with lone CRs, which
// python's decoder does not take for line ends). Display names are compared
// with RFC 2047's reading where python's policy.default keeps a blank between
// adjacent encoded words, and not at all where python's writer broke their
// encoded words (see mail_corpus.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mail/MailModel.h"
#include "mail/internal/mailhtml.h"
#include "mail/internal/mailtext.h"
#include "tests/mail/mail_support.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using mailtest::BodyText;
using mailtest::FactList;
using mailtest::Narrow;
using mailtest::ParseFactList;
using mailtest::Read;
using mailtest::Utf8Of;

namespace {

std::string Corpus() {
    return vyntest::SourceDir() + "/tests/mail/mail_corpus.py";
}

bool HavePython() {
    return vyntest::RunProgram({vyntest::kPython, "-c", "import email.policy"}).exitCode == 0;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Control characters and bytes above ASCII shown as escapes, so that a table
// of mismatches stays on its lines.
std::string Shown(const std::string& text, size_t limit = 120) {
    std::string shown;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (shown.size() >= limit && (c & 0xC0) != 0x80) // not inside a character
            break;
        char escape[8];
        if (c == '\r') {
            shown += "\\r";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(escape, sizeof escape, "\\x%02X", c);
            shown += escape;
        } else {
            shown.push_back(static_cast<char>(c));
        }
    }
    if (shown.size() >= limit)
        shown += "...";
    return shown;
}

std::string Base64Decoded(const std::string& text) {
    std::string clean;
    for (char c : text)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
            clean.push_back(c);
    std::string bytes(clean.size(), '\0');
    bytes.resize(
        Base64Decode(clean.data(), clean.size(), reinterpret_cast<BYTE*>(&bytes[0]), nullptr));
    return bytes;
}

int Hex(char c) {
    return HexDigitValue(static_cast<unsigned char>(c));
}

// Quoted-printable: "=" at a line end joins the lines, "=XX" is a byte.
std::string QuotedPrintableDecoded(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            bytes.push_back(text[i]);
        } else if (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) {
            if (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n')
                ++i;
            ++i;
        } else if (i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back('=');
        }
    }
    return bytes;
}

// A text as the mail shows what python reads: a NUL as U+FFFD.
std::string NulShown(std::string text) {
    for (size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at))
        text.replace(at, 1, "\xEF\xBF\xBD");
    return text;
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Compares the reader's reading of one message with python's facts; each
// difference becomes a line "<mail> <field>: ours <..> python <..>".
class Comparison {
public:
    explicit Comparison(std::string mail) : m_mail(std::move(mail)) {}

    void Field(const std::string& field, const std::string& ours, const std::string& python) {
        if (ours != python)
            m_lines.push_back(m_mail + " " + field + ": ours <" + Shown(ours) + "> python <" +
                              Shown(python) + ">");
    }

    void Run(iVQMHTParser* parser, const FactList& facts) {
        size_t at = 0;
        auto next = [&](const char* name, std::string* value) {
            if (at < facts.size() && facts[at].first == name) {
                *value = facts[at++].second;
                return true;
            }
            return false;
        };
        std::string value;
        Field("subject", Narrow(parser->GetSubject()), next("subject", &value) ? value : "<null>");
        std::vector<std::string> from, to, cc;
        for (auto* list : {&from, &to, &cc}) {
            const char* kind = list == &from ? "from" : list == &to ? "to" : "cc";
            while (next(kind, &value)) {
                std::string other;
                if (next("rfcname", &other)) {
                    ++m_rfcNames;
                    value = other + value.substr(value.find('\n'));
                } else if (next("brokenname", &other)) {
                    ++m_brokenNames;
                    value = "<broken>" + value.substr(value.find('\n'));
                }
                list->push_back(value);
            }
        }
        auto person = [](iVQMHTPerson* p) {
            return Narrow(p->GetName()) + "\n" + Narrow(p->GetAddress());
        };
        std::vector<std::string> ours;
        if (parser->GetFrom() != nullptr)
            ours.push_back(person(parser->GetFrom()));
        People("from", ours, from);
        ours.clear();
        for (iVQMHTPerson* p : parser->GetTo())
            ours.push_back(person(p));
        People("to", ours, to);
        ours.clear();
        for (iVQMHTPerson* p : parser->GetCc())
            ours.push_back(person(p));
        People("cc", ours, cc);
        Field("date", std::to_string(parser->GetDate()), next("date", &value) ? value : "0");

        const auto parts = parser->GetParts();
        int index = 0;
        while (next("part", &value)) {
            const std::string name = "part " + std::to_string(index);
            std::string fileName, cte, cid, payload, raw, text;
            next("filename", &fileName);
            next("cte", &cte);
            next("cid", &cid);
            next("payload", &payload);
            next("raw", &raw);
            const bool isText = next("text", &text);
            if (index >= parts.size()) {
                Field(name, "<missing>", value);
                ++index;
                continue;
            }
            iVQMHTFile* part = parts[index++];
            Field(name + " type", Narrow(part->GetContentType()), value);
            Field(name + " file name", Narrow(part->GetFileName()),
                  fileName.empty() ? "<null>" : fileName);
            Field(name + " transfer encoding", Narrow(part->GetTransferEncoding()),
                  cte.empty() ? "<null>" : cte);
            Field(name + " content id", Narrow(part->GetContentId()), cid.empty() ? "<null>" : cid);
            Body(name, part, Lower(cte), payload, raw, isText ? &text : nullptr);
        }
        if (index < parts.size())
            Field("parts", std::to_string(parts.size()), std::to_string(index));
    }

    const std::vector<std::string>& Lines() const { return m_lines; }
    int RfcNames() const { return m_rfcNames; }
    int BrokenNames() const { return m_brokenNames; }

private:
    void People(const char* kind, const std::vector<std::string>& ours,
                const std::vector<std::string>& python) {
        for (size_t i = 0; i < ours.size() || i < python.size(); ++i) {
            std::string mine = i < ours.size() ? ours[i] : "<none>";
            const std::string theirs = i < python.size() ? python[i] : "<none>";
            if (theirs.compare(0, 9, "<broken>\n") == 0 && mine.find('\n') != std::string::npos)
                mine = "<broken>" + mine.substr(mine.find('\n'));
            Field(std::string(kind) + " " + std::to_string(i), mine, theirs);
        }
    }

    // A transfer-encoded body is decoded here and compared with python's
    // payload, then read with its charset and compared with python's text;
    // any other text body is compared as the text it is.
    void Body(const std::string& name, iVQMHTFile* part, const std::string& cte,
              const std::string& payload, const std::string& raw, const std::string* text) {
        // UTF-8 of the wide text when the charset was converted, else the bytes.
        const std::string bytes = BodyText(part);
        if (cte == "base64" || cte == "quoted-printable") {
            Field(name + " body", bytes, raw);
            const bool loneCr =
                bytes.find('\r') != std::string::npos && bytes.find("\r\n") == std::string::npos;
            if (cte == "quoted-printable" && loneCr)
                return;
            const std::string decoded =
                cte == "base64" ? Base64Decoded(bytes) : QuotedPrintableDecoded(bytes);
            Field(name + " payload", decoded, payload);
            if (text == nullptr || part->GetCharset() == nullptr)
                return;
            WCHAR* wide = nullptr;
            size_t count = 0;
            // get_content() reads a byte its charset leaves undefined as U+FFFD.
            const HRESULT hr =
                DecodeCharsetText(reinterpret_cast<const BYTE*>(decoded.data()), decoded.size(),
                                  part->GetCharset(), &wide, &count, UndefinedBytes::Replace);
            Field(name + " text", hr == S_OK ? Utf8Of(wide, count) : "<?>", *text);
            free(wide);
            return;
        }
        if (text != nullptr)
            Field(name + " text", bytes, *text);
        else
            Field(name + " payload", bytes, payload);
    }

    std::string m_mail;
    std::vector<std::string> m_lines;
    int m_rfcNames = 0;
    int m_brokenNames = 0;
};

// The messages python wrote and python's reading of each, against ours.
TEST(MailCorpus, GeneratedMessagesReadAsPythonReadsThem) {
    if (!HavePython())
        GTEST_SKIP() << "python3 with the email package is not installed";
    constexpr int kCount = 300;
    vyntest::TempDir dir;
    ASSERT_EQ(vyntest::RunProgram(
                  {vyntest::kPython, Corpus(), "make", dir.path(), std::to_string(kCount), "2026"})
                  .exitCode,
              0);
    std::vector<std::string> table;
    int rfcNames = 0, brokenNames = 0, parts = 0, persons = 0;
    for (int i = 0; i < kCount; ++i) {
        char name[16];
        snprintf(name, sizeof name, "%03d", i);
        const std::string message = Slurp(dir.file(std::string(name) + ".eml"));
        const FactList facts = ParseFactList(Slurp(dir.file(std::string(name) + ".facts")));
        ASSERT_FALSE(message.empty()) << name;
        ASSERT_FALSE(facts.empty()) << name;
        HRESULT hr;
        auto parser = Read(message, &hr);
        Comparison comparison(std::string(name) + ".eml");
        comparison.Field("status", std::to_string(hr), "0");
        comparison.Run(parser.get(), facts);
        table.insert(table.end(), comparison.Lines().begin(), comparison.Lines().end());
        rfcNames += comparison.RfcNames();
        brokenNames += comparison.BrokenNames();
        parts += parser->GetParts().size();
        persons += parser->GetTo().size() + parser->GetCc().size();
    }
    std::ostringstream shown;
    for (size_t i = 0; i < table.size() && i < 60; ++i)
        shown << table[i] << "\n";
    EXPECT_TRUE(table.empty()) << table.size() << " differences:\n" << shown.str();
    // The corpus holds what it is meant to hold.
    EXPECT_GT(parts, 2 * kCount);
    EXPECT_GT(persons, 2 * kCount);
    EXPECT_GT(rfcNames, 0);
    std::printf("%d messages, %d parts, %d To/Cc persons; %d display names read as RFC 2047 "
                "reads them where policy.default keeps a blank between encoded words; %d names "
                "whose encoded words python's writer broke\n",
                kCount, parts, persons, rfcNames, brokenNames);
}

// The texts of a mail as the viewer shows them, against get_content() of
// python's first text/html and text/plain part (mail_corpus.py viewer):
// quoted-printable and Base64 in two dozen charsets and aliases, UTF-16 in
// Base64, bytes a charset leaves undefined; and the reader on damaged
// multiparts, a digest, obsolete routes and the date forms RFC 5322 reads or
// obsoletes. Every field must be python's, except where the case says that
// RFC 5322 reads otherwise (years of two digits from 50, of three digits) and
// for a digest, whose message/rfc822 parts python reads on into.
TEST(MailCorpus, TextsShownAsPythonReadsThem) {
    if (!HavePython())
        GTEST_SKIP() << "python3 with the email package is not installed";
    vyntest::TempDir dir;
    ASSERT_EQ(vyntest::RunProgram({vyntest::kPython, Corpus(), "viewer", dir.path()}).exitCode, 0);
    std::vector<std::string> table;
    int messages = 0, texts = 0;
    for (;; ++messages) {
        char name[16];
        snprintf(name, sizeof name, "%03d", messages);
        const std::string message = Slurp(dir.file(std::string(name) + ".eml"));
        if (message.empty())
            break;
        FactList facts = ParseFactList(Slurp(dir.file(std::string(name) + ".facts")));
        ASSERT_GE(facts.size(), 2u) << name;
        const std::string caseName = facts[0].second, check = facts[1].second;
        std::vector<std::string> children;
        size_t at = 2;
        for (; at < facts.size() && facts[at].first == "child"; ++at)
            children.push_back(facts[at].second);
        facts.erase(facts.begin(), facts.begin() + at);

        HRESULT hr;
        auto parser = Read(message, &hr);
        Comparison comparison(caseName);
        comparison.Field("status", std::to_string(hr), "0");
        if (check == "same") {
            comparison.Run(parser.get(), facts);
        } else if (check == "children") {
            std::string ours, theirs;
            for (iVQMHTFile* part : parser->GetParts())
                ours += Narrow(part->GetContentType()) + " ";
            for (const std::string& child : children)
                theirs += child + " ";
            comparison.Field("part types", ours, theirs);
        } else {
            ASSERT_EQ(check.compare(0, 8, "rfcdate "), 0) << check;
            comparison.Field("date as RFC 5322 reads it", std::to_string(parser->GetDate()),
                             check.substr(8));
            for (const auto& fact : facts)
                EXPECT_FALSE(fact.first == "date" && fact.second == check.substr(8))
                    << "python now reads as RFC 5322 does: " << caseName;
        }
        table.insert(table.end(), comparison.Lines().begin(), comparison.Lines().end());

        // The texts the viewer shows, the reply quotes and the export writes.
        std::string html, plain, type;
        bool haveHtml = false, havePlain = false;
        for (const auto& fact : facts) {
            if (fact.first == "part")
                type = fact.second;
            if (fact.first != "text")
                continue;
            if (type == "text/html" && !haveHtml) {
                html = fact.second;
                haveHtml = true;
            } else if (type == "text/plain" && !havePlain) {
                plain = fact.second;
                havePlain = true;
            }
        }
        MailModel model;
        InitMailModel(&model);
        QString ourHtml, ourPlain;
        uint32_t undecoded = 0;
        ASSERT_EQ(BuildMailRecord(&model, parser.get(), &ourHtml, &ourPlain, &undecoded), S_OK);
        comparison = Comparison(caseName);
        if (check == "same") {
            comparison.Field("shown HTML", ourHtml.toStdString(), NulShown(html));
            comparison.Field("shown plain text", ourPlain.toStdString(), NulShown(plain));
            comparison.Field("charset warning", std::to_string(undecoded), "0");
            texts += haveHtml + havePlain;
        }
        FreeMailModel(&model);
        table.insert(table.end(), comparison.Lines().begin(), comparison.Lines().end());
    }
    std::ostringstream shown;
    for (size_t i = 0; i < table.size() && i < 60; ++i)
        shown << table[i] << "\n";
    EXPECT_TRUE(table.empty()) << table.size() << " differences:\n" << shown.str();
    EXPECT_GT(messages, 60);
    EXPECT_GT(texts, 90);
}

// Lone CRs, LF-only and CR LF messages, and a multipart without a delimiter
// line: each as python reads it, and never a success with a part left out.
TEST(MailCorpus, LineEndsReadAsPythonReadsThem) {
    if (!HavePython())
        GTEST_SKIP() << "python3 with the email package is not installed";
    const std::string multipart =
        "Subject: =?utf-8?q?Caf=C3=A9?= au lait\r\nFrom: Ann <ann@example.org>\r\n"
        "To: \"Doe, John\" <j@example.org>, bob@example.org\r\n"
        "Content-Type: multipart/mixed; boundary=BB\r\n\r\npreamble\r\n"
        "--BB\r\nContent-Type: text/plain; charset=utf-8\r\n\r\none\r\ntwo\r\n"
        "--BB\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"a.bin\"\r\n\r\nAAEC\r\n--BB--\r\n";
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    const struct Case {
        const char* name;
        std::string message;
    } cases[] = {
        {"CR LF", multipart},
        {"LF only", replaced(multipart, "\r\n", "\n")},
        {"CR only", replaced(multipart, "\r\n", "\r")},
        {"lone CR in a header",
         "Subject: one\rTo: a@example.org\r\nCc: c@example.org\r\n\r\nbody\r\n"},
        {"lone CR in a folded header", "Subject: one\r two\r\nTo: a@example.org\r\n\r\nbody\r\n"},
        {"lone CR as the empty line", "Subject: s\r\n\rbody\r\nmore"},
        {"lone CR in a single-part body", "Subject: s\r\n\r\nline1\rline2\r\nline3"},
        {"lone CR in a part's body", replaced(multipart, "one\r\ntwo", "one\rtwo\r\rthree")},
        {"lone CR ending a delimiter line", replaced(multipart, "--BB\r\nContent-Type: application",
                                                     "--BB\rContent-Type: application")},
        {"lone CR before a delimiter line", replaced(multipart, "two\r\n--BB", "two\r--BB")},
        {"lone CR ending the closing delimiter", replaced(multipart, "--BB--\r\n", "--BB--\rend")},
        {"lone CR in a part's headers",
         replaced(multipart, "charset=utf-8\r\n", "charset=utf-8\rContent-Id: <x@y>\r\n")},
        {"lone CR in the preamble", replaced(multipart, "preamble", "pre\ramble\r")},
        {"no delimiter line at all",
         "Content-Type: multipart/mixed; boundary=BB\r\n\r\nsome\rtext\r\n--BBx\r\n"},
        {"mixed line ends",
         replaced(replaced(multipart, "one\r\n", "one\n"), "\r\n\r\nAAEC", "\r\rAAEC")},
    };
    vyntest::TempDir dir;
    std::vector<std::string> table;
    for (const Case& c : cases) {
        const std::string path = dir.write("case.eml", c.message);
        const auto read = vyntest::RunProgram({vyntest::kPython, Corpus(), "read", path});
        ASSERT_EQ(read.exitCode, 0) << c.name;
        HRESULT hr;
        auto parser = Read(c.message, &hr);
        Comparison comparison(c.name);
        comparison.Field("status", std::to_string(hr), "0");
        comparison.Run(parser.get(), ParseFactList(read.output));
        table.insert(table.end(), comparison.Lines().begin(), comparison.Lines().end());
    }
    std::ostringstream shown;
    for (const std::string& line : table)
        shown << line << "\n";
    EXPECT_TRUE(table.empty()) << shown.str();
}

// One field of python's reading as OurField states ours (policy.default's
// reading, without the RFC 2047 names of mail_corpus.py).
std::string PythonField(const FactList& facts, const std::string& kind) {
    std::string text;
    bool subject = false;
    for (const auto& fact : facts) {
        if (kind == "Subject" && fact.first == "subject") {
            text = fact.second;
            subject = true;
        } else if (kind == "Content-Disposition" && fact.first == "filename") {
            text = fact.second.empty() ? "<null>" : fact.second;
        } else if ((kind == "To" && fact.first == "to") ||
                   (kind == "From" && fact.first == "from")) {
            const size_t lf = fact.second.find('\n');
            text += (text.empty() ? "" : " | ") + fact.second.substr(0, lf) + " <" +
                    fact.second.substr(lf + 1) + ">";
        }
    }
    return kind == "Subject" && !subject ? "<null>" : text;
}

// One field of ours as the table below states it: the subject, the persons
// ("name <address>" joined by " | ") or the only part's file name.
std::string OurField(iVQMHTParser* parser, const std::string& kind) {
    if (kind == "Subject")
        return Narrow(parser->GetSubject());
    if (kind == "Content-Disposition")
        return parser->GetParts().isEmpty() ? "<no part>"
                                            : Narrow(parser->GetParts()[0]->GetFileName());
    QList<iVQMHTPerson*> persons = parser->GetTo();
    if (kind == "From") {
        persons.clear();
        if (parser->GetFrom() != nullptr)
            persons.append(parser->GetFrom());
    }
    std::string text;
    for (iVQMHTPerson* person : persons)
        text += (text.empty() ? "" : " | ") + Narrow(person->GetName()) + " <" +
                Narrow(person->GetAddress()) + ">";
    return text;
}

// Hand-written header forms that python's writer does not make: each read as
// python reads it, or, where python's reading is odd, as the RFCs read it
// (the row says what we read then, and python must read otherwise).
TEST(MailCorpus, HeaderFormsReadAsPythonReadsThem) {
    if (!HavePython())
        GTEST_SKIP() << "python3 with the email package is not installed";
    const struct Row {
        const char* kind;
        const char* value;
        const char* ours; // null: as python reads it
    } rows[] = {
        {"To", "\"Doe, John\" <j@example.org>, \"a<b; c\" <k@example.org>", nullptr},
        {"To", "Friends: a@example.org, \"C, D\" <c@example.org>;, z@example.org", nullptr},
        {"To", "undisclosed-recipients:;", nullptr},
        {"To", "j@example.org (John Doe), (lead) Ann (the (boss)) <ann@example.org>", nullptr},
        {"To", "\"=?utf-8?q?Caf=C3=A9?=\" <a@example.org>", nullptr},
        {"To", "John   Q.  Doe <j@example.org>, \"two  blanks\" <t@example.org>", nullptr},
        {"To", "\"a\\\"b\\\\c\" <a@example.org>", nullptr},
        {"To", "Ann <a@example.org", nullptr},
        {"To", "< a@example.org >, <b@example.org>", nullptr},
        {"To", "\"john doe\"@example.org", nullptr},
        {"To", "a@example.org, , b@example.org", nullptr},
        {"To", "J\xC3\xBCrgen M\xC3\xBCller <j@example.org>", nullptr},
        {"From", "Ann <a@example.org>, Bob <b@example.org>", nullptr},
        // RFC 2047 drops the blanks between adjacent encoded words also in a
        // phrase; policy.default keeps one.
        {"To", "=?utf-8?q?Caf=C3=A9?= =?utf-8?q?_x?= <a@example.org>",
         "Caf\xC3\xA9 x <a@example.org>"},
        // ';' is no list separator, but mailers use it so: python drops the
        // persons after it, we keep them.
        {"To", "Ann <a@example.org>; Bob <b@example.org>",
         "Ann <a@example.org> | Bob <b@example.org>"},
        {"Subject", "=?utf-8?q?a?=  =?utf-8?q?b?= c  =?utf-8?q?d?= ", nullptr},
        {"Subject", "Re: =?utf-8?B?Q2Fmw6k=?=\r\n =?ISO-8859-1?Q?_=E9t=E9?=", nullptr},
        {"Subject",
         "=?utf-8?q?bad=Z1?= =?utf-8?B?"
         "?= =?x-unknown?q?ascii?=",
         nullptr},
        // Python ends an encoded word at its first "?=", also where that opens
        // the encoded text ("=?utf-8?q?" "=" "?="), and so leaves it as written.
        {"Subject", "=?utf-8?q?=?= not=?utf-8?q?closed", "= not=?utf-8?q?closed"},
        // An encoded word inside a word is none (RFC 2047, section 5);
        // python decodes it.
        {"Subject", "abc=?utf-8?q?x?=def", "abc=?utf-8?q?x?=def"},
        // Bad Base64 is shown as written (RFC 2047, section 6.3); python
        // shows nothing.
        {"Subject", "=?utf-8?B?!!!!?=", "=?utf-8?B?!!!!?="},
        // Bytes that are not UTF-8 (an old program's ISO-8859-1, a sequence
        // cut short) cost their characters, not the mail.
        {"Subject", "Caf\xE9 \xFF\xFE ok \xE2\x82\xAC \xE2\x82 =?utf-8?q?x?=", nullptr},
        {"Date", "Sat, 20 Apr 2024 02:57:04 -0800", nullptr},
        {"Date", "not a date", nullptr},
        {"Date", "Samstag, 20. M\xE4rz 2024", nullptr},
        // Python keeps such a byte in a name as an unpaired surrogate.
        {"To", "J\xFCrgen <j@example.org>, Ann <a@example.org>",
         "J\xEF\xBF\xBDrgen <j@example.org> | Ann <a@example.org>"},
        {"Content-Disposition", "attachment; filename=\"=?utf-8?q?na=C3=AFve.bin?=\"", nullptr},
        {"Content-Disposition", "attachment; filename=\" spaced.txt \"", nullptr},
        {"Content-Disposition", "attachment; filename*0*=utf-8''a%C3%A9; filename*1=b.txt",
         nullptr},
        {"Content-Disposition", "attachment; filename*=iso-8859-1'fr'caf%E9.txt", nullptr},
        {"Content-Disposition", "attachment; filename*=x-unknown''caf%E9.txt", nullptr},
        {"Content-Disposition", "attachment; filename=\"a\\\"b.txt\"", nullptr},
        {"Content-Disposition", "attachment; filename*0=a; filename*2=c", nullptr},
        {"Content-Disposition", "attachment", nullptr},
        {"Content-Disposition", "attachment; filename=my file.txt", nullptr},
        {"Content-Disposition", "attachment; filename = x.txt (comment) ;", nullptr},
        {"Content-Disposition", "ATTACHMENT; FILENAME=upper.txt", nullptr},
        // RFC 2231's form is the one meant where both are given; python
        // takes the plain one.
        {"Content-Disposition", "attachment; filename=plain.txt; filename*=utf-8''ext%C3%A9.txt",
         "ext\xC3\xA9.txt"},
    };
    vyntest::TempDir dir;
    std::vector<std::string> table;
    for (const Row& row : rows) {
        const std::string kind = row.kind;
        const std::string message =
            kind == "Content-Disposition"
                ? "Content-Type: application/octet-stream; name=\"fallback.bin\"\r\n" + kind +
                      ": " + row.value + "\r\n\r\nx"
                : kind + ": " + row.value + "\r\n\r\nx";
        const std::string path = dir.write("header.eml", message);
        const auto read = vyntest::RunProgram({vyntest::kPython, Corpus(), "read", path});
        ASSERT_EQ(read.exitCode, 0) << row.value;
        HRESULT hr;
        auto parser = Read(message, &hr);
        Comparison comparison(kind + ": " + Shown(row.value));
        comparison.Field("status", std::to_string(hr), "0");
        comparison.Run(parser.get(), ParseFactList(read.output));
        if (row.ours == nullptr) {
            table.insert(table.end(), comparison.Lines().begin(), comparison.Lines().end());
        } else {
            EXPECT_NE(PythonField(ParseFactList(read.output), kind), row.ours)
                << "python now reads as we do: " << row.value;
            EXPECT_EQ(OurField(parser.get(), kind), row.ours) << row.value;
        }
    }
    std::ostringstream shown;
    for (const std::string& line : table)
        shown << line << "\n";
    EXPECT_TRUE(table.empty()) << shown.str();
}

} // namespace
