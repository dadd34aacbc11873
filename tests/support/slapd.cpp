/*
 * Runs a private OpenLDAP server for a test and reads and writes LDIF. The constructor goes step
 * by step: it checks for the tools, makes the TLS files with openssl, writes slapd.conf and loads
 * the base entries plus the test's LDIF with slapadd. It then picks two loopback ports, starts
 * slapd under setpriv and waits until both ports accept connections. Any failed step records the
 * reason in unavailable_ and returns early, so a caller must check unavailable() before using the
 * URLs. The Base64 helpers serve LdifLine and ParseLdif.
 */
#include "tests/support/slapd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "tests/support/process.h"

namespace vyntest {

namespace {

// The standard base64 alphabet: each character's position is its 6-bit value.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& bytes) {
    std::string out;
    size_t i = 0;
    // Each full 3-byte group becomes four characters. After the loop, 0, 1 or 2 bytes remain. For
    // example, a 5-byte input runs the loop once with i=0 and then takes the 2-byte branch, giving
    // 8 characters with one '='.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (uint8_t)bytes[i] << 16 | (uint8_t)bytes[i + 1] << 8 | (uint8_t)bytes[i + 2];
        out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], kBase64[v & 63]};
    }
    // One leftover byte gives two characters and "==". Two leftover bytes give three characters
    // and one '='.
    if (i + 1 == bytes.size()) {
        unsigned v = (uint8_t)bytes[i] << 16;
        out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        unsigned v = (uint8_t)bytes[i] << 16 | (uint8_t)bytes[i + 1] << 8;
        out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], '='};
    }
    return out;
}

// Characters outside the alphabet, such as '=', spaces and newlines, are ignored. Bits left over
// at the end (fewer than 8) are dropped. For example, "TWE=" gives 18 bits: two bytes are emitted
// and 2 bits are discarded.
std::string Unbase64(const std::string& text) {
    std::string out;
    unsigned bits = 0, value = 0;
    for (char c : text) {
        const char* at = strchr(kBase64, c);
        // strchr matches the alphabet's terminating NUL for '\0', so that case must be ruled out
        // on its own.
        if (c == '\0' || at == nullptr)
            continue; // padding and blanks
        value = value << 6 | unsigned(at - kBase64);
        bits += 6;
        // value keeps every bit pushed so far, but only the 8 bits just above the remaining count
        // are read, so the high bits that shift out do no harm.
        if (bits >= 8) {
            bits -= 8;
            out += char((value >> bits) & 0xFF);
        }
    }
    return out;
}

bool CanConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

} // namespace

int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // Binding to port 0 makes the kernel choose a free port, and getsockname reports which one.
    // The port is released on close, so another process could take it before slapd binds.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// The double colon tells LDIF readers the value is base64, so newlines, leading blanks and any
// other bytes survive.
std::string LdifLine(const std::string& name, const std::string& bytes) {
    return name + ":: " + Base64(bytes) + "\n";
}

std::vector<LdifRecord> ParseLdif(const std::string& text) {
    // Continuation lines begin with one blank, which is dropped.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // A line starting with a blank is joined to the previous line, without the blank. A blank
        // first line is kept as a line of its own.
        if (!line.empty() && line[0] == ' ' && !lines.empty())
            lines.back() += line.substr(1);
        else
            lines.push_back(line);
    }
    std::vector<LdifRecord> records;
    bool open = false;
    for (const std::string& line : lines) {
        // A blank line ends the current entry. The next attribute line starts a new record.
        if (line.empty()) {
            open = false;
            continue;
        }
        if (line[0] == '#')
            continue;
        size_t colon = line.find(':');
        // Lines without a colon are skipped.
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        std::string value;
        // "name:: x" is decoded from base64. For "name: x", leading blanks after the colon are
        // dropped, and a line with nothing after the colon gives an empty value.
        if (colon + 1 < line.size() && line[colon + 1] == ':')
            value = Unbase64(line.substr(colon + 2));
        else
            value = line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                                    ? line.size()
                                    : line.find_first_not_of(' ', colon + 1));
        if (!open) {
            records.push_back({});
            open = true;
        }
        // A second dn line in the same entry overwrites the first.
        if (name == "dn")
            records.back().dn = value;
        else
            records.back().values.emplace_back(name, value);
    }
    return records;
}

bool Slapd::MakeTls() {
    const std::string d = dir_.path();
    const std::string ext = dir_.write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-subj", "/CN=Vyn Test LDAP CA",
         "-days", "2"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
         d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
         ext},
    };
    for (const auto& step : steps) {
        // Stops at the first step that fails. Files from the earlier steps stay in the directory.
        if (RunProgram(step).exitCode != 0)
            return false;
    }
    return true;
}

bool Slapd::WaitListening(int timeoutMs) const {
    // Polls every 20 ms until both the plain and the TLS port accept. waited counts only the
    // pauses, so time spent in connect adds to the real wait. For example, 15000 ms allows 750
    // polls.
    const timespec pause = {0, 20 * 1000 * 1000};
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (CanConnect(port_) && CanConnect(tlsPort_))
            return true;
        nanosleep(&pause, nullptr);
    }
    return false;
}

Slapd::Slapd(const SlapdOptions& options) {
    // Each early return leaves port_ and tlsPort_ at 0 and the server not started.
    if (access("/usr/sbin/slapd", X_OK) != 0 || access("/usr/sbin/slapadd", X_OK) != 0) {
        unavailable_ = "slapd is not installed (Debian package slapd)";
        return;
    }
    if (!HaveProgram("openssl") || !HaveProgram("setpriv")) {
        unavailable_ = "openssl or setpriv (util-linux) is not installed";
        return;
    }
    if (!MakeTls()) {
        unavailable_ = "openssl could not make the server's certificates";
        return;
    }
    const std::string d = dir_.path();
    if (mkdir((d + "/db").c_str(), 0700) != 0) {
        unavailable_ = "no database directory";
        return;
    }
    const std::string suffix = kSuffix;
    std::string config;
    config += "include /etc/ldap/schema/core.schema\n";
    config += "include /etc/ldap/schema/cosine.schema\n";
    config += "include /etc/ldap/schema/inetorgperson.schema\n";
    config += "modulepath /usr/lib/ldap\n";
    config += "moduleload back_mdb\n";
    config += "pidfile " + d + "/slapd.pid\n";
    config += "TLSCACertificateFile " + d + "/ca.pem\n";
    config += "TLSCertificateFile " + d + "/server.pem\n";
    config += "TLSCertificateKeyFile " + d + "/server.key\n";
    // A sizeLimit of zero or less writes "unlimited".
    config += "sizelimit " +
              (options.sizeLimit > 0 ? std::to_string(options.sizeLimit) : "unlimited") + "\n";
    config += "defaultsearchbase \"" + suffix + "\"\n";
    // slapd applies the first matching rule, so userPassword can only be used for anonymous
    // authentication and is never read, while every other attribute is readable by all.
    config += "access to attrs=userPassword by anonymous auth by * none\n";
    config += "access to * by * read\n";
    config += "database mdb\n";
    // The mdb map size in bytes (1 GiB).
    config += "maxsize 1073741824\n";
    config += "suffix \"" + suffix + "\"\n";
    config += "rootdn \"cn=admin," + suffix + "\"\n";
    config += "directory " + d + "/db\n";
    const std::string conf = dir_.write("slapd.conf", config);
    // The suffix and people entries end with blank lines, so options.ldif starts a new entry. It
    // must be full LDIF entries below kPeople or the suffix.
    const std::string ldif = dir_.write("data.ldif", std::string("dn: ") + kSuffix +
                                                         "\n"
                                                         "objectClass: dcObject\n"
                                                         "objectClass: organization\n"
                                                         "o: Example\n"
                                                         "dc: example\n\n"
                                                         "dn: " +
                                                         kPeople +
                                                         "\n"
                                                         "objectClass: organizationalUnit\n"
                                                         "ou: people\n\n" +
                                                         options.ldif);
    if (RunProgram({"/usr/sbin/slapadd", "-q", "-f", conf, "-l", ldif}).exitCode != 0) {
        unavailable_ = "slapadd refused the configuration or the data";
        return;
    }
    port_ = FreeLoopbackPort();
    tlsPort_ = FreeLoopbackPort();
    // Retries until the two ports differ. If port_ is 0, the loop ends and the check below reports
    // the failure.
    while (tlsPort_ == port_ && port_ != 0)
        tlsPort_ = FreeLoopbackPort();
    if (port_ == 0 || tlsPort_ == 0) {
        unavailable_ = "no free port on 127.0.0.1";
        return;
    }
    // -d 0 keeps slapd in the foreground, so its process id is the server's;
    // setpriv has the kernel kill it should the test program die first.
    std::vector<std::string> argv = {"setpriv", "--pdeathsig", "KILL"};
    if (options.statsLog) {
        // Debug level 256 (stats) goes to standard error, which the shell
        // sends to the log before it becomes slapd (the same process).
        argv.insert(argv.end(), {"sh", "-c", "exec \"$0\" \"$@\" 2>>'" + statsLog() + "'"});
    }
    // slapd takes the listening URLs as one space-separated argument.
    argv.insert(argv.end(), {"/usr/sbin/slapd", "-f", conf, "-h", url() + "/ " + tlsUrl() + "/",
                             "-d", options.statsLog ? "256" : "0"});
    if (!server_.Start(argv)) {
        unavailable_ = "slapd could not be started";
        return;
    }
    if (!WaitListening(15000)) {
        // A server that started but never listened on both ports is stopped before the reason is
        // recorded.
        server_.Terminate();
        unavailable_ = "slapd did not come up on 127.0.0.1 (AppArmor or a refused configuration)";
    }
}

Slapd::~Slapd() {
    Stop();
}

// Also run by the destructor, so a test may stop the server early.
void Slapd::Stop() {
    server_.Terminate();
}

} // namespace vyntest
