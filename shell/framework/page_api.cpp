#include "framework/page_api.h"

namespace dictella::framework {
namespace {

constexpr int kMaxNesting = 128;

// The framework's page API: one global object. Replies arrive as JSON text; a rejected page
// promise carries the plain error text. Listening, unlistening and emitting go through the
// command channel, so the access check covers them like any command.
constexpr const char *kFrameworkApi = R"js((function () {
  "use strict";
  if (window.__dctApi) return;
  var doc = document;
  var listeners = Object.create(null);
  var pending = Object.create(null);
  var nextRequest = 1;

  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }

  function message(cmd, args) {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      var view = args instanceof ArrayBuffer ? new Uint8Array(args)
                                             : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      return JSON.stringify({ cmd: String(cmd), bytes: Array.prototype.slice.call(view) });
    }
    return JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
  }

  doc.addEventListener("dct-ipc-reply", function (event) {
    var reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    var settle = Array.isArray(reply) && pending[reply[0]];
    if (!settle) return;
    delete pending[reply[0]];
    settle(reply[1] === true, reply[2]);
  });

  // The bridge cancels the request event it takes over; nobody cancels it outside the shell.
  function post(text) {
    return new Promise(function (resolve, reject) {
      var id = nextRequest++;
      pending[id] = function (ok, value) { (ok ? resolve : reject)(value); };
      var request = new CustomEvent("dct-ipc-request",
                                    { cancelable: true, detail: JSON.stringify([id, text]) });
      if (doc.dispatchEvent(request)) {
        delete pending[id];
        reject("the shell's command channel is not available");
      }
    });
  }

  function invoke(cmd, args) {
    var text;
    try {
      text = message(cmd, args);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post(text).then(function (reply) {
      if (typeof reply !== "string") return reply === undefined ? null : reply;
      try {
        return reply === "" ? null : JSON.parse(reply);
      } catch (e) {
        throw errorText(e);
      }
    }, function (e) {
      throw errorText(e);
    });
  }

  function unlisten(event, id) {
    var set = listeners[event];
    if (set) delete set[id];
    return invoke("plugin:event|unlisten", { event: event, eventId: id });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    return invoke("plugin:event|listen", { event: event }).then(function (id) {
      (listeners[event] = listeners[event] || Object.create(null))[id] = handler;
      return function () { return unlisten(event, id); };
    });
  }

  function payloadOf(payload) { return payload === undefined ? null : payload; }

  function dispatch(event, payload) {
    var set = listeners[event];
    if (!set) return;
    Object.keys(set).forEach(function (id) {
      try {
        set[id]({ event: event, id: Number(id), payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  Object.defineProperty(window, "__dctApi", {
    value: {
      invoke: invoke,
      listen: listen,
      unlisten: unlisten,
      emit: function (event, payload) {
        return invoke("plugin:event|emit", { event: event, payload: payloadOf(payload) });
      },
      emitTo: function (label, event, payload) {
        return invoke("plugin:event|emit_to", { target: label, event: event, payload: payloadOf(payload) });
      }
    },
    writable: false,
    configurable: false
  });
  // Fixed, so that a page whose listen calls were refused cannot take the shell's events
  // by putting a function of its own in its place.
  Object.defineProperty(window.__dctApi, "__dispatch", { value: dispatch });
})();
)js";

// The other end of the page's transport, run by the platform in a script world of its own in
// every frame. Only this world holds the shell's message handler, so a page reaches the shell
// through the request events of its own document alone, and each request leaves with the
// origin of the frame it was made in, read where the page cannot change what it says.
constexpr const char *kBridge = R"js((function () {
  "use strict";
  var channel = window.webkit.messageHandlers.dctIpc;
  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }
  document.addEventListener("dct-ipc-request", function (event) {
    var request;
    try { request = JSON.parse(event.detail); } catch (e) { return; }
    if (!Array.isArray(request) || typeof request[1] !== "string") return;
    event.preventDefault();
    var id = request[0];
    function reply(ok, value) {
      document.dispatchEvent(new CustomEvent("dct-ipc-reply",
                                             { detail: JSON.stringify([id, ok, value]) }));
    }
    var frame = [String(self.origin), String(location.href), request[1]];
    Promise.resolve(channel.postMessage(frame)).then(function (value) { reply(true, value); },
                                                     function (e) { reply(false, errorText(e)); });
  });
})();
)js";

// The services' additions: present only when the global object is.
constexpr const char *kClipboardApi = R"js((function () {
  "use strict";
  var api = window.__dctApi;
  if (!api || api.clipboard) return;
  function call(cmd, args) { return api.invoke("plugin:clipboard-manager|" + cmd, args); }
  api.clipboard = {
    writeText: function (text, opts) { return call("write_text", { text: text, label: opts && opts.label }); },
    readText: function () { return call("read_text", {}); },
    writeHtml: function (html, altText) { return call("write_html", { html: html, altText: altText }); },
    writeImage: function (image) { return call("write_image", { image: image }); },
    readImage: function () { return call("read_image", {}); },
    writeSecret: function (text) { return call("write_secret", { text: text }); },
    clear: function () { return call("clear", {}); }
  };
})();
)js";

constexpr const char *kGlobalShortcutApi = R"js((function () {
  "use strict";
  var api = window.__dctApi;
  if (!api || api.globalShortcut) return;
  function call(cmd, args) { return api.invoke("plugin:global-shortcut|" + cmd, args); }
  api.globalShortcut = {
    register: function (shortcut) { return call("register", { shortcut: shortcut }); },
    registerAll: function (shortcuts) { return call("register_all", { shortcuts: shortcuts }); },
    isRegistered: function (shortcut) { return call("is_registered", { shortcut: shortcut }); },
    unregister: function (shortcut) { return call("unregister", { shortcut: shortcut }); },
    unregisterAll: function () { return call("unregister_all", {}); }
  };
})();
)js";

// nlohmann's writer recurses once per level, so deep nesting is refused before parsing.
bool nesting_within(const std::string &text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

const std::vector<std::string> &page_api_scripts() {
    static const std::vector<std::string> scripts = {kFrameworkApi, kClipboardApi,
                                                     kGlobalShortcutApi};
    return scripts;
}

const std::string &page_bridge_script() {
    static const std::string script = kBridge;
    return script;
}

std::string event_dispatch_script(const std::string &event, const Json &payload) {
    // ASCII-only JSON is a valid script expression; replacement on bad UTF-8 keeps it total.
    auto text = [](const Json &value) {
        return value.dump(-1, ' ', true, Json::error_handler_t::replace);
    };
    return "window.__dctApi&&window.__dctApi.__dispatch(" + text(Json(event)) + "," +
           text(payload) + ");";
}

Result<PageMessage> parse_page_message(const std::string &text) {
    using Out = Result<PageMessage>;
    if (!nesting_within(text, kMaxNesting))
        return Out::fail("invalid command message: nested too deeply");
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded()) return Out::fail("invalid command message: not JSON");
    if (!message.is_object()) return Out::fail("invalid command message: not an object");
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string &>().empty()) {
        return Out::fail("invalid command message: no command name");
    }
    PageMessage out;
    out.key = cmd->get<std::string>();
    auto bytes = message.find("bytes");
    auto args = message.find("args");
    if (bytes != message.end()) {
        if (args != message.end())
            return Out::fail("invalid command message: both arguments and bytes");
        if (!bytes->is_array()) return Out::fail("invalid command message: bytes is not an array");
        for (const auto &b : *bytes) {
            if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) {
                return Out::fail("invalid command message: bytes holds a value that is no byte");
            }
        }
        out.binary_payload = true;
        return out;
    }
    if (args != message.end() && !args->is_null()) out.args = std::move(*args);
    return out;
}

}  // namespace dictella::framework
