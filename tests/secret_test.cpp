#include "cmd/velkit/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace velkit {
namespace {

TEST(Secret, TakingAnArgumentWipesItWhereItLiesAndKeepsACopy) {
  char argument[] = "Tr0ub4dor&3";
  const Secret secret = Secret::TakeArgument(argument);
  EXPECT_EQ(secret.view(), "Tr0ub4dor&3");
  EXPECT_EQ(std::string(argument, sizeof argument), std::string(sizeof argument, '\0'));
}

TEST(Secret, WipingClearsEveryByteOfTheCopy) {
  Secret secret("s3cret-MARKER");
  // The copy's storage stays allocated until the Secret goes away, so its
  // bytes can be inspected after the wipe.
  const char* bytes = secret.view().data();
  const size_t size = secret.view().size();
  secret.Wipe();
  EXPECT_EQ(std::string(bytes, size + 1), std::string(size + 1, '\0'));
  EXPECT_EQ(secret.view(), "");
  secret.Wipe();  // a second wipe, as on destruction, is harmless
  EXPECT_EQ(secret.view(), "");
}

TEST(Secret, AMovedFromSecretHoldsNothing) {
  Secret first("pw");
  Secret second(std::move(first));
  EXPECT_EQ(second.view(), "pw");
  EXPECT_EQ(first.view(), "");  // NOLINT(bugprone-use-after-move): the moved-from state is the point
}

TEST(Secret, AnEmptyArgumentIsAnEmptySecret) {
  char argument[] = "";
  const Secret secret = Secret::TakeArgument(argument);
  EXPECT_EQ(secret.view(), "");
}

}  // namespace
}  // namespace velkit
