// The Credential Manager's generic credentials behind CredentialStore.
#include "x/windowsx/cred/credentials.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "x/windowsx/support/wine.h"
#include "x/windowsx/sys/sys.h"

namespace windowsx {
namespace {

class CredentialManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { prefix_ = wintest::Unique("vantry-test-") + ":"; }
  void TearDown() override {
    for (auto& t : written_) (void)store_->Delete(t);
  }
  std::string Target(const std::string& name) {
    written_.push_back(prefix_ + name);
    return written_.back();
  }

  std::shared_ptr<CredentialStore> store_ = NewCredentialManagerStore();
  std::string prefix_;
  std::vector<std::string> written_;
};

TEST_F(CredentialManagerTest, WriteReadReplaceEnumerateDelete) {
  const std::string a = Target("a"), b = Target("b ✓ é");
  ASSERT_FALSE(store_->Write(a, R"({"access_token":"x"})"));
  ASSERT_FALSE(store_->Write(b, ""));
  ASSERT_FALSE(store_->Write(a, R"({"access_token":"y"})"));  // replaces
  auto got = store_->Read(a);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, R"({"access_token":"y"})");
  EXPECT_EQ(*store_->Read(b), "");

  auto all = store_->Enumerate();
  ASSERT_TRUE(all.ok()) << all.error().Text();
  std::vector<std::string> ours;
  for (auto& c : *all) {
    if (c.TargetName.rfind(prefix_, 0) == 0) ours.push_back(c.TargetName);
  }
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{a, b}));

  ASSERT_FALSE(store_->Delete(a));
  auto gone = store_->Read(a);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().SameAs(ErrCredentialNotFound())) << gone.error().Text();
  EXPECT_TRUE(store_->Delete(a).SameAs(ErrCredentialNotFound()));
}

TEST_F(CredentialManagerTest, BlobsUpTo2560BytesOnly) {
  const std::string t = Target("big");
  ASSERT_FALSE(store_->Write(t, std::string(kMaxCredentialBlobSize, 'x')));
  EXPECT_EQ(store_->Read(t)->size(), kMaxCredentialBlobSize);
  auto err = store_->Write(t, std::string(kMaxCredentialBlobSize + 1, 'y'));
  EXPECT_TRUE(err.Is(ErrInvalidParameter())) << err.Text();
  EXPECT_EQ(*store_->Read(t), std::string(kMaxCredentialBlobSize, 'x'));  // left as it was
}

}  // namespace
}  // namespace windowsx
