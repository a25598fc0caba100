#include "services/wav_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/os_error.h"

namespace dictella::gigaam {
namespace {

void put_u16(uint8_t *at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t *at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One complete write: retried until every byte is out or the system reports an error.
bool write_all(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::array<uint8_t, 44> wav_header(uint32_t data_bytes) {
    std::array<uint8_t, 44> h{};
    std::memcpy(&h[0], "RIFF", 4);
    put_u32(&h[4], data_bytes + 36);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    put_u32(&h[16], 16);
    put_u16(&h[20], 1);      // integer PCM
    put_u16(&h[22], 1);      // mono
    put_u32(&h[24], 16000);  // samples per second
    put_u32(&h[28], 32000);  // bytes per second
    put_u16(&h[32], 2);      // block align
    put_u16(&h[34], 16);     // bits per sample
    std::memcpy(&h[36], "data", 4);
    put_u32(&h[40], data_bytes);
    return h;
}

Status write_wav_file(const std::filesystem::path &path, std::string_view pcm) {
    // The recording is the user's alone, and a name someone else has taken (a file or a link
    // planted in a shared folder) is never written through.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Status::fail("временный wav: " + posix::os_error(errno));
    auto header = wav_header(static_cast<uint32_t>(pcm.size()));
    Status result = Status::ok();
    if (!write_all(fd, header.data(), header.size()) || !write_all(fd, pcm.data(), pcm.size())) {
        result = Status::fail(posix::os_error(errno));
        (void)::unlink(path.c_str());  // a cut recording is of no use to anyone
    }
    ::close(fd);
    return result;
}

}  // namespace dictella::gigaam
