// The program without a window: the service, the logs and a console pane on standard output.
#pragma once

struct StartOptions;

// Runs the server headless on the core's own loop until a signal stops it.
int RunHeadless(const StartOptions& options);
