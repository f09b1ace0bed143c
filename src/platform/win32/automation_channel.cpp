/*
 * With HALVORAN_TEST_AUTOMATION defined, connects to a loopback TCP port taken from the
 * environment and exchanges one JSON value per line; other builds get a null channel. A detached
 * thread reads calls and posts them to the main thread, where the dispatch handler runs. Replies,
 * events and progress messages leave through one locked write, so their lines cannot mix. Replies
 * and progress channels share ownership of the connection and keep it alive.
 */
#include "platform/win32/automation_channel.h"

#ifdef HALVORAN_TEST_AUTOMATION

#include <asio.hpp>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/clip_echo.h"
#include "core/runtime.h"
#include "platform/bridge_message.h"
#include "platform/environment.h"
#include "platform/event_loop.h"

namespace halvoran::platform::win32 {
namespace {

using asio::ip::tcp;

class Connection final : public AutomationChannel, public std::enable_shared_from_this<Connection> {
  public:
    explicit Connection(CommandHandler dispatch) : socket_(io_), dispatch_(std::move(dispatch)) {}

    bool connect(uint16_t port) {
        asio::error_code ec;
        socket_.connect({asio::ip::address_v4::loopback(), port}, ec);
        if (ec) {
            std::fprintf(stderr, "the automation channel cannot connect to port %u: %s\n",
                         unsigned(port), ec.message().c_str());
            return false;
        }
        return true;
    }

    // Reads calls until the other end closes.
    void start_reading() {
        // The thread's own reference keeps the connection alive until reading fails.
        // shared_from_this needs an existing shared_ptr owner, so this cannot move into the
        // constructor.
        std::thread([self = shared_from_this()] { self->read_calls(); }).detach();
    }

    void emit(const std::string& name, const nlohmann::ordered_json& payload) override {
        nlohmann::ordered_json line;
        line["event"] = name;
        line["payload"] = payload;
        write(line);
    }

    std::shared_ptr<Channel> channel(const nlohmann::json& reference) override;

    void write(const nlohmann::ordered_json& line) {
        // Compact output escapes line breaks inside strings, so the newline added below is the
        // only one. Invalid UTF-8 is replaced; by default dump would throw on it.
        auto text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        text.push_back('\n');
        std::lock_guard lock(write_mutex_);
        asio::error_code ignored;
        asio::write(socket_, asio::buffer(text), ignored);
    }

  private:
    void read_calls() {
        std::string buffer;
        for (;;) {
            asio::error_code ec;
            // The read may go past the first newline, while length counts only up to and including
            // it. With {}, a newline and {"i in the buffer, length is 3: the line is {} and {"i
            // stays for the next pass.
            const size_t length = asio::read_until(socket_, asio::dynamic_buffer(buffer), '\n', ec);
            if (ec) return;
            const std::string line = buffer.substr(0, length - 1);
            buffer.erase(0, length);
            take_call(line);
        }
    }

    void take_call(const std::string& line) {
        // Parsing without exceptions yields a discarded value for bad JSON, which is no object, so
        // its id becomes null and the rejection below can still be sent.
        const auto outer = nlohmann::json::parse(line, nullptr, false);
        const nlohmann::json id = outer.is_object() && outer.contains("id") ? outer["id"] : nullptr;
        auto responder = std::make_shared<Reply>(shared_from_this(), id);
        auto message = parse_bridge_message(line);
        if (!message) return responder->reject(message.error());
        std::string window = "main";
        if (outer.contains("window") && outer["window"].is_string()) window = outer["window"];
        post_to_main([self = shared_from_this(), message = std::move(*message),
                      window = std::move(window), responder]() mutable {
            CommandCall call{std::move(message.command), std::move(message.args), std::move(window),
                             responder};
            bool handled = false;
            try {
                handled = self->dispatch_ && self->dispatch_(call);
            } catch (const std::exception& e) {
                // The exception's text goes to the panic report only; the other end sees a generic
                // error.
                core::report_panic("command dispatch", e.what());
                responder->reject("internal error");
                return;
            }
            if (!handled)
                responder->reject(fmt::format("command {} not found", core::clip_echo(call.name)));
        });
    }

    class Reply final : public Responder {
      public:
        Reply(std::shared_ptr<Connection> connection, nlohmann::json id)
            : connection_(std::move(connection)), id_(std::move(id)) {}
        void resolve(const nlohmann::ordered_json& value) override { answer("resolve", value); }
        void reject(const std::string& message) override { answer("reject", message); }

      private:
        void answer(const char* kind, const nlohmann::ordered_json& value) {
            // The first answer wins, from whichever thread: a handler that resolves and then
            // throws has its later rejection dropped.
            if (answered_.exchange(true)) return;
            nlohmann::ordered_json line;
            line["id"] = id_;
            line[kind] = value;
            connection_->write(line);
        }
        std::shared_ptr<Connection> connection_;
        nlohmann::json id_;
        std::atomic<bool> answered_{false};
    };

    // Declared before socket_, which is built on it and must be destroyed first.
    asio::io_context io_;
    tcp::socket socket_;
    std::mutex write_mutex_;
    CommandHandler dispatch_;
};

class ProgressChannel final : public Channel {
  public:
    ProgressChannel(std::shared_ptr<Connection> connection, uint64_t id)
        : connection_(std::move(connection)), id_(id) {}
    void send(const nlohmann::ordered_json& message) override {
        nlohmann::ordered_json line;
        line["channel"] = id_;
        // Numbers start at 0 for each channel object. They are taken before the write lock, so
        // with concurrent senders the index, not the arrival order, tells the sequence.
        line["index"] = next_.fetch_add(1);
        line["message"] = message;
        connection_->write(line);
    }

  private:
    std::shared_ptr<Connection> connection_;
    uint64_t id_;
    std::atomic<uint64_t> next_{0};
};

std::shared_ptr<Channel> Connection::channel(const nlohmann::json& reference) {
    if (!reference.is_object() || !reference.contains("__halvoranChannel")) return nullptr;
    const auto& id = reference["__halvoranChannel"];
    // A parsed 7 passes; 0, -1, 1.5 and "7" all give no channel.
    if (!id.is_number_unsigned() || id.get<uint64_t>() == 0) return nullptr;
    return std::make_shared<ProgressChannel>(shared_from_this(), id.get<uint64_t>());
}

}  // namespace

std::shared_ptr<AutomationChannel> connect_automation_channel(CommandHandler dispatch) {
    const auto text = environment_variable("HALVORAN_TEST_AUTOMATION_PORT");
    if (!text || text->empty()) return nullptr;
    uint16_t port = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
    // The whole text must be a port number: "80a" leaves a rest, "70000" overflows 16 bits, and
    // both give no channel, as does 0.
    if (error != std::errc() || end != text->data() + text->size() || port == 0) return nullptr;
    auto connection = std::make_shared<Connection>(std::move(dispatch));
    if (!connection->connect(port)) return nullptr;
    connection->start_reading();
    return connection;
}

}  // namespace halvoran::platform::win32

#else

namespace halvoran::platform::win32 {
std::shared_ptr<AutomationChannel> connect_automation_channel(CommandHandler) {
    return nullptr;
}
}  // namespace halvoran::platform::win32

#endif
