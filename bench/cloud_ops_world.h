// The world of the cloud operations benchmarks: the mock site and identity
// service of the cloud client tests (tests/cloud/cloud_service.py) over TLS on
// 127.0.0.1, trusted by the Qt test host, a client signed in through the mock
// with PKCE, and curl on the same mock with the same bearer token and request
// digest (both read back from the requests the mock recorded), so that the
// client and curl send the same requests to the same server in the same run.
//
//   vynbench::CloudOpsWorld& world = vynbench::CloudOpsWorld::Get();
//   if (!world.ok()) { state.SkipWithError(world.why().c_str()); return; }
//   world.Plan("transfer", R"({"content":{...}})");
//   world.Client() ... ; world.Curl({"-o", path, url});
#pragma once

#include <QCoreApplication>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/clouddrive.h"
#include "net/httprequest.h"
#include "net/webauthoauth2.h"
#include "runtime/comroot.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/net/qt_http_host.h"
#include "tests/net/service_records.h"
#include "tests/support/https_server.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace vynbench {

class CloudOpsWorld {
public:
    // The one world of the program, started on first use.
    static CloudOpsWorld& Get() {
        static CloudOpsWorld world;
        return world;
    }

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    // The client, signed in and ready at the site's base URL.
    iVQCloudDrive* Client() const { return client_.get(); }
    iVQCloudFile* File() const { return file_.get(); }
    // "https://127.0.0.1:<port>"
    std::string Origin() const { return server_.baseUrl(); }
    const vyntest::TempDir& Dir() const { return dir_; }
    const vyntest::TempDir& Work() const { return work_; }

    // A top-level member of the mock's scenario (its JSON text).
    void Plan(const std::string& key, const std::string& json) {
        plan_[key] = json;
        std::string text = "{";
        for (const auto& member : plan_)
            text += (text.size() > 1 ? "," : "") + ("\"" + member.first + "\":") + member.second;
        work_.write("scenario.json", text + "}");
    }

    // curl on the same mock: trusting its CA, with the client's bearer token
    // and request digest; the arguments follow. Its exit status.
    int Curl(const std::vector<std::string>& args, std::string* output = nullptr) const {
        std::vector<std::string> argv = {"curl",
                                         "-sS",
                                         "--fail",
                                         "--cacert",
                                         server_.caFile(),
                                         "-H",
                                         "Authorization: " + bearer_,
                                         "-H",
                                         "X-RequestDigest: " + digest_};
        argv.insert(argv.end(), args.begin(), args.end());
        const vyntest::ProcessResult result = vyntest::RunProgram(argv);
        if (output != nullptr)
            *output = result.output;
        return result.exitCode;
    }
    // The same headers for a curl transfer after "--next".
    std::vector<std::string> CurlHeaders() const {
        return {"--cacert", server_.caFile(),
                "-H",       "Authorization: " + bearer_,
                "-H",       "X-RequestDigest: " + digest_};
    }

private:
    CloudOpsWorld() {
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "cloud_ops_bench";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
        if (!hives_.ok()) {
            why_ = "the private hives could not be made";
            return;
        }
        if (!vyntest::HaveProgram("curl")) {
            why_ = "curl is not installed";
            return;
        }
        why_ = server_.Start(vyntest::SourceDir() + "/tests/cloud/cloud_service.py",
                             {work_.path(), server_.certificateFile(), server_.keyFile()});
        if (!why_.empty())
            return;
        trust_ = std::make_unique<vyntest::ScopedQtHttpTrust>(server_.caFile());
        if (!trust_->ok()) {
            why_ = "the mock's CA is not readable";
            return;
        }
        const std::wstring origin = vyntest::Wide(server_.baseUrl());
        const std::wstring base = origin + L"/";
        ComRef<iVQWebAuthOAuth2> auth;
        ComRef<iVQHttpRequest> request;
        if (FAILED(CreateWebAuthOAuth2(auth.out())) ||
            FAILED(auth->Init(origin.c_str(), L"https://app.example/signed-in", L"vyn cloud bench",
                              nullptr, nullptr, nullptr, 0, nullptr, nullptr, base.c_str(), TRUE,
                              &SignIn)) ||
            FAILED(auth->Authenticate()) || FAILED(CreateHttpRequest(request.out())) ||
            FAILED(CreateCloudDrive(client_.out()))) {
            why_ = "the client could not sign in at the mock";
            return;
        }
        const CloudDriveInitParams params = {auth.get(), request.get(), base.c_str()};
        if (FAILED(client_->Init(&params)) ||
            FAILED(
                client_->QueryInterface(IID_iVQCloudFile, reinterpret_cast<void**>(file_.out())))) {
            why_ = "the client did not start";
            return;
        }
        // One write through the client, so that the mock has recorded the
        // bearer token and a digest for curl.
        if (FAILED(file_->DeleteItem(L"/drives/D1/items/I-WARMUP", 0, nullptr, nullptr, nullptr))) {
            why_ = "the client's first write failed";
            return;
        }
        for (const auto& r : vyntest::ReadRecordedRequests(work_.file("requests.jsonl"))) {
            if (r.Text(L"method") == "DELETE") {
                bearer_ = r.Header(L"authorization");
                digest_ = r.Header(L"x-requestdigest");
            }
        }
        if (bearer_.empty() || bearer_ == "<absent>" || digest_ == "<absent>")
            why_ = "the mock recorded no bearer token or digest";
    }

    static HRESULT SignIn(const WCHAR* authorizeUrl, const WCHAR*, const WCHAR*, const WCHAR* agent,
                          uint32_t, uint32_t, BOOL, WCHAR** code, uint32_t*) {
        std::string target;
        const HRESULT hr = vyntest::CatchAuthorizeRedirect(authorizeUrl, agent, &target);
        if (FAILED(hr))
            return hr;
        return WideStrDup(vyntest::Wide(target).c_str(), code);
    }

    std::string why_;
    vyntest::TempDir dir_;
    vyntest::TempDir work_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    vyntest::HttpsServer server_;
    vyntest::ScopedQtHttpFactory factory_;
    std::unique_ptr<vyntest::ScopedQtHttpTrust> trust_;
    ComRef<iVQCloudDrive> client_;
    ComRef<iVQCloudFile> file_;
    std::string bearer_, digest_;
    std::map<std::string, std::string> plan_;
};

} // namespace vynbench
