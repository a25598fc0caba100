// Files and folders the shell creates where other local users may also write (the temporary
// folder): made anew, for the user alone, never through a link someone planted under their
// name.
#pragma once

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

// A per-user folder created with its missing parents; without one, "dictella-desktop" in the
// temporary folder, for the user alone: created so, or made so when it is the user's own
// already. Failure is ignored (what is then written there reports it).
std::filesystem::path create_app_folder(const std::optional<std::filesystem::path> &folder,
                                        const std::filesystem::path &temp_dir);

// True unless `folder` is a real folder of this user that no one else may write to.
bool shared_with_others(const std::filesystem::path &folder);

// The start of a file's content from the descriptor, at most `limit` bytes.
std::string read_head(int fd, size_t limit);

}  // namespace dictella::posix
