// The page's one polite live region: runs and generations say here when they
// start, what phase they are in and how they ended.
class Announcer {
  text = $state('');

  say(text: string): void {
    const said = spoken(text).trim();
    if (said !== '') this.text = said;
  }
}

// A file path is said by its file's name: its folders, spelt out one by one,
// tell a listener nothing. A web address is left whole.
export function spoken(text: string): string {
  return text.replace(/(?<![\w.:/~-])(?:~|\.{1,2})?(?:\/[^\s/]+)+\/([^\s/]+)/g, '$1');
}

export const announcer = new Announcer();
