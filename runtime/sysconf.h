// The machine-wide configuration directory ("/etc/tolva"): the runtime-check
// configuration, the machine registry hives and the machine policy file live
// there. Also the fixed data and documentation directories under /usr. The
// product never takes these paths from the environment; test programs redirect
// them through the seams below (one for /etc/tolva, one for the /usr paths).
#pragma once

#include <string>

// The directory, without a trailing '/'.
const char* SystemConfigDir();

// The directory joined with a file name. Like DataRootPath, it throws
// std::bad_alloc when out of memory: its callers catch it at their own boundary.
std::string SystemConfigPath(const char* fileName);

// For test programs only: redirects the directory (NULL restores the default).
void SetSystemConfigDirForTesting(const char* dir);

// A fixed data or documentation path ("/usr/share/tolva", "/usr/local/share/doc",
// ...) as the program should use it: the path itself, or below the root that a
// test program set.
std::string DataRootPath(const char* fixedPath);

// For test programs only: every fixed /usr path of DataRootPath is looked up
// below root instead ("/tmp/x" makes "/usr/share/tolva" "/tmp/x/usr/share/tolva");
// NULL restores the real paths.
void SetDataRootForTesting(const char* root);
