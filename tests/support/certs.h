// Certificates made by openssl for tests.
#pragma once

#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/tempdir.h"

namespace vyntest {

// A self-signed RSA certificate with a fresh key, made by `openssl req` in
// dir under `name` (name.der and name.key), as DER bytes; empty when openssl
// fails. subject is in openssl's "/CN=..." form, "/" for an empty subject;
// extra arguments go to openssl as they stand (for example "-addext").
Bytes MakeSelfSignedCertificate(const TempDir& dir, const std::string& name,
                                const std::string& subject,
                                const std::vector<std::string>& extra = {});

} // namespace vyntest
