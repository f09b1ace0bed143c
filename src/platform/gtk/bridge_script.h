// The page side of the bridge, in two parts, both injected at document start into the main
// window's top frame on the app origin only.
//
// The script-message handler lives in an isolated script world of its own: neither the page's
// scripts nor any frame inside the page can see it, and the UI process, which learns nothing of
// the frame a message came from, only ever hears from the relay below. The relay runs in that
// world and forwards the calls of the page's own window, checked by the event's source and
// origin, which a frame of another origin cannot fake. The page's main world holds the bridge
// the web UI uses (invoke, listen, channels) and talks to the relay through window messages;
// events and channel messages come back through its two hidden entry points.
#pragma once

namespace halvoran::platform::gtk {

// The world that holds the handler and the relay.
inline constexpr const char* BRIDGE_WORLD = "halvoran-bridge";

// Window messages between the two parts: {type: CALL, id, message: <JSON text>} from the page,
// {type: REPLY, id, ok, value | error} back. Both sides accept only events whose source is this
// very window and whose origin is the app origin: a frame inside the page that posts to its
// parent has its own window as the source. Both scripts spell these names alike.
inline constexpr const char* BRIDGE_RELAY_SCRIPT = R"JS((function () {
  "use strict";
  var CALL = "halvoran-bridge:call", REPLY = "halvoran-bridge:reply";
  var ORIGIN = "halvoran://localhost";
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvoran;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  function answer(reply) { window.postMessage(reply, ORIGIN); }
  window.addEventListener("message", function (event) {
    if (event.source !== window || event.origin !== ORIGIN) return;
    var data = event.data;
    if (!data || data.type !== CALL || typeof data.id !== "number" || typeof data.message !== "string") return;
    var id = data.id;
    post(data.message).then(
      function (value) { answer({ type: REPLY, id: id, ok: true, value: value }); },
      function (error) {
        var text = (error && typeof error.message === "string") ? error.message : String(error);
        answer({ type: REPLY, id: id, ok: false, error: text });
      });
  }, true);
})();)JS";

inline constexpr const char* BRIDGE_SCRIPT = R"JS((function () {
  "use strict";
  var CALL = "halvoran-bridge:call", REPLY = "halvoran-bridge:reply";
  var ORIGIN = "halvoran://localhost";
  if (window.__HALVORAN_IPC__) return;
  var toRelay = window.postMessage.bind(window);
  var pending = new Map();
  var nextCall = 1;
  var listeners = new Map();
  var channels = new Map();
  var nextListener = 1;
  var nextChannel = 1;

  window.addEventListener("message", function (event) {
    if (event.source !== window || event.origin !== ORIGIN) return;
    var data = event.data;
    if (!data || data.type !== REPLY || !pending.has(data.id)) return;
    var call = pending.get(data.id);
    pending.delete(data.id);
    if (data.ok) call.resolve(data.value); else call.reject(data.error);
  }, true);

  function post(message) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      toRelay({ type: CALL, id: id, message: message }, ORIGIN);
    });
  }

  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject("the command arguments cannot be sent: " + String(e));
    }
    return post(message).then(
      function (reply) { return typeof reply === "string" && reply.length ? JSON.parse(reply) : null; },
      function (error) { throw String(error); }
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
