// A real policy service on a loopback port in a fresh application folder, with a clock the test moves.
#pragma once

#include "AppPaths.h"
#include "GatewardenProcess.h"
#include "PolicyService.h"
#include "ScopedCurrentDir.h"
#include "ServerSettings.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class ServiceFixture : public ::testing::Test {
protected:
    // A test changes settings_ before Start.
    void SetUp() override
    {
        AppPaths::SetAppFolder(dir_.Path());
        settings_.listenPort = FindFreePort();
        settings_.maxConnections = 4;
        settings_.policy = "<p/>";
        messages_.SetHandler([this](const std::string& text, const std::string&, logging::MessageIcon) {
            boxes_ += text + "\n";
        });
        service_ = std::make_unique<PolicyService>(loop_, errors_, trail_, messages_);
        service_->SetClock([this] { return now_; });
        service_->Apply(settings_);
        service_->Listeners().SetAddresses({"127.0.0.1"});
    }
    void TearDown() override { service_.reset(); }

    // Slots as the settings say, serving, listening: as the program starts.
    void Start()
    {
        service_->Apply(settings_);
        service_->CreateSlots(settings_.maxConnections);
        // The slot count follows the open-file limit: a test that left it low would fail below.
        ASSERT_EQ(service_->Slots().Count(), settings_.maxConnections) << "the open-file limit leaves too few slots";
        service_->StartServing();
        service_->OpenListenPort();
        ASSERT_TRUE(service_->IsListening()) << service_->ListenFailure();
    }

    // Runs the core's loop until condition holds; false when seconds pass first.
    bool RunLoopUntil(const std::function<bool()>& condition, double seconds = 10.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            loop_.RunOnce(20);
        }
        return true;
    }

    std::string Log() const { return ReadBytes(dir_.File("Gatewarden.log")); }
    std::string Errors() const { return ReadBytes(dir_.File("ERROR.LOG")); }
    std::uint64_t Decided() const { return service_->Counters().admitted + service_->Counters().refused; }

    // A client (from source, one of 127.0.0.0/8, when given) once the service has admitted
    // or refused it.
    std::unique_ptr<TestClient> Connect(const std::string& source = "")
    {
        const std::uint64_t before = Decided();
        auto client = std::make_unique<TestClient>(settings_.listenPort, "127.0.0.1", source);
        EXPECT_TRUE(client->Connected());
        EXPECT_TRUE(RunLoopUntil([&] { return Decided() > before; })) << "the service never took the request";
        return client;
    }
    // Sends bytes and answers the reply up to its NUL (what came when none came in time).
    std::string Ask(TestClient& client, const std::string& bytes)
    {
        EXPECT_TRUE(client.Send(bytes));
        std::string reply;
        RunLoopUntil([&] {
            reply += client.ReadSome(65536, 0.0);
            return reply.find('\0') != std::string::npos;
        });
        return reply;
    }
    // True once the service has closed client's connection.
    bool ClosedByService(TestClient& client)
    {
        return RunLoopUntil([&] { return client.WaitForClose(0.0); });
    }
    // Runs the loop until the log holds count lines with needle.
    bool LogHas(const std::string& needle, std::size_t count = 1)
    {
        return RunLoopUntil([&] { return CountOf(Log(), needle) >= count; });
    }
    // Moves the service's steady clock on.
    void Advance(std::chrono::steady_clock::duration by) { now_ += by; }

    // Defaults but for the port, the slot count and the policy.
    settings::ServerSettings settings_ = settings::Defaults();
    TempDir dir_;
    // The error logs land in the current directory.
    ScopedCurrentDir here_ {dir_.Path()};
    // The parts the shell hands the service: the trail has no pane, the boxes are recorded.
    logging::ErrorReporter errors_;
    logging::MessageSink messages_;
    logging::ActivityTrail trail_ {errors_};
    EventLoop loop_;
    std::unique_ptr<PolicyService> service_;
    std::chrono::steady_clock::time_point now_ {std::chrono::hours(1000)};
    std::string boxes_;
};
