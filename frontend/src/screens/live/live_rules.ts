// How the Live tab writes ratings.

export function ratingText(rating: number): string {
  return rating === 0 || !Number.isFinite(rating) ? '—' : rating.toFixed(1);
}

export function countText(count: number): string {
  if (!Number.isFinite(count) || count <= 0) return 'no ratings yet';
  if (count >= 1_000_000) return `${(count / 1_000_000).toFixed(1)}M ratings`;
  if (count >= 1000) return `${(count / 1000).toFixed(1)}K ratings`;
  return `${count} ratings`;
}

export function starCount(rating: number): number {
  return Number.isFinite(rating) ? Math.min(5, Math.max(0, Math.round(rating))) : 0;
}
