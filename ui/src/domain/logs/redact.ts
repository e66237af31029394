// Hides secrets in log texts before they are stored or shown.
//
// Any run of 32 or more ASCII letters and digits (API keys and secrets,
// listen keys, signatures) becomes "[REDACTED]". Shorter values are also
// hidden when they follow a listenKey or apikey label and "=" or ":"
// ("listenKey=…", "apiKey: …", "X-QUON-APIKEY: …"), since those hold secrets.

const LONG_WORD = /^[A-Za-z0-9]{32,}$/;
const LABELLED = /((?:listen[-_]?key|api[-_]?key)["']?\s*[=:]\s*["']?)([A-Za-z0-9._\-+/]{8,})/gi;

export function redactLogText(message: string): string {
  const text = String(message ?? '');
  const words = text
    .split(/(\s+)/)
    .map((run) => (LONG_WORD.test(run) ? '[REDACTED]' : run))
    .join('');
  return words.replace(LABELLED, (_m, label: string, value: string) =>
    value === '[REDACTED]' ? label + value : `${label}[REDACTED]`,
  );
}
