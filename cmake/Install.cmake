# Where `cmake --install` puts things (GNU directories under the prefix,
# /usr/local by default, /usr for packages) and the Debian package of the
# PC-side tools.
#
#   firmware component: the module's programs in sbin, the boot script
#     (/etc/init.d/tavik) and the systemd units;
#   tools component: the PC tools in bin, the fleet dashboard's page in
#     share/tavik-fleet/web with its systemd user unit, the driverless
#     printer application (tavik-printer-app, where PAPPL is installed) with
#     its systemd unit, and the Wireshark dissector, packed by `cpack` (or
#     the `package` target) as tavik-tools_VERSION_ARCH.deb.
#
include(GNUInstallDirs)

set(TAVIK_FIRMWARE_PROGRAMS TavikServer ifsetup)
set(TAVIK_PC_TOOLS tavikctl cardcompose tavik-mkimage tavik-fleet tavik-cards)

install(TARGETS ${TAVIK_FIRMWARE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
  COMPONENT firmware)
install(TARGETS ${TAVIK_PC_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# The fleet dashboard's page, which tavik-fleet finds beside itself
# (../share/tavik-fleet/web), and a systemd user unit that runs it.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/tools/fleet/web/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tavik-fleet/web COMPONENT tools)
# The example card designs (and their list and photos), which the Cards
# page offers to open: tavik-fleet finds them beside itself
# (../share/tavik-cards/examples).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/tools/cards/examples/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tavik-cards/examples COMPONENT tools)
# A systemd unit names its program by the path it is installed at, which
# is known only when installing: the package's prefix (/usr) is not the
# tree's (/usr/local by default), and `cmake --install --prefix` picks
# another. So the unit is written when installing (under DESTDIR, as
# install(FILES) puts files), with FROM replaced by the bin folder that
# install puts the programs in.
function(tavik_install_unit source from destination)
  get_filename_component(name ${source} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  file(READ ${source} text)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${source}: no \"${from}\" to replace with the installed bin folder")
  endif()
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  set(code [=[
    file(READ "@source@" text)
    string(REPLACE "@from@" "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@" text "${text}")
    set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@destination@/@name@")
    message(STATUS "Installing: ${unit}")
    file(WRITE "${unit}" "${text}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/@destination@/@name@")
  ]=])
  string(CONFIGURE "${code}" code @ONLY)
  install(CODE "${code}" COMPONENT tools)
endfunction()
tavik_install_unit(${CMAKE_SOURCE_DIR}/tools/fleet/tavik-fleet.service.in "@TAVIK_BINDIR@"
  lib/systemd/user)

# The driverless printer application, where PAPPL is installed: the program
# in bin and its systemd system unit (which names /usr/bin, the package's
# bin folder).
if(TARGET tavik_printer_app)
  install(TARGETS tavik_printer_app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  tavik_install_unit(${CMAKE_SOURCE_DIR}/tools/printer-app/tavik-printer-app.service "/usr/bin"
    lib/systemd/system)
endif()

# Boot files, written into the build tree (boot/) with the installed
# program folder, then installed. /etc stays /etc under the /usr prefix
# (as GNUInstallDirs has it), and follows the prefix otherwise.
set(TAVIK_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TAVIK_INITDIR /etc/init.d)
else()
  set(TAVIK_INITDIR ${CMAKE_INSTALL_SYSCONFDIR}/init.d)
endif()
configure_file(${CMAKE_SOURCE_DIR}/boot/tavik.init.in ${CMAKE_BINARY_DIR}/boot/tavik
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
foreach(unit tavik.service tavik-ifsetup.service)
  configure_file(${CMAKE_SOURCE_DIR}/boot/${unit}.in ${CMAKE_BINARY_DIR}/boot/${unit} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/boot/${unit}
    DESTINATION lib/systemd/system COMPONENT firmware)
endforeach()
install(PROGRAMS ${CMAKE_BINARY_DIR}/boot/tavik
  DESTINATION ${TAVIK_INITDIR} COMPONENT firmware)

# Wireshark loads Lua dissectors from its global plugin folder, which on
# Debian is lib/<multiarch>/wireshark/plugins whatever the prefix. A cross
# build has no dissector (tools/wireshark).
if(NOT CMAKE_CROSSCOMPILING)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(TAVIK_WIRESHARK_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
  else()
    set(TAVIK_WIRESHARK_DIR ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)
  endif()
  install(FILES ${CMAKE_BINARY_DIR}/tools/wireshark/tvnp.lua
    DESTINATION ${TAVIK_WIRESHARK_DIR} COMPONENT tools)
endif()

# The CUPS driver: the backend and the filter where cupsd runs its programs
# (lib/cups/backend and lib/cups/filter under the prefix: /usr/lib/cups in
# the package, whatever the multiarch libdir), the PPD where cups-driverd
# lists drivers (share/cups/model: `lpadmin -m tavik/tavik-card.ppd`). The
# backend needs no privilege, so it is world-executable (0755) and cupsd
# runs it as its own unprivileged user, as it runs ipp and socket; a mode
# of 0700 would make cupsd run it as root.
set(TAVIK_CUPS_SERVERBIN lib/cups CACHE STRING "cupsd's program folder, under the prefix")
set(TAVIK_CUPS_MODELDIR share/cups/model/tavik CACHE STRING "Where the PPD goes, under the prefix")
set(TAVIK_CUPS_MODE OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
  WORLD_EXECUTE)
install(TARGETS tavik_backend RUNTIME DESTINATION ${TAVIK_CUPS_SERVERBIN}/backend
  PERMISSIONS ${TAVIK_CUPS_MODE} COMPONENT tools)
install(TARGETS rastertotavik RUNTIME DESTINATION ${TAVIK_CUPS_SERVERBIN}/filter
  PERMISSIONS ${TAVIK_CUPS_MODE} COMPONENT tools)
install(FILES ${CMAKE_SOURCE_DIR}/tools/cups/tavik-card.ppd
  DESTINATION ${TAVIK_CUPS_MODELDIR} COMPONENT tools)
# The driver is of use only with a CUPS server and its filters for PDF
# and images.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "cups")
# The printer application announces its printers through Avahi's daemon.
if(TARGET tavik_printer_app)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "avahi-daemon")
endif()

# The Debian package of the PC tools; dpkg-shlibdeps finds the libraries
# they need (OpenSSL, OpenCV, FreeType, FriBidi, zint, ...).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavik)
set(CPACK_PACKAGE_VENDOR "Tavik")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tavik firmware team <firmware@tavik.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tavik-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "tshark | wireshark")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "PC tools for the Tavik card-printer network module
tavikctl finds modules on the network (discovery) and drives them over the
TVNP command protocol: printer status, card transport, printing, module
administration. tavik-fleet serves a web page with every module at a
glance and their administration. cardcompose draws a card and writes its
print image (PRN) and a preview. A Wireshark dissector decodes TVNP and
discovery traffic. The CUPS driver (backend tavik, filter rastertotavik,
PPD) prints cards from any application through CUPS. Where built with
PAPPL, tavik-printer-app makes every module a driverless (IPP Everywhere)
printer for Windows, macOS, phones and tablets.")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "${CPACK_DEBIAN_TOOLS_DESCRIPTION}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
