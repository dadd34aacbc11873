// A stand-in for the mail tab as the viewer's parent: it has the tab's slot
// that switches pages, and counts the switches.
#pragma once

#include <QWidget>

namespace mailtest {

class ModeSwitchProbe : public QWidget {
    Q_OBJECT
public:
    int switches = 0;
public slots:
    void on_modeSwitch() { ++switches; }
};

} // namespace mailtest
