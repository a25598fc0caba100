// A private folder under $TMPDIR for one test or fixture, removed with all it holds when the
// object goes. mkdtemp names it, so parallel runs and other users never share one.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace dictella::testing {

class ScratchDir {
  public:
    explicit ScratchDir(std::string_view prefix = "dictella") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;  // a folder a child process still writes to is left behind
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path &name) const {
        return path_ / name;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace dictella::testing
