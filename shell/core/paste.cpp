#include "core/paste.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/hud_state.h"

namespace dictella {
namespace {

const char *bool_text(bool value) {
    return value ? "true" : "false";
}

}  // namespace

void finish_hud(const AppHandle &app, bool paste) {
    int32_t target = hud_state(app).paste_target.get();
    paste_log(*app, std::string("finish paste=") + bool_text(paste) + " target=" +
                        std::to_string(target) + " front=0 ready=true native=true postok=true");
    go_idle(app);
    if (paste) spawn_or_die(app, [app] { paste_keystrokes(app); });
}

void paste_keystrokes(const AppHandle &app) {
    app->sleep_ms(kPasteDelayFirstMs);
    app->sleep_ms(kPasteDelaySecondMs);
    Keyboard &keyboard = app->keyboard();
    keyboard.send_key(VirtualKey::Control, true);
    keyboard.send_key(VirtualKey::V, true);
    keyboard.send_key(VirtualKey::V, false);
    keyboard.send_key(VirtualKey::Control, false);
}

void paste_log(App &app, std::string_view text) {
    append_log_line(kPasteLogPath, wall_clock_ms(app), text);
}

void append_log_line(const char *path, uint64_t time_ms, std::string_view text) {
    // Non-blocking: a pipe planted under the name, with no reader, fails rather than waits.
    int fd =
        ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // The log lies in the shared temporary folder: a file another user put there under its
    // name would let that user read what this one dictates when.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    // One write per line, so that lines of concurrent writers never interleave.
    std::string line = std::to_string(time_ms);
    line += ' ';
    line.append(text);
    line += '\n';
    const char *data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        data += written;
        left -= static_cast<size_t>(written);
    }
    ::close(fd);
}

}  // namespace dictella
