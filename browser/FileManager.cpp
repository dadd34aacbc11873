// The file manager's instance and its file-object factory.
#include "browser/FileManager.h"

#include <memory>
#include <new>

#include <QCoreApplication>

#include "runtime/checks.h"
#include "runtime/status.h"

CFileManager::CFileManager() : QObject(nullptr) {}

CFileManager* CFileManager::Instance() {
    static CFileManager instance;
    // Made on a worker (the container manager may ask first, from an opening
    // job), the object would belong to a thread that ends; later queued
    // signals to it would never arrive. The creating thread may push it over.
    static const bool placed = [] {
        QCoreApplication* application = QCoreApplication::instance();
        if (application && instance.thread() != application->thread())
            instance.moveToThread(application->thread());
        return true;
    }();
    (void)placed;
    return &instance;
}

HRESULT CFileManager::CreateFileObject(const WCHAR* path, DWORD kind, CAbstractFile** file) {
    VQ_RUNTIME_CHECK(path != nullptr && file != nullptr);
    if (!file)
        return E_INVALIDARG;
    *file = nullptr;
    if (!path)
        return E_INVALIDARG;
    std::unique_ptr<CAbstractFile> made;
    switch (kind) {
    case eFileObjectDisk:
        made.reset(new (std::nothrow) CFSFile(TRUE));
        break;
    case eFileObjectContainer:
        // Container items are not built yet.
        return E_NOTIMPL;
    default:
        return E_INVALIDARG;
    }
    if (!made)
        return E_OUTOFMEMORY;
    const HRESULT hr = made->Init(path, nullptr);
    if (FAILED(hr))
        return hr;
    *file = made.release();
    return S_OK;
}
