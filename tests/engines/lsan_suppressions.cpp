// The runtime library keeps one small allocation for the life of the process (a plain
// session of its own shows it too); without frame pointers it cannot be matched more narrowly.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
