/*
 * Draws the secondary pictures of the render run and files every outcome in one shared
 * RenderRecord, whose output folder has to be set beforehand. A pass takes its shots from a
 * fixture list, hands each to a drawing function together with a target path, and passes the
 * returned Drawn to note(), which turns it into either a manifest entry or a failure line. Windows
 * that exist in two colour schemes go through bothSchemes(), which also compares the two encoded
 * pictures. The tray pass builds a live menu-bar item for each state and picks its drawing by
 * whether the desktop has a tray.
 */
#include "quillbay/harness/render-passes.hpp"

#include <variant>

#include <fmt/format.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/status-item.hpp"
#include "quillbay/harness/glow-row-shots.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/harness/render-surfaces.hpp"
#include "quillbay/harness/updates-shots.hpp"
#include "quillbay/shell/menu-bar-item.hpp"

namespace quillbay::harness {

namespace ui = platform::ui;
namespace fs = std::filesystem;
using platform::JsonValue;

namespace {

// The order matters: bothSchemes() hands index 0 to schemeComparison() as the dark drawing and
// index 1 as the light one.
constexpr ui::ColorScheme schemes[] = {ui::ColorScheme::dark, ui::ColorScheme::light};
// The length of this array also enters the state count in trayPass(), so another tint raises that
// count as well as the number of pictures.
constexpr MenuBarIconTint tints[] = {MenuBarIconTint::light, MenuBarIconTint::dark};

// Kept in the unnamed namespace because render-run.cpp defines a function of the same name and
// signature in the same outer namespace; with external linkage the two would clash.
JsonValue pointsObject(ui::Size size) {
    return JsonValue::object({{"w", JsonValue::number(size.width)}, {"h", JsonValue::number(size.height)}});
}

// Returns the bare object, not a JsonValue, so that a caller can still append fields such as
// "scale" or "image_points" before note() wraps it. It may be built from a failed drawing too,
// since note() then drops it.
JsonValue::Object entry(const std::string& shot, const std::string& backdrop, const fs::path& path, ui::Size points) {
    return {{"shot", JsonValue::string(shot)},
            {"backdrop", JsonValue::string(backdrop)},
            {"path", JsonValue::string(path.string())},
            {"points", pointsObject(points)}};
}

// The entry of a drawing, or its failure under the label.
void note(RenderRecord& record, const Drawn& drawn, const std::string& label, JsonValue::Object fields) {
    // A failed drawing leaves only its message. Its fields are discarded, so the record's written
    // list holds successful pictures alone and the image count in the summary follows from that.
    if (!drawn.ok()) {
        record.failures.push_back(fmt::format("{}: {}", label, drawn.failure->message));
        return;
    }
    // Texts are filed under the "shot" field, not under the label, so both schemes of a state
    // share one list, in which addTexts() keeps each text once. This has to come before the fields
    // are moved away below.
    if (!drawn.texts.empty())
        for (const auto& [key, value] : fields)
            if (key == "shot") record.addTexts(value.asString(), drawn.texts);
    record.written.push_back(JsonValue::object(std::move(fields)));
}

// A state drawn in the dark and then the light scheme into <folder>/<scheme>/, then the
// two compared.
template <class DrawIn>
void bothSchemes(RenderRecord& record, const std::string& folder, const std::string& name, std::string_view window,
                 std::string_view palette, const DrawIn& drawIn) {
    // Both results are held until the loop ends because the comparison needs the encoded bytes of
    // the two pictures together.
    Drawn drawn[2];
    for (int i = 0; i < 2; ++i) {
        const std::string scheme(schemeName(schemes[i]));
        const fs::path place = record.output / folder / scheme;
        if (auto failure = makeFolder(place)) {
            record.failures.push_back(*failure);
            // Marking the slot as failed makes schemeComparison() skip the pair, so a missing
            // folder is reported once and not also as a difference between schemes.
            drawn[i] = {{}, Failure{*failure}, {}, {}};
            continue;
        }
        const fs::path file = place / (name + ".png");
        drawn[i] = drawIn(schemes[i], file);
        // The label names the scheme after the state, while the entry keeps the plain state name
        // and carries the scheme in its backdrop: folder "updates" and a scheme named "dark" give
        // the backdrop "updates-dark".
        note(record, drawn[i], fmt::format("{}/{}", name, scheme),
             entry(name, fmt::format("{}-{}", folder, scheme), file, drawn[i].points));
    }
    // A difference adds a failure but removes nothing: both pictures stay in the written list,
    // ready to be looked at side by side.
    if (auto differs = schemeComparison(name, drawn[0], drawn[1], window, palette)) record.failures.push_back(*differs);
}

Session::Phase phaseShowing(LogoMark::State state) {
    switch (state) {
        case LogoMark::State::idle: return Session::Phase::idle();
        case LogoMark::State::recording: return Session::Phase::recording();
        case LogoMark::State::saving: return Session::Phase::saving();
    }
    // Reached only for a value outside the listed enumerators. Without it such a value would run
    // off the end of a function that has to return something.
    return Session::Phase::idle();
}

}  // namespace

std::optional<std::string> schemeComparison(const std::string& name, const Drawn& dark, const Drawn& light,
                                            std::string_view window, std::string_view palette) {
    // A failed drawing was already recorded by its caller, so it is not compared. Two good
    // drawings pass only if their PNG bytes are identical; one differing pixel is enough to
    // report.
    if (!dark.ok() || !light.ok() || dark.png == light.png) return std::nullopt;
    return fmt::format("{}: drew differently in light and dark — something in the {} is using a system colour instead of {}",
                       name, window, palette);
}

void settingsSheetPass(RenderRecord& record) {
    const fs::path place = record.output / "sheet";
    bool made = false;
    for (const Shot& shot : shots()) {
        if (shot.mode != Presentation::Mode::settings) continue;
        // The folder is made at the first settings shot, so a list without one leaves no empty
        // folder. If it cannot be made, the pass ends with a single failure in place of one for
        // each shot.
        if (!made) {
            if (auto failure = makeFolder(place)) {
                record.failures.push_back(*failure);
                return;
            }
            made = true;
        }
        const fs::path file = place / (shot.name + ".png");
        const Drawn drawn = drawSettingsSheet(shot, file);
        // The "/sheet" suffix tells this failure apart from the panel pass's failures for the same
        // shot, which end in the name of a backdrop.
        note(record, drawn, shot.name + "/sheet", entry(shot.name, "sheet", file, drawn.points));
    }
}

void onboardingPass(RenderRecord& record) {
    const std::vector<OnboardingShot> list = onboardingShots();
    record.states += static_cast<std::int64_t>(list.size());
    for (const OnboardingShot& shot : list) {
        const fs::path file = record.output / (shot.name + ".png");
        // These pictures go straight into the output folder. Asking for it again on each round is
        // harmless, as an existing folder is no error; when it cannot be made, each shot records
        // its own failure.
        if (auto failure = makeFolder(record.output)) {
            record.failures.push_back(*failure);
            continue;
        }
        const Drawn drawn = drawOnboarding(shot, file);
        note(record, drawn, shot.name, entry(shot.name, "onboarding", file, drawn.points));
    }
}

void glowRowPass(RenderRecord& record) {
    record.states += static_cast<std::int64_t>(std::size(GlowRowShot::shots));
    for (const GlowRowShot& shot : GlowRowShot::shots) {
        const fs::path file = record.output / (shot.name + ".png");
        if (auto failure = makeFolder(record.output)) {
            record.failures.push_back(*failure);
            continue;
        }
        // The row drawing answers with either a failure or a size, which is repacked as a Drawn so
        // that note() can handle it like the others. No texts are filled in, so these shots add
        // none to the record.
        const auto result = drawGlowRow(shot, file);
        Drawn drawn;
        if (const auto* failure = std::get_if<GlowRowFailure>(&result)) drawn.failure = Failure{failure->message};
        else drawn.points = std::get<ui::Size>(result);
        note(record, drawn, shot.name, entry(shot.name, "settings-row", file, drawn.points));
    }
}

void updatesPass(RenderRecord& record) {
    const std::vector<UpdatesShot> list = updatesShots();
    // A state counts once although it is drawn in two schemes: five shots add 5 states and up to
    // 10 pictures.
    record.states += static_cast<std::int64_t>(list.size());
    for (const UpdatesShot& shot : list)
        bothSchemes(record, "updates", shot.name, "Updates window", "UpdatesInk",
                    [&shot](ui::ColorScheme scheme, const fs::path& file) { return drawUpdates(shot, scheme, file); });
}

void useWithAIPass(RenderRecord& record) {
    const std::vector<UseWithAIShot> list = useWithAIShots();
    record.states += static_cast<std::int64_t>(list.size());
    // The lambda may hold the shot by reference because bothSchemes() calls it before returning
    // and does not keep it.
    for (const UseWithAIShot& shot : list)
        bothSchemes(record, "use-with-ai", shot.name, "Use with AI window", "UseWithAIInk",
                    [&shot](ui::ColorScheme scheme, const fs::path& file) { return drawUseWithAI(shot, scheme, file); });
}

void menuBarIconPass(RenderRecord& record) {
    const fs::path folder = record.output / "menubar";
    // A failed folder is recorded but does not end the pass; each drawing below still runs and
    // reports its own outcome.
    if (auto failure = makeFolder(folder)) record.failures.push_back(*failure);
    // Counts shots, not pictures. Each shot is drawn in two tints at two scales, so three shots
    // add 3 states and up to 12 pictures.
    record.states += static_cast<std::int64_t>(menuBarIconShots().size());
    for (const MenuBarIconShot& shot : menuBarIconShots())
        for (MenuBarIconTint tint : tints)
            for (int scale : {1, 2}) {
                // Tint and scale are both part of the stem because all four pictures of a shot
                // share one folder and would otherwise overwrite each other.
                const std::string stem = fmt::format("{}-{}@{}x", shot.name, tintName(tint), scale);
                const fs::path file = folder / (stem + ".png");
                const Drawn drawn = drawMenuBarIcon(shot.state, tint, scale, file);
                note(record, drawn, stem, entry(stem, "menubar", file, drawn.points));
            }
}

void trayPass(RenderRecord& record) {
    const fs::path folder = record.output / "menubar" / "real-button";
    if (auto failure = makeFolder(folder)) record.failures.push_back(*failure);
    // Unlike menuBarIconPass(), this counts each tint as a state: three shots add 6. The menu
    // pictures drawn without a tray are not counted.
    record.states += static_cast<std::int64_t>(menuBarIconShots().size() * std::size(tints));
    // Asked once, so that the flag in the record and the branch taken for every state below agree.
    const bool trayShown = ui::StatusItem::isAvailable();
    record.systemTray = trayShown;

    for (const MenuBarIconShot& shot : menuBarIconShots()) {
        // The shell's own item over a session in the state, its switches in a volatile
        // domain, every entry doing nothing.
        SessionPose pose;
        pose.phase = phaseShowing(shot.state);
        const std::shared_ptr<Session> session = posedSession(pose);
        // A borrowed pointer. The factory below sets it and gives the ownership away with its
        // return value, so it may be used only while the tray object of this loop round lives.
        ui::StatusItem* item = nullptr;
        shell::MenuBarItemEffects effects;
        effects.defaults = platform::UserDefaults::volatileDomain();
        effects.main = MainThread::of(platform::MainQueue::shared());
        effects.makeStatusItem = [&item] {
            std::unique_ptr<ui::StatusItem> made = ui::StatusItem::make();
            item = made.get();
            return made;
        };
        shell::MenuBarItem::Actions actions{[] {}, [] {}, [] {}, [] {}};
        const shell::MenuBarItem tray(session, actions, effects);
        // Still null if the factory was not called or itself got no item. Everything below
        // dereferences the pointer, so this state ends here and the next one goes on.
        if (!item) {
            record.failures.push_back(fmt::format("{}-real-button: the status item was created with no button", shot.name));
            continue;
        }

        // The menu does not depend on the tint, so it is drawn once per state, ahead of the tint
        // loop.
        if (!trayShown) {
            const std::string menuStem = shot.name + "-menu";
            const fs::path menuFile = folder / (menuStem + ".png");
            const Drawn menu = drawTrayMenu(*item, menuFile);
            note(record, menu, menuStem, entry(menuStem, "menubar-real-button", menuFile, menu.points));
        }
        for (MenuBarIconTint tint : tints) {
            const std::string stem = fmt::format("{}-{}-button", shot.name, tintName(tint));
            const fs::path file = folder / (stem + ".png");
            // The measurement can come back empty even with a tray. Both cases then fall to the
            // plain icon at scale 2.
            const std::optional<RealButtonMeasurement> measured = trayShown ? measureRealButton(*item, shot.state) : std::nullopt;
            // Without a slot to measure, the icon as the item carries it.
            const Drawn drawn = measured ? drawRealButton(*measured, shot.state, tint, file) : drawMenuBarIcon(shot.state, tint, 2, file);
            JsonValue::Object fields = entry(stem, "menubar-real-button", file, drawn.points);
            fields.emplace_back("image_points", pointsObject(measured ? measured->image : drawn.points));
            note(record, drawn, stem, std::move(fields));
            // Problems found while measuring are added beside the entry: the picture counts as
            // written, yet the run as a whole still fails.
            if (drawn.ok() && measured)
                for (const std::string& problem : measured->problems) record.failures.push_back(fmt::format("{}: {}", stem, problem));
        }
    }
}

void logoTilePass(RenderRecord& record) {
    const fs::path folder = record.output / "logo";
    if (auto failure = makeFolder(folder)) record.failures.push_back(*failure);
    const std::vector<LogoTileShot> list = logoTileShots();
    record.states += static_cast<std::int64_t>(list.size());
    for (const LogoTileShot& shot : list) {
        const fs::path file = folder / (shot.name + ".png");
        const Drawn drawn = drawLogoTile(shot, file);
        JsonValue::Object fields = entry(shot.name, "logo", file, drawn.points);
        // Added after the common fields because a tile's scale varies by shot and neither its path
        // nor its backdrop is built from it.
        fields.emplace_back("scale", JsonValue::number(shot.scale));
        note(record, drawn, shot.name, std::move(fields));
    }
}

void logoComparisonPass(RenderRecord& record) {
    // Counted before the folder is made, so the state is included even when the pass stops early.
    record.states += 1;
    const fs::path file = record.output / "logo" / "compare-72@2x.png";
    // Makes the folder itself and so does not depend on logoTilePass() having run first.
    if (auto failure = makeFolder(file.parent_path())) {
        record.failures.push_back(*failure);
        return;
    }
    // The path named only when its artwork was read and drawn.
    const std::optional<LogoReference> reference = loadLogoReference(72, 2);
    // The size 72 and the scale 2 are repeated in the file name, the loader call, the shot name
    // and the "scale" field. They have to be changed together.
    const Drawn drawn = drawLogoComparison(72, 2, reference, file);
    JsonValue::Object fields = entry("compare-72@2x", "logo", file, drawn.points);
    fields.emplace_back("scale", JsonValue::integer(2));
    // Without a reference the field is still present but null, so a reader can tell that the
    // comparison was drawn without it.
    fields.emplace_back("reference", reference ? JsonValue::string(reference->path.string()) : JsonValue());
    note(record, drawn, "compare-72@2x", std::move(fields));
}

void identityPass(RenderRecord& record) {
    record.states += static_cast<std::int64_t>(identityShots().size());
    for (const IdentityShot& shot : identityShots())
        bothSchemes(record, "identity", shot.name, "identity header", "AppIdentityInk",
                    [&shot](ui::ColorScheme scheme, const fs::path& file) { return drawIdentity(shot, scheme, file); });
}

void secondaryPasses(RenderRecord& record) {
    // The order of these calls is also the order of entries and failures in the summary, because
    // each pass appends to the same lists.
    settingsSheetPass(record);
    onboardingPass(record);
    glowRowPass(record);
    updatesPass(record);
    useWithAIPass(record);
    menuBarIconPass(record);
    trayPass(record);
    logoTilePass(record);
    logoComparisonPass(record);
    identityPass(record);
}

}  // namespace quillbay::harness
