// The built-in pages, kept Brotli-compressed in the program and decompressed per request.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dictella {

struct Asset {
    std::string_view key;                 // "/splash.html", with the leading "/"
    std::span<const uint8_t> compressed;  // Brotli stream
};

class AssetTable {
  public:
    AssetTable() = default;
    explicit AssetTable(std::vector<Asset> assets);

    const Asset *find(std::string_view key) const;
    const std::vector<Asset> &assets() const { return assets_; }

    // Script hashes for a content security policy: none for every page, none per page.
    const std::vector<std::string> &global_script_hashes() const { return global_hashes_; }
    const std::map<std::string, std::vector<std::string>> &page_script_hashes() const {
        return page_hashes_;
    }

  private:
    std::vector<Asset> assets_;  // sorted by key
    std::vector<std::string> global_hashes_;
    std::map<std::string, std::vector<std::string>> page_hashes_;
};

// The compiled-in table: "/index.html" and "/splash.html".
AssetTable builtin_assets();

}  // namespace dictella
