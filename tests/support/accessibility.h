// What a screen reader reads of the program's widgets, asked in-process: the
// accessible interfaces Qt builds here are the ones its AT-SPI bridge serves
// over the accessibility bus, so a name read here is the name a screen reader
// speaks, and a widget that no walk down the children from the application
// reaches is a widget that a screen reader never finds (the bridge's root is
// the application's interface, and it goes down by the same child()).
#pragma once

#include <QAccessible>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QString>
#include <QWidget>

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

// Whether a screen reader speaks a widget of the role by its name when the
// focus comes to it: fields, buttons (tool buttons too), check boxes, radio
// buttons, spin boxes, sliders, lists, trees and tables. A combo box is not
// among them: Qt 5 names it by its current text on Linux, whatever names it,
// so an editable one is judged by its edit, which the walk meets as a child.
inline bool SpokenByName(QAccessible::Role role) {
    switch (role) {
    case QAccessible::EditableText:
    case QAccessible::PushButton:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::Dial:
    case QAccessible::List:
    case QAccessible::Tree:
    case QAccessible::Table:
        return true;
    default:
        return false;
    }
}

// What a screen reader cannot read aloud among the showing widgets met by the
// walk from root: a widget of a role spoken by its name (SpokenByName)
// without a name, and a description written as markup (Qt reads a widget's
// tool tip as its description when it has none of its own, rich text as it
// stands), told by a tag of rich text or an entity anywhere in it ("<admin>"
// is no such tag; a window showing a file named "<b>.txt" is judged by other
// means). One line for each, naming the widget by class and object name.
inline std::vector<std::string> UnreadableWidgets(QObject* root) {
    static const QRegularExpression markup(
        QStringLiteral("</?(a|b|br|div|em|font|h[1-6]|hr|html|i|li|ol|p|pre|qt|span|strong|table|"
                       "td|tr|u|ul)(\\s[^>]*)?/?>|&(lt|gt|amp|quot|nbsp|#[0-9]+);"),
        QRegularExpression::CaseInsensitiveOption);
    std::vector<std::string> found;
    for (QAccessibleInterface* face : AccessibleWalk(root)) {
        QObject* object = face->object();
        // The interface of an item view reports no state of its own, hidden
        // or not: a widget's own visibility decides.
        const auto* widget = qobject_cast<const QWidget*>(object);
        if (face->state().invisible || (widget != nullptr && !widget->isVisible()))
            continue;
        const std::string who = object != nullptr
                                    ? std::string(object->metaObject()->className()) + " \"" +
                                          object->objectName().toStdString() + "\""
                                    : "role " + std::to_string(int(face->role()));
        if (SpokenByName(face->role()) && face->text(QAccessible::Name).trimmed().isEmpty())
            found.push_back(who + ": no name");
        const QString description = face->text(QAccessible::Description);
        if (description.contains(markup))
            found.push_back(who + ": description in markup: " + description.toStdString());
    }
    return found;
}

} // namespace vyntest
