#include "tests/asn1/cabundle.h"

#include <fstream>
#include <sstream>

#include "runtime/textformats.h"

namespace certmodel {

std::vector<std::vector<uint8_t>> LoadPemCertificates(const std::string& path) {
    std::vector<std::vector<uint8_t>> certs;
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
        if (stop == std::string::npos)
            break;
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
