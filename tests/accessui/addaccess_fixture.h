// What the add-access tests share: a PKI made once by `openssl ca` (a root
// that the administrator trusts, an intermediate authority, certificates of
// users issued by it) with the files openssl writes from it (PEM and DER
// certificates, PKCS#7 bundles, PKCS#12 key files with their issuing
// authority, modern and legacy), the system started for the whole program,
// and a fixture with private hives, settings and a crypto service.
#pragma once

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "accessui/AddAccessOptions.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/modal_responder.h"
#include "tests/support/private_hives.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"

class QWidget;

namespace addaccesstest {

// The password of every key file made here.
extern const char kKeyFilePassword[];

struct Pki {
    vyntest::TempDir dir;
    vyntest::TestPki pki{dir};
    std::map<std::string, vyntest::Bytes> der;

    void Build();
    // A file of the PKI's directory.
    std::string file(const std::string& name) const { return dir.file(name); }
};

const Pki& ThePki();

// The texts table of the access-file page.
extern const AddAccessTexts kAccessFileTexts;

// A catalogue text, and the message of a status with a fall-back format.
QString Text(uint32_t id);
QString ErrorText(HRESULT status, uint32_t fallbackId);

// The message boxes shown while it lives, each answered with OK; any other
// modal window goes to `other` (when set).
class Boxes {
public:
    explicit Boxes(std::function<void(QWidget*)> other = nullptr);
    std::vector<std::pair<QString, QString>> seen; // caption, text

private:
    std::function<void(QWidget*)> other_;
    vyntest::ModalResponder responder_;
};

// The callbacks of an add-access request as a test double: what each was
// handed, and what it answers by name (the subject's display name, the
// access file's name, the login; anything not named answers 0).
struct Callbacks {
    std::vector<std::string> passwords;    // "login:password"
    std::vector<std::string> certificates; // subject names
    std::vector<std::string> accessFiles;  // "name|path"
    std::map<std::string, HRESULT> answers;

    AddAccessRequest Request(AddAccessOptions* options);
    int calls() const {
        return static_cast<int>(passwords.size() + certificates.size() + accessFiles.size());
    }
};

class AddAccessTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Options of the access-file page with the given tabs.
    AddAccessOptions Options(bool password, bool files, bool store, bool directory);
    // An access file saved by the engine at path, with the name.
    void SaveAccessFile(const std::string& path, const wchar_t* name);

    vyntest::TempDir dir_;
    std::unique_ptr<vyntest::ScopedPrivateHives> hives_;
    std::unique_ptr<vyntest::ScopedSettingsOverride> settings_;
    std::unique_ptr<vyntest::CryptoService> service_;
    std::unique_ptr<widgetstest::CatalogueOver> catalogue_;
    vyntest::TempDir storeDir_;
};

} // namespace addaccesstest
