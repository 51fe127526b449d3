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

// A product's memory objects, made once per thread: making them on each call, with eight threads
// calling at once (a take's heads), took as long as a small product itself.
struct BoundProduct {
    std::shared_ptr<const Product> product;
    memory a, b, c, scratch;
    std::unordered_map<int, memory> args;
};

BoundProduct& boundProduct(const Key& key) {
    thread_local std::map<Key, BoundProduct> bound;
    if (auto found = bound.find(key); found != bound.end())
        return found->second;
    if (bound.size() >= maxCachedProducts)
        bound.clear();
    BoundProduct made;
    made.product = productFor(key);
    auto& engine = cpuEngine();
    made.a = memory(made.product->a, engine, nullptr);
    made.b = memory(made.product->b, engine, nullptr);
    made.c = memory(made.product->c, engine, nullptr);
    // The map holds handles to the same memory objects, so that setting their data is enough.
    made.args = {{DNNL_ARG_SRC, made.a}, {DNNL_ARG_WEIGHTS, made.b}, {DNNL_ARG_DST, made.c}};
    if (made.product->scratch.get_size() > 0) {
        made.scratch = memory(made.product->scratch, engine, nullptr);
        made.args.emplace(DNNL_ARG_SCRATCHPAD, made.scratch);
    }
    return bound.emplace(key, std::move(made)).first->second;
}

} // namespace

void activationProduct(int m, int n, int k, ProductOperand a, ProductOperand b, bool bf16, float* c,
                       long ldc) {
    if (m <= 0 || n <= 0 || k <= 0)
        return;
    BoundProduct& bound = boundProduct({omp_get_max_threads(), m, n, k, a.rowStride, a.columnStride,
                                        b.rowStride, b.columnStride, ldc, bf16});
    thread_local dnnl::stream stream(cpuEngine());
    thread_local std::vector<std::byte> scratch;
    if (const std::size_t bytes = bound.product->scratch.get_size(); bytes > 0) {
        if (scratch.size() < bytes)
            scratch.resize(bytes);
        bound.scratch.set_data_handle(scratch.data());
    }
    bound.a.set_data_handle(const_cast<void*>(a.data));
    bound.b.set_data_handle(const_cast<void*>(b.data));
    bound.c.set_data_handle(c);
    bound.product->primitive.execute(stream, bound.args);
    stream.wait();
}
