/*
 * Holds the re-wrap flag in one plain integer behind a getter and setter.
 */
#include "personal/RewrapFlag.h"

namespace {
int g_rewrapFlag = 0;
} // namespace

int GetRewrapFlag() {
    return g_rewrapFlag;
}

void SetRewrapFlag(int value) {
    g_rewrapFlag = value;
}
