// The process-wide re-wrap flag: whether a change of the personal access
// keeps the replaced access in the personal access file, superseded by its
// successor, instead of removing it. It is 0 when the process starts and
// nothing in the application sets it, so replaced accesses are removed. The
// personal access's replace operations read it at each change.
//
// A plain integer, neither locked nor atomic: it is meant to be set once,
// before any change runs.
#pragma once

int GetRewrapFlag();
void SetRewrapFlag(int value);
