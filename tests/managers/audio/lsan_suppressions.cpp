// ONNX Runtime keeps one small allocation for the life of the process; without frame pointers
// it cannot be matched more narrowly.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
