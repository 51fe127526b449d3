#pragma once

#include <chrono>
#include <cstddef>

// Zeroed, page-aligned memory for what a model load writes once and keeps: packed weights and the
// copy buffers they are made in; also a take's operand buffers, which the next take of about the
// same length reuses. Blocks of a huge page or more are aligned to one and held in
// transparent huge pages where the kernel lends them. Thread-safe.
//
// The first write to a fresh page costs a fault, dear in virtual machines: reloading the voice
// spent most of its time there, and telling the kernel that kept pages are free (MADV_FREE,
// MADV_COLD) makes their next write as dear again. So memory given back stays mapped as it is for
// a while (retention), and a new block of about the same size takes it, zeroed again; a
// background thread unmaps what is left unused longer than that. At most retainedLimit bytes are
// kept: enough for the read-aloud voice, while a switch between larger models holds little of the
// old one's memory beside the new one.
class WeightMemory {
public:
    static constexpr std::size_t retainedLimit = std::size_t{512} << 20;
    static constexpr std::chrono::seconds defaultRetention{30};

    // Throws std::bad_alloc when the memory cannot be had.
    explicit WeightMemory(std::size_t bytes);
    ~WeightMemory();
    WeightMemory(const WeightMemory&) = delete;
    WeightMemory& operator=(const WeightMemory&) = delete;

    void* data() const { return m_data; }
    // At least the bytes asked for.
    std::size_t size() const { return m_size; }

    // How long memory given back is kept for reuse; zero unmaps at once. For tests.
    static void setRetention(std::chrono::milliseconds retention);
    // Bytes given back and kept for reuse, for tests and measurements.
    static std::size_t retainedBytes();
    // The threads it runs: the one that unmaps what was kept too long, from the first memory given
    // back on (0 or 1). For tests that count a process's threads.
    static int threads();

private:
    void* m_data = nullptr;
    std::size_t m_size = 0;
};
