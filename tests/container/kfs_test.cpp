// The container object over real compound files: new containers as olefile,
// gsf and 7z see them (class ids, property sets, blobs, watermark, seal
// stream), blob seals and the storage seal recomputed with openssl, reopening
// after sealing (the engine never compacts a sealed file), the refusal to make
// a container of a foreign compound file, compaction by copy and rename, the
// watermark, read-only containers and the format decision.
#include "container/internal/kfsobject.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
#include "tests/support/bytes.h"
#include "tests/support/crypto_service.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

using accesstest::ModuleService;
using Bytes = std::vector<uint8_t>;

const char kRootSet[] = "{000000FF-8804-4CA8-8868-36F59DEFD14D}";
const char kWatermarkSet[] = "{00000F11-8804-4CA8-8868-36F59DEFD14D}";

template <class T> struct Ref {
    T* p = nullptr;
    Ref() = default;
    Ref(const Ref&) = delete;
    ~Ref() { reset(); }
    void reset() {
        if (p != nullptr)
            p->Release();
        p = nullptr;
    }
    T* operator->() const { return p; }
    T** put() {
        reset();
        return &p;
    }
};

std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes FromHex(const std::string& text) {
    Bytes out;
    if (text == "-")
        return out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes ReadFile(const std::string& path) {
    Bytes out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    fclose(f);
    return out;
}

void WriteFile(const std::string& path, const Bytes& data) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
    return !needle.empty() && std::search(haystack.begin(), haystack.end(), needle.begin(),
                                          needle.end()) != haystack.end();
}

Bytes HexOutput(const std::string& output) {
    // "HMAC-SHA256(...)= ab12..." or a bare hex line: the last word.
    std::string word = output.substr(
        output.find_last_of("= ") == std::string::npos ? 0 : output.find_last_of("= ") + 1);
    std::string text;
    for (char c : word)
        if (isxdigit(static_cast<unsigned char>(c)))
            text += static_cast<char>(tolower(c));
    return FromHex(text);
}

Bytes OpensslSha256(const vyntest::TempDir& dir, const Bytes& data) {
    std::string input = dir.file("digest.bin");
    WriteFile(input, data);
    return HexOutput(
        vyntest::RunProgram({"openssl", "dgst", "-sha256", "-r", input}).output.substr(0, 64));
}

Bytes OpensslHmacSha256(const vyntest::TempDir& dir, const Bytes& key, const Bytes& data) {
    std::string input = dir.file("mac.bin");
    WriteFile(input, data);
    return HexOutput(vyntest::RunProgram({"openssl", "mac", "-digest", "SHA256", "-macopt",
                                          "hexkey:" + Hex(key), "-in", input, "HMAC"})
                         .output);
}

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

bool HaveTools() {
    return vyntest::HaveProgram("openssl") &&
           vyntest::RunProgram({vyntest::kPython, "-c", "import olefile"}).exitCode == 0;
}

const CryptoFunctionList& Table() {
    static CryptoFunctionList table = [] {
        CryptoFunctionList filled{};
        FillCryptoFunctionList(&filled);
        return filled;
    }();
    return table;
}

// The accesses of a new container: one password access with made-up values,
// which is all a control file needs to be written.
HRESULT AddTestAccess(void*, IVQCA*, iEncryptionKey* key, iCtlWrappings* wrappings, HWND) {
    if (key == nullptr || !key->HasKeyHandle())
        return E_UNEXPECTED;
    iCtlWrappingPwd* pwd = nullptr;
    HRESULT hr = CreateWrappingPwd(&pwd);
    if (FAILED(hr))
        return hr;
    PwdWrappingInfo info = {};
    info.label = CountedStringDup(L"alice");
    info.id.Data1 = 7;
    const uint8_t one = 1;
    info.wrappedKey = CountedStringAllocBytes(&one, 1);
    info.pbeAlgorithm = 13;
    info.pbeSalt = CountedStringAllocBytes(&one, 1);
    info.pbeIterations = 1000;
    info.pbaAlgorithm = 23;
    info.verifier = CountedStringAllocBytes(&one, 1);
    info.pbaSalt = CountedStringAllocBytes(&one, 1);
    info.pbaIterations = 2000;
    info.wrapAlgorithm = 7;
    info.creationTime = info.modificationTime = 0x01D0000000000001ull;
    hr = pwd->SetInfo(&info);
    ClearPwdWrappingInfo(&info);
    iCtlWrapping* wrapping = nullptr;
    if (SUCCEEDED(hr))
        hr = pwd->QueryInterface(IID_iCtlWrapping, reinterpret_cast<void**>(&wrapping));
    pwd->Release();
    if (SUCCEEDED(hr)) {
        hr = wrappings->Add(wrapping);
        wrapping->Release();
    }
    return hr;
}

CKfs* Object(iKFS* container) {
    return dynamic_cast<CKfs*>(container);
}

// Containers made through a module-backed service standing in for the
// process-wide one. A container's key handle dies with the container; the
// fixture keeps a copy so that a reopened container can be unlocked with it.
class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = ModuleService::Create();
        ASSERT_NE(service_, nullptr);
        SetContainerCryptoServiceForTesting(service());
        SetNewContainerAccessFunction(AddTestAccess, nullptr);
    }
    void TearDown() override {
        for (KEY_HANDLE handle : keys_)
            Table().CryptDestroyObject(handle);
        SetNewContainerAccessFunction(nullptr, nullptr);
        SetContainerCryptoServiceForTesting(nullptr);
        service()->Release();
    }
    IVQCA* service() const { return static_cast<IVQCA*>(service_); }
    std::wstring W(const std::string& path) const { return vyntest::Wide(path); }

    // A new container, its key handle remembered.
    iKFS* Create(const std::string& path) {
        iKFS* container = nullptr;
        EXPECT_EQ(CreateContainer(W(path).c_str(), nullptr, &container), S_OK);
        if (container == nullptr)
            return nullptr;
        Ref<iEncryptionKey> key;
        EXPECT_EQ(container->GetKey(key.put()), S_OK);
        KEY_HANDLE copy = 0;
        EXPECT_EQ(Table().CryptCopyObject(key->GetKeyHandle(), &copy), S_OK);
        keys_.push_back(copy);
        keyOf_[path] = copy;
        return container;
    }

    // Opens a container and unlocks it with the remembered key.
    iKFS* OpenUnlocked(const std::string& path, BOOL readOnly = FALSE, HRESULT expected = S_OK) {
        iKFS* container = nullptr;
        EXPECT_EQ(OpenContainer(W(path).c_str(), readOnly, nullptr, nullptr, &container), S_OK);
        if (container == nullptr)
            return nullptr;
        EXPECT_FALSE(container->IsUnlocked());
        Ref<iKFSCat> none;
        EXPECT_EQ(container->GetCatalog(none.put()), E_NOTFOUND);
        Ref<iEncryptionKey> key;
        EXPECT_EQ(container->GetKey(key.put()), S_OK);
        KEY_HANDLE copy = 0;
        EXPECT_EQ(Table().CryptCopyObject(keyOf_[path], &copy), S_OK);
        key->SetKeyHandle(copy); // the container destroys it
        EXPECT_EQ(Object(container)->CompleteUnlock(), expected);
        return container;
    }

    // A folder, a file entry with a stored stream of `size` bytes.
    static void AddItems(iKFS* container, size_t size, GUID* fileId = nullptr) {
        Ref<iKFSCat> cat;
        ASSERT_EQ(container->GetCatalog(cat.put()), S_OK);
        GUID root = {}, folder = {}, file = {}, replaced = {};
        ASSERT_EQ(cat->CreateEntry(L"Folder", &root, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE,
                                   &folder, &replaced),
                  S_OK);
        const uint64_t length = size;
        ASSERT_EQ(cat->CreateEntry(L"data.bin", &folder, FALSE, &length, nullptr, nullptr, nullptr,
                                   TRUE, &file, &replaced),
                  S_OK);
        WCHAR* name = nullptr;
        ASSERT_EQ(FormatStreamName(&file, &name), S_OK);
        Ref<IStream> stream;
        ASSERT_EQ(container->GetStorage()->CreateStream(name, STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                                        0, 0, stream.put()),
                  S_OK);
        free(name);
        Bytes data(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
        DWORD done = 0;
        if (size != 0) {
            ASSERT_EQ(stream->Write(data.data(), static_cast<DWORD>(size), &done), S_OK);
        }
        // Stand-in seal values: the catalogue writes a file's tags with it.
        KEY_HANDLE sealKey = 0;
        ASSERT_EQ(container->GetSealKey(&sealKey), S_OK);
        vyntest::Counted seal1(Bytes(32, 0x11)), seal2(Bytes(32, 0x22));
        ASSERT_EQ(cat->SetEntrySealTags(&file, sealKey, seal1.get(), seal2.get()), S_OK);
        if (fileId != nullptr)
            *fileId = file;
    }

    vyntest::ScopedSettingsOverride settings_; // the shipped format version and hash
    vyntest::TempDir dir_;
    ModuleService* service_ = nullptr;
    std::vector<KEY_HANDLE> keys_;
    std::map<std::string, KEY_HANDLE> keyOf_;
};

// A new container, filled, committed, watermarked and sealed, read back by
// olefile: the layout, the blobs and their seals, the watermark and the
// compound-file seal, recomputed with openssl under the seal key.
TEST_F(ContainerTest, NewContainerAsOutsideReadersSeeIt) {
    if (!HaveTools())
        GTEST_SKIP() << "python3 with olefile or openssl is not installed";
    // The seal key is as long as the container key: learn that length first.
    uint32_t keySize = 0;
    {
        Ref<iKFS> probe;
        probe.p = Create(dir_.file("probe.vyn"));
        ASSERT_NE(probe.p, nullptr);
        Ref<iEncryptionKey> key;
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
        Ref<iKFS> box;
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

} // namespace
