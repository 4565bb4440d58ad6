// The settings report of --check, explained from what the settings load returns key by key.
#include "SettingsReport.h"

#include "AppPaths.h"
#include "CommandProtocol.h"
#include "Files.h"
#include "PolicyService.h"
#include "SettingsKeys.h"

#include <algorithm>
#include <unistd.h>

namespace {

using settings::kSettingsKeys;

std::string At(const std::string& path, const settings::ValuePlace& place)
{
    if (place.line == 0)
        return path;
    return path + ":" + std::to_string(place.line) + ":" + std::to_string(place.column);
}

// access(2) of path, a file of the application folder or the folder itself, through the held
// folder where there is one: the owner's child of a check run by root may not reach it by path.
bool MayAccess(const std::string& path, int mode)
{
    // The held folder descriptor is used only when path is the application folder itself; any
    // other path goes through Locate, which gives a directory descriptor and a name relative to it
    // for faccessat.
    const int held = AppPaths::HeldAppFolder();
    if (held >= 0 && path == AppPaths::AppFolder())
        return ::faccessat(held, ".", mode, 0) == 0;
    const AppPaths::FileAt at = AppPaths::Locate(path);
    return ::faccessat(at.dir, at.name.c_str(), mode, 0) == 0;
}

// The slots the service would make for maxConnections.
std::int32_t SlotsFor(std::int32_t maxConnections) { return std::min(maxConnections, PolicyService::kMaxSlots); }

} // namespace

LoadedSettings ReportSettingsFile(CheckReport& report, const std::string& path, const settings::SettingsText& text)
{
    LoadedSettings loaded;
    const settings::SettingsLoad load = settings::LoadSettingsFrom(text);
    loaded.settings = load.settings;
    // A missing file splits two ways. If the folder exists but cannot be written, it is an error
    // and the stored policy stays empty. Otherwise, including a folder that does not exist at all,
    // it is a note and the default policy.
    if (!common::FileExists(path)) {
        const std::string folder = AppPaths::AppFolder();
        if (MayAccess(folder, F_OK) && !MayAccess(folder, W_OK)) {
            report.Error(path, "does not exist and the folder cannot be written: the first run cannot "
                               "create it, every number takes its default and the stored policy is empty");
            return loaded;
        }
        report.Note(path, "does not exist: the first run creates it holding the default policy, "
                          "and every number takes its default");
        loaded.storedPolicy = settings::DefaultPolicyStored();
        return loaded;
    }

    // An unreadable file is reported, but the report goes on with whatever the load returned.
    if (!MayAccess(path, R_OK))
        report.Error(path, "cannot be read: every number takes its default and the stored policy is empty");

    // place gives a key's file position; named gives the key's name with its stored text quoted,
    // for the messages below.
    const auto place = [&](std::size_t key) { return At(path, load.keys[key].place); };
    const auto named = [&](std::size_t key) {
        return std::string(kSettingsKeys[key].name) + " " + CheckReport::Quoted(load.keys[key].stored);
    };

    // Only an overflow that stops the load before defaults ends the report here. An overflow the
    // load survives is warned about in the stage loop instead.
    if (load.StoppedBeforeDefaults()) {
        // The load stops here: no defaults, no policy; later keys keep their start-up 0.
        loaded.complete = false;
        report.Error(place(load.failedKey),
                     named(load.failedKey) +
                         " is out of the 32-bit range: loading the settings fails at this key, so it, the keys after "
                         "it and the policy stay unloaded (0 and empty) and no default is applied");
        for (std::size_t i = 0; i < kSettingsKeys.size(); ++i) {
            // Only number keys loaded before the failure are checked; one that read 0 or below
            // keeps that value because no default replaces it.
            if (load.loaded[i] && kSettingsKeys[i].read == settings::KeyRead::Number && load.keys[i].read < 1)
                report.Warning(place(i), named(i) + " reads as " + std::to_string(load.keys[i].read) +
                                             " and keeps it, as the failed load applies no default");
        }
        return loaded;
    }

    // In the order the store reads them.
    for (const settings::LoadStage stage : {settings::LoadStage::First, settings::LoadStage::Later}) {
        for (std::size_t i = 0; i < kSettingsKeys.size(); ++i) {
            const settings::SettingsKey& key = kSettingsKeys[i];
            if (key.stage != stage || key.read != settings::KeyRead::Number)
                continue;
            if (i == load.failedKey)
                report.Warning(place(i), named(i) + " is out of the 32-bit range: " +
                                             (key.belowOne == settings::BelowOne::NoCap
                                                  ? "the cap keeps its previous value (none at start-up)"
                                                  : "it keeps its previous value (0 at start-up)"));
            if (!load.loaded[i])
                continue;
            const settings::KeyReading& reading = load.keys[i];
            // A cap key treats a negative reading as "no cap" and keeps it; other number keys are
            // reported only when they took their default.
            if (key.belowOne == settings::BelowOne::NoCap) {
                if (reading.read < 0)
                    report.Warning(place(i), named(i) + " reads as " + std::to_string(reading.read) +
                                                 ": no per-address cap");
            } else if (reading.tookDefault) {
                const std::string byDefault = "the default " + std::to_string(key.byDefault) + " is used";
                if (reading.place.line == 0)
                    report.Note(path, std::string(key.name) + " is not set: " + byDefault);
                else
                    report.Warning(place(i), named(i) + " reads as " + std::to_string(reading.read) + ": " + byDefault);
            }
        }
    }

    const std::size_t perAddress = settings::IndexOf(settings::KeyOf(&settings::ServerSettings::maxPerAddress));
    // With maxconnections 20 and kMaxSlots above 20, slots is 20, so maxperaddress 20 or more
    // draws the note; 0 (no cap) never does.
    const std::int32_t slots = SlotsFor(loaded.settings.maxConnections);
    if (loaded.settings.maxPerAddress >= 1 && loaded.settings.maxPerAddress >= slots)
        report.Note(place(perAddress), std::string(kSettingsKeys[perAddress].name) + " " +
                                           std::to_string(loaded.settings.maxPerAddress) + " is not below the " +
                                           std::to_string(slots) + " slots: one address can still take every slot");

    loaded.policyPlace = load.keys[settings::IndexOf(settings::KeyOf(&settings::ServerSettings::policy))].place;
    loaded.storedPolicy = load.StoredPolicy();
    return loaded;
}

void ReportLimits(CheckReport& report, const std::string& path, const settings::ServerSettings& loaded)
{
    if (loaded.maxConnections > PolicyService::kMaxSlots)
        report.Note(path, "maxconnections " + std::to_string(loaded.maxConnections) + " is capped at " +
                              std::to_string(PolicyService::kMaxSlots) + " slots");
    // A shorter command limit can never hold a whole policy request, so this is an error, not a
    // note.
    constexpr auto kRequestLength = static_cast<std::int32_t>(CommandProtocol::kPolicyRequestLength);
    if (loaded.maxCommandLength < kRequestLength)
        report.Error(path, "maxcommandlength " + std::to_string(loaded.maxCommandLength) + " is below " +
                               std::to_string(kRequestLength) +
                               ", the length of the policy request with its NUL: every policy request is dropped");
    std::string summary = "settings:";
    for (const settings::SettingsKey& key : kSettingsKeys) {
        if (key.read != settings::KeyRead::Number)
            continue;
        // Each number key names its ServerSettings field by member pointer; a cap key showing 0 is
        // marked "(no cap)".
        const std::int32_t value = loaded.*key.number;
        summary += std::string(" ") + key.name + "=" + std::to_string(value) +
                   (key.belowOne == settings::BelowOne::NoCap && value == 0 ? " (no cap)" : "");
    }
    report.Plain(summary);
}

std::string StoredPolicyPlace(const std::string& settingsPath, const LoadedSettings& loaded, std::size_t servedOffset)
{
    const std::string& stored = loaded.storedPolicy;
    std::size_t index = 0;
    std::size_t served = 0;
    std::size_t documentLine = 1;
    std::size_t lineStart = 0;
    for (; index < stored.size(); ++index) {
        if (stored[index] == '\0') {
            ++documentLine;
            lineStart = index + 1;
        } else if (served++ == servedOffset) {
            break;
        }
    }
    const std::string inDocument =
        "policy line " + std::to_string(documentLine) + ", column " + std::to_string(index - lineStart + 1);
    if (loaded.policyPlace.line == 0)
        return settingsPath + " (default " + inDocument + ")";
    // The file column adds index, which counts the NULs as they stand in the stored form, to the
    // policy value's own column.
    return settingsPath + ":" + std::to_string(loaded.policyPlace.line) + ":" +
           std::to_string(loaded.policyPlace.column + index) + " (" + inDocument + ")";
}
