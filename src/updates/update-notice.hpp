#pragma once
// Whether a newer version is on offer.

#include <string>

#include "updates/update-check.hpp"

namespace updates {

struct UpdateNotice {
    struct Notice {
        enum class Kind { available, none };
        Kind kind = Kind::none;
        std::string version = {};  // available: as published
        std::string url = {};      // available: the download address

        static Notice available(std::string version, std::string url) {
            return {.kind = Kind::available, .version = std::move(version), .url = std::move(url)};
        }
        static Notice none() { return {}; }
        bool operator==(const Notice&) const = default;
    };

    static Notice notice(const UpdateCheck::Decision& decision);
};

}  // namespace updates
