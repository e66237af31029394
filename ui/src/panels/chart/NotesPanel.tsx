// The pair's free-text note below the chart, with a draggable top edge.
import { useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { NOTES_DEFAULT_PX, clampNotesHeight } from '../../domain/chart/chartMath';
import { NOTE_MAX_CHARS, cleanNote, useNotesStore } from '../../domain/chart/notesStore';

export function NotesPanel({ pair }: { pair: string }) {
  const { t } = useTranslation();
  const note = useNotesStore((s) => s.notes[pair] ?? '');
  // Until the stored notes are read the box cannot take typing: an edit
  // stores the pair's whole text, so a word typed into the empty box would
  // replace the note that was still loading.
  const hydrated = useNotesStore((s) => s.hydrated);
  // What the user typed, kept as typed: the store drops a blank note, so a
  // note that starts with a space or a line break would otherwise lose that
  // first character. The typed text shows while it stores as what the store
  // holds for this pair; a change from elsewhere (another pair, a reset) wins.
  const [draft, setDraft] = useState<{ pair: string; text: string } | null>(null);
  if (draft && draft.pair !== pair) setDraft(null);
  const shown = draft && draft.pair === pair && (cleanNote(draft.text) ?? '') === note ? draft.text : note;
  const [height, setHeight] = useState(NOTES_DEFAULT_PX);
  const [dragging, setDragging] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  const startDrag = (e: ReactPointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    const startY = e.clientY;
    const start = height;
    const panel = root.current?.closest('.panel-frame')?.getBoundingClientRect().height ?? 600;
    const el = e.currentTarget;
    el.setPointerCapture?.(e.pointerId);
    setDragging(true);
    const move = (ev: PointerEvent) => setHeight(clampNotesHeight(start + (startY - ev.clientY), panel));
    const up = () => {
      setDragging(false);
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', up);
      el.removeEventListener('pointercancel', up);
    };
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', up);
    el.addEventListener('pointercancel', up);
  };

  return (
    <div ref={root} className={`chart-notes ${dragging ? '' : 'animate'}`} style={{ height }} data-testid="chart-notes">
      <div
        className="chart-notes-edge"
        role="separator"
        aria-label={t('chart.notes.resize')}
        onPointerDown={startDrag}
        onDoubleClick={() => setHeight(NOTES_DEFAULT_PX)}
      />
      <textarea
        aria-label={t('chart.notes.label', { symbol: pair, pair })}
        placeholder={t('chart.notes.placeholder')}
        maxLength={NOTE_MAX_CHARS}
        readOnly={!hydrated}
        value={shown}
        onChange={(e) => {
          setDraft({ pair, text: e.target.value });
          useNotesStore.getState().setNote(pair, e.target.value);
        }}
      />
    </div>
  );
}
