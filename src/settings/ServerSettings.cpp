// The server settings: the default policy document, LoadSettings over the key table, and LoadCfg.
#include "ServerSettings.h"

#include "AppPaths.h"
#include "GatewardenError.h"
#include "SettingsFile.h"
#include "SettingsKeys.h"
#include "modGatewarden.h"

#include <algorithm>

namespace modGatewarden {

namespace {

ServerSettings& Current()
{
    static ServerSettings current = UnloadedSettings();
    return current;
}

// A key's value as LoadCfg finishes it: a number below 1 takes its fallback, the policy
// loses its NULs.
void Finish(const SettingsKey& key, ServerSettings& settings)
{
    if (key.read == KeyRead::StoredText) {
        std::erase(settings.*key.text, '\0');
    } else if (settings.*key.number < 1) {
        settings.*key.number = key.fallback;
    }
}

void CopySetting(const SettingsKey& key, const ServerSettings& from, ServerSettings& to)
{
    if (key.read == KeyRead::StoredText)
        to.*key.text = from.*key.text;
    else
        to.*key.number = from.*key.number;
}

// Reads one key into load; false when its overflow stops the load there.
bool ReadKey(std::size_t index, const modCommonFunctions::SettingsText& text, SettingsLoad& load)
{
    const SettingsKey& key = kSettingsKeys[index];
    const std::string stored = modCommonFunctions::FindConfigValue(key.name, text);
    if (key.read == KeyRead::StoredText) {
        load.storedPolicy = stored;
        load.settings.*key.text = stored;
    } else {
        try {
            load.settings.*key.number = NumberFromText(stored);
        } catch (const GatewardenError& overflow) {
            load.outcome = LoadOutcome::Stopped;
            load.fault = overflow.Description();
            load.failedKey = index;
            return false;
        }
    }
    load.loaded[index] = true;
    return true;
}

} // namespace

const std::string& DefaultPolicyStored()
{
    static const std::string stored = [] {
        const char* const lines[] = {
            R"(<?xml version="1.0" encoding="UTF-8" ?>)",
            // One line, written in two pieces.
            (R"(<cross-domain-policy xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
             R"(xsi:noNamespaceSchemaLocation="http://www.adobe.com/xml/schemas/PolicyFileSocket.xsd">)"),
            R"(<site-control permitted-cross-domain-policies="master-only" />)",
            R"(<allow-access-from domain="*" to-ports="23" secure="false" />)",
            R"(</cross-domain-policy>)",
        };
        std::string joined;
        for (const char* line : lines) {
            if (!joined.empty())
                joined += modCommonFunctions::NUL;
            joined += line;
        }
        return joined;
    }();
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

ServerSettings UnloadedSettings() { return ServerSettings{0, 0, 0, 0, 0, 0, {}, {}}; }

SettingsLoad LoadSettingsFrom(const modCommonFunctions::SettingsText& text)
{
    SettingsLoad load;
    load.settings.fronts = FrontLines::Read(text);
    load.frontsLoaded = true;
    for (const LoadStage stage : {LoadStage::First, LoadStage::Later}) {
        for (std::size_t i = 0; i < kSettingsKeys.size(); ++i) {
            if (kSettingsKeys[i].stage != stage)
                continue;
            if (!ReadKey(i, text, load))
                return load;
            if (stage == LoadStage::Later)
                Finish(kSettingsKeys[i], load.settings);
        }
        if (stage == LoadStage::First) {
            for (const SettingsKey& key : kSettingsKeys)
                if (key.stage == LoadStage::First)
                    Finish(key, load.settings);
        }
    }
    return load;
}

SettingsLoad LoadSettings(const std::string& path)
{
    modCommonFunctions::SettingsText text;
    std::string sizeFault;
    modCommonFunctions::ReadSettingsText(path, text, sizeFault);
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

const ServerSettings& CurrentSettings() { return Current(); }

std::string SettingsPath() { return AppPaths::AppFile("Gatewarden.ini"); }

std::string PolicyFilePath() { return AppPaths::AppFile("policy.xml"); }

std::string LoadCfg()
{
    using namespace modCommonFunctions;
    std::string refused;
    kModuleTrap.Run("LoadCfg", [&refused] {
        if (!FileExists(SettingsPath(), false))
            WriteConfigValue("policy", DefaultPolicyStored(), SettingsPath());
        // The file is read once for every key: a large file must not make a reload read it
        // once per key while the service waits.
        const SettingsLoad load = LoadSettings(SettingsPath());
        ServerSettings& current = Current();
        for (std::size_t i = 0; i < kSettingsKeys.size(); ++i)
            if (load.loaded[i])
                CopySetting(kSettingsKeys[i], load.settings, current);
        if (load.frontsLoaded)
            current.fronts = load.settings.fronts;

        if (load.outcome == LoadOutcome::Refused)
            refused = load.fault;
        if (!load.fault.empty())
            throw GatewardenError(load.fault);
    });
    return refused;
}

} // namespace modGatewarden
