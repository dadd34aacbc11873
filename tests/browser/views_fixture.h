// What the tests of the item models, the drag-and-drop data and the views
// share: the application on a private X server (Xvfb, at scale factor 2, so
// that the clipboard is a real X selection other programs read), or on the
// offscreen platform when no X server can be had; a container filled with
// items; its folder model loaded and watched by Qt's QAbstractItemModelTester.
#pragma once

#include <QAbstractItemModelTester>

#include <memory>
#include <string>
#include <vector>

#include "browser/AbstractModel.h"
#include "browser/Model.h"
#include "tests/browser/fileops_fixture.h"

namespace browsertest {

// Starts the X server and makes the application once; true when on X.
bool EnsureDisplayApp();

class ModelTest : public FileManagerTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Items of the container: a path ending in '/' is a folder, any other a
    // file holding its own path (bytes extra times 'x' when given).
    void Fill(const std::vector<std::string>& paths);
    void AddFile(const std::string& path, size_t extra = 0);
    // The folder model of the container, loaded and sorted, with the tester
    // unless told otherwise.
    CModel* Load(bool withTester = true);
    // The tester runs all its checks at every signal of the model, and each
    // run fetches one more batch below every folder that has more: a fetch
    // the test makes itself while the tester watches must therefore expose a
    // folder's last rows, or the tester's own nested fetch breaks its count.
    // Tests that need folders partly shown attach it afterwards.
    void AttachTester();
    // Display names of the rows shown under parent.
    std::vector<std::string> Names(const QModelIndex& parent = QModelIndex());
    void FetchAll(const QModelIndex& parent = QModelIndex());
    QModelIndex Find(const std::string& path);
    // Runs the deletions scheduled with deleteLater.
    static void RunDeferredDeletes();

    CVynManager* manager_ = nullptr;
    std::unique_ptr<iAbstractModel> wrapper_;
    CModel* model_ = nullptr;
    std::unique_ptr<QAbstractItemModelTester> tester_;
};

} // namespace browsertest
