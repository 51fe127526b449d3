/*
 * Implements the voice's building blocks over row-major Matrix data, one row per step and one
 * column per channel. Weights hands out store tensors, records which ones to release and queues
 * weight packing jobs. The constructors of Conv1d, ConvTranspose1d and Lstm only queue their
 * PackedLinear products, which hold their weights once packQueued has run. The blocks chain these
 * products with unfolding, style-driven norms and activations, keeping scratch memory in
 * thread-local buffers between calls. Long operations take a check callback and call it between
 * tiles, rounds or stages, so that a stop can interrupt them.
 */
#include "Speech/KokoroBlocks.h"

#include "Speech/Kernels.h"
#include "Speech/SpeechError.h"
#include "Speech/TensorStore.h"
#include "Speech/VectorLoops.h"
#include "Speech/WeightMemory.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <omp.h>
#include <utility>

namespace kokoro {

namespace {

// Output steps per product of a convolution: the unfolded input of a tile stays in the cache's
// reach, and a few fixed row counts keep the product cache small.
constexpr int convolutionTile = 1024;
// A convolution whose weights stay in a core's cache, over many steps (the generator's), runs as
// one parallel loop over slices of this many steps, each thread unfolding its own slice and
// multiplying it on its own: a tile at a time, the unfolding and the product each woke the thread
// team, and the team's wake-ups and the unfolded tile's trip through memory cost more than the
// product itself.
constexpr int convolutionSlice = 256;
// 2 MB of packed weights: a convolution at or below this size, over enough steps, takes the slice
// path (see inSlices).
constexpr std::size_t sliceWeightBytes = std::size_t{2} << 20;
// Multiply-adds between two looks at the stop inside such a convolution (a few milliseconds'
// work), in whole slices for every thread.
constexpr double roundWork = 1 << 30;
// At most 96 slices a round, whatever roundWork would allow.
constexpr int roundSlices = 96;

// The unfolding buffer of the calling thread, kept from call to call: a fresh one costs a page
// fault per page on every convolution.
std::vector<float>& scratch(std::size_t size) {
    // One buffer per thread that only grows. The caller gets the whole buffer, possibly larger
    // than size, holding whatever the previous call left in it.
    thread_local std::vector<float> buffer;
    if (buffer.size() < size)
        buffer.resize(size);
    return buffer;
}

// Grows `data` to `size` values, faulting the new memory in 4 MB at a time with `check` (when
// given) run between: the first write to fresh memory is slow enough that a long text's matrices
// would otherwise keep a stop waiting.
void growWithChecks(std::vector<float>& data, std::size_t size, const std::function<void()>& check) {
    if (check) {
        // 1 << 20 floats, the 4 MB step. The loop stops a step short and the last resize covers
        // the rest. For 2.5M floats from empty it grows to 1M, then 2M, running check after each,
        // then to 2.5M.
        constexpr std::size_t step = std::size_t{1} << 20;
        // One reservation up front, so the steps extend the same allocation instead of copying it.
        data.reserve(size);
        while (data.size() + step < size) {
            data.resize(data.size() + step);
            check();
        }
    }
    // One resize without a check, or for the last part with one; the new values are zero.
    data.resize(size);
}

// Steps per block of an instance norm's statistics: a block of the generator's widest matrices
// stays in a core's cache between its two passes.
constexpr int momentBlock = 256;

} // namespace

// A packing deferred to packQueued. fill writes the in·out floats of the [out][in] weight into a
// buffer, and sources are the store spans it reads, handed back once the job is done.
struct Weights::Job {
    PackedLinear* target;
    int in, out;
    std::vector<float> bias;
    WeightPrecision precision;
    std::function<void(float*)> fill;
    std::vector<std::span<const float>> sources;
    PackedLinear::Epilogue epilogue;
};

Weights::Weights(TensorStore& store) : m_store(store) {}
Weights::~Weights() = default;

// Weight norm's per-row factor, gain[r] / ‖direction row r‖, or 1 for a plain weight with no gain.
// A row (3, 4) with gain 10 gives 10 / 5 = 2. A row of zeros gives 0 rather than a division by
// zero.
float NormedWeight::rowScale(std::size_t r) const {
    if (gain.empty())
        return 1.0f;
    const float* row = direction.data() + r * width;
    double squares = 0;
#pragma omp simd reduction(+ : squares)
    for (std::size_t i = 0; i < width; ++i)
        squares += double(row[i]) * row[i];
    const double norm = std::sqrt(squares);
    return norm > 0 ? static_cast<float>(gain[r] / norm) : 0.0f;
}

std::span<const float> Weights::take(const std::string& name, const std::vector<std::int64_t>& shape) {
    const auto values = m_store.floats(name, shape);
    // Recorded so that release() can hand the span back to the store.
    m_handedOut.push_back(values);
    return values;
}

std::span<const float> Weights::floats(const std::string& name, const std::vector<std::int64_t>& shape) {
    return take(name, shape);
}

// Only spans recorded by take() or weight() are handed back here. normed() records none, and
// queued sources are handed back by packQueued.
void Weights::release() {
    for (const auto& values : m_handedOut)
        m_store.release(values);
    m_handedOut.clear();
}

bool Weights::contains(const std::string& name) const {
    return m_store.contains(name);
}

// The shape of module.weight, else of module.weight_v, else empty when the module has neither.
std::vector<std::int64_t> Weights::weightShape(const std::string& module) const {
    for (const char* suffix : {".weight", ".weight_v"}) {
        const auto found = m_store.tensors().find(module + suffix);
        if (found != m_store.tensors().end())
            return found->second.shape;
    }
    return {};
}

NormedWeight Weights::normed(const std::string& module, const std::vector<std::int64_t>& shape) {
    NormedWeight w;
    w.rows = static_cast<std::size_t>(shape[0]);
    // A plain .weight wins when present. When neither tensor exists, the plain name is the one
    // requested.
    if (m_store.contains(module + ".weight") || !m_store.contains(module + ".weight_v")) {
        w.direction = m_store.floats(module + ".weight", shape);
    } else {
        std::vector<std::int64_t> gainShape(shape.size(), 1);
        // The gain has the direction's rank, with size 1 past the first axis: shape {out, in,
        // kernel} gives a gain of {out, 1, 1}.
        gainShape[0] = shape[0];
        w.direction = m_store.floats(module + ".weight_v", shape);
        w.gain = m_store.floats(module + ".weight_g", gainShape);
    }
    // Values per row; zero rows leave the width at 0 instead of dividing by zero.
    w.width = w.rows > 0 ? w.direction.size() / w.rows : 0;
    return w;
}

// Returns an owned copy with each row's gain folded in, and records the store spans it read for
// release().
std::vector<float> Weights::weight(const std::string& module, const std::vector<std::int64_t>& shape) {
    const NormedWeight w = normed(module, shape);
    m_handedOut.push_back(w.direction);
    if (!w.gain.empty())
        m_handedOut.push_back(w.gain);
    std::vector<float> folded(w.direction.size());
    for (std::size_t r = 0; r < w.rows; ++r) {
        const float scale = w.rowScale(r);
        for (std::size_t i = 0; i < w.width; ++i)
            folded[r * w.width + i] = w.direction[r * w.width + i] * scale;
    }
    return folded;
}

void Weights::queue(PackedLinear& target, int in, int out, std::vector<float> bias, WeightPrecision precision,
                    std::function<void(float*)> fill, std::vector<std::span<const float>> sources,
                    PackedLinear::Epilogue epilogue) {
    m_jobs.push_back(
        Job{&target, in, out, std::move(bias), precision, std::move(fill), std::move(sources), epilogue});
}

void Weights::packQueued() {
    std::vector<Job> jobs = std::move(m_jobs);
    // clear() makes m_jobs empty for the next round of queue() calls, whatever the move left in
    // it.
    m_jobs.clear();
    // Largest first, so that no thread is left with a big one at the end.
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
        return static_cast<long>(a.in) * a.out > static_cast<long>(b.in) * b.out;
    });
    // Each thread's copy buffer, kept from job to job and, as reusable weight memory, from load to
    // load: fresh memory costs a page fault per page on the first write.
    std::vector<std::unique_ptr<WeightMemory>> buffers(
        static_cast<std::size_t>(std::max(1, omp_get_max_threads())));
    packInParallel(
        jobs.size(),
        [&jobs, &buffers](std::size_t i, std::vector<float>&) {
            Job& job = jobs[i];
            const std::size_t size = static_cast<std::size_t>(job.in) * static_cast<std::size_t>(job.out);
            // Indexed by thread number, within the vector's max-threads size. A buffer is replaced
            // only when it is too small, and reset() frees the old one before the larger one is
            // allocated.
            auto& buffer = buffers[static_cast<std::size_t>(omp_get_thread_num())];
            if (!buffer || buffer->size() < size * sizeof(float)) {
                buffer.reset();
                buffer = std::make_unique<WeightMemory>(size * sizeof(float));
            }
            float* copy = static_cast<float*>(buffer->data());
            // fill writes the whole in·out weight. The copy is overwritten by this thread's next
            // job, and the packed product is assigned into its target.
            job.fill(copy);
            *job.target = PackedLinear(std::span<const float>(copy, size), job.bias, job.in, job.out,
                                       job.precision, job.epilogue);
        },
        [this, &jobs](std::size_t i) {
            // Hands back each source span this job read.
            for (const auto& values : jobs[i].sources)
                m_store.release(values);
        });
}

std::vector<float> Weights::bias(const std::string& module, int size, bool optional) {
    // An optional bias that the store lacks comes back as size zeros. Otherwise the values are
    // copied and the span is recorded.
    if (optional && !m_store.contains(module + ".bias"))
        return std::vector<float>(static_cast<std::size_t>(size), 0.0f);
    const auto values = take(module + ".bias", {size});
    return {values.begin(), values.end()};
}

Conv1d::Conv1d(Weights& weights, const std::string& module, int in, int out, int kernel, int stride,
               int padding, int dilation, bool hasBias, WeightPrecision precision, bool accumulate)
    : m_in(in), m_out(out), m_kernel(kernel), m_stride(stride), m_padding(padding), m_dilation(dilation),
      m_bf16(resolvePrecision(precision) == WeightPrecision::bf16),
      m_product(std::make_unique<PackedLinear>()) {
    // Weights does not record the normed weight. Its spans travel as the job's sources and go back
    // to the store after packing.
    const NormedWeight w = weights.normed(module, {out, in, kernel});
    std::vector<float> bias = hasBias ? weights.bias(module, out) : std::vector<float>{};
    // [out][in][kernel] → [out][kernel][in]: one unfolded row is then `kernel` whole input steps.
    weights.queue(
        *m_product, in * kernel, out, std::move(bias), precision,
        [w, in, out, kernel](float* target) {
            // The reorder with in 4 and kernel 3: source element c 1, k 2, at 1·3 + 2 = 5, lands
            // at 2·4 + 1 = 9. Each row is scaled by its weight-norm factor.
            for (int o = 0; o < out; ++o) {
                const float scale = w.rowScale(static_cast<std::size_t>(o));
                const float* source = w.direction.data() + static_cast<std::size_t>(o) * in * kernel;
                float* row = target + static_cast<std::size_t>(o) * in * kernel;
                for (int c = 0; c < in; ++c)
                    for (int k = 0; k < kernel; ++k)
                        row[static_cast<std::size_t>(k) * in + c] = source[c * kernel + k] * scale;
            }
        },
        {w.direction, w.gain},
        accumulate ? PackedLinear::Epilogue::accumulate : PackedLinear::Epilogue::none);
}

int Conv1d::outputLength(int steps) const {
    // The dilated kernel's span and the padded length. With steps 100, padding 1, kernel 3 and
    // dilation 1, the span is 3 and the padded length 102. Stride 1 gives 100 outputs, stride 2
    // gives (102 − 3)/2 + 1 = 50, and an input shorter than the span gives 0.
    const int span = m_dilation * (m_kernel - 1) + 1;
    const int padded = steps + 2 * m_padding;
    return padded < span ? 0 : (padded - span) / m_stride + 1;
}

Matrix Conv1d::apply(const Matrix& x) const {
    Matrix y(outputLength(x.rows), m_out);
    apply(x, y);
    return y;
}

// Checks the shapes, then takes one of four paths. Pointwise convolutions get a direct product,
// bf16 weights go to applyBf16, small weights over many steps use slices, and everything else uses
// tiles. y must already have outputLength rows.
void Conv1d::apply(const Matrix& x, Matrix& y, const std::function<void()>& check) const {
    if (x.cols != m_in)
        throw SpeechError("A convolution of the voice got an input of the wrong width.");
    const int steps = outputLength(x.rows);
    if (y.rows != steps || y.cols != m_out)
        throw SpeechError("A convolution of the voice was given an output of the wrong size.");
    // A kernel of 1 with no stride or padding makes each input row its own unfolded row, so x goes
    // to the product as it is. Zero steps skip the product.
    if (m_kernel == 1 && m_stride == 1 && m_padding == 0) {
        if (steps > 0)
            m_product->apply(x.data.data(), steps, y.data.data());
        return;
    }
    const int width = m_in * m_kernel;
    if (m_bf16) {
        applyBf16(x, y, check);
        return;
    }
    if (inSlices(steps)) {
        const std::size_t sliceSize = static_cast<std::size_t>(convolutionSlice) * width;
        // Room for one slice per thread the region may have; each thread uses the slice at its
        // thread number.
        float* slices = scratch(sliceSize * static_cast<std::size_t>(omp_get_max_threads())).data();
        const int roundLength = roundSteps();
        // Rounds of roundLength steps, with check between rounds and not after the last. Within a
        // round, each thread unfolds a 256-step slice and multiplies it into y's rows for those
        // steps.
        for (int round = 0; round < steps; round += roundLength) {
            const int end = std::min(steps, round + roundLength);
#pragma omp parallel for schedule(static)
            for (int first = round; first < end; first += convolutionSlice) {
                const int rows = std::min(convolutionSlice, end - first);
                float* slice = slices + sliceSize * static_cast<std::size_t>(omp_get_thread_num());
                unfold(x.data.data(), x.rows, first, rows, slice);
                m_product->apply(slice, rows, y.row(first));
            }
            if (check && end < steps)
                check();
        }
        return;
    }
    // Tile path: up to 1024 steps are unfolded, in parallel once the tile holds at least 16384
    // floats, then go through one product call.
    std::vector<float>& unfolded = scratch(static_cast<std::size_t>(convolutionTile) * width);
    for (int first = 0; first < steps; first += convolutionTile) {
        // check runs between tiles, not before the first.
        if (check && first > 0)
            check();
        const int rows = std::min(convolutionTile, steps - first);
#pragma omp parallel for schedule(static) if (static_cast <long>(rows) * width >= (1L << 14))
        for (int r = 0; r < rows; ++r)
            unfold(x.data.data(), x.rows, first + r, 1,
                   unfolded.data() + static_cast<std::size_t>(r) * width);
        m_product->apply(unfolded.data(), rows, y.row(first));
    }
}

int Conv1d::roundSteps() const {
    // A product with few outputs (the generator's last convolution, 22 of them) runs far below
    // the rate the work bound assumes, so the slices of a round are capped as well.
    const int slices = std::min(
        roundSlices, static_cast<int>(roundWork / (double(m_in) * m_kernel * m_out * convolutionSlice)));
    // With in 512, kernel 3 and out 512, a slice is 512·3·512·256 ≈ 2.0e8 multiply-adds, so 2^30
    // allows 5 slices. With 8 threads the max raises that to 8 slices, 2048 steps. A round always
    // has at least one slice per thread.
    return std::max(slices, omp_get_max_threads()) * convolutionSlice;
}

bool Conv1d::inSlices(int steps) const {
    // Small weights (at most 2 MB packed) and at least 4 slices, that is 1024 steps.
    return m_product->weightBytes() <= sliceWeightBytes && steps >= 4 * convolutionSlice;
}

template <typename T>
void Conv1d::unfold(const T* x, int inputSteps, int first, int rows, T* target) const {
    // Row r gathers, for each tap k, the m_in values of input step (first + r)·stride − padding +
    // k·dilation, with zeros where that step lies outside the input. With stride 1, padding 1 and
    // dilation 1, output step 0 reads steps −1 (zeros), 0 and 1.
    for (int r = 0; r < rows; ++r) {
        T* row = target + static_cast<std::size_t>(r) * m_in * m_kernel;
        const int start = (first + r) * m_stride - m_padding;
        for (int k = 0; k < m_kernel; ++k) {
            const int t = start + k * m_dilation;
            T* part = row + static_cast<std::size_t>(k) * m_in;
            if (t < 0 || t >= inputSteps)
                std::fill(part, part + m_in, T{0});
            else
                std::memcpy(part, x + static_cast<std::size_t>(t) * m_in,
                            sizeof(T) * static_cast<std::size_t>(m_in));
        }
    }
}

namespace {

// A fixed set, so that a reference to one slot stays valid while another is taken.
std::array<Matrix, workspaceSlots>& workspaces() {
    // Each thread gets its own workspaceSlots matrices.
    thread_local std::array<Matrix, workspaceSlots> matrices;
    return matrices;
}

// The calling thread's bf16 input of a Snake stage's convolutions, kept from call to call (and
// grown with looks between) like the working matrices; trimWorkspace() frees it too.
std::vector<std::uint16_t>& roundedInput() {
    thread_local std::vector<std::uint16_t> buffer;
    return buffer;
}

} // namespace

// Frees only the calling thread's buffers, and only those whose capacity exceeds keepBytes;
// smaller ones keep their memory.
void trimWorkspace(std::size_t keepBytes) {
    for (Matrix& m : workspaces()) {
        if (m.data.capacity() * sizeof(float) > keepBytes)
            m = Matrix();
    }
    if (roundedInput().capacity() * sizeof(std::uint16_t) > keepBytes)
        roundedInput() = std::vector<std::uint16_t>();
}

void Conv1d::applyBf16(const Matrix& x, Matrix& y, const std::function<void()>& check) const {
    // Every input step is rounded to bf16 once and then unfolded as bf16: rounding the unfolded
    // rows instead would round each step `kernel` times and move twice the bytes.
    // The calling thread's buffers, named through pointers inside the parallel loops: there a
    // thread_local name would be each worker's own.
    thread_local std::vector<std::uint16_t> roundedBuffer;
    // Every input value is rounded, x.rows · m_in of them, into a buffer that only grows.
    const long total = static_cast<long>(x.rows) * m_in;
    if (roundedBuffer.size() < static_cast<std::size_t>(total))
        roundedBuffer.resize(static_cast<std::size_t>(total));
    std::uint16_t* rounded = roundedBuffer.data();
    const VectorLoops& loops = vectorLoops();
#pragma omp parallel for schedule(static) if (total >= (1L << 15))
    for (int t = 0; t < x.rows; ++t)
        loops.roundToBf16(x.row(t), m_in, rounded + static_cast<std::size_t>(t) * m_in);
    // From here the work follows the fp32 path, but on bf16 data.
    applyRounded(rounded, x.rows, y, check);
}

void Conv1d::applyRounded(const std::uint16_t* rounded, int inputSteps, Matrix& y,
                          const std::function<void()>& check) const {
    // Only a convolution packed with bf16 weights takes rounded input.
    if (!m_bf16)
        throw SpeechError("A convolution of the voice was given bf16 input for fp32 weights.");
    const int steps = outputLength(inputSteps);
    if (y.rows != steps || y.cols != m_out)
        throw SpeechError("A convolution of the voice was given an output of the wrong size.");
    if (m_kernel == 1 && m_stride == 1 && m_padding == 0) {
        // As in the fp32 path, a pointwise convolution multiplies the rounded input rows directly.
        if (steps > 0)
            m_product->applyBf16(rounded, steps, y.data.data());
        return;
    }
    // The calling thread's unfolded bf16 rows, grown only and shared by the slice and tile paths.
    thread_local std::vector<std::uint16_t> unfoldedBuffer;
    const int width = m_in * m_kernel;
    if (inSlices(steps)) {
        const std::size_t sliceSize = static_cast<std::size_t>(convolutionSlice) * width;
        const std::size_t needed = sliceSize * static_cast<std::size_t>(omp_get_max_threads());
        if (unfoldedBuffer.size() < needed)
            unfoldedBuffer.resize(needed);
        std::uint16_t* slices = unfoldedBuffer.data();
        const int roundLength = roundSteps();
        for (int round = 0; round < steps; round += roundLength) {
            const int end = std::min(steps, round + roundLength);
#pragma omp parallel for schedule(static)
            for (int first = round; first < end; first += convolutionSlice) {
                const int rows = std::min(convolutionSlice, end - first);
                std::uint16_t* slice = slices + sliceSize * static_cast<std::size_t>(omp_get_thread_num());
                unfold(rounded, inputSteps, first, rows, slice);
                // The product reads rows width apart and writes rows m_out apart, starting at the
                // slice's first output step.
                m_product->applyBf16(slice, rows, width, y.row(first), m_out);
            }
            if (check && end < steps)
                check();
        }
        return;
    }
    if (unfoldedBuffer.size() < static_cast<std::size_t>(convolutionTile) * width)
        unfoldedBuffer.resize(static_cast<std::size_t>(convolutionTile) * width);
    std::uint16_t* unfolded = unfoldedBuffer.data();
    for (int first = 0; first < steps; first += convolutionTile) {
        if (check && first > 0)
            check();
        const int rows = std::min(convolutionTile, steps - first);
#pragma omp parallel for schedule(static) if (static_cast <long>(rows) * width >= (1L << 14))
        for (int r = 0; r < rows; ++r)
            unfold(rounded, inputSteps, first + r, 1, unfolded + static_cast<std::size_t>(r) * width);
        // The same call, over a whole tile.
        m_product->applyBf16(unfolded, rows, width, y.row(first), m_out);
    }
}

// Reshapes the calling thread's slot to rows × cols and returns it. The contents are whatever was
// there, not cleared. Memory grows only when the size exceeds the current one, with check run
// while it grows. The reference stays valid across calls for other slots.
Matrix& workspace(int slot, int rows, int cols, const std::function<void()>& check) {
    if (slot < 0 || slot >= workspaceSlots)
        throw SpeechError("The voice asked for a working matrix it does not have.");
    Matrix& m = workspaces()[static_cast<std::size_t>(slot)];
    const std::size_t size = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (size > m.data.size())
        growWithChecks(m.data, size, check);
    m.rows = rows;
    m.cols = cols;
    // resize() keeps the capacity when shrinking; the contents are not needed.
    m.data.resize(size);
    return m;
}

ConvTranspose1d::ConvTranspose1d(Weights& weights, const std::string& module, int in, int out, int kernel,
                                 int stride, int padding, int outputPadding, WeightPrecision precision)
    : m_in(in), m_out(out), m_kernel(kernel), m_stride(stride), m_padding(padding),
      m_outputPadding(outputPadding), m_product(std::make_unique<PackedLinear>()) {
    const NormedWeight w = weights.normed(module, {in, out, kernel});
    // The bias stays out of the product: each output takes it once, while the product spreads
    // every input over up to kernel outputs.
    m_bias = weights.bias(module, out);
    // [in][out][kernel] → [kernel · out][in]: an input step's product gives every output it touches.
    weights.queue(*m_product, in, kernel * out, {}, precision,
                  [w, in, out, kernel](float* target) {
                      // The reorder with out 2 and kernel 3: element o 1, k 2 of input channel c
                      // becomes row 2·2 + 1 = 5 of the [kernel·out][in] matrix, in column c. It is
                      // scaled by channel c's weight-norm factor.
                      for (int c = 0; c < in; ++c) {
                          const float scale = w.rowScale(static_cast<std::size_t>(c));
                          const float* source =
                              w.direction.data() + static_cast<std::size_t>(c) * out * kernel;
                          for (int o = 0; o < out; ++o)
                              for (int k = 0; k < kernel; ++k)
                                  target[(static_cast<std::size_t>(k) * out + o) * in + c] =
                                      source[o * kernel + k] * scale;
                      }
                  },
                  {w.direction, w.gain});
}

Matrix ConvTranspose1d::apply(const Matrix& x, int leadingRows, const std::function<void()>& check) const {
    if (x.cols != m_in)
        throw SpeechError("A convolution of the voice got an input of the wrong width.");
    // The transposed length: x of 10 steps with stride 2, padding 1, kernel 4 and output padding 0
    // gives 9·2 − 2 + 4 = 20 steps. The max keeps it from going negative for an empty input.
    const int steps = std::max(0, (x.rows - 1) * m_stride - 2 * m_padding + m_kernel + m_outputPadding);
    Matrix y;
    // leadingRows extra rows come first. growWithChecks fills the new memory with zeros and only
    // the later rows get the bias, so the leading rows stay zero for the caller.
    y.rows = steps + leadingRows;
    y.cols = m_out;
    growWithChecks(y.data, static_cast<std::size_t>(y.rows) * static_cast<std::size_t>(m_out), check);
#pragma omp parallel for schedule(static) if (static_cast <long>(steps) * m_out >= (1L << 15))
    for (int t = 0; t < steps; ++t)
        std::copy(m_bias.begin(), m_bias.end(), y.row(t + leadingRows));
    if (x.rows == 0)
        return y;
    const int width = m_kernel * m_out;
    std::vector<float>& spread = scratch(static_cast<std::size_t>(convolutionTile) * width);
    for (int first = 0; first < x.rows; first += convolutionTile) {
        const int rows = std::min(convolutionTile, x.rows - first);
        if (check && first > 0)
            check();
        // Row r of spread holds kernel·out values: tap k's contribution to every output channel
        // sits at offset k·out.
        m_product->apply(x.row(first), rows, spread.data());
        // Output steps a stride apart take from different inputs: each residue class of outputs is
        // summed by one thread, so no two threads add into one step.
#pragma omp parallel for schedule(static)
        for (int phase = 0; phase < m_stride; ++phase) {
            // The phases run in parallel. With stride 1 there is only one phase, so one thread
            // sums the whole tile.
            for (int r = 0; r < rows; ++r) {
                // Input step first + r reaches outputs base + k. Outputs before the start or past
                // steps are cut off, which is how padding trims both ends.
                const int base = (first + r) * m_stride - m_padding;
                for (int k = 0; k < m_kernel; ++k) {
                    const int t = base + k;
                    if (t < 0 || t >= steps || ((t % m_stride) + m_stride) % m_stride != phase)
                        continue;
                    const float* source = spread.data() + static_cast<std::size_t>(r) * width +
                                          static_cast<std::size_t>(k) * m_out;
                    float* target = y.row(t + leadingRows);
                    for (int o = 0; o < m_out; ++o)
                        target[o] += source[o];
                }
            }
        }
    }
    return y;
}

Lstm::Lstm(Weights& weights, const std::string& module, int in, int hidden, WeightPrecision precision)
    : m_in(in), m_hidden(hidden) {
    // Both directions of a bidirectional layer, forward then reverse.
    const char* suffixes[2] = {"_l0", "_l0_reverse"};
    for (int d = 0; d < 2; ++d) {
        const std::string s = suffixes[d];
        const auto inputWeight = weights.floats(module + ".weight_ih" + s, {4 * hidden, in});
        const auto recurrentWeight = weights.floats(module + ".weight_hh" + s, {4 * hidden, hidden});
        const auto inputBias = weights.floats(module + ".bias_ih" + s, {4 * hidden});
        const auto recurrentBias = weights.floats(module + ".bias_hh" + s, {4 * hidden});
        // The two biases are summed into the input product's bias, since both add onto the same
        // gates.
        std::vector<float> bias(inputBias.begin(), inputBias.end());
        for (std::size_t i = 0; i < bias.size(); ++i)
            bias[i] += recurrentBias[i];
        m_input[d] = std::make_unique<PackedLinear>();
        weights.queue(
            *m_input[d], in, 4 * hidden, std::move(bias), precision,
            [inputWeight](float* target) { std::copy(inputWeight.begin(), inputWeight.end(), target); },
            {inputWeight});
        // The recurrent weight stays as plain floats for the per-step gemv.
        m_recurrent[d].assign(recurrentWeight.begin(), recurrentWeight.end());
    }
}

Matrix Lstm::apply(const Matrix& x) const {
    if (x.cols != m_in)
        throw SpeechError("An LSTM of the voice got an input of the wrong width.");
    const int h = m_hidden;
    Matrix y(x.rows, 2 * h);
    if (x.rows == 0)
        return y;
    // The input products of every step, for both directions, are computed before the recurrence,
    // leaving only the small recurrent product inside it.
    Matrix gates[2] = {Matrix(x.rows, 4 * h), Matrix(x.rows, 4 * h)};
    for (int d = 0; d < 2; ++d)
        m_input[d]->apply(x.data.data(), x.rows, gates[d].data.data());
        // One step's product is far too small for a thread team: waking it costs more than the
        // product. Each direction runs on one thread, the BLAS single-threaded inside the region.
#pragma omp parallel for num_threads(2) schedule(static, 1)
    for (int d = 0; d < 2; ++d) {
        // d 0 runs forward and d 1 backward, each with its own state, cell and recurrent buffers.
        const VectorLoops& loops = vectorLoops();
        std::vector<float> state(static_cast<std::size_t>(h), 0.0f), cell(static_cast<std::size_t>(h), 0.0f),
            recurrent(static_cast<std::size_t>(4 * h), 0.0f);
        for (int step = 0; step < x.rows; ++step) {
            const int t = d == 0 ? step : x.rows - 1 - step;
            const float* g = gates[d].row(t);
            // At step 0 the state is zero, so the product is skipped and recurrent keeps its
            // zeros.
            if (step > 0)
                kernels::gemv(m_recurrent[d].data(), 4 * h, h, state.data(), nullptr, recurrent.data());
            // Writes this direction's state into its half of the output row, columns d·h up to d·h
            // + h.
            loops.lstmStep(g, recurrent.data(), h, cell.data(), state.data(), y.row(t) + d * h);
        }
    }
    return y;
}

StyleNorm::StyleNorm(Weights& weights, const std::string& module, int style, int channels, Kind kind)
    : m_kind(kind), m_style(style), m_channels(channels) {
    const auto fc = weights.floats(module + ".fc.weight", {2 * channels, style});
    m_fc.assign(fc.begin(), fc.end());
    // fc maps a style vector to 2·channels values: γ in the first half, β in the second.
    m_fcBias = weights.bias(module + ".fc", 2 * channels);
    // The instance norm's own affine pair is optional: checkpoints trained without it lack it.
    if (kind == Kind::instance && weights.contains(module + ".norm.weight")) {
        const auto scale = weights.floats(module + ".norm.weight", {channels});
        m_scale.assign(scale.begin(), scale.end());
        m_shift = weights.bias(module + ".norm", channels);
    }
}

// Plain dot products: element o is fcBias[o] plus fc row o · style.
std::vector<float> StyleNorm::styleProjection(std::span<const float> style) const {
    std::vector<float> h(static_cast<std::size_t>(2 * m_channels));
    for (int o = 0; o < 2 * m_channels; ++o) {
        float sum = m_fcBias[static_cast<std::size_t>(o)];
        const float* w = m_fc.data() + static_cast<std::size_t>(o) * m_style;
        for (int i = 0; i < m_style; ++i)
            sum += w[i] * style[static_cast<std::size_t>(i)];
        h[static_cast<std::size_t>(o)] = sum;
    }
    return h;
}

void StyleNorm::apply(Matrix& x, std::span<const float> style) const {
    if (x.cols != m_channels || static_cast<int>(style.size()) != m_style)
        throw SpeechError("A normalisation of the voice got an input of the wrong width.");
    if (m_kind == Kind::instance) {
        std::vector<float> factor, offset;
        // Instance kind: channelAffine gives the per-channel factor and offset, which are applied
        // to rows in blocks of 64 that the threads take.
        channelAffine(x, style, factor, offset);
        constexpr int block = 64;
        const int blocks = (x.rows + block - 1) / block;
#pragma omp parallel for schedule(static) if (static_cast <long>(x.rows) * x.cols >= (1L << 15))
        for (int b = 0; b < blocks; ++b)
            vectorLoops().affineRows(x.row(b * block), std::min(block, x.rows - b * block), m_channels,
                                     factor.data(), offset.data(), x.row(b * block));
        return;
    }
    // Layer kind: each step is normalised over its channels, then (1 + γ) and β are applied.
    const std::vector<float> h = styleProjection(style);
    const float* gamma = h.data();
    const float* beta = h.data() + m_channels;
    const float eps = 1e-5f;
#pragma omp parallel for schedule(static) if (static_cast <long>(x.rows) * x.cols >= (1L << 15))
    // Mean and variance are summed in double over the step's channels. With γ zero the step is
    // only normalised and shifted by β.
    for (int t = 0; t < x.rows; ++t) {
        float* row = x.row(t);
        double sum = 0;
        for (int c = 0; c < m_channels; ++c)
            sum += row[c];
        const float mean = static_cast<float>(sum / m_channels);
        double squares = 0;
        for (int c = 0; c < m_channels; ++c)
            squares += double(row[c] - mean) * (row[c] - mean);
        const float inv = 1.0f / std::sqrt(static_cast<float>(squares / m_channels) + eps);
        for (int c = 0; c < m_channels; ++c)
            row[c] = (1.0f + gamma[c]) * ((row[c] - mean) * inv) + beta[c];
    }
}

void StyleNorm::channelAffine(const Matrix& x, std::span<const float> style, std::vector<float>& factor,
                              std::vector<float>& offset) const {
    // Only instance norms have per-channel statistics over steps; the width checks match apply's.
    if (m_kind != Kind::instance || x.cols != m_channels || static_cast<int>(style.size()) != m_style)
        throw SpeechError("A normalisation of the voice got an input of the wrong width.");
    const std::vector<float> h = styleProjection(style);
    const float* gamma = h.data();
    const float* beta = h.data() + m_channels;
    const float eps = 1e-5f;
    // Instance norm: each channel over all steps. The steps are taken in blocks, one thread a
    // block: each block's mean and squared deviations (its second pass reads the block from the
    // cache, so the matrix comes from memory once), then the blocks merged in block order, so the
    // result does not depend on the thread count. A single thread took a tenth of the generator's
    // time here.
    const std::size_t channels = static_cast<std::size_t>(m_channels);
    const int blocks = (x.rows + momentBlock - 1) / momentBlock;
    // Storage for at least one block, so zero rows still give valid pointers.
    std::vector<double> means(static_cast<std::size_t>(std::max(1, blocks)) * channels, 0.0),
        deviations(means.size(), 0.0);
#pragma omp parallel for schedule(static) if (static_cast <long>(x.rows) * x.cols >= (1L << 15))
    for (int b = 0; b < blocks; ++b) {
        const int first = b * momentBlock;
        vectorLoops().columnMoments(x.row(first), std::min(momentBlock, x.rows - first), m_channels,
                                    means.data() + static_cast<std::size_t>(b) * channels,
                                    deviations.data() + static_cast<std::size_t>(b) * channels);
    }
    std::vector<double> total(channels, 0.0), squares(channels, 0.0);
    std::vector<float> mean(channels);
    for (int b = 0; b < blocks; ++b) {
        // The last block may be short: 600 rows make blocks of 256, 256 and 88 rows, and the block
        // means are weighted by those counts.
        const double rows = std::min(momentBlock, x.rows - b * momentBlock);
        for (std::size_t c = 0; c < channels; ++c)
            total[c] += means[static_cast<std::size_t>(b) * channels + c] * rows;
    }
    for (std::size_t c = 0; c < channels; ++c)
        mean[c] = static_cast<float>(total[c] / std::max(1, x.rows));
    factor.resize(channels);
    offset.resize(channels);
    // Chan's merge: the blocks' deviations plus each block's mean's distance from the whole mean.
    for (int b = 0; b < blocks; ++b) {
        const double rows = std::min(momentBlock, x.rows - b * momentBlock);
        for (std::size_t c = 0; c < channels; ++c) {
            // apart is measured from the overall mean in double, not from its float copy.
            const double apart = means[static_cast<std::size_t>(b) * channels + c] - total[c] / x.rows;
            squares[c] += deviations[static_cast<std::size_t>(b) * channels + c] + rows * apart * apart;
        }
    }
    for (int c = 0; c < m_channels; ++c) {
        const std::size_t i = static_cast<std::size_t>(c);
        // Zero rows give zero squares, so inv is 1/sqrt(eps).
        const float inv = 1.0f / std::sqrt(static_cast<float>(squares[i] / std::max(1, x.rows)) + eps);
        // The scale and shift default to 1 and 0 when the constructor found no pair.
        const float scale = m_scale.empty() ? 1.0f : m_scale[i];
        const float shift = m_shift.empty() ? 0.0f : m_shift[i];
        // (1 + γ) · ((x − μ) · inv · scale + shift) + β as one multiply-add per element.
        factor[i] = (1.0f + gamma[c]) * inv * scale;
        offset[i] = (1.0f + gamma[c]) * (shift - mean[i] * inv * scale) + beta[c];
    }
}

void tanhGelu(float* x, long count) {
    // The same 16384-value blocks as kernels' inBlocks, one block to a thread at a time.
    constexpr long block = 1 << 14;
    const long blocks = (count + block - 1) / block;
#pragma omp parallel for schedule(static) if (blocks > 1)
    for (long b = 0; b < blocks; ++b)
        vectorLoops().tanhGelu(x + b * block, std::min(block, count - b * block));
}

void leakyRelu(Matrix& x, float slope) {
    const long count = static_cast<long>(x.data.size());
    float* data = x.data.data();
#pragma omp parallel for schedule(static) if (count >= (1L << 15))
    for (long i = 0; i < count; ++i)
        data[i] = data[i] >= 0 ? data[i] : data[i] * slope;
}

StyleResidualBlock::StyleResidualBlock(Weights& weights, const std::string& module, int in, int out,
                                       int style, bool upsample, WeightPrecision precision)
    : m_in(in), m_out(out), m_upsample(upsample), m_learnedShortcut(in != out) {
    m_norm1 = StyleNorm(weights, module + ".norm1", style, in, StyleNorm::Kind::instance);
    m_norm2 = StyleNorm(weights, module + ".norm2", style, out, StyleNorm::Kind::instance);
    m_conv1 = Conv1d(weights, module + ".conv1", in, out, 3, 1, 1, 1, true, precision);
    m_conv2 = Conv1d(weights, module + ".conv2", out, out, 3, 1, 1, 1, true, precision);
    // The 1×1 shortcut exists only when the widths differ; otherwise the input passes through.
    if (m_learnedShortcut)
        m_shortcut = Conv1d(weights, module + ".conv1x1", in, out, 1, 1, 0, 1, false, precision);
    if (upsample) {
        // weight() folds the gain into the depthwise pool's weight; apply reads only taps 0 to 2
        // of each channel.
        m_poolWeight = weights.weight(module + ".pool", {in, 1, 3});
        m_poolBias = weights.bias(module + ".pool", in);
    }
}

Matrix StyleResidualBlock::apply(const Matrix& x, std::span<const float> style,
                                 const std::function<void()>& check) const {
    if (x.cols != m_in)
        throw SpeechError("A residual block of the voice got an input of the wrong width.");
    // A copy is normalised, so x stays untouched for the shortcut.
    Matrix residual = x;
    m_norm1.apply(residual, style);
    leakyRelu(residual, 0.2f);
    if (m_upsample) {
        // Depthwise transposed convolution, kernel 3, stride 2, padding 1, output padding 1: output
        // 2t takes input t through tap 1, output 2t + 1 takes t through tap 2 and t + 1 through tap 0.
        Matrix pooled(2 * residual.rows, m_in);
        for (int t = 0; t < residual.rows; ++t) {
            const float* now = residual.row(t);
            // The last step has no successor, so its odd output gets no tap 0 term.
            const float* next = t + 1 < residual.rows ? residual.row(t + 1) : nullptr;
            float* even = pooled.row(2 * t);
            float* odd = pooled.row(2 * t + 1);
            for (int c = 0; c < m_in; ++c) {
                const float* w = m_poolWeight.data() + 3 * c;
                even[c] = m_poolBias[static_cast<std::size_t>(c)] + now[c] * w[1];
                odd[c] =
                    m_poolBias[static_cast<std::size_t>(c)] + now[c] * w[2] + (next ? next[c] * w[0] : 0.0f);
            }
        }
        residual = std::move(pooled);
    }
    residual = m_conv1.apply(residual);
    if (check)
        check();
    m_norm2.apply(residual, style);
    leakyRelu(residual, 0.2f);
    residual = m_conv2.apply(residual);

    Matrix shortcut;
    if (m_upsample) {
        // The shortcut is upsampled by repeating each step twice, which matches the pooled length
        // of 2·rows.
        shortcut = Matrix(2 * x.rows, m_in);
        for (int t = 0; t < x.rows; ++t) {
            std::copy(x.row(t), x.row(t) + m_in, shortcut.row(2 * t));
            std::copy(x.row(t), x.row(t) + m_in, shortcut.row(2 * t + 1));
        }
    } else {
        shortcut = x;
    }
    // Applied after upsampling, so the 1×1 convolution runs on the doubled steps.
    if (m_learnedShortcut)
        shortcut = m_shortcut.apply(shortcut);
    // The sum is scaled by 1/√2 ≈ 0.707. Residual and shortcut have the same steps, since the
    // 3-tap convolutions with padding 1 keep the length.
    const float scale = 1.0f / std::sqrt(2.0f);
    const long count = static_cast<long>(residual.data.size());
#pragma omp parallel for schedule(static) if (count >= (1L << 15))
    for (long i = 0; i < count; ++i)
        residual.data[static_cast<std::size_t>(i)] =
            (residual.data[static_cast<std::size_t>(i)] + shortcut.data[static_cast<std::size_t>(i)]) * scale;
    return residual;
}

SnakeResidualBlock::SnakeResidualBlock(Weights& weights, const std::string& module, int channels, int kernel,
                                       const std::vector<int>& dilations, int style,
                                       WeightPrecision precision) {
    for (std::size_t i = 0; i < dilations.size(); ++i) {
        // One stage per dilation, its tensors numbered by position.
        const std::string n = std::to_string(i);
        Stage stage;
        stage.norm1 = StyleNorm(weights, module + ".adain1." + n, style, channels, StyleNorm::Kind::instance);
        stage.norm2 = StyleNorm(weights, module + ".adain2." + n, style, channels, StyleNorm::Kind::instance);
        const int d = dilations[i];
        // Padding d·(kernel − 1)/2 keeps the length for odd kernels: kernel 3 with d 5 spans 11
        // steps and pads 5 a side, so 100 steps stay 100.
        stage.conv1 = Conv1d(weights, module + ".convs1." + n, channels, channels, kernel, 1,
                             d * (kernel - 1) / 2, d, true, precision);
        // The residual connection is added inside the second convolution's product.
        stage.conv2 = Conv1d(weights, module + ".convs2." + n, channels, channels, kernel, 1,
                             (kernel - 1) / 2, 1, true, precision, true);
        const auto a1 = weights.floats(module + ".alpha1." + n, {1, channels, 1});
        const auto a2 = weights.floats(module + ".alpha2." + n, {1, channels, 1});
        stage.alpha1.assign(a1.begin(), a1.end());
        stage.alpha2.assign(a2.begin(), a2.end());
        m_stages.push_back(std::move(stage));
    }
}

namespace {

// Grows the calling thread's bf16 buffer in steps of 2M values (4 MB), with check run between
// them, as growWithChecks does. It never shrinks here; trimWorkspace can free it.
std::uint16_t* roundedInput(std::size_t size, const std::function<void()>& check) {
    std::vector<std::uint16_t>& buffer = roundedInput();
    if (buffer.size() < size) {
        constexpr std::size_t step = std::size_t{2} << 20;
        buffer.reserve(size);
        while (check && buffer.size() + step < size) {
            buffer.resize(buffer.size() + step);
            check();
        }
        buffer.resize(size);
    }
    return buffer.data();
}

// target = y + sin²(αy) / α per channel, for y = source · factor + offset (an instance norm's
// affine map): the normalisation and the activation in one pass over memory. source may be target.
// Into `target`, or rounded to bf16 into `rounded` (dense rows) when that is given.
void normalizedSnake(const Matrix& source, const std::vector<float>& factor, const std::vector<float>& offset,
                     const std::vector<float>& alpha, Matrix* target, std::uint16_t* rounded = nullptr) {
    // The reciprocals are computed once per call, so the row loops multiply by 1/α.
    std::vector<float> inverse(alpha.size());
    for (std::size_t c = 0; c < alpha.size(); ++c)
        inverse[c] = 1.0f / alpha[c];
    const int channels = source.cols;
    const float* a = alpha.data();
    const float* inv = inverse.data();
    const float* f = factor.data();
    const float* o = offset.data();
    constexpr int block = 64;
    const int blocks = (source.rows + block - 1) / block;
#pragma omp parallel for schedule(static) if (static_cast <long>(source.rows) * source.cols >= (1L << 15))
    for (int b = 0; b < blocks; ++b) {
        const int rows = std::min(block, source.rows - b * block);
        // The rounded output is dense: block b starts at b·64·channels, like a matrix without
        // padding.
        if (rounded)
            vectorLoops().snakeRowsBf16(source.row(b * block), rows, channels, f, o, a, inv,
                                        rounded + static_cast<std::size_t>(b) * block * channels);
        else
            vectorLoops().snakeRows(source.row(b * block), rows, channels, f, o, a, inv,
                                    target->row(b * block));
    }
}

} // namespace

// Each stage runs norm1 and Snake on x, conv1 into slot 1, norm2 and Snake again, then conv2 back
// onto x. conv2's accumulate epilogue adds onto x's current values, the stage input, so x ends as
// input plus branch. x must keep its length through a stage, since conv2 checks y's size.
void SnakeResidualBlock::apply(Matrix& x, std::span<const float> style,
                               const std::function<void()>& check) const {
    // Workspace slots 0 and 1 are this block's; callers use the others.
    std::vector<float> factor, offset;
    for (const Stage& stage : m_stages) {
        stage.norm1.channelAffine(x, style, factor, offset);
        // The slot's reference stays valid through the stage, since only slot 0 is taken after it.
        Matrix& inner = workspace(1, stage.conv1.outputLength(x.rows), x.cols, check);
        if (stage.conv1.takesBf16()) {
            // bf16 products: the activation writes their rounded input itself.
            std::uint16_t* rounded = roundedInput(x.data.size(), check);
            normalizedSnake(x, factor, offset, stage.alpha1, nullptr, rounded);
            stage.conv1.applyRounded(rounded, x.rows, inner, check);
        } else {
            // fp32 path: the activated branch goes to slot 0, leaving x unchanged for the
            // residual.
            Matrix& branch = workspace(0, x.rows, x.cols, check);
            normalizedSnake(x, factor, offset, stage.alpha1, &branch);
            stage.conv1.apply(branch, inner, check);
        }
        check();
        stage.norm2.channelAffine(inner, style, factor, offset);
        if (stage.conv2.takesBf16()) {
            std::uint16_t* rounded = roundedInput(inner.data.size(), check);
            normalizedSnake(inner, factor, offset, stage.alpha2, nullptr, rounded);
            // Writes into x, where accumulate adds the branch to the residual that x holds.
            stage.conv2.applyRounded(rounded, inner.rows, x, check);
        } else {
            // In place, since normalizedSnake allows source and target to be the same matrix.
            normalizedSnake(inner, factor, offset, stage.alpha2, &inner);
            stage.conv2.apply(inner, x, check);
        }
        check();
    }
}

} // namespace kokoro
