import { act, fireEvent, render } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import '../../core/i18n';
import { installStoreFake } from '../../core/test/storeFake';
import { NotesPanel } from './NotesPanel';
import { useNotesStore } from '../../domain/chart/notesStore';

beforeEach(() => {
  installStoreFake();
  useNotesStore.setState({ notes: {}, hydrated: true });
});

describe('notes panel', () => {
  it('keeps a note that begins with a space or a line break as typed', () => {
    const { container } = render(<NotesPanel pair="BTCUSDT" />);
    const area = container.querySelector('textarea')!;
    for (const text of [' ', ' a', '\n', '\nb']) {
      fireEvent.change(area, { target: { value: text } });
      expect(area.value).toBe(text);
    }
    expect(useNotesStore.getState().notes.BTCUSDT).toBe('\nb');
  });

  it('shows a change made elsewhere and the other pair’s note', () => {
    const { container, rerender } = render(<NotesPanel pair="BTCUSDT" />);
    const area = container.querySelector('textarea')!;
    fireEvent.change(area, { target: { value: ' ' } });
    useNotesStore.getState().setNote('ETHUSDT', 'eth');
    rerender(<NotesPanel pair="ETHUSDT" />);
    expect(area.value).toBe('eth');
    rerender(<NotesPanel pair="BTCUSDT" />);
    expect(area.value).toBe('');
  });

  it('takes no typing until the stored notes are read, then shows the stored note', async () => {
    installStoreFake({ 'settings.json': { chart_notes: { BTCUSDT: 'stored analysis' } } });
    useNotesStore.setState({ notes: {}, hydrated: false });
    const { container } = render(<NotesPanel pair="BTCUSDT" />);
    const area = container.querySelector('textarea')!;
    expect(area.readOnly).toBe(true);
    await act(() => useNotesStore.getState().hydrate());
    expect(area.readOnly).toBe(false);
    expect(area.value).toBe('stored analysis');
  });
});
