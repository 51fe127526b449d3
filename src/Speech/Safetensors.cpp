#include "Speech/Safetensors.h"

#include "Speech/MappedFile.h"
#include "Speech/SpeechError.h"

#include <cstring>
#include <nlohmann/json.hpp>

TensorStore readSafetensors(const std::filesystem::path& path) {
    auto file = MappedFile::open(path);
    const auto bytes = file->bytes();
    const std::string damaged = "The weights file " + path.filename().string() + " is damaged";
    if (bytes.size() < 8)
        throw SpeechError(damaged + " (too short).");
    std::uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
    if (headerLength > bytes.size() - 8)
        throw SpeechError(damaged + " (truncated header).");
    const auto data = bytes.subspan(8 + headerLength);

    nlohmann::json header;
    try {
        header = nlohmann::json::parse(reinterpret_cast<const char*>(bytes.data()) + 8,
                                       reinterpret_cast<const char*>(bytes.data()) + 8 + headerLength);
    } catch (const nlohmann::json::exception&) {
        throw SpeechError(damaged + " (unreadable header).");
    }
    if (!header.is_object())
        throw SpeechError(damaged + " (unreadable header).");

    std::map<std::string, TensorView> tensors;
    for (const auto& [name, entry] : header.items()) {
        if (name == "__metadata__")
            continue;
        try {
            TensorView view;
            const std::string dtype = entry.at("dtype").get<std::string>();
            if (dtype == "F32")
                view.dtype = DType::F32;
            else if (dtype == "F16")
                view.dtype = DType::F16;
            else if (dtype == "BF16")
                view.dtype = DType::BF16;
            else if (dtype == "I32")
                view.dtype = DType::I32;
            else if (dtype == "I64")
                view.dtype = DType::I64;
            else
                throw SpeechError("The tensor " + name + " has the unsupported type " + dtype + ".");
            for (const auto& d : entry.at("shape")) {
                const auto dim = d.get<std::int64_t>();
                if (dim < 0 || dim > (std::int64_t{1} << 40))
                    throw SpeechError(damaged + " (bad shape of " + name + ").");
                view.shape.push_back(dim);
            }
            const auto begin = entry.at("data_offsets").at(0).get<std::uint64_t>();
            const auto end = entry.at("data_offsets").at(1).get<std::uint64_t>();
            if (begin > end || end > data.size())
                throw SpeechError(damaged + " (tensor " + name + " lies outside the file).");
            view.bytes = data.subspan(begin, end - begin);
            if (view.bytes.size() != static_cast<std::size_t>(view.elementCount()) * dtypeSize(view.dtype))
                throw SpeechError(damaged + " (tensor " + name + " has the wrong size).");
            tensors.emplace(name, std::move(view));
        } catch (const nlohmann::json::exception&) {
            throw SpeechError(damaged + " (bad entry for " + name + ").");
        }
    }
    return TensorStore(std::move(file), std::move(tensors));
}
