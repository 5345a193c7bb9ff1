// Texts of the page's own plumbing (the bridge and the start frame).

export const NOT_CONNECTED =
  "Not connected to Tallox — open the address that tallox-headless printed, or start the app.";
export const UNREADABLE_ANSWER = 'Tallox sent an answer the page could not read.';
export const UNREACHABLE = "Couldn't reach Tallox.";
export const LINK_REFUSED = 'Only web, e-mail and phone links can be opened.';

export function refusedStatus(status: number): string {
  return `Tallox refused the request (HTTP ${status}).`;
}

export const PRODUCT = 'tallox';
export const LOADING_PROJECTS = 'Loading projects…';

export function projectCount(count: number): string {
  return count === 1 ? '1 project' : `${count} projects`;
}
