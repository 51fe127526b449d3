#include "Support/SoundPlayer.h"
#include "../Platform/FakeSystemSounds.h"
#include "Harness/TestEnvironment.h"
#include "State/DictationState.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/SoundSet.h"

namespace {

using S = DictationState;

class SoundPlayerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        SoundPlayer::setSystemSounds(&sounds);
    }
    void TearDown() override {
        SoundPlayer::setSystemSounds(nullptr);
        TestEnvironment::TearDown();
    }
    void set(const char* key, Preferences::Json value) {
        Preferences::standard().set(QLatin1String(key), std::move(value));
    }
    void react(std::initializer_list<DictationState> states) {
        for (const DictationState& state : states)
            SoundPlayer::react(state);
    }

    FakeSystemSounds sounds;
};

TEST(SoundSetTest, SetsAreLookedUpByExactIdWithClassicAsFallback) {
    ASSERT_EQ(SoundSet::all().size(), 6u);
    QStringList ids;
    for (const SoundSet& set : SoundSet::all())
        ids << set.id;
    EXPECT_EQ(ids,
              QStringList({QStringLiteral("classic"), QStringLiteral("bubbles"), QStringLiteral("gentle"),
                           QStringLiteral("arcade"), QStringLiteral("signal"), QStringLiteral("pond")}));
    EXPECT_EQ(SoundSet::named(QStringLiteral("pond")).start, QStringLiteral("Frog"));
    EXPECT_EQ(SoundSet::named(QStringLiteral("Pond")).id, QStringLiteral("classic"));
    EXPECT_EQ(SoundSet::named(QString()).id, QStringLiteral("classic"));
}

TEST_F(SoundPlayerTest, EachStepOfATakePlaysItsSoundOfTheChosenSet) {
    struct Case {
        const char* name;
        const char* set; // nullptr: absent
        std::vector<DictationState> states;
        QStringList played;
    };
    const auto recording = S::recording(S::Clock::now());
    const Case cases[] = {
        {"pond take",
         "pond",
         {S::loadingModel(), recording, S::transcribing(), S::postProcessing(), S::pasted(), S::idle()},
         {QStringLiteral("Frog"), QStringLiteral("Bottle"), QStringLiteral("Glass")}},
        {"pond error", "pond", {S::error(QStringLiteral("x"))}, {QStringLiteral("Basso")}},
        {"unknown set plays classic",
         "nosuchset",
         {recording, S::transcribing(), S::pasted()},
         {QStringLiteral("Tink"), QStringLiteral("Pop"), QStringLiteral("Glass")}},
        {"recording assigned again starts once",
         nullptr,
         {recording, recording, S::transcribing()},
         {QStringLiteral("Tink"), QStringLiteral("Pop")}},
        {"cancelled during recording: no stop sound",
         nullptr,
         {recording, S::idle(), S::transcribing()},
         {QStringLiteral("Tink")}},
        {"pasted and error repeat",
         nullptr,
         {S::pasted(), S::pasted(), S::error(QString()), S::error(QString())},
         {QStringLiteral("Glass"), QStringLiteral("Glass"), QStringLiteral("Basso"),
          QStringLiteral("Basso")}},
        {"silent states", nullptr, {S::loadingModel(), S::idle(), S::postProcessing(), S::noSpeech()}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoundPlayer::setSystemSounds(&sounds);
        sounds.played.clear();
        if (c.set)
            set(PreferenceKeys::soundSetKey, std::string(c.set));
        else
            Preferences::standard().remove(QLatin1String(PreferenceKeys::soundSetKey));
        for (const DictationState& state : c.states)
            SoundPlayer::react(state);
        EXPECT_EQ(sounds.names(), c.played);
    }
}

TEST_F(SoundPlayerTest, SwitchedOffSoundsStillFollowTheRecordingState) {
    set(PreferenceKeys::enableSoundEffectsKey, false);
    react({S::recording(S::Clock::now())});
    EXPECT_TRUE(sounds.played.empty());
    set(PreferenceKeys::enableSoundEffectsKey, true);
    react({S::transcribing()});
    EXPECT_EQ(sounds.names(), QStringList{QStringLiteral("Pop")});
}

TEST_F(SoundPlayerTest, TheVolumeIsClampedAndAnUnknownSoundPlaysNothing) {
    struct Case {
        const char* name;
        std::optional<double> stored;
        float volume;
    };
    for (const Case& c : {Case{"absent", std::nullopt, 0.6f}, Case{"above one", 1.5, 1.0f},
                          Case{"negative", -0.5, 0.0f}, Case{"inside", 0.3, 0.3f}}) {
        SCOPED_TRACE(c.name);
        if (c.stored)
            set(PreferenceKeys::soundEffectsVolumeKey, *c.stored);
        else
            Preferences::standard().remove(QLatin1String(PreferenceKeys::soundEffectsVolumeKey));
        sounds.played.clear();
        SoundPlayer::preview(QStringLiteral("Glass"));
        ASSERT_EQ(sounds.played.size(), 1u);
        EXPECT_FLOAT_EQ(sounds.played[0].volume, c.volume);
    }
    sounds.played.clear();
    sounds.unknown << QStringLiteral("Nope");
    SoundPlayer::preview(QStringLiteral("Nope"));
    EXPECT_TRUE(sounds.played.empty());
}

} // namespace
