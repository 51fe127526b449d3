/*
 * Checks how speech models are read from a zipped checkpoint archive, from a folder of config,
 * tokenizer and safetensors files, and from raw checkpoint bytes, and that bad input of each kind
 * ends in a failed Result or a SpeechError carrying a readable sentence instead of a crash. The
 * fixture derives its inputs from fixture models: modelFolder unpacks an archive's parts into a
 * folder, optionally editing the tensors first, and copyWith writes a byte-edited copy of an
 * archive. loadError folds ParakeetModel::load's Result into one string so cases compare by text,
 * and storedZip builds minimal uncompressed archives so hand-made pickles reach
 * readTorchCheckpoint directly.
 */
#include "Harness/TestEnvironment.h"
#include "SpeechFixtures.h"

#include "Speech/Encoder.h"
#include "Speech/ParakeetConfig.h"
#include "Speech/ParakeetModel.h"
#include "Speech/Safetensors.h"
#include "Speech/SpeechError.h"
#include "Speech/TensorStore.h"
#include "Speech/TorchCheckpoint.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace speechfixtures;
namespace fs = std::filesystem;

class ModelFilesTest : public SpeechTest {
protected:
    // A model folder in the safetensors layout made from a fixture's checkpoint.
    fs::path modelFolder(const std::string& variant, const std::string& dtype,
                         const std::function<void(std::map<std::string, TensorView>&)>& edit = {}) {
        // The edit runs on the tensors before anything is written, so a test can drop or reshape
        // one tensor and leave the rest as the fixture has them.
        NemoParts parts = readNemo(variant);
        if (edit)
            edit(parts.tensors);
        // The folder is named after variant and dtype, for example tiny-v3-F16, so each float type
        // gets its own folder; a second call with the same pair reuses it and overwrites its
        // files.
        const fs::path folder = home() / (variant + "-" + dtype);
        fs::create_directories(folder);
        writeText(folder / "model_config.yaml", parts.config);
        writeText(folder / "tokenizer.model", parts.tokenizer);
        writeSafetensors(folder / "model.safetensors", parts.tensors, dtype);
        return folder;
    }

    fs::path copyWith(const fs::path& source, const std::function<void(std::string&)>& edit) {
        std::string bytes = readText(source);
        edit(bytes);
        // Every call writes to the same path, so each copy replaces the one before.
        const fs::path target = home() / "edited.nemo";
        writeText(target, bytes);
        return target;
    }

    static std::string loadError(const fs::path& path) {
        auto loaded = ParakeetModel::load(path);
        // Success becomes the word loaded, which no error sentence ends without a full stop, so
        // callers can test for loading and for messages with plain string comparisons.
        return loaded.ok() ? std::string("loaded") : loaded.error().sentence;
    }
};

TEST_F(ModelFilesTest, NemoArchiveGivesEveryTensorWithItsTypeAndShape) {
    NemoParts parts = readNemo("tiny-v2");
    const TensorView& embed = parts.tensors.at("decoder.prediction.embed.weight");
    EXPECT_EQ(embed.dtype, DType::F32);
    // The fixture's embedding is 97 rows of width 32; dtype, shape and bytes all come through
    // unchanged from the archive.
    EXPECT_EQ(embed.shape, (std::vector<std::int64_t>{97, 32}));
    const TensorView& counter = parts.tensors.at("encoder.layers.1.conv.batch_norm.num_batches_tracked");
    EXPECT_EQ(counter.dtype, DType::I64);
    // A 64-bit counter stored as a scalar has an empty shape; its 8 bytes are copied out and must
    // read back 1234.
    EXPECT_TRUE(counter.shape.empty());
    std::int64_t value = 0;
    std::memcpy(&value, counter.bytes.data(), 8);
    EXPECT_EQ(value, 1234);
    EXPECT_TRUE(parts.tensors.count("encoder.layers.0.self_attn.linear_pos.weight"));
    // The positional projection has a weight but no bias, so a reader must not assume every linear
    // layer carries both.
    EXPECT_FALSE(parts.tensors.count("encoder.layers.0.self_attn.linear_pos.bias"));
}

TEST_F(ModelFilesTest, ModelFolderOfSafetensorsInEachFloatTypeTranscribesLikeTheArchive) {
    auto archive = ParakeetModel::load(nemo("tiny-v3")).value();
    Reference reference("tiny-v3");
    const std::vector<float> audio = reference.floats("audio");
    const Transcript expected = archive->transcribe(audio);

    // An F32 folder holds the archive's own values, so the tokens must match exactly, not merely
    // closely.
    auto same = ParakeetModel::load(modelFolder("tiny-v3", "F32"));
    ASSERT_TRUE(same.ok()) << same.error().sentence;
    EXPECT_EQ(same.value()->transcribe(audio).tokens, expected.tokens);

    // Reduced-precision files are widened on load; their encoder output stays near fp32's.
    const Matrix fullPrecision = archive->encoder().forward(reference.matrix("features"));
    for (const char* dtype : {"F16", "BF16"}) {
        auto reduced = ParakeetModel::load(modelFolder("tiny-v3", dtype));
        ASSERT_TRUE(reduced.ok()) << dtype << ": " << reduced.error().sentence;
        const Matrix encoded = reduced.value()->encoder().forward(reference.matrix("features"));
        // bf16 keeps 7 explicit mantissa bits against fp16's 10, so its allowed error is ten times
        // wider.
        EXPECT_LT(relativeError(encoded.data, fullPrecision.data), std::string(dtype) == "F16" ? 5e-3 : 5e-2)
            << dtype;
    }
}

TEST_F(ModelFilesTest, MissingOrMisshapenTensorsAreNamedInTheError) {
    const std::string missing = loadError(modelFolder(
        "tiny-v3", "F32", [](auto& tensors) { tensors.erase("encoder.layers.1.self_attn.pos_bias_u"); }));
    // The error names the exact tensor, so a user can tell which part of the file is wrong.
    EXPECT_EQ(missing, "The model is missing the tensor encoder.layers.1.self_attn.pos_bias_u.");

    const std::string misshapen = loadError(modelFolder("tiny-v3", "F32", [](auto& tensors) {
        tensors.at("joint.enc.weight").shape = {48, 40};
    }));
    // The shape was swapped to [48, 40]; the message gives both the found and the expected shape
    // in the same bracket form.
    EXPECT_EQ(misshapen,
              "The model's tensor joint.enc.weight has the shape [48, 40] where [40, 48] was expected.");
}

TEST_F(ModelFilesTest, DamagedArchivesGiveAClearErrorAndNeverCrash) {
    const fs::path original = nemo("tiny-v2");
    // The size of the intact archive sets the cut points, so the cuts follow the fixture if it
    // grows.
    const std::size_t size = fs::file_size(original);
    struct Case {
        const char* name;
        std::function<void(std::string&)> edit;
    };
    const std::vector<Case> cases = {
        {"cut in the first header", [](std::string& b) { b.resize(300); }},
        {"cut in the configuration", [](std::string& b) { b.resize(1500); }},
        {"cut in the middle", [size](std::string& b) { b.resize(size / 2); }},
        {"cut in the weights", [size](std::string& b) { b.resize(size * 3 / 4); }},
        {"a damaged header", [](std::string& b) { b[130] ^= 0x11; }},
        {"zeros in the weights",
         [size](std::string& b) { std::fill(b.begin() + 4000, b.begin() + long(size) - 4000, '\0'); }},
        {"not an archive", [](std::string& b) { b = std::string(4096, 'x'); }},
        {"empty", [](std::string& b) { b.clear(); }},
    };
    // Each damaged copy must fail with a non-empty sentence ending in a full stop; the case name
    // is printed to show which damage broke that rule.
    for (const auto& c : cases) {
        const std::string error = loadError(copyWith(original, c.edit));
        EXPECT_NE(error, "loaded") << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_EQ(error.back(), '.') << c.name << ": " << error;
    }
    // A missing file is reported with its full path before anything is read.
    EXPECT_EQ(loadError(home() / "absent.nemo"),
              "The model " + (home() / "absent.nemo").string() + " does not exist.");
}

// Every byte of the checkpoint's directory and pickle damaged in turn: the reader must refuse or
// survive each, never read outside the file.
TEST_F(ModelFilesTest, EveryDamagedByteOfThePickleIsSurvived) {
    const std::string bytes = readText(nemo("tiny-v3"));
    const std::size_t pickle = bytes.find("data.pkl");
    ASSERT_NE(pickle, std::string::npos);
    // 8 is the length of the name data.pkl, so the damage starts past the name.
    const std::size_t start = pickle + 8 + 64; // into the pickled dictionary itself
    // Steps of 13 over 1500 bytes give 116 damaged copies, each one loaded separately from a fresh
    // copy of the intact bytes.
    for (std::size_t at = start; at < start + 1500; at += 13) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
        const fs::path target = home() / "damaged.nemo";
        writeText(target, damaged);
        auto loaded = ParakeetModel::load(target);
        // A flipped byte may still load, for instance inside a value; only a refusal is checked,
        // and it must say why.
        if (!loaded.ok()) {
            EXPECT_FALSE(loaded.error().sentence.empty());
        }
    }
}

TEST_F(ModelFilesTest, UnsupportedConfigurationsAreRefusedWithTheReason) {
    const std::string base = readNemo("tiny-v2").config;
    struct Case {
        const char* name;
        std::string from, to;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not YAML", "encoder:", "encoder: [", "The model configuration is not valid YAML."},
        {"no layer count", "n_layers: 2", "layer_count: 2",
         "The model configuration has no encoder.n_layers."},
        {"other subsampling", "subsampling: dw_striding", "subsampling: striding",
         "This model is not supported: its subsampling is not 8x depthwise-striding."},
        {"not a transducer with durations", "num_extra_outputs: ${model_defaults.num_tdt_durations}",
         "num_extra_outputs: 3",
         "This model is not supported: its joint outputs do not match its durations."},
        {"broken reference", "d_model: ${model_defaults.enc_hidden}", "d_model: ${model_defaults.missing}",
         "The model configuration has no encoder.d_model."},
    };
    for (const auto& c : cases) {
        std::string text = base;
        // Only the first occurrence of from is replaced; the assertion stops a case that would
        // otherwise test the unchanged configuration.
        const auto at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.name;
        text.replace(at, c.from.size(), c.to);
        try {
            ParakeetConfig::fromYaml(text);
            // Reached only if fromYaml returned, which means the bad configuration was taken as
            // valid.
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const SpeechError& e) {
            // Messages are compared whole, so any change of wording has to be made here too.
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
        }
    }
    // The unedited configuration must parse, and its derived values show that references into
    // model_defaults are resolved.
    const ParakeetConfig config = ParakeetConfig::fromYaml(base);
    EXPECT_EQ(config.modelWidth, 64) << "interpolated from model_defaults";
    EXPECT_EQ(config.durations, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(config.maxSymbolsPerFrame, 10);
    EXPECT_DOUBLE_EQ(config.frameSeconds(), 0.08);
}

TEST_F(ModelFilesTest, DamagedSafetensorsAreRefused) {
    // The folder gives a valid safetensors file whose bytes supply the cut-data case.
    const fs::path folder = modelFolder("tiny-v3", "F32");
    const std::string bytes = readText(folder / "model.safetensors");
    struct Case {
        const char* name;
        std::string content;
    };
    // Safetensors starts with an 8-byte little-endian header length followed by a JSON header: the
    // second case claims 65535 header bytes in a 10-byte file, and the last claims 4 bytes that
    // are not JSON.
    const std::vector<Case> cases = {
        {"too short", "abc"},
        {"header longer than the file", std::string("\xff\xff\x00\x00\x00\x00\x00\x00{}", 10)},
        {"cut data", bytes.substr(0, bytes.size() - 100)},
        {"header not JSON", std::string("\x04\x00\x00\x00\x00\x00\x00\x00{{{{", 12)},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, and each must throw a SpeechError whose text says
        // the file is damaged.
        writeText(folder / "model.safetensors", c.content);
        try {
            readSafetensors(folder / "model.safetensors");
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const SpeechError& e) {
            EXPECT_NE(std::string(e.what()).find("is damaged"), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

namespace {

// A zip archive of stored members, as PyTorch writes its checkpoints.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& members) {
    // Fields are written little-endian, byte by byte: u32(0x12345678) gives 78 56 34 12.
    auto u16 = [](unsigned v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff)}; };
    auto u32 = [&](unsigned v) { return u16(v & 0xffff) + u16(v >> 16); };
    std::string archive, directory;
    for (const auto& [name, data] : members) {
        // The member's offset is taken before its local header is appended, so the directory entry
        // points at that header.
        const auto offset = unsigned(archive.size());
        const std::string sizes = u32(0) + u32(unsigned(data.size())) + u32(unsigned(data.size()));
        archive += u32(0x04034b50) + u16(20) + u16(0) + u16(0) + u16(0) + u16(0) + sizes +
                   u16(unsigned(name.size())) + u16(0) + name + data;
        // The central directory repeats each member's sizes and name and adds the local header's
        // offset; it is built apart and appended after all the members.
        directory += u32(0x02014b50) + u16(20) + u16(20) + u16(0) + u16(0) + u16(0) + u16(0) + sizes +
                     u16(unsigned(name.size())) + u16(0) + u16(0) + u16(0) + u16(0) + u32(0) + u32(offset) +
                     name;
    }
    const auto directoryOffset = unsigned(archive.size());
    // The end record gives the member count twice, the directory's size, and its offset, which is
    // where the members end.
    return archive + directory + u32(0x06054b50) + u16(0) + u16(0) + u16(unsigned(members.size())) +
           u16(unsigned(members.size())) + u32(unsigned(directory.size())) + u32(directoryOffset) + u16(0);
}

} // namespace

// A pickle nesting a million lists must be refused without exhausting the stack.
TEST_F(ModelFilesTest, DeeplyNestedPickleIsRefusedWithoutCrashing) {
    // At this depth, handling each level by recursion would use up the stack, which is what the
    // test guards against.
    const int depth = 1000000;
    const std::string pickle = "\x80\x02" + std::string(depth, ']') + std::string(depth - 1, 'a') + ".";
    const std::string zip = storedZip({{"archive/data.pkl", pickle}});
    try {
        // The zip is handed over as bytes in memory, so no file is involved.
        readTorchCheckpoint(std::as_bytes(std::span<const char>(zip.data(), zip.size())));
        ADD_FAILURE() << "a list was taken for a state dictionary";
    } catch (const SpeechError& e) {
        // The only outcome allowed is refusal: the top-level value is a list, not a dictionary of
        // tensors.
        EXPECT_EQ(std::string(e.what()), "The model's weights file does not hold a dictionary of tensors.");
    }
}

// Nested dictionaries are followed, each once: a pickle whose dictionary holds itself ends.
TEST_F(ModelFilesTest, DictionaryHoldingItselfIsReadOnce) {
    const std::string pickle = std::string("\x80\x02}q\x00(X\x01\x00\x00\x00"
                                           "ah\x00u.",
                                           16);
    const std::string zip = storedZip({{"archive/data.pkl", std::string(pickle.data(), pickle.size())}});
    const auto tensors = readTorchCheckpoint(std::as_bytes(std::span<const char>(zip.data(), zip.size())));
    // The dictionary holds no tensors, so the result is empty; the test passes only if reading
    // returns at all.
    EXPECT_TRUE(tensors.empty());
}
