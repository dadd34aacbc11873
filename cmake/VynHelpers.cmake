# vyn_add_library(<name> [DEPS <targets>...])
#   One static library per subsystem folder, built from every .cpp file of that
#   folder; includes are written from the repository root.
function(vyn_add_library name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vyn_add_test(<name> SOURCES <files>... [LIBS <targets>...] LABELS <labels>...
#              [PREFIX <text>])
#   A GoogleTest program registered with CTest; every test case carries the labels.
#   PREFIX goes before each test's name, for a second program built from the
#   same test sources.
function(vyn_add_test name)
    cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/nocore.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} vyn_testsupport GTest::gtest_main GTest::gmock)
    if(ARG_PREFIX)
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${ARG_PREFIX}")
    else()
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
    endif()
    # Labels are set after discovery: a list does not survive the discovery
    # script's own argument passing.
    set(_labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${_labels_file}"
        "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_labels_file}")
endfunction()
