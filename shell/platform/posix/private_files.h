// Files and folders the shell creates where other local users may also write (the temporary
// folder): made anew, for the user alone, never through a link someone planted under their
// name.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <utility>

#include "platform/platform.h"

namespace dictella::posix {

// An open file descriptor, closed with its owner.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Removes whatever has the name (a file or a link, never a folder), then creates an empty
// file for reading and writing by the user alone. The error is the system's text; a name
// that cannot be freed is an error, not a file to write into.
Result<UniqueFd> create_fresh_file(const std::filesystem::path &path);

// Removes a file or link; a name that is already free is no failure. The system's text.
Status remove_name(const std::filesystem::path &path);

// Gives a real folder (not a link) of this user's mode 0700; false, and nothing changed, for
// anything else or when the mode does not take.
bool make_folder_private(const std::filesystem::path &folder);

// A per-user folder created with its missing parents and made the user's alone (a link the
// user put there is followed as it is). Without one, "dictella-desktop" in the temporary
// folder when it is a real folder of this user that can be made private; else a fresh folder
// beside it, made by mkdtemp and kept for the rest of the run. An error only when not even
// that can be made: nothing is then written to a folder others could read or change.
Result<std::filesystem::path> create_app_folder(const std::optional<std::filesystem::path> &folder,
                                                const std::filesystem::path &temp_dir);

// From now on what the process and the children it starts create (the web engine's cookie
// and storage files among them) is the user's alone: the umask keeps group and others out.
// Returns the umask it replaced, the user's own.
mode_t keep_new_files_private();

// For a program that is the user's rather than the shell's (a browser or an installer opened
// in the default handler): gives the child the user's own umask back. Called in the child
// between fork and exec, so async-signal-safe; the shell's own umask never changes.
void use_user_umask_in_child();

// True unless `folder` is a real folder of this user that no one else may write to.
bool shared_with_others(const std::filesystem::path &folder);

// The start of a file's content from the descriptor, at most `limit` bytes.
std::string read_head(int fd, size_t limit);

}  // namespace dictella::posix
