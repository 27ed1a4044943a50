# The Windows installer (target "installer"): the window with the Qt DLLs and
# the MinGW runtime it needs, the static CLI, staged then packed by NSIS into
# yantu-import-setup-<version>.exe at the top of the build tree.
# Imported here too: the targets of src/app are local to its directory.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
find_program(MAKENSIS makensis REQUIRED)
find_program(YANTU_STRIP x86_64-w64-mingw32-strip REQUIRED)

# The MinGW runtime DLLs that the window and Qt are linked against.
yantu_mingw_runtime_dlls(runtime_dlls)

# Qt's French texts for its standard dialogs (the file chooser). qtbase's source
# carries no translations; Debian's build of the same Qt version does, and a .qm
# file is the same on every platform.
# A host file: outside the cross toolchain's search root.
find_file(YANTU_QTBASE_FR qtbase_fr.qm PATHS /usr/share/qt6/translations NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)

set(stage ${PROJECT_BINARY_DIR}/stage)
add_custom_command(OUTPUT ${YANTU_INSTALLER}
  COMMAND ${CMAKE_COMMAND} -DSTAGE=${stage} -DSTRIP=${YANTU_STRIP}
          "-DPROGRAMS=$<TARGET_FILE:yantu-import>;$<TARGET_FILE:yantu-import-cli>"
          "-DLIBS=$<TARGET_FILE:Qt6::Core>;$<TARGET_FILE:Qt6::Gui>;$<TARGET_FILE:Qt6::Widgets>;${runtime_dlls}"
          "-DPLATFORM_PLUGIN=$<TARGET_FILE:Qt6::QWindowsIntegrationPlugin>"
          "-DTRANSLATIONS=${YANTU_QTBASE_FR}"
          -P ${PROJECT_SOURCE_DIR}/cmake/StageWindows.cmake
  COMMAND ${MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${stage} -DSTAGE_LIST=${stage}.nsh
          -DOUTFILE=${YANTU_INSTALLER} ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi
  DEPENDS yantu-import yantu-import-cli ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi
          ${PROJECT_SOURCE_DIR}/cmake/StageWindows.cmake ${YANTU_QTBASE_FR}
  COMMENT "Building the Windows installer"
  VERBATIM)
add_custom_target(installer ALL DEPENDS ${YANTU_INSTALLER})
