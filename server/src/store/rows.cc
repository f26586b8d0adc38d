#include "store/rows.h"

#include <stdexcept>

namespace store {

Message _read_message_row(const Statement& st, int first) {
  Message m;
  std::optional<std::string> ts = st.text(first + 0);
  if (!ts) throw std::runtime_error("Invalid isoformat string: null");
  m.timestamp = parse_stored_timestamp(*ts);
  m.sender = st.text(first + 1);
  m.chat_name = st.text(first + 2);
  m.content = st.text(first + 3);
  m.is_from_me = st.value(first + 4);
  m.chat_jid = st.text(first + 5).value_or("");
  m.id = st.text(first + 6).value_or("");
  m.media_type = st.text(first + 7);
  return m;
}

Chat _read_chat_row(const Statement& st) {
  Chat c;
  c.jid = st.text(0).value_or("");
  c.name = st.text(1);
  std::optional<std::string> t = st.text(2);
  if (t && !t->empty()) c.last_message_time = parse_stored_timestamp(*t);
  c.last_message = st.text(3);
  c.last_sender = st.text(4);
  c.last_is_from_me = st.value(5);
  return c;
}

void ImportedNames::fill(std::optional<std::string>& name, const std::string& jid) {
  if ((name && !name->empty()) || !indexes_.contact_names()) return;
  auto it = known_.find(jid);
  if (it == known_.end()) {
    if (lookup_)
      lookup_->reset();
    else
      lookup_ = std::make_unique<Statement>(conn_, "SELECT name FROM contact_names WHERE jid = ?");
    lookup_->bind(1, jid);
    std::optional<std::string> learnt;
    if (lookup_->step()) learnt = lookup_->text(0);
    if (learnt && learnt->empty()) learnt.reset();
    it = known_.emplace(jid, std::move(learnt)).first;
  }
  if (it->second) name = it->second;
}

}  // namespace store
