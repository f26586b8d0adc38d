-- The tables of messages.db that the server reads and the bridge writes.
-- Timestamps are stored as 'YYYY-MM-DD HH:MM:SS[.ffffff][+HH:MM]' text so that text order
-- is time order; every time comparison is made by SQLite on these texts.
CREATE TABLE IF NOT EXISTS chats (
  jid TEXT PRIMARY KEY,
  name TEXT,
  last_message_time TIMESTAMP
);

CREATE TABLE IF NOT EXISTS messages (
  id TEXT,
  chat_jid TEXT,
  sender TEXT,
  content TEXT,
  timestamp TIMESTAMP,
  is_from_me BOOLEAN,
  media_type TEXT,
  filename TEXT,
  PRIMARY KEY (id, chat_jid),
  FOREIGN KEY (chat_jid) REFERENCES chats(jid)
);

-- Newest-first scans over the whole history (list_messages without a chat filter).
CREATE INDEX IF NOT EXISTS idx_messages_timestamp ON messages(timestamp);
-- A chat's neighbourhood, its latest message, and per-chat history.
CREATE INDEX IF NOT EXISTS idx_messages_chat_timestamp ON messages(chat_jid, timestamp);
-- Messages of one sender across chats (last interaction, contact chats, sender filter).
CREATE INDEX IF NOT EXISTS idx_messages_sender_timestamp ON messages(sender, timestamp);
-- Lookup by message id alone (message context) uses the primary key, whose first column is
-- id. Stores written before kept a second index on id (idx_messages_id); readers never name
-- it, and the import drops it, as it costs every insert a fifth B-tree.
-- Chat list ordered by activity or by name.
CREATE INDEX IF NOT EXISTS idx_chats_last_message_time ON chats(last_message_time);
CREATE INDEX IF NOT EXISTS idx_chats_name ON chats(name);

-- Trigram indexes that answer LIKE '%text%' without reading every row. They hold no text of
-- their own (external content: the rows above are the text) and fold case, so a search
-- through them finds at least the rows that the exact, case-insensitive-for-ASCII LIKE finds;
-- readers always apply that LIKE after them. The triggers keep them current for every writer.
-- A store written before they existed lacks them and is still complete: readers then scan.
-- An index is only ever created and filled in one transaction ('rebuild'), so a reader that
-- sees one sees it whole.
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  content, content='messages', content_rowid='rowid', tokenize='trigram');
CREATE TRIGGER IF NOT EXISTS messages_fts_insert AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER IF NOT EXISTS messages_fts_delete AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
END;
-- Only a change of the text or of the row's identity touches the index.
CREATE TRIGGER IF NOT EXISTS messages_fts_update AFTER UPDATE ON messages
WHEN old.rowid IS NOT new.rowid OR old.content IS NOT new.content BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
  INSERT INTO messages_fts(rowid, content) VALUES (new.rowid, new.content);
END;

-- The index reads a text only up to its first NUL, while LIKE reads all of it: the rows whose
-- text holds a NUL are kept here, so that readers can take them as candidates too.
CREATE INDEX IF NOT EXISTS idx_messages_nul_content ON messages(timestamp)
  WHERE instr(content, char(0)) > 0;

-- The chats' JIDs and names: the sender-name lookup by phone number, list_chats and
-- search_contacts. Each message the bridge stores moves its chat's last_message_time, which
-- must not touch this index.
CREATE VIRTUAL TABLE IF NOT EXISTS chats_fts USING fts5(
  jid, name, content='chats', content_rowid='rowid', tokenize='trigram');
CREATE TRIGGER IF NOT EXISTS chats_fts_insert AFTER INSERT ON chats BEGIN
  INSERT INTO chats_fts(rowid, jid, name) VALUES (new.rowid, new.jid, new.name);
END;
CREATE TRIGGER IF NOT EXISTS chats_fts_delete AFTER DELETE ON chats BEGIN
  INSERT INTO chats_fts(chats_fts, rowid, jid, name) VALUES ('delete', old.rowid, old.jid, old.name);
END;
CREATE TRIGGER IF NOT EXISTS chats_fts_update AFTER UPDATE ON chats
WHEN old.rowid IS NOT new.rowid OR old.jid IS NOT new.jid OR old.name IS NOT new.name BEGIN
  INSERT INTO chats_fts(chats_fts, rowid, jid, name) VALUES ('delete', old.rowid, old.jid, old.name);
  INSERT INTO chats_fts(rowid, jid, name) VALUES (new.rowid, new.jid, new.name);
END;
-- As for messages: the chats whose JID or name holds a NUL.
CREATE INDEX IF NOT EXISTS idx_chats_nul_text ON chats(jid)
  WHERE instr(jid, char(0)) > 0 OR instr(name, char(0)) > 0;

-- Chats that came from an imported chat export rather than from the account: the bridge
-- cannot deliver to them, and their rows are old news, not new messages.
CREATE TABLE IF NOT EXISTS imported_chats (
  jid TEXT PRIMARY KEY
);

-- Names of people that no chat row names: an imported group export knows its members only by
-- the names it shows. Readers look a sender's name up in chats first, then here. A row is
-- written by whoever learnt the name (an import) and removed with it.
CREATE TABLE IF NOT EXISTS contact_names (
  jid TEXT PRIMARY KEY,
  name TEXT NOT NULL
);

-- Facts about this database file itself, fixed when it is first written: 'zone', the IANA
-- zone the bridge writes its own rows' times in, and 'store_id', a random identity that tells
-- this file from a replaced, restored or recreated one.
CREATE TABLE IF NOT EXISTS store_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

-- The file's identity, made by whichever program first writes the schema into it and kept by
-- every later one, so that readers keeping positions in the table can tell this file from
-- another put in its place.
INSERT OR IGNORE INTO store_meta (key, value) VALUES ('store_id', lower(hex(randomblob(16))));

-- What each import of a chat export brought, so that a person can list, remove and redo it.
-- Written by the import only: one row per import that wrote (refused and dry runs are not).
CREATE TABLE IF NOT EXISTS imports (
  id INTEGER PRIMARY KEY,
  file_name TEXT NOT NULL,
  file_digest TEXT NOT NULL,  -- SHA-256 of the file as read, hex
  chat_jid TEXT NOT NULL,
  chat_name TEXT NOT NULL,
  messages INTEGER NOT NULL,  -- messages read from the file
  added INTEGER NOT NULL,     -- of them new to the store then
  media_files INTEGER NOT NULL,
  zone TEXT NOT NULL,         -- the IANA zone its times were read in
  me TEXT NOT NULL,           -- the sender taken as the person, '' for nobody
  imported_at TEXT NOT NULL   -- when, in the stored layout
);
-- Every message of an import's file, those already in the store before it included, by the
-- message's rowid (which stays what it is: the search index above relies on it too), so that
-- an import's holds are integers appended in order: a message goes with a removed import only
-- when no other import holds it. Stores written before held (import_id, message_id, chat_jid)
-- in import_messages; the import moves those rows here when it meets them. One B-tree only:
-- what asks by import (a removal) is rare and reads them all.
CREATE TABLE IF NOT EXISTS import_holds (
  message_rowid INTEGER NOT NULL,
  import_id INTEGER NOT NULL,
  PRIMARY KEY (message_rowid, import_id)
) WITHOUT ROWID;
-- A hold never outlives its message, so a rowid used again later is never taken for it.
CREATE TRIGGER IF NOT EXISTS import_holds_message_gone AFTER DELETE ON messages BEGIN
  DELETE FROM import_holds WHERE message_rowid = old.rowid;
END;
-- The chat and name rows an import knows: kind 'chat' or 'name' (a contact_names row), and
-- whether this import created the row.
CREATE TABLE IF NOT EXISTS import_rows (
  import_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  jid TEXT NOT NULL,
  created INTEGER NOT NULL,
  PRIMARY KEY (import_id, kind, jid)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_import_rows_jid ON import_rows(kind, jid);
