/*
 * Gives a test its own SoftHSM token store and drives the softhsm2-util, pkcs11-tool and openssl
 * command-line tools against it. The constructor writes a softhsm2.conf whose token directory is
 * inside the temporary directory and points SOFTHSM2_CONF at it. Child processes and the loaded
 * library therefore see only this store, until env_ restores the variable. Tokens are then made
 * with InitToken, and keys and certificates are added with ImportKey, which calls MakeCertificate
 * and WriteCertificate. The free functions parse the listing output of the tools.
 */
#include "tests/support/softhsm.h"

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/process.h"

namespace vyntest {

namespace {

std::string TrimRight(std::string text) {
    // Removes trailing spaces, tabs, carriage returns and other control characters.
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.pop_back();
    return text;
}

// The text after "key:" on a line that starts (after blanks) with key.
bool ValueOf(const std::string& line, const std::string& key, std::string* value) {
    // Only spaces count as leading blanks. The colon searched for is the first one after the key.
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
        return false;
    const size_t colon = line.find(':', start + key.size());
    if (colon == std::string::npos)
        return false;
    const size_t first = line.find_first_not_of(' ', colon + 1);
    *value = first == std::string::npos ? "" : TrimRight(line.substr(first));
    return true;
}

} // namespace

std::string P11KitTrustModule() {
    // The first readable listed file whose path ends in /p11-kit-trust.so wins. Empty if dpkg
    // fails or the package lists no such file.
    const ProcessResult listed = RunProgram({"dpkg", "-L", "p11-kit-modules"});
    std::istringstream lines(listed.output);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string name = "/p11-kit-trust.so";
        if (line.size() > name.size() &&
            line.compare(line.size() - name.size(), name.size(), name) == 0 &&
            access(line.c_str(), R_OK) == 0)
            return line;
    }
    return "";
}

SoftHsm::SoftHsm() {
    const std::string tokens = dir_.file("tokens");
    // The mkdir result is ignored; a missing token directory shows up later as tool failures.
    mkdir(tokens.c_str(), 0700);
    const std::string conf = dir_.write("softhsm2.conf", "directories.tokendir = " + tokens +
                                                             "\nobjectstore.backend = file\n"
                                                             "log.level = ERROR\n"
                                                             "slots.removable = false\n");
    // dir_ is declared before env_, so the variable is restored before the directory is removed.
    env_.Set("SOFTHSM2_CONF", conf.c_str());
}

std::string SoftHsm::Missing() const {
    // Checks run in a fixed order, and only the first missing item is reported.
    if (access(kSoftHsmLibrary, R_OK) != 0)
        return std::string(kSoftHsmLibrary) + " is not installed (package softhsm2)";
    if (!HaveProgram("softhsm2-util"))
        return "softhsm2-util is not installed (package softhsm2)";
    if (!HaveProgram("pkcs11-tool"))
        return "pkcs11-tool is not installed (package opensc)";
    if (!HaveProgram("openssl"))
        return "openssl is not installed";
    return "";
}

unsigned long SoftHsm::InitToken(const std::string& label, const std::string& userPin,
                                 const std::string& soPin) {
    // --free makes softhsm2-util pick the first free slot. The slot id is read from its message.
    const ProcessResult result = RunProgram({"softhsm2-util", "--init-token", "--free", "--label",
                                             label, "--so-pin", soPin, "--pin", userPin});
    const std::string marker = "reassigned to slot ";
    const size_t at = result.output.find(marker);
    if (result.exitCode != 0 || at == std::string::npos)
        return 0;
    // std::stoul reads the leading digits after the marker. For example, "reassigned to slot 42 "
    // gives 42, and it throws if no digits follow.
    return std::stoul(result.output.substr(at + marker.size()));
}

bool SoftHsm::ImportKey(const std::string& tokenLabel, const std::string& userPin,
                        const std::string& keyLabel, const std::string& idHex,
                        const std::string& subject, Key* key, int bits,
                        const std::vector<std::string>& certOptions) {
    // The counter gives each key its own files: key1.pem, key2.pem and so on.
    const std::string base = dir_.file("key" + std::to_string(++keys_));
    key->keyPem = base + ".pem";
    // certificateDer is cleared first and set only after a successful write, so a failure leaves
    // it empty while keyPem may already name a file.
    key->certificateDer.clear();
    if (RunProgram({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:" + std::to_string(bits), "-out", key->keyPem})
            .exitCode != 0)
        return false;
    if (RunProgram({"softhsm2-util", "--import", key->keyPem, "--token", tokenLabel, "--label",
                    keyLabel, "--id", idHex, "--pin", userPin})
            .exitCode != 0)
        return false;
    // An empty subject imports the key only, without a certificate.
    if (subject.empty())
        return true;
    const std::string der = MakeCertificate(key->keyPem, subject, certOptions);
    // The certificate goes under the key's id and label, which pairs it with the imported private
    // key.
    if (der.empty() || !WriteCertificate(tokenLabel, userPin, der, idHex, keyLabel))
        return false;
    key->certificateDer = der;
    return true;
}

std::string SoftHsm::MakeCertificate(const std::string& keyPem, const std::string& subject,
                                     const std::vector<std::string>& certOptions) {
    // The counter gives each certificate its own file name. The return value is this path, not the
    // DER bytes.
    const std::string der = dir_.file("certificate" + std::to_string(++certificates_) + ".der");
    std::vector<std::string> command = {"openssl", "req",   "-x509", "-key", keyPem,
                                        "-subj",   subject, "-days", "30",   "-outform",
                                        "DER",     "-out",  der};
    // certOptions come after the fixed arguments, passed straight to openssl req.
    command.insert(command.end(), certOptions.begin(), certOptions.end());
    return RunProgram(command).exitCode == 0 ? der : "";
}

bool SoftHsm::WriteCertificate(const std::string& tokenLabel, const std::string& userPin,
                               const std::string& der, const std::string& idHex,
                               const std::string& label) {
    // Logs in with the user PIN, since writing objects requires it.
    return RunProgram({"pkcs11-tool", "--module", kSoftHsmLibrary, "--token-label", tokenLabel,
                       "--login", "--pin", userPin, "--write-object", der, "--type", "cert", "--id",
                       idHex, "--label", label})
               .exitCode == 0;
}

std::vector<ShownSlot> SoftHsmShowSlots() {
    std::vector<ShownSlot> slots;
    const ProcessResult result = RunProgram({"softhsm2-util", "--show-slots"});
    std::istringstream lines(result.output);
    std::string line, value;
    while (std::getline(lines, line)) {
        // A line starting with "Slot " opens a new slot, and the id is parsed from after those
        // five characters. Label lines before the first slot are ignored, and a later Label line
        // in the same slot overwrites an earlier one.
        if (line.rfind("Slot ", 0) == 0) {
            ShownSlot slot;
            slot.id = std::stoul(line.substr(5));
            slots.push_back(slot);
        } else if (!slots.empty() && ValueOf(line, "Label", &value)) {
            slots.back().label = value;
        }
    }
    return slots;
}

std::vector<std::string> Pkcs11ToolLabels(const std::string& module) {
    std::vector<std::string> labels;
    const ProcessResult result = RunProgram({"pkcs11-tool", "--module", module, "-L"});
    std::istringstream lines(result.output);
    std::string line, value;
    while (std::getline(lines, line)) {
        // Each slot line adds an empty label, so slots without a token line stay empty and the
        // positions match the slot order.
        if (line.rfind("Slot ", 0) == 0)
            labels.emplace_back();
        else if (!labels.empty() && ValueOf(line, "token label", &value))
            labels.back() = value;
    }
    return labels;
}

} // namespace vyntest
