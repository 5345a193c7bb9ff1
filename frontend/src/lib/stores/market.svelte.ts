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
    try {
      const list = listOf(await commands.app_chart(kind, country), asApp);
      this.charts = { ...this.charts, [key]: list };
    } catch {
      // Nothing cached: the next visit of the key asks again.
    }
  }

  async loadMovers(kind: string, country: string): Promise<void> {
    const key = cacheKey(kind, country);
    if (key in this.movers) return;
    try {
      const list = listOf(await commands.market_movers(country, kind), asMover);
      this.movers = { ...this.movers, [key]: list };
    } catch {
      // As for charts.
    }
  }
}

export const marketStore = new MarketStore();
