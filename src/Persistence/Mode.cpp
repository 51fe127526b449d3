#include "Persistence/Mode.h"

#include "Support/JsonRecord.h"

QString Mode::defaultContextTemplate() {
    return QStringLiteral("Use the copied text as context to complete this task.\n\nCopied text: ");
}

QString Mode::cleanUpInstructions() {
    return QStringLiteral(
        "You clean up dictated text. Remove filler words (um, uh, you know, like when used as filler). Fix "
        "punctuation and capitalization. Apply the speaker's self-corrections (\"at 5 \u2014 no wait, 6\" "
        "becomes "
        "\"at 6\"). Keep the speaker's words and meaning otherwise. Output only the cleaned text, nothing "
        "else.");
}

const Mode& Mode::defaultVoice() {
    static const Mode mode = [] {
        Mode m;
        m.iconName = QStringLiteral("mic");
        m.key = QStringLiteral("default");
        m.language = QStringLiteral("en");
        m.name = QStringLiteral("Voice to Text");
        m.type = QStringLiteral("voice");
        m.voiceModelID = QStringLiteral("parakeet-v3");
        return m;
    }();
    return mode;
}

const Mode& Mode::cleanUp() {
    static const Mode mode = [] {
        Mode m;
        m.description = QStringLiteral("Removes filler words and tidies punctuation.");
        m.iconName = QStringLiteral("wand.and.stars");
        m.key = QStringLiteral("cleanup");
        m.language = QStringLiteral("en");
        m.languageModelID = QStringLiteral("apple-intelligence");
        m.name = QStringLiteral("Clean Up");
        m.prompt = cleanUpInstructions();
        m.type = QStringLiteral("message");
        m.voiceModelID = QStringLiteral("parakeet-v3");
        m.removeFillerWords = true;
        return m;
    }();
    return mode;
}

const QStringList& Mode::iconPool() {
    static const QStringList pool = {QStringLiteral("mic"),
                                     QStringLiteral("waveform"),
                                     QStringLiteral("sparkles"),
                                     QStringLiteral("wand.and.stars"),
                                     QStringLiteral("text.bubble"),
                                     QStringLiteral("bolt"),
                                     QStringLiteral("pencil.line"),
                                     QStringLiteral("quote.bubble"),
                                     QStringLiteral("list.bullet.rectangle"),
                                     QStringLiteral("paperplane")};
    return pool;
}

Mode Mode::fromJson(const nlohmann::json& json) {
    using namespace JsonRecord;
    const nlohmann::json& o = asObject(json, "mode");
    Mode m;
    m.activationApps = stringList(o, "activationApps");
    m.activationSites = stringList(o, "activationSites");
    m.autocapitalizeInsert = boolean(o, "autocapitalizeInsert");
    m.contextFromActiveApplication = boolean(o, "contextFromActiveApplication");
    m.contextFromClipboard = boolean(o, "contextFromClipboard");
    m.contextFromSelection = boolean(o, "contextFromSelection");
    m.contextTemplate = string(o, "contextTemplate");
    m.description = string(o, "description");
    m.diarize = boolean(o, "diarize");
    m.iconName = string(o, "iconName");
    m.key = string(o, "key");
    m.language = string(o, "language");
    m.languageModelID = string(o, "languageModelID");
    m.literalPunctuation = boolean(o, "literalPunctuation");
    m.name = string(o, "name");
    m.prompt = string(o, "prompt");
    m.promptExamples = stringList(o, "promptExamples");
    m.realtimeOutput = boolean(o, "realtimeOutput");
    m.script = string(o, "script");
    m.scriptEnabled = boolean(o, "scriptEnabled");
    m.translateToEnglish = boolean(o, "translateToEnglish");
    m.type = string(o, "type");
    m.useSystemAudio = boolean(o, "useSystemAudio");
    m.version = integer(o, "version");
    m.voiceModelID = string(o, "voiceModelID");
    m.removeFillerWords = optionalBoolean(o, "removeFillerWords");
    m.filterProfanity = optionalBoolean(o, "filterProfanity");
    return m;
}

nlohmann::json Mode::toJson() const {
    using JsonRecord::toJson;
    nlohmann::json o{
        {"activationApps", toJson(activationApps)},
        {"activationSites", toJson(activationSites)},
        {"autocapitalizeInsert", autocapitalizeInsert},
        {"contextFromActiveApplication", contextFromActiveApplication},
        {"contextFromClipboard", contextFromClipboard},
        {"contextFromSelection", contextFromSelection},
        {"contextTemplate", toJson(contextTemplate)},
        {"description", toJson(description)},
        {"diarize", diarize},
        {"iconName", toJson(iconName)},
        {"key", toJson(key)},
        {"language", toJson(language)},
        {"languageModelID", toJson(languageModelID)},
        {"literalPunctuation", literalPunctuation},
        {"name", toJson(name)},
        {"prompt", toJson(prompt)},
        {"promptExamples", toJson(promptExamples)},
        {"realtimeOutput", realtimeOutput},
        {"script", toJson(script)},
        {"scriptEnabled", scriptEnabled},
        {"translateToEnglish", translateToEnglish},
        {"type", toJson(type)},
        {"useSystemAudio", useSystemAudio},
        {"version", version},
        {"voiceModelID", toJson(voiceModelID)},
    };
    if (removeFillerWords)
        o["removeFillerWords"] = *removeFillerWords;
    if (filterProfanity)
        o["filterProfanity"] = *filterProfanity;
    return o;
}

bool Mode::isSafeKey(const QString& key) {
    return !key.isEmpty() && !key.contains(QLatin1Char('/')) && !key.contains(QLatin1Char('\\')) &&
           !key.contains(QLatin1String("..")) && !key.startsWith(QLatin1Char('.')) &&
           !key.contains(QChar(u'\0'));
}
