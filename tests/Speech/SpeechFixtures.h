#pragma once

#include "Harness/TestEnvironment.h"
#include "Speech/Matrix.h"
#include "Speech/TensorStore.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Speech tests run beside other test programs: two threads each keep OpenMP's waiting threads
// from spinning against one another on a busy machine.
class SpeechTest : public TestEnvironment {
protected:
    void SetUp() override;
};

namespace speechfixtures {

std::filesystem::path folder();
std::filesystem::path nemo(const std::string& variant);

// A reference file of parakeet_reference.py: every stage's output for the fixture take.
class Reference {
public:
    explicit Reference(const std::string& variant);
    Matrix matrix(const std::string& name);
    std::vector<float> floats(const std::string& name);
    std::vector<int> integers(const std::string& name);
    bool contains(const std::string& name) const { return m_store.contains(name); }

private:
    TensorStore m_store;
};

// `count` values drawn evenly from [−1, 1), the same for the same seed.
std::vector<float> randomValues(std::size_t count, unsigned seed);

// ‖a − b‖ / ‖b‖ over all elements.
double relativeError(const std::vector<float>& a, const std::vector<float>& b);

// Writes tensors as a safetensors file, each converted to `dtype` (F32, F16 or BF16).
void writeSafetensors(const std::filesystem::path& path, const std::map<std::string, TensorView>& tensors,
                      const std::string& dtype);

// The tensors of a fixture's checkpoint, its configuration text and its tokenizer bytes.
struct NemoParts {
    std::map<std::string, TensorView> tensors;
    std::string config;
    std::string tokenizer;
    std::string archive; // keeps the views alive
};
NemoParts readNemo(const std::string& variant);

} // namespace speechfixtures
