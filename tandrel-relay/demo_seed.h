#pragma once
// The demo history: a believable store for demos and tests, from the one synthetic-store
// generator the benchmarks use too.
#include <filesystem>
#include <string>

#include "sys/expected.h"
#include "sys/sys.h"

namespace demo_seed {

// Fills a store that holds no messages yet with the demo history, keeps the bytes of its
// media messages where downloads find them, and links the account (a history like this
// exists only on a linked device). A store that already has messages is left untouched.
// The history ends just before the wall clock of `s` and is written in the bridge's zone.
// Succeeds with nothing to return (seeded or left alone); otherwise fails with what failed.
sys::Expected<void> seed(const std::filesystem::path& store_dir, const sys::Sys& s = sys::real());

}  // namespace demo_seed
