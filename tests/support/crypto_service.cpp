#include "tests/support/crypto_service.h"

#include <gtest/gtest.h>

#include "crypto/cryptofunctions.h"
#include "cryptoservice/cryptoservice.h"
#include "tests/support/private_hives.h"
#include "tests/support/scopedenv.h"

namespace vyntest {

namespace {

TempDir* g_dir = nullptr;
CryptoFunctionList g_table;

class CryptoProgramEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_dir = new TempDir();
        hives_ = new ScopedPrivateHives(g_dir->path());
        ASSERT_TRUE(hives_->ok());
        // Every service starts a power-event listener on the system bus:
        // point it at a bus that is not there, never at the machine's own.
        // Tests that want a bus start a private one.
        const std::string noBus = "unix:path=" + g_dir->file("no-system-bus");
        env_.Set("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str());
        // Kept started for the whole program, so services starting and
        // stopping in each test do not run the self tests again.
        ASSERT_EQ(FillCryptoFunctionList(&g_table), S_OK);
        ASSERT_GE(InitCryptoModule(&g_table), S_OK);
    }
    void TearDown() override {
        g_table.CryptFinalize();
        delete hives_;
        delete g_dir;
        g_dir = nullptr;
    }

private:
    ScopedPrivateHives* hives_ = nullptr;
    ScopedEnv env_;
};

const ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new CryptoProgramEnvironment());

} // namespace

TempDir& CryptoWorkDir() {
    return *g_dir;
}

Counted::Counted(const std::vector<uint8_t>& bytes)
    : value_(CountedStringAllocBytes(bytes.data(), bytes.size())) {}
Counted::Counted(const std::string& bytes)
    : value_(CountedStringAllocBytes(bytes.data(), bytes.size())) {}
Counted::~Counted() {
    CountedStringFree(value_);
}

std::vector<uint8_t> BytesOf(CountedString value) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(value);
    return std::vector<uint8_t>(bytes, bytes + CountedStringByteLen(value));
}

CryptoService::CryptoService(uint32_t flags) {
    status_ = CreateVynCA(&service_);
    if (SUCCEEDED(status_)) {
        IVQCA2* second = nullptr;
        status_ = service_->QueryInterface(IID_IVQCA2, reinterpret_cast<void**>(&second));
        if (SUCCEEDED(status_)) {
            status_ = second->InitializeWithFlags(flags);
            second->Release();
        }
    }
}

CryptoService::~CryptoService() {
    if (service_ != nullptr) {
        service_->Shutdown();
        service_->Release();
    }
}

} // namespace vyntest
