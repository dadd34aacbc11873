// Helpers of the PKCS #11 wrapper and collection tests: the test module's
// control block, a SoftHSM store with two tokens, and field conversions.
#pragma once

#include <string>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "cryptoservice/internal/p11wrap.h"
#include "tests/cryptoservice/fake_p11_module.h"
#include "tests/support/softhsm.h"

namespace p11test {

inline std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// The test module's path and its control block, put back to its defaults.
inline const char* FakeModule() {
    return VYN_FAKE_P11_MODULE;
}
inline FakeP11Control* FakeControl() {
    void* handle = dlopen(VYN_FAKE_P11_MODULE, RTLD_NOW);
    if (handle == nullptr)
        return nullptr;
    auto* control = static_cast<FakeP11Control*>(dlsym(handle, FAKE_P11_CONTROL_SYMBOL));
    if (control != nullptr)
        FakeP11Reset(control);
    return control; // the module stays mapped: the wrappers keep it too
}

// A blank-padded PKCS #11 text field without its padding.
template <size_t N> std::string Field(const unsigned char (&field)[N]) {
    std::string text(reinterpret_cast<const char*>(field), N);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.pop_back();
    return text;
}

// A SoftHSM store with two tokens: "Alpha token" (user PIN 1234) holding an
// RSA key with its certificate under id 01, and "Beta" (user PIN 4321).
struct TwoTokens {
    vyntest::SoftHsm hsm;
    vyntest::SoftHsm::Key key;
    unsigned long alphaSlot = 0;
    unsigned long betaSlot = 0;
    std::string missing;

    TwoTokens() {
        missing = hsm.Missing();
        if (!missing.empty())
            return;
        alphaSlot = hsm.InitToken("Alpha token", "1234");
        betaSlot = hsm.InitToken("Beta", "4321");
        if (alphaSlot == 0 || betaSlot == 0 ||
            !hsm.ImportKey("Alpha token", "1234", "alpha key", "01", "/CN=Alpha", &key))
            missing = "the SoftHSM tokens could not be made";
    }
};

#define P11_SKIP_WITHOUT(store)                                                                    \
    do {                                                                                           \
        if (!(store).missing.empty())                                                              \
            GTEST_SKIP() << (store).missing;                                                       \
    } while (0)

// A wrapper of a library, made and initialised; null (with a failure) when
// that did not work.
inline iP11Wrapper* Loaded(const char* path, BOOL keepAlive = TRUE) {
    iP11Wrapper* wrapper = nullptr;
    EXPECT_EQ(CreateP11Wrap(&wrapper, Wide(path).c_str(), keepAlive), S_OK) << path;
    if (wrapper == nullptr)
        return nullptr;
    EXPECT_EQ(wrapper->C_Initialize(nullptr), S_OK) << path;
    return wrapper;
}

} // namespace p11test
