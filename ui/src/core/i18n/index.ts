// The translation library, set up before the first view renders. Views use
// the React context (useTranslation); code outside views uses `t`, which
// answers in the language current at the moment of the call.
import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';
import { en } from './en';
import { es } from './es';

export type Language = 'es' | 'en';

export const i18n = i18next.createInstance();

void i18n.use(initReactI18next).init({
  resources: { es: { translation: es }, en: { translation: en } },
  lng: 'es',
  fallbackLng: 'en',
  // Values are inserted as they are; every view renders texts as text, never as HTML.
  interpolation: { escapeValue: false },
  initAsync: false,
  returnNull: false,
});

// Every plural has two forms in both languages: a count of exactly 1 takes
// the _one text and any other count (0, −1, 2.5, a million) the _other text.
// The languages' own rules would pick Spanish "many" for a million, which the
// tables do not hold (the English text came instead), and "one" for −1.
const twoForms = {
  select: (count: number) => (count === 1 ? 'one' : 'other'),
  resolvedOptions: () => ({ pluralCategories: ['one', 'other'] }),
};
(i18n.services.pluralResolver as { getRule: () => unknown }).getRule = () => twoForms;

// The views' t() (react-i18next's, one per language) keeps the texts it
// made for plain keys: a call builds a fresh options object out of all of
// i18next's options and resolves the key anew, a few KiB of garbage, and the
// panels that follow the stream (order form, book rows) draw plain labels
// many times a second. Keys with options (figures, plurals) are made each
// time. The texts are static, so a language's text of a key never changes; a
// t() not fixed to one language is left as it is.
const TEXTS_CAP = 4096;
const fixedT = i18n.getFixedT.bind(i18n);
i18n.getFixedT = ((...args: Parameters<typeof i18n.getFixedT>) => {
  const inner = fixedT(...args);
  if (typeof args[0] !== 'string') return inner;
  const texts = new Map<string, string>();
  const call = inner as unknown as (key: unknown, ...rest: unknown[]) => unknown;
  const outer = (key: unknown, ...rest: unknown[]) => {
    if (typeof key !== 'string' || rest.length > 0) return call(key, ...rest);
    const known = texts.get(key);
    if (known !== undefined) return known;
    const text = call(key);
    if (typeof text === 'string' && texts.size < TEXTS_CAP) texts.set(key, text);
    return text;
  };
  const own = inner as unknown as Record<string, unknown>;
  return Object.assign(outer, { lng: own.lng, lngs: own.lngs, ns: own.ns, keyPrefix: own.keyPrefix }) as unknown as typeof inner;
}) as typeof i18n.getFixedT;

export const t: typeof i18n.t = ((...args: Parameters<typeof i18n.t>) => i18n.t(...args)) as typeof i18n.t;

export function setLanguage(lang: Language): void {
  if (i18n.language !== lang) void i18n.changeLanguage(lang);
  if (typeof document !== 'undefined') document.documentElement.lang = lang;
}

export default i18n;
