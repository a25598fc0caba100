#include "platform/posix/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Status::fail(os_error(errno));
    return UniqueFd(fd);
}

std::filesystem::path create_app_folder(const std::optional<std::filesystem::path> &folder,
                                        const std::filesystem::path &temp_dir) {
    std::error_code ignored;
    if (folder) {
        std::filesystem::create_directories(*folder, ignored);
        return *folder;
    }
    auto fallback = temp_dir / "dictella-desktop";
    std::filesystem::create_directories(temp_dir, ignored);
    if (::mkdir(fallback.c_str(), 0700) != 0 && !shared_with_others(fallback))
        (void)::chmod(fallback.c_str(), 0700);
    return fallback;
}

bool shared_with_others(const std::filesystem::path &folder) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) return true;
    return !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH));
}

std::string read_head(int fd, size_t limit) {
    std::string bytes(limit, '\0');
    size_t got = 0;
    while (got < limit) {
        ssize_t n = ::pread(fd, bytes.data() + got, limit - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace dictella::posix
