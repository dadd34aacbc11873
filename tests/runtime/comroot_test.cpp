// Object model: the lookup rules of the object root, object identity through
// every interface, reference counts and destruction, the creator; the GUID
// enumerator; and the interface identifier table against Python's uuid module
// and its own data file.
#include "runtime/comroot.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/checks.h"
#include "runtime/status.h"
#include "tests/support/checkcounter.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

// --- Fixture classes ------------------------------------------------------

struct iTestAlpha : public virtual IUnknown {
    virtual int Alpha() = 0;
};
struct iTestBeta : public virtual IUnknown {
    virtual int Beta() = 0;
};

int g_alive = 0;       // objects of the fixture classes not yet destroyed
int g_constructed = 0; // objects of the fixture classes ever constructed

// Answers iTestAlpha under the identifier of the RSA wrapping interface and
// iTestBeta under that of the key interface.
class CTestObject : public virtual CVQInternalComRootTpl<CTestObject>,
                    public virtual iTestAlpha,
                    public virtual iTestBeta {
public:
    CTestObject() {
        ++g_alive;
        ++g_constructed;
    }
    ~CTestObject() override { --g_alive; }

    VQ_COM_ROOT_IUNKNOWN(CTestObject)
    VQ_INTERFACE_MAP_BEGIN(iTestAlpha)
    VQ_INTERFACE_ENTRY_IID(IID_iCtlWrappingRSA, iTestAlpha)
    VQ_INTERFACE_ENTRY_IID(IID_iEncryptionKey, iTestBeta)
    VQ_INTERFACE_MAP_END()

    int Alpha() override { return 1; }
    int Beta() override { return 2; }
    uint32_t Count() const { return m_refCount.load(); }
};

// Answers iTestBeta under the same identifier the class above uses for
// iTestAlpha, as the crypto service does.
class CTestService : public virtual CVQInternalComRootTpl<CTestService>, public virtual iTestBeta {
public:
    VQ_COM_ROOT_IUNKNOWN(CTestService)
    VQ_INTERFACE_MAP_BEGIN(iTestBeta)
    VQ_INTERFACE_ENTRY_IID(IID_IVQCA5, iTestBeta)
    VQ_INTERFACE_MAP_END()

    int Beta() override { return 3; }
};

// Two interfaces that derive from IUnknown directly: the object has two
// IUnknown parts and answers IUnknown with the second one's.
struct iDirectFirst : public IUnknown {
    virtual int First() = 0;
};
struct iDirectSecond : public IUnknown {
    virtual int Second() = 0;
};

class CTwoParts : public CVQInternalComRootTpl<CTwoParts>,
                  public iDirectFirst,
                  public iDirectSecond {
public:
    CTwoParts() { ++g_alive; }
    ~CTwoParts() override { --g_alive; }

    VQ_COM_ROOT_IUNKNOWN(CTwoParts)
    VQ_INTERFACE_MAP_BEGIN(iDirectSecond)
    VQ_INTERFACE_ENTRY_IID(IID_iVQTrustResult, iDirectFirst)
    VQ_INTERFACE_ENTRY_IID(IID_iVQTrustResultInternal, iDirectSecond)
    VQ_INTERFACE_MAP_END()

    int First() override { return 1; }
    int Second() override { return 2; }
    uint32_t Count() const { return m_refCount.load(); }
};

class ComRoot : public ::testing::Test {
protected:
    void SetUp() override { g_alive = g_constructed = 0; }
    void TearDown() override { EXPECT_EQ(g_alive, 0) << "an object outlived its references"; }
};

// The all-zero identifier makes the creator hand out the object itself.
CTestObject* NewTestObject() {
    void* out = nullptr;
    EXPECT_EQ(CVQInternalComRootTpl<CTestObject>::CreateInstance(GUID{}, &out), S_OK);
    return static_cast<CTestObject*>(out);
}

// --- Object root ----------------------------------------------------------

TEST_F(ComRoot, LookupAnswersExactlyTheMapAndCountsOnlySuccesses) {
    CTestObject* object = NewTestObject();
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->Count(), 1u);

    // One byte set anywhere in an otherwise zero identifier names no interface.
    std::vector<GUID> oneByte;
    for (int i = 0; i < 16; ++i) {
        GUID g{};
        reinterpret_cast<uint8_t*>(&g)[i] = 1;
        oneByte.push_back(g);
    }
    // The published IUnknown but for the last byte, and the published IEnumGUID.
    GUID nearUnknown = IID_IUnknown;
    nearUnknown.Data4[7] = 0x47;
    const GUID publishedEnumGuid = {0x0002E000, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

    struct Case {
        GUID iid;
        HRESULT hr;
        void* pointer;
    };
    std::vector<Case> cases = {
        {GUID{}, S_OK, object},
        {IID_IUnknown, S_OK, static_cast<IUnknown*>(static_cast<iTestAlpha*>(object))},
        {IID_iCtlWrappingRSA, S_OK, static_cast<iTestAlpha*>(object)},
        {IID_IVQCA5, S_OK, static_cast<iTestAlpha*>(object)}, // the same 16 bytes
        {IID_iEncryptionKey, S_OK, static_cast<iTestBeta*>(object)},
        {IID_iCtlWrapping, E_NOINTERFACE, nullptr},
        {IID_IEnumGUID, E_NOINTERFACE, nullptr},
        {nearUnknown, E_NOINTERFACE, nullptr},
        {publishedEnumGuid, E_NOINTERFACE, nullptr},
    };
    for (const GUID& g : oneByte)
        cases.push_back({g, E_NOINTERFACE, nullptr});

    for (const Case& c : cases) {
        SCOPED_TRACE(FormatGuidStatic(&c.iid));
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(object->QueryInterface(c.iid, &out), c.hr);
        EXPECT_EQ(out, c.pointer);
        EXPECT_EQ(object->Count(), SUCCEEDED(c.hr) ? 2u : 1u);
        if (SUCCEEDED(c.hr))
            object->Release();

        // The lookup alone hands out the same pointer without a reference.
        out = reinterpret_cast<void*>(1);
        EXPECT_EQ(object->InternalQueryInterface(c.iid, &out), c.hr);
        EXPECT_EQ(out, c.pointer);
        EXPECT_EQ(object->Count(), 1u);

        // A null out is refused whatever the identifier, through any interface.
        EXPECT_EQ(object->QueryInterface(c.iid, nullptr), E_INVALIDARG);
        EXPECT_EQ(static_cast<iTestBeta*>(object)->QueryInterface(c.iid, nullptr), E_INVALIDARG);
        EXPECT_EQ(object->InternalQueryInterface(c.iid, nullptr), E_INVALIDARG);
        EXPECT_EQ(object->Count(), 1u);
    }
    EXPECT_EQ(object->Release(), 0u);
}

TEST_F(ComRoot, EveryInterfaceReachesTheOneObjectAndCount) {
    CTestObject* object = NewTestObject();
    ASSERT_NE(object, nullptr);
    iTestAlpha* alpha = object;
    iTestBeta* beta = object;

    void* viaAlpha = nullptr;
    void* viaBeta = nullptr;
    ASSERT_EQ(alpha->QueryInterface(IID_IUnknown, &viaAlpha), S_OK);
    ASSERT_EQ(beta->QueryInterface(IID_IUnknown, &viaBeta), S_OK);
    EXPECT_EQ(viaAlpha, viaBeta);
    EXPECT_EQ(object->Count(), 3u);

    void* back = nullptr;
    ASSERT_EQ(static_cast<IUnknown*>(viaBeta)->QueryInterface(IID_iEncryptionKey, &back), S_OK);
    EXPECT_EQ(static_cast<iTestBeta*>(back)->Beta(), 2);
    EXPECT_EQ(object->Count(), 4u);

    // The counts returned through each interface are those of the one object.
    EXPECT_EQ(beta->AddRef(), 5u);
    EXPECT_EQ(alpha->AddRef(), 6u);
    EXPECT_EQ(alpha->Release(), 5u);
    EXPECT_EQ(static_cast<iTestBeta*>(back)->Release(), 4u);
    EXPECT_EQ(static_cast<IUnknown*>(viaAlpha)->Release(), 3u);
    EXPECT_EQ(beta->Release(), 2u);
    EXPECT_EQ(g_alive, 1);
    EXPECT_EQ(static_cast<IUnknown*>(viaBeta)->Release(), 1u);
    EXPECT_EQ(g_alive, 1);
    EXPECT_EQ(alpha->Release(), 0u);
    EXPECT_EQ(g_alive, 0);
}

TEST_F(ComRoot, OneIdentifierNamesWhatEachClassMakesOfIt) {
    void* wrapping = nullptr;
    void* service = nullptr;
    ASSERT_EQ(CVQInternalComRootTpl<CTestObject>::CreateInstance(IID_iCtlWrappingRSA, &wrapping),
              S_OK);
    ASSERT_EQ(CVQInternalComRootTpl<CTestService>::CreateInstance(IID_iCtlWrappingRSA, &service),
              S_OK);
    EXPECT_EQ(static_cast<iTestAlpha*>(wrapping)->Alpha(), 1);
    EXPECT_EQ(static_cast<iTestBeta*>(service)->Beta(), 3);
    EXPECT_EQ(static_cast<iTestAlpha*>(wrapping)->Release(), 0u);
    EXPECT_EQ(static_cast<iTestBeta*>(service)->Release(), 0u);
}

TEST_F(ComRoot, CreatorHandsOutTheOnlyReferenceOrNothing) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CVQInternalComRootTpl<CTestObject>::CreateInstance(IID_IEnumGUID, &out),
              E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g_constructed, 1);
    EXPECT_EQ(g_alive, 0);

    EXPECT_EQ(CVQInternalComRootTpl<CTestObject>::CreateInstance(IID_IUnknown, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(g_constructed, 1) << "a null out must be refused before anything is made";

    ASSERT_EQ(CVQInternalComRootTpl<CTestObject>::CreateInstance(IID_iEncryptionKey, &out), S_OK);
    iTestBeta* beta = static_cast<iTestBeta*>(out);
    EXPECT_EQ(beta->Beta(), 2);
    for (uint32_t i = 2; i <= 5; ++i)
        EXPECT_EQ(beta->AddRef(), i);
    EXPECT_EQ(beta->AddRef(), 6u);
    EXPECT_EQ(beta->Release(), 5u);
    for (uint32_t i = 4; i >= 1; --i)
        EXPECT_EQ(beta->Release(), i);
    EXPECT_EQ(g_alive, 1);
    EXPECT_EQ(beta->Release(), 0u);
    EXPECT_EQ(g_alive, 0);
}

TEST_F(ComRoot, SeveralIUnknownPartsAnswerWithTheChosenOne) {
    void* out = nullptr;
    ASSERT_EQ(CVQInternalComRootTpl<CTwoParts>::CreateInstance(IID_iVQTrustResult, &out), S_OK);
    iDirectFirst* first = static_cast<iDirectFirst*>(out);
    ASSERT_EQ(first->QueryInterface(IID_iVQTrustResultInternal, &out), S_OK);
    iDirectSecond* second = static_cast<iDirectSecond*>(out);
    ASSERT_NE(static_cast<void*>(static_cast<IUnknown*>(first)),
              static_cast<void*>(static_cast<IUnknown*>(second)));

    void* unknownA = nullptr;
    void* unknownB = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_IUnknown, &unknownA), S_OK);
    ASSERT_EQ(second->QueryInterface(IID_IUnknown, &unknownB), S_OK);
    EXPECT_EQ(unknownA, unknownB);
    EXPECT_EQ(unknownA, static_cast<void*>(static_cast<IUnknown*>(second)));

    void* self = nullptr;
    ASSERT_EQ(first->QueryInterface(GUID{}, &self), S_OK);
    CTwoParts* object = static_cast<CTwoParts*>(self);
    EXPECT_EQ(object->Count(), 5u);
    EXPECT_EQ(first->Release(), 4u);
    EXPECT_EQ(second->Release(), 3u);
    EXPECT_EQ(static_cast<IUnknown*>(unknownA)->Release(), 2u);
    EXPECT_EQ(static_cast<IUnknown*>(unknownB)->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);
}

// --- GUID enumerator ------------------------------------------------------

GUID Guid(uint32_t n) {
    return GUID{n, 0x8804, 0x4CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};
}

const GUID kFilled = {0xAAAAAAAA, 0xAAAA, 0xAAAA, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};

// Holds one enumerator reference.
struct EnumRef {
    IEnumGUID* p = nullptr;
    ~EnumRef() {
        if (p)
            p->Release();
    }
    IEnumGUID* operator->() const { return p; }
};

// Next(wanted) over the enumerator: the status, the count fetched and the
// output elements.
struct NextResult {
    HRESULT hr;
    uint32_t fetched;
    std::vector<GUID> out;
};
NextResult CallNext(IEnumGUID* e, uint32_t wanted) {
    NextResult r{0, 0xDEADu, std::vector<GUID>(wanted + 1, kFilled)};
    r.hr = e->Next(wanted, r.out.data(), &r.fetched);
    EXPECT_TRUE(r.out.back() == kFilled) << "Next wrote past the wanted elements";
    r.out.pop_back();
    return r;
}

TEST(GuidEnumerator, NextHandsOutInOrderAndZeroesWhatIsLeft) {
    const GUID three[] = {Guid(1), Guid(2), Guid(3)};
    struct Step {
        uint32_t wanted;
        HRESULT hr;
        std::vector<uint32_t> data1; // expected Data1 of each output; 0 for all-zero
    };
    struct Case {
        const char* name;
        uint32_t count;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"empty", 0, {{1, S_FALSE, {0}}, {0, S_OK, {}}}},
        {"past the end", 3, {{5, S_FALSE, {1, 2, 3, 0, 0}}, {1, S_FALSE, {0}}}},
        {"in steps", 3, {{0, S_OK, {}}, {2, S_OK, {1, 2}}, {1, S_OK, {3}}, {1, S_FALSE, {0}}}},
        {"exactly all", 3, {{3, S_OK, {1, 2, 3}}, {0, S_OK, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnumRef e;
        ASSERT_EQ(CreateGuidEnumerator(c.count ? three : nullptr, c.count, &e.p), S_OK);
        for (const Step& s : c.steps) {
            NextResult r = CallNext(e.p, s.wanted);
            EXPECT_EQ(r.hr, s.hr);
            uint32_t copied = 0;
            for (size_t k = 0; k < s.data1.size(); ++k) {
                GUID expected = s.data1[k] ? Guid(s.data1[k]) : GUID{};
                EXPECT_TRUE(r.out[k] == expected) << "element " << k;
                copied += s.data1[k] ? 1 : 0;
            }
            EXPECT_EQ(r.fetched, copied);
        }
    }
}

TEST(GuidEnumerator, NextWithoutArrayOrFetched) {
    const GUID three[] = {Guid(1), Guid(2), Guid(3)};
    EnumRef e;
    ASSERT_EQ(CreateGuidEnumerator(three, 3, &e.p), S_OK);
    uint32_t fetched = 77;
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_INVALIDARG);
    EXPECT_EQ(fetched, 77u);
    GUID one;
    EXPECT_EQ(e->Next(1, &one, nullptr), S_OK); // the position did not move
    EXPECT_TRUE(one == Guid(1));
}

TEST(GuidEnumerator, SkipResetAndTheEnd) {
    const GUID three[] = {Guid(1), Guid(2), Guid(3)};
    EnumRef e;
    ASSERT_EQ(CreateGuidEnumerator(three, 3, &e.p), S_OK);
    EXPECT_EQ(e->Skip(2), S_OK);
    EXPECT_EQ(e->Skip(2), S_FALSE);
    EXPECT_EQ(CallNext(e.p, 1).fetched, 0u); // at the end
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_TRUE(CallNext(e.p, 1).out[0] == Guid(1));

    EXPECT_EQ(e->Skip(0), S_OK);
    EXPECT_TRUE(CallNext(e.p, 1).out[0] == Guid(2));
    // An end position beyond 32 bits moves nothing.
    EXPECT_EQ(e->Skip(UINT32_MAX), S_FALSE);
    EXPECT_TRUE(CallNext(e.p, 1).out[0] == Guid(3));
    // One that fits moves to the end.
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(UINT32_MAX), S_FALSE);
    EXPECT_EQ(CallNext(e.p, 1).hr, S_FALSE);
}

TEST(GuidEnumerator, CopiesArePrivateAndClonesStartAtTheFirst) {
    GUID guids[] = {Guid(1), Guid(2), Guid(3)};
    EnumRef e;
    ASSERT_EQ(CreateGuidEnumerator(guids, 3, &e.p), S_OK);
    guids[0] = guids[1] = guids[2] = kFilled;

    EXPECT_EQ(CallNext(e.p, 2).hr, S_OK);
    EnumRef clone;
    ASSERT_EQ(e->Clone(&clone.p), S_OK);
    ASSERT_NE(clone.p, e.p);
    e.p->Release(); // the clone must not lean on the original's copy
    e.p = nullptr;
    NextResult r = CallNext(clone.p, 4);
    EXPECT_EQ(r.hr, S_FALSE);
    EXPECT_EQ(r.fetched, 3u);
    EXPECT_TRUE(r.out[0] == Guid(1) && r.out[1] == Guid(2) && r.out[2] == Guid(3));

    EXPECT_EQ(clone->Clone(nullptr), E_INVALIDARG);
    EnumRef empty, emptyClone;
    ASSERT_EQ(CreateGuidEnumerator(nullptr, 0, &empty.p), S_OK);
    ASSERT_EQ(empty->Clone(&emptyClone.p), S_OK);
    EXPECT_EQ(CallNext(emptyClone.p, 1).hr, S_FALSE);
}

TEST(GuidEnumerator, AnswersItsOwnIdentifierOnly) {
    const GUID one[] = {Guid(9)};
    EnumRef e;
    ASSERT_EQ(CreateGuidEnumerator(one, 1, &e.p), S_OK);
    void* unknown = nullptr;
    void* again = nullptr;
    ASSERT_EQ(e->QueryInterface(IID_IUnknown, &unknown), S_OK);
    ASSERT_EQ(static_cast<IUnknown*>(unknown)->QueryInterface(IID_IEnumGUID, &again), S_OK);
    EXPECT_EQ(again, static_cast<void*>(e.p));
    EXPECT_EQ(static_cast<IEnumGUID*>(again)->Release(), 2u);
    EXPECT_EQ(static_cast<IUnknown*>(unknown)->Release(), 1u);

    void* self = nullptr;
    ASSERT_EQ(e->QueryInterface(GUID{}, &self), S_OK);
    EXPECT_NE(self, nullptr);
    EXPECT_EQ(e->Release(), 1u);

    const GUID publishedEnumGuid = {0x0002E000, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(e->QueryInterface(publishedEnumGuid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(e->QueryInterface(IID_iVQMessageLoop, &out), E_NOINTERFACE);
}

TEST(GuidEnumerator, MisuseIsRefusedAndReported) {
    const GUID one[] = {Guid(1)};
    // With the checks off: plain refusals.
    EXPECT_EQ(CreateGuidEnumerator(one, 1, nullptr), E_INVALIDARG);
    IEnumGUID* e = reinterpret_cast<IEnumGUID*>(1);
    EXPECT_EQ(CreateGuidEnumerator(nullptr, 2, &e), E_INVALIDARG);
    EXPECT_EQ(e, nullptr);

    {
        vyntest::CheckCounter checks;
        EXPECT_EQ(CreateGuidEnumerator(one, 1, nullptr), E_INVALIDARG);
        EXPECT_EQ(checks.count(), 1);
        EXPECT_EQ(CreateGuidEnumerator(nullptr, 2, &e), E_INVALIDARG);
        EXPECT_EQ(checks.count(), 2);
        EXPECT_EQ(CreateGuidEnumerator(nullptr, 0, &e), S_OK);
        EXPECT_EQ(checks.count(), 2);
        e->Release();
    }
    RuntimeCheckResetForTesting();
}

// --- Interface identifier table -------------------------------------------

using vyntest::SourceDir;

bool HavePython() {
    return access(vyntest::kPython, X_OK) == 0;
}

// The compiled constants, byte for byte, against the text of every line of the
// data file as Python's uuid module reads it; also the canonical text form and
// the runtime's own formatter.
TEST(InterfaceIds, MatchTheirTextByPythonUuid) {
    if (!HavePython())
        GTEST_SKIP() << vyntest::kPython << " is missing";
    std::ostringstream compiled;
    size_t count = 0;
    auto add = [&](const char* name, const IID& iid) {
        char line[160];
        snprintf(line, sizeof line, "%s %08x %04x %04x ", name, iid.Data1, iid.Data2, iid.Data3);
        compiled << line;
        for (uint8_t b : iid.Data4) {
            snprintf(line, sizeof line, "%02x", b);
            compiled << line;
        }
        compiled << ' ' << FormatGuidStatic(&iid) << '\n';
        ++count;
    };
#define ADD_ID(name) add(#name, IID_##name);
    VYN_INTERFACE_IDS(ADD_ID)
#undef ADD_ID
    EXPECT_EQ(count, 111u);

    vyntest::TempDir dir;
    const std::string compiledPath = dir.write("compiled.txt", compiled.str());
    const char* script = R"(
import sys, uuid
data, compiled = sys.argv[1], sys.argv[2]
want = {}
for line in open(data, encoding='utf-8'):
    line = line.split('#', 1)[0].split()
    if line:
        want[line[0]] = line[1]
got = {}
for line in open(compiled):
    name, d1, d2, d3, d4, text = line.split()
    got[name] = (int(d1, 16), int(d2, 16), int(d3, 16), bytes.fromhex(d4), text)
problems = []
if set(want) != set(got):
    problems.append('names differ: %s' % sorted(set(want) ^ set(got)))
for name in sorted(set(want) & set(got)):
    text = want[name]
    u = uuid.UUID(text)
    if '{%s}' % str(u).upper() != text:
        problems.append('%s: %s is not in canonical upper-case form' % (name, text))
    d1, d2, d3, d4, formatted = got[name]
    if (u.time_low, u.time_mid, u.time_hi_version, u.bytes[8:]) != (d1, d2, d3, d4):
        problems.append('%s: compiled value differs from %s' % (name, text))
    if formatted != text:
        problems.append('%s: formatted as %s' % (name, formatted))
print('\n'.join(problems) if problems else 'OK %d' % len(want))
)";
    auto result = vyntest::RunProgram(
        {vyntest::kPython, "-c", script, SourceDir() + "/tools/interfaces.txt", compiledPath});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "OK " + std::to_string(count) + "\n");
}

TEST(InterfaceIds, HeaderIsCurrentWithItsDataFile) {
    if (!HavePython())
        GTEST_SKIP() << vyntest::kPython << " is missing";
    auto result = vyntest::RunProgram(
        {vyntest::kPython, SourceDir() + "/tools/gen_interfaces.py", "--check"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(InterfaceIds, GeneratorRefusesInconsistentData) {
    if (!HavePython())
        GTEST_SKIP() << vyntest::kPython << " is missing";
    const char* good = "iA {00000001-8804-4CA8-8868-36F59DEFD14D} CA:1\n";
    const std::map<std::string, std::string> bad = {
        {"one class, one identifier, two interfaces",
         "iB {00000001-8804-4CA8-8868-36F59DEFD14D} CB:2 CA:1\n"},
        {"lower-case digits", "iB {0000000a-8804-4CA8-8868-36F59DEFD14D} CB:2\n"},
        {"outside the families", "iB {00000002-8804-4CA8-8868-36F59DEFD14E} CB:2\n"},
        {"name twice", "iA {00000002-8804-4CA8-8868-36F59DEFD14D} CB:2\n"},
        {"unknown subsystem", "iB {00000002-8804-4CA8-8868-36F59DEFD14D} CB:19\n"},
    };
    vyntest::TempDir dir;
    const std::string header = dir.file("out.h");
    const std::string tool = SourceDir() + "/tools/gen_interfaces.py";
    auto ok = vyntest::RunProgram({vyntest::kPython, tool, dir.write("good.txt", good), header});
    ASSERT_EQ(ok.exitCode, 0);
    ASSERT_EQ(access(header.c_str(), F_OK), 0);
    // A shared identifier between classes is allowed.
    ok = vyntest::RunProgram(
        {vyntest::kPython, tool,
         dir.write("shared.txt",
                   std::string(good) + "iB {00000001-8804-4CA8-8868-36F59DEFD14D} CB:2\n"),
         header});
    EXPECT_EQ(ok.exitCode, 0);
    for (const auto& [what, line] : bad) {
        SCOPED_TRACE(what);
        auto r = vyntest::RunProgram(
            {vyntest::kPython, tool, dir.write("bad.txt", std::string(good) + line), header});
        EXPECT_NE(r.exitCode, 0);
    }
}

} // namespace
