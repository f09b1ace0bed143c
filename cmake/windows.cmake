# The Windows build (configured with cmake/mingw-w64-x86_64.cmake into build-win/): the shell's
# platform-free logic and the Windows backend, as a static library, the shell with its embedded
# web UI, its installer, and their tests as Windows programs run under Wine. The web view
# (WebView2) is not part of it: the runtime cannot be had here.

# The header-only libraries come from the Linux system's include directory, which as a whole
# must not be on the Windows include path (its C library headers are glibc's): each is linked
# into a directory of its own.
set(WIN_HEADER_DIR ${CMAKE_BINARY_DIR}/win-headers)
file(MAKE_DIRECTORY ${WIN_HEADER_DIR})
foreach(_lib fmt nlohmann asio asio.hpp)
  if(NOT EXISTS /usr/include/${_lib})
    message(FATAL_ERROR "/usr/include/${_lib} is missing (libfmt-dev, nlohmann-json3-dev, libasio-dev)")
  endif()
  file(CREATE_LINK /usr/include/${_lib} ${WIN_HEADER_DIR}/${_lib} SYMBOLIC)
endforeach()

add_compile_definitions(
  # The wide ("W") Windows API throughout, Windows 10 as the oldest system, and no min/max macros.
  UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

file(GLOB WIN_CORE_SOURCES CONFIGURE_DEPENDS
     src/core/*.cpp src/services/*.cpp src/cli/*.cpp src/desktop/*.cpp src/app/*.cpp src/updater/*.cpp
     src/shell/*.cpp src/platform/*.cpp src/platform/win32/*.cpp)
# The package download and its signature check, with the transfers on WinHTTP in place of
# libcurl (https_transfer.cpp and curl_library.cpp are libcurl's).
foreach(_src update_signature.cpp update_download.cpp https_transfer_settings.cpp
             https_transfer_win32.cpp)
  list(APPEND WIN_CORE_SOURCES ${CMAKE_SOURCE_DIR}/src/updater_download/${_src})
endforeach()
# Sources that stay out of the Windows build, each for its reason.
set(WIN_EXCLUDED_SOURCES
  # The descriptor-level file calls (src/platform/win32/files.cpp has the path-level ones).
  src/core/regular_file.cpp
)
foreach(_src IN LISTS WIN_EXCLUDED_SOURCES)
  list(REMOVE_ITEM WIN_CORE_SOURCES ${CMAKE_SOURCE_DIR}/${_src})
endforeach()

# Libraries built for this toolchain from Debian's own source packages of the libraries the Linux
# build links, each by its script into a folder of this build (./dev build-windows runs them
# once): `target` is the static library <folder>/install/lib/<file>.
function(halvoran_windows_library target folder file script)
  set(_dir ${CMAKE_BINARY_DIR}/${folder}/install)
  if(NOT EXISTS ${_dir}/lib/${file})
    message(FATAL_ERROR "${_dir}/lib/${file} is missing: run "
                        "tools/${script} ${CMAKE_BINARY_DIR}/${folder} first")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${_dir}/lib/${file}
                                             INTERFACE_INCLUDE_DIRECTORIES ${_dir}/include)
endfunction()
# libsodium: the same signature check on both systems.
halvoran_windows_library(win_sodium libsodium libsodium.a build_win_libsodium.sh)
# The static library's declarations, not a DLL's imports.
set_target_properties(win_sodium PROPERTIES INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC=1)
# Brotli's decoder: the embedded web UI is decompressed with the Linux build's code.
halvoran_windows_library(win_brotlidec brotli libbrotlidec.a build_win_brotli.sh)

# A test build may compile in batches of sources (CMAKE_UNITY_BUILD, as ./dev build-windows
# does). The shell's assembly stays a source of its own there: it names the configuration text
# of halvoran_win_shell, and a batch holding it would be linked into every test helper.
set_source_files_properties(src/shell/assembly.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# In a batch, a source's own types count as a header's, and GCC would warn about every class
# whose member has a type of the source's unnamed namespace.
if(CMAKE_UNITY_BUILD)
  add_compile_options(-Wno-subobject-linkage)
endif()
add_library(halvoran_win STATIC ${WIN_CORE_SOURCES} ${GEN_DIR}/tray_icons.cpp ${GEN_DIR}/window_icon.cpp)
target_include_directories(halvoran_win PUBLIC ${CMAKE_SOURCE_DIR}/src ${GEN_DIR})

# Narrow text never becomes a path in the shell: a std::filesystem::path made from char text reads
# it in the ANSI code page, which cannot hold every name (a state folder under "张三" comes out as
# question marks). The shell's sources see the toolchain's own <bits/fs_path.h> with one check
# added where a path takes a range of char: string literals (ASCII in this code) pass, any other
# text must come through core::path_from_text. The check is made from the header of this very
# toolchain when the build is configured, and it stops the configure step when the header is not
# the one it knows.
set(NARROW_PATH_GUARD_DIR ${CMAKE_BINARY_DIR}/narrow-path-guard)
unset(_fs_path_header)
foreach(_dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  if(NOT _fs_path_header AND EXISTS ${_dir}/bits/fs_path.h)
    set(_fs_path_header ${_dir}/bits/fs_path.h)
  endif()
endforeach()
if(NOT _fs_path_header)
  message(FATAL_ERROR "the toolchain's <bits/fs_path.h> was not found in ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_fs_path_header})
file(READ ${_fs_path_header} _fs_path)
set(_narrow_text_check
    "static_assert(!is_same_v<_CharT, char>, \"a path made from narrow text reads it in the ANSI code page: use core::path_from_text\");")
set(_string_range "    noexcept\n    { return __source; }")
set(_element_type "      using value_type = typename iterator_traits<_Iter>::value_type;\n")
string(REPLACE "${_string_range}" "    noexcept\n    { ${_narrow_text_check} return __source; }" _guarded "${_fs_path}")
string(REPLACE "${_element_type}"
       "${_element_type}      static_assert(is_array_v<_Source> || !is_same_v<value_type, char>, \"a path made from narrow text reads it in the ANSI code page: use core::path_from_text\");\n"
       _guarded "${_guarded}")
string(REGEX MATCHALL "core::path_from_text" _checks "${_guarded}")
list(LENGTH _checks _check_count)
# Two for std::string and std::string_view, one for character pointers.
if(NOT _check_count EQUAL 3)
  message(FATAL_ERROR "${_fs_path_header} is not the header the narrow-path check knows (${_check_count} of 3 checks placed)")
endif()
# Written only when it changes: each configure of a release build (./dev package-windows
# configures on every run) would otherwise compile the whole Windows build again.
file(WRITE ${NARROW_PATH_GUARD_DIR}/bits/fs_path.h.new "${_guarded}")
file(COPY_FILE ${NARROW_PATH_GUARD_DIR}/bits/fs_path.h.new ${NARROW_PATH_GUARD_DIR}/bits/fs_path.h
     ONLY_IF_DIFFERENT)
target_include_directories(halvoran_win BEFORE PRIVATE ${NARROW_PATH_GUARD_DIR})
target_include_directories(halvoran_win SYSTEM PUBLIC ${WIN_HEADER_DIR})
target_compile_definitions(halvoran_win PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED
                                         HALVORAN_VERSION_TEXT="${PROJECT_VERSION}")
target_link_libraries(halvoran_win PUBLIC win_sodium win_brotlidec ws2_32 mswsock shell32 ole32 uuid advapi32
                                          userenv bcrypt winhttp crypt32)
# A test build's shell takes calls of the tests through its automation channel
# (platform/win32/automation_channel.h); a release build has none.
if(HALVORAN_TEST_AUTOMATION)
  target_compile_definitions(halvoran_win PRIVATE HALVORAN_TEST_AUTOMATION=1)
endif()
# A test build's updater may trust the test CA named by $HALVORAN_TEST_UPDATE_CA_FILE (./dev
# builds set it; release builds leave it off).
if(HALVORAN_TEST_UPDATE_CA)
  target_compile_definitions(halvoran_win PRIVATE HALVORAN_TEST_UPDATE_CA=1)
endif()

# ---------------------------------------------------------------------------------------------
# The shell itself, halvoran-desktop.exe: the shell logic on the Windows backend's message loop,
# windows (without a web view: the WebView2 runtime is not part of this build), single instance
# and notification-area icon. A GUI program: no console window opens when it starts.
target_link_libraries(halvoran_win PUBLIC shcore)
# What the programs that link the whole shell need beyond halvoran_win: the embedded web UI and
# the configuration text (cmake/web_ui.cmake), made by embed_assets compiled for the build
# machine with its own compiler and libraries (the Linux build's tool, built here on its own).
find_program(HOST_CXX NAMES g++ c++ REQUIRED)
set(HOST_EMBED_ASSETS ${CMAKE_BINARY_DIR}/host/embed_assets)
add_custom_command(
  OUTPUT ${HOST_EMBED_ASSETS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND ${HOST_CXX} -std=c++23 -O1 ${CMAKE_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp
          -lbrotlienc -lsodium -lfmt -o ${HOST_EMBED_ASSETS}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp
          ${CMAKE_SOURCE_DIR}/src/app/embedded_assets.h
  COMMENT "Building embed_assets for the build machine"
  VERBATIM)
set(HALVORAN_EMBED_ASSETS_PROGRAM ${HOST_EMBED_ASSETS})
include(cmake/web_ui.cmake)
add_library(halvoran_win_shell STATIC ${GEN_DIR}/embedded_assets.cpp ${GEN_DIR}/embedded_config.cpp)
target_link_libraries(halvoran_win_shell PUBLIC halvoran_win)
# Its resources (checked by ./dev test-windows with the toolchain's own tools): the application
# icon in every size of icons/hicolor that an icon holds (up to 256 x 256), each image the
# committed PNG as it is; the version resource of the project version; and the manifest.
enable_language(RC)
set(HALVORAN_WIN_FILE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
configure_file(packaging/windows/halvoran-desktop.manifest.in
               ${GEN_DIR}/halvoran-desktop.manifest @ONLY)
file(GLOB _icon_pngs CONFIGURE_DEPENDS icons/hicolor/*/apps/com.halvoran.desktop.png)
set(_icon_sizes "")
foreach(_png IN LISTS _icon_pngs)
  string(REGEX REPLACE ".*/hicolor/([0-9]+)x[0-9]+/apps/.*" "\\1" _size "${_png}")
  # An icon image is at most 256 x 256; Windows scales that one for anything larger.
  if(_size LESS_EQUAL 256)
    list(APPEND _icon_sizes ${_size})
  endif()
endforeach()
list(SORT _icon_sizes COMPARE NATURAL)
set(_icon_entries "")
set(_icon_images "")
set(_icon_count 0)
foreach(_size IN LISTS _icon_sizes)
  set(_png ${CMAKE_SOURCE_DIR}/icons/hicolor/${_size}x${_size}/apps/com.halvoran.desktop.png)
  math(EXPR _icon_count "${_icon_count} + 1")
  math(EXPR _icon_id "${_icon_count} + 100")
  file(SIZE ${_png} _bytes)
  # GRPICONDIRENTRY: width and height (0 for 256), colour count and reserved, planes, bits per
  # pixel, the image's size and its RT_ICON id.
  math(EXPR _side "${_size} % 256")
  math(EXPR _width_height "${_side} + ${_side} * 256")
  string(APPEND _icon_entries "  ${_width_height}, 0, 1, 32, ${_bytes}L, ${_icon_id},\n")
  string(APPEND _icon_images "${_icon_id} 3 \"${_png}\"\n")
endforeach()
file(GENERATE OUTPUT ${GEN_DIR}/halvoran-desktop.rc CONTENT
"// Generated by cmake/windows.cmake. Do not edit.
#include <winresrc.h>

// The application icon: group 1, the one Explorer, the taskbar and shortcuts show, and the
// window's. Each RT_ICON image is a PNG stream, which Windows reads for every size.
${_icon_images}1 14
BEGIN
  0, 1, ${_icon_count},
${_icon_entries}END

1 RT_MANIFEST \"${GEN_DIR}/halvoran-desktop.manifest\"

VS_VERSION_INFO VERSIONINFO
FILEVERSION ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0
PRODUCTVERSION ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0
FILEFLAGSMASK VS_FFI_FILEFLAGSMASK
FILEFLAGS 0
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
FILESUBTYPE VFT2_UNKNOWN
BEGIN
  BLOCK \"StringFileInfo\"
  BEGIN
    BLOCK \"040904B0\"
    BEGIN
      VALUE \"CompanyName\", \"Halvoran\"
      VALUE \"FileDescription\", \"Halvoran\"
      VALUE \"FileVersion\", \"${PROJECT_VERSION}\"
      VALUE \"InternalName\", \"halvoran-desktop\"
      VALUE \"LegalCopyright\", \"Copyright 2024-2026 Halvoran\"
      VALUE \"OriginalFilename\", \"halvoran-desktop.exe\"
      VALUE \"ProductName\", \"Halvoran\"
      VALUE \"ProductVersion\", \"${PROJECT_VERSION}\"
    END
  END
  BLOCK \"VarFileInfo\"
  BEGIN
    VALUE \"Translation\", 0x409, 1200
  END
END
")
add_executable(halvoran-desktop WIN32 src/main.cpp ${GEN_DIR}/halvoran-desktop.rc)
set_source_files_properties(${GEN_DIR}/halvoran-desktop.rc PROPERTIES
                            OBJECT_DEPENDS "${_icon_pngs};${GEN_DIR}/halvoran-desktop.manifest")
target_link_libraries(halvoran-desktop PRIVATE halvoran_win halvoran_win_shell)

# What the installer and its uninstaller carry for their own use and never install (the
# installer's temporary folder holds it while it runs): halvoran-setup-helper.exe starts the
# shell as the desktop's user, hands the running shell the maintenance exit and tells whether
# the installer runs as the desktop's user (src/setup_helper_main.cpp). A console program, whose
# output the installer reads.
add_executable(halvoran-setup-helper src/setup_helper_main.cpp)
target_link_libraries(halvoran-setup-helper PRIVATE halvoran_win)

# The installer (packaging/windows/installer.nsi), made with Debian's makensis for 64-bit
# Windows: halvoran-desktop_<version>_x64-setup.exe. Its icon is the application icon as an
# .ico file of the same sizes.
find_program(MAKENSIS makensis REQUIRED)
find_program(IMAGEMAGICK_CONVERT convert REQUIRED)
set(_icon_files "")
foreach(_size IN LISTS _icon_sizes)
  list(APPEND _icon_files ${CMAKE_SOURCE_DIR}/icons/hicolor/${_size}x${_size}/apps/com.halvoran.desktop.png)
endforeach()
add_custom_command(OUTPUT ${GEN_DIR}/halvoran-desktop.ico
                   COMMAND ${IMAGEMAGICK_CONVERT} ${_icon_files} ${GEN_DIR}/halvoran-desktop.ico
                   DEPENDS ${_icon_files} VERBATIM)
# makensis for one installer: its version, the file it writes and the target that makes it. A
# warning fails it (-WX): among them a text that one of the installer's languages lacks.
function(halvoran_installer target version outfile)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" _numbers "${version}")
  add_custom_command(
    OUTPUT ${outfile}
    COMMAND ${MAKENSIS} -V2 -WX -INPUTCHARSET UTF8 -DVERSION=${version} -DFILE_VERSION=${_numbers}.0
            -DSHELL_EXE=$<TARGET_FILE:halvoran-desktop>
            -DSETUP_HELPER_EXE=$<TARGET_FILE:halvoran-setup-helper>
            -DICON=${GEN_DIR}/halvoran-desktop.ico
            -DOUTFILE=${outfile} ${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsi
    DEPENDS halvoran-desktop halvoran-setup-helper ${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsi
            ${GEN_DIR}/halvoran-desktop.ico
    VERBATIM)
  add_custom_target(${target} DEPENDS ${outfile})
endfunction()
halvoran_installer(windows_installer ${PROJECT_VERSION}
                   ${CMAKE_BINARY_DIR}/halvoran-desktop_${PROJECT_VERSION}_x64-setup.exe)

if(NOT HALVORAN_BUILD_TESTS)
  return()
endif()

# GoogleTest from Debian's sources (the googletest package), built with this toolchain.
set(GTEST_SRC /usr/src/googletest)
if(NOT EXISTS ${GTEST_SRC}/googletest/src/gtest-all.cc)
  message(FATAL_ERROR "${GTEST_SRC} is missing (Debian package googletest)")
endif()
add_library(win_gtest STATIC ${GTEST_SRC}/googletest/src/gtest-all.cc
                             ${GTEST_SRC}/googlemock/src/gmock-all.cc)
target_include_directories(win_gtest SYSTEM PUBLIC ${GTEST_SRC}/googletest/include
                                                   ${GTEST_SRC}/googlemock/include)
target_include_directories(win_gtest PRIVATE ${GTEST_SRC}/googletest ${GTEST_SRC}/googlemock)
target_compile_options(win_gtest PRIVATE -w)

# One test program: the Windows backend's own tests and the unit tables of the platform-free
# logic that also run on Linux.
file(GLOB WIN_TEST_SOURCES CONFIGURE_DEPENDS tests/win32/*_test.cpp)
# The unit tables of tests/unit whose code is all in halvoran_win (POSIX-only cases fenced with
# _WIN32). The other files there test code that is left out above (the descriptor-level POSIX
# file calls, the XDG login item), code that links the update install flow and so the package
# download (the hand-off commands, the tray requests), or the POSIX backend itself, or mix
# POSIX-only cases into their tables.
set(WIN_SHARED_UNIT_TESTS
  app_config_test.cpp bench_times_test.cpp bridge_message_test.cpp cli_allow_list_test.cpp
  cli_handovers_test.cpp cli_lossy_decoding_test.cpp clip_echo_test.cpp command_args_test.cpp
  dispatcher_test.cpp language_test.cpp log_scrub_test.cpp process_entry_test.cpp
  result_records_test.cpp startup_intent_test.cpp tray_model_test.cpp update_feed_test.cpp
  window_placement_test.cpp windows_quoting_test.cpp
  shell_log_test.cpp cli_runs_test.cpp cli_state_directory_test.cpp cli_feedback_test.cpp
  elevation_test.cpp handoff_files_test.cpp startup_cleanup_test.cpp traffic_monitor_test.cpp
)
list(TRANSFORM WIN_SHARED_UNIT_TESTS PREPEND ${CMAKE_SOURCE_DIR}/tests/unit/)
# The updater's tables of the modules above (the minisign test vectors).
list(APPEND WIN_SHARED_UNIT_TESTS ${CMAKE_SOURCE_DIR}/tests/updater/update_signature_test.cpp)
# The embedded web UI's table, read back with the decoder built for this toolchain.
list(APPEND WIN_SHARED_UNIT_TESTS ${CMAKE_SOURCE_DIR}/tests/backend/embedded_assets_test.cpp)
# GoogleTest's main names `testing` unqualified, which the test sources' own namespaces would
# make ambiguous in a batch.
set_source_files_properties(${GTEST_SRC}/googletest/src/gtest_main.cc PROPERTIES
                            SKIP_UNITY_BUILD_INCLUSION ON)
add_executable(windows_tests ${WIN_TEST_SOURCES} ${WIN_SHARED_UNIT_TESTS}
                             ${GTEST_SRC}/googletest/src/gtest_main.cc)
target_include_directories(windows_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(windows_tests PRIVATE halvoran_win halvoran_win_shell win_gtest)
# The tests run under Wine, whose drive Z: is the Linux root: the checkout and the generated
# files are reached there.
target_compile_definitions(windows_tests PRIVATE
  HALVORAN_SOURCE_DIR="Z:${CMAKE_SOURCE_DIR}"
  HALVORAN_GENERATED_DIR="Z:${GEN_DIR}"
  HALVORAN_TEST_FIXTURES="Z:${CMAKE_SOURCE_DIR}/tests/fixtures")

# Test helpers, each its own console program beside windows_tests.exe, where the tests find them.
file(GLOB WIN_TEST_TOOLS CONFIGURE_DEPENDS tests/win32/tools/*.cpp)
foreach(_tool IN LISTS WIN_TEST_TOOLS)
  get_filename_component(_name ${_tool} NAME_WE)
  add_executable(${_name} ${_tool})
  target_link_libraries(${_name} PRIVATE halvoran_win)
  # wmain: the arguments arrive as the system's UTF-16.
  target_link_options(${_name} PRIVATE -municode)
  add_dependencies(windows_tests ${_name})
endforeach()

# The tests that need a display, run under Wine with Xvfb (./dev test-windows): the tray in
# Wine's notification area, the real halvoran-desktop.exe beside this program, and the installer.
file(GLOB WIN_DESKTOP_TEST_SOURCES CONFIGURE_DEPENDS tests/win32/desktop/*_test.cpp)
# With the shell's resources, so that its windows show the shell's icon as the shell's do.
add_executable(windows_desktop_tests ${WIN_DESKTOP_TEST_SOURCES} ${GEN_DIR}/halvoran-desktop.rc
                                     ${GTEST_SRC}/googletest/src/gtest_main.cc)
target_include_directories(windows_desktop_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(windows_desktop_tests PRIVATE halvoran_win halvoran_win_shell win_gtest)
add_dependencies(windows_desktop_tests halvoran-desktop standin_cli)
# The installer of this build, and the same files in an installer that says it is the version
# before, to update from (the shell of it is told to take itself for that version).
math(EXPR _previous_patch "${PROJECT_VERSION_PATCH} - 1")
set(HALVORAN_PREVIOUS_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${_previous_patch})
halvoran_installer(windows_previous_installer ${HALVORAN_PREVIOUS_VERSION}
                   ${CMAKE_BINARY_DIR}/halvoran-desktop_${HALVORAN_PREVIOUS_VERSION}_x64-setup.exe)
# This version's installer as the update feed of the tests offers it (update_peer_server): signed
# with the development key, the signature in the feed's form beside it (.sig).
find_program(MINISIGN minisign REQUIRED)
set(_update_installer ${CMAKE_BINARY_DIR}/halvoran-desktop_${PROJECT_VERSION}_x64-setup.exe)
add_custom_command(
  OUTPUT ${_update_installer}.sig
  COMMAND ${MINISIGN} -S -s ${CMAKE_SOURCE_DIR}/tests/fixtures/updater/dev-updater.key
          -m ${_update_installer} -x ${_update_installer}.minisig -t "halvoran test update"
  COMMAND sh -c "base64 -w 0 \"$1\" > \"$2\"" sh ${_update_installer}.minisig ${_update_installer}.sig
  DEPENDS windows_installer ${_update_installer}
  VERBATIM)
add_custom_target(windows_signed_update DEPENDS ${_update_installer}.sig)
add_dependencies(windows_desktop_tests windows_installer windows_previous_installer
                 windows_signed_update)
target_compile_definitions(windows_desktop_tests PRIVATE
  HALVORAN_PREVIOUS_VERSION="${HALVORAN_PREVIOUS_VERSION}")
