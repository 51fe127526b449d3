#pragma once

#include "Speech/TensorStore.h"

#include <filesystem>

// The tensors of a safetensors file (F32, F16, BF16, I32, I64), memory-mapped.
// Throws SpeechError on a damaged file.
TensorStore readSafetensors(const std::filesystem::path& path);
