// For the test programs that lay out text with Qt's fonts, built into each of
// them (not into the support library: nothing refers to the function, so a
// static library would never bring it in). Under the address sanitizer: fontconfig,
// which Qt's font database loads, keeps a few hundred bytes of its own
// configuration to the end of the process; nothing of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
