// The page side of the bridge, injected at document start into the main window's top frame on
// the app origin only. Commands go out as one JSON text through the script-message handler with
// reply; events and channel messages come back through the two hidden entry points.
#pragma once

namespace halvoran::platform::gtk {

inline constexpr const char* BRIDGE_SCRIPT = R"JS((function () {
  "use strict";
  if (window.__HALVORAN_IPC__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvoran;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var listeners = new Map();
  var channels = new Map();
  var nextListener = 1;
  var nextChannel = 1;

  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject("the command arguments cannot be sent: " + String(e));
    }
    return post(message).then(
      function (reply) { return typeof reply === "string" && reply.length ? JSON.parse(reply) : null; },
      function (error) { throw (error && typeof error.message === "string") ? error.message : String(error); }
    );
  }

  function listen(event, fn) {
    var id = nextListener++;
    var name = String(event);
    return invoke("plugin:event|listen", { event: name, handler: id }).then(function () {
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, fn);
      return function unlisten() {
        var set = listeners.get(name);
        if (set) set.delete(id);
        invoke("plugin:event|unlisten", { event: name, eventId: id }).catch(function () {});
      };
    });
  }

  function channel(fn) {
    var id = nextChannel++;
    channels.set(id, { fn: fn, next: 0, pending: new Map() });
    return { __halvoranChannel: id };
  }

  function emit(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set.values()).forEach(function (fn) {
      try { fn(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  function deliver(id, index, message) {
    var ch = channels.get(id);
    if (!ch) return;
    ch.pending.set(index, message);
    while (ch.pending.has(ch.next)) {
      var next = ch.pending.get(ch.next);
      ch.pending.delete(ch.next);
      ch.next++;
      try { ch.fn(next); } catch (e) { setTimeout(function () { throw e; }); }
    }
  }

  Object.defineProperty(window, "__HALVORAN_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen, channel: channel, __emit: emit, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();)JS";

}  // namespace halvoran::platform::gtk
