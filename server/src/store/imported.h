#pragma once
// Which chats and people came from an imported chat export rather than from the account: a
// send to them cannot be delivered, so the send tools refuse it before anything else.
#include <string>

#include "sys/sys.h"

namespace store {

// Whether `recipient` (a bare number is read as that number's individual chat) is an identity
// an import made up (its server "imported.invalid") or a chat the store marks as imported. The
// store is opened read-only and never created; a missing store, or one written before imports
// (no imported_chats table), holds no imported chat. A database error is logged as
// "Database error: ..." and gives false: the bridge then judges the send itself.
bool is_imported_recipient(const sys::Sys& s, const std::string& recipient);

}  // namespace store
