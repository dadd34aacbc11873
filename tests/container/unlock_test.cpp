// Unlocking containers on the real crypto service: by password, by a PKCS #12
// key file that openssl wrote, with a key the service already holds or one
// the user presents in the container-open prompt; certificate accesses from
// openssl's DER and PEM certificates; tampered containers refused or opened
// as the policy file says; the accesses left alone after a plain opening.
#include <string>
#include <vector>

#include "access/accesschecks.h"
#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/wrapping.h"
#include "config/settings.h"
#include "container/kfsstatus.h"
#include "storage/compoundfile.h"
#include "tests/container/container_fixture.h"
#include "tests/support/certs.h"

namespace containertest {
namespace {

bool SameId(const GUID& a, const GUID& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// A certificate made by openssl with its key, its PEM form and a legacy
// PKCS #12 file of both (password "secret").
struct Certificate {
    Bytes der;
    std::string pem, pfx;
    bool ok = false;
    Certificate(const vyntest::TempDir& dir, const std::string& name, const std::string& usage) {
        der = vyntest::MakeSelfSignedCertificate(dir, name, "/CN=" + name,
                                                 {"-addext", "basicConstraints=critical,CA:FALSE",
                                                  "-addext", "keyUsage=critical," + usage});
        pem = dir.file(name + ".pem");
        pfx = dir.file(name + ".p12");
        ok = !der.empty() &&
             vyntest::RunProgram(
                 {"openssl", "x509", "-inform", "DER", "-in", dir.file(name + ".der"), "-out", pem})
                     .exitCode == 0 &&
             vyntest::RunProgram({"openssl", "pkcs12", "-export", "-legacy", "-inkey",
                                  dir.file(name + ".key"), "-in", pem, "-name", name, "-passout",
                                  "pass:secret", "-out", pfx})
                     .exitCode == 0;
    }
};

class UnlockTest : public PasswordContainerTest {
protected:
    // A new container with bob's password access and the certificate's
    // access when one is given, committed and sealed.
    std::string Make(const std::string& name, const Bytes& certificate = {},
                     GUID* certificateId = nullptr) {
        const std::string path = dir_.file(name);
        ComRef<iKFS> box;
        EXPECT_EQ(CreateContainer(W(path).c_str(), nullptr, box.put()), S_OK);
        if (box.p == nullptr)
            return path;
        if (!certificate.empty()) {
            ComRef<iKFSCtl> ctl;
            EXPECT_EQ(box->GetCtl(ctl.put()), S_OK);
            vyntest::Counted blob(certificate);
            EXPECT_EQ(ctl->AddCertificateAccess(blob.get(), certificateId), S_OK);
        }
        EXPECT_EQ(box->Commit(), S_OK);
        EXPECT_EQ(box->Seal(nullptr, nullptr), S_OK);
        return path;
    }
    iKFS* Open(const std::string& path, const WCHAR* displayName = nullptr) {
        iKFS* box = nullptr;
        EXPECT_EQ(OpenContainer(W(path).c_str(), FALSE, nullptr, displayName, &box), S_OK);
        return box;
    }
};

// The password opens; a wrong one, another login and an empty login do not,
// and leave the container locked.
TEST_F(UnlockTest, PasswordUnlock) {
    const std::string path = Make("password.vyn");
    ComRef<iKFS> box;
    box.p = Open(path);
    ASSERT_NE(box.p, nullptr);
    CountedString bob = CountedStringDup(kLogin), carol = CountedStringDup(L"carol"),
                  wrong = CountedStringDup(L"wrong"), right = CountedStringDup(kPassword),
                  empty = CountedStringDup(L"");
    EXPECT_TRUE(FAILED(box->UnlockWithPassword(bob, wrong)));
    // The wrong password is not kept: no key is found for the container.
    EXPECT_EQ(box->UnlockInteractive(0, nullptr), E_VQ_ACCESSKEY_NOTFOUND);
    EXPECT_EQ(box->UnlockWithPassword(carol, right), E_VQ_ACCESSKEY_NOTFOUND);
    EXPECT_EQ(box->UnlockWithPassword(empty, right), E_INVALIDARG);
    EXPECT_FALSE(box->IsUnlocked());
    EXPECT_EQ(box->UnlockWithPassword(bob, right), S_OK);
    EXPECT_TRUE(box->IsUnlocked());
    EXPECT_EQ(box->UnlockWithPassword(bob, right), S_FALSE);
    ComRef<iKFSCat> catalogue;
    EXPECT_EQ(box->GetCatalog(catalogue.put()), S_OK);
    ComRef<iKFSCtl> ctl;
    ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
    GUID opening = {};
    uint32_t administrator = 7;
    EXPECT_EQ(ctl->GetOpeningAccess(&opening, &administrator), S_OK);
    EXPECT_TRUE(SameId(opening, NameId(kLogin)));
    EXPECT_EQ(administrator, 0u);
    for (CountedString s : {bob, carol, wrong, right, empty})
        CountedStringFree(s);
}

// The opening access counts as an administrator access when its flags say
// administrator, or recovery while the recovery restriction list is set.
TEST_F(UnlockTest, OpeningAccessAdministratorFlag) {
    settings_.Unfix(kSettingRestrictAllowRecoveryAccess);
    struct Case {
        const char* what;
        uint32_t flags;
        const WCHAR* recoveryList;
        uint32_t administrator;
    } cases[] = {
        {"plain", 0, nullptr, 0},
        {"administrator", kAccessFlagAdministrator, nullptr, 1},
        {"recovery, list set", kAccessFlagRecovery, L"*", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.recoveryList != nullptr)
            settings_.SetString(kSettingRestrictAllowRecoveryAccess, c.recoveryList);
        else
            settings_.Remove(kSettingRestrictAllowRecoveryAccess);
        const uint32_t flags = c.flags;
        user_.addWrappings = [flags](IVQCA* service, iEncryptionKey* key, iCtlWrappings* w) {
            key->SetId(nullptr);
            HRESULT hr = key->Generate(service, TRUE);
            if (SUCCEEDED(hr))
                hr = AddPasswordAccess(service, w, key, kLogin, 0, kPassword, nullptr, flags,
                                       nullptr);
            return hr;
        };
        const std::string path = Make("flags" + std::to_string(n++) + ".vyn");
        ComRef<iKFS> box;
        box.p = Open(path);
        ASSERT_NE(box.p, nullptr);
        CountedString bob = CountedStringDup(kLogin), right = CountedStringDup(kPassword);
        EXPECT_EQ(box->UnlockWithPassword(bob, right), S_OK);
        CountedStringFree(bob);
        CountedStringFree(right);
        ComRef<iKFSCtl> ctl;
        ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
        uint32_t administrator = 7;
        EXPECT_EQ(ctl->GetOpeningAccess(nullptr, &administrator), S_OK);
        EXPECT_EQ(administrator, c.administrator);
        service_->ReleaseKeysByCategory(0xFFFFFFFF); // the next case starts without keys
    }
}

// Once a plain (not administrator) access has opened the container, its
// accesses can be neither added, removed nor renamed, with one exception: the
// opening access may relabel itself (and stays the opening access under its
// new id). An administrator opening changes them freely. A label that is
// another password access's login is refused.
TEST_F(UnlockTest, PlainOpeningLeavesTheAccessesAlone) {
    static const WCHAR kAdmin[] = L"alice";
    static const WCHAR kAdminPassword[] = L"Another horse 7!";
    user_.addWrappings = [](IVQCA* service, iEncryptionKey* key, iCtlWrappings* w) {
        key->SetId(nullptr);
        HRESULT hr = key->Generate(service, TRUE);
        if (SUCCEEDED(hr))
            hr = AddPasswordAccess(service, w, key, kLogin, 0, kPassword, nullptr, 0, nullptr);
        if (SUCCEEDED(hr))
            hr = AddPasswordAccess(service, w, key, kAdmin, 0, kAdminPassword, nullptr,
                                   kAccessFlagAdministrator, nullptr);
        return hr;
    };
    const std::string path = Make("accesses.vyn");
    const GUID bob = NameId(kLogin), alice = NameId(kAdmin), robert = NameId(L"robert");
    auto unlock = [&](const WCHAR* login, const WCHAR* password) {
        service_->ReleaseKeysByCategory(0xFFFFFFFF);
        iKFS* box = Open(path);
        EXPECT_NE(box, nullptr);
        if (box == nullptr)
            return box;
        CountedString l = CountedStringDup(login), p = CountedStringDup(password);
        EXPECT_EQ(box->UnlockWithPassword(l, p), S_OK);
        CountedStringFree(l);
        CountedStringFree(p);
        return box;
    };
    auto accessCount = [](iKFSCtl* ctl) {
        GUID* ids = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(ctl->GetAccessIds(&ids, &count), S_OK);
        free(ids);
        return count;
    };
    {
        ComRef<iKFS> box;
        box.p = unlock(kLogin, kPassword);
        ASSERT_NE(box.p, nullptr);
        ComRef<iKFSCtl> ctl;
        ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
        EXPECT_EQ(ctl->RemoveAccess(&alice), E_DENIED);
        EXPECT_EQ(ctl->RemoveAccess(&bob), E_DENIED);
        EXPECT_EQ(ctl->RenameAccess(&alice, L"eve", nullptr), E_DENIED);
        EXPECT_EQ(ctl->AddPasswordAccess(L"carol", L"Another 7 long one", nullptr), E_DENIED);
        EXPECT_EQ(ctl->RenameAccess(&bob, kAdmin, nullptr), E_VQ_VQKI_PWD_ACCESS_ALREADY_EXISTS);
        GUID renamed = {};
        ASSERT_EQ(ctl->RenameAccess(&bob, L"robert", &renamed), S_OK);
        EXPECT_TRUE(SameId(renamed, robert));
        GUID opening = {};
        uint32_t administrator = 7;
        EXPECT_EQ(ctl->GetOpeningAccess(&opening, &administrator), S_OK);
        EXPECT_TRUE(SameId(opening, robert));
        EXPECT_EQ(administrator, 0u);
        // Still its own access under the new id; the others still refused.
        EXPECT_EQ(ctl->RenameAccess(&robert, kLogin, nullptr), S_OK);
        EXPECT_EQ(ctl->RemoveAccess(&bob), E_DENIED);
        EXPECT_EQ(ctl->RenameAccess(&alice, L"eve", nullptr), E_DENIED);
        EXPECT_EQ(accessCount(ctl.p), 2u);
    }
    {
        ComRef<iKFS> box;
        box.p = unlock(kAdmin, kAdminPassword);
        ASSERT_NE(box.p, nullptr);
        ComRef<iKFSCtl> ctl;
        ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
        ASSERT_EQ(ctl->RenameAccess(&bob, L"robert", nullptr), S_OK);
        EXPECT_EQ(ctl->RemoveAccess(&robert), S_OK);
        EXPECT_EQ(accessCount(ctl.p), 1u);
        uint32_t administrator = 0;
        EXPECT_EQ(ctl->GetOpeningAccess(nullptr, &administrator), S_OK);
        EXPECT_EQ(administrator, 1u);
    }
}

// A new password access must rate strong (the personal access's rules, read
// from the container password settings); the one added opens the container.
TEST_F(UnlockTest, AddedPasswordAccessesMustBeStrong) {
    const std::string path = dir_.file("added.vyn");
    {
        ComRef<iKFS> box;
        ASSERT_EQ(CreateContainer(W(path).c_str(), nullptr, box.put()), S_OK);
        ComRef<iKFSCtl> ctl;
        ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
        for (uint32_t level : {kPasswordWeak, kPasswordMedium}) {
            user_.passwordLevel = level;
            EXPECT_EQ(ctl->AddPasswordAccess(L"carol", L"tooweak", nullptr), E_VQ_WEAK_PASSWORD);
        }
        user_.policyAvailable = false;
        EXPECT_EQ(ctl->AddPasswordAccess(L"carol", L"tooweak", nullptr), E_OUTOFMEMORY);
        user_.policyAvailable = true;
        user_.passwordLevel = kPasswordStrong;
        GUID id = {};
        ASSERT_EQ(ctl->AddPasswordAccess(L"carol", L"Another 7 long one", &id), S_OK);
        EXPECT_TRUE(SameId(id, NameId(L"carol")));
        EXPECT_EQ(ctl->AddPasswordAccess(L"carol", L"Another 7 long one", nullptr),
                  E_VQ_VQKI_PWD_ACCESS_ALREADY_EXISTS);
        EXPECT_EQ(user_.policyBaseSeen, kSettingVynPwdMinimalQuality);
        EXPECT_EQ(user_.ratedPasswords.front(), L"tooweak");
        EXPECT_EQ(user_.ratedPasswords.back(), L"Another 7 long one");
        ASSERT_EQ(box->Commit(), S_OK);
        ASSERT_EQ(box->Seal(nullptr, nullptr), S_OK);
        box->SetReadOnly(TRUE);
        EXPECT_EQ(ctl->AddPasswordAccess(L"dave", L"Another 7 long one", nullptr), E_DENIED);
    }
    ComRef<iKFS> box;
    box.p = Open(path);
    ASSERT_NE(box.p, nullptr);
    CountedString carol = CountedStringDup(L"carol"),
                  password = CountedStringDup(L"Another 7 long one");
    EXPECT_EQ(box->UnlockWithPassword(carol, password), S_OK);
    CountedStringFree(carol);
    CountedStringFree(password);
}

// An indirect access through an access file beside the container: its id is
// the file's, and the file's own password opens the container, the file
// being found again in the container's folder when the accesses are listed.
TEST_F(UnlockTest, AccessFileAccessOpensThroughTheFile) {
    ComRef<iAccessFile> file;
    ASSERT_EQ(CreateAccessFile(file.put()), S_OK);
    ASSERT_EQ(file->Initialize(nullptr), S_OK);
    ASSERT_EQ(file->SetName(L"Anne"), S_OK);
    ASSERT_EQ(file->GenerateKeys(service_.get()), S_OK);
    {
        ComRef<iCtlWrappings> wrappings;
        ASSERT_EQ(file->GetWrappings(wrappings.put()), S_OK);
        ASSERT_EQ(AddPasswordAccess(service_.get(), wrappings.p, file->GetKeyPtr(), L"anne", 0,
                                    L"Anne's pw 42", nullptr, 0, nullptr),
                  S_OK);
    }
    ASSERT_EQ(file->SaveToPath(W(dir_.file("anne.kaf")).c_str()), S_OK);
    GUID fileId = {};
    ASSERT_EQ(file->GetId(&fileId), S_OK);
    file->GetKeyPtr()->ReleaseKeyHandle(service_.get());

    const std::string path = dir_.file("indirect.vyn");
    {
        ComRef<iKFS> box;
        ASSERT_EQ(CreateContainer(W(path).c_str(), nullptr, box.put()), S_OK);
        ComRef<iKFSCtl> ctl;
        ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
        EXPECT_TRUE(FAILED(ctl->AddAccessFileAccess(L"nobody.kaf", nullptr)));
        GUID id = {};
        ASSERT_EQ(ctl->AddAccessFileAccess(L"anne.kaf", &id), S_OK);
        EXPECT_TRUE(SameId(id, fileId));
        VQCA_AccessInfo info = {};
        ASSERT_EQ(ctl->GetAccessInfo(&id, &info), S_OK);
        EXPECT_EQ(info.kind, kAccessKindIndirect);
        ClearAccessInfoFields(&info);
        ASSERT_EQ(box->Commit(), S_OK);
        ASSERT_EQ(box->Seal(nullptr, nullptr), S_OK);
    }
    ComRef<iKFS> box;
    box.p = Open(path);
    ASSERT_NE(box.p, nullptr);
    CountedString anne = CountedStringDup(L"anne"), password = CountedStringDup(L"Anne's pw 42");
    EXPECT_EQ(box->UnlockWithPassword(anne, password), S_OK);
    EXPECT_TRUE(box->IsUnlocked());
    CountedStringFree(anne);
    CountedStringFree(password);
}

// Certificate accesses: openssl's DER and PEM forms of one certificate give
// the same access (the public-key id), a second one is refused as a
// duplicate, and the key file opens the container; a certificate that may
// not encipher keys and bytes that are no certificate are refused.
TEST_F(UnlockTest, CertificateAccessesAndKeyFileUnlock) {
    Certificate alice(dir_, "alice", "keyEncipherment,digitalSignature");
    Certificate signer(dir_, "signer", "digitalSignature");
    Certificate other(dir_, "other", "keyEncipherment");
    ASSERT_TRUE(alice.ok && signer.ok && other.ok);

    GUID derId = {};
    const std::string path = Make("keyfile.vyn", alice.der, &derId);
    {
        ComRef<iKFS> box;
        ASSERT_EQ(CreateContainer(W(dir_.file("pem.vyn")).c_str(), nullptr, box.put()), S_OK);
        ComRef<iKFSCtl> ctl;
        ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
        GUID pemId = {};
        const Bytes pemText = ReadFile(alice.pem);
        vyntest::Counted pem(pemText), der(alice.der), sign(signer.der),
            junk(std::string("not a certificate at all"));
        ASSERT_EQ(ctl->AddCertificateAccess(pem.get(), &pemId), S_OK);
        EXPECT_TRUE(SameId(pemId, derId));
        EXPECT_EQ(ctl->AddCertificateAccess(der.get(), nullptr),
                  E_VQ_VQKI_RSA_ACCESS_ALREADY_EXISTS);
        EXPECT_EQ(ctl->AddCertificateAccess(sign.get(), nullptr), E_VQ_KEY_CANNOT_WRAP);
        EXPECT_EQ(ctl->AddCertificateAccess(junk.get(), nullptr), E_VQ_UNKNOWN_ASN_FILE_FORMAT);
        // Renaming a certificate access keeps its id.
        GUID renamed = {};
        ASSERT_EQ(ctl->RenameAccess(&pemId, L"Alice at work", &renamed), S_OK);
        EXPECT_TRUE(SameId(renamed, pemId));
        VQCA_AccessInfo info = {};
        ASSERT_EQ(ctl->GetAccessInfo(&pemId, &info), S_OK);
        EXPECT_EQ(std::wstring(info.name), L"Alice at work");
        EXPECT_EQ(info.kind, kAccessKindCertificate);
        ClearAccessInfoFields(&info);
    }

    ComRef<iKFS> box;
    box.p = Open(path);
    ASSERT_NE(box.p, nullptr);
    CountedString secret = CountedStringDup(L"secret"), wrong = CountedStringDup(L"wrong");
    CountedString otherPfx = CountedStringDup(W(other.pfx).c_str());
    CountedString alicePfx = CountedStringDup(W(alice.pfx).c_str());
    EXPECT_TRUE(FAILED(box->UnlockWithKey(alicePfx, wrong)));
    EXPECT_EQ(box->UnlockWithKey(otherPfx, secret), E_VQ_ACCESSKEY_NOTFOUND);
    EXPECT_FALSE(box->IsUnlocked());
    EXPECT_EQ(box->UnlockWithKey(alicePfx, secret), S_OK);
    EXPECT_TRUE(box->IsUnlocked());
    ComRef<iKFSCtl> ctl;
    ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
    GUID opening = {};
    EXPECT_EQ(ctl->GetOpeningAccess(&opening, nullptr), S_OK);
    EXPECT_TRUE(SameId(opening, derId));
    for (CountedString s : {secret, wrong, otherPfx, alicePfx})
        CountedStringFree(s);
}

// The interactive unlock: without the prompt's flag nothing is shown; with
// it the prompt lists the accesses under the container's name (or display
// name) and its cancel is returned; the key the user presents opens; and a
// key the service already holds opens without a prompt.
TEST_F(UnlockTest, InteractiveUnlock) {
    const std::string path = Make("interactive.vyn");
    user_.prompts.clear(); // the one the creation made for the personal access
    ComRef<iKFS> box;
    box.p = Open(path, L"Quarterly figures");
    ASSERT_NE(box.p, nullptr);
    EXPECT_EQ(box->UnlockInteractive(0, nullptr), E_VQ_ACCESSKEY_NOTFOUND);
    EXPECT_TRUE(user_.prompts.empty());

    EXPECT_EQ(box->UnlockInteractive(kUnlockAllowPrompt, nullptr), E_CANCEL);
    ASSERT_EQ(user_.prompts.size(), 1u);
    EXPECT_TRUE(user_.prompts[0].ran);
    EXPECT_EQ(user_.prompts[0].name, L"interactive.vyn");
    EXPECT_EQ(user_.prompts[0].accessCount, 1u);
    EXPECT_EQ(user_.prompts[0].timeoutMs, 600000u);
    EXPECT_EQ(user_.prompts[0].options, user_.openWndFlags);
    EXPECT_FALSE(box->IsUnlocked());

    EXPECT_EQ(box->UnlockInteractive(kUnlockAllowPrompt | kUnlockShowDisplayName, nullptr),
              E_CANCEL);
    ASSERT_EQ(user_.prompts.size(), 2u);
    EXPECT_EQ(user_.prompts[1].name, L"Quarterly figures");

    // The service holds bob's password key now (given earlier, say): it is
    // found, and no prompt is shown even though one is allowed.
    KEY_HANDLE held = 0;
    const GUID bob = NameId(kLogin);
    ASSERT_EQ(service_->OpenPasswordKey(kLogin, kPassword, 0, 0, nullptr, nullptr, 0,
                                        reinterpret_cast<const uint8_t*>(&bob), &held),
              S_OK);
    EXPECT_EQ(box->UnlockInteractive(kUnlockAllowPrompt, nullptr), S_OK);
    EXPECT_EQ(user_.prompts.size(), 2u);
    EXPECT_TRUE(box->IsUnlocked());
    ComRef<iKFSCtl> ctl;
    ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
    GUID opening = {};
    EXPECT_EQ(ctl->GetOpeningAccess(&opening, nullptr), S_OK);
    EXPECT_TRUE(SameId(opening, bob));
    // Unlocked already: the integrity check alone, 1.
    EXPECT_EQ(ctl.p != nullptr ? Object(box.p)->Ctl()->UnlockInteractive(0, nullptr) : E_FAIL,
              S_FALSE);
    EXPECT_TRUE(user_.boxes.empty()); // a 256-bit key needs no warning
}

// The key-length warning: shown after an interactive unlock when the
// container key is shorter than the setting asks, with both sizes, without
// changing the result; not shown without the prompt's flag.
TEST_F(UnlockTest, KeyLengthWarning) {
    ASSERT_TRUE(catalogue_.opened);
    const std::string path = Make("short.vyn");
    settings_.Unfix(kSettingEncryptionKeySize);
    KEY_HANDLE held = 0;
    const GUID bob = NameId(kLogin);
    ASSERT_EQ(service_->OpenPasswordKey(kLogin, kPassword, 0, 0, nullptr, nullptr, 0,
                                        reinterpret_cast<const uint8_t*>(&bob), &held),
              S_OK);
    HWND window = reinterpret_cast<HWND>(0x4321);
    for (bool prompt : {false, true}) {
        SCOPED_TRACE(prompt);
        user_.boxes.clear();
        ComRef<iKFS> box;
        box.p = Open(path);
        ASSERT_NE(box.p, nullptr);
        ComRef<iEncryptionKey> key;
        ASSERT_EQ(box->GetKey(key.put()), S_OK);
        const uint32_t bits = key->GetKeySize() * 8;
        ASSERT_GT(bits, 0u);
        settings_.SetDword(kSettingEncryptionKeySize, bits);
        EXPECT_EQ(box->UnlockInteractive(prompt ? kUnlockAllowPrompt : 0, window), S_OK);
        EXPECT_TRUE(user_.boxes.empty());
        Object(box.p)->ForgetKey();
        settings_.SetDword(kSettingEncryptionKeySize, bits * 2);
        EXPECT_EQ(box->UnlockInteractive(prompt ? kUnlockAllowPrompt : 0, window), S_OK);
        EXPECT_TRUE(box->IsUnlocked());
        if (!prompt) {
            EXPECT_TRUE(user_.boxes.empty());
            continue;
        }
        ASSERT_EQ(user_.boxes.size(), 1u);
        const auto& shown = user_.boxes[0];
        EXPECT_EQ(shown.type, kKfsBoxOkWarning);
        EXPECT_EQ(shown.parent, window);
        EXPECT_NE(shown.text.find(std::to_wstring(bits)), std::wstring::npos);
        EXPECT_NE(shown.text.find(std::to_wstring(bits * 2)), std::wstring::npos);
        EXPECT_FALSE(shown.caption.empty());
    }
}

// A control file that lists no access (none is left once the engine's own
// checks are passed by): the interactive unlock fails without a prompt.
TEST_F(UnlockTest, NoAccessNoPrompt) {
    const std::string path = Make("empty.vyn");
    user_.prompts.clear();
    ComRef<iKFS> box;
    box.p = Open(path);
    ASSERT_NE(box.p, nullptr);
    ComRef<iKFSCtl> ctl;
    ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
    ComRef<iEncryptedFile> file;
    ASSERT_EQ(ctl->GetEncFile(file.put()), S_OK);
    ComRef<iCtlWrappings> wrappings;
    ASSERT_EQ(file->GetWrappings(wrappings.put()), S_OK);
    ASSERT_EQ(wrappings->RemoveAt(1), S_OK); // positions count from 1
    EXPECT_EQ(box->UnlockInteractive(kUnlockAllowPrompt, nullptr), E_VQ_ACCESSKEY_NOTFOUND);
    EXPECT_TRUE(user_.prompts.empty());
    EXPECT_FALSE(box->IsUnlocked());
}

// A tampered container unlocked by password: a policy that must show a
// message has no window to show it in (E_INVALIDARG) and the container stays
// locked; "Allow" opens it.
TEST_F(UnlockTest, TamperedContainerByPassword) {
    const std::string path = Make("tampered.vyn");
    {
        ComRef<IStorage> root;
        ASSERT_EQ(OpenCompoundFile(W(path).c_str(), 0x10, IID_IStorage, root.put()), S_OK);
        ContainerBlobs blobs;
        ASSERT_EQ(ReadContainerBlobs(root.p, &blobs), S_OK);
        Bytes catalog = vyntest::BytesOf(blobs.catalog);
        catalog.back() ^= 1;
        vyntest::Counted changed(catalog);
        ReplaceBlobs(root.p, blobs.ctlFile, changed.get(), blobs.seals);
        FreeContainerBlobs(&blobs);
    }
    settings_.Unfix(kSettingSecurityControl);
    CountedString bob = CountedStringDup(kLogin), right = CountedStringDup(kPassword);
    for (const char* policy : {"AllowAndWarn", "AllowReadOnly", "Deny"}) {
        SCOPED_TRACE(policy);
        ASSERT_EQ(settings_.UseMachinePolicyFile(vyntest::PolicyListFileXml(
                      "SecurityControl", {{"VynIntegrityFailure", policy}})),
                  S_OK);
        settings_.SetDword(kSettingPBxIterationCount, 1000);
        ComRef<iKFS> box;
        box.p = Open(path);
        ASSERT_NE(box.p, nullptr);
        EXPECT_EQ(box->UnlockWithPassword(bob, right), E_INVALIDARG);
        EXPECT_FALSE(box->IsUnlocked());
    }
    ASSERT_EQ(settings_.UseMachinePolicyFile(vyntest::PolicyListFileXml(
                  "SecurityControl", {{"VynIntegrityFailure", "Allow"}})),
              S_OK);
    ComRef<iKFS> box;
    box.p = Open(path);
    ASSERT_NE(box.p, nullptr);
    EXPECT_EQ(box->UnlockWithPassword(bob, right), S_OK);
    EXPECT_TRUE(box->IsUnlocked());
    EXPECT_TRUE(box->IsTampered());
    EXPECT_TRUE(user_.boxes.empty());
    CountedStringFree(bob);
    CountedStringFree(right);
}

} // namespace
} // namespace containertest
