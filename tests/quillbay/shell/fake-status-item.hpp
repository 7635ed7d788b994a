#pragma once
// A tray item for tests of the shell: it remembers what it was given.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/status-item.hpp"

namespace quillbay::shell::fakes {

struct FakeTray {
    int made = 0;
    int iconsSet = 0;
    std::string toolTip;
    std::vector<platform::ui::StatusMenuEntry> menu;
    bool alive = false;

    const platform::ui::StatusMenuEntry& entry(const std::string& id) const {
        for (const auto& entry : menu)
            if (entry.id == id) return entry;
        throw std::runtime_error("no entry " + id);
    }
    // Runs the entry's action as the tray would when it is chosen.
    void choose(const std::string& id) const {
        auto action = entry(id).action;
        action();
    }
};

class FakeStatusItem final : public platform::ui::StatusItem {
public:
    explicit FakeStatusItem(FakeTray& tray) : tray_(tray) {
        ++tray_.made;
        tray_.alive = true;
    }
    ~FakeStatusItem() override {
        tray_.alive = false;
        tray_.menu.clear();
    }
    void setTemplateIcon(const platform::ui::Image& mask) override {
        EXPECT_FALSE(mask.isEmpty());
        ++tray_.iconsSet;
    }
    void setToolTip(const std::string& text) override { tray_.toolTip = text; }
    void setMenu(std::vector<platform::ui::StatusMenuEntry> entries) override { tray_.menu = std::move(entries); }

private:
    FakeTray& tray_;
};

}  // namespace quillbay::shell::fakes
