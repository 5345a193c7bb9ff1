import { describe, expect, it } from 'vitest';
import { acceptable } from '../shared/attachments';
import { MAX_ATTACHMENT_BYTES, buildInput, withAttachment, type Attachment } from './feedback_rules';

it.each([
  { type: 'image/png', size: 10_485_760, want: true },
  { type: 'image/png', size: 10_485_761, want: false },
  { type: 'image/jpeg', size: 0, want: true },
  { type: 'application/pdf', size: 10, want: false },
  { type: '', size: 10, want: false },
])('a $type file of $size bytes: $want', ({ type, size, want }) => {
  expect(acceptable({ type, size }, MAX_ATTACHMENT_BYTES)).toBe(want);
});

it('keeps at most three attachments', () => {
  const shot = (n: number): Attachment => ({ name: `${n}.png`, mime: 'image/png', data: 'data:image/png;base64,AA' });
  let list: Attachment[] = [];
  for (let n = 1; n <= 5; n++) list = withAttachment(list, shot(n));
  expect(list.map((a) => a.name)).toEqual(['1.png', '2.png', '3.png']);
  expect(withAttachment(list.slice(1), shot(9)).map((a) => a.name)).toEqual(['2.png', '3.png', '9.png']);
});

describe('the input sent', () => {
  it.each([
    {
      name: 'trims the message and the address',
      args: ['  it broke\n', 'bug', '  ada@example.com ', []] as const,
      want: { message: 'it broke', category: 'bug', email: 'ada@example.com', source: 'app', attachments: [] },
    },
    {
      name: 'leaves the address out when it is blank',
      args: ['nice', 'praise', '   ', []] as const,
      want: { message: 'nice', category: 'praise', source: 'app', attachments: [] },
    },
    {
      name: 'sends the base64 after the first comma, or nothing without one',
      args: [
        'see',
        'idea',
        '',
        [
          { name: 'a.png', mime: 'image/png', data: 'data:image/png;base64,iVBO,RW' },
          { name: 'b.png', mime: 'image/png', data: 'broken' },
        ],
      ] as const,
      want: {
        message: 'see',
        category: 'idea',
        source: 'app',
        attachments: [
          { name: 'a.png', mime: 'image/png', bytes: 'iVBO,RW' },
          { name: 'b.png', mime: 'image/png', bytes: '' },
        ],
      },
    },
  ])('$name', ({ args, want }) => {
    expect(buildInput(args[0], args[1], args[2], args[3])).toStrictEqual(want);
  });

  it('sends nothing for a message of blanks', () => {
    expect(buildInput(' \n\t ', 'bug', 'a@b.c', [])).toBeNull();
  });
});
