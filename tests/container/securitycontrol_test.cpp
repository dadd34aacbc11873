// Security-control policy: controls read from a real machine policy file (the
// shipped table fixes the setting, so these tests unfix it in their own copy
// of the table), feature defaults, item refusals, directives, and group
// filters matched against the user's groups as `id` and `getent` list them.
#include "container/securitycontrol.h"

#include <grp.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "container/internal/usergroups.h"
#include "runtime/status.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/text.h"
#include "tests/support/trace_capture.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Splits on any run of whitespace, so the newline-ended output of `id` gives one entry per name;
// empty or blank text gives an empty vector.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Strips only trailing newlines and spaces, so "bob\n" from `id -un` becomes "bob"; leading
// whitespace and tabs are kept.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The effective user's groups as the user database lists them (`id -Gn user`).
std::set<std::string> IdGroups() {
    // The name is looked up first so that `id -Gn` is asked about that user by name, which lists
    // the groups the user database gives it rather than the groups this process carries.
    const std::string user = Trimmed(vyntest::RunProgram({"id", "-un"}).output);
    std::set<std::string> names;
    for (const std::string& name : Words(vyntest::RunProgram({"id", "-Gn", user}).output))
        names.insert(name);
    return names;
}

// A group of the user (its primary group) and a group that exists but does
// not hold the user, or a name no group has.
struct GroupNames {
    std::string member;
    std::string stranger;
};

// Built once per test program by the static lambda, so `id` and `getent` run only on the first
// call. `member` is the primary group from `id -gn`. `stranger` is the first `getent group` entry
// whose name is not among the user's groups.
const GroupNames& TestGroups() {
    static const GroupNames names = [] {
        GroupNames g;
        g.member = Trimmed(vyntest::RunProgram({"id", "-gn"}).output);
        const std::set<std::string> mine = IdGroups();
        std::istringstream all(vyntest::RunProgram({"getent", "group"}).output);
        // The loop stops as soon as a stranger is found, so the first such group in `getent` order
        // is the one used.
        for (std::string line; std::getline(all, line) && g.stranger.empty();) {
            // The group name is everything before the first ':'; a line without ':' is taken
            // whole.
            std::string name = line.substr(0, line.find(':'));
            if (!name.empty() && mine.count(name) == 0)
                g.stranger = name;
        }
        // Every listed group holds the user, so a name no group is expected to have stands in, and
        // a filter on it still matches nobody.
        if (g.stranger.empty())
            g.stranger = "vyn-test-no-such-group";
        return g;
    }();
    return names;
}

// Replaces the placeholders MEMBER and STRANGER by the test groups.
std::string WithGroups(std::string text) {
    // MEMBER is replaced before STRANGER, and every occurrence of each is replaced; with member
    // "staff", "AllowReadOnly={Group=MEMBER}" becomes "AllowReadOnly={Group=staff}".
    for (const auto& [key, value] :
         {std::make_pair(std::string("MEMBER"), TestGroups().member),
          std::make_pair(std::string("STRANGER"), TestGroups().stranger)}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    }
    return text;
}

// The defaults E_FAIL and 99 are not a valid success result, so a call that never writes its
// outputs shows up in the expectations.
struct Resolved {
    HRESULT status = E_FAIL;
    uint32_t action = 99;
    std::vector<uint32_t> directives;
};

// Passes nullptr as the second argument of ResolveFeatureAction. `count` starts at 77 so that,
// when no directive array comes back, the test sees whether the resolver wrote 0. The returned
// array is released with free, so it belongs to the caller.
Resolved Resolve(SecurityControls* set, uint32_t feature) {
    Resolved r;
    uint32_t* directives = nullptr;
    uint32_t count = 77;
    r.status = ResolveFeatureAction(set, nullptr, feature, &r.action, &directives, &count);
    // With an array, `count` tells how many directives to copy; without one it must have been
    // reset to zero.
    if (directives != nullptr)
        r.directives.assign(directives, directives + count);
    else
        EXPECT_EQ(count, 0u);
    free(directives);
    return r;
}

// Owns a loaded set and frees it at scope end; a set that never loaded stays null and is not
// freed.
struct SetHolder {
    SecurityControls* set = nullptr;
    ~SetHolder() {
        if (set != nullptr)
            FreeSecurityControls(set);
    }
};

// Each test gets its own settings override; SetUp unfixes the security-control setting so that the
// machine policy file written by Load is actually read.
class SecurityControlPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        // An assertion failure here ends SetUp, and gtest then skips the test body.
        ASSERT_EQ(settings_.status(), S_OK);
        settings_.Unfix(kSettingSecurityControl);
    }

    // Writes the items as the machine policy file and loads a set from it.
    void Load(const Items& items) {
        // Both the item name and the value go through WithGroups, so the placeholders may appear
        // in either.
        Items resolved;
        for (const auto& item : items)
            resolved.emplace_back(WithGroups(item.first), WithGroups(item.second));
        // These assertions return from Load only, so a test that calls Load keeps running unless
        // it checks the set itself.
        ASSERT_EQ(
            settings_.UseMachinePolicyFile(vyntest::PolicyListFileXml("SecurityControl", resolved)),
            S_OK);
        ASSERT_EQ(LoadSecurityControls(&set_.set), S_OK);
    }

    vyntest::ScopedSettingsOverride settings_;
    SetHolder set_;
};

// The override here keeps the shipped table's fixed setting. Although the file allows integrity
// failures, the set is marked read with no controls, and resolution falls back to that feature's
// Deny default.
TEST(SecurityControlShipped, TheShippedTableFixesThePolicyToNoControls) {
    vyntest::ScopedSettingsOverride settings;
    ASSERT_EQ(settings.UseMachinePolicyFile(vyntest::PolicyListFileXml(
                  "SecurityControl", {{"VynIntegrityFailure", "Allow"}})),
              S_OK);
    SetHolder holder;
    ASSERT_EQ(LoadSecurityControls(&holder.set), S_OK);
    EXPECT_EQ(holder.set->read, 1u);
    EXPECT_EQ(holder.set->controlCount, 0u);
    EXPECT_EQ(Resolve(holder.set, kSecFeatureVynIntegrityFailure).action, kSecActionDeny);
}

// With no controls every feature gets its default: only VynFormatVersion1 (AllowAndWarn) and
// VynIntegrityFailure (Deny) differ from Allow. Unknown ids, both kSecFeatureUnknown and 99,
// resolve to Allow and not to an error.
TEST_F(SecurityControlPolicy, FeatureDefaultsWithoutControls) {
    Load({});
    const struct {
        uint32_t feature;
        uint32_t action;
    } cases[] = {
        {kSecFeatureUnknown, kSecActionAllow},
        {kSecFeatureVynControlCertAtOpen, kSecActionAllow},
        {kSecFeatureVynFormatVersion1, kSecActionAllowAndWarn},
        {kSecFeatureVynFormatVersion21, kSecActionAllow},
        {kSecFeatureVynIntegrityFailure, kSecActionDeny},
        {kSecFeatureVynFormatVersion22, kSecActionAllow},
        {99, kSecActionAllow},
    };
    for (const auto& c : cases) {
        Resolved r = Resolve(set_.set, c.feature);
        EXPECT_EQ(r.status, S_OK);
        EXPECT_EQ(r.action, c.action) << "feature " << c.feature;
        EXPECT_TRUE(r.directives.empty());
    }
}

// One policy item (name and value, placeholders allowed), the feature to resolve, and the action
// and NoCRL count expected for it.
struct ItemCase {
    const char* name;
    const char* value;
    uint32_t feature;
    uint32_t action;
    uint32_t directives; // count of NoCRL directives handed out
    const char* why;
};

// gtest prints a parameter through this overload, so a failing case is reported by its `why` text
// instead of raw bytes.
void PrintTo(const ItemCase& c, std::ostream* os) {
    *os << c.why;
}

class SecurityControlItems : public SecurityControlPolicy,
                             public ::testing::WithParamInterface<ItemCase> {};

// Each case loads a single item. The expected directives are `c.directives` copies of NoCRL, so 2
// means {NoCRL, NoCRL}.
TEST_P(SecurityControlItems, ResolveForTheCurrentUser) {
    const ItemCase& c = GetParam();
    Load({{c.name, c.value}});
    Resolved r = Resolve(set_.set, c.feature);
    EXPECT_EQ(r.status, S_OK);
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.directives, std::vector<uint32_t>(c.directives, kSecDirectiveNoCRL));
}

constexpr uint32_t kIntegrity = kSecFeatureVynIntegrityFailure;

// A refused item leaves no control, so its feature falls back to its default, which is Deny for
// integrity. Values list actions separated by ';', each with an optional braced filter of Group
// entries; a name may carry braced directives.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecurityControlItems,
    ::testing::Values(
        // Group filters.
        ItemCase{"VynIntegrityFailure", "AllowReadOnly={Group=STRANGER}", kIntegrity,
                 kSecActionDeny, 0, "only a group the user is not in: the feature default"},
        ItemCase{"VynIntegrityFailure", "AllowReadOnly={Group=MEMBER}", kIntegrity,
                 kSecActionAllowReadOnly, 0, "a group of the user is matched"},
        ItemCase{"VynIntegrityFailure", "AllowReadOnly={Group=STRANGER};Deny=", kIntegrity,
                 kSecActionDeny, 0, "the unrestricted action after a foreign group"},
        ItemCase{"VynIntegrityFailure", "AllowReadOnly={Group=MEMBER};Deny=", kIntegrity,
                 kSecActionAllowReadOnly, 0, "the user's group before everybody"},
        ItemCase{"VynIntegrityFailure", "AllowAndWarn={Group=STRANGER;Group=MEMBER};Deny",
                 kIntegrity, kSecActionAllowAndWarn, 0, "any one group of a filter suffices"},
        ItemCase{"VynIntegrityFailure", "Allow={Group=};AllowReadOnly", kIntegrity,
                 kSecActionAllowReadOnly, 0, "an empty group name matches nobody"},
        ItemCase{"VynIntegrityFailure", "Allow={Group=X\\MEMBER}", kIntegrity, kSecActionDeny, 0,
                 "a domain-qualified name is one name, not the bare group"},
        ItemCase{"VynIntegrityFailure", "AllowReadOnly={Kind=STRANGER}", kIntegrity,
                 kSecActionAllowReadOnly, 0, "another filter kind is ignored"},
        ItemCase{"VynFormatVersion1", "Deny={Group=STRANGER}", kSecFeatureVynFormatVersion1,
                 kSecActionAllowAndWarn, 0, "no action applies: that feature's default"},
        // Features and actions.
        ItemCase{"vynintegrityfailure", "allowandwarn", kIntegrity, kSecActionAllowAndWarn, 0,
                 "names ignore case"},
        ItemCase{"VynIntegrityFailure", "Unknown", kIntegrity, kSecActionUnknown, 0,
                 "the action Unknown is accepted"},
        ItemCase{"VynFormatVersion2.2", "Deny", kSecFeatureVynFormatVersion22, kSecActionDeny, 0,
                 "a feature name with a dot"},
        ItemCase{"VynIntegrityFailure", ";", kIntegrity, kSecActionAllow, 0,
                 "a control without action gives Allow"},
        ItemCase{"VynIntegrityFailure;Extra", "Allow", kIntegrity, kSecActionDeny, 0,
                 "two couples in the name: refused"},
        ItemCase{"VynCertainty", "Allow", kIntegrity, kSecActionDeny, 0,
                 "unknown feature: refused"},
        ItemCase{"VynIntegrityFailure", "Permit", kIntegrity, kSecActionDeny, 0,
                 "unknown action: refused"},
        ItemCase{"VynIntegrityFailure", "=Allow", kIntegrity, kSecActionDeny, 0,
                 "empty action name: refused"},
        ItemCase{"VynIntegrityFailure", "Allow;Bogus", kIntegrity, kSecActionDeny, 0,
                 "one bad action refuses the whole item"},
        // Directives.
        ItemCase{"VynIntegrityFailure={NoCRL=1}", "Allow", kIntegrity, kSecActionAllow, 1,
                 "NoCRL=1 is on"},
        ItemCase{"VynIntegrityFailure={NoCRL=yes}", "Allow", kIntegrity, kSecActionAllow, 1,
                 "NoCRL=yes is on"},
        ItemCase{"VynIntegrityFailure={NoCRL=no;NoCRL=0;NoCRL=FALSE;NoCRL=false;NoCRL=No;NoCRL}",
                 "Allow", kIntegrity, kSecActionAllow, 0, "off values and no value"},
        ItemCase{"VynIntegrityFailure={NoCRL=1;NoCRL=true}", "Allow", kIntegrity, kSecActionAllow,
                 2, "a repeated directive counts twice"},
        ItemCase{"VynIntegrityFailure={Fast=1;NoCRL=1}", "Allow", kIntegrity, kSecActionAllow, 1,
                 "an unknown directive is ignored"},
        ItemCase{"VynIntegrityFailure={=1}", "Allow", kIntegrity, kSecActionDeny, 0,
                 "a directive without name refuses the item"}));

// NotAFeature is refused, leaving two controls. `Group=a=b` keeps everything after the first '='
// as the user name, and `DOM\\Sales` is stored as written. `Deny=` yields an action with no users,
// which matches everybody.
TEST_F(SecurityControlPolicy, TheReadSetHoldsTheItemsInOrder) {
    Load({{"VynIntegrityFailure={NoCRL=1}", "AllowReadOnly={Group=Staff;Group=DOM\\Sales};Deny="},
          {"NotAFeature", "Allow"},
          {"VynFormatVersion1", "Allow={Group=a=b}"}});
    SecurityControls* set = set_.set;
    ASSERT_EQ(set->read, 1u);
    // The list setting hands the file's items out last first.
    ASSERT_EQ(set->controlCount, 2u);
    // The file's last item comes first in the list, so index 0 is VynFormatVersion1.
    const SecurityControlEntry* v1 = set->controls[0];
    EXPECT_EQ(v1->featureId, kSecFeatureVynFormatVersion1);
    ASSERT_EQ(v1->actionCount, 1u);
    ASSERT_EQ(v1->actions[0]->userCount, 1u);
    EXPECT_EQ(std::wstring(v1->actions[0]->users[0]), L"a=b");

    const SecurityControlEntry* integrity = set->controls[1];
    EXPECT_EQ(integrity->featureId, kSecFeatureVynIntegrityFailure);
    ASSERT_EQ(integrity->directiveCount, 1u);
    EXPECT_EQ(integrity->directives[0], kSecDirectiveNoCRL);
    ASSERT_EQ(integrity->actionCount, 2u);
    EXPECT_EQ(integrity->actions[0]->actionId, kSecActionAllowReadOnly);
    ASSERT_EQ(integrity->actions[0]->userCount, 2u);
    EXPECT_EQ(std::wstring(integrity->actions[0]->users[0]), L"Staff");
    EXPECT_EQ(std::wstring(integrity->actions[0]->users[1]), L"DOM\\Sales");
    EXPECT_EQ(integrity->actions[1]->actionId, kSecActionDeny);
    EXPECT_EQ(integrity->actions[1]->userCount, 0u);

    // Clearing resets the read flag, count and array, after which resolution reports the set as
    // not initialized, even with every output pointer null.
    ClearSecurityControls(set);
    EXPECT_EQ(set->read, 0u);
    EXPECT_EQ(set->controlCount, 0u);
    EXPECT_EQ(set->controls, nullptr);
    EXPECT_EQ(ResolveFeatureAction(set, nullptr, kIntegrity, nullptr, nullptr, nullptr),
              E_NOT_INITIALIZED);
    EXPECT_EQ(ReadSecurityControls(set), S_OK); // a cleared set reads again
    EXPECT_EQ(set->controlCount, 2u);
    // A second read without a clear in between is refused instead of appending the controls again.
    EXPECT_EQ(ReadSecurityControls(set), E_ALREADY_INITIALIZED);
}

TEST_F(SecurityControlPolicy, OnlyTheFirstAcceptedControlOfAFeatureCounts) {
    // Last in the file is first in the list: a refused item does not hide the
    // next one, and of two sound items the first in the list wins.
    Load({{"VynIntegrityFailure", "AllowReadOnly"},
          {"VynIntegrityFailure", "AllowAndWarn"},
          {"VynIntegrityFailure", "Nonsense"}});
    // The file order AllowReadOnly, AllowAndWarn, Nonsense becomes the list order Nonsense
    // (refused), AllowAndWarn, AllowReadOnly, leaving two controls, and AllowAndWarn is found
    // first.
    ASSERT_EQ(set_.set->controlCount, 2u);
    EXPECT_EQ(Resolve(set_.set, kIntegrity).action, kSecActionAllowAndWarn);
}

// A null directive-array pointer still gets the count written (1 here), and a call with all three
// outputs null still succeeds.
TEST_F(SecurityControlPolicy, DirectivesOnlyWhenAskedFor) {
    Load({{"VynIntegrityFailure={NoCRL=1}", "Deny"}});
    uint32_t action = 0, count = 0;
    EXPECT_EQ(ResolveFeatureAction(set_.set, nullptr, kIntegrity, &action, nullptr, &count), S_OK);
    EXPECT_EQ(action, kSecActionDeny);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ResolveFeatureAction(set_.set, nullptr, kIntegrity, nullptr, nullptr, nullptr), S_OK);
}

// The stranger filter matches nobody, so Deny, the action at index 1, applies. The refused
// VynFormatVersion1 item is traced before the control count, which therefore reads 1.
TEST_F(SecurityControlPolicy, TracesTheControlsAndTheResolution) {
    vyntest::ScopedTraceCapture trace;
    ASSERT_EQ(trace.status(), S_OK);
    Load({{"VynIntegrityFailure={NoCRL=1}", "AllowReadOnly={Group=STRANGER};Deny"},
          {"VynFormatVersion1", "Permit"}});
    Resolved r = Resolve(set_.set, kIntegrity);
    const std::wstring text = trace.Finish();
    EXPECT_EQ(r.action, kSecActionDeny);
    const std::wstring stranger = vyntest::Wide(TestGroups().stranger);
    const std::wstring expected[] = {
        L"[VQSECTL] Invalid action read <Permit>\n",
        L"[VQSECTL] Failed to analyze item with name <VynFormatVersion1> and value <Permit>, "
        L"error 0x8007000D\n",
        L"[VQSECTL] 1 controls read from policy\n",
        L"Policy control: \n",
        L"\t+ Feature=VynIntegrityFailure\n",
        L"\t+ Directives (1):\n",
        L"\t\t+ Directive #1/1: NoCRL\n",
        L"\t+ Actions (2):\n",
        L"\t\t+ Action #1/2: AllowReadOnly\n",
        L"\t\t\t+ Users #1/1: <" + stranger + L">\n",
        L"\t\t+ Action #2/2: Deny\n",
        L"[VQSECTL] Resolving action to apply for feature VynIntegrityFailure\n",
        L"[VQSECTL] Action (index 1) found without users filter\n",
        L"[VQSECTL] Resolve done: action to apply for feature 'VynIntegrityFailure' is 'Deny' "
        L"(with 1 directives)\n",
    };
    // Each expected line is searched for from the end of the previous match, so other trace lines
    // may come between them but the order must hold.
    size_t at = 0;
    for (const std::wstring& line : expected) {
        size_t found = text.find(line, at);
        EXPECT_NE(found, std::wstring::npos) << vyntest::Narrow(line) << "in\n"
                                             << vyntest::Narrow(text);
        // On a miss `at` is left as it was, so the later lines are still looked for and each
        // missing one is reported.
        if (found != std::wstring::npos)
            at = found + line.size();
    }
}

// Every entry point refuses a null set. A zeroed set counts as unread, and the failed resolution
// leaves `action` at 55. Out-of-range ids (feature 6, action 5, directive 0) give the name
// "Invalid!".
TEST(SecurityControlApi, ArgumentsAndStates) {
    EXPECT_EQ(LoadSecurityControls(nullptr), E_INVALIDARG);
    EXPECT_EQ(ReadSecurityControls(nullptr), E_INVALIDARG);
    EXPECT_EQ(ResolveFeatureAction(nullptr, nullptr, kIntegrity, nullptr, nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(FreeSecurityControls(nullptr), E_INVALIDARG);
    SecurityControls unread = {};
    uint32_t action = 55;
    EXPECT_EQ(ResolveFeatureAction(&unread, nullptr, kIntegrity, &action, nullptr, nullptr),
              E_NOT_INITIALIZED);
    EXPECT_EQ(action, 55u);
    EXPECT_EQ(std::wstring(SecurityFeatureName(6)), L"Invalid!");
    EXPECT_EQ(std::wstring(SecurityActionName(5)), L"Invalid!");
    EXPECT_EQ(std::wstring(SecurityDirectiveName(0)), L"Invalid!");
    EXPECT_EQ(std::wstring(SecurityFeatureName(kSecFeatureVynFormatVersion21)),
              L"VynFormatVersion2.1");
}

// The set size must equal `count`, so a name listed twice makes them differ.
TEST(UserGroups, TheUserDatabaseListsTheSameGroupsAsId) {
    WCHAR** names = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(GetCurrentUserGroupNames(&names, &count), S_OK);
    std::set<std::string> ours;
    for (uint32_t i = 0; i < count; ++i)
        ours.insert(vyntest::Narrow(names[i]));
    FreeUserGroupNames(names, count);
    EXPECT_EQ(ours.size(), count) << "a group is listed twice";
    std::set<std::string> id;
    for (const std::string& name : IdGroups())
        if (name.find_first_not_of("0123456789") != std::string::npos) // unnamed groups
            id.insert(name);
    EXPECT_EQ(ours, id);
    EXPECT_EQ(ours.count(TestGroups().member), 1u);
    EXPECT_EQ(ours.count(TestGroups().stranger), 0u);
}

// A user the user database does not know still has groups: those of the
// process. Run in a child switched to such a uid (needs root).
TEST(UserGroups, AUserUnknownToTheDatabaseHasTheProcessGroups) {
    // setuid to another uid needs root, so without it the test is skipped instead of failing.
    if (geteuid() != 0)
        GTEST_SKIP() << "switching to an unknown uid needs root; run this program as root";
    // Starting at 61000, the uid steps up until `getent passwd` no longer knows it, giving a uid
    // with no database entry.
    uid_t unknown = 61000;
    while (vyntest::RunProgram({"getent", "passwd", std::to_string(unknown)}).exitCode == 0)
        ++unknown;
    // Two groups getent knows, by id and name.
    std::vector<std::pair<gid_t, std::string>> groups;
    std::istringstream all(vyntest::RunProgram({"getent", "group"}).output);
    // Takes the first two group lines that have at least three fields: field 0 is the name and
    // field 2 the numeric gid.
    for (std::string line; std::getline(all, line) && groups.size() < 2;) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ':');)
            fields.push_back(field);
        if (fields.size() >= 3)
            groups.emplace_back(static_cast<gid_t>(std::stoul(fields[2])), fields[0]);
    }
    ASSERT_EQ(groups.size(), 2u);

    // The child reports the names it sees through this pipe, since its test expectations would not
    // reach the parent.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // setgroups and setgid come before setuid because once the uid is no longer root they would
    // fail. Exit codes 2, 3 and 4 tell which stage failed, and the parent only accepts 0.
    if (child == 0) {
        close(pipeFds[0]);
        gid_t supplementary = groups[1].first;
        if (setgroups(1, &supplementary) != 0 || setgid(groups[0].first) != 0 ||
            setuid(unknown) != 0)
            _exit(2);
        WCHAR** names = nullptr;
        uint32_t count = 0;
        if (FAILED(GetCurrentUserGroupNames(&names, &count)))
            _exit(3);
        std::string out;
        for (uint32_t i = 0; i < count; ++i)
            out += vyntest::Narrow(names[i]) + "\n";
        FreeUserGroupNames(names, count);
        // A single write is expected to carry the whole list; a short write counts as failure
        // (exit 4).
        ssize_t written = write(pipeFds[1], out.data(), out.size());
        _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 4);
    }
    // The parent closes its write end so that read returns 0 once the child exits, which ends the
    // loop below.
    close(pipeFds[1]);
    std::string output;
    char buffer[256];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    // The child is reaped and must have exited normally with 0 before its output is trusted.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::set<std::string> got;
    for (const std::string& name : Words(output))
        got.insert(name);
    // An unknown user gets exactly the process's primary and supplementary groups, compared by
    // name.
    EXPECT_EQ(got, (std::set<std::string>{groups[0].second, groups[1].second}));
}

} // namespace
