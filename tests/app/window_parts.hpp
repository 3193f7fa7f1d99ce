// The main window's widgets as the tests reach them: by object name.
#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

namespace vantorial::app::test {

//! The child of `window` named `name`, or null (the tray icon where the
//! desktop has none).
template <class T>
T* FindPart(const QObject& window, const char* name) {
    return window.findChild<T*>(QString::fromLatin1(name));
}

//! The child of `window` named `name`; a missing one ends the test run.
template <class T>
T* Part(const QObject& window, const char* name) {
    T* part = FindPart<T>(window, name);
    if (!part) qFatal("the window has no %s named \"%s\"", T::staticMetaObject.className(), name);
    return part;
}

}  // namespace vantorial::app::test
