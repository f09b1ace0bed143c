// The root side of a Linux update with Debian's own dpkg-deb and dpkg (control fields, version
// order) on packages built and signed here, and stand-ins for dpkg-query and apt-get, the two
// tools that would read or change this machine: what reaches apt is a root-only copy of a
// package the compiled-in key signed, named halvoran-desktop, of this build's architecture and
// newer than the installed one, and apt runs in a fixed state whatever this process's is.
// The package tests (tests/integration/package_update_test.cpp) run the real apt as root.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>

#include "updater/linux/package_install.h"
#include "updater/updater_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace halvoran;
using namespace halvoran::updater_test;

// Hands back the raw wait status of std::system, not an exit code, so callers compare it with 0
// alone: 0 means the shell ran the command and it exited with 0. The text goes through /bin/sh, so
// paths in it have to pass through quoted() first.
int run(const std::string& command) {
    return std::system(command.c_str());
}

class PackageInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        root = scratch.path();
        staging = root / "Halvoran-0.3.1-updater-abcdef";
        fs::create_directories(staging);
        fs::create_directories(root / "private");
        // What the stand-ins say and record lies in files: the tools get a fixed environment.
        write_file(root / "status", "ii ");
        // The baseline for the version checks: 0.3.1 counts as newer, 0.3.0 as the same and
        // 0.2.100 as older.
        write_file(root / "installed", "0.3.0");
        write_file(root / "apt-exit", "0");
        write_file(root / "apt-says", "");
        // Ignores its arguments and answers two lines, the status and the version, for example "ii
        // " and "0.3.0". It reads the files anew on each run, so a test can change the answer
        // without rewriting the script. $(cat ...) drops trailing newlines but keeps the space
        // that ends "ii ".
        script(root / "dpkg-query", "printf '%s\\n%s\\n' \"$(cat " + quoted(root / "status") +
                                        ")\" \"$(cat " + quoted(root / "installed") + ")\"\n");
        // Records what it was given and how it runs, "installs" the package by taking its
        // version, says what it was told to and ends as it was told to.
        script(root / "apt-get",
               // The state it was started in, read by the shell itself: a child such as grep
               // could catch the shell in a fork, with every signal blocked for a moment.
               "{ umask; ulimit -f; while IFS= read -r line; do case $line in Sig[BI]*) "
               "printf '%s\\n' \"$line\";; esac; done < /proc/$$/status; pwd; } > " +
                   quoted(root / "apt-state") +
                   "\n"
                   "for last; do :; done\n"
                   "printf '%s\\n' \"$@\" > " +
                   quoted(root / "apt-args") +
                   "\n"
                   "env | sort > " +
                   quoted(root / "apt-env") +
                   "\n"
                   "cp \"$last\" " +
                   quoted(root / "apt-got") +
                   "\n"
                   "ls -ld \"$(dirname \"$last\")\" > " +
                   quoted(root / "apt-folder") +
                   "\n"
                   "cat " +
                   quoted(root / "apt-says") +
                   "\n"
                   "code=$(cat " +
                   quoted(root / "apt-exit") +
                   ")\n"
                   "[ \"$code\" = signal ] && kill -KILL $$\n"
                   "[ \"$code\" = 0 ] && /usr/bin/dpkg-deb -f \"$last\" Version | tr -d '\\n' > " +
                   quoted(root / "installed") + " && printf 'ii ' > " + quoted(root / "status") +
                   "\n"
                   "exit \"$code\"\n");
        config = dev_config();
        // The lambda looks at install_refusal when it is called, not when it is set up here, so a
        // test can make this check fail later by assigning a text to that member.
        system.own_install = [this]() -> std::expected<void, std::string> {
            if (install_refusal) return std::unexpected(*install_refusal);
            return {};
        };
        system.config_json = config;
        // Fixed instead of taken from the build machine, so the tests give the same result on any
        // host. make_deb() defaults to the same value, and a package for arm64 is then the foreign
        // one.
        system.architecture = "amd64";
        system.private_root = root / "private";
        system.dpkg_query = root / "dpkg-query";
        system.apt_get = root / "apt-get";
        system.lock_wait = std::chrono::seconds(7);
    }

    // Single quotes keep the shell from expanding or splitting the path. This holds as long as the
    // path has no single quote of its own.
    static std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }
    static void script(const fs::path& path, const std::string& body) {
        write_file(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }

    // A package of `name`, `version` and `architecture` built with dpkg-deb.
    fs::path make_deb(const std::string& name, const std::string& version,
                      const std::string& architecture = "amd64") {
        // Name, version and architecture all go into the folder name, so several packages built in
        // one test do not overwrite each other.
        const auto tree = root / ("tree-" + name + "-" + version + "-" + architecture);
        fs::create_directories(tree / "DEBIAN");
        // A control file is enough for dpkg-deb to build a package; it installs no files, as the
        // tests look at nothing but its control fields and its bytes.
        write_file(tree / "DEBIAN" / "control",
                   "Package: " + name + "\nVersion: " + version +
                       "\nArchitecture: " + architecture +
                       "\nMaintainer: Halvoran <desktop@halvoran.example>\nDescription: test\n");
        // The suffix is added to the string on purpose. replace_extension() would take ".1-amd64"
        // for the extension of "tree-halvoran-desktop-0.3.1-amd64" and give
        // "tree-halvoran-desktop-0.3.deb", the same name as for 0.3.0.
        const auto deb = fs::path(tree.string() + ".deb");
        // --root-owner-group records root as the owner of the contents without the build running
        // as root. EXPECT is used because ASSERT returns without a value and so does not compile
        // in a function that returns one; a failed build is reported and the test goes on.
        EXPECT_EQ(run("/usr/bin/dpkg-deb --root-owner-group -Zgzip -b " + quoted(tree) + " " +
                      quoted(deb) + " >/dev/null"),
                  0);
        return deb;
    }
    // The feed's signature text for `file`: base64 of the .minisig that `key` makes.
    std::string sign(const fs::path& file, const std::string& key = "dev-updater.key") {
        // The key's name is part of the file name, so signatures of one package by two keys lie
        // side by side.
        const auto minisig = fs::path(file.string() + "." + key + ".minisig");
        EXPECT_EQ(run("/usr/bin/minisign -S -s " + quoted(fixture(key)) + " -m " + quoted(file) +
                      " -x " + quoted(minisig) + " >/dev/null"),
                  0);
        return base64(read_file(minisig));
    }
    void stage(const fs::path& deb, const std::string& signature) {
        // The bytes are copied under the fixed names the root side looks for, so the staged file
        // has an inode of its own and the built package stays intact for later cases. The
        // signature is a separate argument so that a test can pair a package with one that does
        // not fit it.
        write_file(staging / "halvoran-desktop.deb", read_file(deb));
        write_file(staging / "halvoran-desktop.deb.sig", signature);
    }
    void stage_signed(const fs::path& deb) { stage(deb, sign(deb)); }

    // Runs the root side for the current user; answers its exit code and what it said.
    std::pair<int, std::string> install(uid_t caller = ::geteuid()) {
        ::testing::internal::CaptureStderr();
        // The default caller is the user running the test, who also owns the staging folder, so
        // the ownership checks pass unless a case passes another id. Stderr is captured because
        // the reason for a refusal or failure is written there.
        const int code = updater::install_staged_package(staging, caller, system);
        return {code, ::testing::internal::GetCapturedStderr()};
    }
    // The apt-get script writes this file whenever it runs and nothing clears it by itself. A test
    // that installs more than once has to remove it first if it wants to know about the latest
    // run.
    bool apt_ran() const { return fs::exists(root / "apt-args"); }

    ScratchDir scratch;
    fs::path root, staging;
    std::string config;
    // Empty means that own_install accepts; a text is the refusal it returns.
    std::optional<std::string> install_refusal;
    updater::RootSideSystem system;
};

// Spoils what a child process inherits through fork and exec (environment, file size limit,
// ignored signals, umask), installs once, and then compares what the apt-get script recorded with
// fixed texts.
TEST_F(PackageInstall, ANewerPackageOfOursIsInstalledByAptFromARootOnlyCopyInAFixedState) {
    const auto deb = make_deb("halvoran-desktop", "0.3.1");
    stage_signed(deb);
    // Whatever state this process is in, apt gets none of it.
    ::setenv("HALVORAN_INHERITED", "1", 1);
    // Kept so that the soft limit can be put back after the install; the hard limit in it also
    // decides what apt is expected to see.
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit drops, to 1 MiB. Lowering the hard limit too could not be undone without
    // privilege, and the tests that follow would run under it.
    const rlimit small{1024 * 1024, limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    // With SIGXFSZ ignored, a write beyond the limit fails with an error instead of killing the
    // test process. An ignored signal also stays ignored across exec, so it would show up in apt's
    // SigIgn if it were passed on.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    // A mask this strict would turn up as 0077 in apt-state and would strip the execute bits for
    // group and others from a folder created under it.
    const mode_t umask_before = ::umask(077);
    const auto [code, said] = install();
    ::umask(umask_before);
    // Everything is restored before the first check, because a failing ASSERT leaves the test at
    // once and would carry the changed state into the tests after it.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::unsetenv("HALVORAN_INHERITED");

    EXPECT_EQ(code, updater::PACKAGE_INSTALLED) << said;
    ASSERT_TRUE(apt_ran());
    const auto args = read_file(root / "apt-args");
    // The file holds one argument per line and ends in a newline. The search starts at size - 2 to
    // step over that last newline: in "a\nb\n" it starts at index 2, finds the newline at 1 and
    // yields "b\n". The newline stays in `copy`, which lets it close the expected text below.
    const auto copy = fs::path(args.substr(args.rfind('\n', args.size() - 2) + 1)).string();
    // Compares the whole list, so an added, missing or reordered option fails. The path itself is
    // taken from the same file and proves nothing here; where it lies is checked separately below.
    // --no-remove makes apt give up instead of removing other packages.
    EXPECT_EQ(args,
              "install\n--yes\n--quiet\n--no-install-recommends\n--no-remove\n-o\n"
              "DPkg::Lock::Timeout=7\n" +
                  copy);
    // Not the staged file: a copy in a fresh folder of the private root, which others may pass
    // through but not list, gone once apt is done.
    const fs::path copy_path(copy.substr(0, copy.size() - 1));
    // Two steps up, as the copy lies in a folder of its own inside the private root.
    EXPECT_EQ(copy_path.parent_path().parent_path(), root / "private");
    // The first ten characters of ls -ld are the type and the permission bits; these stand for
    // mode 0711.
    EXPECT_EQ(read_file(root / "apt-folder").substr(0, 10), "drwx--x--x");
    EXPECT_EQ(read_file(root / "apt-got"), read_file(deb));
    EXPECT_TRUE(fs::is_empty(root / "private"));
    // The whole environment is compared, so HALVORAN_INHERITED or any other variable that slipped
    // through fails the test. A variable added on purpose has to go in here in sorted order.
    EXPECT_EQ(read_file(root / "apt-env"),
              "APT_LISTCHANGES_FRONTEND=none\nDEBIAN_FRONTEND=noninteractive\nHOME=/root\n"
              "LC_ALL=C.UTF-8\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\nPWD=/\n");
    // The soft limit is expected to be raised as far as the hard limit. The shell's ulimit -f
    // counts blocks of 512 bytes, hence the division: a hard limit of 1 GiB reads 2097152, while
    // the 1 MiB limit set above would read 2048.
    const bool can_raise = limit.rlim_max == RLIM_INFINITY;
    // The lines come in the order the script wrote them: umask, file size limit, blocked signals,
    // ignored signals, working folder. Had the ignored signals been inherited, SigIgn would end in
    // 1000002, bit 1 for SIGINT (2) and bit 24 for SIGXFSZ (25).
    EXPECT_EQ(read_file(root / "apt-state"),
              std::string("0022\n") +
                  (can_raise ? "unlimited" : std::to_string(limit.rlim_max / 512)) +
                  "\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n/\n");
}

// A table of stagings that differ from a good one in one respect. Each must end with its own exit
// code and words, before apt is started and with nothing left in the private root.
TEST_F(PackageInstall, NothingIsInstalledButASignedNewerPackageOfOursFromTheCallersOwnFolder) {
    const auto ours = make_deb("halvoran-desktop", "0.3.1");
    // Made once and reused: `ours` lies outside the staging folder, so clearing that folder
    // between cases leaves the package and this signature valid.
    const auto signature = sign(ours);
    constexpr int REFUSED = updater::PACKAGE_REFUSED;
    constexpr int NOT_FOR_US = updater::PACKAGE_NOT_FOR_THIS_INSTALL;
    const auto other_user = static_cast<uid_t>(65534);
    // The defaults describe a refusal for the calling user; a case names only what differs from
    // that.
    struct Case {
        const char* name;
        // Called inside the loop, after the reset, so it can rely on an empty staging folder and
        // the default status.
        std::function<void()> arrange;
        const char* said;
        int code = REFUSED;
        // Added to the effective user id. With 1, the install is requested by an id that does not
        // own the staging folder, without a second account being needed.
        uid_t caller_offset = 0;
        // Set where the case has to give a file away with chown, which an ordinary user may not
        // do.
        bool needs_root = false;
    };
    const Case cases[] = {
        {"a tampered package",
         [&] {
             stage(ours, signature);
             // One byte more than was signed, with the signature left as it was.
             write_file(staging / "halvoran-desktop.deb", read_file(ours) + "x");
         },
         "signature did not verify"},
        {"signed by another key", [&] { stage(ours, sign(ours, "second.key")); },
         "signature did not verify"},
        {"a signature that is not one", [&] { stage(ours, "bm90IGEgc2lnbmF0dXJl"); },
         "signature is malformed"},
        {"no signature",
         [&] {
             stage(ours, signature);
             fs::remove(staging / "halvoran-desktop.deb.sig");
         },
         "the staged signature"},
        {"the staged package is a link to a signed one",
         [&] {
             // The link leads to a package whose signature is good, so the refusal has to come
             // from its being a link and not from its contents.
             stage(ours, signature);
             fs::remove(staging / "halvoran-desktop.deb");
             fs::create_symlink(ours, staging / "halvoran-desktop.deb");
         },
         "the staged package is a link"},
        {"the staged package is a FIFO, which must not stall the root side",
         [&] {
             // Opening a FIFO for reading normally blocks until someone opens it for writing, and
             // nobody does here. A root side that opened it that way would hang this test instead
             // of failing it.
             stage(ours, signature);
             fs::remove(staging / "halvoran-desktop.deb");
             ::mkfifo((staging / "halvoran-desktop.deb").c_str(), 0600);
         },
         "not a regular file"},
        {"a package larger than any package may be, refused before a byte is copied",
         [&] {
             stage(ours, signature);
             // Grows the file to 536870913 bytes. Where the file system supports sparse files this
             // takes almost no disk space.
             fs::resize_file(staging / "halvoran-desktop.deb", 512ull * 1024 * 1024 + 1);
         },
         "larger than it may be"},
        {"the staging folder belongs to someone else", [&] { stage_signed(ours); },
         "belongs to user", REFUSED, 1},
        {"the staged package is a second name of a file that is not the caller's",
         [&] {
             stage(ours, signature);
             fs::remove(staging / "halvoran-desktop.deb");
             const auto theirs = root / "root-only";
             write_file(theirs, read_file(ours));
             ::chmod(theirs.c_str(), 0600);
             // ASSERT works here because the lambda returns nothing, but it leaves only the
             // lambda: the loop still runs the install for this case after a failed chown.
             ASSERT_EQ(::chown(theirs.c_str(), other_user, other_user), 0);
             // The staged file now has a foreign owner and two names as well. The expected words
             // speak of the owner, so the owner has to be checked ahead of the link count.
             fs::create_hard_link(theirs, staging / "halvoran-desktop.deb");
         },
         "the staged package belongs to user 65534, not to the user who asked", REFUSED, 0, true},
        {"the staged package is a second name of the caller's own file",
         [&] {
             stage(ours, signature);
             // The owner is right this time, which leaves the link count of 2 as the reason to
             // refuse.
             fs::create_hard_link(staging / "halvoran-desktop.deb", root / "another-name");
         },
         "the staged package has 2 names (hard links)"},
        {"the staged signature is a second name",
         [&] {
             stage(ours, signature);
             fs::create_hard_link(staging / "halvoran-desktop.deb.sig", root / "another-sig");
         },
         "the staged signature has 2 names (hard links)"},
        {"the same version again", [&] { stage_signed(make_deb("halvoran-desktop", "0.3.0")); },
         "version 0.3.0, which is not newer than the installed 0.3.0", NOT_FOR_US},
        {"an older version", [&] { stage_signed(make_deb("halvoran-desktop", "0.2.100")); },
         "version 0.2.100, which is not newer than the installed 0.3.0", NOT_FOR_US},
        {"another package", [&] { stage_signed(make_deb("cowsay", "9.9")); },
         "the package is cowsay, not halvoran-desktop", NOT_FOR_US},
        {"another architecture",
         [&] { stage_signed(make_deb("halvoran-desktop", "0.3.1", "arm64")); },
         "built for arm64, not for amd64", NOT_FOR_US},
        {"a package the administrator holds",
         [&] {
             stage_signed(ours);
             // The first letter of dpkg's status is the wanted action, h for hold; the second
             // still says installed. The package is good in all other respects.
             write_file(root / "status", "hi ");
         },
         "the administrator holds halvoran-desktop (apt-mark hold); updates of it are not "
         "installed until the hold is released"},
        {"not the per-machine install",
         [&] {
             stage_signed(ours);
             install_refusal = "updates install only through /opt/halvoran/halvoran-update-install";
         },
         "updates install only through"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Logged and passed over, so a run as an ordinary user still covers the remaining cases.
        if (c.needs_root && ::geteuid() != 0) {
            GTEST_LOG_(INFO) << "not run without root: " << c.name;
            continue;
        }
        install_refusal.reset();
        write_file(root / "status", "ii ");
        // A case may have left a link, a FIFO or a second name in the folder, so it is rebuilt
        // instead of overwritten. Writing through a leftover link would change the package it
        // points to.
        fs::remove_all(staging);
        fs::create_directories(staging);
        for (const char* extra : {"root-only", "another-name", "another-sig"})
            fs::remove(root / extra);
        c.arrange();
        const auto [code, said] = install(::geteuid() + c.caller_offset);
        EXPECT_EQ(code, c.code);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        // Nothing removes apt-args within this loop, so one wrong run of apt also fails all the
        // cases after it. Look at the first failure.
        EXPECT_FALSE(apt_ran());
        EXPECT_TRUE(fs::is_empty(root / "private"));
    }

    // The staging folder itself must not be a link either, nor a relative path.
    stage_signed(ours);
    fs::rename(staging, root / "real-staging");
    fs::create_directory_symlink(root / "real-staging", staging);
    EXPECT_EQ(install().first, updater::PACKAGE_REFUSED);
    staging = fs::relative(root / "real-staging", fs::current_path());
    EXPECT_EQ(install().first, updater::PACKAGE_REFUSED);
    EXPECT_FALSE(apt_ran());
}

// One staged package is offered again and again while the apt-get script fails in different ways.
// It can be reused because the root side works on a copy and the staged file stays.
TEST_F(PackageInstall, AnInstallThatAptDidNotCompleteSaysWhyAndChangesNothing) {
    stage_signed(make_deb("halvoran-desktop", "0.3.1"));
    struct Case {
        const char* name;
        // Printed word for word by the apt-get script before it ends.
        std::string apt_says;
        // Text for the apt-exit file: a number is the exit code, and "signal" makes the script
        // kill itself with SIGKILL.
        const char* apt_exit;
        const char* said;
    };
    // The expected words show how apt's output is condensed: progress lines go, the "E: " prefix
    // is cut and the remaining reasons are joined with "; ". Without any such line, the ordinary
    // output is quoted. Lines about waiting for the lock are not enough to blame another program:
    // in the fourth case apt got the lock and then failed over a dependency, and that is what has
    // to be reported.
    const Case cases[] = {
        {"finds a dependency nowhere",
         "Reading package lists...\nSome packages could not be installed.\n"
         "The following packages have unmet dependencies:\n"
         " halvoran-desktop : Depends: libhalvoran-missing but it is not installable\n"
         "E: Unable to correct problems, you have held broken packages.\n",
         "100",
         "the package tool did not install the update (apt-get ended with exit code 100): "
         "halvoran-desktop : Depends: libhalvoran-missing but it is not installable; Unable to "
         "correct problems, you have held broken packages."},
        {"found the lock held and did not wait",
         "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 "
         "(unattended-upgr)\nN: Be aware that removing the lock file is not a solution and may "
         "break your system.\nE: Unable to acquire the dpkg frontend lock "
         "(/var/lib/dpkg/lock-frontend), is another process using it?\n",
         "100",
         "another program is installing or removing software (process 4242 (unattended-upgr)); "
         "try the update again once it has finished"},
        // What apt 2.6 writes with DPkg::Lock::Timeout: a progress line a second while it
        // waits, then either the error of a wait run out or whatever it met once it had the lock.
        {"waited for another package tool in vain",
         "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by "
         "process 12099 (python3)...\n"
         "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by "
         "process 12099 (python3)...\n"
         "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another "
         "process using it?\n",
         "100",
         "another program is installing or removing software (process 12099 (python3)); try the "
         "update again once it has finished"},
        {"waited for another package tool, then found a dependency nowhere",
         "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by "
         "process 12099 (python3)...\n"
         "Reading package lists...\nSome packages could not be installed.\n"
         "The following packages have unmet dependencies:\n"
         " halvoran-desktop : Depends: libhalvoran-missing but it is not installable\n"
         "E: Unable to correct problems, you have held broken packages.\n",
         "100",
         "(apt-get ended with exit code 100): halvoran-desktop : Depends: libhalvoran-missing but "
         "it is not installable; Unable to correct problems, you have held broken packages."},
        {"found dpkg's journal of an install that was cut short",
         "E: dpkg was interrupted, you must manually run 'dpkg --configure -a' to correct the "
         "problem. \n",
         "100",
         "an earlier install of software was cut short, and the package system must finish it "
         "first: run \"sudo dpkg --configure -a\", then \"sudo apt-get install -f\", in a "
         "terminal; then try the update again"},
        {"ran a maintainer script that failed",
         "Setting up halvoran-desktop (0.3.1) ...\n"
         "dpkg: error processing package halvoran-desktop (--install):\n"
         " installed halvoran-desktop package post-installation script subprocess returned error "
         "exit status 1\n"
         "Errors were encountered while processing:\n halvoran-desktop\n"
         "E: Sub-process /usr/bin/dpkg returned an error code (1)\n",
         "100",
         "(apt-get ended with exit code 100): dpkg: error processing package halvoran-desktop "
         "(--install): installed halvoran-desktop package post-installation script subprocess "
         "returned error exit status 1; Sub-process /usr/bin/dpkg returned an error code (1)"},
        {"was ended by a signal", "", "signal", "apt-get was ended by signal 9 (SIGKILL)"},
        {"says nothing of its own", "Setting up nothing\n", "1",
         "exit code 1): Setting up nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(root / "apt-says", c.apt_says);
        write_file(root / "apt-exit", c.apt_exit);
        const auto [code, said] = install();
        EXPECT_EQ(code, updater::PACKAGE_INSTALL_FAILED);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        // The script takes over the new version only when it ends with 0, so the old one has to be
        // there still. That also keeps 0.3.1 newer for the next case.
        EXPECT_EQ(read_file(root / "installed"), "0.3.0");
        EXPECT_TRUE(fs::is_empty(root / "private"));
    }

    // apt ended well, but the package it left is not the one it was given.
    write_file(root / "apt-exit", "0");
    // This apt-get does nothing and reports success. The installed version stays 0.3.0 while the
    // package says 0.3.1, so an exit code of 0 alone must not count as installed.
    script(root / "apt-get", "exit 0\n");
    const auto [code, said] = install();
    EXPECT_EQ(code, updater::PACKAGE_INSTALL_FAILED);
    EXPECT_NE(said.find("is not what is installed now"), std::string::npos) << said;

    // apt ended well with the new version, which its maintainer script left half set up.
    script(root / "apt-get", "printf 0.3.1 > " + quoted(root / "installed") + "\nprintf 'iF ' > " +
                                 quoted(root / "status") + "\n");
    // The version matches now but the status is "iF ", half configured. Both are needed for
    // success, and the answer names the command that finishes the set-up.
    const auto [half_code, half_said] = install();
    EXPECT_EQ(half_code, updater::PACKAGE_INSTALL_FAILED);
    EXPECT_NE(half_said.find("0.3.1 was not set up completely; run \"sudo dpkg --configure -a\""),
              std::string::npos)
        << half_said;
}

// An install that failed or was cut short leaves our package half-way: the next one is
// installed over it, which mends it, as dpkg and apt do; a hold or a removal is the
// administrator's word and refused.
TEST_F(PackageInstall, AHalfInstalledPackageIsMendedByTheNextAndAHeldOneIsLeftAlone) {
    stage_signed(make_deb("halvoran-desktop", "0.3.1"));
    // The second letter is the state: F half configured, U unpacked, H half installed, t and W
    // waiting on triggers. An R in third place means dpkg wants the package reinstalled. All have
    // i, install, as the wanted action.
    for (const char* status : {"iF ", "iU ", "iHR", "iFR", "it ", "iW "}) {
        SCOPED_TRACE(status);
        write_file(root / "status", status);
        // The previous round left 0.3.1 here, and without this reset the next one would be turned
        // away as not newer.
        write_file(root / "installed", "0.3.0");
        // Cleared so that apt_ran() speaks of this round and not of an earlier one.
        fs::remove(root / "apt-args");
        // The stand-in apt leaves the package whole once it has installed it.
        write_file(root / "apt-says", "");
        const auto [code, said] = install();
        write_file(root / "status", "ii ");
        EXPECT_EQ(code, updater::PACKAGE_INSTALLED) << said;
        EXPECT_TRUE(apt_ran());
    }

    struct Case {
        const char* status;
        const char* version;
        std::string said;  // empty: accepted
        // True where nothing needs mending, which in this table is "ii" with or without the
        // padding space.
        bool whole = false;
    };
    // The order of the checks shows in the pairs: "hF" is reported as held although it is also
    // half configured, and "rc" as not installed although removal is selected too. An unknown
    // state letter such as X is not guessed at but answered with the repair commands.
    const Case cases[] = {
        {"ii", "0.3.0", "", true},
        {"ii ", "0.3.0", "", true},
        {"iF", "0.3.0", ""},
        {"iHR", "0.3.0", ""},
        {"iU", "0.3.0", ""},
        {"it", "0.3.0", ""},
        {"iW", "0.3.0", ""},
        {"hi", "0.3.0", "the administrator holds halvoran-desktop (apt-mark hold)"},
        {"hF", "0.3.0", "the administrator holds halvoran-desktop (apt-mark hold)"},
        {"ri", "0.3.0", "is selected for removal (dpkg status \"ri\")"},
        {"pi", "0.3.0", "is selected for removal (dpkg status \"pi\")"},
        {"rc", "0.3.0", "halvoran-desktop is not installed"},
        {"un", "", "halvoran-desktop is not installed"},
        {"iX", "0.3.0", "run \"sudo dpkg --configure -a\", then \"sudo apt-get install -f\""},
        {"", "", "halvoran-desktop is not installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto state = updater::installed_package_state(c.status, c.version);
        if (c.said.empty()) {
            // The streamed state.error() is evaluated only if the check fails, that is, when there
            // is an error to read. Reading it from a successful result would be undefined.
            ASSERT_TRUE(state) << state.error();
            EXPECT_EQ(state->version, c.version);
            EXPECT_EQ(state->whole, c.whole);
        } else {
            ASSERT_FALSE(state);
            EXPECT_NE(state.error().find(c.said), std::string::npos) << state.error();
        }
    }
}

// The root side as pkexec starts it from an interactive shell: it leads the terminal's
// foreground process group (so it cannot call setsid itself), and what the terminal sends
// that group (Ctrl+C, Ctrl+\, a hang-up, a closing terminal's SIGTERM) must not end an
// install that has begun; the private folder goes however the install ends.
TEST(PackageInstallApart, TheTerminalsSignalsDoNotEndTheInstallAndItsFolderGoesHoweverItEnds) {
    ScratchDir scratch;
    const auto root = scratch.path();
    // The worker waits for a byte on `go` and writes its report to `said`, so the test decides how
    // long the install lasts and needs no guess at when it has begun.
    int go[2], said[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(said), 0);
    // The root side's process, in a group of its own that it leads, as a shell's job is.
    const auto start = [&] {
        const pid_t leader = ::fork();
        // The child leaves through _exit, so it neither runs the rest of the test nor destroys
        // objects such as `scratch` that the parent still uses.
        if (leader == 0) {
            ::setpgid(0, 0);
            // The callback runs in a further process, the worker, and gets the private folder.
            // What it returns comes back as the result of this call and becomes the leader's exit
            // code.
            const int code = updater::run_apart_from_terminal(root, [&](const fs::path& folder) {
                struct stat st {};
                const bool private_folder = ::stat(folder.c_str(), &st) == 0 &&
                                            (st.st_mode & 07777) == 0700 &&
                                            folder.parent_path() == root;
                // One line of four fields, for example "1 1 1 4242": leads its own session, is out
                // of the leader's group, has a folder of mode 0700 directly under the root, and
                // its process id. The leader's group has the leader's own pid as its id, which is
                // why getppid() serves for the comparison.
                const std::string report = std::to_string(::getsid(0) == ::getpid()) + " " +
                                           std::to_string(::getpgid(0) != ::getppid()) + " " +
                                           std::to_string(private_folder) + " " +
                                           std::to_string(::getpid()) + "\n";
                (void)!::write(said[1], report.data(), report.size());
                char byte = 0;
                (void)!::read(go[0], &byte, 1);
                // A value unlike 0 and 1, so that finding it in the exit status shows the
                // callback's result was passed on.
                return 7;
            });
            ::_exit(code);
        }
        return leader;
    };
    const auto read_report = [&] {
        std::string report;
        char c = 0;
        while (::read(said[0], &c, 1) == 1 && c != '\n') report += c;
        return report;
    };
    const auto folders_left = [&] {
        // Counts by the name's prefix, so other entries under the root do not matter.
        int count = 0;
        for (const auto& entry : fs::directory_iterator(root))
            count += entry.path().filename().string().starts_with("halvoran-package-") ? 1 : 0;
        return count;
    };

    const pid_t leader = start();
    ASSERT_GT(leader, 0);
    // Also a point of order: once the report is here, the leader has formed its group and the
    // worker is running, so the signals below reach a group that exists.
    const auto report = read_report();
    // The worker leads a session of its own, out of the group, in a private folder.
    EXPECT_EQ(report.substr(0, 6), "1 1 1 ") << report;
    EXPECT_EQ(folders_left(), 1);
    // A negative id addresses the whole process group, as the terminal does.
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) ASSERT_EQ(::kill(-leader, sig), 0);
    ::usleep(100 * 1000);
    int status = 0;
    // With WNOHANG, 0 means the child is still running; its pid would mean it has ended. The short
    // sleep before gives a deadly signal time to take effect.
    EXPECT_EQ(::waitpid(leader, &status, WNOHANG), 0) << "a terminal's signal ended the root side";
    // Releases the worker, which then returns 7.
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(folders_left(), 0);

    // The worker itself ended: said so, and its folder goes all the same.
    ::testing::internal::CaptureStderr();
    // Started after the capture has begun, because the child inherits stderr as it is at the fork
    // and its words would otherwise miss the capture.
    const pid_t second = start();
    const auto second_report = read_report();
    // The worker's pid is the last field: in "1 1 1 4242" the last space is at index 5, and the
    // number starts at 6.
    const pid_t worker = std::stoi(second_report.substr(second_report.rfind(' ') + 1));
    // SIGKILL cannot be caught, so the worker has no chance to clean up; the removal of the folder
    // has to come from the process that waits for it.
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    // Waiting first makes sure the message is complete before the capture is read.
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    const auto words = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), updater::PACKAGE_INSTALL_FAILED);
    EXPECT_NE(words.find("the install was ended by signal 9 (SIGKILL) before it finished"),
              std::string::npos)
        << words;
    EXPECT_EQ(folders_left(), 0);
    for (int fd : {go[0], go[1], said[0], said[1]}) ::close(fd);
}

// The parser takes plain digits within the range of a user id and answers with no value for
// everything else, so a caller can tell a bad id from user 0.
TEST(PackageInstallCaller, OnlyADecimalUserIdIsTheCaller) {
    EXPECT_EQ(updater::parse_caller_uid("1000"), 1000u);
    EXPECT_EQ(updater::parse_caller_uid("0"), 0u);
    // The highest id accepted. The next number, 4294967295, is (uid_t)-1, which system calls such
    // as chown read as "leave unchanged", so it is among the bad ones below.
    EXPECT_EQ(updater::parse_caller_uid("4294967294"), 4294967294u);
    // Signs and a leading space are here because strtoul and its kin would let them pass, and the
    // 20-digit number because it does not fit into 64 bits either.
    for (const char* bad : {"", "-1", "+5", "1a", " 1", "4294967295", "99999999999999999999"})
        EXPECT_FALSE(updater::parse_caller_uid(bad)) << bad;
    // A missing argument or unset variable arrives as a null pointer and has to be answered like
    // any other bad text, not read.
    EXPECT_FALSE(updater::parse_caller_uid(nullptr));
}

}  // namespace
