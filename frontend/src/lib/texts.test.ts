import { describe, expect, it } from 'vitest';
import * as texts from './texts';

// The composed texts the agent and the user read, byte for byte.
describe('composed texts', () => {
  it('the Supabase wiring prompt is four lines', () => {
    expect(texts.WIRING_PROMPT.split('\n')).toEqual([
      "Wire this app to use Supabase as its real backend. The supabase-swift package is already linked and a shared client is available at `Backend.client` (it reads SUPABASE_URL + SUPABASE_ANON_KEY from Env, already set; it's nil only if unset, so unwrap it safely). Do NOT add packages or create a new client.",
      "1) Look at this app's data model and design the Postgres schema it needs. Write that schema to a file at supabase/schema.sql (create the folder/file). Make it idempotent and safe to re-run: use CREATE TABLE IF NOT EXISTS, enable Row Level Security on every table, and add owner-scoped policies keyed to auth.uid(). Never include a DROP that would lose data.",
      "2) Update the app's data layer so its existing features read and write through `Backend.client`. Keep the current UI — don't redesign it.",
      'Always write supabase/schema.sql, even for a simple app. Do not run any shell commands — just write the files.',
    ]);
  });

  it('the Superwall message', () => {
    expect(texts.SUPERWALL_LIVE).toBe(
      'Superwall is live in your app — the SDK is linked and it configures on launch from your key. To show a paywall, gate a premium action with PaywallManager.register("campaign_trigger") — just ask me to add a paywall to any feature. Finish in your Superwall dashboard: confirm a campaign on that placement, design the paywall, and add your products (the same IDs as in App Store Connect). New accounts ship a default campaign on this placement, so it should appear right away. Dashboard: https://superwall.com/dashboard',
    );
  });

  it.each([
    [0, 'Database ready — applied your schema to Supabase (0 statements) and wired the app to it.'],
    [1, 'Database ready — applied your schema to Supabase (1 statement) and wired the app to it.'],
    [7, 'Database ready — applied your schema to Supabase (7 statements) and wired the app to it.'],
  ])('database ready with %i statements', (n, want) => {
    expect(texts.databaseReady(n)).toBe(want);
  });

  it('placeholders keep their two spaces before the parenthesis', () => {
    expect(texts.HOME_PLACEHOLDER).toBe('Describe your iOS app idea…  (or drop an image)');
    expect(texts.COMPOSER_PLACEHOLDER).toBe('Describe a change…  (Shift+Enter to send, or drop an image)');
  });
});

describe('composed texts of the Brand tab and the studio', () => {
  it.each([
    [texts.generatingImages(2, 6), 'Generating images… 2/6'],
    [texts.planDay(0), 'Day 1'],
    [texts.backgroundLabel('#0b1220'), 'Background #0b1220'],
  ])('%s', (got, want) => expect(got).toBe(want));
});
