#pragma once
// Test helpers for the store: a Sys that records its diagnostic lines, and a temporary
// store directory whose messages.db is made from the schema file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/sys.h"

namespace store_test {

// The real Sys with `log` replaced by a recorder.
struct RecordingSys {
  RecordingSys();
  std::vector<std::string> lines;
  sys::Sys sys;
};

using Opt = std::optional<std::string>;

// A fresh directory under the system's temporary directory, made the store directory, with
// an empty messages.db holding the schema. Removed, with everything in it, at the end.
class TempStore {
 public:
  explicit TempStore(bool with_schema = true);
  ~TempStore();
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  const std::string& dir() const { return dir_; }
  std::string db_path() const;

  // Runs SQL on its own connection; fails the test on an error.
  void exec(const std::string& sql) const;
  void add_chat(const std::string& jid, const Opt& name, const Opt& last_message_time) const;
  // is_from_me is stored as an integer.
  void add_message(const std::string& id, const std::string& chat_jid, const Opt& sender,
                   const Opt& content, const Opt& timestamp, std::int64_t is_from_me = 0,
                   const Opt& media_type = std::nullopt) const;

 private:
  std::string dir_;
};

}  // namespace store_test
