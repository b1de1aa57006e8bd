#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/credentials.hpp"

using namespace vessa::platform;

// With no session bus the Secret Service cannot be reached: nothing is stored, so reading and removing
// succeed, while keeping a secret fails instead of landing anywhere else.
TEST(SecretServiceWithoutSession, ReadsNothingAndRefusesToStore) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto store = make_secret_service_store();
  auto read = store->read("/data", "openai.apiKey");
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(*read);
  EXPECT_TRUE(store->remove("/data", "openai.apiKey"));
  auto stored = store->store("/data", "openai.apiKey", "sk-1");
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find("凭据"), std::string::npos);
}

// The same session bus variable pointing at nothing.
TEST(SecretServiceWithoutSession, DeadBusAddress) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vessa-bus", 1);
  auto store = make_secret_service_store();
  auto read = store->read("/data", "joplin.token");
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(*read);
  EXPECT_TRUE(store->remove("/data", "joplin.token"));
  EXPECT_FALSE(store->store("/data", "joplin.token", "t"));
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}
