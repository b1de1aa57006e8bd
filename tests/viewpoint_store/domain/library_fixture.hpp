#pragma once
// A fresh database file in its own temporary folder, plus raw-SQL helpers for checking what the
// library operations wrote.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "viewpoint_store/database.hpp"

namespace vessa::viewpoint_store::domain::testing {

// One row of a list-limit table: the limit asked for, the cap applied and how many rows come back.
struct LimitCase {
  std::uint64_t limit, cap;
  std::size_t want;
};

class LibraryDb : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vessa-library-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    dir = made;
    db = (dir / "local" / "knowledge.sqlite").string();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  core::sqlite::Connection connection() {
    auto opened = local_connection(db);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return std::move(*opened);
  }
  void exec(const std::string& sql) {
    auto c = connection();
    auto done = c.exec_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  std::int64_t count(const std::string& sql) {
    auto c = connection();
    auto n = c.query_row(sql, {}, [](const core::sqlite::Statement& row) { return row.get_i64(0); });
    EXPECT_TRUE(n.has_value()) << n.error();
    return n.value_or(-1);
  }
  std::vector<std::string> texts(const std::string& sql) {
    auto c = connection();
    auto rows = c.query_all(sql, {}, [](const core::sqlite::Statement& row) { return row.get_text(0); });
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or(std::vector<std::string>{});
  }

  std::filesystem::path dir;
  std::string db;
};

}  // namespace vessa::viewpoint_store::domain::testing
