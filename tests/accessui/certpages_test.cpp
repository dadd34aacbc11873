// The certificate pages: every row of the details page agrees with what
// `openssl x509 -text -noout` says of the same certificate (names, validity,
// key, usages, algorithms, serial, key identifiers, constraints); the texts'
// layout where openssl has no say (the fixed order of name attributes, hex
// lines, counts); the selection that shows a row's value; field text shown as
// text, never as markup; the general page.
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "accessui/CertPages.h"
#include "pki/certapi.h"
#include "runtime/comroot.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/accessui/certdialog_fixture.h"
#include "tests/support/process.h"

namespace {

using accessuitest::CertDialogTest;
using accessuitest::DecodedCert;
using accessuitest::DetailRows;
using accessuitest::DetailsOf;
using accessuitest::HtmlUnescaped;
using accessuitest::Text;

// Row names and groups.
const uint32_t kVersion = 0x40009, kSerial = 0x4000A, kSignature = 0x4000B, kIssuer = 0x4000C,
               kSubject = 0x4000D, kFrom = 0x4000E, kTo = 0x4000F, kKey = 0x40010,
               kKeyUsage = 0x40013, kExtendedKeyUsage = 0x40014, kAuthorityKeyId = 0x40015,
               kSubjectKeyId = 0x40016, kBasicConstraints = 0x40017;
const uint32_t kFields = 0x40008, kExtensions = 0x40012;

// ---- What openssl printed ----

// The text after "header" on its line, or null when no line has it.
QString SameLine(const QStringList& lines, const QString& header, bool* found = nullptr) {
    for (const QString& line : lines) {
        const int at = line.indexOf(header);
        if (at >= 0) {
            if (found)
                *found = true;
            return line.mid(at + header.size()).trimmed();
        }
    }
    if (found)
        *found = false;
    return QString();
}

// The lines indented below the line that starts with header, joined.
QString Below(const QStringList& lines, const QString& header, bool* found = nullptr) {
    for (int i = 0; i < lines.size(); ++i) {
        if (!lines[i].trimmed().startsWith(header))
            continue;
        const int indent = lines[i].indexOf(QRegularExpression(QStringLiteral("\\S")));
        QString joined;
        for (int j = i + 1; j < lines.size(); ++j) {
            const int deeper = lines[j].indexOf(QRegularExpression(QStringLiteral("\\S")));
            if (deeper <= indent)
                break;
            joined += lines[j].trimmed();
        }
        if (found)
            *found = true;
        return joined;
    }
    if (found)
        *found = false;
    return QString();
}

// "0a:Bc:..." or "0A BC ..." as upper-case hex without separators, leading
// zero bytes dropped (openssl prints a sign byte where the page does not).
QString Hex(QString text, bool dropLeadingZeros = true) {
    text.remove(QRegularExpression(QStringLiteral("[^0-9A-Fa-f]")));
    text = text.toUpper();
    if (text.size() % 2)
        text.prepend(QLatin1Char('0'));
    while (dropLeadingZeros && text.size() > 2 && text.startsWith(QLatin1String("00")))
        text.remove(0, 2);
    return text;
}

// The serial as openssl prints it: "7 (0x7)" on the line, or hex below.
QString OpensslSerial(const QStringList& lines) {
    const QString inLine = SameLine(lines, QStringLiteral("Serial Number:"));
    if (!inLine.isEmpty())
        return Hex(inLine.section(QStringLiteral("(0x"), 1));
    return Hex(Below(lines, QStringLiteral("Serial Number:")));
}

// A name's attributes as "label=value" lines in our labels, sorted; openssl's
// domain components are left out (the page does not show them).
QStringList OpensslName(const QString& printed) {
    static const std::map<QString, QString> kLabels = {
        {"name", "name"},
        {"C", "C"},
        {"O", "O"},
        {"OU", "OU"},
        {"dnQualifier", "distinguishedName"},
        {"ST", "ST"},
        {"CN", "CN"},
        {"serialNumber", "SN"},
        {"L", "L"},
        {"title", "title"},
        {"SN", "SN"},
        {"GN", "given"},
        {"initials", "initials"},
        {"pseudonym", "pseudo"},
        {"generationQualifier", "generationQualifier"},
        {"emailAddress", "e"},
    };
    QStringList out;
    for (const QString& part : printed.split(QStringLiteral(", "))) {
        const QString label = part.section(QStringLiteral(" = "), 0, 0);
        if (label == QLatin1String("DC"))
            continue;
        const auto mapped = kLabels.find(label);
        EXPECT_NE(mapped, kLabels.end()) << label.toStdString();
        if (mapped != kLabels.end())
            out << mapped->second + QLatin1Char('=') + part.section(QStringLiteral(" = "), 1);
    }
    out.sort();
    return out;
}

QStringList Sorted(QStringList lines) {
    lines.sort();
    return lines;
}

// "Dec 13 12:49:10 2026 GMT" as the page writes a date.
QString OpensslDate(const QString& printed) {
    const QString simple = printed.simplified().remove(QStringLiteral(" GMT"));
    QDateTime time = QLocale::c().toDateTime(simple, QStringLiteral("MMM d HH:mm:ss yyyy"));
    EXPECT_TRUE(time.isValid()) << printed.toStdString();
    time.setTimeSpec(Qt::UTC);
    return QLocale().toString(time.toLocalTime(), QLocale::LongFormat);
}

// openssl's long name of an object identifier ("1.3.6.1.5.5.7.3.2" is "TLS
// Web Client Authentication"); the dotted form for one it does not know.
QString OpensslObjectName(const QString& dotted) {
    const vyntest::ProcessResult r =
        vyntest::RunProgram({"openssl", "asn1parse", "-genstr", "OID:" + dotted.toStdString()});
    EXPECT_EQ(r.exitCode, 0);
    return QString::fromStdString(r.output).section(QLatin1Char(':'), -1).trimmed();
}

// openssl's key-usage names and our texts of them.
const std::map<QString, uint32_t> kOpensslKeyUsages = {
    {"Digital Signature", 0x80043}, {"Non Repudiation", 0x80044}, {"Key Encipherment", 0x80045},
    {"Data Encipherment", 0x80046}, {"Key Agreement", 0x80047},   {"Certificate Sign", 0x80048},
    {"CRL Sign", 0x80049},          {"Encipher Only", 0x8004A},   {"Decipher Only", 0x8004B},
};

// The rows of the extension group must agree with openssl's extension lines.
void CheckExtensions(const QStringList& lines, const DetailRows& rows) {
    const QString extensions = Text(kExtensions);
    bool found = false;

    // Key usage: the count line, then one "- text" line a usage.
    const QString usages = Below(lines, QStringLiteral("X509v3 Key Usage:"), &found);
    ASSERT_TRUE(rows.count(Text(kKeyUsage)));
    EXPECT_EQ(rows.at(Text(kKeyUsage)).group, extensions);
    const QString shown = rows.at(Text(kKeyUsage)).value;
    if (!found) {
        EXPECT_EQ(shown, Text(0x80042));
    } else {
        QStringList expected;
        for (const QString& name : usages.split(QStringLiteral(", "))) {
            ASSERT_TRUE(kOpensslKeyUsages.count(name)) << name.toStdString();
            expected << QStringLiteral("- ") + Text(kOpensslKeyUsages.at(name));
        }
        QStringList shownLines = shown.split(QLatin1Char('\n'));
        ASSERT_EQ(shownLines.size(), expected.size() + 2) << shown.toStdString();
        EXPECT_EQ(shownLines.takeFirst(),
                  QStringLiteral("%1 %2").arg(expected.size()).arg(Text(0x8004C)));
        EXPECT_EQ(shownLines.takeLast(), QString());
        EXPECT_EQ(Sorted(shownLines), Sorted(expected));
    }

    // Extended key usage: dotted identifiers that openssl names alike.
    const QString purposes = Below(lines, QStringLiteral("X509v3 Extended Key Usage:"), &found);
    EXPECT_EQ(rows.count(Text(kExtendedKeyUsage)), found ? 1u : 0u);
    if (found && rows.count(Text(kExtendedKeyUsage))) {
        QStringList shownLines = rows.at(Text(kExtendedKeyUsage)).value.split(QLatin1Char('\n'));
        const QStringList expected = purposes.split(QStringLiteral(", "));
        ASSERT_EQ(shownLines.size(), expected.size() + 2);
        EXPECT_EQ(shownLines.takeFirst(),
                  QStringLiteral("%1 %2").arg(expected.size()).arg(Text(0x80055)));
        EXPECT_EQ(shownLines.takeLast(), QString());
        QStringList named;
        for (const QString& line : shownLines) {
            EXPECT_TRUE(line.startsWith(QLatin1String("- "))) << line.toStdString();
            named << OpensslObjectName(line.mid(2));
        }
        EXPECT_EQ(named, expected);
    }

    // Key identifiers: "<bits> bits", a blank line, the hex, a line with a blank.
    const struct {
        uint32_t row;
        const char* header;
    } ids[] = {{kSubjectKeyId, "X509v3 Subject Key Identifier:"},
               {kAuthorityKeyId, "X509v3 Authority Key Identifier:"}};
    for (const auto& id : ids) {
        QString printed = Below(lines, QString::fromLatin1(id.header), &found);
        EXPECT_EQ(rows.count(Text(id.row)), found ? 1u : 0u) << id.header;
        if (!found || !rows.count(Text(id.row)))
            continue;
        printed.remove(QStringLiteral("keyid:"));
        const QString hex = Hex(printed, false);
        // 16 bytes a line.
        const QStringList parts = rows.at(Text(id.row)).value.split(QLatin1Char('\n'));
        ASSERT_EQ(parts.size(), 3 + (hex.size() / 2 + 15) / 16) << id.header;
        EXPECT_EQ(parts.first(), QStringLiteral("%1 %2").arg(hex.size() * 4).arg(Text(0x80017)));
        EXPECT_EQ(parts[1], QString());
        EXPECT_EQ(Hex(parts.mid(2, parts.size() - 3).join(' '), false), hex);
        EXPECT_EQ(parts.last(), QStringLiteral(" "));
    }

    // Basic constraints.
    const QString constraints = Below(lines, QStringLiteral("X509v3 Basic Constraints:"), &found);
    EXPECT_EQ(rows.count(Text(kBasicConstraints)), found ? 1u : 0u);
    if (found && rows.count(Text(kBasicConstraints))) {
        QString expected;
        const QRegularExpressionMatch path =
            QRegularExpression(QStringLiteral("pathlen:(\\d+)")).match(constraints);
        if (constraints.startsWith(QLatin1String("CA:FALSE")))
            expected = Text(0x80053);
        else if (!path.hasMatch())
            expected = QStringLiteral("%1 (%2 : 0)").arg(Text(0x80052), Text(0x80050));
        else if (path.captured(1) == QLatin1String("0"))
            expected = QStringLiteral("%1 (%2)").arg(Text(0x80052), Text(0x80051));
        else
            expected =
                QStringLiteral("%1 (%2 : %3)").arg(Text(0x80052), Text(0x80050), path.captured(1));
        EXPECT_EQ(rows.at(Text(kBasicConstraints)).value, expected);
    }
}

class CertPagesTest : public CertDialogTest {};

// Every certificate: each row says what openssl says.
TEST_F(CertPagesTest, DetailsAgreeWithOpenssl) {
    for (const char* name : accessuitest::kCertificateNames) {
        SCOPED_TRACE(name);
        const QStringList lines = OpensslText(name);
        DetailsOf details(Der(name));
        const DetailRows rows = details.rows();
        const QString fields = Text(kFields);
        for (uint32_t row : {kVersion, kSerial, kIssuer, kSubject, kFrom, kTo, kKey})
            ASSERT_TRUE(rows.count(Text(row)) && rows.at(Text(row)).group == fields)
                << std::hex << row;

        EXPECT_EQ(rows.at(Text(kVersion)).value,
                  SameLine(lines, QStringLiteral("Version:")).section(QLatin1Char(' '), 0, 0));
        EXPECT_EQ(Hex(rows.at(Text(kSerial)).value), OpensslSerial(lines));

        // Only RSA with SHA-1 among the algorithms openssl signs with has a name.
        const QString signature = SameLine(lines, QStringLiteral("Signature Algorithm:"));
        if (signature == QLatin1String("sha1WithRSAEncryption")) {
            ASSERT_TRUE(rows.count(Text(kSignature)));
            EXPECT_EQ(rows.at(Text(kSignature)).value, Text(0x8003D));
        } else {
            EXPECT_EQ(signature, QStringLiteral("sha256WithRSAEncryption"));
            EXPECT_EQ(rows.count(Text(kSignature)), 0u);
        }

        EXPECT_EQ(Sorted(rows.at(Text(kIssuer)).value.split(QLatin1Char('\n'))),
                  OpensslName(SameLine(lines, QStringLiteral("Issuer:"))));
        EXPECT_EQ(Sorted(rows.at(Text(kSubject)).value.split(QLatin1Char('\n'))),
                  OpensslName(SameLine(lines, QStringLiteral("Subject:"))));

        EXPECT_EQ(rows.at(Text(kFrom)).value,
                  OpensslDate(SameLine(lines, QStringLiteral("Not Before:"))));
        EXPECT_EQ(rows.at(Text(kTo)).value,
                  OpensslDate(SameLine(lines, QStringLiteral("Not After :"))));

        // Public key: the algorithm, then the sizes, the modulus and the exponent.
        const QStringList key = rows.at(Text(kKey)).value.split(QLatin1Char('\n'));
        EXPECT_EQ(SameLine(lines, QStringLiteral("Public Key Algorithm:")),
                  QStringLiteral("rsaEncryption"));
        EXPECT_EQ(key.value(0), QStringLiteral("%1 : %2").arg(Text(0x40011), Text(0x8003A)));
        const QString bits = SameLine(lines, QStringLiteral("Public-Key: (")).section(' ', 0, 0);
        EXPECT_EQ(key.value(4),
                  QStringLiteral("%1 (%2 %3)").arg(Text(0x8003F), bits, Text(0x80017)));
        const int modulusEnd = key.indexOf(QString(), 5);
        ASSERT_GT(modulusEnd, 5);
        EXPECT_EQ(Hex(key.mid(5, modulusEnd - 5).join(QLatin1Char(' '))),
                  Hex(Below(lines, QStringLiteral("Modulus:"))));
        const QString exponent = SameLine(lines, QStringLiteral("Exponent:"));
        EXPECT_EQ(Hex(key.value(modulusEnd + 2)), Hex(exponent.section(QStringLiteral("(0x"), 1)));
        const int exponentBytes = Hex(key.value(modulusEnd + 2)).size() / 2;
        EXPECT_EQ(key.value(modulusEnd + 1), QStringLiteral("%1 (%2 %3)")
                                                 .arg(Text(0x80040))
                                                 .arg(exponentBytes * 8)
                                                 .arg(Text(0x80017)));
        // The first line counts the modulus and the exponent together.
        EXPECT_EQ(key.value(2),
                  QStringLiteral("%1 %2").arg(bits.toInt() + exponentBytes * 8).arg(Text(0x80017)));

        CheckExtensions(lines, rows);
    }
}

// The layout of the texts openssl does not fix: the name's attributes in the
// page's own order (serial number before surname, both labelled SN; O before
// CN whatever the certificate's order; no domain component), hex lines of 20
// bytes, the counts.
TEST_F(CertPagesTest, NamesAndHexLinesKeepTheirOrder) {
    DetailsOf end(Der("end"));
    const DetailRows rows = end.rows();
    EXPECT_EQ(rows.at(Text(kSubject)).value,
              QStringLiteral("name=Nm\nC=FR\nO=Vyn Tests\nOU=Unit\ndistinguishedName=q1\nST=IDF\n"
                             "CN=Alice\nSN=12345\nL=Paris\ntitle=Dr\nSN=Smith\ngiven=Alice\n"
                             "initials=AS\npseudo=al\ngenerationQualifier=III\n"
                             "e=alice@example.org"));
    EXPECT_EQ(rows.at(Text(kIssuer)).value, QStringLiteral("O=Vyn Tests\nCN=Vyn CA"));
    // 21 serial bytes: 20 on the first line, 1 on the second.
    const QStringList serial = rows.at(Text(kSerial)).value.split(QLatin1Char('\n'));
    ASSERT_EQ(serial.size(), 2);
    EXPECT_EQ(serial[0].split(' ', Qt::SkipEmptyParts).size(), 20);
    EXPECT_EQ(serial[1].trimmed(), QStringLiteral("15"));
    EXPECT_EQ(
        rows.at(Text(kKeyUsage)).value,
        QStringLiteral("2 %1\n- %2\n- %3\n").arg(Text(0x8004C), Text(0x80043), Text(0x80045)));

    // Every usage from the lowest bit upward.
    DetailsOf all(Der("allkeys"));
    QString expected = QStringLiteral("9 %1\n").arg(Text(0x8004C));
    for (uint32_t id :
         {0x80049, 0x80046, 0x8004B, 0x80043, 0x8004A, 0x80047, 0x80048, 0x80045, 0x80044})
        expected += QStringLiteral("- %1\n").arg(Text(id));
    EXPECT_EQ(all.rows().at(Text(kKeyUsage)).value, expected);
}

// Without extensions: version 1, the field rows, and of the extension group
// only the key-usage row saying that no usage is stated. A date past 2106
// keeps its year.
TEST_F(CertPagesTest, ACertificateWithoutExtensions) {
    DetailsOf bare(Der("bare"));
    const DetailRows rows = bare.rows();
    EXPECT_EQ(rows.at(Text(kVersion)).value, QStringLiteral("1"));
    int extensionRows = 0;
    for (const auto& row : rows)
        extensionRows += row.second.group == Text(kExtensions);
    EXPECT_EQ(extensionRows, 1);
    EXPECT_EQ(rows.at(Text(kKeyUsage)).value, Text(0x80042));
    const QDateTime end = QLocale().toDateTime(rows.at(Text(kTo)).value, QLocale::LongFormat);
    EXPECT_GT(end.date().year(), 2106);
    // The groups are made once each, fields first.
    auto* tree = bare.page()->findChild<QTreeWidget*>(QStringLiteral("DetailsTW"));
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), Text(kFields));
    EXPECT_FALSE(tree->topLevelItem(0)->icon(0).isNull());
    EXPECT_FALSE(tree->topLevelItem(1)->icon(0).isNull());
}

// Selecting a row shows its name as a bold heading and its value below;
// selecting a group empties both.
TEST_F(CertPagesTest, SelectionShowsTheRowsValue) {
    DetailsOf details(Der("ca"));
    auto* tree = details.page()->findChild<QTreeWidget*>(QStringLiteral("DetailsTW"));
    auto* heading = details.page()->findChild<QLabel*>(QStringLiteral("DetailLabel"));
    auto* value = details.page()->findChild<QLabel*>(QStringLiteral("ValueLabel"));
    ASSERT_TRUE(tree && heading && value);
    QTreeWidgetItem* fields = tree->topLevelItem(0);
    QTreeWidgetItem* serial = fields->child(1);
    ASSERT_EQ(serial->text(0), Text(kSerial));
    tree->setCurrentItem(serial);
    EXPECT_EQ(heading->text(), Text(kSerial) + QStringLiteral(" :"));
    EXPECT_EQ(heading->styleSheet(), QStringLiteral("font-weight : bold;"));
    EXPECT_EQ(value->text(), QStringLiteral("<pre>07 </pre>"));
    tree->setCurrentItem(fields);
    EXPECT_EQ(heading->text(), QString());
    EXPECT_EQ(value->text(), QString());
}

// A common name that is an HTML image of a local file is shown as text on
// both pages: escaped in the rich-text value, plain on the general page.
TEST_F(CertPagesTest, MarkupInAFieldIsShownAsText) {
    const QString markup = QStringLiteral("<img src=\"file:///etc/passwd\">");
    DetailsOf details(Der("markup"));
    auto* tree = details.page()->findChild<QTreeWidget*>(QStringLiteral("DetailsTW"));
    auto* value = details.page()->findChild<QLabel*>(QStringLiteral("ValueLabel"));
    QTreeWidgetItem* subject = nullptr;
    for (int i = 0; i < tree->topLevelItem(0)->childCount(); ++i)
        if (tree->topLevelItem(0)->child(i)->text(0) == Text(kSubject))
            subject = tree->topLevelItem(0)->child(i);
    ASSERT_NE(subject, nullptr);
    tree->setCurrentItem(subject);
    EXPECT_EQ(value->text(), QStringLiteral("<pre>CN=%1</pre>").arg(markup.toHtmlEscaped()));
    EXPECT_FALSE(value->text().contains(QLatin1String("<img")));
    EXPECT_EQ(HtmlUnescaped(value->text()), QStringLiteral("<pre>CN=%1</pre>").arg(markup));

    {
        DecodedCert certificate(Der("markup"));
        ASSERT_TRUE(certificate.ok());
        QTabWidget tabs;
        auto* general = new CCertGeneralPage;
        ASSERT_EQ(general->InitPage(&tabs, certificate.get()), S_OK);
        ASSERT_EQ(tabs.count(), 1);
        EXPECT_EQ(tabs.tabText(0), Text(0x40002));
        for (const char* name : {"DeliveredToLabel2", "DeliveredByLabel2"}) {
            auto* label = general->findChild<QLabel*>(QString::fromLatin1(name));
            ASSERT_NE(label, nullptr) << name;
            EXPECT_EQ(label->text(), markup) << name;
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
        }
    }
}

// The general page: to whom, by whom, the validity in the catalogue's
// format, bold headings, the certificate picture.
TEST_F(CertPagesTest, GeneralPageNamesSubjectIssuerAndValidity) {
    DecodedCert certificate(Der("end"));
    ASSERT_TRUE(certificate.ok());
    {
        QTabWidget tabs;
        auto* page = new CCertGeneralPage;
        ASSERT_EQ(page->InitPage(&tabs, certificate.get()), S_OK);
        auto label = [&](const char* name) {
            auto* found = page->findChild<QLabel*>(QString::fromLatin1(name));
            return found ? found : new QLabel(page);
        };
        EXPECT_EQ(label("TitleLabel")->text(), Text(0x40003));
        EXPECT_EQ(label("TitleLabel")->styleSheet(), QStringLiteral("font-weight : bold;"));
        EXPECT_EQ(label("DeliveredToLabel1")->text(), Text(0x40004));
        EXPECT_EQ(label("DeliveredToLabel2")->text(), QStringLiteral("Alice"));
        EXPECT_EQ(label("DeliveredByLabel1")->text(), Text(0x40005));
        EXPECT_EQ(label("DeliveredByLabel2")->text(), QStringLiteral("Vyn CA"));
        uint64_t start = 0, end = 0;
        ASSERT_EQ(certificate.get()->GetValidity(&start, &end), S_OK);
        WCHAR* validity = nullptr;
        ASSERT_EQ(FormatValidityText(start, end, &validity), S_OK);
        HeapText holder(validity);
        EXPECT_EQ(label("ValidityLabel")->text(), QString::fromWCharArray(validity));
        EXPECT_TRUE(label("ValidityLabel")->text().startsWith(Text(0x40006).section('%', 0, 0)));
        auto* icon = page->findChild<QWidget*>(QStringLiteral("IconWidget"));
        ASSERT_NE(icon, nullptr);
        EXPECT_FALSE(icon->palette().brush(icon->backgroundRole()).texture().isNull());
    }
    EXPECT_EQ(certificate.get()->AddRef(), 2u); // the page gave its reference back
    certificate.get()->Release();
}

// The formatters on their own: a name without attributes, an empty
// attribute, the algorithm numbers and their texts.
TEST_F(CertPagesTest, FormattersOnTheirOwn) {
    CertNameParts parts = {};
    WCHAR* text = reinterpret_cast<WCHAR*>(1);
    EXPECT_EQ(FormatDistinguishedName(&parts, &text), S_OK);
    EXPECT_EQ(text, nullptr);
    WCHAR empty[] = {0};
    parts.parts[kNamePartCommonName] = CountedStringDup(empty);
    parts.parts[kNamePartCountry] = CountedStringDup(L"FR");
    ASSERT_EQ(FormatDistinguishedName(&parts, &text), S_OK);
    EXPECT_EQ(QString::fromWCharArray(text), QStringLiteral("C=FR\nCN="));
    free(text);
    for (CountedString part : parts.parts)
        CountedStringFree(part);

    const struct {
        int number;
        uint32_t text; // 0: an empty text
    } algorithms[] = {{0, 0},        {1, 0x80033},  {2, 0x80034}, {3, 0x80035}, {4, 0x80038},
                      {5, 0x80039},  {6, 0x80036},  {7, 0x80037}, {8, 0x8003A}, {9, 0x8003B},
                      {10, 0x8003C}, {11, 0x8003D}, {12, 0},      {-99, 0}};
    for (const auto& a : algorithms) {
        ASSERT_EQ(FormatAlgorithmName(a.number, &text), S_OK) << a.number;
        EXPECT_EQ(QString::fromWCharArray(text), a.text ? Text(a.text) : QString()) << a.number;
        free(text);
    }
}

} // namespace
