#pragma once

#include "Speech/TensorStore.h"

#include <cstddef>
#include <map>
#include <span>
#include <string>

// The tensors of a PyTorch checkpoint in its zip form ("<name>/data.pkl" plus one stored member
// per storage). The pickle is interpreted by a small machine that knows only what torch.save
// writes for a dictionary of tensors; nothing in it is executed. Dictionaries nested inside the
// outer one (a model saved as one state dictionary per part) give their tensors under the keys'
// path joined by "." ("decoder.conv.weight"); a file saved from one bare tensor gives it under the
// empty name. The views point into `checkpoint`, nothing is copied. Throws SpeechError on
// anything else.
std::map<std::string, TensorView> readTorchCheckpoint(std::span<const std::byte> checkpoint);
