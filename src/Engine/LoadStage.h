#pragma once

// What an engine reports while it prepares a model.
struct LoadStage {
    enum class Case { downloading, optimizing };

    Case kind = Case::optimizing;
    double fraction = 0; // downloading, 0...1

    static LoadStage downloading(double fraction) { return {Case::downloading, fraction}; }
    static LoadStage optimizing() { return {Case::optimizing, 0}; }

    bool operator==(const LoadStage&) const = default;
};
