// The address rule of every window: built-in pages on the own origin, remote addresses read
// the way browsers read them.
#include "framework/window_address.h"

#include <gtest/gtest.h>

namespace dictella::framework {
namespace {

TEST(WindowAddress, AbsoluteUrlCheck) {
    // An address counts as absolute when it has a scheme, whatever the scheme is. Leading control
    // characters and spaces are tolerated, and so is a space in the path, but not one in the host.
    for (const char *good :
         {"https://dictella.app/audionotes/?hud=1&v=0.1.16", "https://127.0.0.1:8443/x?hud=1",
          "https://[::1]:8443/?hud=1", "http://x/a?b=1?hud=1", "mailto:x?hud=1",
          "dictella://localhost/?hud=1", "file:///tmp/page.html?hud=1",
          " https://dictella.app/ ?hud=1", "\x01https://dictella.app/\x7f "}) {
        EXPECT_TRUE(check_absolute_url(good).is_ok())
            << good << ": " << check_absolute_url(good).error();
    }
    // Among the refusals are a scheme that starts with a digit, an empty host, a port above 65535
    // and a letter in the port.
    for (const char *bad :
         {"?hud=1&v=0.1.16", "", "/audionotes/?hud=1", "1http://x/", "https://?hud=1",
          "https://x:99999/", "https://x:8o/", "https://a b/", "https://a<b/", " \t "}) {
        Status checked = check_absolute_url(bad);
        EXPECT_FALSE(checked.is_ok()) << bad;
        EXPECT_FALSE(checked.error().empty()) << bad;
    }
    EXPECT_FALSE(check_absolute_url(std::string("https://x/\0y", 12)).is_ok());
}

TEST(WindowAddress, OwnPagesAndRemoteAddresses) {
    WindowOptions own;
    own.url = "splash.html";
    own.own_page = true;
    EXPECT_EQ(*window_address(own), "dictella://localhost/splash.html");

    WindowOptions remote;
    // Only the outer white space is dropped. The space before the question mark stays as it is,
    // not percent-encoded.
    remote.url = " \thttps://dictella.app/audionotes/ ?hud=1&v=0.1.16\n";
    EXPECT_EQ(*window_address(remote), "https://dictella.app/audionotes/ ?hud=1&v=0.1.16");

    remote.url = "?hud=1&v=0.1.16";
    auto refused = window_address(remote);
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error(), "the window address \"?hud=1&v=0.1.16\" is not an absolute URL: " +
                                   check_absolute_url(remote.url).error());
}

}  // namespace
}  // namespace dictella::framework
