/*
 * Chooses the single update line to show and builds its text. resolve tests its inputs in order of
 * precedence and returns on the first match; text then reads only the fields that belong to the
 * chosen kind.
 */
#include "updates/panel-notice.hpp"

namespace updates {

PanelNotice PanelNotice::resolve(const UpdateInstallStep& install, const UpdateNotice::Notice& update,
                                 const std::optional<WhatsNew>& whatsNew) {
    // Finished steps such as failed count too, so the other lines stay hidden until the step is
    // idle again.
    if (install.kind != UpdateInstallStep::Kind::idle) return installing(install);
    if (whatsNew) return PanelNotice::whatsNew(whatsNew->version, whatsNew->notes);
    if (update.kind == UpdateNotice::Notice::Kind::available) return PanelNotice::update(update);
    return silent();
}

std::string PanelNotice::text() const {
    switch (kind) {
    case Kind::installing: return step.userFacingText();
    case Kind::whatsNew: {
        std::string line = "Updated to Quillbay " + version + ".";
        // The notes as recorded, not trimmed.
        if (notes && !notes->empty()) line += " " + *notes;
        return line;
    }
    case Kind::update:
        if (notice.kind == UpdateNotice::Notice::Kind::available) return "Quillbay " + notice.version + " is available.";
        return {};
    case Kind::silent: return {};
    }
    return {};
}

bool PanelNotice::carriesAConsequence() const { return kind == Kind::installing && step.isTerminal(); }

}  // namespace updates
