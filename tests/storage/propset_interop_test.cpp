// Property sets and compound files against readers we did not write: a
// container made through CreateCompoundFile with storages, streams and property
// sets is listed by Python's olefile and by "gsf list", and olefile's
// getproperties returns our VT_BLOB and VT_UI4 values; "gsf listprops" and
// "gsf props" read our names, codepage and VT_UI4 values; and property-set
// streams written by libgsf open here.
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/cfapi.h"
#include "storage/compoundfile.h"
#include "storage/propset.h"
#include "tests/storage/cftest_util.h"
#include "tests/storage/checked_dir.h"
#include "tests/storage/stgtest_util.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using cftest::Pattern;
using cftest::Wide;
using namespace stgtest;

namespace {
using vyntest::Hex;

// Format IDs of the root's nonsimple set and the folder's simple set; Printed derives from each
// the element name the readers list.
const FMTID kRootSet = Guid(0x00000301, 0x8804, 0x4CA8, 0x886836F59DEFD14Dull);
const FMTID kFolderSet = Guid(0x00000302, 0x8804, 0x4CA8, 0x886836F59DEFD14Dull);
// Format ID paired with the element name \x05SummaryInformation, both when writing the summary
// here and when reading the one libgsf wrote.
const FMTID kSummary = Guid(0xF29F85E0, 0x4FF9, 0x1068, 0xAB9108002B27B3D9ull);

// Splits program output on newlines; a final newline adds no empty last element, so the script's
// trailing newline leaves no stray line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Splits one line on tabs, dropping a trailing empty field: "S\tname\t" for an empty stream gives
// two fields, which is why the S case accepts a missing third field.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
        fields.push_back(field);
    return fields;
}

// The element name of a set as the readers print it, U+0005 shown as '#'.
std::string Printed(const FMTID& fmtid) {
    // Holds the set's name and terminator; the first character, U+0005, is skipped and replaced by
    // '#', which matches the scripts' own rewriting of \x05.
    WCHAR name[CF_PROPSET_NAME_LENGTH + 1];
    CFPropSetNameFromFmtid(&fmtid, name);
    return "#" + cftest::Narrow(name + 1);
}

// The spec keeps the pointer and not a copy, so name must outlive the spec; the callers pass
// string literals.
PROPSPEC ByName(const WCHAR* name) {
    PROPSPEC s;
    s.ulKind = PRSPEC_LPWSTR;
    s.lpwstr = name;
    return s;
}

PROPSPEC ById(PROPID id) {
    PROPSPEC s;
    s.ulKind = PRSPEC_PROPID;
    s.propid = id;
    return s;
}

// Points the blob at the string's bytes without copying them, so bytes must stay alive and
// unchanged until the WriteMultiple call that uses the value returns.
PROPVARIANT BlobValue(const std::string& bytes) {
    PROPVARIANT v;
    memset(&v, 0, sizeof v);
    v.vt = VT_BLOB;
    v.blob.cbSize = static_cast<DWORD>(bytes.size());
    v.blob.pBlobData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return v;
}

PROPVARIANT Ui4Value(uint32_t value) {
    PROPVARIANT v;
    memset(&v, 0, sizeof v);
    v.vt = VT_UI4;
    v.ulVal = value;
    return v;
}

// What a container holds, as the readers should list it.
struct Expected {
    // Stream paths as the readers join them, with '/' between levels and '#' for U+0005, mapped to
    // raw bytes that are hex-encoded before comparison.
    std::map<std::string, std::string> streams; // path -> bytes
    // Storage paths, including the storage that holds the nonsimple set.
    std::set<std::string> storages;
    // "stream path" -> property ID -> "B<hex>" or "I<decimal>"
    std::map<std::string, std::map<uint32_t, std::string>> properties;
};

// An ASSERT failure here returns only from this helper and leaves a fatal failure that the test
// must check itself.
void PutStream(IStorage* storage, const WCHAR* name, const std::string& data) {
    ComRef<IStream> s;
    ASSERT_EQ(storage->CreateStream(name, 0, 0, 0, s.put()), S_OK);
    ASSERT_EQ(WriteAll(s.p, data), S_OK);
}

// Builds three levels of storages and streams and records each item in x as it is written, so the
// expectation and the file describe the same contents.
void MakeContainer(const std::string& path, Expected* x) {
    ComRef<IStorage> root;
    ASSERT_EQ(CreateCompoundFile(Wide(path).c_str(), 0x0E, IID_IStorage, root.put()), S_OK);
    x->streams["readme"] = Pattern(5000, 1);
    PutStream(root.p, L"readme", x->streams["readme"]);
    ComRef<IStorage> folder, deeper;
    ASSERT_EQ(root->CreateStorage(L"folder", 0, 0, 0, folder.put()), S_OK);
    x->storages.insert("folder");
    x->streams["folder/inner"] = Pattern(100, 2);
    PutStream(folder.p, L"inner", x->streams["folder/inner"]);
    ASSERT_EQ(folder->CreateStorage(L"deeper", 0, 0, 0, deeper.put()), S_OK);
    x->storages.insert("folder/deeper");
    x->streams["folder/deeper/leaf"] = Pattern(9000, 3);
    PutStream(deeper.p, L"leaf", x->streams["folder/deeper/leaf"]);

    // The root's set keeps the container's blobs, as the container engine does.
    const std::string ctl = Pattern(300, 4), catalog = Pattern(10000, 5), seals = Pattern(64, 6);
    {
        ComRef<IPropertySetStorage> sets;
        ASSERT_EQ(Query(root.p, IID_IPropertySetStorage, &sets), S_OK);
        ComRef<IPropertyStorage> ps;
        // A nonsimple set is kept as a storage with a CONTENTS stream, which is why the set's name
        // goes into storages and its properties are read from rootSet/CONTENTS.
        ASSERT_EQ(sets->Create(kRootSet, nullptr, PROPSETFLAG_NONSIMPLE, STGM_READWRITE, ps.put()),
                  S_OK);
        const PROPSPEC specs[] = {ByName(L"_ctlfile"), ByName(L"_catalog"), ByName(L"_seals"),
                                  ById(30)};
        const PROPVARIANT values[] = {BlobValue(ctl), BlobValue(catalog), BlobValue(seals),
                                      Ui4Value(0xDEADBEEF)};
        // The last argument is the first ID given to new names, so _ctlfile, _catalog and _seals
        // get 4, 5 and 6 in that order, while the explicit ID keeps 30.
        ASSERT_EQ(ps->WriteMultiple(4, specs, values, 4), S_OK);
    }
    const std::string rootSet = Printed(kRootSet);
    x->storages.insert(rootSet);
    // The test never writes IDs 1 and 0x80000000, so the engine must add them; ID 1 holds 1200,
    // the codepage gsf reports in another test. 0xDEADBEEF appears in decimal, 3735928559, because
    // the script prints ints that way.
    x->properties[rootSet + "/CONTENTS"] = {
        {1, "I1200"},          {4, "B" + Hex(ctl)}, {5, "B" + Hex(catalog)},
        {6, "B" + Hex(seals)}, {30, "I3735928559"}, {0x80000000u, "I1033"}};

    // A simple set in a sub-storage.
    const std::string blob = "a blob of 21 bytes...";
    {
        ComRef<IPropertySetStorage> sets;
        ASSERT_EQ(Query(folder.p, IID_IPropertySetStorage, &sets), S_OK);
        ComRef<IPropertyStorage> ps;
        // PROPSETFLAG_DEFAULT makes a simple set, stored as a single stream directly inside
        // folder, so its path is folder/# followed by the name, with no CONTENTS.
        ASSERT_EQ(sets->Create(kFolderSet, nullptr, PROPSETFLAG_DEFAULT, STGM_READWRITE, ps.put()),
                  S_OK);
        const PROPSPEC specs[] = {ById(2), ByName(L"count")};
        const PROPVARIANT values[] = {BlobValue(blob), Ui4Value(7)};
        // Names start at 3 here, so count gets ID 3 beside the explicit ID 2.
        ASSERT_EQ(ps->WriteMultiple(2, specs, values, 3), S_OK);
    }
    x->properties["folder/" + Printed(kFolderSet)] = {{2, "B" + Hex(blob)}, {3, "I7"}};
}

// Prints any parsing issues first as ISSUE lines, then every storage (D) and stream (S, contents
// in hex) with U+0005 shown as '#'. For each set path given after the file it prints the
// properties: bytes as B<hex> and ints as I<decimal>, leaving out any other type.
const char* kOlefileScript = R"(
import sys, olefile
ole = olefile.OleFileIO(sys.argv[1])
lines = ["ISSUE\t%s" % message for kind, message in ole.parsing_issues]
for entry in ole.listdir(streams=True, storages=True):
    name = "/".join(entry).replace("\x05", "#")
    if ole.get_type(entry) == olefile.STGTY_STREAM:
        lines.append("S\t%s\t%s" % (name, ole.openstream(entry).read().hex()))
    else:
        lines.append("D\t%s" % name)
for spec in sys.argv[2:]:
    for pid, value in sorted(ole.getproperties(spec.replace("#", "\x05").split("/")).items()):
        if isinstance(value, bytes):
            lines.append("P\t%s\t%d\tB%s" % (spec, pid, value.hex()))
        elif isinstance(value, int):
            lines.append("P\t%s\t%d\tI%d" % (spec, pid, value))
sys.stdout.buffer.write(("\n".join(lines) + "\n").encode("utf-8"))
)";

TEST(PropSetInterop, OlefileListsTheContainerAndReadsItsProperties) {
    cftest::CheckedTempDir dir;
    const std::string path = dir.file("container.vyn");
    Expected x;
    MakeContainer(path, &x);
    // MakeContainer's ASSERTs only return from MakeContainer, so the test stops here instead of
    // running the reader on a half-made file.
    if (::testing::Test::HasFatalFailure())
        return;
    // Each property-stream path follows the file in its '#' form; the script turns '#' back into
    // U+0005 before asking olefile for the set.
    std::vector<std::string> argv = {vyntest::kPython, "-c", kOlefileScript, path};
    for (auto& [stream, properties] : x.properties)
        argv.push_back(stream);
    const vyntest::ProcessResult result = vyntest::RunProgram(argv);
    ASSERT_EQ(result.exitCode, 0) << "olefile could not read the container";

    std::set<std::string> storages;
    std::map<std::string, std::string> streams;
    std::map<std::string, std::map<uint32_t, std::string>> properties;
    for (const std::string& line : Lines(result.output)) {
        const std::vector<std::string> f = Fields(line);
        // Every line the script writes has a tag and a name, so a line with fewer fields means the
        // output is not the script's.
        ASSERT_GE(f.size(), 2u) << line;
        if (f[0] == "ISSUE")
            ADD_FAILURE() << "olefile reports: " << f[1];
        else if (f[0] == "D")
            storages.insert(f[1]);
        else if (f[0] == "S")
            streams[f[1]] = f.size() > 2 ? f[2] : "";
        else if (f[0] == "P")
            properties[f[1]][static_cast<uint32_t>(std::stoul(f[2]))] = f[3];
    }
    // Storages must match exactly, so a missing set storage or an extra storage fails the test.
    EXPECT_EQ(storages, x.storages);
    // Both sides are hex: the script hex-encodes each stream, and Hex does the same to the
    // expected bytes.
    for (auto& [name, data] : x.streams)
        EXPECT_TRUE(streams[name] == Hex(data)) << name;
    // The sets' own streams are there too, and nothing else.
    const std::string rootSet = Printed(kRootSet);
    EXPECT_EQ(streams.count(rootSet + "/CONTENTS"), 1u);
    EXPECT_EQ(streams.count("folder/" + Printed(kFolderSet)), 1u);
    // The count is two more than the expected streams, for the nonsimple set's CONTENTS and the
    // simple set's stream.
    EXPECT_EQ(streams.size(), x.streams.size() + 2);
    // Lookups with [] turn a property the reader did not return into an empty string that fails
    // the check; any extra properties it returns are not checked.
    for (auto& [stream, expected] : x.properties) {
        SCOPED_TRACE(stream);
        for (auto& [id, value] : expected)
            EXPECT_TRUE(properties[stream][id] == value) << id;
    }
}

TEST(PropSetInterop, GsfListsTheContainer) {
    if (!vyntest::HaveProgram("gsf"))
        GTEST_SKIP() << "gsf (Debian package libgsf-bin) is not installed";
    cftest::CheckedTempDir dir;
    const std::string path = dir.file("container.vyn");
    Expected x;
    MakeContainer(path, &x);
    if (::testing::Test::HasFatalFailure())
        return;
    const vyntest::ProcessResult list = vyntest::RunProgram({"gsf", "list", path});
    ASSERT_EQ(list.exitCode, 0);
    // "f|d  [<date> <time>]  <size> <path>"
    std::map<std::string, std::string> listed;
    for (const std::string& line : Lines(list.output)) {
        // Only entry lines, those starting with "f " or "d ", are parsed; anything else gsf prints
        // is skipped.
        if (line.size() < 3 || (line[0] != 'f' && line[0] != 'd') || line[1] != ' ')
            continue;
        // The kind letter is cut off, so the words are either date, time, size and path, or just
        // size and path.
        std::istringstream in(line.substr(1));
        std::vector<std::string> words;
        for (std::string word; in >> word;)
            words.push_back(word);
        // With a date, words[1] is a time that contains ':' and the size is the third word:
        // "<date> <time> 5000 readme" gives sizeAt 2 with the name in words[3], while "5000
        // readme" gives 0.
        const size_t sizeAt = words.size() > 3 && words[1].find(':') != std::string::npos ? 2 : 0;
        // A path containing a space splits into more words and fails here, rather than being
        // listed under a wrong name.
        ASSERT_EQ(words.size(), sizeAt + 2) << line;
        std::string name = words[sizeAt + 1];
        for (char& c : name)
            if (c == '\x05')
                c = '#';
        // Storages and streams share one map: a stream maps to its printed size and a storage to
        // "<storage>", so a kind mismatch shows up as a wrong value.
        listed[name] = line[0] == 'f' ? words[sizeAt] : "<storage>";
    }
    for (const std::string& storage : x.storages)
        EXPECT_EQ(listed[storage], "<storage>") << storage;
    for (auto& [name, data] : x.streams)
        EXPECT_EQ(listed[name], std::to_string(data.size())) << name;
    // The set's CONTENTS stream is only checked for presence; its size depends on how the engine
    // encodes the set.
    EXPECT_EQ(listed.count(Printed(kRootSet) + "/CONTENTS"), 1u);
}

// libgsf reads the summary set by its well-known element name; the set is
// written through the property-set engine under that name.
TEST(PropSetInterop, GsfReadsOurNamesAndValues) {
    if (!vyntest::HaveProgram("gsf"))
        GTEST_SKIP() << "gsf (Debian package libgsf-bin) is not installed";
    cftest::CheckedTempDir dir;
    const std::string path = dir.file("summary.cf");
    {
        CFStorageHandle* root = nullptr;
        ASSERT_EQ(CFCreateFile(Wide(path).c_str(), 0x0C, &root), S_OK);
        CFPropSetHandle* set = nullptr;
        // The set is created under the summary's element name given explicitly, rather than a name
        // derived from the format ID.
        ASSERT_EQ(CFPropSetCreate(root, &kSummary, L"\x05SummaryInformation", nullptr, 0, &set),
                  S_OK);
        uint32_t first = 123456, second = 77;
        const std::string blob = "not shown by gsf";
        // Two named VT_UI4 values and a named blob, which is written only to be present, since gsf
        // does not show it.
        const CFPropDesc descs[] = {
            {L"first value", 0, VT_UI4, 4, &first},
            {L"second \u00E9", 0, VT_UI4, 4, &second},
            {L"a blob", 0, VT_BLOB, static_cast<uint32_t>(blob.size()),
             const_cast<char*>(blob.data())},
        };
        ASSERT_EQ(CFPropSetWrite(set, 3, descs, 100), S_OK);
        ASSERT_EQ(CFPropSetClose(set), S_OK);
        ASSERT_EQ(CFReleaseStorage(root), S_OK);
    }
    const vyntest::ProcessResult names = vyntest::RunProgram({"gsf", "listprops", path});
    ASSERT_EQ(names.exitCode, 0);
    const std::vector<std::string> lines = Lines(names.output);
    // gsf prints one property name per line; putting them in a set makes the checks independent of
    // gsf's order.
    const std::set<std::string> listed(lines.begin(), lines.end());
    EXPECT_EQ(listed.count("first value"), 1u) << names.output;
    // The character written as U+00E9 must come back as its UTF-8 bytes C3 A9.
    EXPECT_EQ(listed.count("second \xC3\xA9"), 1u) << names.output;
    // The codepage is listed even though the test never wrote it, so the engine must have written
    // one itself.
    EXPECT_EQ(listed.count("msole:codepage"), 1u) << names.output;

    const vyntest::ProcessResult values = vyntest::RunProgram(
        {"gsf", "props", path, "first value", "second \xC3\xA9", "msole:codepage"});
    ASSERT_EQ(values.exitCode, 0);
    // The checks rely on gsf's "name: \t= value" layout: 123456 and 77 must come back as plain
    // numbers, and the codepage as 1200.
    EXPECT_NE(values.output.find("first value: \t= 123456"), std::string::npos) << values.output;
    EXPECT_NE(values.output.find("second \xC3\xA9: \t= 77"), std::string::npos) << values.output;
    EXPECT_NE(values.output.find("msole:codepage: \t= 1200"), std::string::npos) << values.output;
}

// libgsf writes summary sets (codepage 1252, a VT_LPSTR title, no dictionary;
// the document summary with a second section for user properties) through its
// C interface, driven from Python.
const char* kGsfWriter = R"(
import ctypes, sys
gsf = ctypes.CDLL("libgsf-1.so.114")
gobject = ctypes.CDLL("libgobject-2.0.so.0")
glib = ctypes.CDLL("libglib-2.0.so.0")
P = ctypes.c_void_p
for lib, name, result, arguments in [
        (glib, "g_malloc0", P, [ctypes.c_size_t]),
        (glib, "g_strdup", P, [ctypes.c_char_p]),
        (gobject, "g_value_init", P, [P, ctypes.c_size_t]),
        (gobject, "g_value_set_uint", None, [P, ctypes.c_uint]),
        (gobject, "g_value_set_string", None, [P, ctypes.c_char_p]),
        (gsf, "gsf_doc_meta_data_new", P, []),
        (gsf, "gsf_doc_meta_data_insert", None, [P, P, P]),
        (gsf, "gsf_output_stdio_new", P, [ctypes.c_char_p, P]),
        (gsf, "gsf_outfile_msole_new", P, [P]),
        (gsf, "gsf_outfile_new_child", P, [P, ctypes.c_char_p, ctypes.c_int]),
        (gsf, "gsf_doc_meta_data_write_to_msole", ctypes.c_int, [P, P, ctypes.c_int]),
        (gsf, "gsf_output_close", ctypes.c_int, [P])]:
    function = getattr(lib, name)
    function.restype, function.argtypes = result, arguments
def insert(meta, name, kind, setter, value):
    gvalue = glib.g_malloc0(24)
    gobject.g_value_init(gvalue, kind)
    setter(gvalue, value)
    gsf.gsf_doc_meta_data_insert(meta, glib.g_strdup(name), gvalue)
meta = gsf.gsf_doc_meta_data_new()
insert(meta, b"dc:title", 16 << 2, gobject.g_value_set_string, b"written by libgsf")
insert(meta, b"a user property", 7 << 2, gobject.g_value_set_uint, 77)
ole = gsf.gsf_outfile_msole_new(gsf.gsf_output_stdio_new(sys.argv[1].encode(), None))
for name, document in [(b"\x05SummaryInformation", 0), (b"\x05DocumentSummaryInformation", 1)]:
    child = gsf.gsf_outfile_new_child(ole, name, 0)
    if not gsf.gsf_doc_meta_data_write_to_msole(meta, child, document):
        sys.exit(1)
    gsf.gsf_output_close(child)
gsf.gsf_output_close(ole)
)";

TEST(PropSetInterop, ReadsSetsWrittenByLibgsf) {
    cftest::CheckedTempDir dir;
    const std::string path = dir.file("gsf.ole");
    // The file comes from libgsf, so the closing integrity check allows unbalanced trees and large
    // streams in regular sectors.
    dir.foreign(path);
    const vyntest::ProcessResult made =
        vyntest::RunProgram({vyntest::kPython, "-c", kGsfWriter, path});
    // A missing library or binding is treated as a skip, not a failure; an exit code of 0 means
    // both sets were written.
    if (made.exitCode != 0)
        GTEST_SKIP() << "libgsf (Debian package libgsf-1-114) could not be driven from Python";
    CFStorageHandle* root = nullptr;
    ASSERT_EQ(CFOpenFile(Wide(path).c_str(), eCFReadOnly, &root), S_OK);
    CFPropSetHandle* set = nullptr;
    ASSERT_EQ(CFPropSetOpen(root, &kSummary, L"\x05SummaryInformation", 1, &set), S_OK);
    // The title (ID 2) is a VT_LPSTR: listed, but not a type this system reads.
    ASSERT_EQ(set->count, 1u);
    EXPECT_EQ(set->table[0].id, 2u);
    EXPECT_EQ(set->table[0].vartype, 30u);
    // libgsf writes no dictionary, so the title has no name.
    EXPECT_EQ(set->table[0].name, nullptr);
    EXPECT_TRUE(set->clsid == GUID{});
    CFPropStat stat;
    CFPropEnumHandle* e = nullptr;
    // Enumeration yields the same single entry, and the next call reports the end.
    ASSERT_EQ(CFPropEnumStart(set, &stat, &e), S_OK);
    EXPECT_EQ(stat.id, 2u);
    EXPECT_EQ(stat.vartype, 30u);
    EXPECT_EQ(CFPropEnumNext(e, &stat), E_CF_NO_MORE_ELEMENTS);
    ASSERT_EQ(CFPropEnumRelease(e), S_OK);
    CFPropDesc d{nullptr, 2, 0, 0, nullptr};
    // Reading a VT_LPSTR returns S_FALSE with no value, but the descriptor still learns the type,
    // 30.
    EXPECT_EQ(CFPropSetRead(set, &d), S_FALSE);
    EXPECT_EQ(d.vartype, 30u);
    ASSERT_EQ(CFPropSetClose(set), S_OK);
    // The document summary holds a second section for the user property.
    const FMTID documentSummary = Guid(0xD5CDD502, 0x2E9C, 0x101B, 0x939708002B2CF9AEull);
    // Opening the set with two sections is refused with E_CF_SECTION_COUNT, so no handle is
    // expected and only the root is released after it.
    EXPECT_EQ(CFPropSetOpen(root, &documentSummary,
                            L"\x05"
                            L"DocumentSummaryInformation",
                            1, &set),
              E_CF_SECTION_COUNT);
    ASSERT_EQ(CFReleaseStorage(root), S_OK);
}

} // namespace
