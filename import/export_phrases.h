#pragma once
// Private to the export reader: the words of the app in the languages the import knows, as a
// translator adds them. Every table is written folded (trimmed, without invisible marks,
// ASCII letters in lower case, no final period), as fold_into() leaves a text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "import/export_lines.h"

namespace chat_export {

// Notices and markers are short; longer texts are not compared against them.
inline constexpr size_t MAX_NOTICE_BYTES = 512;
inline constexpr size_t MAX_MARKER_LINE_BYTES = 1024;

enum class How { has, starts, ends, whole };
struct Pattern {
  How how;
  string_view text;
};

inline bool matches(string_view folded, const Pattern& p) {
  switch (p.how) {
    case How::has:
      return folded.find(p.text) != string_view::npos;
    case How::starts:
      return starts_with(folded, p.text);
    case How::ends:
      return ends_with(folded, p.text);
    case How::whole:
      return folded == p.text;
  }
  return false;
}

template <size_t N>
inline bool any_matches(string_view folded, const Pattern (&table)[N]) {
  for (const Pattern& p : table)
    if (matches(folded, p)) return true;
  return false;
}

// Group events: creation, members coming and going, the subject, icon and description, and
// joining by link, in the languages we know.
inline constexpr Pattern GROUP_EVENTS[] = {
    // English
    {How::has, "created group"},
    {How::has, "created this group"},
    {How::has, " added "},
    {How::has, " removed "},
    {How::ends, " left"},
    {How::has, "changed the subject"},
    {How::has, "changed this group"},
    {How::has, "changed the group description"},
    {How::has, "changed the group name"},
    {How::has, "deleted this group"},
    {How::has, "joined using this group"},
    {How::has, "now an admin"},
    // German
    {How::ends, " erstellt"},
    {How::ends, " hinzugefügt"},
    {How::ends, "gruppe verlassen"},
    {How::ends, " entfernt"},
    {How::has, "den betreff"},
    {How::has, "gruppennamen"},
    {How::has, "gruppenbild"},
    {How::has, "gruppenbeschreibung"},
    {How::has, "einladungslink"},
    {How::has, "jetzt admin"},
    // Spanish
    {How::has, "creó el grupo"},
    {How::has, "creaste el grupo"},
    {How::has, "añadió a "},
    {How::has, "añadiste a "},
    {How::has, "agregó a "},
    {How::has, "agregaste a "},
    {How::has, "salió del grupo"},
    {How::has, "saliste del grupo"},
    {How::ends, " salió"},
    {How::has, "eliminó a "},
    {How::has, "eliminaste a "},
    {How::has, "el asunto"},
    {How::has, "nombre del grupo"},
    {How::has, "de este grupo"},
    {How::has, "descripción del grupo"},
    {How::has, "enlace de invitación"},
    {How::has, "eres admin"},
    // French
    {How::has, "créé le groupe"},
    {How::has, " a ajouté "},
    {How::has, "avez ajouté "},
    {How::has, " est parti"},
    {How::has, " est sorti"},
    {How::has, "êtes parti"},
    {How::has, " a retiré "},
    {How::has, "avez retiré "},
    {How::has, "le sujet"},
    {How::has, "nom du groupe"},
    {How::has, "de ce groupe"},
    {How::has, "description du groupe"},
    {How::has, "via le lien d"},
    {How::has, "désormais admin"},
    // Portuguese
    {How::has, "criou o grupo"},
    {How::has, " adicionou "},
    {How::ends, " saiu"},
    {How::has, " removeu "},
    {How::has, "o assunto"},
    {How::has, "nome do grupo"},
    {How::has, "deste grupo"},
    {How::has, "descrição do grupo"},
    {How::has, "link de convite"},
    {How::has, "agora é admin"},
    // Italian
    {How::has, "creato il gruppo"},
    {How::has, " aggiunto "},
    {How::has, " è uscit"},
    {How::has, "sei uscit"},
    {How::has, " rimosso "},
    {How::has, "l'oggetto"},
    {How::has, "l’oggetto"},
    {How::has, "nome del gruppo"},
    {How::has, "di questo gruppo"},
    {How::has, "descrizione del gruppo"},
    {How::has, "link d'invito"},
    {How::has, "link di invito"},
    {How::has, "ora sei admin"},
};

// Notices of a chat of any kind: encryption, security codes, changed numbers.
inline constexpr Pattern CHAT_NOTICES[] = {
    {How::has, "end-to-end"},           {How::has, "ende-zu-ende"},
    {How::has, "de extremo a extremo"}, {How::has, "de bout en bout"},
    {How::has, "de ponta a ponta"},     {How::has, "security code"},
    {How::has, "sicherheitsnummer"},    {How::has, "código de seguridad"},
    {How::has, "code de sécurité"},     {How::has, "código de segurança"},
    {How::has, "codice di sicurezza"},  {How::has, "changed their phone number"},
    {How::has, "changed to +"},         {How::has, "telefonnummer"},
    {How::has, "número de teléfono"},   {How::has, "numéro de téléphone"},
    {How::has, "número de telefone"},   {How::has, "numero di telefono"},
};

// Notices worded so that nobody writes them: taken as such from any sender, with or
// without the mark the app puts before its notices.
inline constexpr Pattern CERTAIN_NOTICES[] = {
    {How::starts, "messages and calls are end-to-end encrypted"},
    {How::starts, "messages to this group are now secured with end-to-end encryption"},
    {How::starts, "messages you send to this chat and calls are now secured"},
    {How::starts, "nachrichten und anrufe sind ende-zu-ende-verschlüsselt"},
    {How::starts, "los mensajes y las llamadas están cifrados de extremo a extremo"},
    {How::starts, "les messages et les appels sont chiffrés de bout en bout"},
    {How::starts, "as mensagens e as chamadas são protegidas com a criptografia de ponta a ponta"},
    {How::starts, "i messaggi e le chiamate sono crittografati end-to-end"},
    {How::starts, "your security code with "},
    {How::starts, "deine sicherheitsnummer für "},
    {How::starts, "tu código de seguridad con "},
    {How::starts, "votre code de sécurité avec "},
    {How::starts, "seu código de segurança com "},
    {How::starts, "il tuo codice di sicurezza con "},
    {How::whole, "you're now an admin"},
    {How::whole, "you’re now an admin"},
    {How::whole, "du bist jetzt admin"},
    {How::whole, "ahora eres admin"},
};

// The same inside a text that starts with a name.
inline constexpr Pattern CERTAIN_PHRASES[] = {
    {How::has, "joined using this group's invite link"},
    {How::has, "joined using this group’s invite link"},
    {How::has, "changed their phone number to a new number"},
    {How::has, "über den einladungslink dieser gruppe beigetreten"},
    {How::has, "se unió usando el enlace de invitación de este grupo"},
};

// What the app marks as content though it starts with the notice mark: these stay messages.
inline constexpr Pattern CONTENT_PREFIXES[] = {
    {How::starts, "location:"},         {How::starts, "standort:"},
    {How::starts, "ubicación:"},        {How::starts, "localização:"},
    {How::starts, "posizione:"},        {How::starts, "poll:"},
    {How::starts, "umfrage:"},          {How::starts, "encuesta:"},
    {How::starts, "missed voice call"}, {How::starts, "missed video call"},
};

inline constexpr string_view DELETED[] = {
    "this message was deleted",
    "you deleted this message",
    "diese nachricht wurde gelöscht",
    "du hast diese nachricht gelöscht",
    "se eliminó este mensaje",
    "eliminaste este mensaje",
    "este mensaje fue eliminado",
    "ce message a été supprimé",
    "vous avez supprimé ce message",
    "esta mensagem foi apagada",
    "você apagou esta mensagem",
    "mensagem apagada",
    "questo messaggio è stato eliminato",
    "hai eliminato questo messaggio",
    "dit bericht is verwijderd",
    "je hebt dit bericht verwijderd",
};

inline constexpr string_view EDITED[] = {
    "<this message was edited>", "<diese nachricht wurde bearbeitet>",
    "<se editó este mensaje.>",  "<ce message a été modifié>",
    "<mensagem editada>",        "<questo messaggio è stato modificato>",
};

struct MediaMarker {
  How how;
  string_view text;
  string_view type;
};

inline constexpr MediaMarker OMITTED[] = {
    {How::whole, "<media omitted>", "media"},
    {How::whole, "image omitted", "image"},
    {How::whole, "video omitted", "video"},
    {How::whole, "audio omitted", "audio"},
    {How::whole, "sticker omitted", "sticker"},
    {How::whole, "gif omitted", "video"},
    {How::whole, "contact card omitted", "document"},
    {How::ends, "document omitted", "document"},
    {How::whole, "<medien ausgeschlossen>", "media"},
    {How::whole, "bild weggelassen", "image"},
    {How::whole, "video weggelassen", "video"},
    {How::whole, "audio weggelassen", "audio"},
    {How::whole, "sticker weggelassen", "sticker"},
    {How::whole, "gif weggelassen", "video"},
    {How::ends, "dokument weggelassen", "document"},
    {How::whole, "<multimedia omitido>", "media"},
    {How::whole, "imagen omitida", "image"},
    {How::whole, "video omitido", "video"},
    {How::whole, "vídeo omitido", "video"},
    {How::whole, "audio omitido", "audio"},
    {How::whole, "sticker omitido", "sticker"},
    {How::whole, "gif omitido", "video"},
    {How::ends, "documento omitido", "document"},
    {How::whole, "<médias omis>", "media"},
    {How::whole, "image omise", "image"},
    {How::whole, "vidéo omise", "video"},
    {How::whole, "audio omis", "audio"},
    {How::whole, "autocollant omis", "sticker"},
    {How::whole, "gif omis", "video"},
    {How::ends, "document omis", "document"},
    {How::whole, "<mídia oculta>", "media"},
    {How::whole, "<arquivo de mídia oculto>", "media"},
    {How::whole, "imagem ocultada", "image"},
    {How::whole, "vídeo ocultado", "video"},
    {How::whole, "áudio ocultado", "audio"},
    {How::whole, "figurinha omitida", "sticker"},
    {How::ends, "documento ocultado", "document"},
    {How::whole, "<media omessi>", "media"},
    {How::whole, "immagine omessa", "image"},
    {How::whole, "video omesso", "video"},
    {How::whole, "audio omesso", "audio"},
    {How::whole, "sticker omesso", "sticker"},
    {How::whole, "gif omessa", "video"},
    {How::ends, "documento omesso", "document"},
};

// Android: "NAME (file attached)".
inline constexpr string_view ATTACHED_SUFFIXES[] = {
    " (file attached)",   " (datei angehängt)", " (archivo adjunto)",    " (fichier joint)",
    " (arquivo anexado)", " (file allegato)",   " (bestand bijgevoegd)",
};

// iOS: "<attached: NAME>".
inline constexpr string_view ATTACHED_TAGS[] = {
    "attached", "anhang", "adjunto", "anexado", "anexo", "allegato", "pièce jointe", "bijlage",
};

// What an export's file name says before the chat's name, in lower case.
inline constexpr string_view FILE_NAME_PREFIXES[] = {
    "whatsapp chat with ",       "whatsapp chat - ",      "whatsapp-chat mit ",
    "whatsapp-chat - ",          "chat de whatsapp con ", "discussion whatsapp avec ",
    "conversa do whatsapp com ", "chat whatsapp con ",    "whatsapp-chat met ",
};

// The media type of an omitted-media marker ("image omitted": "image").
std::optional<string_view> omitted_type(string_view folded);

bool is_deleted(string_view folded);

// An iOS "<attached: NAME>" at the end of `line` (trimmed): the name and what comes before.
bool ios_attachment(string_view line, string_view& before, string_view& name);

// An Android "NAME (file attached)": the name.
bool android_attachment(string_view line, string_view& name);

// Whether the first line of a text is a marker of content: deleted, media omitted or
// attached, a location or poll.
bool content_marker(string_view first_line, std::string& folded);

// Whether a notice tells of a group: created, members added or gone, renamed.
bool is_group_event(string_view text, std::string& folded);

}  // namespace chat_export
