#include "quillbay/program/build-settings.hpp"

namespace quillbay::program {

const BuildSettings& buildSettings() {
    static const BuildSettings settings{QUILLBAY_BUNDLE_ID, QUILLBAY_BUNDLE_PATH, QUILLBAY_QB_BUILD_DATE};
    return settings;
}

}  // namespace quillbay::program
