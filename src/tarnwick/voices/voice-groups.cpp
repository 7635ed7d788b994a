/*
 * Groups unnamed voices by similarity and picks the stretch of audio to play for a speaker.
 * Grouping drops invalid voices, sorts the rest, assigns each to a cluster in one pass, then turns
 * every cluster into an UnknownVoice with a lead, totals and sorted members. A voice is never
 * moved once placed, so the order of the pass shapes the result. The clip picker is independent of
 * this and works on block start times alone.
 */
#include "tarnwick/voices/voice-groups.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "tarnwick/voices/voice-math.hpp"

namespace tarnwick {

std::vector<UnknownVoice> VoiceGroups::group(const std::vector<Voice>& input) {
    std::vector<Voice> voices;
    for (const Voice& voice : input) {
        if (VoiceMath::isValid(voice.embedding)) voices.push_back(voice);
    }
    // Ties fall to note and speaker, so voices with distinct refs form the same groups whatever
    // order they arrive in.
    std::stable_sort(voices.begin(), voices.end(), [](const Voice& a, const Voice& b) {
        if (a.seconds != b.seconds) return a.seconds > b.seconds;
        if (a.ref.note != b.ref.note) return a.ref.note < b.ref.note;
        return a.ref.speaker < b.ref.speaker;
    });

    // voices and units run in parallel, index for index. middle is the mean of units and is not
    // rescaled, which is harmless because cosine distance ignores length.
    struct Cluster {
        std::vector<Voice> voices;
        std::vector<std::vector<float>> units;
        std::vector<float> middle;
    };
    std::vector<Cluster> clusters;
    for (const Voice& voice : voices) {
        std::vector<float> u = VoiceMath::unit(voice.embedding);
        Cluster* nearest = nullptr;
        double nearestDistance = 0;
        for (Cluster& cluster : clusters) {
            // Speakers of one note stay apart however alike they sound, so a cluster has exactly
            // as many notes as members.
            const bool sameNote = std::any_of(cluster.voices.begin(), cluster.voices.end(),
                                              [&](const Voice& v) { return v.ref.note == voice.ref.note; });
            if (sameNote) continue;
            auto d = VoiceMath::cosineDistance(u, cluster.middle);
            if (!d || *d > 0.4) continue;
            // The strict comparison keeps the older cluster on a tie. The pointer stays valid
            // because clusters grows only after this loop, and only when nothing was near enough.
            if (!nearest || *d < nearestDistance) nearest = &cluster, nearestDistance = *d;
        }
        if (nearest) {
            nearest->voices.push_back(voice);
            nearest->units.push_back(u);
            nearest->middle = VoiceMath::mean(nearest->units).value_or(u);
        } else {
            clusters.push_back({{voice}, {u}, u});
        }
    }

    std::vector<UnknownVoice> groups;
    for (const Cluster& cluster : clusters) {
        UnknownVoice group;
        double best = std::numeric_limits<double>::infinity();
        const Voice* lead = nullptr;
        for (std::size_t i = 0; i < cluster.voices.size(); ++i) {
            const Voice& voice = cluster.voices[i];
            const double d = VoiceMath::cosineDistance(cluster.units[i], cluster.middle).value_or(2);
            bool leads = d < best - 1e-9;
            // Two members lie equally far from their own mean, so rounding alone would choose
            // between them. Distances within 1e-9 therefore count as equal, and the longer voice
            // leads, then the lower note id.
            if (!leads && lead && std::abs(d - best) <= 1e-9) {
                leads = voice.seconds > lead->seconds || (voice.seconds == lead->seconds && voice.ref.note < lead->ref.note);
            }
            if (leads) lead = &voice, best = d;
        }
        group.lead = lead ? lead->ref : cluster.voices.front().ref;
        std::set<std::string> notes;
        for (const Voice& voice : cluster.voices) {
            group.members.push_back(voice.ref);
            notes.insert(voice.ref.note);
            group.seconds += voice.seconds;
        }
        std::sort(group.members.begin(), group.members.end());
        group.notes.assign(notes.begin(), notes.end());
        groups.push_back(std::move(group));
    }
    std::stable_sort(groups.begin(), groups.end(), [](const UnknownVoice& a, const UnknownVoice& b) {
        if (a.notes.size() != b.notes.size()) return a.notes.size() > b.notes.size();
        if (a.seconds != b.seconds) return a.seconds > b.seconds;
        return a.id() < b.id();
    });
    return groups;
}

std::optional<VoiceClipPicker::Clip> VoiceClipPicker::pick(const std::map<std::int64_t, std::vector<double>>& blockStarts,
                                                           std::int64_t speaker) {
    auto own = blockStarts.find(speaker);
    if (own == blockStarts.end() || own->second.empty()) return std::nullopt;
    std::vector<double> mine = own->second;
    std::sort(mine.begin(), mine.end());
    std::vector<double> all;
    // The speaker's own blocks are included, so a clip also ends where the same speaker's next
    // block starts.
    for (const auto& [number, starts] : blockStarts) all.insert(all.end(), starts.begin(), starts.end());
    std::sort(all.begin(), all.end());
    std::optional<Clip> best;
    for (double start : mine) {
        // Looks for a strictly later start, so a block beginning at the same moment does not give
        // a gap of zero. With own starts 0 and 10 among 0, 3, 10 and 15, the gap of 3 is only
        // remembered and the clip is 5 seconds from 10.
        auto next = std::upper_bound(all.begin(), all.end(), start);
        if (next == all.end() || *next - start >= longest) return Clip{start, longest};
        const double gap = *next - start;
        if (gap >= enough) return Clip{start, gap};
        if (!best || gap > best->length) best = Clip{start, gap};
    }
    return best;
}

}  // namespace tarnwick
