#pragma once
// The posed states of the Updates window: what the render run draws in both colour schemes
// and the Updates walk opens one by one. Each poses the window's facts directly, so no
// updater, feed or network is involved.

#include <string>
#include <vector>

#include "quillbay/updates/view/updates-view.hpp"

namespace quillbay::harness {

struct UpdatesShot {
    std::string name;  // the stem of its picture
    UpdatesView::Facts facts;
    bool reduceMotion = false;
};

// The seventeen states in their order; a new list on every call.
std::vector<UpdatesShot> updatesShots();

}  // namespace quillbay::harness
