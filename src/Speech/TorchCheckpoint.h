#pragma once

#include "Speech/TensorStore.h"

#include <cstddef>
#include <map>
#include <span>
#include <string>

// The state dictionary of a PyTorch checkpoint in its zip form ("<name>/data.pkl" plus one stored
// member per storage). The pickle is interpreted by a small machine that knows only what
// torch.save writes for a dictionary of tensors; nothing in it is executed. The views point into
// `checkpoint`. Throws SpeechError on anything else.
std::map<std::string, TensorView> readTorchCheckpoint(std::span<const std::byte> checkpoint);
