// What the file manager's units share: catalogue texts as QStrings, the
// message boxes it asks with, and the container manager an item belongs to.
#pragma once
#ifndef VYN_INTERNAL_BROWSER
#error "this header is internal to vyn_browser"
#endif

#include <QMessageBox>
#include <QString>

#include <cstdint>
#include <vector>

#include "runtime/heap.h"
#include "runtime/types.h"

class CAbstractFile;
class CVynManager;

namespace vynbrowser {

// Message text ids.
enum : uint32_t {
    kTextCancel = 0x20002,
    kTextSkip = 1114118,
    kTextRenameTaken = 1114190,
    kTextDeleteNotice = 1114191,
    kTitleDeleteFile = 1114194,
    kTitleDeleteFolder = 1114195,
    kTitleDeleteItems = 1114196,
    kTextDeleteOne = 1114197,
    kTextDeleteMany = 1114198,
    kTitleFileCollision = 1114199,
    kTextFileCollision = 1114200,
    kTextFileCollisionWhere = 1114201,
    kTextSkipAll = 1114202,
    kTextReplaceAll = 1114203,
    kTextReplace = 1114204,
    kTitleFolderCollision = 1114205,
    kTitleCopying = 1114211,
    kTitleExtracting = 1114212,
    kTitleDeleting = 1114213,
    kTitleRename = 1114249,
    kTextRenameExists = 1114250,
    kTextFolderCollision = 1114368,
    kTextFolderCollisionWhere = 1114369,
    kTextMergeAll = 1114370,
    kTextMerge = 1114371,
    kTextInsideSource = 1114373,
    kTextInsideSourceWhy = 1114374,
    kTextCopyName = 1114379,
    kTextCopyNameNumbered = 1114380,
};

// The status of an operation that needs an open container when none is.
constexpr HRESULT kNoOpenContainer = static_cast<HRESULT>(0x80000006);

// The catalogue text of id used as a wide printf format; false (and an empty
// text) when it cannot be loaded or formatted.
bool CatalogueText(QString* text, uint32_t id, ...);

// One button of a question: its text id, its role, the answer it gives.
struct QuestionButton {
    uint32_t textId;
    QMessageBox::ButtonRole role;
    int answer;
};

// A modal question over parent with the arrow cursor while it is open; the
// pressed button's answer, or escapeAnswer when the box is closed otherwise.
// Texts are shown as plain text (item names are not markup).
int AskQuestion(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                const QString& informative, const std::vector<QuestionButton>& buttons,
                int escapeAnswer);

// The container manager of a container item: its own, else the current
// container's (null when none is open); null for a disk item.
CVynManager* ManagerOf(CAbstractFile* item);

// A heap copy of the item's path; E_NOT_INITIALIZED without one.
HRESULT PathOf(CAbstractFile* item, HeapText* path);
// PathOf, then whether the item lies inside a container.
HRESULT LocateItem(CAbstractFile* item, HeapText* path, DWORD* inContainer);

} // namespace vynbrowser
