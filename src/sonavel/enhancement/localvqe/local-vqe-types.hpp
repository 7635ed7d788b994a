#pragma once
// The echo-removal model versions and the chunk one model call processes; each pair has
// its own model file.

#include <string_view>

namespace sonavel {

enum class LocalVqeVariant { v13, v12 };
enum class LocalVqeChunk { realtime16ms, batch256ms };

// "v1.3", "v1.2".
std::string_view rawValue(LocalVqeVariant variant);
// "16ms", "256ms".
std::string_view rawValue(LocalVqeChunk chunk);

}  // namespace sonavel
