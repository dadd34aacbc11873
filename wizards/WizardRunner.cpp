/*
 * Lets a wizard runner on any thread reach the GUI thread. WizIsGuiThread decides whether the slot
 * can be called directly. RegisterWizardMetaTypes makes the slot argument type names known to Qt
 * once per process. InvokeWizardSlotBlocking moves the runner's object to the GUI thread and
 * blocks until the queued slot has returned.
 */
#include "wizards/WizardRunner.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMetaType>
#include <QThread>

#include <mutex>

#include "crypto/servicerecords.h"
#include "runtime/checks.h"
#include "runtime/status.h"

// These must stay the same names that RegisterWizardMetaTypes registers below.
const char* const kWizardRunnerTypeNames[] = {
    "HRESULT*", "IVQCA*",       "KEY_HANDLE*",   "GUID*",
    "BOOL",     "const WCHAR*", "WCHAR const *", "WCHAR **",
};
const size_t kWizardRunnerTypeNameCount =
    sizeof kWizardRunnerTypeNames / sizeof kWizardRunnerTypeNames[0];

bool WizIsGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && app->thread() == QThread::currentThread();
}

void RegisterWizardMetaTypes() {
    static std::once_flag once;
    // call_once makes simultaneous first calls from several runner threads register each name
    // exactly once.
    std::call_once(once, [] {
        // Qt normalises each name ("WCHAR const *" is "const WCHAR*").
        qRegisterMetaType<HRESULT*>("HRESULT*");
        qRegisterMetaType<IVQCA*>("IVQCA*");
        qRegisterMetaType<KEY_HANDLE*>("KEY_HANDLE*");
        qRegisterMetaType<GUID*>("GUID*");
        qRegisterMetaType<BOOL>("BOOL");
        qRegisterMetaType<const WCHAR*>("const WCHAR*");
        // The other spelling of the same type maps to the same meta type.
        qRegisterMetaType<const WCHAR*>("WCHAR const *");
        qRegisterMetaType<WCHAR**>("WCHAR **");
    });
}

HRESULT InvokeWizardSlotBlocking(QObject* object, const char* slot,
                                 std::initializer_list<QGenericArgument> args) {
    if (object == nullptr || slot == nullptr || args.size() > 10)
        return E_INVALIDARG;
    QCoreApplication* app = QCoreApplication::instance();
    // On the GUI thread a blocking queued call to itself would deadlock, so that case is refused.
    if (app == nullptr || WizIsGuiThread())
        return E_UNEXPECTED;
    RegisterWizardMetaTypes();
    // invokeMethod takes exactly ten arguments. Unused slots keep a default argument with a null
    // name, which Qt ignores and the check below skips.
    QGenericArgument a[10];
    size_t n = 0;
    for (const QGenericArgument& arg : args) {
        if (arg.name() != nullptr && QMetaType::type(arg.name()) == QMetaType::UnknownType) {
            VQ_RUNTIME_CHECK(false);
            return E_UNEXPECTED;
        }
        a[n++] = arg;
    }
    if (object->thread() != app->thread()) {
        // Only the thread an object lives on may move it.
        if (object->thread() != QThread::currentThread() || object->parent() != nullptr)
            return E_UNEXPECTED;
        object->moveToThread(app->thread());
    }
    // The blocking connection waits for the slot, so arguments pointing into the caller's stack
    // stay valid throughout.
    const bool invoked =
        QMetaObject::invokeMethod(object, slot, Qt::BlockingQueuedConnection, a[0], a[1], a[2],
                                  a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    // invokeMethod returns false when no slot matches the name and argument types.
    return invoked ? S_OK : E_UNEXPECTED;
}
