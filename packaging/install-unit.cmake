# Install-time step: the systemd unit, its options file and the tmpfiles.d
# entry name paths under the prefix in force now (/usr for the package,
# /usr/local for a plain `make install`). Run by `cmake --install` and by
# CPack, with DESTDIR.
# The options file is /etc/default/kestrel for the package and for a source
# install alike, the one file the README and the unit's comments name; only
# a prefix elsewhere (/opt/kestrel) keeps its own etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(KESTREL_SYSCONFDIR /etc)
else()
  set(KESTREL_SYSCONFDIR ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(KESTREL_BINARY ${CMAKE_INSTALL_PREFIX}/bin/kestrel)
set(KESTREL_CALLSIGN_CHECK ${CMAKE_INSTALL_PREFIX}/libexec/kestrel/callsign-check)
set(KESTREL_OPTIONS_FILE ${KESTREL_SYSCONFDIR}/default/kestrel)
set(KESTREL_BEACON ${CMAKE_INSTALL_PREFIX}/share/kestrel/txaudio.wav)

configure_file(${KESTREL_SOURCE_DIR}/packaging/kestrel.service.in
               ${KESTREL_BINARY_DIR}/packaging/kestrel.service @ONLY)
file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system TYPE FILE
     FILES ${KESTREL_BINARY_DIR}/packaging/kestrel.service)
file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/libexec/kestrel TYPE PROGRAM
     FILES ${KESTREL_SOURCE_DIR}/packaging/callsign-check)
# tmpfiles.d copies the shipped beacon into the working directory.
configure_file(${KESTREL_SOURCE_DIR}/packaging/kestrel.tmpfiles.in
               ${KESTREL_BINARY_DIR}/packaging/kestrel.tmpfiles @ONLY)
file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d TYPE FILE
     RENAME kestrel.conf FILES ${KESTREL_BINARY_DIR}/packaging/kestrel.tmpfiles)

# An operator's edited options file is kept (the package's copy is a
# conffile, which dpkg looks after itself).
if(EXISTS "$ENV{DESTDIR}${KESTREL_OPTIONS_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${KESTREL_OPTIONS_FILE}")
else()
  file(INSTALL DESTINATION ${KESTREL_SYSCONFDIR}/default TYPE FILE
       RENAME kestrel FILES ${KESTREL_SOURCE_DIR}/packaging/kestrel.default)
endif()
