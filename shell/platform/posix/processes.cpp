#include "platform/posix/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/posix/os_error.h"

extern char **environ;

namespace dictella::posix {
namespace {

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

ExitStatus decode(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
    return status;
}

class PosixProcess : public Process {
  public:
    PosixProcess(pid_t pid, Fd in, Fd out, Fd err)
        : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

    // A released process goes on; a thread of its own collects its end, so that nothing is
    // left behind in the process table.
    ~PosixProcess() override {
        if (exited_) return;
        pid_t pid = pid_;
        try {
            std::thread([pid] {
                int raw;
                while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } catch (const std::system_error &) {
            // Without a thread the ended process stays a zombie until this one ends.
        }
    }

    Result<std::optional<ExitStatus>> try_wait() override {
        if (exited_) return std::optional<ExitStatus>(*exited_);
        int raw = 0;
        pid_t got;
        do {
            got = ::waitpid(pid_, &raw, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return Result<std::optional<ExitStatus>>::fail(os_error(errno));
        if (got == 0) return std::optional<ExitStatus>();
        exited_ = decode(raw);
        return std::optional<ExitStatus>(*exited_);
    }

    Result<ExitStatus> wait() override {
        in_.reset();  // a child reading its input must see the end of it
        if (exited_) return *exited_;
        int raw = 0;
        pid_t got;
        do {
            got = ::waitpid(pid_, &raw, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return Result<ExitStatus>::fail(os_error(errno));
        exited_ = decode(raw);
        return *exited_;
    }

    Result<ProcessOutput> wait_with_output() override {
        in_.reset();
        ProcessOutput output;
        // Both pipes are drained together: a child that fills one while we block on the
        // other would otherwise never finish.
        struct Stream {
            Fd *fd;
            std::string *text;
        } streams[2] = {{&out_, &output.out}, {&err_, &output.err}};
        char buffer[65536];
        for (;;) {
            pollfd fds[2];
            Stream *owners[2];
            nfds_t count = 0;
            for (auto &stream : streams) {
                if (stream.fd->get() < 0) continue;
                fds[count] = {stream.fd->get(), POLLIN, 0};
                owners[count++] = &stream;
            }
            if (count == 0) break;
            if (::poll(fds, count, -1) < 0) {
                if (errno == EINTR) continue;
                return Result<ProcessOutput>::fail(os_error(errno));
            }
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    owners[i]->text->append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    owners[i]->fd->reset();
                }
            }
        }
        auto status = wait();
        if (!status) return status.status();
        output.status = *status;
        return output;
    }

    Status kill() override {
        if (exited_) return Status::ok();
        if (::kill(pid_, SIGKILL) != 0) return Status::fail(os_error(errno));
        return Status::ok();
    }

  private:
    pid_t pid_;
    Fd in_, out_, err_;
    std::optional<ExitStatus> exited_;
};

// What the child gets as one standard stream, and the parent's end of it.
struct Wiring {
    Fd child;   // duplicated onto the standard stream; -1 inherits
    Fd parent;  // our end of a pipe
};

Result<Wiring> wire(const Stdio &stdio, bool input) {
    Wiring wiring;
    switch (stdio.kind) {
        case Stdio::Kind::Inherit:
            return wiring;
        case Stdio::Kind::Null: {
            int fd = ::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fd < 0) return Result<Wiring>::fail("/dev/null: " + os_error(errno));
            wiring.child.reset(fd);
            return wiring;
        }
        case Stdio::Kind::File: {
            int flags = input ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC);
            int fd = ::open(stdio.file.c_str(), flags | O_CLOEXEC, 0644);
            if (fd < 0) return Result<Wiring>::fail(stdio.file.string() + ": " + os_error(errno));
            wiring.child.reset(fd);
            return wiring;
        }
        case Stdio::Kind::Pipe: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return Result<Wiring>::fail(os_error(errno));
            // ends[0] is the read end.
            wiring.child.reset(input ? ends[0] : ends[1]);
            wiring.parent.reset(input ? ends[1] : ends[0]);
            return wiring;
        }
    }
    return wiring;
}

class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

}  // namespace

Result<std::unique_ptr<Process>> PosixProcesses::spawn(const ProcessSpec &spec) {
    using R = Result<std::unique_ptr<Process>>;
    if (spec.program.empty()) return R::fail("no program given");
    const Stdio *stdios[3] = {&spec.in, &spec.out, &spec.err};
    Wiring wirings[3];
    for (int i = 0; i < 3; ++i) {
        auto w = wire(*stdios[i], i == 0);
        if (!w) return R::fail(w.error());
        wirings[i] = std::move(*w);
    }

    SpawnSetup setup;
    for (int i = 0; i < 3; ++i) {
        if (wirings[i].child.get() >= 0) {
            posix_spawn_file_actions_adddup2(&setup.actions, wirings[i].child.get(), i);
        }
    }
    // Whatever descriptors the rest of the process holds stay out of the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The child starts with default signal handling and nothing blocked, whatever this
    // process has set up for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(spec.program.c_str()));
    for (const auto &arg : spec.args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                            environ);
    if (rc != 0) return R::fail(spec.program + ": " + os_error(rc));
    return R(std::make_unique<PosixProcess>(pid, std::move(wirings[0].parent),
                                            std::move(wirings[1].parent),
                                            std::move(wirings[2].parent)));
}

}  // namespace dictella::posix
