// The stand-in provider for the sign-in tests, and a runtime that records
// sleeps instead of sleeping.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <standin/provider.h>

#include "child_process.h"
#include "core/process_end.h"
#include "core/runtime.h"
#include "signin/device_flow.h"
#include "standin_fixture.h"

namespace torvexauth::internal::test {

// The shared stand-in fixture, with the slow-down check off: these tests
// poll without real pauses.
class ProviderTest : public torvex::test::StandinTest {
  protected:
    void SetUp() override {
        StandinTest::SetUp();
        if (HasFatalFailure()) return;
        standin::Knobs knobs = provider().knobs();
        knobs.checkSlowDown = false;
        provider().setKnobs(knobs);
    }
};

// Sleeps are recorded and skipped.
struct RecordingRuntime {
    std::vector<std::chrono::milliseconds> sleeps;
    Runtime runtime{.now = systemRuntime().now,
                    .sleep = [this](std::chrono::milliseconds pause) { sleeps.push_back(pause); },
                    .uniform = systemRuntime().uniform,
                    .settings = Settings{}};
};

// Runs the device flow in a child that ends as the public operation would on
// a failure; a child that returns 0 let the failure go unnoticed.
inline torvex::test::ChildExit deviceFlowInChild() {
    torvex::test::ChildProcess child([](torvex::test::ChildLink&) {
        RecordingRuntime recording;
        (void)orEndProcess(deviceAuth("https://api.torvex.test", recording.runtime));
        return 0;
    });
    return child.wait();
}

}  // namespace torvexauth::internal::test
