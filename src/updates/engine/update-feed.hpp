#pragma once
// The update feed: a JSON object {"items": [...]}, each item an offered update with the
// archive's length, its Ed25519 signature and its publication time; and which item is offered.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/update-check.hpp"

namespace updates {

struct UpdateItem {
    UpdateCheck::Feed feed = {};  // version, minimum system version, archive address, notes, build date
    std::uint64_t length = 0;     // bytes of the archive
    std::string signature = {};   // the raw 64-byte Ed25519 signature over the archive
    std::optional<std::chrono::system_clock::time_point> published = {};

    bool operator==(const UpdateItem&) const = default;
};

// The items of a feed's text: each one the keys of UpdateCheck::Feed plus "length" (a whole
// number of bytes), "signature" (base64) and optionally "published" (RFC 3339). Throws
// UpdateEngineError feedUnreadable naming what is wrong.
std::vector<UpdateItem> parseUpdateFeed(std::string_view text);

// The newest item newer than currentVersion whose minimum system version systemVersion
// meets; items whose version cannot be read are passed over.
std::optional<UpdateItem> offeredUpdate(const std::vector<UpdateItem>& items, std::string_view currentVersion,
                                        const std::vector<std::int64_t>& systemVersion);

}  // namespace updates
