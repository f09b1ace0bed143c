// The tests' end of a test build's automation channel (platform/win32/automation_channel.h): it
// listens on a loopback port, takes the connection of a shell started with that port in
// $HALVORAN_TEST_AUTOMATION_PORT, and calls the shell's commands as its page would. Every line
// the shell sends is kept: answers, events and progress-channel messages.
#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win32/desktop/wine_shell.h"

namespace halvoran::wine_shell_testing {

class AutomationClient {
  public:
    AutomationClient() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {}
    ~AutomationClient() {
        // Each reader ends at its connection's end; this end is closed first.
        asio::error_code ignored;
        for (auto& socket : sockets_) socket->shutdown(asio::socket_base::shutdown_both, ignored);
        for (auto& reader : readers_) reader.join();
        acceptor_.close(ignored);
    }

    // The variable that points a shell at this end.
    std::pair<std::string, std::string> variable() const {
        return {"HALVORAN_TEST_AUTOMATION_PORT", std::to_string(acceptor_.local_endpoint().port())};
    }

    // Waits for the next shell to connect; false when none did within HANG_BOUND. A later
    // connection (a shell started again) replaces the earlier one.
    bool accept() {
        auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
        auto accepted = std::async(std::launch::async, [this, socket] {
            asio::error_code ec;
            acceptor_.accept(*socket, ec);
            return !ec;
        });
        if (accepted.wait_for(HANG_BOUND) != std::future_status::ready) {
            asio::error_code ignored;
            acceptor_.cancel(ignored);
            return false;
        }
        if (!accepted.get()) return false;
        socket_ = socket;
        sockets_.push_back(socket);
        readers_.emplace_back([socket, lines = lines_] {
            std::string buffer;
            for (;;) {
                asio::error_code ec;
                const size_t length =
                    asio::read_until(*socket, asio::dynamic_buffer(buffer), '\n', ec);
                if (ec) return;
                auto line = nlohmann::json::parse(buffer.substr(0, length - 1), nullptr, false);
                buffer.erase(0, length);
                std::lock_guard lock(lines->mutex);
                lines->received.push_back(std::move(line));
                lines->changed.notify_all();
            }
        });
        return true;
    }

    // One call and its answer, {"resolve": …} or {"reject": …}; null when none came within
    // HANG_BOUND.
    nlohmann::json call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                        const std::string& window = "main") {
        const auto id = ++next_id_;
        send({{"id", id}, {"cmd", command}, {"args", std::move(args)}, {"window", window}});
        auto answer = wait_for(
            [id](const nlohmann::json& line) { return line.contains("id") && line["id"] == id; });
        if (!answer) return nullptr;
        answer->erase("id");
        return *answer;
    }

    // A call without waiting for its answer (one that may end the shell).
    void send(const nlohmann::json& message) {
        const auto text = message.dump() + "\n";
        asio::error_code ignored;
        asio::write(*socket_, asio::buffer(text), ignored);
    }

    // The first line received that `match` accepts, waited for up to HANG_BOUND.
    std::optional<nlohmann::json> wait_for(std::function<bool(const nlohmann::json&)> match) {
        std::unique_lock lock(lines_->mutex);
        std::optional<nlohmann::json> found;
        lines_->changed.wait_for(lock, HANG_BOUND, [&] {
            for (const auto& line : lines_->received) {
                if (match(line)) {
                    found = line;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<nlohmann::json> received() const {
        std::lock_guard lock(lines_->mutex);
        return lines_->received;
    }

  private:
    struct Lines {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<nlohmann::json> received;
    };

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<asio::ip::tcp::socket> socket_;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
    std::vector<std::thread> readers_;
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
    uint64_t next_id_ = 0;
};

}  // namespace halvoran::wine_shell_testing
