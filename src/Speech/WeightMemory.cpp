#include "Speech/WeightMemory.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Block {
    void* data;
    Clock::time_point expires;
};

struct Retained {
    std::mutex mutex;
    std::condition_variable changed;
    std::multimap<std::size_t, Block> blocks; // by mapping size
    std::size_t bytes = 0;
    std::chrono::milliseconds retention = WeightMemory::defaultRetention;
    bool reaperStarted = false;
};

// Never destroyed: the reaper thread may still wait on it while the process exits.
Retained& retained() {
    static Retained* pool = new Retained();
    return *pool;
}

// Unmaps what has expired; with the lock held.
void unmapExpired(Retained& pool, Clock::time_point now) {
    for (auto it = pool.blocks.begin(); it != pool.blocks.end();) {
        if (it->second.expires <= now) {
            munmap(it->second.data, it->first);
            pool.bytes -= it->first;
            it = pool.blocks.erase(it);
        } else {
            ++it;
        }
    }
}

void reap() {
    Retained& pool = retained();
    std::unique_lock lock(pool.mutex);
    for (;;) {
        if (pool.blocks.empty()) {
            pool.changed.wait(lock);
            continue;
        }
        auto earliest = Clock::time_point::max();
        for (const auto& [size, block] : pool.blocks)
            earliest = std::min(earliest, block.expires);
        pool.changed.wait_until(lock, earliest);
        unmapExpired(pool, Clock::now());
    }
}

std::size_t pageRounded(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (std::max<std::size_t>(bytes, 1) + page - 1) / page * page;
}

// A kept block is taken for a request it exceeds by at most an eighth: a reload asks for the same
// sizes again, and a much larger block would hold memory the request does not need.
void* takeRetained(std::size_t size, std::size_t& taken) {
    Retained& pool = retained();
    std::lock_guard lock(pool.mutex);
    const auto found = pool.blocks.lower_bound(size);
    if (found == pool.blocks.end() || found->first > size + size / 8)
        return nullptr;
    taken = found->first;
    void* data = found->second.data;
    pool.bytes -= taken;
    pool.blocks.erase(found);
    return data;
}

constexpr std::size_t hugePage = std::size_t{2} << 20;

// Zeroed memory, faulted in at once. A block of a huge page or more starts on a huge-page
// boundary and asks for transparent huge pages: the kernel then maps and zeroes it 2 MiB at a
// time, which made a model's load nearly a third cheaper in processor time.
void* mapZeroed(std::size_t size) {
    if (size < hugePage) {
        // Mapped and faulted in by one call: the kernel zeroes the pages in one pass instead of a
        // fault per page on the first write.
        void* data =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (data == MAP_FAILED)
            throw std::bad_alloc();
        return data;
    }
    // A huge page more than asked, then the unaligned head and the rest of the tail given back.
    void* spacious =
        mmap(nullptr, size + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (spacious == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(spacious);
    const std::uintptr_t aligned = (start + hugePage - 1) & ~(hugePage - 1);
    if (aligned > start)
        munmap(spacious, aligned - start);
    munmap(reinterpret_cast<void*>(aligned + size), start + hugePage - aligned);
    auto* data = reinterpret_cast<void*>(aligned);
    // Both are advice: where the kernel has no huge pages or cannot populate ahead, the block
    // still works with small pages faulted in on first write.
    madvise(data, size, MADV_HUGEPAGE);
    madvise(data, size, MADV_POPULATE_WRITE);
    return data;
}

} // namespace

WeightMemory::WeightMemory(std::size_t bytes) : m_size(pageRounded(bytes)) {
    std::size_t taken = 0;
    if (void* reused = takeRetained(m_size, taken)) {
        m_data = reused;
        m_size = taken;
        std::memset(m_data, 0, m_size);
        return;
    }
    m_data = mapZeroed(m_size);
}

WeightMemory::~WeightMemory() {
    Retained& pool = retained();
    {
        std::lock_guard lock(pool.mutex);
        if (pool.retention.count() > 0 && pool.bytes + m_size <= retainedLimit) {
            if (!pool.reaperStarted) {
                try {
                    std::thread(reap).detach();
                    pool.reaperStarted = true;
                } catch (const std::system_error&) {
                    // Without the thread nothing would ever be unmapped: keep nothing.
                }
            }
            if (pool.reaperStarted) {
                pool.blocks.emplace(m_size, Block{m_data, Clock::now() + pool.retention});
                pool.bytes += m_size;
                pool.changed.notify_all();
                return;
            }
        }
    }
    munmap(m_data, m_size);
}

void WeightMemory::setRetention(std::chrono::milliseconds retention) {
    Retained& pool = retained();
    std::lock_guard lock(pool.mutex);
    pool.retention = retention;
    // Kept blocks expire by the new rule too.
    const auto now = Clock::now();
    for (auto& [size, block] : pool.blocks)
        block.expires = std::min(block.expires, now + retention);
    unmapExpired(pool, now);
    pool.changed.notify_all();
}

int WeightMemory::threads() {
    Retained& pool = retained();
    std::lock_guard lock(pool.mutex);
    return pool.reaperStarted ? 1 : 0;
}

std::size_t WeightMemory::retainedBytes() {
    Retained& pool = retained();
    std::lock_guard lock(pool.mutex);
    return pool.bytes;
}
