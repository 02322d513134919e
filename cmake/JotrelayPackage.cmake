# The Windows packages: `cmake --build <build> --target dist` makes
# <build>/jotrelay-<version>-win32.zip with what an administrator installs, and
# <build>/jotrelay-<version>-win32.msi, the Windows Installer package of the same files (wixl;
# resources/installer/). The version is the project's. Needs the server and jotsend, which the
# server's folders define.
if(TARGET jotrelay AND TARGET jotsend AND TARGET rillcore)
  set(dist_name "jotrelay-${PROJECT_VERSION}-win32")
  set(dist_root "${CMAKE_BINARY_DIR}/dist")
  set(dist_dir "${dist_root}/${dist_name}")
  set(dist_zip "${CMAKE_BINARY_DIR}/${dist_name}.zip")
  set(dist_msi "${CMAKE_BINARY_DIR}/${dist_name}.msi")
  file(MAKE_DIRECTORY "${dist_root}")
  add_custom_target(dist
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${dist_dir}" "${dist_zip}" "${dist_msi}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dist_dir}/include"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:jotrelay>" "$<TARGET_FILE:jotsend>" "$<TARGET_FILE:rillcore>"
            "${JOTRELAY_TLB}" "${dist_dir}/"
    # The package carries no debugging information; the build tree keeps it.
    COMMAND "${CMAKE_STRIP}" --strip-debug "${dist_dir}/jotrelay.exe" "${dist_dir}/jotsend.exe"
            "${dist_dir}/rillcore.dll"
    COMMAND ${CMAKE_COMMAND} -E copy "${JOTRELAY_CLIENT_HEADER}" "${dist_dir}/include/"
    COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_SOURCE_DIR}/rillcore/rillcore.ini.sample"
            "${CMAKE_SOURCE_DIR}/rillcore/INSTALL.txt" "${dist_dir}/"
    # Binaries as they are; the texts with CR LF line ends, for Windows editors.
    COMMAND zip -q -X "${dist_zip}" "${dist_name}/jotrelay.exe" "${dist_name}/jotsend.exe"
            "${dist_name}/rillcore.dll" "${dist_name}/jotrelay.tlb"
    COMMAND zip -q -X -l "${dist_zip}" "${dist_name}/include/jotrelay.h" "${dist_name}/rillcore.ini.sample"
            "${dist_name}/INSTALL.txt"
    COMMAND bash "${CMAKE_SOURCE_DIR}/resources/installer/build-msi.sh" "${dist_dir}" "${PROJECT_VERSION}"
            "${dist_msi}"
    COMMAND ${CMAKE_COMMAND} -E echo "Package: ${dist_zip}"
    COMMAND ${CMAKE_COMMAND} -E echo "Installer: ${dist_msi}"
    WORKING_DIRECTORY "${dist_root}"
    DEPENDS jotrelay jotsend rillcore jotrelay_tlb
    VERBATIM)
  add_dependencies(dist jotrelay jotsend rillcore jotrelay_tlb)
endif()
