/*
 * Wraps the page bytes compiled into the program in a table that is sorted once on construction
 * and searched by path.
 */
#include "manifest/assets.h"

#include <algorithm>
#include <cstddef>

namespace dictella::generated {
extern const uint8_t index_html_br[];
extern const size_t index_html_br_size;
extern const uint8_t splash_html_br[];
extern const size_t splash_html_br_size;
}  // namespace dictella::generated

namespace dictella {

AssetTable::AssetTable(std::vector<Asset> assets) : assets_(std::move(assets)) {
    std::sort(assets_.begin(), assets_.end(),
              [](const Asset &a, const Asset &b) { return a.key < b.key; });
}

// The binary search relies on the constructor's sorting. The key must match exactly, leading "/"
// included; an unknown one gives null. The result points into the table and must not outlive it.
const Asset *AssetTable::find(std::string_view key) const {
    auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                               [](const Asset &a, std::string_view k) { return a.key < k; });
    return it != assets_.end() && it->key == key ? &*it : nullptr;
}

AssetTable builtin_assets() {
    using namespace generated;
    return AssetTable({
        {"/index.html", {index_html_br, index_html_br_size}},
        {"/splash.html", {splash_html_br, splash_html_br_size}},
    });
}

}  // namespace dictella
