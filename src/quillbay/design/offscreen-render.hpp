#pragma once
// The environment flags the render harness sets when it draws views offscreen: views
// read the first to draw a complete, static form (a scrolling list lays out all its rows);
// the second asks for a picture as tall as all it holds, so a row stack is a plain column,
// neither clipped nor faded.

#include "platform/ui/environment.hpp"

namespace quillbay {

inline const platform::ui::EnvironmentKey<bool> offscreenRender{"offscreenRender", false};
inline const platform::ui::EnvironmentKey<bool> wholeLengthRender{"wholeLengthRender", false};

}  // namespace quillbay
