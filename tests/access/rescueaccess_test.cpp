// Rescue access on the real crypto service: the control number against
// Python's hashlib, the rescue policy, the rescue wrapping with its entry
// (the generated password checked with coreutils' base64), unlocking with
// the rescue password, and the one-time ticket exchanged between this
// program and a second process of it acting as the helpdesk.
#include "access/rescueaccess.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/accessfile.h"
#include "access/accessops.h"
#include "config/settings.h"
#include "crypto/algcatalogue.h"
#include "tests/support/bytes.h"
#include "tests/support/crypto_service.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

using vyntest::Bytes;

template <class T> struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p != nullptr)
            p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

struct Counted {
    CountedString p = nullptr;
    ~Counted() { CountedStringFree(p); }
};

std::wstring Text(CountedString value) {
    return std::wstring(value, CountedStringLen(value));
}

const char kChildDir[] = "VYN_RESCUE_HELPDESK_DIR";

// ===================================================================
// Control number and policy
// ===================================================================

// Python: SHA-1 of the UTF-16LE text, first four bytes little-endian,
// mod 99, plus 1.
uint32_t PythonControlNumber(const std::string& utf8) {
    const vyntest::ProcessResult r = vyntest::RunProgram(
        {"python3", "-c",
         "import hashlib,sys\n"
         "d=hashlib.sha1(sys.stdin.buffer.read().decode('utf-8').encode('utf-16-le')).digest()\n"
         "print(int.from_bytes(d[:4],'little')%99+1)"},
        utf8);
    EXPECT_EQ(r.exitCode, 0);
    return static_cast<uint32_t>(strtoul(r.output.c_str(), nullptr, 10));
}

TEST(Rescue, ControlNumber) {
    EXPECT_EQ(ComputeControlNumber(L"abc", 12), 56u);
    if (!vyntest::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is not installed (scripts/install-deps installs it)";
    for (const std::string text :
         {"abc", "a", "Zq7yWm3kP0s9Hh2LxV8bTn1C", "pässwörd", "p\xf0\x9f\x98\x80w", "12 34"}) {
        SCOPED_TRACE(text);
        const std::wstring wide = vyntest::Wide(text);
        EXPECT_EQ(ComputeControlNumber(wide.c_str(), static_cast<uint32_t>(wide.size() * 4)),
                  PythonControlNumber(text));
    }
    // Byte lengths that are 0, not whole characters, or miss the terminator.
    EXPECT_EQ(ComputeControlNumber(L"abc", 0), 0u);
    EXPECT_EQ(ComputeControlNumber(L"abc", 10), 0u);
    EXPECT_EQ(ComputeControlNumber(L"abc", 8), 0u);
    EXPECT_EQ(ComputeControlNumber(nullptr, 4), 0u);
}

TEST(Rescue, Policy) {
    struct Case {
        uint32_t value;
        BOOL available, password, ota;
    } cases[] = {
        {1, FALSE, FALSE, FALSE}, {2, TRUE, TRUE, FALSE}, {3, TRUE, FALSE, TRUE},
        {0, TRUE, TRUE, TRUE},    {7, TRUE, TRUE, TRUE},
    };
    vyntest::ScopedSettingsOverride settings;
    // As shipped the setting is fixed at 1: no rescue access at all.
    EXPECT_FALSE(IsSosAvailable());
    EXPECT_FALSE(IsSosPasswordAllowed());
    EXPECT_FALSE(IsOtaAllowed());
    settings.Unfix(kSettingDisableSosAccess);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        settings.SetDword(kSettingDisableSosAccess, c.value);
        EXPECT_EQ(IsSosAvailable(), c.available);
        EXPECT_EQ(IsSosPasswordAllowed(), c.password);
        EXPECT_EQ(IsOtaAllowed(), c.ota);
    }
}

// ===================================================================
// The rescue wrapping
// ===================================================================

struct Env {
    vyntest::ScopedSettingsOverride settings;
    vyntest::CryptoService service;
    Env() {
        settings.Unfix(kSettingPBxIterationCount);
        settings.SetDword(kSettingPBxIterationCount, 1000);
    }
    IVQCA* get() const { return service.get(); }
    IVQCA* operator->() const { return service.get(); }
};

// A generated access file with a helpdesk password access (flags 2).
iAccessFile* NewAccessFile(IVQCA* service, const wchar_t* name) {
    iAccessFile* file = nullptr;
    EXPECT_EQ(CreateAccessFile(&file), S_OK);
    EXPECT_EQ(file->Initialize(nullptr), S_OK);
    EXPECT_EQ(file->SetName(name), S_OK);
    EXPECT_EQ(file->GenerateKeys(service), S_OK);
    Ref<iCtlWrappings> w;
    EXPECT_EQ(file->GetWrappings(w.out()), S_OK);
    EXPECT_EQ(AddPasswordAccess(service, w.p, file->GetKeyPtr(), L"helpdesk", 0, L"desk", nullptr,
                                kAccessFlagAdministrator, nullptr),
              S_OK);
    return file;
}

struct Parts {
    Ref<iCtlWrappings> wrappings;
    Ref<iCtlSos> sos;
    explicit Parts(iAccessFile* file) {
        EXPECT_EQ(file->GetWrappings(wrappings.out()), S_OK);
        EXPECT_EQ(file->GetSos(sos.out()), S_OK);
    }
};

iEncryptionKey* Closed(iAccessFile* file) {
    iEncryptionKey* copy = nullptr;
    EXPECT_EQ(file->GetKeyPtr()->Clone(&copy), S_OK);
    return copy;
}

TEST(Rescue, WrappingPasswordAndUnlock) {
    Env env;
    Ref<iAccessFile> file;
    file.p = NewAccessFile(env.get(), L"user");
    Parts parts(file.p);
    iEncryptionKey* key = file->GetKeyPtr();

    Counted generated;
    ASSERT_EQ(AddSosWrapping(env.get(), parts.wrappings.p, parts.sos.p, key, FALSE, nullptr,
                             nullptr, &generated.p),
              S_OK);
    const std::wstring password = Text(generated.p);
    ASSERT_EQ(password.size(), 24u);
    if (vyntest::HaveProgram("base64")) {
        const vyntest::ProcessResult decoded =
            vyntest::RunProgram({"base64", "-d"}, vyntest::Narrow(password));
        EXPECT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.output.size(), 18u);
    }
    // The wrapping: the name id of "**SOS**", flags 0x12; the entry's IV is
    // the cipher's (16 bytes for AES).
    GUID sosId;
    ASSERT_EQ(ComputeNameGuid(L"**SOS**", reinterpret_cast<uint8_t*>(&sosId)), S_OK);
    Ref<iCtlWrapping> sos;
    ASSERT_EQ(parts.wrappings->Find(&sosId, sos.out(), nullptr), S_OK);
    EXPECT_EQ(sos->GetFlags(), 0x12u);
    Counted iv, data;
    ASSERT_EQ(parts.sos->FindEntry(&sosId, &iv.p, &data.p), 1u);
    EXPECT_EQ(key->GetFamily(), 1u);
    EXPECT_EQ(CountedStringByteLen(iv.p), 16u);

    // Twice: refused without replace; with it still one wrapping and one entry.
    EXPECT_EQ(AddSosWrapping(env.get(), parts.wrappings.p, parts.sos.p, key, FALSE, nullptr,
                             L"given", nullptr),
              E_EXISTS);
    ASSERT_EQ(AddSosWrapping(env.get(), parts.wrappings.p, parts.sos.p, key, TRUE, nullptr,
                             L"given password", nullptr),
              S_OK);
    EXPECT_EQ(parts.wrappings->GetCount(), 2u);
    EXPECT_EQ(parts.sos->GetCount(), 1u);

    // The helpdesk side recovers it; without an out pointer only a check.
    Counted recovered;
    ASSERT_EQ(GetSosPassword(env.get(), parts.wrappings.p, parts.sos.p, key, nullptr, &recovered.p),
              S_OK);
    EXPECT_EQ(Text(recovered.p), L"given password");
    EXPECT_EQ(GetSosPassword(env.get(), parts.wrappings.p, parts.sos.p, key, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(GetSosPassword(env.get(), parts.wrappings.p, parts.sos.p, key, L"other", nullptr),
              E_VQ_VQKI_SOS_ACCESS_NOT_FOUND);

    // The user's side: only in rescue mode, through the rescue wrapping.
    Ref<iEncryptionKey> closed;
    closed.p = Closed(file.p);
    EXPECT_EQ(UnlockWithSosPassword(env.get(), parts.wrappings.p, closed.p, L"wrong", nullptr,
                                    nullptr, nullptr),
              E_VQ_CHECK_VECTOR_FAILED);
    KEY_HANDLE handle = 0;
    GUID id;
    ASSERT_EQ(UnlockWithSosPassword(env.get(), parts.wrappings.p, closed.p, L"given password",
                                    nullptr, &handle, &id),
              S_OK);
    EXPECT_EQ(memcmp(&id, &sosId, 16), 0);
    EXPECT_TRUE(closed->HasKeyHandle());
    env->ReleaseKey(handle);
    closed->ReleaseKeyHandle(env.get());
    // A plain unwrap with the rescue password works too (the rescue wrapping
    // is not rescue-only); the policy of rescue-only accesses is the unwrap's.
    EXPECT_EQ(UnwrapContainerKeyWithPassword(env.get(), parts.wrappings.p, closed.p, L"**SOS**",
                                             L"given password", nullptr, 0, nullptr),
              S_OK);
    closed->ReleaseKeyHandle(env.get());

    // Removal: the wrapping and its entry go; a second removal answers 1.
    EXPECT_EQ(RemoveSosWrapping(env.get(), parts.wrappings.p, parts.sos.p, nullptr), S_OK);
    EXPECT_EQ(parts.wrappings->GetCount(), 1u);
    EXPECT_EQ(parts.sos->GetCount(), 0u);
    EXPECT_EQ(RemoveSosWrapping(env.get(), parts.wrappings.p, parts.sos.p, nullptr), S_FALSE);

    // A password access that carries the rescue id but not the rescue flag.
    ASSERT_EQ(AddPasswordAccess(env.get(), parts.wrappings.p, key, L"**SOS**", 0, L"pw", nullptr, 0,
                                nullptr),
              S_OK);
    EXPECT_EQ(RemoveSosWrapping(env.get(), parts.wrappings.p, parts.sos.p, nullptr),
              E_VQ_VQKI_ACCESS_IS_NOT_SOS);
    EXPECT_EQ(UnlockWithSosPassword(env.get(), parts.wrappings.p, closed.p, L"pw", nullptr, nullptr,
                                    nullptr),
              E_VQ_VQKI_ACCESS_IS_NOT_SOS);
}

// ===================================================================
// The one-time ticket between two processes
// ===================================================================

std::string SelfPath() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The helpdesk: a second process of this program. It loads the user's access
// file, opens it with the helpdesk password, and writes the answer for the
// ticket it was given. Disabled: it runs only when that test starts it.
TEST(RescueHelpdesk, DISABLED_AnswerTheTicket) {
    const char* dir = getenv(kChildDir);
    if (dir == nullptr)
        GTEST_SKIP() << "runs only as the helpdesk process of OneTimeTicketBetweenProcesses";
    Env env;
    const std::string base = dir;
    Ref<iAccessFile> file;
    ASSERT_EQ(CreateAccessFile(file.out()), S_OK);
    ASSERT_EQ(file->LoadFromPath(vyntest::Wide(base + "/user.kaf").c_str(), kAfLocationPath), S_OK);
    Parts parts(file.p);
    ASSERT_EQ(UnwrapContainerKeyWithPassword(env.get(), parts.wrappings.p, file->GetKeyPtr(),
                                             L"helpdesk", L"desk", nullptr, 0, nullptr),
              S_OK);
    const Bytes ticket = vyntest::ReadFileBytes(base + "/ticket.bin");
    vyntest::Counted ticketValue(ticket);
    GUID fileId;
    ASSERT_EQ(file->GetId(&fileId), S_OK);
    Counted answer;
    ASSERT_EQ(BuildOtaAnswer(env.get(), parts.wrappings.p, parts.sos.p, file->GetKeyPtr(), &fileId,
                             ticketValue.get(), &answer.p, nullptr),
              S_OK);
    vyntest::WriteFile(base + "/answer.txt", vyntest::Narrow(Text(answer.p)));
    file->GetKeyPtr()->ReleaseKeyHandle(env.get());
}

TEST(Rescue, OneTimeTicketBetweenProcesses) {
    Env env;
    vyntest::TempDir dir;
    Ref<iAccessFile> file, other;
    file.p = NewAccessFile(env.get(), L"user");
    Parts parts(file.p);
    ASSERT_EQ(AddSosWrapping(env.get(), parts.wrappings.p, parts.sos.p, file->GetKeyPtr(), FALSE,
                             nullptr, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(file->SaveToPath(vyntest::Wide(dir.file("user.kaf")).c_str()), S_OK);
    Counted ticket;
    ASSERT_EQ(GenerateOtaTicket(env.get(), &ticket.p), S_OK);
    ASSERT_EQ(CountedStringByteLen(ticket.p), 6u);
    vyntest::WriteFile(dir.file("ticket.bin"), vyntest::BytesOf(ticket.p));

    {
        vyntest::ScopedEnv childEnv;
        childEnv.Set(kChildDir, dir.path().c_str());
        const vyntest::ProcessResult helpdesk =
            vyntest::RunProgram({SelfPath(), "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=RescueHelpdesk.DISABLED_AnswerTheTicket"});
        ASSERT_EQ(helpdesk.exitCode, 0) << helpdesk.output;
    }
    const std::string answer = vyntest::ReadFile(dir.file("answer.txt"));
    ASSERT_FALSE(answer.empty());
    // Standard Base64 of the 18 enciphered password bytes (the cipher keeps
    // the length).
    if (vyntest::HaveProgram("base64")) {
        const vyntest::ProcessResult decoded = vyntest::RunProgram({"base64", "-d"}, answer);
        EXPECT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.output.size(), 18u);
    }

    // The user's side opens the access file's key with the answer.
    GUID fileId;
    ASSERT_EQ(file->GetId(&fileId), S_OK);
    const std::wstring wideAnswer = vyntest::Wide(answer);
    struct Case {
        const char* what;
        std::wstring answer;
        bool ownId;
        HRESULT status;
    } cases[] = {
        {"not Base64", L"not*base64!", true, E_VQ_CHECK_VECTOR_FAILED},
        {"another access file's id", wideAnswer, false, E_VQ_CHECK_VECTOR_FAILED},
        {"the answer", wideAnswer, true, S_OK},
    };
    GUID otherId = fileId;
    otherId.Data1 ^= 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<iEncryptionKey> closed;
        closed.p = Closed(file.p);
        KEY_HANDLE handle = 0;
        EXPECT_EQ(UnlockWithOtaAnswer(env.get(), parts.wrappings.p, closed.p,
                                      c.ownId ? &fileId : &otherId, c.answer.c_str(), ticket.p,
                                      nullptr, &handle, nullptr),
                  c.status);
        EXPECT_EQ(closed->HasKeyHandle(), c.status == S_OK);
        if (handle != 0)
            env->ReleaseKey(handle);
        closed->ReleaseKeyHandle(env.get());
    }

    // Through a tree: a top access file whose indirect access reaches the
    // user's file; the answer is tried on each file with its own id.
    other.p = NewAccessFile(env.get(), L"top");
    Parts top(other.p);
    GUID indirect;
    ASSERT_EQ(AddAccessFileAccess(env.get(), top.wrappings.p, other->GetKeyPtr(), file.p,
                                  L"user.kaf", 0, &indirect, nullptr),
              S_OK);
    Ref<iCtlWrapping> wrapping;
    ASSERT_EQ(top.wrappings->Find(&indirect, wrapping.out(), nullptr), S_OK);
    Ref<iCtlObject> object;
    ASSERT_EQ(wrapping->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(object.out())),
              S_OK);
    object->SetItem(1, file.p);
    file->GetKeyPtr()->ReleaseKeyHandle(env.get());
    Ref<iAccessFile> opened;
    KEY_HANDLE handle = 0;
    ASSERT_EQ(UnlockWithOtaAnswerInTree(env.get(), other.p, wideAnswer.c_str(), ticket.p, nullptr,
                                        &handle, nullptr, opened.out()),
              S_OK);
    EXPECT_EQ(opened.p, file.p);
    EXPECT_TRUE(file->GetKeyPtr()->HasKeyHandle());
    env->ReleaseKey(handle);
    file->GetKeyPtr()->ReleaseKeyHandle(env.get());
    object->SetItem(1, nullptr);
}

} // namespace
