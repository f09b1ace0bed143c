// The per-machine install check under Wine: Program Files from the 64-bit registry view,
// canonical paths from the file system, and installs inside and outside it.
#include <gtest/gtest.h>

#include <windows.h>

#include <winioctl.h>

#include "cli/install_check.h"
#include "core/path_text.h"
#include "core/windows_quoting.h"
#include "platform/child_process.h"
#include "platform/elevation.h"
#include "platform/win32/install_root.h"
#include "services_test_support.h"

namespace halvoran {
namespace {

using services_test::TempFolder;

std::wstring lower(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(::towlower(c));
    return text;
}

void touch(const std::filesystem::path& path) {
    std::ofstream(path, std::ios::binary) << "MZ";
}

// An install folder: the shell and the command-line program side by side.
void make_install(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    touch(folder / L"halvoran-desktop.exe");
    touch(folder / L"halvoran.exe");
}

// A junction (mount point) at `link` that leads to the folder `target`, as mklink /J makes it.
bool make_junction(const std::filesystem::path& link, const std::filesystem::path& target) {
    if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
    HANDLE handle = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const std::wstring substitute = L"\\??\\" + target.wstring();
    const std::wstring print = target.wstring();
    std::vector<wchar_t> names;
    names.insert(names.end(), substitute.begin(), substitute.end());
    names.push_back(L'\0');
    names.insert(names.end(), print.begin(), print.end());
    names.push_back(L'\0');
    // REPARSE_DATA_BUFFER's mount-point form, which the user-mode headers do not declare.
    struct Header {
        DWORD tag;
        WORD data_length;
        WORD reserved;
        WORD substitute_offset;
        WORD substitute_length;
        WORD print_offset;
        WORD print_length;
    };
    std::vector<uint8_t> buffer(sizeof(Header) + names.size() * sizeof(wchar_t));
    Header header{};
    header.tag = IO_REPARSE_TAG_MOUNT_POINT;
    header.data_length = static_cast<WORD>(buffer.size() - 8);
    header.substitute_offset = 0;
    header.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    header.print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
    header.print_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
    std::memcpy(buffer.data(), &header, sizeof header);
    std::memcpy(buffer.data() + sizeof header, names.data(), names.size() * sizeof(wchar_t));
    DWORD returned = 0;
    const BOOL done = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    ::CloseHandle(handle);
    return done != 0;
}

// Under Wine: the Unix name of a Windows path.
std::string unix_name(const std::filesystem::path& path) {
    using UnixName = char*(CDECL*)(const wchar_t*);
    const auto query = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (query == nullptr) return {};
    char* name = query(path.c_str());
    if (name == nullptr) return {};
    std::string result(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return result;
}

// Under Wine: runs a program of the host, which Wine starts but cannot wait for.
bool run_unix(const wchar_t* program, const std::vector<std::string>& args) {
    std::wstring line = std::filesystem::path(program).filename().wstring();
    for (const auto& arg : args) line += L" " + platform::win32::to_wide(core::quote_windows_argument(arg));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

// Waits until `path` can be seen (`present`) or no longer can.
bool wait_for(const std::filesystem::path& path, bool present) {
    for (int i = 0; i < 100; ++i) {
        if ((::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) == present) return true;
        ::Sleep(50);
    }
    return false;
}

// Under Wine: a Unix symbolic link at `link` to `target`, made by the host's ln.
bool make_unix_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    const std::string folder = unix_name(link.parent_path());
    if (folder.empty()) return false;
    return run_unix(L"Z:\\bin\\ln", {"-s", unix_name(target), folder + "/" + core::path_text(link.filename())}) &&
           wait_for(link, true);
}

// Removes the link only, never what it leads to.
void remove_link(const std::filesystem::path& link) {
    if (::RemoveDirectoryW(link.c_str()) && wait_for(link, false)) return;
    const std::string folder = unix_name(link.parent_path());
    if (!folder.empty() && run_unix(L"Z:\\bin\\rm", {folder + "/" + core::path_text(link.filename())}))
        wait_for(link, false);
}

cli::InstallFacts facts_for(const std::filesystem::path& executable) {
    cli::InstallFacts facts;
    facts.install_root = [] { return platform::machine_install_root(); };
    facts.executable = executable;
    facts.owners = platform::administrator_owners();
    return facts;
}

std::filesystem::path program_files() {
    auto root = platform::machine_install_root();
    EXPECT_TRUE(root) << root.error();
    return root ? *root : std::filesystem::path();
}

TEST(MachineInstallRoot, IsTheRegistrysProgramFilesResolvedToAnOrdinaryPath) {
    const auto root = program_files();
    ASSERT_TRUE(root.is_absolute());
    // The 64-bit view: the 32-bit one names "Program Files (x86)".
    EXPECT_EQ(lower(root.wstring()), L"c:\\program files");
    auto resolved = platform::canonical_path(root);
    ASSERT_TRUE(resolved) << resolved.error().message();
    // The system answers "\\?\C:\Program Files"; the shell uses and shows the ordinary form.
    EXPECT_EQ(lower(resolved->wstring()), L"c:\\program files");
    EXPECT_TRUE(resolved->is_absolute());

    auto missing = platform::canonical_path(root / L"no such folder here");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(missing.error().message().empty());
}

TEST(MachineInstallRoot, ExtendedLengthPathsBecomeOrdinaryAbsolutePaths) {
    const struct {
        std::wstring extended;
        std::wstring ordinary;
    } cases[] = {
        {L"\\\\?\\C:\\Program Files\\Halvoran\\halvoran.exe", L"C:\\Program Files\\Halvoran\\halvoran.exe"},
        {L"\\\\?\\d:\\", L"d:\\"},
        {L"\\\\?\\UNC\\server\\share\\Halvoran\\halvoran.exe", L"\\\\server\\share\\Halvoran\\halvoran.exe"},
        {L"\\\\?\\unc\\server\\share", L"\\\\server\\share"},
        // Forms with no ordinary twin, and paths that are ordinary already, stay as they are.
        {L"\\\\?\\Volume{0b1ce2a9-0000-0000-0000-100000000000}\\x", L"\\\\?\\Volume{0b1ce2a9-0000-0000-0000-100000000000}\\x"},
        {L"\\\\?\\C:", L"\\\\?\\C:"},
        {L"\\\\?\\UNC\\", L"\\\\?\\UNC\\"},
        {L"\\\\?\\UNC\\\\server", L"\\\\?\\UNC\\\\server"},
        {L"C:\\Program Files", L"C:\\Program Files"},
        {L"\\\\server\\share", L"\\\\server\\share"},
    };
    for (const auto& c : cases) {
        const auto ordinary = platform::win32::ordinary_path(c.extended);
        EXPECT_EQ(ordinary.wstring(), c.ordinary) << core::path_text(c.extended);
    }
}

TEST(MachineInstallCheck, AcceptsTheInstallUnderProgramFilesInAnyCaseAndItsProgramRuns) {
    TempFolder install(L"Halvoran Install \u2019\u0416", program_files());
    make_install(install.path());
    // The command-line program is a stand-in that writes down how it was started.
    std::filesystem::copy_file(services_test::tool(L"standin_recorder"), install.path() / L"halvoran.exe",
                               std::filesystem::copy_options::overwrite_existing);
    // The registry's and the caller's case need not be the file system's.
    const std::filesystem::path spelled = lower(install.path().wstring()) + L"\\HALVORAN-DESKTOP.EXE";
    auto checked = cli::check_machine_install(facts_for(spelled));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->exe, install.path() / L"halvoran-desktop.exe");
    EXPECT_EQ(checked->sidecar, install.path() / L"halvoran.exe");

    // The resolved program is one the child-process code starts, as the elevated worker does.
    TempFolder records(L"halvoran-install-records");
    const auto record = records.path() / L"record.jsonl";
    platform::ChildSpec spec;
    spec.program = checked->sidecar;
    spec.args = {"connect", "--state", "C:\\ProgramData\\Halvoran"};
    spec.env_overrides = {{"HALVORAN_STANDIN_RECORD", core::path_text(record)}};
    auto run = platform::run_child(spec);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit.code, 0);
    const auto lines = services_test::read_records(record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("program"), core::path_text(install.path() / L"halvoran.exe"));
    EXPECT_EQ(services_test::record_args(lines[0]), spec.args);
}

TEST(MachineInstallCheck, RefusesAUserFolderAJunctionOutAndAMissingSidecar) {
    const std::string reinstall(cli::MACHINE_INSTALL_REQUIRED_TEXT);

    TempFolder user(L"halvoran-user-install");
    make_install(user.path());
    auto from_user = cli::check_machine_install(facts_for(user.path() / L"halvoran-desktop.exe"));
    ASSERT_FALSE(from_user);
    EXPECT_EQ(from_user.error(), reinstall);

    // A folder inside Program Files that is a junction to the user's folder: by name it is
    // inside, resolved it is not.
    TempFolder holder(L"Halvoran-junction-holder", program_files());
    const auto junction = holder.path() / L"Halvoran";
    if (!make_junction(junction, user.path())) {
        const DWORD junction_error = ::GetLastError();
        ::RemoveDirectoryW(junction.c_str());
        // Wine 8 makes neither mount points nor symbolic links through the Windows API, but
        // follows the Unix links of its drives as Windows follows junctions.
        ASSERT_TRUE(make_unix_link(junction, user.path())) << "junction: error " << junction_error;
    }
    ASSERT_TRUE(std::filesystem::exists(junction / L"halvoran.exe"));
    auto through_junction = cli::check_machine_install(facts_for(junction / L"halvoran-desktop.exe"));
    ASSERT_FALSE(through_junction);
    EXPECT_EQ(through_junction.error(), reinstall);
    remove_link(junction);

    TempFolder lonely(L"Halvoran-no-sidecar", program_files());
    touch(lonely.path() / L"halvoran-desktop.exe");
    auto without = cli::check_machine_install(facts_for(lonely.path() / L"halvoran-desktop.exe"));
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error(), "sidecar not found at " + core::path_text(lonely.path() / L"halvoran.exe"));
}

TEST(MachineInstallCheck, ContainmentFoldsCaseWithTheSystemsUnicodeTables) {
    struct Case {
        std::filesystem::path path, root;
        bool within;
    };
    const std::vector<Case> cases = {
        {L"\\\\?\\C:\\Program Files\\Halvoran\\halvoran.exe", L"\\\\?\\c:\\program files", true},
        {L"\\\\?\\C:\\Program Files (x86)\\Halvoran\\x", L"\\\\?\\C:\\Program Files", false},
        {L"C:\\PROGRAMME\\\u00c4RGER\\x", L"c:\\programme\\\u00e4rger", true},
        {L"C:\\\u03a3\u03a6\\x", L"c:\\\u03c3\u03c6", true},
        {L"C:\\\u0416\u0401\\x", L"c:\\\u0436\u0451", true},
        {L"C:\\\u0130\\x", L"c:\\i\u0307", true},
        // A letter beyond the Basic Multilingual Plane (Deseret), written as a surrogate pair.
        {L"C:\\\U00010400\\x", L"c:\\\U00010428", true},
        {L"C:\\\u00c4\\x", L"c:\\a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli::is_within_directory(c.path, c.root, cli::PathRules::windows), c.within)
            << core::path_text(c.path) << " in " << core::path_text(c.root);
}

}  // namespace
}  // namespace halvoran
