#include "store/media_message.h"

#include "store/db.h"

namespace store {

std::optional<MediaMessage> media_message(const sys::Sys& s, const std::string& id,
                                          const std::string& chat_jid) {
  try {
    Connection conn = open_store();
    Statement st(
        conn, "SELECT media_type, filename, content FROM messages WHERE id = ? AND chat_jid = ?");
    st.bind(1, id).bind(2, chat_jid);
    if (!st.step()) return std::nullopt;
    return MediaMessage{st.text(0), st.text(1), st.text(2)};
  } catch (const DbError& e) {
    log_db_error(s, e);
    return std::nullopt;
  }
}

}  // namespace store
