// The hotkey table and the rules for writing, checking and showing key
// combinations. A combination is written with its modifiers first, in the
// order Ctrl, Alt, Shift, Meta, then one main key, joined by "+".

export type HotkeyGroup = 'favorites' | 'orders' | 'app' | 'chart';

export const FAVORITE_SLOTS = 9;
export const HOTKEYS_VERSION = 4;

export interface HotkeyDef {
  id: string;
  group: HotkeyGroup;
  defaultCombo: string;
}

export const HOTKEYS: readonly HotkeyDef[] = [
  ...Array.from({ length: FAVORITE_SLOTS }, (_, i) => ({
    id: `favorite${i + 1}`,
    group: 'favorites' as const,
    defaultCombo: `Alt+${i + 1}`,
  })),
  { id: 'buyMarket', group: 'orders', defaultCombo: 'Alt+B' },
  { id: 'sellMarket', group: 'orders', defaultCombo: 'Alt+S' },
  { id: 'buyLimit', group: 'orders', defaultCombo: 'Alt+L' },
  { id: 'sellLimit', group: 'orders', defaultCombo: 'Alt+Shift+S' },
  { id: 'searchPair', group: 'app', defaultCombo: 'Alt+F' },
  { id: 'submitOrder', group: 'app', defaultCombo: 'Alt+Enter' },
  { id: 'closeModal', group: 'app', defaultCombo: 'Escape' },
  { id: 'logPanel', group: 'app', defaultCombo: 'Ctrl+Shift+L' },
  { id: 'chartMeasure', group: 'chart', defaultCombo: 'M' },
  { id: 'chartLine', group: 'chart', defaultCombo: 'L' },
];

export type Hotkeys = Record<string, string>;

export const DEFAULT_HOTKEYS: Readonly<Hotkeys> = Object.freeze(
  Object.fromEntries(HOTKEYS.map((h) => [h.id, h.defaultCombo])),
);

const MODIFIER_ORDER = ['Ctrl', 'Alt', 'Shift', 'Meta'] as const;
type Modifier = (typeof MODIFIER_ORDER)[number];

const MODIFIER_NAMES: Record<string, Modifier> = {
  ctrl: 'Ctrl',
  control: 'Ctrl',
  alt: 'Alt',
  altgraph: 'Alt',
  shift: 'Shift',
  meta: 'Meta',
  os: 'Meta',
};

const MAIN_KEY_NAMES: Record<string, string> = {
  escape: 'Escape',
  esc: 'Escape',
  enter: 'Enter',
  return: 'Enter',
  space: 'Space',
  tab: 'Tab',
  backspace: 'Backspace',
  delete: 'Delete',
  insert: 'Insert',
  home: 'Home',
  end: 'End',
  pageup: 'PageUp',
  pagedown: 'PageDown',
  arrowup: 'ArrowUp',
  arrowdown: 'ArrowDown',
  arrowleft: 'ArrowLeft',
  arrowright: 'ArrowRight',
};

function modifierOf(part: string): Modifier | undefined {
  return MODIFIER_NAMES[part.toLowerCase()];
}

function mainKeyName(part: string): string {
  if ([...part].length === 1) return part.toUpperCase();
  const named = MAIN_KEY_NAMES[part.toLowerCase()];
  if (named) return named;
  if (/^f\d{1,2}$/i.test(part)) return part.toUpperCase();
  return part;
}

export function normalizeCombo(text: string): string {
  const parts = String(text ?? '')
    .split('+')
    .map((p) => p.trim())
    .filter((p) => p.length > 0);
  const mods = new Set<Modifier>();
  let main: string | undefined;
  for (const p of parts) {
    const m = modifierOf(p);
    if (m) mods.add(m);
    else if (main === undefined) main = p;
  }
  const out: string[] = MODIFIER_ORDER.filter((m) => mods.has(m));
  if (main !== undefined) out.push(mainKeyName(main));
  return out.join('+');
}

export function isValidCombo(text: string, group?: HotkeyGroup | string): boolean {
  const norm = normalizeCombo(text);
  if (!norm) return false;
  const parts = norm.split('+');
  const main = parts[parts.length - 1]!;
  if ((MODIFIER_ORDER as readonly string[]).includes(main)) return false;
  if (parts.length > 1) return true;
  if (main === 'Escape' || /^F([1-9]|1[0-2])$/.test(main)) return true;
  return group === 'chart' && /^[A-Z]$/.test(main);
}

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'AltGraph', 'Shift', 'Meta', 'OS']);

/** The combination of a key press, or '' for a press of a modifier alone. */
export function comboFromEvent(e: KeyLike): string {
  const key = e.key ?? '';
  if (!key || MODIFIER_KEYS.has(key)) return '';
  const main = key.trim() === '' ? 'Space' : mainKeyName(key);
  const mods: string[] = [];
  if (e.ctrlKey) mods.push('Ctrl');
  if (e.altKey) mods.push('Alt');
  if (e.shiftKey) mods.push('Shift');
  if (e.metaKey) mods.push('Meta');
  // The flags are already in the fixed order and the main key is already
  // named, so this is the normalised form.
  return [...mods, main].join('+');
}

export function displayCombo(text: string): string {
  return normalizeCombo(text)
    .split('+')
    .map((p) => (p === 'Meta' ? 'Win' : p))
    .join('+');
}

/** The first other action whose non-empty combination is the same, if any. */
export function duplicateOf(bindings: Hotkeys, text: string, exceptId?: string): string | undefined {
  const norm = normalizeCombo(text);
  if (!norm) return undefined;
  for (const [id, combo] of Object.entries(bindings)) {
    if (id === exceptId || !combo) continue;
    if (normalizeCombo(combo) === norm) return id;
  }
  return undefined;
}

export function hotkeyById(id: string): HotkeyDef | undefined {
  return HOTKEYS.find((h) => h.id === id);
}

export function hotkeysByGroup(group: HotkeyGroup): HotkeyDef[] {
  return HOTKEYS.filter((h) => h.group === group);
}

/**
 * Whether a combination still acts while a text field has the focus: one held
 * with Ctrl, Alt or Meta, or Escape. A bare key or one with Shift alone is
 * typing there (a capital letter, a selection with the arrows), never a
 * trade.
 */
export function actsWhileTyping(combo: string): boolean {
  if (combo === 'Escape') return true;
  const parts = combo.split('+');
  return parts.some((p) => p === 'Ctrl' || p === 'Alt' || p === 'Meta');
}

export function isTypingTarget(el: EventTarget | Element | null | undefined): boolean {
  if (!el || typeof (el as Element).tagName !== 'string') return false;
  const e = el as HTMLElement;
  const tag = e.tagName.toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || e.isContentEditable === true;
}

/**
 * The bindings of a stored value. The stored entries are read whole before
 * any default is filled in, so a key freed by one entry and given to another
 * stays with the new owner whatever the key order. No key ends up on two
 * actions: an entry is refused when an earlier entry holds its key or when it
 * takes the default of an action the record leaves out (that action keeps
 * it); an action left without a combination of its own gets its default when
 * no entry holds it, else stays unassigned. A blank entry leaves the action
 * unassigned; in records older than the current version it asks for the
 * default instead.
 */
export function sanitizeHotkeys(stored: unknown, version: number = HOTKEYS_VERSION): Hotkeys {
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return { ...DEFAULT_HOTKEYS };
  const entries = Object.entries(stored as Record<string, unknown>).filter(
    ([id, value]) => hotkeyById(id) !== undefined && typeof value === 'string',
  ) as Array<[string, string]>;
  const listed = new Set(entries.map(([id]) => id));
  const reserved = new Set(HOTKEYS.filter((h) => !listed.has(h.id)).map((h) => h.defaultCombo));
  const chosen = new Map<string, string>();
  const holder = new Set<string>();
  for (const [id, value] of entries) {
    if (value.trim() === '') {
      if (version >= HOTKEYS_VERSION) chosen.set(id, '');
      continue;
    }
    const norm = normalizeCombo(value);
    if (!isValidCombo(norm, hotkeyById(id)!.group) || holder.has(norm) || reserved.has(norm)) continue;
    chosen.set(id, norm);
    holder.add(norm);
  }
  const result: Hotkeys = {};
  for (const h of HOTKEYS) {
    const own = chosen.get(h.id);
    result[h.id] = own !== undefined ? own : holder.has(h.defaultCombo) ? '' : h.defaultCombo;
  }
  return result;
}
