/*
 * Finds which catalogue apps have a desktop entry and publishes them as a map by app id. refresh()
 * hands copies of the catalogue, the last result and the effects to a detached thread; detect()
 * builds a new map there, and land() stores it back on the main queue. Two flags let one detection
 * run at a time and fold requests made meanwhile into a single further run.
 */
#include "quillbay/ai/model/installed-ai-apps.hpp"

#include <thread>

#include "platform/concurrency/main-queue.hpp"
#include "platform/concurrency/thread-priority.hpp"
#include "platform/folders/folders.hpp"

namespace quillbay {

InstalledAIApps::Effects InstalledAIApps::Effects::live() {
    Effects live;
    live.entries = [] { return platform::applicationEntries(platform::dataFolders()); };
    live.icon = InstalledAIApps::icon;
    return live;
}

// alive_ holds the address of this object and is owned by it alone; threads keep a weak pointer,
// which expires when the object is destroyed.
InstalledAIApps::InstalledAIApps(Effects effects)
    : effects_(std::move(effects)), alive_(std::make_shared<InstalledAIApps*>(this)) {}

InstalledAIApps::~InstalledAIApps() = default;

InstalledAIApps& InstalledAIApps::shared() {
    // Never deleted, so references to it stay valid while the process shuts down.
    static InstalledAIApps* apps = new InstalledAIApps(Effects::live());
    return *apps;
}

void InstalledAIApps::refresh(Priority priority) {
    // Three calls during one detection lead to one further run, not three. Their priorities are
    // not kept: land() starts that run as userInitiated.
    if (reading_) {
        readAgain_ = true;
        return;
    }
    reading_ = true;
    platform::MainQueue& queue = effects_.mainQueue ? *effects_.mainQueue : platform::MainQueue::shared();
    // The thread may outlive every static (it is never joined): it reads copies only.
    std::thread([priority, catalogue = tarnwick::AIApp::catalogue(), previous = apps_, effects = effects_,
                 alive = std::weak_ptr<InstalledAIApps*>(alive_), &queue] {
        if (priority == Priority::utility) platform::lowerCurrentThreadPriority();
        Apps found = detect(catalogue, previous, effects);
        queue.post([alive, found = std::move(found)]() mutable {
            // If the object was destroyed while the thread worked, the lock fails and the result
            // is dropped.
            if (auto apps = alive.lock()) (*apps)->land(std::move(found));
        });
    }).detach();
}

void InstalledAIApps::land(Apps apps) {
    // The apps are stored before checked_, so whoever reads checked() as true finds the result in
    // place.
    assign(apps_, std::move(apps));
    assign(checked_, true);
    // Must be cleared before the refresh below, which would otherwise only set readAgain_ again
    // and start nothing.
    reading_ = false;
    if (readAgain_) {
        readAgain_ = false;
        refresh(Priority::userInitiated);
    }
}

InstalledAIApps::Apps InstalledAIApps::detect(const std::vector<tarnwick::AIApp>& catalogue, const Apps& previous,
                                              const Effects& effects) {
    const std::vector<platform::DesktopEntry> entries = effects.entries();
    Apps apps;
    for (const tarnwick::AIApp& app : catalogue) {
        const auto entry = locate(app, entries);
        if (!entry) continue;
        auto kept = previous.find(app.id);
        // Icons compare by pointer, so drawing one again for an unchanged place would make an
        // equal result look different.
        if (kept != previous.end() && kept->second.url == entry->file) {
            apps.emplace(app.id, kept->second);
        } else {
            apps.emplace(app.id, InstalledAIApp{entry->file, effects.icon(*entry)});
        }
    }
    return apps;
}

std::optional<platform::DesktopEntry> InstalledAIApps::locate(const tarnwick::AIApp& app,
                                                              const std::vector<platform::DesktopEntry>& entries) {
    // Identifiers form the outer loop, so their order outranks that of the entries: with
    // identifiers a, b and entries b, a, the entry for a is returned.
    for (const std::string& identifier : app.bundleIdentifiers) {
        for (const auto& entry : entries) {
            if (entry.id == identifier || entry.startupWMClass == identifier) return entry;
        }
    }
    // Taken by value because the suffix is cut off in place: "Notes.app" has 9 characters and is
    // resized to 5, "Notes".
    for (std::string name : app.applicationNames) {
        if (name.ends_with(".app")) name.resize(name.size() - 4);
        // A name that was only ".app" is empty by now and would match an entry without a name.
        if (name.empty()) continue;
        for (const auto& entry : entries) {
            if (entry.name == name) return entry;
        }
    }
    return std::nullopt;
}

std::shared_ptr<const platform::ui::Image> InstalledAIApps::icon(const platform::DesktopEntry& entry) {
    const auto file = platform::iconFile(entry.icon, platform::dataFolders(), iconPixels);
    if (!file) return nullptr;
    try {
        return std::make_shared<const platform::ui::Image>(platform::ui::Image::load(*file, iconPixels, iconPixels));
    } catch (const std::exception&) {
        // An image that cannot be loaded costs the app its icon only; detect() still lists it.
        return nullptr;
    }
}

}  // namespace quillbay
