// Test helper: a fake bridge whose store plug-in keeps files in memory.
import { installFakeBridge, type FakeBridge } from './fakeBridge';
import { resetPersistForTests } from '../persist/persist';

export interface StoreFake {
  bridge: FakeBridge;
  files: Record<string, Record<string, unknown>>;
  /** Keys whose reads fail. */
  failing: Set<string>;
  commandCalls(name: string): Array<Record<string, unknown>>;
}

export function installStoreFake(
  initial: Record<string, Record<string, unknown>> = {},
  handlers: Record<string, (args?: object) => unknown> = {},
): StoreFake {
  resetPersistForTests();
  const files: StoreFake['files'] = { 'settings.json': {}, 'history.json': {}, ...structuredClone(initial) };
  const failing = new Set<string>();
  const file = (a: object | undefined) => (files[(a as { path: string }).path] ??= {});
  const bridge = installFakeBridge({
    'plugin:store|load': () => null,
    'plugin:store|get': (a) => {
      const { key } = a as { key: string };
      if (failing.has(key)) throw 'disco no disponible';
      return file(a)[key] ?? null;
    },
    'plugin:store|set': (a) => {
      const { key, value } = a as { key: string; value: unknown };
      file(a)[key] = structuredClone(value);
      return null;
    },
    'plugin:store|save': () => null,
    ...handlers,
  });
  return {
    bridge,
    files,
    failing,
    commandCalls: (name) => bridge.calls.filter((c) => c.command === name).map((c) => (c.args ?? {}) as Record<string, unknown>),
  };
}

/** Lets pending promise chains settle. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
