// The shared set-up of the web-authentication tests: a private hive and
// settings, fixed clocks (milliseconds since 1970 and the boot time) that a
// test moves by hand, an empty password cache, and the values of a saved
// connection as python's xml.etree reads them from the hive file.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "net/webauth.h"
#include "net/webauthntlm.h"
#include "runtime/strings.h"
#include "tests/support/private_hives.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace vyntest {

class WebAuthFixture : public testing::Test {
protected:
    static uint64_t now;
    static uint64_t boot;
    static uint64_t Now() { return now; }
    static HRESULT Boot(uint64_t* milliseconds) {
        *milliseconds = boot;
        return S_OK;
    }

    void SetUp() override {
        now = 1800000000000ULL;
        boot = 1790000000000ULL;
        const WebAuthClocksForTesting clocks = {&Now, &Boot};
        SetWebAuthClocksForTesting(&clocks);
        ClearCachedPasswords();
        ASSERT_TRUE(hives_.ok());
    }
    void TearDown() override {
        SetWebAuthClocksForTesting(nullptr);
        ClearCachedPasswords();
        SetWebAuthPolicyListReader(nullptr);
    }

    // name -> (element, text) of the connection key as the hive file holds
    // it; binary values as hexadecimal. Empty when there is no such key.
    std::map<std::string, std::pair<std::string, std::string>> HiveValues(const GUID& connection);
    static std::string GuidText(const GUID& guid);
    // The permission bits of the user's hive file.
    unsigned HiveMode() const;

    TempDir dir_;
    ScopedPrivateHives hives_{dir_.path()};
    ScopedSettingsOverride settings_;
};

} // namespace vyntest
