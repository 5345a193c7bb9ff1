#pragma once

// Generic passwords in the user's login keychain, through the `security`
// tool: add-generic-password -U -s SERVICE -a ACCOUNT -w VALUE,
// find-generic-password -s SERVICE -a ACCOUNT -w, delete-generic-password
// -s SERVICE -a ACCOUNT. The value is a command-line argument of that tool,
// as its interface requires; nothing here logs or shows a command line.

#include "platform/result.h"

#include <optional>
#include <string>

namespace keychain {

// How much white space to take off a value read back: the tool ends it with
// a line feed; most callers trim both ends, some keep leading white space.
enum class Trim { Both, End };

// The stored value (invalid UTF-8 replaced). None when the tool could not be
// started or exited non-zero (for example: no such item).
std::optional<std::string> get(const std::string& service, const std::string& account, Trim trim = Trim::Both);

// Stored: the tool exited 0. Refused: it exited otherwise.
enum class SetOutcome { Stored, Refused };

// Stores (or replaces) the value. The error is the system's reason why the
// tool could not be started ("No such file or directory"); each caller words
// its own message around it.
Result<SetOutcome> set(const std::string& service, const std::string& account, const std::string& value);

// Removes the item; a missing item or a tool that fails is ignored.
void remove(const std::string& service, const std::string& account);

} // namespace keychain
