// The stand-in provider for the sign-in tests, with the slow-down check off:
// these tests poll without real pauses. Tests of the public entries, which
// know only the compiled-in address, start it on the fixed port.
#pragma once

#include <gtest/gtest.h>

#include <standin/provider.h>

#include "fake_runtime.h"
#include "standin_fixture.h"

namespace torvexauth::test {

class ProviderTest : public StandinTest {
  protected:
    void SetUp() override {
        StandinTest::SetUp();
        if (HasFatalFailure()) return;
        standin::Knobs knobs = provider().knobs();
        knobs.checkSlowDown = false;
        provider().setKnobs(knobs);
    }
};

}  // namespace torvexauth::test
