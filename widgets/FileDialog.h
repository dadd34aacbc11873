// File dialogs from any thread: a file to open, several files to open, a file
// to save, a folder. Each shows Qt's file dialog on the GUI thread (a worker
// blocks until it is closed) and remembers, per caller, the folder last used
// ("LastDirectory") and the position of the filter last chosen
// ("LastFileIndex", 0xFFFFFFFF when the chosen filter was not in the list)
// under a key path of the caller's below the current user's product key; a
// null key path is the product key itself. Every function answers
// E_INVALIDARG (0x80070057) for a null caption or filter list and E_CANCEL
// (0x800704C7) when the user cancels, which leaves the memory alone.
#pragma once

#include <QFileDialog>
#include <QString>
#include <QStringList>

#include "runtime/types.h"
#include "widgets/GuiThreadSafe.h"

// The object the dialog requests run on; each slot uses QFileDialog's static
// functions. The selected filter is both the one preselected and the one the
// user ended with.
class CFileDialog : public QFileDialog {
    Q_OBJECT

public:
    CFileDialog() : QFileDialog(nullptr, QString(), QString(), QString()) {}

public slots:
    void on_iGetOpenFileName_Asked(QWidget* pqwParent, const QString& qstrTitle,
                                   const QString& qstrInitDir, const QString& filter,
                                   QString* pqstrSelectedFilter, QString* pqstrFilePath);
    void on_iGetOpenFileNames_Asked(QWidget* pqwParent, const QString& qstrTitle,
                                    const QString& qstrInitDir, const QString& filter,
                                    QString* pqstrSelectedFilter, QStringList* pqstrListFilePath);
    void on_iGetSaveFileName_Asked(QWidget* pqwParent, const QString& qstrTitle,
                                   const QString& qstrInitDir, const QString& filter,
                                   QString* pqstrSelectedFilter, QString* pqstrFilePath);
    void on_iGetExistingDirectory(QWidget* pqwParent, const QString& qstrTitle,
                                  const QString& qstrInitDir, QString* pqstrFilePath);
};

class CFileDialogGuiThreadSafe : public CVQQtGuiThreadSafeTpl<CFileDialog> {
public:
    HRESULT GetOpenFileName(QWidget* parent, const QString& title, const QString& initDir,
                            const QString& filter, QString* selectedFilter, QString* path);
    HRESULT GetOpenFileNames(QWidget* parent, const QString& title, const QString& initDir,
                             const QString& filter, QString* selectedFilter, QStringList* paths);
    HRESULT GetSaveFileName(QWidget* parent, const QString& title, const QString& initDir,
                            const QString& filter, QString* selectedFilter, QString* path);
    HRESULT GetExistingDirectory(QWidget* parent, const QString& title, const QString& initDir,
                                 QString* folder);
};

// Start folder: the stored "LastDirectory", else the default folder when
// given, else empty; index: the stored "LastFileIndex", else 0. Always S_OK.
HRESULT LoadFileDialogMemory(const WCHAR* keyPath, const QString* defaultFolder,
                             QString* startFolder, int* index);
// Stores both values; a key that can be neither opened nor created stores
// nothing and is no error.
HRESULT SaveFileDialogMemory(const WCHAR* keyPath, const QString* folder, int index);

HRESULT GetOpenFileNameGuiThreadSafe(QWidget* parent, const QString* caption,
                                     const QStringList* filters, const QString* defaultFolder,
                                     const WCHAR* keyPath, QString* path);
HRESULT GetOpenFileNamesGuiThreadSafe(QWidget* parent, const QString* caption,
                                      const QStringList* filters, const QString* defaultFolder,
                                      const WCHAR* keyPath, QStringList* paths);
// The dialog starts at "<default folder>/<proposed name>" whatever folder is
// remembered; the remembered filter is preselected.
HRESULT GetSaveFileNameGuiThreadSafe(QWidget* parent, const QString* caption,
                                     const QString* proposedName, const QStringList* filters,
                                     const QString* defaultFolder, const WCHAR* keyPath,
                                     QString* path);
// Remembers the folder only; a null key path neither reads nor writes.
HRESULT GetExistingDirectoryGuiThreadSafe(QWidget* parent, const QString* caption,
                                          const QString* defaultFolder, const WCHAR* keyPath,
                                          QString* folder);
