// Pure helpers shared by the views: no browser objects, so node can test them.

/** The sentence to show for any failure. */
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return 'Something went wrong.';
}

/** A byte count in decimal units: "1.50 GB" from 10^9 bytes up, else "941 MB". */
export function formatBytes(bytes) {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(2)} GB`;
  return `${Math.round(bytes / 1e6)} MB`;
}
