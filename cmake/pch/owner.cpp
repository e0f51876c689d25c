// Compiles the shared precompiled header; the libraries reuse it.
