// Charts and movers by chart kind and storefront, kept for the life of the
// page, and the message of each key's last failed load until it is asked again.
import * as commands from '../commands';
import { messageOf } from '../bridge';
import { listOf } from '../answers';
import { asApp, asMover, cacheKey } from '../marketing_records';
import type { MarketApp, Mover } from '../types';

export class MarketStore {
  charts = $state.raw<Record<string, MarketApp[]>>({});
  movers = $state.raw<Record<string, Mover[]>>({});
  chartFailures = $state.raw<Record<string, string>>({});
  moverFailures = $state.raw<Record<string, string>>({});

  async loadChart(kind: string, country: string): Promise<void> {
    const key = cacheKey(kind, country);
    if (key in this.charts) return;
    this.chartFailures = without(this.chartFailures, key);
    const answer = await fetched(() => commands.app_chart(kind, country), asApp);
    if (answer.list) this.charts = { ...this.charts, [key]: answer.list };
    else this.chartFailures = { ...this.chartFailures, [key]: answer.failure };
  }

  async loadMovers(kind: string, country: string): Promise<void> {
    const key = cacheKey(kind, country);
    if (key in this.movers) return;
    this.moverFailures = without(this.moverFailures, key);
    const answer = await fetched(() => commands.market_movers(country, kind), asMover);
    if (answer.list) this.movers = { ...this.movers, [key]: answer.list };
    else this.moverFailures = { ...this.moverFailures, [key]: answer.failure };
  }
}

function without(failures: Record<string, string>, key: string): Record<string, string> {
  if (!(key in failures)) return failures;
  const rest = { ...failures };
  delete rest[key];
  return rest;
}

// A failure caches nothing, so the next visit of the key asks again.
async function fetched<T>(
  call: () => Promise<unknown>,
  read: (v: unknown) => T,
): Promise<{ list: T[]; failure?: never } | { list: null; failure: string }> {
  try {
    return { list: listOf(await call(), read) };
  } catch (e) {
    return { list: null, failure: messageOf(e) };
  }
}

export const marketStore = new MarketStore();
