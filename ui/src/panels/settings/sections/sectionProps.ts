import type { Preferences } from '../../../core/prefs/preferences';

/** What the settings dialog hands each section: its working copy and how to change it. */
export interface SectionProps {
  working: Preferences;
  update: (patch: Partial<Preferences>) => void;
}
