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

export const t: typeof i18n.t = ((...args: Parameters<typeof i18n.t>) => i18n.t(...args)) as typeof i18n.t;

export function setLanguage(lang: Language): void {
  if (i18n.language !== lang) void i18n.changeLanguage(lang);
  if (typeof document !== 'undefined') document.documentElement.lang = lang;
}

export default i18n;
