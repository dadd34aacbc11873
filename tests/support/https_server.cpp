/*
 * Runs tests/support/https_server.py with the test's handler as a child process and learns its
 * port from the first line the child prints. MakeCertificates makes the authority and the server
 * certificate in the holder's temporary directory, Start refuses a second server while one runs,
 * and Stop ends the child and clears the port, so the same object can be started again with the
 * certificates it already has.
 */
#include "tests/support/https_server.h"

#include <unistd.h>

#include <cstdlib>

#include "tests/support/certs.h"
#include "tests/support/process.h"

namespace vyntest {

bool HttpsServer::MakeCertificates() {
    // A failed attempt leaves the flag false, so the next Start tries to make the certificates
    // again.
    if (certificatesMade_)
        return true;
    TestPki pki(dir_);
    PkiCertOptions ca;
    ca.extensions = TestPki::CaExtensions();
    ca.commonName = "Vyn Tests HTTPS CA";
    PkiCertOptions server;
    server.extensions = TestPki::EndExtensions();
    server.extensions.push_back("extendedKeyUsage=serverAuth");
    server.extensions.push_back("subjectAltName=" + options_.subjectAltName);
    server.commonName = "Vyn Tests HTTPS server";
    // The server certificate is signed by https_ca, so the authority is made first, and && skips
    // the server certificate when the authority failed.
    certificatesMade_ = !pki.Make("https_ca", "", ca).empty() &&
                        !pki.Make("https_server", "https_ca", server).empty();
    return certificatesMade_;
}

std::string HttpsServer::Start(const std::string& handlerFile,
                               const std::vector<std::string>& args) {
    // Cleared on every call, so a tool found missing by an earlier call does not mark a later,
    // different failure as a reason to skip.
    toolMissing_ = false;
    if (process_)
        return "the server is already running";
    if (access(kPython, X_OK) != 0 || !HaveProgram("openssl")) {
        toolMissing_ = true;
        return std::string(kPython) + " or openssl is missing";
    }
    if (!MakeCertificates())
        return "openssl could not make the certificates";
    std::vector<std::string> argv = {kPython, SourceDir() + "/tests/support/https_server.py",
                                     dir_.file("https_server.pem"), dir_.file("https_server.key"),
                                     handlerFile};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<BackgroundProcess>();
    if (!process_->Start(argv)) {
        process_.reset();
        return "the server process could not be started";
    }
    std::string line;
    if (!process_->ReadLine(&line, 10000)) {
        Stop();
        return "the server did not report its port";
    }
    // atoi gives 0 for a line that is not a number, which the range check turns into an error;
    // "8443" gives 8443.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0 || port_ > 65535) {
        Stop();
        return "the server reported no port: " + line;
    }
    return "";
}

int HttpsServer::Stop() {
    int status = -1;
    if (process_) {
        process_->CloseInput();
        status = process_->Wait(10000);
        // Reset even when Wait failed, so a later Start is not refused as "already running".
        process_.reset();
    }
    port_ = 0;
    return status;
}

std::string HttpsServer::baseUrl() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

} // namespace vyntest
