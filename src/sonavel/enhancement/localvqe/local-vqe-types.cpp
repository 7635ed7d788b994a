/*
 * Gives each model version and chunk the fixed text that the configuration parsers compare
 * against.
 */
#include "sonavel/enhancement/localvqe/local-vqe-types.hpp"

namespace sonavel {

std::string_view rawValue(LocalVqeVariant variant) { return variant == LocalVqeVariant::v13 ? "v1.3" : "v1.2"; }

std::string_view rawValue(LocalVqeChunk chunk) { return chunk == LocalVqeChunk::realtime16ms ? "16ms" : "256ms"; }

}  // namespace sonavel
