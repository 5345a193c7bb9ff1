// One function per backend command, with the argument keys exactly as the
// backend reads them. Each returns the bridge's pending answer: the command's
// JSON value, or a rejection with one message string.
import { invoke } from './bridge';
import type {
  ChatMessage,
  GenerateResult,
  ImageInput,
  PlanQuestion,
  Project,
  ProvisionOutcome,
  Requirement,
  Settings,
  Simulator,
  Team,
  User,
} from './types';
import type {
  AsoContent,
  BrandKit,
  CheckItem,
  DistConfig,
  FramedImage,
  KeywordResult,
  LaunchPost,
  MarketApp,
  Mover,
  NamedCaption,
  PermissionInfo,
  RawShot,
  Review,
} from './types';

export interface GenerateArgs {
  engine: string;
  model: string | null;
  projectId: string;
  prompt: string;
  images: ImageInput[];
  device: string | null;
}

// Application and account.
export const restart_app = () => invoke<null>('restart_app');
export const list_engines = () => invoke<string[]>('list_engines');
export const system_check = () => invoke<Requirement[]>('system_check');
export const sign_in = (provider: string) => invoke<User>('sign_in', { provider });
export const current_user = () => invoke<User | null>('current_user');
export const sign_out = () => invoke<null>('sign_out');
export const check_admin = () => invoke<boolean>('check_admin');
export const sync = () => invoke<unknown>('sync');
export const admin_metrics = () => invoke<unknown>('admin_metrics');
export const list_admin_feedback = () => invoke<unknown[]>('list_admin_feedback');
export const submit_feedback = (input: unknown) => invoke<null>('submit_feedback', { input });

// Projects.
export const list_projects = () => invoke<Project[]>('list_projects');
export const create_project = (name: string) => invoke<Project>('create_project', { name });
export const rename_project = (id: string, name: string) => invoke<Project>('rename_project', { id, name });
export const delete_project = (id: string) => invoke<null>('delete_project', { id });
export const delete_cloud_project = (projectId: string) => invoke<null>('delete_cloud_project', { projectId });
export const push_code = (projectId: string) => invoke<null>('push_code', { projectId });
export const project_thumbnail = (id: string) => invoke<string | null>('project_thumbnail', { id });

// Build conversation.
export const load_chat = (projectId: string) => invoke<ChatMessage[]>('load_chat', { projectId });
export const save_chat = (projectId: string, messages: ChatMessage[]) =>
  invoke<null>('save_chat', { projectId, messages });
export const build_app = (args: GenerateArgs) => invoke<GenerateResult>('build_app', { ...args });
export const integrate_app = (args: GenerateArgs) => invoke<GenerateResult>('integrate_app', { ...args });
export const rebuild = (projectId: string, device: string | null) =>
  invoke<GenerateResult>('rebuild', { projectId, device });
export const clean_build = (projectId: string) => invoke<null>('clean_build', { projectId });
export const fix_build = (engine: string, model: string | null, projectId: string, device: string | null) =>
  invoke<GenerateResult>('fix_build', { engine, model, projectId, device });
export const plan_app = (engine: string, model: string | null, projectId: string, prompt: string) =>
  invoke<PlanQuestion[]>('plan_app', { engine, model, projectId, prompt });
export const suggest_next = (projectId: string, recent: string) =>
  invoke<string[]>('suggest_next', { projectId, recent });
export const stop_build = (projectId: string) => invoke<null>('stop_build', { projectId });
export const list_simulators = () => invoke<Simulator[]>('list_simulators');
export const boot_simulator = (udid: string) => invoke<null>('boot_simulator', { udid });
export const ship = (projectId: string) => invoke<{ ipa_path: string }>('ship', { projectId });
export const upload = (projectId: string) => invoke<string>('upload', { projectId });

// Logs.
export const read_build_log = (id: string) => invoke<string>('read_build_log', { id });
export const read_console_log = (id: string) => invoke<string>('read_console_log', { id });
export const open_build_log = (id: string) => invoke<null>('open_build_log', { id });
export const open_console_log = (id: string) => invoke<null>('open_console_log', { id });
export const clear_log = (id: string, which: string) => invoke<null>('clear_log', { id, which });

// Config, Live and Code tabs.
export const get_env = (projectId: string) => invoke<unknown[]>('get_env', { projectId });
export const set_env = (projectId: string, key: string, value: string) =>
  invoke<null>('set_env', { projectId, key, value });
export const delete_env = (projectId: string, key: string) => invoke<null>('delete_env', { projectId, key });
export const list_code = (projectId: string) => invoke<unknown[]>('list_code', { projectId });
export const read_code_file = (projectId: string, path: string) =>
  invoke<string>('read_code_file', { projectId, path });
export const write_code_file = (projectId: string, path: string, content: string) =>
  invoke<null>('write_code_file', { projectId, path, content });
export const github_status = () => invoke<string | null>('github_status');
export const github_start_device = () => invoke<unknown>('github_start_device');
export const github_finish_device = (deviceCode: string, interval: number) =>
  invoke<string>('github_finish_device', { deviceCode, interval });
export const github_disconnect = () => invoke<null>('github_disconnect');
export const github_push = (projectId: string, name: string) => invoke<unknown>('github_push', { projectId, name });
export const supabase_projects = () => invoke<unknown[]>('supabase_projects');
export const supabase_keys = (projectRef: string) => invoke<unknown>('supabase_keys', { projectRef });
export const supabase_create = (name: string) => invoke<unknown>('supabase_create', { name });
export const provision_supabase = (projectId: string) => invoke<ProvisionOutcome>('provision_supabase', { projectId });
export const get_app_icon = (projectId: string) => invoke<string | null>('get_app_icon', { projectId });
export const generate_icon = (projectId: string, prompt: string) =>
  invoke<unknown>('generate_icon', { projectId, prompt });
export const set_app_icon = (projectId: string, data: string) => invoke<unknown>('set_app_icon', { projectId, data });

// Settings and Apple setup.
export const list_teams = () => invoke<Team[]>('list_teams');
export const list_signing_teams = () => invoke<Team[]>('list_signing_teams');
export const get_settings = () => invoke<Settings>('get_settings');
export const has_api_key = () => invoke<boolean>('has_api_key');
export const set_settings = (teamId: string, bundlePrefix: string) =>
  invoke<null>('set_settings', { teamId, bundlePrefix });
export const set_api_key = (keyId: string, issuerId: string, p8: string) =>
  invoke<null>('set_api_key', { keyId, issuerId, p8 });
export const set_device_team = (teamId: string) => invoke<null>('set_device_team', { teamId });

// Ship tab.
export const get_distribution = (projectId: string) => invoke<DistConfig>('get_distribution', { projectId });
export const set_distribution = (projectId: string, version: string, build: number) =>
  invoke<null>('set_distribution', { projectId, version, build });
export const detect_permissions = (projectId: string) => invoke<PermissionInfo[]>('detect_permissions', { projectId });
export const set_permissions = (projectId: string, items: { key: string; description: string }[]) =>
  invoke<null>('set_permissions', { projectId, items });
export const distribution_checklist = (projectId: string) =>
  invoke<CheckItem[]>('distribution_checklist', { projectId });
export const get_aso = (projectId: string) => invoke<AsoContent>('get_aso', { projectId });
export const generate_aso = (projectId: string, concept: string) =>
  invoke<AsoContent>('generate_aso', { projectId, concept });
export const set_aso = (projectId: string, aso: AsoContent) => invoke<null>('set_aso', { projectId, aso });
export const keyword_research = (projectId: string, seed: string) =>
  invoke<KeywordResult>('keyword_research', { projectId, seed });

// Brand tab.
export const generate_brand = (projectId: string, concept: string) =>
  invoke<BrandKit>('generate_brand', { projectId, concept });
export const get_brand = (projectId: string) => invoke<BrandKit>('get_brand', { projectId });
export const generate_posts = (projectId: string, count: number) =>
  invoke<LaunchPost[]>('generate_posts', { projectId, count });
export const get_posts = (projectId: string) => invoke<LaunchPost[]>('get_posts', { projectId });
export const generate_post_image = (projectId: string, index: number, headline: string, screenshot: string) =>
  invoke<string>('generate_post_image', { projectId, index, headline, screenshot });
export const get_post_images = (projectId: string) => invoke<Record<string, string>>('get_post_images', { projectId });

// Screenshot studio.
export const capture_screenshot = (projectId: string) => invoke<unknown>('capture_screenshot', { projectId });
export const list_shots = (projectId: string) => invoke<RawShot[]>('list_shots', { projectId });
export const save_caption = (projectId: string, name: string, caption: string) =>
  invoke<null>('save_caption', { projectId, name, caption });
export const caption_shot = (projectId: string, name: string) => invoke<string>('caption_shot', { projectId, name });
export const caption_all = (projectId: string) => invoke<NamedCaption[]>('caption_all', { projectId });
export const delete_screenshot = (projectId: string, name: string) =>
  invoke<null>('delete_screenshot', { projectId, name });
export const save_shots = (projectId: string, images: FramedImage[]) =>
  invoke<string>('save_shots', { projectId, images });

// Market and Live.
export const app_search = (query: string) => invoke<MarketApp[]>('app_search', { query });
export const app_chart = (kind: string, country: string) => invoke<MarketApp[]>('app_chart', { kind, country });
export const app_lookup = (id: number) => invoke<MarketApp | null>('app_lookup', { id });
export const app_lookup_by_bundle = (bundleId: string, country: string) =>
  invoke<unknown>('app_lookup_by_bundle', { bundleId, country });
export const app_reviews = (id: number, country: string) => invoke<Review[]>('app_reviews', { id, country });
export const market_movers = (country: string, kind: string) => invoke<Mover[]>('market_movers', { country, kind });

// Forum.
export const forum_list = () => invoke<unknown>('forum_list');
export const forum_create = (kind: string, title: string, body: string) =>
  invoke<unknown>('forum_create', { kind, title, body });
export const forum_delete = (id: string) => invoke<null>('forum_delete', { id });
export const forum_vote = (postId: string) => invoke<unknown>('forum_vote', { postId });
export const forum_comments = (postId: string) => invoke<unknown[]>('forum_comments', { postId });
export const forum_comment = (postId: string, body: string) => invoke<unknown>('forum_comment', { postId, body });
export const forum_delete_comment = (id: string) => invoke<null>('forum_delete_comment', { id });
