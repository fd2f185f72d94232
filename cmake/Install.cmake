# What `cmake --install` puts in place: the programs, the library with its public headers,
# a CMake package (find_package(escgp)) and a pkg-config file, man pages, and the desktop
# files (MIME types for KVX and KVZ, the thumbnailer, the viewer's entry where it is built).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ESCGP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/escgp)

# The shared library (libescgp.so.1, what -lescgp finds) and the static one beside it
# (libescgp.a, escgp::escgp_static through find_package(escgp COMPONENTS static)).
install(TARGETS escgp EXPORT escgpTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS escgp_static EXPORT escgpStaticTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Frame tracking over X11 is a library of its own (escgp::escgp_frame) beside the image library.
set(ESCGP_HAVE_FRAME 0)
if(TARGET escgp_frame)
  set(ESCGP_HAVE_FRAME 1)
  install(TARGETS escgp_frame EXPORT escgpTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/escgp/include/escgp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
install(EXPORT escgpTargets NAMESPACE escgp:: DESTINATION ${ESCGP_CMAKE_DIR})
install(EXPORT escgpStaticTargets NAMESPACE escgp:: DESTINATION ${ESCGP_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/escgpConfig.cmake.in
  ${PROJECT_BINARY_DIR}/escgpConfig.cmake INSTALL_DESTINATION ${ESCGP_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/escgpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/escgpConfig.cmake ${PROJECT_BINARY_DIR}/escgpConfigVersion.cmake
  DESTINATION ${ESCGP_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so that `cmake --install --prefix`
# gives a working file wherever it lands.
file(RELATIVE_PATH ESCGP_PC_PREFIX_FROM_PCDIR
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ESCGP_PC_PREFIX_FROM_PCDIR "${ESCGP_PC_PREFIX_FROM_PCDIR}")
if(ESCGP_PC_PREFIX_FROM_PCDIR MATCHES "^/" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "escgp.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/escgp.pc.in ${PROJECT_BINARY_DIR}/escgp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/escgp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Programs find the shared library in the prefix they were installed to.
file(RELATIVE_PATH escgp_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
foreach(program kvxconv kvxtool kvxview)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${escgp_bin_to_lib}")
  endif()
endforeach()

install(TARGETS kvxconv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/man/kvxconv.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/data/escgp-kvx.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)

if(TARGET kvxtool)
  install(TARGETS kvxtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/doc/man/kvxtool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The thumbnailer names the program by its installed path: file managers run it with
  # their own PATH. The prefix is read when installing, so --prefix is honoured. The file is
  # made in a folder of the build tree of its own for each destination (removed once the
  # file is installed), so that installs into different prefixes at the same time (the
  # install tests under ctest -j) never write the same file.
  install(CODE "
    set(bindir \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${bindir}\")
      set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
    endif()
    set(KVXTOOL_PATH \"\${bindir}/kvxtool\")
    string(MD5 destination \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
    set(made \"${PROJECT_BINARY_DIR}/install-files/\${destination}/kvxtool.thumbnailer\")
    configure_file(\"${PROJECT_SOURCE_DIR}/data/kvxtool.thumbnailer.in\" \"\${made}\" @ONLY)
    file(INSTALL \"\${made}\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/thumbnailers\")
    file(REMOVE_RECURSE \"${PROJECT_BINARY_DIR}/install-files/\${destination}\")
  ")
endif()

if(TARGET kvxview)
  install(TARGETS kvxview RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/data/kvxview.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/man/kvxview.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
