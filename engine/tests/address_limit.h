// Makes allocations fail on purpose: a limit on the process's address space a little above
// what it uses now, lifted again when the object goes. The sanitizers reserve far more
// address space than such a limit leaves, so tests that need one skip under them.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GA_SANITIZED 1
#endif
#endif

namespace testing_model {

// Blocks from 256 KiB up always come from the system and go back to it when freed. The
// allocator would otherwise raise that size as large blocks are freed and keep their memory,
// and a later growth would be met from it without the limit ever biting.
inline const bool fixed_mmap_threshold = mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1;

class address_space_limit {
  public:
    explicit address_space_limit(size_t headroom) {
        ok_ = getrlimit(RLIMIT_AS, &original_) == 0;
        rlimit tight = original_;
        tight.rlim_cur = in_use() + headroom;
        ok_ = ok_ && setrlimit(RLIMIT_AS, &tight) == 0;
    }
    ~address_space_limit() { lift(); }
    address_space_limit(const address_space_limit &) = delete;
    address_space_limit &operator=(const address_space_limit &) = delete;

    bool ok() const { return ok_; }
    void lift() {
        if (ok_) setrlimit(RLIMIT_AS, &original_);
        ok_ = false;
    }

  private:
    static size_t in_use() {
        unsigned long pages = 0;
        if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        return size_t(pages) * size_t(sysconf(_SC_PAGESIZE));
    }

    rlimit original_{};
    bool ok_ = false;
};

}  // namespace testing_model
