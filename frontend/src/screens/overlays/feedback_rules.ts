// What the feedback dialog accepts and what it sends.
import { base64Part } from '../../lib/data_url';
import type { FeedbackCategory } from '../../lib/types';

export const MAX_ATTACHMENTS = 3;
export const MAX_ATTACHMENT_BYTES = 10_485_760;
export const CATEGORIES: readonly FeedbackCategory[] = ['bug', 'idea', 'praise'];

export const PLACEHOLDERS: Record<FeedbackCategory, string> = {
  bug: 'What broke? Steps to reproduce help a lot.',
  idea: 'What would make tallox better?',
  praise: 'What do you love? (we read every one)',
};

export interface Attachment {
  name: string;
  mime: string;
  data: string;
}

export interface FeedbackInput {
  message: string;
  category: FeedbackCategory;
  email?: string;
  source: 'app';
  attachments: { name: string; mime: string; bytes: string }[];
}

// A file read after the limit was reached is dropped.
export function withAttachment(list: readonly Attachment[], added: Attachment): Attachment[] {
  return list.length >= MAX_ATTACHMENTS ? [...list] : [...list, added];
}

// The `input` of submit_feedback, or null when there is nothing to send.
export function buildInput(
  message: string,
  category: FeedbackCategory,
  email: string,
  attachments: readonly Attachment[],
): FeedbackInput | null {
  const text = message.trim();
  if (text === '') return null;
  const address = email.trim();
  return {
    message: text,
    category,
    ...(address === '' ? {} : { email: address }),
    source: 'app',
    attachments: attachments.map((a) => ({ name: a.name, mime: a.mime, bytes: base64Part(a.data) })),
  };
}
