// The update check against a version service started by the test: python's
// HTTPS server on 127.0.0.1 with a certificate of a throw-away authority that
// only the test's seam trusts, answering what each case writes. Covers the
// service's answers (newer, older, equal, damaged), failed and unverified
// connections, the silent server, the request as the server received it, and
// the address the settings make.
#include "app/UpdateCheck.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QThread>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/internal/UpdateCheckSeams.h"
#include "config/registry.h"
#include "runtime/status.h"
#include "tests/support/https_server.h"
#include "tests/support/private_hives.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"

namespace {

// Stand-ins that show whether a failing check wrote its outputs.
constexpr BOOL kUntouchedFlag = 7;
WCHAR kUntouchedText[] = L"untouched";

// The service's XML answer: the state and the data go in unescaped, so a case can write a wrong
// state, leave out the data or put entities into a version. Answer("Busy", "") gives the
// declaration, then "<Response><State>Busy</State></Response>".
std::string Answer(const std::string& state, const std::string& data) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Response><State>" + state + "</State>" +
           data + "</Response>";
}

std::string Data(const std::string& version, const std::string& major, const std::string& minor) {
    return "<Data><Version>" + version + "</Version><Ver_Maj>" + major + "</Ver_Maj><Ver_Min>" +
           minor + "</Ver_Min></Data>";
}

// One server serves the whole suite and is reached through static members; each test gets its own
// environment and registry hives.
class UpdateCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A QCoreApplication is made only when none exists. argc and argv are static because Qt
        // requires them to stay valid while the application lives.
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "app_updatecheck_test";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
        serviceDir_ = new vyntest::TempDir;
        service_ = new vyntest::HttpsServer;
        // The two files handed to the script hold the answer each case writes and the log of
        // requests the server received. A failure to start is kept, not asserted, so that SetUp
        // can skip when the tool is missing.
        startError_ = service_->Start(
            vyntest::SourceDir() + "/tests/app/update_service.py",
            {serviceDir_->file("answer.json"), serviceDir_->file("requests.jsonl")});
    }

    static void TearDownTestSuite() {
        delete service_;
        delete serviceDir_;
    }

    // The order matters: the registry writes in UseService need the private hives, and the request
    // log is removed last so that Requests() shows only this test's requests.
    void SetUp() override {
        if (service_->toolMissing())
            GTEST_SKIP() << startError_;
        ASSERT_EQ(startError_, "");
        // The system's proxy configuration must not send loopback requests away.
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env_.Set(name, nullptr);
        // Registry writes land in hivesDir_, which is made before hives_ because members are built
        // in declaration order.
        ASSERT_TRUE(hives_.ok());
        UseService(*service_);
        ASSERT_TRUE(
            SetUpdateCheckExtraCaFileForTesting(QString::fromStdString(service_->caFile())));
        QFile::remove(QString::fromStdString(serviceDir_->file("requests.jsonl")));
    }

    // Resets the seams that tests change, the trusted authority and the timeout that
    // SilentServerTimesOut sets, so they do not carry into the next test.
    void TearDown() override {
        SetUpdateCheckExtraCaFileForTesting(QString());
        SetUpdateCheckTimeoutForTesting(0);
    }

    // Points the service settings at a server of the test.
    static void UseService(const vyntest::HttpsServer& server) {
        // Address and port are stored as separate values; AddressComesFromTheSettings shows how
        // they are joined.
        ASSERT_EQ(RegWriteString(kRegRootMachineProduct, L"KEP", L"UpdateServiceAddress",
                                 L"https://127.0.0.1"),
                  S_OK);
        ASSERT_EQ(RegWriteDword(kRegRootMachineProduct, L"KEP", L"UpdateServicePort",
                                static_cast<DWORD>(server.port())),
                  S_OK);
    }

    // SetAnswer(404, "") writes {"status": 404, "body": ""}, and the server answers the next
    // request with it.
    static void SetAnswer(int status, const std::string& body) {
        QJsonObject answer;
        answer["status"] = status;
        answer["body"] = QString::fromStdString(body);
        serviceDir_->write("answer.json", QJsonDocument(answer).toJson().toStdString());
    }

    // The requests the service received, one JSON object each.
    static std::vector<QJsonObject> Requests() {
        std::vector<QJsonObject> requests;
        QFile file(QString::fromStdString(serviceDir_->file("requests.jsonl")));
        // A missing log means no request reached the server, so the result is empty rather than a
        // failure.
        if (!file.open(QIODevice::ReadOnly))
            return requests;
        while (!file.atEnd())
            requests.push_back(QJsonDocument::fromJson(file.readLine()).object());
        return requests;
    }

    // A check whose outputs start as the stand-ins.
    struct Outcome {
        HRESULT hr;
        BOOL newer = kUntouchedFlag;
        WCHAR* version = kUntouchedText;
        // Maps null to "(null)" so it can be compared as text with the expected version, or with
        // "(null)" when the case expects none.
        std::wstring Version() const { return version ? version : L"(null)"; }
        ~Outcome() {
            if (version != kUntouchedText)
                free(version);
        }
    };
    static void Check(Outcome* outcome) {
        outcome->hr = checkForNewVersion(&outcome->newer, &outcome->version);
    }
    static void ExpectUntouched(const Outcome& outcome) {
        // Compares the value and the pointer itself: any write by the check, even of the same
        // text, fails.
        EXPECT_EQ(outcome.newer, kUntouchedFlag);
        EXPECT_EQ(outcome.version, kUntouchedText);
    }

    static vyntest::TempDir* serviceDir_;
    static vyntest::HttpsServer* service_;
    static std::string startError_;
    vyntest::ScopedEnv env_;
    vyntest::TempDir hivesDir_;
    vyntest::ScopedPrivateHives hives_{hivesDir_.path()};
};

vyntest::TempDir* UpdateCheckTest::serviceDir_ = nullptr;
vyntest::HttpsServer* UpdateCheckTest::service_ = nullptr;
std::string UpdateCheckTest::startError_;

// newer and version are checked only when hr succeeds; failing cases fill them with 0 and nullptr.
struct AnswerCase {
    const char* what;
    int status;
    std::string body;
    HRESULT hr;
    BOOL newer;
    const wchar_t* version; // nullptr: none handed out
};

// This build is 2025.1.
TEST_F(UpdateCheckTest, ReadsTheServicesAnswer) {
    const std::string newer = Data("2025.2", "2025", "2");
    // The cases show the rules: a version counts as newer only when major and minor are numbers
    // above 2025.1. Any state other than exactly "Success" (case matters) means no update, while
    // missing data, a missing field, a wrong root or a bad version text is invalid data. A non-200
    // status fails even with a newer body.
    const AnswerCase cases[] = {
        {"same year, next release", 200, Answer("Success", newer), S_OK, TRUE, L"2025.2"},
        {"next year", 200, Answer("Success", Data("2026.0 beta1", "2026", "0")), S_OK, TRUE,
         L"2026.0 beta1"},
        {"this release", 200, Answer("Success", Data("2025.1", "2025", "1")), S_OK, FALSE, nullptr},
        {"an older release", 200, Answer("Success", Data("2024.9", "2024", "9")), S_OK, FALSE,
         nullptr},
        {"a major that is no number", 200, Answer("Success", Data("x.2", "x2026", "2")), S_OK,
         FALSE, nullptr},
        {"a minor that is no number", 200, Answer("Success", Data("2025.x", "2025", "two")), S_OK,
         FALSE, nullptr},
        {"version padded by the layout", 200, Answer("Success", Data("\n  2026.1\n", "2026", "1")),
         S_OK, TRUE, L"2026.1"},
        {"service not answering the question, no data", 200, Answer("Busy", ""), S_OK, FALSE,
         nullptr},
        {"state in another case", 200, Answer("success", newer), S_OK, FALSE, nullptr},
        {"no data", 200, Answer("Success", ""), E_INVALID_DATA, 0, nullptr},
        {"no version", 200,
         Answer("Success", "<Data><Ver_Maj>2026</Ver_Maj><Ver_Min>0</Ver_Min></Data>"),
         E_INVALID_DATA, 0, nullptr},
        {"no minor", 200,
         Answer("Success", "<Data><Version>2026.0</Version><Ver_Maj>2026</Ver_Maj></Data>"),
         E_INVALID_DATA, 0, nullptr},
        {"no state", 200, "<Response>" + newer + "</Response>", E_INVALID_DATA, 0, nullptr},
        {"another root", 200, "<Answer><State>Success</State>" + newer + "</Answer>",
         E_INVALID_DATA, 0, nullptr},
        {"not XML", 200, "<html><body>Service moved", E_INVALID_DATA, 0, nullptr},
        {"empty body", 200, "", E_INVALID_DATA, 0, nullptr},
        {"markup as the version", 200,
         Answer("Success",
                Data("&lt;a href='https://evil.example'&gt;2026&lt;/a&gt;", "2026", "0")),
         E_INVALID_DATA, 0, nullptr},
        {"a version too long", 200,
         Answer("Success", Data("2026.0.0.0-averyveryverylongsuffix", "2026", "0")), E_INVALID_DATA,
         0, nullptr},
        {"server error with a newer answer", 500, Answer("Success", newer),
         E_VQ_UNKNOWN_NETWORK_ERROR, 0, nullptr},
        {"not found", 404, "", E_VQ_UNKNOWN_NETWORK_ERROR, 0, nullptr},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        SetAnswer(c.status, c.body);
        Outcome outcome;
        Check(&outcome);
        EXPECT_EQ(outcome.hr, c.hr);
        // Branches on the expected result, so a case that wrongly succeeds is still reported by
        // the EXPECT above.
        if (FAILED(c.hr)) {
            ExpectUntouched(outcome);
            continue;
        }
        EXPECT_EQ(outcome.newer, c.newer);
        EXPECT_EQ(outcome.Version(), c.version ? c.version : L"(null)");
    }
}

TEST_F(UpdateCheckTest, SendsTheQuestionTheServiceExpects) {
    SetAnswer(200, Answer("Success", Data("2025.1", "2025", "1")));
    Outcome outcome;
    Check(&outcome);
    ASSERT_EQ(outcome.hr, S_OK);
    const std::vector<QJsonObject> requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    const QJsonObject request = requests[0];
    EXPECT_EQ(request["method"].toString(), "GET");
    // The system part is the product type mapped by UpdateCheckSystemText. The Host header carries
    // the port because it is not 443.
    EXPECT_EQ(request["path"].toString(),
              "/ws_lastversion?system=" + UpdateCheckSystemText(QSysInfo::productType()) +
                  "&edition=free");
    const QJsonObject headers = request["headers"].toObject();
    EXPECT_EQ(headers["User-Agent"].toString(), "Vyn-UpdateCheck/1.0");
    EXPECT_EQ(headers["Accept-Language"].toString(), "fr-FR");
    EXPECT_EQ(headers["Host"].toString(), QString("127.0.0.1:%1").arg(service_->port()));
}

TEST_F(UpdateCheckTest, NullOutputsAskNothing) {
    SetAnswer(200, Answer("Success", Data("2026.0", "2026", "0")));
    BOOL newer = kUntouchedFlag;
    WCHAR* version = kUntouchedText;
    // Each null output is refused before any request goes out, which the empty request log
    // confirms.
    EXPECT_EQ(checkForNewVersion(nullptr, &version), E_INVALIDARG);
    EXPECT_EQ(checkForNewVersion(&newer, nullptr), E_INVALIDARG);
    EXPECT_EQ(version, kUntouchedText);
    EXPECT_EQ(newer, kUntouchedFlag);
    EXPECT_TRUE(Requests().empty());
}

// A server the system does not trust, a trusted authority's certificate for
// another name, and no server at all are failed requests.
TEST_F(UpdateCheckTest, RefusesUnverifiedServers) {
    SetAnswer(200, Answer("Success", Data("2026.0", "2026", "0")));
    // With no extra authority, the server's throw-away certificate is trusted by nothing, so the
    // connection fails.
    ASSERT_TRUE(SetUpdateCheckExtraCaFileForTesting(QString()));
    {
        SCOPED_TRACE("authority not trusted");
        Outcome outcome;
        Check(&outcome);
        EXPECT_EQ(outcome.hr, E_VQ_UNKNOWN_NETWORK_ERROR);
        ExpectUntouched(outcome);
    }

    // This certificate is for another name but comes from an authority that is trusted below, so
    // only the name check can refuse it. Its own log keeps the suite's log clean.
    vyntest::HttpsServerOptions options;
    options.subjectAltName = "DNS:update.example.org";
    vyntest::HttpsServer elsewhere(options);
    ASSERT_EQ(elsewhere.Start(vyntest::SourceDir() + "/tests/app/update_service.py",
                              {serviceDir_->file("answer.json"), serviceDir_->file("other.jsonl")}),
              "");
    ASSERT_TRUE(SetUpdateCheckExtraCaFileForTesting(QString::fromStdString(elsewhere.caFile())));
    UseService(elsewhere);
    {
        SCOPED_TRACE("certificate for another name");
        Outcome outcome;
        Check(&outcome);
        EXPECT_EQ(outcome.hr, E_VQ_UNKNOWN_NETWORK_ERROR);
        ExpectUntouched(outcome);
    }

    // A refused connection ends in the same status as the failed verifications.
    elsewhere.Stop();
    {
        SCOPED_TRACE("nobody listening");
        Outcome outcome;
        Check(&outcome);
        EXPECT_EQ(outcome.hr, E_VQ_UNKNOWN_NETWORK_ERROR);
        ExpectUntouched(outcome);
    }
}

TEST_F(UpdateCheckTest, SilentServerTimesOut) {
    // The silent answer makes the server take the request and never reply. The one logged request
    // shows the time-out came after the request arrived.
    serviceDir_->write("answer.json", "{\"silent\": true}");
    SetUpdateCheckTimeoutForTesting(300);
    Outcome outcome;
    Check(&outcome);
    EXPECT_EQ(outcome.hr, E_HTTP_408_REQUEST_TIMEOUT);
    ExpectUntouched(outcome);
    EXPECT_EQ(Requests().size(), 1u);
}

// The launch-time check runs on a worker thread, whose own loop serves the
// network objects.
TEST_F(UpdateCheckTest, RunsOnAWorkerThread) {
    SetAnswer(200, Answer("Success", Data("2026.3", "2026", "3")));
    Outcome outcome;
    QThread* worker = QThread::create([&outcome] { Check(&outcome); });
    worker->start();
    // Waits up to a minute; outcome is captured by reference and is read only after the thread has
    // finished.
    ASSERT_TRUE(worker->wait(60000));
    delete worker;
    EXPECT_EQ(outcome.hr, S_OK);
    EXPECT_EQ(outcome.newer, TRUE);
    EXPECT_EQ(outcome.Version(), L"2026.3");
}

TEST_F(UpdateCheckTest, AddressComesFromTheSettings) {
    // Each case writes both values: a null address is written as an empty string and a port of 0
    // as 0. Rows with neither setting, or with an empty address, get the built-in host and port
    // 443. An http address is sent as https, a port over 65535 (70000) falls back to 443, and a
    // path in the address comes before ws_lastversion. Only "ubuntu" and "centos" are shortened,
    // case-sensitively.
    struct {
        const wchar_t* address; // nullptr: no setting
        DWORD port;             // 0: no setting
        const char* productType;
        const char* url;
    } const cases[] = {
        {nullptr, 0, "debian",
         "https://vyn.tolva.eu:443/ws_lastversion?system=debian&edition=free"},
        {nullptr, 0, "ubuntu", "https://vyn.tolva.eu:443/ws_lastversion?system=ubu&edition=free"},
        {nullptr, 0, "centos", "https://vyn.tolva.eu:443/ws_lastversion?system=cen&edition=free"},
        {nullptr, 0, "Ubuntu",
         "https://vyn.tolva.eu:443/ws_lastversion?system=Ubuntu&edition=free"},
        {nullptr, 0, "ubuntu-core",
         "https://vyn.tolva.eu:443/ws_lastversion?system=ubuntu-core&edition=free"},
        {L"https://updates.example.org", 8443, "fedora",
         "https://updates.example.org:8443/ws_lastversion?system=fedora&edition=free"},
        {L"http://updates.example.org", 0, "fedora",
         "https://updates.example.org:443/ws_lastversion?system=fedora&edition=free"},
        {L"https://updates.example.org/service", 70000, "arch",
         "https://updates.example.org:443/service/ws_lastversion?system=arch&edition=free"},
        {L"", 443, "arch", "https://vyn.tolva.eu:443/ws_lastversion?system=arch&edition=free"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        RegWriteString(kRegRootMachineProduct, L"KEP", L"UpdateServiceAddress",
                       c.address ? c.address : L"");
        RegWriteDword(kRegRootMachineProduct, L"KEP", L"UpdateServicePort", c.port);
        const QUrl url = UpdateCheckRequestUrl(QString::fromLatin1(c.productType));
        EXPECT_EQ(url.toString().toStdString(), c.url);
    }
}

// The lists show the rule: one to four dot-separated numbers, the last allowed "99999.99999" and
// "123456" refused. They may be followed by a short suffix after -, +, a single space or directly.
// Empty parts, long suffixes, quotes, markup, line breaks and full-width digits are refused.
TEST(UpdateVersionText, OnlyVersionsPass) {
    const char* const accepted[] = {"2026",       "2026.0",      "2026.0.1.7",
                                    "2026.1-rc2", "2026.1+b7",   "2026.1 SP1",
                                    "2026.1beta", "99999.99999", "2026.1-2"};
    const char* const refused[] = {
        "",
        "beta",
        ".2026",
        "2026.",
        "2026..1",
        "2026.1.2.3.4",
        "2026.1 -rc",
        "2026.1  SP1",
        "2026.1_rc",
        "2026.1-",
        "2026<b>",
        "2026.1 &amp;",
        "2026.1\n",
        "\n2026.1",
        "2026.1 rc\nx",
        "123456",
        "2026.1-abcdefghijklm",
        "２０２６",
        "2026.1\"",
        "2026.1'",
    };
    for (const char* text : accepted)
        EXPECT_TRUE(IsUpdateVersionText(QString::fromUtf8(text))) << text;
    for (const char* text : refused)
        EXPECT_FALSE(IsUpdateVersionText(QString::fromUtf8(text))) << text;
}

} // namespace
