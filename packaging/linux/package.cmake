# The Debian package, made by CPack's DEB generator from this build's install rules
# (`./dev package`, or `cpack -G DEB` in a configured build directory): halvoran-desktop_<version>_amd64.deb.
# CPack packs the build that already exists, so a package costs one install and one archive,
# not a second build; dpkg-shlibdeps computes the library dependencies from the binary.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvoran-desktop)
set(CPACK_PACKAGE_VENDOR Halvoran)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Halvoran <desktop@halvoran.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Halvoran desktop application")
set(CPACK_PACKAGE_DESCRIPTION
    "Signs in, connects and disconnects this computer through Halvoran and shows\nhow it connects: state and speed in the tray, devices, ports and rules in\none small window. It drives the Halvoran command-line program installed\nbeside it in ${HALVORAN_INSTALL_ROOT} and updates itself from signed packages.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${HALVORAN_PACKAGE_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${HALVORAN_WEBSITE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the shell loads or runs itself, which no library scan of its programs can see: pkexec
# raises the administrator prompt for the administrator actions and for updates; apt installs
# an update with its dependencies and waits for another package tool's lock (DPkg::Lock::Timeout,
# apt 1.9.11); libcurl (loaded when an update check or download first needs it) and the
# certificate store it verifies the update servers with.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, apt (>= 1.9.11), libcurl4, ca-certificates")
# gzip at its quickest level unless told: the test packages are made on every CI run.
if(NOT DEFINED CPACK_DEBIAN_COMPRESSION_TYPE)
  set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
endif()

# CPack packs what the build made; it must not build every other target (tests, benchmarks)
# first, as installing normally does.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

include(CPack)
