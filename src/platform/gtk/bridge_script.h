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

// Events on the page's document between the two parts: CALL carries "<id>\n<JSON text>" from the
// page, REPLY carries the JSON text of {id, ok, value | error} back. Both are dispatched
// synchronously, so a call reaches the UI process in the same task that made it: a window message
// would wait for its own task, behind the page's next style, layout and paint, and at start-up
// that wait is tens of milliseconds per round trip. Only scripts of the app origin can reach this
// document; a frame of another origin inside the page cannot dispatch on it. Details are strings,
// the one kind of value that crosses between script worlds unchanged. Both scripts spell these
// names alike.
inline constexpr const char* BRIDGE_RELAY_SCRIPT = R"JS((function () {
  "use strict";
  var CALL = "halvoran-bridge:call", REPLY = "halvoran-bridge:reply";
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvoran;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var doc = document;
  function answer(reply) { doc.dispatchEvent(new CustomEvent(REPLY, { detail: JSON.stringify(reply) })); }
  doc.addEventListener(CALL, function (event) {
    var detail = event.detail;
    if (typeof detail !== "string") return;
    var split = detail.indexOf("\n");
    if (split <= 0) return;
    var id = Number(detail.slice(0, split));
    if (!Number.isSafeInteger(id)) return;
    post(detail.slice(split + 1)).then(
      function (value) { answer({ id: id, ok: true, value: value }); },
      function (error) {
        var text = (error && typeof error.message === "string") ? error.message : String(error);
        answer({ id: id, ok: false, error: text });
      });
  }, true);
})();)JS";

inline constexpr const char* BRIDGE_SCRIPT = R"JS((function () {
  "use strict";
  var CALL = "halvoran-bridge:call", REPLY = "halvoran-bridge:reply";
  if (window.__HALVORAN_IPC__) return;
  var doc = document;
  var Event = CustomEvent;
  var dispatch = doc.dispatchEvent.bind(doc);
  var pending = new Map();
  var nextCall = 1;
  var listeners = new Map();
  var channels = new Map();
  var nextListener = 1;
  var nextChannel = 1;

  doc.addEventListener(REPLY, function (event) {
    if (typeof event.detail !== "string") return;
    var data;
    try { data = JSON.parse(event.detail); } catch (e) { return; }
    if (!data || !pending.has(data.id)) return;
    var call = pending.get(data.id);
    pending.delete(data.id);
    if (data.ok) call.resolve(data.value); else call.reject(data.error);
  }, true);

  function post(message) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      dispatch(new Event(CALL, { detail: id + "\n" + message }));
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
