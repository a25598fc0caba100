// Where a window's top page may go, which downloads it keeps and under which names.
#include "framework/navigation_policy.h"

#include <gtest/gtest.h>

namespace dictella::framework {
namespace {

// The product's two service origins; the window was set up for a configured address on
// 127.0.0.1 (DICTELLA_URL) and opened on a file of a test.
const NavigationTargets kTargets({"https://dictella.app", "https://app.dictella.app"},
                                 {" http://127.0.0.1:8080/audionotes/?hud=1&v=0.1.16 ",
                                  "file:///tmp/page.html#ready", ""});

// Web addresses are compared by origin, that is scheme, host and port together, with the path left
// free. A file has no useful origin, so it is compared by its path, and the fragment is ignored on
// both sides.
TEST(NavigationTargets, TheServiceTheShellAndTheConfiguredAddressOnly) {
    struct Case {
        const char *url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://dictella.app/audionotes/", true},
        {"https://DICTELLA.app:443/sign-in?next=/x#top", true},
        {"https://app.dictella.app/", true},
        {"dictella://localhost/splash.html", true},
        {"http://127.0.0.1:8080/other/page", true},  // anywhere on the configured origin
        {"file:///tmp/page.html", true},             // a file admits only itself
        {"file:///tmp/page.html#other", true},
        // Elsewhere: another scheme, port, host or subdomain of an allowed origin.
        {"http://dictella.app/audionotes/", false},
        {"https://dictella.app.evil.example/", false},
        {"https://evil.dictella.app/", false},
        {"https://dictella.app@evil.example/", false},
        {"https://dictella.app:8443/", false},
        {"http://127.0.0.1:8081/", false},
        {"https://127.0.0.1:8080/", false},
        {"dictella://elsewhere/splash.html", false},
        {"file:///tmp/other.html", false},
        {"about:blank", false},
        {"data:text/html,<title>sign in</title>", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(kTargets.allows(c.url), c.allowed) << c.url;
}

TEST(NavigationTargets, TopNavigationsAndNewWindows) {
    using V = NavigationVerdict;
    struct Case {
        const char *url;
        bool clicked;
        V top, new_window;
    };
    const Case cases[] = {
        {"https://dictella.app/x", false, V::Go, V::Refuse},
        {"https://dictella.app/x", true, V::Go, V::OpenInBrowser},
        {"dictella://localhost/index.html", true, V::Go, V::Refuse},
        {"https://elsewhere.example/?a=1&b=c d", true, V::OpenInBrowser, V::OpenInBrowser},
        {"HTTPS://elsewhere.example/", true, V::OpenInBrowser, V::OpenInBrowser},
        {"https://elsewhere.example/", false, V::Refuse, V::Refuse},
        {"http://elsewhere.example/", true, V::Refuse, V::Refuse},
        {"http://127.0.0.1:8080/", true, V::Go, V::Refuse},
        {"mailto:someone@example.com", true, V::Refuse, V::Refuse},
        {"data:text/html,x", true, V::Refuse, V::Refuse},
        {"https:elsewhere.example", true, V::Refuse, V::Refuse},
    };
    for (const auto &c : cases) {
        // Some addresses appear both clicked and not, so the trace names the address and the click
        // for both checks below.
        SCOPED_TRACE(std::string(c.url) + (c.clicked ? " clicked" : ""));
        EXPECT_EQ(judge_top_navigation(kTargets, c.url, c.clicked), c.top);
        EXPECT_EQ(judge_new_window(c.url, c.clicked), c.new_window);
    }
}

TEST(NavigationTargets, DownloadsAreJudgedByTheirSource) {
    // A blob address is judged by the origin written after "blob:", and the scheme may be in
    // capitals.
    for (const char *kept : {"https://dictella.app/export/notes.txt",
                             "blob:https://dictella.app/0b8e-4f1c", "BLOB:http://127.0.0.1:8080/1"})
        EXPECT_TRUE(allows_download(kTargets, kept)) << kept;
    for (const char *cancelled : {"http://127.0.0.1:9999/file.txt", "blob:http://127.0.0.1:9999/1",
                                  "blob:null/1", "blob:", "blob:blob:https://evil.example/1",
                                  "data:text/plain,hello", "file:///tmp/page.html", ""})
        EXPECT_FALSE(allows_download(kTargets, cancelled)) << cancelled;
}

TEST(DownloadNames, VisibleAndNumbered) {
    struct Case {
        std::string suggested, saved;
    };
    // Only the part after the last slash counts; spaces and dots are stripped from its front,
    // control characters become underscores, and if nothing remains the name is "download". So " .
    // bashrc " gives "bashrc", and "folder/" has nothing left. The limit is 200 bytes, not
    // letters: 199 x and a two-byte letter make 201, and cutting at 200 would leave half a letter,
    // so 199 remain.
    const Case cases[] = {
        {"notes.txt", "notes.txt"},
        {".profile", "profile"},
        {"...", "download"},
        {"", "download"},
        {" . bashrc ", "bashrc"},
        {"../../.ssh/authorized_keys", "authorized_keys"},
        {"folder/", "download"},
        {"a\nb\tc\x7f.txt", "a_b_c_.txt"},
        {"заметки.txt", "заметки.txt"},
        {std::string(300, 'x'), std::string(200, 'x')},
        // Cut before a letter of two bytes that would straddle the limit.
        {std::string(199, 'x') + "я", std::string(199, 'x')},
    };
    for (const auto &c : cases) EXPECT_EQ(visible_file_name(c.suggested), c.saved) << c.suggested;

    // Number 0 leaves the name alone. Higher numbers go before the last dot only, which splits
    // archive.tar.gz into "archive.tar" and ".gz"; without a dot the number goes at the end.
    EXPECT_EQ(numbered_file_name("notes.txt", 0), "notes.txt");
    EXPECT_EQ(numbered_file_name("notes.txt", 1), "notes (1).txt");
    EXPECT_EQ(numbered_file_name("archive.tar.gz", 12), "archive.tar (12).gz");
    EXPECT_EQ(numbered_file_name("README", 2), "README (2)");
}

}  // namespace
}  // namespace dictella::framework
