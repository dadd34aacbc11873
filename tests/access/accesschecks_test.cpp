// Access checks and listings over collections built in memory: duplicate
// ids, administrator counts, the newest access, superseded accesses, the
// tree search through access files, comparisons, and the description texts
// (read from a catalogue that glibc's gencat builds).
#include "access/accesschecks.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/accessfile.h"
#include "access/wrapping.h"
#include "access/wrappings.h"
#include "runtime/catalogue.h"
#include "runtime/strings.h"
#include "tests/access/access_fixtures.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

using accesstest::IdOf;

// Owns one reference and releases it on destruction. out() fills it through an out-parameter, and
// assigning p directly takes over a reference; instances are never copied.
template <class T> struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p != nullptr)
            p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

GUID NameId(const wchar_t* name) {
    GUID id;
    // ComputeNameGuid writes 16 bytes straight into the GUID. It gives the id a renamed password
    // access is expected to get.
    EXPECT_EQ(ComputeNameGuid(name, reinterpret_cast<uint8_t*>(&id)), S_OK);
    return id;
}

bool SameId(const GUID& a, const GUID& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// One wrapping to put into a collection.
struct Spec {
    uint32_t kind;
    uint32_t id;
    uint32_t flags;
    // Only applied to password wrappings, through SetModified. The default equals the time
    // MakePasswordWrapping sets.
    uint64_t modified = 0x01D0000000000001ull;
    // Only used for password wrappings; the other kinds ignore it.
    const wchar_t* label = L"user";
};

void SetModified(iCtlWrapping* wrapping, uint64_t time) {
    // Certificate and indirect wrappings keep the time their builder gave them.
    if (wrapping->GetType() == kWrappingKindPassword) {
        Ref<iCtlWrappingPwd> pwd;
        ASSERT_EQ(
            wrapping->QueryInterface(IID_iCtlWrappingPwd, reinterpret_cast<void**>(pwd.out())),
            S_OK);
        PwdWrappingInfo info{};
        ASSERT_EQ(pwd->GetInfo(&info), S_OK);
        info.modificationTime = time;
        ASSERT_EQ(pwd->SetInfo(&info), S_OK);
        ClearPwdWrappingInfo(&info);
    }
}

// Wrappings are added in spec order, so GetAt(1) is the first spec. Any kind other than P or C
// becomes an indirect wrapping naming file.kaf. The collection holds the only reference left after
// each Add.
iCtlWrappings* Collection(const std::vector<Spec>& specs) {
    iCtlWrappings* w = nullptr;
    EXPECT_EQ(CreateWrappings(&w), S_OK);
    for (const Spec& s : specs) {
        iCtlWrapping* wrapping = nullptr;
        if (s.kind == kWrappingKindPassword)
            wrapping = accesstest::MakePasswordWrapping(s.label, IdOf(s.id), s.flags);
        else if (s.kind == kWrappingKindCertificate)
            wrapping = accesstest::MakeCertificateWrapping(IdOf(s.id), s.flags);
        else
            wrapping = accesstest::MakeIndirectWrapping(L"file.kaf", IdOf(s.id), s.flags);
        SetModified(wrapping, s.modified);
        EXPECT_EQ(w->Add(wrapping), S_OK);
        wrapping->Release();
    }
    return w;
}

constexpr uint32_t P = kWrappingKindPassword, C = kWrappingKindCertificate,
                   I = kWrappingKindIndirect;

TEST(AccessChecks, CheckAccessAbsentNamesTheKindOfTheDuplicate) {
    Ref<iCtlWrappings> w;
    w.p = Collection({{P, 1, 0}, {C, 2, 0}, {I, 3, 0}});
    Ref<iCtlWrappings> empty;
    empty.p = Collection({});
    const GUID one = IdOf(1), two = IdOf(2), three = IdOf(3), four = IdOf(4);
    // An empty collection never holds the id.
    EXPECT_EQ(CheckAccessAbsent(empty.p, &one), S_OK);
    // The error code names the kind of the wrapping that already has the id, one code per kind.
    EXPECT_EQ(CheckAccessAbsent(w.p, &one), E_VQ_VQKI_PWD_ACCESS_ALREADY_EXISTS);
    EXPECT_EQ(CheckAccessAbsent(w.p, &two), E_VQ_VQKI_RSA_ACCESS_ALREADY_EXISTS);
    EXPECT_EQ(CheckAccessAbsent(w.p, &three), E_VQ_VQKI_IND_ACCESS_ALREADY_EXISTS);
    EXPECT_EQ(CheckAccessAbsent(w.p, &four), S_OK);
}

TEST(AccessChecks, AdministratorCounts) {
    struct Case {
        const char* what;
        std::vector<Spec> specs;
        uint32_t required;
        HRESULT status;
        uint32_t total, bit1, bit0;
    } cases[] = {
        {"the only user access is an administrator", {{P, 1, 2}}, 2, S_OK, 1, 1, 0},
        {"one administrator, one plain",
         {{P, 1, 2}, {P, 2, 0}},
         2,
         E_VQ_VQKI_ADMIN_ACCESSES_TOO_FEW,
         2,
         1,
         0},
        {"no administrator", {{P, 1, 0}, {C, 2, 0}}, 1, E_VQ_VQKI_ADMIN_ACCESS_MISSING, 2, 0, 0},
        {"a rescue access never counts",
         {{P, 1, 0x12}, {P, 2, 0}},
         1,
         E_VQ_VQKI_ADMIN_ACCESS_MISSING,
         1,
         0,
         0},
        {"a mandatory administrator never counts",
         {{C, 1, 0x06}, {P, 2, 0}},
         1,
         E_VQ_VQKI_ADMIN_ACCESS_MISSING,
         1,
         0,
         0},
        {"recovery and administrator", {{P, 1, 1}, {C, 2, 2}, {P, 3, 0}}, 2, S_OK, 3, 1, 1},
        {"nothing, nothing required", {}, 0, S_OK, 0, 0, 0},
        {"nothing, one required", {}, 1, E_VQ_VQKI_ADMIN_ACCESS_MISSING, 0, 0, 0},
        {"indirect accesses are not counted",
         {{I, 1, 0}},
         1,
         E_VQ_VQKI_ADMIN_ACCESS_MISSING,
         0,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<iCtlWrappings> w;
        w.p = Collection(c.specs);
        EXPECT_EQ(CheckAdminAccessCount(w.p, c.required), c.status);
        // Starting at 99 makes a count that the call leaves unwritten fail the checks below.
        uint32_t total = 99, bit1 = 99, bit0 = 99;
        EXPECT_EQ(CountAccessesByFlags(w.p, &total, &bit1, &bit0), S_OK);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(bit1, c.bit1);
        EXPECT_EQ(bit0, c.bit0);
    }
    // HasAdministratorAccess: bit 1, or an indirect access without bit 7.
    struct Admin {
        std::vector<Spec> specs;
        BOOL expected;
    } admins[] = {
        {{{P, 1, 0}, {C, 2, 1}}, FALSE},
        {{{P, 1, 0}, {C, 2, 2}}, TRUE},
        {{{I, 1, 0x80}}, FALSE},
        {{{I, 1, 0}}, TRUE},
    };
    for (const Admin& a : admins) {
        Ref<iCtlWrappings> w;
        w.p = Collection(a.specs);
        EXPECT_EQ(HasAdministratorAccess(w.p), a.expected);
    }
    // Plain accesses (no bits 2, 3, 4) and the counts by kind (no rescue).
    Ref<iCtlWrappings> w;
    // Flags 0, 2 and 1 (P1, C4, P6) make three plain accesses; bits 3, 4 and 2 rule out P2, C3 and
    // I5. A required count of 4 is therefore too many, and 0 is refused as an argument.
    w.p = Collection({{P, 1, 0}, {P, 2, 0x08}, {C, 3, 0x10}, {C, 4, 2}, {I, 5, 0x04}, {P, 6, 1}});
    EXPECT_EQ(CheckPlainAccessCount(w.p, 3), S_OK);
    EXPECT_EQ(CheckPlainAccessCount(w.p, 4), E_VQ_VQKI_PLAIN_ACCESS_COUNT);
    EXPECT_EQ(CheckPlainAccessCount(w.p, 0), E_INVALIDARG);
    uint32_t pwd = 0, cert = 0, ind = 0, b1 = 0, b0 = 0, b2 = 0;
    // The rescue certificate C3 is left out of every count. That leaves 3 passwords, 1 certificate
    // (C4) and 1 indirect (I5), with one access each having bit 1, bit 0 and bit 2.
    EXPECT_EQ(CountAccessesByKind(w.p, &pwd, &cert, &ind, &b1, &b0, &b2), S_OK);
    EXPECT_EQ(std::vector<uint32_t>({pwd, cert, ind, b1, b0, b2}),
              std::vector<uint32_t>({3, 1, 1, 1, 1, 1}));
}

TEST(AccessChecks, FindLatestWrapping) {
    struct Case {
        const char* what;
        std::vector<Spec> specs;
        // Mask 1 covers the password wrappings these cases use and mask 2 does not, which is why
        // the last case finds nothing.
        uint32_t mask;
        BOOL excludeMandatory;
        // The fourth Spec value is the modification time, kept small so the order is easy to read.
        // Flag 0x100 marks a superseded access and 0x10 a rescue access.
        uint32_t expectedId; // 0: none
    } cases[] = {
        {"equal times keep the first", {{P, 1, 0, 5}, {P, 2, 0, 5}}, 1, FALSE, 1},
        {"the newer wins", {{P, 1, 0, 5}, {P, 2, 0, 6}}, 1, FALSE, 2},
        {"an older current beats a newer superseded",
         {{P, 1, 0x100, 9}, {P, 2, 0, 5}},
         1,
         FALSE,
         2},
        {"a superseded never replaces a current", {{P, 1, 0, 5}, {P, 2, 0x100, 9}}, 1, FALSE, 1},
        {"rescue accesses are skipped", {{P, 1, 0x10, 9}, {P, 2, 0, 5}}, 1, FALSE, 2},
        {"mandatory excluded", {{P, 1, 0x04, 9}, {P, 2, 0, 5}}, 1, TRUE, 2},
        {"mandatory included", {{P, 1, 0x04, 9}, {P, 2, 0, 5}}, 1, FALSE, 1},
        {"outside the mask", {{P, 1, 0, 9}}, 2, FALSE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<iCtlWrappings> w;
        w.p = Collection(c.specs);
        Ref<iCtlWrapping> found;
        const HRESULT hr = FindLatestWrapping(w.p, c.mask, c.excludeMandatory, found.out());
        if (c.expectedId == 0) {
            EXPECT_EQ(hr, E_NOTFOUND);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        GUID id;
        ASSERT_EQ(found->GetId(&id), S_OK);
        EXPECT_TRUE(SameId(id, IdOf(c.expectedId)));
    }
}

TEST(AccessChecks, SupersedeAccess) {
    Ref<iCtlWrappings> w;
    w.p = Collection({{P, 1, 2, 5, L"alice"}, {C, 2, 1}, {I, 3, 0}});
    const GUID successor = IdOf(0x99);
    // Before any call to SupersedeAccess, no access refers to the successor.
    EXPECT_FALSE(HasSupersededAccessFor(w.p, &successor));
    Ref<iCtlWrapping> pwd, cert, ind;
    // Positions 1 to 3 follow the spec order: password, certificate, indirect.
    ASSERT_EQ(w->GetAt(1, pwd.out()), S_OK);
    ASSERT_EQ(w->GetAt(2, cert.out()), S_OK);
    ASSERT_EQ(w->GetAt(3, ind.out()), S_OK);
    ASSERT_EQ(SupersedeAccess(pwd.p, &successor), S_OK);
    // A password access gets " OLD" appended to its label. Its id is then recomputed from the new
    // label.
    EXPECT_EQ(vyntest::Narrow(pwd->GetNamePtr()), "alice OLD");
    GUID id, optional;
    ASSERT_EQ(pwd->GetId(&id), S_OK);
    EXPECT_TRUE(SameId(id, NameId(L"alice OLD")));
    // Bit 0x100 is added to the existing flags: 2 becomes 0x102.
    EXPECT_EQ(pwd->GetFlags(), 0x102u);
    ASSERT_EQ(pwd->GetOptionalId(&optional), S_OK);
    EXPECT_TRUE(SameId(optional, successor));
    uint64_t modified = 0;
    ASSERT_EQ(pwd->GetModificationTime(&modified), S_OK);
    // The modification time moves past the builder's default, so the superseded access reads as
    // changed.
    EXPECT_GT(modified, 0x01D0000000000001ull);
    EXPECT_TRUE(HasSupersededAccessFor(w.p, &successor));

    ASSERT_EQ(SupersedeAccess(cert.p, &successor), S_OK);
    ASSERT_EQ(cert->GetId(&id), S_OK);
    EXPECT_TRUE(SameId(id, IdOf(2))); // a certificate access keeps its id
    // For the certificate access only the flags change: 1 becomes 0x101.
    EXPECT_EQ(cert->GetFlags(), 0x101u);
    EXPECT_EQ(SupersedeAccess(ind.p, &successor), E_INVALIDARG);
}

// Two access files whose indirect accesses refer to each other: the deep
// search ends and finds what is inside either.
TEST(AccessChecks, FindWrappingDeepEndsOnCycles) {
    Ref<iAccessFile> a, b;
    a.p = accesstest::NewSavableAccessFile(L"A", IdOf(0xA));
    b.p = accesstest::NewSavableAccessFile(L"B", IdOf(0xB));
    accesstest::AddWrapping(a.p, accesstest::MakeIndirectWrapping(L"B.kaf", IdOf(0x20)));
    accesstest::AddWrapping(b.p, accesstest::MakeIndirectWrapping(L"A.kaf", IdOf(0x21)));
    // Position 2 in each file is the indirect wrapping added after the file's own password access.
    // The two files now point at each other.
    accesstest::Attach(a.p, 2, b.p);
    accesstest::Attach(b.p, 2, a.p);
    Ref<iCtlWrappings> top;
    top.p = Collection({{I, 0x30, 0}});
    {
        Ref<iCtlWrapping> ind;
        ASSERT_EQ(top->GetAt(1, ind.out()), S_OK);
        Ref<iCtlObject> object;
        ASSERT_EQ(ind->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(object.out())),
                  S_OK);
        // The search starts from this collection, which reaches a and then b.
        object->SetItem(1, a.p);
    }
    // NewSavableAccessFile gives each file a password access of id 0x1000 + n.
    const GUID inB = IdOf(0x1000 + 0xB), nowhere = IdOf(0x4242);
    Ref<iCtlWrapping> found;
    // Finds the password access of B through top, a and b.
    EXPECT_EQ(FindWrappingInTree(top.p, &inB, found.out()), S_OK);
    EXPECT_EQ(FindWrappingInTree(top.p, &nowhere, nullptr), E_NOTFOUND);
    VisitedNode* visited = nullptr;
    EXPECT_EQ(FindWrappingDeep(top.p, &nowhere, nullptr, &visited), E_NOTFOUND);
    int count = 0;
    for (VisitedNode* n = visited; n != nullptr; n = n->next)
        ++count;
    // Even though a and b point back at each other, each file appears in the visited list once.
    EXPECT_EQ(count, 2); // each file once
    // Frees the whole list and resets the head to nullptr.
    FreeVisitedList(&visited);
    EXPECT_EQ(visited, nullptr);
    // Break the cycle.
    Ref<iCtlWrappings> wb;
    ASSERT_EQ(b->GetWrappings(wb.out()), S_OK);
    Ref<iCtlWrapping> back;
    ASSERT_EQ(wb->GetAt(2, back.out()), S_OK);
    Ref<iCtlObject> object;
    ASSERT_EQ(back->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(object.out())), S_OK);
    // Clearing B's slot ends the loop of attached files before the Refs release a and b.
    object->SetItem(1, nullptr);
}

TEST(AccessChecks, CompareAndListMissing) {
    Ref<iCtlWrappings> a, b;
    // a and b share id 1 with different times (5 and 6) and id 3. Id 2 is only in a, and id 4 only
    // in b.
    a.p = Collection({{P, 1, 0, 5}, {P, 2, 0, 5}, {C, 3, 0}});
    b.p = Collection({{P, 1, 0, 6}, {C, 3, 0}, {I, 4, 0}});
    BOOL bOnly = FALSE, aOnly = FALSE, times = FALSE;
    // The three outputs report ids only in b (4), ids only in a (2), and a shared id whose times
    // differ (1).
    ASSERT_EQ(CompareWrappingSets(a.p, b.p, &bOnly, &aOnly, &times), S_OK);
    EXPECT_TRUE(bOnly);
    EXPECT_TRUE(aOnly);
    EXPECT_TRUE(times);
    ASSERT_EQ(CompareWrappingSets(a.p, a.p, &bOnly, &aOnly, &times), S_OK);
    EXPECT_FALSE(bOnly || aOnly || times);
    iCtlWrapping** missing = nullptr;
    uint32_t count = 0;
    // Lists what a has and b lacks: id 2 only. The caller releases each element and frees the
    // array with free.
    ASSERT_EQ(ListWrappingsMissing(a.p, b.p, &missing, &count), S_OK);
    ASSERT_EQ(count, 1u);
    GUID id;
    ASSERT_EQ(missing[0]->GetId(&id), S_OK);
    EXPECT_TRUE(SameId(id, IdOf(2)));
    missing[0]->Release();
    free(missing);
    ASSERT_EQ(ListWrappingsMissing(a.p, a.p, &missing, &count), S_OK);
    // When nothing is missing, the array is nullptr and the count is 0.
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(AccessChecks, AppendWideString) {
    // A null base allocates a fresh string. An empty or null suffix leaves the text as it is.
    WCHAR* text = AppendWideString(nullptr, L"ab");
    ASSERT_NE(text, nullptr);
    text = AppendWideString(text, L"cd");
    text = AppendWideString(text, L"");
    text = AppendWideString(text, nullptr);
    EXPECT_EQ(vyntest::Narrow(text), "abcd");
    free(text);
    // With nothing to append to and nothing appended, the result is nullptr rather than an empty
    // string.
    EXPECT_EQ(AppendWideString(nullptr, nullptr), nullptr);
}

// The description texts against a catalogue built by gencat whose texts name
// their role.
class Texts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vyntest::HaveProgram("gencat"))
            GTEST_SKIP() << "gencat is not installed (scripts/install-deps installs libc-bin)";
        // Every text names its own role, so the expected outputs show which message in set 10 each
        // part came from.
        const std::string msg = dir_.write("access.msg", "$set 10\n"
                                                         "1 password\n"
                                                         "2 certificate\n"
                                                         "3 indirect\n"
                                                         "4 other\n"
                                                         "5 Label %ls\n"
                                                         "6 Id %ls\n"
                                                         "7 Flags: %ls\n"
                                                         "8 admin\n"
                                                         "9 recovery\n"
                                                         "10 rescue\n"
                                                         "11 rescue-only\n"
                                                         "12 listed\n"
                                                         "13 mandatory\n"
                                                         "14 none\n"
                                                         "15 File %ls\n"
                                                         "19 One added:\n"
                                                         "20 Several added:\n"
                                                         "21 One removed:\n"
                                                         "22 Several removed:\n"
                                                         "23 - %ls\n"
                                                         "24 %ls is now administrator\n"
                                                         "25 %ls is no longer administrator\n"
                                                         "26 %ls is now recovery\n"
                                                         "27 %ls is no longer recovery\n");
        const std::string mdb = dir_.file("access.mdb");
        ASSERT_EQ(vyntest::RunProgram({"gencat", mdb, msg}).exitCode, 0);
        // The catalogue stays open for the test body and is closed in TearDown.
        ASSERT_EQ(CatalogOpenSimple(vyntest::Wide(dir_.path()).c_str(), vyntest::Wide(mdb).c_str(),
                                    nullptr),
                  S_OK);
    }
    void TearDown() override { CatalogClose(); }
    vyntest::TempDir dir_;
};

TEST_F(Texts, FormatAccessInfoText) {
    struct Case {
        const char* what;
        uint32_t kind;
        uint64_t flags;
        BOOL oneLine;
        const char* expected;
    } cases[] = {
        {"rescue access: bit 1 before bit 4", kAccessKindPassword, 0x12, TRUE,
         "Label sos, password, Id {00000007-0000-0000-0000-00000000005A}, Flags: admin rescue"},
        {"bit 3 alone counts as none", kAccessKindCertificate, 0x08, TRUE,
         "Label sos, certificate, Id {00000007-0000-0000-0000-00000000005A}, Flags: none"},
        {"every listed bit in order", 9, 0x7F, FALSE,
         "Label sos\n      other\n      Id {00000007-0000-0000-0000-00000000005A}\n"
         "      Flags: mandatory recovery admin rescue listed rescue-only"},
        {"indirect with its file", kAccessKindIndirect, 0, TRUE,
         "Label sos, indirect, Id {00000007-0000-0000-0000-00000000005A}, Flags: none, File "
         "x.kaf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VQCA_AccessInfo info{};
        info.kind = c.kind;
        info.name = CountedStringDup(L"sos");
        const GUID id = IdOf(7);
        // The 16 raw bytes of IdOf(7) are printed in braces as a GUID.
        memcpy(info.accessId, &id, 16);
        info.wrappingValue = c.flags;
        info.thirdText = CountedStringDup(L"x.kaf");
        // No time text appears in any expected output when both times are kNoAccessTime.
        info.lastValues[0] = info.lastValues[1] = kNoAccessTime;
        WCHAR* text = nullptr;
        ASSERT_EQ(FormatAccessInfoText(&info, &text, c.oneLine), S_OK);
        EXPECT_EQ(vyntest::Narrow(text), c.expected);
        free(text);
        ClearAccessInfo(&info);
    }
}

TEST_F(Texts, DescribeAccessChanges) {
    Ref<iCtlWrappings> before, after;
    before.p = Collection({{P, 1, 0, 5, L"keep"}, {P, 2, 0, 5, L"gone"}, {P, 3, 2, 5, L"demoted"}});
    after.p = Collection({{P, 1, 3, 5, L"keep"},
                          {P, 3, 0, 5, L"demoted"},
                          {P, 4, 0, 5, L"new1"},
                          {P, 5, 0, 5, L"new2"}});
    WCHAR* text = nullptr;
    ASSERT_EQ(DescribeAccessChanges(before.p, after.p, &text), S_OK);
    // Two additions use the several-added heading and one removal uses the one-removed form. After
    // that, each flag change is listed per access, admin before recovery: keep went from 0 to 3,
    // and demoted from 2 to 0.
    EXPECT_EQ(vyntest::Narrow(text), "Several added:\n- new1\n- new2\n"
                                     "One removed:\n- gone\n"
                                     "keep is now administrator\n"
                                     "keep is now recovery\n"
                                     "demoted is no longer administrator\n");
    free(text);
    ASSERT_EQ(DescribeAccessChanges(before.p, before.p, &text), S_OK);
    ASSERT_NE(text, nullptr);
    // Identical collections give an allocated empty string, not nullptr.
    EXPECT_EQ(text[0], 0);
    free(text);
}

} // namespace
