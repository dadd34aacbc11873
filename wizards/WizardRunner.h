// How a wizard's runner reaches the GUI thread. A runner may be called on any
// thread and returns only after its wizard has closed. On the GUI thread it
// calls its GuiThreadSafe object's slot directly; elsewhere it hands the
// object to the GUI thread and invokes the slot there with a blocking queued
// connection, one Q_ARG per argument, the last the address of the runner's
// own result:
//
//   CWizThingGuiThreadSafe object;
//   HRESULT result = E_UNEXPECTED;
//   return RunWizardSlot(&object, "on_ShowWizThing", &result,
//       [&] { object.on_ShowWizThing(settings, service, &result); },
//       {Q_ARG(const VQUI_Settings *, settings), Q_ARG(IVQCA*, service),
//        Q_ARG(HRESULT*, &result)});
//
// The arguments stay on the blocked caller's stack while the slot runs. Every
// type name a runner passes is registered with Qt under exactly that name
// (kWizardRunnerTypeNames); an argument of a name Qt does not know is refused
// before anything is invoked.
#pragma once

#include <QGenericArgument>
#include <QObject>

#include <cstddef>
#include <initializer_list>

#include "runtime/types.h"

// Whether the caller runs on the application object's thread.
bool WizIsGuiThread();

// The type names of the runners' slot arguments, as the slots declare them.
extern const char* const kWizardRunnerTypeNames[];
extern const size_t kWizardRunnerTypeNameCount;

// Registers every name of kWizardRunnerTypeNames with qRegisterMetaType;
// once per process, from any thread.
void RegisterWizardMetaTypes();

// Not on the GUI thread: moves `object` (without parent, living on the
// calling thread) to the GUI thread and invokes its slot there, waiting until
// the slot has returned. E_UNEXPECTED without an application object, on the
// GUI thread itself, for an argument whose type name Qt does not know (also
// reported by the runtime checks) or when Qt finds no such slot;
// E_INVALIDARG for a null object or slot or more than ten arguments.
HRESULT InvokeWizardSlotBlocking(QObject* object, const char* slot,
                                 std::initializer_list<QGenericArgument> args);

// The runner's step above: on the GUI thread `direct` calls the slot itself,
// elsewhere the slot is invoked there with `args`. The answer is the slot's
// *result, or the invocation's failure when the slot could not be reached.
template <class Direct>
HRESULT RunWizardSlot(QObject* object, const char* slot, const HRESULT* result, Direct direct,
                      std::initializer_list<QGenericArgument> args) {
    if (WizIsGuiThread()) {
        direct();
        return *result;
    }
    const HRESULT hr = InvokeWizardSlotBlocking(object, slot, args);
    return FAILED(hr) ? hr : *result;
}
