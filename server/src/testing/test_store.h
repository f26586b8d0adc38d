#pragma once
// For the store's tests: a temporary store directory whose messages.db is made from the
// schema file, and rows written into it on a connection of its own.
#include <cstdint>
#include <optional>
#include <string>

#include "testing/store_dir.h"

namespace test_support {

using Opt = std::optional<std::string>;

// A fresh directory under the system's temporary directory, made the store directory, with
// an empty messages.db holding the schema. Removed, with everything in it, at the end, when
// the previous store directory is restored.
class TempStore {
 public:
  explicit TempStore(bool with_schema = true);
  ~TempStore();
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  std::string dir() const { return dir_.path(); }
  // Publishes a bridge's port in the store directory, as StoreDir::publish.
  void publish(int port) const { dir_.publish(port); }
  std::string db_path() const;

  // Runs SQL on its own connection; fails the test on an error.
  void exec(const std::string& sql) const;
  void add_chat(const std::string& jid, const Opt& name, const Opt& last_message_time) const;
  // is_from_me is stored as an integer.
  void add_message(const std::string& id, const std::string& chat_jid, const Opt& sender,
                   const Opt& content, const Opt& timestamp, std::int64_t is_from_me = 0,
                   const Opt& media_type = std::nullopt) const;

 private:
  StoreDir dir_;
};

}  // namespace test_support
