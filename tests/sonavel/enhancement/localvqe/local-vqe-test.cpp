/*
 * Drives the LocalVQE manager and its streams with a small built-in model that just delays the
 * microphone by 256 samples, so the right output is the input itself and a lost, repeated or
 * shifted sample shows up as a difference. Each model is registered under a name, written as a
 * bundle, loaded and handed to a manager, which makes the streams or processes whole clips. The
 * tests cover splitting into pieces, latency, the model contract, concurrent operations and
 * cancellation, loading from a folder and audio files. The fixture unregisters the models when a
 * test ends.
 */
#include "sonavel/enhancement/localvqe/local-vqe-manager.hpp"

#include <atomic>
#include <condition_variable>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

// Lets a test hold a model call until it says go.
struct Latch {
    std::mutex lock;
    std::condition_variable changed;
    // False by default, so a latch nobody sets lets calls straight through; a test sets it before
    // starting its threads.
    bool holding = false;
    int entered = 0;
    std::vector<float> firstSamples;  // the first microphone sample of every call, in call order
    // Counts and records the call before waiting, so a test can see that a call is inside the
    // model while it is still blocked there. The notification is for that test, which waits on the
    // same condition variable for `entered` to change.
    void pass(float firstSample) {
        std::unique_lock guard(lock);
        ++entered;
        firstSamples.push_back(firstSample);
        changed.notify_all();
        changed.wait(guard, [&] { return !holding; });
    }
    // Opens for good: calls that arrive later find `holding` false and do not wait.
    void open() {
        std::lock_guard guard(lock);
        holding = false;
        changed.notify_all();
    }
};

// The echo model of the tests: its state "hist" carries the last 256 microphone samples and
// "enhanced" is the microphone delayed by them, so that a stream that drops its latency and
// pads its tail gives back exactly its input. With subtractReference the reference is taken
// off the microphone first.
platform::BuiltInModel delayModel(std::int64_t samplesPerCall, std::shared_ptr<Latch> latch = nullptr,
                                  MultiArrayDataType enhancedType = MultiArrayDataType::float32,
                                  bool subtractReference = false) {
    const auto call = std::size_t(samplesPerCall);
    platform::BuiltInModel model;
    auto& main = model.functions["main"];
    main.inputs["mic"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, call})};
    main.inputs["ref"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, call})};
    main.inputs["in_hist"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 256})};
    main.outputs["out_hist"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 256})};
    // The requested type goes into the declared output alone; the run function fills a float32
    // array whichever type was asked for.
    main.outputs["enhanced"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, call}, enhancedType)};
    // Captures by value because the function runs long after delayModel has returned; the shared
    // pointer also keeps the latch alive for as long as the model.
    main.run = [call, latch, subtractReference](const platform::FeatureProvider& inputs, platform::ModelState*) {
        auto joined = platform::readFloats(*inputs.requiredFeature("in_hist"));
        auto mic = platform::readFloats(*inputs.requiredFeature("mic"));
        // The latch sees the microphone before any reference is subtracted, so recorded samples
        // can be compared with the clip directly.
        if (latch) latch->pass(mic[0]);
        if (subtractReference) {
            const auto reference = platform::readFloats(*inputs.requiredFeature("ref"));
            for (std::size_t i = 0; i < mic.size(); ++i) mic[i] -= reference[i];
        }
        // History and microphone form one run of 256 + call samples; the first `call` go out and
        // the last 256 become the next history. With 4096 per call, 4352 samples are joined: the
        // output is the old history plus microphone samples 0 to 3839, and samples 3840 to 4095
        // are carried over. With 256 per call the output is exactly the old history.
        joined.insert(joined.end(), mic.begin(), mic.end());
        auto enhanced = MultiArray::make({1, call}, MultiArrayDataType::float32);
        platform::writeFloats(*enhanced, std::span(joined).first(call));
        auto hist = MultiArray::make({1, 256}, MultiArrayDataType::float32);
        platform::writeFloats(*hist, std::span(joined).last(256));
        return platform::BuiltInModel::Outputs{{"enhanced", enhanced}, {"out_hist", hist}};
    };
    return model;
}

platform::Model loaded(const testsupport::TemporaryFolder& folder, const std::string& name, platform::BuiltInModel model) {
    // The bundle refers to the model by its registered name, so registration comes before loading,
    // and the name has to be different for each model alive in a test.
    platform::registerBuiltInModel(name, std::move(model));
    platform::writeBuiltInModelBundle(folder / (name + ".mlmodelc"), name);
    return platform::Model::load(folder / (name + ".mlmodelc"));
}

// Values run from 0.001 to 1.0 and repeat after 1000 samples. None is zero, so padding cannot pass
// for signal, and neighbours differ, so a shift by one sample shows.
std::vector<float> ramp(std::size_t count) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = float(i % 1000) / 1000.0f + 0.001f;
    return values;
}

class LocalVqeTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& name : names) platform::unregisterBuiltInModel(name);
    }
    platform::Model model(const std::string& name, platform::BuiltInModel built) {
        // Noted before loading, so the name is still unregistered in TearDown if loading throws.
        names.push_back(name);
        return loaded(folder, name, std::move(built));
    }
    testsupport::TemporaryFolder folder;
    std::vector<std::string> names;
};

TEST(LocalVqeTypesTest, NamesChunksAndErrors) {
    EXPECT_EQ(ModelNames::LocalVQE::modelFile(LocalVqeConfig::defaultConfig().variant, LocalVqeConfig::defaultConfig().chunk),
              "localvqe-v1.3-4.8M-256ms.mlmodelc");
    EXPECT_EQ(samplesPerCall(LocalVqeConfig::defaultConfig().chunk), 4096);
    EXPECT_EQ(samplesPerCall(LocalVqeChunk::realtime16ms), 256);
    EXPECT_EQ(localVqeChunkFromRawValue("256ms"), LocalVqeChunk::batch256ms);
    // A variant's name is not a chunk, and the spelling must match exactly: the space in the next
    // case is enough to refuse it.
    EXPECT_EQ(localVqeChunkFromRawValue("v1.3"), std::nullopt);
    EXPECT_EQ(localVqeChunkFromRawValue("256 ms"), std::nullopt);
    EXPECT_EQ(localVqeVariantFromRawValue("v1.2"), LocalVqeVariant::v12);
    EXPECT_EQ(ModelNames::LocalVQE::requiredModels("v1.2-16ms"),
              (ModelNameSet{"localvqe-v1.2-1.3M-16ms.mlmodelc"}));
    // A name that fits no single bundle, as here, yields a set of four names instead of an empty
    // one.
    EXPECT_EQ(ModelNames::LocalVQE::requiredModels("v1.4-16ms").size(), 4u);
    EXPECT_EQ(LocalVqeError::lengthMismatch(3, 5).description(), "LocalVQE mic (3) and reference (5) sample counts differ");
    EXPECT_EQ(LocalVqeError::notInitialized().description(), "LocalVQE not initialized");
    EXPECT_EQ(LocalVqeError::modelProcessingFailed("x").description(), "LocalVQE processing failed: x");
    EXPECT_EQ(LocalVqeError::modelLoadingFailed("y").description(), "Failed to load LocalVQE model: y");
}

// For both chunk sizes, any length and any split into pieces (one sample up to several
// calls' worth), the enhanced pieces and the flush give back exactly the input.
TEST_F(LocalVqeTest, StreamingGivesBackTheInputForAnyLengthAndSplit) {
    // The fixed seed makes the same splits come up on each run, so a failure can be repeated.
    std::mt19937 random(34112);
    for (const std::int64_t call : {256, 4096}) {
        SCOPED_TRACE(call);
        LocalVqeManager manager(LocalVqeConfig{.chunk = call == 256 ? LocalVqeChunk::realtime16ms : LocalVqeChunk::batch256ms},
                                model("test-localvqe-" + std::to_string(call), delayModel(call)));
        // One stream serves all the lengths, so this also checks that a flush leaves nothing
        // behind for the next clip.
        auto stream = manager.makeStream();
        EXPECT_EQ(stream->stateNames(), (std::vector<std::string>{"hist"}));
        // The lengths lie on and around the call sizes. With 257 samples and calls of 256, the
        // flush has to run two padded calls: the first brings out samples 0 to 255, the second the
        // last one, and the rest of the padding must be cut off.
        for (const std::size_t length : {0u, 1u, 255u, 256u, 257u, 4095u, 4096u, 9000u, 20011u}) {
            SCOPED_TRACE(length);
            const auto mic = ramp(length);
            std::vector<float> out;
            std::size_t at = 0;
            while (at < length) {
                // About one piece in three is a single sample; the others go up to three calls'
                // worth, 12288 samples for the batch chunk, unless the clip ends sooner.
                const std::size_t maximum = random() % 3 == 0 ? 1 : std::size_t(3 * call);
                const std::size_t count = std::min<std::size_t>(1 + random() % maximum, length - at);
                const std::vector<float> reference(count, 0.5f);
                const auto piece = stream->enhance(std::span(mic).subspan(at, count), reference);
                out.insert(out.end(), piece.begin(), piece.end());
                at += count;
            }
            const auto tail = stream->flush();
            out.insert(out.end(), tail.begin(), tail.end());
            EXPECT_EQ(out, mic);
            EXPECT_EQ(manager.process(mic), mic);  // the batch path, a fresh stream each time
        }
    }
}

TEST_F(LocalVqeTest, TheLatencyIsDroppedAtTheStartOfEveryClip) {
    LocalVqeManager manager(LocalVqeConfig{.chunk = LocalVqeChunk::realtime16ms}, model("test-localvqe-latency", delayModel(256)));
    auto stream = manager.makeStream();
    const auto mic = ramp(612);
    // 100 samples do not fill a call of 256, so nothing can come out yet; the next 156 complete
    // it.
    EXPECT_TRUE(stream->enhance(std::span(mic).first(100), std::vector<float>(100)).empty());
    EXPECT_TRUE(stream->enhance(std::span(mic).subspan(100, 156), std::vector<float>(156)).empty());  // all latency
    // The second call puts out what the first one took in, so from here a full call in gives a
    // full call out.
    EXPECT_EQ(stream->enhance(std::span(mic).subspan(256, 256), std::vector<float>(256)).size(), 256u);
    EXPECT_TRUE(stream->enhance({}, {}).empty());
    // At this point 256 samples are still held in the model's history. After the reset they must
    // not come out, and the latency has to be dropped anew.
    stream->reset();
    EXPECT_TRUE(stream->flush().empty());  // nothing received since the reset
    EXPECT_TRUE(stream->enhance(std::span(mic).first(256), std::vector<float>(256)).empty());  // dropped again

    LocalVqeManager batch(LocalVqeConfig{}, model("test-localvqe-batch", delayModel(4096)));
    const auto longer = ramp(4096);
    // One batch call yields 4096 samples, of which the first 256 are latency: 3840 remain.
    EXPECT_EQ(batch.makeStream()->enhance(longer, std::vector<float>(4096)).size(), 3840u);
    try {
        batch.process(ramp(1000), std::vector<float>(999));
        ADD_FAILURE() << "no error";
    } catch (const LocalVqeError& error) {
        EXPECT_EQ(error.errorCase(), LocalVqeError::Case::lengthMismatch);
        EXPECT_EQ(error.micCount(), 1000);
        EXPECT_EQ(error.referenceCount(), 999);
    }
    EXPECT_TRUE(batch.process(std::vector<float>{}).empty());
}

TEST_F(LocalVqeTest, TheModelContractIsCheckedWhenAStreamIsMade) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(platform::BuiltInModel::Function&);
        const char* message;
    };
    const Case cases[] = {
        {"no ref", [](platform::BuiltInModel::Function& f) { f.inputs.erase("ref"); }, "model lacks 'mic'/'ref' inputs"},
        {"mic of another size",
         [](platform::BuiltInModel::Function& f) {
             f.inputs["mic"].multiArrayConstraint = MultiArrayConstraint::fixed({1, 128});
         },
         "model consumes 128 samples per call, expected 256"},
        {"ref of another shape",
         [](platform::BuiltInModel::Function& f) {
             // The count of samples is right and just the rank differs, so the shape is refused
             // while both numbers in the message read 256.
             f.inputs["ref"].multiArrayConstraint = MultiArrayConstraint::fixed({256});
         },
         "model consumes 256 samples per call, expected 256"},
        {"a state without its output",
         [](platform::BuiltInModel::Function& f) {
             f.inputs["in_cache"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({2})};
         },
         "state 'cache' has no matching output"},
        {"no state",
         [](platform::BuiltInModel::Function& f) {
             f.inputs.erase("in_hist");
             f.outputs.erase("out_hist");
         },
         "model exposes no in_*/out_* state tensors"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = delayModel(256);
        c.change(built.functions["main"]);
        LocalVqeManager manager(LocalVqeConfig{.chunk = LocalVqeChunk::realtime16ms},
                                model("test-localvqe-contract-" + std::to_string(index++), std::move(built)));
        // A model that breaks the contract still counts as available; the refusal comes from
        // makeStream.
        EXPECT_TRUE(manager.isAvailable());
        try {
            manager.makeStream();
            ADD_FAILURE() << "accepted";
        } catch (const LocalVqeError& error) {
            EXPECT_EQ(error.errorCase(), LocalVqeError::Case::modelLoadingFailed);
            EXPECT_EQ(error.text(), c.message);
        }
    }

    // Two states, whatever the order of the model's inputs, come out ascending.
    auto two = delayModel(256);
    // The model's run function never fills "out_alpha", which does not matter here because the
    // stream is made but no call is run.
    two.functions["main"].inputs["in_alpha"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({3})};
    two.functions["main"].outputs["out_alpha"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({3})};
    LocalVqeManager manager(LocalVqeConfig{.chunk = LocalVqeChunk::realtime16ms}, model("test-localvqe-two", std::move(two)));
    EXPECT_EQ(manager.makeStream()->stateNames(), (std::vector<std::string>{"alpha", "hist"}));

    // A missing output at a call is a processing failure, and the clip is cleared.
    auto broken = delayModel(256);
    // Keeps a copy of the original function, since the wrapper replaces it in the model and then
    // calls it.
    auto run = broken.functions["main"].run;
    broken.functions["main"].run = [run](const platform::FeatureProvider& inputs, platform::ModelState* state) {
        auto outputs = run(inputs, state);
        outputs.erase("enhanced");
        return outputs;
    };
    LocalVqeManager failing(LocalVqeConfig{.chunk = LocalVqeChunk::realtime16ms},
                            model("test-localvqe-broken", std::move(broken)));
    auto stream = failing.makeStream();
    try {
        // 300 samples make one full call, which fails, and leave 44 waiting. If those 44 survived
        // the error, the flush below would try to process them.
        stream->enhance(ramp(300), std::vector<float>(300));
        ADD_FAILURE() << "no error";
    } catch (const LocalVqeError& error) {
        EXPECT_EQ(error.description(), "LocalVQE processing failed: missing 'enhanced' output");
    }
    EXPECT_TRUE(stream->flush().empty());  // the clip was cleared
}

TEST_F(LocalVqeTest, OperationsFinishInArrivalOrderAndACancelledWaiterLeaves) {
    auto latch = std::make_shared<Latch>();
    latch->holding = true;
    LocalVqeManager manager(LocalVqeConfig{.chunk = LocalVqeChunk::realtime16ms},
                            model("test-localvqe-order", delayModel(256, latch)));
    auto stream = manager.makeStream();
    platform::CancellationSource cancelSecond;
    // Atomic because the test thread polls it while the second thread sets it.
    std::atomic<bool> secondCancelled = false;
    const auto mic = ramp(512);
    std::vector<float> tail;
    // The threads are declared after the variables they use, so they are joined before those are
    // destroyed.
    std::jthread first([&] { stream->enhance(mic, std::vector<float>(512)); });
    {
        std::unique_lock guard(latch->lock);
        // Without this wait the second operation could reach the stream ahead of the first, and
        // the expected order would no longer hold.
        latch->changed.wait(guard, [&] { return latch->entered == 1; });  // the first is inside a model call
    }
    std::jthread second([&] {
        try {
            // The value 9 occurs nowhere else, so its absence from `firstSamples` shows that no
            // call ran for the cancelled operation.
            stream->enhance(std::vector<float>(256, 9.0f), std::vector<float>(256), cancelSecond.token());
        } catch (const platform::CancellationError&) {
            secondCancelled = true;
        }
    });
    while (stream->operationCount() < 2) std::this_thread::yield();
    // Started once two operations are counted, which fixes its place behind the second.
    std::jthread third([&] { tail = stream->flush(); });
    while (stream->operationCount() < 3) std::this_thread::yield();
    cancelSecond.cancel();
    while (!secondCancelled) std::this_thread::yield();
    // The cancelled operation has left the queue while the first is still held in the model; the
    // first and the flush remain.
    EXPECT_EQ(stream->operationCount(), 2u);
    latch->open();
    // `tail` and `firstSamples` are read without a lock below, which needs both threads to have
    // finished.
    first.join();
    third.join();
    // The first ran its two calls whole, the cancelled second none, then the flush its one
    // call of padding; 512 in, 256 out with the first, 256 with the flush.
    EXPECT_EQ(latch->firstSamples, (std::vector<float>{mic[0], mic[256], 0.0f}));
    EXPECT_EQ(tail, std::vector<float>(mic.begin() + 256, mic.end()));
}

TEST_F(LocalVqeTest, ManagersLoadFromAFolderOrReportThePath) {
    // This test registers its model itself, because the bundle needs the file name the manager
    // looks for, so it also has to add the name for TearDown.
    names.push_back("test-localvqe-folder");
    platform::registerBuiltInModel("test-localvqe-folder", delayModel(4096, nullptr, MultiArrayDataType::float16));
    platform::writeBuiltInModelBundle(folder / "localvqe-v1.3-4.8M-256ms.mlmodelc", "test-localvqe-folder");
    LocalVqeManager manager(LocalVqeConfig{}, folder.path());
    // A float16 "enhanced" is widened: values that half precision holds exactly come back.
    std::vector<float> mic(5000);
    // Multiples of 1/64 from -0.5 to 31/64, which need few enough bits for half precision to hold
    // them without rounding.
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = float(int(i % 64) - 32) / 64.0f;
    EXPECT_EQ(manager.process(mic), mic);

    try {
        // The folder holds the v1.3 bundle alone, so asking for v1.2 fails in the constructor, and
        // the message must begin with the full path tried.
        LocalVqeManager missing(LocalVqeConfig{.variant = LocalVqeVariant::v12}, folder.path());
        ADD_FAILURE() << "loaded";
    } catch (const LocalVqeError& error) {
        EXPECT_EQ(error.errorCase(), LocalVqeError::Case::modelLoadingFailed);
        EXPECT_TRUE(error.text().starts_with((folder / "localvqe-v1.2-1.3M-256ms.mlmodelc").string() + ": ")) << error.text();
    }
}

TEST_F(LocalVqeTest, FilesBringTheReferenceToTheMicrophonesLength) {
    // The model subtracts the reference, so the output shows which samples the reference covered
    // and with what value.
    LocalVqeManager manager(LocalVqeConfig{}, model("test-localvqe-files", delayModel(4096, nullptr, MultiArrayDataType::float32, true)));
    // Stores the samples as 32-bit float at 16 kHz mono, so they reach the manager without being
    // quantised to integers.
    const auto wav = [&](const std::string& name, const std::vector<float>& samples) {
        const auto raw = folder / (name + ".f32");
        testsupport::writeFloats(raw, samples);
        const auto file = folder / (name + ".wav");
        testsupport::runTool({"sox", "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "16000", "-c", "1", raw.string(),
                              "-e", "floating-point", "-b", "32", file.string()});
        return file;
    };
    std::vector<float> mic(5000), shorter(3000, 0.25f), longer(7000, 0.125f);
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = float(int(i % 50) - 25) / 64.0f;
    const auto micFile = wav("mic", mic);
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> reference;
        float subtracted;  // the reference's value where it covers the microphone
        // The smaller of the two lengths: 3000 for the short reference, and 5000 for the long one,
        // whose last 2000 samples are cut.
        std::size_t covered;
    };
    const Case cases[] = {
        {"no reference", std::nullopt, 0.0f, 0},
        {"a shorter reference is padded with silence", wav("short", shorter), 0.25f, 3000},
        {"a longer reference is cut", wav("long", longer), 0.125f, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = manager.process(micFile, c.reference);
        ASSERT_EQ(out.size(), mic.size());
        for (std::size_t i = 0; i < mic.size(); ++i) {
            // With the short reference, sample 2999 is lowered by 0.25 and sample 3000 is left as
            // it was.
            ASSERT_FLOAT_EQ(out[i], mic[i] - (i < c.covered ? c.subtracted : 0.0f)) << i;
        }
    }
}

}  // namespace
}  // namespace sonavel
