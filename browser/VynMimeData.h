// The one data format in which items leave and enter container views, by drag
// and drop and through the clipboard, and the decoders that turn received
// data into file objects for the file manager.
//
// Data made here announces three formats: "application/vynPath.list" (no
// bytes: its presence says the URL list starts with the source container's id
// and goes on with container paths), "application/action" (clipboard only:
// "1" copy, "2" cut) and "text/uri-list" (the URLs). Each container path is
// a URL whose fully decoded path is exactly that path, so names with '%', '#'
// or spaces travel unchanged. Data from a desktop file manager is a plain
// list of local-file URLs.
#pragma once

#include <QList>
#include <QMimeData>
#include <QStringList>
#include <QUrl>

#include "runtime/types.h"

class CAbstractFile;

extern const char kVynPathListFormat[]; // "application/vynPath.list"
extern const char kVynActionFormat[];   // "application/action"
extern const char kUriListFormat[];     // "text/uri-list"

// The clipboard actions.
enum : int {
    eClipboardCopy = 1,
    eClipboardCut = 2,
};

class CVynMimeData : public QMimeData {
    Q_OBJECT

public:
    CVynMimeData();
    // The three names, whatever is stored.
    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;
};

// The first URL of container data: the container id's braced text.
QUrl ContainerIdUrl(const GUID& id);
// A URL whose fully decoded path is exactly the container path.
QUrl ContainerPathUrl(const QString& path);

// New refreshed file objects for the data's items, appended to the list only
// when every entry decoded; the first failure is returned and the list left
// as it was. Container paths make container objects that work on the current
// container; local-file URLs make disk objects.
HRESULT MimeDataToFileList(const QMimeData* data, QList<CAbstractFile*>* files);
// As MimeDataToFileList, but container paths are bound to the open container
// that the first URL names, whose id goes to *containerId (0x800401F3 when it
// is no id; E_NOTFOUND when no open container has it).
HRESULT MimeDataToBoundFileList(const QMimeData* data, QList<CAbstractFile*>* files,
                                GUID* containerId);
// 1 with container paths, else whether the data has any URL.
HRESULT HasFileData(const QMimeData* data, DWORD* has);
// Cut (2) or copy (1): the objects' container paths become the clipboard's
// data. An empty list leaves the clipboard alone.
HRESULT SetClipboardFiles(const QList<CAbstractFile*>* files, int action, const GUID* containerId);
// 2 when the clipboard's action reads as the number 2, else 1.
HRESULT GetClipboardAction(int* action);
// The clipboard's items as new file objects appended to the list, with the
// action; 0x8000FFFF when the clipboard holds no file data.
HRESULT GetClipboardFiles(QList<CAbstractFile*>* files, int* action, GUID* containerId);
