/*
 * Creates files and folders for the user alone and checks who can write to existing ones.
 * create_app_folder takes the caller's folder or turns to private_fallback, which remembers its
 * choice per temporary folder under a mutex; both use make_folder_private. The umask pair shares
 * user_mask and masked: keep_new_files_private records the user's mask in the parent, and a forked
 * child restores it from its inherited copy.
 */
#include "platform/posix/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "platform/posix/os_error.h"

namespace dictella::posix {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Status remove_name(const std::filesystem::path &path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Status::fail(os_error(errno));
    }
    return Status::ok();
}

Result<UniqueFd> create_fresh_file(const std::filesystem::path &path) {
    if (auto removed = remove_name(path); !removed) return removed;
    // O_EXCL makes the open fail if the name was taken again after remove_name, so an existing
    // file is never opened.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Status::fail(os_error(errno));
    return UniqueFd(fd);
}

bool make_folder_private(const std::filesystem::path &folder) {
    // Through one descriptor, so the folder checked is the folder changed.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    // The mask 07777 takes in the setuid, setgid and sticky bits, so 02700 is reset to 0700 just
    // as 0755 is.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return false;
    // The mode is read back because a filesystem may accept fchmod without applying it.
    return ::fstat(fd.get(), &st) == 0 && (st.st_mode & 07777) == 0700;
}

namespace {

// The fallback chosen for each temporary folder, checked again on every use.
std::mutex fallback_mutex;
std::map<std::filesystem::path, std::filesystem::path> fallbacks;

Result<std::filesystem::path> private_fallback(const std::filesystem::path &temp_dir) {
    std::lock_guard lock(fallback_mutex);
    auto chosen = fallbacks.find(temp_dir);
    // A remembered folder may have been removed or replaced since; if it fails the check, a new
    // choice overwrites the entry.
    if (chosen != fallbacks.end() && make_folder_private(chosen->second)) return chosen->second;

    std::error_code ignored;
    std::filesystem::create_directories(temp_dir, ignored);
    std::filesystem::path usual = temp_dir / "dictella-desktop";
    // EEXIST is accepted here because make_folder_private then refuses a link or another user's
    // folder.
    if (::mkdir(usual.c_str(), 0700) == 0 || errno == EEXIST) {
        if (make_folder_private(usual)) return fallbacks[temp_dir] = usual;
    }
    std::string fresh = (temp_dir / "dictella-desktop-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in fresh, which is the path stored below.
    if (!::mkdtemp(fresh.data())) {
        // Saved at once, since building the message may change errno.
        const int error = errno;
        // The text reaches the pages, so it is in their language.
        return Result<std::filesystem::path>::fail("нет личной папки для файлов программы в " +
                                                   temp_dir.string() + ": " + os_error(error));
    }
    return fallbacks[temp_dir] = fresh;
}

}  // namespace

Result<std::filesystem::path> create_app_folder(const std::optional<std::filesystem::path> &folder,
                                                const std::filesystem::path &temp_dir) {
    if (!folder) return private_fallback(temp_dir);
    // Errors here are not reported: the path is returned even if the folder could not be created
    // or made private.
    std::error_code ignored;
    std::filesystem::create_directories(*folder, ignored);
    (void)make_folder_private(*folder);
    return *folder;
}

namespace {
std::atomic<mode_t> user_mask{022};
std::atomic<bool> masked{false};
}  // namespace

mode_t keep_new_files_private() {
    // umask can be read only by setting it, hence two calls: the first closes access at once, the
    // second adds back any further bits, so 0177 stays 0177.
    mode_t before = ::umask(077);
    ::umask(before | 077);
    // Only the first call records the mask; a later one would see 077 in place of, say, 022.
    if (!masked.exchange(true)) user_mask = before;
    return user_mask;
}

void use_user_umask_in_child() {
    if (masked) ::umask(user_mask);
}

bool shared_with_others(const std::filesystem::path &folder) {
    struct stat st;
    // A folder that cannot be examined counts as shared. lstat does not follow a link, so a link
    // counts as shared too.
    if (::lstat(folder.c_str(), &st) != 0) return true;
    return !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH));
}

std::string read_head(int fd, size_t limit) {
    std::string bytes(limit, '\0');
    size_t got = 0;
    while (got < limit) {
        // pread takes its own offset and leaves the descriptor's position alone; the loop makes up
        // for short reads.
        ssize_t n = ::pread(fd, bytes.data() + got, limit - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop, and the bytes read so far are returned.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace dictella::posix
