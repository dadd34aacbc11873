// The certificate properties dialog.
#include "runtime/status.h"
