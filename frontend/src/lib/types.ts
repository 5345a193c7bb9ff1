// Records the page receives from the backend and keeps in its stores. Field
// names are the JSON keys.

export interface Project {
  id: string;
  name: string;
  bundle_id: string;
  created_at: number;
}

// A project folder whose manifest the backend could not read: listed so it
// never vanishes without a word, but it cannot be opened.
export interface UnreadableProject {
  id: string;
  name: string;
  error: string;
}

export interface UserMeta {
  avatar_url?: string;
  picture?: string;
}

export interface User {
  id: string;
  email: string;
  user_metadata?: UserMeta;
}

export type Route = 'home' | 'project' | 'market' | 'forum' | 'settings' | 'admin';
export type Tab = 'build' | 'config' | 'brand' | 'ship' | 'live' | 'code';
export type SyncState = 'off' | 'pending' | 'syncing' | 'synced' | 'error';
export type LogsTab = 'console' | 'build';
export type FeedbackCategory = 'bug' | 'idea' | 'praise';

export interface GithubState {
  projectId: string;
  state: 'pushing' | 'synced' | 'error';
  message: string;
  repoUrl: string;
}

// An image attached to a prompt: the file's name and a data: URL.
export interface ImageInput {
  name: string;
  data: string;
}

export type MessageState = 'plain' | 'ok' | 'failed';

// One message of a project's conversation, stored as an element of chat.json.
export interface ChatMessage {
  id: number;
  role: 'user' | 'agent';
  text: string;
  log: string | null;
  meta: string | null;
  state: MessageState;
}

export interface PlanQuestion {
  question: string;
  options: string[];
}

export interface Usage {
  input_tokens: number;
  output_tokens: number;
  total_cost_usd: number;
  num_turns: number;
}

export interface GenerateResult {
  agent_summary: string;
  run: {
    report: { outcome: string; errors: string[] };
    launched: boolean;
    duration_ms?: number;
    launch_error?: string | null;
    log?: string;
  };
  repair_attempts: number;
  usage: Usage | null;
}

export interface Simulator {
  udid: string;
  name: string;
  runtime: string;
  booted: boolean;
  isDevice: boolean;
}

export interface ProvisionOutcome {
  applied: boolean;
  statements: number;
}

export interface Requirement {
  name: string;
  ok: boolean;
  required: boolean;
  detail: string;
}

export interface Team {
  id: string;
  name: string;
}

export interface Settings {
  team_id: string;
  bundle_prefix: string;
  api_key_id: string;
  api_issuer_id: string;
  device_team_id: string;
}

// ---- Brand, Ship, screenshot studio and Market records ----

export interface BrandKit {
  palette: string[];
  headingFont: string;
  bodyFont: string;
  voice: string;
  tagline: string;
  handle: string;
  profileName: string;
  bio: string;
}

// One of a project's launch posts, not a forum post.
export interface LaunchPost {
  headline: string;
  caption: string;
}

export interface RawShot {
  name: string;
  src: string;
  caption: string;
  width: number;
  height: number;
}

export interface NamedCaption {
  name: string;
  caption: string;
}

export interface FramedImage {
  name: string;
  data: string;
}

export interface CheckItem {
  label: string;
  status: string;
  detail: string;
}

export interface DistConfig {
  version: string;
  build: number;
}

export interface PermissionInfo {
  key: string;
  label: string;
  description: string;
}

export interface AsoContent {
  title: string;
  subtitle: string;
  description: string;
  promotional: string;
  keywords: string;
}

export interface KeywordResult {
  keywords: string[];
  field: string;
}

export interface MarketApp {
  id: number;
  name: string;
  developer: string;
  icon: string;
  rating: number;
  ratingCount: number;
  price: string;
  genre: string;
  screenshots: string[];
  description: string;
  url: string;
  bundleId: string;
  version: string;
  updated: string;
  released: string;
  sizeBytes: number;
  contentRating: string;
  minOs: string;
  seller: string;
  languages: number;
  advisories: string[];
  releaseNotes: string;
}

export interface Mover {
  appId: number;
  name: string;
  developer: string;
  icon: string;
  url: string;
  genre: string;
  rank: number;
  prevRank: number;
  delta: number;
  isNew: boolean;
}

export interface Review {
  rating: number;
  title: string;
  content: string;
  author: string;
}
