#pragma once
// The environment flag the render harness sets when it draws views offscreen: views
// read it to draw a complete, static form (a scrolling list lays out all its rows).

#include "platform/ui/environment.hpp"

namespace quillbay {

inline const platform::ui::EnvironmentKey<bool> offscreenRender{"offscreenRender", false};

}  // namespace quillbay
