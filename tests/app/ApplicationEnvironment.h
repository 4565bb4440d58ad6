// The one Qt application object a test binary runs in: made before the first test, deleted after the last.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

// Application is the QApplication of the windows' tests.
template <class Application>
class ApplicationEnvironment : public ::testing::Environment {
public:
    // name becomes argv[0]; Qt keeps argc and argv for the application's life, so they live here.
    explicit ApplicationEnvironment(std::string name) : m_name(std::move(name)), m_argv{m_name.data(), nullptr} {}
    ApplicationEnvironment(const ApplicationEnvironment&) = delete;
    ApplicationEnvironment& operator=(const ApplicationEnvironment&) = delete;

    void SetUp() override { m_app = std::make_unique<Application>(m_argc, m_argv); }
    void TearDown() override { m_app.reset(); }

private:
    std::string m_name;
    int m_argc = 1;
    char* m_argv[2];
    std::unique_ptr<Application> m_app;
};
