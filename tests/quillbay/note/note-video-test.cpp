/*
 * Checks how a movie file becomes a preview: its duration, shown size, poster image and the
 * caption built from them. Small movies are made with ffmpeg, and a separate ffprobe reading
 * supplies the expected facts. Each movie turns from red to blue at a known time, so the poster's
 * colour tells when it was taken. Further tests cover files without a usable picture, the cache in
 * front of the generator, and the wording of summaries and captions.
 */
#include "quillbay/note/model/note-video.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/ui/color.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;

// A movie that is red until the switch and blue after it, 64 by 36 at 10 frames a second.
void makeMovie(const fs::path& file, double seconds, double redUntil, const std::vector<std::string>& extra = {}) {
    std::ostringstream graph;
    // The two colour sources are joined end to end, so their lengths must add up to the whole: for
    // 5 s with a switch at 0.3, red lasts 0.3 s and blue 4.7 s.
    graph << "color=c=red:s=64x36:r=10:d=" << redUntil << "[a];color=c=blue:s=64x36:r=10:d=" << (seconds - redUntil)
          << "[b];[a][b]concat=n=2:v=1:a=0";
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", graph.str(), "-c:v", "mpeg4", "-q:v", "2"};
    // ffmpeg applies options to the file named after them, so the extra ones have to go in before
    // the output path.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file.string());
    testsupport::runTool(argv);
}

// ffprobe's reading of a movie: duration and the shown width and height.
struct Probe {
    double duration = 0;
    double width = 0, height = 0;
};

Probe probe(const fs::path& file) {
    // Stored width and height ignore rotation, so a quarter turn swaps them and 64 by 36 is shown
    // as 36 by 64. Rotation in the side data replaces the value of the older tag when both are
    // present.
    const std::string script =
        "import json, subprocess, sys\n"
        "out = subprocess.run(['ffprobe', '-v', 'error', '-print_format', 'json', '-show_format', '-show_streams', sys.argv[1]],\n"
        "                     capture_output=True, text=True, check=True).stdout\n"
        "data = json.loads(out)\n"
        "video = [s for s in data['streams'] if s['codec_type'] == 'video']\n"
        "w = h = 0\n"
        "if video:\n"
        "    s = video[0]\n"
        "    w, h = s['width'], s['height']\n"
        "    rotation = int(s.get('tags', {}).get('rotate', 0))\n"
        "    for side in s.get('side_data_list', []):\n"
        "        rotation = int(side.get('rotation', rotation))\n"
        "    if rotation % 180:\n"
        "        w, h = h, w\n"
        "print(float(data['format']['duration']), w, h)\n";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", script, file.string()});
    EXPECT_EQ(result.status, 0) << result.error;
    Probe found;
    // The order matches the script's print line. If the script fails and prints nothing, the
    // fields stay zero and the comparisons that follow fail too.
    std::istringstream(result.output) >> found.duration >> found.width >> found.height;
    return found;
}

// Bounds are used in place of an exact colour because the MPEG-4 encoding is lossy.
bool blueish(const platform::ui::Color& c) { return c.blue > 0.6 && c.red < 0.3; }


TEST(NoteVideoPosters, FactsAgreeWithFfprobeAndThePosterIsTakenEarly) {
    testsupport::TemporaryFolder folder;
    struct Case {
        std::string name;
        double seconds, redUntil;
        std::vector<std::string> extra;
        bool blueAtPoster;
    };
    // A tenth of 5 s is 0.5 s (past the switch at 0.3); 120 s caps at 1 s (past 0.8 s).
    for (const Case& c : {Case{"five.mov", 5, 0.3, {}, true}, Case{"long.mov", 120, 0.8, {}, true},
                          Case{"turned.mov", 5, 0.3, {"-metadata:s:v:0", "rotate=90"}, true}}) {
        const fs::path movie = folder / c.name;
        makeMovie(movie, c.seconds, c.redUntil, c.extra);
        const Probe expected = probe(movie);
        const auto state = NoteVideoPosters::generate(movie, static_cast<std::int64_t>(fs::file_size(movie)));
        ASSERT_EQ(state.kind, NoteVideoState::Kind::ready) << c.name;
        ASSERT_TRUE(state.facts.duration);
        EXPECT_NEAR(*state.facts.duration, expected.duration, 0.05) << c.name;
        ASSERT_TRUE(state.facts.pixelSize);
        EXPECT_EQ(state.facts.pixelSize->first, expected.width) << c.name;
        EXPECT_EQ(state.facts.pixelSize->second, expected.height) << c.name;
        const auto& poster = *state.facts.poster;
        EXPECT_EQ(poster.width(), static_cast<int>(expected.width)) << c.name;
        EXPECT_EQ(poster.height(), static_cast<int>(expected.height)) << c.name;
        // The centre pixel is compared, well away from the edges, and a poster taken before the
        // switch would be red there.
        EXPECT_TRUE(blueish(poster.pixel(poster.width() / 2, poster.height() / 2))) << c.name;
    }
    // Without a known duration there is no tenth to take, so the first frame is used.
    EXPECT_DOUBLE_EQ(NoteVideoPosters::posterTime(std::nullopt), 0);
}

TEST(NoteVideoPosters, AudioAloneAndATruncatedFileHaveNoPreview) {
    testsupport::TemporaryFolder folder;
    const fs::path sound = folder / "sound.m4a";
    testsupport::runTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac", sound.string()});
    // The size comes from the caller, and the caption shows this 1000 as 1 KB, whatever the sound
    // file really measures.
    const auto audio = NoteVideoPosters::generate(sound, 1000);
    EXPECT_EQ(audio.kind, NoteVideoState::Kind::unreadable);
    EXPECT_FALSE(audio.facts.pixelSize);
    // Having no picture does not discard the other facts: the duration is still read and appears
    // in the caption.
    ASSERT_TRUE(audio.facts.duration);
    EXPECT_NEAR(*audio.facts.duration, probe(sound).duration, 0.05);
    EXPECT_EQ(audio.caption(), "0:02 \u00b7 1 KB \u00b7 no preview");

    const fs::path whole = folder / "whole.mov";
    makeMovie(whole, 5, 0.3);
    const std::string bytes = testsupport::readFile(whole);
    const fs::path cut = folder / "cut.mov";
    // By default ffmpeg writes the index of a MOV file at its end, so the first half holds picture
    // data but nothing to locate it with.
    testsupport::writeFile(cut, bytes.substr(0, bytes.size() / 2));
    const auto truncated = NoteVideoPosters::generate(cut, static_cast<std::int64_t>(bytes.size() / 2));
    EXPECT_EQ(truncated.kind, NoteVideoState::Kind::unreadable);
    EXPECT_FALSE(truncated.facts.poster);
}

TEST(NoteVideoPosters, TheCacheKeepsTwentyFourByFileAndNeverAMissingOne) {
    testsupport::TemporaryFolder folder;
    const fs::path movie = folder / "m.mov";
    makeMovie(movie, 1, 0.3);
    const std::string bytes = testsupport::readFile(movie);
    NoteVideoPosters posters;

    const fs::path slot = folder / "slot.mov";
    // The same path is a folder, then nothing, then a movie. Were a missing result remembered, the
    // last step would still report it; the count of 1 shows that the first two generated nothing.
    fs::create_directories(slot);
    EXPECT_EQ(posters.state(slot).kind, NoteVideoState::Kind::missing);  // a folder
    fs::remove(slot);
    EXPECT_EQ(posters.state(slot).kind, NoteVideoState::Kind::missing);
    testsupport::writeFile(slot, bytes);
    EXPECT_EQ(posters.state(slot).kind, NoteVideoState::Kind::ready);  // found once it is there
    EXPECT_EQ(posters.generated(), 1);

    std::vector<fs::path> files;
    // The slot movie is already cached, so with room for twenty-four, copy 23 pushes out the slot
    // and copy 24 pushes out copy 0. With room for one more, copy 0 would survive and the later
    // count would not rise.
    for (int i = 0; i < 25; ++i) {
        files.push_back(folder / ("copy" + std::to_string(i) + ".mov"));
        testsupport::writeFile(files.back(), bytes);
    }
    posters.state(files[0]);
    const std::int64_t afterFirst = posters.generated();
    posters.state(files[0]);  // a hit does not move it
    EXPECT_EQ(posters.generated(), afterFirst);
    for (int i = 1; i < 25; ++i) posters.state(files[i]);
    const std::int64_t afterAll = posters.generated();
    posters.state(files[24]);
    EXPECT_EQ(posters.generated(), afterAll);
    posters.state(files[0]);  // evicted by insertion order
    EXPECT_EQ(posters.generated(), afterAll + 1);

    // A file that changes size is read again.
    testsupport::writeFile(files[24], bytes + "x");
    posters.state(files[24]);
    EXPECT_EQ(posters.generated(), afterAll + 2);
}

TEST(NoteVideoFacts, SummaryAndCaptions) {
    struct Case {
        NoteVideoFacts facts;
        std::string summary;
    };
    // Known parts are joined and unknown or zero ones left out, so a zero width drops the whole
    // size. Units are decimal, 2,400,000 bytes being 2.4 MB, and pixel fractions are cut: 1920.7
    // becomes 1920. Hours appear only when needed: 3700 s is 3600 plus 60 plus 40, or 1:01:40.
    for (const Case& c : {Case{{nullptr, 65.0, 2'400'000, std::make_pair(1920.7, 1080.2)}, "1:05 \u00b7 2.4 MB \u00b7 1920 \u00d7 1080"},
                          Case{{nullptr, 0.0, 0, std::make_pair(0.0, 1080.0)}, ""}, Case{{nullptr, 3700.0, std::nullopt, std::nullopt}, "1:01:40"},
                          Case{{nullptr, std::nullopt, 999, std::nullopt}, "999 bytes"}})
        EXPECT_EQ(c.facts.summary(), c.summary);
    // With no facts to summarise, each state falls back to a fixed sentence, so a caption is not
    // left blank.
    EXPECT_EQ(NoteVideoState::ready({}).caption(), "Opens in QuickTime");
    EXPECT_EQ(NoteVideoState::unreadable({}).caption(), "No preview for this file");
    EXPECT_EQ(NoteVideoState::loading().caption(), "Reading the video\u2026");
    EXPECT_EQ(NoteVideoState::missing().caption(),
              "The video file isn't in the note's folder any more \u2014 it may have been moved or deleted.");
}

}  // namespace
}  // namespace quillbay
