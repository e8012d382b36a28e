# Installs the build into a fresh folder and checks that a desktop finds the
# program, its entry, its icon and the MIME types of its backup files there.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f bin/QuorvixVanto
          share/applications/quorvix-vanto-administrator.desktop
          share/icons/hicolor/scalable/apps/quorvix-vanto.svg
          share/mime/packages/quorvix-vanto.xml)
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ "${PREFIX}/share/mime/packages/quorvix-vanto.xml" mime)
foreach(glob "*.zrkdb" "*.zrkbin")
  string(FIND "${mime}" "${glob}" at)
  if(at LESS 0)
    message(FATAL_ERROR "MIME types lack ${glob}")
  endif()
endforeach()
file(READ "${PREFIX}/share/applications/quorvix-vanto-administrator.desktop" entry)
string(FIND "${entry}" "Exec=QuorvixVanto" at)
if(at LESS 0)
  message(FATAL_ERROR "the desktop entry does not start the program")
endif()
