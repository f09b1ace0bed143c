// Administrator actions end to end: the launcher starts the real shell binary in its
// elevated-worker mode through a stand-in for pkexec, the worker runs the stand-in program, and
// its answer comes back over the loopback connection. Test builds let the tests name the install
// root, its owner and the prompt program, since a build directory is not a root-owned install.
#include <gtest/gtest.h>

#include <unistd.h>

#include <charconv>
#include <thread>

#include <asio.hpp>

#include "backend/standin_support.h"
#include "cli/elevated_worker.h"
#include "cli/elevation.h"
#include "cli/install_check.h"
#include "platform/child_process.h"
#include "platform/elevation.h"

using namespace halvoran;
using namespace standin_test;
using core::ElevatedStatus;

namespace {

const fs::path SHELL = HALVORAN_SHELL_PATH;

std::vector<Json> read_journal(const fs::path& file) {
    std::vector<Json> entries;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) entries.push_back(Json::parse(line));
    return entries;
}

// The runs of the stand-in program that the elevated worker made (they carry "--state").
std::vector<Json> elevated_runs(const fs::path& state_dir) {
    std::vector<Json> runs;
    for (auto& entry : read_journal(state_dir / "journal.jsonl")) {
        const auto args = entry["args"].get<std::vector<std::string>>();
        if (std::find(args.begin(), args.end(), "--state") != args.end()) runs.push_back(entry);
    }
    return runs;
}

// One connection to 127.0.0.1:`port` that sends `bytes`, then waits for the far end to close.
void send_raw(uint16_t port, const std::string& bytes) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    asio::write(socket, asio::buffer(bytes));
    socket.shutdown(asio::socket_base::shutdown_send);
    asio::error_code ec;
    std::array<char, 64> sink{};
    while (!ec) socket.read_some(asio::buffer(sink), ec);
}

// The same without waiting: the connection is closed as soon as the bytes are written.
void send_and_close(uint16_t port, const std::string& bytes) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    asio::write(socket, asio::buffer(bytes));
}

// A listener of our own for running the worker directly: takes one connection, if any comes.
class ReplyListener {
  public:
    ReplyListener() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {}
    uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Runs `worker` while reading the first connection to its end on another thread, as the
    // launcher does; what it sent, or none when nobody connected.
    template <typename F>
    std::optional<std::string> take_while(F&& worker) {
        std::optional<std::string> received;
        asio::ip::tcp::socket socket(io_);
        acceptor_.async_accept(socket, [&](const asio::error_code& ec) {
            if (ec) return;
            received.emplace();
            read_rest(socket, *received);
        });
        std::thread reader([this] { io_.run(); });
        worker();
        // Anything still to come is already queued; then no more.
        asio::post(io_, [this] {
            if (!accepted_) acceptor_.cancel();
        });
        reader.join();
        io_.restart();
        return received;
    }

  private:
    void read_rest(asio::ip::tcp::socket& socket, std::string& into) {
        accepted_ = true;
        socket.async_read_some(asio::buffer(buffer_),
                               [this, &socket, &into](const asio::error_code& ec, size_t n) {
                                   into.append(buffer_.data(), n);
                                   if (ec) {
                                       socket.close();
                                       return;
                                   }
                                   read_rest(socket, into);
                               });
    }

    std::array<char, 65536> buffer_{};
    bool accepted_ = false;

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
};

class ElevationRoundTrip : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("HALVORAN_TEST_INSTALL_ROOT", SHELL.parent_path().c_str(), 1);
        ::setenv("HALVORAN_TEST_INSTALL_OWNER", std::to_string(::geteuid()).c_str(), 1);
        ::setenv("HALVORAN_TEST_ELEVATOR", HALVORAN_STANDIN_ELEVATOR_PATH, 1);
        ::setenv("HALVORAN_STANDIN_ELEVATOR_JOURNAL", elevator_journal_file().c_str(), 1);
        ::unsetenv("HALVORAN_STANDIN_ELEVATOR_ANSWER");
        auto root = platform::machine_install_root();
        if (!root || *root != SHELL.parent_path())
            GTEST_SKIP() << "the install root can be pointed at the build only in test builds";
        // The worker checks its own install like the real one: the build tree must not be
        // writable by others.
        auto owned = platform::check_administrator_owned(fs::canonical(SHELL),
                                                         platform::administrator_owners());
        ASSERT_TRUE(owned) << "the build tree cannot pass for an install: " << owned.error();
    }
    void TearDown() override {
        for (const char* name :
             {"HALVORAN_TEST_INSTALL_ROOT", "HALVORAN_TEST_INSTALL_OWNER", "HALVORAN_TEST_ELEVATOR",
              "HALVORAN_STANDIN_ELEVATOR_JOURNAL", "HALVORAN_STANDIN_ELEVATOR_ANSWER"})
            ::unsetenv(name);
    }

    fs::path elevator_journal_file() const { return scratch_.path() / "elevator.jsonl"; }
    std::vector<Json> elevator_journal() const { return read_journal(elevator_journal_file()); }

    // This machine's elevation, with the real shell binary as the program to start elevated.
    static cli::ElevationSystem system() {
        auto system = cli::machine_elevation_system();
        system.check_install = [] {
            cli::InstallFacts facts;
            facts.install_root = [] { return platform::machine_install_root(); };
            facts.executable = SHELL;
            facts.owners = platform::administrator_owners();
            return cli::check_machine_install(facts);
        };
        return system;
    }

    // A stand-in for the elevated copy that answers from this process.
    template <typename F>
    static cli::ElevationSystem system_with_copy(F answer) {
        auto system = ElevationRoundTrip::system();
        system.run_copy = [answer](const fs::path&, const std::vector<std::string>& args)
            -> std::expected<platform::ElevatedCopyExit, std::string> {
            uint16_t port = 0;
            std::from_chars(args[1].data(), args[1].data() + args[1].size(), port);
            return answer(port, args[2]);
        };
        return system;
    }

    StandinState state_;
    TempDir scratch_{"halvoran-elevation"};
};

}  // namespace

TEST_F(ElevationRoundTrip, ApprovedRunAnswersWithTheProgramsOutput) {
    auto result = cli::run_elevated({"connect"}, system());
    EXPECT_EQ(result.status, ElevatedStatus::ok) << result.detail;
    EXPECT_EQ(result.detail, "Connecting.");

    auto runs = elevated_runs(state_.path());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"], Json::array({"connect", "--state", state_.path().string()}));
    EXPECT_EQ(runs[0]["managed_by"], "desktop-app");

    // The prompt was asked to start the resolved shell in its worker mode, nothing else.
    auto prompts = elevator_journal();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]["program"], fs::canonical(SHELL).string());
    auto args = prompts[0]["args"].get<std::vector<std::string>>();
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], "--elevated-run");
    EXPECT_EQ(args[1].find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(cli::is_well_formed_token(args[2]));
    EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.end()),
              (std::vector<std::string>{"connect", "--state", state_.path().string()}));
}

TEST_F(ElevationRoundTrip, DisconnectCarriesItsNotAfterTime) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto result = cli::run_elevated({"disconnect"}, system());
    EXPECT_EQ(result.status, ElevatedStatus::ok) << result.detail;
    auto runs = elevated_runs(state_.path());
    ASSERT_EQ(runs.size(), 1u);
    auto args = runs[0]["args"].get<std::vector<std::string>>();
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], "disconnect");
    EXPECT_EQ(args[1], "--desktop-action-not-after-unix-ms");
    EXPECT_GE(std::stoll(args[2]), before + 180000);
    EXPECT_LT(std::stoll(args[2]), before + 180000 + 60000);
    EXPECT_EQ(args[3], "--state");
    EXPECT_EQ(args[4], state_.path().string());
}

TEST_F(ElevationRoundTrip, DeclinedPromptIsDeniedAndRunsNothing) {
    ::setenv("HALVORAN_STANDIN_ELEVATOR_ANSWER", "declined", 1);
    auto result = cli::run_elevated({"network", "tun"}, system());
    EXPECT_EQ(result.status, ElevatedStatus::denied);
    EXPECT_EQ(result.detail, "Error executing command as another user: Request dismissed");
    EXPECT_TRUE(elevated_runs(state_.path()).empty());
    EXPECT_EQ(elevator_journal().size(), 1u);
}

TEST_F(ElevationRoundTrip, FailedProgramIsAnErrorWithItsText) {
    state_.rule(
        {{"args", {"autostart"}},
         {"fail", {{"message", "the boot service is not installed"}, {"hint", "reinstall"}}}});
    auto result = cli::run_elevated({"autostart", "on", "--force"}, system());
    EXPECT_EQ(result.status, ElevatedStatus::error);
    EXPECT_EQ(result.detail, "error: the boot service is not installed\nhint: reinstall");
}

TEST_F(ElevationRoundTrip, RefusalsHappenBeforeAnyPrompt) {
    auto result = cli::run_elevated({"routing", "smart"}, system());
    EXPECT_EQ(result.status, ElevatedStatus::error);
    EXPECT_EQ(result.detail, "refusing to elevate `routing smart`");

    // Not the per-machine install: no prompt either.
    auto elsewhere = system();
    elsewhere.check_install = [this] {
        cli::InstallFacts facts;
        facts.install_root = [this]() -> std::expected<fs::path, std::string> {
            return scratch_.path();
        };
        facts.executable = SHELL;
        facts.owners = platform::administrator_owners();
        return cli::check_machine_install(facts);
    };
    result = cli::run_elevated({"connect"}, elsewhere);
    EXPECT_EQ(result.status, ElevatedStatus::error);
    EXPECT_EQ(result.detail, cli::MACHINE_INSTALL_REQUIRED_TEXT);

    EXPECT_TRUE(elevator_journal().empty());
    EXPECT_TRUE(read_journal(state_.path() / "journal.jsonl").empty());
}

TEST_F(ElevationRoundTrip, TheWorkerRefusesWhatTheLauncherWouldNot) {
    // Started directly, as anyone could start it: the program never runs.
    ReplyListener listener;
    const std::string token(64, 'c');
    platform::ChildSpec spec;
    spec.program = SHELL;
    spec.args = {"--elevated-run", std::to_string(listener.port()), token, "routing", "smart",
                 "--state",        state_.path().string()};
    std::optional<int> code;
    auto reply = listener.take_while([&] {
        auto run = platform::run_child(spec);
        if (run) code = run->exit.code;
    });
    EXPECT_EQ(code, 2);
    EXPECT_EQ(reply, token + "\nrefusing to elevate `routing smart`");
    EXPECT_TRUE(read_journal(state_.path() / "journal.jsonl").empty());

    // A malformed token: the action runs, but no reply is sent.
    ReplyListener second;
    spec.args = {"--elevated-run", std::to_string(second.port()), std::string(63, 'c'), "connect",
                 "--state",        state_.path().string()};
    code.reset();
    reply = second.take_while([&] {
        auto run = platform::run_child(spec);
        if (run) code = run->exit.code;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(reply, std::nullopt);
    EXPECT_EQ(elevated_runs(state_.path()).size(), 1u);
}

TEST_F(ElevationRoundTrip, OnlyTheRightTokensLineIsTaken) {
    auto system = system_with_copy([](uint16_t port, const std::string& token) {
        cli::send_elevated_reply(port, std::string(64, 'f'), "forged");
        send_raw(port, token + "\r\nalso forged");
        send_raw(port, "no line feed at all");
        cli::send_elevated_reply(port, token, "line one\r\nline two\r\n");
        send_and_close(port, token + "\ntoo late");
        return platform::ElevatedCopyExit{0, false, ""};
    });
    auto result = cli::run_elevated({"connect"}, system);
    EXPECT_EQ(result.status, ElevatedStatus::ok);
    EXPECT_EQ(result.detail, "line one\r\nline two");
}

TEST_F(ElevationRoundTrip, AReplyFromAnotherUsersSocketIsIgnored) {
    auto system = system_with_copy([](uint16_t port, const std::string& token) {
        cli::send_elevated_reply(port, token, "from someone else");
        return platform::ElevatedCopyExit{1, false, "the copy failed\n"};
    });
    const std::vector<uint32_t> others = {static_cast<uint32_t>(::geteuid()) + 4242};
    system.trusted_peer = [others](uint32_t address, uint16_t peer, uint16_t listener) {
        return platform::is_loopback_peer_owned_by(address, peer, listener, others);
    };
    auto result = cli::run_elevated({"connect"}, system);
    EXPECT_EQ(result.status, ElevatedStatus::error);
    EXPECT_EQ(result.detail, "the copy failed");
}

TEST_F(ElevationRoundTrip, ALargeOutputFinishesWithItsFirstMebibyte) {
    // A mebibyte on each stream: twice what a reply may carry, and more than socket buffers hold.
    state_.rule({{"args", {"connect"}}, {"large_output_bytes", 1024 * 1024}});
    auto result = cli::run_elevated({"connect"}, system());
    EXPECT_EQ(result.status, ElevatedStatus::ok);
    EXPECT_LE(result.detail.size(), cli::ELEVATED_REPLY_MAX_BYTES);
    EXPECT_GT(result.detail.size(), cli::ELEVATED_REPLY_MAX_BYTES - 64);
    EXPECT_TRUE(result.detail.starts_with("standin noise line 00000001"))
        << result.detail.substr(0, 80);
}

TEST_F(ElevationRoundTrip, ArgumentsWithSpacesAndQuotesArriveUnchanged) {
    const fs::path odd = scratch_.path() / "O'Brien Files \"quoted\" \\ end";
    fs::create_directories(odd);
    ::setenv("HALVORAN_STANDIN_STATE", odd.c_str(), 1);
    auto result = cli::run_elevated({"connect"}, system());
    EXPECT_EQ(result.status, ElevatedStatus::ok) << result.detail;
    auto runs = elevated_runs(odd);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"], Json::array({"connect", "--state", odd.string()}));
    auto prompts = elevator_journal();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]["args"].back(), odd.string());
}

TEST_F(ElevationRoundTrip, BothStreamsArriveInTheOrderWritten) {
    // "bad bytes: FF FE C3 ( end" on standard output, then on standard error, then the rest.
    state_.rule({{"args", {"connect"}},
                 {"invalid_utf8", true},
                 {"stdout_prefix", "one\n"},
                 {"stderr", "two\n"}});
    auto result = cli::run_elevated({"connect"}, system());
    EXPECT_EQ(result.status, ElevatedStatus::ok);
    // A byte that is not UTF-8 costs that character, not the text.
    const std::string bad = "bad bytes: \uFFFD\uFFFD\uFFFD( end\n";
    EXPECT_EQ(result.detail, bad + bad + "one\ntwo\nConnecting.");
}
