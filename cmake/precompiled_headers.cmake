# Precompiled headers, with Clang (the sanitizer build). Most of the shell's sources include the
# JSON and formatting libraries, and every test source includes GoogleTest: parsing those
# headers is a third of an unoptimised Clang compile. Each target compiles them once. GCC gains
# nothing: loading its precompiled file (over 100 MiB with these headers) costs about as much as
# the parse it saves, and far more for a small source. HALVORAN_PCH=OFF compiles every source on
# its own, as a check that each one includes what it uses.
option(HALVORAN_PCH "compile the common library headers once per target (Clang)" ON)

set(HALVORAN_PCH_HEADERS <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <map> <memory>
                         <optional> <functional> <filesystem> <chrono> <mutex>)

# halvoran_precompile(<target>... [TESTS <target>...]): the targets after TESTS also get the
# GoogleTest header. Targets this configuration does not have are skipped.
function(halvoran_precompile)
  if(NOT HALVORAN_PCH OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  set(_tests OFF)
  foreach(_target IN LISTS ARGN)
    if(_target STREQUAL "TESTS")
      set(_tests ON)
    elseif(TARGET ${_target})
      target_precompile_headers(${_target} PRIVATE ${HALVORAN_PCH_HEADERS})
      if(_tests)
        target_precompile_headers(${_target} PRIVATE <gtest/gtest.h>)
      endif()
    endif()
  endforeach()
endfunction()
