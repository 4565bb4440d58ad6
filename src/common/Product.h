// The program's title and version as the build names them, for replies, banners, captions and error-log lines.
#pragma once

namespace common {

// GW_APP_VERSION comes from the build (CMakeLists.txt): "VERSION <this>" answers a client,
// the start banner and every error-log line carry it, and --version prints it.
inline constexpr const char* kVersion = GW_APP_VERSION;
// The caption of message boxes without one of their own, the window's title and the tray tip.
inline constexpr const char* kProgramTitle = "Gatewarden";

} // namespace common
