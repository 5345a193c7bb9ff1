#pragma once

// What the cloud account says to the user, word for word.
namespace cloud::texts {

// The forum.
inline constexpr const char* sign_in_to_post = "Sign in to post.";
inline constexpr const char* pick_category = "Pick a valid category.";
inline constexpr const char* add_title = "Add a title first.";
inline constexpr const char* sign_in_to_reply = "Sign in to reply.";
inline constexpr const char* write_reply = "Write a reply first.";
inline constexpr const char* sign_in_to_vote = "Sign in to vote.";
inline constexpr const char* sign_in_to_continue = "Sign in to continue.";
inline constexpr const char* server_returned_nothing = "The server returned nothing.";
inline constexpr const char* vote_failed = "Vote failed.";
inline constexpr const char* forum_unreachable = "Couldn't reach the forum: ";
inline constexpr const char* sign_in_again = "Sign in again to continue.";
inline constexpr const char* forum_error = "Forum error (";
inline constexpr const char* anon_author = "anon";

// Feedback.
inline constexpr const char* write_something = "Write something first.";
inline constexpr const char* attachment = "Attachment ";
inline constexpr const char* not_decoded = " couldn't be decoded.";
inline constexpr const char* is_empty = " is empty.";
inline constexpr const char* over_limit = " is over the 10 MB limit.";
inline constexpr const char* upload_unreachable = "Couldn't upload attachment: ";
inline constexpr const char* upload_failed = "Upload failed (";
inline constexpr const char* insert_unreachable = "Couldn't reach the server: ";
inline constexpr const char* insert_failed = "Couldn't send feedback (";

// The administrator view.
inline constexpr const char* sign_in_required = "Sign in required.";
inline constexpr const char* rows_unreachable = "feedback fetch unreachable: ";
inline constexpr const char* rows_failed = "feedback fetch failed (";
inline constexpr const char* rows_bad_json = "feedback bad json: ";

// Any answer that is not the JSON expected.
inline constexpr const char* failed_to_read_json = "Failed to read JSON: ";

inline constexpr const char* port_busy = "Port 8765 is busy — close whatever uses it and try again.";
inline constexpr const char* open_failed = "Couldn't open the browser: ";
inline constexpr const char* timed_out = "Sign-in was cancelled or timed out.";
inline constexpr const char* sign_in_failed = "Sign-in failed: ";
inline constexpr const char* keychain_refused = "Couldn't save the session to the Keychain.";
inline constexpr const char* waiting_page = "Waiting for sign-in…";
inline constexpr const char* signed_in_page = "Signed in to tallox — you can close this tab.";

inline constexpr const char* sign_in_to_sync = "Sign in to sync.";
inline constexpr const char* untitled = "Untitled";
// What a sync pulled but could not store here; the cloud's copy of it was not
// replaced. The parts are joined by "; ".
inline constexpr const char* not_stored = "Couldn't store on this Mac: ";
inline constexpr const char* not_stored_end = ". The cloud's copy was kept; sync again to try once more.";
inline constexpr const char* not_stored_settings = "the settings";
inline constexpr const char* not_stored_chat = "the chat of ";
inline constexpr const char* not_stored_env = "the environment values of ";

inline constexpr const char* sign_in_to_back_up = "Sign in to back up your code.";
inline constexpr const char* zip_start_failed = "failed to run zip: ";
inline constexpr const char* zip_failed = "zip failed";

} // namespace cloud::texts
