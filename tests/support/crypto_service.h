// For tests that need the crypto module or a started crypto service: one
// private machine configuration and home for the whole program (the module
// keeps its seed state in the user's hive), the module kept started across
// tests, counted strings of test bytes, and a holder for an initialised
// service. Linking this (library vyn_cryptotestsupport) into a test program
// registers the program-wide set-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/servicerecords.h"
#include "tests/support/bytes.h"
#include "tests/support/tempdir.h"

namespace vyntest {

// The program's private directory (its hives live under it).
TempDir& CryptoWorkDir();

// A counted string of raw bytes.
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

// An initialised crypto service, shut down and released at the end of the scope.
class CryptoService {
public:
    explicit CryptoService(uint32_t flags = 0x2);
    ~CryptoService();
    CryptoService(const CryptoService&) = delete;
    CryptoService& operator=(const CryptoService&) = delete;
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

} // namespace vyntest
