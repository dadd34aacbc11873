// What the application-shell tests share: the file manager's fixture over
// real containers (made by the engine, closed, and reopened through the
// container tabs widget with bob's password key held by the service, so that
// no prompt is needed), a tabs widget set up over the test's window, and the
// waits for its open jobs.
#pragma once

#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ContainerTabsWidget.h"
#include "app/TabWidgets.h"
#include "browser/ContainerActionsWidget.h"
#include "container/manager/ContainerInstance.h"
#include "container/manager/VynManager.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/browser/fileops_fixture.h"
#include "tests/container/container_fixture.h"
#include "tests/support/crypto_service.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace apptest {

using browsertest::Answers;
using browsertest::Question;
using browsertest::WaitWithEvents;

inline std::string Text(uint32_t id) {
    WCHAR* text = LoadCatalogString(id);
    std::string out = vyntest::Narrow(text);
    FreeCatalogString(text);
    return out;
}

class AppTest : public browsertest::FileManagerTest {
protected:
    void SetUp() override {
        FileManagerTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(hives_.ok());
        // The catalogue again, with the status descriptions the messages show.
        CatalogClose();
        ASSERT_EQ(CatalogOpenSimple(W(vyntest::SourceDir() + "/resources").c_str(),
                                    W(std::string(VYN_TEST_CATALOGUE)).c_str(),
                                    GetErrorMessageTable()),
                  S_OK);
        if (!vyntest::HaveProgram("openssl"))
            GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";
        crypto_ = std::make_unique<vyntest::CryptoService>();
        ASSERT_EQ(crypto_->status(), S_OK);
        containertest::UseFastPasswordKeys(settings_);
        SetContainerCryptoServiceForTesting(crypto_->get());
        containertest::GivePasswordAccess(user_);
        const GUID bob = containertest::NameId(containertest::kLogin);
        ASSERT_EQ((*crypto_)->OpenPasswordKey(containertest::kLogin, containertest::kPassword, 0, 0,
                                              nullptr, nullptr, 0,
                                              reinterpret_cast<const uint8_t*>(&bob), &key_),
                  S_OK);
        window_->resize(900, 600);
        tabs_ = new CContainerTabsWidget(window_.get());
        ASSERT_EQ(tabs_->Setup(window_.get(), &relay_), S_OK);
        tabs_->resize(880, 580);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    void TearDown() override {
        if (tabs_) {
            tabs_->CloseAllTabs();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        FileManagerTest::TearDown();
    }

    // A container at dir_/<name> with the items (a path ending in "/" is a
    // folder), made by the engine and closed again: its path.
    std::string MakeClosed(const std::string& name, const std::vector<std::string>& items = {}) {
        CVynManager* made = MakeContainer(name);
        if (!made)
            return std::string();
        for (const std::string& item : items) {
            if (item.back() == '/')
                made->CreateFolderPath(W(item.substr(0, item.size() - 1)).c_str());
            else
                WriteItem(made, item, "bytes of " + item);
        }
        GUID id = IdOf(made);
        CVynManagerHandler::Instance()->UnregisterManager(&id);
        return dir_.file(name);
    }

    // openContainerInTab on the path; when a job started, waits for its
    // result. The status of the call.
    HRESULT Open(const std::string& path, int create = 0,
                 CContainerOpenMode::eOpenMode mode = CContainerOpenMode::eOpenContainer) {
        QSignalSpy results(tabs_, &CContainerTabsWidget::createTabResult);
        const HRESULT hr = tabs_->openContainerInTab(create, W(path).c_str(), -1, mode);
        if (hr == S_OK) {
            EXPECT_TRUE(WaitWithEvents([&] { return results.count() >= 1; }));
        }
        return hr;
    }

    _CTabWidget* Tabs() { return tabs_->GetTabWidget(); }
    int ContainerTabs() { return Tabs() ? Tabs()->count() - 1 : 0; }
    CContainerActionsWidget* Page(int index) {
        return qobject_cast<CContainerActionsWidget*>(Tabs()->widget(index));
    }
    CVynManager* ManagerOf(int index) {
        CContainerInstance* instance = nullptr;
        GUID id = {};
        CVynManager* manager = nullptr;
        if (SUCCEEDED(tabs_->GetTabContainerInstance(Tabs()->widget(index), &instance)) &&
            SUCCEEDED(instance->GetContainerId(&id)))
            CVynManagerHandler::Instance()->FindManager(&id, &manager);
        return manager;
    }
    GUID TabId(int index) {
        CContainerInstance* instance = nullptr;
        GUID id = {};
        EXPECT_EQ(tabs_->GetTabContainerInstance(Tabs()->widget(index), &instance), S_OK);
        if (instance)
            instance->GetContainerId(&id);
        return id;
    }
    std::string Title() { return window_->windowTitle().toStdString(); }

    vyntest::TempDir hivesDir_;
    vyntest::ScopedPrivateHives hives_{hivesDir_.path()};
    std::unique_ptr<vyntest::CryptoService> crypto_;
    KEY_HANDLE key_ = 0;
    CContainerTabsWidget* tabs_ = nullptr;
};

} // namespace apptest
