/*
 * Builds the directory the LDAP tests share, once: MakeWorld makes three self-signed certificates,
 * writes LDIF for a few people and numbered look-alikes through PersonLdif, and starts a slapd
 * with a size limit. TheWorld keeps the result for the program's life, and an atexit handler
 * deletes it. RunCycle drives an iVQOpenLDAPSearch through connect, bind, search and the walk over
 * results, turning each entry into a Record with ToRecord and the UTF-8 helpers. Both listener
 * classes start a python3 child that prints its port as its first line of output.
 */
#include "tests/net/ldap_world.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/strings.h"
#include "tests/support/certs.h"
#include "tests/support/process.h"

namespace ldaptest {

std::string PersonLdif(const std::string& uid, const std::string& cn, const std::string& mail,
                       const std::vector<std::string>& certificates, const std::string& password) {
    // The uid goes into the DN unescaped, so it must need no LDIF escaping; cn, the password and
    // the certificates go through LdifLine because they may hold non-ASCII or binary bytes.
    std::string entry = "dn: uid=" + uid + ",ou=people,dc=example,dc=org\n";
    entry += "objectClass: inetOrgPerson\n";
    entry += "uid: " + uid + "\n";
    entry += vyntest::LdifLine("cn", cn);
    // sn repeats the uid because inetOrgPerson requires an sn.
    entry += "sn: " + uid + "\n";
    if (!mail.empty())
        entry += "mail: " + mail + "\n";
    if (!password.empty())
        entry += vyntest::LdifLine("userPassword", password);
    for (const std::string& der : certificates)
        entry += vyntest::LdifLine("userCertificate;binary", der);
    // The blank line ends the entry, so entries can be joined one after another into one LDIF
    // text.
    return entry + "\n";
}

namespace {

std::string AsString(const vyntest::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

World* MakeWorld() {
    auto* world = new World;
    world->joCert = AsString(vyntest::MakeSelfSignedCertificate(world->certDir, "jo", "/CN=Jo"));
    world->twoCert1 =
        AsString(vyntest::MakeSelfSignedCertificate(world->certDir, "two1", "/CN=Two One"));
    world->twoCert2 =
        AsString(vyntest::MakeSelfSignedCertificate(world->certDir, "two2", "/CN=Two Two"));
    std::string ldif;
    ldif += PersonLdif("jo", kJoName, "jo@example.org", {world->joCert}, kJoPassword);
    ldif += PersonLdif("two", "Two Certs", "two@example.org", {world->twoCert1, world->twoCert2});
    ldif += PersonLdif("nocert", "No Cert", "nocert@example.org", {});
    // twina and twinb share one mail address, so a search by mail finds two people; they reuse
    // certificates already made.
    ldif += PersonLdif("twina", "Twin A", "twin@example.org", {world->joCert});
    ldif += PersonLdif("twinb", "Twin B", "twin@example.org", {world->twoCert1});
    // kLookAlikes is larger than kSizeLimit, so a search that matches every look-alike runs into
    // the server's size limit.
    for (int i = 1; i <= kLookAlikes; ++i) {
        char uid[16];
        // For example, i = 7 gives "like007"; uid + 4 skips "like", so the cn becomes "Look Alike
        // 007". The largest, "like120", fits easily in 16 bytes.
        snprintf(uid, sizeof uid, "like%03d", i);
        ldif += PersonLdif(uid, std::string("Look Alike ") + (uid + 4), "", {});
    }
    vyntest::SlapdOptions options;
    options.ldif = ldif;
    options.sizeLimit = kSizeLimit;
    world->slapd = new vyntest::Slapd(options);
    // The server stopped by its process id and both directories removed
    // when the program ends.
    atexit([] {
        World* made = &TheWorld();
        delete made->slapd;
        delete made;
    });
    return world;
}

// A null pointer gives an empty string, and a failed conversion gives "<not text>", so a record
// still shows something.
std::string Utf8(const WCHAR* wide) {
    if (wide == nullptr)
        return "";
    char* text = nullptr;
    size_t length = 0;
    if (FAILED(WideToUtf8(wide, &text, &length)))
        return "<not text>";
    std::string out(text, length);
    free(text);
    return out;
}

} // namespace

World& TheWorld() {
    // A function-local static: MakeWorld runs only on the first call, and C++11 makes that first
    // initialisation thread-safe.
    static World* world = MakeWorld();
    return *world;
}

std::wstring Wide(const std::string& utf8) {
    WCHAR* wide = nullptr;
    if (FAILED(Utf8ToWide(utf8.c_str(), &wide, nullptr)))
        return L"";
    std::wstring out(wide);
    free(wide);
    return out;
}

Record ToRecord(const LdapResultEntry* entry) {
    Record record;
    // Certificates are copied as raw bytes of CountedStringByteLen length, so zero bytes inside
    // the DER survive.
    for (uint32_t i = 0; i < entry->certificateCount; ++i) {
        const CountedString value = entry->certificates[i];
        record.certificates.emplace_back(reinterpret_cast<const char*>(value),
                                         CountedStringByteLen(value));
    }
    // Attributes stay in the order the entry gives them, as name/value pairs.
    for (uint32_t i = 0; i < entry->attributeCount; ++i)
        record.pairs.emplace_back(Utf8(entry->attributes[i]->name),
                                  Utf8(entry->attributes[i]->value));
    return record;
}

CycleResult RunCycle(const CycleArgs& args) {
    CycleResult result;
    ComRef<iVQOpenLDAPSearch> search;
    // Each later step runs only while every earlier one succeeded, so status ends up holding the
    // first failure.
    result.status = CreateOpenLDAPSearch(search.out());
    if (FAILED(result.status))
        return result;
    result.status =
        search->Connect(Wide(args.url).c_str(), args.login, args.password, args.timeout);
    if (SUCCEEDED(result.status))
        result.status = search->CompleteBind(args.timeout);
    if (SUCCEEDED(result.status))
        result.status = search->SetSearchTimeout(args.timeout);
    // The pointers point into args.attributes, which outlives the Search call.
    std::vector<const WCHAR*> names;
    for (const std::wstring& name : args.attributes)
        names.push_back(name.c_str());
    if (SUCCEEDED(result.status))
        result.status = search->Search(args.base, kLdapScopeSubtree, args.filter.c_str(),
                                       names.data(), static_cast<uint32_t>(names.size()));
    // A null message with success status ends the walk normally. Each message's entries are walked
    // with FirstEntry and NextEntry, and the message is freed before the next GetResult.
    while (SUCCEEDED(result.status)) {
        LDAPMessage* message = nullptr;
        result.status = search->GetResult(&message);
        if (FAILED(result.status) || message == nullptr)
            break;
        LDAPMessage* entry = nullptr;
        search->FirstEntry(message, &entry);
        while (entry != nullptr && SUCCEEDED(result.status)) {
            LdapResultEntry* record = nullptr;
            result.status = ProcessLdapEntry(search.get(), entry, args.certAttribute, &record);
            if (SUCCEEDED(result.status))
                result.records.push_back(ToRecord(record));
            // The entry is freed and the attribute walk ended whether or not processing succeeded,
            // before moving on.
            FreeLdapResultEntry(record);
            search->EndAttributes();
            search->NextEntry(&entry);
        }
        search->FreeMessage(message);
    }
    // Close runs on every path once the search object exists, failures included.
    search->Close();
    return result;
}

SilentListener::SilentListener() {
    // Binding port 0 lets the system pick a free port; the script prints it and then blocks on
    // stdin, staying alive while never reading from or answering any connection.
    const char* script = "import socket, sys\n"
                         "s = socket.socket()\n"
                         "s.bind(('127.0.0.1', 0))\n"
                         "s.listen(64)\n"
                         "print(s.getsockname()[1], flush=True)\n"
                         "sys.stdin.read()\n";
    std::string line;
    // port_ stays 0 when python3 fails to start or prints nothing within the ReadLine timeout.
    if (python_.Start({vyntest::kPython, "-c", script}) && python_.ReadLine(&line, 10000))
        port_ = atoi(line.c_str());
}

RecordingListener::RecordingListener() {
    // select waits on the listening socket and stdin. Each accepted connection is drained until it
    // closes or one second passes with no data (the timeout raises OSError). End of input on stdin
    // ends the loop and prints both counts.
    const char* script = "import select, socket, sys\n"
                         "s = socket.socket()\n"
                         "s.bind(('127.0.0.1', 0))\n"
                         "s.listen(64)\n"
                         "print(s.getsockname()[1], flush=True)\n"
                         "connections = received = 0\n"
                         "while True:\n"
                         "    ready = select.select([s, sys.stdin], [], [])[0]\n"
                         "    if s in ready:\n"
                         "        c = s.accept()[0]\n"
                         "        connections += 1\n"
                         "        c.settimeout(1)\n"
                         "        try:\n"
                         "            while True:\n"
                         "                chunk = c.recv(65536)\n"
                         "                if not chunk:\n"
                         "                    break\n"
                         "                received += len(chunk)\n"
                         "        except OSError:\n"
                         "            pass\n"
                         "        c.close()\n"
                         "    if sys.stdin in ready and not sys.stdin.readline():\n"
                         "        break\n"
                         "print(connections, received, flush=True)\n";
    std::string line;
    if (python_.Start({vyntest::kPython, "-c", script}) && python_.ReadLine(&line, 10000))
        port_ = atoi(line.c_str());
}

bool RecordingListener::Finish(int* connections, long* bytes) {
    // Closing the child's input gives it end of file, which makes it print "connections bytes".
    // The result is true only when both numbers parse, and the child is waited for either way.
    python_.CloseInput();
    std::string line;
    const bool counted =
        python_.ReadLine(&line, 10000) && sscanf(line.c_str(), "%d %ld", connections, bytes) == 2;
    python_.Wait(5000);
    return counted;
}

} // namespace ldaptest
