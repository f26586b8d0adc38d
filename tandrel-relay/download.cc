#include "tandrel-relay/download.h"

#include "sys/files.h"
#include "tandrel-relay/event_log.h"
#include "tandrel-relay/media_files.h"
#include "tandrel-relay/store_db.h"

namespace download {
namespace {

namespace fs = std::filesystem;

Outcome refuse(std::string why) { return {false, std::move(why), ""}; }

}  // namespace

Outcome fetch(const fs::path& store_dir, bool linked, const std::string& message_id,
              const std::string& chat_jid) {
  if (message_id.empty() || chat_jid.empty()) {
    return refuse("Both message_id and chat_jid must be provided");
  }
  if (!linked)
    return refuse("Not logged in to WhatsApp: link this computer first (run pair_whatsapp)");
  const sys::Expected<std::optional<store_db::MessageMedia>> found =
      store_db::find_media(store_dir, message_id, chat_jid);
  if (!found) return refuse("Cannot read the message store: " + found.error());
  const std::optional<store_db::MessageMedia>& media = *found;
  if (!media) return refuse("No message " + message_id + " in chat " + chat_jid);
  if (media->media_type.empty()) return refuse("Message " + message_id + " has no media");

  fs::path source = media_files::upload_path(store_dir, chat_jid, message_id);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    return refuse("The media of message " + message_id + " is no longer available");
  }
  fs::path target = media_files::download_path(store_dir, chat_jid, message_id, media->filename,
                                               media->media_type);
  // download_path builds the name from sanitised components; this is the last line of
  // defence should that ever change.
  fs::path root = media_files::media_dir(store_dir);
  if (target.parent_path().parent_path() != root) return refuse("Refusing an unsafe file name");
  sys::Expected<void> saved = sys::make_private_dir(root);
  if (saved) saved = sys::make_private_dir(target.parent_path());
  if (saved) saved = sys::copy_file_replacing(source, target, 0600);
  if (!saved) return refuse("Cannot save the media: " + saved.error());
  event_log::write("downloaded " + media->media_type + " of " + message_id + " to " +
                   target.string());
  return {true, "Downloaded " + media->media_type + " to " + target.string(), target.string()};
}

}  // namespace download
