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
-- Lookup by message id alone (message context); the primary key starts with id as well,
-- but an explicit index keeps that independent of the key's shape.
CREATE INDEX IF NOT EXISTS idx_messages_id ON messages(id);
-- Chat list ordered by activity or by name.
CREATE INDEX IF NOT EXISTS idx_chats_last_message_time ON chats(last_message_time);
CREATE INDEX IF NOT EXISTS idx_chats_name ON chats(name);
