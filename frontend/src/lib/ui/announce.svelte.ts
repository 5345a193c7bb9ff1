// The page's one polite live region: runs and generations say here when they
// start, what phase they are in and how they ended.
class Announcer {
  text = $state('');
  // What `text` holds, for where a state read may answer an older value (an
  // effect's teardown sees the state from before the change that ends it).
  #now = '';

  say(text: string): void {
    const said = spoken(text).trim();
    if (said !== '') this.text = this.#now = said;
  }

  // What a job said while it ran goes when it ends with nothing to say (its
  // failure is said by an alert): the region never keeps a finished job
  // running. Anything said since stays.
  withdraw(text: string): void {
    if (this.#now === spoken(text).trim()) this.text = this.#now = '';
  }
}

// A file path is said by its file's name: its folders, spelt out one by one,
// tell a listener nothing. A web address is left whole.
export function spoken(text: string): string {
  return text.replace(/(?<![\w.:/~-])(?:~|\.{1,2})?(?:\/[^\s/]+)+\/([^\s/]+)/g, '$1');
}

export const announcer = new Announcer();
