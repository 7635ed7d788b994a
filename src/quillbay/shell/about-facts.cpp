/*
 * Gathers this build's full version, its licence and the resolved store's root into AboutFacts.
 */
#include "quillbay/store/quill-store.hpp"
#include "quillbay/shell/menu-bar-model.hpp"
#include "version/build-version.hpp"

namespace quillbay::shell {

AboutFacts AboutFacts::ofThisBuild() { return {version::fullVersion(), QUILLBAY_LICENSE, QuillStore::resolve().root}; }

}  // namespace quillbay::shell
