// Charts and movers by chart kind and storefront, kept for the life of the page.
import * as commands from '../commands';
import { asApp, asMover, cacheKey, listOf } from '../marketing_records';
import type { MarketApp, Mover } from '../types';

export class MarketStore {
  charts = $state.raw<Record<string, MarketApp[]>>({});
  movers = $state.raw<Record<string, Mover[]>>({});

  async loadChart(kind: string, country: string): Promise<void> {
    const key = cacheKey(kind, country);
    if (key in this.charts) return;
    const list = await fetched(() => commands.app_chart(kind, country), asApp);
    if (list) this.charts = { ...this.charts, [key]: list };
  }

  async loadMovers(kind: string, country: string): Promise<void> {
    const key = cacheKey(kind, country);
    if (key in this.movers) return;
    const list = await fetched(() => commands.market_movers(country, kind), asMover);
    if (list) this.movers = { ...this.movers, [key]: list };
  }
}

// A failure caches nothing, so the next visit of the key asks again.
async function fetched<T>(call: () => Promise<unknown>, read: (v: unknown) => T): Promise<T[] | null> {
  try {
    return listOf(await call(), read);
  } catch {
    return null;
  }
}

export const marketStore = new MarketStore();
