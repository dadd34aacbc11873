# A library's public face is the headers at the top of its folder. Headers
# under <folder>/internal/ begin with a guard that stops the compile unless the
# including target carries the library's internal-access definition,
# VYN_INTERNAL_<NAME> (vyn_crypto: VYN_INTERNAL_CRYPTO), so that an include of
# another library's internal header fails to build:
#
#   #pragma once
#   #ifndef VYN_INTERNAL_CRYPTO
#   #error "this header is internal to vyn_crypto"
#   #endif
#
# The library itself gets the definition from vyn_add_library; its own tests,
# benchmarks and fuzz targets ask for it with vyn_internal_access.

# vyn_internal_definition(<library> <out-var>)
#   The internal-access definition of a library: VYN_INTERNAL_ and the name
#   without its vyn_ prefix, in capitals.
function(vyn_internal_definition library out)
    string(REGEX REPLACE "^vyn_" "" _name "${library}")
    string(TOUPPER "${_name}" _name)
    set(${out} "VYN_INTERNAL_${_name}" PARENT_SCOPE)
endfunction()

# vyn_internal_access(<target> <library>...)
#   Lets <target> include the internal headers of each library. Only for the
#   library's own tests, benchmarks and fuzz targets.
function(vyn_internal_access target)
    foreach(_library ${ARGN})
        vyn_internal_definition(${_library} _definition)
        target_compile_definitions(${target} PRIVATE ${_definition})
    endforeach()
endfunction()

# vyn_internal_access_here(<library>...)
#   The same for every target of the calling directory (a test folder that
#   tests that library).
function(vyn_internal_access_here)
    foreach(_library ${ARGN})
        vyn_internal_definition(${_library} _definition)
        set_property(DIRECTORY APPEND PROPERTY COMPILE_DEFINITIONS ${_definition})
    endforeach()
endfunction()

# vyn_add_library(<name> [DEPS <targets>...])
#   One static library per subsystem folder, built from every .cpp file of that
#   folder; includes are written from the repository root. The library sees its
#   own internal headers, and the header check of tests/ learns of it.
function(vyn_add_library name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    vyn_internal_access(${name} ${name})
    file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY VYN_LIBRARIES "${name}=${_folder}")
endfunction()

# vyn_add_header_checks()
#   One CTest case per library made by vyn_add_library: every public header
#   compiles on its own as another library sees it; every internal header is
#   refused there with the guard's message and compiles on its own with the
#   library's definition.
function(vyn_add_header_checks)
    get_property(_libraries GLOBAL PROPERTY VYN_LIBRARIES)
    foreach(_entry ${_libraries})
        string(REPLACE "=" ";" _pair "${_entry}")
        list(GET _pair 0 _library)
        list(GET _pair 1 _folder)
        vyn_internal_definition(${_library} _definition)
        set(_flags "${CMAKE_BINARY_DIR}/header_checks/${_library}.flags")
        # What a target that links the library gets: include directories and
        # definitions, one a line.
        file(GENERATE OUTPUT "${_flags}" CONTENT
"-I$<JOIN:$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:${_library},INTERFACE_INCLUDE_DIRECTORIES>>,\n-I>
-D$<JOIN:$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:${_library},INTERFACE_COMPILE_DEFINITIONS>>,\n-D>
")
        add_test(NAME header_face_${_library}
            COMMAND ${CMAKE_COMMAND}
                -DCXX=${CMAKE_CXX_COMPILER}
                -DSTANDARD=${CMAKE_CXX_STANDARD}
                -DFLAGS_FILE=${_flags}
                -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                -DFOLDER=${_folder}
                -DLIBRARY=${_library}
                -DDEFINITION=${_definition}
                -DWORK_DIR=${CMAKE_BINARY_DIR}/header_checks/${_library}
                -P ${PROJECT_SOURCE_DIR}/cmake/CheckHeaderFace.cmake)
        set_tests_properties(header_face_${_library} PROPERTIES LABELS "unit;static")
    endforeach()
endfunction()

# vyn_add_link_order_check()
#   CTest case link_order (label unit): every symbol that a library made by
#   vyn_add_library takes from another is defined by a library below it in the
#   "## Link order" list of ARCHITECTURE.md, and the list names every such
#   library (tools/check_link_order.py, over the built archives with nm: the
#   default build makes them all before its tests run). link_order_selftest
#   runs the check over small archives of its own with a known upward call.
function(vyn_add_link_order_check)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    find_program(VYN_CXXFILT c++filt)
    set(_nm "${CMAKE_NM}")
    if(NOT _nm)
        set(_nm nm)
    endif()
    set(_cxxfilt)
    if(VYN_CXXFILT)
        set(_cxxfilt --cxxfilt ${VYN_CXXFILT})
    endif()
    get_property(_libraries GLOBAL PROPERTY VYN_LIBRARIES)
    set(_content)
    foreach(_entry ${_libraries})
        string(REPLACE "=" ";" _pair "${_entry}")
        list(GET _pair 0 _library)
        string(APPEND _content "${_library}=$<TARGET_FILE:${_library}>\n")
    endforeach()
    set(_list "${CMAKE_BINARY_DIR}/link_order/libraries.txt")
    file(GENERATE OUTPUT "${_list}" CONTENT "${_content}")
    add_test(NAME link_order
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/check_link_order.py
            --architecture ${PROJECT_SOURCE_DIR}/ARCHITECTURE.md --libraries ${_list}
            --nm ${_nm} ${_cxxfilt})
    add_test(NAME link_order_selftest
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/check_link_order.py
            --self-test --cxx ${CMAKE_CXX_COMPILER} --ar ${CMAKE_AR} --nm ${_nm} ${_cxxfilt})
    set_tests_properties(link_order link_order_selftest PROPERTIES LABELS "unit;static")
endfunction()

# vyn_add_test(<name> SOURCES <files>... [LIBS <targets>...] LABELS <labels>...
#              [SHARDS <n>] [COST <seconds>])
#   A GoogleTest program registered with CTest as one test (or as <n> tests
#   <name>.0 ... <name>.<n-1>, each running a share of the cases, for a long
#   program), so that the cases of a program share one process and pay its
#   start-up once. Every test carries the labels. The program writes a report
#   of its cases to test-reports/ in the build tree, which scripts/test
#   summarises, so that every case is still named in the output.
#   The program's sources compile at -O0 in an optimised build too (the code
#   under test is in the libraries) against the precompiled GoogleTest headers.
#   COST, for a program with one case far longer than the others (which shards
#   cannot split), is about its run time in the slowest run: a fresh tree has
#   no timings of its own, and CTest then starts the costliest tests first
#   instead of leaving a long one to start last and run alone.
function(vyn_add_test name)
    cmake_parse_arguments(ARG "" "SHARDS;COST" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} vyn_testsupport vyn_testmain GTest::gmock)
    vyn_test_compile_options(${name})
    set(_reports "${CMAKE_BINARY_DIR}/test-reports")
    set(_tests)
    if(ARG_SHARDS AND ARG_SHARDS GREATER 1)
        math(EXPR _last "${ARG_SHARDS} - 1")
        foreach(_index RANGE ${_last})
            add_test(NAME ${name}.${_index}
                COMMAND ${name} --gtest_output=xml:${_reports}/${name}.${_index}.xml)
            # The test main takes these two variables out of the environment
            # once the cases are chosen, so that a case that runs the program
            # again as a child runs it whole.
            set_tests_properties(${name}.${_index} PROPERTIES ENVIRONMENT
                "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${_index}")
            list(APPEND _tests ${name}.${_index})
        endforeach()
    else()
        add_test(NAME ${name} COMMAND ${name} --gtest_output=xml:${_reports}/${name}.xml)
        list(APPEND _tests ${name})
    endif()
    set_tests_properties(${_tests} PROPERTIES LABELS "${ARG_LABELS}"
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    if(ARG_COST)
        set_tests_properties(${_tests} PROPERTIES COST ${ARG_COST})
    endif()
    # The list of test programs and their labels, from which scripts/test
    # picks the programs that each sanitizer run builds.
    string(REPLACE ";" "," _labels "${ARG_LABELS}")
    set_property(GLOBAL APPEND PROPERTY VYN_TEST_PROGRAMS "${name} ${_labels}")
endfunction()

# vyn_test_compile_options(<target>)
#   What every test program's own sources compile with: -O0 even where the
#   build optimises (the code under test is in the libraries; optimising the
#   tests' own code cost an eighth of their compile time for nothing the
#   tests need), and the shared precompiled GoogleTest and standard headers.
function(vyn_test_compile_options target)
    # -fPIC as well as the executables' -fPIE: Qt asks it of the programs that
    # use it, and one precompiled header serves only one of the two.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O0> -fPIC)
    if(TARGET vyn_testpch AND NOT target STREQUAL "vyn_testpch")
        target_precompile_headers(${target} REUSE_FROM vyn_testpch)
    endif()
endfunction()

# vyn_linked_targets(<target> <out-var>)
#   Every target that <target> links, directly or through others.
function(vyn_linked_targets target out)
    set(_seen)
    set(_pending ${target})
    while(_pending)
        list(POP_FRONT _pending _current)
        get_target_property(_links ${_current} LINK_LIBRARIES)
        if(NOT _links)
            continue()
        endif()
        foreach(_link ${_links})
            string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _link "${_link}")
            if(TARGET ${_link} AND NOT _link IN_LIST _seen)
                get_target_property(_type ${_link} TYPE)
                list(APPEND _seen ${_link})
                if(NOT _type STREQUAL "INTERFACE_LIBRARY")
                    list(APPEND _pending ${_link})
                endif()
            endif()
        endforeach()
    endwhile()
    set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# vyn_write_test_programs()
#   Writes test-programs.txt in the build tree: one test program a line, its
#   name, its labels separated by commas, and "widgets" when it links a
#   library of the widgets' layer or above (they link Qt Widgets) or "base"
#   when it does not.
function(vyn_write_test_programs)
    get_property(_programs GLOBAL PROPERTY VYN_TEST_PROGRAMS)
    set(_upper vyn_widgets vyn_browser vyn_mail vyn_wizards vyn_accessui vyn_app)
    set(_lines)
    foreach(_entry ${_programs})
        string(REPLACE " " ";" _fields "${_entry}")
        list(GET _fields 0 _name)
        vyn_linked_targets(${_name} _linked)
        set(_layer base)
        foreach(_library ${_upper})
            if(_library IN_LIST _linked)
                set(_layer widgets)
            endif()
        endforeach()
        list(APPEND _lines "${_entry} ${_layer}")
    endforeach()
    list(JOIN _lines "\n" _text)
    file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/test-programs.txt" CONTENT "${_text}\n")
endfunction()
