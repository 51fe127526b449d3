#include "Support/SoundSet.h"

namespace {

SoundSet makeSet(const char* id, const char* name, const char* start, const char* stop, const char* success,
                 const char* error) {
    return {QLatin1String(id),   QLatin1String(name),    QLatin1String(start),
            QLatin1String(stop), QLatin1String(success), QLatin1String(error)};
}

} // namespace

const std::vector<SoundSet>& SoundSet::all() {
    static const std::vector<SoundSet> sets = {
        makeSet("classic", "Classic", "Tink", "Pop", "Glass", "Basso"),
        makeSet("bubbles", "Bubbles", "Blow", "Bottle", "Submarine", "Basso"),
        makeSet("gentle", "Gentle", "Purr", "Pop", "Blow", "Bottle"),
        makeSet("arcade", "Arcade", "Hero", "Funk", "Sosumi", "Basso"),
        makeSet("signal", "Signal", "Morse", "Tink", "Ping", "Basso"),
        makeSet("pond", "Pond", "Frog", "Bottle", "Glass", "Basso"),
    };
    return sets;
}

const SoundSet& SoundSet::named(const QString& id) {
    for (const SoundSet& set : all())
        if (set.id == id)
            return set;
    return all().front();
}
