/*
 * Tells app markers and group notices apart from ordinary text by matching folded text against the
 * phrase tables. content_marker and is_group_event fold the text themselves into the caller's
 * reused buffer and try the table lookups first. content_marker then falls back to the attachment
 * forms, which read the trimmed line unfolded, so file names keep their case. The attachment
 * parsers return views into the line they are given, so a name lives only as long as that line.
 */
#include "import/export_phrases.h"

#include <cctype>

namespace chat_export {

// The first marker in table order wins; OMITTED holds only whole and ends entries, so every entry
// that is not whole is tested as an ending.
std::optional<string_view> omitted_type(string_view folded) {
  for (const MediaMarker& m : OMITTED) {
    if (m.how == How::whole ? folded == m.text : ends_with(folded, m.text)) return m.type;
  }
  return std::nullopt;
}

bool is_deleted(string_view folded) {
  for (string_view d : DELETED)
    if (folded == d) return true;
  return false;
}

bool ios_attachment(string_view line, string_view& before, string_view& name) {
  if (line.empty() || line.back() != '>') return false;
  const size_t lt = line.rfind('<');
  if (lt == string_view::npos) return false;
  // The text between the last '<' and the final '>': for "a <attached: x.jpg>" it is "attached:
  // x.jpg".
  const string_view inner = line.substr(lt + 1, line.size() - lt - 2);
  auto known = [](string_view tag) {
    for (string_view t : ATTACHED_TAGS)
      if (iequals(tag, t)) return true;
    return false;
  };
  const size_t colon = inner.find(':');
  if (colon == string_view::npos) {
    // The older form, "NAME <attached>" (iOS around 2015 to 2017, with a mark inside the
    // bracket): the name comes first and nothing else is on the line. A text that merely
    // ends so is told from it by the file name's extension.
    if (!known(trim(inner))) return false;
    name = trim(line.substr(0, lt));
    before = string_view();
    const size_t dot = name.rfind('.');
    // An extension of one to five characters, after a dot that is not the name's first character:
    // for "clip.mp4", dot is 4 and 8 - 4 = 4 passes.
    if (dot == string_view::npos || dot == 0 || name.size() - dot < 2 || name.size() - dot > 6)
      return false;
    for (char c : name.substr(dot + 1))
      if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
  }
  // Only the first colon splits the tag from the name, so a name may itself hold colons.
  if (!known(trim(inner.substr(0, colon)))) return false;
  name = trim(inner.substr(colon + 1));
  if (name.empty()) return false;
  before = trim(line.substr(0, lt));
  return true;
}

bool android_attachment(string_view line, string_view& name) {
  for (string_view suffix : ATTACHED_SUFFIXES) {
    // The first suffix that matches decides; if nothing is left before it, the result is false
    // without trying the other suffixes.
    if (iends_with(line, suffix)) {
      name = trim(line.substr(0, line.size() - suffix.size()));
      return !name.empty();
    }
  }
  return false;
}

bool content_marker(string_view first_line, std::string& folded) {
  // Long lines are refused before folding, which keeps the folding work bounded.
  if (first_line.size() > MAX_MARKER_LINE_BYTES) return false;
  fold_into(folded, first_line);
  if (is_deleted(folded) || omitted_type(folded) || any_matches(folded, CONTENT_PREFIXES))
    return true;
  const string_view t = trim(first_line);
  string_view before, name;
  return android_attachment(t, name) || ios_attachment(t, before, name);
}

bool is_group_event(string_view text, std::string& folded) {
  if (text.size() > MAX_NOTICE_BYTES) return false;
  fold_into(folded, text);
  // Any chat notice vetoes, so a text that holds both a chat notice and a group-event phrase is
  // not a group event.
  if (any_matches(folded, CHAT_NOTICES)) return false;
  return any_matches(folded, GROUP_EVENTS);
}

}  // namespace chat_export
