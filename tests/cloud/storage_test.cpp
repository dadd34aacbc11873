// The web metadata storage against the mock site's location folder
// (tests/cloud/cloud_location_routes.py through tests/cloud/location_world.h).
#include <gtest/gtest.h>

#include "cloud/internal/webmetadatastorageimpl.h"
#include "cloud/webmetadatastorage.h"
#include "runtime/status.h"
#include "tests/cloud/location_world.h"

namespace {

using vyntest::LocationWorld;

class StorageTest : public LocationWorld {};

TEST(StorageObject, AnswersItsThreeInterfaces) {
    ComRef<iVQWebMetadataStorageBase> base;
    ASSERT_EQ(CreateWebMetadataStorage(base.out()), S_OK);
    ComRef<iVQWebMetadataStorageAccessFiles> files;
    ComRef<iVQWebMetadataStorageAccessFilesStore> store;
    EXPECT_EQ(base->QueryInterface(IID_iVQWebMetadataStorageAccessFiles,
                                   reinterpret_cast<void**>(files.out())),
              S_OK);
    EXPECT_EQ(base->QueryInterface(IID_iVQWebMetadataStorageAccessFilesStore,
                                   reinterpret_cast<void**>(store.out())),
              S_OK);
    void* other = nullptr;
    EXPECT_EQ(base->QueryInterface(IID_iVQCloudFile, &other), E_NOINTERFACE);
}

} // namespace
