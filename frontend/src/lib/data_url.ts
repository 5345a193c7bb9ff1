// The base64 part of a data: URL: everything after its first comma, or empty
// text when there is none.
export function base64Part(dataUrl: string): string {
  const comma = dataUrl.indexOf(',');
  return comma < 0 ? '' : dataUrl.slice(comma + 1);
}
