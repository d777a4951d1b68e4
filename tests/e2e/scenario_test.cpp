// The seeded two-sided scenarios. Each prints its seed; replay one with
// scripts/replay-seed SEED. VANTRY_E2E_SEED picks the first seed,
// VANTRY_E2E_SCENARIOS how many (consecutive seeds), VANTRY_E2E_STEPS their
// length; by default a few short ones with fixed seeds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "e2e/scenario.h"

namespace e2etest {
namespace {

uint64_t EnvOr(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

TEST(Scenarios, BothSidesWithFaultsAndKillsConverge) {
  const uint64_t first = EnvOr("VANTRY_E2E_SEED", 1);
  const uint64_t count = EnvOr("VANTRY_E2E_SCENARIOS", 2);
  const int steps = int(EnvOr("VANTRY_E2E_STEPS", 30));
  for (uint64_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (scripts/replay-seed " + std::to_string(seed) + ")");
    std::cout << "e2e scenario seed=" << seed << " steps=" << steps << std::endl;
    TempHome home;
    setenv("VANTRY_REGISTRY_HIVE", (home.path() + "/registry.json").c_str(), 1);
    Srv();  // the client trusts the service's CA through the environment
    Scenario s({seed, steps}, home.path());
    s.Run();
    const Figures& f = s.figures();
    std::cout << "e2e result seed=" << seed << " " << (HasFailure() ? "FAIL" : "ok") << " steps=" << f.steps
              << " local=" << f.localOps << " remote=" << f.remoteOps << " faults=" << f.faults
              << " kills=" << f.kills << " opens=" << f.opens << std::endl;
    if (HasFailure() || EnvOr("VANTRY_E2E_TRACE", 0)) s.Trace();
    if (HasFailure()) {
      std::cout << "client log:\n" << ReadFile(s.LogFile()) << std::endl;
      break;
    }
  }
  unsetenv("VANTRY_REGISTRY_HIVE");
}

// Bytes made on both sides while the client is down, then the service's copy
// leaves the path and other bytes come there: the local copy meets them and
// is set aside as a conflict copy, which is right and loses nothing. Left
// alone, the same bytes on both sides make no conflict copy.
TEST(Scenarios, BothSidesThenTheServiceCopyLeaves) {
  TempHome home;
  setenv("VANTRY_REGISTRY_HIVE", (home.path() + "/registry.json").c_str(), 1);
  Srv();
  Scenario s({1, 0}, home.path());
  s.Begin();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_TRUE(s.RemoteMkdir("/home/pairs") && s.RemoteMkdir("/home/away"));
  ASSERT_TRUE(s.WaitSynced());
  s.KillClient();

  // What befalls the service's copy before the client comes back.
  enum Then { kNothing, kTrash, kMove, kRename, kOverwrite };
  const struct {
    std::string name;
    Then then;
  } cases[] = {{"untouched", kNothing}, {"trashed", kTrash}, {"moved", kMove},
               {"renamed", kRename},    {"overwritten", kOverwrite}};
  for (auto& c : cases) {
    const std::string rp = "/home/pairs/" + c.name;
    ASSERT_TRUE(s.BothSides(rp)) << c.name;
    switch (c.then) {
      case kNothing: continue;
      case kTrash: s.RemoteTrash(rp); break;
      case kMove: s.RemoteMove(rp, "/home/away"); break;
      case kRename: s.RemoteMove(rp, "/home/pairs", c.name + "2"); break;
      case kOverwrite: s.RemoteUpdate(rp); continue;
    }
    ASSERT_TRUE(s.RemoteUpload(rp)) << c.name;  // other bytes where the pair was
  }
  s.Finish();
  for (auto& c : cases) {
    EXPECT_EQ(s.LocalExists("/home/pairs/" + c.name + " (Local Conflict)"), c.then != kNothing) << c.name;
  }
  if (HasFailure()) s.Trace();
  unsetenv("VANTRY_REGISTRY_HIVE");
}

}  // namespace
}  // namespace e2etest
