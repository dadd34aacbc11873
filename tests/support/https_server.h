// A local HTTPS server for tests: a throw-away certification authority and a
// server certificate made by openssl, and the test's own python request
// handler served over TLS on 127.0.0.1 at a free port.
//
//   vyntest::TempDir dir;
//   dir.write("handler.py", "import http.server\n"
//                           "class Handler(http.server.BaseHTTPRequestHandler): ...\n");
//   vyntest::HttpsServer server;
//   const std::string why = server.Start(dir.file("handler.py"), {"an argument"});
//   if (server.toolMissing()) GTEST_SKIP() << why;
//   ASSERT_EQ(why, "");
//   ... trust server.caFile() (PEM) and ask server.baseUrl() + "/path" ...
//
// The handler file defines Handler, a subclass of
// http.server.BaseHTTPRequestHandler; the server runs it through
// tests/support/https_server.py, which says what the handler may rely on
// (its arguments in sys.argv, the stop event for a handler that never
// answers). The certificate names 127.0.0.1 and localhost unless the options
// say otherwise; the certificates and keys live in the holder's own temporary
// directory, made on the first Start and kept for later ones. The server stops
// when the holder goes, or earlier by Stop, and may be started again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_process.h"
#include "tests/support/tempdir.h"

namespace vyntest {

struct HttpsServerOptions {
    // The server certificate's subjectAltName, in openssl's syntax.
    std::string subjectAltName = "IP:127.0.0.1,DNS:localhost";
};

class HttpsServer {
public:
    explicit HttpsServer(const HttpsServerOptions& options = HttpsServerOptions())
        : options_(options) {}
    ~HttpsServer() { Stop(); }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Makes the certificates (once per holder) and starts the handler with
    // its arguments. Empty when the server runs, else why it does not; then
    // toolMissing() tells whether python3 or openssl is missing (a reason to
    // skip) rather than a fault.
    std::string Start(const std::string& handlerFile, const std::vector<std::string>& args = {});
    // Closes the server's input and waits for its end (killed after 10 s):
    // its exit status, or -1 when it was not running, did not exit normally
    // or had to be killed.
    int Stop();

    bool toolMissing() const { return toolMissing_; }
    int port() const { return port_; }
    // "https://127.0.0.1:<port>"
    std::string baseUrl() const;
    // The certification authority that issued the server certificate (PEM).
    std::string caFile() const { return dir_.file("https_ca.pem"); }
    // The server's certificate and key (PEM), for a handler that serves a
    // second port with them; they exist from the first Start on.
    std::string certificateFile() const { return dir_.file("https_server.pem"); }
    std::string keyFile() const { return dir_.file("https_server.key"); }

private:
    bool MakeCertificates();

    HttpsServerOptions options_;
    TempDir dir_;
    std::unique_ptr<BackgroundProcess> process_;
    bool certificatesMade_ = false;
    bool toolMissing_ = false;
    int port_ = 0;
};

} // namespace vyntest
