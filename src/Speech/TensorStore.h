#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

class MappedFile;

enum class DType { F32, F16, BF16, I32, I64 };

// One named tensor of a checkpoint: its element type, its shape and its bytes, a view into the
// mapped file that the store keeps alive.
struct TensorView {
    DType dtype = DType::F32;
    std::vector<std::int64_t> shape;
    std::span<const std::byte> bytes;

    std::int64_t elementCount() const;
};

// The tensors of one checkpoint by name. Float weights in F32 are used in place; F16 and BF16
// ones are widened once, on first use. Not thread-safe while loading; read-only afterwards.
class TensorStore {
public:
    TensorStore() = default;
    TensorStore(std::shared_ptr<const MappedFile> file, std::map<std::string, TensorView> tensors);

    // The tensors of several stores in one (the shards of a checkpoint), each still backed by its
    // own file. Throws SpeechError when two stores hold a tensor of the same name.
    static TensorStore join(std::vector<TensorStore> stores);

    bool contains(const std::string& name) const { return m_tensors.count(name) != 0; }
    const std::map<std::string, TensorView>& tensors() const { return m_tensors; }

    // The tensor as floats, checked against the expected shape. Throws SpeechError naming the
    // tensor when it is missing, has another shape or is not a floating-point tensor.
    std::span<const float> floats(const std::string& name, const std::vector<std::int64_t>& shape);

    // Checks that the tensor exists with the expected shape and a floating-point type, without
    // reading it. Throws SpeechError as floats() does.
    const TensorView& check(const std::string& name, const std::vector<std::int64_t>& shape) const;

    // Appends the tensor, widened to floats, to `out`. Unlike floats() it keeps nothing, so it may
    // run on several threads at once: weights that are packed are widened one at a time into the
    // packing thread's buffer instead of all at once.
    void appendFloats(const std::string& name, const std::vector<std::int64_t>& shape,
                      std::vector<float>& out) const;

    // Says that the named tensor's pages of the mapped file will not be read again.
    void release(const std::string& name) const;

    // Says that `data`, a span floats() gave, will not be read again: its pages of the mapped
    // file leave the process's memory (a later read would fetch them again from the file).
    void release(std::span<const float> data);

private:
    void dropPages(std::span<const std::byte> bytes) const;

    std::vector<std::shared_ptr<const MappedFile>> m_files;
    std::map<std::string, TensorView> m_tensors;
    std::vector<std::unique_ptr<std::vector<float>>> m_widened;
};

std::string describeShape(const std::vector<std::int64_t>& shape);
std::size_t dtypeSize(DType dtype);
