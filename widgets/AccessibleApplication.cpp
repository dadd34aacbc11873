/*
 * Replaces Qt's accessible interface for the application object with one that lists the shown
 * popup windows after Qt's own children. The count, child lookup and index calls each rebuild the
 * popup list from the current top-level windows. Their answers therefore agree only while no popup
 * opens or closes between calls. The factory answers only for the application instance.
 * InstallAccessibleApplication registers the factory once and discards any interface of the
 * application made earlier, so the next query goes through the factory.
 */
#include "widgets/AccessibleApplication.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>
#include <QVector>
#include <QWindow>

namespace {

class CAccessibleApplication : public QAccessibleApplication {
public:
    int childCount() const override {
        // With two windows and one shown menu, the count is 3.
        return QAccessibleApplication::childCount() + ShownPopups().size();
    }

    QAccessibleInterface* child(int index) const override {
        // In that example, indices 0 and 1 go to Qt, index 2 becomes popup 0, and index 3 or more
        // gives null.
        const int windows = QAccessibleApplication::childCount();
        if (index < windows)
            return QAccessibleApplication::child(index);
        const QVector<QAccessibleInterface*> popups = ShownPopups();
        index -= windows;
        return index < popups.size() ? popups.at(index) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        const int window = QAccessibleApplication::indexOfChild(child);
        // A child Qt already knows, or a null child, is answered by Qt alone.
        if (window >= 0 || child == nullptr)
            return window;
        const int popup = ShownPopups().indexOf(const_cast<QAccessibleInterface*>(child));
        return popup >= 0 ? QAccessibleApplication::childCount() + popup : -1;
    }

private:
    // In the order of Qt's list of top-level windows, as Qt lists the others.
    static QVector<QAccessibleInterface*> ShownPopups() {
        QVector<QAccessibleInterface*> popups;
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            if (window->type() != Qt::Popup || !window->isVisible())
                continue;
            QAccessibleInterface* root = window->accessibleRoot();
            QAccessibleInterface* parent = root != nullptr ? root->parent() : nullptr;
            // Only popups whose accessible parent is the application are listed; a submenu has
            // another parent and is skipped.
            if (parent != nullptr && parent->object() == QCoreApplication::instance())
                popups.append(root);
        }
        return popups;
    }
};

QAccessibleInterface* ApplicationFactory(const QString& /*className*/, QObject* object) {
    // Any other object gets null, which leaves it to Qt's own interfaces.
    if (object == nullptr || object != QCoreApplication::instance())
        return nullptr;
    return new CAccessibleApplication;
}

} // namespace

void InstallAccessibleApplication() {
    static const bool installed = [] {
        // The factory is installed once per process, even before any application exists.
        QAccessible::installFactory(ApplicationFactory);
        return true;
    }();
    (void)installed;
    QObject* application = QCoreApplication::instance();
    if (application == nullptr)
        return;
    QAccessibleInterface* made = QAccessible::queryAccessibleInterface(application);
    // Qt caches interfaces per object. Deleting a cached one that did not come from this factory
    // makes the next query build one through the factory.
    if (made != nullptr && dynamic_cast<CAccessibleApplication*>(made) == nullptr)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}
