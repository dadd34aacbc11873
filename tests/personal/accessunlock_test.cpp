// Opening an access file's key on the real crypto service: with a password
// key the service already holds (no prompt), with a held key that does not
// fit (dropped, the prompt asked instead), through the prompt (a wrong key,
// then a cancel), with prompts forbidden, and without any access that a key
// could open; the command-event hook.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/enckey.h"
#include "access/wrapping.h"
#include "access/wrappings.h"
#include "config/settings.h"
#include "container/kfsuser.h"
#include "personal/AccessUnlock.h"
#include "runtime/comroot.h"
#include "runtime/interfaces.h"
#include "runtime/status.h"
#include "tests/support/crypto_service.h"
#include "tests/support/settings_override.h"

namespace {

// The container-open prompt as a script: each run takes the next answer.
class ScriptedPrompt : public iKfsOpenPrompt {
public:
    using Answer = std::function<HRESULT(GUID*, KEY_HANDLE*)>;
    std::deque<Answer> answers; // a cancel once empty
    std::vector<std::wstring> titles;
    std::vector<unsigned> texts; // the text table it was given
    unsigned header = 0;
    int runs = 0;

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr)
            return E_INVALIDARG;
        *out = IsEqualIID(iid, IID_IUnknown) ? static_cast<IUnknown*>(this) : nullptr;
        return *out != nullptr ? S_OK : E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT Initialize(IVQCA*, const void* presentation) override {
        texts.clear();
        header = 0;
        if (presentation != nullptr) {
            const auto* look = static_cast<const OpenPromptPresentation*>(presentation);
            texts.assign(look->textIds, look->textIds + look->count);
            header = look->headerImage;
        }
        return S_OK;
    }
    HRESULT SetTexts(const WCHAR* title, const WCHAR*, const WCHAR*, const WCHAR*, BOOL) override {
        titles.push_back(title != nullptr ? title : L"");
        return S_OK;
    }
    HRESULT Run(uint32_t, const VQCA_AccessInfo*, uint32_t, uint32_t, GUID* accessId,
                KEY_HANDLE* key) override {
        ++runs;
        if (answers.empty())
            return E_CANCEL;
        Answer answer = answers.front();
        answers.pop_front();
        return answer(accessId, key);
    }
};

ScriptedPrompt* g_prompt = nullptr;

class AccessUnlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(settings_.Unfix(kSettingPBxIterationCount), S_OK);
        settings_.SetDword(kSettingPBxIterationCount, 1000);
        saved_ = *GetKfsUserInteraction();
        g_prompt = &prompt_;
        KfsUserInteraction mine = {};
        mine.CreateOpenWnd = [](iKfsOpenPrompt** out) {
            *out = g_prompt;
            return S_OK;
        };
        mine.GetOpenWndFlags = [](uint32_t) { return 0x5u; };
        ClearKfsUserInteraction();
        RegisterKfsUserInteraction(&mine);

        ASSERT_EQ(CreateAccessFile(file_.out()), S_OK);
        ASSERT_EQ(file_->Initialize(nullptr), S_OK);
        ASSERT_EQ(file_->SetName(L"Team access"), S_OK);
        ASSERT_EQ(file_->GenerateKeys(service_.get()), S_OK);
        ASSERT_EQ(file_->GetWrappings(wrappings_.out()), S_OK);
        ASSERT_EQ(AddPasswordAccess(service_.get(), wrappings_.p, file_->GetKeyPtr(), L"anne", 0,
                                    L"pw", nullptr, 0, nullptr),
                  S_OK);
        file_->GetKeyPtr()->ReleaseKeyHandle(service_.get());
        ASSERT_EQ(service_->MakeNameGuid(L"anne", reinterpret_cast<uint8_t*>(&anne_)), S_OK);
    }
    void TearDown() override {
        if (file_.p != nullptr)
            file_->GetKeyPtr()->ReleaseKeyHandle(service_.get());
        ClearKfsUserInteraction();
        RegisterKfsUserInteraction(&saved_);
        g_prompt = nullptr;
    }

    // A password key for anne held by the service.
    KEY_HANDLE Hold(const WCHAR* password) {
        KEY_HANDLE handle = 0;
        EXPECT_EQ(service_->OpenPasswordKey(L"anne", password, 0, 0, nullptr, nullptr, 0,
                                            reinterpret_cast<const uint8_t*>(&anne_), &handle),
                  S_OK);
        return handle;
    }
    // The prompt's answer: anne's access with a key for that password.
    ScriptedPrompt::Answer Typed(const WCHAR* password, KEY_HANDLE* given = nullptr) {
        return [this, password, given](GUID* accessId, KEY_HANDLE* key) {
            *accessId = anne_;
            *key = Hold(password);
            if (given != nullptr)
                *given = *key;
            return S_OK;
        };
    }
    bool Held(KEY_HANDLE handle) {
        KeyInfoRecord info = {};
        const HRESULT hr = service_->GetKeyInfo(handle, &info);
        ClearKeyInfo(&info);
        return SUCCEEDED(hr);
    }
    HRESULT Unlock(const VQUI_Settings* context, KEY_HANDLE* handle) {
        return UnlockAccessFile(service_.get(), file_.p, nullptr, nullptr, L"text", 0, 0, context,
                                handle);
    }

    vyntest::ScopedSettingsOverride settings_;
    vyntest::CryptoService service_;
    KfsUserInteraction saved_ = {};
    ScriptedPrompt prompt_;
    ComRef<iAccessFile> file_;
    ComRef<iCtlWrappings> wrappings_;
    GUID anne_ = {};
};

TEST_F(AccessUnlockTest, AHeldKeyOpensWithoutThePrompt) {
    const KEY_HANDLE held = Hold(L"pw");
    KEY_HANDLE handle = 0;
    EXPECT_EQ(Unlock(nullptr, &handle), S_OK);
    EXPECT_EQ(prompt_.runs, 0);
    EXPECT_EQ(handle, held);
    EXPECT_TRUE(file_->GetKeyPtr()->HasKeyHandle());
}

// A held key of another password is not offered (the service checks the
// password); the prompt is asked and its key opens the file.
TEST_F(AccessUnlockTest, ThePromptIsAskedWhenNoHeldKeyFits) {
    Hold(L"not the password");
    KEY_HANDLE typed = 0, handle = 0;
    prompt_.answers.push_back(Typed(L"pw", &typed));
    EXPECT_EQ(Unlock(nullptr, &handle), S_OK);
    EXPECT_EQ(prompt_.runs, 1);
    EXPECT_EQ(handle, typed);
    EXPECT_TRUE(Held(typed));
    // The file's name is the title when none is given.
    ASSERT_EQ(prompt_.titles.size(), 1u);
    EXPECT_EQ(prompt_.titles[0], L"Team access");
    // The prompt of the access pages: the default texts with its own heading
    // first, under the access-file header.
    std::vector<unsigned> expected(OpenPromptDefaultTexts, OpenPromptDefaultTexts + 46);
    expected[0] = 0xD0004;
    EXPECT_EQ(prompt_.texts, expected);
    EXPECT_EQ(prompt_.header, 186u);
}

// A held key that passes the password check but does not unwrap the key (its
// wrapped key damaged) is tried once and dropped from the service; the prompt
// is asked, its key fails and is dropped too, and the next cancel ends it.
TEST_F(AccessUnlockTest, KeysThatFailAreDroppedAndNotOfferedAgain) {
    ComRef<iCtlWrapping> wrapping;
    ASSERT_EQ(wrappings_->GetAt(1, wrapping.out()), S_OK);
    ComRef<iCtlWrappingPwd> password;
    ASSERT_EQ(
        wrapping->QueryInterface(IID_iCtlWrappingPwd, reinterpret_cast<void**>(password.out())),
        S_OK);
    PwdWrappingInfo info = {};
    ASSERT_EQ(password->GetInfo(&info), S_OK);
    ASSERT_GT(CountedStringByteLen(info.wrappedKey), 0u);
    reinterpret_cast<uint8_t*>(info.wrappedKey)[0] ^= 0xFF;
    ASSERT_EQ(password->SetInfo(&info), S_OK);
    ClearPwdWrappingInfo(&info);

    const KEY_HANDLE held = Hold(L"pw");
    KEY_HANDLE typed = 0;
    prompt_.answers.push_back(Typed(L"pw", &typed));
    EXPECT_EQ(Unlock(nullptr, nullptr), E_CANCEL);
    EXPECT_EQ(prompt_.runs, 2);
    EXPECT_FALSE(Held(held));
    EXPECT_FALSE(Held(typed));
    EXPECT_FALSE(file_->GetKeyPtr()->HasKeyHandle());
}

// A typed key that does not open the file is tried and dropped, the prompt is
// asked again, and a cancel ends with the key still closed.
TEST_F(AccessUnlockTest, AWrongTypedKeyThenACancel) {
    KEY_HANDLE typed = 0;
    prompt_.answers.push_back(Typed(L"wrong", &typed));
    KEY_HANDLE handle = 7;
    EXPECT_EQ(Unlock(nullptr, &handle), E_CANCEL);
    EXPECT_EQ(prompt_.runs, 2);
    EXPECT_EQ(handle, 0u);
    EXPECT_FALSE(Held(typed));
    EXPECT_FALSE(file_->GetKeyPtr()->HasKeyHandle());
}

TEST_F(AccessUnlockTest, RefusalsWithoutAPrompt) {
    const VQUI_Settings quiet = {nullptr, nullptr, kVqSettingsNoPrompt};
    EXPECT_EQ(Unlock(&quiet, nullptr), E_VQ_VQUA_PROMPT_FORBIDDEN);
    EXPECT_EQ(prompt_.runs, 0);
    EXPECT_FALSE(file_->GetKeyPtr()->HasKeyHandle());

    // Nothing a key could open.
    ComRef<iCtlWrappings> none;
    ASSERT_EQ(CreateWrappings(none.out()), S_OK);
    EXPECT_EQ(UnlockWrappingsKey(service_.get(), none.p, file_->GetKeyPtr(), nullptr, nullptr,
                                 nullptr, 0, 0, nullptr, nullptr),
              E_VQ_NO_ACCESS_MODE_AVAILABLE);
    EXPECT_EQ(prompt_.runs, 0);

    GUID id;
    KEY_HANDLE key;
    EXPECT_EQ(PromptAccessKey(service_.get(), nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr,
                              nullptr, &key),
              E_INVALIDARG);
    EXPECT_EQ(PromptAccessKey(service_.get(), nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr,
                              &id, nullptr),
              E_INVALIDARG);
}

TEST_F(AccessUnlockTest, CommandEvents) {
    ASSERT_EQ(settings_.Unfix(kSettingDisableFailedCommandLog), S_OK);
    const struct {
        BOOL disabled, success, failure;
        HRESULT result;
    } cases[] = {
        {FALSE, FALSE, FALSE, E_UNEXPECTED},
        {FALSE, TRUE, FALSE, S_OK},
        {FALSE, FALSE, TRUE, S_OK},
        {TRUE, FALSE, FALSE, S_OK},
    };
    for (const auto& c : cases) {
        settings_.SetBool(kSettingDisableFailedCommandLog, c.disabled);
        EXPECT_EQ(ReportCommandEvent(1, L"subject", c.success, c.failure), c.result)
            << c.disabled << c.success << c.failure;
    }
}

} // namespace
