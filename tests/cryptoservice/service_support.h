// Shared by the crypto-service tests: one private machine configuration and
// home for the whole program (the crypto module keeps its seed state in the
// user's hive), the module kept started across tests, and a holder for an
// initialised service.
#pragma once

#include <string>
#include <vector>

#include "cryptoservice/cryptoservice.h"
#include "tests/support/bytes.h"
#include "tests/support/tempdir.h"

namespace cstest {

// The program's private directory (its hives live under it).
vyntest::TempDir& WorkDir();

// Creates "(Common)" under the machine hive's product key and removes the
// lockout values in it, so that each test starts without recorded failures.
void ResetLockoutRecord();

// A counted string of raw bytes (or null for an empty vector when nullIfEmpty).
class Counted {
public:
    explicit Counted(const std::vector<uint8_t>& bytes);
    explicit Counted(const std::string& bytes);
    ~Counted();
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    CountedString get() const { return value_; }

private:
    CountedString value_;
};

std::vector<uint8_t> BytesOf(CountedString value);
using vyntest::Hex;

// An initialised service, shut down and released at the end of the scope.
class Service {
public:
    explicit Service(uint32_t flags = 0x2);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    IVQCA* operator->() const { return service_; }
    IVQCA* get() const { return service_; }
    HRESULT status() const { return status_; }
    template <class T> T* As(const IID& iid) const {
        void* out = nullptr;
        if (FAILED(service_->QueryInterface(iid, &out)))
            return nullptr;
        T* typed = static_cast<T*>(out);
        typed->Release(); // the service outlives every use in a test
        return typed;
    }

private:
    IVQCA* service_ = nullptr;
    HRESULT status_;
};

} // namespace cstest
