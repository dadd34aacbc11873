// What the certificate dialog tests share: certificates made once by openssl
// in a temporary directory, the catalogue over the source tree's resources,
// and the details page's rows read back as plain text.
#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pki/certapi.h"
#include "runtime/comroot.h"
#include "runtime/types.h"
#include "tests/support/bytes.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"

class CCertDetailsPage;
class QTabWidget;

namespace accessuitest {

// The certificates of the tests, by file name (<name>.pem, <name>.der):
//   ca      self-signed, SHA-1, subject CN before O, CA with path length 0,
//           key usage certificate and CRL signing, serial 7
//   end     issued by ca, SHA-1, every name attribute (surname and serial
//           number too, and a domain component), a 21-byte serial, key usage
//           digital signature and key encipherment, three extended key
//           usages (one unnamed), key identifiers of subject and authority
//   allkeys self-signed, SHA-256, every key usage, CA with path length 3
//   bare    version 1 without extensions, SHA-256, valid past 2106
//   markup  self-signed, its common name an HTML image of a local file
extern const char* const kCertificateNames[5];

class CertDialogTest : public widgetstest::GuiTest {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;

    static std::string Pem(const std::string& name);
    static vyntest::Bytes Der(const std::string& name);
    // `openssl x509 -text -noout` of the certificate, line by line.
    static QStringList OpensslText(const std::string& name);

    static std::unique_ptr<vyntest::TempDir> dir_;
    static bool made_;
    std::unique_ptr<widgetstest::CatalogueOver> catalogue_;
};

// One row of the details tree: its group's text, name and value (the
// "<pre>" wrapping removed, the HTML escapes undone).
struct DetailRow {
    QString group;
    QString value;
};
using DetailRows = std::map<QString, DetailRow>;

// A certificate object decoded from DER; the encoding it refers to lives as
// long as the holder. ok() tells whether making and decoding it succeeded
// (a failing step is reported).
class DecodedCert {
public:
    explicit DecodedCert(const vyntest::Bytes& der);
    ~DecodedCert();
    DecodedCert(const DecodedCert&) = delete;
    DecodedCert& operator=(const DecodedCert&) = delete;
    bool ok() const { return ok_; }
    iCertApi* get() const { return certificate_.get(); }

private:
    WCHAR* der_ = nullptr;
    ComRef<iCertApi> certificate_;
    bool ok_ = false;
};

// A details page built for the DER certificate in its own tab widget.
class DetailsOf {
public:
    explicit DetailsOf(const vyntest::Bytes& der);
    ~DetailsOf();
    CCertDetailsPage* page() const { return page_; }
    QTabWidget* tabs() const { return tabs_.get(); }
    DetailRows rows() const;

private:
    std::unique_ptr<QTabWidget> tabs_;
    CCertDetailsPage* page_ = nullptr;
    DecodedCert certificate_;
};

// A catalogue text.
QString Text(uint32_t id);
// The undone escapes of QString::toHtmlEscaped.
QString HtmlUnescaped(const QString& html);

} // namespace accessuitest
