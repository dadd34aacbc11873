#include "widgets/UserInteraction.h"

#include <QDir>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <new>
#include <string>

#include "container/kfsuser.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "widgets/FileDialog.h"
#include "widgets/MessageBox.h"
#include "widgets/OpenWndService.h"
#include "widgets/WaitProcessDialog.h"

namespace {

QString Text(const WCHAR* text) {
    return text != nullptr ? QString::fromWCharArray(text) : QString();
}

// A message window names no Qt widget: the box is shown without a parent.
int BoxOverMessageWindow(HWND, const WCHAR* text, const WCHAR* caption, unsigned type) {
    return MessageBoxThreadSafe(nullptr, text, caption, type);
}

int BoxOverWindow(QObject* parent, const WCHAR* text, const WCHAR* caption, unsigned type) {
    return MessageBoxThreadSafe(qobject_cast<QWidget*>(parent), text, caption, type);
}

HRESULT StatusBox(HRESULT code, QObject* parent, uint32_t captionId, uint32_t textId) {
    return ShowHResultMessage(code, qobject_cast<QWidget*>(parent), captionId, L"", textId);
}

HRESULT ChooseFile(QObject* parent, uint32_t kind, const WCHAR* caption,
                   const WCHAR* const* filters, uint32_t filterCount, const WCHAR* proposedName,
                   const WCHAR* defaultFolder, const WCHAR* memoryKey, WCHAR** path) try {
    if (caption == nullptr || (filters == nullptr && filterCount != 0) || path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    QWidget* widget = qobject_cast<QWidget*>(parent);
    const QString title = Text(caption);
    QStringList filterList;
    for (uint32_t i = 0; i < filterCount; ++i)
        filterList << Text(filters[i]);
    const QString folder = Text(defaultFolder);
    const QString* folderGiven = defaultFolder != nullptr ? &folder : nullptr;
    QString chosen;
    HRESULT hr = E_INVALIDARG;
    if (kind == kKfsChooseOpen) {
        hr = GetOpenFileNameGuiThreadSafe(widget, &title, &filterList, folderGiven, memoryKey,
                                          &chosen);
    } else if (kind == kKfsChooseSave) {
        // Qt's save dialog asks before an existing file is chosen.
        const QString name = Text(proposedName);
        hr = GetSaveFileNameGuiThreadSafe(widget, &title, &name, &filterList, folderGiven,
                                          memoryKey, &chosen);
    }
    if (FAILED(hr))
        return hr;
    const std::wstring wide = QDir::toNativeSeparators(chosen).toStdWString();
    return WideStrDup(wide.c_str(), path);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

void WaitDialogVisible(BOOL visible) {
    WaitDialogSetVisible(visible != FALSE);
}

} // namespace

void RegisterGuiUserInteraction() {
    KfsUserInteraction entries = {};
    entries.CreateOpenWnd = CreateKfsOpenPrompt;
    entries.GetOpenWndFlags = GetOpenWndFlags;
    entries.MessageBoxThreadSafe = BoxOverMessageWindow;
    entries.MessageBoxForWindow = BoxOverWindow;
    entries.ShowStatusMessage = StatusBox;
    entries.ChooseFile = ChooseFile;
    entries.SetWaitDialogVisible = WaitDialogVisible;
    RegisterKfsUserInteraction(&entries);
}
