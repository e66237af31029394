import { useEffect, useState } from 'react';
import { errorText, invoke, listen } from './lib/ipc';

export const WATCHED_EVENTS = ['log:entry', 'ws:status', 'test:event'] as const;

interface LastEvent {
  name: string;
  payload: unknown;
}

function json(value: unknown): string {
  return JSON.stringify(value) ?? 'null';
}

// The greet answer is a JSON string; show it bare rather than quoted.
function show(value: unknown): string {
  return typeof value === 'string' ? value : json(value);
}

export default function App() {
  const [greet, setGreet] = useState<string | null>(null);
  const [last, setLast] = useState<LastEvent | null>(null);
  const [count, setCount] = useState(0);

  useEffect(() => {
    // Subscribe first so that nothing the greet call triggers is missed.
    const offs = WATCHED_EVENTS.map((name) =>
      listen(name, (payload) => {
        setLast({ name, payload });
        setCount((n) => n + 1);
      }),
    );
    return () => offs.forEach((off) => off());
  }, []);

  useEffect(() => {
    let live = true;
    invoke<unknown>('greet')
      .then(
        (answer) => live && setGreet(show(answer)),
        (reason) => live && setGreet(`error: ${errorText(reason)}`),
      )
      .finally(() => {
        // Automated checks wait for this before reading the page.
        if (live) document.body.dataset.ready = '1';
      });
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="min-h-screen bg-zinc-950 p-6 font-mono text-sm text-zinc-200">
      <h1 className="mb-6 text-lg font-semibold tracking-wide text-teal-400">Halvorix</h1>
      <dl className="grid max-w-3xl grid-cols-[10rem_1fr] gap-x-4 gap-y-3">
        <dt className="text-zinc-500">Backend</dt>
        <dd id="greet" className={greet?.startsWith('error: ') ? 'text-rose-400' : ''}>
          {greet ?? '…'}
        </dd>
        <dt className="text-zinc-500">Último evento</dt>
        <dd id="last-event" className="break-all">
          {last ? `${last.name} ${json(last.payload)}` : '—'}
        </dd>
        <dt className="text-zinc-500">Eventos recibidos</dt>
        <dd id="event-count" className="tabular-nums">
          {count}
        </dd>
      </dl>
    </main>
  );
}
