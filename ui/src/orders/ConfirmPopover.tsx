// The confirmation bubble of destructive actions (cancel an order, close a
// position), and the hook that opens it: it closes after 4000 ms, on a click
// elsewhere and on Escape; a second click on its button confirms.
import { useCallback, useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { AlertTriangle, Check, X } from 'lucide-react';

export const CONFIRM_WIDTH = 214;
export const CONFIRM_HEIGHT = 60;
export const CONFIRM_CLOSE_MS = 4000;

export interface AnchorRect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export function placeConfirm(anchor: AnchorRect, width: number, win: { width: number; height: number }) {
  const left = Math.min(Math.max(anchor.right - width, 8), Math.max(win.width - width - 8, 8));
  const below = anchor.bottom + 6;
  const top = below + CONFIRM_HEIGHT <= win.height ? below : Math.max(anchor.top - 6 - CONFIRM_HEIGHT, 8);
  return { left, top };
}

export interface ConfirmPopoverProps {
  anchor: AnchorRect | null;
  title: string;
  detail?: string;
  confirmText: string;
  cancelText: string;
  width?: number;
  onConfirm: () => void;
  onCancel: () => void;
}

export function confirmPopover(props: ConfirmPopoverProps) {
  return <ConfirmPopover {...props} />;
}

export function ConfirmPopover({ anchor, title, detail, confirmText, cancelText, width = CONFIRM_WIDTH, onConfirm, onCancel }: ConfirmPopoverProps) {
  if (!anchor) return null;
  const { left, top } = placeConfirm(anchor, width, { width: window.innerWidth, height: window.innerHeight });
  return createPortal(
    <div
      role="alertdialog"
      aria-label={title}
      data-testid="confirm-popover"
      data-confirm-bubble="1"
      className="fixed z-50 flex items-center gap-2 rounded border border-line bg-panel px-2 py-1.5 text-xs text-ink shadow-lg"
      style={{ left, top, width }}
      onClick={(e) => e.stopPropagation()}
      onMouseDown={(e) => e.stopPropagation()}
    >
      <AlertTriangle className="h-3.5 w-3.5 shrink-0 text-warn" aria-hidden />
      <span className="min-w-0 flex-1 truncate font-medium">{title}</span>
      {detail ? <span className="shrink-0 text-muted">{detail}</span> : null}
      <button
        type="button"
        className="flex shrink-0 items-center gap-1 rounded bg-down px-1.5 py-0.5 text-on-down"
        onClick={onConfirm}
      >
        <Check className="h-3 w-3" aria-hidden />
        {confirmText}
      </button>
      <button type="button" className="shrink-0 text-muted hover:text-ink" aria-label={cancelText} title={cancelText} onClick={onCancel}>
        <X className="h-3 w-3" aria-hidden />
      </button>
    </div>,
    document.body,
  );
}

/**
 * Open state of one bubble at a time, keyed by what it confirms. `arm` opens
 * it for a key (or, when that key's bubble is open, confirms).
 */
export function useConfirmBubble<K extends string>() {
  const [open, setOpen] = useState<{ key: K; anchor: AnchorRect } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const close = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setOpen(null);
  }, []);

  /** Answers true when this click confirms (the bubble of that key was open). */
  const arm = useCallback(
    (key: K, el: Element): boolean => {
      if (open?.key === key) {
        close();
        return true;
      }
      const r = el.getBoundingClientRect();
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setOpen(null), CONFIRM_CLOSE_MS);
      setOpen({ key, anchor: { left: r.left, top: r.top, right: r.right, bottom: r.bottom } });
      return false;
    },
    [open, close],
  );

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
    const onDown = (e: MouseEvent) => {
      const target = e.target as Element | null;
      if (target?.closest?.('[data-confirm-bubble]') || target?.closest?.('[data-confirm-anchor]')) return;
      close();
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('mousedown', onDown);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('mousedown', onDown);
    };
  }, [open, close]);

  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  return { open, arm, close };
}
