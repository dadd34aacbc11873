// The transfer and modification operations of the cloud drive client:
// folders, move, copy, rename, delete, downloads and uploads.
#include "cloud/internal/clouddriveimpl.h"
#include "runtime/status.h"

HRESULT CAPIMSSPV2::CreateFolder(const WCHAR* parent, const WCHAR* name, uint32_t ignored,
                                 CloudResultCallback function, iVQCloudRequestCallback* object,
                                 void* userData) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::MoveItem(const WCHAR* address, const WCHAR* targetFolder, uint32_t ignored,
                             BOOL replace, CloudResultCallback function,
                             iVQCloudRequestCallback* object, void* userData) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::CopyItem(const WCHAR* source, const WCHAR* targetFolder, const WCHAR* newName,
                             uint32_t ignored, BOOL replace, CloudResultCallback function,
                             iVQCloudRequestCallback* object, void* userData) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::RenameItem(const WCHAR* address, const WCHAR* newName, uint32_t ignored,
                               CloudResultCallback function, iVQCloudRequestCallback* object,
                               void* userData) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::DeleteItem(const WCHAR* address, uint32_t ignored, CloudResultCallback function,
                               iVQCloudRequestCallback* object, void* userData) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::DownloadToMemory(const WCHAR* address, uint32_t transfer1, uint32_t transfer2,
                                     CloudResultCallback function, iVQCloudRequestCallback* object,
                                     void* userData, iVQCloudProgress* progress) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::DownloadToFile(const WCHAR* address, uint32_t transfer1, uint32_t transfer2,
                                   CloudResultCallback function, iVQCloudRequestCallback* object,
                                   void* userData, iVQCloudProgress* progress) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::UploadFile(const WCHAR* localPath, const WCHAR* folder, const WCHAR* name,
                               BOOL replace, CloudResultCallback function,
                               iVQCloudRequestCallback* object, void* userData,
                               iVQCloudProgress* progress) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::UploadData(const WCHAR* data, const WCHAR* folder, const WCHAR* name,
                               BOOL replace, CloudResultCallback function,
                               iVQCloudRequestCallback* object, void* userData,
                               iVQCloudProgress* progress) {
    CLockerScope lock(*this);
    return E_NOTIMPL;
}
