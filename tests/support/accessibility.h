// What a screen reader reads of the program's widgets, asked in-process: the
// accessible interfaces Qt builds here are the ones its AT-SPI bridge serves
// over the accessibility bus, so a name read here is the name a screen reader
// speaks, and a widget that no walk down the children from the application
// reaches is a widget that a screen reader never finds (the bridge's root is
// the application's interface, and it goes down by the same child()).
#pragma once

#include <QAccessible>
#include <QCoreApplication>
#include <QString>

#include <string>
#include <vector>

namespace vyntest {

// The accessible interface's text of the kind; empty without an interface.
inline std::string AccessibleText(QObject* object, QAccessible::Text kind = QAccessible::Name) {
    QAccessibleInterface* face =
        object != nullptr ? QAccessible::queryAccessibleInterface(object) : nullptr;
    return face != nullptr ? face->text(kind).toStdString() : std::string();
}

inline std::string AccessibleName(QObject* object) {
    return AccessibleText(object, QAccessible::Name);
}

// Every interface met walking down the children from root (the application,
// where a screen reader starts, when null), root included, depth first. The
// walk stops at a depth of 60 and at 5000 interfaces: a loop in the tree
// ends it instead of hanging the test.
inline std::vector<QAccessibleInterface*> AccessibleWalk(QObject* root = nullptr) {
    std::vector<QAccessibleInterface*> met;
    QAccessibleInterface* start = QAccessible::queryAccessibleInterface(
        root != nullptr ? root : QCoreApplication::instance());
    if (start == nullptr)
        return met;
    std::vector<std::pair<QAccessibleInterface*, int>> pending = {{start, 0}};
    while (!pending.empty() && met.size() < 5000) {
        const auto [face, depth] = pending.back();
        pending.pop_back();
        met.push_back(face);
        if (depth >= 60)
            continue;
        for (int i = face->childCount() - 1; i >= 0; --i)
            if (QAccessibleInterface* child = face->child(i))
                pending.emplace_back(child, depth + 1);
    }
    return met;
}

// Whether the walk from root (the application when null) meets target's
// interface.
inline bool AccessiblyReached(QObject* target, QObject* root = nullptr) {
    for (QAccessibleInterface* face : AccessibleWalk(root))
        if (face->object() == target && target != nullptr)
            return true;
    return false;
}

// The first interface of the role and name met by the walk from root (the
// application when null); null when there is none.
inline QAccessibleInterface* FindAccessible(QAccessible::Role role, const QString& name,
                                            QObject* root = nullptr) {
    for (QAccessibleInterface* face : AccessibleWalk(root))
        if (face->role() == role && face->text(QAccessible::Name) == name)
            return face;
    return nullptr;
}

} // namespace vyntest
