// What the window manager learns about the shell's windows: the class that links them to the
// desktop entry, and the icon sizes it may show, from the theme or from the built-in icon.
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "gui_harness.h"
#include "tests/testing/scratch_dir.h"

namespace dictella::gui_test {
namespace {

namespace fs = std::filesystem;

// The sizes of the images in a window's _NET_WM_ICON, which xprop lists as "Icon (W x H):".
std::set<int> icon_sizes(unsigned long window) {
    // Scans the listing text for size headings. A missing property has no "Icon (" in it and gives
    // an empty set, images that are not square are passed over, and equal sizes count once.
    const std::string text = xprop(window, "_NET_WM_ICON");
    std::set<int> sizes;
    // The next search starts one character past the last match. Starting at `at` itself would find
    // the same heading again and never end.
    for (size_t at = text.find("Icon ("); at != std::string::npos;
         at = text.find("Icon (", at + 1)) {
        int width = 0, height = 0;
        if (std::sscanf(text.c_str() + at, "Icon (%d x %d)", &width, &height) == 2 &&
            width == height) {
            sizes.insert(width);
        }
    }
    return sizes;
}

// An icon theme folder of the test's own: hicolor with the application icon at `sizes`.
class IconTheme {
  public:
    explicit IconTheme(const std::set<int> &sizes) {
        const fs::path hicolor = root_ / "hicolor";
        fs::create_directories(hicolor);
        std::ofstream index(hicolor / "index.theme");
        index << "[Icon Theme]\nName=Hicolor\nDirectories=32x32/apps,128x128/apps,256x256/apps\n";
        // The index names all three size folders whatever `sizes` holds, so a size that is not
        // installed is a listed folder with no icon in it.
        for (int size : {32, 128, 256}) {
            index << "\n[" << size << 'x' << size << "/apps]\nSize=" << size
                  << "\nContext=Applications\nType=Threshold\n";
        }
        // Closing flushes the index to disk before GTK is pointed at the folder. The stream would
        // otherwise stay open until the constructor returns.
        index.close();
        for (int size : sizes) {
            const fs::path folder =
                hicolor / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
            fs::create_directories(folder);
            GdkPixbuf *image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
            gdk_pixbuf_fill(image, 0xf04438ff);
            gdk_pixbuf_save(image, (folder / "org.dictella.desktop.png").c_str(), "png", nullptr,
                            nullptr);
            g_object_unref(image);
        }
        GtkIconTheme *theme = gtk_icon_theme_get_default();
        // GTK hands out a newly allocated, null-terminated copy of the path, which this object
        // owns until the destructor frees it.
        gtk_icon_theme_get_search_path(theme, &saved_, nullptr);
        const char *path[] = {root_.path().c_str()};
        // This replaces the whole search path, not just its front, so icon folders of the machine
        // the test runs on cannot supply the icon.
        gtk_icon_theme_set_search_path(theme, path, 1);
    }
    ~IconTheme() {
        // The default theme is shared by the whole process, so the old path has to come back
        // before the next test. `root_` is destroyed after this body, when GTK no longer searches
        // it.
        gtk_icon_theme_set_search_path(gtk_icon_theme_get_default(),
                                       const_cast<const char **>(saved_), g_strv_length(saved_));
        g_strfreev(saved_);
    }

  private:
    testing::ScratchDir root_{"dictella-icons"};
    char **saved_ = nullptr;
};

class WindowIconTest : public ::testing::Test {
  protected:
    void SetUp() override { gui(); }
    void TearDown() override { close_window("main"); }

    unsigned long build_window() {
        WindowOptions options = own_page_window("main", "index.html", "Dictella icon test");
        options.width = 300;
        options.height = 200;
        auto window = gui().app->build_window(options);
        EXPECT_TRUE(window.is_ok()) << window.error();
        // The X window is looked up by its title. Both tests take 0 to mean that it was not found.
        return find_x_window(options.title);
    }
};

TEST_F(WindowIconTest, WindowsCarryTheApplicationIdentifierAsTheirClass) {
    IconTheme theme({});
    unsigned long xid = build_window();
    ASSERT_NE(xid, 0u);
    // WM_CLASS holds two strings, the instance and the class, and both must be the application
    // identifier.
    EXPECT_NE(xprop(xid, "WM_CLASS").find("= \"org.dictella.desktop\", \"org.dictella.desktop\""),
              std::string::npos)
        << xprop(xid, "WM_CLASS");
}

TEST_F(WindowIconTest, TheThemedIconServesEverySizeAndTheBuiltInOneStandsInWithoutIt) {
    const struct {
        const char *what;
        std::set<int> installed;
        std::set<int> shown;
    } cases[] = {
        {"no themed icon: the built-in 32-pixel one", {}, {32}},
        {"the package's three sizes", {32, 128, 256}, {32, 128, 256}},
        {"a theme that lacks the small size", {256}, {256}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The theme is in place before the window is built and outlives it, as the window is
        // closed at the end of the loop body.
        IconTheme theme(c.installed);
        unsigned long xid = build_window();
        ASSERT_NE(xid, 0u);
        std::set<int> sizes;
        // The property may appear some time after the window does, so it is read repeatedly for up
        // to 5000 ms. The lambda stores each reading in `sizes`, so a failure prints the last one
        // seen.
        EXPECT_TRUE(pump_until([&] { return (sizes = icon_sizes(xid)) == c.shown; }, 5000))
            << "sizes seen: " << ::testing::PrintToString(sizes);
        close_window("main");
    }
}

}  // namespace
}  // namespace dictella::gui_test
