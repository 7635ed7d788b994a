#include "quillbay/shell/build-settings.hpp"

namespace quillbay::shell {

const BuildSettings& buildSettings() {
    static const BuildSettings settings{QUILLBAY_BUNDLE_ID, QUILLBAY_BUNDLE_PATH, QUILLBAY_QB_BUILD_DATE};
    return settings;
}

}  // namespace quillbay::shell
