// What the GUI tests share: one Linux application per process, built on the test's thread,
// which then drives the GTK loop itself; outside X tools run as child processes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/platform.h"

typedef struct _WebKitWebView WebKitWebView;

namespace dictella::gui_test {

struct Gui {
    AppHandle app;
    // The test's answer to the page calls that pass the access check.
    std::function<bool(const AppHandle &, Call)> on_call;
    // The test's answer to window events (close requests); none by default.
    std::function<void(Window &, const WindowEvent &)> on_window_event;
};

// Built on first use with the shell's real context (built-in pages, access table, page API).
Gui &gui();

// Runs the GTK loop on this thread until `done` holds or the time runs out.
bool pump_until(const std::function<bool()> &done, int timeout_ms = 15000);
void pump_for(int ms);

struct ToolOutput {
    bool ok = false;
    std::string out, err;
};
// Runs an outside tool from an argument vector while the GTK loop goes on.
ToolOutput run_tool(const std::string &program, std::vector<std::string> args);

// A property of an X window as xprop prints it, in full (its default limit would cut a large
// icon off).
std::string xprop(unsigned long window, const std::string &property);

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago).
uint16_t closed_port();

// A press and release of the left button at a point of an X window, as a hand makes it: the
// pointer arrives, and moves on after the press, since while a page loads the web engine
// hands it the press only with the pointer's next move.
void click_at(unsigned long window, int x, int y);

// The X window id of the toplevel with exactly this title; 0 when there is none.
unsigned long find_x_window(const std::string &title, int timeout_ms = 10000);

// A visible window of this label and title showing a built-in page ("index.html").
WindowOptions own_page_window(const std::string &label, const std::string &page,
                              const std::string &title);

// Destroys the application's windows that a test built, so the next can reuse their labels.
void close_window(const std::string &label);

// The web view of the application's window with this label; null when there is none.
WebKitWebView *web_view_of(const std::string &label);

// The value of `script` in the view's top page, as JSON; null when there is none in time.
nlohmann::json page_value(WebKitWebView *view, const std::string &script);

// Calls recorded by a test's on_call, safe to read while pumping.
class CallLog {
  public:
    void add(const Call &call);
    std::vector<Call> calls() const;
    std::vector<Call> named(const std::string &key) const;

  private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace dictella::gui_test
