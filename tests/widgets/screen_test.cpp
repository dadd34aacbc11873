// Sizes scaled to the screen and centring on real X servers (Xvfb) of 96, 144
// and 192 dpi, and the header band at a device pixel ratio of 2: each case runs
// the probe program on its own server, as one application sees one set of
// screens for its whole life.
#include <QImage>
#include <QString>
#include <QStringList>

#include <cmath>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"
#include "tests/support/xvfb.h"
#include "tests/widgets/gui_fixture.h"

namespace {

// key=value lines of the probe.
std::map<std::string, std::string> Probe(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {WIDGETS_SCREEN_PROBE};
    argv.insert(argv.end(), extra.begin(), extra.end());
    vyntest::ProcessResult r = vyntest::RunProgram(argv);
    EXPECT_EQ(r.exitCode, 0);
    std::map<std::string, std::string> values;
    for (const QString& line : QString::fromStdString(r.output).split('\n', Qt::SkipEmptyParts)) {
        const int eq = line.indexOf('=');
        if (eq > 0)
            values[line.left(eq).toStdString()] = line.mid(eq + 1).toStdString();
    }
    return values;
}

// A resource folder with the shipped application icon and a 120 x 40 header.
class ProbeResources {
public:
    ProbeResources() {
        std::string icon = widgetstest::ReadFile(vyntest::SourceDir() + "/resources/icons/vyn.ico");
        EXPECT_FALSE(icon.empty());
        mkdir(dir_.file("icons").c_str(), 0700);
        mkdir(dir_.file("images").c_str(), 0700);
        dir_.write("icons/vyn.ico", icon);
        QImage header(120, 40, QImage::Format_RGB32);
        header.fill(qRgb(10, 20, 30));
        header.save(QString::fromStdString(dir_.file("images/Vyn_Header.jpg")), "PNG");
    }
    std::vector<std::string> Args() const {
        return {dir_.path(), QString::fromStdWString(widgetstest::ShippedCatalogue()).toStdString(),
                "73"}; // 0x49, "images/Vyn_Header.jpg"
    }

private:
    vyntest::TempDir dir_;
};

TEST(ScreenDensity, SizesScaleWithTheServersResolution) {
    ProbeResources resources;
    const struct {
        int dpi;
        const char* scale10;
        const char* scale16;
        const char* scale32;
        int iconSide;
    } cases[] = {
        {96, "10", "16", "32", 16},
        {144, "15", "24", "48", 24},
        {192, "20", "32", "64", 32},
    };
    for (const auto& c : cases) {
        vyntest::XvfbServer server;
        vyntest::XvfbServer::Options options;
        // 2880 pixels are a whole number of millimetres at all three densities,
        // so the server reports them exactly.
        options.screens = {"2880x1620x24"};
        options.dpi = c.dpi;
        std::string why;
        if (!server.Start(options, &why))
            GTEST_SKIP() << why;
        vyntest::ScopedEnv env;
        env.Set("DISPLAY", server.display().c_str());
        env.Set("QT_QPA_PLATFORM", "xcb");
        env.Set("QT_SCALE_FACTOR", nullptr);
        env.Set("QT_AUTO_SCREEN_SCALE_FACTOR", nullptr);
        auto values = Probe(resources.Args());
        EXPECT_EQ(values["screens"], "1") << c.dpi;
        EXPECT_NEAR(std::stod(values["dpi"]), c.dpi, 0.01);
        EXPECT_EQ(values["scale10"], c.scale10) << c.dpi;
        EXPECT_EQ(values["scale16"], c.scale16) << c.dpi;
        EXPECT_EQ(values["scale32"], c.scale32) << c.dpi;
        EXPECT_EQ(values["center"], "0x00000000,1290,710,300,200") << c.dpi;
        // The application icon on a label of the scaled size.
        const std::string side = std::to_string(c.iconSide);
        EXPECT_EQ(values["icon"].substr(0, 10 + 2 * (side.size() + 1)),
                  "0x00000000," + side + "," + side)
            << c.dpi;
    }
}

TEST(ScreenDensity, HeaderOnAScreenOfPixelRatioTwo) {
    ProbeResources resources;
    vyntest::ScopedEnv env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    env.Set("QT_SCALE_FACTOR", "2");
    auto values = Probe(resources.Args());
    EXPECT_EQ(values["ratio"], "2.000");
    // Height and minimum width in logical pixels; a white tile two device
    // pixels wide.
    EXPECT_EQ(values["header"], "0x00000000,20,60,2,2.000,1");
}

} // namespace
