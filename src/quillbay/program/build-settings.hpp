#pragma once
// What the build was configured with: the application's identifier, where it is installed
// and the day it was made (empty in development builds).

#include <string_view>

namespace quillbay::program {

struct BuildSettings {
    std::string_view bundleID;
    std::string_view bundlePath;
    std::string_view buildDate;
};

const BuildSettings& buildSettings();

}  // namespace quillbay::program
