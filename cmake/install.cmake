# Installing like a system program: the three programs in bin/, their manual
# pages in share/man/man1/, the systemd units (the scheduled backups, the
# history's watcher), and a Debian package built by CPack (`make package`,
# or `cpack -G DEB` in the build directory).

include(GNUInstallDirs)

install(TARGETS prisoner-record prisoner-record-passwd prisoner-record-admin
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages are installed compressed, as Debian ships them; man reads
# either form. Without gzip they go in as they are.
set(PRISONER_MAN_PAGES
  ${PROJECT_SOURCE_DIR}/man/prisoner-record.1
  ${PROJECT_SOURCE_DIR}/man/prisoner-record-passwd.1
  ${PROJECT_SOURCE_DIR}/man/prisoner-record-admin.1)
find_program(PRISONER_GZIP gzip)
set(installed_man_pages "")
foreach(page IN LISTS PRISONER_MAN_PAGES)
  get_filename_component(page_name ${page} NAME)
  if(PRISONER_GZIP)
    set(packed ${PROJECT_BINARY_DIR}/man/${page_name}.gz)
    # -n leaves name and time stamp out, so the same page packs to the
    # same bytes on every build.
    add_custom_command(OUTPUT ${packed}
      COMMAND ${CMAKE_COMMAND} -E copy ${page} ${PROJECT_BINARY_DIR}/man/${page_name}
      COMMAND ${PRISONER_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/${page_name}
      DEPENDS ${page}
      COMMENT "Compressing manual page ${page_name}"
      VERBATIM)
    list(APPEND installed_man_pages ${packed})
  else()
    list(APPEND installed_man_pages ${page})
  endif()
endforeach()
add_custom_target(man_pages ALL DEPENDS ${installed_man_pages})
install(FILES ${installed_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The systemd units (the scheduled backups' service and timer, and the
# history's watcher), in the system unit directory under the prefix
# (/usr/lib/systemd/system in the package; systemd also reads
# /usr/local/lib/systemd/system). The services name the admin tool by its
# installed path, which is known only when installing: the package
# installs under /usr whatever the prefix configured.
set(PRISONER_UNIT_DIR lib/systemd/system)
set(PRISONER_SERVICES prisoner-record-backup@.service prisoner-record-watch@.service)
# Each service is configured straight into its install's own destination,
# never into a shared file of the build tree: installs of one build into
# several prefixes at once each write only under their own, each unit
# naming its own prefix.
foreach(service IN LISTS PRISONER_SERVICES)
  install(CODE "
    set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PRISONER_UNIT_DIR}\")
    set(PRISONER_ADMIN_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/prisoner-record-admin\")
    message(STATUS \"Installing: \${unit_dir}/${service}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/systemd/${service}.in\" \"\${unit_dir}/${service}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_dir}/${service}\")
  ")
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/systemd/prisoner-record-backup@.timer DESTINATION ${PRISONER_UNIT_DIR})

# --- Debian package --------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME prisoner-record)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Prisoner Record maintainers")
set(CPACK_PACKAGE_CONTACT "Prisoner Record maintainers")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Prisoner Record maintainers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console register of prisoner records")
# The summary is the first line of the package's Description; CPack indents
# these lines under it and marks the empty one as a paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"prisoner-record keeps a register of prisoners in the directory it is
started in: fixed-size records of eighteen text fields, which one
operator adds, searches by ID, edits, pages through and deletes from a
numbered menu after a password login.

prisoner-record-passwd sets the register's login; the password is kept
only as a yescrypt hash.

prisoner-record-admin checks a register file for damage and duplicate
IDs, finds records by any field's text (as a table or CSV), and takes a
consistent backup, also while a session is working in the register,
restores one with the register it replaces kept, and shows what changed
between two registers; it keeps a history of every change of a register
and shows it, and exports or restores a register or one record as it
stood at any time the history holds. systemd units take a daily backup
of a register directory, keeping the newest 30, and run the history's
watcher. It
exports the register as CSV, JSON Lines, an SQLite database or a
PostgreSQL table, and imports records from CSV or JSON Lines, all of them
or none.")

# The password hashes are yescrypt, which libcrypt1 has from 4.2.0 on. It
# is named here outright so that the package states it whether or not
# dpkg-shlibdeps is there to find the libraries the programs link.
set(prisoner_crypt_depends "libcrypt1 (>= 1:4.2.0)")
find_program(PRISONER_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PRISONER_DPKG_SHLIBDEPS)
  # The libraries found are added after the ones named here.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${prisoner_crypt_depends}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "${prisoner_crypt_depends}, libc6, libstdc++6, libgcc-s1, libsqlite3-0, libpq5, libutf8proc2")
endif()

include(CPack)
