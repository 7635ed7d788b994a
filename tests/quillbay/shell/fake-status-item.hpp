#pragma once
// A tray item for tests of the shell: it remembers what it was given.

#include <functional>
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
    bool taken = false;  // a tray took the item: the live item found one when it was made
    std::function<void()>* aboutToShow = nullptr;  // the live item's hook, while it lives
    // Kept, the host's read of the item waits for the test; else it comes at once.
    bool holdsReads = false;
    double readSeconds = -1;  // the longest wait asked for
    std::function<void()> read;  // what the held read tells

    // Opens the menu as the tray would: the item hears it first.
    void open() const {
        if (aboutToShow && *aboutToShow) (*aboutToShow)();
    }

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
        tray_.aboutToShow = &onMenuAboutToShow;
    }
    ~FakeStatusItem() override {
        tray_.alive = false;
        tray_.aboutToShow = nullptr;
        tray_.menu.clear();
    }
    void setTemplateIcon(const platform::ui::Image& mask) override {
        EXPECT_FALSE(mask.isEmpty());
        ++tray_.iconsSet;
    }
    void setToolTip(const std::string& text) override { tray_.toolTip = text; }
    void setMenu(std::vector<platform::ui::StatusMenuEntry> entries) override { tray_.menu = std::move(entries); }
    bool inTray() const override { return tray_.taken; }
    void whenRead(double seconds, std::function<void()> read) override {
        tray_.readSeconds = seconds;
        if (tray_.holdsReads) tray_.read = std::move(read);
        else read();
    }

private:
    FakeTray& tray_;
};

}  // namespace quillbay::shell::fakes
