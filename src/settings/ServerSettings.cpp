// The server settings: the defaults of the key table, and LoadSettings over it.
#include "ServerSettings.h"

#include "AppPaths.h"
#include "GatewardenError.h"
#include "NumberFromText.h"
#include "SettingsKeys.h"

#include <algorithm>

namespace settings {

namespace {

// A key's value as the store finishes it: a number below 1 takes the key's default, the
// policy loses its NULs.
void Finish(const SettingsKey& key, ServerSettings& settings, KeyReading& reading)
{
    // The policy is kept in stored form until here; dropping NULs turns lines joined with NUL into
    // the served text, which ServerSettings promises never holds a NUL.
    if (key.read == KeyRead::StoredText) {
        std::erase(settings.*key.text, '\0');
    } else if (settings.*key.number < 1) {
        settings.*key.number = key.byDefault;
        reading.tookDefault = true;
    }
}

// Reads one key into load; false when its overflow stops the load there.
bool ReadKey(std::size_t index, const SettingsText& text, SettingsLoad& load)
{
    const SettingsKey& key = kSettingsKeys[index];
    KeyReading& reading = load.keys[index];
    ConfigEntry entry = FindConfigEntry(key.name, text);
    reading.place = entry.place;
    reading.stored = std::move(entry.value);
    if (key.read == KeyRead::StoredText) {
        load.settings.*key.text = reading.stored;
    } else {
        try {
            reading.read = NumberFromText(reading.stored);
        } catch (const GatewardenError& overflow) {
            load.outcome = LoadOutcome::Stopped;
            load.fault = overflow.Description();
            load.failedKey = index;
            return false;
        }
        load.settings.*key.number = reading.read;
    }
    // Set only after the member holds the read value, so loaded never marks a key that overflowed.
    load.loaded[index] = true;
    return true;
}

} // namespace

ServerSettings Defaults()
{
    ServerSettings defaults;
    for (const SettingsKey& key : kSettingsKeys) {
        // The policy default is the served form, as a loaded policy is after Finish.
        if (key.read == KeyRead::StoredText)
            defaults.*key.text = DefaultPolicyServed();
        else
            defaults.*key.number = key.byDefault;
    }
    return defaults;
}

const std::string& DefaultPolicyStored()
{
    // Built once on first use from the key table's text default.
    static const std::string stored(KeyOf(&ServerSettings::policy).textByDefault);
    return stored;
}

const std::string& DefaultPolicyServed()
{
    static const std::string served = [] {
        std::string text = DefaultPolicyStored();
        std::erase(text, '\0');
        return text;
    }();
    return served;
}

bool SettingsLoad::StoppedBeforeDefaults() const
{
    // Finish runs on First keys only after all of them are read, so an overflow there leaves every
    // loaded key raw.
    return outcome == LoadOutcome::Stopped && kSettingsKeys[failedKey].stage == LoadStage::First;
}

const std::string& SettingsLoad::StoredPolicy() const
{
    return keys[IndexOf(KeyOf(&ServerSettings::policy))].stored;
}

SettingsLoad LoadSettingsFrom(const SettingsText& text)
{
    SettingsLoad load;
    // Fronts are read before any key, so a key's overflow cannot stop them.
    load.settings.fronts = FrontLines::Read(text);
    load.frontsLoaded = true;
    // First keys are all read before any is finished; Later keys are finished one by one as they
    // are read.
    for (const LoadStage stage : {LoadStage::First, LoadStage::Later}) {
        for (std::size_t i = 0; i < kSettingsKeys.size(); ++i) {
            if (kSettingsKeys[i].stage != stage)
                continue;
            if (!ReadKey(i, text, load))
                return load;
            if (stage == LoadStage::Later)
                Finish(kSettingsKeys[i], load.settings, load.keys[i]);
        }
        if (stage == LoadStage::First) {
            for (std::size_t i = 0; i < kSettingsKeys.size(); ++i)
                if (kSettingsKeys[i].stage == LoadStage::First)
                    Finish(kSettingsKeys[i], load.settings, load.keys[i]);
        }
    }
    return load;
}

SettingsLoad LoadSettings(const std::string& path)
{
    SettingsText text;
    const std::string sizeFault = ReadSettingsText(path, text);
    // On a size fault the text is empty, so this load gives the unloaded and default values.
    SettingsLoad load = LoadSettingsFrom(text);
    if (!sizeFault.empty()) {
        // Read as an empty file, and nothing of it loaded.
        load.loaded.fill(false);
        load.frontsLoaded = false;
        load.outcome = LoadOutcome::Refused;
        load.fault = sizeFault;
    }
    return load;
}

std::string SettingsPath() { return AppPaths::AppFile("Gatewarden.ini"); }

std::string PolicyFilePath() { return AppPaths::AppFile("policy.xml"); }

} // namespace settings
