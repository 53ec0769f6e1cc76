# Third-party libraries: ONNX Runtime from .deps/ (fetched by
# scripts/fetch-onnxruntime, which scripts/bootstrap also runs, when it is not
# there yet), the rest from Debian's development packages.
set(LE_ORT_ROOT "${PROJECT_SOURCE_DIR}/.deps/onnxruntime" CACHE PATH "ONNX Runtime C/C++ API root")
if(NOT EXISTS "${LE_ORT_ROOT}/include/onnxruntime_c_api.h" OR NOT EXISTS "${LE_ORT_ROOT}/lib/libonnxruntime.so.1")
  message(STATUS "ONNX Runtime not found under ${LE_ORT_ROOT}: fetching it")
  execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch-onnxruntime" "${LE_ORT_ROOT}"
                  RESULT_VARIABLE ort_fetch)
  if(NOT ort_fetch EQUAL 0)
    message(FATAL_ERROR "could not fetch ONNX Runtime into ${LE_ORT_ROOT} (see above)")
  endif()
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${LE_ORT_ROOT}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${LE_ORT_ROOT}/include")

# A library that is missing is named with the Debian packages that bring it.
macro(le_require_debian found what packages)
  if(NOT ${found})
    message(FATAL_ERROR "${what} not found (Debian: apt-get install ${packages})")
  endif()
endmacro()

find_package(Threads REQUIRED)
find_package(PkgConfig)
le_require_debian(PKG_CONFIG_FOUND "pkg-config" "pkg-config")
pkg_check_modules(FFMPEG IMPORTED_TARGET GLOBAL libavformat libavcodec libswscale libavutil)
le_require_debian(FFMPEG_FOUND "FFmpeg's development files"
                  "libavformat-dev libavcodec-dev libswscale-dev libavutil-dev")
pkg_check_modules(HWY IMPORTED_TARGET GLOBAL libhwy)
le_require_debian(HWY_FOUND "Highway's development files" "libhwy-dev")
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb)
le_require_debian(STB_INCLUDE_DIR "stb_image.h" "libstb-dev")
add_library(stb INTERFACE IMPORTED GLOBAL)
set_target_properties(stb PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${STB_INCLUDE_DIR}")

set(LE_PYTHON "${PROJECT_SOURCE_DIR}/.venv/bin/python" CACHE FILEPATH "Python with the test requirements")
