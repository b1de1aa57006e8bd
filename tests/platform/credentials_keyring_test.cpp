#include <gtest/gtest.h>

#include <string>

#include "platform/credentials.hpp"

using namespace vessa::platform;

// Runs inside a private D-Bus session with an unlocked keyring.
TEST(SecretServiceKeyring, StoreReadReplaceRemove) {
  auto store = make_secret_service_store();
  const std::string item = "test.roundtrip";
  ASSERT_TRUE(store->remove(item));
  auto none = store->read(item);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  auto stored = store->store(item, "first secret ✓");
  ASSERT_TRUE(stored) << stored.error();
  auto first = store->read(item);
  ASSERT_TRUE(first && *first) << (first ? "no item" : first.error());
  EXPECT_EQ(**first, "first secret ✓");

  ASSERT_TRUE(store->store(item, "second"));
  EXPECT_EQ(**store->read(item), "second");
  // Items are kept apart by name.
  ASSERT_TRUE(store->store(item + ".other", "other"));
  EXPECT_EQ(**store->read(item), "second");

  ASSERT_TRUE(store->remove(item));
  ASSERT_TRUE(store->remove(item + ".other"));
  EXPECT_FALSE(*store->read(item));
  EXPECT_TRUE(store->remove(item)) << "removing a missing item is no error";
}
