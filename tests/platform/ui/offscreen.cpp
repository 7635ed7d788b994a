// Every test of the view layer draws with Qt's offscreen platform, whatever display the
// machine has: set before the first host makes the application object.
#include <cstdlib>

namespace {
const bool offscreen = [] { return ::setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0; }();
}
