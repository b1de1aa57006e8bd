#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <string>

#include "platform/credentials.hpp"

using namespace vessa::platform;

// Runs inside a private D-Bus session with an unlocked keyring.
TEST(SecretServiceKeyring, StoreReadReplaceRemove) {
  auto store = make_secret_service_store();
  const std::string folder = "/home/a/vessamark", item = "test.roundtrip";
  ASSERT_TRUE(store->remove(folder, item));
  auto none = store->read(folder, item);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  auto stored = store->store(folder, item, "first secret ✓");
  ASSERT_TRUE(stored) << stored.error();
  auto first = store->read(folder, item);
  ASSERT_TRUE(first && *first) << (first ? "no item" : first.error());
  EXPECT_EQ(**first, "first secret ✓");

  ASSERT_TRUE(store->store(folder, item, "second"));
  EXPECT_EQ(**store->read(folder, item), "second");
  // Items are kept apart by name and by data folder.
  ASSERT_TRUE(store->store(folder, item + ".other", "other"));
  ASSERT_TRUE(store->store("/home/b/vessamark", item, "b's"));
  EXPECT_EQ(**store->read(folder, item), "second");
  ASSERT_TRUE(store->remove("/home/b/vessamark", item));
  EXPECT_EQ(**store->read(folder, item), "second") << "another folder's removal leaves ours";

  ASSERT_TRUE(store->remove(folder, item));
  ASSERT_TRUE(store->remove(folder, item + ".other"));
  EXPECT_FALSE(*store->read(folder, item));
  EXPECT_TRUE(store->remove(folder, item)) << "removing a missing item is no error";
}

// An item as earlier versions stored it: by name only, no folder.
namespace {
const SecretSchema* unscoped_schema() {
  static const SecretSchema schema = {
      "app.vessamark.Credential",
      SECRET_SCHEMA_NONE,
      {{"item", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}
void put_unscoped(const char* item, const char* secret) {
  ASSERT_TRUE(secret_password_store_sync(unscoped_schema(), SECRET_COLLECTION_DEFAULT, "old", secret, nullptr,
                                         nullptr, "item", item, nullptr));
}
void clear_unscoped(const char* item) {
  secret_password_clear_sync(unscoped_schema(), nullptr, nullptr, "item", item, nullptr);
}
}  // namespace

TEST(SecretServiceKeyring, OlderItemsWithoutFolderAreReadAndNeverDeleted) {
  auto store = make_secret_service_store();
  const char* item = "test.unscoped";
  const std::string a = "/home/a/vessamark", b = "/home/b/vessamark";
  put_unscoped(item, "shared");
  EXPECT_EQ(**store->read(a, item), "shared");
  EXPECT_EQ(**store->read(b, item), "shared");

  // A folder's own item shadows the older one; emptying it leaves the folder with nothing, while
  // the older item stays for the other folder.
  ASSERT_TRUE(store->store(a, item, "a's own"));
  EXPECT_EQ(**store->read(a, item), "a's own");
  ASSERT_TRUE(store->remove(a, item));
  auto emptied = store->read(a, item);
  ASSERT_TRUE(emptied) << emptied.error();
  EXPECT_FALSE(*emptied);
  EXPECT_EQ(**store->read(b, item), "shared");

  ASSERT_TRUE(store->store(a, item, "again"));
  EXPECT_EQ(**store->read(a, item), "again");
  ASSERT_TRUE(store->remove(a, item));
  clear_unscoped(item);
  ASSERT_TRUE(store->remove(a, item));
  EXPECT_FALSE(*store->read(a, item));
}

// The keyring-wide forms, for tools: any folder's item is read, and every item of the name goes.
TEST(SecretServiceKeyring, KeyringWideReadAndRemove) {
  auto store = make_secret_service_store();
  const char* item = "test.keyring-wide";
  ASSERT_TRUE(store->store("/home/a/vessamark", item, "a's"));
  ASSERT_TRUE(store->store("/home/b/vessamark", item, "b's"));
  put_unscoped(item, "shared");
  auto any = store->read(item);
  ASSERT_TRUE(any && *any);
  EXPECT_TRUE(**any == "a's" || **any == "b's") << **any;
  ASSERT_TRUE(store->remove(item));
  EXPECT_FALSE(*store->read(item));
  EXPECT_FALSE(*store->read("/home/a/vessamark", item));
  EXPECT_FALSE(*store->read("/home/b/vessamark", item));
}
