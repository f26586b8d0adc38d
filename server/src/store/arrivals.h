#pragma once
// The messages that arrived after a position of the table (its rowid, which the engine
// hands out in ascending order to every row appended), for the events that tell of them.
// Only what came to the person counts: their own messages and imported history are left
// out. The filters are those of list_messages, and the person's list of senders whose
// messages may reach an agent at all.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/records.h"

namespace store {

struct ArrivalFilters {
  std::optional<std::string> chat_jid;             // the chat, exactly
  std::optional<std::string> sender_phone_number;  // the sender, exactly
  std::optional<std::string> query;                // a piece of the content, ASCII case ignored
  // The senders (individual JIDs) whose messages may be read; nothing: anyone. An empty list
  // lets nothing through. A sender stored as a bare number counts as its JID; in a group the
  // sender decides, never the chat.
  std::optional<std::vector<std::string>> senders;
};

struct Arrival {
  std::int64_t rowid = 0;
  Message message;  // chat_name filled in from the chat's row
};

// The last position of the messages table: the highest rowid, 0 when it is empty.
std::int64_t arrivals_head(const Connection& conn);

// A page of arrivals, bounded by count and by size, and how it ends.
struct ArrivalPage {
  std::vector<Arrival> rows;  // oldest first
  // The position the page got to: the last row read or passed over.
  std::int64_t last = 0;
  bool more = false;     // arrivals after `last` are left for the next page
  bool skipped = false;  // a row larger than the whole size bound was passed over
};

// What a row costs against a page's size bound besides its texts: the field names and
// punctuation of its record and of the event around it.
inline constexpr std::int64_t ARRIVAL_OVERHEAD_BYTES = 512;

// Up to `limit` arrivals with after < rowid <= head that pass the filters, oldest first, whose
// texts with ARRIVAL_OVERHEAD_BYTES each come to at most `max_bytes`. The sizes are looked at
// before any text is read, so a huge row costs no memory: one that alone exceeds `max_bytes`
// is passed over (`skipped`). Messages whose chat has no row are left out, as everywhere.
// A `query` is narrowed by the trigram index where the store has one. Throws DbError.
ArrivalPage arrivals_after(const Connection& conn, std::int64_t after, std::int64_t head,
                           const ArrivalFilters& filters, std::int64_t limit,
                           std::int64_t max_bytes);

// The rowid of the `n`-th newest arrival (counted from 0) with after < rowid <= head, or
// nothing when there are not that many: where a replay bounded to `n` events starts.
std::optional<std::int64_t> nth_newest_arrival(const Connection& conn, std::int64_t after,
                                               std::int64_t head, const ArrivalFilters& filters,
                                               std::int64_t n);

// What tells this store's history at a position from another's: the store's own identity
// and the message at or last before that position. A replaced, restored or recreated file
// has another identity, or another message there. 16 hex digits.
//
// The identity is store_meta's 'store_id', which the bridge writes when it makes the file;
// "-" for a store of an older bridge, which is then told apart by its messages alone.
std::string store_identity(const Connection& conn);
std::string arrivals_fingerprint(const Connection& conn, const std::string& identity,
                                 std::int64_t position);
// The same for a position whose message is known: the row `rowid` of `chat_jid` and `id`.
std::string fingerprint_of(const std::string& identity, std::int64_t rowid,
                           const std::string& chat_jid, const std::string& id);

}  // namespace store
