// The server settings in memory, the default policy document, and LoadCfg that fills them.
#include "ServerSettings.h"

#include "AppPaths.h"
#include "GatewardenError.h"
#include "SettingsFile.h"
#include "modGatewarden.h"

namespace modGatewarden {

std::int32_t ListenPort = 0;
std::int32_t MaxConnections = 0;
std::int32_t TimeoutDefault = 0;
std::int32_t CounterInvalid = 0;
std::int32_t MaxCommandLength = 0;
std::int32_t MaxPerAddress = 0;
std::string Policy;

const std::string& DefaultPolicyStored()
{
    static const std::string stored = [] {
        const char* const lines[] = {
            R"(<?xml version="1.0" encoding="UTF-8" ?>)",
            R"(<cross-domain-policy xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
            R"(xsi:noNamespaceSchemaLocation="http://www.adobe.com/xml/schemas/PolicyFileSocket.xsd">)",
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

std::string SettingsPath() { return AppPaths::AppFile("Gatewarden.ini"); }

std::string PolicyFilePath() { return AppPaths::AppFile("policy.xml"); }

std::string LoadCfg()
{
    using namespace modCommonFunctions;
    std::string fault;
    RunTrapped("LoadCfg", "modGatewarden", "ERROR.LOG", [&fault] {
        if (!FileExists(SettingsPath(), false)) {
            // Kept out of Policy itself: Policy never holds a NUL, also when loading stops early.
            WriteConfigValue("policy", DefaultPolicyStored(), SettingsPath());
        }
        // The file is read once for every key: a large file must not make a reload read it
        // six times over while the service waits.
        TextList lines;
        ReadSettingsLines(SettingsPath(), lines, fault);
        // A file over the size limit is not read at all: every setting stays as it was.
        if (!fault.empty())
            throw GatewardenError(fault);
        // Each assignment happens only after its conversion succeeded, so an overflow leaves
        // the failing setting and every later one as they were.
        ListenPort = NumberFromText(FindConfigValue("listenport", lines));
        MaxConnections = NumberFromText(FindConfigValue("maxconnections", lines));
        TimeoutDefault = NumberFromText(FindConfigValue("timeoutdefault", lines));
        CounterInvalid = NumberFromText(FindConfigValue("counterinvalid", lines));
        MaxCommandLength = NumberFromText(FindConfigValue("maxcommandlength", lines));
        Policy = FindConfigValue("policy", lines);

        if (ListenPort < 1)
            ListenPort = kDefaultListenPort;
        if (MaxConnections < 1)
            MaxConnections = kDefaultMaxConnections;
        if (TimeoutDefault < 1)
            TimeoutDefault = kDefaultTimeout;
        if (CounterInvalid < 1)
            CounterInvalid = kDefaultCounterInvalid;
        if (MaxCommandLength < 1)
            MaxCommandLength = kDefaultMaxCommandLength;

        Policy = ReplaceText(Policy, NUL, "", 0, false);

        // Read last, so that a value out of range here leaves the six settings above as
        // they were loaded; it then keeps its previous value, as any failed key does.
        const std::int32_t perAddress = NumberFromText(FindConfigValue("maxperaddress", lines));
        MaxPerAddress = perAddress < 1 ? kDefaultMaxPerAddress : perAddress;
    });
    return fault;
}

} // namespace modGatewarden
