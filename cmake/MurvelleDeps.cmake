# Third-party dependencies, found once for the whole tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

# ONNX Runtime, unpacked by scripts/setup into third_party/onnxruntime. Nothing links the
# library: the engines open it on first use (engines/onnx/session_runtime.cpp), from lib/
# beside the program, where the build keeps its copy. The target "onnxruntime" is the API
# headers and that loader.
set(MURVELLE_ORT_DIR ${CMAKE_SOURCE_DIR}/third_party/onnxruntime)
if(NOT EXISTS ${MURVELLE_ORT_DIR}/lib/libonnxruntime.so.1)
  message(FATAL_ERROR "ONNX Runtime not found in ${MURVELLE_ORT_DIR}; run scripts/setup")
endif()
# Shared libraries the program opens at run time live in build/lib.
set(MURVELLE_RUNTIME_LIB_DIR ${CMAKE_BINARY_DIR}/lib)
configure_file(${MURVELLE_ORT_DIR}/lib/libonnxruntime.so.1
               ${MURVELLE_RUNTIME_LIB_DIR}/libonnxruntime.so.1 COPYONLY)
add_library(onnxruntime STATIC ${CMAKE_SOURCE_DIR}/engines/onnx/session_runtime.cpp)
target_include_directories(onnxruntime PUBLIC ${MURVELLE_ORT_DIR}/include ${CMAKE_SOURCE_DIR})
target_link_libraries(onnxruntime PUBLIC tl::expected PRIVATE ${CMAKE_DL_LIBS})
# Tests and benchmarks find it there through their run path; the program's own binaries
# get run paths relative to themselves (top-level CMakeLists.txt).
set(CMAKE_BUILD_RPATH ${MURVELLE_RUNTIME_LIB_DIR})
set(CMAKE_INSTALL_RPATH "$ORIGIN/lib")

if(MURVELLE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(MURVELLE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
