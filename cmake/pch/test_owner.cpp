// Compiles the test programs' shared precompiled header; the tests reuse it.
int main() { return 0; }
