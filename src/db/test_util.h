#pragma once
// Raw connections for the store tests; folders and files come from the
// shared test support.
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "test_support/test_support.h"

namespace db::testing {

using testsupport::ModeOf;
using testsupport::TempDir;

// A second connection to a store file, as the component sharing it would open it.
inline SQLite::Database OtherWriter(const std::string& path) {
  SQLite::Database conn(path, SQLite::OPEN_READWRITE, 5000);
  return conn;
}

}  // namespace db::testing
