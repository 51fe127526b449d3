/*
 * Picks the table of loop functions the program runs. widestVectorIsa asks the processor which
 * sets it supports, and chooseVectorIsa narrows that to a set named in the environment but never
 * widens it. vectorLoopsFor maps a set to its table, refusing any the processor cannot run, and
 * vectorLoops makes this choice once and caches the table.
 */
#include "Speech/VectorLoops.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

// One table per instruction set, each defined in VectorLoopBodies.cpp compiled for that set.
extern const VectorLoops genericVectorLoops;
extern const VectorLoops avx2VectorLoops;
extern const VectorLoops avx512VectorLoops;

VectorIsa widestVectorIsa() {
    // libgcc's check covers the operating system's side too: it reports a set only when the
    // kernel saves its registers.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4"))
        return VectorIsa::avx512;
    if (__builtin_cpu_supports("x86-64-v3"))
        return VectorIsa::avx2;
    return VectorIsa::generic;
}

const VectorLoops* vectorLoopsFor(VectorIsa isa) {
    // The comparison depends on the enum's order, generic < avx2 < avx512, so any set after the
    // widest supported one is refused.
    if (static_cast<int>(isa) > static_cast<int>(widestVectorIsa()))
        return nullptr;
    switch (isa) {
    case VectorIsa::generic:
        return &genericVectorLoops;
    case VectorIsa::avx2:
        return &avx2VectorLoops;
    case VectorIsa::avx512:
        return &avx512VectorLoops;
    }
    return nullptr;
}

VectorIsa chooseVectorIsa(const char* requested, VectorIsa widest) {
    VectorIsa wanted = widest;
    for (VectorIsa isa : {VectorIsa::generic, VectorIsa::avx2, VectorIsa::avx512}) {
        if (requested && std::strcmp(requested, vectorIsaName(isa)) == 0)
            wanted = isa;
    }
    // For example, "avx512" requested on an avx2 machine gives avx2. A null or unknown request
    // leaves wanted at widest.
    return static_cast<int>(wanted) < static_cast<int>(widest) ? wanted : widest;
}

const VectorLoops& vectorLoops() {
    // As a function-local static, this is evaluated on the first call only, so the environment is
    // read once per process.
    static const VectorLoops* const chosen =
        vectorLoopsFor(chooseVectorIsa(std::getenv("CORVALEN_VECTOR_ISA"), widestVectorIsa()));
    return *chosen;
}

const char* vectorIsaName(VectorIsa isa) {
    switch (isa) {
    case VectorIsa::generic:
        return "generic";
    case VectorIsa::avx2:
        return "avx2";
    case VectorIsa::avx512:
        return "avx512";
    }
    return "generic";
}
