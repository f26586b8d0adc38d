#pragma once
// The messages that arrived after a position of the table (its rowid, which the engine
// hands out in ascending order to every row appended), for the events that tell of them.
// Only what came to the person counts: their own messages and imported history are left
// out. The filters are those of list_messages.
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
};

struct Arrival {
  std::int64_t rowid = 0;
  Message message;  // chat_name filled in from the chat's row
};

// The last position of the messages table: the highest rowid, 0 when it is empty.
std::int64_t arrivals_head(const Connection& conn);

// Up to `limit` arrivals with after < rowid <= head that pass the filters, oldest first.
// Messages whose chat has no row are left out, as everywhere. Throws DbError.
std::vector<Arrival> arrivals_after(const Connection& conn, std::int64_t after, std::int64_t head,
                                    const ArrivalFilters& filters, std::int64_t limit);

// The rowid of the `n`-th newest arrival (counted from 0) with after < rowid <= head, or
// nothing when there are not that many: where a replay bounded to `n` events starts.
std::optional<std::int64_t> nth_newest_arrival(const Connection& conn, std::int64_t after,
                                               std::int64_t head, const ArrivalFilters& filters,
                                               std::int64_t n);

}  // namespace store
