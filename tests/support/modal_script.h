// What the user does in the modal windows of a test: each step acts on the
// next window of its class; other message boxes are answered with their
// default (Yes or OK), any other window is rejected. Every window class and
// every box text is recorded.
#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/modal_responder.h"

namespace vyntest {

class ModalScript {
public:
    using Act = std::function<void(QWidget*)>;
    struct Step {
        std::string window;
        Act act;
    };
    enum Option : unsigned {
        // A dialog still up after its step is rejected.
        kRejectAfterStep = 0x1,
        // A box is recorded as "<title> | <text>".
        kBoxTitles = 0x2,
    };

    explicit ModalScript(unsigned options = 0)
        : options_(options), responder_([this](QWidget* modal) {
              // Dialogs made on the stack come back at the same address: a
              // window counts as handled only while it lives.
              for (const QPointer<QWidget>& seen : handled_)
                  if (seen.data() == modal)
                      return;
              handled_.push_back(modal);
              const std::string name = modal->metaObject()->className();
              windows.push_back(name);
              if (auto* box = qobject_cast<QMessageBox*>(modal))
                  boxes.push_back((options_ & kBoxTitles) != 0
                                      ? box->windowTitle().toStdString() + " | " +
                                            box->text().toStdString()
                                      : box->text().toStdString());
              Act act;
              if (!steps.empty() && steps.front().window == name) {
                  act = steps.front().act;
                  steps.erase(steps.begin());
              }
              const bool rejectAfter = (options_ & kRejectAfterStep) != 0;
              QTimer::singleShot(0, modal, [act, modal, rejectAfter] {
                  if (act) {
                      act(modal);
                      auto* dialog = rejectAfter ? qobject_cast<QDialog*>(modal) : nullptr;
                      if (dialog != nullptr && dialog->isVisible())
                          dialog->reject();
                  } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                      QAbstractButton* yes = box->button(QMessageBox::Yes);
                      (yes != nullptr ? yes : box->button(QMessageBox::Ok))->click();
                  } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                      dialog->reject();
                  }
              });
          }) {}
    ModalScript(const ModalScript&) = delete;
    ModalScript& operator=(const ModalScript&) = delete;

    std::vector<Step> steps;
    std::vector<std::string> windows;
    std::vector<std::string> boxes;

private:
    unsigned options_;
    std::vector<QPointer<QWidget>> handled_;
    ModalResponder responder_;
};

} // namespace vyntest
