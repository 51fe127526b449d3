#include "Speech/PackedLinear.h"

#include "Speech/RoundedBf16.h"
#include "Speech/SpeechError.h"
#include "Speech/VectorLoops.h"
#include "Speech/WeightMemory.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>
#include <unordered_map>
#include <vector>

namespace {

using dnnl::memory;

dnnl::engine& cpuEngine() {
    static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

dnnl::stream& threadStream() {
    thread_local dnnl::stream stream(cpuEngine());
    return stream;
}

memory::data_type weightType(WeightPrecision precision) {
    return precision == WeightPrecision::bf16 ? memory::data_type::bf16 : memory::data_type::f32;
}

// One matrix product of a given shape and layout, created once: creating it dispatches and
// compiles a kernel, which costs more than a small product.
struct Product {
    dnnl::matmul primitive;
    memory::desc scratchDesc;
};

// The blocked layout of a product's packed weights, as comparable numbers. The library chooses the
// layout when the weights are packed, from the thread count of that moment, so two models of the
// same shapes (a model loaded again while the team was smaller, or a second model) can hold
// different layouts, and a product made for one would read the other's weights in the wrong order.
using WeightLayout = std::array<long, 40>;

WeightLayout weightLayout(const memory::desc& desc) {
    const dnnl_memory_desc_t& md = desc.data;
    WeightLayout layout{};
    std::size_t at = 0;
    auto put = [&](long value) {
        if (at == layout.size())
            throw SpeechError("A linear layer's packed weights have a layout this program cannot describe.");
        layout[at++] = value;
    };
    put(md.format_kind);
    put(md.data_type);
    put(md.ndims);
    put(md.offset0);
    for (int d = 0; d < md.ndims; ++d)
        put(md.padded_dims[d]);
    if (md.format_kind == dnnl_blocked) {
        const auto& blocking = md.format_desc.blocking;
        for (int d = 0; d < md.ndims; ++d)
            put(blocking.strides[d]);
        put(blocking.inner_nblks);
        for (int b = 0; b < blocking.inner_nblks; ++b) {
            put(blocking.inner_blks[b]);
            put(blocking.inner_idxs[b]);
        }
    }
    return layout;
}

// The library fixes a product's team when it makes it, from the caller's OpenMP thread count, and
// a take's count follows the cores free when it starts: a product made during a busy take, reused
// by an idle take of the same length, would run on the busy take's few threads.
struct ProductKey {
    int threads, rows, in, out, ldx, ldy;
    bool bf16, bias;
    int epilogue;
    bool bf16Result;
    WeightLayout layout;
    auto operator<=>(const ProductKey&) const = default;
};

// Products depend on shapes only, so all layers of one width share them. Takes differ in length,
// so they are keyed by their row count too, and a long session of different lengths must not
// grow the cache without bound.
constexpr std::size_t maxCachedProducts = 256;
std::mutex productsMutex;
std::map<ProductKey, std::shared_ptr<const Product>> products;

// Element offsets of one dimension in a blocked layout: the outer block index times its stride
// plus the position inside each inner block. A blocked layout's offset is the sum of its
// dimensions' offsets, so a weight is packed with two tables instead of a general reorder, which
// runs far slower than memory allows on these shapes.
std::vector<long> dimensionOffsets(const dnnl_memory_desc_t& md, int dim, int size) {
    const auto& blocking = md.format_desc.blocking;
    long blockProduct = 1;
    for (int b = 0; b < blocking.inner_nblks; ++b) {
        if (blocking.inner_idxs[b] == dim)
            blockProduct *= blocking.inner_blks[b];
    }
    std::vector<long> offsets(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
        long offset = (i / blockProduct) * blocking.strides[dim];
        long rest = i, innerStride = 1;
        for (int b = blocking.inner_nblks - 1; b >= 0; --b) {
            if (blocking.inner_idxs[b] == dim) {
                offset += (rest % blocking.inner_blks[b]) * innerStride;
                rest /= blocking.inner_blks[b];
            }
            innerStride *= blocking.inner_blks[b];
        }
        offsets[static_cast<std::size_t>(i)] = offset;
    }
    return offsets;
}

// weight[out][in] (the product's [in][out] operand transposed) into the blocked layout `desc`.
void packWeights(std::span<const float> weight, int in, int out, const memory::desc& desc, bool bf16,
                 void* target) {
    const dnnl_memory_desc_t& md = desc.data;
    if (md.format_kind != dnnl_blocked || md.ndims != 2) {
        // Not a blocked layout (never chosen on the processors we know): let the library convert.
        const memory::desc plainDesc({in, out}, memory::data_type::f32, memory::format_tag::ba);
        memory plain(plainDesc, cpuEngine(), const_cast<float*>(weight.data()));
        memory packed(desc, cpuEngine(), target);
        dnnl::reorder(plain, packed).execute(threadStream(), plain, packed);
        threadStream().wait();
        return;
    }
    // The target is zeroed memory, so the padding of partial blocks is already zero.
    const std::vector<long> rowOffsets = dimensionOffsets(md, 0, in),
                            columnOffsets = dimensionOffsets(md, 1, out);
    const long base = md.offset0;
    // In tiles, so that both the rows read and the blocks written stay in the cache.
    const int tile = 64;
    const int tiles = (out + tile - 1) / tile;
#pragma omp parallel for schedule(static)
    for (int t = 0; t < tiles; ++t) {
        const int firstOut = t * tile, lastOut = std::min(out, firstOut + tile);
        for (int i0 = 0; i0 < in; i0 += tile) {
            const int lastIn = std::min(in, i0 + tile);
            for (int o = firstOut; o < lastOut; ++o) {
                const float* source = weight.data() + static_cast<long>(o) * in;
                const long column = base + columnOffsets[static_cast<std::size_t>(o)];
                for (int i = i0; i < lastIn; ++i) {
                    const long at = column + rowOffsets[static_cast<std::size_t>(i)];
                    if (bf16)
                        static_cast<std::uint16_t*>(target)[at] = kernels::roundedBf16(source[i]);
                    else
                        static_cast<float*>(target)[at] = source[i];
                }
            }
        }
    }
}

} // namespace

struct PackedLinear::Packed {
    memory::desc weightDesc;
    WeightLayout layout;
    std::unique_ptr<WeightMemory> buffer; // zeroed: the padding of partial blocks relies on it
    memory weights;
    std::vector<float> bias;
};

bool cpuHasNativeBf16() {
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto bf16 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
    return (isa & bf16) == bf16;
}

WeightPrecision resolvePrecision(WeightPrecision precision) {
    if (precision != WeightPrecision::automatic)
        return precision;
    return cpuHasNativeBf16() ? WeightPrecision::bf16 : WeightPrecision::fp32;
}

const char* precisionName(WeightPrecision precision) {
    switch (precision) {
    case WeightPrecision::automatic:
        return "automatic";
    case WeightPrecision::fp32:
        return "fp32";
    case WeightPrecision::bf16:
        return "bf16";
    }
    return "fp32";
}

std::string matmulIsaName() {
    switch (dnnl::get_effective_cpu_isa()) {
    case dnnl::cpu_isa::avx512_core_amx:
        return "avx512_core_amx";
    case dnnl::cpu_isa::avx512_core_bf16:
        return "avx512_core_bf16";
    case dnnl::cpu_isa::avx512_core_vnni:
        return "avx512_core_vnni";
    case dnnl::cpu_isa::avx512_core:
        return "avx512_core";
    case dnnl::cpu_isa::avx2_vnni:
        return "avx2_vnni";
    case dnnl::cpu_isa::avx2:
        return "avx2";
    default:
        return "other";
    }
}

int productRowMultiple(WeightPrecision precision) {
    static const bool amx = dnnl::get_effective_cpu_isa() == dnnl::cpu_isa::avx512_core_amx;
    return amx && resolvePrecision(precision) == WeightPrecision::bf16 ? 32 : 1;
}

PackedLinear::PackedLinear(std::span<const float> weight, std::span<const float> bias, int in, int out,
                           WeightPrecision precision, Epilogue epilogue)
    : m_in(in), m_out(out), m_precision(resolvePrecision(precision)), m_epilogue(epilogue) {
    if (weight.size() != static_cast<std::size_t>(in) * static_cast<std::size_t>(out) ||
        (!bias.empty() && bias.size() != static_cast<std::size_t>(out)))
        throw SpeechError("A linear layer's weights do not match its size.");
    auto packed = std::make_shared<Packed>();
    const auto type = weightType(m_precision);
    try {
        // Let the library choose the weights' layout for a typical take; it does not depend on
        // the row count, and products of other row counts are created with this layout.
        const memory::desc src({64, in}, type, memory::format_tag::ab);
        const memory::desc anyWeights({in, out}, type, memory::format_tag::any);
        const memory::desc dst({64, out}, memory::data_type::f32, memory::format_tag::ab);
        const dnnl::matmul::primitive_desc chooser(dnnl::matmul::desc(src, anyWeights, dst), cpuEngine());
        packed->weightDesc = chooser.weights_desc();
        packed->layout = weightLayout(packed->weightDesc);
        packed->buffer = std::make_unique<WeightMemory>(packed->weightDesc.get_size());
        packed->weights = memory(packed->weightDesc, cpuEngine(), packed->buffer->data());
        packWeights(weight, in, out, packed->weightDesc, m_precision == WeightPrecision::bf16,
                    packed->buffer->data());
    } catch (const dnnl::error& e) {
        throw SpeechError(std::string("The matrix library could not prepare a linear layer (") + e.what() +
                          ").");
    }
    packed->bias.assign(bias.begin(), bias.end());
    m_packed = std::move(packed);
}

std::size_t PackedLinear::weightBytes() const {
    return m_packed ? m_packed->weightDesc.get_size() : 0;
}

void PackedLinear::apply(const float* x, int rows, int ldx, float* y, int ldy) const {
    if (rows <= 0 || !m_packed)
        return;
    const bool bf16 = m_precision == WeightPrecision::bf16;
    // The bf16 product wants bf16 activations: round them once into a contiguous buffer.
    thread_local std::vector<std::uint16_t> rounded;
    const void* source = x;
    if (bf16) {
        rounded.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(m_in));
        std::uint16_t* out = rounded.data();
        const long total = static_cast<long>(rows) * m_in;
        const VectorLoops& loops = vectorLoops();
#pragma omp parallel for schedule(static) if (total > 65536)
        for (int r = 0; r < rows; ++r)
            loops.roundToBf16(x + static_cast<long>(r) * ldx, m_in, out + static_cast<long>(r) * m_in);
        source = rounded.data();
        ldx = m_in;
    }
    multiply(source, rows, ldx, y, ldy, false);
}

void PackedLinear::applyBf16(const std::uint16_t* x, int rows, int ldx, float* y, int ldy) const {
    if (m_precision != WeightPrecision::bf16)
        throw SpeechError("A linear layer in fp32 was given bf16 activations.");
    if (rows <= 0 || !m_packed)
        return;
    multiply(x, rows, ldx, y, ldy, false);
}

void PackedLinear::applyBf16(const std::uint16_t* x, int rows, std::uint16_t* y) const {
    if (m_precision != WeightPrecision::bf16)
        throw SpeechError("A linear layer in fp32 was given bf16 activations.");
    if (rows <= 0 || !m_packed)
        return;
    multiply(x, rows, m_in, y, m_out, true);
}

namespace {

// A product and its memory objects, made once per thread and product: making the objects (and
// the map of arguments) on each call cost more than the call's own set-up, and a take's layers
// call hundreds of products. Each call points them at its own data and weights.
struct BoundProduct {
    std::shared_ptr<const Product> product;
    memory src, dst, bias, scratch;
    std::unordered_map<int, memory> args;
};

BoundProduct bindProduct(const ProductKey& key, const memory::desc& weightDesc, memory::data_type type,
                         PackedLinear::Epilogue epilogue) {
    const memory::desc srcDesc({key.rows, key.in}, type, {key.ldx, 1});
    const memory::desc dstDesc(
        {key.rows, key.out}, key.bf16Result ? memory::data_type::bf16 : memory::data_type::f32, {key.ldy, 1});
    const memory::desc biasDesc({1, key.out}, memory::data_type::f32, memory::format_tag::ab);
    std::shared_ptr<const Product> product;
    {
        std::lock_guard lock(productsMutex);
        if (auto found = products.find(key); found != products.end())
            product = found->second;
    }
    if (!product) {
        dnnl::primitive_attr attr;
        // Scratch memory is ours, per calling thread, so that one product may run on several
        // threads at once.
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        if (epilogue != PackedLinear::Epilogue::none) {
            dnnl::post_ops ops;
            if (epilogue == PackedLinear::Epilogue::silu)
                ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
            else if (epilogue == PackedLinear::Epilogue::gelu)
                ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
            else if (epilogue == PackedLinear::Epilogue::relu)
                ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
            else
                ops.append_sum(1.0f);
            attr.set_post_ops(ops);
        }
        const auto desc = key.bias ? dnnl::matmul::desc(srcDesc, weightDesc, biasDesc, dstDesc)
                                   : dnnl::matmul::desc(srcDesc, weightDesc, dstDesc);
        const dnnl::matmul::primitive_desc pd(desc, attr, cpuEngine());
        auto made = std::make_shared<Product>(Product{dnnl::matmul(pd), pd.scratchpad_desc()});
        std::lock_guard lock(productsMutex);
        if (products.size() >= maxCachedProducts)
            products.clear();
        products.emplace(key, made);
        product = std::move(made);
    }
    auto& engine = cpuEngine();
    BoundProduct bound{product, memory(srcDesc, engine, nullptr), memory(dstDesc, engine, nullptr), {}, {},
                       {}};
    // The map holds handles to the same memory objects, so that setting their data is enough; the
    // weights' entry is set by each call (layers of one shape share the product).
    bound.args = {{DNNL_ARG_SRC, bound.src}, {DNNL_ARG_WEIGHTS, memory()}, {DNNL_ARG_DST, bound.dst}};
    if (key.bias) {
        bound.bias = memory(biasDesc, engine, nullptr);
        bound.args.emplace(DNNL_ARG_BIAS, bound.bias);
    }
    if (product->scratchDesc.get_size() > 0) {
        bound.scratch = memory(product->scratchDesc, engine, nullptr);
        bound.args.emplace(DNNL_ARG_SCRATCHPAD, bound.scratch);
    }
    return bound;
}

} // namespace

void PackedLinear::multiply(const void* source, int rows, int ldx, void* y, int ldy, bool bf16Result) const {
    const bool bf16 = m_precision == WeightPrecision::bf16;
    const bool hasBias = !m_packed->bias.empty();
    const int epilogue = static_cast<int>(m_epilogue);
    const ProductKey key{
        omp_get_max_threads(), rows, m_in, m_out, ldx, ldy, bf16, hasBias, epilogue, bf16Result,
        m_packed->layout};
    thread_local std::map<ProductKey, BoundProduct> boundProducts;
    auto found = boundProducts.find(key);
    if (found == boundProducts.end()) {
        if (boundProducts.size() >= maxCachedProducts)
            boundProducts.clear();
        found = boundProducts
                    .emplace(key, bindProduct(key, m_packed->weightDesc, weightType(m_precision), m_epilogue))
                    .first;
    }
    BoundProduct& bound = found->second;
    thread_local std::vector<std::byte> scratch;
    if (const std::size_t bytes = bound.product->scratchDesc.get_size(); bytes > 0) {
        if (scratch.size() < bytes)
            scratch.resize(bytes);
        bound.scratch.set_data_handle(scratch.data());
    }
    bound.src.set_data_handle(const_cast<void*>(source));
    bound.dst.set_data_handle(y);
    if (hasBias)
        bound.bias.set_data_handle(const_cast<float*>(m_packed->bias.data()));
    bound.args.at(DNNL_ARG_WEIGHTS) = m_packed->weights;
    bound.product->primitive.execute(threadStream(), bound.args);
    threadStream().wait();
}

void packInParallel(std::size_t count, const std::function<void(std::size_t, std::vector<float>&)>& pack,
                    const std::function<void(std::size_t)>& release) {
    std::vector<std::string> failures(count);
    bool outOfMemory = false;
    std::vector<std::vector<float>> buffers(static_cast<std::size_t>(std::max(1, omp_get_max_threads())));
#pragma omp parallel for schedule(dynamic, 1)
    for (std::size_t i = 0; i < count; ++i) {
        try {
            pack(i, buffers[static_cast<std::size_t>(omp_get_thread_num())]);
        } catch (const std::bad_alloc&) {
#pragma omp atomic write
            outOfMemory = true;
        } catch (const std::exception& e) {
            failures[i] = e.what();
        }
#pragma omp critical(packedLinearRelease)
        release(i);
    }
    if (outOfMemory)
        throw std::bad_alloc();
    for (const std::string& failure : failures) {
        if (!failure.empty())
            throw SpeechError(failure);
    }
}
