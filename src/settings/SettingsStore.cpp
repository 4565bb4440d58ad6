// Loading the settings file into the settings the server runs on.
#include "SettingsStore.h"

#include "Files.h"
#include "SettingsKeys.h"

namespace settings {
namespace {

void CopySetting(const SettingsKey& key, const ServerSettings& from, ServerSettings& to)
{
    if (key.read == KeyRead::StoredText)
        to.*key.text = from.*key.text;
    else
        to.*key.number = from.*key.number;
}

} // namespace

SettingsStore::SettingsStore(logging::ErrorReporter& errors) : trap_(errors, "modGatewarden", logging::ErrorLog::Main) {}

std::string SettingsStore::Load()
{
    std::string refused;
    trap_.Run("LoadCfg", [this, &refused] {
        const std::string path = SettingsPath();
        if (!common::FileExists(path)) {
            // A first run that cannot make the file runs on the defaults, and the empty policy
            // of a file that names none: nothing to report.
            const SettingsKey& policy = KeyOf(&ServerSettings::policy);
            WriteConfigValue(policy.name, std::string(policy.textByDefault), path);
        }
        // The file is read once for every key: a large file must not make a reload read it
        // once per key while the service waits.
        const SettingsLoad load = LoadSettings(path);
        for (std::size_t i = 0; i < kSettingsKeys.size(); ++i)
            if (load.loaded[i])
                CopySetting(kSettingsKeys[i], load.settings, current_);
        if (load.frontsLoaded)
            current_.fronts = load.settings.fronts;
        if (load.outcome == LoadOutcome::Refused)
            refused = load.fault;
        if (!load.fault.empty())
            trap_.Report("LoadCfg", load.fault);
    });
    return refused;
}

} // namespace settings
