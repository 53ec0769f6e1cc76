# Third-party libraries: ONNX Runtime from .deps/ (scripts/bootstrap), the rest
# from the system.
set(LE_ORT_ROOT "${PROJECT_SOURCE_DIR}/.deps/onnxruntime" CACHE PATH "ONNX Runtime C/C++ API root")
if(NOT EXISTS "${LE_ORT_ROOT}/include/onnxruntime_c_api.h" OR NOT EXISTS "${LE_ORT_ROOT}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime not found under ${LE_ORT_ROOT}: run scripts/bootstrap first")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${LE_ORT_ROOT}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${LE_ORT_ROOT}/include")

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET GLOBAL libavformat libavcodec libswscale libavutil)
pkg_check_modules(HWY REQUIRED IMPORTED_TARGET GLOBAL libhwy)
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
add_library(stb INTERFACE IMPORTED GLOBAL)
set_target_properties(stb PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${STB_INCLUDE_DIR}")

set(LE_PYTHON "${PROJECT_SOURCE_DIR}/.venv/bin/python" CACHE FILEPATH "Python with the test requirements")
