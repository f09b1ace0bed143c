// The source folders stand on one another like the floors of a house: a file includes files of
// its own folder or of folders on lower floors, never of one above it. So a change to a lower
// floor cannot come to depend on what stands on it, and the platform seam stays a seam: what it
// includes (core) needs no platform, and what needs the platform (services) stands above it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each folder of src/ (the programs' own sources at the top, "") and its floor.
const std::map<std::string, int> FLOORS = {
    {"core", 0},
    {"app", 1},
    {"app/windows", 2},
    {"platform", 1},
    {"platform/posix", 2},
    {"platform/win32", 2},
    {"platform/gtk", 3},
    {"services", 2},
    {"updater_download", 3},
    {"cli", 3},
    {"desktop", 3},
    {"updater", 4},
    {"updater/linux", 5},
    {"shell", 6},
    {"", 7},
};

// The folder a path below src/ belongs to: the first two levels where FLOORS knows them.
std::string folder_of(const std::string& path) {
    const auto last = path.rfind('/');
    if (last == std::string::npos) return "";
    std::string folder = path.substr(0, last);
    while (!FLOORS.contains(folder)) {
        const auto up = folder.rfind('/');
        if (up == std::string::npos) return folder;
        folder = folder.substr(0, up);
    }
    return folder;
}

}  // namespace

TEST(SourceFloors, EveryIncludeNamesItsOwnFolderOrOneOnALowerFloor) {
    const fs::path src = fs::path(HALVORAN_SOURCE_DIR) / "src";
    const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".in")) continue;
        ++files;
        const auto relative = fs::relative(entry.path(), src).generic_string();
        const auto from = folder_of(relative);
        ASSERT_TRUE(FLOORS.contains(from)) << relative << ": a folder without a floor";
        std::ifstream in(entry.path());
        int line_number = 0;
        for (std::string line; std::getline(in, line);) {
            ++line_number;
            std::smatch match;
            if (!std::regex_search(line, match, include)) continue;
            const std::string target = match[1];
            // Generated headers of the build and headers beside the file have no folder.
            if (target.find('/') == std::string::npos || !fs::exists(src / target)) continue;
            const auto to = folder_of(target);
            if (to == from) continue;
            ASSERT_TRUE(FLOORS.contains(to)) << target << ": a folder without a floor";
            EXPECT_LT(FLOORS.at(to), FLOORS.at(from))
                << relative << ":" << line_number << " (floor " << FLOORS.at(from) << ") includes "
                << target << " (floor " << FLOORS.at(to) << ")";
        }
    }
    EXPECT_GT(files, 100);
}
