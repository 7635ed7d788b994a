/*
 * Checks the JSON forms of voice data and the base64 text that carries a 256-float embedding
 * inside them. Python's struct, base64 and json modules serve as an independent reference, so a
 * mistake made the same way in writer and reader still shows. Reading is tested as tolerant of
 * unknown keys, nulls and absent optional members, but strict about required members, enum words
 * and speaker numbers. Embeddings are compared by bits, because the shared sample holds NaN.
 */
#include "tarnwick/voices/voice-files.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace tarnwick {
namespace {

using platform::JsonValue;

// Builds the fixed sample used by most tests here: sine values whose size shrinks with the index,
// with special values put over some of them. Because it contains NaN, a record holding it is not
// equal to its own copy under float comparison.
std::vector<float> sampleEmbedding() {
    std::vector<float> values(256);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(float(i) * 0.37f) * 1e3f / float(i + 1);
    values[3] = -0.0f;
    values[7] = std::numeric_limits<float>::quiet_NaN();
    values[8] = std::bit_cast<float>(0x7fc12345u);  // a NaN with a payload
    values[9] = std::numeric_limits<float>::infinity();
    values[10] = std::numeric_limits<float>::denorm_min();
    return values;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    // Comparing bytes tells -0 from 0 and lets a NaN equal itself, neither of which == on floats
    // does. The sizes are compared first so that memcmp never reads past the shorter vector.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(VoiceFiles, EmbeddingEncodingMatchesPythonStructAndBase64) {
    // Python's floats carry no NaN payload; the plain quiet NaN, -0 and infinity it keeps.
    auto values = sampleEmbedding();
    values[8] = std::numeric_limits<float>::quiet_NaN();
    // The floats travel to Python as the decimal value of their 32 bits, so no float formatting or
    // parsing can alter them on the way.
    std::ostringstream bits;
    for (float value : values) bits << std::bit_cast<std::uint32_t>(value) << ' ';
    auto python = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import base64, struct, sys\n"
         "floats = [struct.unpack('<f', struct.pack('<I', int(b)))[0] for b in sys.stdin.read().split()]\n"
         "print(base64.b64encode(struct.pack('<256f', *floats)).decode())"},
        bits.str());
    ASSERT_EQ(python.status, 0) << python.error;
    const std::string encoded = encodeEmbedding(values);
    // Python's print ends its output with a newline, which is added here to match.
    EXPECT_EQ(encoded + "\n", python.output);
    // 256 floats of 4 bytes are 1024 bytes, which is 341 groups of three and one byte over. That
    // makes 342 groups of four characters, 1368 in all, the last one padded with two equals signs.
    EXPECT_EQ(encoded.size(), 1368u);
    EXPECT_TRUE(encoded.ends_with("=="));
    // Every bit pattern survives, NaN payloads and negative zero included.
    EXPECT_TRUE(sameBits(decodeEmbedding(encodeEmbedding(sampleEmbedding())), sampleEmbedding()));
}

TEST(VoiceFiles, EmbeddingDecodingIsStrict) {
    const std::string good = encodeEmbedding(sampleEmbedding());
    // The first text is well-formed base64 but holds 341 * 3 = 1023 bytes, one too few. The others
    // have data after the padding, a line break, a blank in place of a character, padding before a
    // letter, a character outside the alphabet, or nothing at all. Each must fail with the same
    // message, whatever the cause.
    const std::string refused[] = {
        good.substr(0, 1364), good + "AAAA", good.substr(0, 100) + "\n" + good.substr(100),
        good.substr(0, 100) + " " + good.substr(101), good.substr(0, 1366) + "=A", "*" + good.substr(1), "",
        good.substr(0, 1366),  // without its padding
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text.size());
        try {
            decodeEmbedding(text);
            ADD_FAILURE() << "accepted";
        } catch (const VoiceDecodingError& error) {
            EXPECT_EQ(error.description(), "embedding is not 256 float32 values");
        }
    }
}

TEST(VoiceFiles, NoteFilesReadDefaultsAndWriteOnlyWhatIsPresent) {
    // Version, model and labelled may be absent and take their defaults. On writing, version and
    // model are put in regardless, while labelled is left out when it is true.
    NoteVoices empty = noteVoicesFromJson(JsonValue::parse(R"({"speakers": {}})"));
    EXPECT_EQ(empty, NoteVoices{});
    EXPECT_EQ(toJson(empty).dump(), R"({"version":1,"model":"wespeaker_v2","speakers":{}})");
    EXPECT_FALSE(noteVoicesFromJson(JsonValue::parse(R"({"speakers": {}, "labelled": false})")).labelled);
    EXPECT_EQ(toJson(noteVoicesFromJson(JsonValue::parse(R"({"speakers": {}, "labelled": true})"))).dump(),
              R"({"version":1,"model":"wespeaker_v2","speakers":{}})");

    SpeakerVoice bare{.embedding = sampleEmbedding(), .seconds = 12.5, .channel = "mic"};
    const JsonValue json = toJson(bare);
    std::vector<std::string> keys;
    // Walking the object gives the keys in the order they are written, so this checks both that
    // unset members are absent and that the rest keep their order.
    for (const auto& [key, value] : json.asObject()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"embedding", "seconds", "channel"}));

    const std::string embedding = encodeEmbedding(sampleEmbedding());
    auto note = [&](std::string speakers) {
        return R"({"version": 3, "extra": {"x": 1}, "speakers": {)" + speakers + "}}";
    };
    // The text passed as more goes right after the last member, so it has to bring its own leading
    // comma.
    auto voice = [&](std::string more) {
        return R"({"embedding": ")" + embedding + R"(", "seconds": 4, "channel": "system", "unknown": [1])" + more + "}";
    };
    // A plus sign is accepted in a speaker key, and the key is written back in plain form as "2".
    // An explicit null reads the same as an absent member.
    NoteVoices read = noteVoicesFromJson(JsonValue::parse(note(R"("+2": )" + voice(R"(, "source": null, "rejected": null)"))));
    EXPECT_EQ(read.version, 3);
    ASSERT_EQ(read.speakers.count(2), 1u);
    EXPECT_EQ(read.speakers.at(2).source, std::nullopt);
    EXPECT_TRUE(read.speakers.at(2).rejected.empty());
    // The three members are version, model and speakers; the model was not in the input and comes
    // from the default.
    EXPECT_EQ(toJson(read).asObject().size(), 3u);  // the unknown key is gone
    EXPECT_NE(toJson(read).at("speakers").find("2"), nullptr);

    // "1" and "01" name one speaker: the member later in the file is kept.
    NoteVoices twice = noteVoicesFromJson(JsonValue::parse(note(R"("1": )" + voice(R"(, "person": "first")") + R"(, "01": )" +
                                                                voice(R"(, "person": "second")"))));
    ASSERT_EQ(twice.speakers.size(), 1u);
    EXPECT_EQ(twice.speakers.at(1).person, "second");

    // An empty description means that only the exception type is checked, not its text.
    struct Refusal {
        std::string text;
        std::string description;
    };
    // Keys are stricter than a lenient number parser: a leading blank, a fraction and a value too
    // large for the number type are all refused, though "+2" and "01" were accepted above. The
    // double blank in the second message is the key's own.
    const Refusal refusals[] = {
        {note(R"("two": )" + voice("")), "speaker key two is not a number"},
        {note(R"(" 1": )" + voice("")), "speaker key  1 is not a number"},
        {note(R"("1.0": )" + voice("")), "speaker key 1.0 is not a number"},
        {note(R"("99999999999999999999": )" + voice("")), "speaker key 99999999999999999999 is not a number"},
        {note(R"("1": )" + voice(R"(, "source": "guessed")")), ""},
        {note(R"("1": {"seconds": 4, "channel": "mic"})"), ""},
        {note(R"("1": )" + voice(R"(, "distance": "near")")), ""},
        {R"({"version": 1.5, "speakers": {}})", ""},
        {R"({"version": 1})", ""},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.text.substr(0, 80));
        try {
            noteVoicesFromJson(JsonValue::parse(c.text));
            ADD_FAILURE() << "accepted";
        } catch (const VoiceDecodingError& error) {
            if (!c.description.empty()) {
                EXPECT_EQ(error.description(), c.description);
            }
        }
    }
}

TEST(VoiceFiles, PeopleFilesAreAllOrNothing) {
    // The unknown member x is ignored, and the null distance reads as no value and is then left
    // out on writing.
    const std::string text = R"({"version": 1, "people": [{"id": "P1", "name": "Ann", "created": "2025-03-01T09:30:00Z",
        "voices": [{"note": "n1", "speaker": 2}, {"note": "n0", "speaker": 1}], "x": 0}],
        "activity": [{"at": "2025-03-01T09:30:00Z", "batch": "B", "person": "P1", "note": "n1", "speaker": 2,
                      "action": "withdrawn", "distance": null}]})";
    PeopleFile file = peopleFileFromJson(JsonValue::parse(text));
    ASSERT_EQ(file.people.size(), 1u);
    EXPECT_EQ(file.people[0].voices, (std::vector<VoiceRef>{{"n1", 2}, {"n0", 1}}));
    EXPECT_EQ(file.activity[0].action, VoiceActivity::Action::withdrawn);
    EXPECT_EQ(file.activity[0].distance, std::nullopt);
    EXPECT_EQ(toJson(file).at("activity").asArray()[0].find("distance"), nullptr);
    EXPECT_EQ(peopleFileFromJson(toJson(file)), file);

    // The order of a person's voices is part of equality, so swapping two of them makes a
    // different person.
    Person reordered = file.people[0];
    std::swap(reordered.voices[0], reordered.voices[1]);
    EXPECT_NE(reordered, file.people[0]);

    // In turn: no activity list, an action that is not one of the known words, and a person
    // without voices. One bad entry refuses the whole file rather than being skipped.
    for (const char* bad : {R"({"version": 1, "people": []})",
                            R"({"version": 1, "people": [], "activity": [{"at": "t", "batch": "b", "person": "p",
                                "note": "n", "speaker": 1, "action": "guessed"}]})",
                            R"({"version": 1, "people": [{"id": "P", "name": "A", "created": "t"}], "activity": []})"}) {
        EXPECT_THROW(peopleFileFromJson(JsonValue::parse(bad)), VoiceDecodingError) << bad;
    }
}

TEST(VoiceFiles, TimeTextsAreUtcWithWholeSeconds) {
    using namespace std::chrono;
    // The fraction is cut off, not rounded: 999 milliseconds past 09:30:00 still gives 09:30:00.
    EXPECT_EQ(voiceTimeText(system_clock::time_point(seconds(1740821400)) + milliseconds(999)), "2025-03-01T09:30:00Z");
    EXPECT_EQ(voiceTimeText(system_clock::time_point()), "1970-01-01T00:00:00Z");
}

TEST(VoiceFiles, EveryKindRoundTripsThroughPythonJson) {
    NoteVoices voices;
    voices.labelled = false;
    // This speaker has every member set, and the next only the required ones with a negative
    // number, so both extremes make the trip.
    voices.speakers[1] = {sampleEmbedding(), 31.25, "mic", VoiceSource::recognised, "P1", 0.3125, "2025-03-01T09:30:00Z", {"P2", "P3"}};
    voices.speakers[-4] = {.embedding = sampleEmbedding(), .seconds = 0, .channel = "system"};
    PeopleFile people;
    people.people.push_back({"P1", "Zo\u00EB \"Z\" / \\", "2025-03-01T09:30:00Z", {{"n", 1}}});
    people.activity.push_back({"2025-03-01T09:30:00Z", "B1", "P1", "n", 1, VoiceActivity::Action::recognised, 0.25});
    for (const std::string& written : {toJson(voices).dumpPrettySorted(), toJson(people).dumpPrettySorted()}) {
        auto python = testsupport::runCommand(
            {testsupport::systemPython(), "-c", "import json,sys; print(json.dumps(json.loads(sys.stdin.read()), sort_keys=True, indent=2))"},
            written);
        ASSERT_EQ(python.status, 0) << python.error;
        // Only the voices file contains the plural "speakers"; the people file has just "speaker",
        // which this search does not match.
        if (written.find("speakers") != std::string::npos) {
            NoteVoices back = noteVoicesFromJson(JsonValue::parse(python.output));
            EXPECT_FALSE(back.labelled);
            ASSERT_EQ(back.speakers.size(), 2u);
            EXPECT_TRUE(sameBits(back.speakers.at(1).embedding, voices.speakers.at(1).embedding));
            EXPECT_TRUE(sameBits(back.speakers.at(-4).embedding, voices.speakers.at(-4).embedding));
            // NaN is never equal to itself: the rest is compared without the fingerprints.
            NoteVoices expected = voices;
            // The embeddings are cleared in both copies, after their bits were checked, while
            // voices itself stays whole.
            for (auto* record : {&back, &expected}) {
                for (auto& [number, voice] : record->speakers) voice.embedding.clear();
            }
            EXPECT_EQ(back, expected);
        } else {
            EXPECT_EQ(peopleFileFromJson(JsonValue::parse(python.output)), people);
        }
    }
}

}  // namespace
}  // namespace tarnwick
