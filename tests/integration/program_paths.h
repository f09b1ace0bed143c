// The programs under test: the shell, the stand-in and the test helpers of the build that made
// this test binary, or of another build of the same tree named by $HALVORAN_TEST_PROGRAM_DIR (the
// sanitizer run drives its instrumented shell with the plain build's test binary, so that the
// harness itself is compiled once). Every test TU sees this header first.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace halvoran::testing {

inline std::string program_path(const char* built) {
    const char* dir = std::getenv("HALVORAN_TEST_PROGRAM_DIR");
    if (dir == nullptr || *dir == '\0') return built;
    return (std::filesystem::path(dir) / std::filesystem::path(built).filename()).string();
}

}  // namespace halvoran::testing

#define HALVORAN_SHELL_PATH ::halvoran::testing::program_path(HALVORAN_BUILT_SHELL_PATH)
#define HALVORAN_STANDIN_PATH ::halvoran::testing::program_path(HALVORAN_BUILT_STANDIN_PATH)
#define HALVORAN_SNI_WATCHER_PATH ::halvoran::testing::program_path(HALVORAN_BUILT_SNI_WATCHER_PATH)
#define HALVORAN_FAKE_PORTAL_PATH ::halvoran::testing::program_path(HALVORAN_BUILT_FAKE_PORTAL_PATH)
#define HALVORAN_STANDIN_ELEVATOR_PATH \
    ::halvoran::testing::program_path(HALVORAN_BUILT_STANDIN_ELEVATOR_PATH)
