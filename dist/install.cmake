# Installs the service files. Run at install time, not at configure time,
# because what they say depends on where they go: "cmake --install
# --prefix ~/.local" and a package built for /usr must each name their own
# executable in ExecStart and put the files where systemd and logrotate look
# for that prefix. Every file goes through file(INSTALL), so that the
# install manifest lists it. Expects VSL_DIST_SOURCE_DIR and
# VSL_DIST_BINARY_DIR.

set(prefix "${CMAKE_INSTALL_PREFIX}")
set(VSL_INSTALL_FULL_BINDIR "${prefix}/bin")

# /usr keeps its configuration in /etc, as GNUInstallDirs decides too.
if(prefix STREQUAL "/usr")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${prefix}/etc")
endif()

# systemd reads user units from lib/ under /usr and /usr/local, and from
# share/ under ~/.local.
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
  set(user_unit_dir "${prefix}/lib/systemd/user")
else()
  set(user_unit_dir "${prefix}/share/systemd/user")
endif()

# A directory of this install's own, since two installs of one build tree
# for different prefixes may run at once.
string(RANDOM LENGTH 12 stage)
set(stage "${VSL_DIST_BINARY_DIR}/dist-stage-${stage}")
configure_file("${VSL_DIST_SOURCE_DIR}/vossel.service.in"
  "${stage}/system/vossel.service" @ONLY)
configure_file("${VSL_DIST_SOURCE_DIR}/vossel-user.service.in"
  "${stage}/user/vossel.service" @ONLY)
configure_file("${VSL_DIST_SOURCE_DIR}/vossel.sysusers"
  "${stage}/sysusers/vossel.conf" COPYONLY)
configure_file("${VSL_DIST_SOURCE_DIR}/vossel.tmpfiles"
  "${stage}/tmpfiles/vossel.conf" COPYONLY)
configure_file("${VSL_DIST_SOURCE_DIR}/vossel.logrotate"
  "${stage}/logrotate/vossel" COPYONLY)

set(mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${stage}/system/vossel.service"
  DESTINATION "${prefix}/lib/systemd/system" ${mode})
file(INSTALL "${stage}/user/vossel.service"
  DESTINATION "${user_unit_dir}" ${mode})
file(INSTALL "${stage}/sysusers/vossel.conf"
  DESTINATION "${prefix}/lib/sysusers.d" ${mode})
file(INSTALL "${stage}/tmpfiles/vossel.conf"
  DESTINATION "${prefix}/lib/tmpfiles.d" ${mode})
file(INSTALL "${stage}/logrotate/vossel"
  DESTINATION "${sysconfdir}/logrotate.d" ${mode})
file(REMOVE_RECURSE "${stage}")
