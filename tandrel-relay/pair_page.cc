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

std::string page(const std::string& body) {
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
</style>
</head>
<body>
<main>
<h1>Link WhatsApp to Tandrel</h1>
)" + body +
         "</main>\n</body>\n</html>\n";
}

// The import form, the same in both states. The token comes first in the form, so it
// is the body's first part: an upload is refused before any file of it is written.
std::string import_section(const std::string& page_token) {
  return R"(<section id="import">
<h2>Import chat exports</h2>
<p>Chats you export from the phone app become searchable by the assistant: your messages, contacts and photos of those chats. Nothing leaves this computer.</p>
<p>On the phone, open a chat, then its menu, More, Export chat. Choose the exported .zip or .txt files here, or drop them on the field.</p>
<form id="import-form" method="post" action="/pair/import" enctype="multipart/form-data">
<input type="hidden" name="token" value=")" +
         html_escape(page_token) + R"(">
<input id="import-files" type="file" name="files" multiple accept=".zip,.txt">
<button id="import-submit" type="submit">Import</button>
</form>
<p class="simulated">This bridge runs a simulated account: messages the assistant sends are stored here and never delivered.</p>
</section>
)";
}

}  // namespace

std::string waiting(const std::string& code, const std::string& qr_png,
                    const std::string& page_token) {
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
)" + import_section(page_token));
}

std::string linked(const std::string& own_number, const std::string& page_token) {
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
)" + import_section(page_token));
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

std::string import_outcome(const std::vector<importer::FileOutcome>& outcomes) {
  size_t imported = 0;
  std::string items;
  for (const auto& o : outcomes) {
    imported += o.imported ? 1 : 0;
    // The line names the file itself.
    items += std::string("<li class=\"") + (o.imported ? "imported" : "refused") + "\">" +
             html_escape(importer::summary_line(o)) + "</li>\n";
  }
  return page(R"(<p id="state" data-state="imported">Imported )" + std::to_string(imported) +
              " of " + std::to_string(outcomes.size()) + R"( files.</p>
<ul id="outcomes">
)" + items + R"(</ul>
<p><a href="/pair">Back to the pairing page</a></p>
)");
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
