// The local HTTPS server, checked with python's own TLS client: it serves the
// test's handler over TLS with a certificate of its authority for 127.0.0.1,
// a client that does not trust that authority is refused, and a handler that
// never answers does not keep the server from stopping.
#include "tests/support/https_server.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

const char kHandler[] = R"(import http.server
import sys

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/silent":
            self.server.stopping.wait()
            return
        body = (sys.argv[1] + " " + self.path).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
)";

// Fetches url trusting ca (none: the system's authorities); prints the body or
// the name of the failure.
const char kClient[] = R"(import ssl, sys, urllib.request
context = ssl.create_default_context(cafile=sys.argv[2] or None)
try:
    print(urllib.request.urlopen(sys.argv[1], context=context, timeout=10).read().decode())
except Exception as e:
    print(type(getattr(e, "reason", e)).__name__)
)";

class HttpsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = server_.Start(dir_.write("handler.py", kHandler), {"hello"});
        if (server_.toolMissing())
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    std::string Fetch(const std::string& url, const std::string& ca) {
        auto result = vyntest::RunProgram({vyntest::kPython, "-c", kClient, url, ca});
        EXPECT_EQ(result.exitCode, 0);
        return result.output;
    }

    vyntest::TempDir dir_;
    vyntest::HttpsServer server_;
};

TEST_F(HttpsServerTest, ServesTheHandlerToClientsThatTrustItsAuthorityOnly) {
    EXPECT_EQ(Fetch(server_.baseUrl() + "/a?b=c", server_.caFile()), "hello /a?b=c\n");
    EXPECT_EQ(Fetch("https://localhost:" + std::to_string(server_.port()) + "/x", server_.caFile()),
              "hello /x\n");
    EXPECT_EQ(Fetch(server_.baseUrl() + "/a", ""), "SSLCertVerificationError\n");
}

TEST_F(HttpsServerTest, StopsWhileAHandlerWaitsAndStartsAgain) {
    vyntest::BackgroundProcess client;
    ASSERT_TRUE(client.Start(
        {vyntest::kPython, "-c", kClient, server_.baseUrl() + "/silent", server_.caFile()}));
    std::string line;
    EXPECT_FALSE(client.ReadLine(&line, 300));
    EXPECT_EQ(server_.Stop(), 0);
    client.Wait(10000);

    ASSERT_EQ(server_.Start(dir_.file("handler.py"), {"again"}), "");
    EXPECT_EQ(Fetch(server_.baseUrl() + "/b", server_.caFile()), "again /b\n");
}

} // namespace
