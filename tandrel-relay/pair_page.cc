#include "tandrel-relay/pair_page.h"

#include <vector>

#include "sys/digest.h"
#include "tandrel-relay/receiving.h"

namespace pair_page {
namespace {

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The page up to its content, and after it: an import's answer streams between the two.
std::string page_start() {
  return R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Link WhatsApp - Tandrel</title>
<style>
  body { margin: 0; font: 16px/1.5 system-ui, sans-serif; background: #f0f2f5; color: #111b21; }
  main { max-width: 34rem; margin: 3rem auto; padding: 2rem; background: #fff;
         border-radius: 12px; box-shadow: 0 1px 3px rgba(0,0,0,.15); }
  h1 { margin-top: 0; font-size: 1.5rem; font-weight: 600; }
  #state { font-weight: 600; }
  #state[data-state="linked"] { color: #008069; }
  #state[data-state="expired"] { color: #b42318; }
  #qr { display: block; margin: 1.5rem auto; max-width: 100%; image-rendering: pixelated; }
  .simulated { margin-top: 1.5rem; padding: 1rem; background: #f7f8fa; border-radius: 8px; font-size: .95rem; }
  button { font: inherit; padding: .6rem 1.2rem; border: 0; border-radius: 20px;
           background: #008069; color: #fff; cursor: pointer; }
  button:hover { background: #017561; }
  a { color: #008069; }
  h2 { margin-top: 2rem; font-size: 1.15rem; font-weight: 600; }
  #import-form { display: flex; flex-wrap: wrap; gap: .75rem; align-items: center; }
  #import-files { flex: 1 1 16rem; padding: 1rem; border: 2px dashed #c6cdd2; border-radius: 8px; }
  #receive-form label { display: block; margin-bottom: .75rem; }
  #receive-form input, #receive-form textarea { display: block; box-sizing: border-box;
    width: 100%; margin-top: .25rem; padding: .5rem; font: inherit;
    border: 1px solid #c6cdd2; border-radius: 6px; }
  #outcomes li { margin: .4rem 0; }
  #outcomes .refused { color: #b42318; }
  #outcomes .progress { color: #54656f; }
  /* Each progress line stands for the one before it; the file's outcome, for the last. */
  #outcomes .progress:has(+ li) { display: none; }
  #run { display: flex; flex-direction: column; }
  #run > * { margin: .5rem 0; }
  #run #state { order: -1; }
  #run:has(#state) #working { display: none; }
  #import-form label, #import-me-choice { flex: 1 1 100%; }
  #import-form input[type=text], #import-form select { display: block; box-sizing: border-box;
    width: 100%; margin-top: .25rem; padding: .5rem; font: inherit;
    border: 1px solid #c6cdd2; border-radius: 6px; }
  #import-me-choice { border: 1px solid #c6cdd2; border-radius: 6px; }
  #import-me-choice label { display: block; }
  .hint { margin: -.5rem 0 0; flex: 1 1 100%; font-size: .9rem; color: #54656f; }
  #imports { padding-left: 1.2rem; }
  #imports li { margin: .5rem 0; overflow-wrap: anywhere; }
  #imports form { display: inline; }
  #imports button { padding: .2rem .8rem; font-size: .9rem; background: #b42318; }
  #imports button:hover { background: #912018; }
</style>
</head>
<body>
<main>
<h1>Link WhatsApp to Tandrel</h1>
)";
}

std::string page_end() { return "</main>\n</body>\n</html>\n"; }

std::string page(const std::string& body) { return page_start() + body + page_end(); }

// The import form, the same in both states. The token comes first in the form, so it
// is the body's first part: an upload is refused before any file of it is written; the
// other fields come before the files too.
std::string import_section(const std::string& page_token, const ImportView& view) {
  const ImportFields& given = view.given;
  std::string me;
  if (view.senders.empty()) {
    me = R"(<label>Who you are in the chat <input type="text" id="import-me" name="me" value=")" +
         html_escape(given.me) +
         R"(" placeholder="your name as the chat shows it; empty: the import tells"></label>
)";
  } else {
    me = R"(<fieldset id="import-me-choice"><legend>Who you are in the chat</legend>
)";
    for (const auto& s : view.senders) {
      me += R"(<label><input type="radio" name="me_choice" value=")" +
            html_escape(SENDER_CHOICE + s) + R"(" required> )" + html_escape(s) + "</label>\n";
    }
    me += R"(<label><input type="radio" name="me_choice" value=")" + std::string(NOBODY_CHOICE) +
          R"("> none of them: I wrote nothing there</label>
</fieldset>
)";
  }
  auto option = [&](const char* value, const char* text) {
    return std::string("<option value=\"") + value + "\"" +
           (given.kind == value ? " selected" : "") + ">" + text + "</option>";
  };
  std::string list;
  for (const auto& r : view.imports) {
    const std::string id = std::to_string(r.id);
    list +=
        R"(<li data-import=")" + id + R"(">)" + html_escape(importer::record_line(r)) +
        R"( <form class="remove" method="post" action="/pair/imports/remove"><input type="hidden" name="token" value=")" +
        html_escape(page_token) + R"("><input type="hidden" name="id" value=")" + id +
        R"("><button type="submit">Remove</button></form></li>
)";
  }
  return R"(<section id="import">
<h2>Import chat exports</h2>
<p>Chats you export from the phone app become searchable by the assistant: your messages, contacts and photos of those chats. Nothing leaves this computer.</p>
<p>On the phone, open a chat, then its menu, More, Export chat. Choose the exported .zip or .txt files here, or drop them on the field.</p>
<form id="import-form" method="post" action="/pair/import" enctype="multipart/form-data">
<input type="hidden" name="token" value=")" +
         html_escape(page_token) + R"(">
<label>Time zone the phone was in <input type="text" id="import-zone" name="zone" value=")" +
         html_escape(given.zone.empty() ? view.zone : given.zone) + R"(" required></label>
<p class="hint">The bridge's own zone is )" +
         html_escape(view.zone) + R"(. Give the phone's, as an IANA name such as Europe/Berlin.</p>
)" + me + R"(<label>Chat name <input type="text" id="import-chat-name" name="chat_name" value=")" +
         html_escape(given.chat_name) + R"(" placeholder="empty: from the file's name"></label>
<label>The chat is <select id="import-kind" name="kind">)" +
         option("", "as the file shows") + option("group", "a group") +
         option("individual", "with one person") + R"(</select></label>
<input id="import-files" type="file" name="files" multiple accept=".zip,.txt">
<button id="import-submit" type="submit">Import</button>
</form>
<p class="simulated">This bridge runs a simulated account: messages the assistant sends are stored here and never delivered.</p>
<h3>Imported so far</h3>
)" +
         (list.empty() ? std::string("<p id=\"imports-none\">Nothing yet.</p>\n")
                       : "<ul id=\"imports\">\n" + list + "</ul>\n") +
         "</section>\n";
}

// A file's outcome in the page's own words: what the command's options would say is asked
// through the form's fields here.
std::string page_line(const importer::FileOutcome& o, const std::string& zone) {
  if (o.me_undecided) {
    std::string names;
    for (const auto& s : o.senders) names += (names.empty() ? "" : ", ") + s;
    return o.name + ": not imported: it does not show which sender is you (" + names +
           "). Choose yourself under \"Who you are in the chat\" below and pick the file again.";
  }
  if (o.chat_name_unknown) {
    return o.name + ": not imported: its name does not say which chat it is. Give it under " +
           "\"Chat name\" below and pick the file again.";
  }
  if (!o.imported) return importer::summary_line(o);
  return importer::summary_line(o) + "; times read in " + zone;
}

}  // namespace

std::string waiting(const std::string& code, const std::string& qr_png,
                    const std::string& page_token, const ImportView& view) {
  return page(
      R"(<p id="state" data-state="waiting">Not linked yet. This is a simulated account: press "Link this computer" below to link it, as scanning this code would.</p>
<img id="qr" alt="QR code for linking this computer" src="data:image/png;base64,)" +
      sys::base64(qr_png) + R"(">
<ol>
<li>Open WhatsApp on your phone.</li>
<li>Go to Settings, Linked Devices, Link a Device.</li>
<li>Point the phone at this code.</li>
</ol>
<div class="simulated">
<p>This bridge runs a simulated account, so no phone can scan this code. The button below stands in for scanning it.</p>
<form method="post" action="/pair?code=)" +
      html_escape(code) + R"(">
<button id="link" type="submit">Link this computer</button>
</form>
</div>
)" + import_section(page_token, view));
}

std::string linked(const std::string& own_number, const std::string& page_token,
                   const ImportView& view) {
  return page(
      R"(<p id="state" data-state="linked">The simulated account is linked and connected as +)" +
      html_escape(own_number) + R"(.</p>
<p>You can close this page. To unlink this computer, ask the assistant to unpair WhatsApp.</p>
<div id="receive" class="simulated">
<p>This bridge runs a simulated account, so nobody can write to it. This form makes a message arrive as if a contact wrote it.</p>
<form id="receive-form" method="post" action="/pair/receive">
<input type="hidden" name="token" value=")" +
      html_escape(page_token) + R"(">
<label>From (number with country code, or JID) <input id="receive-from" name="from" required placeholder="4915123456789"></label>
<label>Text <textarea id="receive-text" name="text" required maxlength=")" +
      std::to_string(receiving::MAX_TEXT_BYTES) + R"(" rows="3"></textarea></label>
<button id="receive-submit" type="submit">Receive this message</button>
</form>
</div>
)" + import_section(page_token, view));
}

std::string receive_outcome(bool stored, const std::string& message) {
  return page(std::string(R"(<p id="state" data-state=")") + (stored ? "received" : "refused") +
              R"(">)" + (stored ? "The message arrived." : "No message arrived.") + R"(</p>
<p id="reason">)" +
              html_escape(message) +
              R"(</p>
<p><a href="/pair">Back to the pairing page</a></p>
)");
}

std::string stale_code() {
  return page(R"(<p id="state" data-state="expired">This pairing code is no longer valid.</p>
<p><a href="/pair">Show the current pairing code</a></p>
)");
}

std::string import_run_start(size_t files) {
  return page_start() + R"(<div id="run">
<p id="working">Reading )" +
         importer::counted(files, "file", "files") +
         R"(: each one's line follows as it is done.</p>
<ul id="outcomes">
)";
}

std::string import_progress(const std::string& file_name, size_t messages_read) {
  return "<li class=\"progress\">" + html_escape(file_name) + ": " +
         importer::counted(messages_read, "message", "messages") + " read so far</li>\n";
}

std::string import_file_line(const importer::FileOutcome& o, const std::string& zone) {
  // The line names the file itself.
  return std::string("<li class=\"") + (o.imported ? "imported" : "refused") + "\">" +
         html_escape(page_line(o, zone)) + "</li>\n";
}

std::string import_failed(const std::string& why) {
  return "<li class=\"refused\">Internal error: " + html_escape(why) +
         "; the files after it were not imported.</li>\n";
}

std::string import_run_end(const std::vector<importer::FileOutcome>& outcomes,
                           const std::string& page_token, const ImportView& view) {
  size_t imported = 0;
  for (const auto& o : outcomes) imported += o.imported ? 1 : 0;
  return R"(</ul>
<p id="state" data-state="imported">Imported )" +
         std::to_string(imported) + " of " + importer::counted(outcomes.size(), "file", "files") +
         R"(.</p>
</div>
<p><a href="/pair">Back to the pairing page</a></p>
)" + import_section(page_token, view) +
         page_end();
}

std::string remove_outcome(bool removed, const std::string& message, const std::string& page_token,
                           const ImportView& view) {
  return page(std::string(R"(<p id="state" data-state=")") + (removed ? "removed" : "refused") +
              R"(">)" + (removed ? "The import was removed." : "Nothing was removed.") + R"(</p>
<p id="reason">)" +
              html_escape(message) + R"(</p>
<p><a href="/pair">Back to the pairing page</a></p>
)" + import_section(page_token, view));
}

std::string import_refused(const std::string& why) {
  return page(R"(<p id="state" data-state="refused">Nothing was imported.</p>
<p id="reason">)" +
              html_escape(why) +
              R"(</p>
<p><a href="/pair">Back to the pairing page</a></p>
)");
}

}  // namespace pair_page
