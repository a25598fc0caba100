// The per-user folders of the XDG base-directory scheme, with the application identifier.
#pragma once

#include <functional>

#include "platform/platform.h"

namespace dictella::posix {

inline constexpr const char *kAppIdentifier = "org.dictella.desktop";

// Looks an environment variable up; empty when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string &name)>;

std::optional<std::string> process_env(const std::string &name);

class XdgFolders : public Folders {
  public:
    explicit XdgFolders(EnvLookup env = process_env);
    std::optional<std::filesystem::path> app_config_dir() override;
    std::optional<std::filesystem::path> app_data_dir() override;
    std::optional<std::filesystem::path> app_cache_dir() override;
    std::optional<std::filesystem::path> download_dir() override;
    std::optional<std::filesystem::path> resource_dir() override;
    std::optional<std::filesystem::path> executable_dir() override;
    std::filesystem::path temp_dir() override;

  private:
    std::optional<std::filesystem::path> home();
    std::optional<std::filesystem::path> base(const char *variable, const char *fallback);
    std::optional<std::filesystem::path> app_dir(const char *variable, const char *fallback);
    EnvLookup env_;
};

// The value of XDG_DOWNLOAD_DIR in the text of a user-dirs.dirs file, with "$HOME/" expanded;
// empty when the file does not name it or names it in a form the format does not allow.
std::optional<std::filesystem::path> parse_user_dirs_download(const std::string &text,
                                                              const std::filesystem::path &home);

}  // namespace dictella::posix
