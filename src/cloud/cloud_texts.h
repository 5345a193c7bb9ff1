#pragma once

#include <string_view>

// What the cloud account says to the user, word for word.
namespace cloud::texts {

// The forum.
inline constexpr std::string_view sign_in_to_post = "Sign in to post.";
inline constexpr std::string_view pick_category = "Pick a valid category.";
inline constexpr std::string_view add_title = "Add a title first.";
inline constexpr std::string_view sign_in_to_reply = "Sign in to reply.";
inline constexpr std::string_view write_reply = "Write a reply first.";
inline constexpr std::string_view sign_in_to_vote = "Sign in to vote.";
inline constexpr std::string_view sign_in_to_continue = "Sign in to continue.";
inline constexpr std::string_view server_returned_nothing = "The server returned nothing.";
inline constexpr std::string_view vote_failed = "Vote failed.";
inline constexpr std::string_view forum_unreachable = "Couldn't reach the forum: ";
inline constexpr std::string_view sign_in_again = "Sign in again to continue.";
inline constexpr std::string_view forum_error = "Forum error (";
inline constexpr std::string_view anon_author = "anon";

// Feedback.
inline constexpr std::string_view write_something = "Write something first.";
inline constexpr std::string_view attachment = "Attachment ";
inline constexpr std::string_view not_decoded = " couldn't be decoded.";
inline constexpr std::string_view is_empty = " is empty.";
inline constexpr std::string_view over_limit = " is over the 10 MB limit.";
inline constexpr std::string_view upload_unreachable = "Couldn't upload attachment: ";
inline constexpr std::string_view upload_failed = "Upload failed (";
inline constexpr std::string_view insert_unreachable = "Couldn't reach the server: ";
inline constexpr std::string_view insert_failed = "Couldn't send feedback (";

// The administrator view.
inline constexpr std::string_view sign_in_required = "Sign in required.";
inline constexpr std::string_view rows_unreachable = "feedback fetch unreachable: ";
inline constexpr std::string_view rows_failed = "feedback fetch failed (";
inline constexpr std::string_view rows_bad_json = "feedback bad json: ";

inline constexpr std::string_view port_busy = "Port 8765 is busy — close whatever uses it and try again.";
inline constexpr std::string_view open_failed = "Couldn't open the browser: ";
inline constexpr std::string_view timed_out = "Sign-in was cancelled or timed out.";
inline constexpr std::string_view sign_in_failed = "Sign-in failed: ";
inline constexpr std::string_view keychain_refused = "Couldn't save the session to the Keychain.";
inline constexpr std::string_view waiting_page = "Waiting for sign-in…";
inline constexpr std::string_view signed_in_page = "Signed in to tallox — you can close this tab.";

inline constexpr std::string_view sign_in_to_sync = "Sign in to sync.";
inline constexpr std::string_view untitled = "Untitled";
// What a sync pulled but could not store here; the cloud's copy of it was not
// replaced. The parts are joined by "; ".
inline constexpr std::string_view not_stored = "Couldn't store on this Mac: ";
inline constexpr std::string_view not_stored_end = ". The cloud's copy was kept; sync again to try once more.";
inline constexpr std::string_view not_stored_settings = "the settings";
inline constexpr std::string_view not_stored_chat = "the chat of ";
inline constexpr std::string_view not_stored_env = "the environment values of ";
// A project in the cloud that this sync could not recreate here, one
// sentence each: "Couldn't restore “NAME”: REASON." Its cloud copy stays, so
// the next sync tries again.
inline constexpr std::string_view not_restored = "Couldn't restore ";
inline constexpr std::string_view already_here = "a folder of that name is already here";
inline constexpr std::string_view restore_not_staged = "no room to assemble it: ";
inline constexpr std::string_view restore_not_downloaded = "its code backup could not be downloaded (";
inline constexpr std::string_view restore_not_unpacked = "its code backup could not be unpacked (";
inline constexpr std::string_view restore_not_placed = "its code could not be put in place (";
inline constexpr std::string_view restore_chat_not_read = "its chat could not be read from the cloud (";
inline constexpr std::string_view restore_values_not_read = "its environment values could not be read from the cloud (";
// After a read of a project the cloud gave no answer to.
inline constexpr std::string_view restore_rest_left =
    "The cloud stopped answering, so the other projects it holds that this Mac lacks were left for the next sync.";
// A table the sync could not read: "Couldn't sync: the cloud's WHAT could
// not be read (REASON)."
inline constexpr std::string_view sync_not_read = "Couldn't sync: the cloud's ";
inline constexpr std::string_view sync_not_read_middle = " could not be read (";
inline constexpr std::string_view what_projects = "projects";
inline constexpr std::string_view what_settings = "settings";
// Why a table's pages could not be read to the end.
inline constexpr std::string_view page_repeated = "a page brought back rows already read";
inline constexpr std::string_view page_without_keys = "a page's rows carry no key to read on from";
// Why a table could not be read to the end within a sync's bounds.
inline constexpr std::string_view bound_rows = "it goes on past the most rows a sync reads";
inline constexpr std::string_view bound_time = "the sync ran past its time limit";
// Past its time limit after the projects were read, a request in flight
// included: followed by whatever else the sync left out.
inline constexpr std::string_view sync_out_of_time =
    "Couldn't sync: it ran past its time limit. What it restored stays; sync again to go on.";
// Another sync of this data folder, from this process or another, still
// ran when this one had waited as long as a sync may take.
inline constexpr std::string_view sync_busy =
    "Couldn't sync: another sync is still running on this Mac. Try again once it ends.";
// The keychain ran past its limit: followed by its words and ").", then by
// whatever else the sync left out.
inline constexpr std::string_view sync_keychain_hung = "Couldn't sync: the keychain did not answer in time (";
// A restore undone because the project was deleted while it was assembled;
// never shown.
inline constexpr std::string_view deleted_meanwhile = "it was deleted meanwhile";
// What this sync did not send because it could not be read here, one
// sentence each: "Didn't send WHAT: REASON" (the reason is a sentence of its
// own). The cloud's copy of it was kept.
inline constexpr std::string_view not_sent = "Didn't send ";
inline constexpr std::string_view not_sent_settings = "the settings";
// A restore undone whose values could not all leave the keychain again:
// "The keychain still holds values of “NAME” that no project lists: KEY, …"
// and the first removal's failure.
inline constexpr std::string_view keychain_orphans = "The keychain still holds values of ";
inline constexpr std::string_view keychain_orphans_middle = " that no project lists: ";

// A cloud deletion that stopped short: "Couldn't delete the project from the
// cloud: its PARTS stay(s) there (REASON)."
inline constexpr std::string_view cloud_not_deleted = "Couldn't delete the project from the cloud: its ";
inline constexpr std::string_view cloud_part_chat = "chat";
inline constexpr std::string_view cloud_part_envs = "environment values";
inline constexpr std::string_view cloud_part_project = "project record";
inline constexpr std::string_view cloud_part_backup = "code backup";
inline constexpr std::string_view cloud_stays = " stays there (";
inline constexpr std::string_view cloud_stay = " stay there (";
// A running sync was still sending the project's rows when the deletion had
// waited about one web request's limit for them; nothing was deleted.
inline constexpr std::string_view cloud_sync_running =
    "Couldn't delete the project from the cloud while a sync is running. Try again once it ends.";

inline constexpr std::string_view sign_in_to_back_up = "Sign in to back up your code.";
inline constexpr std::string_view zip_start_failed = "failed to run zip: ";
inline constexpr std::string_view zip_failed = "zip failed";
inline constexpr std::string_view no_such_project = "There is no such project on this Mac to back up.";
inline constexpr std::string_view no_workspace = "This project has no workspace folder to back up.";
inline constexpr std::string_view backup_too_large =
    "This project's code is larger than 4 GiB, the largest backup the cloud keeps.";

// The session's keychain item: followed by the keychain's own words.
inline constexpr std::string_view session_not_read = "Couldn't read your session from the Keychain: ";
// Why a sign-out did not happen; the page says that it did not.
inline constexpr std::string_view session_kept = "The Keychain didn't remove your session: ";

} // namespace cloud::texts
