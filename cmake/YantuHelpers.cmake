# One static library per core module, so a module can be built and tested alone.
# Sources are globbed: adding a file to a module needs no edit here.
function(yantu_core_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # A module with headers only still gets a library, so callers link it alike.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp "")
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp)
  endif()
  add_library(yantu_${name} STATIC ${srcs})
  target_include_directories(yantu_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(yantu_${name} PUBLIC yantu_base ${M_DEPS})
  # The layers hold: a module includes only its own headers, the base's and
  # those of the modules it links. Checked when configuring, so an include that
  # runs up the layers stops the build at once.
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(f ${files})
    file(STRINGS ${f} includes REGEX "^#include \"core/[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"core/([a-z_]+)/.*" "\\1" module "${line}")
      if(NOT module STREQUAL name AND NOT yantu_${module} IN_LIST M_DEPS)
        message(FATAL_ERROR "${f} includes core/${module}, which yantu_${name} does not link: "
                            "the layers run one way")
      endif()
    endforeach()
  endforeach()
endfunction()

# A GoogleTest executable registered with CTest test by test.
#   yantu_add_gtest(NAME n SOURCES a.cpp.. LIBS l.. LABELS unit.. [FIXTURES f..] [ENV K=V..] [SERIAL]
#                   [WINDOWS_EXCLUDE gtest-filter])
# WINDOWS_EXCLUDE: tests (a GoogleTest filter) not registered in the Windows build;
# say why beside it.
function(yantu_add_gtest)
  cmake_parse_arguments(T "SERIAL" "NAME;WINDOWS_EXCLUDE" "SOURCES;LIBS;LABELS;FIXTURES;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(WIN32 AND NOT "${T_LIBS}" MATCHES "Qt6::|yantu_app")
    # Like the CLI, one program with nothing beside it (no MinGW runtime DLLs to find).
    target_link_options(${T_NAME} PRIVATE -static)
  endif()
  # The environment goes on the command line (cmake -E env) rather than in the
  # ENVIRONMENT property: gtest_discover_tests splits a list-valued property, so
  # every variable after the first was lost.
  # Cross-built, the test runs under the emulator (Wine), which goes last.
  set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env
    "YANTU_TEST_DIR=${PROJECT_BINARY_DIR}/test-env" "YANTU_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "YANTU_TEST_CA_DIR=${PROJECT_BINARY_DIR}/test-env/ca" "SSL_CERT_FILE=${PROJECT_BINARY_DIR}/test-env/ca/ca.pem"
    ${T_ENV} ${YANTU_EMULATOR})
  if(YANTU_EMULATOR_TARGET)
    add_dependencies(${T_NAME} ${YANTU_EMULATOR_TARGET})
    list(APPEND T_FIXTURES wine)
  endif()
  set(filter)
  if(WIN32 AND T_WINDOWS_EXCLUDE)
    set(filter TEST_FILTER "-${T_WINDOWS_EXCLUDE}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_LIST ${T_NAME}_TESTS ${filter})
  # Labels and fixtures are lists, which gtest_discover_tests' PROPERTIES would
  # split apart; set them from a file CTest reads after the discovered tests.
  set(list_props "LABELS [==[${T_LABELS}]==]")
  if(T_FIXTURES)
    string(APPEND list_props " FIXTURES_REQUIRED [==[${T_FIXTURES}]==]")
  endif()
  if(T_SERIAL)
    string(APPEND list_props " RUN_SERIAL TRUE")
  endif()
  set(inc ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake)
  file(WRITE ${inc} "if(${T_NAME}_TESTS)
  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES ${list_props})
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${inc})
endfunction()

# The MinGW runtime DLLs a program linked against them needs beside it, as
# absolute paths, into the variable `out`.
function(yantu_mingw_runtime_dlls out)
  set(dlls)
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE found
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${found}")
      # libwinpthread lives with the target's libraries, not the compiler's.
      find_file(found_${dll} ${dll} PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH REQUIRED)
      set(found ${found_${dll}})
    endif()
    list(APPEND dlls ${found})
  endforeach()
  set(${out} ${dlls} PARENT_SCOPE)
endfunction()
