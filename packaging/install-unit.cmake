# Install-time step: the systemd unit and its options file name paths under
# the prefix in force now (/usr for the package, /usr/local for a plain
# `make install`). Run by `cmake --install` and by CPack, with DESTDIR.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(KESTREL_SYSCONFDIR /etc)
else()
  set(KESTREL_SYSCONFDIR ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(KESTREL_BINARY ${CMAKE_INSTALL_PREFIX}/bin/kestrel)
set(KESTREL_OPTIONS_FILE ${KESTREL_SYSCONFDIR}/default/kestrel)

configure_file(${KESTREL_SOURCE_DIR}/packaging/kestrel.service.in
               ${KESTREL_BINARY_DIR}/packaging/kestrel.service @ONLY)
file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system TYPE FILE
     FILES ${KESTREL_BINARY_DIR}/packaging/kestrel.service)

# An operator's edited options file is kept (the package's copy is a
# conffile, which dpkg looks after itself).
if(EXISTS "$ENV{DESTDIR}${KESTREL_OPTIONS_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${KESTREL_OPTIONS_FILE}")
else()
  file(INSTALL DESTINATION ${KESTREL_SYSCONFDIR}/default TYPE FILE
       RENAME kestrel FILES ${KESTREL_SOURCE_DIR}/packaging/kestrel.default)
endif()
