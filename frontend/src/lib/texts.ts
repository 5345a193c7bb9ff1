// Every text the page shows, in one place. Texts that quote the backend's own
// messages are not here: those are shown as they arrive.

// The bridge's own failures.
export const NOT_CONNECTED =
  'Not connected to Tallox — open the address that tallox-headless printed, or start the app.';
export const UNREADABLE_ANSWER = 'Tallox sent an answer the page could not read.';
export const UNREACHABLE = "Couldn't reach Tallox.";
export const LINK_REFUSED = 'Only web, e-mail and phone links can be opened.';

export function refusedStatus(status: number): string {
  return `Tallox refused the request (HTTP ${status}).`;
}

export const PRODUCT = 'tallox';

// A refusal of what the user did, or a read that failed: what was not done,
// then the backend's own reason.
function notDone(what: string, reason: string): string {
  return `Couldn't ${what}: ${reason}`;
}
export const valueNotSaved = (key: string, reason: string) => notDone(`save the value ${key}`, reason);
export const valueNotRemoved = (key: string, reason: string) => notDone(`remove the value ${key}`, reason);
export const valuesNotRead = (reason: string) => notDone('read the environment variables', reason);
export const copyNotSaved = (reason: string) => notDone('save the App Store copy', reason);
export const permissionsNotSaved = (reason: string) => notDone('save the permission descriptions', reason);
export const logNotCleared = (which: 'console' | 'build', reason: string) =>
  notDone(which === 'console' ? 'clear the console log' : 'clear the build log', reason);
export const deviceTeamNotSaved = (reason: string) => notDone('save the device signing team', reason);
export const setupNotSaved = (reason: string) => notDone('save the Apple setup', reason);
export const keyNotSaved = (reason: string) => notDone('save the App Store API key', reason);
// A file of the Code tab, by its name: its folders tell little.
export const fileNotSaved = (path: string, reason: string) => notDone(`save ${path.split('/').pop()}`, reason);
export const settingsNotRead = (reason: string) => notDone('read your Apple setup', reason);
export const keyNotRead = (reason: string) => notDone('tell whether an App Store API key is saved', reason);
export const readinessNotChecked = (reason: string) => notDone('check readiness', reason);
export const requirementsNotChecked = (reason: string) => notDone('check the system requirements', reason);
export const projectNotDeleted = (reason: string) => `The project was not deleted: ${reason}`;
export const cloudCopyNotDeleted = (reason: string) =>
  `The project was deleted on this Mac, but its cloud copy was not: ${reason}`;
export const logNotOpened = (reason: string) => notDone('open the log', reason);
// Names who is still signed in, when the account has an address.
export function signOutFailed(email: string, reason: string): string {
  return notDone(`sign out — you're still signed in${email === '' ? '' : ` as ${email}`}`, reason);
}

// Frame and sidebar.
export const SHOW_SIDEBAR = 'Show sidebar';
export const HIDE_SIDEBAR = 'Hide sidebar';
export const NAV_HOME = 'Home';
export const NAV_MARKET = 'Market';
export const NAV_FORUM = 'Forum';
export const NAV_ADMIN = 'Admin';
export const PROJECTS_HEADING = 'Projects';
export const NO_PROJECTS = 'No apps yet — describe an idea on Home.';
export const SYNC_TEXT = {
  synced: 'Backed up',
  syncing: 'Backing up…',
  pending: 'Not backed up',
  error: 'Backup failed — tap Sync',
} as const;
export const PROFILE_AND_SETTINGS = 'Profile & settings';
export const SIGN_IN_TO_SYNC = 'Sign in to sync your apps';
export const SIGN_IN_WITH_APPLE = 'Sign in with Apple';
// While a sign-in waits for the browser; pressing Sign in again opens it again.
export const SIGN_IN_WAITING = 'Waiting for the browser — finish signing in there.';
export const RUNNING = 'Running';

// Project view.
export const TAB_LABELS = {
  build: 'Build',
  config: 'Config',
  brand: 'Brand',
  ship: 'Ship',
  live: 'Live',
  code: 'Code',
} as const;

// Log texts put in place of a log that cannot be read.
export const NO_BUILD_LOG = 'No build log yet — run a build first.';
// The backend's answer to a read of a console log that is not there yet.
export const NO_CONSOLE_OUTPUT = 'No console output yet — run the app on the simulator and interact with it.';
export const NOTHING_TO_COPY = 'There is no log to copy yet.';

// Home.
export const HOME_HEADING = 'What do you want to build?';
export const HOME_PLACEHOLDER = 'Describe your iOS app idea…  (or drop an image)';
export const ATTACH = '📎';
export const ATTACH_LABEL = 'Attach images';
export const IOS_APP = 'iOS App';
export const BUILD = 'Build';
export const CREATING = 'Creating…';
export const NO_AGENT = 'No agent CLI detected — install Claude Code, Codex, or Grok to build.';
export const EXAMPLES = [
  'A habit tracker with streaks and reminders',
  'A minimalist budgeting app',
  'A daily journal with mood tracking',
] as const;
export const RECENT = 'Recent · ';
export const UNREADABLE_PROJECT = "Can't be opened";
export const REMOVE = 'Remove';
export const EMPTY_NAME_LETTER = '·';

// Agent picker.
export const MODEL = 'Model';
export const AGENT_HEADING = 'Agent';
export const MODEL_HEADING = 'Model';
export const DEFAULT_MODEL = 'Default';
export const CUSTOM_MODEL = 'Custom model (optional)';
export const CARET = '▾';

// Build conversation.
export const STARTING = 'Starting…';
export const PLANNING = 'Planning…';
export const STOPPING = 'Stopping…';
export const READING_ERRORS = 'Reading the build errors…';
export const COMPILING = 'Compiling…';
export const WORKING = 'Working…';
export const SETTING_UP_DATABASE = 'Setting up your database…';
export const BUILD_STOPPED = 'Build stopped.';
export const STOPPED = 'Stopped.';
export const UNREADABLE_RESULT = "I couldn't read the build result.";
export const GO_AHEAD = 'Go ahead — build it.';
export const FIX_REQUEST = 'Fix the build errors.';
export const REBUILD_REQUEST = 'Rebuild';
export const USER_ANSWERED = 'The user answered:';
export const PROVIDER_UNSTABLE =
  'The AI provider looks unstable right now (overloaded or rate-limited). Give it a moment and try again.';
export const COULD_NOT_START = "The build couldn't start — check that the selected agent is installed and signed in.";
export const OUTPUT = 'Output';
export const FIX_WITH_AI = 'Fix with AI';
export const TELL_US = 'Tell us what broke';
export const STOP = 'Stop';
export const QUESTIONS_HEADING = 'A few quick questions before I build:';
export const OWN_ANSWER = 'Or type your own…';
export const ownAnswerTo = (question: string) => `Your own answer to: ${question}`;
export const SEND_ANSWERS = 'Send answers';
export const COMPOSER_PLACEHOLDER = 'Describe a change…  (Shift+Enter to send, or drop an image)';
export const SEND = 'Send';

// Connections started from the Config tab.
export const CONNECT_SUPABASE = 'Connect Supabase';
export const CONNECT_SUPERWALL = 'Connect Superwall';
export const SUPABASE_KEYS_FAILED = "Couldn't save your Supabase keys: ";
export const SUPERWALL_KEY_FAILED = "Couldn't save your Superwall key: ";
export const SUPABASE_SETUP_FAILED = "Supabase is connected, but the database setup didn't complete: ";
export const SUPERWALL_DASHBOARD = 'https://superwall.com/dashboard';
export const WIRING_PROMPT = [
  "Wire this app to use Supabase as its real backend. The supabase-swift package is already linked and a shared client is available at `Backend.client` (it reads SUPABASE_URL + SUPABASE_ANON_KEY from Env, already set; it's nil only if unset, so unwrap it safely). Do NOT add packages or create a new client.",
  "1) Look at this app's data model and design the Postgres schema it needs. Write that schema to a file at supabase/schema.sql (create the folder/file). Make it idempotent and safe to re-run: use CREATE TABLE IF NOT EXISTS, enable Row Level Security on every table, and add owner-scoped policies keyed to auth.uid(). Never include a DROP that would lose data.",
  "2) Update the app's data layer so its existing features read and write through `Backend.client`. Keep the current UI — don't redesign it.",
  'Always write supabase/schema.sql, even for a simple app. Do not run any shell commands — just write the files.',
].join('\n');
export const SUPERWALL_LIVE =
  'Superwall is live in your app — the SDK is linked and it configures on launch from your key. To show a paywall, gate a premium action with PaywallManager.register(' +
  '"campaign_trigger"' +
  ') — just ask me to add a paywall to any feature. Finish in your Superwall dashboard: confirm a campaign on that placement, design the paywall, and add your products (the same IDs as in App Store Connect). New accounts ship a default campaign on this placement, so it should appear right away. Dashboard: ' +
  SUPERWALL_DASHBOARD;

export function databaseReady(statements: number): string {
  const count = statements === 1 ? '1 statement' : `${statements} statements`;
  return `Database ready — applied your schema to Supabase (${count}) and wired the app to it.`;
}

// Ship runs of the Ship tab.
export const APP_STORE_CONNECT_APPS = 'https://appstoreconnect.apple.com/apps';
export function shipped(ipaPath: string): string {
  return `Signed .ipa · ${ipaPath}`;
}
export function bundleCopied(bundleId: string): string {
  return `Bundle id copied · ${bundleId} — create the app in App Store Connect (New App), then TestFlight`;
}

// ---- Brand, Ship, screenshot studio and Market ----

// Brand tab.
export const BRAND = 'Brand';
export const BRAND_LINE = 'A brand kit and social feed generated from your app.';
export const VIBE_PLACEHOLDER =
  'Optional vibe direction (e.g. calm, clinical, playful). Leave blank to use your App Store copy.';
export const GENERATING = 'Generating…';
// Said in the live region when a generation ends well; a failure says its message.
export const GENERATED = 'Generated.';
export const REGENERATE = 'Regenerate';
export const GENERATE_KIT = 'Generate brand kit';
export const KIT_LABELS = {
  tagline: 'Tagline',
  palette: 'Palette',
  heading: 'Heading',
  body: 'Body',
  voice: 'Voice',
} as const;
export const NONE = '—';
export const DEFAULT_PROFILE_NAME = 'Your App';
export const DEFAULT_BIO = "Your app's bio appears here.";
export const POSTS = 'posts';
export const FOLLOWERS_COUNT = '1.2k';
export const FOLLOWERS = 'followers';
export const FOLLOWING_COUNT = '48';
export const FOLLOWING = 'following';
export const WRITING_POSTS = 'Writing posts…';
export function generatingImages(done: number, total: number): string {
  return `Generating images… ${done}/${total}`;
}
export const REGENERATE_POSTS = 'Regenerate posts';
export const GENERATE_POSTS = 'Generate posts';
export const SAVE_ALL = 'Save all';
export const SAVED_TO = 'Saved to ';
export const LAUNCH_PLAN = 'Launch plan';
export function planDay(index: number): string {
  return `Day ${index + 1}`;
}
export const DOWNLOAD = 'Download';

// Ship tab.
export const READINESS = 'Readiness';
export const VERSION_AND_BUILD = 'Version & build';
export const VERSION = 'Version';
export const BUILD_NUMBER = 'Build';
export const BUILD_RULE = 'Build must be a whole number ≥ 1.';
export const PERMISSIONS = 'Permissions';
export const PERMISSIONS_NOTE = 'Why your app uses each gated API — shown to users and required by Apple.';
export const NO_PERMISSIONS = 'No permission-gated APIs detected.';
export const APP_STORE_COPY = 'App Store copy';
export const CONCEPT_PLACEHOLDER = 'App concept (optional) — sharpens the AI output';
export const REWRITE = 'Rewrite';
export const GENERATE_COPY = 'Generate copy';
export const DISCARD_CHANGES = 'Discard changes';
export const KEYWORD_RESEARCH = 'Keyword research';
export const KEYWORD_NOTE = 'Ranked App Store keywords, grounded in real competitors and search results.';
export const SEED_PLACEHOLDER = 'Seed terms (optional) — e.g. habit tracker, streaks';
export const RESEARCHING = 'Researching…';
export const RESEARCH = 'Research keywords';
export const KEYWORDS_FIELD = 'Keywords field';
export const SCREENSHOTS = 'App Store screenshots';
export const SCREENSHOTS_NOTE = 'Capture, frame, and caption for the listing.';
export const OPEN_STUDIO = 'Open studio';
export const PUBLISH = 'Publish';
export const PUBLISH_STEPS = [
  {
    title: 'Register bundle',
    description: 'Builds & signs once so Apple registers your bundle ID. Do this first.',
    button: 'Register bundle',
  },
  {
    title: 'Create the app in App Store Connect',
    description: 'Copies your bundle id and opens App Store Connect — create the app there (New App).',
    button: 'Open App Store Connect',
  },
  {
    title: 'Upload to TestFlight',
    description: 'Builds, signs with your team, and uploads. Then processes in App Store Connect.',
    button: 'Upload to TestFlight',
  },
] as const;

// Screenshot studio.
export const STUDIO_TITLE = 'App Store screenshots';
export const CAPTURE = 'Capture';
export const AI_CAPTIONS = 'AI captions';
export const EXPORT = 'Export';
export const AI_CAPTION = 'AI caption';
export const DELETE = 'Delete';
export const CAPTION_PLACEHOLDER = 'Caption…';
export const NO_SHOTS = 'No screenshots yet — Capture from the running app first.';
export const NOTHING_TO_EXPORT = 'Nothing to export yet — capture a screen first.';
export const CANVAS_UNAVAILABLE = 'Canvas is unavailable.';
export const STYLE_LABELS = { size: 'Size', text: 'Text', caption: 'Caption', bg: 'BG' } as const;
export const CUSTOM_COLOUR = 'Custom colour';
export function backgroundLabel(colour: string): string {
  return `Background ${colour}`;
}

// Shots the backend listed without their picture: all together they are
// more than one answer carries.
export function shotsNotShown(names: string[]): string {
  return `Too large to load together, not shown: ${names.join(', ')}`;
}

// Market.
export const MARKET_LINE = 'Live App Store charts and competitor research.';
export const SEARCH_PLACEHOLDER = 'Search any app on the App Store…';
export const SEARCH = 'Search';
export const CLEAR_SEARCH = 'Clear search';
export const CHARTS = 'Charts';
export const MOVERS = 'Movers';
export const STOREFRONT = 'Storefront';
export const APP_STORE = 'App Store';
export const WHATS_NEW = "What's new";
export const DESCRIPTION = 'Description';
export const SHOW_MORE = 'Show more';
export const SHOW_LESS = 'Show less';
export const RECENT_REVIEWS = 'Recent reviews';
export const MOVERS_EMPTY =
  'Movers show up after a day of tracking — tallox snapshots the charts daily and compares them. Check back tomorrow.';
export const TOP_GAINERS = 'Top gainers';
export const TOP_LOSERS = 'Top losers';
export const NEW_ON_CHART = 'New on the chart';
export const NEW_BADGE = 'NEW';
export const TRY_AGAIN = 'Try again';

// ---- end of Brand, Ship, screenshot studio and Market ----

// Device bar.
export const SELECT_DEVICE = 'Select device';
export const BOOTING = 'Booting simulator…';
export const DEVICE_TAG = 'device';
export const CLEAN = 'Clean';
export const LOGS = 'Logs';

// Logs overlay.
export const LOGS_CONSOLE = 'Console';
export const LOGS_BUILD = 'Build';
export const REFRESH = 'Refresh';
export const CLEAR = 'Clear';
export const COPY = 'Copy';
export const OPEN = 'Open';
export const CLOSE = 'Close';
export const CLOSE_MARK = '×';
export const LOADING = 'Loading…';
export const NO_OUTPUT = 'No output yet.';

// Error toast and update banner.
export const DISMISS = 'Dismiss';
export const UPDATE_READY = 'Update ready';
export const RESTART = 'Restart';
export function updateInstalled(version: string): string {
  return `tallox ${version} is installed — restart to use it.`;
}

// Settings.
export const SETTINGS = 'Settings';
export const ACCOUNT = 'Account';
export const ACCOUNT_INVITE = 'Sign in to keep your apps synced across your Macs.';
export const SIGNED_IN = 'Signed in';
export const SYNC_NOW = 'Sync now';
export const SIGN_OUT = 'Sign out';
export const REQUIREMENTS = 'System requirements';
export const RECHECK = 'Re-check';
export const CHECKING = 'Checking…';
// What a check's mark (✓ or !) says to a screen reader.
export const CHECK_STATES = {
  ok: 'OK:',
  warn: 'Needs attention:',
  fail: 'Failed:',
  optional: 'Not installed (optional):',
} as const;
export const APPLE_SETUP = 'Apple setup';
export const SIGNING_TEAM = 'Signing team';
export const SELECT_TEAM = 'Select your team…';
export const DEVICE_TEAM = 'Device signing team (Enable this for running app on your iPhone)';
export const SAME_TEAM = 'Same as signing team';
export const BUNDLE_PREFIX = 'Bundle prefix';
export const DEFAULT_BUNDLE_PREFIX = 'com.norvadyn';
export const SAVE = 'Save';
export const SAVED = 'Saved';
export const KEY_SAVED = 'App Store API key saved · Key ID: ';
export const REPLACE_KEY = 'Replace key';
export const KEY_LABEL = 'App Store API key (.p8) — for TestFlight upload';
export const NO_P8 = 'no .p8 selected';
export const ISSUER_ID = 'Issuer ID';
export const SAVE_KEY = 'Save key';

// Onboarding.
export const WELCOME = 'Welcome to tallox';
export const WELCOME_LINE = 'Idea → build → ship, native iOS apps.';
export const ONBOARDING_STEPS = [
  { title: 'Describe it', body: 'Tell tallox your iOS app idea in plain English.' },
  { title: 'Watch it build', body: 'An agent writes the code and builds it to the simulator.' },
  { title: 'Ship it', body: 'Sign, screenshot, and upload to TestFlight — all from here.' },
] as const;
export const GET_STARTED = 'Get started';

// ── Cloud screens: Forum, feedback, administration, Config, Live, Code ──

// Forum.
export const FORUM_TITLE = 'Forum';
export const FORUM_LINE = 'Request features, ask questions, report bugs — and upvote what matters.';
export const FORUM_EMPTY = 'Nothing here yet — be the first to post.';
export const NEW_POST = 'New post';
export const POST_TITLE_PLACEHOLDER = 'A short, clear title';
export const POST_BODY_PLACEHOLDER = 'Add details (optional)';
export const CANCEL = 'Cancel';
export const POST = 'Post';
export const POSTING = 'Posting…';
export const COMMENTS = 'Comments';
export const NO_COMMENTS = 'No comments yet.';
export const REPLY_PLACEHOLDER = 'Write a reply… (⌘↵)';
export const REPLY = 'Reply';
export const DELETE_POST_CONFIRM = 'Delete this post?';
export const DELETE_COMMENT_CONFIRM = 'Delete this comment?';
export const SEPARATOR = ' · ';
export const MISSING = '—';

// Feedback.
export const FEEDBACK = 'Feedback';
export const SEND_FEEDBACK = 'Send feedback';
export const FEEDBACK_THANKS = 'Thank you — we read every one. 🙏';
export const EMAIL_OPTIONAL = 'Email (optional)';
export const ATTACH_SCREENSHOTS = 'Attach screenshots';
export const SENDING = 'Sending…';

// Administration.
export const ADMIN_TITLE = 'Admin';
export const FEEDBACK_BY_CATEGORY = 'Feedback by category';
export const RECENT_FEEDBACK = 'Recent feedback';
export const NO_FEEDBACK = 'No feedback yet.';

// Live tab.
export const LIVE_TITLE = 'Live';
export const LIVE_LINE = "Your app's App Store ratings and recent reviews.";
export const NO_REVIEWS = 'No reviews yet.';
export const NOT_LIVE = 'Not on the App Store yet';
export const NOT_LIVE_LINE =
  'Once your app is live, its ratings and reviews show up here. Ship it from the Ship tab, then check back.';

// Code tab.
export const NO_CODE = 'No code yet — run a build first.';
export const SELECT_FILE = 'Select a file.';
export const MODIFIED_MARK = '●';
export const UNSAVED = 'Not saved';
export const SAVING = 'Saving…';

// Config tab.
export const NAME = 'Name';
export const RENAME = 'Rename';
export const APP_ICON = 'App icon';
export const NO_ICON = 'No icon';
export const ICON_PLACEHOLDER = 'Describe the icon you want…';
export const UPLOAD = 'Upload';
export const INTEGRATIONS = 'Integrations';
export const CONNECTED = 'Connected';
export const CONNECT = 'Connect';
export const SUPABASE = 'Supabase';
export const SUPABASE_LINE = 'Database & authentication';
export const FIND_MY_PROJECTS = 'Find my projects';
export const CREATE_NEW = 'Create new';
export const SELECT_PROJECT = 'Select a project…';
export const PROJECT_URL = 'Project URL';
export const ANON_KEY = 'anon / publishable key';
export const FINDING_PROJECTS = 'Finding your projects…';
export const CREATING_SUPABASE = 'Creating your Supabase project… this can take a minute.';
export const DB_PASSWORD_FAILED = "Couldn't save the database password: ";
export const FETCHING_KEYS = 'Fetching project keys…';
export const SUPERWALL = 'Superwall';
export const SUPERWALL_LINE = 'Paywalls & subscriptions';
export const SUPERWALL_KEY = 'Superwall API key';
export const GITHUB = 'GitHub';
export const GITHUB_LINE = 'Auto-saves every change to a private repo';
export const SAVE_NOW = 'Save now';
export const DISCONNECT = 'Disconnect';
export const CONNECT_GITHUB = 'Connect GitHub';
export const WAITING_FOR_GITHUB = 'Waiting for GitHub…';
export const GITHUB_STARTING = 'Starting…';
export const ENTER_CODE = 'Enter the code on GitHub, then come back here.';
export const ENV_TITLE = 'Environment variables';
export const KEY_PLACEHOLDER = 'KEY';
export const VALUE_PLACEHOLDER = 'value';
export const ADD = 'Add';
export const REMOVE_MARK = '✕';
export const DELETE_PROJECT = 'Delete project';
export const DELETE_PROJECT_LINE = 'Removes it locally and from the cloud.';
export const DELETE_CONFIRM = 'Delete this project?';
export const DELETING = 'Deleting…';
export const CANNOT_UNDO = "This can't be undone.";
