// Answers the modal windows of a test program (message boxes, file dialogs)
// on the GUI thread, so that code that asks the user runs headless.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <utility>

namespace vyntest {

// Answers every modal window that appears, on the GUI thread, with `answer`;
// remembers how many windows it saw. A window still up 500 ms after its answer
// is answered again (a file dialog may ignore an answer given while it is
// still reading its folder).
class ModalResponder {
public:
    explicit ModalResponder(std::function<void(QWidget*)> answer) : answer_(std::move(answer)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr)
                return;
            if (modal == last_ && answered_.elapsed() < 500)
                return;
            if (modal != last_)
                ++seen_;
            last_ = modal;
            answered_.start();
            guiThread_ = modal->thread() == QApplication::instance()->thread();
            answer_(modal);
        });
        timer_.start(10);
    }
    int seen() const { return seen_; }
    bool onGuiThread() const { return guiThread_; }

private:
    std::function<void(QWidget*)> answer_;
    QTimer timer_;
    QPointer<QWidget> last_;
    QElapsedTimer answered_;
    int seen_ = 0;
    bool guiThread_ = false;
};

} // namespace vyntest
