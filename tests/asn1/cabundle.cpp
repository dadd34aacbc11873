/*
 * Builds a PEM bundle, once per process, from the certificates the ca-certificates package
 * installs, and splits any PEM file into DER certificates. CaBundle asks dpkg for the package's
 * file list and keeps the .crt files under /usr/share/ca-certificates/. It sorts them and joins
 * them into one file in a temporary directory. LoadPemCertificates reads such a file and
 * Base64-decodes the text between each BEGIN and END CERTIFICATE marker.
 */
#include "tests/asn1/cabundle.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "runtime/textformats.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace certmodel {

const std::string& CaBundle() {
    // The lambda runs on the first call only; later calls return the same path, which is empty if
    // that first run failed.
    static const std::string path = [] {
        // Static so the directory, and the bundle in it, outlive the lambda.
        static vyntest::TempDir dir;
        const vyntest::ProcessResult listed =
            vyntest::RunProgram({"dpkg", "-L", "ca-certificates"});
        std::vector<std::string> files;
        std::istringstream lines(listed.output);
        const std::string folder = "/usr/share/ca-certificates/";
        // A line counts when it starts with the folder and ends in ".crt"; the size test keeps
        // compare inside the string.
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(folder, 0) == 0 && line.size() > 4 &&
                line.compare(line.size() - 4, 4, ".crt") == 0)
                files.push_back(line);
        if (files.empty())
            return std::string();
        std::sort(files.begin(), files.end());
        std::ofstream out(dir.file("ca-certificates.pem"), std::ios::binary);
        for (const std::string& file : files) {
            std::ifstream in(file, std::ios::binary);
            out << in.rdbuf() << "\n";
        }
        // Empty when any write failed, so callers get no bundle rather than a cut one.
        return out ? dir.file("ca-certificates.pem") : std::string();
    }();
    return path;
}

std::vector<std::vector<uint8_t>> LoadPemCertificates(const std::string& path) {
    std::vector<std::vector<uint8_t>> certs;
    if (path.empty())
        return certs;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return certs;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    size_t pos = 0;
    while ((pos = text.find(begin, pos)) != std::string::npos) {
        size_t body = pos + begin.size();
        size_t stop = text.find(end, body);
        // A BEGIN marker without a matching END ends the scan.
        if (stop == std::string::npos)
            break;
        // The buffer allows three bytes per four characters of the body, line breaks included,
        // plus three: 1600 characters give 1203 bytes. It is then cut to the length Base64Decode
        // returns.
        std::vector<uint8_t> der((stop - body) / 4 * 3 + 3);
        uint32_t errors = 0;
        size_t n = Base64Decode(text.data() + body, stop - body, der.data(), &errors);
        der.resize(n);
        certs.push_back(std::move(der));
        pos = stop + end.size();
    }
    return certs;
}

} // namespace certmodel
