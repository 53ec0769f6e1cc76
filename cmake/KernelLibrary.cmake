# le_kernel_library(<prefix>): the small C-ABI kernel library lib<prefix>_kernels
# of the calling folder, loaded by the package through ctypes.
#   *.cpp                        library code (but *_test.cpp)
#   *.cc                         Highway kernels, compiled once per processor target
#   include/<prefix>/<prefix>_kernels.h   the C interface (checked to compile as C)
#   exports.map                  the linker version script: the exported names
#   *_test.cpp                   GoogleTest cases, one test binary <prefix>_kernels_tests
# It links Highway only; the dispatch word helpers are compiled in from the
# core's sources. <prefix>_kernels_static carries the code for the tests and
# the fuzz targets; the shared library is installed into velmora/_native.
function(le_kernel_library prefix)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  set(lib ${prefix}_kernels)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  file(GLOB kernels CONFIGURE_DEPENDS ${dir}/*.cc)
  set_source_files_properties(${kernels} PROPERTIES
    COMPILE_OPTIONS "-mssse3" COMPILE_DEFINITIONS "HWY_WANT_AVX3_DL=1")

  add_library(${lib}_static STATIC ${sources} ${kernels} ${PROJECT_SOURCE_DIR}/engine/light/cpu/compute/dispatch.cpp)
  target_include_directories(${lib}_static
    PUBLIC ${dir}/include
    PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/engine/light/cpu)
  target_link_libraries(${lib}_static PUBLIC PkgConfig::HWY)
  set_target_properties(${lib}_static PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  set(map ${dir}/exports.map)
  add_library(${lib} SHARED ${dir}/include/${prefix}/${lib}.h)
  set_target_properties(${lib} PROPERTIES LINKER_LANGUAGE CXX
    INSTALL_RPATH "\$ORIGIN" LINK_DEPENDS ${map})
  target_link_libraries(${lib} PRIVATE -Wl,--whole-archive ${lib}_static -Wl,--no-whole-archive)
  target_link_options(${lib} PRIVATE "LINKER:--version-script=${map}")
  install(TARGETS ${lib} LIBRARY DESTINATION velmora/_native)

  if(LE_BUILD_TESTS)
    add_library(${prefix}_headers_c OBJECT ${dir}/include/headers_c_check.c)
    target_include_directories(${prefix}_headers_c PRIVATE ${dir}/include)
    target_compile_options(${prefix}_headers_c PRIVATE -std=c11 -Werror)

    file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    add_executable(${lib}_tests ${tests})
    target_include_directories(${lib}_tests PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/engine/light/cpu)
    target_link_libraries(${lib}_tests PRIVATE ${lib}_static GTest::gtest le_test_main)
    gtest_discover_tests(${lib}_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT_MODIFICATION "${LE_TEST_ENV_MODIFICATION}")
  endif()
endfunction()
