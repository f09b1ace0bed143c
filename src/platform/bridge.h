// The native bridge: commands from the main window's page in, answers, events and ordered
// channel messages out. Answers may be given from any thread; the backend delivers them on the
// main thread to the web view that asked.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace halvoran::platform {

class Responder {
public:
    virtual ~Responder() = default;
    // Exactly one of these takes effect; later answers are ignored.
    // Records keep the order of their keys.
    virtual void resolve(const nlohmann::ordered_json& value) = 0;
    virtual void reject(const std::string& message) = 0;
};

// A progress channel handed in by the page. Messages arrive in the order they were sent.
class Channel {
public:
    virtual ~Channel() = default;
    virtual void send(const nlohmann::ordered_json& message) = 0;
};

struct CommandCall {
    std::string name;
    nlohmann::json args;  // always an object
    std::string window_label;
    std::shared_ptr<Responder> responder;
};

// Returns false when the command is not one of the shell's: the bridge then rejects it itself.
using CommandHandler = std::function<bool(CommandCall& call)>;

}  // namespace halvoran::platform
