#include "platform/ui/reduce-motion.hpp"

#include <cstdlib>
#include <cstring>
#include <gio/gio.h>

#include "platform/ui/hooks.hpp"

namespace platform::ui {

namespace {

std::optional<bool>& posedValue() {
    static std::optional<bool> posed;
    return posed;
}

// GNOME's switch, when its schema is installed; the settings object is made once and
// read at every call (the settings backend sees other processes' writes).
std::optional<bool> gnomeAnimations() {
    static GSettings* settings = [] () -> GSettings* {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (!source) return nullptr;
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
        if (!schema) return nullptr;
        GSettings* made = nullptr;
        if (g_settings_schema_has_key(schema, "enable-animations")) made = g_settings_new_full(schema, nullptr, nullptr);
        g_settings_schema_unref(schema);
        return made;
    }();
    if (!settings) return std::nullopt;
    return g_settings_get_boolean(settings, "enable-animations") != FALSE;
}

}  // namespace

bool reduceMotionFrom(std::optional<bool> desktopAnimations, const char* variable) {
    if (desktopAnimations) return !*desktopAnimations;
    if (!variable) return false;
    return std::strcmp(variable, "1") == 0 || std::strcmp(variable, "true") == 0 || std::strcmp(variable, "yes") == 0;
}

bool reduceMotion() {
    return detail::reduceMotionThroughHook([] {
        if (posedValue()) return *posedValue();
        return reduceMotionFrom(gnomeAnimations(), std::getenv("QUILLBAY_REDUCE_MOTION"));
    });
}

void poseReduceMotion(std::optional<bool> posed) { posedValue() = posed; }

}  // namespace platform::ui
