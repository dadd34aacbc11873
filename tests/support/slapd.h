// A private OpenLDAP directory server for a test program: slapd started from
// a slapd.conf in a temporary directory, listening on 127.0.0.1 on two free
// ports, ldap:// and ldaps:// (a CA and a server certificate for 127.0.0.1
// made by openssl in the same directory), with an mdb database under the
// suffix "dc=example,dc=org" filled by slapadd from the test's LDIF. Anonymous
// users read everything but userPassword, which serves only simple binds.
// Stopped by its process id when the holder goes.
//
// Also the LDIF helpers the directory tests share: a value line that slapadd
// reads for any bytes, and a reader of `ldapsearch -LLL` output.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/background_process.h"
#include "tests/support/tempdir.h"

namespace vyntest {

struct SlapdOptions {
    // Entries under the suffix, in LDIF; the suffix entry itself and
    // "ou=people" are added before them.
    std::string ldif;
    // The server's size limit (entries per search); 0: none.
    int sizeLimit = 0;
    // Keep slapd's statistics log (connections, binds, searches with their
    // filters, results) in statsLog().
    bool statsLog = false;
};

class Slapd {
public:
    explicit Slapd(const SlapdOptions& options);
    ~Slapd();
    Slapd(const Slapd&) = delete;
    Slapd& operator=(const Slapd&) = delete;

    static constexpr const char* kSuffix = "dc=example,dc=org";
    static constexpr const char* kPeople = "ou=people,dc=example,dc=org";

    // Empty when the server runs; otherwise why not (for GTEST_SKIP): slapd
    // or its tools missing, or slapd refusing to start (AppArmor, for one).
    const std::string& unavailable() const { return unavailable_; }

    std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
    std::string tlsUrl() const { return "ldaps://127.0.0.1:" + std::to_string(tlsPort_); }
    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    // The PEM file of the CA that issued the server's certificate.
    std::string caFile() const { return dir_.file("ca.pem"); }
    const TempDir& dir() const { return dir_; }
    // The statistics log (SlapdOptions::statsLog), one line per event:
    // "conn=1000 op=1 SRCH base=... filter=\"(uid=jo)\"" and the like.
    std::string statsLog() const { return dir_.file("stats.log"); }

    // Stops the server now (SIGTERM, then SIGKILL).
    void Stop();

private:
    bool MakeTls();
    bool WaitListening(int timeoutMs) const;

    TempDir dir_;
    BackgroundProcess server_;
    int port_ = 0;
    int tlsPort_ = 0;
    std::string unavailable_;
};

// A free TCP port on 127.0.0.1 (bound and released again), 0 on failure.
int FreeLoopbackPort();

// One LDIF line "name:: <base64>" holding any bytes.
std::string LdifLine(const std::string& name, const std::string& bytes);

// One entry as `ldapsearch -LLL` prints it: the DN and every (attribute,
// value) in order, values decoded from base64 where the line says "::".
struct LdifRecord {
    std::string dn;
    std::vector<std::pair<std::string, std::string>> values;
};
// Reads LDIF text (continuation lines joined, comments skipped).
std::vector<LdifRecord> ParseLdif(const std::string& text);

} // namespace vyntest
