// The page side of the command channel and of events.
//
// Transport: the page dispatches a cancelable CustomEvent "dct-ipc-request" on its document
// whose detail is the JSON text [id, message]; the platform's bridge (page_bridge_script)
// cancels it, forwards it to the shell together with the frame's origin and address, and
// answers with a CustomEvent "dct-ipc-reply" whose detail is [id, true, JSON text of the
// value] or [id, false, error text]. The message is {"cmd": key, "args": object}, or
// {"cmd": key, "bytes": [0..255, ...]} when the page passes raw bytes (an ArrayBuffer or typed
// array) instead of arguments; parse_page_message reads both. Events reach a page as the
// script of event_dispatch_script() evaluated in it.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace dictella::framework {

// The scripts injected at document start into the top frame of every page of every window,
// in order (the global object `window.__dctApi` first, then the clipboard and global-shortcut
// services' additions).
const std::vector<std::string> &page_api_scripts();

// The bridge: for a script world of the platform's own, in every frame, where it alone holds
// the script-message handler "dctIpc". It posts [frame origin, frame address, message].
const std::string &page_bridge_script();

// A script that delivers one event to the listeners of the page it is evaluated in.
std::string event_dispatch_script(const std::string &event, const Json &payload);

struct PageMessage {
    std::string key;
    Json args = Json::object();
    bool binary_payload = false;
};

// Reads a message posted by a page. Fails, with a text for the page, on anything but the two
// shapes above (nesting deeper than 128 levels included).
Result<PageMessage> parse_page_message(const std::string &text);

}  // namespace dictella::framework
