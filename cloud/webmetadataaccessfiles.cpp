// The access-file operations of the web metadata storage: listing, records,
// loading, downloading and uploading the access files of the location folder.
#include "cloud/internal/webmetadatastorageimpl.h"
#include "runtime/status.h"

HRESULT CVQWebMetadataStorage::ListAccessFileNames(WCHAR*** /*names*/, uint32_t* /*count*/) {
    return E_NOTIMPL;
}

HRESULT CVQWebMetadataStorage::ListAccessFiles(CloudItem*** /*records*/, uint32_t* /*count*/) {
    return E_NOTIMPL;
}

HRESULT CVQWebMetadataStorage::GetItemInfo(const WCHAR* /*name*/, CloudItem** /*record*/) {
    return E_NOTIMPL;
}

HRESULT CVQWebMetadataStorage::LoadAccessFile(const WCHAR* /*name*/, uint32_t /*timeoutMs*/,
                                              uint32_t /*loadFlags*/, void* /*userToken*/,
                                              iAccessFile** /*accessFile*/) {
    return E_NOTIMPL;
}

HRESULT CVQWebMetadataStorage::DownloadAccessFile(const WCHAR* /*name*/,
                                                  const WCHAR* /*localPath*/) {
    return E_NOTIMPL;
}

uint32_t CVQWebMetadataStorage::AccessFileExists(const WCHAR* /*name*/) {
    return 0;
}

HRESULT CVQWebMetadataStorage::SaveAccessFile(const WCHAR* /*name*/, void* /*userToken*/,
                                              iAccessFile* /*accessFile*/) {
    return E_NOTIMPL;
}

HRESULT CVQWebMetadataStorage::UploadAccessFile(const WCHAR* /*name*/, void* /*userToken*/,
                                                const WCHAR* /*localPath*/) {
    return E_NOTIMPL;
}
