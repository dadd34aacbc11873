// Drag-and-drop and clipboard data: the formats, the URL list, the decoders
// and the clipboard's cut, copy and paste.
#include "browser/VynMimeData.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>

#include <memory>
#include <new>
#include <string>

#include "browser/FileManager.h"
#include "browser/FileObjects.h"
#include "container/manager/VynManager.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"

// Builds and reads the data that carries items between container views and the desktop.
// SetClipboardFiles writes a URL list whose first URL is the source container's id and whose other
// URLs are container paths, with the action stored as a decimal number under its own format.
// Decode turns received data back into file objects: container objects when the path-list format
// is present, optionally bound to the container the first URL names, and disk objects from
// local-file URLs otherwise. GetClipboardFiles reads the action, checks for file data and then
// runs the bound decode.
const char kVynPathListFormat[] = "application/vynPath.list";
const char kVynActionFormat[] = "application/action";
const char kUriListFormat[] = "text/uri-list";

CVynMimeData::CVynMimeData() = default;

// The list is fixed, so every CVynMimeData claims all three formats even when one holds no bytes;
// the path-list format's mere presence marks container data.
QStringList CVynMimeData::formats() const {
    return {QString::fromLatin1(kVynPathListFormat), QString::fromLatin1(kVynActionFormat),
            QString::fromLatin1(kUriListFormat)};
}

bool CVynMimeData::hasFormat(const QString& mimeType) const {
    return formats().contains(mimeType, Qt::CaseSensitive);
}

QUrl ContainerIdUrl(const GUID& id) {
    // Forty WCHARs hold a braced GUID's 38 characters and the terminator.
    WCHAR text[40] = {};
    FormatGuid(id, text, 40);
    return ContainerPathUrl(QString::fromWCharArray(text));
}

QUrl ContainerPathUrl(const QString& path) {
    QUrl url;
    // DecodedMode takes '%' literally, so a name such as "a%20b" comes back as "a%20b" when read
    // with FullyDecoded, not as "a b".
    url.setPath(path, QUrl::DecodedMode);
    return url;
}

namespace {

// Owns the objects made so far: any early return deletes them all, and on success the list is
// emptied before the destructor runs.
struct OwnedFiles {
    QList<CAbstractFile*> list;
    ~OwnedFiles() { qDeleteAll(list); }
};

// A new refreshed object of the kind for path, bound to manager when given.
HRESULT MakeObject(const QString& path, DWORD kind, CVynManager* manager, CAbstractFile** made) {
    const std::wstring wide = path.toStdWString();
    CAbstractFile* object = nullptr;
    HRESULT hr = CFileManager::Instance()->CreateFileObject(wide.c_str(), kind, &object);
    if (FAILED(hr))
        return hr;
    // Ownership moves here at once, so a failing Refresh deletes the object instead of leaking it.
    std::unique_ptr<CAbstractFile> owned(object);
    // Binding comes before Refresh, so Refresh runs on the already bound object.
    if (manager)
        owned->SetManager(manager);
    hr = owned->Refresh();
    if (FAILED(hr))
        return hr;
    *made = owned.release();
    return S_OK;
}

HRESULT Decode(const QMimeData* data, QList<CAbstractFile*>* files, GUID* containerId, bool bind) {
    if (!data || !files || (bind && !containerId))
        return E_INVALIDARG;
    const QList<QUrl> urls = data->urls();
    OwnedFiles made;
    if (data->hasFormat(QString::fromLatin1(kVynPathListFormat))) {
        CVynManager* manager = nullptr;
        if (bind) {
            // Bound decoding needs at least the id URL; without it the error returns before any
            // object is made.
            if (urls.isEmpty())
                return CO_E_CLASSSTRING;
            const std::wstring idText = urls.first().path(QUrl::FullyDecoded).toStdWString();
            GUID id = {};
            HRESULT hr = ParseGuid(idText.c_str(), &id);
            if (FAILED(hr))
                return hr;
            *containerId = id;
            hr = CVynManagerHandler::Instance()->FindManager(&id, &manager);
            if (FAILED(hr))
                return hr;
            // Entries of a container that is not open must never be taken
            // for items of the current one.
            if (!manager)
                return E_NOTFOUND;
        }
        // Index 0 is the container id, so entries start at 1; with only the id URL nothing is
        // appended and S_OK is returned. Unbound, manager stays null.
        for (int i = 1; i < urls.size(); ++i) {
            CAbstractFile* object = nullptr;
            const HRESULT hr = MakeObject(urls[i].path(QUrl::FullyDecoded), eFileObjectContainer,
                                          manager, &object);
            if (FAILED(hr))
                return hr;
            made.list.append(object);
        }
    } else {
        // Each URL is a copy, so clearing its host does not touch the data's own list.
        for (QUrl url : urls) {
            // A line of a URL list that begins with '#' is a comment, which
            // QMimeData reads as a URL of a fragment alone.
            if (url.isEmpty() || (url.scheme().isEmpty() && url.path().isEmpty()))
                continue;
            // "file://localhost/..." names a file of this machine, as "file:///..." does.
            if (url.isLocalFile() &&
                url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
                url.setHost(QString());
            CAbstractFile* object = nullptr;
            const HRESULT hr = MakeObject(QDir::toNativeSeparators(url.toLocalFile()),
                                          eFileObjectDisk, nullptr, &object);
            if (FAILED(hr))
                return hr;
            made.list.append(object);
        }
    }
    // Objects reach the caller only here, after every entry decoded; clearing the guard's list
    // hands them over instead of deleting them.
    files->append(made.list);
    made.list.clear();
    return S_OK;
}

} // namespace

HRESULT MimeDataToFileList(const QMimeData* data, QList<CAbstractFile*>* files) {
    return Decode(data, files, nullptr, false);
}

HRESULT MimeDataToBoundFileList(const QMimeData* data, QList<CAbstractFile*>* files,
                                GUID* containerId) {
    return Decode(data, files, containerId, true);
}

HRESULT HasFileData(const QMimeData* data, DWORD* has) {
    if (!data || !has)
        return E_INVALIDARG;
    *has = data->hasFormat(QString::fromLatin1(kVynPathListFormat)) || data->hasUrls() ? 1 : 0;
    return S_OK;
}

HRESULT SetClipboardFiles(const QList<CAbstractFile*>* files, int action, const GUID* containerId) {
    if (!files || !containerId)
        return E_INVALIDARG;
    if (files->isEmpty())
        return S_OK;
    // The id URL goes first so that Decode can skip index 0.
    QList<QUrl> urls = {ContainerIdUrl(*containerId)};
    for (CAbstractFile* file : *files) {
        // A null entry ends the call before the clipboard is touched.
        if (!file)
            return E_INVALIDARG;
        WCHAR* path = nullptr;
        const HRESULT hr = file->GetPath(&path, FALSE);
        if (FAILED(hr))
            return hr;
        urls.append(ContainerPathUrl(QString::fromWCharArray(path)));
    }
    // setMimeData gives the clipboard ownership of this object.
    auto* data = new (std::nothrow) CVynMimeData();
    if (!data)
        return E_OUTOFMEMORY;
    // Written in decimal, so 2 becomes "2", which GetClipboardAction reads back with toUInt.
    data->setData(QString::fromLatin1(kVynActionFormat), QByteArray::number(action));
    data->setUrls(urls);
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    return S_OK;
}

HRESULT GetClipboardAction(int* action) {
    if (!action)
        return E_INVALIDARG;
    *action = eClipboardCopy;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (data && data->hasFormat(QString::fromLatin1(kVynActionFormat))) {
        bool ok = false;
        const uint value = data->data(QString::fromLatin1(kVynActionFormat)).toUInt(&ok);
        if (ok && value == eClipboardCut)
            *action = eClipboardCut;
    }
    return S_OK;
}

HRESULT GetClipboardFiles(QList<CAbstractFile*>* files, int* action, GUID* containerId) {
    if (!files || !action || !containerId)
        return E_INVALIDARG;
    HRESULT hr = GetClipboardAction(action);
    if (FAILED(hr))
        return hr;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    DWORD has = 0;
    // Data with neither the path-list format nor any URL counts as holding no files.
    if (!data || FAILED(HasFileData(data, &has)) || !has)
        return E_UNEXPECTED;
    *containerId = GUID{};
    return MimeDataToBoundFileList(data, files, containerId);
}
