# Build pieces shared by several folders: the delivery library's import library and the
# type library.

# rillcore.dll is imported statically by name. Its import library comes from the .def file, so
# the server links the same way whichever rillcore.dll lies beside it.
set(JOTRELAY_RILLCORE_DEF "${CMAKE_SOURCE_DIR}/rillcore/rillcore.def")
set(JOTRELAY_RILLCORE_IMPLIB "${CMAKE_BINARY_DIR}/lib/librillcore_import.a")
add_custom_command(
  OUTPUT "${JOTRELAY_RILLCORE_IMPLIB}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/lib"
  COMMAND ${JOTRELAY_DLLTOOL} -k -d "${JOTRELAY_RILLCORE_DEF}" -l "${JOTRELAY_RILLCORE_IMPLIB}"
  DEPENDS "${JOTRELAY_RILLCORE_DEF}"
  COMMENT "Import library for rillcore.dll")
add_custom_target(rillcore_implib DEPENDS "${JOTRELAY_RILLCORE_IMPLIB}")
add_library(rillcore_import INTERFACE)
add_dependencies(rillcore_import rillcore_implib)
target_link_libraries(rillcore_import INTERFACE "${JOTRELAY_RILLCORE_IMPLIB}")

# The type library and the client header, both from our own IDL, so that the interfaces are
# written once. The header is made when the tree is configured (and again whenever the IDL
# changes), so that it exists before anything compiles; it is rewritten only when its text
# changes. Sources include it as "include/jotrelay.h" through the generated include folder.
set(JOTRELAY_IDL "${CMAKE_SOURCE_DIR}/server/jotrelay.idl")
set(JOTRELAY_IDL_BASE "${CMAKE_SOURCE_DIR}/server/idl/oaidl.idl")
set(JOTRELAY_TLB "${JOTRELAY_BIN_DIR}/jotrelay.tlb")
set(JOTRELAY_CLIENT_HEADER "${CMAKE_BINARY_DIR}/generated/include/jotrelay.h")
set(client_header_draft "${CMAKE_BINARY_DIR}/generated/jotrelay.h.draft")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/generated/include")
execute_process(
  COMMAND ${JOTRELAY_WIDL} -I "${CMAKE_SOURCE_DIR}/server/idl" -h -o "${client_header_draft}" "${JOTRELAY_IDL}"
  RESULT_VARIABLE widl_result
  ERROR_VARIABLE widl_errors)
if(NOT widl_result EQUAL 0)
  message(FATAL_ERROR "widl could not make the client header from ${JOTRELAY_IDL}:\n${widl_errors}")
endif()
configure_file("${client_header_draft}" "${JOTRELAY_CLIENT_HEADER}" COPYONLY)
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${JOTRELAY_IDL}" "${JOTRELAY_IDL_BASE}")

add_custom_command(
  OUTPUT "${JOTRELAY_TLB}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${JOTRELAY_BIN_DIR}"
  COMMAND ${JOTRELAY_WIDL} -I "${CMAKE_SOURCE_DIR}/server/idl" -t -o "${JOTRELAY_TLB}" "${JOTRELAY_IDL}"
  DEPENDS "${JOTRELAY_IDL}" "${JOTRELAY_IDL_BASE}"
  COMMENT "Type library jotrelay.tlb")
add_custom_target(jotrelay_tlb ALL DEPENDS "${JOTRELAY_TLB}")

# Copies a built file into another folder after it is built (the stand-in's folder, say).
function(jotrelay_copy_beside target file destination_dir)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${destination_dir}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${file}" "${destination_dir}/"
    VERBATIM)
endfunction()
