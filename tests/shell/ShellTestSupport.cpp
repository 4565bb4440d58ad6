// The QCoreApplication every shell test runs in: the show channel and the status query need its event loop.
#include "ApplicationEnvironment.h"

#include <QCoreApplication>

namespace {

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment<QCoreApplication>("test_shell"));

} // namespace
