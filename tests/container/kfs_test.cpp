// The container object over real compound files: new containers as olefile,
// gsf and 7z see them (class ids, property sets, blobs, watermark, seal
// stream), blob seals and the storage seal recomputed with openssl, reopening
// after sealing (the engine never compacts a sealed file), the refusal to make
// a container of a foreign compound file, compaction by copy and rename, the
// watermark, read-only containers and the format decision.
#include "container/internal/kfsobject.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "access/wrapping.h"
#include "container/kfsstatus.h"
#include "crypto/cryptofunctions.h"
#include "runtime/fileutil.h"
#include "storage/compoundfile.h"
#include "tests/access/module_service.h"
#include "tests/container/container_fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/crypto_service.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

using accesstest::ModuleService;
using Bytes = std::vector<uint8_t>;
using namespace containertest;

const char kRootSet[] = "{000000FF-8804-4CA8-8868-36F59DEFD14D}";
const char kWatermarkSet[] = "{00000F11-8804-4CA8-8868-36F59DEFD14D}";

// What inspect_container.py prints.
struct OleView {
    bool ok = false;
    std::map<std::string, std::string> header;
    std::vector<std::string> streams;
    struct Set {
        std::string clsid, storageClsid;
        bool simple = false;
        std::map<std::string, std::pair<int, Bytes>> props;
    };
    std::map<std::string, Set> sets;
    bool sealed = false, contiguous = false;
    uint64_t sealOffset = 0;
    uint32_t sealRegion = 0;
    Bytes sealRecord, digests;
};

OleView Inspect(const std::string& path) {
    OleView view;
    vyntest::ProcessResult r = vyntest::RunProgram(
        {vyntest::kPython, vyntest::SourceDir() + "/tests/container/inspect_container.py", path});
    if (r.exitCode != 0)
        return view;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "stream") {
            std::string name;
            words >> name;
            view.streams.push_back(name);
        } else if (kind == "set") {
            std::string fmtid, simple, sections;
            OleView::Set set;
            words >> fmtid >> set.clsid >> simple >> set.storageClsid >> sections;
            set.simple = simple == "1";
            view.sets[fmtid] = set;
        } else if (kind == "prop") {
            std::string fmtid, name, hex;
            int vt = 0;
            words >> fmtid >> name >> vt >> hex;
            view.sets[fmtid].props[name] = {vt, FromHex(hex)};
        } else if (kind == "seal") {
            int contiguous = 0;
            std::string record, digests;
            words >> contiguous >> view.sealOffset >> view.sealRegion >> record >> digests;
            view.sealed = true;
            view.contiguous = contiguous != 0;
            view.sealRecord = FromHex(record);
            view.digests = FromHex(digests);
        } else {
            std::string value;
            words >> value;
            view.header[kind] = value;
        }
    }
    view.ok = true;
    return view;
}

// A new container, filled, committed, watermarked and sealed, read back by
// olefile: the layout, the blobs and their seals, the watermark and the
// compound-file seal, recomputed with openssl under the seal key.
TEST_F(ContainerTest, NewContainerAsOutsideReadersSeeIt) {
    if (!HaveTools())
        GTEST_SKIP() << "python3 with olefile or openssl is not installed";
    // The seal key is as long as the container key: learn that length first.
    uint32_t keySize = 0;
    {
        ComRef<iKFS> probe;
        probe.p = Create(dir_.file("probe.vyn"));
        ASSERT_NE(probe.p, nullptr);
        ComRef<iEncryptionKey> key;
        ASSERT_EQ(probe->GetKey(key.put()), S_OK);
        keySize = key->GetKeySize();
    }
    ASSERT_GT(keySize, 0u);
    Bytes sealKey(keySize);
    for (uint32_t i = 0; i < keySize; ++i)
        sealKey[i] = static_cast<uint8_t>(0xA0 + i);
    service_->SetNextMacKeyBytes(sealKey);

    const std::string path = dir_.file("box.vyn");
    const Bytes image = {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5, 6, 7, 8, 9};
    {
        ComRef<iKFS> box;
        box.p = Create(path);
        ASSERT_NE(box.p, nullptr);
        EXPECT_TRUE(box->IsUnlocked());
        EXPECT_TRUE(box->IsModified());
        EXPECT_EQ(box->GetCtlVersion(), 2u);
        EXPECT_TRUE(box->IsStorageSealFormat());
        AddItems(box.p, 70000);
        vyntest::Counted picture(image);
        ASSERT_EQ(box->SetWatermark(picture.get(), L"png"), S_OK);
        EXPECT_TRUE(box->IsWatermarkTrusted());
        ASSERT_EQ(box->Commit(), S_OK);
        ASSERT_EQ(box->Seal(nullptr, nullptr), S_OK);
    }

    OleView view = Inspect(path);
    ASSERT_TRUE(view.ok);
    EXPECT_EQ(view.header["sector_size"], "4096");
    EXPECT_EQ(view.header["header_22"], "0");
    EXPECT_EQ(view.header["header_24"], "0");
    EXPECT_EQ(view.header["root_clsid"], "{00000FE0-8804-4CA8-8868-36F59DEFD14D}");

    ASSERT_EQ(view.sets.count(kRootSet), 1u);
    const OleView::Set& root = view.sets[kRootSet];
    EXPECT_TRUE(root.simple);
    EXPECT_EQ(root.clsid, "{000000FA-8804-4CA8-8868-36F59DEFD14D}");
    for (const char* name : {"_ctlfile", "_catalog", "_seals"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(root.props.count(name), 1u);
        EXPECT_EQ(root.props.at(name).first, 65); // VT_BLOB
        EXPECT_FALSE(root.props.at(name).second.empty());
    }
    ASSERT_EQ(view.sets.count(kWatermarkSet), 1u);
    const OleView::Set& mark = view.sets[kWatermarkSet];
    EXPECT_FALSE(mark.simple);
    EXPECT_EQ(mark.storageClsid, "{00000F12-8804-4CA8-8868-36F59DEFD14D}");
    ASSERT_EQ(mark.props.count("_watermark"), 1u);
    EXPECT_EQ(mark.props.at("_watermark").first, 66); // VT_STREAM
    EXPECT_EQ(mark.props.at("_watermark").second, image);
    ASSERT_EQ(mark.props.count("_watermark.ext"), 1u);
    EXPECT_EQ(mark.props.at("_watermark.ext").first, 8); // VT_BSTR, UTF-16
    EXPECT_EQ(mark.props.at("_watermark.ext").second, Bytes({'p', 0, 'n', 0, 'g', 0}));

    // Each blob's SHA-256 and its HMAC under the seal key are in "_seals".
    const Bytes& seals = root.props.at("_seals").second;
    for (const Bytes* blob :
         {&root.props.at("_ctlfile").second, &root.props.at("_catalog").second, &image}) {
        Bytes digest = OpensslSha256(dir_, *blob);
        ASSERT_EQ(digest.size(), 32u);
        EXPECT_TRUE(Contains(seals, digest));
        EXPECT_TRUE(Contains(seals, OpensslHmacSha256(dir_, sealKey, digest)));
    }

    // The seal stream: contiguous, and its record holds the HMAC of the chunk
    // digests of the blanked file followed by the seal time.
    ASSERT_TRUE(view.sealed);
    EXPECT_TRUE(view.contiguous);
    Bytes file = ReadFile(path);
    ASSERT_EQ(view.digests.size(), ((file.size() + (1u << 20) - 1) >> 20) * 32);
    // The seal time is the value of the record's item 0x8011 (items: 16-bit
    // tag, type, zero, 32-bit length, all big-endian, then the value).
    Bytes sealTime;
    for (size_t at = 0; at + 8 <= view.sealRecord.size();) {
        const uint16_t tag =
            static_cast<uint16_t>(view.sealRecord[at] << 8 | view.sealRecord[at + 1]);
        const uint32_t length = uint32_t(view.sealRecord[at + 4]) << 24 |
                                uint32_t(view.sealRecord[at + 5]) << 16 |
                                uint32_t(view.sealRecord[at + 6]) << 8 | view.sealRecord[at + 7];
        if (tag == 0x8011 && at + 8 + length <= view.sealRecord.size())
            sealTime.assign(view.sealRecord.begin() + at + 8,
                            view.sealRecord.begin() + at + 8 + length);
        at += 8 + length;
    }
    ASSERT_EQ(sealTime.size(), 8u);
    Bytes sealed = view.digests;
    sealed.insert(sealed.end(), sealTime.begin(), sealTime.end());
    const bool found = Contains(view.sealRecord, OpensslHmacSha256(dir_, sealKey, sealed));
    EXPECT_TRUE(found) << "no HMAC of the chunk digests in the seal record";

    // Other readers list the streams.
    if (vyntest::HaveProgram("gsf")) {
        vyntest::ProcessResult list = vyntest::RunProgram({"gsf", "list", path});
        EXPECT_EQ(list.exitCode, 0);
        EXPECT_NE(list.output.find("~vynCFSTG_PGI_SEAL_STREAM"), std::string::npos) << list.output;
    }
    if (vyntest::HaveProgram("7z")) {
        vyntest::ProcessResult list = vyntest::RunProgram({"7z", "l", path});
        EXPECT_EQ(list.exitCode, 0);
        EXPECT_NE(list.output.find("~vynCFSTG_PGI_SEAL_STREAM"), std::string::npos) << list.output;
    }
}

// Sealed containers reopen and verify: a tiny one, one with a few items and
// one whose file grew and then lost a large stream (the kind of waste that an
// automatic compaction at close would give back, rewriting sealed bytes). An
// unchanged opening and close leaves every byte as it was.
TEST_F(ContainerTest, SealedContainersReopenUnchangedAndVerify) {
    const struct {
        const char* name;
        size_t item;    // 0: nothing added
        size_t dropped; // a stream written and destroyed before the seal
    } cases[] = {{"tiny", 0, 0}, {"items", 9000, 0}, {"waste", 5000, 3 << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file(std::string(c.name) + ".vyn");
        {
            ComRef<iKFS> box;
            box.p = Create(path);
            ASSERT_NE(box.p, nullptr);
            if (c.item != 0)
                AddItems(box.p, c.item);
            if (c.dropped != 0) {
                ComRef<IStream> stream;
                ASSERT_EQ(box->GetStorage()->CreateStream(L"scratch",
                                                          STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                                          0, stream.put()),
                          S_OK);
                Bytes big(c.dropped, 0x5A);
                DWORD done = 0;
                ASSERT_EQ(stream->Write(big.data(), static_cast<DWORD>(big.size()), &done), S_OK);
                stream.reset();
                ASSERT_EQ(box->GetStorage()->DestroyElement(L"scratch"), S_OK);
            }
            ASSERT_EQ(box->Commit(), S_OK);
            EXPECT_TRUE(box->IsModified());
            ASSERT_EQ(box->ResizeStorage(1), S_OK); // as a close does before sealing
            ASSERT_EQ(box->Seal(nullptr, nullptr), S_OK);
            // Still modified: a new container counts as such until reopened.
            EXPECT_TRUE(box->IsModified());
        }
        const Bytes sealed = ReadFile(path);
        {
            ComRef<iKFS> box;
            box.p = OpenUnlocked(path);
            ASSERT_NE(box.p, nullptr);
            EXPECT_TRUE(box->IsUnlocked());
            EXPECT_FALSE(box->IsModified());
            uint32_t format = 0;
            EXPECT_EQ(box->GetFormat(&format), S_OK);
            EXPECT_EQ(format, 3u);
            EXPECT_EQ(box->VerifyStorageSeal(), S_OK);
            EXPECT_EQ(box->VerifyStorageSeal(), S_FALSE); // once per opening
            EXPECT_EQ(box->VerifySeals(), S_OK);
            EXPECT_FALSE(box->IsTampered());
            ComRef<iKFSCat> cat;
            ASSERT_EQ(box->GetCatalog(cat.put()), S_OK);
            uint32_t count = 0;
            EXPECT_EQ(cat->GetEntryCount(&count), S_OK);
            EXPECT_EQ(count, c.item != 0 ? 2u : 0u);
        }
        EXPECT_EQ(ReadFile(path), sealed) << "an opening without changes rewrote the file";
    }
}

// Opening never makes a container of somebody else's compound file: without
// a control file the opening fails and the file stays byte for byte as it
// was; wrong property types and missing files have their own statuses.
TEST_F(ContainerTest, OpeningRefusesFilesThatAreNotContainers) {
    auto make = [&](const std::string& name,
                    const std::vector<std::pair<const WCHAR*, VARTYPE>>& props) {
        const std::string path = dir_.file(name);
        ComRef<IStorage> root;
        EXPECT_EQ(CreateCompoundFile(W(path).c_str(), 0x04, IID_IStorage, root.put()), S_OK);
        ComRef<IStream> stream;
        EXPECT_EQ(root->CreateStream(L"report", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                     stream.put()),
                  S_OK);
        DWORD done = 0;
        EXPECT_EQ(stream->Write("hello", 5, &done), S_OK);
        stream.reset();
        if (!props.empty()) {
            ComRef<IPropertySetStorage> sets;
            EXPECT_EQ(
                root->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(sets.put())),
                S_OK);
            ComRef<IPropertyStorage> set;
            EXPECT_EQ(sets->Create(kContainerPropertySetId, &kContainerPropertySetClassId, 0,
                                   STGM_READWRITE | STGM_SHARE_EXCLUSIVE, set.put()),
                      S_OK);
            CountedString text = CountedStringDup(L"text");
            BYTE blob[4] = {1, 2, 3, 4};
            std::vector<PROPSPEC> specs(props.size());
            std::vector<PROPVARIANT> values(props.size());
            for (size_t i = 0; i < props.size(); ++i) {
                specs[i].ulKind = PRSPEC_LPWSTR;
                specs[i].lpwstr = props[i].first;
                memset(&values[i], 0, sizeof values[i]);
                values[i].vt = props[i].second;
                if (props[i].second == VT_BSTR) {
                    values[i].bstrVal = text;
                } else {
                    values[i].blob.cbSize = sizeof blob;
                    values[i].blob.pBlobData = blob;
                }
            }
            EXPECT_EQ(set->WriteMultiple(static_cast<DWORD>(specs.size()), specs.data(),
                                         values.data(), 3),
                      S_OK);
            CountedStringFree(text);
        }
        return path;
    };
    const struct {
        const char* name;
        std::vector<std::pair<const WCHAR*, VARTYPE>> props;
        HRESULT expected;
    } cases[] = {
        {"plain.cfb", {}, E_VQ_KFS_NO_CONTROL_FILE},
        {"catalogue-only.cfb", {{L"_catalog", VT_BLOB}}, E_VQ_KFS_NO_CONTROL_FILE},
        {"text-ctlfile.cfb", {{L"_ctlfile", VT_BSTR}}, E_INVALID_DATA},
        {"text-catalogue.cfb", {{L"_ctlfile", VT_BLOB}, {L"_catalog", VT_BSTR}}, E_INVALID_DATA},
        {"bad-ctlfile.cfb", {{L"_ctlfile", VT_BLOB}}, E_VQ_VQKI_ENCFILE_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = make(c.name, c.props);
        const Bytes before = ReadFile(path);
        for (BOOL readOnly : {FALSE, TRUE}) {
            iKFS* container = nullptr;
            EXPECT_EQ(OpenContainer(W(path).c_str(), readOnly, nullptr, nullptr, &container),
                      c.expected);
            EXPECT_EQ(container, nullptr);
        }
        EXPECT_EQ(ReadFile(path), before);
    }
    iKFS* container = nullptr;
    EXPECT_EQ(
        OpenContainer(W(dir_.file("missing.vyn")).c_str(), FALSE, nullptr, nullptr, &container),
        E_FILE_NOT_FOUND);
}

// The catalogue blob is "_catalog" followed by the properties 0x556, 0x557,
// ... up to the first one that is absent.
TEST_F(ContainerTest, CatalogueBlobJoinsItsContinuationPieces) {
    const struct {
        std::vector<PROPID> pieces; // 0 stands for "_catalog"
        Bytes expected;
    } cases[] = {
        {{0}, {0}},
        {{0, 0x556, 0x557}, {0, 1, 2}},
        {{0, 0x557}, {0}},
        {{0x556}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        const std::string path = dir_.file("pieces" + std::to_string(n++) + ".cfb");
        ComRef<IStorage> root;
        ASSERT_EQ(CreateCompoundFile(W(path).c_str(), 0x04, IID_IStorage, root.put()), S_OK);
        ComRef<IPropertySetStorage> sets;
        ASSERT_EQ(
            root->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(sets.put())),
            S_OK);
        ComRef<IPropertyStorage> set;
        ASSERT_EQ(sets->Create(kContainerPropertySetId, &kContainerPropertySetClassId, 0,
                               STGM_READWRITE | STGM_SHARE_EXCLUSIVE, set.put()),
                  S_OK);
        // One write: a write replaces the whole set.
        std::vector<PROPSPEC> specs(c.pieces.size());
        std::vector<PROPVARIANT> values(c.pieces.size());
        std::vector<BYTE> bytes(c.pieces.size());
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const PROPID piece = c.pieces[i];
            if (piece == 0) {
                specs[i].ulKind = PRSPEC_LPWSTR;
                specs[i].lpwstr = L"_catalog";
            } else {
                specs[i].ulKind = PRSPEC_PROPID;
                specs[i].propid = piece;
            }
            bytes[i] = piece == 0 ? 0 : static_cast<BYTE>(piece - 0x555);
            memset(&values[i], 0, sizeof values[i]);
            values[i].vt = VT_BLOB;
            values[i].blob.cbSize = 1;
            values[i].blob.pBlobData = &bytes[i];
        }
        ASSERT_EQ(
            set->WriteMultiple(static_cast<DWORD>(specs.size()), specs.data(), values.data(), 3),
            S_OK);
        set.reset();
        ContainerBlobs blobs;
        ASSERT_EQ(ReadContainerBlobs(root.p, &blobs), S_OK);
        EXPECT_EQ(vyntest::BytesOf(blobs.catalog), c.expected);
        EXPECT_EQ(blobs.ctlFile, nullptr);
        EXPECT_EQ(blobs.seals, nullptr);
        FreeContainerBlobs(&blobs);
    }
}

// Compaction writes a copy beside the file and renames it over the file: the
// container file is a new inode, the copy's name is gone, the sector size and
// class id stay, and the blobs still verify. With the storage seal the copy
// is sealed before the rename. A leftover copy of an interrupted compaction
// is replaced; a failing compaction leaves the file alone.
TEST_F(ContainerTest, CompactionReplacesTheFileByRename) {
    const std::string path = dir_.file("box.vyn");
    const std::string copyPath = dir_.file("box.~z");
    for (int sealed = 0; sealed < 2; ++sealed) {
        SCOPED_TRACE(sealed);
        RemoveFileIfExists(W(path).c_str());
        {
            ComRef<iKFS> box;
            box.p = Create(path);
            ASSERT_NE(box.p, nullptr);
            AddItems(box.p, 20000);
            ComRef<IStream> stream;
            ASSERT_EQ(box->GetStorage()->CreateStream(
                          L"scratch", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stream.put()),
                      S_OK);
            Bytes big(2 << 20, 0x5A);
            DWORD done = 0;
            ASSERT_EQ(stream->Write(big.data(), static_cast<DWORD>(big.size()), &done), S_OK);
            stream.reset();
            ASSERT_EQ(box->GetStorage()->DestroyElement(L"scratch"), S_OK);
            ASSERT_EQ(box->Commit(), S_OK);
            ASSERT_EQ(box->Seal(nullptr, nullptr), S_OK);
        }
        WriteFile(copyPath, Bytes(100, 0x33)); // left by an interrupted run
        struct stat before = {}, after = {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        if (sealed) {
            ComRef<iKFS> box;
            box.p = OpenUnlocked(path);
            ASSERT_NE(box.p, nullptr);
            KEY_HANDLE sealKey = 0;
            ASSERT_EQ(box->GetSealKey(&sealKey), S_OK);
            KEY_HANDLE copy = 0;
            ASSERT_EQ(Table().CryptCopyObject(sealKey, &copy), S_OK);
            ComRef<iEncryptionKey> key;
            ASSERT_EQ(CreateEncKey(key.put()), S_OK);
            key->SetKeyHandle(copy);
            ComRef<iVQCFSTGSeal> seal;
            ASSERT_EQ(CreateCFSTGSeal(seal.put()), S_OK);
            ASSERT_EQ(seal->Init(FALSE, kCFSTGSealStreamName), S_OK);
            ASSERT_EQ(seal->SetHashType(3), S_OK);
            ASSERT_EQ(seal->SetSealType(kSealTypeHmacSha256), S_OK);
            box.reset();
            EXPECT_EQ(CompactAndSealContainer(W(path).c_str(), seal.p, key.p, service(), nullptr,
                                              nullptr),
                      S_OK);
            key->ReleaseKeyHandle(service());
        } else {
            EXPECT_EQ(CompactContainer(W(path).c_str()), S_OK);
        }
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_NE(before.st_ino, after.st_ino);
        EXPECT_LT(after.st_size, before.st_size);
        EXPECT_NE(access(copyPath.c_str(), F_OK), 0);
        if (HaveTools()) {
            OleView view = Inspect(path);
            ASSERT_TRUE(view.ok);
            EXPECT_EQ(view.header["sector_size"], "4096");
            EXPECT_EQ(view.header["root_clsid"], "{00000FE0-8804-4CA8-8868-36F59DEFD14D}");
        }
        ComRef<iKFS> box;
        box.p = OpenUnlocked(path);
        ASSERT_NE(box.p, nullptr);
        EXPECT_EQ(box->VerifySeals(), S_OK);
        // The plain copy moved the seal stream: only the sealed copy verifies.
        EXPECT_EQ(box->VerifyStorageSeal(), sealed ? S_OK : E_VQ_KFS_INTEGRITY);
    }

    // Not a compound file: nothing changes and no copy stays behind.
    const std::string junk = dir_.file("junk.vyn");
    WriteFile(junk, Bytes(3000, 0x42));
    EXPECT_LT(CompactContainer(W(junk).c_str()), 0);
    EXPECT_EQ(ReadFile(junk), Bytes(3000, 0x42));
    EXPECT_NE(access(dir_.file("junk.~z").c_str(), F_OK), 0);
    EXPECT_EQ(CompactContainer(nullptr), E_INVALIDARG);
    EXPECT_EQ(
        CompactAndSealContainer(W(junk).c_str(), nullptr, nullptr, service(), nullptr, nullptr),
        E_INVALIDARG);
}

// The watermark: written with its extension, read back, trusted after its
// seal verified on a later opening, removed with a null image. Changing the
// catalogue blob behind the container's back is an integrity failure.
TEST_F(ContainerTest, WatermarkAndBlobSeals) {
    const std::string path = dir_.file("mark.vyn");
    const Bytes image(5000, 0x77);
    {
        ComRef<iKFS> box;
        box.p = Create(path);
        ASSERT_NE(box.p, nullptr);
        CountedString none = nullptr;
        EXPECT_EQ(box->GetWatermark(&none), E_FILE_NOT_FOUND);
        vyntest::Counted picture(image);
        ASSERT_EQ(box->SetWatermark(picture.get(), L"bmp"), S_OK);
        ASSERT_EQ(box->Commit(), S_OK);
    }
    {
        ComRef<iKFS> box;
        box.p = OpenUnlocked(path);
        ASSERT_NE(box.p, nullptr);
        EXPECT_FALSE(box->IsWatermarkTrusted());
        EXPECT_EQ(box->VerifySeals(), S_OK);
        EXPECT_TRUE(box->IsWatermarkTrusted());
        CountedString read = nullptr;
        ASSERT_EQ(box->GetWatermark(&read), S_OK);
        EXPECT_EQ(vyntest::BytesOf(read), image);
        CountedStringFree(read);
        // Removing it commits nothing; the stored seal of the image that is
        // gone is then not compared.
        ASSERT_EQ(box->SetWatermark(nullptr, nullptr), S_OK);
        EXPECT_EQ(box->GetWatermark(&read), E_FILE_NOT_FOUND);
        EXPECT_EQ(box->VerifySeals(), S_OK);
    }
    // One byte of "_catalog" changed.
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
    ComRef<iKFS> box;
    box.p = OpenUnlocked(path);
    ASSERT_NE(box.p, nullptr);
    EXPECT_FALSE(box->IsTampered());
    EXPECT_EQ(box->VerifySeals(), E_VQ_KFS_INTEGRITY);
    EXPECT_TRUE(box->IsTampered());
}

// A read-only container writes nothing: Commit answers 0 and leaves the file
// as it was; streams cannot be destroyed nor the storage resized.
TEST_F(ContainerTest, ReadOnlyContainersWriteNothing) {
    const std::string path = dir_.file("ro.vyn");
    GUID file = {};
    {
        ComRef<iKFS> box;
        box.p = Create(path);
        ASSERT_NE(box.p, nullptr);
        AddItems(box.p, 3000, &file);
        ASSERT_EQ(box->Commit(), S_OK);
    }
    const Bytes before = ReadFile(path);
    ComRef<iKFS> box;
    box.p = OpenUnlocked(path, TRUE);
    ASSERT_NE(box.p, nullptr);
    EXPECT_TRUE(box->IsReadOnly());
    box->SetModified();
    EXPECT_EQ(box->Commit(), S_OK);
    EXPECT_EQ(box->DestroyStream(&file), E_DENIED);
    EXPECT_EQ(box->ResizeStorage(0), E_DENIED);
    ComRef<IStream> stored;
    EXPECT_EQ(box->OpenStream(&file, stored.put()), S_OK);
    ComRef<IStream> created;
    EXPECT_EQ(box->CreateFileStream(&file, created.put()), E_DENIED);
    stored.reset();
    box.reset();
    EXPECT_EQ(ReadFile(path), before);
}

// A container whose control file is of format 1 takes the catalogue's seal
// mode (2) as its format at the next unlock and writes it into the control
// file; a version-2 container without "_seals" is tampered.
TEST_F(ContainerTest, FormatDecisionAndMissingSeals) {
    const std::string path = dir_.file("format.vyn");
    {
        ComRef<iKFS> box;
        box.p = Create(path);
        ASSERT_NE(box.p, nullptr);
        ComRef<iKFSCtl> ctl;
        ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
        ComRef<iEncryptedFile> file;
        ASSERT_EQ(ctl->GetEncFile(file.put()), S_OK);
        file->SetFormat(1);
        ASSERT_EQ(box->Commit(), S_OK);
    }
    {
        ComRef<iKFS> box;
        box.p = OpenUnlocked(path);
        ASSERT_NE(box.p, nullptr);
        uint32_t format = 0;
        EXPECT_EQ(box->GetFormat(&format), S_OK);
        EXPECT_EQ(format, 2u);
        EXPECT_FALSE(box->IsStorageSealFormat());
        ComRef<iKFSCtl> ctl;
        ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
        ComRef<iEncryptedFile> file;
        ASSERT_EQ(ctl->GetEncFile(file.put()), S_OK);
        EXPECT_EQ(file->GetFormat(), 2u);
    }
    // The root property set written again without "_seals".
    {
        ComRef<IStorage> root;
        ASSERT_EQ(OpenCompoundFile(W(path).c_str(), 0x10, IID_IStorage, root.put()), S_OK);
        ContainerBlobs blobs;
        ASSERT_EQ(ReadContainerBlobs(root.p, &blobs), S_OK);
        uint32_t modified = 0;
        ComRef<IPropertySetStorage> sets;
        ASSERT_EQ(
            root->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(sets.put())),
            S_OK);
        ASSERT_EQ(sets->Delete(kContainerPropertySetId), S_OK);
        EXPECT_EQ(WriteContainerBlobs(root.p, blobs.catalog, blobs.ctlFile, nullptr, 0, service(),
                                      nullptr, &modified),
                  S_OK);
        EXPECT_EQ(modified, 1u);
        FreeContainerBlobs(&blobs);
    }
    ComRef<iKFS> box;
    box.p = OpenUnlocked(path, FALSE, E_VQ_KFS_INTEGRITY);
    ASSERT_NE(box.p, nullptr);
    EXPECT_TRUE(box->IsTampered());
}

// Two openings of one container share the seal key by its id in the crypto
// module; each keeps its own copy, so closing one leaves the other's usable.
TEST_F(ContainerTest, SecondOpeningKeepsItsOwnSealKey) {
    const std::string path = dir_.file("twice.vyn");
    {
        ComRef<iKFS> box;
        box.p = Create(path);
        ASSERT_NE(box.p, nullptr);
        ASSERT_EQ(box->Commit(), S_OK);
        ASSERT_EQ(box->Seal(nullptr, nullptr), S_OK);
    }
    ComRef<iKFS> first, second;
    first.p = OpenUnlocked(path, TRUE);
    second.p = OpenUnlocked(path, TRUE);
    ASSERT_NE(first.p, nullptr);
    ASSERT_NE(second.p, nullptr);
    KEY_HANDLE one = 0, two = 0;
    ASSERT_EQ(first->GetSealKey(&one), S_OK);
    ASSERT_EQ(second->GetSealKey(&two), S_OK);
    EXPECT_NE(one, two);
    first.reset();
    uint32_t type = 0;
    EXPECT_EQ(Table().CryptGetObjectType(two, &type), S_OK);
    EXPECT_EQ(second->VerifySeals(), S_OK);
    EXPECT_EQ(second->VerifyStorageSeal(), S_OK);
}

// Creating: an existing file is refused and kept; a creation that fails
// after the file was made leaves no file behind. A locked container refuses
// file streams; unlocking needs the access operations.
TEST_F(ContainerTest, CreationFailuresLeaveNoFile) {
    const std::string existing = dir_.file("existing.vyn");
    WriteFile(existing, Bytes(10, 1));
    iKFS* container = nullptr;
    EXPECT_EQ(CreateContainer(W(existing).c_str(), nullptr, &container), E_FILE_EXISTS);
    EXPECT_EQ(ReadFile(existing), Bytes(10, 1));

    const std::string failing = dir_.file("failing.vyn");
    service_->FailNext("GenerateSecretKeyEx", E_FAIL);
    service_->FailNext("GenerateSecretKeyWithIv", E_FAIL);
    EXPECT_EQ(CreateContainer(W(failing).c_str(), nullptr, &container), E_FAIL);
    EXPECT_EQ(container, nullptr);
    EXPECT_NE(access(failing.c_str(), F_OK), 0);

    // A personal access that adds no access: nobody could open the container.
    user_.addWrappings = [](IVQCA* service, iEncryptionKey* key, iCtlWrappings*) {
        return key->Generate(service, TRUE);
    };
    EXPECT_EQ(CreateContainer(W(failing).c_str(), nullptr, &container), E_VQ_VQKI_WRAPPINGS_EMPTY);
    EXPECT_NE(access(failing.c_str(), F_OK), 0);
    user_.addWrappings = vyntest::ScriptedKfsUser::GenerateKeyAndTestAccess;

    const std::string path = dir_.file("locked.vyn");
    {
        ComRef<iKFS> box;
        box.p = Create(path);
        ASSERT_NE(box.p, nullptr);
        ASSERT_EQ(box->Commit(), S_OK);
    }
    ComRef<iKFS> box;
    ASSERT_EQ(OpenContainer(W(path).c_str(), FALSE, nullptr, nullptr, box.put()), S_OK);
    EXPECT_FALSE(box->IsUnlocked());
    GUID id = {};
    ComRef<IStream> stream;
    EXPECT_EQ(box->OpenFileStream(&id, stream.put()), E_DENIED);
    EXPECT_EQ(box->CreateFileStream(&id, stream.put()), E_DENIED);
    KEY_HANDLE sealKey = 0;
    EXPECT_EQ(box->GetSealKey(&sealKey), E_UNEXPECTED);
    EXPECT_EQ(box->Commit(), E_NOTFOUND);
    EXPECT_EQ(box->GetCtlVersion(), 2u);
    EXPECT_TRUE(box->AreStreamSealsOn());
    DisableStreamSeals();
    EXPECT_FALSE(box->AreStreamSealsOn());
    EnableStreamSeals();
    GUID* ids = nullptr;
    uint32_t count = 0;
    ComRef<iKFSCtl> ctl;
    ASSERT_EQ(box->GetCtl(ctl.put()), S_OK);
    ASSERT_EQ(ctl->GetAccessIds(&ids, &count), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ids[0].Data1, 7u);
    free(ids);
}

// The process-wide crypto service: made once by the factory and started,
// the same object for every caller until it is released; then made anew.
TEST_F(ContainerTest, OneCryptoServiceForTheProcess) {
    SetContainerCryptoServiceForTesting(nullptr);
    ASSERT_EQ(PrepareContainerCryptoService(), S_OK);
    IVQCA* first = nullptr;
    IVQCA* second = nullptr;
    ASSERT_EQ(AcquireContainerCryptoService(&first), S_OK);
    ASSERT_EQ(AcquireContainerCryptoService(&second), S_OK);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, service());
    first->Release();
    second->Release();
    ReleaseContainerCryptoService();
    ReleaseContainerCryptoService(); // nothing held: nothing to do
    EXPECT_EQ(AcquireContainerCryptoService(nullptr), E_INVALIDARG);
    SetContainerCryptoServiceForTesting(service());
}

// The access-control part: parsing leaves the stored blob as it was read
// (the container may write it back unchanged), and hands out the accesses.
// An unlocked container answers 1 to a further unlock; sealing clears the
// modified flag of an opened container.
TEST_F(ContainerTest, ControlFileParsingAndAccesses) {
    const std::string path = dir_.file("ctl.vyn");
    {
        ComRef<iKFS> box;
        box.p = Create(path);
        ASSERT_NE(box.p, nullptr);
        vyntest::Counted login(std::string("alice")), password(std::string("secret"));
        EXPECT_EQ(box->UnlockWithPassword(login.get(), password.get()), S_FALSE);
        EXPECT_EQ(box->UnlockWithKey(login.get(), password.get()), S_FALSE);
        ASSERT_EQ(box->Commit(), S_OK);
        ASSERT_EQ(box->Seal(nullptr, nullptr), S_OK);
    }
    ComRef<IStorage> root;
    ASSERT_EQ(OpenCompoundFile(W(path).c_str(), 0x11, IID_IStorage, root.put()), S_OK);
    ContainerBlobs blobs;
    ASSERT_EQ(ReadContainerBlobs(root.p, &blobs), S_OK);
    const Bytes stored = vyntest::BytesOf(blobs.ctlFile);
    root.reset();
    ComRef<CKfsCtl> ctl;
    ASSERT_EQ(CKfsCtl::Create(ctl.put()), S_OK);
    ASSERT_EQ(ctl->Init(nullptr, service(), W(path).c_str()), S_OK);
    EXPECT_EQ(std::wstring(ctl->AccessFileFolder()), W(dir_.path()));
    ComRef<iEncryptionKey> key;
    ASSERT_EQ(ctl->ParseControlFile(blobs.ctlFile, key.put()), S_OK);
    EXPECT_EQ(vyntest::BytesOf(blobs.ctlFile), stored);
    FreeContainerBlobs(&blobs);
    EXPECT_EQ(ctl->GetVersion(), 2u);
    GUID id = {};
    id.Data1 = 7;
    VQCA_AccessInfo info = {};
    ASSERT_EQ(ctl->GetAccessInfo(&id, &info), S_OK);
    EXPECT_EQ(info.kind, 1u);
    ClearAccessInfoFields(&info);
    id.Data1 = 8;
    EXPECT_EQ(ctl->GetAccessInfo(&id, &info), E_NOTFOUND);
    ComRef<iCtlWrappings> copy;
    ASSERT_EQ(ctl->GetWrappingsCopy(copy.put()), S_OK);
    EXPECT_EQ(copy->GetCount(), 1u);
    copy->Clear();
    GUID* ids = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(ctl->GetAccessIds(&ids, &count), S_OK);
    EXPECT_EQ(count, 1u); // the copy is the caller's own
    free(ids);
    CountedString garbage = CountedStringAllocBytes("not a control file", 18);
    EXPECT_EQ(ctl->ParseControlFile(garbage, key.put()), E_VQ_VQKI_ENCFILE_INVALID);
    CountedStringFree(garbage);
    EXPECT_EQ(ctl->EncFile(), nullptr);

    ComRef<iKFS> box;
    box.p = OpenUnlocked(path);
    ASSERT_NE(box.p, nullptr);
    EXPECT_FALSE(box->IsModified());
    box->SetModified();
    EXPECT_TRUE(box->IsModified());
    ASSERT_EQ(box->Seal(nullptr, nullptr), S_OK);
    EXPECT_FALSE(box->IsModified());
    EXPECT_EQ(box->VerifyStorageSeal(), S_OK);
}

} // namespace
