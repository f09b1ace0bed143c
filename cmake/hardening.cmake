# Debian's hardening of every program the Linux build makes, as Debian's own packages get it:
# the compiler and linker flags that dpkg-buildflags gives with every hardening feature on
# (stack protector, _FORTIFY_SOURCE, format checks, full RELRO with immediate binding), the two
# that Debian 12's dpkg does not yet add (control-flow protection, stack clash protection), and
# position-independent executables. dpkg-buildflags' optimisation and debug flags are left to
# the build type. The sanitizer and fuzz builds and the Windows build are not hardened: their
# instrumentation and runtimes are the point there.
option(HALVORAN_HARDENING "build with Debian's hardening flags (dpkg-buildflags)" ON)

if(NOT HALVORAN_HARDENING OR HALVORAN_SANITIZE OR HALVORAN_FUZZ OR
   CMAKE_SYSTEM_NAME STREQUAL "Windows")
  return()
endif()

find_program(HALVORAN_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
function(_halvoran_buildflags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${HALVORAN_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(_flags UNIX_COMMAND "${_flags}")
  # -g and -O come from the build type.
  list(FILTER _flags EXCLUDE REGEX "^-(g|O)")
  set(${out} ${_flags} PARENT_SCOPE)
endfunction()

_halvoran_buildflags(CPPFLAGS _hardening_cpp)
_halvoran_buildflags(CXXFLAGS _hardening_cxx)
_halvoran_buildflags(CFLAGS _hardening_c)
_halvoran_buildflags(LDFLAGS _hardening_ld)
add_compile_options(${_hardening_cpp} -fcf-protection -fstack-clash-protection
                    "$<$<COMPILE_LANGUAGE:CXX>:${_hardening_cxx}>"
                    "$<$<COMPILE_LANGUAGE:C>:${_hardening_c}>")
add_link_options(${_hardening_ld})

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
