// ONNX Runtime is not built with the sanitizers: it keeps one small allocation for the
// life of the process, and its thread pool synchronises in code ThreadSanitizer cannot see.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
extern "C" const char* __tsan_default_suppressions() {
  return "race:libonnxruntime.so.1\n";
}
