# Run by the header_face_<library> tests (see vyn_add_header_checks): compiles
# each header of one library alone, as a target of another library would.
#   public header (<folder>/*.h):            must compile
#   internal header (<folder>/internal/*.h): must fail with the guard's message
#                                            as its first error, and compile with
#                                            the definition
foreach(_var CXX STANDARD FLAGS_FILE SOURCE_DIR FOLDER LIBRARY DEFINITION WORK_DIR)
    if(NOT DEFINED ${_var})
        message(FATAL_ERROR "CheckHeaderFace.cmake needs -D${_var}=")
    endif()
endforeach()

file(STRINGS "${FLAGS_FILE}" _lines)
set(_flags)
foreach(_line ${_lines})
    # An empty list in the generated file leaves a bare -I or -D.
    if(NOT _line STREQUAL "-I" AND NOT _line STREQUAL "-D")
        list(APPEND _flags "${_line}")
    endif()
endforeach()
file(MAKE_DIRECTORY "${WORK_DIR}")

set(_failures)
# _compile(<header> <extra flag or ""> <result var> <output var>)
function(_compile header extra result output)
    string(MAKE_C_IDENTIFIER "${header}" _id)
    set(_source "${WORK_DIR}/${_id}.cpp")
    file(WRITE "${_source}" "#include \"${header}\"\n")
    set(_extra)
    if(extra)
        set(_extra "${extra}")
    endif()
    execute_process(
        COMMAND "${CXX}" -std=c++${STANDARD} -fPIC -fsyntax-only ${_flags} ${_extra} "${_source}"
        RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    set(${result} "${_result}" PARENT_SCOPE)
    set(${output} "${_out}" PARENT_SCOPE)
endfunction()

file(GLOB _public RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${FOLDER}/*.h")
file(GLOB _internal RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${FOLDER}/internal/*.h")
list(SORT _public)
list(SORT _internal)

foreach(_header ${_public})
    _compile("${_header}" "" _result _out)
    if(NOT _result EQUAL 0)
        list(APPEND _failures "${_header}: a public header must compile on its own, outside ${LIBRARY}:\n${_out}")
    endif()
endforeach()

foreach(_header ${_internal})
    # The guard comes first, so its error is the first one: stop there rather
    # than parse the rest of the header and all it includes.
    _compile("${_header}" "-Wfatal-errors" _result _out)
    if(_result EQUAL 0)
        list(APPEND _failures "${_header}: an internal header compiled outside ${LIBRARY} (its guard is missing)")
    elseif(NOT _out MATCHES "is internal to ${LIBRARY}")
        list(APPEND _failures "${_header}: refused outside ${LIBRARY}, but not by its guard:\n${_out}")
    endif()
    _compile("${_header}" "-D${DEFINITION}" _result _out)
    if(NOT _result EQUAL 0)
        list(APPEND _failures "${_header}: does not compile on its own inside ${LIBRARY}:\n${_out}")
    endif()
endforeach()

list(LENGTH _public _public_count)
list(LENGTH _internal _internal_count)
if(_failures)
    string(JOIN "\n" _text ${_failures})
    message(FATAL_ERROR "${_text}")
endif()
message(STATUS "${LIBRARY}: ${_public_count} public and ${_internal_count} internal headers checked")
