#include "Engine/ComputePolicy.h"
#include "Harness/TestEnvironment.h"
#include "Platform/SystemInfo.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

namespace {

using Json = nlohmann::json;

const QString computeUnitsKey = QString::fromLatin1(PreferenceKeys::computeUnitsKey);
const QString markerKey = QString::fromLatin1(PreferenceKeys::aneLoadAttemptInFlightKey);

class ComputePolicyTest : public TestEnvironment {
protected:
    void TearDown() override {
        SystemInfo::setOperatingSystemMajorVersionForTesting(std::nullopt);
        SystemInfo::setHasNeuralEngineForTesting(std::nullopt);
        TestEnvironment::TearDown();
    }
    void store(std::optional<Json> value) {
        if (value)
            Preferences::standard().set(computeUnitsKey, *value);
        else
            Preferences::standard().remove(computeUnitsKey);
    }
};

TEST_F(ComputePolicyTest, SettingReadsOnlyTheExactRawValues) {
    struct Case {
        const char* name;
        std::optional<Json> stored;
        ComputeUnitsSetting expected;
    } cases[] = {
        {"absent", std::nullopt, ComputeUnitsSetting::automatic},
        {"empty", Json(""), ComputeUnitsSetting::automatic},
        {"other capitalisation", Json("NeuralEngine"), ComputeUnitsSetting::automatic},
        {"other word", Json("gpu"), ComputeUnitsSetting::automatic},
        {"a number", Json(1), ComputeUnitsSetting::automatic},
        {"neuralEngine", Json("neuralEngine"), ComputeUnitsSetting::neuralEngine},
        {"cpuAndGPU", Json("cpuAndGPU"), ComputeUnitsSetting::cpuAndGPU},
        {"auto", Json("auto"), ComputeUnitsSetting::automatic},
    };
    for (const Case& c : cases) {
        store(c.stored);
        EXPECT_EQ(ComputePolicy::setting(), c.expected) << c.name;
    }
}

TEST_F(ComputePolicyTest, UnitsPerFamilyFollowTheVersionAndSetting) {
    struct Case {
        const char* name;
        int version;
        const char* setting;
        ComputeUnits whisper, parakeet, cohere;
        bool marker;
    } cases[] = {
        {"auto on 26", 26, "auto", ComputeUnits::all, ComputeUnits::all, ComputeUnits::all, false},
        {"auto on 27", 27, "auto", ComputeUnits::cpuAndGPU, ComputeUnits::cpuOnly, ComputeUnits::cpuOnly,
         false},
        {"forced on 27", 27, "neuralEngine", ComputeUnits::all, ComputeUnits::all, ComputeUnits::all, true},
        {"forced on 26", 26, "neuralEngine", ComputeUnits::all, ComputeUnits::all, ComputeUnits::all, false},
        {"cpu on 26", 26, "cpuAndGPU", ComputeUnits::cpuAndGPU, ComputeUnits::cpuOnly, ComputeUnits::cpuOnly,
         false},
    };
    for (const Case& c : cases) {
        SystemInfo::setOperatingSystemMajorVersionForTesting(c.version);
        store(Json(c.setting));
        EXPECT_EQ(ComputePolicy::whisperUnits(), c.whisper) << c.name;
        EXPECT_EQ(ComputePolicy::parakeetUnits(), c.parakeet) << c.name;
        EXPECT_EQ(ComputePolicy::cohereUnits(), c.cohere) << c.name;
        EXPECT_EQ(ComputePolicy::loadNeedsCrashMarker(), c.marker) << c.name;
    }
}

TEST_F(ComputePolicyTest, RecoveryUndoesOnlyAForcedNeuralEngine) {
    const std::string line =
        "previous launch crashed preparing models on the neural accelerator — compute reset to Automatic";
    struct Case {
        const char* name;
        bool marker;
        std::optional<Json> setting;
        std::optional<Json> settingAfter;
        bool logged;
    } cases[] = {
        {"marker and forced", true, Json("neuralEngine"), Json("auto"), true},
        {"marker and cpu", true, Json("cpuAndGPU"), Json("cpuAndGPU"), false},
        {"marker and absent", true, std::nullopt, std::nullopt, false},
        {"no marker", false, Json("neuralEngine"), Json("neuralEngine"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearAppLog();
        store(c.setting);
        if (c.marker)
            Preferences::standard().set(markerKey, true);
        else
            Preferences::standard().remove(markerKey);
        ComputePolicy::recoverFromANECrash();
        EXPECT_FALSE(Preferences::standard().contains(markerKey));
        EXPECT_EQ(Preferences::standard().value(computeUnitsKey), c.settingAfter);
        EXPECT_EQ(appLog().find(line) != std::string::npos, c.logged);
    }
}

TEST_F(ComputePolicyTest, DescribeNamesTheNeuralEngineOnlyWhereThereIsOne) {
    struct Case {
        const char* name;
        int version;
        bool hasNeuralEngine;
        const char* setting;
        const char* expected;
    } cases[] = {
        {"auto on 26 with accelerator", 26, true, "auto", "neural accelerator · auto"},
        {"auto on 26 on Linux", 26, false, "auto", "CPU/GPU · auto"},
        {"auto on 27", 27, true, "auto", "CPU/GPU · auto — neural accelerator disabled on Linux 27+"},
        {"cpu forced", 26, true, "cpuAndGPU", "CPU/GPU · forced (CPU & GPU)"},
        {"engine forced with accelerator", 27, true, "neuralEngine",
         "neural accelerator · forced (neural accelerator)"},
        {"engine forced on Linux", 26, false, "neuralEngine", "CPU/GPU · forced (neural accelerator)"},
    };
    for (const Case& c : cases) {
        SystemInfo::setOperatingSystemMajorVersionForTesting(c.version);
        SystemInfo::setHasNeuralEngineForTesting(c.hasNeuralEngine);
        store(Json(c.setting));
        EXPECT_EQ(ComputePolicy::describe(), QString::fromUtf8(c.expected)) << c.name;
    }
}

} // namespace
