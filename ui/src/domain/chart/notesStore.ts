// Free-text notes per pair, stored under `chart_notes`.
import { create } from 'zustand';
import { writeKey } from '../../core/persist/persist';
import { keyLifecycle } from '../../core/persist/storeLifecycle';
import { normalizePair } from '../market/types';

export const NOTE_MAX_CHARS = 2000;

/** Cut to 2000 characters (whole code points); null when blank. */
export function cleanNote(text: unknown): string | null {
  if (typeof text !== 'string') return null;
  const chars = Array.from(text);
  const cut = chars.length > NOTE_MAX_CHARS ? chars.slice(0, NOTE_MAX_CHARS).join('') : text;
  return cut.trim() === '' ? null : cut;
}

export function normalizeNotes(raw: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return out;
  for (const [k, v] of Object.entries(raw as Record<string, unknown>)) {
    const pair = normalizePair(k);
    const note = cleanNote(v);
    if (pair && note !== null) out[pair] = note;
  }
  return out;
}

export interface NotesState {
  notes: Record<string, string>;
  hydrated: boolean;
  hydrate(): Promise<void>;
  setNote(pair: string, text: string): void;
}

export const useNotesStore = create<NotesState>()((set, get) => {
  const life = keyLifecycle<NotesState>(
    { get, set },
    {
      file: 'settings.json',
      key: 'chart_notes',
      parse: (value) => ({ notes: normalizeNotes(value ?? {}) }),
      save: () => {
        void writeKey('settings.json', 'chart_notes', get().notes).then((ok) => {
          if (!ok) console.warn('[notes]', 'no se pudieron guardar las notas');
        });
      },
    },
  );
  return {
    notes: {},
    hydrated: false,
    async hydrate() {
      if ((await life.load()) === 'failed') console.warn('[notes]', 'no se pudieron cargar las notas');
      set({ hydrated: true });
    },
    setNote(pair, text) {
      const p = normalizePair(pair);
      if (!p) return;
      const note = cleanNote(text);
      life.change((s) => {
        const notes = { ...s.notes };
        if (note === null) delete notes[p];
        else notes[p] = note;
        return { notes };
      });
    },
  };
});
