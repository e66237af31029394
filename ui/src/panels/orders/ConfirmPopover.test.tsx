import { act, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { CONFIRM_CLOSE_MS, ConfirmPopover } from './ConfirmPopover';

const anchor = { left: 100, top: 100, right: 140, bottom: 120 };

describe('ConfirmPopover', () => {
  it('closes itself once after 4000 ms even while the view re-renders', () => {
    vi.useFakeTimers();
    const onCancel = vi.fn();
    const props = { anchor, title: 't', confirmText: 'y', cancelText: 'n', onConfirm: () => {} };
    const view = render(<ConfirmPopover {...props} onCancel={() => onCancel()} ignore={() => []} />);
    for (let i = 0; i < 5; i++) {
      act(() => vi.advanceTimersByTime(CONFIRM_CLOSE_MS / 5 - 1));
      // New callbacks each render, as a panel whose prices tick passes them.
      view.rerender(<ConfirmPopover {...props} onCancel={() => onCancel()} ignore={() => []} />);
    }
    act(() => vi.advanceTimersByTime(10));
    expect(onCancel).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });

  it('a press inside or on an ignored element keeps it; a press elsewhere or Escape closes it', () => {
    const onCancel = vi.fn();
    const opener = document.createElement('button');
    document.body.append(opener);
    render(
      <ConfirmPopover anchor={anchor} title="t" confirmText="y" cancelText="n" onConfirm={() => {}} onCancel={onCancel} ignore={() => [opener]} testId="b" />,
    );
    const press = (el: Element) => el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    press(screen.getByTestId('b'));
    press(opener);
    expect(onCancel).not.toHaveBeenCalled();
    press(document.body);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(onCancel).toHaveBeenCalledTimes(2);
    opener.remove();
  });
});
