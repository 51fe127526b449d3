#include "SpeechFixtures.h"

#include "Speech/Kernels.h"
#include "Speech/Safetensors.h"
#include "Speech/TarArchive.h"
#include "Speech/TorchCheckpoint.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

void SpeechTest::SetUp() {
    TestEnvironment::SetUp();
    kernels::setThreadCount(2);
}

namespace speechfixtures {

std::filesystem::path folder() {
    return CORVALEN_SPEECH_FIXTURES;
}

std::filesystem::path nemo(const std::string& variant) {
    return folder() / (variant + ".nemo");
}

Reference::Reference(const std::string& variant)
    : m_store(readSafetensors(folder() / (variant + "-reference.safetensors"))) {}

Matrix Reference::matrix(const std::string& name) {
    const TensorView& view = m_store.tensors().at(name);
    Matrix m(static_cast<int>(view.shape.at(0)), static_cast<int>(view.shape.at(1)));
    const auto values = m_store.floats(name, view.shape);
    std::copy(values.begin(), values.end(), m.data.begin());
    return m;
}

std::vector<float> Reference::floats(const std::string& name) {
    const auto values = m_store.floats(name, m_store.tensors().at(name).shape);
    return {values.begin(), values.end()};
}

std::vector<int> Reference::integers(const std::string& name) {
    const TensorView& view = m_store.tensors().at(name);
    std::vector<int> out(static_cast<std::size_t>(view.elementCount()));
    std::memcpy(out.data(), view.bytes.data(), out.size() * 4);
    return out;
}

std::vector<float> randomValues(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values)
        v = uniform(random);
    return values;
}

double relativeError(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    double difference = 0, norm = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        difference += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        norm += double(b[i]) * b[i];
    }
    return std::sqrt(difference / std::max(norm, 1e-30));
}

namespace {

std::uint16_t toHalf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const std::uint32_t sign = (bits >> 16) & 0x8000;
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
    std::uint32_t mantissa = bits & 0x7fffff;
    if (exponent <= 0) {
        if (exponent < -10)
            return static_cast<std::uint16_t>(sign);
        mantissa |= 0x800000;
        return static_cast<std::uint16_t>(sign | (mantissa >> (14 - exponent)));
    }
    if (exponent >= 31)
        return static_cast<std::uint16_t>(sign | 0x7c00);
    return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13));
}

std::string asBytes(const TensorView& view, const std::string& dtype) {
    if (view.dtype != DType::F32 || dtype == "F32")
        return std::string(reinterpret_cast<const char*>(view.bytes.data()), view.bytes.size());
    const std::size_t count = view.bytes.size() / 4;
    std::string out(count * 2, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        float value;
        std::memcpy(&value, view.bytes.data() + 4 * i, 4);
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        const std::uint16_t half = dtype == "F16" ? toHalf(value) : static_cast<std::uint16_t>(bits >> 16);
        std::memcpy(out.data() + 2 * i, &half, 2);
    }
    return out;
}

} // namespace

void writeSafetensors(const std::filesystem::path& path, const std::map<std::string, TensorView>& tensors,
                      const std::string& dtype) {
    nlohmann::json header = nlohmann::json::object();
    header["__metadata__"] = {{"format", "pt"}};
    std::string data;
    for (const auto& [name, view] : tensors) {
        const std::string bytes = asBytes(view, dtype);
        std::string type = view.dtype == DType::I64 ? "I64" : (view.dtype == DType::F32 ? dtype : "F32");
        header[name] = {{"dtype", type},
                        {"shape", view.shape},
                        {"data_offsets", {data.size(), data.size() + bytes.size()}}};
        data += bytes;
    }
    std::string text = header.dump();
    const std::uint64_t length = text.size();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << text << data;
}

NemoParts readNemo(const std::string& variant) {
    NemoParts parts;
    std::ifstream in(nemo(variant), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    parts.archive = bytes.str();
    const auto members =
        readTarMembers(std::as_bytes(std::span<const char>(parts.archive.data(), parts.archive.size())));
    for (const auto& [name, data] : members) {
        const std::string text(reinterpret_cast<const char*>(data.data()), data.size());
        if (name == "model_config.yaml")
            parts.config = text;
        else if (name.ends_with("tokenizer.model"))
            parts.tokenizer = text;
        else if (name == "model_weights.ckpt")
            parts.tensors = readTorchCheckpoint(data);
    }
    return parts;
}

} // namespace speechfixtures
