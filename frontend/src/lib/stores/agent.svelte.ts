// The agent that writes the apps: the installed ones, the one chosen and its
// model, remembered across launches.
import * as commands from '../commands';
import * as storage from '../storage';
import { textsOf } from '../answers';

export class AgentStore {
  engines = $state.raw<string[]>([]);
  engine = $state('');
  model = $state('');

  constructor() {
    const agent = storage.readAgent();
    this.engine = agent.engine;
    this.model = agent.model;
  }

  setEngine(id: string): void {
    storage.writeAgent({ engine: id, model: '' });
    this.engine = id;
    this.model = '';
  }

  setModel(text: string): void {
    storage.writeAgent({ engine: this.engine, model: text });
    this.model = text;
  }

  // Keeps the stored agent when it is still installed; otherwise picks the
  // first installed one with its default model.
  async loadEngines(): Promise<void> {
    let list: string[];
    try {
      list = await commands.list_engines();
    } catch {
      return;
    }
    const installed = textsOf(list);
    if (this.engine === '' || !installed.includes(this.engine)) {
      this.engine = installed[0] ?? '';
      this.model = '';
      storage.writeAgent({ engine: this.engine, model: this.model });
    }
    this.engines = installed;
  }
}

export const agentStore = new AgentStore();
