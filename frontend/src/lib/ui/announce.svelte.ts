// The page's one polite live region: runs and generations say here when they
// start, what phase they are in and how they ended.
class Announcer {
  text = $state('');

  say(text: string): void {
    if (text.trim() !== '') this.text = text.trim();
  }
}

export const announcer = new Announcer();
