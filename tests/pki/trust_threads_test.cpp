// Trust engines on several threads at once (one engine per thread, as the
// engine wants): the request numbers of their evaluations come from one
// process-wide counter and are never handed out twice. Run under
// ThreadSanitizer too.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "pki/certstoreroot.h"
#include "pki/trust.h"
#include "runtime/textformats.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

TEST(TrustThreads, RequestNumbersAreUniqueAcrossThreads) {
    ASSERT_TRUE(vyntest::HaveProgram("openssl")) << "openssl (package openssl) is needed";
    vyntest::TempDir dir;
    // A trusted self-signed certificate: a chain of one, no signature to check.
    const vyntest::Bytes der = vyntest::MakeSelfSignedCertificate(dir, "root", "/CN=Threads");
    ASSERT_FALSE(der.empty());
    vyntest::ScopedSettingsOverride settings;
    ASSERT_EQ(settings.Unfix(kSettingTrustedCertificates), S_OK);
    // Base64 turns every 3 input bytes, a final partial group included, into 4 characters, so this
    // is the largest size the encoding can need. For example, 5 bytes give 4 * (7 / 3) = 8. The
    // string is then cut to the length Base64Encode returns.
    std::string base64(4 * ((der.size() + 2) / 3), '\0');
    base64.resize(Base64Encode(der.data(), der.size(), &base64[0]));
    // The setting is unfixed first. The certificate is then added as a list item named root whose
    // value wraps the Base64 text as {content=...}.
    ASSERT_EQ(settings.AddListItem(kSettingTrustedCertificates, L"root",
                                   vyntest::Wide("{content=" + base64 + "}").c_str()),
              S_OK);
    // The store root lives in the temporary directory and is released by FreeCertStoreRoot at the
    // end of the test.
    ASSERT_EQ(InitCertStoreRoot(vyntest::Wide(dir.path()).c_str(), L"x"), S_OK);

    // 4 threads times 25 evaluations should give 100 distinct request numbers.
    constexpr int kThreads = 4, kEach = 25;
    std::vector<iVQTrust*> engines(kThreads, nullptr);
    // Every engine is created before any thread starts, and each thread uses only engines[t], so
    // no engine is shared between threads.
    for (iVQTrust*& engine : engines)
        ASSERT_EQ(CreateConfiguredTrust(&engine, kTrustFlagStrict | kTrustFlagNoEkuCheck,
                                        kSettingRestrictCertExtendedKeyUsage),
                  S_OK);
    // Each thread writes only to its own seen[t], so the vectors need no lock. They are read only
    // after every thread has joined.
    std::vector<std::vector<uint32_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread index is captured by value because the loop variable changes while the
        // threads run. Everything else is captured by reference.
        threads.emplace_back([&, t] {
            // Each thread builds its own counted copy of the DER bytes and frees it after its last
            // evaluation.
            CountedString counted = CountedStringAllocBytes(der.data(), der.size());
            for (int i = 0; i < kEach; ++i) {
                uint32_t request = 0;
                // A request number is recorded only for an evaluation that returns S_OK. A failure
                // therefore shows up as a short list in the check after the join.
                if (engines[t]->EvaluateWithCallback(
                        counted, nullptr,
                        [](uint64_t, uint64_t, uint32_t, iVQTrustResult* result) {
                            result->Release();
                        },
                        0, 0, &request, FALSE) == S_OK)
                    seen[t].push_back(request);
            }
            CountedStringFree(counted);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::set<uint32_t> all;
    for (const auto& list : seen) {
        // Every evaluation on every thread must have succeeded.
        EXPECT_EQ(list.size(), static_cast<size_t>(kEach));
        all.insert(list.begin(), list.end());
    }
    // The set drops duplicates. It holds 100 entries only if no number repeated, either within one
    // thread or across threads.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    // The engines are released only after every thread has joined, so no thread is still using
    // one.
    for (iVQTrust* engine : engines)
        engine->Release();
    FreeCertStoreRoot();
}

} // namespace
