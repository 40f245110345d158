# Helpers shared by the folders' CMakeLists.txt files.

# velgrove_library(NAME <target> [SOURCES ...] [DEPS ...])
# A static library of the calling folder. Without SOURCES it takes every *.cc of the folder
# (not its subfolders). Headers are included as "<folder>/<file>.h" from src/.
function(velgrove_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  # SOURCES given but empty (a folder shared by two targets) must not fall back to the glob.
  if(NOT ARG_SOURCES AND NOT "SOURCES" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  if(NOT ARG_SOURCES)
    # A folder whose first unit is still to come: headers only.
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
endfunction()

# velgrove_test(NAME <name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [ENV ...])
# One GoogleTest executable, registered with CTest as one test.
function(velgrove_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} velgrove_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VELGROVE_SOURCE_DIR=${CMAKE_SOURCE_DIR};VELGROVE_BINARY_DIR=${CMAKE_BINARY_DIR};${ARG_ENV}")
  if(ARG_LABELS)
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# velgrove_test_folder(COMPONENT <name> DEPS ...)
# Every <file>_test.cc of the calling folder becomes its own test executable <name>_<file>_test.
# Files ending in _display_test.cc need an X display (the DISPLAY of ./test) and get the label
# "display" and a longer time limit.
function(velgrove_test_folder)
  cmake_parse_arguments(ARG "" "COMPONENT" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(test_file IN LISTS tests)
    get_filename_component(stem ${test_file} NAME_WE)
    if(stem MATCHES "_display_test$")
      velgrove_test(NAME ${ARG_COMPONENT}_${stem} SOURCES ${test_file} DEPS ${ARG_DEPS} LABELS display TIMEOUT 180)
    else()
      velgrove_test(NAME ${ARG_COMPONENT}_${stem} SOURCES ${test_file} DEPS ${ARG_DEPS} TIMEOUT 120)
    endif()
  endforeach()
endfunction()
