// What the UI-helper tests share: one QApplication on Qt's offscreen platform,
// a resource folder of the test's own with the shipped catalogue, and small
// image files written by outside programs.
#pragma once

#include <QImage>
#include <QString>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace widgetstest {

// The application object of the test program (made on first use), on the
// offscreen platform, or on the one VYN_TEST_QPA names.
void EnsureApp();

// A resource folder in a temporary directory, opened with the shipped
// catalogue for as long as the holder lives.
class ResourceFolder {
public:
    ResourceFolder();
    ~ResourceFolder();
    const vyntest::TempDir& dir() const { return dir_; }
    // Writes `content` at the relative path (folders made as needed).
    std::string put(const std::string& relative, const std::string& content) const;
    std::string put(const std::string& relative, const QByteArray& content) const;

private:
    vyntest::TempDir dir_;
};

// Opens the catalogue over another resource folder (the source tree's).
class CatalogueOver {
public:
    explicit CatalogueOver(const std::string& resourceDir);
    ~CatalogueOver();
};

// The path of the shipped catalogue beside the test program.
std::wstring ShippedCatalogue();
std::wstring Wide(const std::string& text);
std::string ReadFile(const std::string& path);

// A binary PPM of width x height: the left half red, the right half blue.
std::string TwoColourPpm(int width, int height);
// The PPM converted by a netpbm program ("pnmtojpeg", "pamtogif", "ppmtobmp",
// "pnmtopng"); empty when the program is missing.
std::string Netpbm(const std::string& program, const std::string& ppm);

// Runs job on a worker thread while this (the GUI) thread runs its event
// loop, until the job has ended.
void OnWorker(const std::function<void()>& job);

// A fixture for tests that need the application and a resource folder.
class GuiTest : public ::testing::Test {
protected:
    void SetUp() override { EnsureApp(); }
};

} // namespace widgetstest
