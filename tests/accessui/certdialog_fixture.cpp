/*
 * Makes the test certificates once per suite with the openssl program in a temporary directory,
 * writing each as PEM and DER, and gives the tests access to them. SetUp skips every test when
 * openssl is absent and fails it when the certificates could not all be made. DecodedCert keeps a
 * counted-string copy of the DER bytes and points a certificate object at it, then decodes it.
 * DetailsOf builds a details page for that certificate inside its own tab widget, and rows() reads
 * the page's tree back as plain text keyed by row name.
 */
#include "tests/accessui/certdialog_fixture.h"

#include <QTabWidget>
#include <QTreeWidget>

#include "accessui/CertPages.h"
#include "pki/certapi.h"
#include "runtime/catalogue.h"
#include "runtime/comroot.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/process.h"

namespace accessuitest {

// Same order as the certificates are made in SetUpTestSuite; each name is the stem of its .pem and
// .der files.
const char* const kCertificateNames[5] = {"ca", "end", "allkeys", "bare", "markup"};

std::unique_ptr<vyntest::TempDir> CertDialogTest::dir_;
// Stays false when openssl is missing or any step fails, and SetUp then fails every test.
bool CertDialogTest::made_ = false;

namespace {

// The extension sections and the request names of the certificates.
const char kConfig[] = R"([ca]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[end]
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth, emailProtection, 1.2.3.4.5
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[allkeys]
basicConstraints = CA:TRUE, pathlen:3
keyUsage = digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyAgreement, keyCertSign, cRLSign, encipherOnly, decipherOnly
)";

const char kEndSubject[] =
    "/C=FR/O=Vyn Tests/CN=Alice/SN=Smith/serialNumber=12345/GN=Alice"
    "/emailAddress=alice@example.org/dnQualifier=q1/name=Nm/title=Dr/pseudonym=al"
    "/initials=AS/generationQualifier=III/L=Paris/ST=IDF/OU=Unit/DC=example";

// True only when openssl exits with status 0; its output is ignored.
bool Openssl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return vyntest::RunProgram(argv).exitCode == 0;
}

} // namespace

// When openssl is absent, dir_ stays null; SetUp skips before any Pem or Der call would
// dereference it.
void CertDialogTest::SetUpTestSuite() {
    if (!vyntest::HaveProgram("openssl"))
        return;
    dir_ = std::make_unique<vyntest::TempDir>();
    const vyntest::TempDir& d = *dir_;
    const std::string config = d.write("certs.cnf", kConfig);
    const std::string key = d.file("key.pem");
    // Every request uses the one RSA key; `subject` supplies the -subj arguments.
    auto csr = [&](const std::string& name, std::vector<std::string> subject) {
        std::vector<std::string> argv = {"req", "-new", "-key", key, "-out", d.file(name + ".csr")};
        argv.insert(argv.end(), subject.begin(), subject.end());
        return Openssl(argv);
    };
    // Writes <name>.pem, then converts that PEM to <name>.der; true only if both openssl runs
    // succeed.
    auto sign = [&](const std::string& name, std::vector<std::string> how) {
        std::vector<std::string> argv = {"x509", "-req",   "-in", d.file(name + ".csr"),
                                         "-out", Pem(name)};
        argv.insert(argv.end(), how.begin(), how.end());
        return Openssl(argv) && Openssl({"x509", "-in", Pem(name), "-outform", "DER", "-out",
                                         d.file(name + ".der")});
    };
    // Self-signing: the request is signed with its own key.
    const std::vector<std::string> own = {"-signkey", key};
    auto with = [&](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The && chain stops at the first failing step. ca must come before end, because end is signed
    // with ca's PEM and the same key acting as the CA key.
    made_ =
        Openssl({"genrsa", "-out", key, "1024"}) &&
        csr("ca", {"-subj", "/CN=Vyn CA/O=Vyn Tests"}) &&
        sign("ca", with(own, {"-sha1", "-days", "30", "-set_serial", "7", "-extfile", config,
                              "-extensions", "ca"})) &&
        csr("end", {"-subj", kEndSubject}) &&
        sign("end", {"-CA", Pem("ca"), "-CAkey", key, "-sha1", "-days", "30", "-set_serial",
                     "0x0102030405060708090A0B0C0D0E0F101112131415", "-extfile", config,
                     "-extensions", "end"}) &&
        csr("allkeys", {"-subj", "/CN=All keys"}) &&
        sign("allkeys",
             with(own, {"-sha256", "-days", "30", "-extfile", config, "-extensions", "allkeys"})) &&
        csr("bare", {"-subj", "/CN=Bare"}) &&
        sign("bare", with(own, {"-sha256", "-days", "40000"})) &&
        csr("markup", {"-subj", "/CN=<img src=\"file:\\/\\/\\/etc\\/passwd\">"}) &&
        sign("markup", with(own, {"-days", "30"}));
}

void CertDialogTest::TearDownTestSuite() {
    dir_.reset();
}

void CertDialogTest::SetUp() {
    widgetstest::GuiTest::SetUp();
    // Checked before the ASSERT so that a missing openssl skips the test instead of failing it.
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is missing (scripts/install-deps installs it)";
    ASSERT_TRUE(made_) << "openssl could not make the test certificates";
    catalogue_ = std::make_unique<widgetstest::CatalogueOver>(VYN_SOURCE_DIR "/resources");
}

void CertDialogTest::TearDown() {
    catalogue_.reset();
}

// Needs dir_, so only valid after SetUpTestSuite found openssl.
std::string CertDialogTest::Pem(const std::string& name) {
    return dir_->file(name + ".pem");
}

vyntest::Bytes CertDialogTest::Der(const std::string& name) {
    return vyntest::ReadFileBytes(dir_->file(name + ".der"));
}

QStringList CertDialogTest::OpensslText(const std::string& name) {
    const vyntest::ProcessResult r =
        // Names unescaped and unquoted, attributes by their short names.
        vyntest::RunProgram({"openssl", "x509", "-in", Pem(name), "-text", "-noout", "-nameopt",
                             "utf8,sep_comma_plus_space,space_eq,sname"});
    // An EXPECT rather than an ASSERT, so the output lines are still returned on failure.
    EXPECT_EQ(r.exitCode, 0);
    return QString::fromStdString(r.output).split(QLatin1Char('\n'));
}

// Each step runs only if the previous one succeeded. ok_ demands exactly S_OK, so another success
// code still leaves it false.
DecodedCert::DecodedCert(const vyntest::Bytes& der)
    : der_(CountedStringAllocBytes(der.data(), der.size())) {
    HRESULT hr = CreateCertApi(certificate_.out());
    EXPECT_EQ(hr, S_OK);
    if (SUCCEEDED(hr)) {
        hr = certificate_->SetEncodedRef(&der_);
        EXPECT_EQ(hr, S_OK);
    }
    if (SUCCEEDED(hr)) {
        hr = certificate_->Decode();
        EXPECT_EQ(hr, S_OK);
    }
    ok_ = hr == S_OK;
}

DecodedCert::~DecodedCert() {
    // The certificate refers to der_ through SetEncodedRef, so it is released before der_ is
    // freed.
    certificate_.reset();
    CountedStringFree(der_);
}

DetailsOf::DetailsOf(const vyntest::Bytes& der)
    : tabs_(std::make_unique<QTabWidget>()), certificate_(der) {
    page_ = new CCertDetailsPage;
    // InitPage is expected to add exactly one tab to tabs_.
    EXPECT_EQ(page_->InitPage(tabs_.get(), certificate_.get()), S_OK);
    EXPECT_EQ(tabs_->count(), 1);
}

DetailsOf::~DetailsOf() {
    // certificate_ is destroyed after this body, so the page is gone before the decoded
    // certificate it refers to.
    tabs_.reset(); // the page and its certificate reference go with it
}

DetailRows DetailsOf::rows() const {
    DetailRows rows;
    auto* tree = page_->findChild<QTreeWidget*>(QStringLiteral("DetailsTW"));
    // No tree named DetailsTW gives an empty map.
    if (tree == nullptr)
        return rows;
    for (int g = 0; g < tree->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = tree->topLevelItem(g);
        for (int r = 0; r < group->childCount(); ++r) {
            QTreeWidgetItem* row = group->child(r);
            QString value = row->data(0, Qt::UserRole).toString();
            EXPECT_TRUE(value.startsWith(QLatin1String("<pre>")) &&
                        value.endsWith(QLatin1String("</pre>")))
                << value.toStdString();
            // Strips the 5 characters of "<pre>" and the 6 of "</pre>", 11 in all. For example,
            // "<pre>ab</pre>" has size 13, and mid(5, 2) gives "ab".
            value = HtmlUnescaped(value.mid(5, value.size() - 11));
            EXPECT_EQ(rows.count(row->text(0)), 0u) << row->text(0).toStdString();
            // A duplicate name is reported above, and the later row then replaces the earlier one.
            rows[row->text(0)] = {group->text(0), value};
        }
    }
    return rows;
}

QString Text(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

QString HtmlUnescaped(const QString& html) {
    QString text = html;
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    // "&amp;" is undone last, so "&amp;lt;" becomes "&lt;" and not "<".
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return text;
}

} // namespace accessuitest
