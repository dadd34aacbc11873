// The private X server of the GUI tests keeps its state when its last client
// leaves: a server that resets then refuses the clients that connect during
// the reset, and the tests' clients (xdotool calls, dialog programs) come and
// go one after another.
#include "tests/support/xvfb.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

TEST(XvfbServer, KeepsItsStateWhenTheLastClientLeaves) {
    for (const char* program : {"Xvfb", "xprop"})
        if (!vyntest::HaveProgram(program))
            GTEST_SKIP() << program << " is missing (scripts/install-deps installs it)";
    vyntest::XvfbServer server;
    std::string why;
    ASSERT_TRUE(server.Start(vyntest::XvfbServer::Options(), &why)) << why;
    const std::string display = server.display();
    // A property on the root window outlives its client only on a server
    // that did not reset after the client left.
    ASSERT_EQ(vyntest::RunProgram({"xprop", "-display", display, "-root", "-f", "VYN_TEST_MARK",
                                   "8s", "-set", "VYN_TEST_MARK", "kept"})
                  .exitCode,
              0);
    // Clients one after another, each the only one: none may be refused.
    for (int i = 0; i < 20; ++i) {
        const vyntest::ProcessResult read =
            vyntest::RunProgram({"xprop", "-display", display, "-root", "VYN_TEST_MARK"});
        ASSERT_EQ(read.exitCode, 0) << "client " << i << ": " << read.output;
        EXPECT_NE(read.output.find("\"kept\""), std::string::npos)
            << "client " << i << ": " << read.output;
    }
}
