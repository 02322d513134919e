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

# The type library, built from our own IDL.
set(JOTRELAY_IDL "${CMAKE_SOURCE_DIR}/server/jotrelay.idl")
set(JOTRELAY_TLB "${JOTRELAY_BIN_DIR}/jotrelay.tlb")
add_custom_command(
  OUTPUT "${JOTRELAY_TLB}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${JOTRELAY_BIN_DIR}"
  COMMAND ${JOTRELAY_WIDL} -t -o "${JOTRELAY_TLB}" "${JOTRELAY_IDL}"
  DEPENDS "${JOTRELAY_IDL}"
  COMMENT "Type library jotrelay.tlb")
add_custom_target(jotrelay_tlb ALL DEPENDS "${JOTRELAY_TLB}")

# Copies a built file into another folder after it is built (the stand-in's folder, say).
function(jotrelay_copy_beside target file destination_dir)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${destination_dir}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${file}" "${destination_dir}/"
    VERBATIM)
endfunction()
