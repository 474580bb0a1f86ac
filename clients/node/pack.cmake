# Puts the programs, the licence and the third-party notices into a copy of the package
# (copy-package.cmake made it, npm ci ran in it) and packs it with npm:
#   PACKAGE_DIR      the copy
#   LINUX_PROGRAMS   the linux-x64 programs, separated by "|" (stripped into programs/linux-x64/)
#   WINDOWS_PROGRAMS the win32-x64 programs (.exe), separated by "|" (into programs/win32-x64/)
#   STRIP            the strip program for the Linux ones (empty: copied as they are)
#   SOURCE_DIR       the repository: LICENSE and third_party_licenses/
#   OUT_DIR          where npm writes gamedetect-host-<version>.tgz
#   NPM              npm
#   BUILT            ON: dist/ is already built, so npm's prepack build is not run again
foreach(var PACKAGE_DIR SOURCE_DIR OUT_DIR NPM)
  if(NOT ${var})
    message(FATAL_ERROR "pack.cmake needs -D${var}=...")
  endif()
endforeach()

function(copy_programs list target)
  set(dir "${PACKAGE_DIR}/programs/${target}")
  file(MAKE_DIRECTORY "${dir}")
  string(REPLACE "|" ";" programs "${list}")
  foreach(program IN LISTS programs)
    get_filename_component(name "${program}" NAME)
    file(COPY_FILE "${program}" "${dir}/${name}")
    file(CHMOD "${dir}/${name}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    if(STRIP AND target MATCHES "^linux")
      execute_process(COMMAND "${STRIP}" --strip-all "${dir}/${name}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
endfunction()

# Nothing of an earlier pack lingers.
file(REMOVE_RECURSE "${PACKAGE_DIR}/programs" "${PACKAGE_DIR}/licenses")
if(LINUX_PROGRAMS)
  copy_programs("${LINUX_PROGRAMS}" linux-x64)
endif()
if(WINDOWS_PROGRAMS)
  copy_programs("${WINDOWS_PROGRAMS}" win32-x64)
endif()
file(COPY_FILE "${SOURCE_DIR}/LICENSE" "${PACKAGE_DIR}/LICENSE")
file(GLOB notices "${SOURCE_DIR}/third_party_licenses/*")
file(COPY ${notices} DESTINATION "${PACKAGE_DIR}/licenses")

file(MAKE_DIRECTORY "${OUT_DIR}")
set(scripts)
if(BUILT)
  set(scripts --ignore-scripts)
endif()
execute_process(COMMAND "${NPM}" pack ${scripts} --pack-destination "${OUT_DIR}"
                WORKING_DIRECTORY "${PACKAGE_DIR}" COMMAND_ERROR_IS_FATAL ANY)
