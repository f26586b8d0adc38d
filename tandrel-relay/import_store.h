#pragma once
// The writes of one imported file: one connection and one transaction on messages.db, so
// that a file is imported whole or not at all, and readers (the server, the bridge) see
// the store as it was until the commit. A dry run opens the store read-only and only
// asks what is already there.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sys/expected.h"

namespace import_store {

struct Row {
  std::string id;
  std::string chat_jid;
  std::string sender;
  std::string content;
  std::string timestamp;
  bool is_from_me = false;
  std::string media_type;  // empty: no media
  std::string filename;    // empty: none
};

struct ChatRow {
  std::string jid;
  std::string name;
  std::string last_message_time;  // the latest imported timestamp
};

struct Session;

class Writer {
 public:
  Writer();
  ~Writer();  // rolls back what was not committed
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;

  // Whether the store already holds message `id` of `chat_jid`.
  sys::Expected<bool> has(const std::string& id, const std::string& chat_jid);

  // Adds `r` unless the store holds it (a message with its ID in its chat). Rows are
  // gathered and written in batches, so whether one was new is known from finish(); ask
  // has() first where that matters for one row. In a dry run nothing is written.
  sys::Expected<void> add(const Row& r);

  // Writes what add() still holds and indexes the new rows for search; how many of all the
  // rows added were new. Nothing can be added after it.
  sys::Expected<std::size_t> finish();

  // The chat row: created when absent (and then marked as imported), else its name set
  // when it had none and its last_message_time moved to the later of both.
  sys::Expected<void> chat(const ChatRow& c);

  // Makes everything durable at once (finishing first when finish() was not called); a dry
  // run ends without writing.
  sys::Expected<void> commit();

 private:
  friend sys::Expected<Writer> begin(const std::filesystem::path& store_dir, bool dry_run);
  std::unique_ptr<Session> s_;
};

// Opens messages.db of `store_dir` and begins the file's transaction (waiting for other
// writers as the bridge does). The store must have its schema unless `dry_run`; a dry run
// on a store that does not exist yet answers that nothing is there.
sys::Expected<Writer> begin(const std::filesystem::path& store_dir, bool dry_run);

}  // namespace import_store
