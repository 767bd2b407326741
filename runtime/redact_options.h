#pragma once
// The credentials a command gives in its options, variables and headers.

#include <cstddef>
#include <vector>

#include "runtime/redact_words.h"

namespace velk::runtime::redaction {

// The credentials a command carries, at `i`, the start of a token (or of
// a list's item): the value of "-u user:pass" (and --user, -U,
// --proxy-user; the user when the password is empty, an API key as the
// user: "-u sk_live_…:"), of an option or a variable whose name says it is
// a secret ("--password=…", "--token …", "API_KEY=…", "DB_PASS+=…", npm's
// "//registry/:_authToken=…", "-o a=1,password=…"; also when given to an
// option: "--from-literal=password=…"), of a header naming one
// ("X-Api-Key: …", "Cookie: …", "Authorization: Basic …", the scheme word
// kept) and the token after "Bearer". Returns where what it read ends, or
// `i` when nothing there is a credential.
std::size_t command_credential(const Scan& s, std::size_t i, std::vector<Span>& hidden);

}  // namespace velk::runtime::redaction
