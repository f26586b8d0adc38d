#pragma once
// The writes of one imported file: one connection and one transaction on messages.db, so
// that a file is imported whole or not at all, and readers (the server, the bridge) see
// the store as it was until the commit. A dry run opens the store read-only and only
// asks what is already there.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The record of one import, as --list shows it.
struct ImportRecord {
  std::int64_t id = 0;
  std::string file_name;
  std::string file_digest;
  std::string chat_jid;
  std::string chat_name;
  std::size_t messages = 0;
  std::size_t added = 0;
  std::size_t media_files = 0;
  std::string zone;
  std::string me;
  std::string imported_at;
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

  // Adds `r` unless the store holds it (a message with its ID in its chat); finish() says how
  // many were new. The texts of `r` are not kept, so memory does not follow their size. In a
  // dry run nothing is written.
  sys::Expected<void> add(const Row& r);

  // Writes what add() still holds and indexes the new rows for search; how many of all the
  // rows added were new. Nothing can be added after it.
  sys::Expected<std::size_t> finish();

  // The chat row: created when absent (and then marked as imported), else its name set
  // when it had none and its last_message_time moved to the later of both.
  sys::Expected<void> chat(const ChatRow& c);

  // Starts the record of this file's import (its counts filled in by commit()); every row
  // add()ed from now on is held by it, new or not. Nothing in a dry run.
  sys::Expected<void> record(const ImportRecord& r);

  // A name the file shows for a person (`jid` their identity or number's JID): kept in
  // contact_names unless a name is there already, and known to this import.
  sys::Expected<void> name(const std::string& jid, const std::string& name);

  // Makes everything durable at once (finishing first when finish() was not called); a dry
  // run ends without writing.
  sys::Expected<void> commit(std::size_t media_files = 0);

 private:
  friend sys::Expected<Writer> begin(const std::filesystem::path& store_dir, bool dry_run);
  std::unique_ptr<Session> s_;
};

// Opens messages.db of `store_dir` and begins the file's transaction (waiting for other
// writers as the bridge does). The store must have its schema unless `dry_run`; a dry run
// on a store that does not exist yet answers that nothing is there.
sys::Expected<Writer> begin(const std::filesystem::path& store_dir, bool dry_run);

// The imports recorded in the store of `store_dir`, oldest first; none when it has no store.
sys::Expected<std::vector<ImportRecord>> list(const std::filesystem::path& store_dir);

// What removing imports took away: the messages (with the chat of each and whether it had
// a file, for the caller to remove the file) and the rows.
struct Removed {
  struct Message {
    std::string id, chat_jid;
    std::string media_type, filename;  // empty: none
  };
  std::vector<Message> messages;
  std::size_t chats = 0, names = 0;
};

// Removes imports `ids` in one transaction: the messages they hold that no other import
// holds, the chat and name rows they created that nothing else needs, and their records;
// the chats they touched get the last_message_time of what remains. Fails, removing
// nothing, when an ID is not an import (the message names it). Rows never written by an
// import (the bridge's own) are never touched.
sys::Expected<Removed> remove(const std::filesystem::path& store_dir,
                              const std::vector<std::int64_t>& ids);

}  // namespace import_store
