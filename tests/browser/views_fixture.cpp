/*
 * Sets up a shared Qt application for widget and model tests and provides a fixture that builds a
 * container, fills it with files and folders, and opens a folder model over it. EnsureDisplayApp
 * must run before any Qt object exists, so SetUp calls it first. Load fills model_ and wrapper_,
 * which Names, FetchAll and Find then use. TearDown releases them and flushes pending deferred
 * deletes before the base teardown runs.
 */
#include "tests/browser/views_fixture.h"

#include <QApplication>

#include <cstdlib>

#include "runtime/status.h"
#include "tests/support/text.h"
#include "tests/support/xvfb.h"

namespace browsertest {

bool EnsureDisplayApp() {
    // The lambda runs once per process, and later calls return its cached result. The static
    // server keeps the X display alive until exit.
    static bool onX = [] {
        static vyntest::XvfbServer server;
        std::string why;
        vyntest::XvfbServer::Options options;
        options.screens = {"1024x768x24"};
        const bool started = server.Start(options, &why);
        if (started) {
            qputenv("DISPLAY", QByteArray::fromStdString(server.display()));
            qputenv("QT_QPA_PLATFORM", QByteArray("xcb"));
            // The doubled scale factor is applied only when a real X display was started.
            qputenv("QT_SCALE_FACTOR", QByteArray("2"));
        } else {
            fprintf(stderr, "no X server (%s): the offscreen platform stands in\n", why.c_str());
            qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
        }
        // These are static because QApplication keeps references to argc and argv. The application
        // itself is never deleted.
        static int argc = 1;
        static char name[] = "browser_views_test";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        return started;
    }();
    return onX;
}

void ModelTest::SetUp() {
    EnsureDisplayApp();
    FileManagerTest::SetUp();
    // Stops early if the base setup failed, so no container is created.
    if (HasFatalFailure())
        return;
    manager_ = MakeContainer("model.vyn");
    ASSERT_NE(manager_, nullptr);
}

void ModelTest::TearDown() {
    // The tester is dropped first because it watches model_, which came from the wrapper.
    tester_.reset();
    wrapper_.reset();
    model_ = nullptr;
    // Flushes objects queued with deleteLater before the base fixture tears down.
    RunDeferredDeletes();
    FileManagerTest::TearDown();
}

void ModelTest::RunDeferredDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void ModelTest::AddFile(const std::string& path, size_t extra) {
    const size_t slash = path.rfind('/');
    // A value of slash > 0 skips top-level names and a lone leading slash.
    if (slash != std::string::npos && slash > 0) {
        const HRESULT hr = manager_->CreateFolderPath(W(path.substr(0, slash)).c_str());
        // Any result other than S_OK or this one other code fails the test.
        ASSERT_TRUE(hr == S_OK || hr == HRESULT(0x800700B7)) << path;
    }
    // The content is the path followed by extra 'x' characters; for example, "a/b" with extra 2
    // gives "a/bxx".
    WriteItem(manager_, path, path + std::string(extra, 'x'));
}

void ModelTest::Fill(const std::vector<std::string>& paths) {
    ContainerHandle handle = nullptr;
    ASSERT_EQ(manager_->GetHandle(&handle), S_OK);
    // A failing ASSERT inside the loop returns before EndContainerBatch is reached.
    ASSERT_EQ(BeginContainerBatch(handle), S_OK);
    for (const std::string& path : paths) {
        // A trailing slash marks a folder, so "docs/" creates "docs".
        if (!path.empty() && path.back() == '/')
            ASSERT_EQ(manager_->CreateFolderPath(W(path.substr(0, path.size() - 1)).c_str()), S_OK)
                << path;
        else
            AddFile(path);
    }
    ASSERT_EQ(EndContainerBatch(handle), S_OK);
}

CModel* ModelTest::Load(bool withTester) {
    iAbstractModel* made = nullptr;
    EXPECT_EQ(CreateFolderModel(manager_, &made), S_OK);
    wrapper_.reset(made);
    if (!made)
        return nullptr;
    EXPECT_EQ(made->Refresh(), S_OK);
    QAbstractItemModel* qt = nullptr;
    made->GetModel(&qt);
    // This cast assumes that the model is always a CModel.
    model_ = static_cast<CModel*>(qt);
    if (withTester)
        AttachTester();
    return model_;
}

void ModelTest::AttachTester() {
    tester_ = std::make_unique<QAbstractItemModelTester>(
        model_, QAbstractItemModelTester::FailureReportingMode::Fatal);
}

std::vector<std::string> ModelTest::Names(const QModelIndex& parent) {
    std::vector<std::string> names;
    // Only rows that have already been fetched are counted, so call FetchAll first to see every
    // child.
    for (int row = 0; row < model_->rowCount(parent); ++row)
        names.push_back(model_->index(row, 0, parent).data().toString().toStdString());
    return names;
}

void ModelTest::FetchAll(const QModelIndex& parent) {
    while (model_->canFetchMore(parent))
        model_->fetchMore(parent);
}

QModelIndex ModelTest::Find(const std::string& path) {
    QModelIndex index;
    // A failed lookup records a non-fatal failure and returns an invalid index.
    EXPECT_EQ(wrapper_->FindIndex(W(path).c_str(), &index), S_OK) << path;
    return index;
}

} // namespace browsertest
