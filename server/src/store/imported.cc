#include "store/imported.h"

#include "jid/jid.h"
#include "store/db.h"
#include "store/location.h"

namespace store {

bool is_imported_recipient(const sys::Sys& s, const std::string& recipient) {
  if (jid::imported_identity(recipient)) return true;
  const std::string chat = jid::all_digits(recipient) ? jid::user_jid(recipient) : recipient;
  try {
    std::optional<Connection> conn = Connection::open_existing_read_only(MESSAGES_DB_PATH());
    if (!conn) return false;
    Statement table(*conn,
                    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'imported_chats'");
    if (!table.step()) return false;
    Statement st(*conn, "SELECT 1 FROM imported_chats WHERE jid = ?");
    st.bind(1, chat);
    return st.step();
  } catch (const DbError& e) {
    log_db_error(s, e);
    return false;
  }
}

}  // namespace store
