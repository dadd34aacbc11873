// The directory the LDAP tests share: one private slapd per test program with
// a few people (a non-ASCII name, one and two certificates, none, two that
// share a mail address, a password) and 120 look-alikes behind a size limit
// of 100; the search cycle run the way its callers run it; a silent listener
// that accepts connections and never answers, and one that counts them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "net/ldapsearch.h"
#include "tests/support/background_process.h"
#include "tests/support/slapd.h"

namespace ldaptest {

inline const char* kJoDn = "uid=jo,ou=people,dc=example,dc=org";
inline const char* kJoPassword = "s3cret;Jö";
inline const char* kJoName = "Jöhn Ünïcode";
inline constexpr int kLookAlikes = 120;
inline constexpr int kSizeLimit = 100;

// One person under "ou=people" as LDIF: uid, cn (any bytes), sn, the mail
// when given, the password when given, and the certificates (DER bytes).
std::string PersonLdif(const std::string& uid, const std::string& cn, const std::string& mail,
                       const std::vector<std::string>& certificates,
                       const std::string& password = "");

struct World {
    vyntest::TempDir certDir;
    std::string joCert, twoCert1, twoCert2; // DER bytes
    vyntest::Slapd* slapd = nullptr;
};
// Made on first use and kept for the program's life (stopped at exit).
World& TheWorld();

// One record as text: certificates as bytes, pairs in UTF-8.
struct Record {
    std::vector<std::string> certificates;
    std::vector<std::pair<std::string, std::string>> pairs;
};
Record ToRecord(const LdapResultEntry* entry);

struct CycleResult {
    HRESULT status = E_FAIL;
    std::vector<Record> records;
};
struct CycleArgs {
    std::string url;
    const WCHAR* login = nullptr;
    const WCHAR* password = nullptr;
    const WCHAR* base = L"dc=example,dc=org";
    std::wstring filter;
    std::vector<std::wstring> attributes = {L"userCertificate;binary", L"cn", L"mail"};
    const WCHAR* certAttribute = L"userCertificate;binary";
    int32_t timeout = 10;
};
// Connect, bind, search and walk every entry; the first failure ends it.
CycleResult RunCycle(const CycleArgs& args);

std::wstring Wide(const std::string& utf8);

// Library-wide TLS settings of the test process, put back afterwards.
class ScopedTlsDefaults {
public:
    ScopedTlsDefaults() {
        ldap_get_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, &caFile_);
        ldap_get_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &requireCert_);
    }
    ~ScopedTlsDefaults() {
        ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, caFile_);
        ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &requireCert_);
        ldap_memfree(caFile_);
    }

private:
    char* caFile_ = nullptr;
    int requireCert_ = LDAP_OPT_X_TLS_DEMAND;
};

// python3 listening on a free loopback port that accepts and never answers.
class SilentListener {
public:
    SilentListener();
    int port() const { return port_; }

private:
    vyntest::BackgroundProcess python_;
    int port_ = 0;
};

// python3 listening on a free loopback port that counts the connections it
// accepts and the bytes each sends before it closes them (after a second of
// quiet), answering nothing.
class RecordingListener {
public:
    RecordingListener();
    int port() const { return port_; }
    // Stops the listener; false when it gave no count.
    bool Finish(int* connections, long* bytes);

private:
    vyntest::BackgroundProcess python_;
    int port_ = 0;
};

} // namespace ldaptest
