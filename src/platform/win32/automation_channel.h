// Test builds only (HALVORAN_TEST_AUTOMATION): the way the Windows tests reach the shell's
// commands as its page would, since this build's windows host no web view. With
// $HALVORAN_TEST_AUTOMATION_PORT naming a port, the shell connects to 127.0.0.1 on it once its
// set-up has run and takes one call a line:
//   {"id": <number>, "cmd": <name>, "args": {...}, "window": <label, "main" unless given>}
// Each call is answered once, in a line of its own: {"id": …, "resolve": <value>} or
// {"id": …, "reject": <text>}. The page's other deliveries come the same way: events as
// {"event": <name>, "payload": <value>}, and the messages of a progress channel whose reference
// a call gave ({"__halvoranChannel": <id>}) as {"channel": <id>, "index": <n>, "message": …}.
// Other builds have none of this.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/bridge.h"

namespace halvoran::platform::win32 {

class AutomationChannel {
  public:
    virtual ~AutomationChannel() = default;
    // Any thread.
    virtual void emit(const std::string& name, const nlohmann::ordered_json& payload) = 0;
    // The progress channel of a call's reference; null for anything else.
    virtual std::shared_ptr<Channel> channel(const nlohmann::json& reference) = 0;
};

// Main thread, after the set-up. Null when the variable is unset or names no port, or when the
// connection cannot be made (said on standard error). `dispatch` runs on the main thread.
std::shared_ptr<AutomationChannel> connect_automation_channel(CommandHandler dispatch);

}  // namespace halvoran::platform::win32
