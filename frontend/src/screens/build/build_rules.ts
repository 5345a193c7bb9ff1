// The Build tab's own rules: the answers form's text and the device bar's
// first choice.
import type { PlanQuestion, Simulator } from '../../lib/types';

// The answers form's text: one line per answered question.
export function answersText(questions: PlanQuestion[], answers: string[]): string {
  const lines: string[] = [];
  questions.forEach((q, i) => {
    const answer = (answers[i] ?? '').trim();
    if (answer !== '') lines.push(`- ${q.question}: ${answer}`);
  });
  return lines.join('\n');
}

// The device bar's first choice: a booted simulator, else the remembered one,
// else the first simulator.
export function chooseDevice(list: Simulator[], remembered: string | null): Simulator | null {
  const simulators = list.filter((s) => !s.isDevice);
  return (
    simulators.find((s) => s.booted) ??
    (remembered !== null ? simulators.find((s) => s.udid === remembered) : undefined) ??
    simulators[0] ??
    null
  );
}
