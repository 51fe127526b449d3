#include "Speech/ActivationProduct.h"

#include <cstddef>
#include <map>
#include <memory>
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

// With the caller's thread count: the library fixes a product's team when it makes it (see
// PackedLinear).
struct Key {
    int threads, m, n, k;
    long aRow, aColumn, bRow, bColumn, ldc;
    bool bf16;
    auto operator<=>(const Key&) const = default;
};

struct Product {
    dnnl::matmul primitive;
    memory::desc a, b, c, scratch;
};

// Takes differ in length, so products are kept per length, and a long session must not grow the
// cache without bound.
constexpr std::size_t maxCachedProducts = 256;
std::mutex productsMutex;
std::map<Key, std::shared_ptr<const Product>> products;

std::shared_ptr<const Product> productFor(const Key& key) {
    {
        std::lock_guard lock(productsMutex);
        if (auto found = products.find(key); found != products.end())
            return found->second;
    }
    const auto type = key.bf16 ? memory::data_type::bf16 : memory::data_type::f32;
    const memory::desc a({key.m, key.k}, type, {key.aRow, key.aColumn});
    const memory::desc b({key.k, key.n}, type, {key.bRow, key.bColumn});
    const memory::desc c({key.m, key.n}, memory::data_type::f32, {key.ldc, 1});
    dnnl::primitive_attr attr;
    // Scratch memory is ours, per calling thread, so that one product may run on several threads.
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, c), attr, cpuEngine());
    auto made = std::make_shared<const Product>(Product{dnnl::matmul(pd), a, b, c, pd.scratchpad_desc()});
    std::lock_guard lock(productsMutex);
    if (products.size() >= maxCachedProducts)
        products.clear();
    products.emplace(key, made);
    return made;
}

} // namespace

void activationProduct(int m, int n, int k, ProductOperand a, ProductOperand b, bool bf16, float* c,
                       long ldc) {
    if (m <= 0 || n <= 0 || k <= 0)
        return;
    const auto product = productFor({omp_get_max_threads(), m, n, k, a.rowStride, a.columnStride, b.rowStride,
                                     b.columnStride, ldc, bf16});
    thread_local dnnl::stream stream(cpuEngine());
    thread_local std::vector<std::byte> scratch;
    const std::size_t scratchBytes = product->scratch.get_size();
    if (scratch.size() < scratchBytes)
        scratch.resize(scratchBytes);
    auto& engine = cpuEngine();
    std::unordered_map<int, memory> args{
        {DNNL_ARG_SRC, memory(product->a, engine, const_cast<void*>(a.data))},
        {DNNL_ARG_WEIGHTS, memory(product->b, engine, const_cast<void*>(b.data))},
        {DNNL_ARG_DST, memory(product->c, engine, c)}};
    if (scratchBytes > 0)
        args.emplace(DNNL_ARG_SCRATCHPAD, memory(product->scratch, engine, scratch.data()));
    product->primitive.execute(stream, args);
    stream.wait();
}
