// The Home screen's prompt for the next project, kept while other screens
// are shown.
export class HomeStore {
  prompt = $state('');

  setPrompt(text: string): void {
    this.prompt = text;
  }
}

export const homeStore = new HomeStore();
