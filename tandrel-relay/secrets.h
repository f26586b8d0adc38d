#pragma once
// Random secrets and their comparison: the API token, pairing codes, message IDs.
#include <cstddef>
#include <string>

namespace secrets {

// `bytes` bytes from the system's CSPRNG as lower-case hex (2 * bytes characters).
// Aborts the process if the generator fails: a predictable token is worse than none.
std::string random_hex(size_t bytes);

// Whether `a` equals `b`, in time that depends only on their lengths, so that a caller
// cannot find a secret one character at a time by timing refusals.
bool equal_constant_time(const std::string& a, const std::string& b);

}  // namespace secrets
