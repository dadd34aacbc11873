// The system started for a test as the program starts it (startup/startup.h),
// with the tests' doubles: the scripted form of asking the user and scripted
// personal-access entries (ScriptedKfsUser: the one alive, else one of the
// holder's own), no GUI form, and the runtime's start left to the test (its
// own hives and settings) unless the options ask for it. Every hook is
// emptied again when the holder goes.
//
//   vyntest::StartedVyn started;
//   ASSERT_EQ(started.status(), S_OK);
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "startup/startup.h"
#include "tests/support/kfs_user.h"
#include "tests/support/process.h"

namespace vyntest {

class StartedVyn {
public:
    // The options tests start with: no GUI form, the scripted entries.
    static VynStartOptions TestOptions();

    StartedVyn() : StartedVyn(TestOptions()) {}
    // Options as given; a null user-interaction or personal-access table
    // takes the scripted one.
    explicit StartedVyn(VynStartOptions options);
    ~StartedVyn();
    StartedVyn(const StartedVyn&) = delete;
    StartedVyn& operator=(const StartedVyn&) = delete;

    HRESULT status() const { return status_; }
    ScriptedKfsUser& user() { return *ScriptedKfsUser::Current(); }

private:
    std::unique_ptr<ScriptedKfsUser> own_;
    HRESULT status_;
};

// A test program's environment: its certificates built once with openssl
// (Pki: made with new, then Build()), and the system started for the whole
// program (issuer signatures are checked through a crypto service, whose
// factory the start registers). *pki holds the certificates while the
// environment stands.
//
//   ::testing::AddGlobalTestEnvironment(new vyntest::StartedPkiEnvironment<Pki>(&g_pki));
template <class Pki> class StartedPkiEnvironment : public ::testing::Environment {
public:
    explicit StartedPkiEnvironment(Pki** pki) : pki_(pki) {}
    void SetUp() override {
        ASSERT_TRUE(HaveProgram("openssl")) << "openssl (package openssl) is needed";
        *pki_ = new Pki();
        (*pki_)->Build();
        started_.reset(new StartedVyn);
        ASSERT_EQ(started_->status(), S_OK);
    }
    void TearDown() override {
        started_.reset();
        delete *pki_;
        *pki_ = nullptr;
    }

private:
    Pki** pki_;
    std::unique_ptr<StartedVyn> started_;
};

} // namespace vyntest
