#include "platform/posix/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>
#include <thread>

#include "platform/posix/os_error.h"
#include "platform/posix/private_files.h"
#include "platform/posix/worker_pool.h"

extern char **environ;

namespace dictella::posix {
namespace {

ExitStatus decode(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
    return status;
}

class PosixProcess : public Process {
  public:
    PosixProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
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
        WaitScope waiting;
        int raw = 0;
        pid_t got;
        do {
            got = ::waitpid(pid_, &raw, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return Result<ExitStatus>::fail(os_error(errno));
        exited_ = decode(raw);
        return *exited_;
    }

    Result<ProcessOutput> wait_with_output(const CaptureLimits &limits) override {
        in_.reset();
        WaitScope waiting;
        ProcessOutput output;
        // Both pipes are drained together: a child that fills one while we block on the
        // other would otherwise never finish.
        struct Stream {
            UniqueFd *fd;
            std::string *text;
            size_t keep;
        } streams[2] = {{&out_, &output.out, limits.keep_out},
                        {&err_, &output.err, limits.keep_err}};
        // The time limit holds until the child has ended, not only until its pipes close: a
        // child may close them and go on. Its end is watched beside the pipes; without a
        // process descriptor (an old kernel) it is asked for every little while.
        UniqueFd ended(exited_ ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        constexpr int kExitQueryMs = 20;
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(limits.time_limit_ms);
        char buffer[65536];
        for (;;) {
            pollfd fds[3];
            Stream *owners[3] = {};
            nfds_t count = 0;
            for (auto &stream : streams) {
                if (stream.fd->get() < 0) continue;
                fds[count] = {stream.fd->get(), POLLIN, 0};
                owners[count++] = &stream;
            }
            const bool pipes_open = count > 0;
            if (!exited_) {
                auto state = try_wait();
                if (!state) return state.status();
            }
            if (!pipes_open && exited_) break;
            if (!exited_ && ended.get() >= 0) fds[count++] = {ended.get(), POLLIN, 0};
            int timeout = -1;
            if (limits.time_limit_ms >= 0) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) {
                    // A killed child's own children may still hold the pipes open.
                    (void)kill();
                    for (auto &stream : streams) stream.fd->reset();
                    break;
                }
                timeout = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
            }
            if (!exited_ && ended.get() < 0 && (timeout < 0 || timeout > kExitQueryMs)) {
                timeout = kExitQueryMs;
            }
            if (::poll(fds, count, timeout) < 0) {
                if (errno == EINTR) continue;
                return Result<ProcessOutput>::fail(os_error(errno));
            }
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0 || !owners[i]) continue;
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    std::string &text = *owners[i]->text;
                    size_t room = owners[i]->keep - std::min(owners[i]->keep, text.size());
                    text.append(buffer, std::min(room, static_cast<size_t>(n)));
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
    UniqueFd in_, out_, err_;
    std::optional<ExitStatus> exited_;
};

// What the child gets as one standard stream, and the parent's end of it.
struct Wiring {
    UniqueFd child;   // duplicated onto the standard stream; -1 inherits
    UniqueFd parent;  // our end of a pipe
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
        case Stdio::Kind::Descriptor: {
            int fd = ::fcntl(stdio.descriptor, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return Result<Wiring>::fail(os_error(errno));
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

// Where execvp would look for the program, built before the fork: the child may not allocate.
std::vector<std::string> program_paths(const std::string &program) {
    if (program.find('/') != std::string::npos) return {program};
    const char *path = ::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> list;
    for (;;) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        list.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return list;
}

// Everything the child needs, ready before the fork.
struct ChildPlan {
    int stdio[3];
    bool end_with_parent;
    pid_t parent;
    std::vector<char *> argv;
    std::vector<const char *> paths;
    int report;  // write end of the pipe that carries a failed exec's errno
};

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_child(const ChildPlan &plan) {
    if (plan.end_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) ::_exit(127);
    }
    for (int i = 0; i < 3; ++i) {
        if (plan.stdio[i] < 0) continue;
        if (plan.stdio[i] == i) {
            ::fcntl(i, F_SETFD, 0);
        } else if (::dup2(plan.stdio[i], i) < 0) {
            int error = errno;
            (void)!::write(plan.report, &error, sizeof error);
            ::_exit(127);
        }
    }
    // Whatever descriptors the rest of the process holds stay out of the program.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // The program starts with default signal handling and nothing blocked, whatever this
    // process has set up for itself.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int error = ENOENT;
    for (const char *path : plan.paths) {
        ::execve(path, plan.argv.data(), environ);
        // As execvp: a program found but not runnable is remembered, a missing one skipped.
        if (errno == EACCES) {
            error = EACCES;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            error = errno;
            break;
        }
    }
    (void)!::write(plan.report, &error, sizeof error);
    ::_exit(127);
}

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

    ChildPlan plan{};
    for (int i = 0; i < 3; ++i) plan.stdio[i] = wirings[i].child.get();
    plan.end_with_parent = spec.end_with_parent;
    plan.parent = ::getpid();
    plan.argv.push_back(const_cast<char *>(spec.program.c_str()));
    for (const auto &arg : spec.args) plan.argv.push_back(const_cast<char *>(arg.c_str()));
    plan.argv.push_back(nullptr);
    auto paths = program_paths(spec.program);
    for (const auto &path : paths) plan.paths.push_back(path.c_str());

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return R::fail(spec.program + ": " + os_error(errno));
    UniqueFd report_read(report[0]), report_write(report[1]);
    plan.report = report_write.get();
    pid_t pid = ::fork();
    if (pid < 0) return R::fail(spec.program + ": " + os_error(errno));
    if (pid == 0) become_child(plan);
    report_write.reset();
    for (auto &wiring : wirings) wiring.child.reset();

    int error = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == sizeof error) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return R::fail(spec.program + ": " + os_error(error));
    }
    return R(std::make_unique<PosixProcess>(pid, std::move(wirings[0].parent),
                                            std::move(wirings[1].parent),
                                            std::move(wirings[2].parent)));
}

}  // namespace dictella::posix
