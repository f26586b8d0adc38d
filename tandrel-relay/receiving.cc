#include "tandrel-relay/receiving.h"

#include "jid/jid.h"
#include "tandrel-relay/sending.h"
#include "tandrel-relay/store_db.h"

namespace receiving {
namespace {

Outcome refuse(std::string why, Refusal refusal = Refusal::input) {
  return {false, refusal, std::move(why), "", ""};
}

}  // namespace

Outcome receive(const std::filesystem::path& store_dir, bool linked, const std::string& from,
                const std::string& text) {
  if (from.empty()) return refuse("Give the contact the message comes from");
  // The sender rules are the recipient rules: what can be sent to can write back.
  const auto jid = sending::recipient_jid(from);
  const std::string invalid =
      "Invalid contact \"" + from +
      "\": give a phone number with country code (digits only, no +) or a JID such as "
      "123456789@s.whatsapp.net";
  if (!jid) return refuse(invalid);
  const size_t at = jid->find('@');
  if (jid->substr(at + 1) == jid::GROUP_SERVER) {
    return refuse("Cannot receive from the group " + from +
                  ": a message arrives from a person; give a number or a user JID");
  }
  if (text.empty()) return refuse("The message text is empty");
  if (text.size() > MAX_TEXT_BYTES) {
    return refuse("The message text is too long: " + std::to_string(text.size()) +
                  " bytes, at most " + std::to_string(MAX_TEXT_BYTES));
  }
  // An unlinked account receives nothing: the phone has no device to deliver to.
  if (!linked) {
    return refuse("Not logged in to WhatsApp: link this computer first, then messages arrive",
                  Refusal::not_linked);
  }
  const store_db::SentMessage m{sending::new_message_id(),
                                *jid,
                                jid->substr(0, at),
                                text,
                                store_db::now_timestamp(store_dir),
                                "",
                                ""};
  if (auto stored = store_db::record_received(store_dir, m); !stored) {
    return refuse("Cannot store the message: " + stored.error(), Refusal::store);
  }
  return {true, Refusal::none,
          "Simulated account: a message from " + from + " arrived and was stored (message ID " +
              m.id + ")",
          m.id, m.chat_jid};
}

}  // namespace receiving
