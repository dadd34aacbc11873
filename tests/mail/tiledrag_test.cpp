// Dragging an attachment tile out, on a private X server: synthetic presses
// and moves start the platform's drag, whose data is read while it runs and
// which Escape then cancels. The URL list is decoded by python's urllib.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "browser/VynMimeData.h"
#include "container/manager/VynManager.h"
#include "mail/MHTWidgetAttachment.h"
#include "runtime/strings.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"
#include "tests/support/xvfb.h"
#include "tests/support/xvfb_app.h"

namespace {

// What a drag carried, read while it ran.
struct Carried {
    bool started = false;
    QStringList formats;
    QList<QUrl> urls;
    QByteArray uriList;
    Qt::DropActions actions;
};

class TileDragTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!vyntest::EnsureXvfbApplication("mail_tiledrag_test", "800x600x24", &why))
            GTEST_SKIP() << "no X server: " << why;
        ASSERT_EQ(GenerateGuid(&id_), S_OK);
        ASSERT_EQ(CVynManagerHandler::Instance()->SetCurrentId(id_), S_OK);
        entry_.name = QStringLiteral("report 100% #1.pdf");
        entry_.path = QStringLiteral("/report 100% #1.pdf");
        entry_.sizeText = QStringLiteral("1 KB");
        tile_ = std::make_unique<CWidgetAttachment>();
        ASSERT_EQ(tile_->Setup(&entry_, kAttachmentReadOnly), S_OK);
        tile_->resize(200, 60);
        tile_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(tile_.get()));
    }
    void TearDown() override {
        tile_.reset();
        CVynManagerHandler::DestroyInstance();
    }

    // Presses the left button at `from` and moves it to `to`; a drag that
    // starts is read and cancelled with Escape.
    Carried PressAndMove(QPoint from, QPoint to, Qt::MouseButtons held = Qt::LeftButton) {
        Carried carried;
        QMouseEvent press(QEvent::MouseButtonPress, from, tile_->mapToGlobal(from), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tile_.get(), &press);
        auto* watcher = new QObject();
        QPointer<CWidgetAttachment> tile(tile_.get());
        // Runs inside the drag's own event loop, if there is one.
        QTimer::singleShot(0, watcher, [&carried, tile] {
            QDrag* drag = tile ? tile->findChild<QDrag*>() : nullptr;
            if (drag == nullptr)
                return;
            carried.started = true;
            carried.formats = drag->mimeData()->formats();
            carried.urls = drag->mimeData()->urls();
            carried.uriList = drag->mimeData()->data(QString::fromLatin1(kUriListFormat));
            carried.actions = drag->supportedActions();
            QTest::keyClick(tile->window()->windowHandle(), Qt::Key_Escape);
        });
        QMouseEvent move(QEvent::MouseMove, to, tile_->mapToGlobal(to), Qt::NoButton, held,
                         Qt::NoModifier);
        QApplication::sendEvent(tile_.get(), &move);
        // Without a drag the timer has not fired yet: it never will.
        delete watcher;
        QMouseEvent release(QEvent::MouseButtonRelease, to, tile_->mapToGlobal(to), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(tile_.get(), &release);
        return carried;
    }

    GUID id_ = {};
    MailAttachmentEntry entry_;
    std::unique_ptr<CWidgetAttachment> tile_;
};

TEST_F(TileDragTest, StartsAtTheDragDistanceSummedOverBothAxes) {
    const int d = QApplication::startDragDistance();
    ASSERT_GE(d, 2);
    const QPoint from(20, 20);
    struct Case {
        const char* name;
        QPoint to;
        Qt::MouseButtons held;
        bool drags;
    };
    const Case cases[] = {
        {"short", from + QPoint(d - 1, 0), Qt::LeftButton, false},
        {"far along x", from + QPoint(d, 0), Qt::LeftButton, true},
        {"far along y, backwards", from - QPoint(0, d), Qt::LeftButton, true},
        // Neither axis alone reaches the distance; their sum does.
        {"diagonal", from + QPoint(d / 2, d - d / 2), Qt::LeftButton, true},
        {"diagonal short", from + QPoint(d / 2, d - d / 2 - 1), Qt::LeftButton, false},
        {"right button held", from + QPoint(3 * d, 0), Qt::RightButton, false},
        {"no button held", from + QPoint(3 * d, 0), Qt::NoButton, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PressAndMove(from, c.to, c.held).started, c.drags) << c.name;
}

TEST_F(TileDragTest, CarriesTheContainerAndThePath) {
    const Carried carried = PressAndMove(QPoint(20, 20), QPoint(60, 40));
    ASSERT_TRUE(carried.started);
    EXPECT_TRUE(carried.formats.contains(QString::fromLatin1(kVynPathListFormat)));
    EXPECT_TRUE(carried.formats.contains(QString::fromLatin1(kUriListFormat)));
    EXPECT_EQ(carried.actions, Qt::CopyAction);
    ASSERT_EQ(carried.urls.size(), 2);
    // The bytes on the wire, read by python: the braced id, then the path.
    const vyntest::ProcessResult decoded = vyntest::RunProgram(
        {vyntest::kPython, "-c",
         "import sys, urllib.parse\n"
         "for line in sys.stdin.read().split('\\r\\n'):\n"
         "    if line: print(urllib.parse.unquote(urllib.parse.urlsplit(line).path))\n"},
        carried.uriList.toStdString());
    ASSERT_EQ(decoded.exitCode, 0);
    WCHAR braced[40] = {};
    ASSERT_EQ(FormatGuid(id_, braced, 40), 39);
    EXPECT_EQ(decoded.output, vyntest::Narrow(braced) + "\n" + entry_.path.toStdString() + "\n");
}

TEST_F(TileDragTest, NoContainerNoDrag) {
    ASSERT_EQ(CVynManagerHandler::Instance()->SetCurrentId(GUID{}), S_OK);
    EXPECT_FALSE(PressAndMove(QPoint(20, 20), QPoint(60, 40)).started);
}

} // namespace
