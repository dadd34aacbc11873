// The container's access-control part over the module-backed service: the
// integrity decision by the shipped table, by a policy file read as the
// product reads it, and by the user's answers (only the accepting answers
// open); the secure-mail mark; removing and renaming accesses (a password
// access's new id checked against openssl's MD5 of the label); the control
// file of a new container through the personal access.
#include <unistd.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "container/kfsstatus.h"
#include "runtime/catalogue.h"
#include "tests/container/container_fixture.h"

namespace containertest {
namespace {

std::wstring Catalog(uint32_t id) {
    WCHAR* text = LoadCatalogString(id);
    std::wstring out = text != nullptr ? text : L"";
    free(text);
    return out;
}

CKfsCtl* Ctl(iKFS* container) {
    return Object(container)->Ctl();
}

class KfsCtlTest : public ContainerTest {
protected:
    // A new container marked tampered, as a failed seal comparison leaves it.
    iKFS* Tampered(const std::string& name) {
        iKFS* box = Create(dir_.file(name));
        if (box != nullptr)
            Object(box)->SetTampered();
        return box;
    }
    // The integrity policy given by a machine policy file.
    void Policy(const std::string& value) {
        settings_.Unfix(kSettingSecurityControl);
        ASSERT_EQ(settings_.UseMachinePolicyFile(vyntest::PolicyListFileXml(
                      "SecurityControl", {{"VynIntegrityFailure", value}})),
                  S_OK);
    }
    HWND window_ = reinterpret_cast<HWND>(0x1234);
    ShippedCatalogue catalogue_;
};

// With the shipped table (the policy fixed) the user is asked; only Yes
// (read-only, 1) accepts. No, a box closed without an answer, a box that
// could not be shown and no message-box service at all refuse.
TEST_F(KfsCtlTest, FixedPolicyAsksAndOnlyYesAccepts) {
    struct Case {
        const char* what;
        std::vector<int> answers;
        HRESULT expected;
        bool readOnly;
    } cases[] = {
        {"yes", {kKfsAnswerYes}, S_FALSE, true},
        {"no", {kKfsAnswerNo}, E_VQ_KFS_INTEGRITY, false},
        {"closed", {0}, E_VQ_KFS_INTEGRITY, false},
        {"failed box", {static_cast<int>(E_INVALIDARG)}, E_VQ_KFS_INTEGRITY, false},
        {"cancel", {2}, E_VQ_KFS_INTEGRITY, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        user_.boxes.clear();
        user_.answers.assign(c.answers.begin(), c.answers.end());
        ComRef<iKFS> box;
        box.p = Tampered("fixed" + std::to_string(n++) + ".vyn");
        ASSERT_NE(box.p, nullptr);
        EXPECT_EQ(Ctl(box.p)->CheckIntegrity(&window_, 0), c.expected);
        EXPECT_EQ(box->IsReadOnly() != FALSE, c.readOnly);
        ASSERT_EQ(user_.boxes.size(), 1u);
        EXPECT_EQ(user_.boxes[0].type, kKfsBoxYesNoWarning);
        EXPECT_EQ(user_.boxes[0].parent, window_);
        EXPECT_EQ(user_.boxes[0].caption, Catalog(0x110067));
        EXPECT_EQ(user_.boxes[0].text, Catalog(0x110068));
    }

    // No message-box service: refused without a box.
    ComRef<iKFS> box;
    box.p = Tampered("noservice.vyn");
    KfsUserInteraction entries = *GetKfsUserInteraction();
    entries.MessageBoxThreadSafe = nullptr;
    ClearKfsUserInteraction();
    RegisterKfsUserInteraction(&entries);
    EXPECT_EQ(Ctl(box.p)->CheckIntegrity(&window_, 0), E_VQ_KFS_INTEGRITY);
    EXPECT_FALSE(box->IsReadOnly());
}

// No holder: nothing can be shown, E_INVALIDARG, and the decision stays open
// for a later check that has a window.
TEST_F(KfsCtlTest, WithoutHolderNothingIsAskedAndTheDecisionStaysOpen) {
    ComRef<iKFS> box;
    box.p = Tampered("noholder.vyn");
    EXPECT_EQ(Ctl(box.p)->CheckIntegrity(nullptr, 0), E_INVALIDARG);
    EXPECT_TRUE(user_.boxes.empty());
    user_.answers = {kKfsAnswerYes};
    EXPECT_EQ(Ctl(box.p)->CheckIntegrity(&window_, 0), S_FALSE);
    EXPECT_EQ(user_.boxes.size(), 1u);
}

// The policy's actions: the box shown, the result, the container's mode.
TEST_F(KfsCtlTest, PolicyActionsSettleTheFailure) {
    struct Case {
        const char* policy;
        std::vector<int> answers;
        HRESULT expected;
        bool readOnly;
        int boxes;
        unsigned type;
        uint32_t text;
    } cases[] = {
        {"Allow", {}, S_OK, false, 0, 0, 0},
        {"AllowAndWarn", {kKfsAnswerOk}, S_OK, false, 1, kKfsBoxOkWarning, 0x11007C},
        {"AllowReadOnly", {kKfsAnswerOk}, S_OK, true, 1, kKfsBoxOkWarning, 0x11007D},
        {"Deny", {kKfsAnswerOk}, E_VQ_KFS_INTEGRITY, false, 1, kKfsBoxOkError, 0x11007E},
        // A warning or notice that was not acknowledged does not open.
        {"AllowAndWarn", {0}, E_VQ_KFS_INTEGRITY, false, 1, kKfsBoxOkWarning, 0x11007C},
        {"AllowReadOnly",
         {static_cast<int>(E_INVALIDARG)},
         E_VQ_KFS_INTEGRITY,
         false,
         1,
         kKfsBoxOkWarning,
         0x11007D},
        // An action restricted to a group that the user is not in: the
        // feature's default, Deny.
        {"Allow={Group=no-such-group-of-the-test}",
         {kKfsAnswerOk},
         E_VQ_KFS_INTEGRITY,
         false,
         1,
         kKfsBoxOkError,
         0x11007E},
        // "Unknown" asks the question.
        {"Unknown", {kKfsAnswerYes}, S_FALSE, true, 1, kKfsBoxYesNoWarning, 0x110068},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        Policy(c.policy);
        user_.boxes.clear();
        user_.answers.assign(c.answers.begin(), c.answers.end());
        ComRef<iKFS> box;
        box.p = Tampered("policy" + std::to_string(n++) + ".vyn");
        ASSERT_NE(box.p, nullptr);
        EXPECT_EQ(Ctl(box.p)->CheckIntegrity(&window_, 0), c.expected);
        EXPECT_EQ(box->IsReadOnly() != FALSE, c.readOnly);
        ASSERT_EQ(static_cast<int>(user_.boxes.size()), c.boxes);
        if (c.boxes != 0) {
            EXPECT_EQ(user_.boxes[0].type, c.type);
            EXPECT_EQ(user_.boxes[0].text, Catalog(c.text));
        }
    }
}

// A settled failure is asked once per opening; a refusal (by the user or at
// once with the refuse flag) settles nothing, so a later check decides again
// instead of opening silently.
TEST_F(KfsCtlTest, TheDecisionIsTakenOncePerOpening) {
    Policy("AllowAndWarn");
    ComRef<iKFS> box;
    box.p = Tampered("once.vyn");
    EXPECT_EQ(Ctl(box.p)->CheckIntegrity(&window_, kIntegrityRefuseAtOnce), E_VQ_KFS_INTEGRITY);
    EXPECT_TRUE(user_.boxes.empty());
    EXPECT_EQ(Ctl(box.p)->CheckIntegrity(&window_, 0), E_VQ_KFS_INTEGRITY); // box closed
    EXPECT_EQ(user_.boxes.size(), 1u);
    user_.answers = {kKfsAnswerOk};
    EXPECT_EQ(Ctl(box.p)->CheckIntegrity(&window_, 0), S_OK);
    EXPECT_EQ(Ctl(box.p)->CheckIntegrity(&window_, 0), S_OK);
    EXPECT_EQ(Ctl(box.p)->CheckIntegrity(nullptr, kIntegrityRefuseAtOnce), S_OK);
    EXPECT_EQ(user_.boxes.size(), 2u);
}

// The interactive unlock of a container that is unlocked already runs the
// integrity check alone: 1 when it passes, and a refusal locks it again.
TEST_F(KfsCtlTest, UnlockedContainerRefusedComesBackLocked) {
    ComRef<iKFS> box;
    box.p = Tampered("relock.vyn");
    ASSERT_NE(box.p, nullptr);
    user_.answers = {kKfsAnswerNo};
    EXPECT_EQ(Ctl(box.p)->UnlockInteractive(kUnlockAllowPrompt, window_), E_VQ_KFS_INTEGRITY);
    EXPECT_FALSE(box->IsUnlocked());
    EXPECT_TRUE(user_.prompts.size() == 1u && !user_.prompts[0].ran); // the creation's only

    ComRef<iKFS> sound;
    sound.p = Create(dir_.file("sound-unlocked.vyn"));
    ASSERT_NE(sound.p, nullptr);
    // A new container's seals are not written yet: nothing to compare.
    EXPECT_EQ(Ctl(sound.p)->UnlockInteractive(kUnlockAllowPrompt, window_), S_FALSE);
    EXPECT_TRUE(sound->IsUnlocked());
}

// Sound, locked and seal-less containers: nothing is asked.
TEST_F(KfsCtlTest, SoundContainersPassWithoutQuestion) {
    const std::string path = dir_.file("sound.vyn");
    {
        ComRef<iKFS> box;
        box.p = Create(path);
        ASSERT_NE(box.p, nullptr);
        ASSERT_EQ(box->Commit(), S_OK);
        ASSERT_EQ(box->Seal(nullptr, nullptr), S_OK);
    }
    ComRef<iKFS> box;
    box.p = OpenUnlocked(path);
    ASSERT_NE(box.p, nullptr);
    EXPECT_EQ(Ctl(box.p)->CheckIntegrity(&window_, 0), S_OK);
    Object(box.p)->SetTampered();
    DisableStreamSeals();
    EXPECT_EQ(Ctl(box.p)->CheckIntegrity(&window_, 0), S_FALSE);
    EnableStreamSeals();
    Object(box.p)->ForgetKey();
    EXPECT_EQ(Ctl(box.p)->CheckIntegrity(&window_, 0), S_FALSE);
    EXPECT_TRUE(user_.boxes.empty());
}

// The secure-mail mark: set on a writable container, kept by the control
// file, and a mail only with kind, text and id together.
TEST_F(KfsCtlTest, MailMarkNeedsKindTextAndId) {
    const std::string path = dir_.file("mail.vyn");
    const GUID item = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    {
        ComRef<iKFS> box;
        box.p = Create(path);
        ASSERT_NE(box.p, nullptr);
        ComRef<iKFSCtl> ctl;
        ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
        uint32_t isMail = 7;
        EXPECT_EQ(ctl->GetMailInfo(&isMail, nullptr, nullptr), S_OK);
        EXPECT_EQ(isMail, 0u);
        ASSERT_EQ(ctl->SetMailInfo(L"message.mht", &item), S_OK);
        ASSERT_EQ(box->Commit(), S_OK);
    }
    ComRef<iKFS> box;
    box.p = OpenUnlocked(path);
    ASSERT_NE(box.p, nullptr);
    ComRef<iKFSCtl> ctl;
    ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
    uint32_t isMail = 0;
    CountedString text = nullptr;
    GUID id = {};
    ASSERT_EQ(ctl->GetMailInfo(&isMail, &text, &id), S_OK);
    EXPECT_EQ(isMail, 1u);
    EXPECT_EQ(std::wstring(text), L"message.mht");
    EXPECT_EQ(memcmp(&id, &item, sizeof id), 0);
    CountedStringFree(text);

    // The mail kind and text without an item id: not a mail.
    ASSERT_EQ(ctl->SetMailInfo(L"message.mht", nullptr), S_OK);
    ASSERT_EQ(ctl->GetMailInfo(&isMail, &text, &id), S_OK);
    EXPECT_EQ(isMail, 0u);
    EXPECT_EQ(text, nullptr);

    box->SetReadOnly(TRUE);
    EXPECT_EQ(ctl->SetMailInfo(L"message.mht", &item), E_DENIED);
    Object(box.p)->ForgetKey();
    box->SetReadOnly(FALSE);
    EXPECT_EQ(ctl->SetMailInfo(L"message.mht", &item), E_DENIED);
}

// Renaming a password access gives it the name id of the new label (MD5 of
// the label's UTF-16LE bytes, by openssl); removing needs a writable
// container; unknown ids give the collection's not-found status.
TEST_F(KfsCtlTest, RenameAndRemoveAccesses) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";
    ComRef<iKFS> box;
    box.p = Create(dir_.file("rename.vyn"));
    ASSERT_NE(box.p, nullptr);
    ComRef<iKFSCtl> ctl;
    ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
    GUID* ids = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(ctl->GetAccessIds(&ids, &count), S_OK);
    ASSERT_EQ(count, 1u);
    const GUID old = ids[0];
    free(ids);

    GUID renamed = {};
    ASSERT_EQ(ctl->RenameAccess(&old, L"Bob Müller", &renamed), S_OK);
    const std::u16string label = u"Bob Müller";
    Bytes utf16;
    for (char16_t c : label) {
        utf16.push_back(static_cast<uint8_t>(c & 0xFF));
        utf16.push_back(static_cast<uint8_t>(c >> 8));
    }
    WriteFile(dir_.file("label.bin"), utf16);
    const Bytes md5 =
        HexOutput(vyntest::RunProgram({"openssl", "dgst", "-md5", "-r", dir_.file("label.bin")})
                      .output.substr(0, 32));
    ASSERT_EQ(md5.size(), 16u);
    EXPECT_EQ(
        Bytes(reinterpret_cast<uint8_t*>(&renamed), reinterpret_cast<uint8_t*>(&renamed) + 16),
        md5);
    VQCA_AccessInfo info = {};
    ASSERT_EQ(ctl->GetAccessInfo(&renamed, &info), S_OK);
    EXPECT_EQ(std::wstring(info.name), L"Bob Müller");
    ClearAccessInfoFields(&info);
    EXPECT_EQ(ctl->GetAccessInfo(&old, &info), E_NOTFOUND);
    EXPECT_EQ(ctl->RenameAccess(&old, L"x", nullptr), E_NOTFOUND);

    box->SetReadOnly(TRUE);
    EXPECT_EQ(ctl->RemoveAccess(&renamed), E_DENIED);
    EXPECT_EQ(ctl->RenameAccess(&renamed, L"x", nullptr), E_DENIED);
    box->SetReadOnly(FALSE);
    EXPECT_EQ(ctl->RemoveAccess(&old), E_NOTFOUND);
    EXPECT_EQ(ctl->RemoveAccess(&renamed), S_OK);
    ASSERT_EQ(ctl->GetAccessIds(&ids, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ids, nullptr);
}

// A new control file: format version 2 with its seal key, the prompt made
// and titled with the file's name and handed to the personal access, which
// gives the key its value and adds the accesses (with the mandatory list
// setting) once; every failure leaves no file.
TEST_F(KfsCtlTest, NewControlFileThroughThePersonalAccess) {
    ASSERT_TRUE(catalogue_.opened);
    user_.ready = false;
    ComRef<iKFS> box;
    box.p = Create(dir_.file("new.vyn"));
    ASSERT_NE(box.p, nullptr);
    EXPECT_EQ(box->GetCtlVersion(), 2u);
    ComRef<iKFSCtl> ctl;
    ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
    ComRef<iEncryptedFile> file;
    ASSERT_EQ(ctl->GetEncFile(file.put()), S_OK);
    CountedString wrapped = nullptr, iv = nullptr;
    uint32_t algorithm = 0;
    GUID sealId = {};
    ASSERT_EQ(file->GetSealKeyData(&wrapped, &algorithm, &iv, &sealId, nullptr), S_OK);
    EXPECT_NE(wrapped, nullptr);
    CountedStringFree(wrapped);
    CountedStringFree(iv);
    ASSERT_EQ(user_.prompts.size(), 1u);
    const auto& prompt = user_.prompts[0];
    EXPECT_TRUE(prompt.initialised);
    EXPECT_FALSE(prompt.ran);
    EXPECT_EQ(prompt.name, L"new.vyn");
    EXPECT_NE(prompt.title.find(L"new.vyn"), std::wstring::npos);
    EXPECT_NE(prompt.thirdLine.find(L"new.vyn"), std::wstring::npos);
    EXPECT_EQ(prompt.secondLine, Catalog(0x1100B0));
    EXPECT_EQ(prompt.constantTitle, FALSE);
    EXPECT_EQ(user_.acquireCalls, 1);
    EXPECT_EQ(user_.addWrappingsCalls, 1);
    EXPECT_TRUE(user_.promptGivenToPersonal);
    EXPECT_EQ(user_.mandatorySettingSeen, MandatoryMembersSettingIndex());
    // The personal access's wrapping first, then the mandatory accesses.
    EXPECT_EQ(user_.creationSteps, (std::vector<std::string>{"personal", "mandatory"}));
    EXPECT_EQ(user_.mandatoryListSeen, MandatoryMembersSettingIndex());

    struct Failure {
        const char* what;
        std::function<void(vyntest::ScriptedKfsUser&)> arrange;
        HRESULT expected;
    } failures[] = {
        {"no prompt", [](vyntest::ScriptedKfsUser& u) { u.createPromptResult = E_DENIED; },
         E_DENIED},
        {"no personal access", [](vyntest::ScriptedKfsUser& u) { u.createPersonalResult = E_FAIL; },
         E_FAIL},
        {"load", [](vyntest::ScriptedKfsUser& u) { u.loadResult = E_VQ_ACCESSKEY_NOTFOUND; },
         E_VQ_ACCESSKEY_NOTFOUND},
        {"acquire", [](vyntest::ScriptedKfsUser& u) { u.acquireResult = E_CANCEL; }, E_CANCEL},
        {"wrappings",
         [](vyntest::ScriptedKfsUser& u) {
             u.addWrappings = [](IVQCA*, iEncryptionKey*, iCtlWrappings*) {
                 return E_VQ_VQKI_PWD_ACCESS_ALREADY_EXISTS;
             };
         },
         E_VQ_VQKI_PWD_ACCESS_ALREADY_EXISTS},
        // A personal access that gave the key no value.
        {"no key",
         [](vyntest::ScriptedKfsUser& u) {
             u.addWrappings = [](IVQCA*, iEncryptionKey*, iCtlWrappings*) { return S_OK; };
         },
         E_UNEXPECTED},
        {"mandatory accesses",
         [](vyntest::ScriptedKfsUser& u) { u.mandatoryResult = E_VQ_ACCESSKEY_NOTFOUND; },
         E_VQ_ACCESSKEY_NOTFOUND},
        {"no personal layer", [](vyntest::ScriptedKfsUser&) { ClearKfsPersonalServices(); },
         E_NOTIMPL},
        {"no user interaction", [](vyntest::ScriptedKfsUser&) { ClearKfsUserInteraction(); },
         E_NOTIMPL},
    };
    int n = 0;
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        vyntest::ScriptedKfsUser user; // fresh script, registered
        user.ready = false;
        f.arrange(user);
        const std::string path = dir_.file("failed" + std::to_string(n++) + ".vyn");
        iKFS* failed = nullptr;
        EXPECT_EQ(CreateContainer(W(path).c_str(), nullptr, &failed), f.expected);
        EXPECT_EQ(failed, nullptr);
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
}

} // namespace
} // namespace containertest
