// The binding over cldapi.dll. Wine has no Cloud Files API, so there the
// loader finds no function and every call fails with ERROR_PROC_NOT_FOUND as
// an HRESULT, as it would on a Windows without the API; on Windows the same
// calls reach the platform and fail for an unregistered folder.
#include <gtest/gtest.h>

#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/support/wine.h"

namespace cfapi {
namespace {

TEST(LoaderTest, CallsFailWithAnHResultWhenTheApiIsMissing) {
  if (!wintest::UnderWine()) GTEST_SKIP() << "cldapi.dll is present on Windows";
  CfCallbackRegistration none;
  auto key =
      CfConnectSyncRoot("C:\\nowhere", none, nullptr, CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().Text(), "Error CfConnectSyncRoot result 0x8007007f");

  CfSyncRegistration reg;
  reg.ProviderName = "Torvanel";
  reg.ProviderVersion = "v1.0.0";
  CfSyncPolicies pol;
  auto err = CfRegisterSyncRoot("C:\\nowhere", reg, pol, CF_REGISTER_FLAG_UPDATE);
  EXPECT_EQ(err.Text(), "Error CfRegisterSyncRoot result 0x8007007f");
}

TEST(LoaderTest, ATextWithANulFailsBeforeThePlatform) {
  auto key = CfConnectSyncRoot(std::string("C:\\a\0b", 6), CfCallbackRegistration{}, nullptr,
                               CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().Text().find("CfConnectSyncRoot result"), std::string::npos)
      << key.error().Text();
}

}  // namespace
}  // namespace cfapi
