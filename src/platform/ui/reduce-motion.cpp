#include "platform/ui/reduce-motion.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gio/gio.h>

#include "platform/host/shared-libraries.hpp"
#include "platform/ui/hooks.hpp"

namespace platform::ui {

namespace {

std::optional<bool>& posedValue() {
    static std::optional<bool> posed;
    return posed;
}

// GIO is opened when the switch is first read (once a window animates, after the tray
// item): linked, it and the four libraries it brings were loaded and relocated at every start.
#define QUILLBAY_GIO_FUNCTIONS(X)                                                                               \
    X(g_settings_schema_source_get_default) X(g_settings_schema_source_lookup) X(g_settings_schema_has_key) \
    X(g_settings_schema_unref) X(g_settings_new_full) X(g_settings_get_boolean)

QUILLBAY_ENTRY_POINTS(Gio, gioLibrary, "libgio", QUILLBAY_GIO_FUNCTIONS, "libgio-2.0.so.0")

// None when GIO cannot be opened, asked once.
const Gio* openedGio() {
    static const Gio* gio = []() -> const Gio* {
        try {
            return &gioLibrary();
        } catch (const std::runtime_error&) {
            return nullptr;
        }
    }();
    return gio;
}

// GNOME's switch, when its schema is installed; the settings object is made once and
// read at every call (the settings backend sees other processes' writes).
std::optional<bool> gnomeAnimations() {
    const Gio* gio = openedGio();
    if (!gio) return std::nullopt;
    static GSettings* settings = [gio]() -> GSettings* {
        GSettingsSchemaSource* source = gio->g_settings_schema_source_get_default();
        if (!source) return nullptr;
        GSettingsSchema* schema = gio->g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
        if (!schema) return nullptr;
        GSettings* made = nullptr;
        if (gio->g_settings_schema_has_key(schema, "enable-animations")) made = gio->g_settings_new_full(schema, nullptr, nullptr);
        gio->g_settings_schema_unref(schema);
        return made;
    }();
    if (!settings) return std::nullopt;
    return gio->g_settings_get_boolean(settings, "enable-animations") != FALSE;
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
