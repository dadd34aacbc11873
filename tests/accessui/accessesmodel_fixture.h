// What the accesses-model tests share: a stand-in for the accesses control
// (the model only asks it whether the list was modified), the rows of a model
// read out as plain records, and the application with the source tree's
// resources (catalogue and image strip).
#pragma once

#include <QAbstractItemModel>
#include <QImage>
#include <QString>
#include <QStringList>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accessui/AccessCtl.h"
#include "tests/widgets/gui_fixture.h"

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace modeltest {

// The control as the model sees it.
class ControlStandIn : public iVQUIAccessCtl {
public:
    int modified = 0;

    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT InitBasic(IVQCA*, iCtlWrappings*, iCtlSos*, CountedString, int, AccessListOptions,
                      const WCHAR*, const WCHAR*, iVQUI_AccessCtlCB*, int, int) override {
        return E_NOTIMPL;
    }
    HRESULT Init(IVQCA*, iCtlWrappings*, iCtlSos*, CountedString, int, AccessListOptions, int,
                 const void*, uint32_t, const WCHAR*, iVQUI_AccessCtlCB*, int, int) override {
        return E_NOTIMPL;
    }
    HRESULT SetAddOptions(const AddAccessOptions*, int) override { return E_NOTIMPL; }
    HRESULT SetPasswordParams(const AccessCtlParams*) override { return E_NOTIMPL; }
    HRESULT SetRemoveTexts(const WCHAR*, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Create(QWidget*) override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    void Reserved9() override {}
    int IsModified() override { return modified; }
    HRESULT SetModified(int flag) override {
        modified = flag;
        return S_OK;
    }
    HRESULT GetResult(iCtlWrappings**, iCtlSos**, int*, CountedString*) override {
        return E_NOTIMPL;
    }
    HRESULT AddAccess() override { return E_NOTIMPL; }
    HRESULT RemoveSelectedAccess() override { return E_NOTIMPL; }
    HRESULT ShowProperties() override { return E_NOTIMPL; }
    void Reserved16() override {}
    void SetEnabled(int) override {}
    HRESULT Reserved18() override { return E_NOTIMPL; }
};

// One row as a view shows it.
struct Row {
    int depth = 0; // 1 for the top row
    QString name;
    QImage icon;        // the icon's 16 x 16 image (null without icon)
    bool green = false; // the role colour
    QString tip;        // the tool tip as Qt shows it (rich text read back as plain)
    int children = 0;
};

// Every row below parent, depth first (expanding everything).
std::vector<Row> ReadRows(QAbstractItemModel* model, const QModelIndex& parent = QModelIndex(),
                          int depth = 1);
// "name" of each row, indented by depth, one a line: the tree at a glance.
std::string Outline(const std::vector<Row>& rows);

// Tile n of the shipped image strip, read by Qt from the PNG file.
QImage TileImage(int n);

// A catalogue text and a catalogue format with one wide argument.
QString Text(uint32_t id);
QString Format(uint32_t id, const QString& argument);
// The tool-tip date line of a file time.
QString DateLine(uint32_t id, uint64_t fileTime);

// The application, the catalogue and the source tree's image strip.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<widgetstest::CatalogueOver> catalogue_;
};

} // namespace modeltest
