// An account's folder as a sync root: its registry entries (sync-root entry,
// shell namespace folder, desktop namespace entry, NewStartPanel value), its
// registration and connection with the cloud files platform, and its place
// in the search index.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "x/errx/errx.h"
#include "x/logx/logx.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/registry/registry.h"

namespace windowsx {

inline constexpr char ProviderName[] = "Torvanel";
inline constexpr char ProviderVersion[] = "v1.0.0";

// Where the registry functions find the registry, the user and the program;
// empty members take the system's.
struct ProviderEnv {
  Registry* registry = nullptr;
  std::function<errx::Result<std::string>()> userSID;
  std::function<errx::Result<std::string>()> executablePath;
};

// An account subject must be a GUID before it names a registry key; this
// gives its upper-case form, or an error.
errx::Result<std::string> AccountIdForRegistry(std::string_view accountId);
// "Torvanel!<user SID>!<upper-cased account id>".
std::string SyncRootID(std::string_view userSID, std::string_view upperAccountId);

// Writes the sixteen entries; stops at the first failure (entries already
// written stay).
errx::Error CreateUserCloudProvider(std::string_view accountId, std::string_view targetPath,
                                    const ProviderEnv& env = {});
// Removes them; every failure is returned, an empty list on success.
std::vector<errx::Error> DeleteUserCloudProvider(std::string_view accountId,
                                                 const ProviderEnv& env = {});

// CfRegisterSyncRoot with the provider's record, a fresh provider GUID and
// CF_REGISTER_FLAG_UPDATE.
errx::Error registerSyncRoot(std::string_view rootPath);
// CfConnectSyncRoot with the four callbacks, process info and full paths.
errx::Result<cfapi::CfConnectionKey> connectSyncRoot(std::string_view rootPath,
                                                     const cfapi::CfCallbackRegistration& callbacks);
// CfDisconnectSyncRoot; a failure is logged at Warn, never returned.
void disconnectSyncRoot(cfapi::CfConnectionKey key, const logx::Logger& log, std::string_view sub);

// "file:///" and the path with backslashes turned to slashes (a POSIX path
// gives up its own leading slash, so the URL keeps three).
std::string CrawlScopeURL(std::string_view rootPath);
// Adds the root to the search index as a default include rule.
errx::Error setRootAsIndexed(std::string_view rootPath);
#ifndef _WIN32
// The same through the stand-in over a given registry (tests).
errx::Error setRootAsIndexed(std::string_view rootPath, std::shared_ptr<Registry> reg);
#endif

// A version-4 GUID from the secure random source (CoCreateGuid).
errx::Result<cfapi::Guid> CoCreateGuid();

}  // namespace windowsx
