// Shared helpers for engine tests: a fresh database file per test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/engine/quorbindb.h"

namespace quorbindb::testing {

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "t";
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() /
            ("quorbindb-test-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Unwraps a Result in a test, failing loudly with the error's display text.
template <typename T>
T must(Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().display();
    std::abort();
  }
  return std::move(r).value();
}
inline void must(Status s) {
  if (!s.ok()) {
    ADD_FAILURE() << s.error().display();
    std::abort();
  }
}

// Runs one query and returns the first column of its first row as text.
inline std::string query_text(QuorbinDB& db, const std::string& sql) {
  auto writer = db.conn();
  auto stmt = writer->prepare(sql);
  if (!stmt.ok()) return "<prepare failed: " + stmt.error().display() + ">";
  auto row = stmt->step();
  if (!row.ok() || !*row) return "<no row>";
  return stmt->column_text(0);
}

// Runs statements that return no rows (test set-ups that plant rows).
inline void exec_sql(QuorbinDB& db, const std::string& sql) {
  auto writer = db.conn();
  must(writer->execute_batch(sql));
}

inline int64_t query_int(QuorbinDB& db, const std::string& sql) {
  return std::stoll(query_text(db, sql));
}

}  // namespace quorbindb::testing
