#pragma once

// What the cloud account says to the user, word for word.
namespace cloud::texts {

inline constexpr const char* port_busy = "Port 8765 is busy — close whatever uses it and try again.";
inline constexpr const char* open_failed = "Couldn't open the browser: ";
inline constexpr const char* timed_out = "Sign-in was cancelled or timed out.";
inline constexpr const char* sign_in_failed = "Sign-in failed: ";
inline constexpr const char* keychain_refused = "Couldn't save the session to the Keychain.";
inline constexpr const char* waiting_page = "Waiting for sign-in…";
inline constexpr const char* signed_in_page = "Signed in to tallox — you can close this tab.";

inline constexpr const char* sign_in_to_sync = "Sign in to sync.";
inline constexpr const char* untitled = "Untitled";

inline constexpr const char* sign_in_to_back_up = "Sign in to back up your code.";
inline constexpr const char* zip_start_failed = "failed to run zip: ";
inline constexpr const char* zip_failed = "zip failed";

} // namespace cloud::texts
