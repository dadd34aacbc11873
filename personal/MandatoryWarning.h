// The question asked before the mandatory accesses change a personal access
// file: a dialog listing the mandatory accesses the file holds now and those
// it will hold afterwards, with their digests, and a Yes/No question.
//
// This library sits below the widgets: the dialog lives in the widgets
// library (widgets/MandatoryWrnDlg.h), which registers it at start-up. The
// dialog is always built and run on the GUI thread; a caller on another
// thread waits for the answer.
#pragma once

#include "access/wrappings.h"
#include "runtime/types.h"

// before: the collection now; after: the same with the mandatory accesses
// applied. S_OK for Yes, E_CANCEL for any other answer.
typedef HRESULT (*MandatoryWarningFunction)(iCtlWrappings* before, iCtlWrappings* after);

// Sets the dialog (null: none).
void RegisterMandatoryWarning(MandatoryWarningFunction show);
MandatoryWarningFunction GetMandatoryWarning();

// Asks the user through the registered dialog: S_OK when the user answered
// Yes, E_CANCEL when the dialog was closed any other way, E_UNEXPECTED when
// neither collection holds a mandatory access, the dialog's failure as it
// comes, E_NOTIMPL when no dialog is registered (never a Yes).
HRESULT ShowMandatoryWarning(iCtlWrappings* before, iCtlWrappings* after);
