// The account sync session: one per signed-in account that is not paused.
// It builds and owns every per-account component (item store, files API
// client, remote tree cache, path rules, shell status updater, decision
// queue store, local listing, sync engine, discovery, executor and the
// three worker pools), registers and connects the account's folder as a
// cloud-files sync root, runs the initial sync (retried every 10 s until it
// succeeds), then checks every path any component reports as changed and
// hands the engine's decisions to the executor in ancestor order. It stops
// when its context is cancelled: components in creation order, every task
// waited for, the sync root disconnected, the item store closed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/users.h"
#include "db/userdb/userdb.h"
#include "srv/notify/notify.h"
#include "user/decision/decision.h"
#include "user/discover/discover.h"
#include "user/hydration/hydration.h"
#include "user/workers/workers.h"
#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/logx/logx.h"
#include "x/syncx/clock.h"
#include "x/syncx/sync.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace user {

// The components other parts of the program build, as the session makes
// them.
struct Components {
  hydration::Factory NewHydration;
  discover::Factory NewDiscover;
  decision::Factory NewExecutor;
  workers::DecisionPoolStarter NewDecisionWorker;
  workers::HydrationPoolStarter NewHydrationWorker;
  workers::DecisionPoolStarter NewUploadWorker;
};

// The product's components, as far as this build has them (a missing one
// is an empty member).
Components DefaultComponents();

// The platform and store calls of start-up and stop; empty members take the
// real ones.
struct Platform {
  std::function<errx::Error(uint32_t coinit)> CoInitializeEx;
  std::function<void()> CoUninitialize;
  // The account's folder (config::GetUserStoragePath).
  std::function<errx::Result<std::string>(const std::string& sub)> UserStoragePath;
  // windowsx::CreateUserCloudProvider.
  std::function<errx::Error(std::string_view sub, std::string_view path)> CreateUserCloudProvider;
  std::function<errx::Result<std::shared_ptr<userdb::DB>>(const std::string& sub, const std::string& path)>
      OpenStore;
  std::function<errx::Error(std::string_view path)> RegisterSyncRoot;
  std::function<errx::Result<cfapi::CfConnectionKey>(std::string_view path,
                                                      const cfapi::CfCallbackRegistration& callbacks)>
      ConnectSyncRoot;
  std::function<errx::Error(std::string_view path)> SetRootAsIndexed;
  std::function<void(cfapi::CfConnectionKey key, const logx::Logger& log, std::string_view sub)>
      DisconnectSyncRoot;
};

struct Options {
  // Every delay, tick and retry of the session and its components; the real
  // clock when null.
  syncx::Clock* clock = nullptr;
  Platform platform;
  // Empty members take DefaultComponents()'s.
  Components components;
};

// Starts the session's start-up task, counted in wg until the session has
// ended, and returns at once; every failure of the session is reported in
// the log. Fails, starting nothing, only when this build lacks one of the
// components the session needs.
errx::Error New(const contextx::Context& ctx, syncx::WaitGroup& wg, logx::Logger l, std::string sub,
                std::shared_ptr<config::UsersDB> usersDB, std::function<bool()> areHomeItemsPinnedByDefault,
                notify::QueuePtr notQueue, Options opt = {});

}  // namespace user
