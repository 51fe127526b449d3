#include "Speech/ParakeetConfig.h"

#include "Speech/SpeechError.h"

#include <cmath>
#include <yaml-cpp/yaml.h>

namespace {

class ConfigReader {
public:
    explicit ConfigReader(YAML::Node root) : m_root(std::move(root)) {}

    // The node at a dotted path, with "${a.b}" interpolations followed as the framework does.
    YAML::Node at(const std::string& path, int depth = 0) const {
        if (depth > 8)
            throw SpeechError("The model configuration has a circular reference at " + path + ".");
        // Rebinding with reset(), never assignment: assigning a yaml-cpp node rewrites the tree.
        YAML::Node node;
        node.reset(m_root);
        std::size_t start = 0;
        while (start <= path.size()) {
            const std::size_t dot = path.find('.', start);
            const std::string key =
                path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (!node.IsMap())
                return YAML::Node();
            const YAML::Node& parent = node;
            const YAML::Node child = parent[key];
            if (!child)
                return YAML::Node();
            node.reset(child);
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        if (node.IsScalar()) {
            const std::string text = node.Scalar();
            if (text.starts_with("${") && text.ends_with("}"))
                return at(text.substr(2, text.size() - 3), depth + 1);
        }
        return node;
    }

    template <class T>
    T required(const std::string& path) const {
        const YAML::Node node = at(path);
        if (!node || node.IsNull())
            throw SpeechError("The model configuration has no " + path + ".");
        try {
            return node.as<T>();
        } catch (const YAML::Exception&) {
            throw SpeechError("The model configuration has an unreadable " + path + ".");
        }
    }

    template <class T>
    T optional(const std::string& path, T fallback) const {
        const YAML::Node node = at(path);
        if (!node || node.IsNull())
            return fallback;
        try {
            return node.as<T>();
        } catch (const YAML::Exception&) {
            throw SpeechError("The model configuration has an unreadable " + path + ".");
        }
    }

    std::vector<int> integers(const std::string& path) const {
        const YAML::Node node = at(path);
        std::vector<int> out;
        if (!node || !node.IsSequence())
            return out;
        for (const auto& item : node) {
            try {
                out.push_back(item.as<int>());
            } catch (const YAML::Exception&) {
                throw SpeechError("The model configuration has an unreadable " + path + ".");
            }
        }
        return out;
    }

private:
    YAML::Node m_root;
};

void require(bool condition, const std::string& what) {
    if (!condition)
        throw SpeechError("This model is not supported: " + what + ".");
}

} // namespace

ParakeetConfig ParakeetConfig::fromYaml(const std::string& text) {
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception&) {
        throw SpeechError("The model configuration is not valid YAML.");
    }
    if (!root.IsMap())
        throw SpeechError("The model configuration is not valid YAML.");
    const ConfigReader cfg(root);
    ParakeetConfig c;

    c.sampleRate = cfg.optional<int>("preprocessor.sample_rate", 16000);
    require(c.sampleRate == 16000, "its sample rate is not 16 kHz");
    c.features = cfg.required<int>("preprocessor.features");
    c.fftSize = cfg.optional<int>("preprocessor.n_fft", 512);
    c.windowLength =
        static_cast<int>(std::lround(cfg.optional<double>("preprocessor.window_size", 0.025) * c.sampleRate));
    c.hopLength = static_cast<int>(
        std::lround(cfg.optional<double>("preprocessor.window_stride", 0.01) * c.sampleRate));
    c.preemphasis = cfg.optional<float>("preprocessor.preemph", 0.97f);
    require(cfg.optional<std::string>("preprocessor.normalize", "per_feature") == "per_feature",
            "its features are not normalised per feature");
    require(cfg.optional<std::string>("preprocessor.window", "hann") == "hann", "its window is not Hann");
    require(cfg.optional<bool>("preprocessor.log", true), "its features are not logarithmic");
    require(cfg.optional<int>("preprocessor.frame_splicing", 1) == 1, "it splices frames");
    require(c.features > 0 && c.fftSize >= c.windowLength && c.windowLength > 0 && c.hopLength > 0 &&
                c.fftSize <= 8192,
            "its front end sizes are out of range");

    c.layers = cfg.required<int>("encoder.n_layers");
    c.modelWidth = cfg.required<int>("encoder.d_model");
    c.heads = cfg.required<int>("encoder.n_heads");
    c.feedForwardExpansion = cfg.optional<int>("encoder.ff_expansion_factor", 4);
    c.subsamplingChannels = cfg.required<int>("encoder.subsampling_conv_channels");
    c.subsamplingFactor = cfg.optional<int>("encoder.subsampling_factor", 4);
    c.convKernel = cfg.optional<int>("encoder.conv_kernel_size", 31);
    c.useBias = cfg.optional<bool>("encoder.use_bias", true);
    c.xscaling = cfg.optional<bool>("encoder.xscaling", true);
    require(cfg.optional<int>("encoder.feat_in", c.features) == c.features,
            "its encoder input width differs");
    require(cfg.optional<std::string>("encoder.subsampling", "striding") == "dw_striding" &&
                c.subsamplingFactor == 8,
            "its subsampling is not 8x depthwise-striding");
    require(cfg.optional<std::string>("encoder.self_attention_model", "rel_pos") == "rel_pos",
            "its attention is not relative-position attention");
    require(cfg.optional<std::string>("encoder.conv_norm_type", "batch_norm") == "batch_norm",
            "its convolution module does not use batch normalisation");
    require(cfg.optional<int>("encoder.feat_out", -1) <= 0, "its encoder has an output projection");
    require(c.layers > 0 && c.modelWidth > 0 && c.heads > 0 && c.modelWidth % c.heads == 0 &&
                c.modelWidth % 2 == 0 && c.subsamplingChannels > 0 && c.convKernel % 2 == 1 &&
                c.feedForwardExpansion > 0,
            "its encoder sizes are out of range");
    const auto context = cfg.integers("encoder.att_context_size");
    require(context.empty() || (context.size() == 2 && context[0] == -1 && context[1] == -1),
            "its attention context is limited");

    c.vocabularySize = cfg.required<int>("decoder.vocab_size");
    c.predictionHidden = cfg.required<int>("decoder.prednet.pred_hidden");
    c.predictionLayers = cfg.optional<int>("decoder.prednet.pred_rnn_layers", 1);
    c.jointHidden = cfg.required<int>("joint.jointnet.joint_hidden");
    require(cfg.optional<std::string>("joint.jointnet.activation", "relu") == "relu",
            "its joint activation is not ReLU");
    require(cfg.optional<bool>("decoder.blank_as_pad", true), "its blank is not the padding token");
    require(cfg.optional<int>("joint.jointnet.encoder_hidden", c.modelWidth) == c.modelWidth &&
                cfg.optional<int>("joint.jointnet.pred_hidden", c.predictionHidden) == c.predictionHidden,
            "its joint network widths do not match");

    c.durations = cfg.integers("decoding.durations");
    if (c.durations.empty())
        c.durations = cfg.integers("model_defaults.tdt_durations");
    if (c.durations.empty())
        c.durations = cfg.integers("loss.tdt_kwargs.durations");
    require(!c.durations.empty(), "it is not a TDT model (no durations)");
    for (int d : c.durations)
        require(d >= 0 && d <= 64, "its durations are out of range");
    require(cfg.optional<int>("joint.num_extra_outputs", static_cast<int>(c.durations.size())) ==
                static_cast<int>(c.durations.size()),
            "its joint outputs do not match its durations");
    c.maxSymbolsPerFrame = cfg.optional<int>("decoding.greedy.max_symbols", 10);
    if (c.maxSymbolsPerFrame <= 0)
        c.maxSymbolsPerFrame = 10;
    require(c.vocabularySize > 0 && c.predictionHidden > 0 && c.predictionLayers > 0 && c.jointHidden > 0,
            "its decoder sizes are out of range");

    std::string tokenizer = cfg.optional<std::string>("tokenizer.model_path", "");
    if (tokenizer.starts_with("nemo:"))
        tokenizer.erase(0, 5);
    if (const auto slash = tokenizer.rfind('/'); slash != std::string::npos)
        tokenizer.erase(0, slash + 1);
    c.tokenizerFile = tokenizer;
    return c;
}
