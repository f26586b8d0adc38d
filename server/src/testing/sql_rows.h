#pragma once
// For tests: what a query on an SQLite file answers, as text to compare.
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Each row of `sql` on the database file `db`, opened read only (waiting up to 5 s for a
// writer's lock), its columns joined by "|" and a null as "NULL". Fails the test, answering
// no rows, when the file cannot be opened or the query is refused.
std::vector<std::string> sql_rows(const std::filesystem::path& db, const std::string& sql);

}  // namespace test_support
