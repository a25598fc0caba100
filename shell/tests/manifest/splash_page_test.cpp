// The splash page as it is compiled into the shell, run in headless Chromium: structure,
// colours for both schemes, the wave, the navigation 90 ms after load by replacement, the
// error block after 12 s and the retry. A fake clock stands in for the page's timers and the
// browser's navigation API records (and holds back) every navigation.
#include <fstream>

#include "headless_chromium.h"
#include "manifest/app_context.h"

namespace dictella {
namespace {

namespace fs = std::filesystem;

// Runs before the page's own script, as the shell's initialisation script does.
constexpr const char *kClock = R"js(
(function () {
  var clock = { now: 0, timers: [], cleared: [], nextId: 1 };
  window.setTimeout = function (fn, delay) {
    var id = clock.nextId++;
    clock.timers.push({ id: id, fn: fn, at: clock.now + (delay || 0), delay: delay });
    return id;
  };
  window.clearTimeout = function (id) {
    clock.cleared.push(id);
    clock.timers = clock.timers.filter(function (t) { return t.id !== id; });
  };
  clock.advance = function (to) {
    for (;;) {
      var due = clock.timers.filter(function (t) { return t.at <= to; })
                            .sort(function (a, b) { return a.at - b.at; })[0];
      if (!due) break;
      clock.timers = clock.timers.filter(function (t) { return t !== due; });
      clock.now = due.at;
      due.fn();
    }
    clock.now = to;
  };
  window.__clock = clock;
  window.__navs = [];
  navigation.addEventListener("navigate", function (e) {
    window.__navs.push({ url: e.destination.url, type: e.navigationType, at: clock.now });
    e.preventDefault();
  });
})();
)js";

// Runs after the page's script, drives the clock and reports what it saw.
constexpr const char *kDriver = R"js(
(function () {
  var r = {};
  var err = document.getElementById("err");
  function css(el, names) {
    var s = getComputedStyle(el), out = {};
    names.forEach(function (n) { out[n] = s.getPropertyValue(n); });
    return out;
  }
  function state() {
    return { errOn: err.classList.contains("on"), errDisplay: getComputedStyle(err).display,
             navs: window.__navs.length, pending: window.__clock.timers.map(function (t) { return t.delay; }) };
  }
  var bars = Array.prototype.slice.call(document.querySelectorAll("#s .wave i"));
  r.doc = {
    lang: document.documentElement.lang, charset: document.characterSet, title: document.title,
    viewport: document.querySelector('meta[name="viewport"]').content,
    children: Array.prototype.slice.call(document.body.children, 0, 2).map(function (e) { return e.id; }),
    statusRole: document.getElementById("s").getAttribute("role"),
    statusLive: document.getElementById("s").getAttribute("aria-live"),
    statusChildren: Array.prototype.map.call(document.getElementById("s").children,
                                             function (e) { return e.tagName + "." + e.className; }),
    waveHidden: document.querySelector(".wave").getAttribute("aria-hidden"),
    bars: bars.map(function (b) { return b.tagName + ":" + b.innerHTML; }),
    statusText: document.querySelector("#s p").textContent,
    errorText: document.querySelector("#err p").textContent,
    errChildren: Array.prototype.map.call(err.children, function (e) { return e.tagName; }),
    button: { type: document.getElementById("retry").type, text: document.getElementById("retry").textContent,
              parent: document.getElementById("retry").parentElement.id },
    light: matchMedia("(prefers-color-scheme: light)").matches,
    height: innerHeight,
    errBottom: innerHeight / 2 - 120 + "px"
  };
  r.style = {
    html: css(document.documentElement, ["height", "margin-top", "background-color", "color"]),
    body: css(document.body, ["height", "margin-top", "margin-left", "background-color", "color", "font-family"]),
    status: css(document.getElementById("s"), ["height", "display", "flex-direction", "align-items",
                                               "justify-content", "row-gap", "opacity"]),
    wave: css(document.querySelector(".wave"), ["display", "flex-direction", "align-items", "column-gap", "height"]),
    bar: css(bars[0], ["width", "height", "border-top-left-radius", "background-color", "transform-origin",
                       "animation-name", "animation-duration", "animation-timing-function",
                       "animation-iteration-count"]),
    delays: bars.map(function (b) { return getComputedStyle(b).animationDelay; }),
    transforms: bars.map(function (b) { return getComputedStyle(b).transform; }),
    p: css(document.querySelector("#s p"), ["margin-top", "margin-bottom", "font-size"]),
    errHidden: css(err, ["display"])
  };
  var animation = bars[0].getAnimations()[0];
  r.keyframes = animation.effect.getKeyframes().map(function (k) { return [k.offset, k.transform]; });

  r.atLoad = state();
  window.__clock.advance(89);
  r.at89 = state();
  window.__clock.advance(90);
  r.at90 = state();
  r.firstNav = window.__navs[0];
  window.__clock.advance(11999);
  r.at11999 = state();
  window.__clock.advance(12000);
  r.at12000 = state();
  r.errShown = css(err, ["display", "flex-direction", "align-items", "row-gap", "text-align", "position",
                         "left", "right", "padding-left", "padding-right", "bottom"]);
  r.buttonStyle = css(document.getElementById("retry"),
                      ["border-top-style", "border-top-left-radius", "background-color", "color", "font-size",
                       "font-weight", "padding-top", "padding-bottom", "padding-left", "padding-right",
                       "margin-top", "cursor"]);
  r.runningBars = bars.filter(function (b) {
    return b.getAnimations().some(function (a) { return a.playState === "running"; });
  }).length;
  document.getElementById("retry").click();
  r.afterRetry = state();
  r.retryNav = window.__navs[1];
  window.__clock.advance(60000);
  r.longAfterRetry = state();
  document.body.insertAdjacentHTML("beforeend",
      '<pre id="report">' + encodeURIComponent(JSON.stringify(r)) + "</pre>");
})();
)js";

// Only the pagehide rule: the page leaves before the error timer fires.
constexpr const char *kPagehideDriver = R"js(
(function () {
  var before = window.__clock.timers.map(function (t) { return t.delay; });
  dispatchEvent(new Event("pagehide"));
  var r = { before: before, after: window.__clock.timers.map(function (t) { return t.delay; }) };
  window.__clock.advance(20000);
  r.errOn = document.getElementById("err").classList.contains("on");
  document.body.insertAdjacentHTML("beforeend",
      '<pre id="report">' + encodeURIComponent(JSON.stringify(r)) + "</pre>");
})();
)js";

// Each test gets the page body once in SetUp, then writes doctored copies of it to the scratch
// directory. The scripts spliced in at both ends of a copy do the driving and measuring inside the
// browser, and the C++ side only compares the report they leave behind.
class SplashPage : public testing::HeadlessChromium {
  protected:
    void SetUp() override {
        HeadlessChromium::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the rest
        // would still run on a machine that has no Chromium.
        if (IsSkipped()) return;
        // No page scripts are passed: the tests need only the page, and write_page adds the
        // scripts that they want.
        auto context = build_app_context(builtin_assets(), {});
        ASSERT_TRUE(context.is_ok());
        // Takes the page through the function that serves the shell's own origin, so the tests see
        // the body as it is served, not a source file on disk.
        auto page = framework::serve_own_origin(*context, "/splash.html");
        ASSERT_TRUE(page);
        page_ = page->body;
    }

    // The compiled-in page with `before` at the start of its head and `after` at the end of
    // its body; `url` is the value of __dctUrl (none when empty).
    fs::path write_page(const std::string &name, const std::optional<std::string> &url,
                        const std::string &before, const std::string &after) {
        // Works on a copy, so page_ stays untouched and one test can write several variants.
        std::string text = page_;
        std::string init = "<script>";
        // No value leaves both globals undefined, whereas an empty string defines __dctUrl as "".
        // The JSON dump supplies the quotes and escapes that make the address a valid script
        // literal.
        if (url)
            init += "window.__dctDesktopApp = true; window.__dctUrl = " + Json(*url).dump() + ";";
        // `before` follows the address assignment, so it can still alter __dctUrl, as the history
        // test does. Being at the start of the head, it also replaces the timer functions before
        // the page's own script calls them.
        init += before + "</script>";
        auto head = text.find("<head>");
        auto end = text.rfind("</body>");
        // These checks are non-fatal because the fatal ones return without a value, which a
        // function returning a path can't do.
        EXPECT_NE(head, std::string::npos);
        EXPECT_NE(end, std::string::npos);
        // The later position is filled first. Inserting at the head first would move the body's
        // end by the length of `init` and make `end` point at the wrong place.
        text.insert(end, "<script>" + after + "</script>");
        // Six is the length of "<head>", so the script lands directly behind the tag.
        text.insert(head + 6, init);
        fs::path path = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the browser is started on it.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The served page without any test script, set again for each test because every test has its
    // own fixture object.
    std::string page_;
};

// Follows one page through its whole life. The driver steps the fake clock to 89, 90, 11999, 12000
// and 60000 ms, presses retry in between, and takes a snapshot at each stage. The checks below
// follow the same order, except that the colours come last.
TEST_F(SplashPage, WaveNavigationErrorBlockAndRetry) {
    // The path and query are there to show that the address reaches the navigation unchanged.
    const std::string target = "https://web.test/audionotes/?from=splash";
    // The 1000 ms are the browser's virtual time and have nothing to do with the 12 s wait, which
    // passes through calls to advance(). As kClock cancels every navigation, the page that gets
    // dumped is still the splash page.
    Json r = report(dump_dom(write_page("splash.html", target, kClock, kDriver), 1000));
    // A page without a report gives an empty object and an unreadable one gives a discarded value.
    // Both have to stop here, before members are read from them.
    ASSERT_TRUE(r.is_object() && r.contains("doc")) << r.dump();

    const Json &doc = r["doc"];
    EXPECT_EQ(doc["lang"], "ru");
    EXPECT_EQ(doc["charset"], "UTF-8");
    EXPECT_EQ(doc["title"], "Dictella");
    EXPECT_EQ(doc["viewport"], "width=device-width, initial-scale=1");
    // The driver reports only the first two children of the body, because script elements may
    // follow them.
    EXPECT_EQ(doc["children"], Json({"s", "err"}));
    EXPECT_EQ(doc["statusRole"], "status");
    EXPECT_EQ(doc["statusLive"], "polite");
    EXPECT_EQ(doc["statusChildren"], Json({"DIV.wave", "P."}));
    EXPECT_EQ(doc["waveHidden"], "true");
    // Each entry is the tag name, a colon and the inner markup, so this means five empty elements.
    EXPECT_EQ(doc["bars"], Json({"I:", "I:", "I:", "I:", "I:"}));
    EXPECT_EQ(doc["statusText"], "Открываю мысли…");
    EXPECT_EQ(doc["errorText"],
              "Долго ждём интернет. Проверь подключение — откроется, как только появится сеть.");
    EXPECT_EQ(doc["errChildren"], Json({"P", "BUTTON"}));
    EXPECT_EQ(doc["button"], (Json{{"type", "button"}, {"text", "Повторить"}, {"parent", "err"}}));

    const Json &style = r["style"];
    // The expected height comes from the page's own innerHeight, so the check holds for whatever
    // window size the headless browser uses.
    const std::string height = std::to_string(doc["height"].get<int>()) + "px";
    EXPECT_EQ(style["html"]["height"], height);
    EXPECT_EQ(style["body"]["height"], height);
    EXPECT_EQ(style["body"]["margin-top"], "0px");
    EXPECT_EQ(style["body"]["margin-left"], "0px");
    EXPECT_EQ(style["body"]["font-family"],
              R"(-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif)");
    EXPECT_EQ(style["status"], (Json{{"height", height},
                                     {"display", "flex"},
                                     {"flex-direction", "column"},
                                     {"align-items", "center"},
                                     {"justify-content", "center"},
                                     {"row-gap", "14px"},
                                     {"opacity", "1"}}));
    EXPECT_EQ(style["wave"], (Json{{"display", "flex"},
                                   {"flex-direction", "row"},
                                   {"align-items", "center"},
                                   {"column-gap", "5px"},
                                   {"height", "34px"}}));
    EXPECT_EQ(style["bar"]["width"], "5px");
    EXPECT_EQ(style["bar"]["height"], "34px");
    EXPECT_EQ(style["bar"]["border-top-left-radius"], "3px");
    EXPECT_EQ(style["bar"]["transform-origin"], "2.5px 17px");  // the centre
    EXPECT_EQ(style["bar"]["animation-name"], "eq");
    EXPECT_EQ(style["bar"]["animation-duration"], "1s");
    EXPECT_EQ(style["bar"]["animation-timing-function"], "ease-in-out");
    EXPECT_EQ(style["bar"]["animation-iteration-count"], "infinite");
    // A negative delay starts a bar that far into its 1 s cycle. Bar 1 at -0.5s begins on the
    // middle keyframe with scaleY(1), and bar 4 at 0s begins on the first with scaleY(0.25).
    EXPECT_EQ(style["delays"], Json({"-0.5s", "-0.75s", "-0.25s", "0s", "-0.6s"}));
    // At the start bar 1 stands at full height and bar 4 at its lowest.
    EXPECT_EQ(style["transforms"][0], "matrix(1, 0, 0, 1, 0, 0)");
    // The fourth number of the matrix is the vertical scale, so this bar is drawn 34 * 0.25 = 8.5
    // px high.
    EXPECT_EQ(style["transforms"][3], "matrix(1, 0, 0, 0.25, 0, 0)");
    EXPECT_EQ(r["keyframes"],
              Json::parse(R"j([[0,"scaleY(0.25)"],[0.5,"scaleY(1)"],[1,"scaleY(0.25)"]])j"));
    EXPECT_EQ(style["p"],
              (Json{{"margin-top", "0px"}, {"margin-bottom", "0px"}, {"font-size", "13px"}}));
    // Read before the clock moves. The same element is measured again as errShown once the error
    // timer has fired.
    EXPECT_EQ(style["errHidden"]["display"], "none");

    // The error timer is armed first, then the navigation.
    EXPECT_EQ(
        r["atLoad"],
        (Json{{"errOn", false}, {"errDisplay", "none"}, {"navs", 0}, {"pending", {12000, 90}}}));
    // advance() runs timers due at or before the given time, so stopping at 89 and then at 90 pins
    // the delay to the millisecond.
    EXPECT_EQ(r["at89"]["navs"], 0);
    EXPECT_EQ(r["at90"]["navs"], 1);
    // The time is read from the fake clock inside the navigate listener. The type "replace" means
    // that the target takes over the current history entry.
    EXPECT_EQ(r["firstNav"], (Json{{"url", target}, {"type", "replace"}, {"at", 90}}));
    // The same pair of steps around 12000 pins the error timer. At 12000 the count of navigations
    // is still one, so showing the block doesn't start another.
    EXPECT_EQ(r["at11999"]["errOn"], false);
    EXPECT_EQ(
        r["at12000"],
        (Json{{"errOn", true}, {"errDisplay", "flex"}, {"navs", 1}, {"pending", Json::array()}}));
    // The bottom offset depends on the window: the driver works it out as half of innerHeight
    // minus 120, so a 600 px window gives 180px.
    EXPECT_EQ(r["errShown"], (Json{{"display", "flex"},
                                   {"flex-direction", "column"},
                                   {"align-items", "center"},
                                   {"row-gap", "10px"},
                                   {"text-align", "center"},
                                   {"position", "fixed"},
                                   {"left", "0px"},
                                   {"right", "0px"},
                                   {"padding-left", "24px"},
                                   {"padding-right", "24px"},
                                   {"bottom", doc["errBottom"]}}));
    EXPECT_EQ(r["buttonStyle"]["border-top-style"], "none");
    EXPECT_EQ(r["buttonStyle"]["border-top-left-radius"], "10px");
    EXPECT_EQ(r["buttonStyle"]["color"], "rgb(255, 255, 255)");
    EXPECT_EQ(r["buttonStyle"]["font-size"], "14px");
    EXPECT_EQ(r["buttonStyle"]["font-weight"], "600");
    EXPECT_EQ(r["buttonStyle"]["padding-top"], "10px");
    EXPECT_EQ(r["buttonStyle"]["padding-bottom"], "10px");
    EXPECT_EQ(r["buttonStyle"]["padding-left"], "18px");
    EXPECT_EQ(r["buttonStyle"]["padding-right"], "18px");
    EXPECT_EQ(r["buttonStyle"]["margin-top"], "4px");
    EXPECT_EQ(r["buttonStyle"]["cursor"], "pointer");
    EXPECT_EQ(r["runningBars"], 5);  // the wave goes on above the error block

    // Retry hides the block at once, navigates again and arms no new timer.
    EXPECT_EQ(
        r["afterRetry"],
        (Json{{"errOn", false}, {"errDisplay", "none"}, {"navs", 2}, {"pending", Json::array()}}));
    // The clock still stands at 12000 when the button is clicked, so this time shows that the
    // click navigates directly, without the 90 ms delay of the first load.
    EXPECT_EQ(r["retryNav"], (Json{{"url", target}, {"type", "replace"}, {"at", 12000}}));
    // The clock has gone on to 60000 by now, so a second error timer with the same 12 s delay
    // would have fired and shown the block again.
    EXPECT_EQ(r["longAfterRetry"]["errOn"], false);
    EXPECT_EQ(r["longAfterRetry"]["navs"], 2);

    // Light is the browser's default scheme here; the dark values are checked below.
    ASSERT_EQ(doc["light"], true);
    EXPECT_EQ(style["body"]["background-color"], "rgb(243, 239, 230)");
    EXPECT_EQ(style["body"]["color"], "rgb(119, 115, 107)");
    // The bars and the retry button share one accent colour, which differs between the schemes. A
    // change to it has to be made in both scheme tests.
    EXPECT_EQ(style["bar"]["background-color"], "rgb(222, 59, 47)");
    EXPECT_EQ(r["buttonStyle"]["background-color"], "rgb(222, 59, 47)");
}

// Uses the same clock and driver as the light run but compares only the colours, since layout and
// timing are covered there.
TEST_F(SplashPage, DarkSchemeColours) {
    Json r = report(dump_dom(write_page("splash.html", "https://web.test/", kClock, kDriver), 1000,
                             "--force-dark-mode"));
    ASSERT_TRUE(r.is_object() && r.contains("doc")) << r.dump();
    // Makes sure the flag took effect. Otherwise the page would be in its light scheme and every
    // colour below would fail for a misleading reason.
    ASSERT_EQ(r["doc"]["light"], false);
    EXPECT_EQ(r["style"]["html"]["background-color"], "rgb(17, 17, 20)");
    EXPECT_EQ(r["style"]["body"]["background-color"], "rgb(17, 17, 20)");
    EXPECT_EQ(r["style"]["body"]["color"], "rgb(155, 155, 164)");
    EXPECT_EQ(r["style"]["bar"]["background-color"], "rgb(240, 68, 56)");
    EXPECT_EQ(r["buttonStyle"]["background-color"], "rgb(240, 68, 56)");
}

// Covers two different states of the page: __dctUrl not defined at all, and defined as an empty
// string. Both have to end at the same default address.
TEST_F(SplashPage, MissingOrEmptyAddressGoesToTheWebApplication) {
    // The origin is a build-time macro, so the expected address follows the build's setting and
    // only the path is fixed here.
    const std::string fallback = std::string(DICTELLA_WEB_ORIGIN) + "/audionotes/";
    int n = 0;
    for (const std::optional<std::string> &url :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        // The counter gives each variant its own file, splash0.html and then splash1.html.
        Json r = report(dump_dom(
            write_page("splash" + std::to_string(n++) + ".html", url, kClock, kDriver), 1000));
        // If the page never navigated, the driver's firstNav is undefined and JSON.stringify
        // leaves the key out, so its presence has to be checked before it is read.
        ASSERT_TRUE(r.contains("firstNav")) << r.dump();
        EXPECT_EQ(r["firstNav"]["url"], fallback);
        EXPECT_EQ(r["firstNav"]["type"], "replace");
    }
}

// The driver dispatches a synthetic pagehide event while both timers are pending, then runs the
// clock past the point where the error block would appear.
TEST_F(SplashPage, PagehideClearsTheErrorTimer) {
    Json r = report(
        dump_dom(write_page("splash.html", "https://web.test/", kClock, kPagehideDriver), 1000));
    // This driver reports only the two timer lists and the error state, so there is no "doc" to
    // test for as in the other runs.
    ASSERT_TRUE(r.contains("after")) << r.dump();
    EXPECT_EQ(r["before"], Json({12000, 90}));
    // Only the 12 s timer is gone. The pending navigation has to survive, so clearing every timer
    // on pagehide would fail here.
    EXPECT_EQ(r["after"], Json({90}));
    // The clock was taken to 20000, well past 12000, so a timer that was still alive would have
    // shown the block.
    EXPECT_EQ(r["errOn"], false);
}

// With the browser's own timers: the window really goes on, and the application's page takes
// the splash page's history entry instead of adding one.
TEST_F(SplashPage, ReplacesItselfWithTheWebApplication) {
    // A small local page stands in for the application. It reports its own history length and the
    // number handed over in the query: "?splash=" has eight characters, so slice(8) leaves the
    // digits and the plus sign turns them into a number.
    fs::path target = dir_ / "app.html";
    std::ofstream(target)
        << "<!doctype html><title>app</title><body><script>document.body.insertAdjacentHTML("
           "'beforeend', '<pre id=\"report\">' + encodeURIComponent(JSON.stringify({history: "
           "history.length, splash: +location.search.slice(8), title: document.title})) + "
           "'</pre>');</script></body>";
    // Without kClock the real timers run and nothing holds the navigation back. The extra script
    // adds the splash page's history length to the address before the page reads it. The budget of
    // 3000 ms leaves room for the 90 ms delay but ends long before the error timer.
    Json r = report(dump_dom(write_page("splash.html", "file://" + target.string(),
                                        "window.__dctUrl += '?splash=' + history.length;", ""),
                             3000));
    ASSERT_TRUE(r.contains("history")) << r.dump();
    // The title shows that the report came from the target and that the splash page was really
    // left.
    EXPECT_EQ(r["title"], "app");
    // An empty query value would convert to 0, so at least 1 proves that the number made it
    // across.
    EXPECT_GE(r["splash"].get<int>(), 1);
    // Replacing keeps the length, for example 1 before and 1 after. An ordinary navigation would
    // add an entry and give 2.
    EXPECT_EQ(r["history"], r["splash"]);
}

}  // namespace
}  // namespace dictella
