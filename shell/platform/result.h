// Errors are values in the shell: an operation gives a value or an error text, and no
// exception crosses the platform boundary or a thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

namespace dictella {

class [[nodiscard]] Status {
  public:
    static Status ok() { return Status(); }
    static Status fail(std::string error) { return Status(std::move(error)); }

    bool is_ok() const { return !failed_; }
    explicit operator bool() const { return is_ok(); }
    const std::string &error() const { return error_; }

  private:
    Status() = default;
    explicit Status(std::string error) : failed_(true), error_(std::move(error)) {}
    bool failed_ = false;
    std::string error_;
};

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    static Result fail(std::string error) { return Result(std::move(error), 0); }
    // Passes a failure on. An ok Status carries no value to stand for, so a Result made from
    // one would report a failure with an empty text: that is a fault of the caller and ends
    // the process in every build, not only in those with assertions.
    Result(const Status &failed) : v_(std::in_place_index<1>, failed.error()) {
        if (failed.is_ok()) {
            std::fputs("Result made from an ok Status\n", stderr);
            std::abort();
        }
    }

    bool is_ok() const { return v_.index() == 0; }
    explicit operator bool() const { return is_ok(); }
    T &value() { return std::get<0>(v_); }
    const T &value() const { return std::get<0>(v_); }
    T &operator*() { return value(); }
    T *operator->() { return &value(); }
    const std::string &error() const { return std::get<1>(v_); }
    Status status() const { return is_ok() ? Status::ok() : Status::fail(error()); }

  private:
    Result(std::string error, int) : v_(std::in_place_index<1>, std::move(error)) {}
    std::variant<T, std::string> v_;
};

}  // namespace dictella
