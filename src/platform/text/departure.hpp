#pragma once
// A text this build words otherwise than the other platform does, because the other wording
// would not be true here: it names a place, app, key or permission this desktop does not
// have, or states a fact about another kind of computer. Each area's texts file lists its
// departures in one table, so that every one is found in one place.

#include <string_view>

namespace platform {

struct Departure {
    std::string_view base;     // the other platform's wording
    std::string_view onLinux;  // what this build shows in its place
};

}  // namespace platform
