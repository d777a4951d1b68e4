#include "x/randx/randx.h"
#include "x/windowsx/searchapi/searchapi.h"
#include "x/windowsx/syncroot/syncroot.h"

namespace windowsx {

errx::Result<cfapi::Guid> CoCreateGuid() {
  uint8_t b[16];
  if (auto err = randx::Bytes(b, sizeof b)) return errx::Error::Wrap(err, "CoCreateGuid");
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4: Data3's high nibble
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  cfapi::Guid g;
  g.Data1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  g.Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

errx::Error registerSyncRoot(std::string_view rootPath) {
  auto guid = CoCreateGuid();
  if (!guid) return guid.error();
  cfapi::CfSyncRegistration reg;
  reg.ProviderName = ProviderName;
  reg.ProviderVersion = ProviderVersion;
  reg.ProviderId = *guid;
  cfapi::CfSyncPolicies pol;
  pol.Hydration = {cfapi::CF_HYDRATION_POLICY_FULL, cfapi::CF_HYDRATION_POLICY_MODIFIER_NONE};
  pol.Population = {cfapi::CF_POPULATION_POLICY_ALWAYS_FULL, cfapi::CF_POPULATION_POLICY_MODIFIER_NONE};
  pol.InSync = cfapi::CF_INSYNC_POLICY_TRACK_ALL;
  pol.HardLink = cfapi::CF_HARDLINK_POLICY_NONE;
  pol.PlaceholderManagement = cfapi::CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT;
  return cfapi::CfRegisterSyncRoot(rootPath, reg, pol, cfapi::CF_REGISTER_FLAG_UPDATE);
}

errx::Result<cfapi::CfConnectionKey> connectSyncRoot(std::string_view rootPath,
                                                     const cfapi::CfCallbackRegistration& callbacks) {
  return cfapi::CfConnectSyncRoot(
      rootPath, callbacks, nullptr,
      cfapi::CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | cfapi::CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH);
}

void disconnectSyncRoot(cfapi::CfConnectionKey key, const logx::Logger& log, std::string_view sub) {
  if (auto err = cfapi::CfDisconnectSyncRoot(key)) {
    log.Warn("Error disconnecting sync root", {logx::Str("user", sub), logx::Err(err)});
  }
}

std::string CrawlScopeURL(std::string_view rootPath) {
  std::string p(rootPath);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (!rootPath.empty() && rootPath[0] == '/') p.erase(0, 1);
  return "file:///" + p;
}

namespace {

errx::Error AddRootRule(errx::Result<searchapi::ISearchManager> mgr, std::string_view rootPath) {
  if (!mgr) return mgr.error();
  auto catalog = mgr->GetCatalog(searchapi::MSSEARCH_INDEX);
  if (!catalog) return catalog.error();
  auto scope = catalog->GetCrawlScopeManager();
  if (!scope) return scope.error();
  if (auto err = scope->AddDefaultScopeRule(CrawlScopeURL(rootPath), true, searchapi::FF_INDEXCOMPLEXURLS)) {
    return err;
  }
  return scope->SaveAll();
}

}  // namespace

errx::Error setRootAsIndexed(std::string_view rootPath) {
  return AddRootRule(searchapi::NewISearchManager(), rootPath);
}

#ifndef _WIN32
errx::Error setRootAsIndexed(std::string_view rootPath, std::shared_ptr<Registry> reg) {
  return AddRootRule(searchapi::NewISearchManager(std::move(reg)), rootPath);
}
#endif

}  // namespace windowsx
