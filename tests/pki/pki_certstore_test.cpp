// The certificate stores: the XML index, the resources over directory and
// memory safe storages, the root's "cache" store and the policy folders.
// Certificates are made by openssl; what the index says of them is checked
// against Python's cryptography package, the index text against the shipped
// DTD with xmllint, file names against openssl's MD5 and policy digests
// against sha256sum.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/settings.h"
#include "pki/asnobject.h"
#include "pki/certfiles.h"
#include "pki/certstoreresources.h"
#include "pki/certstoreroot.h"
#include "pki/certstoresetup.h"
#include "pki/certstorexml.h"
#include "pki/safestorage.h"
#include "runtime/comroot.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/sysconf.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace {

using vyntest::Bytes;
using vyntest::RunProgram;
using vyntest::TempDir;

// Owns one counted string and frees it on destruction. Copying is deleted so two owners never free
// the same string.
struct Counted {
    CountedString s = nullptr;
    Counted() = default;
    explicit Counted(const std::string& bytes)
        : s(CountedStringAllocBytes(bytes.data(), bytes.size())) {}
    explicit Counted(const Bytes& bytes) : s(CountedStringAllocBytes(bytes.data(), bytes.size())) {}
    Counted(const Counted&) = delete;
    ~Counted() { CountedStringFree(s); }
    // The bytes as a std::string, sized by byte length, so embedded zeros are kept.
    std::string Text() const {
        return std::string(reinterpret_cast<const char*>(s), CountedStringByteLen(s));
    }
};

// Both conversions go one code unit at a time, so only ASCII text comes back unchanged.
std::wstring Widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}
std::string Narrow(const std::wstring& s) {
    return std::string(s.begin(), s.end());
}

// Takes ownership of a malloc'd wide string: copies it, frees it, and turns null into an empty
// string.
std::wstring Take(WCHAR* text) {
    std::wstring copy = text != nullptr ? text : L"";
    free(text);
    return copy;
}

bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Permission bits of a path, with setuid, setgid and sticky included; 0 when stat fails.
mode_t Mode(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Drops the trailing newlines and spaces that program output leaves.
std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// ---- Certificates made by openssl, shared by every test ----

struct Certs {
    // Holds the keys and the PEM and DER forms of each certificate for the whole test program.
    TempDir dir;
    Bytes ca;      // CA:TRUE, pathlen 2, subject key identifier
    Bytes leaf;    // issued by ca: authority key identifier, serial 5
    Bytes other;   // self-signed, no extensions asked for
    Bytes lowerCn; // subject "CN=mixed case étude"
    // True only when every openssl call succeeded; the byte fields are filled only then.
    bool ok = false;

    // Made once, on first use, and shared by every test.
    static Certs& Get() {
        static Certs certs;
        return certs;
    }

private:
    // The && chain stops at the first failing step. The CA must come before MakeLeaf, which signs
    // with the CA's PEM file and key.
    Certs() {
        if (!vyntest::HaveProgram("openssl"))
            return;
        // Makes a self-signed RSA certificate valid for 30 days with an unencrypted key, appends
        // the extra arguments, then writes its DER copy.
        auto req = [&](const std::string& name, const std::string& subject,
                       std::vector<std::string> extra) {
            std::vector<std::string> argv = {
                "openssl",  "req",    "-x509",   "-newkey",
                "rsa:1024", "-nodes", "-keyout", dir.file(name + ".key"),
                "-subj",    subject,  "-days",   "30",
                "-outform", "PEM",    "-out",    dir.file(name + ".pem")};
            argv.insert(argv.end(), extra.begin(), extra.end());
            return RunProgram(argv).exitCode == 0 && ToDer(name);
        };
        ok =
            req("ca", "/CN=Store Test CA",
                {"-addext", "basicConstraints=critical,CA:TRUE,pathlen:2", "-addext",
                 "subjectKeyIdentifier=hash", "-addext", "keyUsage=keyCertSign,cRLSign"}) &&
            req("other", "/CN=Other Self Signed",
                {"-addext", "basicConstraints=CA:FALSE", "-addext", "subjectKeyIdentifier=none"}) &&
            req("lower", "/CN=mixed case \xC3\xA9tude", {"-utf8"}) && MakeLeaf();
        if (ok) {
            ca = vyntest::ReadFileBytes(dir.file("ca.der"));
            leaf = vyntest::ReadFileBytes(dir.file("leaf.der"));
            other = vyntest::ReadFileBytes(dir.file("other.der"));
            lowerCn = vyntest::ReadFileBytes(dir.file("lower.der"));
        }
    }

    // Converts name.pem into name.der.
    bool ToDer(const std::string& name) {
        return RunProgram({"openssl", "x509", "-in", dir.file(name + ".pem"), "-outform", "DER",
                           "-out", dir.file(name + ".der")})
                   .exitCode == 0;
    }

    // Writes the extension file, makes a request with a new key, signs it with the CA using serial
    // 5, and converts the result to DER.
    bool MakeLeaf() {
        dir.write("leaf.ext", "authorityKeyIdentifier=keyid:always\n"
                              "subjectKeyIdentifier=hash\n"
                              "keyUsage=digitalSignature,keyEncipherment\n");
        return RunProgram({"openssl", "req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout",
                           dir.file("leaf.key"), "-subj", "/CN=Store Test Leaf", "-out",
                           dir.file("leaf.csr")})
                       .exitCode == 0 &&
               RunProgram({"openssl", "x509", "-req", "-in", dir.file("leaf.csr"), "-CA",
                           dir.file("ca.pem"), "-CAkey", dir.file("ca.key"), "-set_serial", "5",
                           "-days", "30", "-extfile", dir.file("leaf.ext"), "-out",
                           dir.file("leaf.pem")})
                       .exitCode == 0 &&
               ToDer("leaf");
    }
};

// Skips a test when the shared certificates could not be made.
#define NEED_CERTS()                                                                               \
    if (!Certs::Get().ok)                                                                          \
    GTEST_SKIP() << "openssl could not make the test certificates"

// A certificate object that holds the given DER, decoded at once. Failures show through the
// EXPECTs, and the object is returned anyway.
ComRef<iAsnObject> Object(const Bytes& der) {
    ComRef<iAsnObject> object;
    EXPECT_EQ(CreateAsnObject(&object.p), S_OK);
    Counted data(der);
    EXPECT_EQ(object->Load(data.s, kAsnObjectCertificate, 1), S_OK);
    return object;
}

// The object's file name, as a narrow string.
std::string FileNameOf(iAsnObject* object) {
    WCHAR* name = nullptr;
    EXPECT_EQ(object->GetFileName(&name), S_OK);
    return Narrow(Take(name));
}

// Converts each name, then frees every name and the array, so the caller's outputs are consumed.
std::vector<std::string> Names(CountedString* names, uint32_t count) {
    std::vector<std::string> result;
    for (uint32_t i = 0; i < count; ++i) {
        result.push_back(Narrow(names[i]));
        CountedStringFree(names[i]);
    }
    free(names);
    return result;
}

// The objects' file names (in result order); releases them.
std::vector<std::string> FileNames(iAsnObject** objects, uint32_t count) {
    std::vector<std::string> result;
    for (uint32_t i = 0; i < count; ++i) {
        // Null slots are skipped, so the vector can be shorter than count.
        if (objects[i] != nullptr) {
            result.push_back(FileNameOf(objects[i]));
            objects[i]->Release();
        }
    }
    free(objects);
    return result;
}

// Copies a counted string's bytes into a byte vector.
Bytes BytesOf(CountedString counted) {
    const auto* data = reinterpret_cast<const uint8_t*>(counted);
    return Bytes(data, data + CountedStringByteLen(counted));
}

// Releases each non-null object, then frees the array.
void ReleaseAll(iAsnObject** objects, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (objects[i] != nullptr)
            objects[i]->Release();
    free(objects);
}

// The file name the store gives a DER certificate, from MakeCertFileName with the .cer kind.
std::string ExpectedFileName(const Bytes& der) {
    WCHAR* name = nullptr;
    Counted data(der);
    EXPECT_EQ(MakeCertFileName(data.s, kCertFileKindCer, &name), S_OK);
    return Narrow(Take(name));
}

// xmllint's verdict on a document text against the shipped DTD.
bool XmllintValid(const TempDir& dir, const std::string& text) {
    // Writes the text to one fixed file name in dir, replacing the previous check. --nonet keeps
    // xmllint from fetching anything over the network.
    const std::string file = dir.write("index-check.xml", text);
    return RunProgram({"xmllint", "--noout", "--nonet", "--dtdvalid",
                       vyntest::SourceDir() + "/resources/certstore/index.dtd", file})
               .exitCode == 0;
}

// Skips a test when xmllint is not installed.
#define NEED_XMLLINT()                                                                             \
    if (!vyntest::HaveProgram("xmllint"))                                                          \
    GTEST_SKIP() << "xmllint is not installed (libxml2-utils)"

// The shipped DTD and the side-path folder below a private data root.
class DataRoot {
public:
    // Creates the DTD folder and the side-path folder under a temporary root, copies the shipped
    // DTD there and points the data root at it. The destructor sets the data root back to null, so
    // later tests start from the default.
    DataRoot() {
        RunProgram({"mkdir", "-p", root_.file("usr/share/tolva/certstore"),
                    root_.file("VQ/XML_CertStore")});
        RunProgram({"cp", vyntest::SourceDir() + "/resources/certstore/index.dtd",
                    root_.file("usr/share/tolva/certstore/index.dtd")});
        SetDataRootForTesting(root_.path().c_str());
    }
    ~DataRoot() { SetDataRootForTesting(nullptr); }
    // The temporary root, for reading or removing files below it.
    const TempDir& dir() const { return root_; }

private:
    TempDir root_;
};

// ---- File names ----

TEST(CertFileNames, NameIsTheMd5ReadAsAGuid) {
    // The store name of a DER certificate is its MD5 laid out as a brace-enclosed GUID plus .cer.
    // Kind 7 gives the same GUID with .crl.
    NEED_CERTS();
    // openssl's MD5 of the DER file, laid out as a GUID: the first three
    // groups little-endian, the last two in byte order.
    const std::string md5 =
        Trim(RunProgram({"openssl", "dgst", "-md5", "-r", Certs::Get().dir.file("ca.der")}).output);
    // openssl dgst -r prints the digest first. Its first 32 hex digits are the MD5, upper-cased to
    // match the name.
    ASSERT_GE(md5.size(), 32u);
    std::string h = md5.substr(0, 32);
    for (char& c : h)
        c = static_cast<char>(toupper(c));
    // Reverses the order of the given number of bytes, starting at hex offset at: with h beginning
    // 00112233, swap(0, 4) gives 33221100.
    auto swap = [&](size_t at, size_t bytes) {
        std::string out;
        for (size_t i = bytes; i-- > 0;)
            out += h.substr(at + 2 * i, 2);
        return out;
    };
    // Groups of 8, 4, 4, 4 and 12 hex digits, the first three byte-swapped.
    const std::string guid = "{" + swap(0, 4) + "-" + swap(8, 2) + "-" + swap(12, 2) + "-" +
                             h.substr(16, 4) + "-" + h.substr(20, 12) + "}";
    EXPECT_EQ(ExpectedFileName(Certs::Get().ca), guid + ".cer");
    WCHAR* crl = nullptr;
    Counted data(Certs::Get().ca);
    // Kind value 7 is expected to give the .crl extension.
    ASSERT_EQ(MakeCertFileName(data.s, 7, &crl), S_OK);
    EXPECT_EQ(Narrow(Take(crl)), guid + ".crl");
}

TEST(CertFileNames, KindsAndAcceptedEntryNames) {
    // GetFileKind looks only at a lower-case extension. .cer and .crl are known; .CER, .cer.xml
    // and a name without a dot are not. Even a bare .cer gets a kind. IsCertStoreFileName accepts
    // only a brace-enclosed GUID of hex digits, in either case, with that extension. It refuses
    // paths, parent references, a G among the digits and plain names.
    const struct {
        const WCHAR* name;
        HRESULT kindStatus;
        int32_t kind;
        BOOL storeName;
    } cases[] = {
        {L"{0123ABCD-4567-89EF-0123-456789ABCDEF}.cer", S_OK, kCertFileKindCer, TRUE},
        {L"{0123abcd-4567-89ef-0123-456789abcdef}.crl", S_OK, kCertFileKindCrl, TRUE},
        {L"{0123ABCD-4567-89EF-0123-456789ABCDEF}.CER", E_NOTFOUND, 0, FALSE},
        {L"notes.cer", S_OK, kCertFileKindCer, FALSE},
        {L"../../../etc/passwd.cer", S_OK, kCertFileKindCer, FALSE},
        {L"{0123ABCD-4567-89EF-0123-456789ABCDEF}/../x.cer", S_OK, kCertFileKindCer, FALSE},
        {L"{0123ABCD-4567-89EF-0123-456789ABCDEG}.cer", S_OK, kCertFileKindCer, FALSE},
        {L"{0123ABCD-4567-89EF-0123-456789ABCDEF}.cer.xml", E_NOTFOUND, 0, FALSE},
        {L"cer", E_NOTFOUND, 0, FALSE},
        {L".cer", S_OK, kCertFileKindCer, FALSE},
        {L"", E_NOTFOUND, 0, FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        int32_t kind = 0;
        EXPECT_EQ(GetFileKind(c.name, &kind), c.kindStatus);
        // The kind is compared only when it was found.
        if (SUCCEEDED(c.kindStatus)) {
            EXPECT_EQ(kind, c.kind);
        }
        EXPECT_EQ(IsCertStoreFileName(c.name), c.storeName);
    }
}

// ---- The XML index ----

ComRef<iCertStoreXML> NewIndex(const WCHAR* store = L"cache") {
    // An empty index, loaded from no text and named after the store; the default name is cache.
    ComRef<iCertStoreXML> index;
    EXPECT_EQ(CreateCertStoreXML(&index.p), S_OK);
    EXPECT_EQ(index->Load(store, nullptr), S_OK);
    return index;
}

// The index's document text.
std::string TextOf(iCertStoreXML* index) {
    Counted text;
    EXPECT_EQ(index->GetText(&text.s), S_OK);
    return text.Text();
}

HRESULT AddToIndex(iCertStoreXML* index, const Bytes& der, const WCHAR* folder,
                   uint32_t flags = kCertXmlAddAll) {
    // Gives the object the name the store would use, then adds it under the folder. By default
    // every optional child element is written, and a folder not yet in the index is made.
    ComRef<iAsnObject> object = Object(der);
    WCHAR* name = nullptr;
    Counted data(der);
    EXPECT_EQ(MakeCertFileName(data.s, kCertFileKindCer, &name), S_OK);
    EXPECT_EQ(object->SetFileName(name), S_OK);
    free(name);
    return index->AddCertificate(object.p, folder, flags);
}

// What Python's cryptography package reads from a DER certificate, in the
// index's text forms.
std::map<std::string, std::string> PythonView(const std::string& derPath) {
    // The script prints key=value lines. The subject and issuer values are base64 MD5 digests of
    // the name DER. The serial is big-endian with one byte more than bit_length // 8: serial 5
    // gives the single byte 05, while 128 gives 00 80. Times are 8-byte little-endian FILETIME
    // counts since 1601. ski or aki is empty when the extension is absent.
    static const char kScript[] = R"(
import base64, hashlib, sys, datetime
from cryptography import x509
der = open(sys.argv[1], 'rb').read()
c = x509.load_der_x509_certificate(der)
b64 = lambda b: base64.b64encode(b).decode()
def ft(t):
    epoch = datetime.datetime(1601, 1, 1)
    return b64(int((t - epoch).total_seconds() * 10**7).to_bytes(8, 'little'))
print('size=%d' % len(der))
print('subject=' + b64(hashlib.md5(c.subject.public_bytes()).digest()))
print('issuer=' + b64(hashlib.md5(c.issuer.public_bytes()).digest()))
n = c.serial_number
print('serialnumber=' + b64(n.to_bytes(n.bit_length() // 8 + 1, 'big')))
print('notbefore=' + ft(c.not_valid_before))
print('notafter=' + ft(c.not_valid_after))
for name, cls, attr in (('ski', x509.SubjectKeyIdentifier, 'digest'),
                        ('aki', x509.AuthorityKeyIdentifier, 'key_identifier')):
    try:
        print(name + '=' + b64(getattr(c.extensions.get_extension_for_class(cls).value, attr)))
    except x509.ExtensionNotFound:
        print(name + '=')
)";
    std::map<std::string, std::string> view;
    const auto result = RunProgram({vyntest::kPython, "-c", kScript, derPath});
    size_t start = 0;
    const std::string& out = result.output;
    // Splits at the first '=' only, since base64 values may end in '=' padding. Lines without one
    // are ignored.
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            view[line.substr(0, eq)] = line.substr(eq + 1);
        // Moving past the newline also ends the loop once start reaches the end of the output.
        start = end + 1;
    }
    return view;
}

// The text of a certificate element's child (or attribute "@name"), read
// back through the document layer.
std::string ElementValue(const std::string& text, const std::string& file,
                         const std::string& what) {
    const std::string script = R"(
import sys, xml.dom.minidom as m
d = m.parseString(open(sys.argv[1], 'rb').read())
for c in d.getElementsByTagName('certificate'):
    if c.getAttribute('filename') != sys.argv[2]:
        continue
    w = sys.argv[3]
    if w.startswith('@'):
        print(c.getAttribute(w[1:]))
    elif '@' in w:
        e, a = w.split('@')
        n = c.getElementsByTagName(e)
        print(n[0].getAttribute(a) if n else '<none>')
    else:
        n = c.getElementsByTagName(w)
        print(''.join(t.data for t in n[0].childNodes) if n else '<none>')
)";
    TempDir dir;
    const std::string path = dir.write("doc.xml", text);
    // Trim removes the newline that print adds.
    return Trim(RunProgram({vyntest::kPython, "-c", script, path, file, what}).output);
}

TEST(CertStoreXml, CertificateElementsAgreeWithPythonAndTheDtd) {
    // Three certificates in two folders. The document must declare ISO-8859-1 and pass the DTD,
    // and each element's values must match what Python reads from the DER.
    NEED_CERTS();
    NEED_XMLLINT();
    ComRef<iCertStoreXML> index = NewIndex();
    ASSERT_EQ(AddToIndex(index.p, Certs::Get().ca, L"trusted"), S_OK);
    ASSERT_EQ(AddToIndex(index.p, Certs::Get().leaf, L"trusted"), S_OK);
    ASSERT_EQ(AddToIndex(index.p, Certs::Get().other, L"untrusted"), S_OK);
    const std::string text = TextOf(index.p);
    EXPECT_NE(text.find("encoding=\"ISO-8859-1\""), std::string::npos) << text;
    TempDir dir;
    EXPECT_TRUE(XmllintValid(dir, text)) << text;

    // The CA flag and path length come from basicConstraints. Only the CA has pathlen 2; the
    // others have no maxlength value.
    const struct {
        const char* name;
        const Bytes* der;
        const char* ca;
        const char* maxlength;
    } certs[] = {{"ca", &Certs::Get().ca, "true", "2"},
                 {"leaf", &Certs::Get().leaf, "false", ""},
                 {"other", &Certs::Get().other, "false", ""}};
    for (const auto& c : certs) {
        SCOPED_TRACE(c.name);
        const std::string file = ExpectedFileName(*c.der);
        auto view = PythonView(Certs::Get().dir.file(std::string(c.name) + ".der"));
        ASSERT_FALSE(view.empty());
        EXPECT_EQ(ElementValue(text, file, "@size"), view["size"]);
        for (const char* child : {"subject", "issuer", "serialnumber", "notbefore", "notafter"})
            EXPECT_EQ(ElementValue(text, file, child), view[child]) << child;
        for (const char* child : {"ski", "aki"})
            EXPECT_EQ(ElementValue(text, file, child), view[child].empty() ? "<none>" : view[child])
                << child;
        EXPECT_EQ(ElementValue(text, file, "CA@value"), c.ca);
        EXPECT_EQ(ElementValue(text, file, "CA@maxlength"), c.maxlength);
    }
    // The name elements hold the common name text as openssl set it.
    EXPECT_EQ(ElementValue(text, ExpectedFileName(Certs::Get().leaf), "subject_name"),
              "Store Test Leaf");
    EXPECT_EQ(ElementValue(text, ExpectedFileName(Certs::Get().leaf), "issuer_name"),
              "Store Test CA");

    // Without the optional flags only the fixed children are written.
    ComRef<iCertStoreXML> bare = NewIndex();
    // The three children checked are among those left out, and the smaller element still passes
    // the DTD.
    ASSERT_EQ(AddToIndex(bare.p, Certs::Get().leaf, L"trusted", 0), S_OK);
    const std::string bareText = TextOf(bare.p);
    const std::string leafFile = ExpectedFileName(Certs::Get().leaf);
    for (const char* child : {"notbefore", "aki", "ski"})
        EXPECT_EQ(ElementValue(bareText, leafFile, child), "<none>") << child;
    EXPECT_TRUE(XmllintValid(dir, bareText)) << bareText;
}

TEST(CertStoreXml, ValidateAgreesWithXmllint) {
    NEED_CERTS();
    NEED_XMLLINT();
    // Validate reads the DTD from the data root, so a private root with a copy of the shipped DTD
    // is set up first.
    DataRoot data;
    TempDir dir;
    // Each text must get the same verdict from Validate as from xmllint. A missing certstore name,
    // an unknown element and a CA value other than true or false are all invalid.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"<certstore name=\"cache\"/>", true},
        {"<certstore name=\"cache\"><store name=\"trusted\"/></certstore>", true},
        {"<certstore><store name=\"trusted\"/></certstore>", false},
        {"<certstore name=\"c\"><folder name=\"trusted\"/></certstore>", false},
        {"<certstore name=\"c\"><store name=\"t\"><certificate filename=\"a\" size=\"1\">"
         "<CA value=\"maybe\"/></certificate></store></certstore>",
         false},
        {"<certstore name=\"c\"><store name=\"t\"><certificate filename=\"a\" size=\"1\">"
         "<CA value=\"false\"/><subject_name/><issuer_name/><serialnumber>AQ==</serialnumber>"
         "<keyusages>0</keyusages><subject/><issuer/></certificate></store></certstore>",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ComRef<iCertStoreXML> index;
        ASSERT_EQ(CreateCertStoreXML(&index.p), S_OK);
        Counted text{std::string(c.text)};
        ASSERT_EQ(index->Load(L"c", text.s), S_OK);
        // 2 is neither TRUE nor FALSE, so a verdict that is never written is caught.
        BOOL valid = 2;
        ASSERT_EQ(index->Validate(&valid), S_OK);
        EXPECT_EQ(valid != FALSE, c.valid);
        EXPECT_EQ(XmllintValid(dir, c.text), c.valid);
    }

    // Without the DTD there is no verdict.
    ASSERT_EQ(remove(data.dir().file("usr/share/tolva/certstore/index.dtd").c_str()), 0);
    ComRef<iCertStoreXML> index = NewIndex();
    BOOL valid = FALSE;
    EXPECT_EQ(index->Validate(&valid), E_FAIL);
}

TEST(CertStoreXml, FoldersAndLookups) {
    NEED_CERTS();
    ComRef<iCertStoreXML> index = NewIndex();
    // An index that was never loaded refuses to list folders.
    ComRef<iCertStoreXML> closed;
    ASSERT_EQ(CreateCertStoreXML(&closed.p), S_OK);
    CountedString* names = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(closed->ListFolders(&names, &count), E_NOT_INITIALIZED);

    ASSERT_EQ(index->AddFolder(L"trusted", 0), S_OK);
    ASSERT_EQ(index->AddFolder(L"untrusted", 0), S_OK);
    // Adding an existing folder without kCertXmlReplace fails instead of emptying it.
    EXPECT_EQ(index->AddFolder(L"trusted", 0), E_EXISTS);
    ASSERT_EQ(AddToIndex(index.p, Certs::Get().ca, L"trusted"), S_OK);
    ASSERT_EQ(AddToIndex(index.p, Certs::Get().ca, L"untrusted"), S_OK);
    ASSERT_EQ(AddToIndex(index.p, Certs::Get().leaf, L"trusted"), S_OK);
    ASSERT_EQ(AddToIndex(index.p, Certs::Get().lowerCn, L"extra"), S_OK); // folder made
    const std::string ca = ExpectedFileName(Certs::Get().ca);
    const std::string leaf = ExpectedFileName(Certs::Get().leaf);
    const std::string lower = ExpectedFileName(Certs::Get().lowerCn);

    // Folders are listed in the order they were made, with the one made implicitly by an add
    // coming last.
    ASSERT_EQ(index->ListFolders(&names, &count), S_OK);
    EXPECT_EQ(Names(names, count), (std::vector<std::string>{"trusted", "untrusted", "extra"}));
    // The CA sits in two folders, and both are reported.
    ASSERT_EQ(index->FindFoldersOfFile(Widen(ca).c_str(), &names, &count), S_OK);
    EXPECT_EQ(Names(names, count), (std::vector<std::string>{"trusted", "untrusted"}));

    iAsnObject** objects = nullptr;
    // Certificates come back in the order they were added, so objects[1] is the leaf.
    ASSERT_EQ(index->ListCertificates(L"trusted", &objects, &count), S_OK);
    ASSERT_EQ(count, 2u);
    // A listed object carries the summary and size read from the index.
    CertSummary* summary = nullptr;
    ASSERT_EQ(objects[1]->GetSummary(&summary), S_OK);
    EXPECT_STREQ(summary->subjectName, L"Store Test Leaf");
    EXPECT_NE(summary->authorityKeyId, nullptr);
    FreeCertSummary(summary);
    uint32_t size = 0;
    ASSERT_EQ(objects[1]->GetSize(&size), S_OK);
    EXPECT_EQ(size, Certs::Get().leaf.size());
    EXPECT_EQ(FileNames(objects, count), (std::vector<std::string>{ca, leaf}));
    // An unknown folder is not an error: it gives zero results and no array.
    ASSERT_EQ(index->ListCertificates(L"nothing", &objects, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(objects, nullptr);

    // Subject search: exact, folded for A-Z only, all folders.
    const struct {
        const WCHAR* folder;
        const WCHAR* text;
        BOOL exact;
        std::vector<std::string> found;
    } searches[] = {
        {L"trusted", L"Store Test", TRUE, {ca, leaf}},
        {L"trusted", L"STORE TEST LEAF", TRUE, {}},
        {L"trusted", L"STORE TEST LEAF", FALSE, {leaf}},
        {nullptr, L"Store Test CA", TRUE, {ca, ca}},
        {nullptr, L"MIXED CASE \u00E9TUDE", FALSE, {lower}},
        {nullptr, L"MIXED CASE \u00C9TUDE", FALSE, {}},
    };
    // Exact matching keeps case as given yet matches part of a name, so "Store Test" finds both
    // certificates. Without exact, only A to Z are folded: é matches é, but É does not match it.
    // With no folder every folder is searched, so the CA, stored twice, is found twice.
    for (const auto& s : searches) {
        SCOPED_TRACE(Narrow(s.text));
        ASSERT_EQ(index->SearchBySubject(s.folder, s.text, s.exact, &objects, &count), S_OK);
        EXPECT_EQ(FileNames(objects, count), s.found);
    }

    iAsnObject* object = nullptr;
    // Ten characters from inside the leaf's name are enough to find it when no folder is given, so
    // the match is on part of the file name.
    ASSERT_EQ(index->FindByFileName(nullptr, Widen(leaf.substr(3, 10)).c_str(), &object), S_OK);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(FileNameOf(object), leaf);
    object->Release();
    // A non-null starting value proves that a search which finds nothing clears the output and
    // still succeeds.
    object = reinterpret_cast<iAsnObject*>(1);
    EXPECT_EQ(index->FindByFileName(L"untrusted", Widen(leaf).c_str(), &object), S_OK);
    EXPECT_EQ(object, nullptr);

    // Authority certificates and issuer candidates.
    ASSERT_EQ(index->ListCACertificates(L"trusted", &objects, &count), S_OK);
    // Only the CA is listed, since only it is a CA.
    EXPECT_EQ(FileNames(objects, count), (std::vector<std::string>{ca}));
    // The issuer search takes the issuer's subject digest and subject key identifier in the
    // index's base64 form. Here they come from Python's reading of the CA.
    auto view = PythonView(Certs::Get().dir.file("ca.der"));
    const std::wstring subject = Widen(view["subject"]), ski = Widen(view["ski"]);
    ASSERT_EQ(
        index->FindIssuerCandidates(L"trusted", subject.c_str(), ski.c_str(), &objects, &count),
        S_OK);
    EXPECT_EQ(FileNames(objects, count), (std::vector<std::string>{ca}));
    // Without a key identifier the subject digest alone selects. A key identifier that matches
    // nothing, or a folder without the CA, gives E_NOTFOUND.
    ASSERT_EQ(index->FindIssuerCandidates(L"trusted", subject.c_str(), nullptr, &objects, &count),
              S_OK);
    EXPECT_EQ(FileNames(objects, count), (std::vector<std::string>{ca}));
    EXPECT_EQ(index->FindIssuerCandidates(L"trusted", subject.c_str(), L"AAAA", &objects, &count),
              E_NOTFOUND);
    EXPECT_EQ(index->FindIssuerCandidates(L"extra", subject.c_str(), nullptr, &objects, &count),
              E_NOTFOUND);

    // Removal, and a replaced folder that comes back empty at the end.
    ASSERT_EQ(index->RemoveCertificate(L"trusted", Widen(leaf).c_str()), S_OK);
    // Removing the same entry again finds nothing.
    EXPECT_EQ(index->RemoveCertificate(L"trusted", Widen(leaf).c_str()), E_NOTFOUND);
    // Replacing a folder drops its contents and moves it to the end of the folder list.
    ASSERT_EQ(index->AddFolder(L"trusted", kCertXmlReplace), S_OK);
    ASSERT_EQ(index->ListFolders(&names, &count), S_OK);
    EXPECT_EQ(Names(names, count), (std::vector<std::string>{"untrusted", "extra", "trusted"}));
    ASSERT_EQ(index->ListCertificates(L"trusted", &objects, &count), S_OK);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(index->RemoveFolder(L"extra"), S_OK);
    EXPECT_EQ(index->RemoveFolder(L"extra"), E_NOTFOUND);
}

TEST(CertStoreXml, CallerTextNeverChangesAQuery) {
    // A folder name with both kinds of quote is stored and found as given. Texts built to break
    // out of a quoted XPath literal select nothing.
    NEED_CERTS();
    ComRef<iCertStoreXML> index = NewIndex();
    const WCHAR* kOdd = L"it's \"quoted\"";
    ASSERT_EQ(AddToIndex(index.p, Certs::Get().ca, kOdd), S_OK);
    ASSERT_EQ(AddToIndex(index.p, Certs::Get().leaf, L"trusted"), S_OK);
    CountedString* names = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(index->ListFolders(&names, &count), S_OK);
    EXPECT_EQ(Names(names, count), (std::vector<std::string>{Narrow(kOdd), "trusted"}));

    iAsnObject** objects = nullptr;
    ASSERT_EQ(index->ListCertificates(kOdd, &objects, &count), S_OK);
    EXPECT_EQ(FileNames(objects, count),
              (std::vector<std::string>{ExpectedFileName(Certs::Get().ca)}));
    // Texts that would widen a pasted query select nothing.
    for (const WCHAR* hostile : {L"x\"] | /certstore/store/certificate | /x[\"",
                                 L"x'] | /certstore/store/certificate | /x['", L"\" or \"\"=\""}) {
        // Each text closes a quote of one kind and adds a union over every certificate, or a
        // comparison that is always true. A query that pasted such a text in would match
        // everything; here every lookup finds nothing.
        SCOPED_TRACE(Narrow(hostile));
        ASSERT_EQ(index->ListCertificates(hostile, &objects, &count), S_OK);
        EXPECT_EQ(count, 0u);
        free(objects);
        ASSERT_EQ(index->SearchBySubject(nullptr, hostile, TRUE, &objects, &count), S_OK);
        EXPECT_EQ(count, 0u);
        free(objects);
        ASSERT_EQ(index->FindFoldersOfFile(hostile, &names, &count), S_OK);
        EXPECT_EQ(count, 0u);
        // Removal with such a name finds no entry, so the leaf checked below is untouched.
        EXPECT_EQ(index->RemoveCertificate(L"trusted", hostile), E_NOTFOUND);
    }
    ASSERT_EQ(index->ListCertificates(L"trusted", &objects, &count), S_OK);
    EXPECT_EQ(FileNames(objects, count).size(), 1u);
}

// A folder, subject or file name that no XML document can hold (a control
// character) matches nothing: every lookup answers as it does for a text that
// is simply absent, instead of failing in the XPath parser.
TEST(CertStoreXml, TextsNoDocumentCanHoldMatchNothing) {
    // Every lookup gets each text as a folder, subject or file name. The statuses and counts must
    // equal those for a plain absent text.
    NEED_CERTS();
    ComRef<iCertStoreXML> index = NewIndex();
    ASSERT_EQ(AddToIndex(index.p, Certs::Get().ca, L"trusted"), S_OK);
    // Every answer of the index for one text, as folder, subject and file name.
    auto answers = [&](const WCHAR* text) {
        // Collects the status and count of each call, then resets the outputs so no value carries
        // over to the next call. The last element records whether FindByFileName left its object
        // null.
        std::vector<long long> got;
        iAsnObject** objects = nullptr;
        CountedString* names = nullptr;
        uint32_t count = 99;
        auto add = [&](HRESULT hr) {
            got.push_back(static_cast<long long>(hr));
            got.push_back(count);
            free(objects);
            free(names);
            objects = nullptr;
            names = nullptr;
            count = 99;
        };
        add(index->ListCertificates(text, &objects, &count));
        add(index->ListCACertificates(text, &objects, &count));
        add(index->SearchBySubject(text, L"CA", TRUE, &objects, &count));
        add(index->SearchBySubject(nullptr, text, TRUE, &objects, &count));
        add(index->SearchBySubject(nullptr, text, FALSE, &objects, &count));
        add(index->FindFoldersOfFile(text, &names, &count));
        add(index->FindIssuerCandidates(L"trusted", text, nullptr, &objects, &count));
        add(index->FindIssuerCandidates(text, L"00", text, &objects, &count));
        add(index->RemoveCertificate(text, L"x.cer"));
        add(index->RemoveCertificate(L"trusted", text));
        add(index->RemoveFolder(text));
        iAsnObject* object = nullptr;
        add(index->FindByFileName(text, L".cer", &object));
        add(index->FindByFileName(nullptr, text, &object));
        got.push_back(object == nullptr);
        return got;
    };
    const std::vector<long long> absent = answers(L"absent");
    // Each text holds at least one character that XML 1.0 does not allow, such as \x01, \x1F, \x0B
    // or U+FFFE.
    for (const WCHAR* text : {L"a\x01b", L"\x1F", L"tab\tand\x7F\x0B", L"x\xFFFE"}) {
        SCOPED_TRACE(Narrow(text));
        EXPECT_EQ(answers(text), absent);
    }
    // The certificate is still there, and an ordinary text still finds it.
    iAsnObject** objects = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(index->ListCertificates(L"trusted", &objects, &count), S_OK);
    EXPECT_EQ(FileNames(objects, count).size(), 1u);
}

TEST(CertStoreXml, SideFilesStayInTheirFolder) {
    // The saved index goes to the side path below the private data root. SaveFile before OpenFile
    // fails, and so does DeleteFile of a file never written.
    DataRoot data;
    ComRef<iCertStoreXML> index;
    ASSERT_EQ(CreateCertStoreXML(&index.p), S_OK);
    EXPECT_EQ(index->SaveFile(), E_NOT_INITIALIZED);
    EXPECT_EQ(index->DeleteFile(L"cache"), E_NOTFOUND);
    // Opening a store that has no file yet succeeds with an empty index, which SaveFile then
    // writes as cache.xml.
    ASSERT_EQ(index->OpenFile(L"cache", 0), S_OK);
    ASSERT_EQ(index->AddFolder(L"trusted", 0), S_OK);
    ASSERT_EQ(index->SaveFile(), S_OK);
    const std::string file = data.dir().file("VQ/XML_CertStore/cache.xml");
    EXPECT_TRUE(Exists(file));

    ComRef<iCertStoreXML> again;
    ASSERT_EQ(CreateCertStoreXML(&again.p), S_OK);
    // A second object opens the saved file and sees the folder. kCertXmlReplace then opens it
    // empty.
    ASSERT_EQ(again->OpenFile(L"cache", 0), S_OK);
    BOOL valid = FALSE;
    ASSERT_EQ(again->Validate(&valid), S_OK);
    EXPECT_TRUE(valid);
    CountedString* names = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(again->ListFolders(&names, &count), S_OK);
    EXPECT_EQ(Names(names, count), (std::vector<std::string>{"trusted"}));
    ASSERT_EQ(again->OpenFile(L"cache", kCertXmlReplace), S_OK);
    ASSERT_EQ(again->ListFolders(&names, &count), S_OK);
    EXPECT_EQ(count, 0u);

    // DeleteFile takes the name as it stands, without ".xml".
    EXPECT_EQ(index->DeleteFile(L"cache"), E_NOTFOUND);
    // Only a file named exactly cache counts. The cache.xml written above is not what DeleteFile
    // looks for.
    data.dir().write("VQ/XML_CertStore/cache", "x");
    EXPECT_EQ(index->DeleteFile(L"cache"), S_OK);
    EXPECT_FALSE(Exists(data.dir().file("VQ/XML_CertStore/cache")));
    // Names that would leave the folder are refused.
    data.dir().write("outside", "keep");
    // A parent reference, an empty name or a slash is refused by both calls before any file is
    // touched.
    for (const WCHAR* name : {L"../../outside", L"..", L"", L"a/b"}) {
        EXPECT_EQ(index->DeleteFile(name), E_INVALIDARG);
        EXPECT_EQ(index->OpenFile(name, 0), E_INVALIDARG);
    }
    EXPECT_TRUE(Exists(data.dir().file("outside")));
}

// ---- Resources ----

class StoreRoot : public ::testing::Test {
protected:
    // Each test gets a fresh root under its own temporary home. TearDown frees the root so the
    // next test starts over.
    void SetUp() override { ASSERT_EQ(InitCertStoreRoot(Widen(home_.path()).c_str(), L"x"), S_OK); }
    void TearDown() override { FreeCertStoreRoot(); }

    // The root folder is certstores, below the home passed to InitCertStoreRoot.
    std::string Root() const { return home_.file("certstores"); }
    std::string StorePath(const std::string& rel) const { return Root() + "/" + rel; }

    // A resources object initialised for the given kind, directory by default.
    ComRef<iCertStoreResources> Resources(int32_t kind = kCertStoreKindDirectory) {
        ComRef<iCertStoreResources> resources;
        EXPECT_EQ(CreateCertStoreResources(&resources.p), S_OK);
        EXPECT_EQ(resources->Init(kind), S_OK);
        return resources;
    }

    TempDir home_;
};

TEST_F(StoreRoot, RootIsPrivateAndHoldsTheCacheStore) {
    // The root, the cache store and its untrusted_pol folder are private to the owner (mode 0700).
    // The cache index names that folder and passes the DTD.
    NEED_XMLLINT();
    EXPECT_EQ(Mode(Root()), 0700u);
    EXPECT_EQ(Mode(StorePath("cache")), 0700u);
    EXPECT_EQ(Mode(StorePath("cache/untrusted_pol")), 0700u);
    const std::string index = vyntest::ReadFile(StorePath("cache/cache.xml"));
    EXPECT_NE(index.find("<store name=\"untrusted_pol\"/>"), std::string::npos) << index;
    TempDir dir;
    EXPECT_TRUE(XmllintValid(dir, index)) << index;

    // A second start keeps what the cache holds.
    vyntest::WriteFile(StorePath("cache/untrusted_pol/keep"), std::string("x"));
    // Initialising again over an existing root leaves the files in the cache folder, and the index
    // text, exactly as they were.
    ASSERT_EQ(InitCertStoreRoot(Widen(home_.path()).c_str(), L"x"), S_OK);
    EXPECT_TRUE(Exists(StorePath("cache/untrusted_pol/keep")));
    EXPECT_EQ(vyntest::ReadFile(StorePath("cache/cache.xml")), index);
}

TEST(CertStoreRootSetUp, CacheStoreFailureIsReportedWithTheRootKept) {
    // A plain file where the cache store folder should be makes setup fail with E_FILE_EXISTS. The
    // root path stays set all the same and must be freed.
    TempDir home;
    RunProgram({"mkdir", "-p", home.file("certstores")});
    home.write("certstores/cache", "a file where the store should be");
    EXPECT_EQ(InitCertStoreRoot(Widen(home.path()).c_str(), L"x"), E_FILE_EXISTS);
    WCHAR* root = nullptr;
    ASSERT_EQ(GetCertStoreRoot(&root), S_OK);
    EXPECT_EQ(Narrow(Take(root)), home.file("certstores"));
    FreeCertStoreRoot();
}

TEST_F(StoreRoot, InitKinds) {
    // Calls before Init report not initialized. Kind 3 is unknown and the container kind is not
    // implemented. Once the directory kind is set, folder work still needs an open store.
    ComRef<iCertStoreResources> resources;
    ASSERT_EQ(CreateCertStoreResources(&resources.p), S_OK);
    EXPECT_EQ(resources->OpenStore(L"cache"), E_NOT_INITIALIZED);
    EXPECT_EQ(resources->Init(3), E_INTERNAL);
    EXPECT_EQ(resources->Init(kCertStoreKindContainer), E_NOTIMPL);
    EXPECT_EQ(resources->Init(kCertStoreKindDirectory), S_OK);
    EXPECT_EQ(resources->CreateFolder(L"x", 0), E_NOT_INITIALIZED);
    EXPECT_EQ(resources->OpenStore(nullptr), E_NOTFOUND); // "safe" does not exist yet
    // CreateStore leaves the new store open, so it is closed before OpenStore can open it by the
    // default name.
    ASSERT_EQ(resources->CreateStore(L"safe", 0), S_OK);
    ASSERT_EQ(resources->CloseStore(), S_OK);
    ASSERT_EQ(resources->OpenStore(nullptr), S_OK);
    // Only one store may be open at a time. Checking or rebuilding an index while one is open is
    // refused as busy.
    EXPECT_EQ(resources->OpenStore(L"cache"), E_ALREADY_INITIALIZED);
    EXPECT_EQ(resources->CheckIndex(L"safe", FALSE, nullptr), E_BUSY);
    EXPECT_EQ(resources->RebuildIndex(L"safe"), E_BUSY);
    // Rewrap on the resources object succeeds with null arguments, while the free function
    // RewrapSafeStore is not implemented.
    EXPECT_EQ(resources->Rewrap(nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_EQ(resources->CloseStore(), S_OK);
    // The store's index file, named after the store, exists once the store is closed.
    EXPECT_TRUE(Exists(StorePath("safe/safe.xml")));
    EXPECT_EQ(RewrapSafeStore(nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
}

TEST_F(StoreRoot, CertificatesOnDiskAndInTheIndex) {
    NEED_CERTS();
    ComRef<iCertStoreResources> resources = Resources();
    ASSERT_EQ(resources->CreateStore(L"work", 0), S_OK);
    ASSERT_EQ(resources->CreateFolder(L"trusted", 0), S_OK);
    ASSERT_EQ(resources->CreateFolder(L"untrusted", 0), S_OK);
    const Bytes& caDer = Certs::Get().ca;
    const std::string caFile = ExpectedFileName(caDer);
    // The same DER may sit in several folders. Each add gives the object the store's file name,
    // and a second add to the same folder gives E_EXISTS.
    for (const WCHAR* folder : {L"trusted", L"untrusted"}) {
        ComRef<iAsnObject> object = Object(caDer);
        ASSERT_EQ(resources->AddCertificate(object.p, folder), S_OK);
        EXPECT_EQ(FileNameOf(object.p), caFile);
    }
    ComRef<iAsnObject> again = Object(caDer);
    EXPECT_EQ(resources->AddCertificate(again.p, L"trusted"), E_EXISTS);
    ComRef<iAsnObject> leaf = Object(Certs::Get().leaf);
    ASSERT_EQ(resources->AddCertificate(leaf.p, L"trusted"), S_OK);
    // The file in the folder holds exactly the DER that was added.
    EXPECT_EQ(vyntest::ReadFileBytes(StorePath("work/trusted/" + caFile)), caDer);

    // The folder listing: once per folder, the duplicate add not counted.
    CountedString* names = nullptr;
    uint32_t count = 0;
    // A certificate is found by its content, not by the object used to add it: again was never
    // stored, yet its folders are listed.
    ASSERT_EQ(resources->GetFoldersOfCertificate(again.p, &names, &count), S_OK);
    EXPECT_EQ(Names(names, count), (std::vector<std::string>{"trusted", "untrusted"}));
    iAsnObject** objects = nullptr;
    ASSERT_EQ(resources->ListCertificates(L"trusted", &objects, &count), S_OK);
    EXPECT_EQ(count, 2u);
    ReleaseAll(objects, count);

    // The issuer of the leaf, stored in two folders, is found once, loaded.
    ASSERT_EQ(resources->FindIssuers(leaf.p, nullptr, 0, &objects, &count), S_OK);
    // The CA found in both folders is reported once, with its DER already loaded.
    ASSERT_EQ(count, 1u);
    Counted der;
    ASSERT_EQ(objects[0]->GetEncoded(&der.s), S_OK);
    EXPECT_EQ(BytesOf(der.s), caDer);
    ReleaseAll(objects, count);
    const WCHAR* untrustedOnly[] = {L"untrusted"};
    // A filter naming one folder still finds it.
    ASSERT_EQ(resources->FindIssuers(leaf.p, untrustedOnly, 1, &objects, &count), S_OK);
    EXPECT_EQ(count, 1u);
    ReleaseAll(objects, count);
    // Nothing issued the CA but itself; "other" has no issuer in the store.
    ComRef<iAsnObject> other = Object(Certs::Get().other);
    // An empty result still hands out an array, with its first slot null.
    ASSERT_EQ(resources->FindIssuers(other.p, nullptr, 0, &objects, &count), S_OK);
    EXPECT_EQ(count, 0u);
    ASSERT_NE(objects, nullptr);
    EXPECT_EQ(objects[0], nullptr);
    free(objects);

    // Removal deletes the file and the index entry.
    ASSERT_EQ(resources->RemoveCertificate(again.p, L"untrusted"), S_OK);
    // Removing from one folder deletes only that folder's file and index entry.
    EXPECT_FALSE(Exists(StorePath("work/untrusted/" + caFile)));
    ASSERT_EQ(resources->GetFoldersOfCertificate(again.p, &names, &count), S_OK);
    EXPECT_EQ(Names(names, count), (std::vector<std::string>{"trusted"}));
    ComRef<iAsnObject> nameless;
    ASSERT_EQ(CreateAsnObject(&nameless.p), S_OK);
    // An object with no file name cannot be located, so removal and loading both refuse it.
    EXPECT_EQ(resources->RemoveCertificate(nameless.p, L"trusted"), E_INVALIDARG);
    EXPECT_EQ(resources->LoadCertificate(nameless.p, L"trusted"), E_INVALIDARG);
    // An object that already holds its DER keeps it.
    EXPECT_EQ(resources->LoadCertificate(again.p, L"trusted"), E_ALREADY_INITIALIZED);

    // SaveIndex keeps the store open; the index on disk has the changes.
    ASSERT_EQ(resources->SaveIndex(), S_OK);
    // SaveIndex writes the index while the store stays open, as IsFolder shows.
    BOOL isFolder = FALSE;
    EXPECT_EQ(resources->IsFolder(L"trusted", &isFolder), S_OK);
    EXPECT_TRUE(isFolder);
    const std::string saved = vyntest::ReadFile(StorePath("work/work.xml"));
    // In the saved index, the untrusted folder must no longer be followed directly by a
    // certificate element.
    EXPECT_EQ(saved.find("untrusted\"><certificate"), std::string::npos) << saved;
    ASSERT_EQ(resources->CloseStore(), S_OK);
    // A store that still holds files is removed only with kSafeStorageRemoveNotEmpty.
    EXPECT_EQ(resources->RemoveStore(L"work", 0), E_DIR_NOT_EMPTY);
    EXPECT_EQ(resources->RemoveStore(L"work", kSafeStorageRemoveNotEmpty), S_OK);
    EXPECT_FALSE(Exists(StorePath("work")));
}

TEST_F(StoreRoot, MissingOrDamagedIndexIsRebuiltFromTheFiles) {
    NEED_CERTS();
    NEED_XMLLINT();
    {
        // The store is made, filled and closed in its own scope, so its objects are released
        // before the index is tampered with.
        ComRef<iCertStoreResources> resources = Resources();
        ASSERT_EQ(resources->CreateStore(L"work", 0), S_OK);
        ASSERT_EQ(resources->CreateFolder(L"trusted", 0), S_OK);
        ASSERT_EQ(resources->CreateFolder(L"empty", 0), S_OK);
        for (const Bytes* der : {&Certs::Get().ca, &Certs::Get().leaf}) {
            ComRef<iAsnObject> object = Object(*der);
            ASSERT_EQ(resources->AddCertificate(object.p, L"trusted"), S_OK);
        }
        ASSERT_EQ(resources->CloseStore(), S_OK);
    }
    const std::string ca = ExpectedFileName(Certs::Get().ca);
    const std::string leaf = ExpectedFileName(Certs::Get().leaf);
    // Files the stores never name stay out of a rebuilt index.
    const std::string upper = ca.substr(0, ca.size() - 4) + ".CER";
    // Three extra files sit in the folder: a copy with an upper-case extension, a plain name and a
    // .crl with the CA's GUID. None of them comes back, so only the two added certificates are
    // expected.
    vyntest::WriteFile(StorePath("work/trusted/" + upper), Certs::Get().other);
    vyntest::WriteFile(StorePath("work/trusted/notes.cer"), Certs::Get().other);
    vyntest::WriteFile(StorePath("work/trusted/" + ca.substr(0, ca.size() - 4) + ".crl"),
                       std::string("crl"));

    const struct {
        // Null means the index file is deleted. A deleted index, a cut-off one and a document of
        // another kind are each rebuilt from the files. An empty index file leaves trusted with
        // nothing listed.
        const char* what;
        const char* index; // null: the index file is deleted
        std::vector<std::string> trusted;
    } cases[] = {
        {"deleted", nullptr, {ca, leaf}},
        {"damaged", "<certstore name=\"work\"><store", {ca, leaf}},
        {"another kind of document", "<registry><store name=\"trusted\"/></registry>", {ca, leaf}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string indexPath = StorePath("work/work.xml");
        if (c.index == nullptr)
            remove(indexPath.c_str());
        else
            vyntest::WriteFile(indexPath, std::string(c.index));
        ComRef<iCertStoreResources> resources = Resources();
        ASSERT_EQ(resources->OpenStore(L"work"), S_OK);
        iAsnObject** objects = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(resources->ListCertificates(L"trusted", &objects, &count), S_OK);
        std::vector<std::string> names = FileNames(objects, count);
        // Both lists are sorted, so the comparison ignores the order the index gives.
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = c.trusted;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        // Only the rebuilt cases are checked against the DTD; the empty case is left out.
        if (c.index == nullptr || *c.index != '\0') {
            // The rebuilt index was written before the store was opened.
            TempDir dir;
            EXPECT_TRUE(XmllintValid(dir, vyntest::ReadFile(indexPath)));
        }
        ASSERT_EQ(resources->CloseStore(), S_OK);
    }

    // An explicit rebuild passes over the index file listed among the folders.
    ComRef<iCertStoreResources> resources = Resources();
    // RebuildIndex works on the closed store by name. The folders listed afterwards are only the
    // two directories, not the index file beside them.
    ASSERT_EQ(resources->RebuildIndex(L"work"), S_OK);
    ASSERT_EQ(resources->OpenStore(L"work"), S_OK);
    CountedString* folders = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(resources->ListFolders(&folders, &count), S_OK);
    std::vector<std::string> names = Names(folders, count);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"empty", "trusted"}));
    ASSERT_EQ(resources->CloseStore(), S_OK);
}

TEST_F(StoreRoot, HostileIndexNamesNeverLeaveTheStore) {
    NEED_CERTS();
    {
        ComRef<iCertStoreResources> resources = Resources();
        ASSERT_EQ(resources->CreateStore(L"work", 0), S_OK);
        ASSERT_EQ(resources->CreateFolder(L"trusted", 0), S_OK);
        ASSERT_EQ(resources->CloseStore(), S_OK);
    }
    // A victim outside the store and an index that names it.
    const std::string victim = home_.write("victim.cer", "keep me");
    // A forged index is built with the normal code, then the CA's file name is swapped for a
    // relative path that climbs out of the store.
    ComRef<iCertStoreXML> forged = NewIndex(L"work");
    ASSERT_EQ(AddToIndex(forged.p, Certs::Get().ca, L"trusted"), S_OK);
    std::string text = TextOf(forged.p);
    const std::string good = ExpectedFileName(Certs::Get().ca);
    // The first occurrence of the name is the filename attribute of the only certificate element.
    text.replace(text.find(good), good.size(), "../../../victim.cer");
    vyntest::WriteFile(StorePath("work/work.xml"), text);

    ComRef<iCertStoreResources> resources = Resources();
    ASSERT_EQ(resources->OpenStore(L"work"), S_OK);
    iAsnObject** objects = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(resources->ListCertificates(L"trusted", &objects, &count), S_OK);
    ASSERT_EQ(count, 1u);
    // Listing hands the name back as written, but loading or removing by it is refused with
    // E_INVALID_DATA.
    EXPECT_EQ(FileNameOf(objects[0]), "../../../victim.cer");
    EXPECT_EQ(resources->LoadCertificate(objects[0], L"trusted"), E_INVALID_DATA);
    EXPECT_EQ(resources->RemoveCertificate(objects[0], L"trusted"), E_INVALID_DATA);
    ReleaseAll(objects, count);
    // The issuer search loads candidates by their index names too.
    ComRef<iAsnObject> leaf = Object(Certs::Get().leaf);
    // The issuer search fails the same way, and the file outside the store still holds its text.
    EXPECT_EQ(resources->FindIssuers(leaf.p, nullptr, 0, &objects, &count), E_INVALID_DATA);
    EXPECT_EQ(vyntest::ReadFile(victim), "keep me");
    ASSERT_EQ(resources->CloseStore(), S_OK);
}

TEST_F(StoreRoot, MemoryStoresShareOneIndexAndKeepNothingOnDisk) {
    NEED_CERTS();
    // A memory store keeps its content across CloseStore within the same resources object, and
    // nothing is written under the root.
    ComRef<iCertStoreResources> resources = Resources(kCertStoreKindMemory);
    ASSERT_EQ(resources->CreateStore(L"safe", 0), S_OK);
    ASSERT_EQ(resources->CreateFolder(L"trusted", 0), S_OK);
    ComRef<iAsnObject> ca = Object(Certs::Get().ca);
    ASSERT_EQ(resources->AddCertificate(ca.p, L"trusted"), S_OK);
    ASSERT_EQ(resources->CloseStore(), S_OK);
    ASSERT_EQ(resources->OpenStore(L"safe"), S_OK);
    iAsnObject** objects = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(resources->ListCertificates(L"trusted", &objects, &count), S_OK);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(resources->LoadCertificate(objects[0], L"trusted"), S_OK);
    ReleaseAll(objects, count);
    ASSERT_EQ(resources->CloseStore(), S_OK);
    EXPECT_FALSE(Exists(StorePath("safe")));
}

// ---- Policy folders ----

HRESULT SearchIn(const std::string& dir, const WCHAR* name, WCHAR** fullPath) {
    // Looks the name up as a file directly in dir, joining it as it stands.
    const std::string path = dir + "/" + Narrow(name);
    if (!Exists(path))
        return E_FILE_NOT_FOUND;
    *fullPath = wcsdup(Widen(path).c_str());
    return *fullPath ? S_OK : E_OUTOFMEMORY;
}

// The folder that PolicyFileSearch resolves names in, set by the fixture before each test.
std::string g_policyFiles;
// Search hook for policy files; the base folder, flags and alternate mode are ignored.
HRESULT PolicyFileSearch(const WCHAR* name, const WCHAR*, uint32_t, BOOL, WCHAR** fullPath) {
    return SearchIn(g_policyFiles, name, fullPath);
}

class PolicyStores : public StoreRoot {
protected:
    void SetUp() override {
        // The root is set up first, then the settings override is checked, then the search hook is
        // installed. TearDown removes the hook before freeing the root.
        StoreRoot::SetUp();
        ASSERT_EQ(settings_.status(), S_OK);
        // The shipped table fixes the two policy lists (they keep their empty
        // defaults); the stores' code is tested with them open to overrides.
        settings_.Unfix(kSettingTrustedCertificates);
        settings_.Unfix(kSettingDistrustedCertificates);
        g_policyFiles = files_.path();
        SetCertFileSearchFunction(PolicyFileSearch);
    }
    void TearDown() override {
        SetCertFileSearchFunction(nullptr);
        StoreRoot::TearDown();
    }

    // sha256sum's digest of a policy file.
    std::string Sha256Sum(const std::string& name) {
        // sha256sum prints the hex digest, a space and the path; the part before the space is
        // kept.
        const std::string out = RunProgram({"sha256sum", files_.file(name)}).output;
        return out.substr(0, out.find(' '));
    }

    std::string Base64(const Bytes& der) {
        // openssl base64 -A reads the DER from standard input and writes it as base64 on one
        // unbroken line.
        return RunProgram({"openssl", "base64", "-A"}, std::string(der.begin(), der.end())).output;
    }

    // The file names in a folder, sorted so comparisons ignore listing order.
    std::vector<std::string> Folder(iCertStoreResources* resources, const WCHAR* folder) {
        iAsnObject** objects = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(resources->ListCertificates(folder, &objects, &count), S_OK);
        std::vector<std::string> names = FileNames(objects, count);
        std::sort(names.begin(), names.end());
        return names;
    }

    vyntest::ScopedSettingsOverride settings_;
    TempDir files_;
};

TEST_F(PolicyStores, EntriesOfAPolicyList) {
    NEED_CERTS();
    // 64, 40 and 128 hex digits: the lengths of SHA-256, SHA-1 and SHA-512 digests of 32, 20 and
    // 64 bytes.
    const std::string hex32(64, 'a'), hex20(40, 'b'), hex64(128, 'c');
    // The table expects kind 0 for a content entry, 3 for sha256 and 4 for sha512. Entries named
    // none, in any case, are skipped. Content wins over a digest, and sha512 over sha256. hash is
    // taken as sha256 by its length, and a SHA-1 length is refused under either key. Entries made
    // before a failing one are still handed out.
    const struct {
        const char* what;
        std::vector<std::pair<std::wstring, std::wstring>> items;
        HRESULT status;
        std::vector<uint32_t> kinds; // of the entries made
    } cases[] = {
        {"none skipped in any case",
         {{L"none", L"{sha256=" + Widen(hex32) + L"}"}, {L"NONE", L"{sha1=00}"}},
         S_OK,
         {}},
        {"content wins over sha256",
         {{L"ca.cer",
           L"{sha256=" + Widen(hex32) + L";content=" + Widen(Base64(Certs::Get().ca)) + L"}"}},
         S_OK,
         {0}},
        {"sha512 before sha256",
         {{L"a.cer", L"{sha256=" + Widen(hex32) + L";sha512=" + Widen(hex64) + L"}"}},
         S_OK,
         {4}},
        {"hash is sha256", {{L"a.cer", L"{hash=" + Widen(hex32) + L"}"}}, S_OK, {3}},
        {"sha1 refused",
         {{L"a.cer", L"{sha1=" + Widen(hex20) + L"}"}},
         E_VQ_VQKI_MANDATORY_HASH_MISSING,
         {}},
        {"hash of a sha1 length",
         {{L"a.cer", L"{hash=" + Widen(hex20) + L"}"}},
         E_VQ_VQKI_MANDATORY_HASH_MISSING,
         {}},
        {"bad hex", {{L"a.cer", L"{sha256=xyz}"}}, E_VQ_VQCS_CERTIFICATE_HASH_MISSING, {}},
        {"nothing recognised", {{L"a.cer", L"{md5=00}"}}, E_VQ_VQCS_CERTIFICATE_HASH_MISSING, {}},
        {"bad base64", {{L"a.cer", L"{content=@@@@}"}}, E_VQ_VQCS_CERTIFICATE_BAD_B64_CONTENT, {}},
        {"made before a failure stay",
         {{L"a.cer", L"{sha256=" + Widen(hex32) + L"}"}, {L"b.cer", L"{sha1=00}"}},
         E_VQ_VQKI_MANDATORY_HASH_MISSING,
         {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The list is emptied before each case, so items never carry over.
        settings_.Remove(kSettingTrustedCertificates);
        for (const auto& item : c.items)
            ASSERT_EQ(settings_.AddListItem(kSettingTrustedCertificates, item.first.c_str(),
                                            item.second.c_str()),
                      S_OK);
        PolicyCertEntry* entries = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(ReadPolicyCertEntries(kSettingTrustedCertificates, &entries, &count), c.status);
        ASSERT_EQ(count, c.kinds.size());
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_EQ(entries[i].hashKind, c.kinds[i]);
        // Only a content entry is checked for its bytes, against the CA's DER.
        if (count == 1 && c.kinds[0] == 0) {
            EXPECT_EQ(BytesOf(entries[0].content), Certs::Get().ca);
        }
        FreePolicyCertEntries(entries, count);
    }
}

TEST_F(PolicyStores, HashEntriesLoadCheckedFiles) {
    NEED_CERTS();
    vyntest::WriteFile(files_.file("ca.cer"), Certs::Get().ca);
    vyntest::WriteFile(files_.file("junk.cer"), std::string("not a certificate"));
    const std::string caSum = Sha256Sum("ca.cer"), junkSum = Sha256Sum("junk.cer");
    ASSERT_EQ(caSum.size(), 64u);
    std::string wrong = caSum;
    // Setting the first digit to 0, or to 1 when it is already 0, always gives a different digest:
    // a3 becomes 03 and 0f becomes 1f.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    // Each entry is found through PolicyFileSearch in files_. A wrong digest, a missing file and a
    // file that is not a certificate each fail with their own status, the last even though its
    // digest matches.
    const struct {
        const WCHAR* name;
        std::string sum;
        HRESULT status;
    } cases[] = {
        {L"ca.cer", caSum, S_OK},
        {L"ca.cer", wrong, E_VQ_VQCS_CERTIFICATE_HASH_CHECK_FAILED},
        {L"missing.cer", caSum, E_VQ_VQCS_CERTIFICATE_NOT_FOUND},
        {L"junk.cer", junkSum, E_VQ_VQCS_CERTIFICATE_BAD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.name) + " " + c.sum);
        settings_.Remove(kSettingTrustedCertificates);
        ASSERT_EQ(settings_.AddListItem(kSettingTrustedCertificates, c.name,
                                        (L"{sha256=" + Widen(c.sum) + L"}").c_str()),
                  S_OK);
        CountedString* ders = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(LoadPolicyCertificates(kSettingTrustedCertificates, &ders, &count), c.status);
        // The array and its strings are handed out only on success, and the test frees them then.
        if (c.status == S_OK) {
            ASSERT_EQ(count, 1u);
            EXPECT_EQ(BytesOf(ders[0]), Certs::Get().ca);
            CountedStringFree(ders[0]);
            free(ders);
        }
    }
}

TEST_F(PolicyStores, WorkingStoresFollowThePolicies) {
    NEED_CERTS();
    ASSERT_EQ(settings_.AddListItem(kSettingTrustedCertificates, L"ca",
                                    (L"{content=" + Widen(Base64(Certs::Get().ca)) + L"}").c_str()),
              S_OK);
    ASSERT_EQ(
        settings_.AddListItem(kSettingTrustedCertificates, L"leaf",
                              (L"{content=" + Widen(Base64(Certs::Get().leaf)) + L"}").c_str()),
        S_OK);
    ASSERT_EQ(
        settings_.AddListItem(kSettingDistrustedCertificates, L"other",
                              (L"{content=" + Widen(Base64(Certs::Get().other)) + L"}").c_str()),
        S_OK);
    const std::string ca = ExpectedFileName(Certs::Get().ca);
    const std::string leaf = ExpectedFileName(Certs::Get().leaf);
    const std::string other = ExpectedFileName(Certs::Get().other);
    std::vector<std::string> trusted = {ca, leaf};
    std::sort(trusted.begin(), trusted.end());

    // The memory kind: made afresh with its four folders.
    ComRef<iCertStoreResources> memory = Resources(kCertStoreKindMemory);
    // CreateWorkingSafeStore makes the memory store with four folders in this order. It fills the
    // two policy folders from the trusted and distrusted lists.
    ASSERT_EQ(CreateWorkingSafeStore(memory.p), S_OK);
    CountedString* folders = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(memory->ListFolders(&folders, &count), S_OK);
    EXPECT_EQ(Names(folders, count),
              (std::vector<std::string>{"trusted", "untrusted", "trusted_pol", "untrusted_pol"}));
    EXPECT_EQ(Folder(memory.p, L"trusted_pol"), trusted);
    EXPECT_EQ(Folder(memory.p, L"untrusted_pol"), std::vector<std::string>{other});

    // The directory kind: opened twice, then the policy loses the leaf.
    ComRef<iCertStoreResources> disk = Resources();
    // Opening the directory store twice in a row succeeds.
    ASSERT_EQ(OpenWorkingSafeStore(disk.p), S_OK);
    ASSERT_EQ(OpenWorkingSafeStore(disk.p), S_OK);
    EXPECT_EQ(Folder(disk.p, L"trusted_pol"), trusted);
    ASSERT_EQ(disk->CloseStore(), S_OK);
    // The CA file's inode is kept, to show later that the file was not rewritten.
    struct stat before;
    ASSERT_EQ(stat(StorePath("safe/trusted_pol/" + ca).c_str(), &before), 0);

    // The trusted list loses the leaf. The next open removes the leaf's file and leaves the CA
    // file as it was.
    settings_.Remove(kSettingTrustedCertificates);
    ASSERT_EQ(settings_.AddListItem(kSettingTrustedCertificates, L"ca",
                                    (L"{content=" + Widen(Base64(Certs::Get().ca)) + L"}").c_str()),
              S_OK);
    ASSERT_EQ(OpenWorkingSafeStore(disk.p), S_OK);
    EXPECT_EQ(Folder(disk.p, L"trusted_pol"), std::vector<std::string>{ca});
    EXPECT_FALSE(Exists(StorePath("safe/trusted_pol/" + leaf)));
    struct stat after;
    ASSERT_EQ(stat(StorePath("safe/trusted_pol/" + ca).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino); // left untouched
    ASSERT_EQ(disk->CloseStore(), S_OK);

    // A policy entry that cannot be loaded fails the preparation.
    ASSERT_EQ(settings_.AddListItem(kSettingTrustedCertificates, L"gone.cer", L"{sha256=00}"),
              S_OK);
    // gone.cer is not among the policy files, so the entry cannot be loaded and opening fails with
    // that status.
    EXPECT_EQ(OpenWorkingSafeStore(disk.p), E_VQ_VQCS_CERTIFICATE_NOT_FOUND);
}

} // namespace
