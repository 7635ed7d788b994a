#include "updates/engine/update-engine.hpp"

namespace updates {

// The two values come from CMake for this file alone, so that setting them rebuilds nothing else.
UpdateBuildSettings UpdateBuildSettings::ofThisBuild() {
    UpdateBuildSettings settings;
    if (const std::string feed = QUILLBAY_UPDATE_FEED; !feed.empty()) settings.feedURL = feed;
    if (const std::string key = QUILLBAY_UPDATE_KEY; !key.empty()) settings.publicKey = key;
    return settings;
}

}  // namespace updates
