// The page-side API scripts in a real browser, over a stand-in for WebKit's script-message
// handler: what the page posts, how replies and refusals reach its promises, and how the
// shell's event script reaches its listeners.
#include <fstream>

#include "framework/page_api.h"
#include "headless_chromium.h"

namespace dictella {
namespace {

// WebKit's handler as the platform drives it (reached through the bridge, which runs here in
// the page's own world): every posted text is recorded, and the reply
// is the next scripted answer (a JSON text to resolve with, or an error to reject with).
constexpr const char *kChannel = R"js(
window.__posted = [];
window.__answers = [];
window.__frames = [];
window.webkit = { messageHandlers: { dctIpc: { postMessage: function (frame) {
  window.__posted.push(frame[2]);
  window.__frames.push(frame.slice(0, 2));
  var answer = window.__answers.shift() || { value: "null" };
  return answer.error !== undefined ? Promise.reject(answer.error) : Promise.resolve(answer.value);
} } } };
)js";

constexpr const char *kDriver = R"js(
(async function () {
  var api = window.__dctApi, r = {};
  function answer(a) { window.__answers.push(a); }
  async function outcome(promise) {
    try { return { value: await promise }; } catch (e) { return { error: e }; }
  }

  answer({ value: '{"os":"linux","version":"0.1.16"}' });
  r.resolved = await outcome(api.invoke("desktop_info"));
  answer({ error: "Command get_hud_prefs not allowed by ACL" });
  r.refused = await outcome(api.invoke("get_hud_prefs", {}));
  answer({ error: new Error("в записи нет речи") });
  r.errorObject = await outcome(api.invoke("gigaam_transcribe", { pcm: "" }));
  answer({ value: undefined });
  r.noValue = await outcome(api.invoke("hud_done"));
  r.binary = await outcome(api.invoke("gigaam_transcribe", new Uint8Array([1, 2, 255])));

  var seen = [];
  answer({ value: "7" });
  var unlisten = await api.listen("hud-state", function (e) { seen.push(e); });
  answer({ value: "8" });
  await api.listen("hud-state", function (e) { seen.push({ second: e.payload }); });
  eval(window.__eventScript);
  answer({ value: "null" });
  await unlisten();
  eval(window.__eventScript);
  r.seen = seen.slice();
  r.badHandler = await outcome(api.listen("x"));

  await api.emit("note-saved", { id: 3 });
  await api.emitTo("hud", "ping");
  await api.clipboard.writeText("секрет");
  await api.globalShortcut.register("Alt+F1");
  r.posted = window.__posted.slice();
  r.framesSeen = window.__frames.every(function (f) {
    return f[0] === String(self.origin) && f[1] === location.href;
  });
  answer({ value: "{not json" });
  var bad = await outcome(api.invoke("desktop_info"));
  r.badReply = typeof bad.error;

  var before = window.__dctApi;
  (0, eval)(window.__frameworkScript);
  r.sameObject = window.__dctApi === before;
  r.frozenGlobal = (function () { try { window.__dctApi = 1; } catch (e) {} return window.__dctApi === before; })();
  var taken = [];
  try { api.__dispatch = function (e, p) { taken.push(p); }; } catch (e) {}
  eval(window.__eventScript);
  r.dispatchTaken = taken.length;

  document.body.insertAdjacentHTML("beforeend",
      '<pre id="report">' + encodeURIComponent(JSON.stringify(r)) + "</pre>");
})();
)js";

// Without the handler (a page outside the shell): calls fail, nothing breaks.
constexpr const char *kNoChannelDriver = R"js(
(async function () {
  var r = { present: typeof window.__dctApi };
  try { await window.__dctApi.invoke("desktop_info"); r.outcome = "resolved"; } catch (e) { r.outcome = e; }
  document.body.insertAdjacentHTML("beforeend",
      '<pre id="report">' + encodeURIComponent(JSON.stringify(r)) + "</pre>");
})();
)js";

class PageApi : public testing::HeadlessChromium {
  protected:
    std::filesystem::path write_page(const std::string &before, const std::string &driver) {
        const auto &scripts = framework::page_api_scripts();
        std::string text = "<!doctype html><html><head><meta charset=\"utf-8\"><script>" + before;
        text += "window.__frameworkScript = " + Json(scripts[0]).dump() + ";";
        text +=
            "window.__eventScript = " +
            Json(framework::event_dispatch_script("hud-state", {{"phase", "recording"}})).dump() +
            ";";
        text += "</script>";
        if (!before.empty()) text += "<script>" + framework::page_bridge_script() + "</script>";
        for (const auto &script : scripts) text += "<script>" + script + "</script>";
        text += "</head><body><script>" + driver + "</script></body></html>";
        auto path = dir_ / "page.html";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

TEST_F(PageApi, CommandsEventsAndServices) {
    Json r = report(dump_dom(write_page(kChannel, kDriver), 2000));
    ASSERT_TRUE(r.contains("posted")) << r.dump();
    EXPECT_EQ(r["resolved"], (Json{{"value", {{"os", "linux"}, {"version", "0.1.16"}}}}));
    EXPECT_EQ(r["refused"], (Json{{"error", "Command get_hud_prefs not allowed by ACL"}}));
    EXPECT_EQ(r["errorObject"], (Json{{"error", "в записи нет речи"}}));
    EXPECT_EQ(r["noValue"], (Json{{"value", nullptr}}));
    EXPECT_EQ(r["badHandler"], (Json{{"error", "listen needs a handler function"}}));
    // Both listeners get the first event; after unlisten only the second one does.
    EXPECT_EQ(r["seen"],
              Json::parse(R"j([{"event":"hud-state","id":7,"payload":{"phase":"recording"}},
                                          {"second":{"phase":"recording"}},{"second":{"phase":"recording"}}])j"));
    std::vector<Json> posted;
    for (const auto &text : r["posted"]) posted.push_back(Json::parse(text.get<std::string>()));
    const std::vector<Json> expected = {
        {{"cmd", "desktop_info"}, {"args", Json::object()}},
        {{"cmd", "get_hud_prefs"}, {"args", Json::object()}},
        {{"cmd", "gigaam_transcribe"}, {"args", {{"pcm", ""}}}},
        {{"cmd", "hud_done"}, {"args", Json::object()}},
        {{"cmd", "gigaam_transcribe"}, {"bytes", {1, 2, 255}}},
        {{"cmd", "plugin:event|listen"}, {"args", {{"event", "hud-state"}}}},
        {{"cmd", "plugin:event|listen"}, {"args", {{"event", "hud-state"}}}},
        {{"cmd", "plugin:event|unlisten"}, {"args", {{"event", "hud-state"}, {"eventId", 7}}}},
        {{"cmd", "plugin:event|emit"},
         {"args", {{"event", "note-saved"}, {"payload", {{"id", 3}}}}}},
        {{"cmd", "plugin:event|emit_to"},
         {"args", {{"target", "hud"}, {"event", "ping"}, {"payload", nullptr}}}},
        {{"cmd", "plugin:clipboard-manager|write_text"}, {"args", {{"text", "секрет"}}}},
        {{"cmd", "plugin:global-shortcut|register"}, {"args", {{"shortcut", "Alt+F1"}}}},
    };
    EXPECT_EQ(posted, expected);
    EXPECT_EQ(r["framesSeen"], true);  // each post names the frame's origin and address
    // Every message is one the platform's reader takes.
    for (const auto &text : r["posted"])
        EXPECT_TRUE(framework::parse_page_message(text).is_ok()) << text;
    EXPECT_EQ(r["sameObject"], true);
    EXPECT_EQ(r["frozenGlobal"], true);
    EXPECT_EQ(r["dispatchTaken"], 0);
    EXPECT_EQ(r["badReply"], "string");  // a reply that is no JSON rejects with plain text too
}

TEST_F(PageApi, WithoutTheShellCallsAreRefused) {
    Json r = report(dump_dom(write_page("", kNoChannelDriver), 1000));
    EXPECT_EQ(r, (Json{{"present", "object"},
                       {"outcome", "the shell's command channel is not available"}}));
}

}  // namespace
}  // namespace dictella
