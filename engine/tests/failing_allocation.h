// Makes one chosen allocation fail, for trying every allocation of an operation in turn. The
// program that links failing_allocation.cpp has its own malloc, calloc, realloc and
// aligned_alloc in front of the C library's, so operator new and the C library's internal
// allocations (fopen's among them) count too. Not for sanitized builds, which bring their own.
#pragma once

namespace testing_model {

class failing_allocation {
  public:
    // The n-th allocation from now (0: the next) fails with ENOMEM; the others go through.
    explicit failing_allocation(long n);
    ~failing_allocation();
    failing_allocation(const failing_allocation &) = delete;
    failing_allocation &operator=(const failing_allocation &) = delete;

    // Whether the n-th allocation came while armed: when not, the operation made fewer.
    bool failed() const;
};

}  // namespace testing_model
