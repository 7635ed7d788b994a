/*
 * Turns a check's decision into a notice, carrying version and address only when an update is
 * available.
 */
#include "updates/update-notice.hpp"

namespace updates {

UpdateNotice::Notice UpdateNotice::notice(const UpdateCheck::Decision& decision) {
    if (decision.kind == UpdateCheck::Decision::Kind::updateAvailable) return Notice::available(decision.version, decision.url);
    return Notice::none();
}

}  // namespace updates
