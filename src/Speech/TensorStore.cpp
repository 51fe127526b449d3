#include "Speech/TensorStore.h"

#include "Speech/MappedFile.h"
#include "Speech/SpeechError.h"

#include <cstring>

std::int64_t TensorView::elementCount() const {
    std::int64_t count = 1;
    for (std::int64_t d : shape)
        count *= d;
    return count;
}

std::size_t dtypeSize(DType dtype) {
    switch (dtype) {
    case DType::F32:
    case DType::I32:
        return 4;
    case DType::F16:
    case DType::BF16:
        return 2;
    case DType::I64:
        return 8;
    }
    return 4;
}

std::string describeShape(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

TensorStore::TensorStore(std::shared_ptr<const MappedFile> file, std::map<std::string, TensorView> tensors)
    : m_tensors(std::move(tensors)) {
    if (file)
        m_files.push_back(std::move(file));
}

TensorStore TensorStore::join(std::vector<TensorStore> stores) {
    TensorStore joined;
    for (TensorStore& store : stores) {
        for (auto& [name, view] : store.m_tensors) {
            if (!joined.m_tensors.emplace(name, std::move(view)).second)
                throw SpeechError("The model's weight files hold the tensor " + name + " twice.");
        }
        for (auto& file : store.m_files)
            joined.m_files.push_back(std::move(file));
        for (auto& widened : store.m_widened)
            joined.m_widened.push_back(std::move(widened));
    }
    return joined;
}

namespace {

float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1f;
    std::uint32_t mantissa = h & 0x3ff;
    std::uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            exponent = 127 - 15 + 1;
            while (!(mantissa & 0x400)) {
                mantissa <<= 1;
                --exponent;
            }
            bits = sign | (exponent << 23) | ((mantissa & 0x3ff) << 13);
        }
    } else if (exponent == 31) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

} // namespace

const TensorView& TensorStore::check(const std::string& name, const std::vector<std::int64_t>& shape) const {
    const auto found = m_tensors.find(name);
    if (found == m_tensors.end())
        throw SpeechError("The model is missing the tensor " + name + ".");
    const TensorView& tensor = found->second;
    if (tensor.shape != shape) {
        throw SpeechError("The model's tensor " + name + " has the shape " + describeShape(tensor.shape) +
                          " where " + describeShape(shape) + " was expected.");
    }
    if (tensor.bytes.size() != static_cast<std::size_t>(tensor.elementCount()) * dtypeSize(tensor.dtype))
        throw SpeechError("The model's tensor " + name + " is truncated.");
    if (tensor.dtype == DType::I32 || tensor.dtype == DType::I64)
        throw SpeechError("The model's tensor " + name + " holds integers where floats were expected.");
    return tensor;
}

namespace {

void widen(const TensorView& tensor, float* out) {
    const auto count = static_cast<std::size_t>(tensor.elementCount());
    const std::byte* raw = tensor.bytes.data();
    if (tensor.dtype == DType::F32) {
        std::memcpy(out, raw, count * 4);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t h;
        std::memcpy(&h, raw + 2 * i, 2);
        if (tensor.dtype == DType::F16) {
            out[i] = halfToFloat(h);
        } else {
            const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
            std::memcpy(&out[i], &bits, 4);
        }
    }
}

} // namespace

std::span<const float> TensorStore::floats(const std::string& name, const std::vector<std::int64_t>& shape) {
    const TensorView& tensor = check(name, shape);
    const auto count = static_cast<std::size_t>(tensor.elementCount());
    if (tensor.dtype == DType::F32 &&
        reinterpret_cast<std::uintptr_t>(tensor.bytes.data()) % alignof(float) == 0)
        return {reinterpret_cast<const float*>(tensor.bytes.data()), count};
    auto widened = std::make_unique<std::vector<float>>(count);
    widen(tensor, widened->data());
    m_widened.push_back(std::move(widened));
    return *m_widened.back();
}

void TensorStore::appendFloats(const std::string& name, const std::vector<std::int64_t>& shape,
                               std::vector<float>& out) const {
    const TensorView& tensor = check(name, shape);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(tensor.elementCount()));
    widen(tensor, out.data() + at);
}

void TensorStore::release(const std::string& name) const {
    const auto found = m_tensors.find(name);
    if (found != m_tensors.end())
        dropPages(found->second.bytes);
}

void TensorStore::dropPages(std::span<const std::byte> bytes) const {
    for (const auto& file : m_files) {
        const auto whole = file->bytes();
        if (bytes.data() >= whole.data() && bytes.data() + bytes.size() <= whole.data() + whole.size()) {
            file->dropPages(bytes);
            return;
        }
    }
}

void TensorStore::release(std::span<const float> data) {
    if (data.empty())
        return;
    for (auto& widened : m_widened) {
        if (widened && widened->data() == data.data()) {
            widened.reset();
            return;
        }
    }
    dropPages(std::as_bytes(data));
}
