// Compiles the benchmark programs' shared precompiled header; the benchmarks reuse it.
int main() { return 0; }
