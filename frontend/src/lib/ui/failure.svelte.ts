// A failure said in its own place. Each `say` is a new failure, with a turn
// of its own, so it is heard anew even in the words of the one before.
export class Failure {
  text = $state('');
  turn = $state(0);

  say(text: string): void {
    this.text = text;
    this.turn += 1;
  }

  clear(): void {
    this.text = '';
  }
}
